//
// An integer matrix product for 8-bit quantized layers: 16-bit values, pairs of steps per multiply-add.
//
#include "AccIntGemm.hpp"
#include "AccStage.hpp"

#include <runtime/ThreadPool.hpp>

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace norvi
{
namespace acc
{

namespace
{

constexpr size_t PanelWidth = 16;
/// Rows per tile: 4 x 2 accumulators, 2 weight vectors and a broadcast stay in registers (a tile of 5 or 6
/// rows spills and runs slower than the float product).
constexpr size_t TileRows = 4;

struct IntTask
{
    const int16_t* m_Packed;
    const int16_t* m_In;
    /// m_In holds input rows from this one on.
    size_t m_InFirstRow;
    void* m_Out;
    const GemmEpilogue* m_Epilogue;
    const GemmByteInput* m_Bytes;
    size_t m_N;
    size_t m_K;
    size_t m_Pairs;
    const int32_t* m_Bias;
#if defined(__x86_64__)
    /// The epilogue's stage in the tile, set per task (null without one), and its float-first form.
    const StageVectors* m_Stage = nullptr;
    const FastStageVectors* m_Fast = nullptr;
#endif
};

#if defined(__x86_64__)

/// One pair of steps of one row's accumulators: (c0, c1) += a[0] * (w0, w1) + a[1] * (the next w0, w1), as
/// the packed weights interleave them. Always inlined, so the accumulators stay in registers.
__attribute__((target("avx2"), always_inline)) inline void PairStep(const int16_t* a, __m256i w0, __m256i w1,
                                                                   __m256i& c0, __m256i& c1)
{
    int32_t pair;
    std::memcpy(&pair, a, sizeof(pair));
    const __m256i x = _mm256_set1_epi32(pair);
    c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(x, w0));
    c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, w1));
}

/// Rows [row, row + rows) of a tile through the stage (one multiplier, or one per channel), to stored values of
/// type T.
template <typename T>
__attribute__((target("avx2"), always_inline)) inline void StageTile(const IntTask& t, size_t row, size_t rows,
                                                                     size_t column, size_t width, const __m256i* c)
{
    T* out = static_cast<T*>(t.m_Out) + row * t.m_N + column;
    if (const LaneStage* lanes = t.m_Epilogue->m_Lanes)
    {
        const __m256i offset = _mm256_set1_epi32(lanes->Offset());
        const __m256i low = _mm256_set1_epi32(lanes->Low());
        const __m256i high = _mm256_set1_epi32(lanes->High());
        const int32_t* first = lanes->Group(column / 8);
        const int32_t* second = lanes->Group(column / 8 + 1);
        for (size_t r = 0; r < rows; ++r)
        {
            if (lanes->ShiftsLeft())
            {
                StoreSixteen(LaneStageEight<true>(c[2 * r], first, offset, low, high),
                             LaneStageEight<true>(c[2 * r + 1], second, offset, low, high), out + r * t.m_N, width);
            }
            else
            {
                StoreSixteen(LaneStageEight<false>(c[2 * r], first, offset, low, high),
                             LaneStageEight<false>(c[2 * r + 1], second, offset, low, high), out + r * t.m_N, width);
            }
        }
        return;
    }
    if (const FastStageVectors* fast = t.m_Fast)
    {
        for (size_t r = 0; r < rows; ++r)
        {
            StoreSixteen(FastStageEight(_mm256_cvtepi32_ps(c[2 * r]), *fast),
                         FastStageEight(_mm256_cvtepi32_ps(c[2 * r + 1]), *fast), out + r * t.m_N, width);
        }
        return;
    }
    for (size_t r = 0; r < rows; ++r)
    {
        StoreSixteen(StageEight(c[2 * r], *t.m_Stage), StageEight(c[2 * r + 1], *t.m_Stage), out + r * t.m_N, width);
    }
}

/// Rows [row, row + Rows) (Rows <= 4) of one panel of 16 output channels; `width` of them are real. The eight
/// accumulators are named values, not an array, so that they stay in registers.
template <size_t Rows>
__attribute__((target("avx2"))) void IntTile(const IntTask& t, const int16_t* panel, size_t row, size_t column,
                                             size_t width)
{
    const size_t length = 2 * t.m_Pairs;
    const __m256i bias0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.m_Bias + column));
    const __m256i bias1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.m_Bias + column + 8));
    __m256i c00 = bias0, c01 = bias1, c10 = bias0, c11 = bias1;
    __m256i c20 = bias0, c21 = bias1, c30 = bias0, c31 = bias1;
    const int16_t* a0 = t.m_In + (row - t.m_InFirstRow) * length;
    // Rows past the tile read row 0 again; their results are dropped.
    const int16_t* a1 = Rows > 1 ? a0 + length : a0;
    const int16_t* a2 = Rows > 2 ? a0 + 2 * length : a0;
    const int16_t* a3 = Rows > 3 ? a0 + 3 * length : a0;
    const int16_t* w = panel;
    for (size_t k = 0; k < length; k += 2, w += 2 * PanelWidth)
    {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + PanelWidth));
        PairStep(a0 + k, w0, w1, c00, c01);
        if (Rows > 1) PairStep(a1 + k, w0, w1, c10, c11);
        if (Rows > 2) PairStep(a2 + k, w0, w1, c20, c21);
        if (Rows > 3) PairStep(a3 + k, w0, w1, c30, c31);
    }
    // The loop is done with the accumulators' registers: the stage's constants and the rows share them.
    const __m256i c[TileRows * 2] = {c00, c01, c10, c11, c20, c21, c30, c31};
    if (t.m_Stage != nullptr || t.m_Epilogue->m_Lanes != nullptr)
    {
        if (t.m_Epilogue->m_Signed)
        {
            StageTile<int8_t>(t, row, Rows, column, width, c);
        }
        else
        {
            StageTile<uint8_t>(t, row, Rows, column, width, c);
        }
        return;
    }
    alignas(32) int32_t sums[TileRows * PanelWidth];
    for (size_t i = 0; i < 2 * Rows; ++i)
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums) + i, c[i]);
    }
    t.m_Epilogue->m_StoreSums(t.m_Epilogue->m_Context, sums, row, Rows, column, width);
}

__attribute__((target("avx2"))) void RunIntTiles(void* context, size_t row, size_t panelColumn, size_t rows,
                                                 size_t columns)
{
    IntTask t = *static_cast<const IntTask*>(context);
    if (t.m_Bytes != nullptr)
    {
        // The task's rows, centred (a zero after each when k is odd); the tiles read them as rows
        // [row, row + rows) of the input.
        thread_local std::vector<int16_t> block;
        const size_t length = 2 * t.m_Pairs;
        if (block.size() < rows * length)
        {
            block.resize(rows * length);
        }
        const GemmByteInput& b = *t.m_Bytes;
        for (size_t r = 0; r < rows; ++r)
        {
            const uint8_t* bytes = b.m_Bytes + (row + r) * t.m_K;
            int16_t* out = block.data() + r * length;
            for (size_t i = CentreBytes16(bytes, out, t.m_K, b.m_Offset, b.m_Signed); i < t.m_K; ++i)
            {
                out[i] = static_cast<int16_t>((b.m_Signed ? int32_t(int8_t(bytes[i])) : int32_t(bytes[i])) -
                                              b.m_Offset);
            }
            std::fill(out + t.m_K, out + length, int16_t(0));
        }
        t.m_In = block.data();
        t.m_InFirstRow = row;
    }
    FastStageVectors stage;
    if (t.m_Epilogue->m_InTile)
    {
        const GemmEpilogue& e = *t.m_Epilogue;
        stage = MakeFastStageVectors(e.m_Multiplier, e.m_Offset, e.m_Min, e.m_Max);
        t.m_Stage = &stage.m_Exact;
        t.m_Fast = e.m_FloatFirst ? &stage : nullptr;
    }
    for (size_t column = panelColumn; column < panelColumn + columns; column += PanelWidth)
    {
        const int16_t* panel = t.m_Packed + (column / PanelWidth) * (2 * PanelWidth * t.m_Pairs);
        const size_t width = std::min(PanelWidth, t.m_N - column);
        size_t r = row;
        for (; r + TileRows <= row + rows; r += TileRows)
        {
            IntTile<TileRows>(t, panel, r, column, width);
        }
        switch (row + rows - r)
        {
            case 3: IntTile<3>(t, panel, r, column, width); break;
            case 2: IntTile<2>(t, panel, r, column, width); break;
            case 1: IntTile<1>(t, panel, r, column, width); break;
            default: break;
        }
    }
}

__attribute__((target("avx2"))) size_t CentreAvx2(const uint8_t* bytes, int16_t* out, size_t count, int32_t offset,
                                                  bool isSigned)
{
    const __m256i offsets = _mm256_set1_epi16(static_cast<int16_t>(offset));
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
    {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m256i wide = isSigned ? _mm256_cvtepi8_epi16(packed) : _mm256_cvtepu8_epi16(packed);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi16(wide, offsets));
    }
    return i;
}

#endif

} // namespace

size_t CentreBytes16(const uint8_t* bytes, int16_t* out, size_t count, int32_t offset, bool isSigned)
{
#if defined(__x86_64__)
    // The zero point lies within the 8-bit type, so value - offset lies within [-255, 255].
    if (HasAvx2())
    {
        return CentreAvx2(bytes, out, count, offset, isSigned);
    }
#endif
    (void)bytes;
    (void)out;
    (void)count;
    (void)offset;
    (void)isSigned;
    return 0;
}

bool PackedIntGemm::Available()
{
#if defined(__x86_64__)
    return HasAvx2();
#else
    return false;
#endif
}

PackedIntGemm::PackedIntGemm(const int32_t* weights, const int32_t* bias, size_t n, size_t k)
    : m_N(n), m_K(k), m_Pairs((k + 1) / 2)
{
    const size_t panels = (n + PanelWidth - 1) / PanelWidth;
    m_Packed.assign(panels * 2 * PanelWidth * m_Pairs, 0);
    m_Bias.assign(panels * PanelWidth, 0);
    for (size_t o = 0; o < n; ++o)
    {
        m_Bias[o] = bias != nullptr ? bias[o] : 0;
        const size_t lane = o % PanelWidth;
        // Channels 0-7 of a panel in its first vector of a pair of steps, 8-15 in the second; each lane holds
        // the channel's two steps.
        int16_t* panel = m_Packed.data() + (o / PanelWidth) * 2 * PanelWidth * m_Pairs + (lane / 8) * PanelWidth +
                         2 * (lane % 8);
        for (size_t i = 0; i < k; ++i)
        {
            panel[(i / 2) * 2 * PanelWidth + i % 2] = static_cast<int16_t>(weights[o * k + i]);
        }
    }
}

void PackedIntGemm::Run(const int16_t* in, void* out, size_t m, pthreadpool* pool, const GemmEpilogue& epilogue,
                        const GemmByteInput* bytes) const
{
#if defined(__x86_64__)
    IntTask task{m_Packed.data(), in, 0, out, &epilogue, bytes, m_N, m_K, m_Pairs, m_Bias.data()};
    // As the float product's tasks: 48 rows (they stay in L2 while every panel of weights passes over them) by
    // 64 channels when threads share the work, 256 when a task centres its rows first.
    const size_t rowsPerTask = TileRows * 12;
    const size_t columnsPerTask = pool == nullptr ? m_N : PanelWidth * (bytes != nullptr ? 16 : 4);
    pthreadpool_parallelize_2d_tile_2d(pool, &RunIntTiles, &task, m, m_N, rowsPerTask, columnsPerTask,
                                       PoolFlags());
#else
    (void)in;
    (void)out;
    (void)m;
    (void)pool;
    (void)epilogue;
    (void)bytes;
#endif
}

} // namespace acc
} // namespace norvi
