//
// Folds a BatchNormalization into the constant weights and bias of the convolution before it:
//   scale[o] = gamma[o] / sqrt(variance[o] + eps),  W'[o] = W[o] * scale[o],  b'[o] = (b[o] - mean[o]) * scale[o] + beta[o]
// which saves a pass over the whole tensor per block of a MobileNet-like network.
//
#include "GraphPasses.hpp"

#include <cmath>
#include <cstring>

namespace norvi
{

namespace
{

std::vector<float> FloatValues(const ConstantData& data)
{
    std::vector<float> values(data.m_Info.GetNumElements());
    std::memcpy(values.data(), data.GetData(), values.size() * sizeof(float));
    return values;
}

ConstantDataPtr FloatConstant(const TensorInfo& info, const std::vector<float>& values)
{
    TensorInfo described = info;
    described.SetDataType(DataType::Float32);
    described.SetConstant(true);
    return CopyConstant(ConstTensor(described, values.data()), "folded");
}

bool AllFloat(const std::vector<ConstantDataPtr>& constants)
{
    for (const ConstantDataPtr& c : constants)
    {
        if (c->m_Info.GetDataType() != DataType::Float32)
        {
            return false;
        }
    }
    return true;
}

template <typename Descriptor>
bool Fold(OptimizedLayer& conv, const OptimizedLayer& norm, bool depthwise)
{
    const auto& desc = static_cast<const Descriptor&>(*conv.m_Descriptor);
    const auto& normDesc = static_cast<const BatchNormalizationDescriptor&>(*norm.m_Descriptor);
    if (normDesc.m_DataLayout != desc.m_DataLayout || !AllFloat(conv.m_Constants) || !AllFloat(norm.m_Constants))
    {
        return false;
    }
    const std::vector<float> mean = FloatValues(*norm.m_Constants[0]);
    const std::vector<float> variance = FloatValues(*norm.m_Constants[1]);
    const std::vector<float> beta = FloatValues(*norm.m_Constants[2]);
    const std::vector<float> gamma = FloatValues(*norm.m_Constants[3]);
    const size_t channels = mean.size();
    std::vector<float> weights = FloatValues(*conv.m_Constants[0]);
    if (channels == 0 || weights.size() % channels != 0)
    {
        return false;
    }
    std::vector<float> bias = desc.m_BiasEnabled ? FloatValues(*conv.m_Constants[1]) : std::vector<float>(channels, 0.0f);
    if (bias.size() != channels)
    {
        return false;
    }
    std::vector<float> scale(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        scale[c] = gamma[c] / std::sqrt(variance[c] + normDesc.m_Eps);
        bias[c] = (bias[c] - mean[c]) * scale[c] + beta[c];
    }
    // Output channel: the first dimension of [O, H, W, I] / [O, I, H, W] weights, the last of depthwise
    // [1, H, W, I * M] weights.
    const size_t perChannel = weights.size() / channels;
    for (size_t i = 0; i < weights.size(); ++i)
    {
        weights[i] *= scale[depthwise ? i % channels : i / perChannel];
    }
    auto folded = std::make_shared<Descriptor>(desc);
    folded->m_BiasEnabled = true;
    TensorInfo biasInfo(TensorShape({static_cast<unsigned int>(channels)}), DataType::Float32);
    conv.m_Constants = {FloatConstant(conv.m_Constants[0]->m_Info, weights), FloatConstant(biasInfo, bias)};
    conv.m_Descriptor = folded;
    conv.m_Name += "+" + norm.m_Name;
    conv.m_OutputInfos = norm.m_OutputInfos;
    return true;
}

} // namespace

void FoldBatchNormalizations(std::vector<OptimizedLayer>& layers)
{
    const auto readers = FindReaders(layers);
    std::vector<bool> removed(layers.size(), false);
    std::vector<OptimizedLayer::Source> replacement(layers.size(), OptimizedLayer::Source{0, 0});
    bool any = false;
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& norm = layers[i];
        if (norm.m_Type != LayerType::BatchNormalization || !IsFloatOnCpuAcc(norm))
        {
            continue;
        }
        const OptimizedLayer::Source source = norm.m_Inputs.at(0);
        OptimizedLayer& conv = layers[source.m_Layer];
        if (!IsFloatOnCpuAcc(conv) || readers[source.m_Layer][source.m_Slot].size() != 1 || conv.m_FusedActivation)
        {
            continue;
        }
        bool folded = false;
        if (conv.m_Type == LayerType::Convolution2d)
        {
            folded = Fold<Convolution2dDescriptor>(conv, norm, false);
        }
        else if (conv.m_Type == LayerType::DepthwiseConvolution2d)
        {
            folded = Fold<DepthwiseConvolution2dDescriptor>(conv, norm, true);
        }
        if (folded)
        {
            removed[i] = true;
            replacement[i] = source;
            any = true;
        }
    }
    if (any)
    {
        RemoveLayers(layers, removed, replacement);
    }
}

} // namespace norvi
