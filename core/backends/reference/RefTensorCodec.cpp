//
// Conversion of tensor data of any element type to float and back.
//
#include "RefTensorCodec.hpp"

#include <norvi/Exceptions.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace norvi
{

// Widens exactly: every half value has a float representation, so no rounding is needed.
float HalfToFloat(uint16_t half)
{
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits = 0;
    if (exponent == 0x1F)
    {
        // All exponent bits set means infinity or NaN. Keeping the mantissa preserves the
        // difference, as zero is infinity and anything else is NaN.
        bits = sign | 0x7F800000u | (mantissa << 13);
    }
    else if (exponent != 0)
    {
        // 112 is the difference between the float bias 127 and the half bias 15. For 0x3C00 the
        // exponent 15 becomes 127, which is 1.0.
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    }
    else if (mantissa != 0)
    {
        // Subnormal half: normalise into a float.
        exponent = 113;
        // Shifts until the implicit leading bit appears, lowering the exponent for each step. The
        // mantissa is known to be non-zero, so the loop ends. For 0x0001 it takes 10 shifts and
        // the exponent falls to 103, giving 2^-24.
        while ((mantissa & 0x400u) == 0)
        {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    else
    {
        // A zero keeps its sign, so negative zero survives the conversion.
        bits = sign;
    }
    float result;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

// Narrows with rounding to nearest, ties to even. The cases are tested on the bits without the
// sign, whose unsigned order matches the order of the magnitudes.
uint16_t FloatToHalf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits > 0x7F800000u)
    {
        // Every NaN becomes a quiet NaN with the same sign; its payload is dropped.
        return static_cast<uint16_t>(sign | 0x7E00u);
    }
    if (absBits >= 0x477FF000u)
    {
        // 65520 and above round to infinity.
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (absBits < 0x38800000u)
    {
        // Below the smallest normal half (2^-14): subnormal or zero, rounded to nearest even.
        if (absBits < 0x33000000u)
        {
            return sign;
        }
        const uint32_t exponent = absBits >> 23;
        const uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
        // The shift runs from 14 to 24 here. For 2^-15 the exponent is 112 and the shift 14, so
        // the mantissa 0x800000 becomes 0x200, which is the subnormal half for 2^-15.
        const uint32_t shift = 126u - exponent;
        uint32_t half = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        // A tie goes up only when the kept value is odd. Exactly 2^-25 leaves half at 0 with a
        // remainder equal to halfway, so it rounds to zero.
        if (remainder > halfway || (remainder == halfway && (half & 1u) != 0))
        {
            // Rounding up from 0x3FF gives 0x400, which is already the correct encoding of the
            // smallest normal half.
            ++half;
        }
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = ((absBits >> 23) - 112u) << 10 | ((absBits >> 13) & 0x3FFu);
    const uint32_t remainder = absBits & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u) != 0))
    {
        // A carry out of the mantissa runs into the exponent and gives the next power of two, as
        // intended. It cannot reach infinity, because values from 65520 on have been handled
        // above. As a tie example, 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02 and becomes
        // 0x3C02.
        ++half;
    }
    return static_cast<uint16_t>(sign | half);
}

namespace
{

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. The range is tested before the
// cast because converting an out-of-range floating value to an integer is undefined; infinities
// end at the type's limits.
template <typename T>
T SaturateRound(float value)
{
    // NaN compares false with both limits and would reach the cast, so it is mapped to 0 first.
    if (std::isnan(value))
    {
        return T(0);
    }
    const double rounded = std::round(static_cast<double>(value));
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
    // max() of 64-bit types is not exact as a double; compare against 2^63 instead.
    constexpr double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    if (rounded <= lowest)
    {
        return std::numeric_limits<T>::lowest();
    }
    if (rounded >= above)
    {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(rounded);
}

// Limits a 64-bit integer to the range of T without going through floating point: for uint8_t, 300
// gives 255 and -5 gives 0.
template <typename T>
T SaturateInt(int64_t value)
{
    if (value < static_cast<int64_t>(std::numeric_limits<T>::lowest()))
    {
        return std::numeric_limits<T>::lowest();
    }
    // Comparing as unsigned makes a negative value look huge, so the test for a positive value is
    // needed to let an in-range negative such as -5 for int8_t through.
    if (static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max()) && value > 0)
    {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(value);
}

// Here first applies to the tensor side only; the float buffer is filled from index 0. With scale
// 0.5 and offset 128, a stored 130 gives 1.0.
template <typename T>
void DecodeQuantized(const T* src, float* dst, uint64_t first, uint64_t count, float scale, int32_t offset)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        dst[i] = (static_cast<float>(src[first + i]) - static_cast<float>(offset)) * scale;
    }
}

// The reverse of DecodeQuantized, with first applied to the destination. The limits are compared
// as floats, which is exact for the 8-bit and 16-bit types used here; Signed32 goes through
// SaturateRound instead, since its maximum has no exact float value.
template <typename T>
void EncodeQuantized(const float* src, T* dst, uint64_t first, uint64_t count, float scale, int32_t offset)
{
    constexpr float lowest = static_cast<float>(std::numeric_limits<T>::lowest());
    constexpr float highest = static_cast<float>(std::numeric_limits<T>::max());
    const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
    // False for a zero scale and for one so small that its reciprocal overflows. Such a scale
    // cannot be used for division, and all elements then get the offset.
    const bool exact = scale != 0.0f && std::isfinite(inverse);
    for (uint64_t i = 0; i < count; ++i)
    {
        float value = src[i];
        float q;
        if (std::isnan(value) || !exact)
        {
            // The offset is the stored value that decodes to 0.0, so NaN is written as a real
            // zero.
            q = static_cast<float>(offset);
        }
        else
        {
            // Divide rather than multiply by the inverse so that exact multiples of the scale stay exact.
            q = std::round(value / scale) + static_cast<float>(offset);
        }
        // Clamping before the cast keeps the cast within range, and also deals with infinite
        // input. With uint8_t, scale 0.5 and offset 128, the value 100.0 gives 328 and is stored
        // as 255.
        q = std::min(std::max(q, lowest), highest);
        dst[first + i] = static_cast<T>(q);
    }
}

// Converts integers that carry no scale. Magnitudes above 2^24 may be rounded, as a float cannot
// hold all of them; DecodeRaw keeps integers exact.
template <typename T>
void DecodePlain(const T* src, float* dst, uint64_t first, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        dst[i] = static_cast<float>(src[first + i]);
    }
}

} // namespace

// Reports whether a codec can be built for the tensor, and writes reason only when the answer is
// false. The constructor runs the same test, so a caller can ask here first to avoid the
// exception.
bool TensorCodec::CanCode(const TensorInfo& info, std::string& reason)
{
    const DataType type = info.GetDataType();
    if (type == DataType::BFloat16)
    {
        reason = "BFloat16 tensors are not supported";
        return false;
    }
    if (GetDataTypeSize(type) == 0)
    {
        reason = "data type " + std::to_string(static_cast<int>(type)) + " is not a known type";
        return false;
    }
    // The element count and the per-axis strides are computed from the shape, so the rank and all
    // dimensions have to be known.
    if (info.GetShape().GetDimensionality() == Dimensionality::NotSpecified ||
        !info.GetShape().AreAllDimensionsSpecified())
    {
        reason = "the tensor's shape is not fully known";
        return false;
    }
    if (info.HasMultipleQuantizationScales())
    {
        const Optional<unsigned int> dim = info.GetQuantizationDim();
        // The presence of the dimension is tested before its value is read, and the range before
        // it indexes the shape.
        if (!dim.has_value() || dim.value() >= info.GetNumDimensions())
        {
            reason = "per-axis quantization without a valid quantization dimension";
            return false;
        }
        // There must be exactly one scale for each index of the quantized dimension, because
        // ScaleAt wraps around at the number of scales.
        if (info.GetShape()[dim.value()] != info.GetQuantizationScales().size())
        {
            reason = "per-axis quantization has " + std::to_string(info.GetQuantizationScales().size()) +
                     " scales for a dimension of size " + std::to_string(info.GetShape()[dim.value()]);
            return false;
        }
    }
    return true;
}

// Copies what the conversions need out of the info, so the codec can be used after info is gone.
// Throws InvalidArgumentException when CanCode refuses the tensor.
TensorCodec::TensorCodec(const TensorInfo& info)
{
    std::string reason;
    if (!CanCode(info, reason))
    {
        throw InvalidArgumentException("Cannot convert tensor data: " + reason);
    }
    m_DataType = info.GetDataType();
    m_NumElements = info.GetShape().GetNumElements64();
    m_Scale = info.GetQuantizationScale();
    m_Offset = info.GetQuantizationOffset();
    // m_Scales being non-empty is what later selects the per-axis route. Signed32 is named
    // separately so that per-axis bias tensors take it as well; for other non-quantized types
    // extra scales are ignored.
    if (info.HasMultipleQuantizationScales() && (info.IsQuantized() || m_DataType == DataType::Signed32))
    {
        m_Scales = info.GetQuantizationScales();
        const unsigned int dim = info.GetQuantizationDim().value();
        // The number of consecutive elements sharing one scale is the product of the dimensions
        // after the quantized one: shape 2x3x4 quantized on dimension 1 gives 4. The product
        // relies on the member starting at 1.
        for (unsigned int d = dim + 1; d < info.GetNumDimensions(); ++d)
        {
            m_AxisInner *= info.GetShape()[d];
        }
    }
}

// For shape 2x3x4 quantized on dimension 1, element 17 gives 17 / 4 = 4 and 4 % 3 = 1, so the
// second scale applies. Valid only for a per-axis codec, since it divides by the number of scales.
float TensorCodec::ScaleAt(uint64_t index) const
{
    return m_Scales[(index / m_AxisInner) % m_Scales.size()];
}

// Splits a range into pieces with a constant scale and passes fn the position in the tensor, the
// position in the float buffer, the length and the scale. With runs of 4, first 2 and count 7, the
// pieces start at 2, 4 and 8 with lengths 2, 4 and 1.
template <typename Fn>
void TensorCodec::ForEachScaleRun(uint64_t first, uint64_t count, Fn&& fn) const
{
    // Per-axis: one run of m_AxisInner elements shares a scale.
    uint64_t done = 0;
    while (done < count)
    {
        const uint64_t index = first + done;
        // The first piece may begin in the middle of a run, so only the rest of that run is taken;
        // the last is cut short by count.
        const uint64_t run = std::min(count - done, m_AxisInner - index % m_AxisInner);
        fn(index, done, run, ScaleAt(index));
        done += run;
    }
}

void TensorCodec::Decode(const void* src, float* dst) const
{
    Decode(src, dst, 0, m_NumElements);
}

void TensorCodec::Encode(const float* src, void* dst) const
{
    Encode(src, dst, 0, m_NumElements);
}

// src points to the start of the tensor and first is counted in elements from there, while dst
// receives its values from index 0. The caller must keep first + count within the tensor and
// provide room for count floats.
void TensorCodec::Decode(const void* src, float* dst, uint64_t first, uint64_t count) const
{
    // The per-axis route must be tested first, because the switch below applies the single m_Scale
    // to every element.
    if (!m_Scales.empty())
    {
        ForEachScaleRun(first, count, [&](uint64_t index, uint64_t done, uint64_t run, float scale) {
            switch (m_DataType)
            {
                case DataType::QAsymmU8:
                    DecodeQuantized(static_cast<const uint8_t*>(src), dst + done, index, run, scale, m_Offset);
                    break;
                case DataType::QSymmS16:
                    DecodeQuantized(static_cast<const int16_t*>(src), dst + done, index, run, scale, m_Offset);
                    break;
                case DataType::Signed32:
                    DecodeQuantized(static_cast<const int32_t*>(src), dst + done, index, run, scale, m_Offset);
                    break;
                // Only quantized types and Signed32 ever get per-axis scales, so what remains here
                // is read as signed 8-bit data.
                default:
                    DecodeQuantized(static_cast<const int8_t*>(src), dst + done, index, run, scale, m_Offset);
                    break;
            }
        });
        return;
    }
    switch (m_DataType)
    {
        case DataType::Float32:
            std::memcpy(dst, static_cast<const float*>(src) + first, count * sizeof(float));
            break;
        case DataType::Float16:
        {
            const uint16_t* halves = static_cast<const uint16_t*>(src);
            for (uint64_t i = 0; i < count; ++i)
            {
                dst[i] = HalfToFloat(halves[first + i]);
            }
            break;
        }
        case DataType::QAsymmU8:
            DecodeQuantized(static_cast<const uint8_t*>(src), dst, first, count, m_Scale, m_Offset);
            break;
        case DataType::QAsymmS8:
        case DataType::QSymmS8:
            DecodeQuantized(static_cast<const int8_t*>(src), dst, first, count, m_Scale, m_Offset);
            break;
        case DataType::QSymmS16:
            DecodeQuantized(static_cast<const int16_t*>(src), dst, first, count, m_Scale, m_Offset);
            break;
        case DataType::Signed32:
            // A Signed32 tensor with a scale is a quantized bias (scale input x weight); without one a plain integer.
            if (m_Scale != 0.0f)
            {
                DecodeQuantized(static_cast<const int32_t*>(src), dst, first, count, m_Scale, m_Offset);
            }
            else
            {
                DecodePlain(static_cast<const int32_t*>(src), dst, first, count);
            }
            break;
        case DataType::Signed64:
            DecodePlain(static_cast<const int64_t*>(src), dst, first, count);
            break;
        case DataType::Boolean:
        {
            const uint8_t* bytes = static_cast<const uint8_t*>(src);
            for (uint64_t i = 0; i < count; ++i)
            {
                // Any non-zero byte counts as true, so the result is exactly 0.0 or 1.0 whatever
                // was stored.
                dst[i] = bytes[first + i] != 0 ? 1.0f : 0.0f;
            }
            break;
        }
        default:
            throw InvalidArgumentException("Cannot decode a tensor of type " +
                                           std::string(GetDataTypeName(m_DataType)));
    }
}

// Mirrors Decode: src is read from index 0 and dst is written from element first on. Elements
// outside the range are left untouched, so a tensor can be written in parts.
void TensorCodec::Encode(const float* src, void* dst, uint64_t first, uint64_t count) const
{
    if (!m_Scales.empty())
    {
        ForEachScaleRun(first, count, [&](uint64_t index, uint64_t done, uint64_t run, float scale) {
            switch (m_DataType)
            {
                case DataType::QAsymmU8:
                    EncodeQuantized(src + done, static_cast<uint8_t*>(dst), index, run, scale, m_Offset);
                    break;
                case DataType::QSymmS16:
                    EncodeQuantized(src + done, static_cast<int16_t*>(dst), index, run, scale, m_Offset);
                    break;
                case DataType::Signed32:
                {
                    int32_t* out = static_cast<int32_t*>(dst);
                    for (uint64_t i = 0; i < run; ++i)
                    {
                        // The offset is added before rounding here, and the result saturates at
                        // the 32-bit limits.
                        out[index + i] = SaturateRound<int32_t>(src[done + i] / scale + static_cast<float>(m_Offset));
                    }
                    break;
                }
                default:
                    EncodeQuantized(src + done, static_cast<int8_t*>(dst), index, run, scale, m_Offset);
                    break;
            }
        });
        return;
    }
    switch (m_DataType)
    {
        case DataType::Float32:
            std::memcpy(static_cast<float*>(dst) + first, src, count * sizeof(float));
            break;
        case DataType::Float16:
        {
            uint16_t* halves = static_cast<uint16_t*>(dst);
            for (uint64_t i = 0; i < count; ++i)
            {
                halves[first + i] = FloatToHalf(src[i]);
            }
            break;
        }
        case DataType::QAsymmU8:
            EncodeQuantized(src, static_cast<uint8_t*>(dst), first, count, m_Scale, m_Offset);
            break;
        case DataType::QAsymmS8:
        case DataType::QSymmS8:
            EncodeQuantized(src, static_cast<int8_t*>(dst), first, count, m_Scale, m_Offset);
            break;
        case DataType::QSymmS16:
            EncodeQuantized(src, static_cast<int16_t*>(dst), first, count, m_Scale, m_Offset);
            break;
        case DataType::Signed32:
        {
            int32_t* out = static_cast<int32_t*>(dst);
            for (uint64_t i = 0; i < count; ++i)
            {
                // The same zero-scale convention as in Decode: with no scale the float is taken as
                // the integer itself, so 2.5 is stored as 3; with scale 0.5 and offset 0 it is
                // stored as 5.
                const float value = m_Scale != 0.0f ? src[i] / m_Scale + static_cast<float>(m_Offset) : src[i];
                out[first + i] = SaturateRound<int32_t>(value);
            }
            break;
        }
        case DataType::Signed64:
        {
            int64_t* out = static_cast<int64_t*>(dst);
            for (uint64_t i = 0; i < count; ++i)
            {
                out[first + i] = SaturateRound<int64_t>(src[i]);
            }
            break;
        }
        case DataType::Boolean:
        {
            uint8_t* bytes = static_cast<uint8_t*>(dst);
            for (uint64_t i = 0; i < count; ++i)
            {
                // Anything that does not compare equal to zero becomes 1, including NaN; negative
                // zero becomes 0.
                bytes[first + i] = src[i] != 0.0f ? 1 : 0;
            }
            break;
        }
        default:
            throw InvalidArgumentException("Cannot encode a tensor of type " +
                                           std::string(GetDataTypeName(m_DataType)));
    }
}

// Reads the stored integers of the whole tensor without applying scale or offset: a QAsymmU8 value
// of 130 stays 130 even with an offset of 128. Signed64 values stay exact, which the route through
// float cannot promise. Floating types are rounded and saturated, with NaN read as 0.
void TensorCodec::DecodeRaw(const void* src, int64_t* dst) const
{
    for (uint64_t i = 0; i < m_NumElements; ++i)
    {
        switch (m_DataType)
        {
            case DataType::Signed64: dst[i] = static_cast<const int64_t*>(src)[i]; break;
            case DataType::Signed32: dst[i] = static_cast<const int32_t*>(src)[i]; break;
            case DataType::QSymmS16: dst[i] = static_cast<const int16_t*>(src)[i]; break;
            case DataType::QAsymmS8:
            case DataType::QSymmS8: dst[i] = static_cast<const int8_t*>(src)[i]; break;
            case DataType::QAsymmU8: dst[i] = static_cast<const uint8_t*>(src)[i]; break;
            case DataType::Boolean: dst[i] = static_cast<const uint8_t*>(src)[i] != 0 ? 1 : 0; break;
            case DataType::Float32:
                dst[i] = SaturateRound<int64_t>(static_cast<const float*>(src)[i]);
                break;
            case DataType::Float16:
                dst[i] = SaturateRound<int64_t>(HalfToFloat(static_cast<const uint16_t*>(src)[i]));
                break;
            default:
                throw InvalidArgumentException("Cannot decode a tensor of type " +
                                               std::string(GetDataTypeName(m_DataType)));
        }
    }
}

// Writes integers as stored values, again without scale or offset. Narrower integer types saturate
// instead of wrapping, so 300 becomes 127 in a QSymmS8 tensor.
void TensorCodec::EncodeRaw(const int64_t* src, void* dst) const
{
    for (uint64_t i = 0; i < m_NumElements; ++i)
    {
        switch (m_DataType)
        {
            case DataType::Signed64: static_cast<int64_t*>(dst)[i] = src[i]; break;
            case DataType::Signed32: static_cast<int32_t*>(dst)[i] = SaturateInt<int32_t>(src[i]); break;
            case DataType::QSymmS16: static_cast<int16_t*>(dst)[i] = SaturateInt<int16_t>(src[i]); break;
            case DataType::QAsymmS8:
            case DataType::QSymmS8: static_cast<int8_t*>(dst)[i] = SaturateInt<int8_t>(src[i]); break;
            case DataType::QAsymmU8: static_cast<uint8_t*>(dst)[i] = SaturateInt<uint8_t>(src[i]); break;
            case DataType::Boolean: static_cast<uint8_t*>(dst)[i] = src[i] != 0 ? 1 : 0; break;
            case DataType::Float32: static_cast<float*>(dst)[i] = static_cast<float>(src[i]); break;
            case DataType::Float16:
                // Goes through float, so values of 65520 and above become infinity instead of the
                // largest finite half.
                static_cast<uint16_t*>(dst)[i] = FloatToHalf(static_cast<float>(src[i]));
                break;
            default:
                throw InvalidArgumentException("Cannot encode a tensor of type " +
                                               std::string(GetDataTypeName(m_DataType)));
        }
    }
}

// Builds a codec for a single call and therefore throws when the info cannot be converted. Code
// that converts the same tensor repeatedly can keep a TensorCodec and avoid repeating the checks
// and the copy of the scales.
void DecodeTensor(const TensorInfo& info, const void* src, float* dst)
{
    TensorCodec(info).Decode(src, dst);
}

void EncodeTensor(const TensorInfo& info, const float* src, void* dst)
{
    TensorCodec(info).Encode(src, dst);
}

// Converts only the first count elements; the info must still describe the whole tensor, as
// per-axis scales are located through its shape.
void DecodeTensor(const TensorInfo& info, const void* src, float* dst, uint64_t count)
{
    TensorCodec(info).Decode(src, dst, 0, count);
}

void EncodeTensor(const TensorInfo& info, const float* src, void* dst, uint64_t count)
{
    TensorCodec(info).Encode(src, dst, 0, count);
}

// Returns all elements as floats in storage order. The codec is built first, so an unsupported
// type or shape throws even for an empty tensor.
std::vector<float> DecodeConstant(const ConstTensor& tensor)
{
    TensorCodec codec(tensor.GetInfo());
    std::vector<float> values(codec.GetNumElements());
    // A constant with no elements may have a null memory area and gives an empty vector; null is
    // an error only when there is something to read.
    if (!values.empty())
    {
        if (tensor.GetMemoryArea() == nullptr)
        {
            throw InvalidArgumentException("Constant tensor without data");
        }
        codec.Decode(tensor.GetMemoryArea(), values.data());
    }
    return values;
}

} // namespace norvi
