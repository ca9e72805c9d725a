//
// The fixed-point output stage of one multiplier that does not shift left, eight 32-bit sums at a time (AVX2),
// for the CpuAcc kernels that requantize in registers. Bit-exact with MultiplyByQuantizedMultiplier for every
// int32 sum: the product with the 31-bit significand is below 2^62 in magnitude, so the rounding high multiply
// floor((p + 2^30) / 2^31) is a logical shift of p + 2^30 + 2^62 (positive) less 2^31.
//
#pragma once

#include <backends/reference/RefQuantizedMath.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace norvi
{
namespace acc
{

#if defined(__x86_64__)

inline bool HasAvx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

/// Whether the vector stage takes a multiplier: one that does not shift left (and is not 0).
inline bool VectorStageTakes(const reference::QuantizedMultiplier& q)
{
    return q.m_Shift <= 0 && q.m_Multiplier != 0;
}

struct StageVectors
{
    __m256i m_Multiplier;
    __m256i m_Bias;
    __m256i m_Unbias;
    /// 2^e - 1 and half of it, for the rounding division by 2^e.
    __m256i m_Mask;
    __m256i m_HalfMask;
    __m256i m_Offset;
    /// The bounds less the offset (within int32): the clamp comes before the offset, which cannot overflow then.
    __m256i m_Low;
    __m256i m_High;
    __m128i m_Shift;
    int m_Exponent;
};

__attribute__((target("avx2"))) inline StageVectors MakeStageVectors(const reference::QuantizedMultiplier& q,
                                                                     int32_t offset, int32_t low, int32_t high)
{
    const auto lessOffset = [offset](int32_t bound) {
        const int64_t value = int64_t(bound) - offset;
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, INT32_MIN), INT32_MAX));
    };
    StageVectors s;
    s.m_Exponent = -q.m_Shift;
    s.m_Multiplier = _mm256_set1_epi64x(q.m_Multiplier);
    s.m_Bias = _mm256_set1_epi64x((int64_t(1) << 30) + (int64_t(1) << 62));
    s.m_Unbias = _mm256_set1_epi64x(int64_t(1) << 31);
    const int32_t mask = static_cast<int32_t>((int64_t(1) << s.m_Exponent) - 1);
    s.m_Mask = _mm256_set1_epi32(mask);
    s.m_HalfMask = _mm256_set1_epi32(mask >> 1);
    s.m_Offset = _mm256_set1_epi32(offset);
    s.m_Low = _mm256_set1_epi32(lessOffset(low));
    s.m_High = _mm256_set1_epi32(lessOffset(high));
    s.m_Shift = _mm_cvtsi32_si128(s.m_Exponent);
    return s;
}

/// Eight sums to eight stored values (as int32, clamped to [low, high]).
__attribute__((target("avx2"), always_inline)) inline __m256i StageEight(__m256i acc, const StageVectors& s)
{
    const __m256i even = _mm256_mul_epi32(acc, s.m_Multiplier);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(acc, 32), s.m_Multiplier);
    const __m256i evenHigh = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(even, s.m_Bias), 31), s.m_Unbias);
    const __m256i oddHigh = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(odd, s.m_Bias), 31), s.m_Unbias);
    __m256i v = _mm256_blend_epi32(evenHigh, _mm256_slli_epi64(oddHigh, 32), 0xAA);
    if (s.m_Exponent > 0)
    {
        // Halves away from zero, without an addition that could overflow: v / 2^e floored, plus one where the
        // remainder passes half (half and a bit for negative v).
        const __m256i remainder = _mm256_and_si256(v, s.m_Mask);
        const __m256i threshold = _mm256_add_epi32(s.m_HalfMask, _mm256_srli_epi32(v, 31));
        v = _mm256_sub_epi32(_mm256_sra_epi32(v, s.m_Shift), _mm256_cmpgt_epi32(remainder, threshold));
    }
    return _mm256_add_epi32(_mm256_min_epi32(_mm256_max_epi32(v, s.m_Low), s.m_High), s.m_Offset);
}

/// A cheaper form of StageEight for sums below 2^24 in magnitude and a stage that divides by 2^7 or more. The
/// reference rounds twice: the doubled high product to an integer s, then s / 2^e to the nearest; s / 2^e lies
/// within 2^-(e+1) of x = sum x multiplier, so the result is the integer nearest to x unless x lies that close to
/// a half. In float, y = sum x (multiplier as a float) is within 2^-14 of x where it matters (|y| < 385: beyond,
/// the clamp decides), so where y lies farther than 2^-(e+1) + 2^-11 from every half its nearest integer is the
/// result; eight sums with one that near (about 1 in 60 groups at e = 8) go to StageEight.
struct FastStageVectors
{
    StageVectors m_Exact;
    __m256 m_Scale;
    /// 0.5 less the band: a distance to the nearest integer from it on is too near a half.
    __m256 m_Near;
};

/// Whether FastStageEight takes a stage: one multiplier that does not shift left, a division by 2^7 or more (a
/// narrow band), sums below 2^24 (`bound`: the largest magnitude a sum can take), so that they are exact floats.
inline bool FastStageTakes(const reference::QuantizedMultiplier& q, double bound)
{
    return VectorStageTakes(q) && -q.m_Shift >= 7 && -q.m_Shift <= 31 && bound < 16777216.0;
}

__attribute__((target("avx2"))) inline FastStageVectors MakeFastStageVectors(const reference::QuantizedMultiplier& q,
                                                                             int32_t offset, int32_t low,
                                                                             int32_t high)
{
    FastStageVectors f;
    f.m_Exact = MakeStageVectors(q, offset, low, high);
    const int e = -q.m_Shift;
    f.m_Scale = _mm256_set1_ps(static_cast<float>(std::ldexp(static_cast<double>(q.m_Multiplier), -31 - e)));
    f.m_Near = _mm256_set1_ps(static_cast<float>(0.5 - std::ldexp(1.0, -(e + 1)) - std::ldexp(1.0, -11)));
    return f;
}

/// Eight sums, as floats holding integers below 2^24, to eight stored values (as int32, clamped to [low, high]).
__attribute__((target("avx2"), always_inline)) inline __m256i FastStageEight(__m256 sums, const FastStageVectors& f)
{
    // Past +-2048 every value clamps to an end; within, the rounding below stays in int32.
    const __m256 y = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(sums, f.m_Scale), _mm256_set1_ps(-2048.0f)),
                                   _mm256_set1_ps(2048.0f));
    const __m256 r = _mm256_round_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 distance = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(y, r));
    if (_mm256_movemask_ps(_mm256_cmp_ps(distance, f.m_Near, _CMP_GE_OQ)) != 0)
    {
        return StageEight(_mm256_cvttps_epi32(sums), f.m_Exact);
    }
    const StageVectors& s = f.m_Exact;
    return _mm256_add_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(r), s.m_Low), s.m_High), s.m_Offset);
}

/// Eight stored values (within T's range) to out[0, 8).
template <typename T>
__attribute__((target("avx2"), always_inline)) inline void StoreEight(__m256i v, T* out)
{
    // The saturating packs only narrow: each 128-bit lane's four values end up in its lowest four bytes.
    const __m256i words = _mm256_packs_epi32(v, v);
    const __m256i bytes =
        std::is_signed<T>::value ? _mm256_packs_epi16(words, words) : _mm256_packus_epi16(words, words);
    const uint32_t lowHalf = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
    const uint32_t highHalf = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    std::memcpy(out, &lowHalf, 4);
    std::memcpy(out + 4, &highHalf, 4);
}

/// Sixteen stored values (within T's range), v0 then v1, to out[0, width) (width <= 16).
template <typename T>
__attribute__((target("avx2"), always_inline)) inline void StoreSixteen(__m256i v0, __m256i v1, T* out, size_t width)
{
    // Words per 128-bit lane: v0[0-3] v1[0-3] | v0[4-7] v1[4-7]; the bytes of each lane's low half, in order.
    const __m256i words = _mm256_packs_epi32(v0, v1);
    const __m256i bytes =
        std::is_signed<T>::value ? _mm256_packs_epi16(words, words) : _mm256_packus_epi16(words, words);
    const __m128i ordered =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0)));
    if (width == 16)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ordered);
        return;
    }
    alignas(16) T buffer[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(buffer), ordered);
    std::memcpy(out, buffer, width);
}

/// The output stage of a multiplier per channel, or of one that shifts left, eight channels at a time: each lane
/// its own significand and shifts. Bit-exact with MultiplyByQuantizedMultiplier for every int32 sum, the clamp of
/// the 64-bit sum of the offset included: the left shift saturates as the scalar one does, the right shift
/// rounds with the remainder test (no addition that could wrap), and the value is clamped to [low - offset,
/// high - offset] before the offset goes on.
class LaneStage
{
public:
    LaneStage() = default;

    /// multipliers: one per channel (or a single one for all); channels: how many lanes the stage covers.
    LaneStage(const std::vector<reference::QuantizedMultiplier>& multipliers, size_t channels, int32_t offset,
              int32_t low, int32_t high)
        : m_Offset(offset), m_Low(LessOffset(low, offset)), m_High(LessOffset(high, offset))
    {
        const size_t groups = (channels + 7) / 8;
        m_Lanes.assign(groups * g_Fields * 8, 0);
        for (size_t c = 0; c < groups * 8; ++c)
        {
            const reference::QuantizedMultiplier& q =
                multipliers[multipliers.size() == 1 ? 0 : std::min(c, multipliers.size() - 1)];
            const int left = q.m_Shift > 0 ? q.m_Shift : 0;
            const int right = q.m_Shift > 0 ? 0 : -q.m_Shift;
            m_ShiftsLeft = m_ShiftsLeft || left > 0;
            int32_t* lane = m_Lanes.data() + (c / 8) * g_Fields * 8 + c % 8;
            lane[0] = q.m_Multiplier;
            lane[8] = left;
            lane[16] = std::numeric_limits<int32_t>::max() >> left;
            lane[24] = std::numeric_limits<int32_t>::min() >> left;
            lane[32] = right;
            lane[40] = static_cast<int32_t>((int64_t(1) << right) - 1);
        }
    }

    /// Lanes of channels [8 group, 8 group + 8).
    const int32_t* Group(size_t group) const { return m_Lanes.data() + group * g_Fields * 8; }
    int32_t Offset() const { return m_Offset; }
    /// Whether any multiplier shifts left (else LaneStageEight<false> does the same with less work).
    bool ShiftsLeft() const { return m_ShiftsLeft; }
    int32_t Low() const { return m_Low; }
    int32_t High() const { return m_High; }

    /// Per group of eight channels: multiplier, left shift, the largest and smallest sums the left shift keeps,
    /// right shift, its remainder mask.
    static constexpr size_t g_Fields = 6;

private:
    /// bound - offset within int32: a bound past the ends clamps nothing that the offset sum could reach.
    static int32_t LessOffset(int32_t bound, int32_t offset)
    {
        const int64_t v = static_cast<int64_t>(bound) - offset;
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
                                                      std::numeric_limits<int32_t>::max()));
    }

    std::vector<int32_t> m_Lanes;
    bool m_ShiftsLeft = false;
    int32_t m_Offset = 0;
    int32_t m_Low = 0;
    int32_t m_High = 0;
};

/// Eight sums of channels [8 group, 8 group + 8) to eight stored values (as int32, clamped to [low, high]).
/// Left: whether the stage's multipliers may shift left (LaneStage::ShiftsLeft); without, the shift is skipped.
template <bool Left = true>
__attribute__((target("avx2"), always_inline)) inline __m256i LaneStageEight(__m256i acc, const int32_t* lanes,
                                                                           __m256i offset, __m256i low,
                                                                           __m256i high)
{
    const __m256i* field = reinterpret_cast<const __m256i*>(lanes);
    const __m256i multiplier = _mm256_loadu_si256(field);
    __m256i x = acc;
    if (Left)
    {
        // x << left, saturated: below the smallest kept sum gives INT32_MIN exactly, above the largest INT32_MAX.
        x = _mm256_sllv_epi32(_mm256_max_epi32(acc, _mm256_loadu_si256(field + 3)), _mm256_loadu_si256(field + 1));
        x = _mm256_blendv_epi8(x, _mm256_set1_epi32(std::numeric_limits<int32_t>::max()),
                               _mm256_cmpgt_epi32(acc, _mm256_loadu_si256(field + 2)));
    }
    // The rounding doubling high multiply, as in StageEight.
    const __m256i bias = _mm256_set1_epi64x((int64_t(1) << 30) + (int64_t(1) << 62));
    const __m256i unbias = _mm256_set1_epi64x(int64_t(1) << 31);
    const __m256i even = _mm256_mul_epi32(x, multiplier);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(multiplier, 32));
    const __m256i evenHigh = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(even, bias), 31), unbias);
    const __m256i oddHigh = _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(odd, bias), 31), unbias);
    const __m256i v = _mm256_blend_epi32(evenHigh, _mm256_slli_epi64(oddHigh, 32), 0xAA);
    // Halves away from zero: v >> e, plus one where the remainder is above half the divisor (for a negative v,
    // above half plus one: its halves go down).
    const __m256i mask = _mm256_loadu_si256(field + 5);
    const __m256i threshold = _mm256_sub_epi32(_mm256_srli_epi32(mask, 1), _mm256_srai_epi32(v, 31));
    const __m256i up = _mm256_cmpgt_epi32(_mm256_and_si256(v, mask), threshold);
    const __m256i shifted = _mm256_sub_epi32(_mm256_srav_epi32(v, _mm256_loadu_si256(field + 4)), up);
    return _mm256_add_epi32(_mm256_min_epi32(_mm256_max_epi32(shifted, low), high), offset);
}

#endif

} // namespace acc
} // namespace norvi
