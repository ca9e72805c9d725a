//
// Quantized layers on CpuAcc through a float engine, bit-exact with the fixed-point arithmetic.
//
#include "AccExactQuantized.hpp"

#include <pthreadpool.h>

#include <algorithm>
#include <cmath>

namespace norvi
{
namespace acc
{

using namespace reference;

double AccumulatorBound(const TensorInfo& input, const std::vector<int32_t>& weights, uint64_t channels,
                        bool channelInnermost, const int32_t* bias)
{
    const DataType type = input.GetDataType();
    const int32_t offset = input.GetQuantizationOffset();
    const double inputMagnitude =
        std::max(std::abs(QuantizedMin(type) - offset), std::abs(QuantizedMax(type) - offset));
    if (channels == 0 || weights.empty())
    {
        return 0.0;
    }
    std::vector<double> sums(channels, 0.0);
    const uint64_t perChannel = weights.size() / channels;
    for (uint64_t i = 0; i < weights.size(); ++i)
    {
        sums[channelInnermost ? i % channels : i / perChannel] += std::abs(weights[i]);
    }
    double biasMagnitude = 0.0;
    for (uint64_t c = 0; bias != nullptr && c < channels; ++c)
    {
        biasMagnitude = std::max(biasMagnitude, std::fabs(static_cast<double>(bias[c])));
    }
    return biasMagnitude + inputMagnitude * *std::max_element(sums.begin(), sums.end());
}

AccExactQuantizedWorkload::AccExactQuantizedWorkload(const WorkloadInfo& info, IWorkloadPtr engine,
                                                     OutputStage stage, pthreadpool* pool)
    : m_Engine(std::move(engine)), m_Stage(std::move(stage)), m_Pool(pool), m_Input(info.m_InputInfos[0]),
      m_EngineInputs(1), m_EngineOutputs(1)
{
    if (GetDataTypeSize(m_Input.GetDataType()) == 1)
    {
        m_Table.resize(256);
        for (int b = 0; b < 256; ++b)
        {
            m_Table[b] = static_cast<float>(ByteValue(m_Input.GetDataType(), static_cast<uint8_t>(b)) -
                                            m_Input.GetQuantizationOffset());
        }
    }
    // Float engines read up to 16 bytes past their input.
    m_In.resize(NumElements(m_Input) + 4);
    m_Sums.resize(NumElements(info.m_OutputInfos[0]));
}

void AccExactQuantizedWorkload::Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs)
{
    constexpr size_t tile = size_t(1) << 14;
    const uint64_t count = NumElements(m_Input);
    if (m_Table.empty())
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
        pthreadpool_parallelize_1d_tile_1d(
            m_Pool,
            [&](size_t first, size_t run) {
                for (size_t i = first; i < first + run; ++i)
                {
                    m_In[i] = m_Table[bytes[i]];
                }
            },
            count, tile, PTHREADPOOL_FLAG_YIELD_WORKERS);
    }
    m_EngineInputs[0] = m_In.data();
    m_EngineOutputs[0] = m_Sums.data();
    m_Engine->Execute(m_EngineInputs, m_EngineOutputs);
    void* output = outputs[0];
    pthreadpool_parallelize_1d_tile_1d(
        m_Pool, [&](size_t first, size_t run) { m_Stage.ApplyRange(m_Sums.data(), output, first, run); },
        m_Sums.size(), tile, PTHREADPOOL_FLAG_YIELD_WORKERS);
}

} // namespace acc
} // namespace norvi
