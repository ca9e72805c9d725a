//
// Folds an activation into the layer before it: XNNPACK clamps the output of its convolution, fully connected
// and add/multiply operators for free, which saves a separate pass over every activation tensor. A quantized
// ReLU/ReLU6 of one quantization in and out is a clamp of the stored values; CpuAcc's exact quantized
// convolutions take it into their output stage's integer clamp (a MobileNet's 13 ReLU6 passes over up to
// 800k bytes each), its quantized additions and multiplications into their table.
//
#include "GraphPasses.hpp"

#include <cmath>

namespace norvi
{

namespace
{

bool IsFusableActivation(const ActivationDescriptor& desc)
{
    switch (desc.m_ActivationFunction)
    {
        case ActivationFunction::ReLu: return true;
        // min(a, max(b, x)) is a clamp to [b, a] only while b <= a; NaN bounds are no range at all.
        case ActivationFunction::BoundedReLu: return !std::isnan(desc.m_A) && !std::isnan(desc.m_B) && desc.m_B <= desc.m_A;
        default: return false;
    }
}

bool TakesOutputRange(LayerType type)
{
    switch (type)
    {
        case LayerType::Convolution2d:
        case LayerType::DepthwiseConvolution2d:
        case LayerType::FullyConnected:
        case LayerType::TransposeConvolution2d:
        case LayerType::Addition:
        case LayerType::Multiplication: return true;
        default: return false;
    }
}

bool IsQuantized(const TensorInfo& info)
{
    return info.GetDataType() == DataType::QAsymmU8 || info.GetDataType() == DataType::QAsymmS8;
}

/// A per-tensor 8-bit clamp (same quantization in and out) after a quantized convolution, addition or
/// multiplication whose kernel is CpuAcc's exact one: clamping the requantized value to [qmin, qmax] and then to
/// the activation's range [lo, hi] (inside [qmin, qmax]) is one clamp to [lo, hi], so the fold is bit-exact.
bool IsQuantizedClampFold(const OptimizedLayer& activation, const OptimizedLayer& producer)
{
    const TensorInfo& in = activation.m_InputInfos.at(0);
    const TensorInfo& out = activation.m_OutputInfos.at(0);
    const bool sameQuantization = in.GetDataType() == out.GetDataType() &&
                                  in.GetQuantizationScales() == out.GetQuantizationScales() &&
                                  in.GetQuantizationOffset() == out.GetQuantizationOffset();
    const bool convolution =
        producer.m_Type == LayerType::Convolution2d || producer.m_Type == LayerType::DepthwiseConvolution2d;
    const bool elementwise = producer.m_Type == LayerType::Addition || producer.m_Type == LayerType::Multiplication;
    const size_t inputs = elementwise ? 2 : 1;
    bool quantizedInputs = producer.m_InputInfos.size() == inputs;
    for (size_t k = 0; k < inputs && quantizedInputs; ++k)
    {
        quantizedInputs = IsQuantized(producer.m_InputInfos[k]);
    }
    return (convolution || elementwise) && IsQuantized(in) && !in.HasMultipleQuantizationScales() &&
           sameQuantization && producer.m_Backend == BackendId("CpuAcc") &&
           producer.m_KernelBackend == BackendId("CpuAcc") && producer.m_OutputInfos.size() == 1 && quantizedInputs &&
           IsQuantized(producer.m_OutputInfos[0]);
}

} // namespace

void FuseActivations(std::vector<OptimizedLayer>& layers)
{
    const auto readers = FindReaders(layers);
    LayerRemovals removals(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& activation = layers[i];
        if (activation.m_Type != LayerType::Activation)
        {
            continue;
        }
        const auto& desc = static_cast<const ActivationDescriptor&>(*activation.m_Descriptor);
        const OptimizedLayer::Source source = activation.m_Inputs.at(0);
        OptimizedLayer& producer = layers[source.m_Layer];
        const bool floatFold =
            IsFloatOnCpuAcc(activation) && TakesOutputRange(producer.m_Type) && IsFloatOnCpuAcc(producer);
        if (!IsFusableActivation(desc) || !(floatFold || IsQuantizedClampFold(activation, producer)) ||
            producer.m_FusedActivation || readers[source.m_Layer][source.m_Slot].size() != 1 ||
            producer.m_OutputInfos.size() != 1)
        {
            continue;
        }
        producer.m_FusedActivation = std::make_shared<ActivationDescriptor>(desc);
        producer.m_Name += "+" + activation.m_Name;
        producer.m_OutputInfos = activation.m_OutputInfos;
        removals.Remove(i, source);
    }
    removals.Apply(layers);
}

} // namespace norvi
