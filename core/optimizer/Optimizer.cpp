//
// Optimize: validates the whole network, then assigns every layer to the first preferred backend that can run it.
//
#include "GraphPasses.hpp"
#include "OptimizedNetwork.hpp"

#include "backends/IBackendInternal.hpp"
#include "backends/WorkloadData.hpp"
#include "graph/LayerKinds.hpp"
#include "graph/Network.hpp"

#include <norvi/BackendRegistry.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace norvi
{

namespace
{

class Problems
{
public:
    explicit Problems(Optional<std::vector<std::string>&> messages) : m_Messages(messages) {}

    void Add(const std::string& sentence)
    {
        m_Failed = true;
        NORVI_LOG(Warning) << sentence;
        if (m_Messages.has_value())
        {
            m_Messages.value().push_back(sentence);
        }
    }

    bool Failed() const { return m_Failed; }

private:
    Optional<std::vector<std::string>&> m_Messages;
    bool m_Failed = false;
};

std::string Sentence(std::string text)
{
    if (!text.empty() && text.back() != '.')
    {
        text += '.';
    }
    return text;
}

std::string JoinIds(const std::vector<BackendId>& ids)
{
    std::string text;
    for (const BackendId& id : ids)
    {
        text += (text.empty() ? "" : ", ") + id.Get();
    }
    return "[" + text + "]";
}

/// Fills the unspecified dimensions of a described shape from the inferred one; false when a specified dimension
/// or the rank disagrees.
bool FillUnspecified(const TensorShape& described, const TensorShape& inferred, TensorShape& result)
{
    if (described.GetDimensionality() == Dimensionality::NotSpecified)
    {
        result = inferred;
        return true;
    }
    if (inferred.GetNumDimensions() != described.GetNumDimensions() ||
        inferred.GetDimensionality() != Dimensionality::Specified)
    {
        return false;
    }
    for (unsigned int i = 0; i < described.GetNumDimensions(); ++i)
    {
        if (described.GetDimensionSpecificity(i) && described[i] != inferred[i])
        {
            return false;
        }
    }
    result = inferred;
    return true;
}

bool IsFullyKnown(const TensorShape& shape)
{
    return shape.GetDimensionality() != Dimensionality::NotSpecified && shape.AreAllDimensionsSpecified();
}

struct Candidate
{
    BackendId m_Backend;
    BackendId m_KernelBackend;
};

/// The layers the runtime serves itself: nothing to ask of a kernel.
bool RunsWithoutKernel(LayerType type)
{
    return type == LayerType::Input || type == LayerType::Output || type == LayerType::Constant;
}

} // namespace

IOptimizedNetworkPtr Optimize(const INetwork& inNetwork, const std::vector<BackendId>& backendPreferences,
                              const IDeviceSpec& deviceSpec, const OptimizerOptions& options,
                              Optional<std::vector<std::string>&> messages)
{
    const auto none = [] { return IOptimizedNetworkPtr(nullptr, &IOptimizedNetwork::Destroy); };
    Problems problems(messages);
    const NetworkImpl& network = inNetwork.GetImpl();
    const bool inferMissing = network.InfersShapes() || options.m_ShapeInferenceMethod == 1;

    bool cycle = false;
    const std::vector<const Layer*> order = network.TopologicalOrder(&cycle);
    std::unordered_map<const Layer*, size_t> position;
    for (size_t i = 0; i < order.size(); ++i)
    {
        position[order[i]] = i;
    }

    std::vector<std::vector<TensorInfo>> outputInfos(order.size());
    std::vector<std::vector<bool>> outputKnown(order.size());
    std::vector<OptimizedLayer> layers(order.size());

    size_t firstInCycle = order.size();
    if (cycle)
    {
        // The layers after the last one Kahn's algorithm placed are those caught in the cycle.
        for (size_t i = 0; i < order.size(); ++i)
        {
            for (unsigned int s = 0; s < order[i]->GetNumInputSlots() && firstInCycle == order.size(); ++s)
            {
                const OutputSlot* source = order[i]->GetInput(s).GetConnectedOutputSlot();
                if (source != nullptr && position.at(&source->GetOwningLayer()) >= i)
                {
                    firstInCycle = i;
                }
            }
        }
        problems.Add(Sentence(fmt::format("{}: the layer is part of a cycle",
                                          order[std::min(firstInCycle, order.size() - 1)]->Describe())));
    }

    // ---- validation, producers first ----
    for (size_t index = 0; index < order.size() && !cycle; ++index)
    {
        const Layer& layer = *order[index];
        const LayerKind& kind = layer.GetKind();
        OptimizedLayer& result = layers[index];
        outputInfos[index].resize(layer.GetNumOutputSlots());
        outputKnown[index].assign(layer.GetNumOutputSlots(), false);

        bool inputsKnown = true;
        for (unsigned int s = 0; s < layer.GetNumInputSlots(); ++s)
        {
            const OutputSlot* source = layer.GetInput(s).GetConnectedOutputSlot();
            if (source == nullptr)
            {
                problems.Add(Sentence(fmt::format("{}: input slot {} is not connected", layer.Describe(), s)));
                inputsKnown = false;
                continue;
            }
            const size_t from = position.at(&source->GetOwningLayer());
            const unsigned int slot = source->GetIndexOnOwningLayer();
            result.m_Inputs.push_back({from, slot});
            if (!outputKnown[from][slot])
            {
                inputsKnown = false; // reported where it went wrong
                continue;
            }
            result.m_InputInfos.push_back(outputInfos[from][slot]);
        }

        if (layer.GetType() == LayerType::StandIn)
        {
            problems.Add(Sentence(fmt::format("{}: a StandIn layer holds the place of an operator that was not "
                                              "translated; it can never run",
                                              layer.Describe())));
            continue;
        }
        for (const ConstantDataPtr& constant : layer.GetConstants())
        {
            if (constant->m_Info.GetDataType() == DataType::BFloat16)
            {
                problems.Add(Sentence(fmt::format("{}: it has a BFloat16 constant; BFloat16 tensors are not "
                                                  "supported",
                                                  layer.Describe())));
                inputsKnown = false;
            }
        }
        if (!inputsKnown)
        {
            continue;
        }

        std::vector<TensorShape> inputShapes;
        for (const TensorInfo& info : result.m_InputInfos)
        {
            inputShapes.push_back(info.GetShape());
        }
        std::vector<TensorShape> inferred;
        try
        {
            inferred = layer.InferOutputShapes(inputShapes);
        }
        catch (const InvalidArgumentException& e)
        {
            problems.Add(Sentence(e.what()));
            continue;
        }

        for (unsigned int o = 0; o < layer.GetNumOutputSlots(); ++o)
        {
            const OutputSlot& slot = layer.GetOutput(o);
            const TensorShape& shape = inferred.at(o);
            const bool dataDependent = shape.GetDimensionality() == Dimensionality::NotSpecified;
            TensorInfo info;
            if (!slot.IsTensorInfoSet())
            {
                if (!inferMissing || dataDependent)
                {
                    problems.Add(
                        Sentence(fmt::format("{}: output slot {} has no tensor description", layer.Describe(), o)));
                    continue;
                }
                if (kind.m_OutputType == nullptr && !result.m_InputInfos.empty())
                {
                    info = result.m_InputInfos[0];
                    info.SetConstant(false);
                }
                else if (layer.GetType() == LayerType::Constant)
                {
                    info = layer.GetConstants().at(0)->m_Info;
                }
                else
                {
                    info.SetDataType(kind.m_OutputType != nullptr
                                         ? kind.m_OutputType(layer, o, result.m_InputInfos)
                                         : DataType::Float32);
                }
                info.SetShape(shape);
            }
            else
            {
                info = slot.GetTensorInfo();
                const TensorShape& described = info.GetShape();
                if (dataDependent)
                {
                    if (!IsFullyKnown(described))
                    {
                        problems.Add(Sentence(fmt::format("{}: output slot {} has no complete shape ({})",
                                                          layer.Describe(), o, ShapeToString(described))));
                        continue;
                    }
                }
                else if (!IsFullyKnown(described))
                {
                    TensorShape filled;
                    if (!FillUnspecified(described, shape, filled))
                    {
                        problems.Add(Sentence(fmt::format("{}: output slot {} is described as {} but its inputs "
                                                          "give {}",
                                                          layer.Describe(), o, ShapeToString(described),
                                                          ShapeToString(shape))));
                        continue;
                    }
                    info.SetShape(filled);
                }
                else if (!ShapesMatch(described, shape) &&
                         !(kind.m_AcceptsFlattenedOutput &&
                           described.GetNumElements64() == shape.GetNumElements64()))
                {
                    problems.Add(Sentence(fmt::format("{}: output slot {} is described as {} but its inputs give {}",
                                                      layer.Describe(), o, ShapeToString(described),
                                                      ShapeToString(shape))));
                    continue;
                }
            }
            if (!IsFullyKnown(info.GetShape()))
            {
                problems.Add(Sentence(fmt::format("{}: output slot {} has no complete shape ({})", layer.Describe(), o,
                                                  ShapeToString(info.GetShape()))));
                continue;
            }
            if (layer.GetType() == LayerType::Constant &&
                GetDataTypeSize(info.GetDataType()) !=
                    GetDataTypeSize(layer.GetConstants().at(0)->m_Info.GetDataType()))
            {
                problems.Add(Sentence(fmt::format("{}: output slot {} is described as {} but its data is {}",
                                                  layer.Describe(), o, GetDataTypeName(info.GetDataType()),
                                                  GetDataTypeName(layer.GetConstants()[0]->m_Info.GetDataType()))));
                continue;
            }
            if (info.GetDataType() == DataType::BFloat16)
            {
                problems.Add(Sentence(fmt::format("{}: output slot {} is BFloat16; BFloat16 tensors are not "
                                                  "supported",
                                                  layer.Describe(), o)));
                continue;
            }
            if (GetDataTypeSize(info.GetDataType()) == 0)
            {
                problems.Add(Sentence(fmt::format("{}: output slot {} has an unknown element type {}",
                                                  layer.Describe(), o, static_cast<int>(info.GetDataType()))));
                continue;
            }
            try
            {
                (void)info.GetNumBytes();
            }
            catch (const InvalidArgumentException&)
            {
                problems.Add(Sentence(fmt::format("{}: output slot {} ({}) holds more than 4 GiB", layer.Describe(),
                                                  o, ShapeToString(info.GetShape()))));
                continue;
            }
            outputInfos[index][o] = info;
            outputKnown[index][o] = true;
        }
    }

    // Binding ids name one input or one output each.
    std::map<LayerBindingId, const Layer*> inputIds, outputIds;
    for (const Layer* layer : order)
    {
        auto* ids = layer->GetType() == LayerType::Input ? &inputIds
                                                         : (layer->GetType() == LayerType::Output ? &outputIds : nullptr);
        if (ids == nullptr)
        {
            continue;
        }
        auto inserted = ids->emplace(layer->GetBindingId(), layer);
        if (!inserted.second)
        {
            problems.Add(Sentence(fmt::format("{}: binding id {} is taken by {} already", layer->Describe(),
                                              layer->GetBindingId(), inserted.first->second->Describe())));
        }
    }
    if (problems.Failed())
    {
        return none();
    }

    // ---- backends ----
    std::vector<Candidate> candidates;
    const BackendIdSet& available = deviceSpec.GetSupportedBackends();
    for (const BackendId& id : backendPreferences)
    {
        const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const Candidate& c) { return c.m_Backend == id; });
        if (seen || !BackendRegistryInstance().IsBackendRegistered(id) || available.count(id) == 0)
        {
            continue; // unregistered ids are passed on by callers and skipped here
        }
        try
        {
            candidates.push_back({id, GetKernelBackendId(id)});
        }
        catch (const BackendUnavailableException& e)
        {
            NORVI_LOG(Warning) << "Backend " << id.Get() << " skipped: " << e.what();
        }
    }
    if (candidates.empty())
    {
        problems.Add(Sentence(fmt::format("None of the preferred backends {} is available; registered: {}",
                                          JoinIds(backendPreferences),
                                          BackendRegistryInstance().GetBackendIdsAsString())));
        return none();
    }

    for (size_t index = 0; index < order.size(); ++index)
    {
        const Layer& layer = *order[index];
        OptimizedLayer& result = layers[index];
        result.m_Type = layer.GetType();
        result.m_Name = layer.GetName();
        result.m_Guid = layer.GetGuid();
        result.m_BindingId = layer.GetBindingId();
        result.m_Descriptor = layer.GetDescriptorPtr();
        result.m_Constants = layer.GetConstants();
        result.m_OutputInfos = outputInfos[index];

        if (RunsWithoutKernel(layer.GetType()))
        {
            result.m_Backend = candidates.front().m_Backend;
            result.m_KernelBackend = candidates.front().m_KernelBackend;
            continue;
        }

        WorkloadInfo info;
        info.m_Type = layer.GetType();
        info.m_Name = layer.GetName();
        info.m_Descriptor = &layer.GetParameters();
        info.m_Constants = layer.GetConstantTensors();
        info.m_InputInfos = result.m_InputInfos;
        info.m_OutputInfos = result.m_OutputInfos;

        std::string reasons;
        for (const Candidate& candidate : candidates)
        {
            std::string reason;
            bool supported = false;
            const KernelEntry* entry = KernelRegistry::Instance().Find(candidate.m_KernelBackend, layer.GetType());
            if (entry == nullptr || entry->m_IsSupported == nullptr || entry->m_Create == nullptr)
            {
                reason = fmt::format("no kernel for {}", layer.GetKind().m_Name);
            }
            else
            {
                try
                {
                    supported = entry->m_IsSupported(info, reason);
                }
                catch (const std::exception& e)
                {
                    supported = false;
                    reason = e.what();
                }
            }
            if (supported)
            {
                result.m_Backend = candidate.m_Backend;
                result.m_KernelBackend = candidate.m_KernelBackend;
                break;
            }
            reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", candidate.m_Backend.Get(),
                                   reason.empty() ? "not supported" : reason);
        }
        if (result.m_Backend.IsEmpty())
        {
            std::vector<BackendId> tried;
            for (const Candidate& c : candidates)
            {
                tried.push_back(c.m_Backend);
            }
            problems.Add(Sentence(fmt::format("{}: no backend of {} can run it ({})", layer.Describe(),
                                              JoinIds(tried), reasons)));
        }
    }
    if (problems.Failed())
    {
        return none();
    }
    FoldBatchNormalizations(layers);
    ConvertNchwRegionsToNhwc(layers);
    FuseActivations(layers);
    if (options.m_Debug)
    {
        for (const OptimizedLayer& layer : layers)
        {
            NORVI_LOG(Info) << GetLayerKind(layer.m_Type).m_Name << " '" << layer.m_Name << "' runs on "
                            << layer.m_Backend.Get();
        }
    }
    return IOptimizedNetworkPtr(new IOptimizedNetwork(std::make_unique<OptimizedNetworkImpl>(std::move(layers), options)),
                                &IOptimizedNetwork::Destroy);
}

// ---- IOptimizedNetwork ------------------------------------------------------------------------------------

IOptimizedNetwork::IOptimizedNetwork(std::unique_ptr<OptimizedNetworkImpl> impl)
    : pOptimizedNetworkImpl(std::move(impl))
{}

IOptimizedNetwork::~IOptimizedNetwork() = default;

void IOptimizedNetwork::Destroy(IOptimizedNetwork* network)
{
    delete network;
}

Status IOptimizedNetwork::PrintGraph()
{
    for (const OptimizedLayer& layer : pOptimizedNetworkImpl->GetLayers())
    {
        std::string text = fmt::format("{} '{}' on {}", GetLayerKind(layer.m_Type).m_Name, layer.m_Name,
                                       layer.m_Backend.Get());
        for (size_t o = 0; o < layer.m_OutputInfos.size(); ++o)
        {
            text += fmt::format(" out{}:{} {}", o, ShapeToString(layer.m_OutputInfos[o].GetShape()),
                                GetDataTypeName(layer.m_OutputInfos[o].GetDataType()));
        }
        NORVI_LOG(Info) << text;
    }
    return Status::Success;
}

Status IOptimizedNetwork::SerializeToDot(std::ostream& stream) const
{
    const auto& layers = pOptimizedNetworkImpl->GetLayers();
    stream << "digraph Optimized {\n";
    for (size_t i = 0; i < layers.size(); ++i)
    {
        std::string label = fmt::format("{} '{}' ({})", GetLayerKind(layers[i].m_Type).m_Name, layers[i].m_Name,
                                        layers[i].m_Backend.Get());
        std::string escaped;
        for (char c : label)
        {
            if (c == '"' || c == '\\')
            {
                escaped += '\\';
            }
            escaped += c;
        }
        stream << "    " << layers[i].m_Guid << " [label=\"" << escaped << "\"];\n";
    }
    for (const OptimizedLayer& layer : layers)
    {
        for (size_t s = 0; s < layer.m_Inputs.size(); ++s)
        {
            const OptimizedLayer& source = layers[layer.m_Inputs[s].m_Layer];
            stream << "    " << source.m_Guid << " -> " << layer.m_Guid << " [label=\""
                   << ShapeToString(layer.m_InputInfos[s].GetShape()) << "\"];\n";
        }
    }
    stream << "}\n";
    return stream.good() ? Status::Success : Status::Failure;
}

LayerGuid IOptimizedNetwork::GetGuid() const
{
    return pOptimizedNetworkImpl->GetGuid();
}

size_t IOptimizedNetwork::GetNumInputs() const
{
    const auto& layers = pOptimizedNetworkImpl->GetLayers();
    return static_cast<size_t>(std::count_if(layers.begin(), layers.end(),
                                             [](const OptimizedLayer& l) { return l.m_Type == LayerType::Input; }));
}

size_t IOptimizedNetwork::GetNumOutputs() const
{
    const auto& layers = pOptimizedNetworkImpl->GetLayers();
    return static_cast<size_t>(std::count_if(layers.begin(), layers.end(),
                                             [](const OptimizedLayer& l) { return l.m_Type == LayerType::Output; }));
}

} // namespace norvi
