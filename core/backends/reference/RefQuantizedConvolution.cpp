//
// Convolution2d, DepthwiseConvolution2d and FullyConnected of quantized data in integers: products of
// zero-point-free values summed in a wide accumulator with the raw Signed32 bias, then the output stage (the
// channel's fixed-point multiplier, the output zero point, the clamp).
//
#include "RefConvolution.hpp"
#include "RefFullyConnected.hpp"
#include "RefQuantizedKernels.hpp"

namespace norvi
{
namespace reference
{

void CenterValues(const TensorInfo& info, const void* data, int32_t* values)
{
    const uint64_t count = NumElements(info);
    const DataType type = info.GetDataType();
    const int32_t offset = info.GetQuantizationOffset();
    for (uint64_t i = 0; i < count; ++i)
    {
        values[i] = LoadQuantized(type, data, i) - offset;
    }
}

std::vector<int32_t> CenteredValues(const TensorInfo& info, const void* data)
{
    std::vector<int32_t> values(NumElements(info));
    CenterValues(info, data, values.data());
    return values;
}

OutputStage MakeOutputStage(const WorkloadInfo& info, const TensorInfo& weights, uint64_t channels,
                            uint64_t channelStride)
{
    const TensorInfo& output = info.m_OutputInfos[0];
    OutputStage stage;
    stage.m_Multipliers = OutputMultipliers(info.m_InputInfos[0], weights, output);
    stage.m_Type = output.GetDataType();
    stage.m_Offset = output.GetQuantizationOffset();
    stage.m_Min = QuantizedMin(stage.m_Type);
    stage.m_Max = QuantizedMax(stage.m_Type);
    stage.m_Channels = channels == 0 ? 1 : channels;
    stage.m_ChannelStride = channelStride == 0 ? 1 : channelStride;
    return stage;
}

namespace
{

/// 8-bit data and output per-tensor, weights per-tensor or per-axis along `channelDim`, the bias Signed32 or
/// absent.
bool IsIntegerLayer(const TensorInfo& input, const TensorInfo& weights, const TensorInfo* bias,
                    const TensorInfo& output, unsigned int channelDim)
{
    if (!IsPerTensorQuantized(input) || !IsPerTensorQuantized(output) || !HasUsableScale(weights))
    {
        return false;
    }
    // 8-bit data and weights: their products sum within 32 bits, as the arithmetic assumes (16-bit data would
    // need 64-bit accumulators).
    if (GetDataTypeSize(input.GetDataType()) != 1 || GetDataTypeSize(output.GetDataType()) != 1 ||
        GetDataTypeSize(weights.GetDataType()) != 1)
    {
        return false;
    }
    if (weights.HasMultipleQuantizationScales() &&
        !(weights.GetQuantizationDim().has_value() && weights.GetQuantizationDim().value() == channelDim))
    {
        return false;
    }
    return bias == nullptr || bias->GetDataType() == DataType::Signed32;
}

/// The bias as accumulator start values: its stored integers, which are multiples of input x weight scale.
std::vector<int64_t> RawBias(const TensorInfo& bias, const void* data)
{
    const int32_t* values = static_cast<const int32_t*>(data);
    return std::vector<int64_t>(values, values + NumElements(bias));
}

} // namespace

bool IsIntegerConvolution(const WorkloadInfo& info)
{
    const bool depthwise = info.m_Type == LayerType::DepthwiseConvolution2d;
    const bool biased = depthwise ? info.GetDescriptor<DepthwiseConvolution2dDescriptor>().m_BiasEnabled
                                  : info.GetDescriptor<Convolution2dDescriptor>().m_BiasEnabled;
    const TensorInfo& weights = info.m_Constants[0].GetInfo();
    // Per-axis depthwise weights only in [1, H, W, I * M], whose last dimension is the output channel.
    if (depthwise && weights.HasMultipleQuantizationScales() && weights.GetShape()[0] != 1)
    {
        return false;
    }
    return IsIntegerLayer(info.m_InputInfos[0], weights, biased ? &info.m_Constants[1].GetInfo() : nullptr,
                          info.m_OutputInfos[0], depthwise ? 3 : 0);
}

IWorkloadPtr CreateIntegerConvolution(const WorkloadInfo& info)
{
    const bool depthwise = info.m_Type == LayerType::DepthwiseConvolution2d;
    const TensorInfo& wInfo = info.m_Constants[0].GetInfo();
    const TensorShape& w = wInfo.GetShape();
    std::vector<int32_t> centred = CenteredValues(wInfo, info.m_Constants[0].GetMemoryArea());
    Convolution2dParams params;
    std::vector<int32_t> weights;
    bool biased = false;
    if (depthwise)
    {
        const auto& desc = info.GetDescriptor<DepthwiseConvolution2dDescriptor>();
        params = MakeConvolutionParams(desc, info, w[1], w[2]);
        params.m_DepthMultiplier = params.m_Output.m_Channels / params.m_Input.m_Channels;
        weights = std::move(centred); // [1, H, W, I * M]: the network rearranges [M, H, W, I]
        biased = desc.m_BiasEnabled;
    }
    else
    {
        const auto& desc = info.GetDescriptor<Convolution2dDescriptor>();
        const bool nhwc = desc.m_DataLayout == DataLayout::NHWC;
        params = MakeConvolutionParams(desc, info, nhwc ? w[1] : w[2], nhwc ? w[2] : w[3]);
        weights = CanonicalConvolutionWeights(std::move(centred), w, nhwc);
        biased = desc.m_BiasEnabled;
    }
    std::vector<int64_t> bias =
        biased ? RawBias(info.m_Constants[1].GetInfo(), info.m_Constants[1].GetMemoryArea()) : std::vector<int64_t>();
    const OutputStage stage =
        MakeOutputStage(info, wInfo, params.m_Output.m_Channels, params.m_Output.m_ChannelStride);
    const TensorInfo input = info.m_InputInfos[0];
    return MakeWorkload([params, depthwise, weights = std::move(weights), bias = std::move(bias), stage, input,
                         x = std::vector<int32_t>(NumElements(input)), acc = std::vector<int64_t>(NumElements(info.m_OutputInfos[0]))](
                            const std::vector<const void*>& inputs, const std::vector<void*>& outputs) mutable {
        CenterValues(input, inputs[0], x.data());
        const int64_t* b = bias.empty() ? nullptr : bias.data();
        if (depthwise)
        {
            DepthwiseConvolution2d(params, x.data(), weights.data(), b, acc.data());
        }
        else
        {
            Convolution2d(params, x.data(), weights.data(), b, acc.data());
        }
        stage.Apply(acc.data(), outputs[0], acc.size());
    });
}

bool IsIntegerFullyConnected(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    return IsIntegerLayer(info.m_InputInfos[0], info.m_InputInfos[1],
                          desc.m_BiasEnabled ? &info.m_InputInfos[2] : nullptr, info.m_OutputInfos[0],
                          desc.m_TransposeWeightMatrix ? 0 : 1);
}

namespace
{

/// Centred weights or raw bias of an input slot: worked out once when a Constant layer feeds it, else per run.
template <typename T, typename Convert>
class IntegerInput
{
public:
    IntegerInput() = default;
    IntegerInput(const WorkloadInfo& info, size_t slot, Convert convert)
        : m_Info(info.m_InputInfos[slot]), m_Convert(convert)
    {
        if (const void* constant = info.GetConstantInput(slot))
        {
            m_Values = m_Convert(m_Info, constant);
            m_Constant = true;
        }
    }
    const T* Get(const void* data)
    {
        if (!m_Constant)
        {
            m_Values = m_Convert(m_Info, data);
        }
        return m_Values.data();
    }

private:
    TensorInfo m_Info;
    Convert m_Convert = nullptr;
    std::vector<T> m_Values;
    bool m_Constant = false;
};

using CentredInput = IntegerInput<int32_t, std::vector<int32_t> (*)(const TensorInfo&, const void*)>;
using BiasValues = IntegerInput<int64_t, std::vector<int64_t> (*)(const TensorInfo&, const void*)>;

} // namespace

IWorkloadPtr CreateIntegerFullyConnected(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    const FullyConnectedParams params = MakeFullyConnectedParams(info);
    const bool biased = desc.m_BiasEnabled;
    const OutputStage stage = MakeOutputStage(info, info.m_InputInfos[1], params.m_OutputSize, 1);
    const TensorInfo input = info.m_InputInfos[0];
    return MakeWorkload([params, biased, stage, input, weights = CentredInput(info, 1, &CenteredValues),
                         bias = biased ? BiasValues(info, 2, &RawBias) : BiasValues(),
                         x = std::vector<int32_t>(NumElements(input)), acc = std::vector<uint32_t>(NumElements(info.m_OutputInfos[0])),
                         start = std::vector<uint32_t>(params.m_OutputSize)](
                            const std::vector<const void*>& inputs, const std::vector<void*>& outputs) mutable {
        CenterValues(input, inputs[0], x.data());
        // The stage keeps the low 32 bits of each sum, which wrapping 32-bit sums give as well; they vectorize
        // where 64-bit ones do not (a 1024 x 1000 classifier: several times faster).
        if (biased)
        {
            const int64_t* b = bias.Get(inputs[2]);
            for (uint32_t o = 0; o < params.m_OutputSize; ++o)
            {
                start[o] = static_cast<uint32_t>(b[o]);
            }
        }
        const int32_t* w = weights.Get(inputs[1]);
        FullyConnected(params, reinterpret_cast<const uint32_t*>(x.data()), reinterpret_cast<const uint32_t*>(w),
                       biased ? start.data() : nullptr, acc.data());
        stage.Apply(acc.data(), outputs[0], acc.size());
    });
}

} // namespace reference
} // namespace norvi
