//
// A validated network with every layer assigned to a backend, in the order it runs, independent of the
// network it came from.
//
#pragma once

#include "backends/WorkloadData.hpp"
#include "graph/Layer.hpp"

#include <norvi/INetwork.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norvi
{

struct OptimizedLayer
{
    /// Where an input comes from: a layer (index into the run order) and its output slot.
    struct Source
    {
        size_t m_Layer;
        unsigned int m_Slot;
    };

    LayerType m_Type = LayerType::Input;
    std::string m_Name;
    LayerGuid m_Guid = 0;
    LayerBindingId m_BindingId = 0;
    std::shared_ptr<const BaseDescriptor> m_Descriptor;
    std::vector<ConstantDataPtr> m_Constants;
    std::vector<Source> m_Inputs;
    std::vector<TensorInfo> m_InputInfos;
    std::vector<TensorInfo> m_OutputInfos;
    /// The backend the layer was assigned to, and the backend whose kernel runs it (the assigned backend's
    /// kernel backend, or that one's fallback when its own kernel does not take the layer).
    BackendId m_Backend;
    BackendId m_KernelBackend;
    /// Bytes past the end of each of its input and output buffers that the kernel may read.
    size_t m_ReadPastEnd = 0;
    /// An activation that the graph passes folded into this layer: its kernel applies it to the output. Null:
    /// none. The layer's name then joins the names of the layers it covers ("conv1+conv1_relu6").
    std::shared_ptr<const ActivationDescriptor> m_FusedActivation;
    /// An Addition folded into the layer: its last input (past the kind's own) is added to the output, before the
    /// fused activation.
    bool m_FusedAddition = false;
};

/// What a kernel is told of the layer: kind, name, descriptor, constants, slot descriptions (without the addend
/// of a fused addition) and fused activation. Valid while the layer lives.
WorkloadInfo DescribeWorkload(const OptimizedLayer& layer);

class OptimizedNetworkImpl
{
public:
    OptimizedNetworkImpl(std::vector<OptimizedLayer> layers, const OptimizerOptions& options)
        : m_Layers(std::move(layers)), m_Options(options), m_Guid(NewGuid())
    {}

    const std::vector<OptimizedLayer>& GetLayers() const { return m_Layers; }
    const OptimizerOptions& GetOptions() const { return m_Options; }
    LayerGuid GetGuid() const { return m_Guid; }

private:
    std::vector<OptimizedLayer> m_Layers;
    OptimizerOptions m_Options;
    LayerGuid m_Guid;
};

} // namespace norvi
