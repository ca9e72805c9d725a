//
// Runs regions of float NCHW layers on CpuAcc in NHWC. XNNPACK's convolutions and pooling are NHWC only, so an
// NCHW layer otherwise transposes its input and output on every run (a MobileNetV2-like network from an ONNX
// file ran 15-25x slower than its NHWC twin). Here each region pays one Permute per tensor that enters or
// leaves it, and its convolution weights are rearranged once.
//
#include "GraphPasses.hpp"

#include <norvi/utils/Permute.hpp>

#include <map>
#include <numeric>

namespace norvi
{

namespace
{

// Permute convention: entry k is the destination of source dimension k.
const PermutationVector& ToNhwc()
{
    static const PermutationVector mappings({0, 3, 1, 2});
    return mappings;
}

const PermutationVector& ToNchw()
{
    static const PermutationVector mappings({0, 2, 3, 1});
    return mappings;
}

bool AllRank4(const std::vector<TensorInfo>& infos)
{
    for (const TensorInfo& info : infos)
    {
        if (info.GetShape().GetNumDimensions() != 4)
        {
            return false;
        }
    }
    return true;
}

template <typename Descriptor>
bool IsNchw(const OptimizedLayer& layer)
{
    return static_cast<const Descriptor&>(*layer.m_Descriptor).m_DataLayout == DataLayout::NCHW;
}

enum class Role
{
    None,   ///< stays as it is
    Member, ///< may run in NHWC as part of a region
    Anchor  ///< a member that gains from NHWC: a region without one is left alone
};

Role RoleOf(const OptimizedLayer& layer)
{
    if (!IsFloatOnCpuAcc(layer) || layer.m_OutputInfos.size() != 1 || !AllRank4(layer.m_InputInfos) ||
        !AllRank4(layer.m_OutputInfos))
    {
        return Role::None;
    }
    switch (layer.m_Type)
    {
        case LayerType::Convolution2d:
            return IsNchw<Convolution2dDescriptor>(layer) && layer.m_Constants[0]->m_Info.GetDataType() == DataType::Float32
                       ? Role::Anchor
                       : Role::None;
        case LayerType::DepthwiseConvolution2d:
            return IsNchw<DepthwiseConvolution2dDescriptor>(layer) ? Role::Anchor : Role::None;
        case LayerType::Pooling2d: return IsNchw<Pooling2dDescriptor>(layer) ? Role::Anchor : Role::None;
        case LayerType::BatchNormalization:
            return IsNchw<BatchNormalizationDescriptor>(layer) ? Role::Member : Role::None;
        case LayerType::Resize: return IsNchw<ResizeDescriptor>(layer) ? Role::Member : Role::None;
        case LayerType::Activation:
        case LayerType::Addition:
        case LayerType::Subtraction:
        case LayerType::Multiplication:
        case LayerType::Division:
        case LayerType::Maximum:
        case LayerType::Minimum:
            // Elementwise: every operand is rank 4, so broadcasting permutes along with the shapes.
            return Role::Member;
        default: return Role::None;
    }
}

template <typename Descriptor>
void SetNhwc(OptimizedLayer& layer)
{
    auto desc = std::make_shared<Descriptor>(static_cast<const Descriptor&>(*layer.m_Descriptor));
    desc->m_DataLayout = DataLayout::NHWC;
    layer.m_Descriptor = desc;
}

ConstantDataPtr PermutedConstant(const ConstantData& data, const PermutationVector& mappings)
{
    const TensorInfo info = norviUtils::Permuted(data.m_Info, mappings);
    std::vector<uint8_t> bytes(data.GetNumBytes());
    norviUtils::Permute(info.GetShape(), mappings, data.GetData(), bytes.data(),
                        GetDataTypeSize(info.GetDataType()));
    return CopyConstant(ConstTensor(info, bytes.data()), "rearranged");
}

/// The layer's descriptor, weights and tensor descriptions in NHWC.
void MakeNhwc(OptimizedLayer& layer)
{
    switch (layer.m_Type)
    {
        case LayerType::Convolution2d:
            SetNhwc<Convolution2dDescriptor>(layer);
            // [O, I, H, W] -> [O, H, W, I]: the same move as the data's.
            layer.m_Constants[0] = PermutedConstant(*layer.m_Constants[0], ToNhwc());
            break;
        case LayerType::DepthwiseConvolution2d:
            // Depthwise weights are [1, H, W, I * M] in either layout.
            SetNhwc<DepthwiseConvolution2dDescriptor>(layer);
            break;
        case LayerType::Pooling2d: SetNhwc<Pooling2dDescriptor>(layer); break;
        case LayerType::BatchNormalization: SetNhwc<BatchNormalizationDescriptor>(layer); break;
        case LayerType::Resize: SetNhwc<ResizeDescriptor>(layer); break;
        default: break;
    }
    for (auto* infos : {&layer.m_InputInfos, &layer.m_OutputInfos})
    {
        for (TensorInfo& info : *infos)
        {
            info = norviUtils::Permuted(info, ToNhwc());
        }
    }
}

size_t FindRoot(std::vector<size_t>& parent, size_t i)
{
    while (parent[i] != i)
    {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

/// Which layers run in NHWC: members joined by the tensors between them, in regions that hold an anchor.
std::vector<bool> ChooseRegions(const std::vector<OptimizedLayer>& layers)
{
    const size_t count = layers.size();
    std::vector<Role> roles(count);
    std::vector<size_t> parent(count);
    std::iota(parent.begin(), parent.end(), size_t{0});
    for (size_t i = 0; i < count; ++i)
    {
        roles[i] = RoleOf(layers[i]);
        if (roles[i] == Role::None)
        {
            continue;
        }
        for (const OptimizedLayer::Source& source : layers[i].m_Inputs)
        {
            if (roles[source.m_Layer] != Role::None)
            {
                parent[FindRoot(parent, source.m_Layer)] = FindRoot(parent, i);
            }
        }
    }
    std::vector<bool> anchored(count, false);
    for (size_t i = 0; i < count; ++i)
    {
        if (roles[i] == Role::Anchor)
        {
            anchored[FindRoot(parent, i)] = true;
        }
    }
    std::vector<bool> converted(count, false);
    for (size_t i = 0; i < count; ++i)
    {
        converted[i] = roles[i] != Role::None && anchored[FindRoot(parent, i)];
    }
    return converted;
}

OptimizedLayer MakePermute(const OptimizedLayer& producer, unsigned int slot, size_t producerIndex,
                           const TensorInfo& from, const PermutationVector& mappings, const char* suffix)
{
    OptimizedLayer permute;
    permute.m_Type = LayerType::Permute;
    permute.m_Name = producer.m_Name + suffix;
    permute.m_Guid = NewGuid();
    permute.m_Descriptor = std::make_shared<PermuteDescriptor>(mappings);
    permute.m_Inputs = {{producerIndex, slot}};
    permute.m_InputInfos = {from};
    permute.m_OutputInfos = {norviUtils::Permuted(from, mappings)};
    permute.m_Backend = BackendId("CpuAcc");
    permute.m_KernelBackend = BackendId("CpuAcc");
    return permute;
}

} // namespace

void ConvertNchwRegionsToNhwc(std::vector<OptimizedLayer>& layers)
{
    const std::vector<bool> converted = ChooseRegions(layers);
    if (std::none_of(converted.begin(), converted.end(), [](bool c) { return c; }))
    {
        return;
    }
    std::vector<OptimizedLayer> result;
    result.reserve(layers.size());
    std::vector<size_t> newIndex(layers.size(), 0);
    // The other-layout form of a tensor (old producer, slot), made once where its first reader needs it.
    std::map<std::pair<size_t, unsigned int>, size_t> otherLayout;
    for (size_t i = 0; i < layers.size(); ++i)
    {
        OptimizedLayer layer = std::move(layers[i]);
        for (size_t s = 0; s < layer.m_Inputs.size(); ++s)
        {
            const OptimizedLayer::Source source = layer.m_Inputs[s];
            layer.m_Inputs[s].m_Layer = newIndex[source.m_Layer];
            if (converted[i] == converted[source.m_Layer])
            {
                continue;
            }
            const auto key = std::make_pair(source.m_Layer, source.m_Slot);
            auto found = otherLayout.find(key);
            if (found == otherLayout.end())
            {
                const OptimizedLayer& producer = result[newIndex[source.m_Layer]];
                const TensorInfo& from = producer.m_OutputInfos[source.m_Slot];
                OptimizedLayer made;
                if (converted[i] && producer.m_Type == LayerType::Constant)
                {
                    // A constant operand is rearranged once instead of on every run.
                    made = producer;
                    made.m_Name += ":nhwc";
                    made.m_Guid = NewGuid();
                    made.m_Constants = {PermutedConstant(*producer.m_Constants.at(0), ToNhwc())};
                    made.m_OutputInfos = {norviUtils::Permuted(from, ToNhwc())};
                }
                else
                {
                    made = MakePermute(producer, source.m_Slot, newIndex[source.m_Layer], from,
                                       converted[i] ? ToNhwc() : ToNchw(), converted[i] ? ":nhwc" : ":nchw");
                }
                found = otherLayout.emplace(key, result.size()).first;
                result.push_back(std::move(made));
            }
            layer.m_Inputs[s] = {found->second, 0};
        }
        if (converted[i])
        {
            MakeNhwc(layer);
        }
        newIndex[i] = result.size();
        result.push_back(std::move(layer));
    }
    layers = std::move(result);
}

} // namespace norvi
