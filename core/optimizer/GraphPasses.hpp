//
// The graph passes that Optimize runs on the assigned layers, in this order: batch-norm folding, NCHW to NHWC
// conversion, addition fusion, activation fusion. Each rewrites the run order in place and leaves it a valid topological order;
// results stay those of the unpassed network up to float rounding.
//
#pragma once

#include "OptimizedNetwork.hpp"

#include <vector>

namespace norvi
{

/// A BatchNormalization after a float Convolution2d or DepthwiseConvolution2d on CpuAcc (with no other reader)
/// is folded into its weights and bias.
void FoldBatchNormalizations(std::vector<OptimizedLayer>& layers);

/// Regions of float NCHW layers on CpuAcc that hold a convolution, depthwise convolution or pooling layer (with
/// the batch norm, resize, activation and elementwise layers between them) run in NHWC: descriptors and
/// convolution weights are rearranged once, and a Permute is placed at each region boundary.
void ConvertNchwRegionsToNhwc(std::vector<OptimizedLayer>& layers);

/// An Addition of two tensors of its own shape, one of them made by a float Convolution2d on CpuAcc that nothing
/// else reads, becomes that convolution's last step (a residual connection: one pass over the tensor fewer).
void FuseAdditions(std::vector<OptimizedLayer>& layers);

/// An Activation (ReLu, or BoundedReLu with lower bound <= upper) on CpuAcc after a float Convolution2d,
/// DepthwiseConvolution2d, FullyConnected, TransposeConvolution2d, Addition or Multiplication on CpuAcc with no
/// other reader becomes that layer's output range. A quantized one of one quantization in and out after a
/// quantized Convolution2d or DepthwiseConvolution2d run by CpuAcc's kernel becomes its output stage's clamp.
void FuseActivations(std::vector<OptimizedLayer>& layers);

// ---- helpers shared by the passes ----

/// Per layer and output slot, the (layer, input slot) pairs that read it.
std::vector<std::vector<std::vector<std::pair<size_t, unsigned int>>>>
FindReaders(const std::vector<OptimizedLayer>& layers);

/// True for a layer on CpuAcc whose inputs and outputs are all Float32.
bool IsFloatOnCpuAcc(const OptimizedLayer& layer);

/// Removes every layer with removed[i] set; readers of its output slot 0 read `replacement[i]` instead (a source
/// in the old numbering that is not removed). Renumbers the sources of the remaining layers.
void RemoveLayers(std::vector<OptimizedLayer>& layers, const std::vector<bool>& removed,
                  const std::vector<OptimizedLayer::Source>& replacement);

/// The layers a pass takes out of the run order, each with the source that its readers read instead.
class LayerRemovals
{
public:
    explicit LayerRemovals(size_t layerCount)
        : m_Removed(layerCount, false), m_Replacement(layerCount, OptimizedLayer::Source{0, 0})
    {}

    /// Layer i goes; readers of its output slot 0 read source instead.
    void Remove(size_t i, OptimizedLayer::Source source)
    {
        m_Removed[i] = true;
        m_Replacement[i] = source;
        m_Any = true;
    }

    bool IsRemoved(size_t i) const { return m_Removed[i]; }

    /// Takes the removed layers out (RemoveLayers); the run order stays as it is when none was removed.
    void Apply(std::vector<OptimizedLayer>& layers) const
    {
        if (m_Any)
        {
            RemoveLayers(layers, m_Removed, m_Replacement);
        }
    }

private:
    std::vector<bool> m_Removed;
    std::vector<OptimizedLayer::Source> m_Replacement;
    bool m_Any = false;
};

} // namespace norvi
