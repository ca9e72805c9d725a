//
// A float matrix product for pointwise (1x1) convolutions in NHWC.
//
#include "AccGemm.hpp"
#include "AccStage.hpp"

#include <norvi/Exceptions.hpp>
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
    const GemmEpilogue* m_Epilogue;
    const GemmByteInput* m_Bytes;
    /// m_In holds input rows from this one on.
    size_t m_InFirstRow;
    size_t m_M;
    size_t m_N;
    size_t m_K;
    size_t m_Chunk;
    /// Integer sums from these biases (one panel's 16 at `column`), or null for float sums.
    const int32_t* m_IntBias;
    float m_Min;
    float m_Max;
#if defined(__x86_64__)
    /// The epilogue's stage in the tile, set per task (null without one).
    const StageVectors* m_Stage = nullptr;
#endif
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

/// Adds a row's float sums (exact integers) to its 16 integer sums and starts the float sums again from 0.
__attribute__((target("avx2,fma"), always_inline)) inline void Flush(int32_t* sums, __m256& c0, __m256& c1)
{
    __m256i* s = reinterpret_cast<__m256i*>(sums);
    _mm256_store_si256(s, _mm256_add_epi32(_mm256_load_si256(s), _mm256_cvtps_epi32(c0)));
    _mm256_store_si256(s + 1, _mm256_add_epi32(_mm256_load_si256(s + 1), _mm256_cvtps_epi32(c1)));
    c0 = _mm256_setzero_ps();
    c1 = _mm256_setzero_ps();
}

/// One row of a panel through the output stage: 16 sums (the float ones, or the integer ones when `sums` is
/// set) to `width` stored bytes at out.
template <typename T>
__attribute__((target("avx2,fma"), always_inline)) inline void StageRow(T* out, const StageVectors& s, __m256 c0,
                                                                        __m256 c1, const int32_t* sums, size_t width)
{
    __m256i v0 = sums != nullptr ? _mm256_load_si256(reinterpret_cast<const __m256i*>(sums)) : _mm256_cvtps_epi32(c0);
    __m256i v1 =
        sums != nullptr ? _mm256_load_si256(reinterpret_cast<const __m256i*>(sums + 8)) : _mm256_cvtps_epi32(c1);
    v0 = StageEight(v0, s);
    v1 = StageEight(v1, s);
    // Words per 128-bit lane: v0[0-3] v1[0-3] | v0[4-7] v1[4-7]; the bytes of each lane's low half, in order.
    const __m256i words = _mm256_packs_epi32(v0, v1);
    const __m256i bytes =
        std::is_signed<T>::value ? _mm256_packs_epi16(words, words) : _mm256_packus_epi16(words, words);
    const __m128i ordered =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0)));
    if (width == PanelWidth)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ordered);
        return;
    }
    alignas(16) T buffer[PanelWidth];
    _mm_store_si128(reinterpret_cast<__m128i*>(buffer), ordered);
    std::memcpy(out, buffer, width);
}

template <typename T>
__attribute__((target("avx2,fma"), always_inline)) inline void StageRows(const GemmTask& t, size_t row, size_t rows,
                                                                         size_t column, size_t width,
                                                                         const int32_t* sums, const __m256* c)
{
    T* out = reinterpret_cast<T*>(t.m_Out) + row * t.m_N + column;
    for (size_t r = 0; r < rows; ++r)
    {
        StageRow(out + r * t.m_N, *t.m_Stage, c[2 * r], c[2 * r + 1], sums != nullptr ? sums + r * PanelWidth : nullptr,
                 width);
    }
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
    const float* a0 = t.m_In + (row - t.m_InFirstRow) * depth;
    // Rows past the tile read row 0 again; their results are dropped.
    const float* a1 = Rows > 1 ? a0 + depth : a0;
    const float* a2 = Rows > 2 ? a0 + 2 * depth : a0;
    const float* a3 = Rows > 3 ? a0 + 3 * depth : a0;
    const float* a4 = Rows > 4 ? a0 + 4 * depth : a0;
    const float* a5 = Rows > 5 ? a0 + 5 * depth : a0;
    // Integer sums: each row's 16, from the integer biases.
    alignas(32) int32_t sums[TileRows * PanelWidth];
    const bool integer = t.m_IntBias != nullptr;
    for (size_t r = 0; integer && r < Rows; ++r)
    {
        std::memcpy(sums + r * PanelWidth, t.m_IntBias + column, PanelWidth * sizeof(int32_t));
    }
    for (size_t k = 0;;)
    {
        for (const size_t end = std::min(depth, k + t.m_Chunk); k < end; ++k, w += PanelWidth)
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
        if (!integer)
        {
            break;
        }
        Flush(sums, c00, c01);
        if (Rows > 1) Flush(sums + PanelWidth, c10, c11);
        if (Rows > 2) Flush(sums + 2 * PanelWidth, c20, c21);
        if (Rows > 3) Flush(sums + 3 * PanelWidth, c30, c31);
        if (Rows > 4) Flush(sums + 4 * PanelWidth, c40, c41);
        if (Rows > 5) Flush(sums + 5 * PanelWidth, c50, c51);
        if (k == depth)
        {
            if (t.m_Stage == nullptr)
            {
                t.m_Epilogue->m_StoreSums(t.m_Epilogue->m_Context, sums, row, Rows, column, width);
                return;
            }
            break;
        }
    }
    if (t.m_Stage != nullptr)
    {
        // The accumulators are done with: the stage's constants and the rows share the registers.
        const __m256 c[TileRows * 2] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51};
        if (t.m_Epilogue->m_Signed)
        {
            StageRows<int8_t>(t, row, Rows, column, width, integer ? sums : nullptr, c);
        }
        else
        {
            StageRows<uint8_t>(t, row, Rows, column, width, integer ? sums : nullptr, c);
        }
        return;
    }
    const __m256 low = _mm256_set1_ps(t.m_Min);
    const __m256 high = _mm256_set1_ps(t.m_Max);
    // With an epilogue the tile goes to a buffer of its own (rows of 16), then to the epilogue in one call.
    alignas(32) float tile[TileRows * PanelWidth];
    float* out = t.m_Epilogue != nullptr ? tile : t.m_Out + row * t.m_N + column;
    const size_t outStride = t.m_Epilogue != nullptr ? PanelWidth : t.m_N;
    const size_t stride = t.m_N;
    const float* add = t.m_Addend != nullptr ? t.m_Addend + row * t.m_N + column : nullptr;
    const auto addRow = [add, stride](size_t r) { return add != nullptr ? add + r * stride : nullptr; };
    StoreRow(out, addRow(0), c00, c01, low, high, width);
    if (Rows > 1) StoreRow(out + outStride, addRow(1), c10, c11, low, high, width);
    if (Rows > 2) StoreRow(out + 2 * outStride, addRow(2), c20, c21, low, high, width);
    if (Rows > 3) StoreRow(out + 3 * outStride, addRow(3), c30, c31, low, high, width);
    if (Rows > 4) StoreRow(out + 4 * outStride, addRow(4), c40, c41, low, high, width);
    if (Rows > 5) StoreRow(out + 5 * outStride, addRow(5), c50, c51, low, high, width);
    if (t.m_Epilogue != nullptr)
    {
        t.m_Epilogue->m_Store(t.m_Epilogue->m_Context, tile, row, Rows, column, width);
    }
}

__attribute__((target("avx2,fma"))) void RunTiles(void* context, size_t row, size_t panelColumn, size_t rows,
                                                  size_t columns)
{
    GemmTask centred = *static_cast<const GemmTask*>(context);
    if (centred.m_Bytes != nullptr)
    {
        // The task's rows, centred; the tiles read them as rows [row, row + rows) of the input.
        thread_local std::vector<float> block;
        const size_t values = rows * centred.m_K;
        if (block.size() < values)
        {
            block.resize(values);
        }
        const GemmByteInput& b = *centred.m_Bytes;
        const uint8_t* bytes = b.m_Bytes + row * centred.m_K;
        const size_t done = CentreBytes(bytes, block.data(), values, b.m_Offset, b.m_Signed);
        for (size_t i = done; i < values; ++i)
        {
            block[i] = static_cast<float>((b.m_Signed ? int32_t(int8_t(bytes[i])) : int32_t(bytes[i])) - b.m_Offset);
        }
        centred.m_In = block.data();
        centred.m_InFirstRow = row;
    }
    StageVectors stage;
    if (centred.m_Epilogue != nullptr && centred.m_Epilogue->m_InTile)
    {
        const GemmEpilogue& e = *centred.m_Epilogue;
        stage = MakeStageVectors(e.m_Multiplier, e.m_Offset, e.m_Min, e.m_Max);
        centred.m_Stage = &stage;
    }
    const GemmTask& t = centred;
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

__attribute__((target("avx2"))) size_t CentreAvx2(const uint8_t* bytes, float* out, size_t count, int32_t offset,
                                                  bool isSigned)
{
    const __m256i offsets = _mm256_set1_epi32(offset);
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
        const __m256i wide = isSigned ? _mm256_cvtepi8_epi32(packed) : _mm256_cvtepu8_epi32(packed);
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_sub_epi32(wide, offsets)));
    }
    return i;
}

#endif

} // namespace

size_t CentreBytes(const uint8_t* bytes, float* out, size_t count, int32_t offset, bool isSigned)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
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

bool PackedGemm::Available()
{
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
#else
    return false;
#endif
}

PackedGemm::PackedGemm(const float* weights, const float* bias, size_t n, size_t k) : m_N(n), m_K(k), m_Chunk(k)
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

void PackedGemm::SumInIntegers(const int32_t* bias, size_t chunk)
{
    const size_t panels = (m_N + PanelWidth - 1) / PanelWidth;
    m_IntBias.assign(panels * PanelWidth, 0);
    for (size_t o = 0; o < m_N; ++o)
    {
        m_IntBias[o] = bias != nullptr ? bias[o] : 0;
        // The float sums start from 0.
        m_Packed[(o / PanelWidth) * PanelWidth * (m_K + 1) + o % PanelWidth] = 0.0f;
    }
    m_Chunk = std::max<size_t>(chunk, 1);
}

void PackedGemm::Run(const float* in, float* out, size_t m, float outputMin, float outputMax, pthreadpool* pool,
                     const float* addend, const GemmEpilogue* epilogue, const GemmByteInput* bytes) const
{
#if defined(__x86_64__)
    if (!m_IntBias.empty() && (epilogue == nullptr || epilogue->m_StoreSums == nullptr))
    {
        throw InvalidArgumentException("a matrix product summing in integers needs an epilogue for its sums");
    }
    GemmTask task{m_Packed.data(), in, out, addend, epilogue, bytes, 0, m, m_N, m_K, m_Chunk,
                  m_IntBias.empty() ? nullptr : m_IntBias.data(), outputMin, outputMax};
    // Tasks of 6 x 8 rows (their inputs stay in L2 while every panel of weights passes over them) by 64 channels
    // when threads share the work: big enough to outweigh a dispatch, small enough that 8 threads share even a
    // 7x7 layer (49 rows).
    const size_t rowsPerTask = TileRows * 8;
    // A task that centres its rows first takes 256 channels: centring 48 rows costs about 6% of multiplying them
    // by 64 channels, 1.5% by 256.
    const size_t columnsPerTask = pool == nullptr ? m_N : PanelWidth * (bytes != nullptr ? 16 : 4);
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
    (void)epilogue;
    (void)bytes;
#endif
}

} // namespace acc
} // namespace norvi
