//
// Exact quantized depthwise convolution in NHWC on CpuAcc in one pass over memory. The float route before it
// (centre the whole input, XNNPACK's float depthwise operator, the output stage over the whole float output)
// moved 18 bytes per element; here a task of output rows x channels centres each input row it needs once into
// a scratch of its own (a ring of kernel-height rows, held eight channels by eight), sums the taps with FMA into
// one output row of float sums (which stays in L1) and requantizes that row in registers into the output.
//
#include "AccDepthwiseQuantized.hpp"
#include "AccExactQuantized.hpp"
#include "AccGemm.hpp"
#include "AccStage.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefQuantizedKernels.hpp>

#include <pthreadpool.h>

#include <algorithm>
#include <cstring>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

/// Channels per task: a 3-row ring of a 112-pixel row of 64 channels is 86 KiB, which stays in L2.
constexpr size_t g_TileChannels = 64;
/// Output rows per task at most: a 3x3 window at stride 1 centres 10 input rows for 8 output rows.
constexpr size_t g_TileRows = 8;
/// The largest ring of whole pixels (every channel) a thread keeps: half of this machine's 512 KiB L2.
constexpr uint64_t g_WholePixelLimit = uint64_t{256} << 10;
/// The largest ring a thread keeps; beyond it (windows over rows millions of pixels wide) the layer keeps the
/// float route.
constexpr uint64_t g_ScratchLimit = uint64_t{16} << 20;

constexpr size_t RoundUp8(size_t n)
{
    return (n + 7) / 8 * 8;
}

struct Geometry
{
    size_t m_Batch = 0;
    size_t m_InHeight = 0;
    size_t m_InWidth = 0;
    size_t m_InChannels = 0;
    size_t m_OutHeight = 0;
    size_t m_OutWidth = 0;
    size_t m_OutChannels = 0;
    /// Output channels rounded up to 8: the channel stride of the packed weights and bias.
    size_t m_PaddedChannels = 0;
    size_t m_KernelHeight = 0;
    size_t m_KernelWidth = 0;
    int64_t m_StrideX = 1;
    int64_t m_StrideY = 1;
    int64_t m_DilationX = 1;
    int64_t m_DilationY = 1;
    int64_t m_PadLeft = 0;
    int64_t m_PadTop = 0;
    /// Output channels per input channel.
    size_t m_Multiplier = 1;
    /// Input rows a task keeps centred: one output row reads at most min(kernel height, input height).
    size_t m_Slots = 0;
};

/// One tap of a window: where its centred input values and its weights for the task's first channel are.
struct Tap
{
    const float* m_In;
    const float* m_Weights;
};

#if defined(__x86_64__)

class AccDepthwiseQuantizedWorkload;

/// What one run hands to its tasks.
struct RunData
{
    const AccDepthwiseQuantizedWorkload* m_Self;
    const uint8_t* m_In;
    void* m_Out;
};

/// Eight sums as integers (they are integers: the conversion does not round).
__attribute__((target("avx2"), always_inline)) inline __m256i LoadSums(const float* sums)
{
    return _mm256_cvtps_epi32(_mm256_loadu_ps(sums));
}

/// The stage of one multiplier that does not shift left.
struct UniformStage
{
    StageVectors m_Vectors;
    __attribute__((target("avx2"), always_inline)) __m256i operator()(const float* sums, size_t) const
    {
        return StageEight(LoadSums(sums), m_Vectors);
    }
};

/// The same, float first (FastStageEight): the sums are floats below 2^24 already.
struct FastUniformStage
{
    FastStageVectors m_Vectors;
    __attribute__((target("avx2"), always_inline)) __m256i operator()(const float* sums, size_t) const
    {
        return FastStageEight(_mm256_loadu_ps(sums), m_Vectors);
    }
};

/// The stage of a multiplier per channel (or one that shifts left: Left).
template <bool Left>
struct ChannelStage
{
    const LaneStage* m_Lanes;
    __m256i m_Offset;
    __m256i m_Low;
    __m256i m_High;
    __attribute__((target("avx2"), always_inline)) __m256i operator()(const float* sums, size_t group) const
    {
        return LaneStageEight<Left>(LoadSums(sums), m_Lanes->Group(group), m_Offset, m_Low, m_High);
    }
};

/// Eight stored values to out[0, min(8, count)).
template <typename T>
__attribute__((target("avx2"), always_inline)) inline void StoreUpTo8(__m256i v, T* out, size_t count)
{
    if (count >= 8)
    {
        StoreEight(v, out);
        return;
    }
    T buffer[8];
    StoreEight(v, buffer);
    std::memcpy(out, buffer, count * sizeof(T));
}

/// The sums of one output pixel, channels [0, width) of the task (each group of eight in the scratch
/// `groupStride` values after the one before): the bias plus every tap's input times its weights, each tap's
/// input `at` values past its pointer.
__attribute__((target("avx2,fma"))) inline void PixelSums(const Tap* taps, size_t tapCount, size_t at,
                                                          size_t groupStride, const float* bias, size_t width,
                                                          float* sums)
{
    size_t c = 0;
    for (; c + 16 <= width; c += 16)
    {
        __m256 a0 = _mm256_loadu_ps(bias + c);
        __m256 a1 = _mm256_loadu_ps(bias + c + 8);
        const size_t offset = at + c / 8 * groupStride;
        for (size_t t = 0; t < tapCount; ++t)
        {
            const float* x = taps[t].m_In + offset;
            const float* w = taps[t].m_Weights + c;
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(w), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + groupStride), _mm256_loadu_ps(w + 8), a1);
        }
        _mm256_storeu_ps(sums + c, a0);
        _mm256_storeu_ps(sums + c + 8, a1);
    }
    if (c < width)
    {
        __m256 a = _mm256_loadu_ps(bias + c);
        for (size_t t = 0; t < tapCount; ++t)
        {
            a = _mm256_fmadd_ps(_mm256_loadu_ps(taps[t].m_In + at + c / 8 * groupStride),
                                _mm256_loadu_ps(taps[t].m_Weights + c), a);
        }
        _mm256_storeu_ps(sums + c, a);
    }
}

/// The sums of output pixels [0, pixels) of a 3x3 window inside the image (pixel p's at sums[p x width, + width)),
/// channel group by channel group: the group's nine weights stay in registers while the window moves along the
/// row, `step` values per pixel, over the group's values that lie in one run. window: the nine taps at the first
/// pixel (rows of three). No stage here: iterations of FMAs only, which the core overlaps many at a time (with
/// the stage's long chain of integer steps in the loop, a third fewer).
__attribute__((target("avx2,fma"))) void WindowSums3x3(const Tap* window, size_t pixels, size_t step,
                                                       size_t groupStride, const float* bias, size_t width,
                                                       float* sums)
{
    const size_t d1 = static_cast<size_t>(window[1].m_In - window[0].m_In);
    const size_t d2 = static_cast<size_t>(window[2].m_In - window[0].m_In);
    for (size_t c = 0; c < width; c += 8)
    {
        const __m256 w0 = _mm256_loadu_ps(window[0].m_Weights + c);
        const __m256 w1 = _mm256_loadu_ps(window[1].m_Weights + c);
        const __m256 w2 = _mm256_loadu_ps(window[2].m_Weights + c);
        const __m256 w3 = _mm256_loadu_ps(window[3].m_Weights + c);
        const __m256 w4 = _mm256_loadu_ps(window[4].m_Weights + c);
        const __m256 w5 = _mm256_loadu_ps(window[5].m_Weights + c);
        const __m256 w6 = _mm256_loadu_ps(window[6].m_Weights + c);
        const __m256 w7 = _mm256_loadu_ps(window[7].m_Weights + c);
        const __m256 w8 = _mm256_loadu_ps(window[8].m_Weights + c);
        const __m256 b = _mm256_loadu_ps(bias + c);
        const float* r0 = window[0].m_In + c / 8 * groupStride;
        const float* r1 = window[3].m_In + c / 8 * groupStride;
        const float* r2 = window[6].m_In + c / 8 * groupStride;
        float* to = sums + c;
        for (size_t p = 0; p < pixels; ++p, r0 += step, r1 += step, r2 += step, to += width)
        {
            // One sum per row, so that the three chains overlap; every partial sum is exact as well.
            __m256 a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0), w0, b);
            __m256 a1 = _mm256_mul_ps(_mm256_loadu_ps(r1), w3);
            __m256 a2 = _mm256_mul_ps(_mm256_loadu_ps(r2), w6);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + d1), w1, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + d1), w4, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + d1), w7, a2);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + d2), w2, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + d2), w5, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + d2), w8, a2);
            _mm256_storeu_ps(to, _mm256_add_ps(_mm256_add_ps(a0, a1), a2));
        }
    }
}

/// A row's sums (pixel p's at sums[p x width, + width)) to its stored values, channels [0, count) of each pixel.
template <typename T, typename Stage>
__attribute__((target("avx2"))) void StageRow(const float* sums, size_t pixels, size_t count, size_t width, T* out,
                                              size_t outStride, const Stage& stage, size_t group)
{
    for (size_t p = 0; p < pixels; ++p, sums += width, out += outStride)
    {
        size_t c = 0;
        for (; c + 16 <= count; c += 16)
        {
            StoreSixteen(stage(sums + c, group + c / 8), stage(sums + c + 8, group + c / 8 + 1), out + c, 16);
        }
        for (; c < width; c += 8)
        {
            StoreUpTo8(stage(sums + c, group + c / 8), out + c, count - c);
        }
    }
}

class AccDepthwiseQuantizedWorkload : public IWorkload
{
public:
    AccDepthwiseQuantizedWorkload(const WorkloadInfo& info, const Geometry& g, const std::vector<int32_t>& centred,
                                  const OutputStage& stage)
        : m_G(g), m_InSigned(info.m_InputInfos[0].GetDataType() != DataType::QAsymmU8),
          m_InOffset(info.m_InputInfos[0].GetQuantizationOffset()), m_OutSigned(stage.m_Type != DataType::QAsymmU8),
          m_Stage(stage), m_AppliesFused(info.m_FusedActivation != nullptr)
    {
        const DataType inType = info.m_InputInfos[0].GetDataType();
        for (int b = 0; b < 256; ++b)
        {
            m_Table[b] = static_cast<float>(ByteValue(inType, static_cast<uint8_t>(b)) - m_InOffset);
        }
        // [tap][channel] with zeros past the last channel, so that a group of eight never reads past the end.
        const size_t taps = g.m_KernelHeight * g.m_KernelWidth;
        m_Weights.assign(taps * g.m_PaddedChannels, 0.0f);
        for (size_t t = 0; t < taps; ++t)
        {
            std::copy_n(centred.begin() + static_cast<std::ptrdiff_t>(t * g.m_OutChannels), g.m_OutChannels,
                        m_Weights.begin() + static_cast<std::ptrdiff_t>(t * g.m_PaddedChannels));
        }
        m_Bias.assign(g.m_PaddedChannels, 0.0f);
        if (info.GetDescriptor<DepthwiseConvolution2dDescriptor>().m_BiasEnabled)
        {
            const int32_t* raw = static_cast<const int32_t*>(info.m_Constants[1].GetMemoryArea());
            std::copy_n(raw, g.m_OutChannels, m_Bias.begin());
        }
        m_Uniform = m_Stage.m_Multipliers.size() == 1 && VectorStageTakes(m_Stage.m_Multipliers[0]);
        if (!m_Uniform)
        {
            m_Lanes = LaneStage(m_Stage.m_Multipliers, g.m_OutChannels, m_Stage.m_Offset, m_Stage.m_Min,
                                m_Stage.m_Max);
        }
        const uint64_t rows = static_cast<uint64_t>(g.m_Batch) * g.m_OutHeight;
        m_Pool = ThreadPoolFor(info, rows * g.m_OutWidth * g.m_OutChannels * taps);
        // About four tasks per thread, so that threads that finish early take another; rows per task grow up to
        // g_TileRows while there are enough, which keeps the ring's extra rows few. On one thread a task takes
        // every row: each input row is centred once (a 14-row layer in tasks of 4 rows centred half its rows
        // twice). Tasks take every channel while there are two rows per thread (the ring of a MobileNet's layers
        // is then at most 130 KiB, and its sums 32 KiB), else 64 channels.
        const size_t threads = m_Pool != nullptr ? pthreadpool_get_threads_count(m_Pool) : 1;
        const uint64_t pixelBytes = static_cast<uint64_t>(g.m_PaddedChannels) * sizeof(float);
        const bool wholePixels = rows >= 2 * threads &&
                                 static_cast<uint64_t>(g.m_Slots) * g.m_InWidth * pixelBytes <= g_WholePixelLimit &&
                                 g.m_OutWidth * pixelBytes <= g_WholePixelLimit;
        m_ChannelTile = wholePixels ? g.m_PaddedChannels : std::min(g.m_PaddedChannels, g_TileChannels);
        const size_t channelTiles = (g.m_OutChannels + m_ChannelTile - 1) / m_ChannelTile;
        const size_t rowTiles = std::max<size_t>(1, (4 * threads + channelTiles - 1) / channelTiles);
        m_RowTile = threads == 1 ? std::max<size_t>(1, rows)
                                 : std::min<size_t>(g_TileRows, std::max<size_t>(1, (rows + rowTiles - 1) / rowTiles));
    }

    bool AppliesFusedActivation() const override { return m_AppliesFused; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        RunData run{this, static_cast<const uint8_t*>(inputs[0]), outputs[0]};
        pthreadpool_parallelize_2d_tile_2d(m_Pool, &AccDepthwiseQuantizedWorkload::RunTask, &run,
                                           m_G.m_Batch * m_G.m_OutHeight, m_G.m_OutChannels, m_RowTile,
                                           m_ChannelTile, PoolFlags());
    }

private:
    static void RunTask(void* context, size_t row, size_t channel, size_t rows, size_t channels)
    {
        const RunData& run = *static_cast<const RunData*>(context);
        const AccDepthwiseQuantizedWorkload& self = *run.m_Self;
        if (self.m_OutSigned)
        {
            self.RunTyped<int8_t>(run, row, rows, channel, channels);
        }
        else
        {
            self.RunTyped<uint8_t>(run, row, rows, channel, channels);
        }
    }

    template <typename T>
    __attribute__((target("avx2,fma"))) void RunTyped(const RunData& run, size_t row, size_t rows, size_t channel,
                                                      size_t channels) const
    {
        const OutputStage& s = m_Stage;
        if (m_Uniform)
        {
            // The support check keeps every sum below 2^24.
            if (FastStageTakes(s.m_Multipliers[0], 0.0))
            {
                const FastUniformStage stage{MakeFastStageVectors(s.m_Multipliers[0], s.m_Offset, s.m_Min, s.m_Max)};
                RunRows<T>(run, row, rows, channel, channels, stage);
                return;
            }
            const UniformStage stage{MakeStageVectors(s.m_Multipliers[0], s.m_Offset, s.m_Min, s.m_Max)};
            RunRows<T>(run, row, rows, channel, channels, stage);
            return;
        }
        const __m256i offset = _mm256_set1_epi32(m_Lanes.Offset());
        const __m256i low = _mm256_set1_epi32(m_Lanes.Low());
        const __m256i high = _mm256_set1_epi32(m_Lanes.High());
        if (m_Lanes.ShiftsLeft())
        {
            RunRows<T>(run, row, rows, channel, channels, ChannelStage<true>{&m_Lanes, offset, low, high});
        }
        else
        {
            RunRows<T>(run, row, rows, channel, channels, ChannelStage<false>{&m_Lanes, offset, low, high});
        }
    }

    /// Input row `key` (batch x input height + row) of channels [channel, channel + count), centred, into a
    /// scratch row held group by group: channel c of pixel x at out[c / 8 x groupStride + 8 x + c % 8], zeros
    /// past `count` to the end of its group.
    __attribute__((target("avx2"))) void CentreRow(const uint8_t* in, size_t key, size_t channel, size_t count,
                                                   float* out) const
    {
        const size_t inChannels = m_G.m_InChannels;
        const size_t groupStride = m_G.m_InWidth * 8;
        const uint8_t* pixel = in + key * m_G.m_InWidth * inChannels;
        // Output channel i x M + m reads input channel i: with a multiplier, one value at a time.
        const size_t whole = m_G.m_Multiplier == 1 ? count / 8 * 8 : 0;
        const __m256i offset = _mm256_set1_epi32(m_InOffset);
        for (size_t x = 0; x < m_G.m_InWidth; ++x, pixel += inChannels)
        {
            size_t c = 0;
            float* to = out + x * 8;
            if (m_InSigned)
            {
                for (; c < whole; c += 8, to += groupStride)
                {
                    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel + channel + c));
                    _mm256_storeu_ps(to, _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepi8_epi32(bytes), offset)));
                }
            }
            for (; c < whole; c += 8, to += groupStride)
            {
                const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel + channel + c));
                _mm256_storeu_ps(to, _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), offset)));
            }
            for (; c < count; ++c)
            {
                out[c / 8 * groupStride + x * 8 + c % 8] = m_Table[pixel[(channel + c) / m_G.m_Multiplier]];
            }
            for (; c % 8 != 0; ++c)
            {
                out[c / 8 * groupStride + x * 8 + c % 8] = 0.0f;
            }
        }
    }

    template <typename T, typename Stage>
    __attribute__((target("avx2,fma"))) void RunRows(const RunData& run, size_t row, size_t rows, size_t channel,
                                                     size_t count, const Stage& stage) const
    {
        const Geometry& g = m_G;
        const size_t width = RoundUp8(count);
        // A slot holds the row group by group: eight channels of every pixel, then the next eight.
        const size_t groupStride = g.m_InWidth * 8;
        const size_t slotValues = g.m_InWidth * width;
        const size_t taps = g.m_KernelHeight * g.m_KernelWidth;
        // The ring and its bookkeeping: one per thread, reused by every task and layer it runs.
        thread_local std::vector<float> scratch;
        thread_local std::vector<int64_t> slotKeys;
        thread_local std::vector<uint8_t> slotUsed;
        thread_local std::vector<int64_t> rowSlots;
        thread_local std::vector<Tap> window;
        thread_local std::vector<Tap> edge;
        thread_local std::vector<float> sums;
        if (scratch.size() < g.m_Slots * slotValues)
        {
            scratch.resize(g.m_Slots * slotValues);
        }
        if (sums.size() < g.m_OutWidth * width)
        {
            sums.resize(g.m_OutWidth * width);
        }
        slotKeys.assign(g.m_Slots, -1);
        slotUsed.resize(g.m_Slots);
        rowSlots.resize(g.m_KernelHeight);
        window.resize(taps);
        edge.resize(taps);
        const float* weights = m_Weights.data() + channel;
        const float* bias = m_Bias.data() + channel;
        const size_t group = channel / 8;
        const int64_t height = static_cast<int64_t>(g.m_InHeight);
        const int64_t inWidth = static_cast<int64_t>(g.m_InWidth);
        const int64_t span = (static_cast<int64_t>(g.m_KernelWidth) - 1) * g.m_DilationX;
        for (size_t r = row; r < row + rows; ++r)
        {
            const size_t batch = r / g.m_OutHeight;
            const int64_t oy = static_cast<int64_t>(r % g.m_OutHeight);
            // The window's rows inside the image, each in a slot: kept from an earlier output row, or centred
            // into a slot that this row does not read.
            std::fill(slotUsed.begin(), slotUsed.end(), 0);
            for (size_t ky = 0; ky < g.m_KernelHeight; ++ky)
            {
                const int64_t iy = oy * g.m_StrideY - g.m_PadTop + static_cast<int64_t>(ky) * g.m_DilationY;
                rowSlots[ky] = -1;
                if (iy < 0 || iy >= height)
                {
                    continue;
                }
                const int64_t key = static_cast<int64_t>(batch) * height + iy;
                const auto kept = std::find(slotKeys.begin(), slotKeys.end(), key);
                if (kept != slotKeys.end())
                {
                    rowSlots[ky] = kept - slotKeys.begin();
                    slotUsed[static_cast<size_t>(rowSlots[ky])] = 1;
                }
            }
            for (size_t ky = 0; ky < g.m_KernelHeight; ++ky)
            {
                const int64_t iy = oy * g.m_StrideY - g.m_PadTop + static_cast<int64_t>(ky) * g.m_DilationY;
                if (rowSlots[ky] >= 0 || iy < 0 || iy >= height)
                {
                    continue;
                }
                // Distinct taps read distinct rows, at most m_Slots of them: a free slot is left.
                const size_t slot = static_cast<size_t>(std::find(slotUsed.begin(), slotUsed.end(), 0) - slotUsed.begin());
                const int64_t key = static_cast<int64_t>(batch) * height + iy;
                CentreRow(run.m_In, static_cast<size_t>(key), channel, count, scratch.data() + slot * slotValues);
                slotKeys[slot] = key;
                slotUsed[slot] = 1;
                rowSlots[ky] = static_cast<int64_t>(slot);
            }
            // The taps of a pixel whose window lies inside the image, relative to its first column.
            size_t inside = 0;
            for (size_t ky = 0; ky < g.m_KernelHeight; ++ky)
            {
                if (rowSlots[ky] < 0)
                {
                    continue;
                }
                const float* slot = scratch.data() + static_cast<size_t>(rowSlots[ky]) * slotValues;
                for (size_t kx = 0; kx < g.m_KernelWidth; ++kx)
                {
                    window[inside++] = Tap{slot + kx * static_cast<size_t>(g.m_DilationX) * 8,
                                           weights + (ky * g.m_KernelWidth + kx) * g.m_PaddedChannels};
                }
            }
            T* out = static_cast<T*>(run.m_Out) + r * g.m_OutWidth * g.m_OutChannels + channel;
            // A 3x3 window whose rows are all inside the image takes its inside pixels [first, end) in one go.
            size_t first = g.m_OutWidth;
            size_t end = g.m_OutWidth;
            if (inside == 9 && g.m_KernelWidth == 3)
            {
                first = static_cast<size_t>((g.m_PadLeft + g.m_StrideX - 1) / g.m_StrideX);
                const int64_t last = inWidth - 1 - span + g.m_PadLeft;
                end = last < 0 ? 0 : std::min<size_t>(g.m_OutWidth, static_cast<size_t>(last / g.m_StrideX) + 1);
                first = std::min(first, end);
            }
            if (first < end)
            {
                const size_t at = (first * static_cast<size_t>(g.m_StrideX) - static_cast<size_t>(g.m_PadLeft)) * 8;
                for (size_t t = 0; t < 9; ++t)
                {
                    edge[t] = Tap{window[t].m_In + at, window[t].m_Weights};
                }
                WindowSums3x3(edge.data(), end - first, static_cast<size_t>(g.m_StrideX) * 8, groupStride, bias,
                              width, sums.data() + first * width);
            }
            for (size_t ox = 0; ox < g.m_OutWidth; ++ox)
            {
                if (ox == first)
                {
                    ox = end;
                    if (ox == g.m_OutWidth)
                    {
                        break;
                    }
                }
                const int64_t ix0 = static_cast<int64_t>(ox) * g.m_StrideX - g.m_PadLeft;
                if (ix0 >= 0 && ix0 + span < inWidth)
                {
                    PixelSums(window.data(), inside, static_cast<size_t>(ix0) * 8, groupStride, bias, width,
                              sums.data() + ox * width);
                    continue;
                }
                // A window over the padding: only its taps inside the image (the padding's centred value is 0).
                size_t valid = 0;
                for (size_t t = 0; t < inside; ++t)
                {
                    const size_t kx = t % g.m_KernelWidth;
                    const int64_t ix = ix0 + static_cast<int64_t>(kx) * g.m_DilationX;
                    if (ix >= 0 && ix < inWidth)
                    {
                        const float* slot = window[t].m_In - kx * static_cast<size_t>(g.m_DilationX) * 8;
                        edge[valid++] = Tap{slot + static_cast<size_t>(ix) * 8, window[t].m_Weights};
                    }
                }
                PixelSums(edge.data(), valid, 0, groupStride, bias, width, sums.data() + ox * width);
            }
            StageRow(sums.data(), g.m_OutWidth, count, width, out, g.m_OutChannels, stage, group);
        }
    }

    Geometry m_G;
    bool m_InSigned;
    int32_t m_InOffset;
    bool m_OutSigned;
    OutputStage m_Stage;
    bool m_AppliesFused;
    /// The zero-point-free value of every stored input byte.
    float m_Table[256];
    std::vector<float> m_Weights;
    std::vector<float> m_Bias;
    bool m_Uniform = false;
    LaneStage m_Lanes;
    pthreadpool_t m_Pool = nullptr;
    size_t m_RowTile = 1;
    size_t m_ChannelTile = 8;
};

#endif

} // namespace

IWorkloadPtr CreateAccDepthwiseQuantized(const WorkloadInfo& info, const std::vector<int32_t>& centred)
{
#if defined(__x86_64__)
    // The runtime adds a fused addition after the run, which must come before the activation's clamp.
    if (!PackedGemm::Available() || info.m_FusedAddition)
    {
        return nullptr;
    }
    const auto& desc = info.GetDescriptor<DepthwiseConvolution2dDescriptor>();
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    const TensorShape& out = info.m_OutputInfos[0].GetShape();
    const TensorShape& w = info.m_Constants[0].GetShape();
    Geometry g;
    g.m_Batch = in[0];
    g.m_InHeight = in[1];
    g.m_InWidth = in[2];
    g.m_InChannels = in[3];
    g.m_OutHeight = out[1];
    g.m_OutWidth = out[2];
    g.m_OutChannels = out[3];
    g.m_PaddedChannels = RoundUp8(g.m_OutChannels);
    g.m_KernelHeight = w[1];
    g.m_KernelWidth = w[2];
    g.m_StrideX = desc.m_StrideX;
    g.m_StrideY = desc.m_StrideY;
    g.m_DilationX = desc.m_DilationX;
    g.m_DilationY = desc.m_DilationY;
    g.m_PadLeft = desc.m_PadLeft;
    g.m_PadTop = desc.m_PadTop;
    g.m_Slots = std::min(g.m_KernelHeight, g.m_InHeight);
    // Validation guarantees these; the kernel divides by the steps and indexes by the channel counts.
    if (g.m_InChannels == 0 || g.m_OutChannels == 0 || g.m_OutChannels % g.m_InChannels != 0 ||
        centred.size() != g.m_KernelHeight * g.m_KernelWidth * g.m_OutChannels || g.m_StrideX < 1 ||
        g.m_StrideY < 1 || g.m_DilationX < 1 || g.m_DilationY < 1)
    {
        return nullptr;
    }
    g.m_Multiplier = g.m_OutChannels / g.m_InChannels;
    // A thread's ring of input rows and its row of sums, for the narrowest tasks: a window padded to an output
    // row far wider than the image (or the reverse) would otherwise ask for gigabytes.
    const uint64_t tile = std::min(g.m_PaddedChannels, g_TileChannels) * sizeof(float);
    const uint64_t rowBytes = static_cast<uint64_t>(g.m_InWidth) * tile;
    if (rowBytes > g_ScratchLimit || g.m_Slots > g_ScratchLimit / std::max<uint64_t>(rowBytes, 1) ||
        g.m_OutWidth > g_ScratchLimit / tile)
    {
        return nullptr;
    }
    const OutputStage stage = ExactOutputStage(info, info.m_Constants[0].GetInfo(), g.m_OutChannels);
    if (stage.m_Multipliers.empty())
    {
        return nullptr;
    }
    return IWorkloadPtr(new AccDepthwiseQuantizedWorkload(info, g, centred, stage));
#else
    (void)info;
    (void)centred;
    return nullptr;
#endif
}

} // namespace acc
} // namespace norvi
