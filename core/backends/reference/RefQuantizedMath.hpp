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

/// The high 32 bits of 2 * a * b, rounded to nearest (halves up, toward +infinity); INT32_MIN * INT32_MIN
/// saturates.
inline int32_t SaturatingRoundingDoublingHighMul(int32_t a, int32_t b)
{
    if (a == b && a == std::numeric_limits<int32_t>::min())
    {
        return std::numeric_limits<int32_t>::max();
    }
    const int64_t ab = static_cast<int64_t>(a) * static_cast<int64_t>(b);
    const int64_t nudge = ab >= 0 ? (int64_t(1) << 30) : (int64_t(1) - (int64_t(1) << 30));
    // Division, not a shift: it truncates toward zero, which with the nudge rounds halves up.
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
/// one, the rounding high multiply, a rounding right shift. The left shift saturates: wrapping (what 32-bit
/// arithmetic would do) turns a huge multiplier's large result into a small or negative one.
inline int32_t MultiplyByQuantizedMultiplier(int32_t x, const QuantizedMultiplier& q)
{
    const int leftShift = q.m_Shift > 0 ? q.m_Shift : 0;
    const int rightShift = q.m_Shift > 0 ? 0 : -q.m_Shift;
    const int64_t wide = static_cast<int64_t>(x) * (int64_t(1) << leftShift);
    const int32_t shifted = static_cast<int32_t>(std::min<int64_t>(
        std::max<int64_t>(wide, std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::max()));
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

/// The value a stored byte of an 8-bit quantized type holds.
inline int32_t ByteValue(DataType type, uint8_t byte)
{
    return type == DataType::QAsymmU8 ? static_cast<int32_t>(byte) : static_cast<int32_t>(static_cast<int8_t>(byte));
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
        const int64_t value =
            static_cast<int64_t>(m_OutputOffset) + MultiplyByQuantizedMultiplier(q - m_InputOffset, m_Multiplier);
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, m_Min), m_Max));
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

/// Whether a tensor can take part in the integer arithmetic: an integer-quantized type, every scale positive and
/// finite, and a zero point its type can hold (a model file may store anything there; a zero point far outside
/// would overflow the 32-bit differences).
inline bool HasUsableScale(const TensorInfo& info)
{
    const DataType type = info.GetDataType();
    if (!IsIntegerQuantized(type) || info.GetQuantizationScales().empty())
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
    const int32_t offset = info.GetQuantizationOffset();
    return offset >= QuantizedMin(type) && offset <= QuantizedMax(type);
}

inline bool IsPerTensorQuantized(const TensorInfo& info)
{
    return HasUsableScale(info) && !info.HasMultipleQuantizationScales();
}

// ---------------------------------------------------------------------------------------------------------------
// Fixed-point numbers of the nonlinear kinds (logistic, tanh, softmax, L2 normalization), gemmlowp-style: a raw
// int32 with `integerBits` bits before the binary point, so it stands for raw / 2^(31 - integerBits). Products
// of two such numbers are SaturatingRoundingDoublingHighMul of the raws (integer bits add up); sums are raw sums.

inline int32_t WrappingAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t WrappingSub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

/// x * 2^exponent: a saturating left shift for a positive exponent, a rounding right shift for a negative one.
inline int32_t RoundingMultiplyByPOT(int32_t x, int exponent)
{
    if (exponent < 0)
    {
        return RoundingDivideByPOT(x, -exponent);
    }
    const int64_t shifted = static_cast<int64_t>(x) * (int64_t(1) << exponent);
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(shifted, std::numeric_limits<int32_t>::min()),
                                                  std::numeric_limits<int32_t>::max()));
}

/// A raw value moved from `from` to `to` integer bits.
inline int32_t RescaleFixedPoint(int32_t raw, int from, int to)
{
    return RoundingMultiplyByPOT(raw, from - to);
}

/// (a + b) / 2 rounded half away from zero.
inline int32_t RoundingHalfSum(int32_t a, int32_t b)
{
    const int64_t sum = static_cast<int64_t>(a) + b;
    return static_cast<int32_t>((sum + (sum >= 0 ? 1 : -1)) / 2);
}

/// exp(a) for a in [-1/4, 0), no integer bits in or out: a Taylor series around -1/8.
inline int32_t ExpOnIntervalBetweenNegativeOneQuarterAnd0Excl(int32_t a)
{
    constexpr int32_t constantTerm = 1895147668;    // exp(-1/8)
    constexpr int32_t constantOneThird = 715827883; // 1/3
    const int32_t x = WrappingAdd(a, int32_t(1) << 28);
    const int32_t x2 = SaturatingRoundingDoublingHighMul(x, x);
    const int32_t x3 = SaturatingRoundingDoublingHighMul(x2, x);
    const int32_t x4 = SaturatingRoundingDoublingHighMul(x2, x2);
    const int32_t x4Over4 = RoundingDivideByPOT(x4, 2);
    const int32_t polynomial = RoundingDivideByPOT(
        WrappingAdd(SaturatingRoundingDoublingHighMul(WrappingAdd(x4Over4, x3), constantOneThird), x2), 1);
    return WrappingAdd(constantTerm, SaturatingRoundingDoublingHighMul(constantTerm, WrappingAdd(x, polynomial)));
}

/// exp(a) for a <= 0 of `integerBits` integer bits, as a number of none: the exponential of a's remainder
/// modulo 1/4, times exp(-2^k) for every bit k set in the rest.
inline int32_t ExpOnNegativeValues(int32_t a, int integerBits)
{
    const int fractionalBits = 31 - integerBits;
    const int32_t oneQuarter = int32_t(1) << (fractionalBits - 2);
    const int32_t mask = oneQuarter - 1;
    const int32_t aModQuarterMinusOneQuarter = WrappingSub(a & mask, oneQuarter);
    int32_t result =
        ExpOnIntervalBetweenNegativeOneQuarterAnd0Excl(RescaleFixedPoint(aModQuarterMinusOneQuarter, integerBits, 0));
    const uint32_t remainder = static_cast<uint32_t>(WrappingSub(aModQuarterMinusOneQuarter, a));
    // exp(-2^exponent) for exponent -2 .. 4.
    constexpr int32_t multipliers[] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
    for (int exponent = -2; exponent <= 4; ++exponent)
    {
        if (integerBits > exponent && (remainder & (uint32_t(1) << (fractionalBits + exponent))) != 0)
        {
            result = SaturatingRoundingDoublingHighMul(result, multipliers[exponent + 2]);
        }
    }
    if (integerBits > 5 && a < -(int32_t(1) << (36 - integerBits)))
    {
        result = 0; // below -32
    }
    return a == 0 ? std::numeric_limits<int32_t>::max() : result;
}

/// The Newton-Raphson iteration for 1 / (1 + a), a in [0, 1), in two integer bits.
inline int32_t NewtonReciprocalOfOnePlus(int32_t halfDenominator)
{
    constexpr int32_t constant48Over17 = 1515870810;
    constexpr int32_t constantMinus32Over17 = -1010580540;
    constexpr int32_t oneInTwoIntegerBits = int32_t(1) << 29;
    int32_t x = WrappingAdd(constant48Over17, SaturatingRoundingDoublingHighMul(halfDenominator, constantMinus32Over17));
    for (int i = 0; i < 3; ++i)
    {
        const int32_t halfDenominatorTimesX = SaturatingRoundingDoublingHighMul(halfDenominator, x);
        const int32_t oneMinus = WrappingSub(oneInTwoIntegerBits, halfDenominatorTimesX);
        x = WrappingAdd(x, RescaleFixedPoint(SaturatingRoundingDoublingHighMul(x, oneMinus), 4, 2));
    }
    return x;
}

/// 1 / (1 + a) for a in [0, 1), no integer bits in or out.
inline int32_t OneOverOnePlusXForXIn01(int32_t a)
{
    const int32_t x = NewtonReciprocalOfOnePlus(RoundingHalfSum(a, std::numeric_limits<int32_t>::max()));
    // x / 2 in one integer bit, then none.
    return RescaleFixedPoint(x, 1, 0);
}

/// (1 - a) / (1 + a) for a in [0, 1), no integer bits in or out.
inline int32_t OneMinusXOverOnePlusXForXIn01(int32_t a)
{
    const int32_t x = NewtonReciprocalOfOnePlus(RoundingHalfSum(a, std::numeric_limits<int32_t>::max()));
    return RescaleFixedPoint(WrappingSub(x, int32_t(1) << 29), 2, 0);
}

/// 1 / (1 + exp(-a)) of `integerBits` integer bits, as a number of none.
inline int32_t FixedPointLogistic(int32_t a, int integerBits)
{
    if (a == 0)
    {
        return int32_t(1) << 30;
    }
    const int32_t magnitude = a > 0 ? a : WrappingSub(0, a);
    const int32_t positive = OneOverOnePlusXForXIn01(ExpOnNegativeValues(WrappingSub(0, magnitude), integerBits));
    return a > 0 ? positive : WrappingSub(std::numeric_limits<int32_t>::max(), positive);
}

/// tanh(a) of `integerBits` integer bits, as a number of none: (1 - exp(2n)) / (1 + exp(2n)) with n = -|a|.
inline int32_t FixedPointTanh(int32_t a, int integerBits)
{
    if (a == 0)
    {
        return 0;
    }
    const int32_t negative = a < 0 ? a : WrappingSub(0, a);
    const int32_t t = OneMinusXOverOnePlusXForXIn01(ExpOnNegativeValues(negative, integerBits + 1));
    return a < 0 ? WrappingSub(0, t) : t;
}

/// 1 / x for x of `integerBits` integer bits: the reciprocal of x shifted into [1, 2), and the shift.
inline int32_t FixedPointReciprocal(int32_t x, int integerBits, int& bitsOverUnit)
{
    const uint32_t ux = static_cast<uint32_t>(x);
    int headroomPlusOne = 0;
    while (headroomPlusOne < 32 && (ux & (uint32_t(0x80000000u) >> headroomPlusOne)) == 0)
    {
        ++headroomPlusOne;
    }
    bitsOverUnit = integerBits - headroomPlusOne;
    const int32_t shiftedMinusOne =
        static_cast<int32_t>((headroomPlusOne >= 32 ? 0u : ux << headroomPlusOne) - (uint32_t(1) << 31));
    return OneOverOnePlusXForXIn01(shiftedMinusOne);
}

/// The largest input magnitude whose rescaled value (by 2^leftShift) stays within the representable range of
/// `integerBits` integer bits.
inline int32_t InputRadius(int integerBits, int leftShift, int totalSignedBits = 31)
{
    const double maxRescaled = 1.0 * static_cast<double>((int64_t(1) << integerBits) - 1) *
                               static_cast<double>(int64_t(1) << (totalSignedBits - integerBits)) /
                               static_cast<double>(int64_t(1) << leftShift);
    return static_cast<int32_t>(std::floor(maxRescaled));
}

/// 1 / sqrt(input) as a multiplier and shift (a negative shift divides), by five Newton-Raphson steps in three
/// integer bits after input is normalised by a power of four.
inline QuantizedMultiplier InverseSqrtMultiplier(int32_t input)
{
    QuantizedMultiplier q;
    if (input <= 1)
    {
        // 0 (no norm at all) is taken as 1.
        q.m_Multiplier = std::numeric_limits<int32_t>::max();
        q.m_Shift = 0;
        return q;
    }
    int shift = 11;
    while (input >= (int32_t(1) << 29))
    {
        input /= 4;
        ++shift;
    }
    int leadingZeros = 0;
    while ((static_cast<uint32_t>(input) & (uint32_t(0x80000000u) >> leadingZeros)) == 0)
    {
        ++leadingZeros;
    }
    const int leftShiftBitPairs = (leadingZeros - 1) / 2 - 1;
    shift -= leftShiftBitPairs;
    input <<= 2 * leftShiftBitPairs;
    const int32_t fixedInput = input >> 1;
    const int32_t halfInput = RoundingDivideByPOT(fixedInput, 1);
    constexpr int32_t halfThree = (int32_t(1) << 28) + (int32_t(1) << 27); // 1.5 in three integer bits
    int32_t x = int32_t(1) << 28;                                          // 1.0
    for (int i = 0; i < 5; ++i)
    {
        const int32_t x3 = RescaleFixedPoint(
            SaturatingRoundingDoublingHighMul(SaturatingRoundingDoublingHighMul(x, x), x), 9, 3);
        x = RescaleFixedPoint(WrappingSub(SaturatingRoundingDoublingHighMul(halfThree, x),
                                          SaturatingRoundingDoublingHighMul(halfInput, x3)),
                              6, 3);
    }
    constexpr int32_t halfSqrt2 = 1518500250; // sqrt(2) / 2
    int32_t result = SaturatingRoundingDoublingHighMul(x, halfSqrt2);
    if (shift < 0)
    {
        result = static_cast<int32_t>(static_cast<uint32_t>(result) << -shift);
        shift = 0;
    }
    q.m_Multiplier = result;
    q.m_Shift = -shift;
    return q;
}

} // namespace reference
} // namespace norvi
