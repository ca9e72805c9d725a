//
// A float matrix product for pointwise (1x1) convolutions in NHWC.
//
#include "AccGemm.hpp"

#include <runtime/ThreadPool.hpp>

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>
#include <vector>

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
constexpr size_t TileRows = 6;

struct GemmTask
{
    const float* m_Packed;
    const float* m_In;
    float* m_Out;
    const float* m_Addend;
    size_t m_M;
    size_t m_N;
    size_t m_K;
    float m_Min;
    float m_Max;
};

#if defined(__x86_64__)

/// Adds the addend's row (when there is one), clamps and stores one row of a panel; `width` of its 16 channels
/// are real.
__attribute__((target("avx2,fma"))) inline void StoreRow(float* out, const float* addend, __m256 v0, __m256 v1,
                                                         __m256 low, __m256 high, size_t width)
{
    if (addend != nullptr && width == PanelWidth)
    {
        v0 = _mm256_add_ps(v0, _mm256_loadu_ps(addend));
        v1 = _mm256_add_ps(v1, _mm256_loadu_ps(addend + 8));
    }
    else if (addend != nullptr)
    {
        alignas(32) float buffer[PanelWidth] = {};
        std::memcpy(buffer, addend, width * sizeof(float));
        v0 = _mm256_add_ps(v0, _mm256_load_ps(buffer));
        v1 = _mm256_add_ps(v1, _mm256_load_ps(buffer + 8));
    }
    v0 = _mm256_min_ps(_mm256_max_ps(v0, low), high);
    v1 = _mm256_min_ps(_mm256_max_ps(v1, low), high);
    if (width == PanelWidth)
    {
        _mm256_storeu_ps(out, v0);
        _mm256_storeu_ps(out + 8, v1);
        return;
    }
    alignas(32) float buffer[PanelWidth];
    _mm256_store_ps(buffer, v0);
    _mm256_store_ps(buffer + 8, v1);
    std::memcpy(out, buffer, width * sizeof(float));
}

/// One step of one row's accumulators: (c0, c1) += a[0] * (w0, w1). Always inlined, so the accumulators stay
/// in registers.
__attribute__((target("avx2,fma"), always_inline)) inline void Step(const float* a, __m256 w0, __m256 w1, __m256& c0,
                                                                   __m256& c1)
{
    const __m256 x = _mm256_broadcast_ss(a);
    c0 = _mm256_fmadd_ps(x, w0, c0);
    c1 = _mm256_fmadd_ps(x, w1, c1);
}

/// Rows [row, row + Rows) (Rows <= 6) of one panel of 16 output channels; `width` of them are real. The twelve
/// accumulators are named values, not an array: GCC otherwise writes the array back to the stack on every step
/// (twelve stores per twelve FMAs, a third of the peak).
template <size_t Rows>
__attribute__((target("avx2,fma"))) void Tile(const GemmTask& t, const float* panel, size_t row, size_t column,
                                              size_t width)
{
    const size_t depth = t.m_K;
    const __m256 bias0 = _mm256_loadu_ps(panel);
    const __m256 bias1 = _mm256_loadu_ps(panel + 8);
    __m256 c00 = bias0, c01 = bias1, c10 = bias0, c11 = bias1, c20 = bias0, c21 = bias1;
    __m256 c30 = bias0, c31 = bias1, c40 = bias0, c41 = bias1, c50 = bias0, c51 = bias1;
    const float* w = panel + PanelWidth;
    const float* a0 = t.m_In + row * depth;
    // Rows past the tile read row 0 again; their results are dropped.
    const float* a1 = Rows > 1 ? a0 + depth : a0;
    const float* a2 = Rows > 2 ? a0 + 2 * depth : a0;
    const float* a3 = Rows > 3 ? a0 + 3 * depth : a0;
    const float* a4 = Rows > 4 ? a0 + 4 * depth : a0;
    const float* a5 = Rows > 5 ? a0 + 5 * depth : a0;
    for (size_t k = 0; k < depth; ++k, w += PanelWidth)
    {
        const __m256 w0 = _mm256_loadu_ps(w);
        const __m256 w1 = _mm256_loadu_ps(w + 8);
        Step(a0 + k, w0, w1, c00, c01);
        if (Rows > 1) Step(a1 + k, w0, w1, c10, c11);
        if (Rows > 2) Step(a2 + k, w0, w1, c20, c21);
        if (Rows > 3) Step(a3 + k, w0, w1, c30, c31);
        if (Rows > 4) Step(a4 + k, w0, w1, c40, c41);
        if (Rows > 5) Step(a5 + k, w0, w1, c50, c51);
    }
    const __m256 low = _mm256_set1_ps(t.m_Min);
    const __m256 high = _mm256_set1_ps(t.m_Max);
    float* out = t.m_Out + row * t.m_N + column;
    const size_t outStride = t.m_N;
    const size_t stride = t.m_N;
    const float* add = t.m_Addend != nullptr ? t.m_Addend + row * t.m_N + column : nullptr;
    const auto addRow = [add, stride](size_t r) { return add != nullptr ? add + r * stride : nullptr; };
    StoreRow(out, addRow(0), c00, c01, low, high, width);
    if (Rows > 1) StoreRow(out + outStride, addRow(1), c10, c11, low, high, width);
    if (Rows > 2) StoreRow(out + 2 * outStride, addRow(2), c20, c21, low, high, width);
    if (Rows > 3) StoreRow(out + 3 * outStride, addRow(3), c30, c31, low, high, width);
    if (Rows > 4) StoreRow(out + 4 * outStride, addRow(4), c40, c41, low, high, width);
    if (Rows > 5) StoreRow(out + 5 * outStride, addRow(5), c50, c51, low, high, width);
}

void RunTiles(void* context, size_t row, size_t panelColumn, size_t rows, size_t columns)
{
    const GemmTask& t = *static_cast<const GemmTask*>(context);
    for (size_t column = panelColumn; column < panelColumn + columns; column += PanelWidth)
    {
        const float* panel = t.m_Packed + (column / PanelWidth) * (PanelWidth * (t.m_K + 1));
        const size_t width = std::min(PanelWidth, t.m_N - column);
        size_t r = row;
        for (; r + TileRows <= row + rows; r += TileRows)
        {
            Tile<TileRows>(t, panel, r, column, width);
        }
        switch (row + rows - r)
        {
            case 5: Tile<5>(t, panel, r, column, width); break;
            case 4: Tile<4>(t, panel, r, column, width); break;
            case 3: Tile<3>(t, panel, r, column, width); break;
            case 2: Tile<2>(t, panel, r, column, width); break;
            case 1: Tile<1>(t, panel, r, column, width); break;
            default: break;
        }
    }
}

#endif

} // namespace

bool PackedGemm::Available()
{
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
#else
    return false;
#endif
}

PackedGemm::PackedGemm(const float* weights, const float* bias, size_t n, size_t k) : m_N(n), m_K(k)
{
    const size_t panels = (n + PanelWidth - 1) / PanelWidth;
    m_Packed.assign(panels * PanelWidth * (k + 1), 0.0f);
    for (size_t o = 0; o < n; ++o)
    {
        float* panel = m_Packed.data() + (o / PanelWidth) * PanelWidth * (k + 1);
        const size_t lane = o % PanelWidth;
        panel[lane] = bias != nullptr ? bias[o] : 0.0f;
        for (size_t i = 0; i < k; ++i)
        {
            panel[PanelWidth * (i + 1) + lane] = weights[o * k + i];
        }
    }
}

void PackedGemm::Run(const float* in, float* out, size_t m, float outputMin, float outputMax, pthreadpool* pool,
                     const float* addend) const
{
#if defined(__x86_64__)
    GemmTask task{m_Packed.data(), in, out, addend, m, m_N, m_K, outputMin, outputMax};
    // Tasks of 6 x 8 rows (their inputs stay in L2 while every panel of weights passes over them) by 64 channels
    // when threads share the work: big enough to outweigh a dispatch, small enough that 8 threads share even a
    // 7x7 layer (49 rows).
    const size_t rowsPerTask = TileRows * 8;
    const size_t columnsPerTask = pool == nullptr ? m_N : PanelWidth * 4;
    pthreadpool_parallelize_2d_tile_2d(pool, &RunTiles, &task, m, m_N, rowsPerTask, columnsPerTask,
                                       PoolFlags());
#else
    (void)in;
    (void)out;
    (void)m;
    (void)outputMin;
    (void)outputMax;
    (void)pool;
    (void)addend;
#endif
}

} // namespace acc
} // namespace norvi
