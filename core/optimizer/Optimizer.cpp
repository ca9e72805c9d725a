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

// Collects what goes wrong while Optimize runs. Adding a problem does not stop anything by itself;
// Optimize asks Failed() between groups of stages, so one call can report several problems.
class Problems
{
public:
    explicit Problems(Optional<std::vector<std::string>&> messages) : m_Messages(messages) {}

    // Each sentence is logged as a warning even when the caller passed no list for messages.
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
    // Refers to the caller's own vector, to which sentences are appended; what it held before
    // stays.
    Optional<std::vector<std::string>&> m_Messages;
    bool m_Failed = false;
};

// Ends a message with exactly one full stop: text that has one already, such as an exception's
// message, is left alone, and empty text stays empty.
std::string Sentence(std::string text)
{
    if (!text.empty() && text.back() != '.')
    {
        text += '.';
    }
    return text;
}

// Gives "[A, B]" for two ids and "[]" for an empty list.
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
    // A description without even a rank puts no demand on the inferred shape, so that shape is
    // taken whole, whatever it is.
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
    // Only the dimensions the description does specify are compared. Described as [?, 8, 8, 3], an
    // inferred [1, 8, 8, 3] is accepted and becomes the result, while [1, 8, 4, 3] is refused at
    // index 2.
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

// A shape of unknown rank is not known, and neither is one with a rank but an open dimension.
bool IsFullyKnown(const TensorShape& shape)
{
    return shape.GetDimensionality() != Dimensionality::NotSpecified && shape.AreAllDimensionsSpecified();
}

// A backend the caller prefers, paired with the backend that KernelRegistry is asked about on its
// behalf. Layers record the first as their assignment.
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

/// What the stages of Optimize share: the run order and, per layer in that order, what validation found.
struct OptimizeState
{
    // Both references are only borrowed: the network and the problem list must outlive the state,
    // which Optimize ensures by keeping it as a local variable declared after them.
    OptimizeState(const NetworkImpl& network, Problems& problems) : m_Network(network), m_Problems(problems) {}

    const NetworkImpl& m_Network;
    Problems& m_Problems;
    // Up to and including AssignBackends, index i means the same layer in m_Order, m_OutputInfos,
    // m_OutputKnown and m_Layers. The graph passes may remove or insert entries of m_Layers, so
    // after them it must be walked on its own.
    std::vector<const Layer*> m_Order;
    // The inverse of m_Order; it turns a connected producer into the index stored in
    // OptimizedLayer::Source.
    std::unordered_map<const Layer*, size_t> m_Position;
    bool m_Cycle = false;
    std::vector<std::vector<TensorInfo>> m_OutputInfos;
    // Set per output slot once its description has passed all checks. The matching entry in
    // m_OutputInfos means nothing until then.
    std::vector<std::vector<bool>> m_OutputKnown;
    std::vector<OptimizedLayer> m_Layers;
};

/// Stage 1: the run order, producers first; a cycle is reported at the first layer caught in it.
void OrderLayers(OptimizeState& state)
{
    // The call also sets m_Cycle. Layers caught in a cycle must be in the returned order too, as
    // the search below looks up the position of each producer with at().
    state.m_Order = state.m_Network.TopologicalOrder(&state.m_Cycle);
    const std::vector<const Layer*>& order = state.m_Order;
    for (size_t i = 0; i < order.size(); ++i)
    {
        state.m_Position[order[i]] = i;
    }
    state.m_OutputInfos.resize(order.size());
    state.m_OutputKnown.resize(order.size());
    state.m_Layers.resize(order.size());
    if (!state.m_Cycle)
    {
        return;
    }

    // The value order.size() stands for "not found yet" and also keeps both loops from overwriting
    // the first hit.
    size_t firstInCycle = order.size();
    // The layers after the last one Kahn's algorithm placed are those caught in the cycle.
    for (size_t i = 0; i < order.size(); ++i)
    {
        for (unsigned int s = 0; s < order[i]->GetNumInputSlots() && firstInCycle == order.size(); ++s)
        {
            const OutputSlot* source = order[i]->GetInput(s).GetConnectedOutputSlot();
            // In a valid order each producer stands before its readers. A producer at the same
            // position is the layer reading its own output, hence >= and not >.
            if (source != nullptr && state.m_Position.at(&source->GetOwningLayer()) >= i)
            {
                firstInCycle = i;
            }
        }
    }
    // The min keeps the index in range should the search find nothing.
    state.m_Problems.Add(Sentence(fmt::format("{}: the layer is part of a cycle",
                                              order[std::min(firstInCycle, order.size() - 1)]->Describe())));
}

/// Records where each input of the layer comes from and the producers' descriptions; false when an input is
/// missing or its producer failed, or the layer can never run.
bool ConnectInputs(OptimizeState& state, size_t index)
{
    // Fills m_Inputs and m_InputInfos of the layer's entry in m_Layers. A failing slot does not
    // end the loop, so every unconnected input of the layer gets its own sentence.
    const Layer& layer = *state.m_Order[index];
    OptimizedLayer& result = state.m_Layers[index];
    Problems& problems = state.m_Problems;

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
        const size_t from = state.m_Position.at(&source->GetOwningLayer());
        const unsigned int slot = source->GetIndexOnOwningLayer();
        // The source is recorded even when the producer's output is not known, but the description
        // below is not. The two lists therefore match index by index only when this function
        // returns true.
        result.m_Inputs.push_back({from, slot});
        if (!state.m_OutputKnown[from][slot])
        {
            inputsKnown = false; // reported where it went wrong
            continue;
        }
        result.m_InputInfos.push_back(state.m_OutputInfos[from][slot]);
    }

    // Checked after the inputs, so that a StandIn layer's unconnected slots are reported as well.
    if (layer.GetType() == LayerType::StandIn)
    {
        problems.Add(Sentence(fmt::format("{}: a StandIn layer holds the place of an operator that was not "
                                          "translated; it can never run",
                                          layer.Describe())));
        return false;
    }
    for (const ConstantDataPtr& constant : layer.GetConstants())
    {
        // The flag is reused for constants: an unsupported one stops the layer's validation just
        // as a missing input does.
        if (constant->m_Info.GetDataType() == DataType::BFloat16)
        {
            problems.Add(Sentence(fmt::format("{}: it has a BFloat16 constant; BFloat16 tensors are not "
                                              "supported",
                                              layer.Describe())));
            inputsKnown = false;
        }
    }
    return inputsKnown;
}

/// The description of one output slot: the described one checked against the inferred shape, or one made from
/// the inferred shape where the network lets the optimizer fill it in. False (and a sentence) when they disagree.
bool DescribeOutput(const Layer& layer, unsigned int o, const TensorShape& shape,
                    const std::vector<TensorInfo>& inputInfos, bool inferMissing, Problems& problems,
                    TensorInfo& info)
{
    // The result goes to info and may be used only when true is returned. The inferred shape comes
    // from Layer::InferOutputShapes; one without a rank means that the shape depends on data and
    // cannot be inferred.
    const LayerKind& kind = layer.GetKind();
    const OutputSlot& slot = layer.GetOutput(o);
    const bool dataDependent = shape.GetDimensionality() == Dimensionality::NotSpecified;
    if (!slot.IsTensorInfoSet())
    {
        // Filling in needs both the permission and an inferred shape; without either one, the
        // network has to describe the slot itself.
        if (!inferMissing || dataDependent)
        {
            problems.Add(Sentence(fmt::format("{}: output slot {} has no tensor description", layer.Describe(), o)));
            return false;
        }
        // A kind without an output type rule passes on the whole description of its first input,
        // not just the data type. The constant flag is cleared because the output is computed even
        // when that input is a constant.
        if (kind.m_OutputType == nullptr && !inputInfos.empty())
        {
            info = inputInfos[0];
            info.SetConstant(false);
        }
        else if (layer.GetType() == LayerType::Constant)
        {
            info = layer.GetConstants().at(0)->m_Info;
        }
        else
        {
            // Float32 is the last resort, for a kind that has neither an output type rule nor an
            // input to copy from.
            info.SetDataType(kind.m_OutputType != nullptr ? kind.m_OutputType(layer, o, inputInfos)
                                                          : DataType::Float32);
        }
        // Set last, since the branches above may have copied the shape of an input or of the
        // constant's data.
        info.SetShape(shape);
        return true;
    }

    // A description given by the network keeps its data type and its other properties; at most its
    // shape is completed below.
    info = slot.GetTensorInfo();
    const TensorShape& described = info.GetShape();
    if (dataDependent)
    {
        // Nothing was inferred here to complete the description with or to check it against, so it
        // must be complete on its own and is then taken as it is.
        if (!IsFullyKnown(described))
        {
            problems.Add(Sentence(fmt::format("{}: output slot {} has no complete shape ({})", layer.Describe(), o,
                                              ShapeToString(described))));
            return false;
        }
    }
    else if (!IsFullyKnown(described))
    {
        TensorShape filled;
        if (!FillUnspecified(described, shape, filled))
        {
            problems.Add(Sentence(fmt::format("{}: output slot {} is described as {} but its inputs "
                                              "give {}",
                                              layer.Describe(), o, ShapeToString(described), ShapeToString(shape))));
            return false;
        }
        info.SetShape(filled);
    }
    else if (!ShapesMatch(described, shape) &&
             !(kind.m_AcceptsFlattenedOutput && described.GetNumElements64() == shape.GetNumElements64()))
    {
        // Reached when the shapes differ and the kind does not excuse it. For a kind that accepts
        // flattened output, a description of [1, 10] passes against an inferred [1, 1, 1, 10], as
        // both hold 10 elements, and the described shape is kept.
        problems.Add(Sentence(fmt::format("{}: output slot {} is described as {} but its inputs give {}",
                                          layer.Describe(), o, ShapeToString(described), ShapeToString(shape))));
        return false;
    }
    return true;
}

/// Checks what a kernel and the arena need of an output description: a complete shape, an element type the
/// system holds, a size that fits in 32-bit byte counts.
bool CheckOutputInfo(const Layer& layer, unsigned int o, const TensorInfo& info, Problems& problems)
{
    // Still needed after DescribeOutput: a shape taken over from inference may itself have open
    // dimensions.
    if (!IsFullyKnown(info.GetShape()))
    {
        problems.Add(Sentence(fmt::format("{}: output slot {} has no complete shape ({})", layer.Describe(), o,
                                          ShapeToString(info.GetShape()))));
        return false;
    }
    // Only the element sizes are compared, so a constant may be described as another type of the
    // same width, but not as one that would change its byte count.
    if (layer.GetType() == LayerType::Constant &&
        GetDataTypeSize(info.GetDataType()) != GetDataTypeSize(layer.GetConstants().at(0)->m_Info.GetDataType()))
    {
        problems.Add(Sentence(fmt::format("{}: output slot {} is described as {} but its data is {}",
                                          layer.Describe(), o, GetDataTypeName(info.GetDataType()),
                                          GetDataTypeName(layer.GetConstants()[0]->m_Info.GetDataType()))));
        return false;
    }
    if (info.GetDataType() == DataType::BFloat16)
    {
        problems.Add(Sentence(fmt::format("{}: output slot {} is BFloat16; BFloat16 tensors are not "
                                          "supported",
                                          layer.Describe(), o)));
        return false;
    }
    // A size of 0 marks a type the system does not know. It is printed as a number because there
    // may be no name for it.
    if (GetDataTypeSize(info.GetDataType()) == 0)
    {
        problems.Add(Sentence(fmt::format("{}: output slot {} has an unknown element type {}", layer.Describe(), o,
                                          static_cast<int>(info.GetDataType()))));
        return false;
    }
    // The call is made only for the exception it throws when the count does not fit; the count
    // itself is dropped.
    try
    {
        (void)info.GetNumBytes();
    }
    catch (const InvalidArgumentException&)
    {
        problems.Add(Sentence(fmt::format("{}: output slot {} ({}) holds more than 4 GiB", layer.Describe(), o,
                                          ShapeToString(info.GetShape()))));
        return false;
    }
    return true;
}

/// Stage 2 for one layer: its inputs, its inferred output shapes and its output descriptions.
void ValidateLayer(OptimizeState& state, size_t index, bool inferMissing)
{
    // Relies on the producers having been validated before, as their entries in m_OutputInfos and
    // m_OutputKnown are read through ConnectInputs.
    const Layer& layer = *state.m_Order[index];
    // Both lists get their full size before anything can fail. A reader of a failed layer then
    // finds false at the slot and skips itself, instead of indexing an empty list.
    state.m_OutputInfos[index].resize(layer.GetNumOutputSlots());
    state.m_OutputKnown[index].assign(layer.GetNumOutputSlots(), false);
    if (!ConnectInputs(state, index))
    {
        return;
    }

    const OptimizedLayer& result = state.m_Layers[index];
    std::vector<TensorShape> inputShapes;
    for (const TensorInfo& info : result.m_InputInfos)
    {
        inputShapes.push_back(info.GetShape());
    }
    std::vector<TensorShape> inferred;
    try
    {
        // The kind's own checks of parameters and input shapes show up here as
        // InvalidArgumentException, which becomes a problem. Exceptions of other types leave
        // Optimize.
        inferred = layer.InferOutputShapes(inputShapes);
    }
    catch (const InvalidArgumentException& e)
    {
        state.m_Problems.Add(Sentence(e.what()));
        return;
    }

    for (unsigned int o = 0; o < layer.GetNumOutputSlots(); ++o)
    {
        TensorInfo info;
        // The order matters: CheckOutputInfo looks at info, which DescribeOutput has filled only
        // when it returned true. A bad slot is left unknown and the layer's other slots are still
        // checked.
        if (!DescribeOutput(layer, o, inferred.at(o), result.m_InputInfos, inferMissing, state.m_Problems, info) ||
            !CheckOutputInfo(layer, o, info, state.m_Problems))
        {
            continue;
        }
        state.m_OutputInfos[index][o] = info;
        state.m_OutputKnown[index][o] = true;
    }
}

/// Stage 2: every layer, producers first; a layer whose inputs failed is skipped (reported where it went wrong).
void ValidateLayers(OptimizeState& state, bool inferMissing)
{
    // With a cycle no layer is validated: a producer may stand after its reader, whose lookup
    // would then index a list that ValidateLayer has not sized yet.
    for (size_t index = 0; index < state.m_Order.size() && !state.m_Cycle; ++index)
    {
        ValidateLayer(state, index, inferMissing);
    }
}

/// Stage 3: binding ids name one input or one output each.
void CheckBindingIds(OptimizeState& state)
{
    // Inputs and outputs have separate maps, so an input and an output may share a binding id.
    // Only two layers of the same type clash.
    std::map<LayerBindingId, const Layer*> inputIds, outputIds;
    for (const Layer* layer : state.m_Order)
    {
        auto* ids = layer->GetType() == LayerType::Input ? &inputIds
                                                         : (layer->GetType() == LayerType::Output ? &outputIds : nullptr);
        if (ids == nullptr)
        {
            continue;
        }
        // emplace leaves an existing entry in place, so with three layers on one id the second and
        // the third are both reported against the first.
        auto inserted = ids->emplace(layer->GetBindingId(), layer);
        if (!inserted.second)
        {
            state.m_Problems.Add(Sentence(fmt::format("{}: binding id {} is taken by {} already", layer->Describe(),
                                                      layer->GetBindingId(), inserted.first->second->Describe())));
        }
    }
}

/// Stage 4: the preferred backends that are registered and available, each once, in the caller's order.
std::vector<Candidate> SelectCandidates(const std::vector<BackendId>& backendPreferences,
                                        const IDeviceSpec& deviceSpec, Problems& problems)
{
    // The order of this list is the order of preference in AssignBackend, which takes the first
    // entry that can run a layer.
    std::vector<Candidate> candidates;
    const BackendIdSet& available = deviceSpec.GetSupportedBackends();
    for (const BackendId& id : backendPreferences)
    {
        // A repeated id would be asked a second time for the same kernels and would appear twice
        // in messages.
        const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const Candidate& c) { return c.m_Backend == id; });
        if (seen || !BackendRegistryInstance().IsBackendRegistered(id) || available.count(id) == 0)
        {
            continue; // unregistered ids are passed on by callers and skipped here
        }
        // Finding the kernel backend can fail for a backend that is listed as available. That one
        // is dropped with a log warning and not added to the problems, since the remaining ones
        // may still run the network.
        try
        {
            candidates.push_back({id, GetKernelBackendId(id)});
        }
        catch (const BackendUnavailableException& e)
        {
            NORVI_LOG(Warning) << "Backend " << id.Get() << " skipped: " << e.what();
        }
    }
    // Skipping single ids is fine, but with none left there is nothing to assign layers to.
    // Optimize returns on the empty list.
    if (candidates.empty())
    {
        problems.Add(Sentence(fmt::format("None of the preferred backends {} is available; registered: {}",
                                          JoinIds(backendPreferences),
                                          BackendRegistryInstance().GetBackendIdsAsString())));
    }
    return candidates;
}

/// Stage 5 for one layer: the first candidate whose kernel (its own or its fallback's) supports it. The choice is
/// recorded: the runtime makes that kernel's workload and gives its buffers the room the kernel reads past them.
void AssignBackend(OptimizeState& state, size_t index, const std::vector<Candidate>& candidates)
{
    // m_Inputs and m_InputInfos were filled by ConnectInputs already, so only the rest of the
    // entry is copied here. The copies and shared pointers let the result be used without the
    // Layer objects.
    const Layer& layer = *state.m_Order[index];
    OptimizedLayer& result = state.m_Layers[index];
    result.m_Type = layer.GetType();
    result.m_Name = layer.GetName();
    result.m_Guid = layer.GetGuid();
    result.m_BindingId = layer.GetBindingId();
    result.m_Descriptor = layer.GetDescriptorPtr();
    result.m_Constants = layer.GetConstants();
    result.m_OutputInfos = state.m_OutputInfos[index];

    // These layers take the first candidate only so that the fields are set. This needs a
    // non-empty list, which Optimize has checked, and m_ReadPastEnd stays 0.
    if (RunsWithoutKernel(layer.GetType()))
    {
        result.m_Backend = candidates.front().m_Backend;
        result.m_KernelBackend = candidates.front().m_KernelBackend;
        return;
    }

    // Built from the Layer itself; ChooseKernels later builds the same kind of description with
    // DescribeWorkload, from the entry as the passes left it.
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
        KernelChoice choice;
        // Candidates are tried strictly in order and the search ends at the first success, so a
        // later backend is not weighed against an earlier one.
        if (KernelRegistry::Instance().Choose(candidate.m_KernelBackend, info, choice, reason))
        {
            result.m_Backend = candidate.m_Backend;
            // May differ from the candidate's own kernel backend when a fallback's kernel was
            // chosen.
            result.m_KernelBackend = choice.m_Backend;
            result.m_ReadPastEnd = choice.m_ReadPastEnd;
            return;
        }
        // Every refusal is kept for the final sentence, in the form "A: reason; B: not supported".
        reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ", candidate.m_Backend.Get(),
                               reason.empty() ? "not supported" : reason);
    }
    std::vector<BackendId> tried;
    for (const Candidate& c : candidates)
    {
        tried.push_back(c.m_Backend);
    }
    // A layer that no candidate takes does not stop the others from being tried, so one call names
    // all such layers.
    state.m_Problems.Add(
        Sentence(fmt::format("{}: no backend of {} can run it ({})", layer.Describe(), JoinIds(tried), reasons)));
}

/// Stage 5: every layer to a backend.
void AssignBackends(OptimizeState& state, const std::vector<Candidate>& candidates)
{
    for (size_t index = 0; index < state.m_Order.size(); ++index)
    {
        AssignBackend(state, index, candidates);
    }
}

/// Last stage: the kernel that runs each layer as the graph passes left it (a layer they moved to NHWC may now
/// run on its backend's own kernel; a Permute they placed has not been asked yet), and how far past its
/// buffers that kernel reads.
void ChooseKernels(OptimizeState& state, const std::vector<Candidate>& candidates)
{
    for (OptimizedLayer& layer : state.m_Layers)
    {
        // The candidate is looked up again because the layer's m_KernelBackend may already name a
        // fallback. Asking from the candidate's kernel backend lets that backend's own kernel be
        // chosen this time.
        const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                            [&](const Candidate& c) { return c.m_Backend == layer.m_Backend; });
        if (RunsWithoutKernel(layer.m_Type) || candidate == candidates.end())
        {
            continue;
        }
        KernelChoice choice;
        std::string reason;
        // Only the assigned backend is asked. If it refuses, no other candidate is tried and the
        // network fails to optimize.
        if (!KernelRegistry::Instance().Choose(candidate->m_KernelBackend, DescribeWorkload(layer), choice, reason))
        {
            // The message is put together from the entry's type and name, as a layer placed by a
            // pass has no Layer object to describe it.
            state.m_Problems.Add(Sentence(fmt::format("{} '{}': {} cannot run it after the graph passes ({})",
                                                      GetLayerKind(layer.m_Type).m_Name, layer.m_Name,
                                                      layer.m_Backend.Get(), reason)));
            continue;
        }
        layer.m_KernelBackend = choice.m_Backend;
        layer.m_ReadPastEnd = choice.m_ReadPastEnd;
    }
}

void LogAssignment(const std::vector<OptimizedLayer>& layers)
{
    for (const OptimizedLayer& layer : layers)
    {
        NORVI_LOG(Info) << GetLayerKind(layer.m_Type).m_Name << " '" << layer.m_Name << "' runs on "
                        << layer.m_Backend.Get() << " (kernel of " << layer.m_KernelBackend.Get() << ")";
    }
}

} // namespace

// Returns null on failure, with the reasons in messages if the caller gave a list. The stages
// depend on each other's results in state, so their order is fixed.
IOptimizedNetworkPtr Optimize(const INetwork& inNetwork, const std::vector<BackendId>& backendPreferences,
                              const IDeviceSpec& deviceSpec, const OptimizerOptions& options,
                              Optional<std::vector<std::string>&> messages)
{
    // The pointer type carries a deleter, so even the null result has to name one.
    const auto none = [] { return IOptimizedNetworkPtr(nullptr, &IOptimizedNetwork::Destroy); };
    Problems problems(messages);
    const NetworkImpl& network = inNetwork.GetImpl();
    // Either the network itself or the options can allow missing output descriptions to be
    // inferred.
    const bool inferMissing = network.InfersShapes() || options.m_ShapeInferenceMethod == 1;

    OptimizeState state(network, problems);
    OrderLayers(state);
    ValidateLayers(state, inferMissing);
    CheckBindingIds(state);
    // The first three stages run before this check, so structural, shape and binding id problems
    // are reported together.
    if (problems.Failed())
    {
        return none();
    }

    const std::vector<Candidate> candidates = SelectCandidates(backendPreferences, deviceSpec, problems);
    if (candidates.empty())
    {
        return none();
    }
    AssignBackends(state, candidates);
    if (problems.Failed())
    {
        return none();
    }
    // The passes need the backends from AssignBackends, because they act on layers of CpuAcc. From
    // here on, indices in m_Layers no longer have to match m_Order.
    FoldBatchNormalizations(state.m_Layers);
    ConvertNchwRegionsToNhwc(state.m_Layers);
    FuseAdditions(state.m_Layers);
    FuseActivations(state.m_Layers);
    // Must follow the last pass: fusing, folding and the change to NHWC alter what a kernel is
    // asked to run.
    ChooseKernels(state, candidates);
    if (problems.Failed())
    {
        return none();
    }
    if (options.m_Debug)
    {
        LogAssignment(state.m_Layers);
    }
    // The layers are moved into the result, so state.m_Layers must not be used after this point.
    return IOptimizedNetworkPtr(
        new IOptimizedNetwork(std::make_unique<OptimizedNetworkImpl>(std::move(state.m_Layers), options)),
        &IOptimizedNetwork::Destroy);
}

// The descriptor and the fused activation are passed as plain pointers into the layer's shared
// objects, the latter null when nothing was fused.
WorkloadInfo DescribeWorkload(const OptimizedLayer& layer)
{
    WorkloadInfo info;
    info.m_Type = layer.m_Type;
    info.m_Name = layer.m_Name;
    info.m_Descriptor = layer.m_Descriptor.get();
    for (const ConstantDataPtr& constant : layer.m_Constants)
    {
        info.m_Constants.push_back(constant->AsConstTensor());
    }
    info.m_InputInfos = layer.m_InputInfos;
    info.m_OutputInfos = layer.m_OutputInfos;
    info.m_FusedActivation = layer.m_FusedActivation.get();
    info.m_FusedAddition = layer.m_FusedAddition;
    // FuseAdditions appends the addend's description last, so a convolution with inputs [x,
    // addend] is described to its kernel as [x]. The layer's own lists keep both. Anything
    // appended behind the addend would break this.
    if (layer.m_FusedAddition)
    {
        // The kernel sees the layer it was made for; the addend is an input of the step only.
        info.m_InputInfos.pop_back();
    }
    return info;
}

// ---- IOptimizedNetwork ------------------------------------------------------------------------------------

IOptimizedNetwork::IOptimizedNetwork(std::unique_ptr<OptimizedNetworkImpl> impl)
    : pOptimizedNetworkImpl(std::move(impl))
{}

// Defined here, where OptimizedNetworkImpl is a complete type, as the unique_ptr member needs to
// delete it.
IOptimizedNetwork::~IOptimizedNetwork() = default;

// This is the deleter of every pointer that Optimize returns; a null network is allowed, since
// deleting null does nothing.
void IOptimizedNetwork::Destroy(IOptimizedNetwork* network)
{
    delete network;
}

// Writes one Info log line per layer in run order, with the shape and type of each output, so
// nothing shows when that log level is off.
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

// Writes the graph in Graphviz DOT format, first the nodes and then the edges. Nodes are named by
// guid, so two layers with the same guid would merge into one in the drawing.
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
            // The label is written between double quotes, so a quote or backslash in a layer's
            // name would otherwise end or distort it.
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
            // Edges are labelled from m_InputInfos by input index, so each entry in m_Inputs needs
            // its description at the same index. A fused addend has one too and is drawn as a
            // normal edge.
            stream << "    " << source.m_Guid << " -> " << layer.m_Guid << " [label=\""
                   << ShapeToString(layer.m_InputInfos[s].GetShape()) << "\"];\n";
        }
    }
    stream << "}\n";
    // Stream errors stay set until cleared, so one check at the end also covers the earlier
    // writes.
    return stream.good() ? Status::Success : Status::Failure;
}

// The guid belongs to the optimized network: it is made when the implementation is constructed, so
// optimizing the same network again gives a different one.
LayerGuid IOptimizedNetwork::GetGuid() const
{
    return pOptimizedNetworkImpl->GetGuid();
}

// Counts Input layers by walking the whole run order on each call.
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
