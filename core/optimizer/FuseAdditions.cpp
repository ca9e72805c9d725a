//
// Folds the Addition of a residual connection into the convolution that makes one of its operands: the
// convolution adds the other operand as it stores its output, which saves reading and writing the whole tensor
// once more (ten times per MobileNetV2-like network).
//
#include "GraphPasses.hpp"

namespace norvi
{

namespace
{

bool SameShape(const TensorInfo& a, const TensorInfo& b)
{
    return a.GetShape() == b.GetShape();
}

} // namespace

void FuseAdditions(std::vector<OptimizedLayer>& layers)
{
    const auto readers = FindReaders(layers);
    LayerRemovals removals(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& add = layers[i];
        if (add.m_Type != LayerType::Addition || !IsFloatOnCpuAcc(add) || add.m_Inputs.size() != 2 ||
            !SameShape(add.m_InputInfos[0], add.m_OutputInfos[0]) || !SameShape(add.m_InputInfos[1], add.m_OutputInfos[0]))
        {
            continue;
        }
        for (unsigned int s = 0; s < 2; ++s)
        {
            const OptimizedLayer::Source source = add.m_Inputs[s];
            const OptimizedLayer::Source other = add.m_Inputs[1 - s];
            OptimizedLayer& conv = layers[source.m_Layer];
            // The other operand must exist when the convolution runs: made before it in the run order. It may be
            // a sum folded here already (back-to-back residual blocks: 4 of the 10 in a MobileNetV2-like network):
            // its convolution comes earlier still, and RemoveLayers points the input at it.
            if (conv.m_Type != LayerType::Convolution2d || !IsFloatOnCpuAcc(conv) || conv.m_FusedActivation ||
                conv.m_FusedAddition || readers[source.m_Layer][source.m_Slot].size() != 1 ||
                other.m_Layer >= source.m_Layer)
            {
                continue;
            }
            conv.m_Inputs.push_back(other);
            conv.m_InputInfos.push_back(add.m_InputInfos[1 - s]);
            conv.m_FusedAddition = true;
            conv.m_Name += "+" + add.m_Name;
            conv.m_OutputInfos = add.m_OutputInfos;
            removals.Remove(i, source);
            break;
        }
    }
    removals.Apply(layers);
}

} // namespace norvi
