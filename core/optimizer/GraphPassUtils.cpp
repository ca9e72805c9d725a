//
// Helpers shared by the graph passes.
//
#include "GraphPasses.hpp"

namespace norvi
{

// An input slot is one entry, so a layer that reads the same output twice is listed twice.
// FuseAdditions depends on this: a list of size 1 means one single use, which rules out adding a
// tensor to itself.
std::vector<std::vector<std::vector<std::pair<size_t, unsigned int>>>>
FindReaders(const std::vector<OptimizedLayer>& layers)
{
    // Every layer's slot lists are sized in a sweep of their own before the second loop writes to
    // them by index.
    std::vector<std::vector<std::vector<std::pair<size_t, unsigned int>>>> readers(layers.size());
    for (size_t i = 0; i < layers.size(); ++i)
    {
        readers[i].resize(layers[i].m_OutputInfos.size());
    }
    for (size_t i = 0; i < layers.size(); ++i)
    {
        for (unsigned int s = 0; s < layers[i].m_Inputs.size(); ++s)
        {
            const OptimizedLayer::Source& source = layers[i].m_Inputs[s];
            readers[source.m_Layer][source.m_Slot].emplace_back(i, s);
        }
    }
    return readers;
}

bool IsFloatOnCpuAcc(const OptimizedLayer& layer)
{
    // The assigned backend counts here, not m_KernelBackend, so a layer whose kernel comes from a
    // fallback still passes.
    if (layer.m_Backend != BackendId("CpuAcc"))
    {
        return false;
    }
    for (const auto* infos : {&layer.m_InputInfos, &layer.m_OutputInfos})
    {
        for (const TensorInfo& info : *infos)
        {
            if (info.GetDataType() != DataType::Float32)
            {
                return false;
            }
        }
    }
    return true;
}

void RemoveLayers(std::vector<OptimizedLayer>& layers, const std::vector<bool>& removed,
                  const std::vector<OptimizedLayer::Source>& replacement)
{
    // With removed = {no, yes, no} the new indices are 0, 1, 1. The entry of a removed layer is
    // never used, because the loop below first moves each source on to a kept layer.
    std::vector<size_t> newIndex(layers.size(), 0);
    size_t kept = 0;
    for (size_t i = 0; i < layers.size(); ++i)
    {
        newIndex[i] = kept;
        kept += removed[i] ? 0 : 1;
    }
    std::vector<OptimizedLayer> result;
    result.reserve(kept);
    for (size_t i = 0; i < layers.size(); ++i)
    {
        if (removed[i])
        {
            continue;
        }
        OptimizedLayer layer = std::move(layers[i]);
        for (OptimizedLayer::Source& source : layer.m_Inputs)
        {
            // A replacement may itself have been removed (a chain of folded layers): follow it to the end.
            while (removed[source.m_Layer])
            {
                // The slot is replaced together with the layer. The replacements must lead to a
                // kept layer, or this loop would not end.
                source = replacement[source.m_Layer];
            }
            source.m_Layer = newIndex[source.m_Layer];
        }
        result.push_back(std::move(layer));
    }
    layers = std::move(result);
}

} // namespace norvi
