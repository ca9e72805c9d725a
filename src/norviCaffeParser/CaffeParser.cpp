//
// The Caffe front end: interface, shared build steps, whole-message load paths and the layer handlers.
//
#include "CaffeParser.hpp"

#include "CaffeModelFile.hpp"
#include "RecordByRecordCaffeParser.hpp"

#include <norviUtils/GraphTopologicalSort.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/Types.hpp>

#include <fmt/format.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <climits>
#include <limits>

using namespace norvi;

namespace norviCaffeParser
{

// ---------------------------------------------------------------------------------------------------------------
// ICaffeParser: forwards to the implementation.

ICaffeParser::ICaffeParser() : m_Impl(new RecordByRecordCaffeParser()) {}

ICaffeParser::~ICaffeParser() = default;

ICaffeParser* ICaffeParser::CreateRaw()
{
    return new ICaffeParser();
}

ICaffeParserPtr ICaffeParser::Create()
{
    return ICaffeParserPtr(CreateRaw(), &ICaffeParser::Destroy);
}

void ICaffeParser::Destroy(ICaffeParser* parser)
{
    delete parser;
}

INetworkPtr ICaffeParser::CreateNetworkFromTextFile(const char* graphFile,
                                                    const std::map<std::string, TensorShape>& inputShapes,
                                                    const std::vector<std::string>& requestedOutputs)
{
    return m_Impl->CreateNetworkFromTextFile(graphFile, inputShapes, requestedOutputs);
}

INetworkPtr ICaffeParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                      const std::map<std::string, TensorShape>& inputShapes,
                                                      const std::vector<std::string>& requestedOutputs)
{
    return m_Impl->CreateNetworkFromBinaryFile(graphFile, inputShapes, requestedOutputs);
}

INetworkPtr ICaffeParser::CreateNetworkFromString(const char* protoText,
                                                  const std::map<std::string, TensorShape>& inputShapes,
                                                  const std::vector<std::string>& requestedOutputs)
{
    return m_Impl->CreateNetworkFromString(protoText, inputShapes, requestedOutputs);
}

BindingPointInfo ICaffeParser::GetNetworkInputBindingInfo(const std::string& name) const
{
    return m_Impl->GetNetworkInputBindingInfo(name);
}

BindingPointInfo ICaffeParser::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return m_Impl->GetNetworkOutputBindingInfo(name);
}

namespace
{

// Nesting deeper than this is refused while parsing (caffe.proto itself nests only a few levels).
constexpr int ProtobufRecursionLimit = 100;

/// Keeps protobuf's parse errors off the console: a failed parse is reported by the exception alone.
class SilentErrorCollector : public google::protobuf::io::ErrorCollector
{
public:
    void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
    void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

bool ParseNetText(const std::string& text, caffe::NetParameter& netParam)
{
    SilentErrorCollector errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    parser.SetRecursionLimit(ProtobufRecursionLimit);
    return parser.ParseFromString(text, &netParam);
}

void ValidateNumInputsOutputs(const caffe::LayerParameter& layerParameter, unsigned int numInputs,
                              unsigned int numOutputs)
{
    const int numInputsActual = layerParameter.bottom_size();
    if (numInputs != static_cast<unsigned int>(numInputsActual))
    {
        throw ParseException(fmt::format("Invalid number of inputs requested {} for layer {} while only {} present. {}",
                                         numInputs, layerParameter.name(), numInputsActual,
                                         CHECK_LOCATION().AsString()));
    }
    const int numOutputsActual = layerParameter.top_size();
    if (numOutputs != static_cast<unsigned int>(numOutputsActual))
    {
        throw ParseException(fmt::format(
            "Invalid number of outputs requested {} for layer {} while only {} present. {}", numOutputs,
            layerParameter.name(), numOutputsActual, CHECK_LOCATION().AsString()));
    }
}

/// Access to the layers of a message for the in-place resolution, with this path's messages.
struct MessageLayerTraits
{
    static const google::protobuf::RepeatedPtrField<std::string>& Tops(const caffe::LayerParameter& layer)
    {
        return layer.top();
    }
    static const google::protobuf::RepeatedPtrField<std::string>& Bottoms(const caffe::LayerParameter& layer)
    {
        return layer.bottom();
    }
    static const std::string& Name(const caffe::LayerParameter& layer) { return layer.name(); }
    static void SetTop0(caffe::LayerParameter& layer, const std::string& top) { layer.set_top(0, top); }
    static void SetBottom0(caffe::LayerParameter& layer, const std::string& bottom) { layer.set_bottom(0, bottom); }
    [[noreturn]] static void FailTopCount(const caffe::LayerParameter& layer)
    {
        throw ParseException(fmt::format(
            "Node '{}' is an in-place layer but doesn't have exactly one top. It has {} instead. {}", layer.name(),
            layer.top_size(), CHECK_LOCATION().AsString()));
    }
    [[noreturn]] static void FailBottom(const caffe::LayerParameter& layer, const std::string& sharedTop)
    {
        // A layer without bottoms has no first bottom to show; the message says so.
        throw ParseException(fmt::format(
            "Node '{}' is an in-place layer but doesn't have exactly one bottom, or it doesn't match its top. "
            "#bottoms={}, first bottom is {}, top is {} {}",
            layer.name(), layer.bottom_size(), layer.bottom_size() > 0 ? layer.bottom(0) : std::string("(none)"),
            sharedTop, CHECK_LOCATION().AsString()));
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The handler table.

const std::map<std::string, ICaffeParser::CaffeParserImpl::OperationParsingFunction>
    ICaffeParser::CaffeParserImpl::ms_CaffeLayerNameToParsingFunctions = {
        {"Input", &CaffeParserImpl::ParseInputLayer},
        {"ReLU", &CaffeParserImpl::ParseReluLayer},
        {"Softmax", &CaffeParserImpl::ParseSoftmaxLayer},
        {"Split", &CaffeParserImpl::ParseSplitLayer},
        {"Dropout", &CaffeParserImpl::ParseDropoutLayer},
};

// ---------------------------------------------------------------------------------------------------------------
// Shared state and helpers.

ICaffeParser::CaffeParserImpl::CaffeParserImpl() : m_Network(nullptr, nullptr) {}

ICaffeParser::CaffeParserImpl::~CaffeParserImpl() = default;

const std::string ICaffeParser::CaffeParserImpl::GetVersion()
{
    return "24.0.0";
}

BindingPointInfo ICaffeParser::CaffeParserImpl::GetNetworkInputBindingInfo(const std::string& name) const
{
    return GetBindingInfo(name, "input", m_InputBindings);
}

BindingPointInfo ICaffeParser::CaffeParserImpl::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return GetBindingInfo(name, "output", m_OutputBindings);
}

BindingPointInfo ICaffeParser::CaffeParserImpl::GetBindingInfo(
    const std::string& layerName, const char* bindingPointDesc,
    const std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    auto it = nameToBindingInfo.find(layerName);
    if (it == nameToBindingInfo.end())
    {
        throw InvalidArgumentException(fmt::format("Unknown binding {} for layer '{}'. {}", bindingPointDesc,
                                                   layerName, CHECK_LOCATION().AsString()));
    }
    return it->second;
}

void ICaffeParser::CaffeParserImpl::TrackInputBinding(IConnectableLayer* layer, LayerBindingId id,
                                                      const TensorInfo& tensorInfo)
{
    return TrackBindingPoint(layer, id, tensorInfo, layer->GetName(), m_InputBindings);
}

void ICaffeParser::CaffeParserImpl::TrackOutputBinding(IConnectableLayer* layer, LayerBindingId id,
                                                       const TensorInfo& tensorInfo)
{
    return TrackBindingPoint(layer, id, tensorInfo, layer->GetName(), m_OutputBindings);
}

void ICaffeParser::CaffeParserImpl::TrackBindingPoint(
    IConnectableLayer* layer, LayerBindingId id, const TensorInfo& tensorInfo, const char* bindingPointDesc,
    std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    const std::string layerName = layer->GetName();
    if (nameToBindingInfo.find(layerName) != nameToBindingInfo.end())
    {
        throw ParseException(
            fmt::format("Id {} used by more than one {} layer {}", id, bindingPointDesc, CHECK_LOCATION().AsString()));
    }
    nameToBindingInfo[layerName] = std::make_pair(id, tensorInfo);
}

IOutputSlot& ICaffeParser::CaffeParserImpl::GetNorviOutputSlotForCaffeTop(const std::string& caffeTopName) const
{
    auto it = m_OutputSlotsByTop.find(caffeTopName);
    if (it == m_OutputSlotsByTop.end())
    {
        throw ParseException(fmt::format("Could not find norvi output slot for Caffe top '{}' {}", caffeTopName,
                                         CHECK_LOCATION().AsString()));
    }
    return *it->second;
}

void ICaffeParser::CaffeParserImpl::SetNorviOutputSlotForCaffeTop(const std::string& caffeTopName,
                                                                  IOutputSlot& norviOutputSlot)
{
    if (m_OutputSlotsByTop.find(caffeTopName) != m_OutputSlotsByTop.end())
    {
        throw ParseException(fmt::format("Attempting to add duplicate entry for Caffe top '{}' {}", caffeTopName,
                                         CHECK_LOCATION().AsString()));
    }
    m_OutputSlotsByTop[caffeTopName] = &norviOutputSlot;
}

TensorInfo ICaffeParser::CaffeParserImpl::BlobShapeToTensorInfo(const caffe::BlobShape& blobShape) const
{
    if (blobShape.dim_size() > static_cast<int>(MaxTensorDimensions))
    {
        throw ParseException(fmt::format("Blob shape has {} dimensions; at most {} are supported {}",
                                         blobShape.dim_size(), MaxTensorDimensions, CHECK_LOCATION().AsString()));
    }
    std::vector<unsigned int> shape;
    for (int j = 0; j < blobShape.dim_size(); ++j)
    {
        const int64_t dim = blobShape.dim(j);
        if (dim < 1 || dim > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        {
            throw ParseException(fmt::format("Blob shape dimension {} is {}; dimensions must be 1 to {} {}", j, dim,
                                             std::numeric_limits<uint32_t>::max(), CHECK_LOCATION().AsString()));
        }
        shape.push_back(static_cast<unsigned int>(dim));
    }
    return TensorInfo(TensorShape(shape), DataType::Float32);
}

caffe::BlobShape TensorDescToBlobShape(const TensorInfo& desc)
{
    caffe::BlobShape ret;
    for (unsigned int i = 0; i < desc.GetNumDimensions(); ++i)
    {
        ret.add_dim(i);
        ret.set_dim(static_cast<int>(i), desc.GetShape()[i]);
    }
    return ret;
}

void ICaffeParser::CaffeParserImpl::Cleanup()
{
    m_InputShapesByName.clear();
    m_RequestedOutputs.clear();
    m_OutputSlotsByTop.clear();
    m_LayersByTop.clear();
}

void ICaffeParser::CaffeParserImpl::StartBuild(const std::map<std::string, TensorShape>& inputShapes)
{
    // Nothing of an earlier build, finished or failed, may be resolved against in this one.
    Cleanup();
    m_InputBindings.clear();
    m_OutputBindings.clear();
    m_Network = INetwork::Create();
    m_InputShapesByName = inputShapes;
}

void ICaffeParser::CaffeParserImpl::ParseLayer(const caffe::LayerParameter& layerParam, bool withLocation)
{
    auto it = ms_CaffeLayerNameToParsingFunctions.find(layerParam.type());
    if (it == ms_CaffeLayerNameToParsingFunctions.end())
    {
        if (withLocation)
        {
            throw ParseException(fmt::format("Unsupported layer type: '{}' for layer {} {}", layerParam.type(),
                                             layerParam.name(), CHECK_LOCATION().AsString()));
        }
        throw ParseException("Unsupported layer type '" + layerParam.type() + "'");
    }
    (this->*(it->second))(layerParam);
}

void ICaffeParser::CaffeParserImpl::AddOutputLayers(const std::vector<std::string>& requestedOutputs)
{
    for (const std::string& requestedOutput : requestedOutputs)
    {
        IOutputSlot& outputSlot = GetNorviOutputSlotForCaffeTop(requestedOutput);
        const LayerBindingId outputId = static_cast<LayerBindingId>(m_OutputBindings.size());
        IConnectableLayer* const outputLayer = m_Network->AddOutputLayer(outputId, requestedOutput.c_str());
        outputSlot.Connect(outputLayer->GetInputSlot(0));
        TrackOutputBinding(outputLayer, outputId, outputLayer->GetInputSlot(0).GetConnection()->GetTensorInfo());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Whole-message load paths.

INetworkPtr ICaffeParser::CaffeParserImpl::CreateNetworkFromTextFile(
    const char* graphFile, const std::map<std::string, TensorShape>& inputShapes,
    const std::vector<std::string>& requestedOutputs)
{
    std::unique_ptr<CaffeModelFile> file = CaffeModelFile::Open(graphFile);
    if (!file)
    {
        throw FileNotFoundException(fmt::format("Failed to open graph file: {} {}",
                                                graphFile != nullptr ? graphFile : "(null)",
                                                CHECK_LOCATION().AsString()));
    }
    std::string text;
    const bool read = file->ReadAll(text);
    file.reset();

    caffe::NetParameter netParam;
    if (!read || !ParseNetText(text, netParam))
    {
        throw ParseException(fmt::format("Failed to parse graph file: {} {}", graphFile, CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromNetParameter(netParam, inputShapes, requestedOutputs);
}

INetworkPtr ICaffeParser::CaffeParserImpl::CreateNetworkFromString(
    const char* protoText, const std::map<std::string, TensorShape>& inputShapes,
    const std::vector<std::string>& requestedOutputs)
{
    caffe::NetParameter netParam;
    if (protoText == nullptr || !ParseNetText(protoText, netParam))
    {
        throw ParseException(fmt::format("Failed to parse graph string {}", CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromNetParameter(netParam, inputShapes, requestedOutputs);
}

CaffeParser::CaffeParser() = default;

INetworkPtr CaffeParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                     const std::map<std::string, TensorShape>& inputShapes,
                                                     const std::vector<std::string>& requestedOutputs)
{
    std::unique_ptr<CaffeModelFile> file = CaffeModelFile::Open(graphFile);
    if (!file)
    {
        throw FileNotFoundException(fmt::format("Failed to open graph file at: {} {}",
                                                graphFile != nullptr ? graphFile : "(null)",
                                                CHECK_LOCATION().AsString()));
    }
    std::string bytes;
    const bool read = file->ReadAll(bytes);
    file.reset();

    caffe::NetParameter netParam;
    bool parsed = false;
    if (read && bytes.size() <= static_cast<size_t>(INT_MAX))
    {
        google::protobuf::io::CodedInputStream codedStream(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           static_cast<int>(bytes.size()));
        codedStream.SetTotalBytesLimit(INT_MAX);
        codedStream.SetRecursionLimit(ProtobufRecursionLimit);
        parsed = netParam.ParseFromCodedStream(&codedStream);
    }
    if (!parsed)
    {
        throw ParseException(
            fmt::format("Failed to parse protobuf file: {} {}", graphFile, CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromNetParameter(netParam, inputShapes, requestedOutputs);
}

INetworkPtr ICaffeParser::CaffeParserImpl::CreateNetworkFromNetParameter(
    caffe::NetParameter& netParam, const std::map<std::string, TensorShape>& inputShapes,
    const std::vector<std::string>& requestedOutputs)
{
    StartBuild(inputShapes);
    if (requestedOutputs.empty())
    {
        throw ParseException("requestedOutputs must have at least one entry");
    }
    m_RequestedOutputs = requestedOutputs;

    try
    {
        LoadNetParam(netParam);
    }
    catch (const ParseException& e)
    {
        Cleanup();
        throw ParseException(e.what());
    }
    catch (...)
    {
        // The maps point into the caller's message: none may outlive this build.
        Cleanup();
        throw;
    }
    Cleanup();
    return std::move(m_Network);
}

void ICaffeParser::CaffeParserImpl::LoadNetParam(caffe::NetParameter& netParameter)
{
    // The legacy form: the net's first input becomes an Input layer shaped by input_dim. It is placed before
    // every layer, where the blob it stands for comes from, so that layers working in place on it form a chain
    // that starts at the input.
    if (netParameter.input_size() > 0)
    {
        caffe::LayerParameter* newLayer = netParameter.add_layer();
        newLayer->set_type("Input");
        newLayer->set_name(netParameter.input(0));
        newLayer->add_top(netParameter.input(0));
        caffe::BlobShape* shape = newLayer->mutable_input_param()->add_shape();
        for (int i = 0; i < netParameter.input_dim_size(); ++i)
        {
            shape->add_dim(netParameter.input_dim(i));
        }
        for (int i = netParameter.layer_size() - 1; i > 0; --i)
        {
            netParameter.mutable_layer()->SwapElements(i, i - 1);
        }
    }

    ResolveInPlaceLayers(netParameter);

    for (int i = 0; i < netParameter.layer_size(); ++i)
    {
        const caffe::LayerParameter& layer = netParameter.layer(i);
        for (int j = 0; j < layer.top_size(); ++j)
        {
            m_LayersByTop[layer.top(j)] = &layer;
        }
    }

    std::vector<const caffe::LayerParameter*> targetLayers;
    for (const std::string& requestedOutputName : m_RequestedOutputs)
    {
        auto it = m_LayersByTop.find(requestedOutputName);
        if (it == m_LayersByTop.end())
        {
            throw ParseException(fmt::format("Couldn't find requested output layer '{}' in graph {}",
                                             requestedOutputName, CHECK_LOCATION().AsString()));
        }
        targetLayers.push_back(it->second);
    }

    std::vector<const caffe::LayerParameter*> sortedNodes;
    if (!norviUtils::GraphTopologicalSort<const caffe::LayerParameter*>(
            targetLayers, [this](const caffe::LayerParameter* node) { return GetInputs(*node); }, sortedNodes))
    {
        throw ParseException(fmt::format("Cycle detected in graph. #nodes: {} {}", sortedNodes.size(),
                                         CHECK_LOCATION().AsString()));
    }

    for (const caffe::LayerParameter* current : sortedNodes)
    {
        ParseLayer(*current, true);
    }

    AddOutputLayers(m_RequestedOutputs);
}

void ICaffeParser::CaffeParserImpl::ResolveInPlaceLayers(caffe::NetParameter& netParameter)
{
    std::vector<caffe::LayerParameter*> layers;
    for (int i = 0; i < netParameter.layer_size(); ++i)
    {
        layers.push_back(netParameter.mutable_layer(i));
    }
    ResolveInPlaceChains<caffe::LayerParameter, MessageLayerTraits>(layers);
}

std::vector<const caffe::LayerParameter*> ICaffeParser::CaffeParserImpl::GetInputs(
    const caffe::LayerParameter& layerParam)
{
    std::vector<const caffe::LayerParameter*> ret;
    ret.reserve(static_cast<size_t>(layerParam.bottom_size()));
    for (int j = 0; j < layerParam.bottom_size(); ++j)
    {
        const std::string& inputName = layerParam.bottom(j);
        auto inputIt = m_LayersByTop.find(inputName);
        if (inputIt == m_LayersByTop.end())
        {
            throw ParseException(fmt::format(
                "Can't find Caffe layer with top called '{}', which is listed as an input of '{}'. {}", inputName,
                layerParam.name(), CHECK_LOCATION().AsString()));
        }
        ret.push_back(inputIt->second);
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Layer handlers.

namespace
{

/// The common end of a handler with one input: bottom 0 feeds input slot 0, output slot 0 gets its description.
void ConnectSingle(IOutputSlot& input, IConnectableLayer* layer, const TensorInfo& outputInfo)
{
    input.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
}

} // namespace

void ICaffeParser::CaffeParserImpl::ParseInputLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 0, 1);

    const LayerBindingId inputId = static_cast<LayerBindingId>(m_InputBindings.size());
    IConnectableLayer* const inputLayer = m_Network->AddInputLayer(inputId, layerParam.name().c_str());

    const caffe::InputParameter& param = layerParam.input_param();
    const bool hasStoredShape = param.shape_size() > 0 && param.shape(0).dim_size() > 0;
    TensorInfo inputTensorInfo;
    if (hasStoredShape)
    {
        inputTensorInfo = BlobShapeToTensorInfo(param.shape(0));
    }

    auto overrideIt = m_InputShapesByName.find(layerParam.name());
    if (overrideIt != m_InputShapesByName.end())
    {
        const TensorShape& overrideShape = overrideIt->second;
        const unsigned int rank = overrideShape.GetNumDimensions();
        if (rank < 1 || rank > MaxTensorDimensions || overrideShape.GetDimensionality() != Dimensionality::Specified)
        {
            throw ParseException(fmt::format("Input shape override for '{}' has {} dimensions; 1 to {} are supported {}",
                                             layerParam.name(), rank, MaxTensorDimensions,
                                             CHECK_LOCATION().AsString()));
        }
        for (unsigned int i = 0; i < rank; ++i)
        {
            if (!overrideShape.GetDimensionSpecificity(i) || overrideShape[i] == 0)
            {
                throw ParseException(fmt::format("Input shape override for '{}' has no size for dimension {} {}",
                                                 layerParam.name(), i, CHECK_LOCATION().AsString()));
            }
        }
        if (hasStoredShape)
        {
            // Only the batch may differ from the stored shape.
            const TensorShape& stored = inputTensorInfo.GetShape();
            bool compatible = stored.GetNumDimensions() == rank;
            for (unsigned int i = 1; compatible && i < rank; ++i)
            {
                compatible = stored[i] == overrideShape[i];
            }
            if (!compatible)
            {
                throw ParseException(
                    fmt::format("Parsed input shape for '{}' is incompatible with the override provided. {}",
                                layerParam.name(), CHECK_LOCATION().AsString()));
            }
        }
        inputTensorInfo.SetShape(overrideShape);
        if (!hasStoredShape)
        {
            inputTensorInfo.SetDataType(DataType::Float32);
        }
    }
    else if (!hasStoredShape)
    {
        throw ParseException(
            fmt::format("No input descriptor given for '{}' and no input shape found in caffe model. {}",
                        layerParam.name(), CHECK_LOCATION().AsString()));
    }

    TrackInputBinding(inputLayer, inputId, inputTensorInfo);
    inputLayer->GetOutputSlot(0).SetTensorInfo(inputTensorInfo);
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), inputLayer->GetOutputSlot(0));
}

void ICaffeParser::CaffeParserImpl::ParseReluLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    IOutputSlot& input = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));

    ActivationDescriptor activationDescriptor;
    const float negativeSlope = layerParam.relu_param().negative_slope();
    if (negativeSlope != 0.0f)
    {
        activationDescriptor.m_ActivationFunction = ActivationFunction::LeakyReLu;
        activationDescriptor.m_A = negativeSlope;
    }
    else
    {
        activationDescriptor.m_ActivationFunction = ActivationFunction::ReLu;
    }

    IConnectableLayer* const activationLayer =
        m_Network->AddActivationLayer(activationDescriptor, layerParam.name().c_str());
    ConnectSingle(input, activationLayer, input.GetTensorInfo());
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), activationLayer->GetOutputSlot(0));
}

void ICaffeParser::CaffeParserImpl::ParseSoftmaxLayer(const caffe::LayerParameter& layerParam)
{
    ValidateNumInputsOutputs(layerParam, 1, 1);
    IOutputSlot& input = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));
    const TensorInfo& inputInfo = input.GetTensorInfo();

    // The network is built over axis 1 (the channels of NCHW); a layer that asks for another axis is refused
    // rather than computed over the wrong one.
    const int rank = static_cast<int>(inputInfo.GetNumDimensions());
    const int axis = layerParam.softmax_param().axis();
    if ((axis < 0 ? axis + rank : axis) != 1)
    {
        throw ParseException(fmt::format("Softmax layer {}: only axis 1 is supported, the layer asks for axis {} {}",
                                         layerParam.name(), axis, CHECK_LOCATION().AsString()));
    }

    SoftmaxDescriptor softmaxDescriptor;
    softmaxDescriptor.m_Beta = 1.0f;
    softmaxDescriptor.m_Axis = 1;
    IConnectableLayer* const softmaxLayer = m_Network->AddSoftmaxLayer(softmaxDescriptor, layerParam.name().c_str());
    ConnectSingle(input, softmaxLayer, inputInfo);
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), softmaxLayer->GetOutputSlot(0));
}

void ICaffeParser::CaffeParserImpl::ParseSplitLayer(const caffe::LayerParameter& layerParam)
{
    // Split only makes a blob available under more names: every top refers to the bottom's slot.
    if (layerParam.bottom_size() != 1)
    {
        throw ParseException(fmt::format("Split layer '{}' should have exactly 1 bottom. #bottoms={} {}",
                                         layerParam.name(), layerParam.bottom_size(), CHECK_LOCATION().AsString()));
    }
    IOutputSlot& outputSlot = GetNorviOutputSlotForCaffeTop(layerParam.bottom(0));
    for (int i = 0; i < layerParam.top_size(); i++)
    {
        SetNorviOutputSlotForCaffeTop(layerParam.top(i), outputSlot);
    }
}

void ICaffeParser::CaffeParserImpl::ParseDropoutLayer(const caffe::LayerParameter& layerParam)
{
    // Dropout does nothing at inference: the top refers to the bottom's slot.
    if (layerParam.bottom_size() != 1 || layerParam.top_size() != 1)
    {
        throw ParseException(fmt::format(
            "Dropout layer '{}' should have exactly 1 bottom and 1 top. #bottoms={} #tops={} {}", layerParam.name(),
            layerParam.bottom_size(), layerParam.top_size(), CHECK_LOCATION().AsString()));
    }
    SetNorviOutputSlotForCaffeTop(layerParam.top(0), GetNorviOutputSlotForCaffeTop(layerParam.bottom(0)));
}

} // namespace norviCaffeParser
