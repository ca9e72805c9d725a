//
// The fixed-point output stage of one multiplier that does not shift left, eight 32-bit sums at a time (AVX2),
// for the CpuAcc kernels that requantize in registers. Bit-exact with MultiplyByQuantizedMultiplier for every
// int32 sum: the product with the 31-bit significand is below 2^62 in magnitude, so the rounding high multiply
// floor((p + 2^30) / 2^31) is a logical shift of p + 2^30 + 2^62 (positive) less 2^31.
//
#pragma once

#include <backends/reference/RefQuantizedMath.hpp>

#include <cstdint>
#include <cstring>
#include <type_traits>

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
    __m256i m_Half;
    __m256i m_Offset;
    __m256i m_Low;
    __m256i m_High;
    __m128i m_Shift;
    int m_Exponent;
};

__attribute__((target("avx2"))) inline StageVectors MakeStageVectors(const reference::QuantizedMultiplier& q,
                                                                     int32_t offset, int32_t low, int32_t high)
{
    StageVectors s;
    s.m_Exponent = -q.m_Shift;
    s.m_Multiplier = _mm256_set1_epi64x(q.m_Multiplier);
    s.m_Bias = _mm256_set1_epi64x((int64_t(1) << 30) + (int64_t(1) << 62));
    s.m_Unbias = _mm256_set1_epi64x(int64_t(1) << 31);
    s.m_Half = _mm256_set1_epi32(s.m_Exponent > 0 ? 1 << (s.m_Exponent - 1) : 0);
    s.m_Offset = _mm256_set1_epi32(offset);
    s.m_Low = _mm256_set1_epi32(low);
    s.m_High = _mm256_set1_epi32(high);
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
        // Halves away from zero: floor((v + 2^(e-1) - (v < 0)) / 2^e).
        v = _mm256_add_epi32(_mm256_add_epi32(v, s.m_Half), _mm256_srai_epi32(v, 31));
        v = _mm256_sra_epi32(v, s.m_Shift);
    }
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(v, s.m_Offset), s.m_Low), s.m_High);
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

#endif

} // namespace acc
} // namespace norvi
