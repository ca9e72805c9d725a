//
// The TensorFlow GraphDef front end.
//
#include "TfParser.hpp"

#include <norviUtils/GraphTopologicalSort.hpp>
#include <norviUtils/ModelFile.hpp>
#include <norviUtils/ProtobufParse.hpp>
#include <norviUtils/ParserHelper.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/DataLayoutIndexed.hpp>
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>
#include <type_traits>

using namespace norvi;

namespace norviTfParser
{

// ---------------------------------------------------------------------------------------------------------------
// ITfParser: forwards to the implementation.

ITfParser::ITfParser() : pTfParserImpl(new TfParserImpl()) {}

// Defined in this source, where TfParserImpl is a complete type. A smart pointer member could not
// delete the implementation from a place that sees no more than a forward declaration.
ITfParser::~ITfParser() = default;

ITfParser* ITfParser::CreateRaw()
{
    return new ITfParser();
}

ITfParserPtr ITfParser::Create()
{
    // The pointer carries Destroy as its deleter, so its owner needs no delete. A parser from
    // CreateRaw has no such owner and has to be passed to Destroy by hand.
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

// Constants may take twice the graph's own size plus this much: room for the fills of one listed value
// (zero biases and the like) without letting a few bytes of a hostile file claim gigabytes.
constexpr uint64_t ConstantFillAllowance = 16u << 20;

// A tensor of more elements than this is refused whatever the graph's size (its byte count must fit 32 bits).
constexpr uint64_t MaxConstantElements = uint64_t{1} << 31;

// ParseSqueeze takes the first rank entries as its default list, for example {0, 1, 2} for rank 3.
// The four entries are why it must refuse a higher rank before it builds an iterator from begin()
// + rank.
const std::vector<unsigned int> DimensionSequence = {0, 1, 2, 3};

/// The whole content of a model file, read through the shared model-file reader: only regular files are read
/// (a FIFO or a device could block or never end), and only up to the 2 GiB that protobuf reads; false for a
/// larger file or a failed read. A path that cannot be opened, or names no regular file, throws
/// FileNotFoundException.
bool ReadModelFile(const char* path, std::string& content, const CheckLocation& location)
{
    // A null path is refused before it can reach the reader or a message that formats it as text.
    if (path == nullptr)
    {
        throw InvalidArgumentException(fmt::format("Graph file path is null {}", location.AsString()));
    }
    norviUtils::ModelFile file(path, norviUtils::MaxModelFileBytes);
    // These two faults become FileNotFoundException. Whatever else goes wrong shows up as false
    // from ReadRest, which the callers turn into a ParseException.
    if (file.GetFault() == norviUtils::ModelFileFault::CannotOpen ||
        file.GetFault() == norviUtils::ModelFileFault::NotRegularFile)
    {
        throw FileNotFoundException(fmt::format("Graph file {} failed to open {}", path, location.AsString()));
    }
    return file.ReadRest(content);
}

/// The name of a DataType value; a value outside the enumeration is named by its number.
std::string DataTypeName(int type)
{
    // Protobuf keeps enumeration numbers it does not know, and the generated name function gives
    // an empty string for them. Falling back to the number keeps error messages readable for such
    // a file.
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
    // An AttrValue holds one of several alternatives, and protobuf getters return a default when
    // another one is set. Without this test an attribute of the wrong kind would be read as 0,
    // false or an empty string and pass unnoticed.
    if (value.value_case() != expected)
    {
        throw ParseException(fmt::format("Attribute {} of node {} expected to have {} as "
                                         "tensorflow::AttrValue::ValueCase, but found {} instead {}",
                                         attribName, nodeDef.name(), static_cast<int>(expected),
                                         static_cast<int>(value.value_case()), location.AsString()));
    }
}

// Calls the callable exactly once, with the attribute, or throws. Callers rely on that: when this
// returns normally, their variable has been assigned.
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

// An absent attribute leaves the callable uncalled, so the caller's default stands. One that is
// present with the wrong kind of value is still an error and does not fall back to the default.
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

/// The value of a mandatory attribute, converted by get.
template <typename T, typename Get>
T ReadMandatoryValue(const tensorflow::NodeDef& nodeDef, const std::string& name,
                     tensorflow::AttrValue::ValueCase expected, Get get)
{
    // The initial value never reaches the caller: the call below assigns it or throws.
    T value{};
    ReadMandatoryNodeAttributeImpl(nodeDef, name, expected,
                                   [&](const tensorflow::AttrValue& attr) { value = get(attr); });
    return value;
}

/// The value of an optional attribute, converted by get; defaultValue when it is absent.
template <typename T, typename Get>
T ReadOptionalValue(const tensorflow::NodeDef& nodeDef, const std::string& name,
                    tensorflow::AttrValue::ValueCase expected, T defaultValue, Get get)
{
    // Starts as the default and is overwritten only if the attribute is found.
    T value = defaultValue;
    ReadOptionalNodeAttributeImpl(nodeDef, name, expected,
                                  [&](const tensorflow::AttrValue& attr) { value = get(attr); });
    return value;
}

// Integers out of 32-bit range are cut, as TensorFlow's own readers of these attributes do.
uint32_t GetUint32(const tensorflow::AttrValue& attr)
{
    return static_cast<uint32_t>(attr.i());
}

std::vector<uint32_t> GetUint32List(const tensorflow::AttrValue& attr)
{
    std::vector<uint32_t> values;
    // A list attribute can hold integers, floats, strings and more. If it holds something other
    // than integers, i() is empty and so is the result, which ReadSpatialPair later refuses for
    // having too few entries.
    for (int64_t v : attr.list().i())
    {
        values.push_back(static_cast<uint32_t>(v));
    }
    return values;
}

uint32_t ReadMandatoryNodeUint32Attribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    return ReadMandatoryValue<uint32_t>(nodeDef, name, tensorflow::AttrValue::kI, GetUint32);
}

// Used where a sign matters, such as an axis: -1 stays -1 here, while the unsigned reader would
// give 4294967295.
int32_t ReadMandatoryNodeInt32Attribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    return ReadMandatoryValue<int32_t>(nodeDef, name, tensorflow::AttrValue::kI, [](const tensorflow::AttrValue& attr) {
        return static_cast<int32_t>(attr.i());
    });
}

float ReadMandatoryNodeFloatAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    return ReadMandatoryValue<float>(nodeDef, name, tensorflow::AttrValue::kF,
                                     [](const tensorflow::AttrValue& attr) { return attr.f(); });
}

bool ReadMandatoryNodeBoolAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    return ReadMandatoryValue<bool>(nodeDef, name, tensorflow::AttrValue::kB,
                                    [](const tensorflow::AttrValue& attr) { return attr.b(); });
}

tensorflow::DataType ReadMandatoryNodeTypeAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    return ReadMandatoryValue<tensorflow::DataType>(nodeDef, name, tensorflow::AttrValue::kType,
                                                    [](const tensorflow::AttrValue& attr) { return attr.type(); });
}

std::string ReadMandatoryNodeStringAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name)
{
    return ReadMandatoryValue<std::string>(nodeDef, name, tensorflow::AttrValue::kS,
                                           [](const tensorflow::AttrValue& attr) { return attr.s(); });
}

std::vector<uint32_t> ReadMandatoryNodeUint32ListAttribute(const tensorflow::NodeDef& nodeDef,
                                                           const std::string& name)
{
    return ReadMandatoryValue<std::vector<uint32_t>>(nodeDef, name, tensorflow::AttrValue::kList, GetUint32List);
}

std::vector<uint32_t> ReadOptionalNodeUint32ListAttribute(const tensorflow::NodeDef& nodeDef,
                                                          const std::string& name)
{
    // An absent attribute and an empty list give the same empty result, so the callers treat both
    // as not specified.
    return ReadOptionalValue<std::vector<uint32_t>>(nodeDef, name, tensorflow::AttrValue::kList, {}, GetUint32List);
}

bool ReadOptionalNodeBoolAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name,
                                   bool defaultValue = false)
{
    return ReadOptionalValue<bool>(nodeDef, name, tensorflow::AttrValue::kB, defaultValue,
                                   [](const tensorflow::AttrValue& attr) { return attr.b(); });
}

std::string ReadOptionalNodeStringAttribute(const tensorflow::NodeDef& nodeDef, const std::string& name,
                                            const std::string& defaultValue)
{
    return ReadOptionalValue<std::string>(nodeDef, name, tensorflow::AttrValue::kS, defaultValue,
                                          [](const tensorflow::AttrValue& attr) { return attr.s(); });
}

// The element types a constant or a squeezed tensor may have. A new type needs a case here and a
// matching branch in ParseConst, which sends whatever is not Signed32 to the float path.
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
    // The node is kept by reference, not copied, so an operation must not outlive the GraphDef it
    // was parsed from. Cleanup drops the operations before the caller's graph can go.
    ParsedTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node) : m_Parser(parser), m_Node(node) {}
    virtual ~ParsedTfOperation() = default;

    // Lets a consumer look at what feeds it: ParseAdd tests the operator name for a MatMul, and
    // IsSupportedLeakyReluPattern re-reads the inputs of a Mul through it.
    const tensorflow::NodeDef& GetNode() const { return m_Node; }

    /// The core output slot of output index of this node (a deferred layer is added now).
    virtual IOutputSlot& ResolveNorviOutputSlot(unsigned int index) = 0;

    /// The operation and output that output index of this node stands for: itself but for an Identity.
    virtual OutputOfParsedTfOperation ResolveIdentityOperations(unsigned int index) { return {this, index}; }

protected:
    TfParserImpl* m_Parser;
    const tensorflow::NodeDef& m_Node;
};

// For nodes that are represented by one layer. The layer belongs to the network and is only
// borrowed here; consumers get its output slots and connect to them.
class SingleLayerParsedTfOperation : public ParsedTfOperation
{
public:
    SingleLayerParsedTfOperation(TfParserImpl* parser, const tensorflow::NodeDef& node, IConnectableLayer* layer)
        : ParsedTfOperation(parser, node), m_Layer(layer)
    {}

    IOutputSlot& ResolveNorviOutputSlot(unsigned int index) override
    {
        // The index comes from an input string such as "split:3", so a graph can ask for an output
        // the layer lacks. The layer must be set by now; the deferred subclass creates it before
        // calling this.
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
        // The layer is made on the first request and reused afterwards, so several consumers share
        // one layer. If a fusion takes over the operands and no slot is ever asked for, no layer
        // is added.
        if (m_Layer == nullptr)
        {
            CreateLayerDeferred();
        }
        return SingleLayerParsedTfOperation::ResolveNorviOutputSlot(index);
    }

private:
    // An implementation has to set m_Layer, give output 0 its tensor info and connect its inputs,
    // since the caller uses the layer straight after.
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
        // Marks the info constant before anyone can copy it, so both the tensors handed to layers
        // and the output slot of a constant layer carry the mark.
        m_TensorInfo.SetConstant(true);
    }

    const TensorInfo& GetTensorInfo() const { return m_TensorInfo; }
    // Points into m_Values and is good as long as the operation lives, which is until Cleanup at
    // the end of the build.
    const T* GetStorage() const { return m_Values.data(); }
    const std::vector<T>& GetValues() const { return m_Values; }

    /// A view of a copy of the values in the caller's vector, which must outlive the view.
    ConstTensor GetConstTensor(std::vector<T>& outputTensorData) const
    {
        // The tensor refers to the caller's vector and not to m_Values, so the vector has to be
        // declared before the tensor and stay unchanged until the layer has been added.
        outputTensorData = m_Values;
        return ConstTensor(m_TensorInfo, outputTensorData);
    }

private:
    void CreateLayerDeferred() override
    {
        // Reached through ResolveNorviOutputSlot. Weights, axes and shapes are read through
        // AsConst instead, so a constant used just for those leaves no constant layer in the
        // network.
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
        // One step is enough, however long the chain of identities in the graph: m_Input was
        // already resolved when this operation was made.
        const OutputOfParsedTfOperation resolved = ResolveIdentityOperations(index);
        return resolved.m_IndexedValue->ResolveNorviOutputSlot(resolved.m_Index);
    }

    /// An Identity has one output, which is the output it reads ("s:1" gives output 1 of s).
    OutputOfParsedTfOperation ResolveIdentityOperations(unsigned int index) override
    {
        // The index asked for refers to the Identity's own outputs and is not passed on. The index
        // into the source operation is the one stored in m_Input.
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
    // Splits at the last colon, so a name that contains colons itself keeps the earlier ones.
    // Without a colon the whole text is the name and the index is 0. For "split:2" the name is
    // "split" and the index 2.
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
    // Catches an empty index and a lone sign, as in "a:" and "a:-". The digit loop would not run
    // for them and would give 0.
    if (pos == indexText.size())
    {
        throw ParseException(fmt::format("Output tensor id is not a number for {} {}", name,
                                         CHECK_LOCATION().AsString()));
    }
    // Digits beyond what could be 100 still have to be digits; the value stops growing past 1000.
    uint32_t value = 0;
    // Parsed by hand so that each character after the sign must be a digit; "1x" is refused rather
    // than read as 1.
    for (; pos < indexText.size(); ++pos)
    {
        const char c = indexText[pos];
        if (c < '0' || c > '9')
        {
            throw ParseException(fmt::format("Output tensor id is not a number for {} {}", name,
                                             CHECK_LOCATION().AsString()));
        }
        // Stopping at 1000 keeps the next multiplication within 10009, so no length of digits can
        // overflow. "99999" runs 9, 99, 999, 1000, 1000 and is then refused by the range check
        // below.
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 1000);
    }
    // The largest index accepted is 100. "-0" passes as 0, any other negative number does not.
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

// Operators that are skipped without a handler and without a parsed operation. A node that takes
// one of them as a data input fails later, when FindParsedOperation returns null for it.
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
    // The parse runs only if the read succeeded. Both failures end in the same message, while a
    // path that cannot be opened has already left ReadModelFile as a FileNotFoundException.
    if (!ReadModelFile(graphFile, text, CHECK_LOCATION()) || !norviUtils::ParseProtobufText(text, graphDef))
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
    if (!ReadModelFile(graphFile, bytes, CHECK_LOCATION()) || !norviUtils::ParseProtobufBinary(bytes, graphDef))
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
    // The null pointer has to be caught here, as ParseProtobufText receives the pointer as it is
    // and the text has no length beside it.
    if (protoText == nullptr)
    {
        throw InvalidArgumentException(fmt::format("Graph text is null {}", CHECK_LOCATION().AsString()));
    }
    tensorflow::GraphDef graphDef;
    if (!norviUtils::ParseProtobufText(protoText, graphDef))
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
    // A fresh network for each build: the handlers add their layers to this member, and the
    // finished network is moved out to the caller at the end.
    m_Network = INetwork::Create();
    m_InputShapesByName = inputShapes;
    // The graph walk starts from the requested outputs, so with none there would be nothing to
    // load and the result would be an empty network.
    if (requestedOutputs.empty())
    {
        throw ParseException(fmt::format("requestedOutputs must have at least one entry {}",
                                         CHECK_LOCATION().AsString()));
    }
    m_OutputNames = requestedOutputs;

    try
    {
        // The calls below fill the name map, the parsed operations and the bindings. They all work
        // on members, so one parser can run one build at a time.
        LoadGraphDef(graphDef);
    }
    catch (const ParseException& e)
    {
        // The state is cleared before the exception leaves, for the same reason as in the handler
        // below: parsed operations hold references into graphDef.
        Cleanup();
        throw ParseException(e.what());
    }
    catch (...)
    {
        // The parsed operations point into the caller's graph, which is about to go.
        Cleanup();
        throw;
    }
    // The parsed operations are no longer needed once the network is complete. The input and
    // output bindings are not touched, which is why they can still be asked for after this
    // returns.
    Cleanup();
    // A member is not moved implicitly by a return statement, so ownership is handed over
    // explicitly; the parser keeps nothing of the network.
    return std::move(m_Network);
}

// Drops everything that points into the caller's graph or belongs to a single build. It leaves the
// bindings and m_Network alone, and it may be called at any time, also twice in a row.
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
    // Tested before the subtraction, which is unsigned and would wrap to a huge allowance. A
    // refused constant leaves the budget as it was.
    if (bytes > m_ConstantBytesLeft)
    {
        throw ParseException(fmt::format("Const node - {} holds {} bytes of values, more than the constants of "
                                         "this graph may take ({} bytes left) {}",
                                         nodeDef.name(), bytes, m_ConstantBytesLeft, CHECK_LOCATION().AsString()));
    }
    m_ConstantBytesLeft -= bytes;
}

// Runs in a fixed order: index the nodes by name, check the requested names against that index,
// sort what the outputs depend on, then hand the nodes to LoadNodeDef with inputs first. The later
// steps rely on the index being complete.
void TfParserImpl::LoadGraphDef(const tensorflow::GraphDef& graphDef)
{
    m_NodeDefsByName.clear();
    // Bindings of the previous network are dropped here and not in Cleanup. The sizes of these
    // maps also supply the layer ids, so clearing them restarts the ids at 0.
    m_InputBindings.clear();
    m_OutputBindings.clear();
    // For a graph of 1 MiB the budget is 2 + 16 = 18 MiB. MakeConst draws on it through
    // ChargeConstantBytes for each constant that it loads, so the constants share one limit.
    m_ConstantBytesLeft = 2 * static_cast<uint64_t>(graphDef.ByteSizeLong()) + ConstantFillAllowance;

    for (const tensorflow::NodeDef& node : graphDef.node())
    {
        // The map holds pointers into graphDef, which the caller keeps alive for the build. If a
        // name occurs twice, the later node replaces the earlier one.
        m_NodeDefsByName[node.name()] = &node;
    }

    for (const auto& input : m_InputShapesByName)
    {
        // A misspelt input name is reported here. Without the test the given shape would go
        // unused, and the error would name the placeholder that lacks one, or nothing at all.
        if (m_NodeDefsByName.find(input.first) == m_NodeDefsByName.end())
        {
            throw ParseException(fmt::format("Couldn't find requested input node '{}' in graph {}", input.first,
                                             CHECK_LOCATION().AsString()));
        }
    }

    // The sort starts from these nodes, so nodes that no requested output depends on are never
    // loaded. An operator without a handler in such an unused part of the graph does no harm.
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
            // The same input list that the handlers use: control inputs are left out, so they
            // neither impose an order nor pull nodes into the network.
            for (const OutputOfConstNodeDef& input : GetTfInputNodes(*node))
            {
                inputs.push_back(input.m_IndexedValue);
            }
            return inputs;
        },
        sortedNodes);
    // A handler needs its inputs parsed first, and a cycle has no order that allows it.
    if (!sorted)
    {
        throw ParseException(fmt::format("Cycle detected in graph {}", CHECK_LOCATION().AsString()));
    }

    // Inputs come before their consumers, which is what lets GetInputParsedTfOperationsChecked
    // expect every data input to be in m_ParsedOperationsByName already.
    for (const tensorflow::NodeDef* node : sortedNodes)
    {
        LoadNodeDef(*node, graphDef);
    }
}

void TfParserImpl::LoadNodeDef(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const auto& attributes = nodeDef.attr();
    // "T" is preferred and "dtype" is the fallback. A node with neither skips the type check.
    auto typeAttribute = attributes.find("T");
    if (typeAttribute == attributes.end())
    {
        typeAttribute = attributes.find("dtype");
    }
    if (typeAttribute != attributes.end())
    {
        const tensorflow::AttrValue& attr = typeAttribute->second;
        // An attribute that holds no type counts as DT_INVALID and is refused below, since type()
        // would merely return a default.
        const int type = attr.value_case() == tensorflow::AttrValue::kType ? attr.type() : tensorflow::DT_INVALID;
        // Const is let through because its element type has its own check in ParseConst, by way of
        // ConvertTfTensorDataType.
        if (type != tensorflow::DT_FLOAT && type != tensorflow::DT_INT32 && nodeDef.op() != "Const")
        {
            throw ParseException(fmt::format("Currently only FLOAT and INT32 are supported for tensorflow nodes "
                                             "(apart from Const). Got {} for Node {} {}",
                                             DataTypeName(type), nodeDef.name(), CHECK_LOCATION().AsString()));
        }
    }

    // This comes before the handler lookup; these operators are not in the table and would
    // otherwise be refused as unsupported.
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
    // The handler may add layers at once or return a deferred operation. In both cases it finds
    // its inputs by name among the operations stored so far.
    ParsedTfOperationPtr parsedOperation = (this->*(handler->second))(nodeDef, graphDef);

    if (m_ParsedOperationsByName.find(nodeDef.name()) != m_ParsedOperationsByName.end())
    {
        throw ParseException(fmt::format("Name {} used by more than one node", nodeDef.name()));
    }
    // Taken before the unique_ptr is moved into the map, because the output code below still needs
    // the operation.
    ParsedTfOperation* operation = parsedOperation.get();
    m_ParsedOperationsByName[nodeDef.name()] = std::move(parsedOperation);

    if (std::find(m_OutputNames.begin(), m_OutputNames.end(), nodeDef.name()) != m_OutputNames.end())
    {
        // This runs at the moment the node is parsed, so a requested output that later nodes also
        // consume gets its output layer as well as those connections.
        const OutputId outputId = ParseOutputId(nodeDef.name());
        // Ids are 0, 1, 2 and so on in the order in which output nodes are loaded, which need not
        // be the order of the requested list. Callers should ask for the id by name.
        const LayerBindingId layerId = static_cast<LayerBindingId>(m_OutputBindings.size());
        // Asking for the slot makes a deferred Mul, MatMul or constant add its layer now, which a
        // requested output needs even if nothing else consumes it.
        IOutputSlot& slot = operation->ResolveNorviOutputSlot(outputId.m_Index);
        const TensorInfo tensorInfo = slot.GetTensorInfo();
        IConnectableLayer* outputLayer = m_Network->AddOutputLayer(layerId, nodeDef.name().c_str());
        slot.Connect(outputLayer->GetInputSlot(0));
        TrackOutputBinding(outputLayer, layerId, tensorInfo);
    }
}

// The data inputs of a node, in order, each with the output index written after its name. Handlers
// count and number their inputs by this list, so control inputs never shift a position.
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
        // An entry that starts with a caret is a control dependency: it asks for an order of
        // execution and carries no tensor.
        if (!input.empty() && input[0] == '^')
        {
            continue;
        }
        const OutputId outputId = ParseOutputId(input);
        auto found = m_NodeDefsByName.find(outputId.m_IndexedValue);
        // Each data input must name a node of the graph. "conv:1" is looked up as "conv", while
        // the message shows the text as the node wrote it.
        if (found == m_NodeDefsByName.end())
        {
            throw ParseException(fmt::format("Can't find node '{}', which is listed as an input of '{}' {}", input,
                                             nodeDef.name(), CHECK_LOCATION().AsString()));
        }
        result.emplace_back(found->second, outputId.m_Index);
    }
    return result;
}

// Null means that the node was skipped, like those in m_ControlInputs, or has not been loaded. The
// pointer is borrowed from the map and goes at Cleanup.
ParsedTfOperation* TfParserImpl::FindParsedOperation(const std::string& name) const
{
    auto found = m_ParsedOperationsByName.find(name);
    return found == m_ParsedOperationsByName.end() ? nullptr : found->second.get();
}

std::vector<OutputOfParsedTfOperation>
TfParserImpl::GetInputParsedTfOperationsChecked(const tensorflow::NodeDef& nodeDef, std::size_t expectedNumInputs)
{
    const std::vector<OutputOfConstNodeDef> nodes = GetTfInputNodes(nodeDef);
    // Data inputs alone are counted, so a node with two tensors and a control input passes a check
    // for two.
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
        // Identities are resolved here, once for all handlers. Behind any number of identities a
        // handler sees the real constant or MatMul, which lets AsConst and the fusion tests work
        // by looking at the operation directly.
        result.push_back(operation->ResolveIdentityOperations(node.m_Index));
    }
    return result;
}

template <typename T>
bool TfParserImpl::HasParsedConstTensor(const std::string& nodeName) const
{
    // A dynamic_cast of a null pointer gives null, so a name without a parsed operation answers
    // false.
    return dynamic_cast<ParsedConstTfOperation<T>*>(FindParsedOperation(nodeName)) != nullptr;
}

unsigned int TfParserImpl::GetConstInputIndex(const std::vector<OutputOfParsedTfOperation>& inputs)
{
    // Takes the first int32 constant, so if both operands are one, the earlier counts as the axis.
    // ParseSplit uses the position found to tell the axis from the data.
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
    // Bindings are keyed by layer name, which is the node's name, since that is what callers pass
    // to the lookup. A second layer of the same name would hide the first.
    if (nameToBindingInfo.find(layerName) != nameToBindingInfo.end())
    {
        throw ParseException(fmt::format("Id {} used by more than one {} layer {}", id, bindingPointDesc,
                                         CHECK_LOCATION().AsString()));
    }
    nameToBindingInfo.emplace(layerName, std::make_pair(id, tensorInfo));
}

BindingPointInfo
TfParserImpl::GetBindingInfo(const std::string& layerName, const char* bindingPointDesc,
                             const std::unordered_map<std::string, BindingPointInfo>& nameToBindingInfo)
{
    // An unknown name is the caller's mistake and not a fault of the graph, hence
    // InvalidArgumentException in place of ParseException.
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
    // Answers for the most recent build. Before the first build the map is empty and every name is
    // unknown.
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
    // Called for its check alone: a placeholder takes no data inputs, though control inputs are
    // tolerated.
    GetInputParsedTfOperationsChecked(nodeDef, 0);
    // The number of inputs tracked so far gives the next id, so TrackInputBinding has to run for
    // each input layer or two of them would get the same id.
    const LayerBindingId layerId = static_cast<LayerBindingId>(m_InputBindings.size());
    // The shape comes from the caller and not from the graph. A placeholder without one is an
    // error only if a requested output depends on it, as others are never loaded.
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
    // Adds nothing to the network. The input was resolved by the checked getter, so an Identity of
    // an Identity stores the original operation.
    return std::make_unique<ParsedIdentityTfOperation>(this, nodeDef, inputs[0]);
}

namespace
{

/// Copies the listed values of a tensor: each listed value in order, the last one repeated up to dstElements.
template <typename T>
std::vector<T> ParseTensorValueList(const google::protobuf::RepeatedField<T>& listed, uint64_t dstElements)
{
    std::vector<T> values(listed.begin(), listed.end());
    // Expands the short form in which equal trailing values are left out: listed {1, 2} with 5
    // elements becomes {1, 2, 2, 2, 2}. An empty list stays empty, as there is no last value to
    // repeat.
    if (!values.empty() && dstElements > values.size())
    {
        const T last = values.back();
        values.resize(static_cast<size_t>(dstElements), last);
    }
    return values;
}

// Builds a constant from one of two encodings: raw bytes in tensor_content, which take precedence
// if present, or a typed list that may be shorter than the shape asks for. T has to match
// dataType. An empty dims comes with numElements 0 and means that no shape was given.
template <typename T>
ParsedTfOperationPtr MakeConst(TfParserImpl* parser, const tensorflow::NodeDef& nodeDef,
                               const tensorflow::TensorProto& tensor, const google::protobuf::RepeatedField<T>& listed,
                               std::vector<unsigned int> dims, uint64_t numElements, DataType dataType)
{
    std::vector<T> values;
    const std::string& content = tensor.tensor_content();
    if (!content.empty())
    {
        // Raw bytes need a shape to be measured against. A missing shape and a shape with a zero
        // dimension both arrive as 0 elements.
        if (numElements == 0)
        {
            throw ParseException(fmt::format("No tensor shape found for Const node - {} {}", nodeDef.name(),
                                             CHECK_LOCATION().AsString()));
        }
        // The copy below takes the whole content, so the sizes have to agree exactly. A float
        // tensor of shape [2, 3] needs 6 * 4 = 24 bytes.
        if (content.size() != numElements * sizeof(T))
        {
            throw ParseException(fmt::format("Const node - {} holds {} bytes of tensor_content, but its shape "
                                             "needs {} elements of {} bytes {}",
                                             nodeDef.name(), content.size(), numElements, sizeof(T),
                                             CHECK_LOCATION().AsString()));
        }
        // Charged before the resize, so a constant over the budget is refused before memory is
        // taken for it.
        parser->ChargeConstantBytes(content.size(), nodeDef);
        values.resize(static_cast<size_t>(numElements));
        // Copied as bytes, because a string's data need not be aligned for T.
        std::memcpy(values.data(), content.data(), content.size());
    }
    else
    {
        const uint64_t numListed = static_cast<uint64_t>(listed.size());
        // Together with the test on tensor_content this ensures that a parsed constant holds at
        // least one value. ReadConcatOrSplitAxis reads element 0 on the strength of that.
        if (numListed == 0)
        {
            throw ParseException(fmt::format("No tensor data found for Const node - {} {}", nodeDef.name(),
                                             CHECK_LOCATION().AsString()));
        }
        // Fewer values than the shape asks for are filled up, but surplus values have no place.
        // Without a shape there is nothing to compare with.
        if (!dims.empty() && numListed > numElements)
        {
            throw ParseException(fmt::format("Number of elements ({}) should be less than or equal to the number "
                                             "of elements implied by the shape argument ({}) for Const node - {} {}",
                                             numListed, numElements, nodeDef.name(), CHECK_LOCATION().AsString()));
        }
        // A fill claims memory that the file does not hold: it is charged before anything is allocated.
        parser->ChargeConstantBytes(std::max(numListed, numElements) * sizeof(T), nodeDef);
        // When no shape was given numElements is 0, so nothing is filled and the values are the
        // listed ones.
        values = ParseTensorValueList(listed, numElements);
        if (dims.empty())
        {
            // Without a shape (a scalar included) the constant is one-dimensional, of all its values.
            dims.push_back(static_cast<unsigned int>(numListed));
        }
    }
    // Built last because dims may have been completed above. The number of values equals the
    // product of dims in both branches, as the tensors made from them require.
    const TensorInfo tensorInfo(static_cast<unsigned int>(dims.size()), dims.data(), dataType);
    return std::make_unique<ParsedConstTfOperation<T>>(parser, nodeDef, std::move(values), tensorInfo);
}

} // namespace

// Checks the shape and the element type of the "value" tensor and leaves the decoding to
// MakeConst. No layer is added here: the operation is deferred and becomes a layer only if a
// consumer takes its output.
ParsedTfOperationPtr TfParserImpl::ParseConst(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    auto value = nodeDef.attr().find("value");
    if (value == nodeDef.attr().end())
    {
        throw ParseException(fmt::format("Value not found for Const node - {} {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    // If the attribute is not a tensor, the default instance stands in for it. That one has
    // neither shape nor values, so MakeConst refuses it for having no data.
    const tensorflow::TensorProto& tensor = value->second.value_case() == tensorflow::AttrValue::kTensor
                                                ? value->second.tensor()
                                                : tensorflow::TensorProto::default_instance();
    const tensorflow::DataType type = ReadMandatoryNodeTypeAttribute(nodeDef, "dtype");

    const auto& shapeDims = tensor.tensor_shape().dim();
    // Tested before the loop, so the list of dimensions cannot grow beyond what a TensorShape
    // takes.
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
        // Has to precede the cast to unsigned, which would turn -1 into an enormous size.
        if (dim.size() < 0)
        {
            throw ParseException(fmt::format("Const node - {} has the negative dimension {} {}", nodeDef.name(),
                                             dim.size(), CHECK_LOCATION().AsString()));
        }
        // The product is checked at each step, both for 64-bit overflow and against the limit.
        // Once a dimension is 0 the product stays 0.
        if (!CheckedMul(numElements, static_cast<uint64_t>(dim.size()), numElements) ||
            numElements > MaxConstantElements)
        {
            throw ParseException(fmt::format("Const node - {} has more than {} elements {}", nodeDef.name(),
                                             MaxConstantElements, CHECK_LOCATION().AsString()));
        }
        dims.push_back(static_cast<unsigned int>(dim.size()));
    }
    // With no dimensions the empty product would be 1. It is set to 0, which MakeConst takes as no
    // shape given, so a scalar ends up as a one-dimensional constant.
    numElements = dims.empty() ? 0 : numElements;

    const DataType dataType = ConvertTfTensorDataType(type, nodeDef);
    // The type selects both the element type and the list that belongs to it; reading float_val of
    // an int32 tensor would give an empty list.
    if (dataType == DataType::Signed32)
    {
        return MakeConst<int32_t>(this, nodeDef, tensor, tensor.int_val(), dims, numElements, dataType);
    }
    return MakeConst<float>(this, nodeDef, tensor, tensor.float_val(), dims, numElements, dataType);
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers of the remaining handlers.

namespace
{

// Asking for a slot has an effect: a deferred constant, Mul or MatMul adds its layer here.
// Handlers that want no more than a constant's values use AsConst and leave the network alone.
IOutputSlot& ResolveSlot(const OutputOfParsedTfOperation& input)
{
    return input.m_IndexedValue->ResolveNorviOutputSlot(input.m_Index);
}

/// The constant of type T that output 0 of the input is, or null.
template <typename T>
const ParsedConstTfOperation<T>* AsConst(const OutputOfParsedTfOperation& input)
{
    // A constant has a single output, so any other index cannot mean its values. The element type
    // must match as well: an int32 constant asked for as float gives null.
    return input.m_Index == 0 ? dynamic_cast<const ParsedConstTfOperation<T>*>(input.m_IndexedValue) : nullptr;
}

// For messages. The input is already resolved, so this names the real source and not an Identity
// in between.
const std::string& InputName(const OutputOfParsedTfOperation& input)
{
    return input.m_IndexedValue->GetNode().name();
}

ParsedTfOperationPtr MakeSingleLayer(TfParserImpl* parser, const tensorflow::NodeDef& nodeDef,
                                     IConnectableLayer* layer)
{
    return std::make_unique<SingleLayerParsedTfOperation>(parser, nodeDef, layer);
}

// Copies everything but the shape, so the element type carries over from input to output.
TensorInfo WithShape(const TensorInfo& info, const std::vector<unsigned int>& dims)
{
    TensorInfo result = info;
    result.SetShape(TensorShape(static_cast<unsigned int>(dims.size()), dims.data()));
    return result;
}

// Run this before indexing a shape by layout position; height and width positions mean nothing for
// another rank.
void CheckRank(const TensorInfo& info, unsigned int rank, const char* what, const tensorflow::NodeDef& nodeDef,
               const CheckLocation& location)
{
    if (info.GetNumDimensions() != rank)
    {
        throw ParseException(fmt::format("The {} of node {} must have {} dimensions, not {} {}", what,
                                         nodeDef.name(), rank, info.GetNumDimensions(), location.AsString()));
    }
}

// Matches the exact text. Anything else is an error and not a silent default, because the layout
// decides which dimensions are height and width.
DataLayout ParseDataLayout(const std::string& format, const char* label, const tensorflow::NodeDef& nodeDef,
                           const CheckLocation& location)
{
    if (format == "NHWC")
    {
        return DataLayout::NHWC;
    }
    if (format == "NCHW")
    {
        return DataLayout::NCHW;
    }
    throw ParseException(fmt::format("Unsupported data format {} passed for {} node {}. Only NHWC and NCHW "
                                     "supported {}",
                                     format, label, nodeDef.name(), location.AsString()));
}

// Refuses unknown text first, so that false means VALID and nothing else; an explicit padding
// scheme would otherwise be taken for VALID.
bool IsSamePadding(const std::string& padding, const tensorflow::NodeDef& nodeDef, const CheckLocation& location)
{
    if (padding != "SAME" && padding != "VALID")
    {
        throw ParseException(fmt::format("Only 'SAME' and 'VALID' padding supported. Got {} for {} {}", padding,
                                         nodeDef.name(), location.AsString()));
    }
    return padding == "SAME";
}

/// The entries of a per-dimension list at the height and width positions; the list needs an entry for each
/// of the four dimensions and the two entries must be at least 1.
std::pair<uint32_t, uint32_t> ReadSpatialPair(const std::vector<uint32_t>& values, const char* attribName,
                                              const norviUtils::DataLayoutIndexed& layout,
                                              const tensorflow::NodeDef& nodeDef)
{
    if (values.size() < 4)
    {
        throw ParseException(fmt::format("Attribute {} of node {} needs 4 entries, one per dimension of the input, "
                                         "but has {} {}",
                                         attribName, nodeDef.name(), values.size(), CHECK_LOCATION().AsString()));
    }
    // The list follows the data layout. With NHWC, {1, 2, 3, 1} gives height 2 and width 3; with
    // NCHW the same two values would stand at positions 2 and 3.
    const uint32_t height = values[layout.GetHeightIndex()];
    const uint32_t width = values[layout.GetWidthIndex()];
    // A stride of 0 would divide by zero in WindowOutputSize, and a dilation of 0 would wrap in
    // DilatedSize. Both functions rely on this test.
    if (height == 0 || width == 0)
    {
        throw ParseException(fmt::format("Attribute {} of node {} is {} on height and {} on width; both must be at "
                                         "least 1 {}",
                                         attribName, nodeDef.name(), height, width, CHECK_LOCATION().AsString()));
    }
    return {height, width};
}

// Span of a filter whose elements lie dilation apart: size 3 with dilation 2 covers 3 + 1 * 2 = 5
// cells. The dilation must be at least 1. A filter of size 0 stays 0, which WindowOutputSize then
// refuses.
uint64_t DilatedSize(uint32_t filterSize, uint32_t dilation)
{
    return filterSize + (static_cast<uint64_t>(dilation) - 1) * (filterSize > 0 ? filterSize - 1 : 0);
}

/// Output size of a window sliding over the padded input; a window larger than the padded input is refused.
uint32_t WindowOutputSize(uint32_t inputSize, uint32_t padFront, uint32_t padBack, uint64_t windowSize,
                          uint32_t stride, const tensorflow::NodeDef& nodeDef)
{
    // Summed in 64 bits, since a size and two paddings of 32 bits each can exceed 32 bits.
    const uint64_t padded = static_cast<uint64_t>(inputSize) + padFront + padBack;
    // Tested before the unsigned subtraction below, which would wrap for a window larger than the
    // padded input.
    if (windowSize == 0 || windowSize > padded)
    {
        throw ParseException(fmt::format("Node {}: a window of {} does not fit the padded input of {} {}",
                                         nodeDef.name(), windowSize, padded, CHECK_LOCATION().AsString()));
    }
    // The first position counts as 1 and each further stride that still fits adds one. Input 7
    // with padding 1 and 1, window 3 and stride 2 gives (9 - 3) / 2 + 1 = 4.
    return static_cast<uint32_t>((padded - windowSize) / stride + 1);
}

/// The values of an int32 constant operand, which must hold exactly count values (any count when 0).
std::vector<int32_t> ReadIntValues(const ParsedConstTfOperation<int32_t>& constant, size_t count, const char* what,
                                   const tensorflow::NodeDef& nodeDef)
{
    const std::vector<int32_t>& values = constant.GetValues();
    // A count of 0 switches the length test off, so a caller that indexes the result has to pass
    // the count it needs, as ParseResizeBilinear does with 2.
    if (count != 0 && values.size() != count)
    {
        throw ParseException(fmt::format("The {} of node {} must hold {} values, not {} {}", what, nodeDef.name(),
                                         count, values.size(), CHECK_LOCATION().AsString()));
    }
    return values;
}

} // namespace

// SAME padding for one axis, so that the output size is the input divided by the stride, rounded
// up. VALID padding gives zeros. The descriptor's padding fields are passed by reference and
// always written. Dilation must be at least 1.
void CalcPadding(uint32_t inputSize, uint32_t filterSize, uint32_t stride, uint32_t dilation,
                 uint32_t& paddingFront, uint32_t& paddingBack, bool samePadding)
{
    paddingFront = 0;
    paddingBack = 0;
    if (samePadding && stride > 0)
    {
        // Division rounded up: input 7 with stride 2 gives 4.
        const uint64_t outputSize = (static_cast<uint64_t>(inputSize) + stride - 1) / stride;
        // The input length that this many outputs consume, which is all strides but the last plus
        // one whole window. For input 7, filter 3 and stride 2 it is 3 * 2 + 3 = 9.
        const uint64_t needed = (outputSize > 0 ? outputSize - 1 : 0) * stride + DilatedSize(filterSize, dilation);
        // With a stride larger than the window the input can already be long enough. The test
        // keeps the unsigned difference from wrapping and leaves the padding at zero.
        if (needed > inputSize)
        {
            const uint64_t total = needed - inputSize;
            // Halving rounds down in front and the rest goes to the back. Input 6, filter 3 and
            // stride 2 need 2 * 2 + 3 = 7 cells, so the one missing cell gives 0 in front and 1
            // behind.
            paddingFront = static_cast<uint32_t>(std::min<uint64_t>(total / 2, UINT32_MAX));
            paddingBack = static_cast<uint32_t>(std::min<uint64_t>(total - total / 2, UINT32_MAX));
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Deferred MatMul and Mul: an Add or a Maximum may take them over.

class ParsedMatMulTfOperation : public DeferredSingleLayerParsedTfOperation
{
public:
    using DeferredSingleLayerParsedTfOperation::DeferredSingleLayerParsedTfOperation;

private:
    void CreateLayerDeferred() override
    {
        // Reached when a consumer takes the product itself, so there is no Add to fuse and the
        // null pointer asks for a layer without bias.
        m_Layer = m_Parser->AddFullyConnectedLayer(m_Node, nullptr, m_Node.name().c_str());
    }
};

// Deferred for the sake of ParseMaximum, which can turn max(a * x, x) into one activation and then
// has no use for the product's layer.
class ParsedMulTfOperation : public DeferredSingleLayerParsedTfOperation
{
public:
    using DeferredSingleLayerParsedTfOperation::DeferredSingleLayerParsedTfOperation;

private:
    void CreateLayerDeferred() override { m_Layer = m_Parser->AddMultiplicationLayer(m_Node); }
};

// ---------------------------------------------------------------------------------------------------------------
// Elementwise operations and broadcasting.

IOutputSlot* TfParserImpl::AddBroadcastReshapeLayer(IOutputSlot* referenceSlot, IOutputSlot* inputSlot, bool isNHWC,
                                                    const tensorflow::NodeDef& nodeDef)
{
    // Brings the input to the rank of the reference by inserting dimensions of size 1; no elements
    // move. The input's rank must not exceed the reference's, which BroadcastInputSlots ensures by
    // reshaping the smaller side.
    const TensorInfo& input = inputSlot->GetTensorInfo();
    const unsigned int rank = referenceSlot->GetTensorInfo().GetNumDimensions();
    const unsigned int inputRank = input.GetNumDimensions();
    // Starting from all ones leaves just the real sizes to be placed.
    std::vector<unsigned int> dims(rank, 1u);
    if (inputRank == 1)
    {
        // A vector is per channel: its length goes to the channel position of the layout.
        if (rank < (isNHWC ? 1u : 3u))
        {
            throw ParseException(fmt::format("Node {}: a vector cannot be broadcast against a tensor of {} "
                                             "dimensions in the {} layout {}",
                                             nodeDef.name(), rank, isNHWC ? "NHWC" : "NCHW",
                                             CHECK_LOCATION().AsString()));
        }
        // A vector of 3 against a 4-D tensor becomes [1, 1, 1, 3] for NHWC and [1, 3, 1, 1] for
        // NCHW. The rank test above keeps rank - 3 from wrapping.
        dims[isNHWC ? rank - 1 : rank - 3] = input.GetShape()[0];
    }
    else
    {
        // Numpy rules: the smaller rank is padded with 1s in front.
        for (unsigned int i = 0; i < inputRank; ++i)
        {
            // Sizes are aligned at the end: [8, 3] against rank 4 lands at positions 2 and 3 and
            // gives [1, 1, 8, 3].
            dims[rank - inputRank + i] = input.GetShape()[i];
        }
    }
    const TensorInfo reshapedInfo = WithShape(input, dims);
    ReshapeDescriptor desc(reshapedInfo.GetShape());
    // Named after the node that needs the reshape, so the extra layer can be traced back to it in
    // the network.
    const std::string name = "reshape_for-" + nodeDef.name();
    IConnectableLayer* layer = m_Network->AddReshapeLayer(desc, name.c_str());
    inputSlot->Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(reshapedInfo);
    return &layer->GetOutputSlot(0);
}

std::pair<IOutputSlot*, IOutputSlot*> TfParserImpl::BroadcastInputSlots(IOutputSlot* slot0, IOutputSlot* slot1,
                                                                        const tensorflow::NodeDef& nodeDef,
                                                                        const std::string& label,
                                                                        bool onlyVectorsOf4d)
{
    const unsigned int rank0 = slot0->GetTensorInfo().GetNumDimensions();
    const unsigned int rank1 = slot1->GetTensorInfo().GetNumDimensions();
    // Inputs of equal rank are returned as they are, even if their sizes differ.
    // BroadcastOutputInfo judges the sizes afterwards.
    if (rank0 == rank1)
    {
        return {slot0, slot1};
    }
    // Some operators accept a vector against a 4-D tensor and no other mix of ranks. The flag is
    // set by their handlers.
    if (onlyVectorsOf4d && !((rank0 == 1 && rank1 == 4) || (rank0 == 4 && rank1 == 1)))
    {
        throw ParseException(fmt::format("Unsupported broadcast configuration for {} operation {} {}", label,
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    // The lower-ranked side is reshaped and each slot keeps its place in the pair. The order
    // matters for subtraction, division and comparisons.
    if (rank0 < rank1)
    {
        return {AddBroadcastReshapeLayer(slot1, slot0, true, nodeDef), slot1};
    }
    return {slot0, AddBroadcastReshapeLayer(slot0, slot1, true, nodeDef)};
}

// Expects slots of equal rank, so it has to follow BroadcastInputSlots. The element type is taken
// from slot0.
TensorInfo TfParserImpl::BroadcastOutputInfo(const IOutputSlot& slot0, const IOutputSlot& slot1,
                                             const tensorflow::NodeDef& nodeDef, const std::string& label)
{
    TensorInfo info = slot0.GetTensorInfo();
    const TensorShape& shape0 = slot0.GetTensorInfo().GetShape();
    const TensorShape& shape1 = slot1.GetTensorInfo().GetShape();
    std::vector<unsigned int> dims;
    for (unsigned int i = 0; i < shape0.GetNumDimensions() && i < shape1.GetNumDimensions(); ++i)
    {
        // Two sizes go together if they are equal or one of them is 1. [1, 8, 8, 3] with [1, 1, 1,
        // 3] gives [1, 8, 8, 3], while 8 against 3 is refused.
        if (shape0[i] != shape1[i] && shape0[i] != 1 && shape1[i] != 1)
        {
            throw ParseException(fmt::format("Unsupported broadcast configuration for {} operation {}: sizes {} and "
                                             "{} in dimension {} {}",
                                             label, nodeDef.name(), shape0[i], shape1[i], i,
                                             CHECK_LOCATION().AsString()));
        }
        dims.push_back(std::max(shape0[i], shape1[i]));
    }
    return WithShape(info, dims);
}

IConnectableLayer* TfParserImpl::AddElementwiseLayer(const tensorflow::NodeDef& nodeDef, ElementwiseAdder adder,
                                                     bool onlyVectorsOf4d, IOutputSlot* slot0, IOutputSlot* slot1,
                                                     const std::string& layerName)
{
    // The order is fixed: ranks are matched first, since that may replace a slot, and the output
    // shape is then computed from the slots that will really be connected.
    const auto slots = BroadcastInputSlots(slot0, slot1, nodeDef, layerName, onlyVectorsOf4d);
    const TensorInfo outputInfo = BroadcastOutputInfo(*slots.first, *slots.second, nodeDef, layerName);
    // The adder is a member pointer that names the INetwork method for the wanted operation, so
    // the elementwise handlers can share this code and differ in one argument.
    IConnectableLayer* layer = (m_Network.get()->*adder)(layerName.c_str());
    slots.first->Connect(layer->GetInputSlot(0));
    slots.second->Connect(layer->GetInputSlot(1));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    return layer;
}

// The form for plain two-input nodes: it resolves the node's own inputs and names the layer after
// the node. Handlers that have altered a slot or use another name call the form above.
IConnectableLayer* TfParserImpl::AddElementwiseLayer(const tensorflow::NodeDef& nodeDef, ElementwiseAdder adder,
                                                     bool onlyVectorsOf4d)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    return AddElementwiseLayer(nodeDef, adder, onlyVectorsOf4d, &ResolveSlot(inputs[0]), &ResolveSlot(inputs[1]),
                               nodeDef.name());
}

ParsedTfOperationPtr TfParserImpl::ParseAdd(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    // Addition has no fixed order of operands, so the MatMul may stand on either side and both
    // positions are tried.
    for (size_t matMul = 0; matMul < 2; ++matMul)
    {
        const OutputOfParsedTfOperation& candidate = inputs[matMul];
        // The fusion needs the product to be the MatMul's output itself and the other operand to
        // be a float constant. The slot is not asked for here, as that would add the unfused
        // layer.
        if (candidate.m_Index == 0 && candidate.m_IndexedValue->GetNode().op() == "MatMul" &&
            AsConst<float>(inputs[1 - matMul]) != nullptr)
        {
            // The Add becomes the bias of a fully connected layer that carries the Add's name. The
            // MatMul operation stays deferred, so another consumer of the bare product still gets
            // a layer for it. A constant that does not fit as a bias is refused in the call.
            IConnectableLayer* layer =
                AddFullyConnectedLayer(candidate.m_IndexedValue->GetNode(), &nodeDef, nodeDef.name().c_str());
            return MakeSingleLayer(this, nodeDef, layer);
        }
    }
    return MakeSingleLayer(this, nodeDef, AddElementwiseLayer(nodeDef, &INetwork::AddAdditionLayer, false));
}

ParsedTfOperationPtr TfParserImpl::ParseBiasAdd(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    IOutputSlot* slot0 = &ResolveSlot(inputs[0]);
    IOutputSlot* slot1 = &ResolveSlot(inputs[1]);
    // A bias is one value per channel. Another rank would be placed by the general broadcasting
    // rules and not at the channel position.
    if (slot1->GetTensorInfo().GetNumDimensions() != 1)
    {
        throw ParseException(fmt::format("Unsupported bias for BiasAdd. It should be a 1D vector. Got {} dimensions "
                                         "for input {}. Node {} {}",
                                         slot1->GetTensorInfo().GetNumDimensions(), InputName(inputs[1]),
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    const std::string format = ReadMandatoryNodeStringAttribute(nodeDef, "data_format");
    const DataLayout layout = ParseDataLayout(format, "BiasAdd", nodeDef, CHECK_LOCATION());
    // Reshaped here, before the shared elementwise code, because that code places a vector at the
    // end and would be wrong for NCHW. Afterwards both ranks agree and it leaves the slots alone.
    slot1 = AddBroadcastReshapeLayer(slot0, slot1, layout == DataLayout::NHWC, nodeDef);
    return MakeSingleLayer(this, nodeDef,
                           AddElementwiseLayer(nodeDef, &INetwork::AddAdditionLayer, false, slot0, slot1,
                                               nodeDef.name()));
}

ParsedTfOperationPtr TfParserImpl::ParseSub(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    return MakeSingleLayer(this, nodeDef, AddElementwiseLayer(nodeDef, &INetwork::AddSubtractionLayer, false));
}

ParsedTfOperationPtr TfParserImpl::ParseRealDiv(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    return MakeSingleLayer(this, nodeDef, AddElementwiseLayer(nodeDef, &INetwork::AddDivisionLayer, false));
}

ParsedTfOperationPtr TfParserImpl::ParseMinimum(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    return MakeSingleLayer(this, nodeDef,
                           AddElementwiseLayer(nodeDef, &INetwork::AddMinimumLayer, true, &ResolveSlot(inputs[0]),
                                               &ResolveSlot(inputs[1]), "Minimum"));
}

// Called by the deferred Mul when its output is first asked for, not by ParseMul. By then its
// inputs have been parsed and a Mul among them already has its layer.
IConnectableLayer* TfParserImpl::AddMultiplicationLayer(const tensorflow::NodeDef& nodeDef)
{
    return AddElementwiseLayer(nodeDef, &INetwork::AddMultiplicationLayer, false);
}

void TfParserImpl::ResolveDeferredDataInputs(const tensorflow::NodeDef& nodeDef)
{
    // Every consumer of a MatMul or Mul that is itself one needs its layer sooner or later (a fusion takes
    // the operands, not the slot). Adding it now keeps the creation of deferred layers one level deep: a chain
    // of thousands of Muls would otherwise recurse through all of them when its end is asked for.
    for (const OutputOfConstNodeDef& input : GetTfInputNodes(nodeDef))
    {
        ParsedTfOperation* operation = FindParsedOperation(input.m_IndexedValue->name());
        // An input that was never parsed is not reported here; GetInputParsedTfOperationsChecked
        // does so when the layer is created.
        if (operation == nullptr)
        {
            continue;
        }
        const OutputOfParsedTfOperation resolved = operation->ResolveIdentityOperations(input.m_Index);
        if (dynamic_cast<ParsedMulTfOperation*>(resolved.m_IndexedValue) != nullptr ||
            dynamic_cast<ParsedMatMulTfOperation*>(resolved.m_IndexedValue) != nullptr)
        {
            // Called for its effect: the reference it returns is dropped, and what counts is that
            // the layer now exists.
            ResolveSlot(resolved);
        }
    }
}

ParsedTfOperationPtr TfParserImpl::ParseMul(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    // Must run before the new operation is returned, so that creating its layer later finds the
    // layers of its Mul and MatMul inputs in place.
    ResolveDeferredDataInputs(nodeDef);
    return std::make_unique<ParsedMulTfOperation>(this, nodeDef);
}

ParsedTfOperationPtr TfParserImpl::ParseComparison(const tensorflow::NodeDef& nodeDef, ComparisonOperation operation,
                                                   const char* label)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    // The label goes into the messages only; the layer takes the node's name.
    const auto slots = BroadcastInputSlots(&ResolveSlot(inputs[0]), &ResolveSlot(inputs[1]), nodeDef, label, true);
    TensorInfo outputInfo = BroadcastOutputInfo(*slots.first, *slots.second, nodeDef, label);
    // The operands' info supplies the shape, but a comparison yields truth values whatever the
    // operands hold.
    outputInfo.SetDataType(DataType::Boolean);
    IConnectableLayer* layer = m_Network->AddComparisonLayer(ComparisonDescriptor(operation), nodeDef.name().c_str());
    slots.first->Connect(layer->GetInputSlot(0));
    slots.second->Connect(layer->GetInputSlot(1));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseEqual(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    return ParseComparison(nodeDef, ComparisonOperation::Equal, "Equal");
}

ParsedTfOperationPtr TfParserImpl::ParseGreater(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    return ParseComparison(nodeDef, ComparisonOperation::Greater, "Greater");
}

ParsedTfOperationPtr TfParserImpl::ParseAddN(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const uint32_t numberOfInputs = ReadMandatoryNodeUint32Attribute(nodeDef, "N");
    // With 0 or 1 inputs the pairing below would produce no layer, and layers[0] would not exist.
    if (numberOfInputs < 2)
    {
        throw ParseException(fmt::format("AddN Node with name '{}' has less than two ({}) inputs {}", nodeDef.name(),
                                         numberOfInputs, CHECK_LOCATION().AsString()));
    }
    // Two inputs need a single addition under the node's own name, the same as a plain Add without
    // the fusion.
    if (numberOfInputs == 2)
    {
        return MakeSingleLayer(this, nodeDef, AddElementwiseLayer(nodeDef, &INetwork::AddAdditionLayer, false));
    }
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, numberOfInputs);
    // An odd input is left out of the pairing and joined by the very last addition.
    const bool oddCount = numberOfInputs % 2 == 1;
    unsigned int counter = 0;
    auto addLayer = [&](IOutputSlot& a, IOutputSlot& b, bool named) {
        // Exactly one addition gets the node's own name: the last one, whose output stands for the
        // node. The others are numbered. A node "s" with 5 inputs gives s_addN_1, s_addN_2,
        // s_addN_3 and s.
        const std::string name = named ? nodeDef.name() : nodeDef.name() + "_addN_" + std::to_string(++counter);
        if (named)
        {
            ++counter;
        }
        return AddElementwiseLayer(nodeDef, &INetwork::AddAdditionLayer, true, &a, &b, name);
    };

    // A balanced tree: pairs of inputs first, then pairs of those sums; an unpaired sum moves to the next pass.
    std::vector<IConnectableLayer*> layers;
    // The bound j + 1 leaves out the last input when the count is odd. With 3 inputs this makes
    // one layer and the loop below does not run.
    for (uint32_t j = 0; j + 1 < numberOfInputs; j += 2)
    {
        layers.push_back(addLayer(ResolveSlot(inputs[j]), ResolveSlot(inputs[j + 1]), false));
    }
    while (layers.size() > 1)
    {
        // Two sums left and no input waiting means that the next addition is the final one and
        // takes the node's name. With an odd count the final addition comes after the loop.
        const bool lastPass = layers.size() == 2 && !oddCount;
        std::vector<IConnectableLayer*> next;
        for (size_t p = 0; p + 1 < layers.size(); p += 2)
        {
            next.push_back(addLayer(layers[p]->GetOutputSlot(0), layers[p + 1]->GetOutputSlot(0), lastPass));
        }
        // For 6 inputs the first pass has 3 sums: two are added and the third is carried over, so
        // the next pass has exactly two.
        if (layers.size() % 2 == 1)
        {
            next.push_back(layers.back());
        }
        layers = next;
    }
    IConnectableLayer* result = layers[0];
    // For 5 inputs this adds input 4 to the sum of the other four.
    if (oddCount)
    {
        result = addLayer(ResolveSlot(inputs[numberOfInputs - 1]), result->GetOutputSlot(0), true);
    }
    return MakeSingleLayer(this, nodeDef, result);
}

// Tests whether max(mul, other) has the form max(a * x, x), with the constant at alphaLayerIndex
// of the Mul. The descriptor and the output slot are written only on success. No slot is asked for
// before that, so a failed test adds no layer.
bool TfParserImpl::IsSupportedLeakyReluPattern(const OutputOfParsedTfOperation& mulOutput, size_t alphaLayerIndex,
                                               const OutputOfParsedTfOperation& otherOp,
                                               IOutputSlot** outputOfLeakyRelu, ActivationDescriptor& desc)
{
    const tensorflow::NodeDef& mulNodeDef = mulOutput.m_IndexedValue->GetNode();
    if (mulNodeDef.op() != "Mul" || mulOutput.m_Index != 0)
    {
        return false;
    }
    // Reading the Mul's inputs from its node works although its layer has not been created, and it
    // does not cause it to be.
    const std::vector<OutputOfParsedTfOperation> mulInputs = GetInputParsedTfOperationsChecked(mulNodeDef, 2);
    const OutputOfParsedTfOperation& x = mulInputs[1 - alphaLayerIndex];
    // The same output of the same operation (identities resolved), not just a node of the same name.
    if (x.m_IndexedValue != otherOp.m_IndexedValue || x.m_Index != otherOp.m_Index)
    {
        return false;
    }
    const ParsedConstTfOperation<float>* alpha = AsConst<float>(mulInputs[alphaLayerIndex]);
    // max(a * x, x) is a leaky rectifier only for a <= 1; above it is a * x for x > 0.
    if (alpha == nullptr || alpha->GetValues().size() != 1 || !(alpha->GetValues()[0] <= 1.0f))
    {
        // placeholder
        return false;
    }
    desc.m_ActivationFunction = ActivationFunction::LeakyReLu;
    desc.m_A = alpha->GetValues()[0];
    desc.m_B = 0;
    *outputOfLeakyRelu = &ResolveSlot(otherOp);
    return true;
}

ParsedTfOperationPtr TfParserImpl::ParseMaximum(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    // Four arrangements are tried: the Mul on either side of the Maximum, and the constant on
    // either side of the Mul. The first match wins.
    for (size_t mul = 0; mul < 2; ++mul)
    {
        for (size_t alphaIndex = 0; alphaIndex < 2; ++alphaIndex)
        {
            IOutputSlot* slot = nullptr;
            ActivationDescriptor desc;
            if (IsSupportedLeakyReluPattern(inputs[mul], alphaIndex, inputs[1 - mul], &slot, desc))
            {
                IConnectableLayer* layer = m_Network->AddActivationLayer(desc, nodeDef.name().c_str());
                slot->Connect(layer->GetInputSlot(0));
                // The activation works element by element on x, so its output has the info of x.
                // The Mul gets no layer unless something else consumes it.
                layer->GetOutputSlot(0).SetTensorInfo(slot->GetTensorInfo());
                return MakeSingleLayer(this, nodeDef, layer);
            }
        }
    }
    // No pattern matched, so the operands are used as they are; resolving them now adds the Mul's
    // layer if one of them is a Mul.
    return MakeSingleLayer(this, nodeDef, AddElementwiseLayer(nodeDef, &INetwork::AddMaximumLayer, false));
}

ParsedTfOperationPtr TfParserImpl::ParseMatMul(const tensorflow::NodeDef& nodeDef,
                                               const tensorflow::GraphDef& graphDef)
{
    // Same duty as in ParseMul: a data input that is itself a deferred product gets its layer now.
    ResolveDeferredDataInputs(nodeDef);
    return std::make_unique<ParsedMatMulTfOperation>(this, nodeDef);
}

// Serves both the bare MatMul, with a null addNodeDef, and the fused pair, where the layer takes
// the place of the Add. All checks come before the layer is added, so a refused node leaves no
// half-connected layer behind.
IConnectableLayer* TfParserImpl::AddFullyConnectedLayer(const tensorflow::NodeDef& matMulNodeDef,
                                                        const tensorflow::NodeDef* addNodeDef, const char* layerName)
{
    const ParsedConstTfOperation<float>* biasConst = nullptr;
    if (addNodeDef != nullptr)
    {
        const std::vector<OutputOfParsedTfOperation> addInputs = GetInputParsedTfOperationsChecked(*addNodeDef, 2);
        // The constant may stand on either side of the Add; if both operands are float constants,
        // the first is taken.
        biasConst = AsConst<float>(addInputs[0]) != nullptr ? AsConst<float>(addInputs[0])
                                                            : AsConst<float>(addInputs[1]);
        if (biasConst == nullptr)
        {
            throw ParseException(fmt::format("Norvi only supports fully connected layers with constant bias. Inputs "
                                             "{} and {}. AddNode {}. MatMulNode {} {}",
                                             InputName(addInputs[0]), InputName(addInputs[1]), addNodeDef->name(),
                                             matMulNodeDef.name(), CHECK_LOCATION().AsString()));
        }
    }

    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(matMulNodeDef, 2);
    // Weights are read as values and given to the layer directly, so they never become a constant
    // layer through this path.
    const ParsedConstTfOperation<float>* weightsConst = AsConst<float>(inputs[1]);
    if (weightsConst == nullptr)
    {
        throw ParseException(fmt::format("Norvi only supports fully connected layers with constant weights. Inputs "
                                         "{} and {}. MatMulNode {} {}",
                                         InputName(inputs[0]), InputName(inputs[1]), matMulNodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    if (AsConst<float>(inputs[0]) != nullptr || AsConst<int32_t>(inputs[0]) != nullptr ||
        ReadOptionalNodeBoolAttribute(matMulNodeDef, "transpose_a", false))
    {
        throw ParseException(fmt::format("Norvi only supports MatMul of a variable first input, not transposed, "
                                         "by constant weights. MatMulNode {} {}",
                                         matMulNodeDef.name(), CHECK_LOCATION().AsString()));
    }
    // Without transpose_b the weights are [inputs, units], with it [units, inputs]. Weights of [4,
    // 10] take data of [8, 4] and give [8, 10].
    const bool transposeB = ReadOptionalNodeBoolAttribute(matMulNodeDef, "transpose_b", false);
    const TensorInfo& weightsInfo = weightsConst->GetTensorInfo();
    CheckRank(weightsInfo, 2, "weights", matMulNodeDef, CHECK_LOCATION());
    const unsigned int numInputs = weightsInfo.GetShape()[transposeB ? 1 : 0];
    const unsigned int numUnits = weightsInfo.GetShape()[transposeB ? 0 : 1];

    IOutputSlot& dataSlot = ResolveSlot(inputs[0]);
    const TensorInfo& dataInfo = dataSlot.GetTensorInfo();
    CheckRank(dataInfo, 2, "data input", matMulNodeDef, CHECK_LOCATION());
    // The columns of the data meet the input dimension of the weights. This rules out operands
    // that cannot be multiplied before a layer is made from them.
    if (dataInfo.GetShape()[1] != numInputs)
    {
        throw ParseException(fmt::format("MatMulNode {}: the data input has {} columns, the weights {} rows {}",
                                         matMulNodeDef.name(), dataInfo.GetShape()[1], numInputs,
                                         CHECK_LOCATION().AsString()));
    }

    FullyConnectedDescriptor desc;
    desc.m_BiasEnabled = addNodeDef != nullptr;
    // The values are passed in the order the graph stores them; the flag tells the layer how to
    // read them, so nothing is copied into a transposed form.
    desc.m_TransposeWeightMatrix = transposeB;
    desc.m_ConstantWeights = true;
    // These vectors hold the elements that the tensors refer to. They are declared at function
    // level so that they live past the call that adds the layer, also for the bias, which is
    // filled in an inner block.
    std::vector<float> weightsData;
    const ConstTensor weights = weightsConst->GetConstTensor(weightsData);
    std::vector<float> biasData;
    Optional<ConstTensor> bias;
    if (biasConst != nullptr)
    {
        const TensorInfo& biasInfo = biasConst->GetTensorInfo();
        // One bias value per unit, in one dimension. The graph may hold an Add that is valid by
        // broadcasting, such as a single value for 10 units, and that is refused here.
        if (biasInfo.GetNumDimensions() != 1 || biasInfo.GetShape()[0] != numUnits)
        {
            throw ParseException(fmt::format("Shape of matmul weights and bias do not match. AddNode {}. MatMulNode "
                                             "{} {}",
                                             addNodeDef->name(), matMulNodeDef.name(), CHECK_LOCATION().AsString()));
        }
        bias = biasConst->GetConstTensor(biasData);
    }
    IConnectableLayer* layer = m_Network->AddFullyConnectedLayer(desc, weights, bias, layerName);
    dataSlot.Connect(layer->GetInputSlot(0));
    // One row per row of the data and one column per unit.
    layer->GetOutputSlot(0).SetTensorInfo(TensorInfo({dataInfo.GetShape()[0], numUnits}, DataType::Float32));
    return layer;
}

// ---------------------------------------------------------------------------------------------------------------
// Convolution, pooling and normalization.

template <typename Descriptor>
IConnectableLayer* TfParserImpl::AddConvolution(const tensorflow::NodeDef& nodeDef, bool depthwise)
{
    const char* label = depthwise ? "DepthwiseConv2dNative" : "Conv2D";
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    // A copy, so later work on the network cannot change it under the calculations below.
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    const ParsedConstTfOperation<float>* filter = AsConst<float>(inputs[1]);
    // The layer takes its weights as values when it is added, so a filter that another node
    // computes cannot be used.
    if (filter == nullptr)
    {
        throw ParseException(depthwise ? fmt::format("Norvi only supports Depthwise Convolution layer with constant "
                                                     "weights. Non const input found {} for node {} {}",
                                                     InputName(inputs[1]), nodeDef.name(),
                                                     CHECK_LOCATION().AsString())
                                       : fmt::format("Norvi only supports Convolution layers with constant weights "
                                                     "for {}, input {} {}",
                                                     nodeDef.name(), InputName(inputs[1]),
                                                     CHECK_LOCATION().AsString()));
    }
    const std::string padding = ReadMandatoryNodeStringAttribute(nodeDef, "padding");
    const std::string format = ReadMandatoryNodeStringAttribute(nodeDef, "data_format");
    const std::vector<uint32_t> strides = ReadMandatoryNodeUint32ListAttribute(nodeDef, "strides");

    Descriptor desc;
    desc.m_DataLayout = ParseDataLayout(format, label, nodeDef, CHECK_LOCATION());
    // Translates the layout into positions, so the code below asks for height and width and need
    // not distinguish NHWC from NCHW.
    const norviUtils::DataLayoutIndexed layout(desc.m_DataLayout);
    // std::tie assigns the pair to two fields at once. ReadSpatialPair returns height first, which
    // corresponds to Y.
    std::tie(desc.m_StrideY, desc.m_StrideX) = ReadSpatialPair(strides, "strides", layout, nodeDef);
    const std::vector<uint32_t> dilations = ReadOptionalNodeUint32ListAttribute(nodeDef, "dilations");
    // If the attribute is absent the descriptor keeps the dilation it was constructed with.
    if (!dilations.empty())
    {
        std::tie(desc.m_DilationY, desc.m_DilationX) = ReadSpatialPair(dilations, "dilations", layout, nodeDef);
    }
    // Both ranks are confirmed before a shape is indexed. The permutations below have four entries
    // and need a filter of four dimensions.
    CheckRank(inputInfo, 4, "input", nodeDef, CHECK_LOCATION());
    CheckRank(filter->GetTensorInfo(), 4, "filter", nodeDef, CHECK_LOCATION());
    const uint32_t inputHeight = inputInfo.GetShape()[layout.GetHeightIndex()];
    const uint32_t inputWidth = inputInfo.GetShape()[layout.GetWidthIndex()];

    // [H, W, I, O] (depthwise [H, W, I, M]) to [O, H, W, I] for NHWC and [O, I, H, W] for NCHW (depthwise
    // [M, H, W, I] for both).
    const PermutationVector permutation = depthwise || desc.m_DataLayout == DataLayout::NHWC
                                              ? PermutationVector({1, 2, 3, 0})
                                              : PermutationVector({2, 3, 1, 0});
    // A permutation entry says where a source dimension goes. With {1, 2, 3, 0} a filter [3, 3,
    // 16, 32] becomes [32, 3, 3, 16]; with {2, 3, 1, 0} it becomes [32, 16, 3, 3].
    const TensorInfo weightInfo = norviUtils::Permuted(filter->GetTensorInfo(), permutation);
    // Sized before the permutation, which writes through a raw pointer and does not grow the
    // vector.
    std::vector<float> weightData(filter->GetValues().size(), 0.0f);
    norviUtils::Permute(weightInfo.GetShape(), permutation, filter->GetStorage(), weightData.data(), sizeof(float));
    const TensorShape& weightShape = weightInfo.GetShape();
    // Depthwise weights have the height at position 1 and the width at 2 in both layouts. Ordinary
    // weights follow the data layout, since their permutation was chosen by it.
    const uint32_t weightHeight = weightShape[depthwise ? 1 : layout.GetHeightIndex()];
    const uint32_t weightWidth = weightShape[depthwise ? 2 : layout.GetWidthIndex()];

    const bool samePadding = IsSamePadding(padding, nodeDef, CHECK_LOCATION());
    // Height 224 with filter 3, stride 2 and SAME needs 111 * 2 + 3 = 225 cells, so the top gets 0
    // and the bottom 1. The next step depends on these fields being set.
    CalcPadding(inputHeight, weightHeight, desc.m_StrideY, desc.m_DilationY, desc.m_PadTop, desc.m_PadBottom,
                samePadding);
    CalcPadding(inputWidth, weightWidth, desc.m_StrideX, desc.m_DilationX, desc.m_PadLeft, desc.m_PadRight,
                samePadding);
    // Continues the example: (225 - 3) / 2 + 1 = 112. With VALID padding the same input gives (224
    // - 3) / 2 + 1 = 111.
    const uint32_t outputHeight = WindowOutputSize(inputHeight, desc.m_PadTop, desc.m_PadBottom,
                                                   DilatedSize(weightHeight, desc.m_DilationY), desc.m_StrideY,
                                                   nodeDef);
    const uint32_t outputWidth = WindowOutputSize(inputWidth, desc.m_PadLeft, desc.m_PadRight,
                                                  DilatedSize(weightWidth, desc.m_DilationX), desc.m_StrideX,
                                                  nodeDef);
    uint64_t channels = weightShape[0];
    if (depthwise && !CheckedMul(channels, weightShape[3], channels))
    {
        channels = UINT64_MAX;
    }
    // A dimension is stored in 32 bits, and the cast below would cut a larger product to a wrong
    // but plausible number.
    if (channels > UINT32_MAX)
    {
        throw ParseException(fmt::format("Node {} has too many output channels {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const unsigned int batches = inputInfo.GetShape()[0];
    const unsigned int outChannels = static_cast<unsigned int>(channels);
    const TensorInfo outputInfo =
        desc.m_DataLayout == DataLayout::NHWC
            ? TensorInfo({batches, outputHeight, outputWidth, outChannels}, DataType::Float32)
            : TensorInfo({batches, outChannels, outputHeight, outputWidth}, DataType::Float32);

    // Refers to weightData, which stays alive until the function returns and so covers the call
    // that adds the layer.
    const ConstTensor weights(weightInfo, weightData);
    IConnectableLayer* layer = nullptr;
    // Decided at compile time, because each network method accepts its own descriptor type and the
    // other branch would not compile. Neither passes a bias: in the graph it is a separate BiasAdd
    // node.
    if constexpr (std::is_same<Descriptor, DepthwiseConvolution2dDescriptor>::value)
    {
        layer = m_Network->AddDepthwiseConvolution2dLayer(desc, weights, EmptyOptional(), nodeDef.name().c_str());
    }
    else
    {
        layer = m_Network->AddConvolution2dLayer(desc, weights, EmptyOptional(), nodeDef.name().c_str());
    }
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    inputSlot.Connect(layer->GetInputSlot(0));
    return layer;
}

ParsedTfOperationPtr TfParserImpl::ParseConv2D(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    return MakeSingleLayer(this, nodeDef, AddConvolution<Convolution2dDescriptor>(nodeDef, false));
}

ParsedTfOperationPtr TfParserImpl::ParseDepthwiseConv2D(const tensorflow::NodeDef& nodeDef,
                                                        const tensorflow::GraphDef& graphDef)
{
    return MakeSingleLayer(this, nodeDef, AddConvolution<DepthwiseConvolution2dDescriptor>(nodeDef, true));
}

ParsedTfOperationPtr TfParserImpl::ParsePooling2d(const tensorflow::NodeDef& nodeDef,
                                                  const tensorflow::GraphDef& graphDef, PoolingAlgorithm pooltype)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    const std::string padding = ReadMandatoryNodeStringAttribute(nodeDef, "padding");
    const std::string format = ReadMandatoryNodeStringAttribute(nodeDef, "data_format");
    const std::vector<uint32_t> strides = ReadMandatoryNodeUint32ListAttribute(nodeDef, "strides");
    const std::vector<uint32_t> ksize = ReadMandatoryNodeUint32ListAttribute(nodeDef, "ksize");

    Pooling2dDescriptor desc;
    desc.m_PoolType = pooltype;
    // The padding already accounts for rounding up, so the window count has to round down to agree
    // with WindowOutputSize.
    desc.m_OutputShapeRounding = OutputShapeRounding::Floor;
    // TensorFlow's average pooling divides by the number of real cells under the window and does
    // not count the padded ones.
    desc.m_PaddingMethod = PaddingMethod::Exclude;
    desc.m_DataLayout = ParseDataLayout(format, "Pooling2D", nodeDef, CHECK_LOCATION());
    const norviUtils::DataLayoutIndexed layout(desc.m_DataLayout);
    std::tie(desc.m_StrideY, desc.m_StrideX) = ReadSpatialPair(strides, "strides", layout, nodeDef);
    // The window size is listed per dimension just like the strides, so it goes through the same
    // reader and must be at least 1 on both axes.
    std::tie(desc.m_PoolHeight, desc.m_PoolWidth) = ReadSpatialPair(ksize, "ksize", layout, nodeDef);
    CheckRank(inputInfo, 4, "input", nodeDef, CHECK_LOCATION());
    const uint32_t inputHeight = inputInfo.GetShape()[layout.GetHeightIndex()];
    const uint32_t inputWidth = inputInfo.GetShape()[layout.GetWidthIndex()];

    const bool samePadding = IsSamePadding(padding, nodeDef, CHECK_LOCATION());
    // The dilation is 1 because pooling windows are dense. Input 5 with window 2 and stride 2
    // gives 3 outputs, which need 2 * 2 + 2 = 6 cells, so one is added at the end.
    CalcPadding(inputHeight, desc.m_PoolHeight, desc.m_StrideY, 1, desc.m_PadTop, desc.m_PadBottom, samePadding);
    CalcPadding(inputWidth, desc.m_PoolWidth, desc.m_StrideX, 1, desc.m_PadLeft, desc.m_PadRight, samePadding);
    // SAME gives ceil(input / stride), VALID ceil((input - window + 1) / stride): the window run over the
    // padded input, rounding down.
    const uint32_t outputHeight = WindowOutputSize(inputHeight, desc.m_PadTop, desc.m_PadBottom, desc.m_PoolHeight,
                                                   desc.m_StrideY, nodeDef);
    const uint32_t outputWidth = WindowOutputSize(inputWidth, desc.m_PadLeft, desc.m_PadRight, desc.m_PoolWidth,
                                                  desc.m_StrideX, nodeDef);
    const TensorShape& in = inputInfo.GetShape();
    // Pooling leaves batches and channels as they are; only the positions of height and width
    // depend on the layout.
    const TensorInfo outputInfo = desc.m_DataLayout == DataLayout::NHWC
                                      ? TensorInfo({in[0], outputHeight, outputWidth, in[3]}, DataType::Float32)
                                      : TensorInfo({in[0], in[1], outputHeight, outputWidth}, DataType::Float32);

    IConnectableLayer* layer = m_Network->AddPooling2dLayer(desc, nodeDef.name().c_str());
    if (layer == nullptr)
    {
        throw ParseException(fmt::format("Failed to add pooling2d layer for {} {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    inputSlot.Connect(layer->GetInputSlot(0));
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseMaxPool(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    return ParsePooling2d(nodeDef, graphDef, PoolingAlgorithm::Max);
}

ParsedTfOperationPtr TfParserImpl::ParseAvgPool(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    return ParsePooling2d(nodeDef, graphDef, PoolingAlgorithm::Average);
}

ParsedTfOperationPtr TfParserImpl::ParseFusedBatchNorm(const tensorflow::NodeDef& nodeDef,
                                                       const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 5);
    // The names follow inputs 1 to 4, since input 0 is the data. The arrays constants, data and
    // tensors below use the same order.
    const char* const names[] = {"scale", "offset", "mean", "variance"};
    const ParsedConstTfOperation<float>* constants[4] = {};
    for (size_t i = 0; i < 4; ++i)
    {
        constants[i] = AsConst<float>(inputs[i + 1]);
        // Checked for all four before the layer is added; the layer takes them as values.
        if (constants[i] == nullptr)
        {
            throw ParseException(fmt::format("Norvi only supports FusedBatchNormalization layers with constant {}. "
                                             "Input {}. Node {} {}",
                                             names[i], InputName(inputs[i + 1]), nodeDef.name(),
                                             CHECK_LOCATION().AsString()));
        }
    }
    // Optional here, unlike in the convolution and pooling handlers: a node without the attribute
    // is taken as NHWC.
    const std::string format = ReadOptionalNodeStringAttribute(nodeDef, "data_format", "NHWC");
    BatchNormalizationDescriptor desc;
    desc.m_DataLayout = ParseDataLayout(format, "FusedBatchNorm", nodeDef, CHECK_LOCATION());
    desc.m_Eps = ReadMandatoryNodeFloatAttribute(nodeDef, "epsilon");

    // One vector per tensor, all declared before the tensors, because each tensor refers to the
    // elements of its own vector until the layer has been added.
    std::vector<float> data[4];
    ConstTensor tensors[4];
    for (size_t i = 0; i < 4; ++i)
    {
        tensors[i] = constants[i]->GetConstTensor(data[i]);
    }
    // The layer wants mean, variance, offset and scale, while the node lists scale, offset, mean
    // and variance; hence the indexes 2, 3, 1 and 0. Swapping two would still compile and run.
    IConnectableLayer* layer = m_Network->AddBatchNormalizationLayer(desc, tensors[2], tensors[3], tensors[1],
                                                                     tensors[0], nodeDef.name().c_str());
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    // Normalization changes values but not the shape. Only output 0 is modelled, so a consumer of
    // another output of the node is refused by the slot check.
    layer->GetOutputSlot(0).SetTensorInfo(inputSlot.GetTensorInfo());
    inputSlot.Connect(layer->GetInputSlot(0));
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseLrn(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    NormalizationDescriptor desc;
    desc.m_ChannelType = NormalizationAlgorithmChannel::Across;
    desc.m_MethodType = NormalizationAlgorithmMethod::LocalBrightness;
    desc.m_Alpha = ReadMandatoryNodeFloatAttribute(nodeDef, "alpha");
    desc.m_Beta = ReadMandatoryNodeFloatAttribute(nodeDef, "beta");
    desc.m_K = ReadMandatoryNodeFloatAttribute(nodeDef, "bias");
    const uint32_t depthRadius = ReadMandatoryNodeUint32Attribute(nodeDef, "depth_radius");
    // Keeps 2 * radius + 1 within 32 bits: the largest radius accepted is 2147483647, which gives
    // 4294967295. A negative radius has been read as a large unsigned number and is refused here
    // as well.
    if (depthRadius > (UINT32_MAX - 1) / 2)
    {
        throw ParseException(fmt::format("Attribute depth_radius of node {} is too large: {} {}", nodeDef.name(),
                                         depthRadius, CHECK_LOCATION().AsString()));
    }
    // The radius counts neighbours on one side and the layer wants the full window: a radius of 2
    // gives 5 channels.
    desc.m_NormSize = depthRadius * 2 + 1;
    desc.m_DataLayout = DataLayout::NHWC;
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    IConnectableLayer* layer = m_Network->AddNormalizationLayer(desc, nodeDef.name().c_str());
    inputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(inputSlot.GetTensorInfo());
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseResizeBilinear(const tensorflow::NodeDef& nodeDef,
                                                       const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    // The output shape depends on these values, so they have to be known while the network is
    // built.
    const ParsedConstTfOperation<int32_t>* size = AsConst<int32_t>(inputs[1]);
    if (size == nullptr)
    {
        throw ParseException(fmt::format("Norvi only supports ResizeBilinear layers with constant sizes. Input {}. "
                                         "Node {} {}",
                                         InputName(inputs[1]), nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    if (ReadOptionalNodeBoolAttribute(nodeDef, "align_corners", false))
    {
        throw ParseException(fmt::format("Norvi only supports ResizeBilinear layers with align_corners set to false. "
                                         "Node {} {}",
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    // The count of 2 is what permits the reads of sizes[0] and sizes[1], height first.
    const std::vector<int32_t> sizes = ReadIntValues(*size, 2, "size", nodeDef);
    // Tested while the values are still signed; the casts below would turn a negative size into a
    // huge one.
    if (sizes[0] <= 0 || sizes[1] <= 0)
    {
        throw ParseException(fmt::format("The size of node {} must be positive, not [{}, {}] {}", nodeDef.name(),
                                         sizes[0], sizes[1], CHECK_LOCATION().AsString()));
    }
    ResizeDescriptor desc;
    desc.m_TargetHeight = static_cast<uint32_t>(sizes[0]);
    desc.m_TargetWidth = static_cast<uint32_t>(sizes[1]);
    desc.m_Method = ResizeMethod::Bilinear;
    desc.m_DataLayout = DataLayout::NHWC;
    desc.m_AlignCorners = false;
    desc.m_HalfPixelCenters = false;
    IConnectableLayer* layer = m_Network->AddResizeLayer(desc, nodeDef.name().c_str());
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo& inputInfo = inputSlot.GetTensorInfo();
    CheckRank(inputInfo, 4, "input", nodeDef, CHECK_LOCATION());
    const TensorShape& in = inputInfo.GetShape();
    // Height and width are replaced at positions 1 and 2, in line with the NHWC layout set above;
    // batches and channels come from the input.
    layer->GetOutputSlot(0).SetTensorInfo(
        TensorInfo({in[0], desc.m_TargetHeight, desc.m_TargetWidth, in[3]}, DataType::Float32));
    inputSlot.Connect(layer->GetInputSlot(0));
    return MakeSingleLayer(this, nodeDef, layer);
}

// ---------------------------------------------------------------------------------------------------------------
// Shape operations.

const ParsedConstTfOperation<int32_t>& TfParserImpl::IntConstInput(const OutputOfParsedTfOperation& input,
                                                                    const std::string& message)
{
    // The common way for handlers to demand an int32 constant. The caller supplies the finished
    // message, because only it knows the operator and the role of the input. The reference is good
    // until Cleanup.
    const ParsedConstTfOperation<int32_t>* constant = AsConst<int32_t>(input);
    if (constant == nullptr)
    {
        throw ParseException(message);
    }
    return *constant;
}

// Shared by the handlers that change the shape and not the elements. The caller must have made
// sure that outputInfo has as many elements as the input.
ParsedTfOperationPtr TfParserImpl::AddReshape(const tensorflow::NodeDef& nodeDef, IOutputSlot& inputSlot,
                                              const TensorInfo& outputInfo)
{
    IConnectableLayer* layer = m_Network->AddReshapeLayer(ReshapeDescriptor(outputInfo.GetShape()),
                                                          nodeDef.name().c_str());
    inputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseReshape(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    const auto& shapeConst = IntConstInput(
        inputs[1], fmt::format("Norvi only supports Reshape layers with constant shapes. Input {} Node {} {}",
                               InputName(inputs[1]), nodeDef.name(), CHECK_LOCATION().AsString()));
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    const std::vector<int32_t> values = shapeConst.GetValues();
    // Bounds the number of dimensions before they are collected into a TensorShape.
    if (values.size() > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Reshape node {} asks for {} dimensions; at most {} are supported {}",
                                         nodeDef.name(), values.size(), MaxTensorDimensions,
                                         CHECK_LOCATION().AsString()));
    }
    // PrepareReshape: at most one -1, standing for what the other sizes leave of the element count, which the
    // reshape keeps.
    const uint64_t inputElements = inputInfo.GetShape().GetNumElements64();
    std::vector<unsigned int> dims;
    uint64_t known = 1;
    int stretchIndex = -1;
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (values[i] == -1)
        {
            if (stretchIndex >= 0)
            {
                throw ParseException(fmt::format("At most one component of shape can be -1 {}",
                                                 CHECK_LOCATION().AsString()));
            }
            // Remembers the place and puts 1 there for now, so that the later sizes keep their
            // positions. The -1 takes no part in the product of known sizes.
            stretchIndex = static_cast<int>(i);
            dims.push_back(1);
            continue;
        }
        if (values[i] < 0)
        {
            throw ParseException(fmt::format("Reshape node {}: the size {} is neither -1 nor a size {}",
                                             nodeDef.name(), values[i], CHECK_LOCATION().AsString()));
        }
        dims.push_back(static_cast<unsigned int>(values[i]));
        known *= static_cast<uint64_t>(values[i]); // at most 5 factors below 2^31: no overflow
    }
    if (stretchIndex >= 0)
    {
        // A zero among the other sizes would divide by zero and leaves the missing one
        // undetermined. A remainder means that no whole size fits, and the quotient must fit a
        // 32-bit dimension.
        if (known == 0 || inputElements % known != 0 || inputElements / known > UINT32_MAX)
        {
            throw ParseException(fmt::format("Reshape node {}: the other sizes ({} elements) do not divide the {} "
                                             "elements of the input {}",
                                             nodeDef.name(), known, inputElements, CHECK_LOCATION().AsString()));
        }
        // An input of [2, 3, 4] has 24 elements; for the target [6, -1] the known part is 6, so
        // the open size becomes 4.
        dims[static_cast<size_t>(stretchIndex)] = static_cast<unsigned int>(inputElements / known);
        known = inputElements;
    }
    // Applies to targets without -1, since known was set equal to the input count otherwise. A
    // reshape that would gain or lose elements stops here.
    if (known != inputElements)
    {
        throw ParseException(fmt::format("Reshape node {}: the target shape has {} elements, the input {} {}",
                                         nodeDef.name(), known, inputElements, CHECK_LOCATION().AsString()));
    }
    return AddReshape(nodeDef, inputSlot, WithShape(inputInfo, dims));
}

ParsedTfOperationPtr TfParserImpl::ParseSqueeze(const tensorflow::NodeDef& nodeDef,
                                                const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    TensorInfo inputInfo = inputSlot.GetTensorInfo();

    // OutputShapeOfSqueeze
    const tensorflow::DataType type = ReadMandatoryNodeTypeAttribute(nodeDef, "T");
    if (type != tensorflow::DT_FLOAT && type != tensorflow::DT_INT32)
    {
        throw ParseException(fmt::format("Unsupported DataType {} for Squeeze operation {} {}", DataTypeName(type),
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    const unsigned int rank = inputInfo.GetNumDimensions();
    // The default list below has entries for four dimensions at most, so this test must come
    // first.
    if (rank > 4)
    {
        throw ParseException(fmt::format("Unsupported number of dimensions: {} for input shape for Squeeze {} {}",
                                         rank, nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    std::vector<uint32_t> squeezeDims = ReadOptionalNodeUint32ListAttribute(nodeDef, "squeeze_dims");
    // No list means that every dimension is a candidate. The loop below then removes those of size
    // 1.
    if (squeezeDims.empty())
    {
        squeezeDims.assign(DimensionSequence.begin(), DimensionSequence.begin() + rank);
    }
    std::vector<unsigned int> dims;
    // A dimension goes if it is listed and has size 1. [1, 1, 5, 1] with the list {0} becomes [1,
    // 5, 1], and with no list [5]. A listed dimension of another size is kept, so the element
    // count never changes.
    for (unsigned int i = 0; i < rank; ++i)
    {
        const bool listed = std::find(squeezeDims.begin(), squeezeDims.end(), i) != squeezeDims.end();
        if (!listed || inputInfo.GetShape()[i] != 1)
        {
            dims.push_back(inputInfo.GetShape()[i]);
        }
    }
    TensorInfo outputInfo = WithShape(inputInfo, dims);
    // The element type follows the node's "T" attribute rather than the type of the incoming slot.
    outputInfo.SetDataType(ConvertTfTensorDataType(type, nodeDef));
    return AddReshape(nodeDef, inputSlot, outputInfo);
}

ParsedTfOperationPtr TfParserImpl::ParseExpandDims(const tensorflow::NodeDef& nodeDef,
                                                   const tensorflow::GraphDef& graphDef)
{
    int32_t axis = 0;
    std::vector<OutputOfParsedTfOperation> inputs;
    // The axis comes from an attribute when there is one data input and from a constant second
    // input otherwise. Both paths leave inputs and axis set for the common part.
    if (GetTfInputNodes(nodeDef).size() == 1)
    {
        inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
        axis = ReadMandatoryNodeInt32Attribute(nodeDef, "Tdim");
    }
    else
    {
        inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
        const TensorInfo axisInfo = ResolveSlot(inputs[1]).GetTensorInfo();
        const std::string names = fmt::format("Input {} Node {} {}", InputName(inputs[1]), nodeDef.name(),
                                              CHECK_LOCATION().AsString());
        if (axisInfo.GetDataType() != DataType::Signed32)
        {
            throw ParseException("The axis parameter of ExpandDims operation given as second input is not of type "
                                 "int32. " + names);
        }
        const auto& axisConst = IntConstInput(
            inputs[1], "Norvi only supports ExpandDims layers with constant axis/dim parameter. " + names);
        // One value is required before element 0 is read as the axis.
        if (axisConst.GetValues().size() != 1)
        {
            throw ParseException("The axis parameter of ExpandDims operation given as second input is not allowed to "
                                 "hold more than one value. " + names);
        }
        axis = axisConst.GetValues()[0];
    }
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();

    // OutputShapeOfExpandDims
    const int rank = static_cast<int>(inputInfo.GetNumDimensions());
    if (rank > 4)
    {
        throw ParseException(fmt::format("Unsupported number of dimensions: {} for input shape for ExpandDims {} {}",
                                         rank, nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    // The output has rank + 1 positions for the new dimension, counted from either end. For rank 3
    // the axis may be -4 to 3. The test also keeps the iterator below in range.
    if (axis < -rank - 1 || axis > rank)
    {
        throw InvalidArgumentException(fmt::format("Cannot expand dimension {} in input tensor with {} dimension {}",
                                                   axis, rank, CHECK_LOCATION().AsString()));
    }
    std::vector<unsigned int> dims = inputInfo.GetShape().AsVector();
    // A negative axis counts from the end of the output and not of the input: rank 3 with axis -1
    // gives position 3, after the last dimension, and -4 gives position 0.
    dims.insert(dims.begin() + (axis >= 0 ? axis : rank + 1 + axis), 1u);
    // An input of rank 4 passes the first test but would end up with five dimensions.
    if (dims.size() > 4)
    {
        throw ParseException(fmt::format("Unsupported number of dimensions: {} for output shape for ExpandDims {} {}",
                                         dims.size(), nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    return AddReshape(nodeDef, inputSlot, WithShape(inputInfo, dims));
}

ParsedTfOperationPtr TfParserImpl::ParsePad(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    const auto& paddings = IntConstInput(
        inputs[1], fmt::format("Norvi only supports Pad with constant padding. Input {}. Node {} {}",
                               InputName(inputs[1]), nodeDef.name(), CHECK_LOCATION().AsString()));

    // CheckPaddingTensor
    const TensorShape& paddingShape = paddings.GetTensorInfo().GetShape();
    const unsigned int rank = inputInfo.GetNumDimensions();
    // The padding constant must be [rank, 2]. The three shape tests together guarantee 2 * rank
    // values, which the loop below indexes without further checks.
    if (paddingShape.GetNumDimensions() != 2)
    {
        throw ParseException(fmt::format("Expected the padding tensor of Node {} to have 2 dimensions, not {} {}.",
                                         nodeDef.name(), paddingShape.GetNumDimensions(),
                                         CHECK_LOCATION().AsString()));
    }
    if (paddingShape[0] != rank)
    {
        throw ParseException(fmt::format("Expected the padding tensor to be of rank {} not {} on Node {} {}.", rank,
                                         paddingShape[0], nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    if (paddingShape[1] != 2)
    {
        throw ParseException(fmt::format("Expected the padding tensor to be of dimensions [{}, 2] not [{}, {}] on "
                                         "Node {} {}.",
                                         paddingShape[0], paddingShape[0], paddingShape[1], nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const std::vector<int32_t>& values = paddings.GetValues();
    PadDescriptor desc;
    std::vector<unsigned int> dims;
    // Row i holds the amounts before and after dimension i, stored one after the other at 2 * i
    // and 2 * i + 1.
    for (unsigned int i = 0; i < rank; ++i)
    {
        for (unsigned int column = 0; column < 2; ++column)
        {
            // Both amounts are tested before they are added, since a negative one would wrap when
            // it is converted to unsigned.
            if (values[2 * i + column] < 0)
            {
                throw ParseException(fmt::format("Negative amount {} specified at [{}, {}] of padding tensor on Node "
                                                 "{} {}.",
                                                 values[2 * i + column], i, column, nodeDef.name(),
                                                 CHECK_LOCATION().AsString()));
            }
        }
        // The sum is formed in 64 bits and compared before it is narrowed. A dimension of 5 with
        // amounts 1 and 2 becomes 8.
        const uint64_t size = static_cast<uint64_t>(inputInfo.GetShape()[i]) + values[2 * i] + values[2 * i + 1];
        if (size > UINT32_MAX)
        {
            throw ParseException(fmt::format("Padding of Node {} makes dimension {} too large {}", nodeDef.name(), i,
                                             CHECK_LOCATION().AsString()));
        }
        desc.m_PadList.emplace_back(static_cast<unsigned int>(values[2 * i]),
                                    static_cast<unsigned int>(values[2 * i + 1]));
        dims.push_back(static_cast<unsigned int>(size));
    }
    desc.m_PadValue = 0;
    desc.m_PaddingMode = PaddingMode::Constant;
    IConnectableLayer* layer = m_Network->AddPadLayer(desc, nodeDef.name().c_str());
    inputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(WithShape(inputInfo, dims));
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseTranspose(const tensorflow::NodeDef& nodeDef,
                                                  const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    // The tensor is input 0 whatever it is; the permutation input 1.
    const auto& permutationConst = IntConstInput(
        inputs[1], fmt::format("Norvi only supports operators with constant axis. {}", CHECK_LOCATION().AsString()));
    const std::vector<int32_t>& values = permutationConst.GetValues();
    const unsigned int rank = inputInfo.GetNumDimensions();
    std::vector<unsigned int> mapping;
    // Collects entries while they are within the rank and not repeated. A bad entry ends the loop,
    // which leaves mapping too short and is reported below.
    for (int32_t v : values)
    {
        if (v < 0 || static_cast<unsigned int>(v) >= rank ||
            std::find(mapping.begin(), mapping.end(), static_cast<unsigned int>(v)) != mapping.end())
        {
            break;
        }
        mapping.push_back(static_cast<unsigned int>(v));
    }
    // Both sizes matter. For rank 2 the list {0, 1, 0} fills mapping with two entries before the
    // repeat, so mapping alone would look complete. Distinct entries below the rank, rank of them,
    // form a permutation.
    if (mapping.size() != rank || values.size() != rank)
    {
        throw ParseException(fmt::format("Transpose node {}: the permutation [{}] is not one of 0 to {} {}",
                                         nodeDef.name(), fmt::join(values, ", "), static_cast<int>(rank) - 1,
                                         CHECK_LOCATION().AsString()));
    }
    const TransposeDescriptor desc(PermutationVector(mapping.data(), rank));
    IConnectableLayer* layer = m_Network->AddTransposeLayer(desc, nodeDef.name().c_str());
    inputSlot.Connect(layer->GetInputSlot(0));
    // The output shape is derived from the descriptor's own permutation, so the two cannot
    // disagree.
    layer->GetOutputSlot(0).SetTensorInfo(norviUtils::TransposeTensorShape(inputInfo, desc.m_Permutation));
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseStridedSlice(const tensorflow::NodeDef& nodeDef,
                                                     const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 4);
    std::vector<int32_t> lists[3];
    const char* const names[] = {"begin", "end", "strides"};
    // Inputs 1 to 3 are begin, end and strides in that order; lists and names share the index.
    // Each list is a copy and does not depend on the constant's lifetime.
    for (size_t i = 0; i < 3; ++i)
    {
        lists[i] = IntConstInput(inputs[i + 1],
                                 fmt::format("Norvi only supports StridedSlice with constant {}. Input {}. Node {} {}",
                                             names[i], InputName(inputs[i + 1]), nodeDef.name(),
                                             CHECK_LOCATION().AsString()))
                       .GetValues();
    }
    StridedSliceDescriptor desc(lists[0], lists[1], lists[2]);
    // The masks are bit sets with one bit per entry of the lists, so they are read as plain
    // integers and handed on unchanged.
    desc.m_BeginMask = ReadMandatoryNodeInt32Attribute(nodeDef, "begin_mask");
    desc.m_EndMask = ReadMandatoryNodeInt32Attribute(nodeDef, "end_mask");
    desc.m_EllipsisMask = ReadMandatoryNodeInt32Attribute(nodeDef, "ellipsis_mask");
    desc.m_NewAxisMask = ReadMandatoryNodeInt32Attribute(nodeDef, "new_axis_mask");
    desc.m_ShrinkAxisMask = ReadMandatoryNodeInt32Attribute(nodeDef, "shrink_axis_mask");
    desc.m_DataLayout = DataLayout::NHWC;
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    TensorInfo outputInfo;
    // The masks must be set before this call, because they decide which dimensions remain and how
    // large they are.
    norviUtils::CalculateStridedSliceOutputTensorInfo(inputSlot.GetTensorInfo(), desc, outputInfo);
    IConnectableLayer* layer = m_Network->AddStridedSliceLayer(desc, nodeDef.name().c_str());
    inputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseShape(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    // The values are produced as int32, so a graph that asks for another output type cannot be
    // served.
    const tensorflow::DataType type = ReadMandatoryNodeTypeAttribute(nodeDef, "out_type");
    if (type != tensorflow::DT_INT32)
    {
        throw ParseException(fmt::format("Norvi only supports DT_INT32 as out_type. Got {} for Node {} {}",
                                         DataTypeName(type), nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    // The input's slot is resolved just to read its shape, which may add a deferred layer. Nothing
    // is connected to it here.
    const TensorShape& shape = ResolveSlot(inputs[0]).GetTensorInfo().GetShape();
    // A shape of no dimensions would give a constant without values, and the readers of constants
    // rely on at least one.
    if (shape.GetNumDimensions() == 0)
    {
        throw ParseException(fmt::format("Shape node {}: its input has no dimensions {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    std::vector<int32_t> values;
    for (unsigned int d : shape.AsVector())
    {
        // Sizes are unsigned but the result is signed, so a size above INT32_MAX is held at that
        // limit and does not turn negative.
        values.push_back(static_cast<int32_t>(std::min<unsigned int>(d, INT32_MAX)));
    }
    const TensorInfo info({shape.GetNumDimensions()}, DataType::Signed32);
    // The shape is known while the network is built, so the node becomes an int32 constant. An
    // input of [1, 224, 224, 3] gives four values with the info [4], and a Reshape can use them
    // like a stored constant.
    return std::make_unique<ParsedConstTfOperation<int32_t>>(this, nodeDef, std::move(values), info);
}

// ---------------------------------------------------------------------------------------------------------------
// Concatenation, split, stack, gather and mean.

namespace
{
/// An axis of a 4-D concatenation or split: 1 or 3 (the others are refused, as is anything outside the rank).
unsigned int ReadConcatOrSplitAxis(const ParsedConstTfOperation<int32_t>& axisConst, const char* what,
                                   const tensorflow::NodeDef& nodeDef)
{
    // Element 0 is there because neither MakeConst nor ParseShape lets an empty constant through.
    // Further values are ignored.
    const int32_t axis = axisConst.GetValues()[0];
    // Negative axes are not counted from the end here; -1 is refused, not taken as 3.
    if (axis < 0 || axis >= 4)
    {
        throw ParseException(fmt::format("The {} axis {} of node {} is outside the 4 dimensions {}", what, axis,
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    if (axis == 0 || axis == 2)
    {
        throw ParseException(fmt::format("Dimension {} for {} is not supported by Norvi. Node {} {}", axis, what,
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    return static_cast<unsigned int>(axis);
}
} // namespace

ParsedTfOperationPtr TfParserImpl::ParseConcat(const tensorflow::NodeDef& nodeDef,
                                               const tensorflow::GraphDef& graphDef)
{
    // The number of inputs varies from node to node, so the count is taken from the node itself
    // and then passed back as the expected one.
    const size_t numInputs = GetTfInputNodes(nodeDef).size();
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, numInputs);
    // The axis is the last input; an int32 constant among the tensors is data.
    if (numInputs < 2 || AsConst<int32_t>(inputs.back()) == nullptr)
    {
        throw ParseException(fmt::format("Norvi only supports operators with constant axis. {}",
                                         CHECK_LOCATION().AsString()));
    }
    const unsigned int axis = ReadConcatOrSplitAxis(*AsConst<int32_t>(inputs.back()), "concatenation", nodeDef);
    // The axis is not a view, so there is one view fewer than there are inputs.
    const unsigned int numViews = static_cast<unsigned int>(numInputs - 1);
    OriginsDescriptor desc(numViews, 4);
    desc.SetConcatAxis(axis);
    std::vector<IOutputSlot*> slots;
    TensorShape mergedShape;
    uint64_t axisSum = 0;
    for (unsigned int v = 0; v < numViews; ++v)
    {
        IOutputSlot& slot = ResolveSlot(inputs[v]);
        const TensorShape& shape = slot.GetTensorInfo().GetShape();
        if (shape.GetNumDimensions() != 4)
        {
            throw ParseException(fmt::format("The number of dimensions: {} for input tensors of the concatenation op "
                                             "should be {} {}",
                                             shape.GetNumDimensions(), 4, CHECK_LOCATION().AsString()));
        }
        mergedShape = shape;
        for (unsigned int d = 0; d < 4; ++d)
        {
            // A view starts where the views before it end, and only along the axis. Inputs with
            // 16, 32 and 8 channels start at 0, 16 and 48, and the output has 56.
            desc.SetViewOriginCoord(v, d, d == axis ? static_cast<uint32_t>(axisSum) : 0);
        }
        axisSum += shape[axis];
        // Checked after each view, so the origin of the next one still fits the 32-bit cast above.
        if (axisSum > UINT32_MAX)
        {
            throw ParseException(fmt::format("The concatenation {} is too large along axis {} {}", nodeDef.name(),
                                             axis, CHECK_LOCATION().AsString()));
        }
        slots.push_back(&slot);
    }
    // mergedShape holds the shape of the last input, whose size along the axis gives way to the
    // sum.
    mergedShape[axis] = static_cast<unsigned int>(axisSum);
    IConnectableLayer* layer = m_Network->AddConcatLayer(desc, nodeDef.name().c_str());
    layer->GetOutputSlot(0).SetTensorInfo(TensorInfo(mergedShape, DataType::Float32));
    // Connected by view number, since input slot v has to receive the tensor whose origin was
    // entered for view v.
    for (unsigned int v = 0; v < numViews; ++v)
    {
        slots[v]->Connect(layer->GetInputSlot(v));
    }
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseSplit(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    // Finds out which of the two inputs is the axis; the other one, at 1 - axisIndex, is the
    // tensor to split.
    const unsigned int axisIndex = GetConstInputIndex(inputs);
    const unsigned int axis = ReadConcatOrSplitAxis(*AsConst<int32_t>(inputs[axisIndex]), "split", nodeDef);
    const uint32_t numSplit = ReadMandatoryNodeUint32Attribute(nodeDef, "num_split");
    // Zero has to be ruled out before the remainder and the division below.
    if (numSplit == 0)
    {
        throw ParseException(fmt::format("Attribute num_split of node {} must be at least 1 {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    IOutputSlot& inputSlot = ResolveSlot(inputs[1 - axisIndex]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    if (inputInfo.GetNumDimensions() != 4)
    {
        throw ParseException(fmt::format("The number of dimensions: {} for input tensors of the split op should be {} "
                                         "{}",
                                         inputInfo.GetNumDimensions(), 4, CHECK_LOCATION().AsString()));
    }
    std::vector<unsigned int> sizes = inputInfo.GetShape().AsVector();
    // The parts have equal size, so a remainder would leave elements that belong to no output.
    if (sizes[axis] % numSplit != 0)
    {
        throw ParseException("Number of splits must evenly divide the dimension");
    }
    sizes[axis] /= numSplit;
    ViewsDescriptor desc(numSplit, 4);
    for (uint32_t g = 0; g < numSplit; ++g)
    {
        // Each part has the reduced size along the axis and the full size elsewhere. [1, 8, 8, 6]
        // split in 3 along axis 3 gives parts of [1, 8, 8, 2] with origins 0, 2 and 4.
        for (unsigned int d = 0; d < 4; ++d)
        {
            desc.SetViewSize(g, d, sizes[d]);
            desc.SetViewOriginCoord(g, d, d == axis ? g * sizes[axis] : 0);
        }
    }
    IConnectableLayer* layer = m_Network->AddSplitterLayer(desc, nodeDef.name().c_str());
    inputSlot.Connect(layer->GetInputSlot(0));
    // The parts share one shape, so the same info goes to each slot. Consumers choose a part by
    // index, as in "split:2".
    for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
    {
        layer->GetOutputSlot(i).SetTensorInfo(WithShape(inputInfo, sizes));
    }
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseStack(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const size_t numInputs = GetTfInputNodes(nodeDef).size();
    // The first input supplies the shape and type of the result, so there has to be one.
    if (numInputs == 0)
    {
        throw ParseException(fmt::format("Pack/Stack expects at least one input. Got {} for Node {} {}", numInputs,
                                         nodeDef.name(), CHECK_LOCATION().AsString()));
    }
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, numInputs);
    const TensorInfo firstInfo = ResolveSlot(inputs[0]).GetTensorInfo();
    const int rank = static_cast<int>(firstInfo.GetNumDimensions());
    const int32_t axis = ReadMandatoryNodeInt32Attribute(nodeDef, "axis");
    // The result has one dimension more than the inputs, so the axis may equal the rank. For rank
    // 2 the range is -3 to 2.
    if (axis > rank || axis < -rank - 1)
    {
        throw ParseException(fmt::format("Axis index is not in range. Got {} for Node {} {}", axis, nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    StackDescriptor desc;
    // Counted from the end of the result, hence the extra 1: rank 2 with axis -1 gives position 2,
    // after the last dimension.
    desc.m_Axis = static_cast<uint32_t>(axis >= 0 ? axis : axis + rank + 1);
    desc.m_NumInputs = static_cast<uint32_t>(numInputs);
    desc.m_InputShape = firstInfo.GetShape();
    std::vector<IOutputSlot*> slots;
    for (const OutputOfParsedTfOperation& input : inputs)
    {
        IOutputSlot& slot = ResolveSlot(input);
        // The new dimension comes on top, so inputs of up to 3 dimensions keep the result within
        // 4.
        if (slot.GetTensorInfo().GetNumDimensions() > 3)
        {
            throw ParseException(fmt::format("The number of dimensions: {} for input tensors of the Pack/Stack op. "
                                             "Number of dimensions should be less than {} {}",
                                             slot.GetTensorInfo().GetNumDimensions(), 4, CHECK_LOCATION().AsString()));
        }
        slots.push_back(&slot);
    }
    if (numInputs > UINT32_MAX)
    {
        throw ParseException(fmt::format("Too many inputs for Node {} {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    std::vector<unsigned int> dims = firstInfo.GetShape().AsVector();
    // Three inputs of [4, 5] stacked at axis 1 give [4, 3, 5]. Unlike a concatenation, this adds a
    // dimension and does not lengthen an existing one.
    dims.insert(dims.begin() + desc.m_Axis, static_cast<unsigned int>(numInputs));
    IConnectableLayer* layer = m_Network->AddStackLayer(desc, nodeDef.name().c_str());
    for (unsigned int j = 0; j < slots.size(); ++j)
    {
        slots[j]->Connect(layer->GetInputSlot(j));
    }
    layer->GetOutputSlot(0).SetTensorInfo(TensorInfo(TensorShape(static_cast<unsigned int>(dims.size()), dims.data()),
                                                     firstInfo.GetDataType()));
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseGather(const tensorflow::NodeDef& nodeDef,
                                               const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    IOutputSlot& paramsSlot = ResolveSlot(inputs[0]);
    IOutputSlot& indicesSlot = ResolveSlot(inputs[1]);
    const TensorShape& params = paramsSlot.GetTensorInfo().GetShape();
    const TensorShape& indices = indicesSlot.GetTensorInfo().GetShape();
    const int32_t axisValue = ReadMandatoryNodeInt32Attribute(nodeDef, "axis");
    const int rank = static_cast<int>(params.GetNumDimensions());
    // The axis must name an existing dimension of the params, so unlike in ParseStack the rank
    // itself is not allowed. Params without dimensions fail for every axis.
    if (axisValue < -rank || axisValue >= rank)
    {
        throw ParseException(fmt::format("Gather node {}: axis {} is outside the {} dimensions of the params {}",
                                         nodeDef.name(), axisValue, rank, CHECK_LOCATION().AsString()));
    }
    const unsigned int axis = static_cast<unsigned int>(axisValue >= 0 ? axisValue : axisValue + rank);
    // params[:axis] ++ indices ++ params[axis + 1:]
    std::vector<unsigned int> dims;
    // The gathered dimension is replaced by the whole shape of the indices. Params [5, 6, 7] with
    // indices [2, 3] and axis 1 give [5, 2, 3, 7]; indices without dimensions just remove the
    // axis.
    for (unsigned int i = 0; i < axis; ++i)
    {
        dims.push_back(params[i]);
    }
    for (unsigned int i = 0; i < indices.GetNumDimensions(); ++i)
    {
        dims.push_back(indices[i]);
    }
    for (unsigned int i = axis + 1; i < params.GetNumDimensions(); ++i)
    {
        dims.push_back(params[i]);
    }
    // The two ranks add up, so inputs that are each within the limit can still exceed it together.
    if (dims.size() > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Gather node {} would give {} dimensions; at most {} are supported {}",
                                         nodeDef.name(), dims.size(), MaxTensorDimensions,
                                         CHECK_LOCATION().AsString()));
    }
    // The layer receives the axis already wrapped, so it matches the one used for the output
    // shape.
    IConnectableLayer* layer =
        m_Network->AddGatherLayer(GatherDescriptor(static_cast<int32_t>(axis)), nodeDef.name().c_str());
    layer->GetOutputSlot(0).SetTensorInfo(
        TensorInfo(TensorShape(static_cast<unsigned int>(dims.size()), dims.data()),
                   paramsSlot.GetTensorInfo().GetDataType()));
    paramsSlot.Connect(layer->GetInputSlot(0));
    indicesSlot.Connect(layer->GetInputSlot(1));
    return MakeSingleLayer(this, nodeDef, layer);
}

ParsedTfOperationPtr TfParserImpl::ParseMean(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 2);
    IOutputSlot& inputSlot = ResolveSlot(inputs[0]);
    const TensorInfo inputInfo = inputSlot.GetTensorInfo();
    const int rank = static_cast<int>(inputInfo.GetNumDimensions());
    if (rank == 0)
    {
        throw ParseException(fmt::format("Mean node {}: its input has no dimensions {}", nodeDef.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const bool keepDims = ReadMandatoryNodeBoolAttribute(nodeDef, "keep_dims");
    const auto& axesConst = IntConstInput(
        inputs[1], fmt::format("Norvi only supports Mean with constant axes. Input {}. Node {} {}",
                               InputName(inputs[1]), nodeDef.name(), CHECK_LOCATION().AsString()));
    std::set<unsigned int> axes;
    // Negative axes count from the end. The set removes repeats, so 3 and -1 on a rank of 4 count
    // once, and the size test further down can compare it with the rank.
    for (int32_t a : axesConst.GetValues())
    {
        if (a < -rank || a >= rank)
        {
            throw ParseException(fmt::format("Mean node {}: axis {} is outside the {} dimensions of the input {}",
                                             nodeDef.name(), a, rank, CHECK_LOCATION().AsString()));
        }
        axes.insert(static_cast<unsigned int>(a >= 0 ? a : a + rank));
    }
    // Without keep_dims the reduced dimensions go and the others keep their places ([1, 4, 3, 3] over {2, 3}
    // gives [1, 4], not one dimension of 4 elements); reducing every dimension leaves [1].
    std::vector<unsigned int> dims;
    for (unsigned int i = 0; i < static_cast<unsigned int>(rank); ++i)
    {
        // With keep_dims a reduced dimension stays as 1: [1, 4, 3, 3] over {2, 3} gives [1, 4, 1,
        // 1]. The shape has to agree with the m_KeepDims flag passed to the layer.
        if (axes.count(i) == 0 || keepDims)
        {
            dims.push_back(axes.count(i) == 0 ? inputInfo.GetShape()[i] : 1u);
        }
    }
    if (dims.empty())
    {
        dims.push_back(1);
    }
    const TensorInfo outputInfo = WithShape(inputInfo, dims);
    MeanDescriptor desc;
    desc.m_KeepDims = keepDims;
    // When every dimension is reduced, the axis list keeps its initial state and is not filled
    // with all of them. Otherwise the set supplies the axes sorted and without repeats.
    if (axes.size() < static_cast<size_t>(rank))
    {
        desc.m_Axis.assign(axes.begin(), axes.end());
    }
    IConnectableLayer* layer = m_Network->AddMeanLayer(desc, nodeDef.name().c_str());
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    inputSlot.Connect(layer->GetInputSlot(0));
    return MakeSingleLayer(this, nodeDef, layer);
}

// ---------------------------------------------------------------------------------------------------------------
// Activations, softmax and reciprocal square root.

ParsedTfOperationPtr TfParserImpl::FinishUnaryLayer(const tensorflow::NodeDef& nodeDef,
                                                    const OutputOfParsedTfOperation& input, IConnectableLayer* layer)
{
    // For layers with one input whose output has the same info. The layer passed in already
    // exists; its input may be deferred and is then created here, after it, which does no harm
    // because the connection is made last.
    IOutputSlot& prevLayerOutputSlot = ResolveSlot(input);
    prevLayerOutputSlot.Connect(layer->GetInputSlot(0));
    layer->GetOutputSlot(0).SetTensorInfo(prevLayerOutputSlot.GetTensorInfo());
    return MakeSingleLayer(this, nodeDef, layer);
}

// Checks for exactly one data input before the layer is added. The handlers below differ only in
// the descriptor they pass.
ParsedTfOperationPtr TfParserImpl::AddActivationLayer(const tensorflow::NodeDef& nodeDef, ActivationDescriptor& desc)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    return FinishUnaryLayer(nodeDef, inputs[0], m_Network->AddActivationLayer(desc, nodeDef.name().c_str()));
}

ParsedTfOperationPtr TfParserImpl::ParseRelu(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    ActivationDescriptor desc(ActivationFunction::ReLu);
    return AddActivationLayer(nodeDef, desc);
}

ParsedTfOperationPtr TfParserImpl::ParseRelu6(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    // The two numbers are the upper and the lower bound, so values are clipped to the range 0 to
    // 6.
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
    // The parameters scale the result and the argument, as in a * tanh(b * x). Both are 1, which
    // leaves the plain function.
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
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    SoftmaxDescriptor desc;
    // A factor of 1 leaves the inputs of the exponential unscaled, and axis -1 selects the last
    // dimension.
    desc.m_Beta = 1.0f;
    desc.m_Axis = -1;
    return FinishUnaryLayer(nodeDef, inputs[0], m_Network->AddSoftmaxLayer(desc, nodeDef.name().c_str()));
}

ParsedTfOperationPtr TfParserImpl::ParseRsqrt(const tensorflow::NodeDef& nodeDef, const tensorflow::GraphDef& graphDef)
{
    const std::vector<OutputOfParsedTfOperation> inputs = GetInputParsedTfOperationsChecked(nodeDef, 1);
    // The reciprocal square root is a unary elementwise operation for the network and not an
    // activation, so it has a descriptor of its own but ends in the same shared step.
    const ElementwiseUnaryDescriptor desc(UnaryOperation::Rsqrt);
    return FinishUnaryLayer(nodeDef, inputs[0], m_Network->AddElementwiseUnaryLayer(desc, nodeDef.name().c_str()));
}

} // namespace norviTfParser
