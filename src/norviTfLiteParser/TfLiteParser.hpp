//
// TensorFlow Lite front end: turns a TensorFlow Lite flatbuffer model into a core network, one operator
// handler per builtin operator code.
//
#pragma once

#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <norvi/INetwork.hpp>
#include <norvi/Optional.hpp>
#include <norvi/Tensor.hpp>

#include <schema_generated.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norviTfLiteParser
{

/// Wraps a negative axis into [0, numDimensions); the caller has checked the range [-n, n).
unsigned int ComputeWrappedIndex(int32_t idx, unsigned int numDimensions);

/// SAME padding of one spatial axis: (front, back), the odd element going to the back.
/// Anything but SAME gives (0, 0). The caller guarantees a stride of at least 1 for SAME.
std::pair<uint32_t, uint32_t> ComputeSamePadding(uint32_t inputSize, uint32_t filterSize, uint32_t stride,
                                                 uint32_t dilation, tflite::Padding padding);

// Holds the state of one conversion from an unpacked TensorFlow Lite model to a core network: the
// model itself, the network under construction and, per subgraph and tensor, the slots that write
// and read it. Operator handlers share one signature, a subgraph index and an operator index, so
// that m_BuiltinParsers can list them as member pointers and m_CustomParsers can find them by
// name. The Register methods note slots under tensor indexes because a tensor's producer and its
// consumers belong to different operators. Raw tensor and buffer pointers borrow from the model
// and must not outlive it.
class TfLiteParserImpl
{
public:
    using ModelPtr = std::unique_ptr<tflite::ModelT>;
    using SubgraphPtr = std::unique_ptr<tflite::SubGraphT>;
    using OperatorPtr = std::unique_ptr<tflite::OperatorT>;
    using OperatorCodePtr = std::unique_ptr<tflite::OperatorCodeT>;
    using TensorPtr = std::unique_ptr<tflite::TensorT>;
    using TensorRawPtr = const tflite::TensorT*;
    using TensorRawPtrVector = std::vector<TensorRawPtr>;
    using TensorIdRawPtr = std::pair<size_t, TensorRawPtr>;
    using TensorIdRawPtrVector = std::vector<TensorIdRawPtr>;
    using BufferPtr = std::unique_ptr<tflite::BufferT>;
    using BufferRawPtr = const tflite::BufferT*;

    using OperatorParser = void (TfLiteParserImpl::*)(size_t subgraphIndex, size_t operatorIndex);

    /// Owner of the elements behind a permuted constant tensor; exactly one buffer is set.
    struct SupportedDataStorage
    {
        // A holder cannot be made empty: each constructor takes one array, and the rvalue
        // reference makes the caller give up ownership with std::move. Only a holder that has been
        // moved from has no buffer set.
        SupportedDataStorage() = delete;
        explicit SupportedDataStorage(std::unique_ptr<float[]>&& data);
        explicit SupportedDataStorage(std::unique_ptr<uint8_t[]>&& data);
        explicit SupportedDataStorage(std::unique_ptr<int8_t[]>&& data);
        explicit SupportedDataStorage(std::unique_ptr<int32_t[]>&& data);
        // Moving hands over the array without changing its address, so a tensor that points at the
        // elements stays usable after the move. That is what lets the storage travel by value in a
        // pair next to its tensor.
        SupportedDataStorage(SupportedDataStorage&&) = default;
        SupportedDataStorage& operator=(SupportedDataStorage&&) = default;
        SupportedDataStorage(const SupportedDataStorage&) = delete;
        SupportedDataStorage& operator=(const SupportedDataStorage&) = delete;

        // One member per element type, because a unique_ptr to an array must know the type it
        // deletes. Supporting another element type takes a new member and a matching constructor
        // here.
        std::unique_ptr<float[]> m_FloatBuffer;
        std::unique_ptr<uint8_t[]> m_Uint8Buffer;
        std::unique_ptr<int8_t[]> m_Int8Buffer;
        std::unique_ptr<int32_t[]> m_Int32Buffer;
    };

    /// Producer and consumers of one tensor of a subgraph.
    struct TensorSlots
    {
        // Null until a producer is registered, so it has to be tested before use. The type allows
        // a tensor one writer but any number of readers; the slots are borrowed from layers of the
        // network.
        norvi::IOutputSlot* producer = nullptr;
        std::vector<norvi::IInputSlot*> consumers;
    };

    // The default argument makes the options optional for callers, and explicit keeps an options
    // object from turning into a parser silently.
    explicit TfLiteParserImpl(
        const norvi::Optional<ITfLiteParser::TfLiteParserOptions>& options = norvi::EmptyOptional());
    ~TfLiteParserImpl();

    // The object owns a model and a network and keeps raw slot pointers beside them, so a copy
    // would share slots it does not own. With the copy operations deleted and the destructor
    // declared, no move operations are generated either: a parser stays where it was built.
    TfLiteParserImpl(const TfLiteParserImpl&) = delete;
    TfLiteParserImpl& operator=(const TfLiteParserImpl&) = delete;

    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile);
    // The bytes are borrowed for the call, whereas LoadModel takes its model by value as a
    // unique_ptr, so a caller there has to move the model in and loses it.
    norvi::INetworkPtr CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent);
    /// Converts an already unpacked model.
    norvi::INetworkPtr LoadModel(ModelPtr model);

    // A binding is looked up by subgraph and name together, so the same tensor name in two
    // subgraphs need not clash.
    BindingPointInfo GetNetworkInputBindingInfo(size_t subgraphId, const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(size_t subgraphId, const std::string& name) const;

    size_t GetSubgraphCount() const;
    std::vector<std::string> GetSubgraphInputTensorNames(size_t subgraphId) const;
    std::vector<std::string> GetSubgraphOutputTensorNames(size_t subgraphId) const;

    // Static, like the getters below that take the model as an argument: a model can be loaded and
    // inspected without a parser, and the caller owns what is returned.
    static ModelPtr LoadModelFromFile(const char* fileName);
    static ModelPtr LoadModelFromBinary(const uint8_t* binaryContent, size_t len);

    // The vector belongs to the caller, but its pointers lead into the model and dangle once the
    // model is destroyed.
    static TensorRawPtrVector GetInputs(const ModelPtr& model, size_t subgraphIndex, size_t operatorIndex);
    static TensorRawPtrVector GetOutputs(const ModelPtr& model, size_t subgraphIndex, size_t operatorIndex);
    // Each entry pairs a tensor's index with the tensor, since the index is what the Register
    // methods and m_TensorConnections use as their key.
    static TensorIdRawPtrVector GetSubgraphInputs(const ModelPtr& model, size_t subgraphIndex);
    static TensorIdRawPtrVector GetSubgraphOutputs(const ModelPtr& model, size_t subgraphIndex);
    // A reference to the list inside the model, not a copy. The ids are signed because the format
    // writes -1 for an optional input that is left out, so an id has to be tested before it serves
    // as an index.
    static const std::vector<int32_t>& GetInputTensorIds(const ModelPtr& model, size_t subgraphIndex,
                                                         size_t operatorIndex);
    static const std::vector<int32_t>& GetOutputTensorIds(const ModelPtr& model, size_t subgraphIndex,
                                                          size_t operatorIndex);

    // By the format's convention buffer 0 is empty, and a tensor without stored data refers to it.
    // A buffer pointer therefore does not prove that there are elements to read.
    static BufferRawPtr GetBuffer(const ModelPtr& model, size_t bufferIndex);

    /// The target list with at most one -1 entry, which takes whatever the input's element count leaves.
    static norvi::TensorInfo OutputShapeOfReshape(const norvi::TensorInfo& inputTensorInfo,
                                                  const std::vector<int32_t>& targetDimsIn);
    /// The input's shape without the listed dimensions of size 1 (every size-1 dimension for an empty list).
    static norvi::TensorInfo OutputShapeOfSqueeze(std::vector<uint32_t> squeezeDims,
                                                  const norvi::TensorInfo& inputTensorInfo);

    static const std::string GetVersion();

private:
    // State kept in members would carry over from one model to the next without a reset, above all
    // the slot pointers, which belong to the layers of one particular network.
    void ResetParser();
    norvi::INetworkPtr CreateNetworkFromModel();

    void SetupInputLayers(size_t subgraphIndex);
    void SetupOutputLayers(size_t subgraphIndex);
    void SetupConstantLayers(size_t subgraphIndex);

    struct OperatorTensors
    {
        // Borrowed pointers in the operator's own order, which gives each position its meaning for
        // the handler.
        TensorRawPtrVector m_Inputs;
        TensorRawPtrVector m_Outputs;
    };
    /// Checks the operator and its input and output counts on behalf of the handler at location.
    OperatorTensors GetCheckedTensors(size_t subgraphIndex, size_t operatorIndex,
                                      std::initializer_list<size_t> validInputCounts, size_t numOutputs,
                                      const CheckLocation& location);

    // The slot is noted under the tensor's index within its subgraph, not under the operator's
    // input or output position; handlers that hold positions go through RegisterInputSlots and
    // RegisterOutputSlots.
    void RegisterProducerOfTensor(size_t subgraphIndex, size_t tensorIndex, norvi::IOutputSlot* slot);
    void RegisterConsumerOfTensor(size_t subgraphIndex, size_t tensorIndex, norvi::IInputSlot* slot);
    void RegisterInputSlots(size_t subgraphIndex, size_t operatorIndex, norvi::IConnectableLayer* layer,
                            const std::vector<unsigned int>& tensorIndexes, unsigned int startingSlotIndex = 0);
    void RegisterOutputSlots(size_t subgraphIndex, size_t operatorIndex, norvi::IConnectableLayer* layer,
                             const std::vector<unsigned int>& tensorIndexes);
    /// The usual wiring of an operator's layer: its input slots read the operator's first input tensors in order,
    /// its output slots write the operator's output tensors.
    void RegisterOperatorSlots(size_t subgraphIndex, size_t operatorIndex, norvi::IConnectableLayer* layer);
    /// Adds the operator's layer of one descriptor, sets its one output and wires it the usual way.
    template <typename Descriptor, typename Value>
    void AddOperatorLayer(size_t subgraphIndex, size_t operatorIndex,
                          norvi::IConnectableLayer* (norvi::INetwork::*adder)(const Descriptor&, const char*),
                          const Value& descriptor, const std::string& layerName, const norvi::TensorInfo& outputInfo);
    /// The same with a fused activation after the layer: the activation layer writes the operator's outputs.
    void RegisterOperatorSlots(size_t subgraphIndex, size_t operatorIndex, norvi::IConnectableLayer* layer,
                               tflite::ActivationFunctionType activationType);

    // Returns the layer that now ends the chain. A caller has to register the operator's outputs
    // on that layer and not on prevLayer, or consumers would read the values from before the
    // activation.
    norvi::IConnectableLayer* AddFusedActivationLayer(norvi::IConnectableLayer* prevLayer,
                                                      unsigned int outputSlot,
                                                      tflite::ActivationFunctionType activationType);

    bool IsConstTensor(TensorRawPtr tensorPtr);
    // Unlike the permuted form below, this returns no storage with the tensor, so the caller gets
    // nothing to keep alive along with it.
    norvi::ConstTensor CreateConstTensorNonPermuted(TensorRawPtr tensorPtr, norvi::TensorInfo& tensorInfo);
    // The second part of the pair owns the elements that the first part refers to, so the caller
    // must hold on to both until the tensor has been used.
    std::pair<norvi::ConstTensor, SupportedDataStorage> CreateConstTensorPermuted(
        TensorRawPtr tensorPtr, norvi::TensorInfo& tensorInfo,
        norvi::Optional<norvi::PermutationVector&> permutationVector);
    // T has to be float, uint8_t, int8_t or int32_t, the element types for which
    // SupportedDataStorage has a constructor.
    template <typename T>
    std::pair<norvi::ConstTensor, SupportedDataStorage> CreateConstTensorAndStoreData(
        BufferRawPtr bufferPtr, TensorRawPtr tensorPtr, norvi::TensorInfo& tensorInfo,
        norvi::Optional<norvi::PermutationVector&> permutationVector);

    // Operator handlers, reached through m_BuiltinParsers and m_CustomParsers.
    void ParseUnsupportedOperator(size_t subgraphIndex, size_t operatorIndex);
    // The format gives custom operators one shared builtin code and tells them apart by a name
    // string, hence the second lookup by name in m_CustomParsers.
    void ParseCustomOperator(size_t subgraphIndex, size_t operatorIndex);
    void ParseDetectionPostProcess(size_t subgraphIndex, size_t operatorIndex);

    void ParseConv2D(size_t subgraphIndex, size_t operatorIndex);
    void ParseDepthwiseConv2D(size_t subgraphIndex, size_t operatorIndex);
    void ParseTransposeConv(size_t subgraphIndex, size_t operatorIndex);

    void ParseAveragePool2D(size_t subgraphIndex, size_t operatorIndex);
    void ParseMaxPool2D(size_t subgraphIndex, size_t operatorIndex);
    // The extra parameter keeps this method out of the handler tables, whose entries take two
    // indexes. ParseAveragePool2D and ParseMaxPool2D have the table's signature and stand for one
    // algorithm each. ParseActivation, ParseResize, ParseElementwiseUnary, ParseComparison,
    // ParseReduce and ParseArgMinMax are split from their handlers in the same way.
    void ParsePool(size_t subgraphIndex, size_t operatorIndex, norvi::PoolingAlgorithm algorithm);
    void ParseFullyConnected(size_t subgraphIndex, size_t operatorIndex);
    void ParseSoftmax(size_t subgraphIndex, size_t operatorIndex);
    void ParseL2Normalization(size_t subgraphIndex, size_t operatorIndex);
    void ParseLocalResponseNormalization(size_t subgraphIndex, size_t operatorIndex);

    void ParseActivation(size_t subgraphIndex, size_t operatorIndex, norvi::ActivationFunction activationType);
    void ParseLogistic(size_t subgraphIndex, size_t operatorIndex);
    void ParseTanH(size_t subgraphIndex, size_t operatorIndex);
    void ParseRelu(size_t subgraphIndex, size_t operatorIndex);
    void ParseRelu6(size_t subgraphIndex, size_t operatorIndex);
    void ParseLeakyRelu(size_t subgraphIndex, size_t operatorIndex);
    void ParseElu(size_t subgraphIndex, size_t operatorIndex);
    void ParseHardSwish(size_t subgraphIndex, size_t operatorIndex);
    void ParsePrelu(size_t subgraphIndex, size_t operatorIndex);
    using OptionlessAdder = norvi::IConnectableLayer* (norvi::INetwork::*)(const char* name);
    /// One input, one output, no options: the layer named by nameFormat, checked on behalf of the handler.
    void ParseWithoutOptions(size_t subgraphIndex, size_t operatorIndex, OptionlessAdder adder, const char* nameFormat,
                             const CheckLocation& location);
    /// BatchToSpaceND and SpaceToBatchND: constant block shape and crop/pad pairs, checked on behalf of the handler.
    template <typename Descriptor>
    void ParseBlockShapeOperator(size_t subgraphIndex, size_t operatorIndex,
                                 std::vector<std::pair<unsigned int, unsigned int>> Descriptor::*pairs,
                                 norvi::IConnectableLayer* (norvi::INetwork::*adder)(const Descriptor&, const char*),
                                 const char* nameFormat, const CheckLocation& location);
    void ParseQuantize(size_t subgraphIndex, size_t operatorIndex);
    void ParseDequantize(size_t subgraphIndex, size_t operatorIndex);
    void ParseCast(size_t subgraphIndex, size_t operatorIndex);
    void ParseResize(size_t subgraphIndex, size_t operatorIndex, norvi::ResizeMethod resizeMethod);
    void ParseResizeBilinear(size_t subgraphIndex, size_t operatorIndex);
    void ParseResizeNearestNeighbor(size_t subgraphIndex, size_t operatorIndex);

    void ParseAdd(size_t subgraphIndex, size_t operatorIndex);
    void ParseSub(size_t subgraphIndex, size_t operatorIndex);
    void ParseMul(size_t subgraphIndex, size_t operatorIndex);
    void ParseDiv(size_t subgraphIndex, size_t operatorIndex);
    void ParseMaximum(size_t subgraphIndex, size_t operatorIndex);
    void ParseMinimum(size_t subgraphIndex, size_t operatorIndex);

    void ParseElementwiseUnary(size_t subgraphIndex, size_t operatorIndex, norvi::UnaryOperation unaryOperation);
    void ParseAbs(size_t subgraphIndex, size_t operatorIndex);
    void ParseExp(size_t subgraphIndex, size_t operatorIndex);
    void ParseRsqrt(size_t subgraphIndex, size_t operatorIndex);
    void ParseNeg(size_t subgraphIndex, size_t operatorIndex);
    void ParseLogicalNot(size_t subgraphIndex, size_t operatorIndex);
    void ParseComparison(size_t subgraphIndex, size_t operatorIndex, norvi::ComparisonOperation comparison);
    void ParseEqual(size_t subgraphIndex, size_t operatorIndex);
    void ParseNotEqual(size_t subgraphIndex, size_t operatorIndex);
    void ParseGreater(size_t subgraphIndex, size_t operatorIndex);
    void ParseGreaterOrEqual(size_t subgraphIndex, size_t operatorIndex);
    void ParseLess(size_t subgraphIndex, size_t operatorIndex);
    void ParseLessOrEqual(size_t subgraphIndex, size_t operatorIndex);
    void ParseReduce(size_t subgraphIndex, size_t operatorIndex, norvi::ReduceOperation reduceOperation);
    void ParseSum(size_t subgraphIndex, size_t operatorIndex);
    void ParseReduceMax(size_t subgraphIndex, size_t operatorIndex);
    void ParseReduceMin(size_t subgraphIndex, size_t operatorIndex);
    void ParseReduceProd(size_t subgraphIndex, size_t operatorIndex);
    void ParseMean(size_t subgraphIndex, size_t operatorIndex);
    void ParseArgMinMax(size_t subgraphIndex, size_t operatorIndex, norvi::ArgMinMaxFunction argMinMaxFunction);
    void ParseArgMin(size_t subgraphIndex, size_t operatorIndex);
    void ParseArgMax(size_t subgraphIndex, size_t operatorIndex);

    void ParseShape(size_t subgraphIndex, size_t operatorIndex);
    void ParseGather(size_t subgraphIndex, size_t operatorIndex);
    void ParseConcatenation(size_t subgraphIndex, size_t operatorIndex);
    void ParsePack(size_t subgraphIndex, size_t operatorIndex);
    void ParseTranspose(size_t subgraphIndex, size_t operatorIndex);

    void ParseBatchToSpaceND(size_t subgraphIndex, size_t operatorIndex);
    void ParseSpaceToBatchND(size_t subgraphIndex, size_t operatorIndex);
    void ParseDepthToSpace(size_t subgraphIndex, size_t operatorIndex);

    void ParseReshape(size_t subgraphIndex, size_t operatorIndex);
    void ParseSqueeze(size_t subgraphIndex, size_t operatorIndex);
    void ParseExpandDims(size_t subgraphIndex, size_t operatorIndex);

    void ParsePad(size_t subgraphIndex, size_t operatorIndex);
    void ParseMirrorPad(size_t subgraphIndex, size_t operatorIndex);

    void ParseSlice(size_t subgraphIndex, size_t operatorIndex);
    void ParseStridedSlice(size_t subgraphIndex, size_t operatorIndex);

    void ParseSplit(size_t subgraphIndex, size_t operatorIndex);
    void ParseSplitV(size_t subgraphIndex, size_t operatorIndex);
    void ParseUnpack(size_t subgraphIndex, size_t operatorIndex);

    // Kept as an Optional, so that options never given can be told from options given with default
    // values.
    norvi::Optional<ITfLiteParser::TfLiteParserOptions> m_ParserOptions;
    // Owns the layers whose slots m_TensorConnections points at; those pointers are good only
    // while this network lives.
    norvi::INetworkPtr m_TargetNetwork;
    // Owner of the tensors, buffers and id lists that the static getters lend out, so it has to
    // stay in place while operators are being handled.
    ModelPtr m_LoadedModel;
    // Indexed by builtin operator code. A code read from a file can exceed the table, so the size
    // must be checked before indexing.
    std::vector<OperatorParser> m_BuiltinParsers;
    // Keyed by the custom operator's name; the entries have the same signature as the builtin
    // handlers and are called in the same way.
    std::unordered_map<std::string, OperatorParser> m_CustomParsers;
    // The outer index is the subgraph, the inner one the tensor within it. Both levels need their
    // full size before slots are registered, since a vector does not grow on indexing.
    std::vector<std::vector<TensorSlots>> m_TensorConnections;
    /// Output shapes fixed by a handler, by output tensor index of subgraph 0.
    std::unordered_map<size_t, std::vector<unsigned int>> m_OutputShapeOverrides;
};

} // namespace norviTfLiteParser
