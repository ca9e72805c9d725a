//
// Folds an activation into the layer before it: XNNPACK clamps the output of its convolution, fully connected
// and add/multiply operators for free, which saves a separate pass over every activation tensor.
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

} // namespace

void FuseActivations(std::vector<OptimizedLayer>& layers)
{
    const auto readers = FindReaders(layers);
    LayerRemovals removals(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& activation = layers[i];
        if (activation.m_Type != LayerType::Activation || !IsFloatOnCpuAcc(activation))
        {
            continue;
        }
        const auto& desc = static_cast<const ActivationDescriptor&>(*activation.m_Descriptor);
        const OptimizedLayer::Source source = activation.m_Inputs.at(0);
        OptimizedLayer& producer = layers[source.m_Layer];
        if (!IsFusableActivation(desc) || !TakesOutputRange(producer.m_Type) || !IsFloatOnCpuAcc(producer) ||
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
