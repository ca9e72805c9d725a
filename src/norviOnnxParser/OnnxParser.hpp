//
// The ONNX front end: reads an ONNX model and builds a core network through a table of handlers keyed by
// op_type, with fully connected detection across MatMul and Add.
//
#pragma once

#include <norviOnnxParser/IOnnxParser.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/Optional.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include "OnnxSchema.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norviOnnxParser
{

using ModelPtr = std::unique_ptr<onnx::ModelProto>;

class OnnxParserImpl
{
    using OperationParsingFunction = void (OnnxParserImpl::*)(const onnx::NodeProto& NodeProto);

public:
    using GraphPtr = std::unique_ptr<onnx::GraphProto>;

    OnnxParserImpl();
    ~OnnxParserImpl() = default;

    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes);
    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes);
    norvi::INetworkPtr CreateNetworkFromString(const std::string& protoText);
    norvi::INetworkPtr CreateNetworkFromString(const std::string& protoText,
                                               const std::map<std::string, norvi::TensorShape>& inputShapes);

    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

    static ModelPtr LoadModelFromBinaryFile(const char* fileName);
    static ModelPtr LoadModelFromTextFile(const char* fileName);
    static ModelPtr LoadModelFromString(const std::string& inputString);

    /// Graph inputs that are not initializers, in graph order.
    static std::vector<std::string> GetInputs(ModelPtr& model);
    /// Every graph output, in graph order.
    static std::vector<std::string> GetOutputs(ModelPtr& model);

    static const std::string GetVersion();

    /// What the registry knows of one named tensor.
    struct OnnxTensor
    {
        std::unique_ptr<const norvi::TensorInfo> m_tensorInfo;
        /// The constant's data, non-null exactly for constants. It points into m_ModelGraph (an initializer or
        /// the value of a Constant node), which outlives the build, so no tensor is copied.
        const onnx::TensorProto* m_tensor = nullptr;
        int32_t m_dataType = onnx::TensorProto::FLOAT;

        OnnxTensor() = default;
        bool isConstant() const { return m_tensor != nullptr; }
    };

    /// The one producer and the consumers of a tensor name; connected at the end of the build.
    struct TensorSlots
    {
        norvi::IOutputSlot* producer = nullptr;
        std::vector<norvi::IInputSlot*> consumers;
    };

    /// How a node's outputs are used and which nodes it is fused with.
    struct UsageSummary
    {
        std::vector<size_t> fusedNodes;
        size_t useCount = 0;
    };

private:
    norvi::INetworkPtr CreateNetworkFromModel(onnx::ModelProto& model);

    void LoadGraph();
    void SetupInfo(const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>* list);
    void SetupInputLayers();
    void SetupOutputLayers();
    void RegisterInitializers();

    void DetectFullyConnected();
    void AddFullyConnected(const onnx::NodeProto& matmulNode, const onnx::NodeProto* addNode = nullptr);

    std::vector<norvi::TensorInfo> ComputeOutputInfo(std::vector<std::string> outNames,
                                                     const norvi::IConnectableLayer* layer,
                                                     std::vector<norvi::TensorShape> inputShapes,
                                                     int32_t dataType = onnx::TensorProto::FLOAT);

    /// Feeds the tensor to the slot, through a Linear activation that scales it unless factor is 1; the shape the
    /// slot sees.
    norvi::TensorShape RegisterScaledInput(norvi::IConnectableLayer* layer, const std::string& tensorName,
                                           unsigned int slotIndex, float factor, const norvi::TensorShape& shape);
    /// The layer reads the node's first input and writes its first output, whose info follows from inputShapes.
    void FinishSingleInputLayer(const onnx::NodeProto& node, norvi::IConnectableLayer* layer,
                                std::vector<norvi::TensorShape> inputShapes,
                                int32_t dataType = onnx::TensorProto::FLOAT);
    void RegisterInputSlots(norvi::IConnectableLayer* layer, const std::vector<std::string>& tensorIds);
    void RegisterInputSlot(norvi::IConnectableLayer* layer, const std::string& tensorId, unsigned int slotIndex);
    void RegisterOutputSlots(norvi::IConnectableLayer* layer, const std::vector<std::string>& tensorIds);
    void ConnectRegisteredSlots();

    std::pair<norvi::ConstTensor, std::unique_ptr<float[]>>
    CreateConstTensor(const std::string name,
                      norvi::Optional<norvi::PermutationVector&> permutationVector = norvi::EmptyOptional());
    std::pair<norvi::ConstTensor, std::unique_ptr<int32_t[]>>
    CreateInt64ConstTensor(const std::string name,
                           norvi::Optional<norvi::PermutationVector&> permutationVector = norvi::EmptyOptional());
    std::pair<norvi::ConstTensor, std::unique_ptr<int32_t[]>> CreateInt32ConstTensor(const std::string name);

    void CreateConstantLayer(const std::string& tensorName, const std::string& layerName);
    void CreateInt64ConstantLayer(const std::string& tensorName, const std::string& layerName);
    /// A constant layer for a constant tensor of any supported type, unless the tensor has a producer already.
    void EnsureConstantProducer(const std::string& tensorName, const std::string& layerName);
    void CreateReshapeLayer(const std::string& inputName, const std::string& outputName, const std::string& layerName);

    template <typename Location>
    void ValidateInputs(const onnx::NodeProto& node,
                        std::pair<const char*, std::initializer_list<onnx::TensorProto::DataType>> validInputs,
                        const Location& location);
    template <typename Location>
    void GetInputAndParam(const onnx::NodeProto& node, std::string* inputName, std::string* constName,
                          const Location& location);
    template <typename Location>
    void To1DTensor(const std::string& name, const Location& location);

    /// The registered description of a tensor; refuses a name without one.
    const norvi::TensorInfo& GetTensorInfo(const std::string& name, const onnx::NodeProto& node) const;
    /// The registered shape of a tensor; refuses a name without one and a shape that is not specified.
    const norvi::TensorShape& GetKnownShape(const std::string& name, const onnx::NodeProto& node) const;
    bool IsConstant(const std::string& name) const;
    int32_t GetDataType(const std::string& name) const;
    /// The single float of a one-element FLOAT constant.
    float ReadScalarFloatConstant(const std::string& name, const onnx::NodeProto& node) const;
    /// The values of an INT64 constant, each narrowed to int32 (the text names the value in messages).
    std::vector<int32_t> ReadInt64Constant(const std::string& name, const char* valueText) const;

    void ParseActivation(const onnx::NodeProto& node, const norvi::ActivationFunction func);
    void ParseClip(const onnx::NodeProto& node);
    void ParseSigmoid(const onnx::NodeProto& node);
    void ParseTanh(const onnx::NodeProto& node);
    void ParseRelu(const onnx::NodeProto& node);
    void ParseLeakyRelu(const onnx::NodeProto& node);

    void AddConvLayerWithDepthwiseConv(const onnx::NodeProto& node, const norvi::Convolution2dDescriptor& convDesc);
    void AddPoolingLayer(const onnx::NodeProto& nodeProto, norvi::Pooling2dDescriptor& desc);

    std::pair<std::string, std::string> AddPrepareBroadcast(const std::string& input0, const std::string& input1);
    void PrependForBroadcast(const std::string& outputName, const std::string& input0, const std::string& input1);

    void ParseAdd(const onnx::NodeProto& nodeProto);
    void ParseAveragePool(const onnx::NodeProto& nodeProto);
    void ParseBatchNormalization(const onnx::NodeProto& node);
    void ParseConcat(const onnx::NodeProto& nodeProto);
    void ParseConstant(const onnx::NodeProto& nodeProto);
    void ParseConv(const onnx::NodeProto& nodeProto);
    void ParseFlatten(const onnx::NodeProto& node);
    void ParseGather(const onnx::NodeProto& node);
    void ParseGemm(const onnx::NodeProto& node);
    void ParseGlobalAveragePool(const onnx::NodeProto& node);
    void ParseMaxPool(const onnx::NodeProto& nodeProto);
    void ParsePow(const onnx::NodeProto& nodeProto);
    void ParseShape(const onnx::NodeProto& node);
    void ParseReshape(const onnx::NodeProto& nodeProto);
    void ParseUnsqueeze(const onnx::NodeProto& nodeProto);

    void ResetParser();
    void Cleanup();

    // Result state.
    norvi::INetworkPtr m_TargetNetwork;
    GraphPtr m_ModelGraph;

    // Per-parse state.
    std::unordered_map<std::string, OnnxTensor> m_TensorsInfo;
    std::unordered_map<std::string, TensorSlots> m_TensorSlotMap;
    std::unordered_map<std::string, std::pair<const onnx::NodeProto*, size_t>> m_ProducerOfTensor;
    std::vector<UsageSummary> m_NodeUsage;
    std::map<std::string, norvi::TensorShape> m_RequestedInputShapes;

    // Result state.
    std::unordered_map<std::string, norvi::TensorInfo> m_InputTensorInfos;
    std::unordered_map<std::string, norvi::TensorInfo> m_OutputTensorInfos;

    static const std::map<std::string, OperationParsingFunction> m_ParserFunctions;
};

} // namespace norviOnnxParser
