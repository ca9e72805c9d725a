//
// Folds a BatchNormalization into the constant weights and bias of the convolution or fully connected layer
// before it:
//   scale[o] = gamma[o] / sqrt(variance[o] + eps),  W'[o] = W[o] * scale[o],  b'[o] = (b[o] - mean[o]) * scale[o] + beta[o]
// which saves a pass over the whole tensor per block of a MobileNet-like network.
//
#include "GraphPasses.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace norvi
{

namespace
{

// The element type must already be known to be Float32: the copy takes four bytes per element
// whatever the description says. Fold, ScaleOf's caller and constantInput all test this first.
std::vector<float> FloatValues(const ConstantData& data)
{
    std::vector<float> values(data.m_Info.GetNumElements());
    std::memcpy(values.data(), data.GetData(), values.size() * sizeof(float));
    return values;
}

// Keeps the shape of the given description but forces Float32 and the constant flag, so callers
// can pass the info of the constant being replaced or a newly built one.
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

// Rewrites the convolution so that it yields what the norm would have. Every check that can return
// false comes before the first write to conv, so a refused fold leaves the layer as it was and the
// caller simply keeps the norm.
template <typename Descriptor>
bool Fold(OptimizedLayer& conv, const OptimizedLayer& norm, bool depthwise)
{
    const auto& desc = static_cast<const Descriptor&>(*conv.m_Descriptor);
    const auto& normDesc = static_cast<const BatchNormalizationDescriptor&>(*norm.m_Descriptor);
    // The layouts must agree because the layout decides which output dimension the norm scales;
    // only when it is the convolution's channel dimension can the factor move into the weights.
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
    // A missing bias counts as zeros, which turns the formula below into beta - mean * scale. The
    // folded layer therefore needs a bias even if the original had none.
    std::vector<float> bias = desc.m_BiasEnabled ? FloatValues(*conv.m_Constants[1]) : std::vector<float>(channels, 0.0f);
    if (bias.size() != channels)
    {
        return false;
    }
    std::vector<float> scale(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        // With gamma 3, variance + eps 4, mean 3, beta 0.5 and a bias of 1, the scale is 3 / 2 =
        // 1.5 and the new bias is (1 - 3) * 1.5 + 0.5 = -2.5.
        scale[c] = gamma[c] / std::sqrt(variance[c] + normDesc.m_Eps);
        bias[c] = (bias[c] - mean[c]) * scale[c] + beta[c];
    }
    // Output channel: the first dimension of [O, H, W, I] / [O, I, H, W] weights, the last of depthwise
    // [1, H, W, I * M] weights.
    const size_t perChannel = weights.size() / channels;
    for (size_t i = 0; i < weights.size(); ++i)
    {
        // With 24 weights and 4 channels, perChannel is 6: weight 13 belongs to channel 13 / 6 = 2
        // in a plain convolution, but to channel 13 % 4 = 1 in a depthwise one, where channels are
        // interleaved.
        weights[i] *= scale[depthwise ? i % channels : i / perChannel];
    }
    auto folded = std::make_shared<Descriptor>(desc);
    folded->m_BiasEnabled = true;
    TensorInfo biasInfo(TensorShape({static_cast<unsigned int>(channels)}), DataType::Float32);
    // The right-hand side is built in full before the assignment, so the old weights' description
    // can still be read here.
    conv.m_Constants = {FloatConstant(conv.m_Constants[0]->m_Info, weights), FloatConstant(biasInfo, bias)};
    conv.m_Descriptor = folded;
    conv.m_Name += "+" + norm.m_Name;
    conv.m_OutputInfos = norm.m_OutputInfos;
    return true;
}

// The batch norm as one multiply and one add per channel: (b - mean) * scale + beta equals b *
// scale + shift. Keeping the shift apart lets it serve as a whole bias when the layer has none.
struct NormScale
{
    std::vector<float> m_Scale;
    std::vector<float> m_Shift; ///< beta - mean * scale: the folded bias of a layer without one
};

NormScale ScaleOf(const OptimizedLayer& norm)
{
    const auto& desc = static_cast<const BatchNormalizationDescriptor&>(*norm.m_Descriptor);
    const std::vector<float> mean = FloatValues(*norm.m_Constants[0]);
    const std::vector<float> variance = FloatValues(*norm.m_Constants[1]);
    const std::vector<float> beta = FloatValues(*norm.m_Constants[2]);
    const std::vector<float> gamma = FloatValues(*norm.m_Constants[3]);
    NormScale result{std::vector<float>(mean.size()), std::vector<float>(mean.size())};
    for (size_t c = 0; c < mean.size(); ++c)
    {
        result.m_Scale[c] = gamma[c] / std::sqrt(variance[c] + desc.m_Eps);
        result.m_Shift[c] = beta[c] - mean[c] * result.m_Scale[c];
    }
    return result;
}

/// A fully connected layer whose weights (and bias) come from Constant layers that it alone reads, with [N, C]
/// output: its constants are rewritten in place. Without a bias, `addedBias` receives the one to add.
bool FoldIntoFullyConnected(std::vector<OptimizedLayer>& layers, size_t fcIndex, const OptimizedLayer& norm,
                            const std::vector<std::vector<std::vector<std::pair<size_t, unsigned int>>>>& readers,
                            std::vector<float>& addedBias)
{
    // As in Fold, nothing is written until all checks have passed. The references and pointers
    // into the list stay valid because no layer is inserted or erased during this call.
    OptimizedLayer& fc = layers[fcIndex];
    const auto& desc = static_cast<const FullyConnectedDescriptor&>(*fc.m_Descriptor);
    if (fc.m_OutputInfos[0].GetShape().GetNumDimensions() != 2 || !AllFloat(norm.m_Constants))
    {
        return false;
    }
    // Yields the Constant layer feeding a slot, or null if the slot is absent or the producer is
    // not a Constant, is not Float32 or has another reader. A shared constant must be refused,
    // since scaling it in place would change the other reader's result too. The type test comes
    // first so that m_Constants is only looked at on Constant layers.
    const auto constantInput = [&](size_t slot) -> OptimizedLayer* {
        if (slot >= fc.m_Inputs.size())
        {
            return nullptr;
        }
        const OptimizedLayer::Source source = fc.m_Inputs[slot];
        OptimizedLayer& producer = layers[source.m_Layer];
        const bool owned = producer.m_Type == LayerType::Constant && readers[source.m_Layer][0].size() == 1 &&
                           producer.m_Constants.at(0)->m_Info.GetDataType() == DataType::Float32;
        return owned ? &producer : nullptr;
    };
    OptimizedLayer* weightLayer = constantInput(1);
    OptimizedLayer* biasLayer = desc.m_BiasEnabled ? constantInput(2) : nullptr;
    if (weightLayer == nullptr || (desc.m_BiasEnabled && biasLayer == nullptr))
    {
        return false;
    }
    const NormScale norms = ScaleOf(norm);
    const size_t outputs = norms.m_Scale.size();
    std::vector<float> weights = FloatValues(*weightLayer->m_Constants[0]);
    std::vector<float> bias = biasLayer != nullptr ? FloatValues(*biasLayer->m_Constants[0]) : std::vector<float>();
    if (outputs == 0 || weights.size() % outputs != 0 || (biasLayer != nullptr && bias.size() != outputs))
    {
        return false;
    }
    // [outputs, inputs] when transposed, else [inputs, outputs].
    const size_t inputs = weights.size() / outputs;
    for (size_t i = 0; i < weights.size(); ++i)
    {
        // With 6 weights and 2 outputs, inputs is 3: weight 4 belongs to output 4 / 3 = 1 when
        // transposed, and to output 4 % 2 = 0 otherwise.
        weights[i] *= norms.m_Scale[desc.m_TransposeWeightMatrix ? i / inputs : i % outputs];
    }
    weightLayer->m_Constants = {FloatConstant(weightLayer->m_Constants[0]->m_Info, weights)};
    if (biasLayer != nullptr)
    {
        for (size_t c = 0; c < outputs; ++c)
        {
            bias[c] = bias[c] * norms.m_Scale[c] + norms.m_Shift[c];
        }
        biasLayer->m_Constants = {FloatConstant(biasLayer->m_Constants[0]->m_Info, bias)};
    }
    else
    {
        addedBias = norms.m_Shift;
    }
    fc.m_Name += "+" + norm.m_Name;
    fc.m_OutputInfos = norm.m_OutputInfos;
    return true;
}

/// Gives a fully connected layer the bias a folded batch norm left it: a Constant layer placed first in the run
/// order (it reads nothing), every source renumbered.
void AddBias(std::vector<OptimizedLayer>& layers, LayerGuid fcGuid, const std::vector<float>& bias)
{
    // Must run before the new source {0, 0} is appended, or that one would be shifted as well.
    // Biases added by earlier calls are shifted correctly too: the first constant moves from index
    // 0 to 1 when a second is put in front.
    for (OptimizedLayer& layer : layers)
    {
        for (OptimizedLayer::Source& source : layer.m_Inputs)
        {
            ++source.m_Layer;
        }
    }
    auto fc = std::find_if(layers.begin(), layers.end(), [fcGuid](const OptimizedLayer& l) { return l.m_Guid == fcGuid; });
    OptimizedLayer constant;
    constant.m_Type = LayerType::Constant;
    constant.m_Name = fc->m_Name + ":bias";
    constant.m_Guid = NewGuid();
    constant.m_Descriptor = std::make_shared<NullDescriptor>();
    TensorInfo info(TensorShape({static_cast<unsigned int>(bias.size())}), DataType::Float32, 0.0f, 0, true);
    constant.m_Constants = {FloatConstant(info, bias)};
    constant.m_OutputInfos = {info};
    constant.m_Backend = fc->m_Backend;
    constant.m_KernelBackend = fc->m_KernelBackend;
    // The descriptor is copied and the copy changed, so any other holder of the old one still sees
    // it without a bias.
    auto desc = std::make_shared<FullyConnectedDescriptor>(static_cast<const FullyConnectedDescriptor&>(*fc->m_Descriptor));
    desc->m_BiasEnabled = true;
    fc->m_Descriptor = desc;
    fc->m_Inputs.push_back({0, 0});
    fc->m_InputInfos.push_back(info);
    // Comes last because inserting into the vector invalidates the iterator fc.
    layers.insert(layers.begin(), std::move(constant));
}

} // namespace

// Works in three stages: fold each eligible norm into its producer while all indices stand still,
// apply the collected removals, then insert the bias layers. The reader table is built once and
// indexed by the original positions, so layers must not move during the loop.
void FoldBatchNormalizations(std::vector<OptimizedLayer>& layers)
{
    const auto readers = FindReaders(layers);
    LayerRemovals removals(layers.size());
    std::vector<std::pair<LayerGuid, std::vector<float>>> addedBiases;
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& norm = layers[i];
        if (norm.m_Type != LayerType::BatchNormalization || !IsFloatOnCpuAcc(norm))
        {
            continue;
        }
        const OptimizedLayer::Source source = norm.m_Inputs.at(0);
        OptimizedLayer& conv = layers[source.m_Layer];
        // A second reader would still need the values before normalization, and a fused activation
        // sits between the convolution and the norm, so the scale can't be moved through it into
        // the weights.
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
        else if (conv.m_Type == LayerType::FullyConnected)
        {
            std::vector<float> bias;
            folded = FoldIntoFullyConnected(layers, source.m_Layer, norm, readers, bias);
            // An empty vector means the layer had its own bias constant, which has already been
            // rewritten in place.
            if (folded && !bias.empty())
            {
                // The guid is stored rather than the index because each AddBias call shifts every
                // layer by one.
                addedBiases.emplace_back(conv.m_Guid, std::move(bias));
            }
        }
        if (folded)
        {
            // Reached only after a successful fold: the norm's source now delivers the normalized
            // tensor, so it can stand in for the norm's output.
            removals.Remove(i, source);
        }
    }
    removals.Apply(layers);
    for (const auto& added : addedBiases)
    {
        AddBias(layers, added.first, added.second);
    }
}

} // namespace norvi
