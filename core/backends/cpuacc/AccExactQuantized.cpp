//
// Quantized layers on CpuAcc through a float engine, bit-exact with the fixed-point arithmetic.
//
#include "AccExactQuantized.hpp"
#include "AccStage.hpp"

#include <runtime/ThreadPool.hpp>

#include <pthreadpool.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

#if defined(__x86_64__)
/// bytes[0, count) to (value - offset) as floats, 8 at a time; returns how many it did (the rest is the caller's).
__attribute__((target("avx2"))) size_t CentreAvx2(const uint8_t* bytes, float* out, size_t count, int32_t offset,
                                                  bool isSigned)
{
    const __m256i offsets = _mm256_set1_epi32(offset);
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        // Loads exactly eight bytes, so no read goes past bytes[0, count). With count 20 the loop
        // runs at i = 0 and 8, returns 16, and leaves four bytes to the caller.
        const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
        const __m256i wide = isSigned ? _mm256_cvtepi8_epi32(packed) : _mm256_cvtepu8_epi32(packed);
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_sub_epi32(wide, offsets)));
    }
    return i;
}

__attribute__((target("avx2"), always_inline)) inline __m256i LoadSums(const float* sums)
{
    // Truncation loses nothing here: the float sums are whole numbers, exact while they stay below
    // 2^24.
    return _mm256_cvttps_epi32(_mm256_loadu_ps(sums));
}

__attribute__((target("avx2"), always_inline)) inline __m256i LoadSums(const int32_t* sums)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
}

/// The output stage of one multiplier that does not shift left, 8 sums (float integers or int32) at a time.
template <typename Sum, typename T>
__attribute__((target("avx2"))) uint64_t StageAvx2(const Sum* sums, T* out, uint64_t count,
                                                 const QuantizedMultiplier& q, int32_t offset, int32_t low,
                                                 int32_t high)
{
    const StageVectors s = MakeStageVectors(q, offset, low, high);
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        // StoreEight is overloaded on the output pointer, so T picks the signed or unsigned store;
        // count % 8 trailing sums stay with the caller.
        StoreEight(StageEight(LoadSums(sums + i), s), out + i);
    }
    return i;
}
#endif

} // namespace

// Worst case over all channels, with signs ignored so that no order of additions can exceed it.
// For unsigned bytes with zero point 10 the input magnitude is max(10, 245) = 245; weights {1, -2,
// 3, 4} in two channels stored one after the other sum to 3 and 7; with a largest bias of 100 the
// bound is 100 + 245 * 7 = 1815.
double AccumulatorBound(const TensorInfo& input, const std::vector<int32_t>& weights, uint64_t channels,
                        bool channelInnermost, const int32_t* bias)
{
    const DataType type = input.GetDataType();
    const int32_t offset = input.GetQuantizationOffset();
    const double inputMagnitude =
        std::max(std::abs(QuantizedMin(type) - offset), std::abs(QuantizedMax(type) - offset));
    // Zero channels would divide by zero below and leave max_element an empty range to
    // dereference.
    if (channels == 0 || weights.empty())
    {
        return 0.0;
    }
    std::vector<double> sums(channels, 0.0);
    const uint64_t perChannel = weights.size() / channels;
    for (uint64_t i = 0; i < weights.size(); ++i)
    {
        // With the channel innermost, neighbouring weights belong to different channels, hence the
        // remainder; otherwise each channel owns a contiguous run of perChannel weights, hence the
        // quotient.
        sums[channelInnermost ? i % channels : i / perChannel] += std::abs(weights[i]);
    }
    double biasMagnitude = 0.0;
    for (uint64_t c = 0; bias != nullptr && c < channels; ++c)
    {
        biasMagnitude = std::max(biasMagnitude, std::fabs(static_cast<double>(bias[c])));
    }
    return biasMagnitude + inputMagnitude * *std::max_element(sums.begin(), sums.end());
}

OutputStage ExactOutputStage(const WorkloadInfo& info, const TensorInfo& weights, uint64_t channels)
{
    OutputStage stage = MakeOutputStage(info, weights, channels, 1);
    if (info.m_FusedActivation != nullptr)
    {
        int32_t low = 0;
        int32_t high = 0;
        ActivationRange(*info.m_FusedActivation, info.m_OutputInfos[0], low, high);
        // Taking the larger low and the smaller high intersects the two ranges, so a fused
        // activation can narrow the stage's clamp but cannot widen it.
        stage.m_Min = std::max(stage.m_Min, low);
        stage.m_Max = std::min(stage.m_Max, high);
    }
    return stage;
}

AccExactQuantizedWorkload::AccExactQuantizedWorkload(const WorkloadInfo& info, IWorkloadPtr engine,
                                                     OutputStage stage, pthreadpool* pool)
    : m_Engine(std::move(engine)), m_Stage(std::move(stage)), m_Pool(pool),
      m_AppliesFused(info.m_FusedActivation != nullptr), m_Input(info.m_InputInfos[0]),
      m_EngineInputs(1), m_EngineOutputs(1)
{
    // The table stays empty for wider inputs, and Execute and EngineTakesBytes test that emptiness
    // to tell the two cases apart.
    if (GetDataTypeSize(m_Input.GetDataType()) == 1)
    {
        m_Table.resize(256);
        for (int b = 0; b < 256; ++b)
        {
            m_Table[b] = static_cast<float>(ByteValue(m_Input.GetDataType(), static_cast<uint8_t>(b)) -
                                            m_Input.GetQuantizationOffset());
        }
    }
#if defined(__x86_64__)
    // Decided once here: StageInEngine, StoreTile and ApplyStage rely on this flag alone before
    // using the AVX2 form and reading m_Multipliers[0], so all four conditions must hold together.
    m_Vector = HasAvx2() && m_Stage.m_Multipliers.size() == 1 && VectorStageTakes(m_Stage.m_Multipliers[0]) &&
               GetDataTypeSize(m_Stage.m_Type) == 1;
#endif
    // Float engines read up to 16 bytes past their input.
    m_In.resize(NumElements(m_Input) + 4);
    m_Sums.resize(NumElements(info.m_OutputInfos[0]));
}

void AccExactQuantizedWorkload::Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs)
{
    // Runs of 4k elements (a microsecond or two each): a 14x14x512 layer still splits across 8 threads.
    constexpr size_t tile = size_t(1) << 12;
    const uint64_t count = NumElements(m_Input);
    // The input reaches the engine in one of three ways: stored bytes untouched, wide values
    // centred one by one on this thread, or bytes centred in parallel runs.
    if (m_EngineCentres)
    {
        m_EngineInputs[0] = inputs[0];
    }
    else if (m_Table.empty())
    {
        const DataType type = m_Input.GetDataType();
        const int32_t offset = m_Input.GetQuantizationOffset();
        for (uint64_t i = 0; i < count; ++i)
        {
            m_In[i] = static_cast<float>(LoadQuantized(type, inputs[0], i) - offset);
        }
    }
    else
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(inputs[0]);
        // The call returns after every run has finished, so capturing locals by reference is
        // sound. Runs do not overlap: 10000 elements split into 4096, 4096 and 1808.
        pthreadpool_parallelize_1d_tile_1d(
            m_Pool,
            [&](size_t first, size_t run) { Centre(bytes, first, run); },
            count, tile, PoolFlags());
    }
    if (!m_EngineCentres)
    {
        m_EngineInputs[0] = m_In.data();
    }
    if (m_EngineStages)
    {
        // Must be set before the engine runs, because StoreTile reads it from inside the product.
        // As this and the buffers are members, one workload cannot execute twice at the same time.
        m_Output = outputs[0];
        m_EngineOutputs[0] = outputs[0];
        m_Engine->Execute(m_EngineInputs, m_EngineOutputs);
        return;
    }
    m_EngineOutputs[0] = m_Sums.data();
    m_Engine->Execute(m_EngineInputs, m_EngineOutputs);
    void* output = outputs[0];
    pthreadpool_parallelize_1d_tile_1d(
        m_Pool, [&](size_t first, size_t run) { ApplyStage(m_Sums.data(), output, first, run); }, m_Sums.size(),
        tile, PoolFlags());
}

// Call before the first Execute and hand the result to the engine: from here on Execute returns
// straight after the engine, so nothing else would apply the stage. The epilogue points at this
// object, which must therefore outlive its use and stay at the same address.
GemmEpilogue AccExactQuantizedWorkload::StageInEngine(size_t rowLength, double bound)
{
    m_EngineStages = true;
    m_RowLength = rowLength;
    // Execute no longer touches the float sums once the engine stages; clear alone would keep
    // their capacity.
    m_Sums.clear();
    m_Sums.shrink_to_fit();
    GemmEpilogue epilogue;
    epilogue.m_StoreSums = &AccExactQuantizedWorkload::StoreTile;
    epilogue.m_Context = this;
    if (m_Vector)
    {
        // One multiplier that does not shift left, 8-bit values: the product requantizes in its registers.
        epilogue.m_InTile = true;
        epilogue.m_Multiplier = m_Stage.m_Multipliers[0];
        epilogue.m_Offset = m_Stage.m_Offset;
        epilogue.m_Min = m_Stage.m_Min;
        epilogue.m_Max = m_Stage.m_Max;
        epilogue.m_Signed = m_Stage.m_Type != DataType::QAsymmU8;
#if defined(__x86_64__)
        epilogue.m_FloatFirst = FastStageTakes(m_Stage.m_Multipliers[0], bound);
#else
        (void)bound;
#endif
    }
#if defined(__x86_64__)
    else if (HasAvx2() && GetDataTypeSize(m_Stage.m_Type) == 1 && m_Stage.m_ChannelStride == 1 &&
             (m_Stage.m_Multipliers.size() == 1 || m_Stage.m_Multipliers.size() == rowLength))
    {
        // A multiplier per channel (int8 weights quantized per channel), or one that shifts left: each lane
        // requantizes with its own, in the product's registers.
        m_Lanes = LaneStage(m_Stage.m_Multipliers, (rowLength + 15) / 16 * 16, m_Stage.m_Offset, m_Stage.m_Min,
                            m_Stage.m_Max);
        // Points into this workload, not at a copy. The size given to LaneStage is rowLength
        // rounded up to a multiple of 16, so 20 channels give 32.
        epilogue.m_Lanes = &m_Lanes;
        epilogue.m_Signed = m_Stage.m_Type != DataType::QAsymmU8;
    }
#endif
    return epilogue;
}

void AccExactQuantizedWorkload::EngineTakesBytes()
{
    // Inputs wider than a byte have no table; for them this call changes nothing and Execute goes
    // on centring into m_In.
    if (m_Table.empty())
    {
        return;
    }
    m_EngineCentres = true;
    m_In.clear();
    m_In.shrink_to_fit();
}

void AccExactQuantizedWorkload::StoreTile(void* context, const int32_t* values, size_t row, size_t rows,
                                          size_t column, size_t width)
{
    const auto& self = *static_cast<const AccExactQuantizedWorkload*>(context);
    const size_t elementSize = GetDataTypeSize(self.m_Stage.m_Type);
    constexpr size_t tileWidth = 16;
    // Rows of a tile lie 16 sums apart even when fewer are real: the second tile of a 20-channel
    // row has width 4, yet its next row still starts 16 further on.
    for (size_t r = 0; r < rows; ++r, values += tileWidth)
    {
        // The start of the whole output row, without the column, because ApplyRange below adds the
        // index itself. Tile row 2, r = 1 and 20 one-byte channels give byte 60.
        uint8_t* rowOutput = static_cast<uint8_t*>(self.m_Output) + (row + r) * self.m_RowLength * elementSize;
        size_t done = 0;
#if defined(__x86_64__)
        if (self.m_Vector)
        {
            const QuantizedMultiplier& q = self.m_Stage.m_Multipliers[0];
            const OutputStage& s = self.m_Stage;
            done = s.m_Type == DataType::QAsymmU8
                       ? StageAvx2(values, rowOutput + column, width, q, s.m_Offset, s.m_Min, s.m_Max)
                       : StageAvx2(values, reinterpret_cast<int8_t*>(rowOutput) + column, width, q, s.m_Offset,
                                   s.m_Min, s.m_Max);
        }
#endif
        if (done == width)
        {
            continue;
        }
        // The stage indexes its sums and outputs alike, and a per-channel stage takes the channel from the
        // index: the rest goes to its place in a row of sums, and the stage runs on that row's elements.
        thread_local std::vector<int32_t> line;
        // The buffer is per thread, so tiles finishing at once do not share it, and it keeps its
        // largest size between calls.
        if (line.size() < self.m_RowLength)
        {
            line.resize(self.m_RowLength);
        }
        // With column 16, width 4 and nothing done, the sums land in line[16, 20) and the stage
        // runs from index 16, so it picks channel 16's multiplier. Older values elsewhere in the
        // line are not read.
        std::copy(values + done, values + width, line.data() + column + done);
        self.m_Stage.ApplyRange(line.data(), rowOutput, column + done, width - done);
    }
}

void AccExactQuantizedWorkload::Centre(const uint8_t* bytes, uint64_t first, uint64_t count)
{
#if defined(__x86_64__)
    if (HasAvx2())
    {
        const int32_t offset = m_Input.GetQuantizationOffset();
        const uint64_t done = CentreAvx2(bytes + first, m_In.data() + first, count, offset,
                                         m_Input.GetDataType() != DataType::QAsymmU8);
        // Moves past the vector part; the table yields the same value - offset for the remaining
        // bytes, so where the split falls does not alter the result.
        first += done;
        count -= done;
    }
#endif
    for (uint64_t i = first; i < first + count; ++i)
    {
        m_In[i] = m_Table[bytes[i]];
    }
}

void AccExactQuantizedWorkload::ApplyStage(const float* sums, void* output, uint64_t first, uint64_t count) const
{
#if defined(__x86_64__)
    const OutputStage& s = m_Stage;
    if (m_Vector)
    {
        const float* from = sums + first;
        const QuantizedMultiplier& q = s.m_Multipliers[0];
        const uint64_t done =
            s.m_Type == DataType::QAsymmU8
                ? StageAvx2(from, static_cast<uint8_t*>(output) + first, count, q, s.m_Offset, s.m_Min, s.m_Max)
                : StageAvx2(from, static_cast<int8_t*>(output) + first, count, q, s.m_Offset, s.m_Min, s.m_Max);
        // The index advances rather than the pointers, since ApplyRange takes the arrays from
        // their start. A run of 1808 is a multiple of eight and leaves it a count of zero.
        first += done;
        count -= done;
    }
#endif
    m_Stage.ApplyRange(sums, output, first, count);
}

} // namespace acc
} // namespace norvi
