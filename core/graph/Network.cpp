//
// INetwork: building a network layer by layer, and visiting it.
//
#include "Network.hpp"

#include "LayerKinds.hpp"

#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <queue>
#include <unordered_map>

namespace norvi
{

// ---- NetworkImpl ------------------------------------------------------------------------------------------

NetworkImpl::NetworkImpl(const NetworkOptions& options) : m_Guid(NewGuid())
{
    // Groups for other backend ids are skipped without an error. The loops do not stop at the
    // first match, so if InferAndValidate is given more than once, the last boolean value wins.
    for (const BackendOptions& group : options)
    {
        if (group.GetBackendId().Get() != "ShapeInferenceMethod")
        {
            continue;
        }
        for (const auto& option : group.m_Options)
        {
            // An option with this name but a value that is not a boolean is ignored and leaves
            // m_InferShapes as it was.
            if (option.GetName() == "InferAndValidate" && option.GetValue().IsBool())
            {
                m_InferShapes = option.GetValue().AsBool();
            }
        }
    }
}

// Builds the layer and appends it to m_Layers, which owns it. The returned pointer is non-owning.
// It stays valid as more layers are added, because the vector stores unique_ptrs and its growth
// moves only those. The layer is constructed before push_back runs, so a throwing constructor
// leaves the list unchanged.
Layer* NetworkImpl::Emplace(LayerType type, std::shared_ptr<const BaseDescriptor> descriptor, const char* name,
                            std::vector<ConstantDataPtr> constants, LayerBindingId bindingId)
{
    m_Layers.push_back(
        std::make_unique<Layer>(*this, type, name, std::move(descriptor), std::move(constants), bindingId));
    return m_Layers.back().get();
}

// Returns each layer exactly once, producers before consumers, with ties broken by the order of
// adding, so the result is the same on each call. With a cycle the list is still complete, but its
// tail no longer respects the connections. A caller that depends on the order must pass hasCycle
// and look at it; null means the caller does not want to know.
std::vector<const Layer*> NetworkImpl::TopologicalOrder(bool* hasCycle) const
{
    const size_t count = m_Layers.size();
    // Connections lead to layer objects, while the counters below are indexed by position in
    // m_Layers; this map goes from the one to the other.
    std::unordered_map<const Layer*, size_t> position;
    position.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        position[m_Layers[i].get()] = i;
    }

    // Kahn's algorithm; among the ready layers the one added first goes first.
    std::vector<size_t> pending(count, 0);
    // Counts connected input slots, not distinct producers. A layer that takes the same output on
    // two slots starts at 2 and is released by two separate connections. Unconnected slots are not
    // counted, so a partly wired network can be ordered too.
    for (size_t i = 0; i < count; ++i)
    {
        const Layer& layer = *m_Layers[i];
        for (unsigned int s = 0; s < layer.GetNumInputSlots(); ++s)
        {
            if (layer.GetInput(s).GetConnectedOutputSlot() != nullptr)
            {
                ++pending[i];
            }
        }
    }
    // std::greater turns the queue into a min-heap, so the smallest index comes out first.
    // Example: input 0, fully connected layer 1, its weights 2 and its bias 3, all wired up.
    // pending[1] is 3, the queue starts with 0, 2 and 3, and the order becomes 0, 2, 3, 1.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready;
    for (size_t i = 0; i < count; ++i)
    {
        if (pending[i] == 0)
        {
            ready.push(i);
        }
    }
    std::vector<const Layer*> order;
    order.reserve(count);
    std::vector<bool> placed(count, false);
    while (!ready.empty())
    {
        const size_t i = ready.top();
        ready.pop();
        placed[i] = true;
        const Layer& layer = *m_Layers[i];
        order.push_back(&layer);
        // Placing a layer satisfies one input slot for each connection of its outputs, which
        // mirrors how pending was counted.
        for (unsigned int s = 0; s < layer.GetNumOutputSlots(); ++s)
        {
            for (const InputSlot* consumer : layer.GetOutput(s).GetConnections())
            {
                const size_t c = position.at(&consumer->GetOwningLayer());
                // The count reaches zero only at the last outstanding input, so a layer enters the
                // queue once and cannot be placed twice.
                if (--pending[c] == 0)
                {
                    ready.push(c);
                }
            }
        }
    }
    // A layer on a cycle, or fed by one, keeps a count above zero and never becomes ready. A short
    // list is therefore the sign of a cycle.
    const bool cycle = order.size() != count;
    // Appends the layers left over, in the order they were added, so that visitors and printing
    // still reach them. Without a cycle the condition is false at once and the loop does nothing.
    for (size_t i = 0; cycle && i < count; ++i)
    {
        if (!placed[i])
        {
            order.push_back(m_Layers[i].get());
        }
    }
    if (hasCycle != nullptr)
    {
        *hasCycle = cycle;
    }
    return order;
}

// Logs one Info line per layer, following TopologicalOrder. It does not ask about cycles and
// returns Success in either case.
Status NetworkImpl::PrintGraph() const
{
    for (const Layer* layer : TopologicalOrder())
    {
        std::string text = layer->Describe();
        for (unsigned int s = 0; s < layer->GetNumOutputSlots(); ++s)
        {
            const OutputSlot& slot = layer->GetOutput(s);
            // The tensor info is read only when it has been set, so the graph can be printed
            // before shapes are known.
            text += fmt::format(" out{}:{}", s,
                                slot.IsTensorInfoSet() ? ShapeToString(slot.GetTensorInfo().GetShape()) : "[unset]");
        }
        NORVI_LOG(Info) << text;
    }
    return Status::Success;
}

// ---- INetwork ---------------------------------------------------------------------------------------------

namespace
{

// Shared by the adders whose kind takes no descriptor, since AddLayer is handed one in each case.
const NullDescriptor g_NoDescriptor;

// An absent tensor becomes a null pointer, not an error. Whether a missing tensor is acceptable is
// for the caller to check first.
ConstantDataPtr CopyOptional(const Optional<ConstTensor>& tensor, const char* what)
{
    return tensor.has_value() ? CopyConstant(tensor.value(), what) : nullptr;
}

/// Depthwise weights are held as [1, H, W, I*M]; a tensor whose first dimension is above 1 is [M, H, W, I] and
/// is rearranged so that channel i*M + m holds multiplier m of input channel i.
ConstantDataPtr DepthwiseWeights(const ConstTensor& weights)
{
    // The copy is the result when no rearranging is needed and the source when it is. The
    // rearranged data goes to a second buffer, because moving elements in place would overwrite
    // some that are still to be read.
    ConstantDataPtr copy = CopyConstant(weights, "weights");
    const TensorShape& shape = copy->m_Info.GetShape();
    // Without elements there is nothing to move, and the loops below would still count through the other
    // dimensions (up to 2^48 steps) and I * M could wrap.
    if (shape.GetNumDimensions() != 4 || shape[0] <= 1 || copy->GetNumBytes() == 0)
    {
        return copy;
    }
    const unsigned int M = shape[0], H = shape[1], W = shape[2], I = shape[3];
    const size_t elementSize = GetDataTypeSize(copy->m_Info.GetDataType());
    // Starting from the same tensor info keeps the data type and quantization. The byte count is
    // unchanged too, since [M, H, W, I] and [1, H, W, I*M] have equally many elements.
    auto converted = std::make_shared<ConstantData>(copy->m_Info, copy->GetNumBytes());
    // For example, [2, 3, 3, 4] becomes [1, 3, 3, 8].
    converted->m_Info.SetShape(TensorShape({1, H, W, I * M}));
    // Scales along dimension 0 belong to the multipliers. That axis is folded into the last
    // dimension, so the quantization has to move with it or it would describe a dimension of size
    // 1.
    if (copy->m_Info.HasPerAxisQuantization() && copy->m_Info.GetQuantizationDim().has_value() &&
        copy->m_Info.GetQuantizationDim().value() == 0)
    {
        // Per-multiplier scales become per-output-channel scales along the last dimension.
        const std::vector<float> scales = copy->m_Info.GetQuantizationScales();
        // Only a list with one scale per multiplier can be expanded; with another length the
        // scales are left as they are.
        if (scales.size() == M)
        {
            // Uses the same i*M + m order as the data. With M = 2, I = 3 and scales {0.5, 0.25},
            // the result is {0.5, 0.25, 0.5, 0.25, 0.5, 0.25}.
            std::vector<float> expanded(static_cast<size_t>(I) * M);
            for (unsigned int i = 0; i < I; ++i)
            {
                for (unsigned int m = 0; m < M; ++m)
                {
                    expanded[static_cast<size_t>(i) * M + m] = scales[m];
                }
            }
            converted->m_Info.SetQuantizationScales(expanded);
        }
        converted->m_Info.SetQuantizationDim(Optional<unsigned int>(3u));
    }
    const uint8_t* src = copy->GetData();
    uint8_t* dst = converted->GetMutableData();
    // Visits each source element once and copies it as raw bytes, so no branch per data type is
    // needed. With M = 2, H = W = 1 and I = 3, the element m = 1, i = 0 moves from index 3 to
    // index 1, and m = 0, i = 1 moves from index 1 to index 2.
    for (unsigned int m = 0; m < M; ++m)
    {
        for (unsigned int h = 0; h < H; ++h)
        {
            for (unsigned int w = 0; w < W; ++w)
            {
                for (unsigned int i = 0; i < I; ++i)
                {
                    // The cast on the innermost factor makes the whole index expression size_t, so
                    // it is not computed in 32 bits.
                    const size_t from = ((static_cast<size_t>(m) * H + h) * W + w) * I + i;
                    const size_t to = ((static_cast<size_t>(h) * W + w) * I + i) * M + m;
                    std::memcpy(dst + to * elementSize, src + from * elementSize, elementSize);
                }
            }
        }
    }
    return converted;
}

/// Zeros standing in for an absent projection bias, so that the constants keep their positions.
ConstantDataPtr ZeroProjectionBias(const ConstTensor& projectionWeights)
{
    const TensorInfo& weights = projectionWeights.GetInfo();
    // The first dimension is used below as the length of the bias, so the rank is checked before
    // it is read.
    if (weights.GetNumDimensions() != 2)
    {
        throw InvalidArgumentException("The projection weights must have 2 dimensions");
    }
    // Quantized weights go with 32-bit integer biases; other weights pass their own type on to the
    // bias.
    const DataType type = weights.IsQuantized() ? DataType::Signed32 : weights.GetDataType();
    // One bias per row of the projection weights: weights of shape [4, 16] give a bias of shape
    // [4].
    const TensorInfo info(TensorShape({weights.GetShape()[0]}), type, 0.0f, 0, true);
    return std::make_shared<ConstantData>(info, info.GetNumBytes());
}

// The four flags that decide which optional constants a recurrent layer carries, taken out of the
// descriptor so that RecurrentConstants need not be a template.
struct RecurrentSwitches
{
    bool m_Cifg;
    bool m_Peephole;
    bool m_Projection;
    bool m_LayerNorm;
};

// Works for any descriptor with these four members; here LstmDescriptor and QLstmDescriptor. The
// initializer follows the field order of RecurrentSwitches. All four are bools, so swapping two
// would still compile and would select the wrong groups.
template <typename Descriptor>
RecurrentSwitches SwitchesOf(const Descriptor& d)
{
    return RecurrentSwitches{d.m_CifgEnabled, d.m_PeepholeEnabled, d.m_ProjectionEnabled, d.m_LayerNormEnabled};
}

/// The constants of the recurrent kinds: the nine every layer has, then the groups its switches enable.
std::vector<ConstantDataPtr> RecurrentConstants(const char* adder, const RecurrentSwitches& s,
                                                const LstmInputParams& p)
{
    // A constant is identified only by its position, which depends on the switches. The peephole
    // group starts at index 12 without CIFG and at index 9 with it. With the other three switches
    // on, the list holds 21 constants without CIFG and 16 with it. Reordering the calls below
    // changes the layout.
    std::vector<ConstantDataPtr> constants;
    // Copies one required tensor to the end of the list, or throws with the adder's name and the
    // tensor's. The callers build this list as an argument of AddLayer, so a missing tensor is
    // reported before a layer is added.
    const auto take = [&](const ConstTensor* tensor, const char* what) {
        if (tensor == nullptr)
        {
            throw InvalidArgumentException(fmt::format("{}: the {} are missing", adder, what));
        }
        constants.push_back(CopyConstant(*tensor, what));
    };
    take(p.m_InputToForgetWeights, "input-to-forget weights");
    take(p.m_InputToCellWeights, "input-to-cell weights");
    take(p.m_InputToOutputWeights, "input-to-output weights");
    take(p.m_RecurrentToForgetWeights, "recurrent-to-forget weights");
    take(p.m_RecurrentToCellWeights, "recurrent-to-cell weights");
    take(p.m_RecurrentToOutputWeights, "recurrent-to-output weights");
    take(p.m_ForgetGateBias, "forget gate biases");
    take(p.m_CellBias, "cell biases");
    take(p.m_OutputGateBias, "output gate biases");
    // CIFG couples the input gate to the forget gate, so the input gate then has no tensors of its
    // own. Tensors passed for a group that is switched off are neither checked nor copied.
    if (!s.m_Cifg)
    {
        take(p.m_InputToInputWeights, "input-to-input weights");
        take(p.m_RecurrentToInputWeights, "recurrent-to-input weights");
        take(p.m_InputGateBias, "input gate biases");
    }
    if (s.m_Peephole)
    {
        // The cell-to-input peephole feeds the input gate, so it is left out along with that gate.
        if (!s.m_Cifg)
        {
            take(p.m_CellToInputWeights, "cell-to-input weights");
        }
        take(p.m_CellToForgetWeights, "cell-to-forget weights");
        take(p.m_CellToOutputWeights, "cell-to-output weights");
    }
    if (s.m_Projection)
    {
        take(p.m_ProjectionWeights, "projection weights");
        // The projection bias is the one tensor that may be null while its group is enabled.
        if (p.m_ProjectionBias != nullptr)
        {
            take(p.m_ProjectionBias, "projection biases");
        }
        else
        {
            // Dereferencing the weights is valid here because take has already thrown if they were
            // null.
            constants.push_back(ZeroProjectionBias(*p.m_ProjectionWeights));
        }
    }
    if (s.m_LayerNorm)
    {
        // Without a separate input gate there is nothing for these weights to normalize, so this
        // group has three constants instead of four.
        if (!s.m_Cifg)
        {
            take(p.m_InputLayerNormWeights, "input layer normalization weights");
        }
        take(p.m_ForgetLayerNormWeights, "forget layer normalization weights");
        take(p.m_CellLayerNormWeights, "cell layer normalization weights");
        take(p.m_OutputLayerNormWeights, "output layer normalization weights");
    }
    return constants;
}

} // namespace

INetwork::INetwork(const NetworkOptions& networkOptions) : pNetworkImpl(std::make_unique<NetworkImpl>(networkOptions))
{}

// Defaulted here, where NetworkImpl is a complete type, as the unique_ptr needs in order to delete
// it.
INetwork::~INetwork() = default;

// The caller owns the returned object and releases it with Destroy; Create wraps the same call in
// a pointer that does so by itself.
INetwork* INetwork::CreateRaw(const NetworkOptions& networkOptions)
{
    return new INetwork(networkOptions);
}

// Destroy is stored as the deleter, so the object is deleted by the library that allocated it.
INetworkPtr INetwork::Create(const NetworkOptions& networkOptions)
{
    return INetworkPtr(CreateRaw(networkOptions), &INetwork::Destroy);
}

// Null is accepted, since deleting a null pointer does nothing.
void INetwork::Destroy(INetwork* network)
{
    delete network;
}

Status INetwork::PrintGraph()
{
    return pNetworkImpl->PrintGraph();
}

size_t INetwork::GetNumLayers() const
{
    return pNetworkImpl->GetLayers().size();
}

// Without a cycle, the strategy sees each layer after the layers that feed it. FinishStrategy runs
// once, after the last layer, also for an empty network; it is not reached if a visit throws.
void INetwork::ExecuteStrategy(IStrategy& strategy) const
{
    for (const Layer* layer : pNetworkImpl->TopologicalOrder())
    {
        layer->ExecuteStrategy(strategy);
    }
    strategy.FinishStrategy();
}

// The empty braces are the constants; the binding id comes after them.
IConnectableLayer* INetwork::AddInputLayer(LayerBindingId id, const char* name)
{
    return pNetworkImpl->AddLayer(LayerType::Input, g_NoDescriptor, name, {}, id);
}

IConnectableLayer* INetwork::AddOutputLayer(LayerBindingId id, const char* name)
{
    return pNetworkImpl->AddLayer(LayerType::Output, g_NoDescriptor, name, {}, id);
}

// The tensor is copied into the layer's single constant before the layer is added.
IConnectableLayer* INetwork::AddConstantLayer(const ConstTensor& input, const char* name)
{
    return pNetworkImpl->AddLayer(LayerType::Constant, g_NoDescriptor, name, {CopyConstant(input, "constant")});
}

// Kind is pasted into the method name and also used as the LayerType enumerator, so both must be
// spelled alike: Addition gives AddAdditionLayer and LayerType::Addition. The header must declare
// each generated method.
#define NORVI_SIMPLE_ADDER(Kind)                                                                                   \
    IConnectableLayer* INetwork::Add##Kind##Layer(const char* name)                                                \
    {                                                                                                              \
        return pNetworkImpl->AddLayer(LayerType::Kind, g_NoDescriptor, name);                                      \
    }

// Kinds with neither a descriptor nor constants. A kind that gains parameters has to move to the
// descriptor list below.
NORVI_SIMPLE_ADDER(Addition)
NORVI_SIMPLE_ADDER(Subtraction)
NORVI_SIMPLE_ADDER(Multiplication)
NORVI_SIMPLE_ADDER(Division)
NORVI_SIMPLE_ADDER(Maximum)
NORVI_SIMPLE_ADDER(Minimum)
NORVI_SIMPLE_ADDER(Floor)
NORVI_SIMPLE_ADDER(Quantize)
NORVI_SIMPLE_ADDER(Dequantize)
NORVI_SIMPLE_ADDER(Cast)
NORVI_SIMPLE_ADDER(Rank)
NORVI_SIMPLE_ADDER(Shape)
NORVI_SIMPLE_ADDER(Merge)
NORVI_SIMPLE_ADDER(Prelu)
NORVI_SIMPLE_ADDER(Switch)

#undef NORVI_SIMPLE_ADDER

#define NORVI_DESCRIPTOR_ADDER(Kind, Descriptor)                                                                   \
    IConnectableLayer* INetwork::Add##Kind##Layer(const Descriptor& descriptor, const char* name)                  \
    {                                                                                                              \
        return pNetworkImpl->AddLayer(LayerType::Kind, descriptor, name);                                          \
    }

NORVI_DESCRIPTOR_ADDER(Activation, ActivationDescriptor)
NORVI_DESCRIPTOR_ADDER(Comparison, ComparisonDescriptor)
NORVI_DESCRIPTOR_ADDER(LogicalBinary, LogicalBinaryDescriptor)
NORVI_DESCRIPTOR_ADDER(ElementwiseUnary, ElementwiseUnaryDescriptor)
NORVI_DESCRIPTOR_ADDER(ArgMinMax, ArgMinMaxDescriptor)
NORVI_DESCRIPTOR_ADDER(Softmax, SoftmaxDescriptor)
NORVI_DESCRIPTOR_ADDER(LogSoftmax, LogSoftmaxDescriptor)
NORVI_DESCRIPTOR_ADDER(Gather, GatherDescriptor)
NORVI_DESCRIPTOR_ADDER(Fill, FillDescriptor)
NORVI_DESCRIPTOR_ADDER(ChannelShuffle, ChannelShuffleDescriptor)
NORVI_DESCRIPTOR_ADDER(SpaceToDepth, SpaceToDepthDescriptor)
NORVI_DESCRIPTOR_ADDER(DepthToSpace, DepthToSpaceDescriptor)
NORVI_DESCRIPTOR_ADDER(Permute, PermuteDescriptor)
NORVI_DESCRIPTOR_ADDER(Transpose, TransposeDescriptor)
NORVI_DESCRIPTOR_ADDER(Resize, ResizeDescriptor)
NORVI_DESCRIPTOR_ADDER(StandIn, StandInDescriptor)
NORVI_DESCRIPTOR_ADDER(Reshape, ReshapeDescriptor)
NORVI_DESCRIPTOR_ADDER(Pad, PadDescriptor)
NORVI_DESCRIPTOR_ADDER(SpaceToBatchNd, SpaceToBatchNdDescriptor)
NORVI_DESCRIPTOR_ADDER(BatchToSpaceNd, BatchToSpaceNdDescriptor)
NORVI_DESCRIPTOR_ADDER(Slice, SliceDescriptor)
NORVI_DESCRIPTOR_ADDER(StridedSlice, StridedSliceDescriptor)
NORVI_DESCRIPTOR_ADDER(Mean, MeanDescriptor)
NORVI_DESCRIPTOR_ADDER(Reduce, ReduceDescriptor)
NORVI_DESCRIPTOR_ADDER(Stack, StackDescriptor)
NORVI_DESCRIPTOR_ADDER(Concat, ConcatDescriptor)
NORVI_DESCRIPTOR_ADDER(Splitter, ViewsDescriptor)
NORVI_DESCRIPTOR_ADDER(Convolution3d, Convolution3dDescriptor)
NORVI_DESCRIPTOR_ADDER(FullyConnected, FullyConnectedDescriptor)
NORVI_DESCRIPTOR_ADDER(Pooling2d, Pooling2dDescriptor)
NORVI_DESCRIPTOR_ADDER(Pooling3d, Pooling3dDescriptor)
NORVI_DESCRIPTOR_ADDER(Normalization, NormalizationDescriptor)
NORVI_DESCRIPTOR_ADDER(InstanceNormalization, InstanceNormalizationDescriptor)
NORVI_DESCRIPTOR_ADDER(L2Normalization, L2NormalizationDescriptor)
NORVI_DESCRIPTOR_ADDER(Pow, PowDescriptor)

#undef NORVI_DESCRIPTOR_ADDER

namespace
{

// Puts the weights at index 0 and the biases, if there are any, at index 1. The weights arrive
// already copied because the depthwise adder rearranges them first. The template accepts any
// descriptor with an m_BiasEnabled member.
template <typename Descriptor>
std::vector<ConstantDataPtr> ConvolutionConstants(const char* adder, const Descriptor& descriptor,
                                                  ConstantDataPtr weights, const Optional<ConstTensor>& biases)
{
    // This runs while the arguments of AddLayer are being evaluated, so the exception leaves the
    // network without a half-configured layer.
    if (descriptor.m_BiasEnabled && !biases.has_value())
    {
        throw InvalidArgumentException(fmt::format("{}: biases cannot be empty when bias is enabled", adder));
    }
    std::vector<ConstantDataPtr> constants{std::move(weights)};
    // The presence of the tensor decides here, not the flag: biases passed with m_BiasEnabled off
    // are still stored.
    if (biases.has_value())
    {
        constants.push_back(CopyOptional(biases, "biases"));
    }
    return constants;
}

} // namespace

IConnectableLayer* INetwork::AddConvolution2dLayer(const Convolution2dDescriptor& descriptor,
                                                   const ConstTensor& weights, const Optional<ConstTensor>& biases,
                                                   const char* name)
{
    return pNetworkImpl->AddLayer(
        LayerType::Convolution2d, descriptor, name,
        ConvolutionConstants("AddConvolution2dLayer", descriptor, CopyConstant(weights, "weights"), biases));
}

// Differs from the plain convolution in passing the weights through DepthwiseWeights, so the layer
// holds them as [1, H, W, I*M] whichever of the two layouts the caller used.
IConnectableLayer* INetwork::AddDepthwiseConvolution2dLayer(const DepthwiseConvolution2dDescriptor& descriptor,
                                                            const ConstTensor& weights,
                                                            const Optional<ConstTensor>& biases, const char* name)
{
    return pNetworkImpl->AddLayer(
        LayerType::DepthwiseConvolution2d, descriptor, name,
        ConvolutionConstants("AddDepthwiseConvolution2dLayer", descriptor, DepthwiseWeights(weights), biases));
}

IConnectableLayer* INetwork::AddTransposeConvolution2dLayer(const TransposeConvolution2dDescriptor& descriptor,
                                                            const ConstTensor& weights,
                                                            const Optional<ConstTensor>& biases, const char* name)
{
    return pNetworkImpl->AddLayer(LayerType::TransposeConvolution2d, descriptor, name,
                                  ConvolutionConstants("AddTransposeConvolution2dLayer", descriptor,
                                                       CopyConstant(weights, "weights"), biases));
}

// Unlike the convolutions, this kind takes its weights and bias as inputs: each becomes a Constant
// layer wired to slot 1 or 2. One call therefore adds two or three layers, which shows in
// GetNumLayers. Slot 0 is left for the caller to connect, and the returned pointer is the fully
// connected layer itself.
IConnectableLayer* INetwork::AddFullyConnectedLayer(const FullyConnectedDescriptor& descriptor,
                                                    const ConstTensor& weights, const Optional<ConstTensor>& biases,
                                                    const char* name)
{
    if (descriptor.m_BiasEnabled && !biases.has_value())
    {
        throw InvalidArgumentException("AddFullyConnectedLayer: biases cannot be empty when bias is enabled");
    }
    // The name may be null, and a std::string must not be built from a null pointer. An unnamed
    // layer gets constants called "_weights" and "_bias".
    const std::string base = name ? name : "";
    // Copy both tensors before anything is added, so that a bad tensor leaves the network unchanged.
    ConstantDataPtr weightData = CopyConstant(weights, "weights");
    // With the flag off, biases that were passed in are dropped and no bias layer is added.
    ConstantDataPtr biasData = descriptor.m_BiasEnabled ? CopyOptional(biases, "biases") : nullptr;

    // Added before its constants, so it has the lower index; TopologicalOrder still places it
    // after them because it waits for their connections.
    Layer* layer = pNetworkImpl->AddLayer(LayerType::FullyConnected, descriptor, name);
    // The braces copy the shared pointer instead of moving it, since data is read again on the
    // next line for the tensor info.
    const auto addConstant = [&](ConstantDataPtr data, const std::string& constantName, unsigned int slot) {
        Layer* constant = pNetworkImpl->AddLayer(LayerType::Constant, g_NoDescriptor, constantName.c_str(), {data});
        constant->GetOutput(0).SetTensorInfo(data->m_Info);
        constant->GetOutput(0).Connect(layer->GetInput(slot));
    };
    addConstant(weightData, base + "_weights", 1);
    if (biasData)
    {
        addConstant(biasData, base + "_bias", 2);
    }
    return layer;
}

IConnectableLayer* INetwork::AddBatchNormalizationLayer(const BatchNormalizationDescriptor& descriptor,
                                                        const ConstTensor& mean, const ConstTensor& variance,
                                                        const ConstTensor& beta, const ConstTensor& gamma,
                                                        const char* name)
{
    // The order mean, variance, beta, gamma is the layout of this kind's constants. Swapping two
    // entries would compile and silently exchange their roles.
    return pNetworkImpl->AddLayer(LayerType::BatchNormalization, descriptor, name,
                                  {CopyConstant(mean, "mean"), CopyConstant(variance, "variance"),
                                   CopyConstant(beta, "beta"), CopyConstant(gamma, "gamma")});
}

IConnectableLayer* INetwork::AddDetectionPostProcessLayer(const DetectionPostProcessDescriptor& descriptor,
                                                          const ConstTensor& anchors, const char* name)
{
    return pNetworkImpl->AddLayer(LayerType::DetectionPostProcess, descriptor, name,
                                  {CopyConstant(anchors, "anchors")});
}

IConnectableLayer* INetwork::AddLstmLayer(const LstmDescriptor& descriptor, const LstmInputParams& params,
                                          const char* name)
{
    const RecurrentSwitches switches = SwitchesOf(descriptor);
    // If the constants cannot be built, AddLayer is not called and the network stays as it was.
    return pNetworkImpl->AddLayer(LayerType::Lstm, descriptor, name,
                                  RecurrentConstants("AddLstmLayer", switches, params));
}

// Takes the same descriptor type and the same constant layout as AddLstmLayer; only the layer kind
// and the adder name in error messages differ.
IConnectableLayer* INetwork::AddUnidirectionalSequenceLstmLayer(const LstmDescriptor& descriptor,
                                                                const LstmInputParams& params, const char* name)
{
    const RecurrentSwitches switches = SwitchesOf(descriptor);
    return pNetworkImpl->AddLayer(LayerType::UnidirectionalSequenceLstm, descriptor, name,
                                  RecurrentConstants("AddUnidirectionalSequenceLstmLayer", switches, params));
}

IConnectableLayer* INetwork::AddQLstmLayer(const QLstmDescriptor& descriptor, const LstmInputParams& params,
                                           const char* name)
{
    // QLstmDescriptor is a separate type, but it carries the same four flags, so the constants are
    // laid out as for the other LSTM kinds.
    const RecurrentSwitches switches = SwitchesOf(descriptor);
    return pNetworkImpl->AddLayer(LayerType::QLstm, descriptor, name,
                                  RecurrentConstants("AddQLstmLayer", switches, params));
}

// This kind has no switches: all twelve tensors are required. Its order also differs from
// RecurrentConstants, as the input gate tensors lead their groups instead of following the common
// nine. The forget gate biases, for instance, are at index 9 here and at index 6 there.
IConnectableLayer* INetwork::AddQuantizedLstmLayer(const QuantizedLstmInputParams& params, const char* name)
{
    // The row order is the order of the constants in the layer; the text names the tensor in error
    // messages.
    const std::pair<const ConstTensor*, const char*> tensors[] = {
        {params.m_InputToInputWeights, "input-to-input weights"},
        {params.m_InputToForgetWeights, "input-to-forget weights"},
        {params.m_InputToCellWeights, "input-to-cell weights"},
        {params.m_InputToOutputWeights, "input-to-output weights"},
        {params.m_RecurrentToInputWeights, "recurrent-to-input weights"},
        {params.m_RecurrentToForgetWeights, "recurrent-to-forget weights"},
        {params.m_RecurrentToCellWeights, "recurrent-to-cell weights"},
        {params.m_RecurrentToOutputWeights, "recurrent-to-output weights"},
        {params.m_InputGateBias, "input gate biases"},
        {params.m_ForgetGateBias, "forget gate biases"},
        {params.m_CellBias, "cell biases"},
        {params.m_OutputGateBias, "output gate biases"},
    };
    std::vector<ConstantDataPtr> constants;
    for (const auto& entry : tensors)
    {
        // Checked before the dereference below. The layer is added only after the loop, so a
        // missing tensor leaves the network unchanged.
        if (entry.first == nullptr)
        {
            throw InvalidArgumentException(fmt::format("AddQuantizedLstmLayer: the {} are missing", entry.second));
        }
        constants.push_back(CopyConstant(*entry.first, entry.second));
    }
    return pNetworkImpl->AddLayer(LayerType::QuantizedLstm, g_NoDescriptor, name, std::move(constants));
}

} // namespace norvi
