//
// The integer arithmetic of quantized kernels, as TensorFlow Lite's reference kernels do it (gemmlowp-style fixed
// point): a real multiplier becomes a 31-bit significand and a power-of-two shift, applied with a rounding
// doubling high multiply and a rounding right shift. Results of these kernels are compared with that runtime
// bit for bit, so every rounding here is deliberate: ties go away from zero, and the double rounding of the
// two-step multiply is kept.
//
#pragma once

#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace norvi
{
namespace reference
{

/// The high 32 bits of 2 * a * b, rounded to nearest (ties away from zero); INT32_MIN * INT32_MIN saturates.
inline int32_t SaturatingRoundingDoublingHighMul(int32_t a, int32_t b)
{
    if (a == b && a == std::numeric_limits<int32_t>::min())
    {
        return std::numeric_limits<int32_t>::max();
    }
    const int64_t ab = static_cast<int64_t>(a) * static_cast<int64_t>(b);
    const int64_t nudge = ab >= 0 ? (int64_t(1) << 30) : (int64_t(1) - (int64_t(1) << 30));
    // Division, not a shift: it truncates toward zero, which with the nudge rounds halves away from zero.
    return static_cast<int32_t>((ab + nudge) / (int64_t(1) << 31));
}

/// x / 2^exponent rounded to nearest, ties away from zero; exponent in [0, 31].
inline int32_t RoundingDivideByPOT(int32_t x, int exponent)
{
    const int32_t mask = static_cast<int32_t>((int64_t(1) << exponent) - 1);
    const int32_t remainder = x & mask;
    const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

/// A real multiplier as significand (in [2^30, 2^31), or 0) and shift: real = significand * 2^(shift - 31).
struct QuantizedMultiplier
{
    int32_t m_Multiplier = 0;
    int m_Shift = 0;
};

/// frexp splits the multiplier; the significand is rounded to 31 bits (ties away from zero). A multiplier so
/// small that every product would shift out (shift below -31) becomes 0; one of 2^30 or more saturates.
inline QuantizedMultiplier QuantizeMultiplier(double real)
{
    QuantizedMultiplier q;
    if (!(real > 0.0) || !std::isfinite(real))
    {
        return q;
    }
    int shift = 0;
    const double fraction = std::frexp(real, &shift);
    int64_t fixed = static_cast<int64_t>(std::round(fraction * static_cast<double>(int64_t(1) << 31)));
    if (fixed == (int64_t(1) << 31))
    {
        fixed /= 2;
        ++shift;
    }
    if (shift < -31)
    {
        return q;
    }
    if (shift > 30)
    {
        shift = 30;
        fixed = (int64_t(1) << 31) - 1;
    }
    q.m_Multiplier = static_cast<int32_t>(fixed);
    q.m_Shift = shift;
    return q;
}

/// x * real, the way every requantization of the reference kernels does it: a left shift for a multiplier above
/// one (wrapping like the 32-bit arithmetic it copies), the rounding high multiply, a rounding right shift.
inline int32_t MultiplyByQuantizedMultiplier(int32_t x, const QuantizedMultiplier& q)
{
    const int leftShift = q.m_Shift > 0 ? q.m_Shift : 0;
    const int rightShift = q.m_Shift > 0 ? 0 : -q.m_Shift;
    const int32_t shifted = static_cast<int32_t>(static_cast<uint32_t>(x) << leftShift);
    return RoundingDivideByPOT(SaturatingRoundingDoublingHighMul(shifted, q.m_Multiplier), rightShift);
}

/// The smallest and largest stored value of an 8- or 16-bit quantized type (0 and 0 for any other).
inline int32_t QuantizedMin(DataType type)
{
    switch (type)
    {
        case DataType::QAsymmU8: return 0;
        case DataType::QAsymmS8:
        case DataType::QSymmS8: return -128;
        case DataType::QSymmS16: return -32768;
        default: return 0;
    }
}

inline int32_t QuantizedMax(DataType type)
{
    switch (type)
    {
        case DataType::QAsymmU8: return 255;
        case DataType::QAsymmS8:
        case DataType::QSymmS8: return 127;
        case DataType::QSymmS16: return 32767;
        default: return 0;
    }
}

/// The 8- and 16-bit types that these kernels compute in integers.
inline bool IsIntegerQuantized(DataType type)
{
    return type == DataType::QAsymmU8 || type == DataType::QAsymmS8 || type == DataType::QSymmS8 ||
           type == DataType::QSymmS16;
}

/// Stored values of any integer-quantized type read as int32.
inline int32_t LoadQuantized(DataType type, const void* data, uint64_t index)
{
    switch (type)
    {
        case DataType::QAsymmU8: return static_cast<const uint8_t*>(data)[index];
        case DataType::QSymmS16: return static_cast<const int16_t*>(data)[index];
        default: return static_cast<const int8_t*>(data)[index];
    }
}

/// Clamps to [low, high] and stores.
inline void StoreQuantized(DataType type, void* data, uint64_t index, int32_t value, int32_t low, int32_t high)
{
    value = std::min(std::max(value, low), high);
    switch (type)
    {
        case DataType::QAsymmU8: static_cast<uint8_t*>(data)[index] = static_cast<uint8_t>(value); break;
        case DataType::QSymmS16: static_cast<int16_t*>(data)[index] = static_cast<int16_t>(value); break;
        default: static_cast<int8_t*>(data)[index] = static_cast<int8_t>(value); break;
    }
}

/// Rescaling of stored values from one quantization to another (scale ratio as a quantized multiplier), the
/// arithmetic of the runtime's requantizing Quantize: out = zpOut + (q - zpIn) * inScale / outScale.
struct Rescale
{
    QuantizedMultiplier m_Multiplier;
    int32_t m_InputOffset = 0;
    int32_t m_OutputOffset = 0;
    int32_t m_Min = 0;
    int32_t m_Max = 0;

    Rescale() = default;
    Rescale(const TensorInfo& in, const TensorInfo& out)
        : m_Multiplier(QuantizeMultiplier(static_cast<double>(in.GetQuantizationScale()) /
                                          static_cast<double>(out.GetQuantizationScale()))),
          m_InputOffset(in.GetQuantizationOffset()), m_OutputOffset(out.GetQuantizationOffset()),
          m_Min(QuantizedMin(out.GetDataType())), m_Max(QuantizedMax(out.GetDataType()))
    {}

    int32_t operator()(int32_t q) const
    {
        const int32_t value = m_OutputOffset + MultiplyByQuantizedMultiplier(q - m_InputOffset, m_Multiplier);
        return std::min(std::max(value, m_Min), m_Max);
    }
};

/// Output multipliers of a convolution or fully connected layer: input scale x weight scale / output scale in
/// double, one per output channel for per-axis weights (else one).
inline std::vector<QuantizedMultiplier> OutputMultipliers(const TensorInfo& input, const TensorInfo& weights,
                                                          const TensorInfo& output)
{
    const std::vector<float> scales =
        weights.HasMultipleQuantizationScales() ? weights.GetQuantizationScales()
                                                : std::vector<float>{weights.GetQuantizationScale()};
    std::vector<QuantizedMultiplier> multipliers;
    for (float scale : scales)
    {
        multipliers.push_back(QuantizeMultiplier(static_cast<double>(input.GetQuantizationScale()) *
                                                 static_cast<double>(scale) /
                                                 static_cast<double>(output.GetQuantizationScale())));
    }
    return multipliers;
}

/// Whether a kernel over these slots computes in integers: every slot of an integer-quantized type with
/// one scale (weights may carry per-axis scales) that is usable (positive and finite).
inline bool HasUsableScale(const TensorInfo& info)
{
    if (!IsIntegerQuantized(info.GetDataType()))
    {
        return false;
    }
    for (float scale : info.GetQuantizationScales())
    {
        if (!(scale > 0.0f) || !std::isfinite(scale))
        {
            return false;
        }
    }
    return !info.GetQuantizationScales().empty();
}

inline bool IsPerTensorQuantized(const TensorInfo& info)
{
    return HasUsableScale(info) && !info.HasMultipleQuantizationScales();
}

} // namespace reference
} // namespace norvi
