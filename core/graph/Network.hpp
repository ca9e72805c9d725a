//
// The network behind INetwork: it owns its layers in the order they were added.
//
#pragma once

#include "Layer.hpp"

#include <norvi/INetwork.hpp>

#include <memory>
#include <vector>

namespace norvi
{

class NetworkImpl
{
public:
    explicit NetworkImpl(const NetworkOptions& options);

    /// Adds a layer of the kind with a copy of the descriptor and the given constants (already copied).
    template <typename Descriptor>
    Layer* AddLayer(LayerType type, const Descriptor& descriptor, const char* name,
                    std::vector<ConstantDataPtr> constants = {}, LayerBindingId bindingId = 0)
    {
        return Emplace(type, std::make_shared<Descriptor>(descriptor), name, std::move(constants), bindingId);
    }

    const std::vector<std::unique_ptr<Layer>>& GetLayers() const { return m_Layers; }

    /// Every layer once, producers before their consumers; layers with unconnected inputs count as sources.
    /// Layers caught in a cycle follow at the end in the order they were added. No recursion.
    std::vector<const Layer*> TopologicalOrder(bool* hasCycle = nullptr) const;

    /// Whether the network was created asking the core to infer missing output descriptions.
    bool InfersShapes() const { return m_InferShapes; }

    LayerGuid GetGuid() const { return m_Guid; }

    Status PrintGraph() const;

private:
    Layer* Emplace(LayerType type, std::shared_ptr<const BaseDescriptor> descriptor, const char* name,
                   std::vector<ConstantDataPtr> constants, LayerBindingId bindingId);

    std::vector<std::unique_ptr<Layer>> m_Layers;
    bool m_InferShapes = false;
    LayerGuid m_Guid;
};

} // namespace norvi
