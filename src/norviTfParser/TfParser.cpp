//
// The TensorFlow GraphDef front end.
//
#include "TfParser.hpp"

#include <norviUtils/GraphTopologicalSort.hpp>
#include <norviUtils/ParserHelper.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/DataLayoutIndexed.hpp>
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <set>

using namespace norvi;

namespace norviTfParser
{

// ---------------------------------------------------------------------------------------------------------------
// ITfParser: forwards to the implementation.

ITfParser::ITfParser() : pTfParserImpl(new TfParserImpl()) {}

ITfParser::~ITfParser() = default;

ITfParser* ITfParser::CreateRaw()
{
    return new ITfParser();
}

ITfParserPtr ITfParser::Create()
{
    return ITfParserPtr(CreateRaw(), &ITfParser::Destroy);
}

void ITfParser::Destroy(ITfParser* parser)
{
    delete parser;
}

INetworkPtr ITfParser::CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, TensorShape>& inputShapes,
                                                 const std::vector<std::string>& requestedOutputs)
{
    return pTfParserImpl->CreateNetworkFromTextFile(graphFile, inputShapes, requestedOutputs);
}

INetworkPtr ITfParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, TensorShape>& inputShapes,
                                                   const std::vector<std::string>& requestedOutputs)
{
    return pTfParserImpl->CreateNetworkFromBinaryFile(graphFile, inputShapes, requestedOutputs);
}

INetworkPtr ITfParser::CreateNetworkFromString(const char* protoText,
                                               const std::map<std::string, TensorShape>& inputShapes,
                                               const std::vector<std::string>& requestedOutputs)
{
    return pTfParserImpl->CreateNetworkFromString(protoText, inputShapes, requestedOutputs);
}

BindingPointInfo ITfParser::GetNetworkInputBindingInfo(const std::string& name) const
{
    return pTfParserImpl->GetNetworkInputBindingInfo(name);
}

BindingPointInfo ITfParser::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return pTfParserImpl->GetNetworkOutputBindingInfo(name);
}

namespace
{

// Nesting deeper than this (attribute lists of tensors of variants ...) is refused while parsing.
constexpr int ProtobufRecursionLimit = 100;

// Constants may take twice the graph's own size plus this much: room for the fills of one listed value
// (zero biases and the like) without letting a few bytes of a hostile file claim gigabytes.
constexpr uint64_t ConstantFillAllowance = 16u << 20;

// A tensor of more elements than this is refused whatever the graph's size (its byte count must fit 32 bits).
constexpr uint64_t MaxConstantElements = uint64_t{1} << 31;

const std::vector<unsigned int> DimensionSequence = {0, 1, 2, 3};

class SilentErrorCollector : public google::protobuf::io::ErrorCollector
{
public:
    void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
    void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

/// The whole content of a model file. Only regular files are read (a FIFO or a device could block or never
/// end), and only up to the 2 GiB that protobuf reads; false for a larger file or a failed read. A path that
/// cannot be opened, or names no regular file, throws FileNotFoundException.
bool ReadModelFile(const char* path, std::string& content, const CheckLocation& location)
{
    if (path == nullptr)
    {
        throw InvalidArgumentException(fmt::format("Graph file path is null {}", location.AsString()));
    }
    // Not blocking in open() on a FIFO without a writer; the flag does not matter for a regular file.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status = {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        if (fd >= 0)
        {
            close(fd);
        }
        throw FileNotFoundException(fmt::format("Graph file {} failed to open {}", path, location.AsString()));
    }
    bool ok = status.st_size >= 0 && status.st_size <= INT_MAX;
    if (ok)
    {
        content.assign(static_cast<size_t>(status.st_size), '\0');
        size_t done = 0;
        while (done < content.size())
        {
            const ssize_t got = read(fd, &content[done], content.size() - done);
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                // An error, or a file that shrank while it was read.
                ok = got == 0;
                break;
            }
            done += static_cast<size_t>(got);
        }
        content.resize(done);
    }
    close(fd);
    return ok;
}

bool ParseGraphDefText(const std::string& text, tensorflow::GraphDef& graphDef)
{
    SilentErrorCollector errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    parser.SetRecursionLimit(ProtobufRecursionLimit);
    return parser.ParseFromString(text, &graphDef);
}

/// The name of a DataType value; a value outside the enumeration is named by its number.
std::string DataTypeName(int type)
{
    if (tensorflow::DataType_IsValid(type))
    {
        return tensorflow::DataType_Name(static_cast<tensorflow::DataType>(type));
    }
    return std::to_string(type);
}

// ---------------------------------------------------------------------------------------------------------------
// Attribute readers.

void CheckValueCase(const tensorflow::NodeDef& nodeDef, const std::string& attribName,
                    const tensorflow::AttrValue& value, tensorflow::AttrValue::ValueCase expected,
                    const CheckLocation& location)
{
    if (value.value_case() != expected)
    {
        throw ParseException(fmt::format("Attribute {} of node {} expected to have {} as "
                                         "tensorflow::AttrValue::ValueCase, but found {} instead {}",
                                         attribName, nodeDef.name(), static_cast<int>(expected),
                                         static_cast<int>(value.value_case()), location.AsString()));
    }
}

template <typename Callable>
void ReadMandatoryNodeAttributeImpl(const tensorflow::NodeDef& nodeDef, const std::string& attribName,
                                    tensorflow::AttrValue::ValueCase expected, Callable callable)
{
    auto found = nodeDef.attr().find(attribName);
    if (found == nodeDef.attr().end())
    {
        throw ParseException(fmt::format("Could not find required attribute {} in node {} {}", attribName,
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    CheckValueCase(nodeDef, attribName, found->second, expected, CHECK_LOCATION());
    callable(found->second);
}

template <typename Callable>
void ReadOptionalNodeAttributeImpl(const tensorflow::NodeDef& nodeDef, const std::string& attribName,
                                   tensorflow::AttrValue::ValueCase expected, Callable callable)
{
    auto found = nodeDef.attr().find(attribName);
    if (found != nodeDef.attr().end())
    {
        CheckValueCase(nodeDef, attribName, found->second, expected, CHECK_LOCATION());
        callable(found->second);
    }
}

uint32_t ReadMandatoryNodeUint32Attribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    uint32_t value = 0;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kI,
                                   [&value](const tensorflow::AttrValue& attr) {
                                       value = static_cast<uint32_t>(attr.i());
                                   });
    return value;
}

int32_t ReadMandatoryNodeInt32Attribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    int32_t value = 0;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kI,
                                   [&value](const tensorflow::AttrValue& attr) {
                                       value = static_cast<int32_t>(attr.i());
                                   });
    return value;
}

float ReadMandatoryNodeFloatAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    float value = 0;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kF,
                                   [&value](const tensorflow::AttrValue& attr) { value = attr.f(); });
    return value;
}

bool ReadMandatoryNodeBoolAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    bool value = false;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kB,
                                   [&value](const tensorflow::AttrValue& attr) { value = attr.b(); });
    return value;
}

tensorflow::DataType ReadMandatoryNodeTypeAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    tensorflow::DataType value = tensorflow::DT_INVALID;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kType,
                                   [&value](const tensorflow::AttrValue& attr) { value = attr.type(); });
    return value;
}

std::string ReadMandatoryNodeStringAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    std::string value;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kS,
                                   [&value](const tensorflow::AttrValue& attr) { value = attr.s(); });
    return value;
}

std::vector<uint32_t> ListToUint32(const tensorflow::AttrValue& attr)
{
    std::vector<uint32_t> values;
    for (int64_t v : attr.list().i())
    {
        values.push_back(static_cast<uint32_t>(v));
    }
    return values;
}

std::vector<uint32_t> ReadMandatoryNodeUint32ListAttribute(const tensorflow::NodeDef& nodeDef,
                                                           const std::string& name)
{
    std::vector<uint32_t> values;
    ReadMandatoryNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kList,
                                   [&values](const tensorflow::AttrValue& attr) { values = ListToUint32(attr); });
    return values;
}

std::vector<uint32_t> ReadOptionalNodeUint32ListAttribute(const tensorflow::NodeDef& nodeDef,
                                                          const std::string& name)
{
    std::vector<uint32_t> values;
    ReadOptionalNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kList,
                                  [&values](const tensorflow::AttrValue& attr) { values = ListToUint32(attr); });
    return values;
}

bool ReadOptionalNodeBoolAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name,
                                   bool defaultValue = false)
{
    bool value = defaultValue;
    ReadOptionalNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kB,
                                  [&value](const tensorflow::AttrValue& attr) { value = attr.b(); });
    return value;
}

std::string ReadOptionalNodeStringAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name,
                                            const std::string& defaultValue)
{
    std::string value = defaultValue;
    ReadOptionalNodeAttributeImpl(nodeDef, name, tensorflow::AttrValue::kS,
                                  [&value](const tensorflow::AttrValue& attr) { value = attr.s(); });
    return value;
}

DataType ConvertTfTensorDataType(const tensorflow::DataType tfDataType, const tensorflow::NodeDef& nodeDef)
{
    switch (tfDataType)
    {
        case tensorflow::DT_FLOAT:
            return DataType::Float32;
        case tensorflow::DT_INT32:
            return DataType::Signed32;
        default:
            throw ParseException(fmt::format("Unknown DataType {} for node {} {}", DataTypeName(tfDataType),
                                             nodeDef.name(), CHECK_LOCATION().AsString()));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Parsed operations.

/// What a parsed node gives its consumers: the core output slot of each of its outputs.
class ParsedTfOperation
{
public:
    ParsedTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node) : m_Parser(parser), m_Node(node) {}
    virtual ~ParsedTfOperation() = default;

    const tensorflow::NodeDef& GetNode() const { return m_Node; }

    /// The core output slot of output index of this node (a deferred layer is added now).
    virtual IOutputSlot& ResolveNorviOutputSlot(unsigned int index) = 0;

    /// The operation and output that output index of this node stands for: itself but for an Identity.
    virtual OutputOfParsedTfOperation ResolveIdentityOperations(unsigned int index) { return {this, index}; }

protected:
    TfParserImpl* m_Parser;
    const tensorflow::NodeDef& m_Node;
};

class SingleLayerParsedTfOperation : public ParsedTfOperation
{
public:
    SingleLayerParsedTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node, IConnectableLayer* layer)
        : ParsedTfOperation(parser, node), m_Layer(layer)
    {}

    IOutputSlot& ResolveNorviOutputSlot(unsigned int index) override
    {
        if (index >= m_Layer->GetNumOutputSlots())
        {
            throw ParseException(fmt::format("The requested output slot #{} for {} does not exist {}", index,
                                             m_Layer->GetName(), CHECK_LOCATION().AsString()));
        }
        return m_Layer->GetOutputSlot(index);
    }

protected:
    IConnectableLayer* m_Layer;
};

/// An operation that adds its layer only when an output slot is first asked for.
class DeferredSingleLayerParsedTfOperation : public SingleLayerParsedTfOperation
{
public:
    DeferredSingleLayerParsedTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node)
        : SingleLayerParsedTfOperation(parser, node, nullptr)
    {}

    IOutputSlot& ResolveNorviOutputSlot(unsigned int index) override
    {
        if (m_Layer == nullptr)
        {
            CreateLayerDeferred();
        }
        return SingleLayerParsedTfOperation::ResolveNorviOutputSlot(index);
    }

private:
    virtual void CreateLayerDeferred() = 0;
};

/// A constant: its values are read by the handlers that need them, and it becomes a constant layer only
/// when a consumer takes its output.
template <typename T>
class ParsedConstTfOperation : public DeferredSingleLayerParsedTfOperation
{
public:
    ParsedConstTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node, std::vector<T> values,
                           const TensorInfo& tensorInfo)
        : DeferredSingleLayerParsedTfOperation(parser, node), m_Values(std::move(values)), m_TensorInfo(tensorInfo)
    {
        m_TensorInfo.SetConstant(true);
    }

    const TensorInfo& GetTensorInfo() const { return m_TensorInfo; }
    const T* GetStorage() const { return m_Values.data(); }
    const std::vector<T>& GetValues() const { return m_Values; }

    /// A view of a copy of the values in the caller's vector, which must outlive the view.
    ConstTensor GetConstTensor(std::vector<T>& outputTensorData) const
    {
        outputTensorData = m_Values;
        return ConstTensor(m_TensorInfo, outputTensorData);
    }

private:
    void CreateLayerDeferred() override
    {
        ConstTensor tensor(m_TensorInfo, m_Values);
        m_Layer = m_Parser->Network().AddConstantLayer(tensor, m_Node.name().c_str());
        m_Layer->GetOutputSlot(0).SetTensorInfo(m_TensorInfo);
    }

    std::vector<T> m_Values;
    TensorInfo m_TensorInfo;
};

/// Stands for the output of the operation that feeds it; adds no layer.
class ParsedIdentityTfOperation : public ParsedTfOperation
{
public:
    ParsedIdentityTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node,
                              const OutputOfParsedTfOperation& input)
        : ParsedTfOperation(parser, node), m_Input(input)
    {}

    IOutputSlot& ResolveNorviOutputSlot(unsigned int index) override
    {
        const OutputOfParsedTfOperation resolved = ResolveIdentityOperations(index);
        return resolved.m_IndexedValue->ResolveNorviOutputSlot(resolved.m_Index);
    }

    /// An Identity has one output, which is the output it reads ("s:1" gives output 1 of s).
    OutputOfParsedTfOperation ResolveIdentityOperations(unsigned int index) override
    {
        if (index != 0)
        {
            throw ParseException(fmt::format("The requested output slot #{} for {} does not exist {}", index,
                                             m_Node.name(), CHECK_LOCATION().AsString()));
        }
        return m_Input;
    }

private:
    /// Already resolved: never an Identity itself.
    OutputOfParsedTfOperation m_Input;
};

// ---------------------------------------------------------------------------------------------------------------
// Output ids.

OutputId ParseOutputId(const std::string& name)
{
    const size_t colon = name.find_last_of(':');
    if (colon == std::string::npos)
    {
        return OutputId(name, 0);
    }
    const std::string indexText = name.substr(colon + 1);
    size_t pos = 0;
    bool negative = false;
    if (pos < indexText.size() && (indexText[pos] == '+' || indexText[pos] == '-'))
    {
        negative = indexText[pos] == '-';
        ++pos;
    }
    if (pos == indexText.size())
    {
        throw ParseException(fmt::format("Output tensor id is not a number for {} {}", name,
                                         CHECK_LOCATION().AsString()));
    }
    // Digits beyond what could be 100 still have to be digits; the value stops growing past 1000.
    uint32_t value = 0;
    for (; pos < indexText.size(); ++pos)
    {
        const char c = indexText[pos];
        if (c < '0' || c > '9')
        {
            throw ParseException(fmt::format("Output tensor id is not a number for {} {}", name,
                                             CHECK_LOCATION().AsString()));
        }
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 1000);
    }
    if ((negative && value != 0) || value > 100)
    {
        throw ParseException(fmt::format("Output tensor id is out of range for {} {}", name,
                                         CHECK_LOCATION().AsString()));
    }
    return OutputId(name.substr(0, colon), value);
}

// ---------------------------------------------------------------------------------------------------------------
// The operation table.

const std::map<std::string, TfParserImpl::OperationParsingFunction> TfParserImpl::ms_OperationNameToParsingFunctions =
    {
        {"Const", &TfParserImpl::ParseConst},
        {"Add", &TfParserImpl::ParseAdd},
        {"AddN", &TfParserImpl::ParseAddN},
        {"BiasAdd", &TfParserImpl::ParseBiasAdd},
        {"Identity", &TfParserImpl::ParseIdentity},
        {"Conv2D", &TfParserImpl::ParseConv2D},
        {"DepthwiseConv2dNative", &TfParserImpl::ParseDepthwiseConv2D},
        {"ExpandDims", &TfParserImpl::ParseExpandDims},
        {"FusedBatchNorm", &TfParserImpl::ParseFusedBatchNorm},
        {"Gather", &TfParserImpl::ParseGather},
        {"Greater", &TfParserImpl::ParseGreater},
        {"ConcatV2", &TfParserImpl::ParseConcat},
        {"LRN", &TfParserImpl::ParseLrn},
        {"MatMul", &TfParserImpl::ParseMatMul},
        {"Mean", &TfParserImpl::ParseMean},
        {"Mul", &TfParserImpl::ParseMul},
        {"Placeholder", &TfParserImpl::ParsePlaceholder},
        {"RealDiv", &TfParserImpl::ParseRealDiv},
        {"Relu", &TfParserImpl::ParseRelu},
        {"Relu6", &TfParserImpl::ParseRelu6},
        {"Reshape", &TfParserImpl::ParseReshape},
        {"ResizeBilinear", &TfParserImpl::ParseResizeBilinear},
        {"Rsqrt", &TfParserImpl::ParseRsqrt},
        {"Shape", &TfParserImpl::ParseShape},
        {"Squeeze", &TfParserImpl::ParseSqueeze},
        {"Sigmoid", &TfParserImpl::ParseSigmoid},
        {"Softmax", &TfParserImpl::ParseSoftmax},
        {"Softplus", &TfParserImpl::ParseSoftplus},
        {"Split", &TfParserImpl::ParseSplit},
        {"StridedSlice", &TfParserImpl::ParseStridedSlice},
        {"Tanh", &TfParserImpl::ParseTanh},
        {"MaxPool", &TfParserImpl::ParseMaxPool},
        {"AvgPool", &TfParserImpl::ParseAvgPool},
        {"Maximum", &TfParserImpl::ParseMaximum},
        {"Minimum", &TfParserImpl::ParseMinimum},
        {"Equal", &TfParserImpl::ParseEqual},
        {"Pad", &TfParserImpl::ParsePad},
        {"Sub", &TfParserImpl::ParseSub},
        {"Pack", &TfParserImpl::ParseStack},
        {"Stack", &TfParserImpl::ParseStack},
        {"Transpose", &TfParserImpl::ParseTranspose},
};

const std::vector<std::string> TfParserImpl::m_ControlInputs = {"Assert"};

// ---------------------------------------------------------------------------------------------------------------
// Loading and building.

TfParserImpl::TfParserImpl() : m_Network(nullptr, nullptr) {}

TfParserImpl::~TfParserImpl() = default;

const std::string TfParserImpl::GetVersion()
{
    return "24.0.0";
}

INetworkPtr TfParserImpl::CreateNetworkFromTextFile(const char* graphFile,
                                                    const std::map<std::string, TensorShape>& inputShapes,
                                                    const std::vector<std::string>& requestedOutputs)
{
    std::string text;
    tensorflow::GraphDef graphDef;
    if (!ReadModelFile(graphFile, text, CHECK_LOCATION()) || !ParseGraphDefText(text, graphDef))
    {
        throw ParseException(fmt::format("Failed to parse graph file {}", CHECK_LOCATION().AsString()));
    }
    text.clear();
    return CreateNetworkFromGraphDef(graphDef, inputShapes, requestedOutputs);
}

INetworkPtr TfParserImpl::CreateNetworkFromBinaryFile(const char* graphFile,
                                                      const std::map<std::string, TensorShape>& inputShapes,
                                                      const std::vector<std::string>& requestedOutputs)
{
    std::string bytes;
    tensorflow::GraphDef graphDef;
    bool parsed = ReadModelFile(graphFile, bytes, CHECK_LOCATION());
    if (parsed)
    {
        google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
        google::protobuf::io::CodedInputStream codedStream(&input);
        codedStream.SetTotalBytesLimit(INT_MAX);
        codedStream.SetRecursionLimit(ProtobufRecursionLimit);
        parsed = graphDef.ParseFromCodedStream(&codedStream);
    }
    if (!parsed)
    {
        throw ParseException(fmt::format("Failed to parse protobuf file {} {}", graphFile,
                                         CHECK_LOCATION().AsString()));
    }
    bytes.clear();
    return CreateNetworkFromGraphDef(graphDef, inputShapes, requestedOutputs);
}

INetworkPtr TfParserImpl::CreateNetworkFromString(const char* protoText,
                                                  const std::map<std::string, TensorShape>& inputShapes,
                                                  const std::vector<std::string>& requestedOutputs)
{
    if (protoText == nullptr)
    {
        throw InvalidArgumentException(fmt::format("Graph text is null {}", CHECK_LOCATION().AsString()));
    }
    tensorflow::GraphDef graphDef;
    if (!ParseGraphDefText(protoText, graphDef))
    {
        throw ParseException(fmt::format("Failed to parse graph file {}", CHECK_LOCATION().AsString()));
    }
    return CreateNetworkFromGraphDef(graphDef, inputShapes, requestedOutputs);
}

INetworkPtr TfParserImpl::CreateNetworkFromGraphDef(const tensorflow::GraphDef& graphDef,
                                                    const std::map<std::string, TensorShape>& inputShapes,
                                                    const std::vector<std::string>& requestedOutputs)
{
    // Whatever an earlier build left (also one that failed outside the graph walk) is gone before this one.
    Cleanup();
    m_Network = INetwork::Create();
    m_InputShapesByName = inputShapes;
    if (requestedOutputs.empty())
    {
        throw ParseException(fmt::format("requestedOutputs must have at least one entry {}",
                                         CHECK_LOCATION().AsString()));
    }
    m_OutputNames = requestedOutputs;

    try
    {
        LoadGraphDef(graphDef);
    }
    catch (const ParseException& e)
    {
        Cleanup();
        throw ParseException(e.what());
    }
    catch (...)
    {
        // The parsed operations point into the caller's graph, which is about to go.
        Cleanup();
        throw;
    }
    Cleanup();
    return std::move(m_Network);
}

void TfParserImpl::Cleanup()
{
    m_InputShapesByName.clear();
    m_OutputNames.clear();
    m_NodeDefsByName.clear();
    m_ParsedOperationsByName.clear();
    m_ConstantBytesLeft = 0;
}

void TfParserImpl::ChargeConstantBytes(uint64_t bytes, const tensorflow::NodeDef& nodeDef)
{
    if (bytes > m_ConstantBytesLeft)
    {
        throw ParseException(fmt::format("Const node - {} holds {} bytes of values, more than the constants of "
                                         "this graph may take ({} bytes left) {}",
                                         nodeDef.name(), bytes, m_ConstantBytesLeft, CHECK_LOCATION().AsString()));
    }
    m_ConstantBytesLeft -= bytes;
}

void TfParserImpl::LoadGraphDef(const tensorflow::GraphDef& graphDef)
{
    m_NodeDefsByName.clear();
    m_InputBindings.clear();
    m_OutputBindings.clear();
    m_ConstantBytesLeft = 2 * static_cast<uint64_t>(graphDef.ByteSizeLong()) + ConstantFillAllowance;

    for (const tensorflow::NodeDef& node : graphDef.node())
    {
        m_NodeDefsByName[node.name()] = &node;
    }

    for (const auto& input : m_InputShapesByName)
    {
        if (m_NodeDefsByName.find(input.first) == m_NodeDefsByName.end())
        {
            throw ParseException(fmt::format("Couldn't find requested input node '{}' in graph {}", input.first,
                                             CHECK_LOCATION().AsString()));
        }
    }

    std::vector<const tensorflow::NodeDef*> targetNodes;
    for (const std::string& name : m_OutputNames)
    {
        auto found = m_NodeDefsByName.find(name);
        if (found == m_NodeDefsByName.end())
        {
            throw ParseException(fmt::format("Couldn't find requested output node '{}' in graph {}", name,
                                             CHECK_LOCATION().AsString()));
        }
        targetNodes.push_back(found->second);
    }

    std::vector<const tensorflow::NodeDef*> sortedNodes;
    const bool sorted = norviUtils::GraphTopologicalSort<const tensorflow::NodeDef*>(
        targetNodes,
        [this](const tensorflow::NodeDef* node) {
            std::vector<const tensorflow::NodeDef*> inputs;
            for (const OutputOfConstNodeDef& input : GetTfInputNodes(*node))
            {
                inputs.push_back(input.m_IndexedValue);
            }
            return inputs;
        },
        sortedNodes);
    if (!sorted)
    {
        throw ParseException(fmt::format("Cycle detected in graph {}", CHECK_LOCATION().AsString()));
    }

    for (const tensorflow::NodeDef* node : sortedNodes)
    {
        LoadNodeDef(*node, graphDef);
    }
}

void TfParserImpl::LoadNodeDef(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const auto& attributes = nodeDef.attr();
    auto typeAttribute = attributes.find("T");
    if (typeAttribute == attributes.end())
    {
        typeAttribute = attributes.find("dtype");
    }
    if (typeAttribute != attributes.end())
    {
        const tensorflow::AttrValue& attr = typeAttribute->second;
        const int type = attr.value_case() == tensorflow::AttrValue::kType ? attr.type() : tensorflow::DT_INVALID;
        if (type != tensorflow::DT_FLOAT && type != tensorflow::DT_INT32 && nodeDef.op() != "Const")
        {
            throw ParseException(fmt::format("Currently only FLOAT and INT32 are supported for tensorflow nodes "
                                             "(apart from Const). Got {} for Node {} {}",
                                             DataTypeName(type), nodeDef.name(), CHECK_LOCATION().AsString()));
        }
    }

    if (std::find(m_ControlInputs.begin(), m_ControlInputs.end(), nodeDef.op()) != m_ControlInputs.end())
    {
        return;
    }

    auto handler = ms_OperationNameToParsingFunctions.find(nodeDef.op());
    if (handler == ms_OperationNameToParsingFunctions.end())
    {
        throw ParseException(fmt::format("Unsupported operation {} in tensorflow::GraphDef {}", nodeDef.op(),
                                         CHECK_LOCATION().AsString()));
    }
    ParsedTfOperationPtr parsedOperation = (this->*(handler->second))(nodeDef, graphDef);

    if (m_ParsedOperationsByName.find(nodeDef.name()) != m_ParsedOperationsByName.end())
    {
        throw ParseException(fmt::format("Name {} used by more than one node", nodeDef.name()));
    }
    ParsedTfOperation* operation = parsedOperation.get();
    m_ParsedOperationsByName[nodeDef.name()] = std::move(parsedOperation);

    if (std::find(m_OutputNames.begin(), m_OutputNames.end(), nodeDef.name()) != m_OutputNames.end())
    {
        const OutputId outputId = ParseOutputId(nodeDef.name());
        const LayerBindingId layerId = static_cast<LayerBindingId>(m_OutputBindings.size());
        IOutputSlot& slot = operation->ResolveNorviOutputSlot(outputId.m_Index);
        const TensorInfo tensorInfo = slot.GetTensorInfo();
        IConnectableLayer* outputLayer = m_Network->AddOutputLayer(layerId, nodeDef.name().c_str());
        slot.Connect(outputLayer->GetInputSlot(0));
        TrackOutputBinding(outputLayer, layerId, tensorInfo);
    }
}

std::vector<OutputOfConstNodeDef> TfParserImpl::GetTfInputNodes(const tensorflow::NodeDef& nodeDef) const
{
    std::vector<OutputOfConstNodeDef> result;
    if (nodeDef.op() == "Const")
    {
        // Inputs of a constant can only be control inputs.
        return result;
    }
    for (const std::string& input : nodeDef.input())
    {
        if (!input.empty() && input[0] == '^')
        {
            continue;
        }
        const OutputId outputId = ParseOutputId(input);
        auto found = m_NodeDefsByName.find(outputId.m_IndexedValue);
        if (found == m_NodeDefsByName.end())
        {
            throw ParseException(fmt::format("Can't find node '{}', which is listed as an input of '{}' {}", input,
                                             nodeDef.name(), CHECK_LOCATION().AsString()));
        }
        result.emplace_back(found->second, outputId.m_Index);
    }
    return result;
}

ParsedTfOperation* TfParserImpl::FindParsedOperation(const std::string& name) const
{
    auto found = m_ParsedOperationsByName.find(name);
    return found == m_ParsedOperationsByName.end() ? nullptr : found->second.get();
}

std::vector<OutputOfParsedTfOperation>
TfParserImpl::GetInputParsedTfOperationsChecked(const tensorflow::NodeDef& nodeDef, std::size_t expectedNumInputs)
{
    const std::vector<OutputOfConstNodeDef> nodes = GetTfInputNodes(nodeDef);
    if (nodes.size() != expectedNumInputs)
    {
        throw ParseException(fmt::format("Unexpected number of inputs for node {}. Expected {}, found {} {}",
                                         nodeDef.name(), expectedNumInputs, nodes.size(),
                                         CHECK_LOCATION().AsString()));
    }
    std::vector<OutputOfParsedTfOperation> result;
    for (const OutputOfConstNodeDef& node : nodes)
    {
        ParsedTfOperation* operation = FindParsedOperation(node.m_IndexedValue->name());
        if (operation == nullptr)
        {
            throw ParseException(fmt::format("Node with name '{}' has not been parsed {}",
                                             node.m_IndexedValue->name(), CHECK_LOCATION().AsString()));
        }
        result.push_back(operation->ResolveIdentityOperations(node.m_Index));
    }
    return result;
}

template <typename T>
bool TfParserImpl::HasParsedConstTensor(const std::string& nodeName) const
{
    return dynamic_cast<ParsedConstTfOperation<T>*>(FindParsedOperation(nodeName)) != nullptr;
}

unsigned int TfParserImpl::GetConstInputIndex(const std::vector<OutputOfParsedTfOperation>& inputs)
{
    for (unsigned int i = 0; i < inputs.size(); ++i)
    {
        if (HasParsedConstTensor<int32_t>(inputs[i].m_IndexedValue->GetNode().name()))
        {
            return i;
        }
    }
    throw ParseException(fmt::format("Norvi only supports operators with constant axis. {}",
                                     CHECK_LOCATION().AsString()));
}

// ---------------------------------------------------------------------------------------------------------------
// Bindings.

void TfParserImpl::TrackInputBinding(IConnectableLayer* layer, LayerBindingId id, const TensorInfo& tensorInfo)
{
    TrackBindingPoint(layer, id, tensorInfo, "input", m_InputBindings);
}

void TfParserImpl::TrackOutputBinding(IConnectableLayer* layer, LayerBindingId id, const TensorInfo& tensorInfo)
{
    TrackBindingPoint(layer, id, tensorInfo, "output", m_OutputBindings);
}

void TfParserImpl::TrackBindingPoint(IConnectableLayer* layer, LayerBindingId id, const TensorInfo& tensorInfo,
                                     const char* bindingPointDesc,
                                     std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    const std::string layerName = layer->GetName();
    if (nameToBindingInfo.find(layerName) != nameToBindingInfo.end())
    {
        throw ParseException(fmt::format("Id {} used by more than one {} layer {}", id, bindingPointDesc,
                                         CHECK_LOCATION().AsString()));
    }
    nameToBindingInfo.emplace(layerName, std::make_pair(id, tensorInfo));
}

BindingPointInfo TfParserImpl::GetBindingInfo(const std::string& layerName, const char* bindingPointDesc,
                                              const std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    auto found = nameToBindingInfo.find(layerName);
    if (found == nameToBindingInfo.end())
    {
        throw InvalidArgumentException(fmt::format("Unknown {} '{}' {}", bindingPointDesc, layerName,
                                                   CHECK_LOCATION().AsString()));
    }
    return found->second;
}

BindingPointInfo TfParserImpl::GetNetworkInputBindingInfo(const std::string& name) const
{
    return GetBindingInfo(name, "input", m_InputBindings);
}

BindingPointInfo TfParserImpl::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return GetBindingInfo(name, "output", m_OutputBindings);
}

// ---------------------------------------------------------------------------------------------------------------
// Placeholder, Identity, Const.

ParsedTfOperationPtr TfParserImpl::ParsePlaceholder(const tensorflow::NodeDef& nodeDef,
                                                    const tensorflow::GraphDef& graphDef)
{
    GetInputParsedTfOperationsChecked(nodeDef, 0);
    const LayerBindingId layerId = static_cast<LayerBindingId>(m_InputBindings.size());
    auto shape = m_InputShapesByName.find(nodeDef.name());
    if (shape == m_InputShapesByName.end())
    {
        throw ParseException(fmt::format("Missing input shape for Placeholder '{}' {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const TensorInfo tensorInfo(shape->second, DataType::Float32);
    IConnectableLayer* layer = m_Network->AddInputLayer(layerId, nodeDef.name().c_str());
    layer->GetOutputSlot(0).SetTensorInfo(tensorInfo);
    TrackInputBinding(layer, layerId, tensorInfo);
    return std::make_unique<SingleLayerParsedTfOperation>(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseIdentity(const tensorflow::NodeDef& nodeDef,
                                                 const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    return std::make_unique<ParsedIdentityTfOperation>(this, nodeDef, inputs[0]);
}

namespace
{

/// Copies the listed values of a tensor: each listed value in order, the last one repeated up to dstElements.
template <typename T>
std::vector<T> ParseTensorValueList(const google::protobuf::RepeatedField<T>& listed, uint64_t dstElements)
{
    std::vector<T> values(listed.begin(), listed.end());
    if (!values.empty() && dstElements > values.size())
    {
        values.resize(static_cast<size_t>(dstElements), values.back());
    }
    return values;
}

template <typename T>
ParsedTfOperationPtr MakeConst(TfParserImpl* parser, const tensorflow::NodeDef& nodeDef,
                               const tensorflow::TensorProto& tensor, const google::protobuf::RepeatedField<T>& listed,
                               std::vector<unsigned int> dims, uint64_t numElements, DataType dataType)
{
    std::vector<T> values;
    const std::string& content = tensor.tensor_content();
    if (!content.empty())
    {
        if (numElements == 0)
        {
            throw ParseException(fmt::format("No tensor shape found for Const node - {} {}", nodeDef.name(),
                                             CHECK_LOCATION().AsString()));
        }
        if (content.size() != numElements * sizeof(T))
        {
            throw ParseException(fmt::format("Const node - {} holds {} bytes of tensor_content, but its shape "
                                             "needs {} elements of {} bytes {}",
                                             nodeDef.name(), content.size(), numElements, sizeof(T),
                                             CHECK_LOCATION().AsString()));
        }
        parser->ChargeConstantBytes(content.size(), nodeDef);
        values.resize(static_cast<size_t>(numElements));
        std::memcpy(values.data(), content.data(), content.size());
    }
    else
    {
        const uint64_t numListed = static_cast<uint64_t>(listed.size());
        if (numListed == 0)
        {
            throw ParseException(fmt::format("No tensor data found for Const node - {} {}", nodeDef.name(),
                                             CHECK_LOCATION().AsString()));
        }
        if (!dims.empty() && numListed > numElements)
        {
            throw ParseException(fmt::format("Number of elements ({}) should be less than or equal to the number "
                                             "of elements implied by the shape argument ({}) for Const node - {} {}",
                                             numListed, numElements, nodeDef.name(), CHECK_LOCATION().AsString()));
        }
        // A fill claims memory that the file does not hold: it is charged before anything is allocated.
        parser->ChargeConstantBytes(std::max(numListed, numElements) * sizeof(T), nodeDef);
        values = ParseTensorValueList(listed, numElements);
        if (dims.empty())
        {
            // Without a shape (a scalar included) the constant is one-dimensional, of all its values.
            dims.push_back(static_cast<unsigned int>(numListed));
        }
    }
    const TensorInfo tensorInfo(static_cast<unsigned int>(dims.size()), dims.data(), dataType);
    return std::make_unique<ParsedConstTfOperation<T>>(parser, nodeDef, std::move(values), tensorInfo);
}

} // namespace

ParsedTfOperationPtr TfParserImpl::ParseConst(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    auto value = nodeDef.attr().find("value");
    if (value == nodeDef.attr().end())
    {
        throw ParseException(fmt::format("Value not found for Const node - {} {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const tensorflow::TensorProto& tensor = value->second.value_case() == tensorflow::AttrValue::kTensor
                                                ? value->second.tensor()
                                                : tensorflow::TensorProto::default_instance();
    const tensorflow::DataType type = ReadMandatoryNodeTypeAttribute(nodeDef, "dtype");

    const auto& shapeDims = tensor.tensor_shape().dim();
    if (shapeDims.size() > static_cast<int>(MaxTensorDimensions))
    {
        throw ParseException(fmt::format("Const node - {} has {} dimensions; at most {} are supported {}",
                                         nodeDef.name(), shapeDims.size(), MaxTensorDimensions,
                                         CHECK_LOCATION().AsString()));
    }
    std::vector<unsigned int> dims;
    uint64_t numElements = 1;
    for (const auto& dim : shapeDims)
    {
        if (dim.size() < 0)
        {
            throw ParseException(fmt::format("Const node - {} has the negative dimension {} {}", nodeDef.name(),
                                             dim.size(), CHECK_LOCATION().AsString()));
        }
        if (!CheckedMul(numElements, static_cast<uint64_t>(dim.size()), numElements) ||
            numElements > MaxConstantElements)
        {
            throw ParseException(fmt::format("Const node - {} has more than {} elements {}", nodeDef.name(),
                                             MaxConstantElements, CHECK_LOCATION().AsString()));
        }
        dims.push_back(static_cast<unsigned int>(dim.size()));
    }
    numElements = dims.empty() ? 0 : numElements;

    const DataType dataType = ConvertTfTensorDataType(type, nodeDef);
    if (dataType == DataType::Signed32)
    {
        return MakeConst<int32_t>(this, nodeDef, tensor, tensor.int_val(), dims, numElements, dataType);
    }
    return MakeConst<float>(this, nodeDef, tensor, tensor.float_val(), dims, numElements, dataType);
}

// ---------------------------------------------------------------------------------------------------------------
// Activations, softmax and reciprocal square root.

ParsedTfOperationPtr TfParserImpl::AddActivationLayer(const tensorflow::NodeDef& nodeDef, ActivationDescriptor& desc)
{
    std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    IConnectableLayer* layer = m_Network->AddActivationLayer(desc, nodeDef.name().c_str());
    IOutputSlot& prevLayerOutputSlot = inputs[0].m_IndexedValue->ResolveNorviOutputSlot(inputs[0].m_Index);
    prevLayerOutputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(prevLayerOutputSlot.GetTensorInfo());
    return std::make_unique<SingleLayerParsedTfOperation>(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseRelu(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    ActivationDescriptor desc(ActivationFunction::ReLu);
    return AddActivationLayer(nodeDef, desc);
}

ParsedTfOperationPtr TfParserImpl::ParseRelu6(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    ActivationDescriptor desc(ActivationFunction::BoundedReLu, 6.0f, 0.0f);
    return AddActivationLayer(nodeDef, desc);
}

ParsedTfOperationPtr TfParserImpl::ParseSigmoid(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    ActivationDescriptor desc(ActivationFunction::Sigmoid);
    return AddActivationLayer(nodeDef, desc);
}

ParsedTfOperationPtr TfParserImpl::ParseTanh(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    ActivationDescriptor desc(ActivationFunction::TanH, 1.0f, 1.0f);
    return AddActivationLayer(nodeDef, desc);
}

ParsedTfOperationPtr TfParserImpl::ParseSoftplus(const tensorflow::NodeDef& nodeDef,
                                                 const tensorflow::GraphDef& graphDef)
{
    ActivationDescriptor desc(ActivationFunction::SoftReLu);
    return AddActivationLayer(nodeDef, desc);
}

ParsedTfOperationPtr TfParserImpl::ParseSoftmax(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    SoftmaxDescriptor desc;
    desc.m_Beta = 1.0f;
    desc.m_Axis = -1;
    IConnectableLayer* layer = m_Network->AddSoftmaxLayer(desc, nodeDef.name().c_str());
    IOutputSlot& prevLayerOutputSlot = inputs[0].m_IndexedValue->ResolveNorviOutputSlot(inputs[0].m_Index);
    prevLayerOutputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(prevLayerOutputSlot.GetTensorInfo());
    return std::make_unique<SingleLayerParsedTfOperation>(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseRsqrt(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    const ElementwiseUnaryDescriptor desc(UnaryOperation::Rsqrt);
    IConnectableLayer* layer = m_Network->AddElementwiseUnaryLayer(desc, nodeDef.name().c_str());
    IOutputSlot& prevLayerOutputSlot = inputs[0].m_IndexedValue->ResolveNorviOutputSlot(inputs[0].m_Index);
    prevLayerOutputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(prevLayerOutputSlot.GetTensorInfo());
    return std::make_unique<SingleLayerParsedTfOperation>(this, nodeDef, layer);
}

// ---------------------------------------------------------------------------------------------------------------
// Handlers not in this build yet.

namespace
{
[[noreturn]] void RefuseOperation(const tensorflow::NodeDef& nodeDef)
{
    throw ParseException(fmt::format("Unsupported operation {} in tensorflow::GraphDef {}", nodeDef.op(),
                                     CHECK_LOCATION().AsString()));
}
} // namespace

#define ORVANTIS_TF_REFUSED_HANDLER(NAME)                                                                         \
    ParsedTfOperationPtr TfParserImpl::NAME(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef&)     \
    {                                                                                                             \
        RefuseOperation(nodeDef);                                                                                 \
    }

ORVANTIS_TF_REFUSED_HANDLER(ParseAdd)
ORVANTIS_TF_REFUSED_HANDLER(ParseAddN)
ORVANTIS_TF_REFUSED_HANDLER(ParseAvgPool)
ORVANTIS_TF_REFUSED_HANDLER(ParseBiasAdd)
ORVANTIS_TF_REFUSED_HANDLER(ParseConcat)
ORVANTIS_TF_REFUSED_HANDLER(ParseConv2D)
ORVANTIS_TF_REFUSED_HANDLER(ParseDepthwiseConv2D)
ORVANTIS_TF_REFUSED_HANDLER(ParseEqual)
ORVANTIS_TF_REFUSED_HANDLER(ParseExpandDims)
ORVANTIS_TF_REFUSED_HANDLER(ParseFusedBatchNorm)
ORVANTIS_TF_REFUSED_HANDLER(ParseGather)
ORVANTIS_TF_REFUSED_HANDLER(ParseGreater)
ORVANTIS_TF_REFUSED_HANDLER(ParseLrn)
ORVANTIS_TF_REFUSED_HANDLER(ParseMatMul)
ORVANTIS_TF_REFUSED_HANDLER(ParseMaximum)
ORVANTIS_TF_REFUSED_HANDLER(ParseMaxPool)
ORVANTIS_TF_REFUSED_HANDLER(ParseMean)
ORVANTIS_TF_REFUSED_HANDLER(ParseMinimum)
ORVANTIS_TF_REFUSED_HANDLER(ParseMul)
ORVANTIS_TF_REFUSED_HANDLER(ParsePad)
ORVANTIS_TF_REFUSED_HANDLER(ParseRealDiv)
ORVANTIS_TF_REFUSED_HANDLER(ParseReshape)
ORVANTIS_TF_REFUSED_HANDLER(ParseResizeBilinear)
ORVANTIS_TF_REFUSED_HANDLER(ParseShape)
ORVANTIS_TF_REFUSED_HANDLER(ParseSplit)
ORVANTIS_TF_REFUSED_HANDLER(ParseSqueeze)
ORVANTIS_TF_REFUSED_HANDLER(ParseStack)
ORVANTIS_TF_REFUSED_HANDLER(ParseStridedSlice)
ORVANTIS_TF_REFUSED_HANDLER(ParseSub)
ORVANTIS_TF_REFUSED_HANDLER(ParseTranspose)

IConnectableLayer* TfParserImpl::AddFullyConnectedLayer(const tensorflow::NodeDef& matMulNodeDef,
                                                        const tensorflow::NodeDef*, const char*)
{
    RefuseOperation(matMulNodeDef);
}

IConnectableLayer* TfParserImpl::AddMultiplicationLayer(const tensorflow::NodeDef& nodeDef)
{
    RefuseOperation(nodeDef);
}

} // namespace norviTfParser
