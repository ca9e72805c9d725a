//
// Nonlinear kinds of quantized data in fixed point: Sigmoid, TanH and HardSwish activations, Softmax and
// L2Normalization. Sigmoid, TanH, Softmax and L2Normalization have the fixed output quantizations of the runtime
// whose results these are (1/256 for probabilities, 1/128 for values in [-1, 1]); other output quantizations are
// computed in float.
//
#include "RefQuantizedKernels.hpp"

namespace norvi
{
namespace reference
{

namespace
{

// Both tensors need the same 8-bit type and one scale and offset for the whole tensor, since the
// tables and loops below hold a single set of constants.
bool IsEightBitPair(const TensorInfo& in, const TensorInfo& out)
{
    const DataType type = in.GetDataType();
    return (type == DataType::QAsymmU8 || type == DataType::QAsymmS8) && out.GetDataType() == type &&
           IsPerTensorQuantized(in) && IsPerTensorQuantized(out);
}

/// The output is of scale 1/2^bits and of the zero point the runtime fixes for uint8 (u8Offset) or int8.
bool HasFixedOutput(const TensorInfo& out, int bits, int32_t u8Offset, int32_t s8Offset)
{
    const int32_t offset = out.GetDataType() == DataType::QAsymmU8 ? u8Offset : s8Offset;
    // The scale can be compared with == because a power of two is exact in float: 8 bits give
    // exactly 0.00390625. A scale that is slightly off fails the test.
    return out.GetQuantizationScale() == std::ldexp(1.0f, -bits) && out.GetQuantizationOffset() == offset;
}

/// One stored value of an 8-bit type in, one out: a table of all 256 answers, built once.
class TableWorkload : public IWorkload
{
public:
    // fn maps a stored input value to a stored output value, zero point included. It runs 256
    // times here and not at all in Execute, so its cost does not depend on the tensor size.
    template <typename Fn>
    TableWorkload(DataType type, uint64_t count, Fn fn) : m_Type(type), m_Count(count)
    {
        for (int b = 0; b < 256; ++b)
        {
            // The table is indexed by the raw byte and not by the value it stands for, which is
            // why fn gets ByteValue's reading of b. Execute can then index with the input byte for
            // either signedness.
            StoreQuantized(type, m_Table, static_cast<uint64_t>(b), fn(ByteValue(type, static_cast<uint8_t>(b))),
                           QuantizedMin(type), QuantizedMax(type));
        }
    }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const uint8_t* in = static_cast<const uint8_t*>(inputs[0]);
        uint8_t* out = static_cast<uint8_t*>(outputs[0]);
        // Element i is read before it is written and no other element is touched, so input and
        // output may be the same buffer.
        for (uint64_t i = 0; i < m_Count; ++i)
        {
            out[i] = m_Table[in[i]];
        }
    }

private:
    DataType m_Type;
    uint64_t m_Count;
    uint8_t m_Table[256] = {};
};

/// The input rescaled into four integer bits (scale x 2^27 as a multiplier of at least one) and the radius
/// beyond which the result saturates.
struct FourBitInput
{
    // An input scale of 1/16 gives a real multiplier of 2^-4 x 2^27 = 2^23. A stored value 16
    // steps above the zero point then becomes 2^27, which is 1.0 with 27 fractional bits.
    QuantizedMultiplier m_Multiplier;
    int32_t m_Radius = 0;
    int32_t m_Offset = 0;

    explicit FourBitInput(const TensorInfo& in)
        : m_Multiplier(QuantizeMultiplier(static_cast<double>(in.GetQuantizationScale()) *
                                          static_cast<double>(int64_t(1) << (31 - 4)))),
          m_Offset(in.GetQuantizationOffset())
    {
        // The radius is asked for only when the shift is not negative. Otherwise it stays 0 and
        // Usable() reports false, so the object must not be used for a table.
        m_Radius = m_Multiplier.m_Shift >= 0 ? InputRadius(4, m_Multiplier.m_Shift) : 0;
    }
    bool Usable() const { return m_Multiplier.m_Shift >= 0 && m_Multiplier.m_Multiplier != 0; }
};

// ---- HardSwish, in 16-bit fixed point ---------------------------------------------------------------------------

int16_t SaturatingRoundingDoublingHighMul16(int16_t a, int16_t b)
{
    // -32768 x -32768 is the one product whose doubled high half, 32768, does not fit in 16 bits.
    if (a == b && a == std::numeric_limits<int16_t>::min())
    {
        return std::numeric_limits<int16_t>::max();
    }
    const int32_t ab = static_cast<int32_t>(a) * b;
    // The division truncates toward zero, so the nudge turns it into rounding to nearest, with
    // ties going up: 16384 (one half) gives 1, -16384 gives 0 and -16385 gives -1.
    const int32_t nudge = ab >= 0 ? (1 << 14) : (1 - (1 << 14));
    return static_cast<int16_t>((ab + nudge) / (1 << 15));
}

/// Without rounding: it cancels the bias of the rounding multiplies before it.
int16_t SaturatingDoublingHighMul16(int16_t a, int16_t b)
{
    if (a == b && a == std::numeric_limits<int16_t>::min())
    {
        return std::numeric_limits<int16_t>::max();
    }
    return static_cast<int16_t>((static_cast<int32_t>(a) * b) / (1 << 15));
}

// The value is widened and multiplied, which also works for negative values, then clamped: 20000
// shifted by 1 is 40000 and comes back as 32767.
int16_t SaturatingLeftShift16(int16_t value, int amount)
{
    const int32_t result = static_cast<int32_t>(value) * (1 << amount);
    return static_cast<int16_t>(std::min<int32_t>(std::max<int32_t>(result, -32768), 32767));
}

/// A 31-bit significand rounded to 15 bits.
int16_t DownScaleMultiplier(int32_t multiplier)
{
    constexpr int32_t roundingOffset = 1 << 15;
    // Close to the top of the range the sum below would overflow 32 bits or round up to 32768, so
    // the largest 16-bit value stands in. Elsewhere 2^30, one half, becomes 16384, one half in 15
    // bits.
    if (multiplier >= std::numeric_limits<int32_t>::max() - roundingOffset)
    {
        return std::numeric_limits<int16_t>::max();
    }
    return static_cast<int16_t>((multiplier + roundingOffset) >> 16);
}

// Holds the constants of one layer and is itself the function handed to TableWorkload. It computes
// x * clamp((x + 3) / 6, 0, 1), with the clamped factor derived from a "reluish" value in [-1, 1].
struct HardSwishQuantization
{
    int32_t m_InputOffset = 0;
    int32_t m_OutputOffset = 0;
    int16_t m_OutputMultiplier = 0;
    int m_OutputExponent = 0;
    int16_t m_ReluishMultiplier = 0;
    int m_ReluishExponent = 0;

    HardSwishQuantization(const TensorInfo& in, const TensorInfo& out)
        : m_InputOffset(in.GetQuantizationOffset()), m_OutputOffset(out.GetQuantizationOffset())
    {
        // The input on a scale 128 times finer, so that 16-bit products keep their significant bits.
        const float hiresInputScale = (1.0f / 128.0f) * in.GetQuantizationScale();
        const float reluishScale = 3.0f / 32768.0f;
        const QuantizedMultiplier output = QuantizeMultiplier(hiresInputScale / out.GetQuantizationScale());
        // The ratio takes the finer input to the scale where 3.0 is 32768. An input scale of 3/128
        // gives (3/16384) / (3/32768) = 2.
        const QuantizedMultiplier reluish = QuantizeMultiplier(hiresInputScale / reluishScale);
        m_OutputMultiplier = DownScaleMultiplier(output.m_Multiplier);
        m_OutputExponent = output.m_Shift;
        m_ReluishMultiplier = DownScaleMultiplier(reluish.m_Multiplier);
        m_ReluishExponent = reluish.m_Shift;
    }

    /// The output multiplier must not shift left (the runtime refuses such a layer); tiny scales give none.
    bool Usable() const { return m_OutputExponent <= 0 && m_OutputMultiplier != 0 && m_ReluishMultiplier != 0; }

    // Maps a stored value to a stored value, zero point included. With input scale 3/128 and
    // offset 0, q = 64 is x = 1.5: hires is 8192, reluish becomes 16384 (0.5), then 24576 (0.75),
    // which is (1.5 + 3) / 6, and the product stands for 1.125.
    int32_t operator()(int32_t q) const
    {
        const int16_t input = static_cast<int16_t>(q - m_InputOffset);
        // With q and the zero point both in the 8-bit range the difference is at most 255 in size,
        // and 255 x 128 = 32640 still fits in 16 bits.
        const int16_t hires = static_cast<int16_t>(input * (1 << 7));
        const int16_t preshiftOutput = SaturatingRoundingDoublingHighMul16(hires, m_OutputMultiplier);
        // x / 3 on a scale where 3.0 is 32768, saturating at the ends of [-3, 3].
        int16_t reluish = hires;
        // Shifting left before the multiply keeps low bits, but the last doubling waits until
        // after it. A value clamped to 32767 here, times a significand of at least one half, is
        // still at least 16384, so the final doubling clamps it again and early saturation does no
        // harm.
        if (m_ReluishExponent > 0)
        {
            reluish = SaturatingLeftShift16(reluish, m_ReluishExponent - 1);
        }
        reluish = SaturatingRoundingDoublingHighMul16(reluish, m_ReluishMultiplier);
        if (m_ReluishExponent > 0)
        {
            reluish = SaturatingLeftShift16(reluish, 1);
        }
        // A negative exponent is a rounding right shift after the multiply; at exponent 0 none of
        // the shifts run.
        if (m_ReluishExponent < 0)
        {
            reluish = static_cast<int16_t>(RoundingDivideByPOT(reluish, -m_ReluishExponent));
        }
        // [-1, 1] to [0, 1].
        reluish = static_cast<int16_t>((static_cast<int32_t>(reluish) + (1 << 15)) >> 1);
        // Where reluish saturated at -32768 the factor is now exactly 0, so the product is 0 and
        // the output is exactly the zero point.
        const int16_t preshift = SaturatingDoublingHighMul16(reluish, preshiftOutput);
        // Usable() guarantees an exponent of at most 0, so the negated value is a valid right
        // shift. The result may lie outside the 8-bit range; TableWorkload stores it with the
        // type's limits.
        return RoundingDivideByPOT(preshift, -m_OutputExponent) + m_OutputOffset;
    }
};

} // namespace

// Decides whether CreateIntegerNonlinearActivation may be called. That function repeats none of
// these tests, so a kind accepted here needs a matching branch there.
bool IsIntegerNonlinearActivation(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<ActivationDescriptor>();
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    if (!IsEightBitPair(in, out))
    {
        return false;
    }
    switch (desc.m_ActivationFunction)
    {
        case ActivationFunction::Sigmoid: return HasFixedOutput(out, 8, 0, -128) && FourBitInput(in).Usable();
        // The table computes plain tanh(x) and never reads m_A or m_B, so both have to be 1.
        case ActivationFunction::TanH:
            return desc.m_A == 1.0f && desc.m_B == 1.0f && HasFixedOutput(out, 7, 128, 0) && FourBitInput(in).Usable();
        case ActivationFunction::HardSwish: return HardSwishQuantization(in, out).Usable();
        default: return false;
    }
}

// Expects a layer that IsIntegerNonlinearActivation accepted: whatever is neither HardSwish nor
// Sigmoid is computed as TanH.
IWorkloadPtr CreateIntegerNonlinearActivation(const WorkloadInfo& info)
{
    const ActivationFunction function = info.GetDescriptor<ActivationDescriptor>().m_ActivationFunction;
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    const DataType type = in.GetDataType();
    const uint64_t count = NumElements(in);
    if (function == ActivationFunction::HardSwish)
    {
        return std::make_unique<TableWorkload>(type, count, HardSwishQuantization(in, out));
    }
    const FourBitInput input(in);
    const bool sigmoid = function == ActivationFunction::Sigmoid;
    const int32_t low = QuantizedMin(type);
    const int32_t high = QuantizedMax(type);
    const int32_t offset = out.GetQuantizationOffset();
    return std::make_unique<TableWorkload>(type, count, [=](int32_t q) {
        const int32_t centred = q - input.m_Offset;
        // Inputs at or past the radius would leave the four integer bits, so they take the end of
        // the output range directly. For sigmoid in uint8 these ends are 0 and 255.
        if (centred <= -input.m_Radius)
        {
            return low;
        }
        if (centred >= input.m_Radius)
        {
            return high;
        }
        // Both functions yield 31 fractional bits, so dividing by 2^23 leaves 8 and by 2^24 leaves
        // 7. A sigmoid of 0.5 is 2^30, which becomes 128, and the int8 offset of -128 makes it 0.
        const int32_t inFourBits = MultiplyByQuantizedMultiplier(centred, input.m_Multiplier);
        // Probabilities in 8 fractional bits, tanh in 7.
        return sigmoid ? RoundingDivideByPOT(FixedPointLogistic(inFourBits, 4), 23) + offset
                       : RoundingDivideByPOT(FixedPointTanh(inFourBits, 4), 24) + offset;
    });
}

// ---- Softmax ------------------------------------------------------------------------------------------------------

namespace
{

/// fn(base) for every line along the split's axis: its elements are base + c * inner for c below the axis size.
template <typename Fn>
void ForEachAxisLine(const AxisSplit& split, Fn&& fn)
{
    // For shape {2, 3, 4} split at axis 1, outer is 2, the axis size 3 and inner 4. The bases are
    // 0 to 3 and 12 to 15, and the line at base 13 holds elements 13, 17 and 21.
    for (uint64_t o = 0; o < split.m_Outer; ++o)
    {
        for (uint64_t j = 0; j < split.m_Inner; ++j)
        {
            fn(o * split.m_AxisSize * split.m_Inner + j);
        }
    }
}

/// Input differences from the row's maximum in five integer bits, exponentials summed in twelve.
constexpr int g_DiffIntegerBits = 5;
// An exponential of a value at or below zero is at most 1, so fewer than 4096 of them add up
// without leaving the twelve integer bits.
constexpr int g_AccumulationIntegerBits = 12;

QuantizedMultiplier SoftmaxMultiplier(float beta, const TensorInfo& in)
{
    // Beta is folded into the input scale, so it costs nothing per element. With beta 1 and scale
    // 1/16 the multiplier is 2^22, and a difference of -16 becomes -2^26, or -1.0 with 26
    // fractional bits. The cap keeps a large beta or scale within 31 bits.
    const double real = std::min<double>(static_cast<double>(beta) * static_cast<double>(in.GetQuantizationScale()) *
                                             static_cast<double>(int64_t(1) << (31 - g_DiffIntegerBits)),
                                         static_cast<double>((int64_t(1) << 31) - 1));
    return QuantizeMultiplier(real);
}

} // namespace

bool IsIntegerSoftmax(const WorkloadInfo& info, float beta)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    // Built by the same function as in CreateIntegerSoftmax, which passes the shift to InputRadius
    // without a test of its own; the shift has to be checked here.
    const QuantizedMultiplier q = SoftmaxMultiplier(beta, in);
    return IsEightBitPair(in, out) && HasFixedOutput(out, 8, 0, -128) && q.m_Shift >= 0 && q.m_Multiplier != 0;
}

IWorkloadPtr CreateIntegerSoftmax(const WorkloadInfo& info, float beta, const AxisSplit& split)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const DataType type = in.GetDataType();
    const QuantizedMultiplier multiplier = SoftmaxMultiplier(beta, in);
    // Differences below this bound do not fit in the five integer bits. Their exponentials are far
    // below one output step of 1/256, so they can be left out.
    const int32_t diffMin = -InputRadius(g_DiffIntegerBits, multiplier.m_Shift);
    const int32_t offset = info.m_OutputInfos[0].GetQuantizationOffset();
    return MakeWorkload([=](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) {
        const void* x = inputs[0];
        const uint64_t inner = split.m_Inner;
        ForEachAxisLine(split, [&](uint64_t base) {
            // Starting from the type's minimum lets any stored value take over. Subtracting the
            // maximum afterwards keeps each difference at or below zero, as ExpOnNegativeValues
            // requires.
            int32_t maximum = QuantizedMin(type);
            for (uint64_t c = 0; c < split.m_AxisSize; ++c)
            {
                maximum = std::max(maximum, LoadQuantized(type, x, base + c * inner));
            }
            // Returns false and leaves result alone for a difference below diffMin. It is
            // evaluated once for the sum and again for the output, which saves a buffer per line
            // and makes both passes skip the same elements.
            const auto exponential = [&](uint64_t c, int32_t& result) {
                const int32_t diff = LoadQuantized(type, x, base + c * inner) - maximum;
                if (diff < diffMin)
                {
                    return false;
                }
                result = ExpOnNegativeValues(MultiplyByQuantizedMultiplier(diff, multiplier), g_DiffIntegerBits);
                return true;
            };
            int32_t sum = 0;
            for (uint64_t c = 0; c < split.m_AxisSize; ++c)
            {
                int32_t e = 0;
                if (exponential(c, e))
                {
                    // The exponential goes from 31 fractional bits to 19, so 1.0 adds 2^19. The
                    // maximum itself has a difference of 0 and adds this much, so the sum of a
                    // non-empty line is not zero when its reciprocal is taken.
                    sum = WrappingAdd(sum, RescaleFixedPoint(e, 0, g_AccumulationIntegerBits));
                }
            }
            int bitsOverUnit = 0;
            const int32_t reciprocal = FixedPointReciprocal(sum, g_AccumulationIntegerBits, bitsOverUnit);
            for (uint64_t c = 0; c < split.m_AxisSize; ++c)
            {
                int32_t e = 0;
                // A skipped element keeps the type's minimum, which is probability 0 in the fixed
                // output quantization.
                int32_t value = QuantizedMin(type);
                if (exponential(c, e))
                {
                    // The shift of 31 - 8 = 23 leaves 8 fractional bits, and bitsOverUnit makes up
                    // for the scaling of the sum inside the reciprocal. With bitsOverUnit 0, a
                    // product of 2^30 gives 128, or 0.5.
                    value = RoundingDivideByPOT(SaturatingRoundingDoublingHighMul(reciprocal, e),
                                                bitsOverUnit + 31 - 8) +
                            offset;
                }
                StoreQuantized(type, outputs[0], base + c * inner, value, QuantizedMin(type), QuantizedMax(type));
            }
        });
    });
}

// ---- L2Normalization ----------------------------------------------------------------------------------------------

bool IsIntegerL2Normalization(const WorkloadInfo& info)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    return IsEightBitPair(in, out) && HasFixedOutput(out, 7, 128, 0);
}

// The input scale is not read, because it cancels when a value is divided by the norm of its own
// line; the zero point is all that matters.
IWorkloadPtr CreateIntegerL2Normalization(const WorkloadInfo& info, const AxisSplit& split)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const DataType type = in.GetDataType();
    const int32_t zeroPoint = in.GetQuantizationOffset();
    const bool u8 = type == DataType::QAsymmU8;
    return MakeWorkload([=](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) {
        const uint64_t inner = split.m_Inner;
        ForEachAxisLine(split, [&](uint64_t base) {
            int32_t squares = 0;
            for (uint64_t c = 0; c < split.m_AxisSize; ++c)
            {
                const int32_t diff = LoadQuantized(type, inputs[0], base + c * inner) - zeroPoint;
                // A difference is at most 255 in size for a zero point in range, so a square is at
                // most 65025 and about 33000 elements fit before the sum wraps.
                squares = WrappingAdd(squares, diff * diff);
            }
            // If the whole line sits at the zero point, squares is 0, but so is each diff, and the
            // products below give the output zero point whatever the multiplier is.
            const QuantizedMultiplier inverse = InverseSqrtMultiplier(squares);
            for (uint64_t c = 0; c < split.m_AxisSize; ++c)
            {
                const int32_t diff = LoadQuantized(type, inputs[0], base + c * inner) - zeroPoint;
                // Outputs in 7 fractional bits: uint8 scales 128 x diff, int8 folds the 7 bits into the shift.
                int32_t value = 0;
                // For differences 3 and 4 the squares sum to 25 and the inverse root is 0.2. Then
                // 128 x 3 x 0.2 = 76.8 rounds to 77, stored as 205 in uint8 and as 77 in int8.
                if (u8)
                {
                    value = 128 + RoundingDivideByPOT(SaturatingRoundingDoublingHighMul(128 * diff, inverse.m_Multiplier),
                                                      -inverse.m_Shift);
                }
                else
                {
                    value = MultiplyByQuantizedMultiplier(
                        diff, QuantizedMultiplier{inverse.m_Multiplier, inverse.m_Shift + 7});
                }
                // A line with a single positive element normalizes to 1.0, which is 256 in uint8
                // and 128 in int8, one past the type's maximum, so the limits are needed here.
                StoreQuantized(type, outputs[0], base + c * inner, value, QuantizedMin(type), QuantizedMax(type));
            }
        });
    });
}

} // namespace reference
} // namespace norvi
