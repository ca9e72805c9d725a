//
// The serializer: one handler per layer kind, looked up in a single table by the core's kind code.
//
#include "Serializer.hpp"

#include "SerializerUtils.hpp"

#include <norvi/Exceptions.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace norviSerializer
{

namespace
{

// The builder's offsets are 32-bit: a buffer may not reach 2 GiB.
constexpr uint64_t MaxBufferSize = FLATBUFFERS_MAX_BUFFER_SIZE;

// Turns a list of pairs into one flat list, because the format stores paddings and crops as plain
// number vectors. Pair i lands at positions 2i and 2i+1: {{1,2},{3,4}} becomes {1,2,3,4}. An empty
// list gives an empty vector, and a reader must take the numbers two at a time.
template <typename T>
std::vector<T> Flatten(const std::vector<std::pair<T, T>>& pairs)
{
    std::vector<T> flat;
    flat.reserve(pairs.size() * 2);
    for (const auto& pair : pairs)
    {
        flat.push_back(pair.first);
        flat.push_back(pair.second);
    }
    return flat;
}

// Copies the permutation entry by entry into a std::vector, the form that the builder's
// CreateVector is given by both users, Permute and Transpose. Only the GetSize() entries in use
// are copied, so a permutation of three dimensions is stored as three numbers.
std::vector<uint32_t> PermutationEntries(const norvi::PermutationVector& permutation)
{
    std::vector<uint32_t> entries;
    entries.reserve(permutation.GetSize());
    for (unsigned int i = 0; i < permutation.GetSize(); ++i)
    {
        entries.push_back(permutation[i]);
    }
    return entries;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Traversal

const std::unordered_map<norvi::LayerType, SerializerStrategy::Handler>& SerializerStrategy::GetHandlers()
{
    using LT = norvi::LayerType;
    using S = SerializerStrategy;
    using ST = norviSerializer::LayerType;
    // Built on the first call and then shared by every strategy object. Three forms of entry
    // exist: SerializePlainLayer for kinds written with their common part alone, WithDescriptor
    // for kinds whose handler wants a typed descriptor, and a direct handler for Input and Output,
    // which need the binding id that WithDescriptor drops. In a plain entry the kind, the union
    // tag and the create function must name the same layer: the table offset loses its type before
    // it meets the tag, so the compiler does not notice a mismatch.
    static const std::unordered_map<LT, Handler> handlers = {
        {LT::Activation, &S::WithDescriptor<norvi::ActivationDescriptor, &S::SerializeActivationLayer>},
        {LT::Addition, &S::SerializePlainLayer<ST::Addition, Layer::AdditionLayer, &CreateAdditionLayer>},
        {LT::ArgMinMax, &S::WithDescriptor<norvi::ArgMinMaxDescriptor, &S::SerializeArgMinMaxLayer>},
        {LT::BatchNormalization,
         &S::WithDescriptor<norvi::BatchNormalizationDescriptor, &S::SerializeBatchNormalizationLayer>},
        {LT::BatchToSpaceNd, &S::WithDescriptor<norvi::BatchToSpaceNdDescriptor, &S::SerializeBatchToSpaceNdLayer>},
        {LT::Comparison, &S::WithDescriptor<norvi::ComparisonDescriptor, &S::SerializeComparisonLayer>},
        {LT::Concat, &S::WithDescriptor<norvi::OriginsDescriptor, &S::SerializeConcatLayer>},
        {LT::Constant, &S::WithDescriptor<norvi::BaseDescriptor, &S::SerializeConstantLayer>},
        {LT::Convolution2d, &S::WithDescriptor<norvi::Convolution2dDescriptor, &S::SerializeConvolution2dLayer>},
        {LT::DepthToSpace, &S::WithDescriptor<norvi::DepthToSpaceDescriptor, &S::SerializeDepthToSpaceLayer>},
        {LT::DepthwiseConvolution2d,
         &S::WithDescriptor<norvi::DepthwiseConvolution2dDescriptor, &S::SerializeDepthwiseConvolution2dLayer>},
        {LT::Dequantize, &S::SerializePlainLayer<ST::Dequantize, Layer::DequantizeLayer, &CreateDequantizeLayer>},
        {LT::DetectionPostProcess,
         &S::WithDescriptor<norvi::DetectionPostProcessDescriptor, &S::SerializeDetectionPostProcessLayer>},
        {LT::Division, &S::SerializePlainLayer<ST::Division, Layer::DivisionLayer, &CreateDivisionLayer>},
        {LT::ElementwiseUnary,
         &S::WithDescriptor<norvi::ElementwiseUnaryDescriptor, &S::SerializeElementwiseUnaryLayer>},
        {LT::Fill, &S::WithDescriptor<norvi::FillDescriptor, &S::SerializeFillLayer>},
        {LT::Floor, &S::SerializePlainLayer<ST::Floor, Layer::FloorLayer, &CreateFloorLayer>},
        {LT::FullyConnected, &S::WithDescriptor<norvi::FullyConnectedDescriptor, &S::SerializeFullyConnectedLayer>},
        {LT::Gather, &S::WithDescriptor<norvi::GatherDescriptor, &S::SerializeGatherLayer>},
        {LT::Input, &S::SerializeInputLayer},
        {LT::InstanceNormalization,
         &S::WithDescriptor<norvi::InstanceNormalizationDescriptor, &S::SerializeInstanceNormalizationLayer>},
        {LT::L2Normalization,
         &S::WithDescriptor<norvi::L2NormalizationDescriptor, &S::SerializeL2NormalizationLayer>},
        {LT::LogicalBinary, &S::WithDescriptor<norvi::LogicalBinaryDescriptor, &S::SerializeLogicalBinaryLayer>},
        {LT::LogSoftmax, &S::WithDescriptor<norvi::LogSoftmaxDescriptor, &S::SerializeLogSoftmaxLayer>},
        {LT::Lstm, &S::WithDescriptor<norvi::LstmDescriptor, &S::SerializeLstmLayer>},
        {LT::QLstm, &S::WithDescriptor<norvi::QLstmDescriptor, &S::SerializeQLstmLayer>},
        {LT::Maximum, &S::SerializePlainLayer<ST::Maximum, Layer::MaximumLayer, &CreateMaximumLayer>},
        {LT::Mean, &S::WithDescriptor<norvi::MeanDescriptor, &S::SerializeMeanLayer>},
        {LT::Merge, &S::SerializePlainLayer<ST::Merge, Layer::MergeLayer, &CreateMergeLayer>},
        {LT::Minimum, &S::SerializePlainLayer<ST::Minimum, Layer::MinimumLayer, &CreateMinimumLayer>},
        {LT::Multiplication,
         &S::SerializePlainLayer<ST::Multiplication, Layer::MultiplicationLayer, &CreateMultiplicationLayer>},
        {LT::Normalization, &S::WithDescriptor<norvi::NormalizationDescriptor, &S::SerializeNormalizationLayer>},
        {LT::Output, &S::SerializeOutputLayer},
        {LT::Pad, &S::WithDescriptor<norvi::PadDescriptor, &S::SerializePadLayer>},
        {LT::Permute, &S::WithDescriptor<norvi::PermuteDescriptor, &S::SerializePermuteLayer>},
        {LT::Pooling2d, &S::WithDescriptor<norvi::Pooling2dDescriptor, &S::SerializePooling2dLayer>},
        {LT::Prelu, &S::SerializePlainLayer<ST::Prelu, Layer::PreluLayer, &CreatePreluLayer>},
        {LT::Quantize, &S::SerializePlainLayer<ST::Quantize, Layer::QuantizeLayer, &CreateQuantizeLayer>},
        {LT::QuantizedLstm, &S::WithDescriptor<norvi::BaseDescriptor, &S::SerializeQuantizedLstmLayer>},
        {LT::Reshape, &S::WithDescriptor<norvi::ReshapeDescriptor, &S::SerializeReshapeLayer>},
        {LT::Rank, &S::SerializePlainLayer<ST::Rank, Layer::RankLayer, &CreateRankLayer>},
        {LT::Resize, &S::WithDescriptor<norvi::ResizeDescriptor, &S::SerializeResizeLayer>},
        {LT::Reduce, &S::WithDescriptor<norvi::ReduceDescriptor, &S::SerializeReduceLayer>},
        {LT::Slice, &S::WithDescriptor<norvi::SliceDescriptor, &S::SerializeSliceLayer>},
        {LT::Softmax, &S::WithDescriptor<norvi::SoftmaxDescriptor, &S::SerializeSoftmaxLayer>},
        {LT::SpaceToBatchNd, &S::WithDescriptor<norvi::SpaceToBatchNdDescriptor, &S::SerializeSpaceToBatchNdLayer>},
        {LT::SpaceToDepth, &S::WithDescriptor<norvi::SpaceToDepthDescriptor, &S::SerializeSpaceToDepthLayer>},
        {LT::Splitter, &S::WithDescriptor<norvi::ViewsDescriptor, &S::SerializeSplitterLayer>},
        {LT::Stack, &S::WithDescriptor<norvi::StackDescriptor, &S::SerializeStackLayer>},
        {LT::StandIn, &S::WithDescriptor<norvi::StandInDescriptor, &S::SerializeStandInLayer>},
        {LT::StridedSlice, &S::WithDescriptor<norvi::StridedSliceDescriptor, &S::SerializeStridedSliceLayer>},
        {LT::Subtraction,
         &S::SerializePlainLayer<ST::Subtraction, Layer::SubtractionLayer, &CreateSubtractionLayer>},
        {LT::Switch, &S::SerializePlainLayer<ST::Switch, Layer::SwitchLayer, &CreateSwitchLayer>},
        {LT::Transpose, &S::WithDescriptor<norvi::TransposeDescriptor, &S::SerializeTransposeLayer>},
        {LT::TransposeConvolution2d,
         &S::WithDescriptor<norvi::TransposeConvolution2dDescriptor, &S::SerializeTransposeConvolution2dLayer>},
        {LT::Cast, &S::SerializePlainLayer<ST::Cast, Layer::CastLayer, &CreateCastLayer>},
        {LT::Shape, &S::SerializePlainLayer<ST::Shape, Layer::ShapeLayer, &CreateShapeLayer>},
        {LT::UnidirectionalSequenceLstm,
         &S::WithDescriptor<norvi::LstmDescriptor, &S::SerializeUnidirectionalSequenceLstmLayer>},
        {LT::ChannelShuffle, &S::WithDescriptor<norvi::ChannelShuffleDescriptor, &S::SerializeChannelShuffleLayer>},
        {LT::Convolution3d, &S::WithDescriptor<norvi::Convolution3dDescriptor, &S::SerializeConvolution3dLayer>},
        {LT::Pooling3d, &S::WithDescriptor<norvi::Pooling3dDescriptor, &S::SerializePooling3dLayer>},
    };
    return handlers;
}

// Called by the network's walk for each layer. It finds the handler for the layer's kind and runs
// it; the handler writes the layer's tables and adds one entry to m_LayerOffsets. A kind absent
// from the table stops the whole serialization instead of being skipped, since a skipped layer
// would leave its consumers without a producer id.
void SerializerStrategy::ExecuteStrategy(const norvi::IConnectableLayer* layer,
                                         const norvi::BaseDescriptor& descriptor, const Constants& constants,
                                         const char* /*name: the layer's own name is written*/,
                                         const norvi::LayerBindingId id)
{
    const auto& handlers = GetHandlers();
    const auto handler = handlers.find(layer->GetType());
    if (handler == handlers.end())
    {
        // Built directly and not through Refusal, because m_CurrentLayer is not set yet and
        // Refusal would speak of the network instead of this layer.
        throw InvalidArgumentException(
            fmt::format("A layer of unknown type was given to the serializer. Layer name: {}; Layer Id: {}",
                        layer->GetName(), id));
    }
    // Refusal reads this pointer to name the layer, so it must be set before the handler runs.
    // When a handler throws, the pointer stays set; Serialize makes a new strategy object for each
    // call, so a stale pointer does not reach a later run.
    m_CurrentLayer = layer;
    (this->*(handler->second))(layer, descriptor, constants, id);
    m_CurrentLayer = nullptr;
}

// Closes the buffer and must run once, after the last layer has been visited. The three vectors
// and the version table are written first and the graph table last, because FlatBuffers does not
// allow a child object to be started while its parent table is open.
void SerializerStrategy::Finish()
{
    // The layer list keeps the order of the visits. Connections refer to layers by id, and an id
    // is a position in this list, so the offsets must not be sorted or filtered here.
    auto layers = m_Builder.CreateVector(m_LayerOffsets);
    auto inputIds = m_Builder.CreateVector(m_InputBindingIds);
    auto outputIds = m_Builder.CreateVector(m_OutputBindingIds);
    auto versions = GetVersionTable();
    auto graph = CreateSerializedGraph(m_Builder, layers, inputIds, outputIds, versions);
    // No file identifier, no size prefix: the file is the buffer.
    m_Builder.Finish(graph);
}

// Maps a layer's guid to the small number used in the file. A known guid gets its earlier number
// back, and a new one gets the next number. With a start of 0, three layers visited in turn become
// 0, 1 and 2, whatever their guids are.
uint32_t SerializerStrategy::GetSerializedId(norvi::LayerGuid guid)
{
    // The empty map marks the first layer, which takes m_LastId as it stands. Without this case
    // the first layer would take the start value plus one, and the ids would run one ahead of the
    // positions in the layer list.
    if (m_IdByGuid.empty())
    {
        m_IdByGuid.emplace(guid, m_LastId);
        return m_LastId;
    }
    const auto found = m_IdByGuid.find(guid);
    if (found != m_IdByGuid.end())
    {
        return found->second;
    }
    // Raised before use, so that m_LastId holds the newest id handed out and not the next free
    // one.
    ++m_LastId;
    m_IdByGuid.emplace(guid, m_LastId);
    return m_LastId;
}

// Tells a reader which conventions the buffer follows; the notes beside the numbers name them. The
// arguments are positional, so their order has to stay in step with those notes.
flatbuffers::Offset<FeatureCompatibilityVersions> SerializerStrategy::GetVersionTable()
{
    return CreateFeatureCompatibilityVersions(m_Builder,
                                              1,  // binding ids in inputIds and outputIds
                                              1,  // depthwise weights in the core's own layout
                                              1); // fully connected constants reach the layer as inputs
}

// Builds the exception and returns it, leaving the throw to the caller. The compiler then sees at
// the call site that control ends there, which matters in places such as the default case of a
// switch. For a layer named conv1 the text starts with "Cannot serialize layer 'conv1'" and ends
// with the reason.
InvalidArgumentException SerializerStrategy::Refusal(const std::string& reason) const
{
    // No layer is current outside a handler, so there is no name or kind to report and the message
    // speaks of the network as a whole.
    if (m_CurrentLayer == nullptr)
    {
        return InvalidArgumentException("Cannot serialize the network: " + reason);
    }
    return InvalidArgumentException(fmt::format("Cannot serialize layer '{}' ({}): {}", m_CurrentLayer->GetName(),
                                                norvi::GetLayerTypeAsCString(m_CurrentLayer->GetType()), reason));
}

// A lower bound only: extra tensors are accepted. After it returns, constants[0] to
// constants[needed - 1] can be read without a further check, and the handlers index the list on
// that basis. A batch normalization with three tensors is refused with "it has 3 constant tensors,
// 4 needed".
void SerializerStrategy::CheckConstantCount(const Constants& constants, size_t needed) const
{
    if (constants.size() < needed)
    {
        throw Refusal(fmt::format("it has {} constant tensors, {} needed", constants.size(), needed));
    }
}

// Adapts a handler that wants a concrete descriptor to the one signature that the handler table
// stores. The handler is a template argument, so each table entry is its own function and needs no
// extra state. The binding id is dropped here, as only Input and Output layers use it.
template <typename Descriptor,
          void (SerializerStrategy::*Fn)(const norvi::IConnectableLayer*, const Descriptor&,
                                         const SerializerStrategy::Constants&)>
void SerializerStrategy::WithDescriptor(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                                        const Constants& constants, norvi::LayerBindingId)
{
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so the
    // refusal can name the layer. For the entries that ask for BaseDescriptor itself, Constant and
    // QuantizedLstm, this is a cast to the same type and succeeds.
    const auto* typed = dynamic_cast<const Descriptor*>(&descriptor);
    if (typed == nullptr)
    {
        throw Refusal("its descriptor is not of its kind's type");
    }
    (this->*Fn)(layer, *typed, constants);
}

// Handles every kind whose record is the common part alone, which spares a separate function for
// each. The kind is written into the common part, while the tag selects the member of the layer
// union. The descriptor, the constants and the binding id are not looked at.
template <norviSerializer::LayerType type, Layer tag, auto createLayerTable>
void SerializerStrategy::SerializePlainLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                                             const Constants&, norvi::LayerBindingId)
{
    // The common part is finished before the layer table that holds its offset is started, as
    // FlatBuffers requires.
    auto base = CreateLayerBase(layer, type);
    auto table = createLayerTable(m_Builder, base);
    CreateAnyLayer(table.Union(), tag);
}

// ---------------------------------------------------------------------------------------------------------
// The common part of every layer

flatbuffers::Offset<LayerBase> SerializerStrategy::CreateLayerBase(const norvi::IConnectableLayer* layer,
                                                                   LayerType layerType)
{
    // The layer's own id first, so that it is its position in the layer list.
    const uint32_t index = GetSerializedId(layer->GetGuid());
    // Slots, name and vectors are all completed before the table at the end refers to them. Either
    // slot call can throw a Refusal; the layer's id is taken by then, but no entry has been added
    // to m_LayerOffsets, and Serialize leaves the result marked unfinished.
    auto inputSlots = CreateInputSlots(layer);
    auto outputSlots = CreateOutputSlots(layer);
    const char* name = layer->GetName();
    // A layer may report a null name, which must not be read as a C string; it is stored as an
    // empty name instead.
    auto layerName = m_Builder.CreateString(name != nullptr ? name : "");
    auto inputVector = m_Builder.CreateVector(inputSlots);
    auto outputVector = m_Builder.CreateVector(outputSlots);
    // The namespace is spelled out because this method has the same name as the generated function
    // and would hide it.
    return norviSerializer::CreateLayerBase(m_Builder, index, layerName, layerType, inputVector, outputVector);
}

// Wraps a finished layer table in the union that the layer list is made of. Each handler calls it
// once, as its last step, so a handler that throws earlier leaves no half-written layer in the
// list.
void SerializerStrategy::CreateAnyLayer(const flatbuffers::Offset<void>& layer, Layer serializerLayer)
{
    // The offset is untyped, so the tag is all that tells a reader how to interpret the table. The
    // place in this list must equal the id taken in CreateLayerBase, which holds because each
    // layer takes one id and adds one entry.
    m_LayerOffsets.push_back(norviSerializer::CreateAnyLayer(m_Builder, serializerLayer, layer));
}

// Writes one record per input slot, in slot order, saying which output feeds it. A slot 0 fed by
// output 1 of the layer with id 4 is stored as slot 0 with Connection(4, 1). No tensor description
// is written here, since the producer's output slot carries it.
std::vector<flatbuffers::Offset<InputSlot>> SerializerStrategy::CreateInputSlots(const norvi::IConnectableLayer* layer)
{
    std::vector<flatbuffers::Offset<InputSlot>> slots;
    const unsigned int numSlots = layer->GetNumInputSlots();
    slots.reserve(numSlots);
    for (unsigned int i = 0; i < numSlots; ++i)
    {
        // The format stores a connection for every input slot: an open one cannot be written.
        const norvi::IOutputSlot* source = layer->GetInputSlot(i).GetConnection();
        if (source == nullptr)
        {
            throw Refusal(fmt::format("input slot {} is not connected", i));
        }
        // Producers are visited first, so their ids exist; a producer without one would be stored after us.
        const auto producer = m_IdByGuid.find(source->GetOwningLayerGuid());
        // The map is searched directly and not through GetSerializedId, because that would give an
        // unvisited producer a fresh id. The id would then match no stored layer at that moment,
        // and every later layer would be shifted by one.
        if (producer == m_IdByGuid.end())
        {
            throw Refusal(fmt::format("input slot {} is fed by a layer that has not been serialized before it", i));
        }
        // Connection is a FlatBuffers struct, stored inline in the slot's table. The local object
        // therefore has to live only until CreateInputSlot returns.
        const Connection connection(producer->second, source->GetIndexOnOwningLayer());
        slots.push_back(CreateInputSlot(m_Builder, i, &connection));
    }
    return slots;
}

// Writes one record per output slot, each with the full description of its tensor. A tensor that
// the format cannot hold is refused from CreateTensorInfo, so even a layer without constants can
// fail here.
std::vector<flatbuffers::Offset<OutputSlot>>
SerializerStrategy::CreateOutputSlots(const norvi::IConnectableLayer* layer)
{
    std::vector<flatbuffers::Offset<OutputSlot>> slots;
    const unsigned int numSlots = layer->GetNumOutputSlots();
    slots.reserve(numSlots);
    for (unsigned int i = 0; i < numSlots; ++i)
    {
        // The tensor description is a table of its own and must be finished before the slot table
        // that refers to it is started.
        auto tensorInfo = CreateTensorInfo(layer->GetOutputSlot(i).GetTensorInfo());
        slots.push_back(CreateOutputSlot(m_Builder, i, tensorInfo));
    }
    return slots;
}

// Stores a shape as its sizes alone, for descriptors that carry a shape, namely Reshape and Stack.
// A dimension of unknown size becomes 0, so {1, unknown, 8} is stored as 1, 0, 8. Unlike
// CreateTensorInfo, it writes no list that would tell an unknown size from a real 0.
flatbuffers::Offset<flatbuffers::Vector<uint32_t>> SerializerStrategy::CreateShapeVector(const norvi::TensorShape& shape)
{
    std::vector<uint32_t> sizes;
    sizes.reserve(shape.GetNumDimensions());
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        // The size is read only when the dimension is specified; otherwise 0 takes its place so
        // that the later sizes keep their positions.
        sizes.push_back(shape.GetDimensionSpecificity(i) ? shape[i] : 0u);
    }
    return m_Builder.CreateVector(sizes);
}

// Describes a tensor's shape, type and quantization. It serves both output slots and constant
// tensors. Two forms are written: one scale for the whole tensor, or a list of scales along one
// dimension.
flatbuffers::Offset<TensorInfo> SerializerStrategy::CreateTensorInfo(const norvi::TensorInfo& tensorInfo)
{
    if (tensorInfo.GetDataType() == norvi::DataType::BFloat16)
    {
        // The format has no value for BFloat16: it could not be read back.
        throw Refusal("BFloat16 tensors cannot be stored in the serialized format");
    }

    const norvi::TensorShape& shape = tensorInfo.GetShape();
    std::vector<uint32_t> dimensions;
    std::vector<uint8_t> specificity;
    dimensions.reserve(shape.GetNumDimensions());
    specificity.reserve(shape.GetNumDimensions());
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        // The two lists run in parallel, one entry per dimension. For {2, unknown, 3} the sizes
        // are 2, 0, 3 and the flags 1, 0, 1, so a reader can tell an unknown size from a dimension
        // that really is 0. Both lists must grow together in every pass.
        const bool specified = shape.GetDimensionSpecificity(i);
        specificity.push_back(specified ? 1 : 0);
        dimensions.push_back(specified ? shape[i] : 0u);
    }

    const auto dataType = GetFlatBufferDataType(tensorInfo.GetDataType());
    // Stored as the plain number behind the core's value, so renumbering it in the core would
    // change the meaning of files already written.
    const auto dimensionality = static_cast<uint32_t>(shape.GetDimensionality());

    // The common case of one scale and one offset, where no list of scales is created.
    if (!tensorInfo.HasPerAxisQuantization())
    {
        auto dimensionsVector = m_Builder.CreateVector(dimensions);
        auto specificityVector = m_Builder.CreateVector(specificity);
        // The two zeros take the places of the scale list and its dimension. A null offset leaves
        // the list out of the table, and its absence shows a reader that the single scale applies.
        return norviSerializer::CreateTensorInfo(m_Builder, dimensionsVector, dataType,
                                                 tensorInfo.GetQuantizationScale(),
                                                 tensorInfo.GetQuantizationOffset(), 0, 0, dimensionality,
                                                 specificityVector);
    }

    const std::vector<float> scales = tensorInfo.GetQuantizationScales();
    // The first scale is read below as scales[0], which needs at least one element.
    if (scales.empty())
    {
        throw Refusal("a tensor has per-axis quantization without scales");
    }
    const unsigned int quantizationDim = tensorInfo.GetQuantizationDim().value();
    auto dimensionsVector = m_Builder.CreateVector(dimensions);
    auto scalesVector = m_Builder.CreateVector(scales);
    auto specificityVector = m_Builder.CreateVector(specificity);
    // The first scale also fills the single-scale field. Scales of 0.5 and 0.25 are stored as a
    // single 0.5 plus the list 0.5, 0.25, so the list is the part that holds the complete
    // quantization. Every scale shares the one stored offset.
    return norviSerializer::CreateTensorInfo(m_Builder, dimensionsVector, dataType, scales[0],
                                             tensorInfo.GetQuantizationOffset(), scalesVector, quantizationDim,
                                             dimensionality, specificityVector);
}

// ---------------------------------------------------------------------------------------------------------
// Constant tensors

template <typename T>
flatbuffers::Offset<flatbuffers::Vector<T>> SerializerStrategy::CreateDataVector(const void* memory,
                                                                                 unsigned int byteCount)
{
    // Tested before the builder copies anything. The sum is made in 64 bits, since two 32-bit
    // sizes could wrap around and pass. It counts what the buffer holds already, the new bytes and
    // the four-byte length in front of a vector. With 1536 MiB written, a constant of 600 MiB
    // would make 2136 MiB, above the 2048 MiB bound, and is refused.
    if (static_cast<uint64_t>(m_Builder.GetSize()) + byteCount + sizeof(uint32_t) >= MaxBufferSize)
    {
        throw Refusal("the serialized network would not fit 2 GiB");
    }
    // The byte count is turned into elements of the carrier type: 12 bytes are 3 elements of
    // int32_t, or 6 of int16_t.
    const size_t count = byteCount / sizeof(T);
    // Only a tensor with elements needs memory behind it. An empty one may have a null pointer and
    // is stored as a vector of length zero.
    if (count > 0 && memory == nullptr)
    {
        throw Refusal("a constant tensor has no data");
    }
    // The raw element bits, unchanged and in memory order (the builder copies bytes).
    return m_Builder.CreateVector(static_cast<const T*>(memory), count);
}

// Writes a constant in three parts: its data in one of four integer carriers, its description, and
// a table that ties both together with the tag of the carrier. The data is copied into the buffer,
// so the caller's memory is not needed afterwards.
flatbuffers::Offset<ConstTensor> SerializerStrategy::CreateConstTensorInfo(const norvi::ConstTensor& constTensor)
{
    const norvi::TensorInfo tensorInfo = constTensor.GetInfo();
    const void* memory = constTensor.GetMemoryArea();
    const norvi::DataType type = tensorInfo.GetDataType();
    // CreateTensorInfo refuses this type too, but it runs only after the data has been copied.
    // Testing here stops before that work and before the type is mapped to a carrier.
    if (type == norvi::DataType::BFloat16)
    {
        throw Refusal("BFloat16 tensors cannot be stored in the serialized format");
    }
    // The size comes from the description and not from the memory, so the memory area must hold at
    // least this many bytes.
    const unsigned int byteCount = tensorInfo.GetNumBytes();

    flatbuffers::Offset<void> data;
    // The carrier says only how wide an element is; the real type stands in the tensor
    // description. A type mapped to IntData with 24 bytes of data is stored as 6 values of int32_t
    // with its bits unchanged, whether or not it is an integer type. A reader must reinterpret the
    // bits by the described type.
    switch (GetFlatBufferConstTensorData(type))
    {
        case ConstTensorData::ShortData:
            data = CreateShortData(m_Builder, CreateDataVector<int16_t>(memory, byteCount)).Union();
            break;
        case ConstTensorData::IntData:
            data = CreateIntData(m_Builder, CreateDataVector<int32_t>(memory, byteCount)).Union();
            break;
        case ConstTensorData::LongData:
            data = CreateLongData(m_Builder, CreateDataVector<int64_t>(memory, byteCount)).Union();
            break;
        case ConstTensorData::ByteData:
            data = CreateByteData(m_Builder, CreateDataVector<int8_t>(memory, byteCount)).Union();
            break;
        default:
            // A type without a carrier ends here, before the ConstTensor table is made, so the
            // offset above is set on each path that goes on.
            throw Refusal(fmt::format("constant tensors of data type {} cannot be stored",
                                      static_cast<int>(type)));
    }

    auto info = CreateTensorInfo(tensorInfo);
    // The tag comes from the same mapping that chose the carrier in the switch. If the two
    // differed, a reader would take the data for elements of another width.
    return CreateConstTensor(m_Builder, info, GetFlatBufferConstTensorData(type), data);
}

// ---------------------------------------------------------------------------------------------------------
// Input and output layers

void SerializerStrategy::SerializeInputLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                                             const Constants&, norvi::LayerBindingId id)
{
    // Input layers have one more level than other kinds: the common part sits inside a bindable
    // part, which adds the binding id. The common part must be finished first.
    auto base = CreateLayerBase(layer, LayerType::Input);
    auto bindable = CreateBindableLayerBase(m_Builder, base, id);
    // The binding id is written twice, in the layer itself and in the graph's list of input ids.
    // The list follows the order of the visits, and Finish writes it out.
    m_InputBindingIds.push_back(id);
    CreateAnyLayer(CreateInputLayer(m_Builder, bindable).Union(), Layer::InputLayer);
}

// The counterpart of SerializeInputLayer: the same two-level base, but the binding id goes to the
// list of output ids. Mixing up the two lists would compile, as both hold binding ids.
void SerializerStrategy::SerializeOutputLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                                              const Constants&, norvi::LayerBindingId id)
{
    auto base = CreateLayerBase(layer, LayerType::Output);
    auto bindable = CreateBindableLayerBase(m_Builder, base, id);
    m_OutputBindingIds.push_back(id);
    CreateAnyLayer(CreateOutputLayer(m_Builder, bindable).Union(), Layer::OutputLayer);
}

// ---------------------------------------------------------------------------------------------------------
// Kinds with descriptors

void SerializerStrategy::SerializeActivationLayer(const norvi::IConnectableLayer* layer,
                                                  const norvi::ActivationDescriptor& descriptor, const Constants&)
{
    // The handlers share one order: the common part, then vectors and the descriptor, then the
    // layer table, then CreateAnyLayer. CreateLayerBase gives the layer its id, so calling it
    // twice would write the common part again under the same id and waste space.
    auto base = CreateLayerBase(layer, LayerType::Activation);
    // Enumerations pass through a mapping function and are not cast, so the numbers in the file do
    // not depend on how the core numbers its own values.
    auto desc = CreateActivationDescriptor(m_Builder, GetFlatBufferActivationFunction(descriptor.m_ActivationFunction),
                                           descriptor.m_A, descriptor.m_B);
    CreateAnyLayer(CreateActivationLayer(m_Builder, base, desc).Union(), Layer::ActivationLayer);
}

void SerializerStrategy::SerializeArgMinMaxLayer(const norvi::IConnectableLayer* layer,
                                                 const norvi::ArgMinMaxDescriptor& descriptor, const Constants&)
{
    // The output type is not part of the format.
    auto base = CreateLayerBase(layer, LayerType::ArgMinMax);
    auto desc = CreateArgMinMaxDescriptor(m_Builder, GetFlatBufferArgMinMaxFunction(descriptor.m_ArgMinMaxFunction),
                                          descriptor.m_Axis);
    CreateAnyLayer(CreateArgMinMaxLayer(m_Builder, base, desc).Union(), Layer::ArgMinMaxLayer);
}

void SerializerStrategy::SerializeBatchToSpaceNdLayer(const norvi::IConnectableLayer* layer,
                                                      const norvi::BatchToSpaceNdDescriptor& descriptor,
                                                      const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::BatchToSpaceNd);
    // Both vectors are completed before the descriptor table is started. The block shape has one
    // number per block dimension, while the crops have two: {{0,1},{2,0}} is stored as 0, 1, 2, 0.
    auto blockShape = m_Builder.CreateVector(descriptor.m_BlockShape);
    auto crops = m_Builder.CreateVector(Flatten(descriptor.m_Crops));
    auto desc = CreateBatchToSpaceNdDescriptor(m_Builder, blockShape, crops,
                                               GetFlatBufferDataLayout(descriptor.m_DataLayout));
    CreateAnyLayer(CreateBatchToSpaceNdLayer(m_Builder, base, desc).Union(), Layer::BatchToSpaceNdLayer);
}

void SerializerStrategy::SerializeChannelShuffleLayer(const norvi::IConnectableLayer* layer,
                                                      const norvi::ChannelShuffleDescriptor& descriptor,
                                                      const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::ChannelShuffle);
    auto desc = CreateChannelShuffleDescriptor(m_Builder, descriptor.m_Axis, descriptor.m_NumGroups);
    CreateAnyLayer(CreateChannelShuffleLayer(m_Builder, base, desc).Union(), Layer::ChannelShuffleLayer);
}

void SerializerStrategy::SerializeComparisonLayer(const norvi::IConnectableLayer* layer,
                                                  const norvi::ComparisonDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Comparison);
    auto desc = CreateComparisonDescriptor(m_Builder, GetFlatBufferComparisonOperation(descriptor.m_Operation));
    CreateAnyLayer(CreateComparisonLayer(m_Builder, base, desc).Union(), Layer::ComparisonLayer);
}

// Stores where each input starts inside the joined output. Joining two tensors along axis 1, the
// first with size 3 there, gives the origins 0,0,0,0 and 0,3,0,0 in four dimensions. The order of
// the views is kept, since view v belongs to input v.
void SerializerStrategy::SerializeConcatLayer(const norvi::IConnectableLayer* layer,
                                              const norvi::OriginsDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Concat);
    std::vector<flatbuffers::Offset<UintVector>> views;
    views.reserve(descriptor.GetNumViews());
    for (uint32_t v = 0; v < descriptor.GetNumViews(); ++v)
    {
        // The descriptor hands out a bare pointer to the coordinates, so their number has to come
        // from GetNumDimensions().
        const uint32_t* origin = descriptor.GetViewOrigin(v);
        auto coords = m_Builder.CreateVector(origin, descriptor.GetNumDimensions());
        // FlatBuffers has no vector of vectors, so each coordinate list is wrapped in a small
        // table and the tables are put in a vector.
        views.push_back(CreateUintVector(m_Builder, coords));
    }
    auto viewOrigins = m_Builder.CreateVector(views);
    // The numbers of views and dimensions are written next to the origins, although the vectors
    // imply them; all of them come from the same descriptor and therefore agree.
    auto desc = CreateOriginsDescriptor(m_Builder, descriptor.GetConcatAxis(), descriptor.GetNumViews(),
                                        descriptor.GetNumDimensions(), viewOrigins);
    CreateAnyLayer(CreateConcatLayer(m_Builder, base, desc).Union(), Layer::ConcatLayer);
}

void SerializerStrategy::SerializeConvolution3dLayer(const norvi::IConnectableLayer* layer,
                                                     const norvi::Convolution3dDescriptor& d, const Constants&)
{
    // Weights and biases reach the layer through its input slots.
    auto base = CreateLayerBase(layer, LayerType::Convolution3d);
    // The arguments are positional and mostly plain numbers, so the compiler does not catch a
    // swapped pair. Paddings go in pairs from left to back, then strides and dilations as X, Y, Z.
    auto desc = CreateConvolution3dDescriptor(m_Builder, d.m_PadLeft, d.m_PadRight, d.m_PadTop, d.m_PadBottom,
                                              d.m_PadFront, d.m_PadBack, d.m_StrideX, d.m_StrideY, d.m_StrideZ,
                                              d.m_DilationX, d.m_DilationY, d.m_DilationZ, d.m_BiasEnabled,
                                              GetFlatBufferDataLayout(d.m_DataLayout));
    CreateAnyLayer(CreateConvolution3dLayer(m_Builder, base, desc).Union(), Layer::Convolution3dLayer);
}

void SerializerStrategy::SerializeDepthToSpaceLayer(const norvi::IConnectableLayer* layer,
                                                    const norvi::DepthToSpaceDescriptor& descriptor,
                                                    const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::DepthToSpace);
    // Only the block size and the layout are stored; SpaceToDepth writes the same two values in a
    // table of its own.
    auto desc = CreateDepthToSpaceDescriptor(m_Builder, descriptor.m_BlockSize,
                                             GetFlatBufferDataLayout(descriptor.m_DataLayout));
    CreateAnyLayer(CreateDepthToSpaceLayer(m_Builder, base, desc).Union(), Layer::DepthToSpaceLayer);
}

void SerializerStrategy::SerializeElementwiseUnaryLayer(const norvi::IConnectableLayer* layer,
                                                        const norvi::ElementwiseUnaryDescriptor& descriptor,
                                                        const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::ElementwiseUnary);
    auto desc = CreateElementwiseUnaryDescriptor(m_Builder, GetFlatBufferUnaryOperation(descriptor.m_Operation));
    CreateAnyLayer(CreateElementwiseUnaryLayer(m_Builder, base, desc).Union(), Layer::ElementwiseUnaryLayer);
}

void SerializerStrategy::SerializeFillLayer(const norvi::IConnectableLayer* layer,
                                            const norvi::FillDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Fill);
    auto desc = CreateFillDescriptor(m_Builder, descriptor.m_Value);
    CreateAnyLayer(CreateFillLayer(m_Builder, base, desc).Union(), Layer::FillLayer);
}

void SerializerStrategy::SerializeFullyConnectedLayer(const norvi::IConnectableLayer* layer,
                                                      const norvi::FullyConnectedDescriptor& descriptor,
                                                      const Constants&)
{
    // Weights and biases come through input slots 1 and 2 from Constant layers; none are stored here.
    auto base = CreateLayerBase(layer, LayerType::FullyConnected);
    // Three flags stand side by side in a positional call, and swapping any two would still
    // compile. The bias flag records what the layer expects, while the tensors themselves are
    // reached through the connections written by CreateLayerBase.
    auto desc = CreateFullyConnectedDescriptor(m_Builder, descriptor.m_BiasEnabled,
                                               descriptor.m_TransposeWeightMatrix, descriptor.m_ConstantWeights);
    CreateAnyLayer(CreateFullyConnectedLayer(m_Builder, base, desc).Union(), Layer::FullyConnectedLayer);
}

void SerializerStrategy::SerializeGatherLayer(const norvi::IConnectableLayer* layer,
                                              const norvi::GatherDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Gather);
    auto desc = CreateGatherDescriptor(m_Builder, descriptor.m_Axis);
    CreateAnyLayer(CreateGatherLayer(m_Builder, base, desc).Union(), Layer::GatherLayer);
}

void SerializerStrategy::SerializeInstanceNormalizationLayer(const norvi::IConnectableLayer* layer,
                                                             const norvi::InstanceNormalizationDescriptor& d,
                                                             const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::InstanceNormalization);
    // Gamma comes before beta here, whereas the tensors of batch normalization are passed with
    // beta before gamma.
    auto desc = CreateInstanceNormalizationDescriptor(m_Builder, d.m_Gamma, d.m_Beta, d.m_Eps,
                                                      GetFlatBufferDataLayout(d.m_DataLayout));
    CreateAnyLayer(CreateInstanceNormalizationLayer(m_Builder, base, desc).Union(),
                   Layer::InstanceNormalizationLayer);
}

void SerializerStrategy::SerializeL2NormalizationLayer(const norvi::IConnectableLayer* layer,
                                                       const norvi::L2NormalizationDescriptor& descriptor,
                                                       const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::L2Normalization);
    // The layout comes before the epsilon in this table, the reverse of the order used for batch
    // normalization.
    auto desc = CreateL2NormalizationDescriptor(m_Builder, GetFlatBufferDataLayout(descriptor.m_DataLayout),
                                                descriptor.m_Eps);
    CreateAnyLayer(CreateL2NormalizationLayer(m_Builder, base, desc).Union(), Layer::L2NormalizationLayer);
}

void SerializerStrategy::SerializeLogicalBinaryLayer(const norvi::IConnectableLayer* layer,
                                                     const norvi::LogicalBinaryDescriptor& descriptor,
                                                     const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::LogicalBinary);
    auto desc = CreateLogicalBinaryDescriptor(m_Builder, GetFlatBufferLogicalBinaryOperation(descriptor.m_Operation));
    CreateAnyLayer(CreateLogicalBinaryLayer(m_Builder, base, desc).Union(), Layer::LogicalBinaryLayer);
}

void SerializerStrategy::SerializeLogSoftmaxLayer(const norvi::IConnectableLayer* layer,
                                                  const norvi::LogSoftmaxDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::LogSoftmax);
    auto desc = CreateLogSoftmaxDescriptor(m_Builder, descriptor.m_Beta, descriptor.m_Axis);
    CreateAnyLayer(CreateLogSoftmaxLayer(m_Builder, base, desc).Union(), Layer::LogSoftmaxLayer);
}

void SerializerStrategy::SerializeMeanLayer(const norvi::IConnectableLayer* layer,
                                            const norvi::MeanDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Mean);
    // An empty axis list is stored as a vector of length zero and not left out, so a reader finds
    // the field in either case.
    auto axis = m_Builder.CreateVector(descriptor.m_Axis);
    auto desc = CreateMeanDescriptor(m_Builder, axis, descriptor.m_KeepDims);
    CreateAnyLayer(CreateMeanLayer(m_Builder, base, desc).Union(), Layer::MeanLayer);
}

void SerializerStrategy::SerializeNormalizationLayer(const norvi::IConnectableLayer* layer,
                                                     const norvi::NormalizationDescriptor& d, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Normalization);
    // Channel and method are separate enumerations with a mapping function each; the numeric
    // settings are copied unchanged.
    auto desc = CreateNormalizationDescriptor(m_Builder, GetFlatBufferNormalizationAlgorithmChannel(d.m_ChannelType),
                                              GetFlatBufferNormalizationAlgorithmMethod(d.m_MethodType),
                                              d.m_NormSize, d.m_Alpha, d.m_Beta, d.m_K,
                                              GetFlatBufferDataLayout(d.m_DataLayout));
    CreateAnyLayer(CreateNormalizationLayer(m_Builder, base, desc).Union(), Layer::NormalizationLayer);
}

void SerializerStrategy::SerializePadLayer(const norvi::IConnectableLayer* layer,
                                           const norvi::PadDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Pad);
    // One pair of paddings per dimension, flattened in dimension order: {{0,0},{1,2}} is stored as
    // 0, 0, 1, 2, the amount before a dimension's data ahead of the amount after it as the pairs
    // hold them.
    auto padList = m_Builder.CreateVector(Flatten(descriptor.m_PadList));
    auto desc = CreatePadDescriptor(m_Builder, padList, descriptor.m_PadValue,
                                    GetFlatBufferPaddingMode(descriptor.m_PaddingMode));
    CreateAnyLayer(CreatePadLayer(m_Builder, base, desc).Union(), Layer::PadLayer);
}

void SerializerStrategy::SerializePermuteLayer(const norvi::IConnectableLayer* layer,
                                               const norvi::PermuteDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Permute);
    // The entries are stored as the core holds them, without inverting the permutation. Permute
    // and Transpose use separate layer kinds, so a reader can apply the convention of each.
    auto permutation = m_Builder.CreateVector(PermutationEntries(descriptor.m_Permutation));
    auto desc = CreatePermuteDescriptor(m_Builder, permutation);
    CreateAnyLayer(CreatePermuteLayer(m_Builder, base, desc).Union(), Layer::PermuteLayer);
}

void SerializerStrategy::SerializePooling2dLayer(const norvi::IConnectableLayer* layer,
                                                 const norvi::Pooling2dDescriptor& d, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Pooling2d);
    // Paddings, pool size and strides are positional numbers, with width ahead of height and X
    // ahead of Y. The rounding, the padding method and the layout each go through their own
    // mapping.
    auto desc = CreatePooling2dDescriptor(m_Builder, GetFlatBufferPoolingAlgorithm(d.m_PoolType), d.m_PadLeft,
                                          d.m_PadRight, d.m_PadTop, d.m_PadBottom, d.m_PoolWidth, d.m_PoolHeight,
                                          d.m_StrideX, d.m_StrideY,
                                          GetFlatBufferOutputShapeRounding(d.m_OutputShapeRounding),
                                          GetFlatBufferPaddingMethod(d.m_PaddingMethod),
                                          GetFlatBufferDataLayout(d.m_DataLayout));
    CreateAnyLayer(CreatePooling2dLayer(m_Builder, base, desc).Union(), Layer::Pooling2dLayer);
}

void SerializerStrategy::SerializePooling3dLayer(const norvi::IConnectableLayer* layer,
                                                 const norvi::Pooling3dDescriptor& d, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Pooling3d);
    // The 3D form adds front and back paddings, a pool depth and a Z stride, each placed directly
    // after its 2D companions, so the arguments of Pooling2d cannot be copied over by position.
    auto desc = CreatePooling3dDescriptor(m_Builder, GetFlatBufferPoolingAlgorithm(d.m_PoolType), d.m_PadLeft,
                                          d.m_PadRight, d.m_PadTop, d.m_PadBottom, d.m_PadFront, d.m_PadBack,
                                          d.m_PoolWidth, d.m_PoolHeight, d.m_PoolDepth, d.m_StrideX, d.m_StrideY,
                                          d.m_StrideZ, GetFlatBufferOutputShapeRounding(d.m_OutputShapeRounding),
                                          GetFlatBufferPaddingMethod(d.m_PaddingMethod),
                                          GetFlatBufferDataLayout(d.m_DataLayout));
    CreateAnyLayer(CreatePooling3dLayer(m_Builder, base, desc).Union(), Layer::Pooling3dLayer);
}

void SerializerStrategy::SerializeReduceLayer(const norvi::IConnectableLayer* layer,
                                              const norvi::ReduceDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Reduce);
    auto axis = m_Builder.CreateVector(descriptor.m_Axis);
    // The keep-dimensions flag comes before the axes here, while the Mean table takes the axes
    // first.
    auto desc = CreateReduceDescriptor(m_Builder, descriptor.m_KeepDims, axis,
                                       GetFlatBufferReduceOperation(descriptor.m_ReduceOperation));
    CreateAnyLayer(CreateReduceLayer(m_Builder, base, desc).Union(), Layer::ReduceLayer);
}

void SerializerStrategy::SerializeReshapeLayer(const norvi::IConnectableLayer* layer,
                                               const norvi::ReshapeDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Reshape);
    // The target shape goes through CreateShapeVector, so a dimension of unknown size is stored as
    // 0 without a flag.
    auto targetShape = CreateShapeVector(descriptor.m_TargetShape);
    auto desc = CreateReshapeDescriptor(m_Builder, targetShape);
    CreateAnyLayer(CreateReshapeLayer(m_Builder, base, desc).Union(), Layer::ReshapeLayer);
}

void SerializerStrategy::SerializeResizeLayer(const norvi::IConnectableLayer* layer,
                                              const norvi::ResizeDescriptor& d, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Resize);
    // Height comes before width, unlike the pool sizes of the pooling kinds, where width is first.
    // The two flags at the end are positional as well, so their order matters.
    auto desc = CreateResizeDescriptor(m_Builder, d.m_TargetHeight, d.m_TargetWidth,
                                       GetFlatBufferResizeMethod(d.m_Method), GetFlatBufferDataLayout(d.m_DataLayout),
                                       d.m_AlignCorners, d.m_HalfPixelCenters);
    CreateAnyLayer(CreateResizeLayer(m_Builder, base, desc).Union(), Layer::ResizeLayer);
}

void SerializerStrategy::SerializeSliceLayer(const norvi::IConnectableLayer* layer,
                                             const norvi::SliceDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Slice);
    // Start positions and sizes are two lists with one entry per dimension. The second holds
    // lengths, not end positions: cutting elements 2 to 4 out of a dimension is stored as begin 2
    // and size 3.
    auto begin = m_Builder.CreateVector(descriptor.m_Begin);
    auto size = m_Builder.CreateVector(descriptor.m_Size);
    auto desc = CreateSliceDescriptor(m_Builder, begin, size);
    CreateAnyLayer(CreateSliceLayer(m_Builder, base, desc).Union(), Layer::SliceLayer);
}

void SerializerStrategy::SerializeSoftmaxLayer(const norvi::IConnectableLayer* layer,
                                               const norvi::SoftmaxDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Softmax);
    auto desc = CreateSoftmaxDescriptor(m_Builder, descriptor.m_Beta, descriptor.m_Axis);
    CreateAnyLayer(CreateSoftmaxLayer(m_Builder, base, desc).Union(), Layer::SoftmaxLayer);
}

void SerializerStrategy::SerializeSpaceToBatchNdLayer(const norvi::IConnectableLayer* layer,
                                                      const norvi::SpaceToBatchNdDescriptor& descriptor,
                                                      const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::SpaceToBatchNd);
    // Built like its counterpart BatchToSpaceNd, with paddings in the place of crops and the same
    // flattening of pairs.
    auto blockShape = m_Builder.CreateVector(descriptor.m_BlockShape);
    auto padList = m_Builder.CreateVector(Flatten(descriptor.m_PadList));
    auto desc = CreateSpaceToBatchNdDescriptor(m_Builder, blockShape, padList,
                                               GetFlatBufferDataLayout(descriptor.m_DataLayout));
    CreateAnyLayer(CreateSpaceToBatchNdLayer(m_Builder, base, desc).Union(), Layer::SpaceToBatchNdLayer);
}

void SerializerStrategy::SerializeSpaceToDepthLayer(const norvi::IConnectableLayer* layer,
                                                    const norvi::SpaceToDepthDescriptor& descriptor,
                                                    const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::SpaceToDepth);
    auto desc = CreateSpaceToDepthDescriptor(m_Builder, descriptor.m_BlockSize,
                                             GetFlatBufferDataLayout(descriptor.m_DataLayout));
    CreateAnyLayer(CreateSpaceToDepthLayer(m_Builder, base, desc).Union(), Layer::SpaceToDepthLayer);
}

// Writes two facts for each output: where its view starts and how large it is. Splitting 6
// channels into 2 and 4 gives the origins 0 and 2 and the sizes 2 and 4 along that dimension.
// Concat needs only the origins, as its handler shows; here the sizes go into an additional list.
void SerializerStrategy::SerializeSplitterLayer(const norvi::IConnectableLayer* layer,
                                                const norvi::ViewsDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Splitter);
    const uint32_t numViews = descriptor.GetNumViews();
    const uint32_t numDimensions = descriptor.GetNumDimensions();

    std::vector<flatbuffers::Offset<UintVector>> origins;
    origins.reserve(numViews);
    for (uint32_t v = 0; v < numViews; ++v)
    {
        // The inner vector is an argument and is therefore complete before CreateUintVector starts
        // its table. Origins are read through a bare pointer, so the length is given separately.
        origins.push_back(CreateUintVector(m_Builder, m_Builder.CreateVector(descriptor.GetViewOrigin(v), numDimensions)));
    }
    auto originsVector = m_Builder.CreateVector(origins);
    const norvi::OriginsDescriptor& coreOrigins = descriptor.GetOrigins();
    // The origins form a complete descriptor table of the same type that Concat uses, nested in
    // the views descriptor.
    auto originsDescriptor = CreateOriginsDescriptor(m_Builder, coreOrigins.GetConcatAxis(),
                                                     coreOrigins.GetNumViews(), coreOrigins.GetNumDimensions(),
                                                     originsVector);

    std::vector<flatbuffers::Offset<UintVector>> sizes;
    sizes.reserve(numViews);
    for (uint32_t v = 0; v < numViews; ++v)
    {
        // Entry v here belongs to entry v of the origins, so both loops must run over the same
        // views in the same order.
        sizes.push_back(CreateUintVector(m_Builder, m_Builder.CreateVector(descriptor.GetViewSizes(v), numDimensions)));
    }
    auto sizesVector = m_Builder.CreateVector(sizes);
    auto desc = CreateViewsDescriptor(m_Builder, originsDescriptor, sizesVector);
    CreateAnyLayer(CreateSplitterLayer(m_Builder, base, desc).Union(), Layer::SplitterLayer);
}

void SerializerStrategy::SerializeStackLayer(const norvi::IConnectableLayer* layer,
                                             const norvi::StackDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Stack);
    // This is the shape of one input, not of the stacked result; the result's description is
    // written with the output slot. Unknown sizes become 0.
    auto inputShape = CreateShapeVector(descriptor.m_InputShape);
    auto desc = CreateStackDescriptor(m_Builder, descriptor.m_Axis, descriptor.m_NumInputs, inputShape);
    CreateAnyLayer(CreateStackLayer(m_Builder, base, desc).Union(), Layer::StackLayer);
}

void SerializerStrategy::SerializeStandInLayer(const norvi::IConnectableLayer* layer,
                                               const norvi::StandInDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::StandIn);
    // Only the numbers of inputs and outputs are kept for this kind. The connections and tensor
    // descriptions come from the common part, as for other layers.
    auto desc = CreateStandInDescriptor(m_Builder, descriptor.m_NumInputs, descriptor.m_NumOutputs);
    CreateAnyLayer(CreateStandInLayer(m_Builder, base, desc).Union(), Layer::StandInLayer);
}

void SerializerStrategy::SerializeStridedSliceLayer(const norvi::IConnectableLayer* layer,
                                                    const norvi::StridedSliceDescriptor& d, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::StridedSlice);
    auto begin = m_Builder.CreateVector(d.m_Begin);
    auto end = m_Builder.CreateVector(d.m_End);
    auto stride = m_Builder.CreateVector(d.m_Stride);
    // Five masks follow each other in a positional call. Their order is begin, end, shrink axis,
    // ellipsis, new axis, and exchanging two of them would compile and change what the slice
    // selects.
    auto desc = CreateStridedSliceDescriptor(m_Builder, begin, end, stride, d.m_BeginMask, d.m_EndMask,
                                             d.m_ShrinkAxisMask, d.m_EllipsisMask, d.m_NewAxisMask,
                                             GetFlatBufferDataLayout(d.m_DataLayout));
    CreateAnyLayer(CreateStridedSliceLayer(m_Builder, base, desc).Union(), Layer::StridedSliceLayer);
}

void SerializerStrategy::SerializeTransposeLayer(const norvi::IConnectableLayer* layer,
                                                 const norvi::TransposeDescriptor& descriptor, const Constants&)
{
    auto base = CreateLayerBase(layer, LayerType::Transpose);
    auto permutation = m_Builder.CreateVector(PermutationEntries(descriptor.m_Permutation));
    auto desc = CreateTransposeDescriptor(m_Builder, permutation);
    CreateAnyLayer(CreateTransposeLayer(m_Builder, base, desc).Union(), Layer::TransposeLayer);
}

// ---------------------------------------------------------------------------------------------------------
// Kinds with constant tensors

void SerializerStrategy::SerializeConstantLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                                                const Constants& constants)
{
    // Counted before anything is written for the layer, so a missing tensor is reported before an
    // id is taken and before the first index into the list.
    CheckConstantCount(constants, 1);
    auto base = CreateLayerBase(layer, LayerType::Constant);
    // The constant's payload is the first tensor, and further ones would not be stored.
    auto input = CreateConstTensorInfo(constants[0]);
    CreateAnyLayer(CreateConstantLayer(m_Builder, base, input).Union(), Layer::ConstantLayer);
}

void SerializerStrategy::SerializeConvolution2dLayer(const norvi::IConnectableLayer* layer,
                                                     const norvi::Convolution2dDescriptor& d,
                                                     const Constants& constants)
{
    // Only the weights are required. The bias is optional, so a list of one tensor is valid even
    // when the bias flag is set.
    CheckConstantCount(constants, 1);
    auto base = CreateLayerBase(layer, LayerType::Convolution2d);
    auto desc = CreateConvolution2dDescriptor(m_Builder, d.m_PadLeft, d.m_PadRight, d.m_PadTop, d.m_PadBottom,
                                              d.m_StrideX, d.m_StrideY, d.m_DilationX, d.m_DilationY,
                                              d.m_BiasEnabled, GetFlatBufferDataLayout(d.m_DataLayout));
    // The bias goes wherever the layer holds one, whatever m_BiasEnabled says.
    auto weights = CreateConstTensorInfo(constants[0]);
    // A default offset is null, and FlatBuffers leaves a null field out of the table. A layer with
    // one constant is therefore stored without a bias, not with an empty one.
    flatbuffers::Offset<ConstTensor> biases;
    if (constants.size() > 1)
    {
        biases = CreateConstTensorInfo(constants[1]);
    }
    CreateAnyLayer(CreateConvolution2dLayer(m_Builder, base, desc, weights, biases).Union(),
                   Layer::Convolution2dLayer);
}

void SerializerStrategy::SerializeDepthwiseConvolution2dLayer(const norvi::IConnectableLayer* layer,
                                                              const norvi::DepthwiseConvolution2dDescriptor& d,
                                                              const Constants& constants)
{
    CheckConstantCount(constants, 1);
    auto base = CreateLayerBase(layer, LayerType::DepthwiseConvolution2d);
    auto desc = CreateDepthwiseConvolution2dDescriptor(m_Builder, d.m_PadLeft, d.m_PadRight, d.m_PadTop,
                                                       d.m_PadBottom, d.m_StrideX, d.m_StrideY, d.m_DilationX,
                                                       d.m_DilationY, d.m_BiasEnabled,
                                                       GetFlatBufferDataLayout(d.m_DataLayout));
    // The weights are copied with the shape that the core gives them, without reordering. The
    // version table records this layout, so a change here has to be matched by a change there.
    auto weights = CreateConstTensorInfo(constants[0]);
    flatbuffers::Offset<ConstTensor> biases;
    // As in Convolution2d, the number of constants decides whether a bias is stored, and a missing
    // one stays a null offset.
    if (constants.size() > 1)
    {
        biases = CreateConstTensorInfo(constants[1]);
    }
    CreateAnyLayer(CreateDepthwiseConvolution2dLayer(m_Builder, base, desc, weights, biases).Union(),
                   Layer::DepthwiseConvolution2dLayer);
}

void SerializerStrategy::SerializeTransposeConvolution2dLayer(const norvi::IConnectableLayer* layer,
                                                              const norvi::TransposeConvolution2dDescriptor& d,
                                                              const Constants& constants)
{
    // An explicit output shape is not part of the format.
    CheckConstantCount(constants, 1);
    auto base = CreateLayerBase(layer, LayerType::TransposeConvolution2d);
    // No dilation is passed for this kind, so the strides are followed directly by the bias flag.
    // The argument list of the other 2D convolutions does not fit here.
    auto desc = CreateTransposeConvolution2dDescriptor(m_Builder, d.m_PadLeft, d.m_PadRight, d.m_PadTop,
                                                       d.m_PadBottom, d.m_StrideX, d.m_StrideY, d.m_BiasEnabled,
                                                       GetFlatBufferDataLayout(d.m_DataLayout));
    auto weights = CreateConstTensorInfo(constants[0]);
    flatbuffers::Offset<ConstTensor> biases;
    // Without this test a layer that holds only weights would read past the end of the list, since
    // just one tensor has been checked for.
    if (constants.size() > 1)
    {
        biases = CreateConstTensorInfo(constants[1]);
    }
    CreateAnyLayer(CreateTransposeConvolution2dLayer(m_Builder, base, desc, weights, biases).Union(),
                   Layer::TransposeConvolution2dLayer);
}

void SerializerStrategy::SerializeBatchNormalizationLayer(const norvi::IConnectableLayer* layer,
                                                          const norvi::BatchNormalizationDescriptor& descriptor,
                                                          const Constants& constants)
{
    // All four tensors are mandatory, and the reads below use fixed positions.
    CheckConstantCount(constants, 4);
    auto base = CreateLayerBase(layer, LayerType::BatchNormalization);
    auto desc = CreateBatchNormalizationDescriptor(m_Builder, descriptor.m_Eps,
                                                   GetFlatBufferDataLayout(descriptor.m_DataLayout));
    // Position alone tells the tensors apart: mean, variance, beta, gamma. They share one offset
    // type, so a swap here or in the call below would go unnoticed by the compiler.
    auto mean = CreateConstTensorInfo(constants[0]);
    auto variance = CreateConstTensorInfo(constants[1]);
    auto beta = CreateConstTensorInfo(constants[2]);
    auto gamma = CreateConstTensorInfo(constants[3]);
    CreateAnyLayer(CreateBatchNormalizationLayer(m_Builder, base, desc, mean, variance, beta, gamma).Union(),
                   Layer::BatchNormalizationLayer);
}

void SerializerStrategy::SerializeDetectionPostProcessLayer(const norvi::IConnectableLayer* layer,
                                                            const norvi::DetectionPostProcessDescriptor& d,
                                                            const Constants& constants)
{
    // The anchors are the one constant of this kind; the boxes and scores arrive through the input
    // slots.
    CheckConstantCount(constants, 1);
    auto base = CreateLayerBase(layer, LayerType::DetectionPostProcess);
    // Counts, thresholds and scales are positional. The scales go in the order X, Y, W, H at the
    // end, after the flag for the regular suppression method.
    auto desc = CreateDetectionPostProcessDescriptor(m_Builder, d.m_MaxDetections, d.m_MaxClassesPerDetection,
                                                     d.m_DetectionsPerClass, d.m_NmsScoreThreshold,
                                                     d.m_NmsIouThreshold, d.m_NumClasses, d.m_UseRegularNms,
                                                     d.m_ScaleX, d.m_ScaleY, d.m_ScaleW, d.m_ScaleH);
    auto anchors = CreateConstTensorInfo(constants[0]);
    CreateAnyLayer(CreateDetectionPostProcessLayer(m_Builder, base, desc, anchors).Union(),
                   Layer::DetectionPostProcessLayer);
}

// ---------------------------------------------------------------------------------------------------------
// Recurrent kinds

struct SerializerStrategy::RecurrentTensors
{
    // The offsets of one recurrent layer's tensors, held by name between reading the list and
    // writing the table. These first nine are set for every layer that reaches
    // CreateRecurrentTensors and passes its count check.
    flatbuffers::Offset<ConstTensor> m_InputToForgetWeights;
    flatbuffers::Offset<ConstTensor> m_InputToCellWeights;
    flatbuffers::Offset<ConstTensor> m_InputToOutputWeights;
    flatbuffers::Offset<ConstTensor> m_RecurrentToForgetWeights;
    flatbuffers::Offset<ConstTensor> m_RecurrentToCellWeights;
    flatbuffers::Offset<ConstTensor> m_RecurrentToOutputWeights;
    flatbuffers::Offset<ConstTensor> m_ForgetGateBias;
    flatbuffers::Offset<ConstTensor> m_CellBias;
    flatbuffers::Offset<ConstTensor> m_OutputGateBias;
    // From here on the fields belong to optional groups. An unused one keeps its default null
    // offset, which later means that the field is left out. These three are the input gate's
    // tensors and exist only without CIFG, where the input gate is not derived from the forget
    // gate.
    flatbuffers::Offset<ConstTensor> m_InputToInputWeights;
    flatbuffers::Offset<ConstTensor> m_RecurrentToInputWeights;
    flatbuffers::Offset<ConstTensor> m_InputGateBias;
    // Peephole tensors. The first of them belongs to the input gate and so stays null with CIFG,
    // while the other two do not depend on it.
    flatbuffers::Offset<ConstTensor> m_CellToInputWeights;
    flatbuffers::Offset<ConstTensor> m_CellToForgetWeights;
    flatbuffers::Offset<ConstTensor> m_CellToOutputWeights;
    // Projection tensors, set together or not at all.
    flatbuffers::Offset<ConstTensor> m_ProjectionWeights;
    flatbuffers::Offset<ConstTensor> m_ProjectionBias;
    // Layer normalization tensors, one per gate plus the cell. The first serves the input gate and
    // stays null with CIFG.
    flatbuffers::Offset<ConstTensor> m_InputLayerNormWeights;
    flatbuffers::Offset<ConstTensor> m_ForgetLayerNormWeights;
    flatbuffers::Offset<ConstTensor> m_CellLayerNormWeights;
    flatbuffers::Offset<ConstTensor> m_OutputLayerNormWeights;
};

// Gives names to a flat list of tensors in which position is the only identity. The four switches
// decide which groups are present, so the same index can mean different things: index 9 is the
// input-to-input weights without CIFG, but the cell-to-forget weights with CIFG and peephole. A
// switch that disagrees with the list would shift every tensor behind it.
SerializerStrategy::RecurrentTensors SerializerStrategy::CreateRecurrentTensors(const Constants& constants,
                                                                                bool cifgEnabled,
                                                                                bool peepholeEnabled,
                                                                                bool projectionEnabled,
                                                                                bool layerNormEnabled)
{
    // Nine tensors always, then the groups that the switches turn on, in this order.
    size_t needed = 9;
    // The sums mirror the reads below and must be changed with them. Everything on without CIFG
    // needs 9 + 3 + 3 + 2 + 4 = 21 tensors, one for each field of RecurrentTensors. With CIFG the
    // same switches need 9 + 0 + 2 + 2 + 3 = 16, because each group loses its input gate tensors.
    needed += cifgEnabled ? 0 : 3;
    needed += peepholeEnabled ? (cifgEnabled ? 2 : 3) : 0;
    needed += projectionEnabled ? 2 : 0;
    needed += layerNormEnabled ? (cifgEnabled ? 3 : 4) : 0;
    // The only bounds check for the list: the reads below advance without testing the end. A list
    // that is too long passes, and its surplus is not stored.
    CheckConstantCount(constants, needed);

    size_t cursor = 0;
    // Each call writes the next tensor into the buffer and moves on by one. The calls stand in
    // separate statements because C++ does not fix the order in which function arguments are
    // evaluated, and the order here decides which tensor gets which name.
    auto next = [&]() { return CreateConstTensorInfo(constants[cursor++]); };

    RecurrentTensors t;
    t.m_InputToForgetWeights = next();
    t.m_InputToCellWeights = next();
    t.m_InputToOutputWeights = next();
    t.m_RecurrentToForgetWeights = next();
    t.m_RecurrentToCellWeights = next();
    t.m_RecurrentToOutputWeights = next();
    t.m_ForgetGateBias = next();
    t.m_CellBias = next();
    t.m_OutputGateBias = next();
    // Positions 9 to 11 when present. With CIFG the cursor stays at 9 and the next group starts
    // there.
    if (!cifgEnabled)
    {
        t.m_InputToInputWeights = next();
        t.m_RecurrentToInputWeights = next();
        t.m_InputGateBias = next();
    }
    if (peepholeEnabled)
    {
        // This weight feeds the input gate, which CIFG does without. The peephole group is thus
        // three tensors long without CIFG and two with it, in agreement with the count above.
        if (!cifgEnabled)
        {
            t.m_CellToInputWeights = next();
        }
        t.m_CellToForgetWeights = next();
        t.m_CellToOutputWeights = next();
    }
    // The projection bias is read whenever projection is on, so a layer with projection weights
    // but no bias is refused by the count check.
    if (projectionEnabled)
    {
        t.m_ProjectionWeights = next();
        t.m_ProjectionBias = next();
    }
    if (layerNormEnabled)
    {
        // As with the peepholes, the input gate's tensor comes first in its group and is skipped
        // under CIFG. The last read leaves the cursor equal to the needed count.
        if (!cifgEnabled)
        {
            t.m_InputLayerNormWeights = next();
        }
        t.m_ForgetLayerNormWeights = next();
        t.m_CellLayerNormWeights = next();
        t.m_OutputLayerNormWeights = next();
    }
    return t;
}

namespace
{

// LstmInputParams and QLstmInputParams hold the same tensors at different field positions: fill both by name.
template <typename Builder, typename Tensors>
void AddRecurrentTensors(Builder& builder, const Tensors& t)
{
    // The add functions skip null offsets, so the groups that were switched off leave no trace in
    // the table. The passed builder has an open table, which is why only finished offsets may be
    // handed in and no tensor may be created at this point.
    builder.add_inputToForgetWeights(t.m_InputToForgetWeights);
    builder.add_inputToCellWeights(t.m_InputToCellWeights);
    builder.add_inputToOutputWeights(t.m_InputToOutputWeights);
    builder.add_recurrentToForgetWeights(t.m_RecurrentToForgetWeights);
    builder.add_recurrentToCellWeights(t.m_RecurrentToCellWeights);
    builder.add_recurrentToOutputWeights(t.m_RecurrentToOutputWeights);
    builder.add_forgetGateBias(t.m_ForgetGateBias);
    builder.add_cellBias(t.m_CellBias);
    builder.add_outputGateBias(t.m_OutputGateBias);
    builder.add_inputToInputWeights(t.m_InputToInputWeights);
    builder.add_recurrentToInputWeights(t.m_RecurrentToInputWeights);
    builder.add_inputGateBias(t.m_InputGateBias);
    builder.add_cellToInputWeights(t.m_CellToInputWeights);
    builder.add_cellToForgetWeights(t.m_CellToForgetWeights);
    builder.add_cellToOutputWeights(t.m_CellToOutputWeights);
    builder.add_projectionWeights(t.m_ProjectionWeights);
    builder.add_projectionBias(t.m_ProjectionBias);
    builder.add_inputLayerNormWeights(t.m_InputLayerNormWeights);
    builder.add_forgetLayerNormWeights(t.m_ForgetLayerNormWeights);
    builder.add_cellLayerNormWeights(t.m_CellLayerNormWeights);
    builder.add_outputLayerNormWeights(t.m_OutputLayerNormWeights);
}

} // namespace

void SerializerStrategy::SerializeLstmLayer(const norvi::IConnectableLayer* layer, const norvi::LstmDescriptor& d,
                                            const Constants& constants)
{
    auto base = CreateLayerBase(layer, LayerType::Lstm);
    // m_TimeMajor has no field in this table.
    auto desc = CreateLstmDescriptor(m_Builder, d.m_ActivationFunc, d.m_CellClip, d.m_ProjectionClip, d.m_CifgEnabled,
                                     d.m_PeepholeEnabled, d.m_ProjectionEnabled, d.m_LayerNormEnabled);
    // All tensors are written before the parameter builder below is constructed, since its
    // constructor opens a table and FlatBuffers forbids creating other objects until that table is
    // finished.
    const RecurrentTensors tensors = CreateRecurrentTensors(constants, d.m_CifgEnabled, d.m_PeepholeEnabled,
                                                            d.m_ProjectionEnabled, d.m_LayerNormEnabled);
    LstmInputParamsBuilder params(m_Builder);
    AddRecurrentTensors(params, tensors);
    // Closes the parameter table. It has to happen before CreateLstmLayer, which starts a table of
    // its own.
    auto inputParams = params.Finish();
    CreateAnyLayer(CreateLstmLayer(m_Builder, base, desc, inputParams).Union(), Layer::LstmLayer);
}

void SerializerStrategy::SerializeUnidirectionalSequenceLstmLayer(const norvi::IConnectableLayer* layer,
                                                                  const norvi::LstmDescriptor& d,
                                                                  const Constants& constants)
{
    auto base = CreateLayerBase(layer, LayerType::UnidirectionalSequenceLstm);
    // The same leading arguments as for Lstm, with m_TimeMajor added at the end. The core
    // descriptor is the same type for both kinds, so this call is the place where they differ.
    auto desc = CreateUnidirectionalSequenceLstmDescriptor(m_Builder, d.m_ActivationFunc, d.m_CellClip,
                                                           d.m_ProjectionClip, d.m_CifgEnabled, d.m_PeepholeEnabled,
                                                           d.m_ProjectionEnabled, d.m_LayerNormEnabled,
                                                           d.m_TimeMajor);
    const RecurrentTensors tensors = CreateRecurrentTensors(constants, d.m_CifgEnabled, d.m_PeepholeEnabled,
                                                            d.m_ProjectionEnabled, d.m_LayerNormEnabled);
    // The parameter table type is shared with Lstm; the union tag at the end tells the two layers
    // apart.
    LstmInputParamsBuilder params(m_Builder);
    AddRecurrentTensors(params, tensors);
    auto inputParams = params.Finish();
    CreateAnyLayer(CreateUnidirectionalSequenceLstmLayer(m_Builder, base, desc, inputParams).Union(),
                   Layer::UnidirectionalSequenceLstmLayer);
}

void SerializerStrategy::SerializeQLstmLayer(const norvi::IConnectableLayer* layer, const norvi::QLstmDescriptor& d,
                                             const Constants& constants)
{
    auto base = CreateLayerBase(layer, LayerType::QLstm);
    // The switches come first and the clipping values after them, the opposite of the Lstm
    // descriptor. The four intermediate scales follow in the order input, forget, cell, output,
    // and then the hidden state's zero point and scale.
    auto desc = CreateQLstmDescriptor(m_Builder, d.m_CifgEnabled, d.m_PeepholeEnabled, d.m_ProjectionEnabled,
                                      d.m_LayerNormEnabled, d.m_CellClip, d.m_ProjectionClip,
                                      d.m_InputIntermediateScale, d.m_ForgetIntermediateScale,
                                      d.m_CellIntermediateScale, d.m_OutputIntermediateScale,
                                      d.m_HiddenStateZeroPoint, d.m_HiddenStateScale);
    const RecurrentTensors tensors = CreateRecurrentTensors(constants, d.m_CifgEnabled, d.m_PeepholeEnabled,
                                                            d.m_ProjectionEnabled, d.m_LayerNormEnabled);
    // A parameter table of its own type, although the tensors are the same. Filling it by field
    // name through AddRecurrentTensors keeps a different field order from mixing them up.
    QLstmInputParamsBuilder params(m_Builder);
    AddRecurrentTensors(params, tensors);
    auto inputParams = params.Finish();
    CreateAnyLayer(CreateQLstmLayer(m_Builder, base, desc, inputParams).Union(), Layer::QLstmLayer);
}

void SerializerStrategy::SerializeQuantizedLstmLayer(const norvi::IConnectableLayer* layer,
                                                     const norvi::BaseDescriptor&, const Constants& constants)
{
    // This kind has a fixed set of twelve tensors and no switches, so it does not go through
    // CreateRecurrentTensors.
    CheckConstantCount(constants, 12);
    auto base = CreateLayerBase(layer, LayerType::QuantizedLstm);
    std::vector<flatbuffers::Offset<ConstTensor>> t;
    t.reserve(12);
    // A loop and not twelve calls inside the argument list below, so that the tensors are written
    // in list order whatever order the compiler evaluates arguments in. Tensors beyond the twelfth
    // are not stored.
    for (size_t i = 0; i < 12; ++i)
    {
        t.push_back(CreateConstTensorInfo(constants[i]));
    }
    // The list order is the table's field order.
    auto inputParams = CreateQuantizedLstmInputParams(m_Builder, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7],
                                                      t[8], t[9], t[10], t[11]);
    CreateAnyLayer(CreateQuantizedLstmLayer(m_Builder, base, inputParams).Union(), Layer::QuantizedLstmLayer);
}

// ---------------------------------------------------------------------------------------------------------
// The exported interface

namespace
{

/// Adds up the constants' bytes, so that the builder is sized once instead of growing (and copying) by half
/// its size some thirty times on a network of tens of megabytes.
class BufferSizeEstimate : public norvi::IStrategy
{
public:
    // Runs as a first walk over the network, before the real one. It reads only shapes and types,
    // not the constants' memory, and refuses nothing; problems are left for the second walk to
    // report.
    void ExecuteStrategy(const norvi::IConnectableLayer*, const norvi::BaseDescriptor&,
                         const std::vector<norvi::ConstTensor>& constants, const char*,
                         const norvi::LayerBindingId) override
    {
        // Room for the layer's tables, names and tensor descriptions.
        m_Bytes += 512;
        for (const norvi::ConstTensor& constant : constants)
        {
            uint64_t bytes = 0;
            // A shape whose byte count does not fit 64 bits adds nothing. The result is only a
            // starting size, so a low figure costs speed and not correctness.
            if (norvi::CheckedMul(constant.GetShape().GetNumElements64(),
                                  norvi::GetDataTypeSize(constant.GetDataType()), bytes))
            {
                // Each term is capped so that one huge shape cannot dominate or overflow the sum;
                // the 64 bytes leave room for the tables around the data. A network of one layer
                // with 4000 bytes of constants gives 1024 + 512 + 4000 + 64 = 5600.
                m_Bytes += std::min<uint64_t>(bytes, MaxInitialBufferSize) + 64;
            }
        }
    }

    // The total is capped again, since many constants can add up to more than the limit for a
    // single one. The cap of 1 GiB also keeps the cast to size_t from cutting off bits.
    size_t Get() const { return static_cast<size_t>(std::min<uint64_t>(m_Bytes, MaxInitialBufferSize)); }

private:
    // Larger networks grow the buffer as usual; the 2 GiB limit is checked as data is added.
    static constexpr uint64_t MaxInitialBufferSize = uint64_t(1) << 30;
    // The start value covers the graph table and its lists, so even a network without layers asks
    // for a buffer that is not empty.
    uint64_t m_Bytes = 1024;
};

} // namespace

// Walks the network twice: once to estimate the size, once to write. The network must not change
// between the walks or during them. Any exception from a handler leaves through this method, with
// m_Finished still false.
void ISerializer::SerializerImpl::Serialize(const norvi::INetwork& inNetwork)
{
    // Every call starts a fresh buffer; a failed one leaves nothing that could be saved.
    m_Finished = false;
    // The former buffer is released before the new one is allocated, so two large buffers are not
    // held at the same time. A result that has not been saved by now is gone.
    m_Strategy.reset();
    BufferSizeEstimate estimate;
    inNetwork.ExecuteStrategy(estimate);
    m_Strategy = std::make_unique<SerializerStrategy>(estimate.Get());
    // Ids are handed out and producers looked up during this walk, so the network has to visit a
    // layer's producers before the layer itself; otherwise CreateInputSlots refuses it.
    inNetwork.ExecuteStrategy(*m_Strategy);
    m_Strategy->Finish();
    // Set only after Finish has closed the buffer, since SaveSerializedToStream relies on this
    // flag alone.
    m_Finished = true;
}

// Writes the finished buffer and leaves it in place, so the same result can be saved to several
// streams. It reports trouble by returning false and not by an exception of its own.
bool ISerializer::SerializerImpl::SaveSerializedToStream(std::ostream& stream)
{
    // Covers both a serializer that has not been used yet, where m_Strategy may be null, and one
    // whose last run threw, where the buffer is incomplete. Neither may be touched below.
    if (!m_Finished)
    {
        return false;
    }
    flatbuffers::FlatBufferBuilder& builder = m_Strategy->GetFlatBufferBuilder();
    // FlatBuffers fills its memory from the end towards the front, so the data starts at
    // GetBufferPointer() and not at the start of the allocation. The stream should be opened in
    // binary mode, or some platforms would alter bytes that look like line ends.
    stream.write(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                 static_cast<std::streamsize>(builder.GetSize()));
    // The state of the whole stream is returned, so a stream that was already in error before the
    // call gives false too. Nothing is flushed here, so an error that shows up only on flushing is
    // for the caller to find.
    return stream.good();
}

ISerializer::ISerializer() : pSerializerImpl(new SerializerImpl()) {}

ISerializer::~ISerializer() = default;

// The caller owns the returned object and must hand it back to Destroy; Create does this by
// itself.
ISerializer* ISerializer::CreateRaw()
{
    return new ISerializer();
}

ISerializerPtr ISerializer::Create()
{
    // Destroy is passed as the deleter, so the object is released by the same library that
    // allocated it, even when the pointer is dropped in another module.
    return ISerializerPtr(CreateRaw(), &ISerializer::Destroy);
}

void ISerializer::Destroy(ISerializer* serializer)
{
    // Deleting a null pointer does nothing, so null may be passed.
    delete serializer;
}

void ISerializer::Serialize(const norvi::INetwork& inNetwork)
{
    // Forwards to the implementation object, which holds the buffer and the finished flag;
    // exceptions pass through unchanged to the caller.
    pSerializerImpl->Serialize(inNetwork);
}

bool ISerializer::SaveSerializedToStream(std::ostream& stream)
{
    return pSerializerImpl->SaveSerializedToStream(stream);
}

} // namespace norviSerializer
