//
// The reader of the system's own serialized network format: verifies a buffer and rebuilds the stored graph as a
// core network through one handler per layer union tag.
//
#pragma once

#include <norviDeserializer/IDeserializer.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <NorviSchema_generated.h>

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norviDeserializer
{

using GraphPtr = const norviSerializer::SerializedGraph*;
using TensorRawPtr = const norviSerializer::TensorInfo*;
using ConstTensorRawPtr = const norviSerializer::ConstTensor*;
using LayerBaseRawPtr = const norviSerializer::LayerBase*;
using TensorRawPtrVector = std::vector<TensorRawPtr>;

// Turns a serialized buffer into a core network. LoadGraphFromBinary yields a graph pointer,
// CreateNetworkFromGraph works from it, and m_LayerParserTable supplies the handler for a layer's
// union tag. Handlers share one signature and return nothing, so what they produce goes into
// members: layers into m_Network, slots into m_GraphConnections. ConnectRegisteredSlots joins the
// slots afterwards, so a layer may be stored ahead of the one that feeds it. Lookups by id or
// binding id need IndexLayerPositions to have run, and the binding queries depend on lists filled
// during a load.
class IDeserializer::DeserializerImpl
{
public:
    DeserializerImpl();
    ~DeserializerImpl();

    // m_GraphConnections holds raw slot pointers, so a member-wise copy would refer to slots of
    // the other object's network. Declaring the copy operations also suppresses the implicit
    // moves.
    DeserializerImpl(const DeserializerImpl&) = delete;
    DeserializerImpl& operator=(const DeserializerImpl&) = delete;

    norvi::INetworkPtr CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent);
    // LoadGraphFromBinary takes one pointer and a length, so the stream's bytes have to be
    // gathered into a contiguous block first.
    norvi::INetworkPtr CreateNetworkFromBinary(std::istream& binaryContent);

    // Being const, it cannot trigger a load; m_InputBindings has to be filled by
    // CreateNetworkFromBinary before a name can be found.
    BindingPointInfo GetNetworkInputBindingInfo(unsigned int layerId, const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(unsigned int layerId, const std::string& name) const;

    /// Three numbers from the graph's featureVersions table; 0 for an absent table or field.
    struct GraphFeatureVersions
    {
        // The zero initialisers supply the result for a graph without the table, so a caller
        // cannot tell a stored 0 from an absent value.
        unsigned int m_BindingIdScheme = 0;
        unsigned int m_WeightsLayoutScheme = 0;
        unsigned int m_ConstTensorsAsInputs = 0;
    };

    // The result is a raw pointer into binaryContent, not a copy. The bytes must outlive it and
    // every tensor or layer pointer obtained through it.
    static GraphPtr LoadGraphFromBinary(const uint8_t* binaryContent, size_t len);
    static TensorRawPtrVector GetInputs(const GraphPtr& graph, unsigned int layerIndex);
    static TensorRawPtrVector GetOutputs(const GraphPtr& graph, unsigned int layerIndex);
    /// Checks the layer index and its stored input and output counts; returns the stored outputs.
    static TensorRawPtrVector CheckedOutputs(const GraphPtr& graph, unsigned int layerIndex, unsigned int numInputs,
                                             unsigned int numOutputs, const CheckLocation& location);
    // Layer kinds sit in a union, so the fields they have in common can be reached only after
    // choosing the member by its tag.
    static LayerBaseRawPtr GetBaseLayer(const GraphPtr& graph, unsigned int layerIndex);
    static int32_t GetBindingLayerInfo(const GraphPtr& graph, unsigned int layerIndex);
    // Returned by value: a caller that hands c_str() to an adder must keep the string alive until
    // that call returns.
    static std::string GetLayerName(const GraphPtr& graph, unsigned int index);
    // Static, so it cannot use m_Positions and has only the graph itself to search. Inside a load,
    // PositionOfBindingId avoids repeating that scan for each lookup.
    static unsigned int GetInputLayerInVector(GraphPtr graph, int targetId);
    static unsigned int GetOutputLayerInVector(GraphPtr graph, int targetId);
    // A layer's stored number and its position in the layer vector are separate things and may
    // differ, so translate the number before using it as a layerIndex.
    static unsigned int GetLayerIndexInVector(GraphPtr graph, unsigned int targetIndex);
    static GraphFeatureVersions GetFeatureVersions(GraphPtr graph);

    static norvi::Pooling2dDescriptor GetPooling2dDescriptor(const norviSerializer::Pooling2dDescriptor* pooling2dDesc,
                                                             unsigned int layerIndex);
    static norvi::Pooling3dDescriptor GetPooling3dDescriptor(const norviSerializer::Pooling3dDescriptor* pooling3dDesc,
                                                             unsigned int layerIndex);
    static norvi::NormalizationDescriptor GetNormalizationDescriptor(
        const norviSerializer::NormalizationDescriptor* normalizationDescriptor, unsigned int layerIndex);
    static norvi::LstmDescriptor GetLstmDescriptor(const norviSerializer::LstmDescriptor* lstmDescriptor);
    static norvi::QLstmDescriptor GetQLstmDescriptor(const norviSerializer::QLstmDescriptor* qLstmDescriptor);
    // Yields the same core type as GetLstmDescriptor from a different stored table, so a field
    // added to norvi::LstmDescriptor has to be considered in both conversions.
    static norvi::LstmDescriptor GetUnidirectionalSequenceLstmDescriptor(
        const norviSerializer::UnidirectionalSequenceLstmDescriptor* descriptor);

    /// The input's description with the target shape; one entry 0xFFFFFFFF (-1) is inferred from the element count.
    static norvi::TensorInfo OutputShapeOfReshape(const norvi::TensorInfo& inputTensorInfo,
                                                  const std::vector<uint32_t>& targetDimsIn);

private:
    using LayerParsingFunction = void (DeserializerImpl::*)(GraphPtr graph, unsigned int layerIndex);

    // Bindings, connections and positions are members and outlive a single load. Entries left from
    // an earlier graph would mix with the next one, so this belongs before any layer is read.
    void ResetParser();
    norvi::INetworkPtr CreateNetworkFromGraph(GraphPtr graph);
    // Input and output layers have no Parse handler here; they are set up by this pair, which also
    // has binding ids to deal with.
    void SetupInputLayers(GraphPtr graph);
    void SetupOutputLayers(GraphPtr graph);

    // Has the handler signature, so it can occupy table entries for tags that have no parser. A
    // null member pointer there would be undefined behaviour when called.
    void ParseUnsupportedLayer(GraphPtr graph, unsigned int layerIndex);
    void ParseAbs(GraphPtr graph, unsigned int layerIndex);
    void ParseActivation(GraphPtr graph, unsigned int layerIndex);
    void ParseAdd(GraphPtr graph, unsigned int layerIndex);
    void ParseArgMinMax(GraphPtr graph, unsigned int layerIndex);
    void ParseBatchToSpaceNd(GraphPtr graph, unsigned int layerIndex);
    void ParseBatchNormalization(GraphPtr graph, unsigned int layerIndex);
    void ParseCast(GraphPtr graph, unsigned int layerIndex);
    void ParseChannelShuffle(GraphPtr graph, unsigned int layerIndex);
    void ParseComparison(GraphPtr graph, unsigned int layerIndex);
    void ParseConcat(GraphPtr graph, unsigned int layerIndex);
    void ParseConstant(GraphPtr graph, unsigned int layerIndex);
    void ParseConvolution2d(GraphPtr graph, unsigned int layerIndex);
    void ParseConvolution3d(GraphPtr graph, unsigned int layerIndex);
    void ParseDepthToSpace(GraphPtr graph, unsigned int layerIndex);
    void ParseDepthwiseConvolution2d(GraphPtr graph, unsigned int layerIndex);
    void ParseDequantize(GraphPtr graph, unsigned int layerIndex);
    void ParseDetectionPostProcess(GraphPtr graph, unsigned int layerIndex);
    void ParseDivision(GraphPtr graph, unsigned int layerIndex);
    void ParseElementwiseUnary(GraphPtr graph, unsigned int layerIndex);
    void ParseEqual(GraphPtr graph, unsigned int layerIndex);
    void ParseFill(GraphPtr graph, unsigned int layerIndex);
    void ParseFloor(GraphPtr graph, unsigned int layerIndex);
    void ParseFullyConnected(GraphPtr graph, unsigned int layerIndex);
    void ParseGather(GraphPtr graph, unsigned int layerIndex);
    void ParseGreater(GraphPtr graph, unsigned int layerIndex);
    void ParseInstanceNormalization(GraphPtr graph, unsigned int layerIndex);
    void ParseL2Normalization(GraphPtr graph, unsigned int layerIndex);
    void ParseLogicalBinary(GraphPtr graph, unsigned int layerIndex);
    void ParseLogSoftmax(GraphPtr graph, unsigned int layerIndex);
    void ParseMaximum(GraphPtr graph, unsigned int layerIndex);
    void ParseMean(GraphPtr graph, unsigned int layerIndex);
    void ParseMinimum(GraphPtr graph, unsigned int layerIndex);
    // Handles the legacy tag 31, while ParseConcat handles tag 41. GetOriginsDescriptor accepts
    // either tag, so both can obtain their origins the same way.
    void ParseMerge(GraphPtr graph, unsigned int layerIndex);
    void ParseMultiplication(GraphPtr graph, unsigned int layerIndex);
    void ParseNormalization(GraphPtr graph, unsigned int layerIndex);
    void ParseLstm(GraphPtr graph, unsigned int layerIndex);
    void ParseQuantizedLstm(GraphPtr graph, unsigned int layerIndex);
    void ParsePad(GraphPtr graph, unsigned int layerIndex);
    void ParsePermute(GraphPtr graph, unsigned int layerIndex);
    void ParsePooling2d(GraphPtr graph, unsigned int layerIndex);
    void ParsePooling3d(GraphPtr graph, unsigned int layerIndex);
    void ParsePrelu(GraphPtr graph, unsigned int layerIndex);
    void ParseQLstm(GraphPtr graph, unsigned int layerIndex);
    void ParseQuantize(GraphPtr graph, unsigned int layerIndex);
    void ParseRank(GraphPtr graph, unsigned int layerIndex);
    void ParseReduce(GraphPtr graph, unsigned int layerIndex);
    // OutputShapeOfReshape resolves an inferred dimension: with 24 input elements and a target of
    // {4, 0xFFFFFFFF}, the open entry becomes 24 / 4 = 6, giving the shape {4, 6}.
    void ParseReshape(GraphPtr graph, unsigned int layerIndex);
    void ParseResize(GraphPtr graph, unsigned int layerIndex);
    void ParseResizeBilinear(GraphPtr graph, unsigned int layerIndex);
    void ParseRsqrt(GraphPtr graph, unsigned int layerIndex);
    void ParseShape(GraphPtr graph, unsigned int layerIndex);
    void ParseSlice(GraphPtr graph, unsigned int layerIndex);
    void ParseSoftmax(GraphPtr graph, unsigned int layerIndex);
    void ParseSpaceToBatchNd(GraphPtr graph, unsigned int layerIndex);
    void ParseSpaceToDepth(GraphPtr graph, unsigned int layerIndex);
    void ParseSplitter(GraphPtr graph, unsigned int layerIndex);
    void ParseStack(GraphPtr graph, unsigned int layerIndex);
    void ParseStandIn(GraphPtr graph, unsigned int layerIndex);
    void ParseStridedSlice(GraphPtr graph, unsigned int layerIndex);
    void ParseSubtraction(GraphPtr graph, unsigned int layerIndex);
    void ParseSwitch(GraphPtr graph, unsigned int layerIndex);
    void ParseTranspose(GraphPtr graph, unsigned int layerIndex);
    void ParseTransposeConvolution2d(GraphPtr graph, unsigned int layerIndex);
    void ParseUnidirectionalSequenceLstm(GraphPtr graph, unsigned int layerIndex);

    /// Shared body of the kinds without a descriptor: fixed counts, one adder taking only the name.
    using DescriptorlessAdder = norvi::IConnectableLayer* (norvi::INetwork::*)(const char* name);
    // Its extra parameters keep it out of the handler table, so a handler of the usual signature
    // has to wrap it. The location comes from that wrapper, letting a failed check point there and
    // not at this shared body.
    void ParseDescriptorless(GraphPtr graph, unsigned int layerIndex, unsigned int numInputs,
                             unsigned int numOutputs, DescriptorlessAdder adder, const CheckLocation& location);
    // Takes a finished descriptor and outputs already fetched, so the count checks belong to the
    // caller. This lets kinds whose operation is implied by the tag share a body with the kind
    // that stores its operation.
    void ParseComparisonOf(GraphPtr graph, unsigned int layerIndex, const norvi::ComparisonDescriptor& descriptor,
                           const TensorRawPtrVector& outputs);
    void ParseUnaryOf(GraphPtr graph, unsigned int layerIndex, const norvi::ElementwiseUnaryDescriptor& descriptor,
                      const TensorRawPtrVector& outputs);
    // Unlike ParseComparisonOf and ParseUnaryOf it receives no outputs, only a location, so
    // fetching and checking them is left to this body.
    void ParseSoftmaxOf(GraphPtr graph, unsigned int layerIndex, bool isLogSoftmax, const CheckLocation& location);
    // The count is separate from the vector's size and must not exceed it.
    void SetOutputInfos(norvi::IConnectableLayer* layer, const TensorRawPtrVector& outputs, unsigned int count);
    void FinishLayer(GraphPtr graph, unsigned int layerIndex, norvi::IConnectableLayer* layer,
                     const TensorRawPtrVector& outputs);
    /// Adds the layer of one descriptor under its stored name, then finishes it.
    template <typename Descriptor, typename Value>
    void AddAndFinishLayer(GraphPtr graph, unsigned int layerIndex,
                           norvi::IConnectableLayer* (norvi::INetwork::*adder)(const Descriptor&, const char*),
                           const Value& descriptor, const TensorRawPtrVector& outputs);

    // Only records the slots under their producers; nothing is connected yet. Indices in
    // ignoreSlots are left out, and the default empty list leaves out none.
    void RegisterInputSlots(GraphPtr graph, unsigned int layerIndex, norvi::IConnectableLayer* layer,
                            std::vector<unsigned int> ignoreSlots = {});
    void RegisterOutputSlots(GraphPtr graph, unsigned int layerIndex, norvi::IConnectableLayer* layer);
    // The key is the producer and its output slot, not the consumer. If output 1 of layer 5 feeds
    // this slot, it is filed under 5, then 1, the same place RegisterOutputSlotOfConnection uses,
    // which is how the two ends meet.
    void RegisterInputSlotOfConnection(uint32_t sourceLayerIndex, uint32_t outputSlotIndex,
                                       norvi::IInputSlot* slot);
    void RegisterOutputSlotOfConnection(uint32_t sourceLayerIndex, uint32_t outputSlotIndex,
                                        norvi::IOutputSlot* slot);
    // Must follow the registration of every layer's slots, since a link needs both its output and
    // its input slots on record.
    void ConnectRegisteredSlots();

    /// The core output slot of a producer and the input slots it feeds. Ordered maps keep the wiring order
    /// (and so a later save of the network) the same from one load to the next.
    struct Connections
    {
        // One output slot per index, but a list of inputs, because an output may feed several
        // layers. Two consumers of output 0 give one entry here and two pointers in
        // inputSlotsByIndex[0]. The pointers are borrowed and do not keep the slots alive.
        std::map<unsigned int, norvi::IOutputSlot*> outputSlotByIndex;
        std::map<unsigned int, std::vector<norvi::IInputSlot*>> inputSlotsByIndex;
    };

    /// First position of each layer id and of each input and output binding id, gathered in one pass once every
    /// layer's tag is known, so that a graph of many inputs and outputs is not scanned once per lookup.
    struct LayerPositions
    {
        // The first occurrence wins: ids 7, 3, 7 at positions 0, 1, 2 give 7 -> 0 and 3 -> 1.
        std::unordered_map<uint32_t, unsigned int> m_ById;
        // Inputs and outputs have separate maps, so an input and an output may both use binding id
        // 0 without colliding. Keys are signed, matching GetBindingLayerInfo.
        std::unordered_map<int32_t, unsigned int> m_InputByBindingId;
        std::unordered_map<int32_t, unsigned int> m_OutputByBindingId;
    };
    // Has to run after the layer tags are known and before the first PositionOfId or
    // PositionOfBindingId call, which see only what was gathered here.
    void IndexLayerPositions(GraphPtr graph);
    unsigned int PositionOfId(uint32_t id) const;
    // The map is a parameter so that one body serves both inputs and outputs; notFound supplies
    // the wording that suits the map passed in.
    unsigned int PositionOfBindingId(const std::unordered_map<int32_t, unsigned int>& positions, int32_t bindingId,
                                     const char* notFound) const;

    norvi::INetworkPtr m_Network;
    // Indexed by layer union tag, so it needs an entry for each tag that can be looked up. A
    // vector's operator[] does not check its range, so a tag read from a buffer must be bounded
    // first.
    std::vector<LayerParsingFunction> m_LayerParserTable;
    // A vector of pairs keeps insertion order and does not itself reject a repeated name.
    std::vector<std::pair<std::string, BindingPointInfo>> m_InputBindings;
    std::vector<std::pair<std::string, BindingPointInfo>> m_OutputBindings;
    // Keyed by producer. The slot pointers inside are meaningful only while the network that owns
    // those slots exists.
    std::map<unsigned int, Connections> m_GraphConnections;
    LayerPositions m_Positions;
};

// Stored and core enums are distinct types whose numeric values need not agree, so the converters
// in this group translate by meaning. A new schema enumerator needs its counterpart added to the
// matching converter.
norvi::DataLayout ToDataLayout(norviSerializer::DataLayout dataLayout);
norvi::ActivationFunction ToActivationFunction(norviSerializer::ActivationFunction function);
norvi::ArgMinMaxFunction ToArgMinMaxFunction(norviSerializer::ArgMinMaxFunction function);
norvi::ComparisonOperation ToComparisonOperation(norviSerializer::ComparisonOperation operation);
norvi::ReduceOperation ToReduceOperation(norviSerializer::ReduceOperation operation);
norvi::LogicalBinaryOperation ToLogicalBinaryOperation(norviSerializer::LogicalBinaryOperation operation);
norvi::UnaryOperation ToUnaryOperation(norviSerializer::UnaryOperation operation);
norvi::PaddingMode ToPaddingMode(norviSerializer::PaddingMode paddingMode);
norvi::ResizeMethod ToResizeMethod(norviSerializer::ResizeMethod method);

norvi::TensorInfo ToTensorInfo(TensorRawPtr tensorPtr);
/// A constant view into the loaded buffer: valid only while that buffer lives.
norvi::ConstTensor ToConstTensor(ConstTensorRawPtr constTensorPtr);

/// True when the shape has exactly these sizes.
bool CheckShape(const norvi::TensorShape& actual, const std::vector<uint32_t>& expected);

/// The stored origins of a concatenation (tag 41) or legacy merger (tag 31) layer.
const norviSerializer::OriginsDescriptor* GetOriginsDescriptor(const norviSerializer::SerializedGraph* graph,
                                                               unsigned int layerIndex);

} // namespace norviDeserializer
