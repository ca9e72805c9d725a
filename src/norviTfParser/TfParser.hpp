//
// The TensorFlow GraphDef front end: orders the nodes that the requested outputs depend on and turns each into
// core layers through a table of handlers keyed by the node's op. Constants, MatMul and Mul add their layer
// only when a consumer asks for it, so that MatMul + Add and Maximum(Mul(x, a), x) can be fused.
//
#pragma once

#include <norviTfParser/ITfParser.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <tensorflow/graph.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norviTfParser
{

class ParsedTfOperation;
template <typename T>
class ParsedConstTfOperation;
using ParsedTfOperationPtr = std::unique_ptr<ParsedTfOperation>;

/// A value and one of its output indices ("node:1").
template <typename T>
struct WithOutputTensorIndex
{
    T m_IndexedValue;
    unsigned int m_Index;

    WithOutputTensorIndex(const T& value, unsigned int index) : m_IndexedValue(value), m_Index(index) {}
};

using OutputOfParsedTfOperation = WithOutputTensorIndex<ParsedTfOperation*>;
using OutputOfConstNodeDef = WithOutputTensorIndex<const tensorflow::NodeDef*>;
using OutputId = WithOutputTensorIndex<std::string>;

/// Splits "name:index" into its name and output index (0 without ":"); refuses an index that is not a
/// decimal number or lies outside 0 to 100.
OutputId ParseOutputId(const std::string& name);

/// Front and back padding of one spatial dimension; "SAME" pads so that the output has ceil(input / stride)
/// elements, the odd unit at the back.
void CalcPadding(uint32_t inputSize, uint32_t filterSize, uint32_t stride, uint32_t dilation,
                 uint32_t& paddingFront, uint32_t& paddingBack, bool samePadding);

class TfParserImpl
{
public:
    using OperationParsingFunction = ParsedTfOperationPtr (TfParserImpl::*)(const tensorflow::NodeDef& nodeDef,
                                                                            const tensorflow::GraphDef& graphDef);

    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                 const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                   const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromString(const char* protoText,
                                               const std::map<std::string, norvi::TensorShape>& inputShapes,
                                               const std::vector<std::string>& requestedOutputs);
    norvi::INetworkPtr CreateNetworkFromGraphDef(const tensorflow::GraphDef& graphDef,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                 const std::vector<std::string>& requestedOutputs);

    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

    static const std::string GetVersion();

    TfParserImpl();
    ~TfParserImpl();

    // What the parsed operations need of the build.
    norvi::INetwork& Network() { return *m_Network; }
    /// Takes bytes of constant data from the build's budget; refuses a constant beyond it.
    void ChargeConstantBytes(uint64_t bytes, const tensorflow::NodeDef& nodeDef);

    norvi::IConnectableLayer* AddFullyConnectedLayer(const tensorflow::NodeDef& matMulNodeDef,
                                                     const tensorflow::NodeDef* addNodeDef, const char* layerName);
    norvi::IConnectableLayer* AddMultiplicationLayer(const tensorflow::NodeDef& nodeDef);

private:
    void Cleanup();
    void LoadGraphDef(const tensorflow::GraphDef& graphDef);
    void LoadNodeDef(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);

    std::vector<OutputOfConstNodeDef> GetTfInputNodes(const tensorflow::NodeDef& nodeDef) const;
    std::vector<OutputOfParsedTfOperation> GetInputParsedTfOperationsChecked(const tensorflow::NodeDef& nodeDef,
                                                                            std::size_t expectedNumInputs);
    /// The parsed operation of a node name, or null (nothing is inserted).
    ParsedTfOperation* FindParsedOperation(const std::string& name) const;
    template <typename T>
    bool HasParsedConstTensor(const std::string& nodeName) const;
    unsigned int GetConstInputIndex(const std::vector<OutputOfParsedTfOperation>& inputs);

    void TrackInputBinding(norvi::IConnectableLayer* layer, norvi::LayerBindingId id,
                           const norvi::TensorInfo& tensorInfo);
    void TrackOutputBinding(norvi::IConnectableLayer* layer, norvi::LayerBindingId id,
                            const norvi::TensorInfo& tensorInfo);
    static void TrackBindingPoint(norvi::IConnectableLayer* layer, norvi::LayerBindingId id,
                                  const norvi::TensorInfo& tensorInfo, const char* bindingPointDesc,
                                  std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo);
    static BindingPointInfo GetBindingInfo(const std::string& layerName, const char* bindingPointDesc,
                                           const std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo);

    // Handlers of the operation table.
    ParsedTfOperationPtr ParseAdd(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseAddN(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseAvgPool(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseBiasAdd(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseConcat(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseConst(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseConv2D(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseDepthwiseConv2D(const tensorflow::NodeDef& nodeDef,
                                              const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseEqual(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseExpandDims(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseFusedBatchNorm(const tensorflow::NodeDef& nodeDef,
                                             const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseGather(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseGreater(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseIdentity(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseLrn(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseMatMul(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseMaximum(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseMaxPool(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseMean(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseMinimum(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseMul(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParsePad(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParsePlaceholder(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseRealDiv(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseRelu(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseRelu6(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseReshape(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseResizeBilinear(const tensorflow::NodeDef& nodeDef,
                                             const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseRsqrt(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseShape(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseSigmoid(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseSoftmax(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseSoftplus(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseSplit(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseSqueeze(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseStack(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseStridedSlice(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseSub(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseTanh(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);
    ParsedTfOperationPtr ParseTranspose(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef);

    ParsedTfOperationPtr AddActivationLayer(const tensorflow::NodeDef& nodeDef, norvi::ActivationDescriptor& desc);
    /// Connects the input to the layer, whose output is described as the input is.
    ParsedTfOperationPtr FinishUnaryLayer(const tensorflow::NodeDef& nodeDef, const OutputOfParsedTfOperation& input,
                                          norvi::IConnectableLayer* layer);
    ParsedTfOperationPtr ParsePooling2d(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef,
                                        norvi::PoolingAlgorithm pooltype);
    ParsedTfOperationPtr ParseComparison(const tensorflow::NodeDef& nodeDef, norvi::ComparisonOperation operation,
                                         const char* label);
    template <typename Descriptor>
    norvi::IConnectableLayer* AddConvolution(const tensorflow::NodeDef& nodeDef, bool depthwise);

    /// Reshapes the input to the reference's rank: a vector to the channel position of the layout, any other
    /// smaller rank by padding 1s in front (numpy rules).
    norvi::IOutputSlot* AddBroadcastReshapeLayer(norvi::IOutputSlot* referenceSlot, norvi::IOutputSlot* inputSlot,
                                                 bool isNHWC, const tensorflow::NodeDef& nodeDef);
    /// Both slots at one rank; onlyVectorsOf4d refuses every rank pair but equal ones, (1, 4) and (4, 1).
    std::pair<norvi::IOutputSlot*, norvi::IOutputSlot*> BroadcastInputSlots(norvi::IOutputSlot* slot0,
                                                                            norvi::IOutputSlot* slot1,
                                                                            const tensorflow::NodeDef& nodeDef,
                                                                            const std::string& label,
                                                                            bool onlyVectorsOf4d);
    /// Slot 0's description with the per-dimension maximum of two shapes of one rank; sizes that do not
    /// broadcast are refused.
    static norvi::TensorInfo BroadcastOutputInfo(const norvi::IOutputSlot& slot0, const norvi::IOutputSlot& slot1,
                                                 const tensorflow::NodeDef& nodeDef, const std::string& label);
    using ElementwiseAdder = norvi::IConnectableLayer* (norvi::INetwork::*)(const char* name);
    norvi::IConnectableLayer* AddElementwiseLayer(const tensorflow::NodeDef& nodeDef, ElementwiseAdder adder,
                                                  bool onlyVectorsOf4d, norvi::IOutputSlot* slot0,
                                                  norvi::IOutputSlot* slot1, const std::string& layerName);
    norvi::IConnectableLayer* AddElementwiseLayer(const tensorflow::NodeDef& nodeDef, ElementwiseAdder adder,
                                                  bool onlyVectorsOf4d);
    bool IsSupportedLeakyReluPattern(const OutputOfParsedTfOperation& mulOutput, std::size_t alphaLayerIndex,
                                     const OutputOfParsedTfOperation& otherOp, norvi::IOutputSlot** outputOfLeakyRelu,
                                     norvi::ActivationDescriptor& desc);
    /// The int32 constant that the input is; otherwise a ParseException of the message.
    static const ParsedConstTfOperation<int32_t>& IntConstInput(const OutputOfParsedTfOperation& input,
                                                                const std::string& message);
    /// Adds the layers of the deferred MatMul and Mul operations among the node's inputs.
    void ResolveDeferredDataInputs(const tensorflow::NodeDef& nodeDef);
    ParsedTfOperationPtr AddReshape(const tensorflow::NodeDef& nodeDef, norvi::IOutputSlot& inputSlot,
                                    const norvi::TensorInfo& outputInfo);

    // Build state: the network under construction, then the per-parse state.
    norvi::INetworkPtr m_Network;
    std::map<std::string, norvi::TensorShape> m_InputShapesByName;
    std::vector<std::string> m_OutputNames;
    std::unordered_map<std::string, const tensorflow::NodeDef*> m_NodeDefsByName;
    std::unordered_map<std::string, ParsedTfOperationPtr> m_ParsedOperationsByName;
    /// Bytes that the constants of this build may still take.
    uint64_t m_ConstantBytesLeft = 0;

    // Result state: kept for the binding queries until the next build.
    std::unordered_map<std::string, BindingPointInfo> m_InputBindings;
    std::unordered_map<std::string, BindingPointInfo> m_OutputBindings;

    static const std::map<std::string, OperationParsingFunction> ms_OperationNameToParsingFunctions;
    static const std::vector<std::string> m_ControlInputs;
};

} // namespace norviTfParser
