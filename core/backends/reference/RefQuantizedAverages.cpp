//
// Averages and sums of quantized data in integers: average pooling and the quantized Mean and Sum.
//
#include "RefPooling2d.hpp"
#include "RefQuantizedKernels.hpp"

namespace norvi
{
namespace reference
{

bool IsIntegerPooling2d(const WorkloadInfo& info)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    return info.GetDescriptor<Pooling2dDescriptor>().m_PoolType == PoolingAlgorithm::Average &&
           IsPerTensorQuantized(in) && SameQuantization(in, out);
}

IWorkloadPtr CreateIntegerPooling2d(const WorkloadInfo& info)
{
    const Pooling2dParams p = MakePooling2dParams(info);
    const DataType type = info.m_InputInfos[0].GetDataType();
    const int32_t zeroPoint = info.m_InputInfos[0].GetQuantizationOffset();
    return MakeWorkload([p, type, zeroPoint](const std::vector<const void*>& inputs,
                                             const std::vector<void*>& outputs) {
        const void* input = inputs[0];
        const ImageGeometry& in = p.m_Input;
        ForEachPoolWindow(p, [&](const PoolWindow& window, uint64_t inBase, uint64_t outIndex) {
            int64_t sum = 0;
            for (int64_t y = window.m_YStart; y < window.m_YEnd; ++y)
            {
                for (int64_t x = window.m_XStart; x < window.m_XEnd; ++x)
                {
                    sum += LoadQuantized(type, input, inBase + y * in.m_HeightStride + x * in.m_WidthStride);
                }
            }
            const int64_t average = QuantizedWindowAverage(sum, window, zeroPoint);
            StoreQuantized(type, outputs[0], outIndex, static_cast<int32_t>(average), QuantizedMin(type),
                           QuantizedMax(type));
        });
    });
}

ReduceStage::ReduceStage(const TensorInfo& input, const TensorInfo& output, uint64_t count, bool mean)
    : m_Mean(mean), m_Offset(output.GetQuantizationOffset()), m_Min(QuantizedMin(output.GetDataType())),
      m_Max(QuantizedMax(output.GetDataType()))
{
    const float inScale = input.GetQuantizationScale();
    const float outScale = output.GetQuantizationScale();
    const int32_t inOffset = input.GetQuantizationOffset();
    const float n = static_cast<float>(count);
    // The constants are worked out in float where the runtime that these results must equal does so.
    if (mean)
    {
        m_Multiplier = QuantizeMultiplier(static_cast<double>(inScale / (n * outScale)));
        // Rounded, not truncated: 120 x 0.01 / 0.005 is 239.99998 in float, and truncating it would put every
        // mean a whole step off.
        const float rescaled = std::round(static_cast<float>(inOffset) * inScale / outScale);
        m_Bias = static_cast<int32_t>(std::min(std::max(static_cast<double>(m_Offset) - rescaled, -2147483648.0),
                                               2147483647.0));
    }
    else
    {
        m_Scale = inScale / outScale;
        m_FloatBias = static_cast<float>(-inOffset) * m_Scale * n;
    }
}

int32_t ReduceStage::operator()(int64_t sum) const
{
    const int32_t acc = static_cast<int32_t>(static_cast<uint32_t>(sum));
    int64_t value = 0;
    if (m_Mean)
    {
        value = static_cast<int64_t>(MultiplyByQuantizedMultiplier(acc, m_Multiplier)) + m_Bias;
    }
    else
    {
        const float rescaled = std::round(static_cast<float>(acc) * m_Scale + m_FloatBias);
        // Saturate in float first: a sum far outside the output range does not fit an int32 either.
        value = static_cast<int64_t>(std::min(std::max(rescaled, -2147483648.0f), 2147483520.0f)) + m_Offset;
    }
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, m_Min), m_Max));
}

bool IsIntegerReduce(const WorkloadInfo& info, ReduceOperation operation)
{
    return (operation == ReduceOperation::Mean || operation == ReduceOperation::Sum) &&
           IsPerTensorQuantized(info.m_InputInfos[0]) && IsPerTensorQuantized(info.m_OutputInfos[0]);
}

} // namespace reference
} // namespace norvi
