//
// The ONNX front end.
//
#include "OnnxParser.hpp"

#include <norviUtils/ModelFile.hpp>
#include <norviUtils/ProtobufParse.hpp>
#include <norviUtils/ParserHelper.hpp>
#include <norviUtils/VerificationHelpers.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

using namespace norvi;

namespace norviOnnxParser
{

// ---------------------------------------------------------------------------------------------------------------
// IOnnxParser: forwards to the implementation.

IOnnxParser::IOnnxParser() : m_Impl(new OnnxParserImpl()) {}

IOnnxParser::~IOnnxParser() = default;

IOnnxParser* IOnnxParser::CreateRaw()
{
    return new IOnnxParser();
}

IOnnxParserPtr IOnnxParser::Create()
{
    return IOnnxParserPtr(CreateRaw(), &IOnnxParser::Destroy);
}

void IOnnxParser::Destroy(IOnnxParser* parser)
{
    delete parser;
}

// Each load starts the implementation afresh: what an earlier load left, including what the
// binding queries report, is dropped before the file is opened. Query the bindings of one model
// before loading the next, or use two parsers.
INetworkPtr IOnnxParser::CreateNetworkFromBinaryFile(const char* graphFile)
{
    return m_Impl->CreateNetworkFromBinaryFile(graphFile);
}

INetworkPtr IOnnxParser::CreateNetworkFromTextFile(const char* graphFile)
{
    return m_Impl->CreateNetworkFromTextFile(graphFile);
}

INetworkPtr IOnnxParser::CreateNetworkFromString(const std::string& protoText)
{
    return m_Impl->CreateNetworkFromString(protoText);
}

// inputShapes is keyed by input name and consulted for a graph input whose declared shape is
// missing or has an unknown dimension. A shape given for an input that the model describes in full
// has no effect, and a name that matches no input is ignored.
INetworkPtr IOnnxParser::CreateNetworkFromBinaryFile(const char* graphFile,
                                                     const std::map<std::string, TensorShape>& inputShapes)
{
    return m_Impl->CreateNetworkFromBinaryFile(graphFile, inputShapes);
}

INetworkPtr IOnnxParser::CreateNetworkFromTextFile(const char* graphFile,
                                                   const std::map<std::string, TensorShape>& inputShapes)
{
    return m_Impl->CreateNetworkFromTextFile(graphFile, inputShapes);
}

INetworkPtr IOnnxParser::CreateNetworkFromString(const std::string& protoText,
                                                 const std::map<std::string, TensorShape>& inputShapes)
{
    return m_Impl->CreateNetworkFromString(protoText, inputShapes);
}

// Answers for the network built last by this object. Before a first load, or for a name that is
// not a graph input, the implementation throws InvalidArgumentException. An initializer listed
// among the inputs counts as unknown too, because it gets no input layer.
BindingPointInfo IOnnxParser::GetNetworkInputBindingInfo(const std::string& name) const
{
    return m_Impl->GetNetworkInputBindingInfo(name);
}

BindingPointInfo IOnnxParser::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return m_Impl->GetNetworkOutputBindingInfo(name);
}

namespace
{

// The number comes from the model and may lie outside the enum, so it is tested before the cast;
// 99 would be shown as 'data type 99'.
std::string DataTypeName(int32_t dataType)
{
    if (onnx::TensorProto_DataType_IsValid(dataType))
    {
        return onnx::TensorProto_DataType_Name(static_cast<onnx::TensorProto_DataType>(dataType));
    }
    return fmt::format("data type {}", dataType);
}

std::string AttributeTypeName(onnx::AttributeProto::AttributeType type)
{
    return onnx::AttributeProto_AttributeType_Name(type);
}

// ---------------------------------------------------------------------------------------------------------------
// Attribute readers.

template <typename Callable>
void ReadMandatoryNodeAttributeImpl(const onnx::NodeProto& node, const std::string& attribName,
                                    onnx::AttributeProto::AttributeType expectedType, Callable callable)
{
    // Scans for the first attribute of that name and stops there. A match of the expected type
    // goes to callable, one of another type throws at once. attriNum reaches attribute_size() just
    // when no name matched, since a match leaves the loop through break before the increment; the
    // check after the loop relies on that.
    const auto& attribs = node.attribute();
    int attriNum = 0;
    while (attriNum < node.attribute_size())
    {
        if (attribs.Get(attriNum).name() == attribName)
        {
            if (attribs.Get(attriNum).type() == expectedType)
            {
                callable(attribs.Get(attriNum));
            }
            else
            {
                throw ParseException(fmt::format(
                    "Attribute {} of node {} expected to have {} as onnx::AttributeProto::AttributeType, but found {} "
                    "instead {}",
                    attribName, node.name(), AttributeTypeName(expectedType),
                    AttributeTypeName(attribs.Get(attriNum).type()), CHECK_LOCATION().AsString()));
            }
            break;
        }
        ++attriNum;
    }
    if (attriNum == node.attribute_size())
    {
        throw ParseException(fmt::format("Could not find required attribute {} in node {} {}", attribName,
                                         node.name(), CHECK_LOCATION().AsString()));
    }
}

// Absence is no error here: callable is then not run, and the caller's preset default stays in
// place. Unlike the mandatory reader, the loop goes on after a match, so callable runs once for
// each attribute of that name. A wrong type still throws.
template <typename Callable>
void ReadOptionalNodeAttributeImpl(const onnx::NodeProto& node, const std::string& attribName,
                                   onnx::AttributeProto::AttributeType expectedType, Callable callable)
{
    const auto& attribs = node.attribute();
    for (int attriNum = 0; attriNum < node.attribute_size(); ++attriNum)
    {
        if (attribs.Get(attriNum).name() == attribName)
        {
            if (attribs.Get(attriNum).type() == expectedType)
            {
                callable(attribs.Get(attriNum));
            }
            else
            {
                throw ParseException(fmt::format(
                    "Attribute {} of node {} expected to have {} as onnx::AttributeProto::AttributeType, but found {} "
                    "instead {}",
                    attribName, node.name(), AttributeTypeName(expectedType),
                    AttributeTypeName(attribs.Get(attriNum).type()), CHECK_LOCATION().AsString()));
            }
        }
    }
}

// INTS holds 64-bit values, so each one passes the 32-bit check before the sign check, and the
// list keeps the order of the model. The lambda fills attriList by reference while the reader
// runs. A missing attribute throws in the reader, so an empty result means a list that was present
// without values.
std::vector<uint32_t> ReadMandatoryNodeUint32ListAttribute(const onnx::NodeProto& node, const std::string& name)
{
    std::vector<uint32_t> attriList;
    ReadMandatoryNodeAttributeImpl(node, name, onnx::AttributeProto::INTS,
                                   [&attriList](const onnx::AttributeProto& attrValue) {
                                       for (int attriNum = 0; attriNum < attrValue.ints_size(); ++attriNum)
                                       {
                                           attriList.push_back(CHECKED_NON_NEGATIVE(
                                               CHECKED_INT32(attrValue.ints().Get(attriNum))));
                                       }
                                   });
    return attriList;
}

// Same conversion as the mandatory form, but an absent attribute gives an empty list. Callers
// cannot tell an absent list from one present with no values and treat both as not given; empty
// pads, for instance, make SetPadding turn to auto_pad.
std::vector<uint32_t> ReadOptionalNodeUint32ListAttribute(const onnx::NodeProto& node, const std::string& name)
{
    std::vector<uint32_t> attriList;
    ReadOptionalNodeAttributeImpl(node, name, onnx::AttributeProto::INTS,
                                  [&attriList](const onnx::AttributeProto& attrValue) {
                                      for (int attriNum = 0; attriNum < attrValue.ints_size(); ++attriNum)
                                      {
                                          attriList.push_back(CHECKED_NON_NEGATIVE(
                                              CHECKED_INT32(attrValue.ints().Get(attriNum))));
                                      }
                                  });
    return attriList;
}

uint32_t ReadOptionalNodeUint32Attribute(const onnx::NodeProto& node, const std::string& name,
                                         const uint32_t defaultVal = 0u)
{
    uint32_t attribValue = defaultVal;
    ReadOptionalNodeAttributeImpl(node, name, onnx::AttributeProto::INT,
                                  [&attribValue](const onnx::AttributeProto& attrValue) {
                                      attribValue = CHECKED_NON_NEGATIVE(CHECKED_INT32((attrValue.i())));
                                  });
    return attribValue;
}

// Keeps the full 64 bits and the sign, for attributes where a negative or very large number has a
// meaning, such as axis in Flatten or start and end in Shape. Range checks are left to the
// callers.
int64_t ReadOptionalNodeInt64Attribute(const onnx::NodeProto& node, const std::string& name,
                                       const int64_t defaultVal = 0)
{
    int64_t attribValue = defaultVal;
    ReadOptionalNodeAttributeImpl(node, name, onnx::AttributeProto::INT,
                                  [&attribValue](const onnx::AttributeProto& attrValue) {
                                      attribValue = attrValue.i();
                                  });
    return attribValue;
}

float ReadOptionalNodeFloatAttribute(const onnx::NodeProto& node, const std::string& name,
                                     const float defaultValue = 0.0f)
{
    float attribValue = defaultValue;
    ReadOptionalNodeAttributeImpl(node, name, onnx::AttributeProto::FLOAT,
                                  [&attribValue](const onnx::AttributeProto& attrValue) {
                                      attribValue = attrValue.f();
                                  });
    return attribValue;
}

std::string ReadOptionalNodeStringAttribute(const onnx::NodeProto& node, const std::string& name)
{
    std::string attribValue = "";
    ReadOptionalNodeAttributeImpl(node, name, onnx::AttributeProto::STRING,
                                  [&attribValue](const onnx::AttributeProto& attrValue) {
                                      attribValue = attrValue.s();
                                  });
    return attribValue;
}

/// A value of an attribute that the handler cannot honour.
[[noreturn]] void ThrowUnsupportedAttribute(const onnx::NodeProto& node, const std::string& attribName,
                                            const std::string& value, const char* supported,
                                            const CheckLocation& location)
{
    throw ParseException(fmt::format("Attribute {} of {} node '{}' has the value {}, which is not supported "
                                     "(supported: {}) {}",
                                     attribName, node.op_type(), node.name(), value, supported, location.AsString()));
}

std::string ListAsString(const std::vector<uint32_t>& values)
{
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// ---------------------------------------------------------------------------------------------------------------
// Tensor descriptions.

TensorShape ShapeFromDims(const std::vector<unsigned int>& dims)
{
    // In ONNX a shape with no dimensions is a scalar holding one element, which must not be
    // confused with a shape that is unknown.
    if (dims.empty())
    {
        return TensorShape(Dimensionality::Scalar);
    }
    // dim_value() reads as 0 for a dimension given by a symbol or left out, so a 0 marks an
    // unknown size. One such dimension makes the whole shape unspecified: {0, 3, 224, 224} loses
    // its rank and its known sizes too, and a graph input of that kind needs a shape from the
    // caller.
    if (std::find(dims.begin(), dims.end(), 0u) != dims.end())
    {
        return TensorShape(Dimensionality::NotSpecified);
    }
    return TensorShape(static_cast<unsigned int>(dims.size()), dims.data());
}

// Both integer types become Signed32, since constants of type INT64 are narrowed to 32 bits when
// they are read. The ONNX type is therefore not recoverable from the TensorInfo; the registry
// keeps it beside the info in m_dataType, and the input checks use that.
TensorInfo ToTensorInfo(const std::string& name, const std::vector<unsigned int>& shape, int32_t data_type)
{
    DataType type;
    switch (data_type)
    {
        case onnx::TensorProto::FLOAT:
            type = DataType::Float32;
            break;
        case onnx::TensorProto::INT32:
        case onnx::TensorProto::INT64:
            type = DataType::Signed32;
            break;
        default:
            throw ParseException(fmt::format("'{}' is not a currently supported datatype for tensor {}."
                                             " Supported dataTypes are FLOAT, INT32 and INT64.  {}",
                                             DataTypeName(data_type), name, CHECK_LOCATION().AsString()));
    }
    return TensorInfo(ShapeFromDims(shape), type);
}

TensorInfo ToTensorInfo(const onnx::ValueInfoProto& info)
{
    const onnx::TypeProto_Tensor& tensorType = info.type().tensor_type();
    if (!tensorType.has_shape())
    {
        // No shape at all says nothing about the rank: unspecified, not a scalar.
        TensorInfo result = ToTensorInfo(info.name(), {1u}, tensorType.elem_type());
        result.SetShape(TensorShape(Dimensionality::NotSpecified));
        return result;
    }
    const onnx::TensorShapeProto& onnxShape = tensorType.shape();
    std::vector<unsigned int> shapeDims;
    for (int i = 0; i < onnxShape.dim_size(); ++i)
    {
        shapeDims.push_back(CHECKED_NON_NEGATIVE(CHECKED_INT32(onnxShape.dim(i).dim_value())));
    }
    return ToTensorInfo(info.name(), shapeDims, tensorType.elem_type());
}

// Describes a constant by its own dims. A 0 among them makes the shape unspecified here as well,
// so such a tensor counts zero elements and is refused by GetConstantOperand when a layer asks for
// its values.
TensorInfo ToTensorInfo(const onnx::TensorProto& tensor)
{
    std::vector<unsigned int> shapeDims;
    for (auto dim : tensor.dims())
    {
        shapeDims.push_back(CHECKED_NON_NEGATIVE(CHECKED_INT32(dim)));
    }
    return ToTensorInfo(tensor.name(), shapeDims, tensor.data_type());
}

std::string TensorInfoAsString(const TensorInfo& info, const std::string& name, int32_t type)
{
    const TensorShape& shape = info.GetShape();
    std::stringstream ss;
    ss << "tensor '" << name << "' contains " << DataTypeName(type) << " and has shape [";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        if (i != 0)
        {
            ss << ", ";
        }
        ss << shape[i];
    }
    ss << "]";
    return ss.str();
}

// Compares a type with a short list of allowed ones and throws with that list as text. validExpr
// is the source text of the list, made by the macros below, so the message names the types as they
// are written in the code. In the format string, {{ and }} print literal braces around it.
void CheckValidDataType(std::initializer_list<onnx::TensorProto::DataType> validInputTypes, int32_t actualValue,
                        const char* validExpr, std::string nodeName, std::string tensorName,
                        const CheckLocation& location)
{
    bool isValid = std::any_of(validInputTypes.begin(), validInputTypes.end(),
                               [&actualValue](onnx::TensorProto::DataType x) { return x == actualValue; });
    if (!isValid)
    {
        throw ParseException(fmt::format("Datatype {} is not valid for tensor '{}' of node '{}', not in {{{}}}. {}",
                                         DataTypeName(actualValue), tensorName, nodeName, validExpr,
                                         location.AsString()));
    }
}

#define CHECK_VALID_DATATYPE(NODE, TENSOR, ACTUAL, ...) \
    CheckValidDataType({__VA_ARGS__}, ACTUAL, #__VA_ARGS__, NODE, TENSOR, CHECK_LOCATION())

using StrTypeListPair = std::pair<const char*, std::initializer_list<onnx::TensorProto::DataType>>;
// Pairs the text of a type list with the list itself. The array behind an initializer_list lives
// until the end of the full expression that creates it, so use this macro directly as a call
// argument, as the code below does; a StrTypeListPair stored in a variable would refer to a dead
// array.
#define STR_LIST(...) StrTypeListPair(#__VA_ARGS__, {__VA_ARGS__})

/// Element count of a shape in 64 bits (0 for an unspecified shape); refuses a product beyond 64 bits.
uint64_t CheckedElementCount(const TensorShape& shape, const std::string& name)
{
    if (shape.GetDimensionality() == Dimensionality::NotSpecified)
    {
        return 0;
    }
    if (shape.GetDimensionality() == Dimensionality::Scalar)
    {
        return 1;
    }
    // Multiplied in 64 bits, as several 32-bit sizes can exceed 32 bits together: [65536, 65536]
    // has 4294967296 elements, which would wrap to 0 in an unsigned int. [1, 3, 224, 224] gives
    // 150528.
    const std::vector<unsigned int> dims = shape.AsVector();
    uint64_t count = 0;
    if (!CheckedProduct(dims.begin(), dims.end(), count))
    {
        throw ParseException(fmt::format("The element count of tensor '{}' overflows {}", name,
                                         CHECK_LOCATION().AsString()));
    }
    return count;
}

/// Refuses a tensor that keeps its data in a file beside the model.
void CheckNoExternalData(const onnx::TensorProto& tensor, const std::string& name)
{
    // Either sign is enough. Without this check the tensor would look like one whose inline data
    // is missing, and the later size error would not tell the user the cause.
    if (tensor.data_location() == onnx::TensorProto::EXTERNAL || tensor.external_data_size() > 0)
    {
        throw ParseException(fmt::format("Tensor '{}' keeps its data in an external file; models with external "
                                         "data are not supported {}",
                                         name, CHECK_LOCATION().AsString()));
    }
}

/// Copies count little-endian elements of width sizeof(Src) from raw bytes, which must hold exactly that many.
template <typename Src>
std::vector<Src> ReadRawData(const onnx::TensorProto& tensor, uint64_t count, const std::string& name)
{
    // Example: a FLOAT tensor of shape [2, 3] has count 6 and needs exactly 24 bytes. The size is
    // compared with the bytes really present before the vector below is allocated, so a shape that
    // claims far more elements than the model holds fails here and not in the allocation.
    uint64_t expectedBytes = 0;
    if (!CheckedMul(count, sizeof(Src), expectedBytes) || tensor.raw_data().size() != expectedBytes)
    {
        throw ParseException(fmt::format("The raw data of tensor '{}' holds {} bytes, but its {} elements need {} "
                                         "bytes {}",
                                         name, tensor.raw_data().size(), count, expectedBytes,
                                         CHECK_LOCATION().AsString()));
    }
    std::vector<Src> values(static_cast<size_t>(count));
    // With no elements the data pointers may be null, and memcpy must not be given null even for
    // zero bytes. Copying into a typed vector also gives the values proper alignment, which a byte
    // string does not promise.
    if (count != 0)
    {
        std::memcpy(values.data(), tensor.raw_data().data(), static_cast<size_t>(expectedBytes));
    }
    return values;
}

// What the readers of a constant need in one place: a private copy of the registered info, the
// tensor that holds the data, and the element count. m_Tensor is not owned; it points into the
// model graph and is valid while that graph lives.
struct ConstantOperand
{
    TensorInfo m_Info;
    const onnx::TensorProto* m_Tensor;
    uint64_t m_NumElements;
};

/// A registered constant of the one valid data type that holds at least one element; its info is marked constant.
template <typename TensorMap>
ConstantOperand GetConstantOperand(const TensorMap& tensors, const std::string& name, StrTypeListPair validType,
                                   const CheckLocation& location)
{
    // The shape comes from the registry and not from the tensor's own dims. That is how a constant
    // that was reshaped, or flattened by To1DTensor, shows its new shape over unchanged data; the
    // element count is therefore computed from the registered shape.
    auto it = tensors.find(name);
    if (it == tensors.end() || !it->second.isConstant() || !it->second.m_tensorInfo)
    {
        throw ParseException(fmt::format("Tensor '{}' should be a constant {}", name, location.AsString()));
    }
    ConstantOperand operand{*it->second.m_tensorInfo, it->second.m_tensor, 0};
    CheckValidDataType(validType.second, operand.m_Tensor->data_type(), validType.first, name,
                       operand.m_Tensor->name(), location);
    operand.m_Info.SetConstant();
    operand.m_NumElements = CheckedElementCount(operand.m_Info.GetShape(), name);
    if (operand.m_NumElements == 0)
    {
        throw ParseException(fmt::format("No tensor data found for Const tensor '{}' {}", name, location.AsString()));
    }
    return operand;
}

/// The values of a tensor: its raw bytes, or else its typed list, which must hold exactly count values.
template <typename T, typename TypedList>
std::vector<T> ReadTensorValues(const onnx::TensorProto& tensor, const TypedList& typedData, uint64_t count,
                                const std::string& name, const CheckLocation& location)
{
    // raw_data wins when it is set, as ONNX stores the values in one of the two places. The typed
    // list is compared by length with the count from the shape: a [2, 3] tensor needs 6 entries in
    // float_data, and 5 or 7 are refused, so later copies by element count stay inside the buffer.
    if (tensor.has_raw_data())
    {
        return ReadRawData<T>(tensor, count, name);
    }
    if (static_cast<uint64_t>(typedData.size()) != count)
    {
        throw ParseException(fmt::format("The number of data provided ({}) does not match the tensor '{}' number of "
                                         "elements ({}) {}",
                                         typedData.size(), name, count, location.AsString()));
    }
    return std::vector<T>(typedData.begin(), typedData.end());
}

// Copies the values into a new buffer, permuted on request, and returns a ConstTensor together
// with the owner of that buffer. The ConstTensor is built on the raw pointer, so keep the second
// member alive for as long as the first is used. tensorInfo is changed in place: after a
// permutation it describes the permuted shape.
template <typename T>
std::pair<ConstTensor, std::unique_ptr<T[]>> CreateConstTensorImpl(const T* bufferPtr, TensorInfo& tensorInfo,
                                                                    const Optional<PermutationVector&> permutationVector)
{
    const unsigned int numElements = tensorInfo.GetNumElements();
    std::unique_ptr<T[]> tensorData(new T[numElements]);

    if (permutationVector.has_value() && permutationVector.value().GetSize() > 0)
    {
        // An empty permutation means a plain copy. One whose length differs from the rank has no
        // valid mapping for the tensor's dimensions and is refused before Permuted sees it.
        if (permutationVector.value().GetSize() != tensorInfo.GetNumDimensions())
        {
            throw ParseException(fmt::format("A permutation of {} dimensions cannot apply to a tensor of {} {}",
                                             permutationVector.value().GetSize(), tensorInfo.GetNumDimensions(),
                                             CHECK_LOCATION().AsString()));
        }
        // Order matters: Permute is given the destination shape, so tensorInfo has to hold the
        // permuted shape before the data is moved. With the mapping {3, 0, 1, 2}, source dimension
        // 0 goes to position 3, and [8, 1, 3, 3] becomes [1, 3, 3, 8].
        tensorInfo = norviUtils::Permuted(tensorInfo, permutationVector.value());
        norviUtils::Permute(tensorInfo.GetShape(), permutationVector.value(), bufferPtr, tensorData.get(), sizeof(T));
    }
    else
    {
        std::memcpy(tensorData.get(), bufferPtr, tensorInfo.GetNumBytes());
    }

    // std::move is just a cast; the pointer leaves tensorData inside make_pair, after both
    // arguments have been evaluated. get() therefore returns the buffer whichever argument is
    // evaluated first.
    return std::make_pair(ConstTensor(tensorInfo, tensorData.get()), std::move(tensorData));
}

/// The output of a reshape. Components: 0 copies the input's dimension, -1 takes what is left.
TensorInfo ComputeReshapeInfo(const std::vector<int32_t>& targetShape, const TensorShape& inShape,
                              const std::string& outName, DataType dataType = DataType::Float32)
{
    // Example: target [0, -1] for an input [2, 3, 4]. The 0 copies dimension 0, giving [2, -1];
    // the known product is 2 and the input has 24 elements, so -1 becomes 12 and the result is [2,
    // 12]. The checks below come in an order that keeps the later arithmetic defined.
    std::vector<int32_t> targetDims;
    for (size_t i = 0; i < targetShape.size(); ++i)
    {
        int32_t val = targetShape[i];
        if (val == 0)
        {
            // Component i copies dimension i of the input, so a 0 beyond the input's rank has
            // nothing to copy: [0, 0, 0] is refused for an input of rank 2.
            if (i >= inShape.GetNumDimensions())
            {
                throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. Component {} is 0, "
                                                 "but the input has only {} dimensions {}",
                                                 outName, i, inShape.GetNumDimensions(), CHECK_LOCATION().AsString()));
            }
            targetDims.push_back(static_cast<int32_t>(inShape[static_cast<unsigned int>(i)]));
        }
        else
        {
            targetDims.push_back(val);
        }
    }

    // stretchDim is an iterator into targetDims and is written through further down, so the vector
    // must not change its size from here on. Testing it against end() first keeps stretchDim + 1
    // from being formed past the end.
    auto stretchDim = std::find(targetDims.begin(), targetDims.end(), -1);
    if (stretchDim != targetDims.end() && std::find(stretchDim + 1, targetDims.end(), -1) != targetDims.end())
    {
        std::stringstream ss;
        ss << "[ ";
        for (size_t i = 0; i < targetDims.size() - 1; ++i)
        {
            ss << targetDims[i] << ", ";
        }
        ss << targetDims[targetDims.size() - 1] << " ]";

        throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. At most one component of "
                                         "shape can be  -1 and here, shape is {} {}",
                                         outName, ss.str(), CHECK_LOCATION().AsString()));
    }
    // Negative components other than -1 have to go before the product below, where the cast to
    // uint64_t would turn -2 into a huge factor.
    for (int32_t dim : targetDims)
    {
        if (dim < -1)
        {
            throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. Component {} is below "
                                             "-1 {}",
                                             outName, dim, CHECK_LOCATION().AsString()));
        }
    }
    if (targetDims.size() > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. {} dimensions are more "
                                         "than the {} supported {}",
                                         outName, targetDims.size(), MaxTensorDimensions,
                                         CHECK_LOCATION().AsString()));
    }

    const uint64_t inputElements = CheckedElementCount(inShape, outName);
    // Product of the components other than -1, started at 1 so that an empty target stands for a
    // scalar. It is checked at each step, because components up to the 32-bit limit can exceed 64
    // bits after a few factors.
    uint64_t knownProduct = 1;
    for (int32_t dim : targetDims)
    {
        if (dim != -1 && !CheckedMul(knownProduct, static_cast<uint64_t>(dim), knownProduct))
        {
            throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. The element count "
                                             "overflows {}",
                                             outName, CHECK_LOCATION().AsString()));
        }
    }
    if (stretchDim != targetDims.end())
    {
        // The zero test comes first, as it protects the modulo. A remainder means that no whole
        // number fits: 24 elements into [5, -1] would need 4.8.
        if (knownProduct == 0 || inputElements % knownProduct != 0)
        {
            throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. The {} input elements "
                                             "cannot be divided into components of product {} {}",
                                             outName, inputElements, knownProduct, CHECK_LOCATION().AsString()));
        }
        const uint64_t stretched = inputElements / knownProduct;
        if (stretched > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        {
            throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. The -1 component "
                                             "would be {} {}",
                                             outName, stretched, CHECK_LOCATION().AsString()));
        }
        *stretchDim = static_cast<int32_t>(stretched);
        // With -1 resolved the shape holds the input's count by construction, so the comparison
        // below passes. It does its work for shapes without -1: [4, 5] holds 20 elements and is
        // refused for an input of 24.
        knownProduct = inputElements;
    }
    if (knownProduct != inputElements)
    {
        throw ParseException(fmt::format("Error during creation of reshaped tensor '{}'. The shape holds {} "
                                         "elements, the input {} {}",
                                         outName, knownProduct, inputElements, CHECK_LOCATION().AsString()));
    }

    // By now the components are zero or positive, so the conversion to unsigned keeps their
    // values. An empty list has passed the count check with product 1, which means that the input
    // has one element, and it becomes a scalar.
    std::vector<unsigned int> outDims(targetDims.begin(), targetDims.end());
    TensorShape outShape = outDims.empty() ? TensorShape(Dimensionality::Scalar)
                                           : TensorShape(static_cast<unsigned int>(outDims.size()), outDims.data());
    return TensorInfo(outShape, dataType);
}

/// SAME padding of one axis; the odd element goes to the end (SAME_UPPER) or to the front (SAME_LOWER).
void CalcPadding(uint32_t inputSize, uint32_t filterSize, uint32_t stride, uint32_t dilation,
                 uint32_t* paddingFront, uint32_t* paddingBack, bool isUpper, const onnx::NodeProto& node)
{
    // Signed 64-bit copies: the total below can be negative, and 32-bit unsigned arithmetic would
    // wrap it to a huge padding. The stride must be at least 1, as it is a divisor in the next
    // step; CheckAllPositive ensures this for strides given in the model.
    const int64_t in = inputSize;
    const int64_t s = stride;
    // SAME means an output of in / s, rounded up. The total is what the input lacks for that many
    // windows: in 7, stride 2, filter 3 and dilation 2 give outputSize 4 and dilatedSize 5, so
    // total is 3 * 2 + 5 - 7 = 4, which is 2 on either side.
    const int64_t outputSize = (in + s - 1) / s;
    const int64_t dilatedSize = (static_cast<int64_t>(filterSize) - 1) * static_cast<int64_t>(dilation) + 1;
    const int64_t total = (outputSize - 1) * s + dilatedSize - in;
    *paddingFront = 0;
    *paddingBack = 0;
    // A window smaller than the stride may need no padding: in 4, stride 2 and filter 1 give 1 * 2
    // + 1 - 4 = -1. Both sides then stay 0.
    if (total <= 0)
    {
        return;
    }
    // The + 1 leaves room for the odd element that one side may receive below.
    if (total / 2 + 1 > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    {
        throw ParseException(fmt::format("The SAME padding of node '{}' does not fit 32 bits {}", node.name(),
                                         CHECK_LOCATION().AsString()));
    }
    *paddingFront = static_cast<uint32_t>(total / 2);
    *paddingBack = static_cast<uint32_t>(total / 2);
    // Example: in 5, stride 1 and filter 2 give total 1. Half of it rounds down to 0 on both
    // sides, and the odd element makes front and back 0 and 1 for SAME_UPPER, 1 and 0 for
    // SAME_LOWER.
    if (total % 2 == 1)
    {
        if (isUpper)
        {
            *paddingBack += 1;
        }
        else
        {
            *paddingFront += 1;
        }
    }
}

/// Explicit pads (top, left, bottom, right), else the auto_pad rule over the height and width of the NCHW input.
template <typename Descriptor>
void SetPadding(Descriptor& desc, const std::vector<uint32_t>& pads, const onnx::NodeProto& node,
                const TensorShape& inputShape, uint32_t filterHeight, uint32_t filterWidth, uint32_t dilationY,
                uint32_t dilationX, const CheckLocation& location)
{
    // Explicit pads take precedence, and auto_pad is then not even read. ONNX lists the begin
    // values of the axes first and the end values after them, so [1, 2, 3, 4] is top 1, left 2,
    // bottom 3, right 4. The callers have checked that there are four values or none.
    if (!pads.empty())
    {
        desc.m_PadTop = pads[0];
        desc.m_PadLeft = pads[1];
        desc.m_PadBottom = pads[2];
        desc.m_PadRight = pads[3];
        return;
    }
    // desc must already hold its strides here, since CalcPadding reads them from it; a caller that
    // sets them later would get the padding of another stride.
    const std::string paddingString = ReadOptionalNodeStringAttribute(node, "auto_pad");
    if (paddingString == "VALID" || paddingString == "" || paddingString == "NOTSET")
    {
        return;
    }
    bool isUpper;
    if (paddingString == "SAME_LOWER")
    {
        isUpper = false;
    }
    else if (paddingString == "SAME_UPPER")
    {
        isUpper = true;
    }
    else
    {
        throw ParseException(fmt::format("Invalid auto_pad attribute for node {}. Only SAME_UPPER, SAME_LOWER "
                                         "or VALID supported and found {} {}",
                                         node.name(), paddingString, location.AsString()));
    }
    // Indexes 2 and 3 are the height and width of the NCHW input. The callers check the rank of 4
    // beforehand.
    CalcPadding(inputShape[2], filterHeight, desc.m_StrideY, dilationY, &desc.m_PadTop, &desc.m_PadBottom, isUpper,
                node);
    CalcPadding(inputShape[3], filterWidth, desc.m_StrideX, dilationX, &desc.m_PadLeft, &desc.m_PadRight, isUpper,
                node);
}

/// An attribute list of the length a 2-D operator needs (absent lists pass).
void CheckListLength(const onnx::NodeProto& node, const char* attribName, const std::vector<uint32_t>& values,
                     size_t expected, bool allowEmpty, const CheckLocation& location)
{
    // The callers index the lists right after this check, so the length has to be right.
    // allowEmpty is false for the kernel_shape of pooling, which has no default.
    if ((allowEmpty && values.empty()) || values.size() == expected)
    {
        return;
    }
    throw ParseException(fmt::format("Attribute {} of {} node '{}' holds {} values {}, {} expected {}", attribName,
                                     node.op_type(), node.name(), values.size(), ListAsString(values), expected,
                                     location.AsString()));
}

/// Strides, dilations and kernel sizes must be at least 1 before any shape arithmetic.
void CheckAllPositive(const onnx::NodeProto& node, const char* attribName, const std::vector<uint32_t>& values,
                      const CheckLocation& location)
{
    for (uint32_t value : values)
    {
        if (value == 0)
        {
            throw ParseException(fmt::format("Attribute {} of {} node '{}' is {}; every value must be at least 1 {}",
                                             attribName, node.op_type(), node.name(), ListAsString(values),
                                             location.AsString()));
        }
    }
}

/// The 4-D input every 2-D convolution and pooling node reads (NCHW).
void CheckRank4(const onnx::NodeProto& node, const TensorInfo& info, const std::string& name, int32_t dataType,
                const CheckLocation& location)
{
    // A scalar or an unspecified shape is refused before its number of dimensions is looked at.
    // After this check the shape indexes 0 to 3 are valid, which the padding and the global
    // pooling window rely on.
    if (info.GetShape().GetDimensionality() != Dimensionality::Specified || info.GetNumDimensions() != 4)
    {
        throw ParseException(fmt::format("Norvi only supports 2D {} and {} layer '{}' input {} {}",
                                         node.op_type() == "Conv" ? "convolution" : "pooling", node.op_type(),
                                         node.name(), TensorInfoAsString(info, name, dataType), location.AsString()));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The operator table.

const std::map<std::string, OnnxParserImpl::OperationParsingFunction> OnnxParserImpl::m_ParserFunctions = {
    {"BatchNormalization", &OnnxParserImpl::ParseBatchNormalization},
    {"GlobalAveragePool", &OnnxParserImpl::ParseGlobalAveragePool},
    {"AveragePool", &OnnxParserImpl::ParseAveragePool},
    {"Clip", &OnnxParserImpl::ParseClip},
    {"Constant", &OnnxParserImpl::ParseConstant},
    {"MaxPool", &OnnxParserImpl::ParseMaxPool},
    {"Reshape", &OnnxParserImpl::ParseReshape},
    {"Sigmoid", &OnnxParserImpl::ParseSigmoid},
    {"Tanh", &OnnxParserImpl::ParseTanh},
    {"Relu", &OnnxParserImpl::ParseRelu},
    {"LeakyRelu", &OnnxParserImpl::ParseLeakyRelu},
    {"Conv", &OnnxParserImpl::ParseConv},
    {"Add", &OnnxParserImpl::ParseAdd},
    {"Flatten", &OnnxParserImpl::ParseFlatten},
    {"Shape", &OnnxParserImpl::ParseShape},
    {"Gather", &OnnxParserImpl::ParseGather},
    {"Unsqueeze", &OnnxParserImpl::ParseUnsqueeze},
    {"Concat", &OnnxParserImpl::ParseConcat},
    {"Gemm", &OnnxParserImpl::ParseGemm},
    {"Pow", &OnnxParserImpl::ParsePow},
};

// The network pointer is built from two nulls, the object and its deleter; with no object there is
// nothing to delete. A real network is set in CreateNetworkFromModel.
OnnxParserImpl::OnnxParserImpl() : m_TargetNetwork(nullptr, nullptr) {}

// ---------------------------------------------------------------------------------------------------------------
// Registry helpers.

template <typename Location>
void OnnxParserImpl::ValidateInputs(const onnx::NodeProto& node, StrTypeListPair validInputs,
                                    const Location& location)
{
    // Compares the registered ONNX type of every input with the allowed list. Indexing the
    // registry adds a default entry for a name it does not know, so the presence of an entry says
    // nothing about a shape; the lookups below therefore test m_tensorInfo as well.
    for (auto input : node.input())
    {
        CheckValidDataType(validInputs.second, m_TensorsInfo[input].m_dataType, validInputs.first, node.name(),
                           input, location);
    }
}

#define VALID_INPUTS(NODE, VALID_INPUTS) OnnxParserImpl::ValidateInputs(NODE, VALID_INPUTS, CHECK_LOCATION())

// Tells the constant input of a two-input node from the other one. Input 0 is tried first, so when
// both are constant, input 0 is taken as the constant. Either output pointer may be null when the
// caller does not need that name; a node without a constant input throws.
template <typename Location>
void OnnxParserImpl::GetInputAndParam(const onnx::NodeProto& node, std::string* inputName, std::string* constName,
                                      const Location& location)
{
    int cstIndex;
    if (m_TensorsInfo[node.input(0)].isConstant())
    {
        cstIndex = 0;
    }
    else if (m_TensorsInfo[node.input(1)].isConstant())
    {
        cstIndex = 1;
    }
    else
    {
        throw ParseException(fmt::format("One of the input tensors ('{}' or '{}') should be constant in node '{}' {}",
                                         node.input(0), node.input(1), node.name(), location.AsString()));
    }
    if (constName)
    {
        *constName = node.input(cstIndex);
    }
    // !cstIndex turns 0 into 1 and 1 into 0, the index of the other input.
    if (inputName)
    {
        *inputName = node.input(!cstIndex);
    }
}

// Rewrites the registered shape of a tensor from [1, ..., 1, X] to [X]; [1, 1, 8] becomes [8],
// while [2, 8] is refused. The change stays in the registry, so whatever reads this tensor's info
// afterwards sees the 1-D shape. The data is untouched, because the element count does not change.
template <typename Location>
void OnnxParserImpl::To1DTensor(const std::string& name, const Location& location)
{
    OnnxTensor& entry = m_TensorsInfo[name];
    if (!entry.m_tensorInfo)
    {
        throw ParseException(fmt::format("Tensor '{}' has no known shape {}", name, location.AsString()));
    }
    TensorShape shape = entry.m_tensorInfo->GetShape();
    bool convertible = shape.GetNumDimensions() > 0;
    // The last dimension is left out of the test, since it may have any size. Writing i + 1 avoids
    // an unsigned subtraction that would wrap for a shape without dimensions.
    for (unsigned int i = 0; convertible && i + 1 < shape.GetNumDimensions(); ++i)
    {
        convertible = shape[i] == 1;
    }
    if (!convertible)
    {
        throw ParseException(fmt::format("Only tensors with shape [1, ..., 1, X] can be converted to 1D and {} {}",
                                         TensorInfoAsString(*entry.m_tensorInfo, name, entry.m_dataType),
                                         location.AsString()));
    }
    TensorInfo changed = *entry.m_tensorInfo;
    changed.SetShape(TensorShape({shape[shape.GetNumDimensions() - 1]}));
    entry.m_tensorInfo = std::make_unique<TensorInfo>(changed);
}

// Returns a reference into the registry entry. Steps that register the tensor anew, such as
// To1DTensor and ComputeOutputInfo, replace the object behind it, so take a copy when the info is
// needed across such a step. Some callers use this method just for its exception.
const TensorInfo& OnnxParserImpl::GetTensorInfo(const std::string& name, const onnx::NodeProto& node) const
{
    auto it = m_TensorsInfo.find(name);
    if (it == m_TensorsInfo.end() || !it->second.m_tensorInfo)
    {
        throw ParseException(fmt::format("Tensor '{}' read by node '{}' has no known description {}", name,
                                         node.name(), CHECK_LOCATION().AsString()));
    }
    return *it->second.m_tensorInfo;
}

// Refuses shapes that are unspecified but lets a scalar through, so a caller that indexes
// dimensions has to test the rank itself, as ParseGemm and ParseConcat do. The reference is valid
// as long as the one from GetTensorInfo.
const TensorShape& OnnxParserImpl::GetKnownShape(const std::string& name, const onnx::NodeProto& node) const
{
    const TensorInfo& info = GetTensorInfo(name, node);
    if (info.GetShape().GetDimensionality() == Dimensionality::NotSpecified)
    {
        throw ParseException(fmt::format("The shape of tensor '{}' read by node '{}' is not known {}", name,
                                         node.name(), CHECK_LOCATION().AsString()));
    }
    return info.GetShape();
}

// Uses find, so that asking about an unknown name does not create an entry. The answer depends on
// when it is asked: initializers are known before the nodes are handled, outputs of Constant nodes
// once that node has had its turn.
bool OnnxParserImpl::IsConstant(const std::string& name) const
{
    auto it = m_TensorsInfo.find(name);
    return it != m_TensorsInfo.end() && it->second.isConstant();
}

int32_t OnnxParserImpl::GetDataType(const std::string& name) const
{
    auto it = m_TensorsInfo.find(name);
    return it == m_TensorsInfo.end() ? static_cast<int32_t>(onnx::TensorProto::FLOAT) : it->second.m_dataType;
}

// Reads a value that goes into a layer descriptor and so must be known while the network is built,
// such as the exponent of Pow or a bound of Clip. Scalars, [1] and [1, 1] are accepted alike,
// since the element count decides and not the rank.
float OnnxParserImpl::ReadScalarFloatConstant(const std::string& name, const onnx::NodeProto& node) const
{
    auto it = m_TensorsInfo.find(name);
    if (it == m_TensorsInfo.end() || !it->second.isConstant() || !it->second.m_tensorInfo)
    {
        throw ParseException(fmt::format("Input '{}' of node '{}' should be a constant {}", name, node.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const onnx::TensorProto& tensor = *it->second.m_tensor;
    CHECK_VALID_DATATYPE(node.name(), name, tensor.data_type(), onnx::TensorProto::FLOAT);
    if (CheckedElementCount(it->second.m_tensorInfo->GetShape(), name) != 1)
    {
        throw ParseException(fmt::format("Input '{}' of node '{}' should hold exactly one value {}", name,
                                         node.name(), CHECK_LOCATION().AsString()));
    }
    return ReadTensorValues<float>(tensor, tensor.float_data(), 1, name, CHECK_LOCATION())[0];
}

// The caller must have made sure that the name is a registered constant with an info: at() and the
// dereferences below give no message that names the node. Values are narrowed to 32 bits one by
// one, and valueText is handed to that check to describe the value.
std::vector<int32_t> OnnxParserImpl::ReadInt64Constant(const std::string& name, const char* valueText) const
{
    const OnnxTensor& entry = m_TensorsInfo.at(name);
    const onnx::TensorProto& tensor = *entry.m_tensor;
    const uint64_t count = CheckedElementCount(entry.m_tensorInfo->GetShape(), name);
    const std::vector<int64_t> values =
        ReadTensorValues<int64_t>(tensor, tensor.int64_data(), count, name, CHECK_LOCATION());
    std::vector<int32_t> result;
    result.reserve(values.size());
    for (int64_t value : values)
    {
        result.push_back(norviUtils::VerifyInt32(valueText, value, CHECK_LOCATION()));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Constant tensors and layers.

std::pair<ConstTensor, std::unique_ptr<float[]>>
OnnxParserImpl::CreateConstTensor(const std::string name, Optional<PermutationVector&> permutationVector)
{
    // values is a temporary. CreateConstTensorImpl copies out of it, so it may go at the end of
    // this method while the returned pair keeps the copy.
    ConstantOperand operand =
        GetConstantOperand(m_TensorsInfo, name, STR_LIST(onnx::TensorProto::FLOAT), CHECK_LOCATION());
    const std::vector<float> values = ReadTensorValues<float>(*operand.m_Tensor, operand.m_Tensor->float_data(),
                                                              operand.m_NumElements, name, CHECK_LOCATION());
    return CreateConstTensorImpl<float>(values.data(), operand.m_Info, permutationVector);
}

std::pair<ConstTensor, std::unique_ptr<int32_t[]>>
OnnxParserImpl::CreateInt64ConstTensor(const std::string name, Optional<PermutationVector&> permutationVector)
{
    ConstantOperand operand =
        GetConstantOperand(m_TensorsInfo, name, STR_LIST(onnx::TensorProto::INT64), CHECK_LOCATION());
    const std::vector<int64_t> srcData = ReadTensorValues<int64_t>(*operand.m_Tensor, operand.m_Tensor->int64_data(),
                                                                   operand.m_NumElements, name, CHECK_LOCATION());

    // The registered info says Signed32 for INT64 tensors, so the values are narrowed before the
    // copy. CreateConstTensorImpl copies the byte size given by the info, and 64-bit data would
    // not match it: 4 elements are 16 bytes here, not 32.
    std::vector<int32_t> int32Data;
    int32Data.reserve(srcData.size());
    for (size_t i = 0; i < srcData.size(); ++i)
    {
        int32Data.push_back(CHECKED_INT32(srcData[i]));
    }
    return CreateConstTensorImpl<int32_t>(int32Data.data(), operand.m_Info, permutationVector);
}

std::pair<ConstTensor, std::unique_ptr<int32_t[]>> OnnxParserImpl::CreateInt32ConstTensor(const std::string name)
{
    ConstantOperand operand =
        GetConstantOperand(m_TensorsInfo, name, STR_LIST(onnx::TensorProto::INT32), CHECK_LOCATION());
    const std::vector<int32_t> data = ReadTensorValues<int32_t>(*operand.m_Tensor, operand.m_Tensor->int32_data(),
                                                                operand.m_NumElements, name, CHECK_LOCATION());
    return CreateConstTensorImpl<int32_t>(data.data(), operand.m_Info, EmptyOptional());
}

// Adds a constant layer and registers it as the producer of tensorName, after which readers of
// that name share it. A second call for the same tensor throws in RegisterOutputSlots, so use
// EnsureConstantProducer when a producer may exist already. tensor.second owns the values until
// this method returns.
void OnnxParserImpl::CreateConstantLayer(const std::string& tensorName, const std::string& layerName)
{
    auto tensor = CreateConstTensor(tensorName);
    IConnectableLayer* layer = m_TargetNetwork->AddConstantLayer(tensor.first, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(tensor.first.GetInfo());
    RegisterOutputSlots(layer, {tensorName});
}

void OnnxParserImpl::CreateInt64ConstantLayer(const std::string& tensorName, const std::string& layerName)
{
    auto tensor = CreateInt64ConstTensor(tensorName);
    IConnectableLayer* layer = m_TargetNetwork->AddConstantLayer(tensor.first, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(tensor.first.GetInfo());
    RegisterOutputSlots(layer, {tensorName});
}

// Makes the constant layer of a tensor on first need and does nothing on later calls, so the layer
// keeps the name given by the first caller. ParseAdd calls it while nodes are handled,
// ConnectRegisteredSlots for the constants still without a producer at the end.
void OnnxParserImpl::EnsureConstantProducer(const std::string& tensorName, const std::string& layerName)
{
    auto slots = m_TensorSlotMap.find(tensorName);
    if (slots != m_TensorSlotMap.end() && slots->second.producer != nullptr)
    {
        return; // every reader of a constant shares one producer
    }
    auto it = m_TensorsInfo.find(tensorName);
    if (it == m_TensorsInfo.end() || !it->second.isConstant())
    {
        throw ParseException(fmt::format("Tensor '{}' should be a constant {}", tensorName,
                                         CHECK_LOCATION().AsString()));
    }
    // The type is taken from the tensor itself, since the info no longer separates the integer
    // types. Types other than INT64 and INT32 go the FLOAT way, where GetConstantOperand refuses
    // whatever is not FLOAT.
    switch (it->second.m_tensor->data_type())
    {
        case onnx::TensorProto::INT64:
            CreateInt64ConstantLayer(tensorName, layerName);
            break;
        case onnx::TensorProto::INT32:
        {
            auto tensor = CreateInt32ConstTensor(tensorName);
            IConnectableLayer* layer = m_TargetNetwork->AddConstantLayer(tensor.first, layerName.c_str());
            layer->GetOutputSlot(0).SetTensorInfo(tensor.first.GetInfo());
            RegisterOutputSlots(layer, {tensorName});
            break;
        }
        default:
            CreateConstantLayer(tensorName, layerName);
            break;
    }
}

// The output's info must be in the registry before the call, because its shape is the layer's
// target shape. The handlers of Reshape, Flatten and Unsqueeze and PrependForBroadcast register it
// first. A constant input needs no special care: it is noted as read and gets its constant layer
// in ConnectRegisteredSlots.
void OnnxParserImpl::CreateReshapeLayer(const std::string& inputName, const std::string& outputName,
                                        const std::string& layerName)
{
    auto it = m_TensorsInfo.find(outputName);
    if (it == m_TensorsInfo.end() || !it->second.m_tensorInfo)
    {
        throw ParseException(fmt::format("The output '{}' of reshape layer '{}' has no known shape {}", outputName,
                                         layerName, CHECK_LOCATION().AsString()));
    }
    const TensorInfo outputTensorInfo = *it->second.m_tensorInfo;
    ReshapeDescriptor reshapeDesc;
    reshapeDesc.m_TargetShape = outputTensorInfo.GetShape();

    IConnectableLayer* layer = m_TargetNetwork->AddReshapeLayer(reshapeDesc, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);

    RegisterInputSlots(layer, {inputName});
    RegisterOutputSlots(layer, {outputName});
}

// ---------------------------------------------------------------------------------------------------------------
// Output descriptions and slot registration.

std::vector<TensorInfo> OnnxParserImpl::ComputeOutputInfo(std::vector<std::string> outNames,
                                                          const IConnectableLayer* layer,
                                                          std::vector<TensorShape> inputShapes, int32_t dataType)
{
    // A declared shape wins: the layer is asked to infer when at least one output is missing from
    // the registry or has an unspecified shape. In that case the outputs are replaced together,
    // including those that had a shape. Inferred results stay registered, so later nodes find them
    // as inputs.
    bool needCompute = std::any_of(outNames.begin(), outNames.end(), [this](const std::string& name) {
        auto it = m_TensorsInfo.find(name);
        return it == m_TensorsInfo.end() || !it->second.m_tensorInfo ||
               it->second.m_tensorInfo->GetShape().GetDimensionality() == Dimensionality::NotSpecified;
    });
    std::vector<TensorInfo> outInfo;
    if (needCompute)
    {
        // One shape per input slot; weights held by the layer itself are not slots.
        if (inputShapes.size() > layer->GetNumInputSlots())
        {
            // Example: ParseConv passes the shapes of its input and its weights; for a layer with
            // one input slot just the first remains.
            inputShapes.resize(layer->GetNumInputSlots());
        }
        std::vector<TensorShape> inferredShapes = layer->InferOutputShapes(inputShapes);
        if (inferredShapes.size() < outNames.size())
        {
            throw ParseException(fmt::format("Layer '{}' gives {} output shapes for {} outputs {}", layer->GetName(),
                                             inferredShapes.size(), outNames.size(), CHECK_LOCATION().AsString()));
        }
        // The type cannot be inferred from shapes, so the caller names the ONNX type of the
        // output. It is mapped to the layer's type here and kept unmapped in the registry, for the
        // type checks of the nodes that read it.
        DataType norviType;
        switch (dataType)
        {
            case onnx::TensorProto::FLOAT:
                norviType = DataType::Float32;
                break;
            case onnx::TensorProto::INT32:
            case onnx::TensorProto::INT64:
                norviType = DataType::Signed32;
                break;
            default:
                throw ParseException(fmt::format("'{}' is not a currently supported datatype for {}."
                                                 " Supported dataTypes are FLOAT, INT32 and INT64.  {}",
                                                 DataTypeName(dataType), layer->GetName(),
                                                 CHECK_LOCATION().AsString()));
        }
        for (size_t i = 0; i < outNames.size(); ++i)
        {
            OnnxTensor& entry = m_TensorsInfo[outNames[i]];
            entry = OnnxTensor();
            entry.m_tensorInfo = std::make_unique<TensorInfo>(inferredShapes[i], norviType);
            entry.m_dataType = dataType;
        }
    }
    for (const std::string& name : outNames)
    {
        outInfo.push_back(*m_TensorsInfo[name].m_tensorInfo);
    }
    return outInfo;
}

TensorShape OnnxParserImpl::RegisterScaledInput(IConnectableLayer* layer, const std::string& tensorName,
                                                unsigned int slotIndex, float factor, const TensorShape& shape)
{
    // An exact comparison, because a factor merely close to 1 still has to be applied. With
    // exactly 1 no extra layer is needed.
    if (factor == 1.0f)
    {
        RegisterInputSlot(layer, tensorName, slotIndex);
        return shape;
    }
    // A Linear activation computes A * x + B, so A = factor and B = 0 scale the tensor; with
    // factor 0.5 the value 3 becomes 1.5. The new layer becomes the reader of the tensor and feeds
    // the slot directly, so the slot itself must not be registered for the tensor as well.
    ActivationDescriptor activationDescriptor;
    activationDescriptor.m_A = factor;
    activationDescriptor.m_B = 0.0f;
    activationDescriptor.m_ActivationFunction = ActivationFunction::Linear;
    std::string activationName = "activation_" + tensorName;
    IConnectableLayer* actLayer = m_TargetNetwork->AddActivationLayer(activationDescriptor, activationName.c_str());
    auto actInfo = ComputeOutputInfo({activationName}, actLayer, {shape});
    actLayer->GetOutputSlot(0).SetTensorInfo(actInfo[0]);
    actLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(slotIndex));
    RegisterInputSlot(actLayer, tensorName, 0);
    return actInfo[0].GetShape();
}

// Common ending for layers with one input slot: settle the output info, then register input 0 and
// output 0 for the later connection. inputShapes may hold more shapes than slots, as ParseConv
// passes its weights too, but the layer must have exactly one input and one output slot, or
// registration throws.
void OnnxParserImpl::FinishSingleInputLayer(const onnx::NodeProto& node, IConnectableLayer* layer,
                                            std::vector<TensorShape> inputShapes, int32_t dataType)
{
    auto outputInfo = ComputeOutputInfo({node.output(0)}, layer, std::move(inputShapes), dataType);
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo[0]);

    RegisterInputSlots(layer, {node.input(0)});
    RegisterOutputSlots(layer, {node.output(0)});
}

// Notes which slots read which tensors without connecting anything, since the producer may not
// exist yet. tensorIds must follow the order of the slots, and the count is checked before the map
// is touched. A tensor named twice, as in x + x, gets two consumers.
void OnnxParserImpl::RegisterInputSlots(IConnectableLayer* layer, const std::vector<std::string>& tensorIds)
{
    if (tensorIds.size() != layer->GetNumInputSlots())
    {
        throw ParseException(fmt::format("The number of tensor inputs ({}) does not match the number expected ({}) {}",
                                         tensorIds.size(), layer->GetNumInputSlots(), CHECK_LOCATION().AsString()));
    }
    for (unsigned int slotIndex = 0; slotIndex < layer->GetNumInputSlots(); ++slotIndex)
    {
        m_TensorSlotMap[tensorIds[slotIndex]].consumers.push_back(&layer->GetInputSlot(slotIndex));
    }
}

// For a layer whose slots are filled one at a time, some by direct connections, as in ParseGemm;
// the count check of RegisterInputSlots would refuse a partial list there.
void OnnxParserImpl::RegisterInputSlot(IConnectableLayer* layer, const std::string& tensorId, unsigned int slotIndex)
{
    m_TensorSlotMap[tensorId].consumers.push_back(&layer->GetInputSlot(slotIndex));
}

// A tensor has one producer, as ONNX requires each name to be written once. Two nodes with the
// same output name end in the exception below, instead of readers being attached to whichever came
// last.
void OnnxParserImpl::RegisterOutputSlots(IConnectableLayer* layer, const std::vector<std::string>& tensorIds)
{
    if (tensorIds.size() != layer->GetNumOutputSlots())
    {
        throw ParseException(fmt::format("The number of tensor outputs ({}) does not match the number expected ({}) {} ",
                                         tensorIds.size(), layer->GetNumOutputSlots(), CHECK_LOCATION().AsString()));
    }
    for (unsigned int slotIndex = 0; slotIndex < layer->GetNumOutputSlots(); ++slotIndex)
    {
        TensorSlots& tensorSlots = m_TensorSlotMap[tensorIds[slotIndex]];
        if (tensorSlots.producer != nullptr)
        {
            throw ParseException(fmt::format("Another layer has already registered itself as the producer of "
                                             "tensor:{} {}",
                                             tensorIds[slotIndex], CHECK_LOCATION().AsString()));
        }
        tensorSlots.producer = &layer->GetOutputSlot(slotIndex);
    }
}

void OnnxParserImpl::ConnectRegisteredSlots()
{
    // A constant read as data (by Gather, Concat, an output, ...) gets one constant layer that all its readers
    // share. Names are sorted so that the network does not depend on the map's order.
    std::vector<std::string> constantsToMake;
    // Collects first and builds afterwards, so that the map is not changed while it is walked. A
    // constant whose readers are already connected is left out: the weights of a fully connected
    // layer were fed by their own constant layer, and a second one would have no reader.
    for (const auto& entry : m_TensorSlotMap)
    {
        if (entry.second.producer == nullptr && IsConstant(entry.first) &&
            std::any_of(entry.second.consumers.begin(), entry.second.consumers.end(),
                        [](const IInputSlot* slot) { return slot->GetConnection() == nullptr; }))
        {
            constantsToMake.push_back(entry.first);
        }
    }
    std::sort(constantsToMake.begin(), constantsToMake.end());
    for (const std::string& name : constantsToMake)
    {
        EnsureConstantProducer(name, name);
    }

    // Producers and consumers meet here through the tensor name, after the constants above got
    // theirs. The order in which layers were added therefore does not matter; the output layers,
    // for instance, are added before the nodes that feed them.
    for (auto& entry : m_TensorSlotMap)
    {
        if (entry.second.producer == nullptr)
        {
            continue;
        }
        for (IInputSlot* consumer : entry.second.consumers)
        {
            // Slots fed directly at build time (the weights of a fully connected layer) keep that connection.
            if (consumer->GetConnection() == nullptr)
            {
                entry.second.producer->Connect(*consumer);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Loading models.

namespace
{
// The whole model file, read through the shared reader. A file that cannot be opened is the "not found" of
// both loaders; one that opens but cannot be read (a directory, a FIFO, a device, an I/O error) or is larger
// than the 2 GiB a protobuf message can be fails like a file that does not parse.
std::string ReadOnnxModelFile(const char* graphFile, const CheckLocation& location)
{
    if (graphFile == nullptr)
    {
        throw FileNotFoundException(fmt::format("Invalid (null) filename {}", location.AsString()));
    }
    norviUtils::ModelFile file(graphFile, norviUtils::MaxModelFileBytes);
    // Opening is judged first, because a file that cannot be opened gives FileNotFoundException;
    // other faults surface through ReadRest and become a ParseException with the reader's text.
    if (file.GetFault() == norviUtils::ModelFileFault::CannotOpen)
    {
        throw FileNotFoundException(fmt::format("Invalid (null) filename {}", location.AsString()));
    }
    std::string content;
    if (!file.ReadRest(content))
    {
        throw ParseException(
            fmt::format("Failed to parse graph file ({}: {}) {}", graphFile, file.GetFaultText(), location.AsString()));
    }
    return content;
}
} // namespace

// Reads the complete file first and parses from memory, so an unreadable file and malformed
// content are told apart by their messages. The model is returned as a separate object; the
// parser's own graph is not touched until CreateNetworkFromModel takes the graph over.
ModelPtr OnnxParserImpl::LoadModelFromBinaryFile(const char* graphFile)
{
    const std::string content = ReadOnnxModelFile(graphFile, CHECK_LOCATION());
    ModelPtr modelProto = std::make_unique<onnx::ModelProto>();
    if (!norviUtils::ParseProtobufBinary(content, *modelProto))
    {
        throw ParseException(fmt::format("{} {}", "Failed to parse graph file", CHECK_LOCATION().AsString()));
    }
    return modelProto;
}

ModelPtr OnnxParserImpl::LoadModelFromTextFile(const char* graphFile)
{
    const std::string content = ReadOnnxModelFile(graphFile, CHECK_LOCATION());
    ModelPtr modelProto = std::make_unique<onnx::ModelProto>();
    if (!norviUtils::ParseProtobufText(content, *modelProto))
    {
        throw ParseException(fmt::format("{} {}", "Failed to parse graph file", CHECK_LOCATION().AsString()));
    }
    return modelProto;
}

// An empty text is valid protobuf text for a message with no fields set, so it is refused by hand,
// as an argument error. Text that does not parse gives ParseException.
ModelPtr OnnxParserImpl::LoadModelFromString(const std::string& protoText)
{
    if (protoText == "")
    {
        throw InvalidArgumentException(fmt::format("Invalid (empty) string for model parameter {}",
                                                   CHECK_LOCATION().AsString()));
    }
    ModelPtr modelProto = std::make_unique<onnx::ModelProto>();
    if (!norviUtils::ParseProtobufText(protoText, *modelProto))
    {
        throw ParseException(fmt::format("{} {}", "Failed to parse graph file", CHECK_LOCATION().AsString()));
    }
    return modelProto;
}

// The reset comes before the load, so a load that fails leaves no network, bindings or graph of an
// earlier model behind.
INetworkPtr OnnxParserImpl::CreateNetworkFromBinaryFile(const char* graphFile)
{
    ResetParser();
    ModelPtr modelProto = LoadModelFromBinaryFile(graphFile);
    return CreateNetworkFromModel(*modelProto);
}

INetworkPtr OnnxParserImpl::CreateNetworkFromBinaryFile(const char* graphFile,
                                                        const std::map<std::string, TensorShape>& inputShapes)
{
    ResetParser();
    // Stored after the reset, which clears the requested shapes; in the other order
    // SetupInputLayers would find none. They are cleared again when the build ends, so they hold
    // for one load. The text and string overloads keep the same order.
    m_RequestedInputShapes = inputShapes;
    ModelPtr modelProto = LoadModelFromBinaryFile(graphFile);
    return CreateNetworkFromModel(*modelProto);
}

INetworkPtr OnnxParserImpl::CreateNetworkFromTextFile(const char* graphFile)
{
    ResetParser();
    ModelPtr modelProto = LoadModelFromTextFile(graphFile);
    return CreateNetworkFromModel(*modelProto);
}

INetworkPtr OnnxParserImpl::CreateNetworkFromTextFile(const char* graphFile,
                                                      const std::map<std::string, TensorShape>& inputShapes)
{
    ResetParser();
    m_RequestedInputShapes = inputShapes;
    ModelPtr modelProto = LoadModelFromTextFile(graphFile);
    return CreateNetworkFromModel(*modelProto);
}

INetworkPtr OnnxParserImpl::CreateNetworkFromString(const std::string& protoText)
{
    ResetParser();
    ModelPtr modelProto = LoadModelFromString(protoText);
    return CreateNetworkFromModel(*modelProto);
}

INetworkPtr OnnxParserImpl::CreateNetworkFromString(const std::string& protoText,
                                                    const std::map<std::string, TensorShape>& inputShapes)
{
    ResetParser();
    m_RequestedInputShapes = inputShapes;
    ModelPtr modelProto = LoadModelFromString(protoText);
    return CreateNetworkFromModel(*modelProto);
}

// Builds the network from the loaded model. On failure the per-parse state is cleared and the
// exception goes on to the caller; on success it is cleared as well, while the graph and the input
// and output infos stay for the binding queries.
INetworkPtr OnnxParserImpl::CreateNetworkFromModel(onnx::ModelProto& model)
{
    m_TargetNetwork = INetwork::Create();
    try
    {
        // The model is the loader's own and dies with this build: its graph is taken over, not copied.
        m_ModelGraph = std::make_unique<onnx::GraphProto>();
        // A model without a graph leaves m_ModelGraph empty, and the build then ends in
        // SetupOutputLayers with the message that there are no outputs.
        if (model.has_graph())
        {
            m_ModelGraph->Swap(model.mutable_graph());
        }
        LoadGraph();
    }
    catch (const ParseException& e)
    {
        Cleanup();
        throw ParseException(e.what());
    }
    catch (...)
    {
        Cleanup();
        throw;
    }
    Cleanup();
    // The member owns the network and is not a local variable, so the move has to be spelled out;
    // it hands ownership to the caller and leaves the member empty.
    return std::move(m_TargetNetwork);
}

void OnnxParserImpl::ResetParser()
{
    // Per-parse state holds slots of the network released here: it goes first, so that no build ever sees
    // what an earlier (possibly failed) build left.
    Cleanup();
    m_TargetNetwork = INetworkPtr(nullptr, nullptr);
    m_ModelGraph = nullptr;
    m_InputTensorInfos.clear();
    m_OutputTensorInfos.clear();
}

// Drops the state that points into the graph or at slots of the network: constants, slots and
// producing nodes. The network is handed to the caller and the graph is replaced by the next load,
// so none of these pointers may outlive a build. The graph and the binding infos are not touched
// here.
void OnnxParserImpl::Cleanup()
{
    m_TensorsInfo.clear();
    m_TensorSlotMap.clear();
    m_ProducerOfTensor.clear();
    m_NodeUsage.clear();
    m_RequestedInputShapes.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Binding queries.

namespace
{
/// The binding of a graph input or output by name: its position in the graph's list and its registered info.
template <typename ValueInfos>
BindingPointInfo FindBinding(const ValueInfos* graphList, const std::unordered_map<std::string, TensorInfo>& infos,
                             const std::string& name, const char* kind, const CheckLocation& location)
{
    // graphList is null before the first load. The name must be in the graph's list and among the
    // registered infos; an initializer listed as an input passes the first test and fails the
    // second. The position in the list is the id given to the layer in SetupInputLayers or
    // SetupOutputLayers, so the numbering must stay the same in both places.
    if (graphList)
    {
        for (int i = 0; i < graphList->size(); ++i)
        {
            if (graphList->Get(i).name() == name)
            {
                auto it = infos.find(name);
                if (it != infos.end())
                {
                    return std::make_pair(static_cast<LayerBindingId>(i), it->second);
                }
            }
        }
    }
    throw InvalidArgumentException(fmt::format("The {} layer '{}' does not exist {}", kind, name,
                                               location.AsString()));
}
} // namespace

BindingPointInfo OnnxParserImpl::GetNetworkInputBindingInfo(const std::string& name) const
{
    return FindBinding(m_ModelGraph ? &m_ModelGraph->input() : nullptr, m_InputTensorInfos, name, "input",
                       CHECK_LOCATION());
}

BindingPointInfo OnnxParserImpl::GetNetworkOutputBindingInfo(const std::string& name) const
{
    return FindBinding(m_ModelGraph ? &m_ModelGraph->output() : nullptr, m_OutputTensorInfos, name, "output",
                       CHECK_LOCATION());
}

// Works on a loaded model without building a network. A model may list its initializers among the
// graph inputs too; these names are left out, as a user does not feed them. The map serves as a
// set of initializer names.
std::vector<std::string> OnnxParserImpl::GetInputs(ModelPtr& model)
{
    if (model == nullptr)
    {
        throw InvalidArgumentException(fmt::format("The given model cannot be null {}", CHECK_LOCATION().AsString()));
    }
    std::vector<std::string> inputNames;
    std::map<std::string, bool> isConstant;
    for (const auto& tensor : model->graph().initializer())
    {
        isConstant[tensor.name()] = true;
    }
    for (const auto& input : model->graph().input())
    {
        if (isConstant.find(input.name()) == isConstant.end())
        {
            inputNames.push_back(input.name());
        }
    }
    return inputNames;
}

std::vector<std::string> OnnxParserImpl::GetOutputs(ModelPtr& model)
{
    if (model == nullptr)
    {
        throw InvalidArgumentException(fmt::format("The given model cannot be null {}", CHECK_LOCATION().AsString()));
    }
    std::vector<std::string> outputNames;
    for (const auto& output : model->graph().output())
    {
        outputNames.push_back(output.name());
    }
    return outputNames;
}

const std::string OnnxParserImpl::GetVersion()
{
    return "24.4.0";
}

// ---------------------------------------------------------------------------------------------------------------
// The graph walk.

void OnnxParserImpl::SetupInfo(const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>* list)
{
    // A later list replaces the entries of an earlier one, as the entry is reset before it is
    // filled. m_dataType keeps the ONNX type, which the mapping to DataType loses. A type outside
    // FLOAT, INT32 and INT64 throws here, even for a tensor that no node reads.
    for (const auto& tensor : *list)
    {
        OnnxTensor& entry = m_TensorsInfo[tensor.name()];
        entry = OnnxTensor();
        entry.m_tensorInfo = std::make_unique<TensorInfo>(ToTensorInfo(tensor));
        entry.m_dataType = tensor.type().tensor_type().elem_type();
    }
}

void OnnxParserImpl::RegisterInitializers()
{
    // For a name that was also declared, the tensor's own dims and type replace the declared ones.
    // m_tensor keeps an address inside m_ModelGraph, so the graph must not be changed or replaced
    // while the registry is in use.
    for (const auto& tensor : m_ModelGraph->initializer())
    {
        CheckNoExternalData(tensor, tensor.name());
        OnnxTensor& entry = m_TensorsInfo[tensor.name()];
        entry.m_tensorInfo = std::make_unique<TensorInfo>(ToTensorInfo(tensor));
        entry.m_tensor = &tensor;
        entry.m_dataType = tensor.data_type();
    }
}

void OnnxParserImpl::SetupInputLayers()
{
    // The binding id is the position in the graph's list, and skipped initializers still count:
    // with inputs [W, X] and W an initializer, X gets id 1. FindBinding reports the same position.
    for (int inputIndex = 0; inputIndex < m_ModelGraph->input_size(); ++inputIndex)
    {
        const onnx::ValueInfoProto& input = m_ModelGraph->input(inputIndex);
        OnnxTensor& entry = m_TensorsInfo[input.name()];
        if (entry.isConstant())
        {
            continue; // an initializer listed among the inputs
        }
        if (!entry.m_tensorInfo)
        {
            throw ParseException(fmt::format("The graph input '{}' has no description {}", input.name(),
                                             CHECK_LOCATION().AsString()));
        }

        IConnectableLayer* layer =
            m_TargetNetwork->AddInputLayer(static_cast<LayerBindingId>(inputIndex), input.name().c_str());
        // A declared shape that is complete is used as it stands. Otherwise a shape requested by
        // the caller is required, and it is written back to the registry, because the node
        // handlers read the input's shape from there and not from the layer.
        TensorInfo tensorInfo = *entry.m_tensorInfo;
        if (tensorInfo.GetShape().GetDimensionality() == Dimensionality::NotSpecified)
        {
            auto requested = m_RequestedInputShapes.find(input.name());
            if (requested == m_RequestedInputShapes.end())
            {
                throw ParseException(fmt::format("The parser does not support dynamic tensor, please specify input "
                                                 "shape for {}. {}",
                                                 input.name(), CHECK_LOCATION().AsString()));
            }
            tensorInfo.SetShape(requested->second);
            entry.m_tensorInfo = std::make_unique<TensorInfo>(tensorInfo);
        }

        layer->GetOutputSlot(0).SetTensorInfo(tensorInfo);
        m_InputTensorInfos[input.name()] = tensorInfo;
        RegisterOutputSlots(layer, {input.name()});
    }
}

void OnnxParserImpl::SetupOutputLayers()
{
    if (m_ModelGraph->output_size() == 0)
    {
        throw ParseException(fmt::format("The given model does not have any outputs {}", CHECK_LOCATION().AsString()));
    }
    // The nodes have not been handled yet; the output layers are just noted as readers of their
    // tensors, and ConnectRegisteredSlots joins them to the producers later.
    for (int outputIndex = 0; outputIndex < m_ModelGraph->output_size(); ++outputIndex)
    {
        const std::string& name = m_ModelGraph->output(outputIndex).name();
        IConnectableLayer* layer = m_TargetNetwork->AddOutputLayer(static_cast<LayerBindingId>(outputIndex),
                                                                   name.c_str());
        RegisterInputSlots(layer, {name});
    }
}

void OnnxParserImpl::LoadGraph()
{
    // The order decides which description of a name counts: inputs replace outputs, value_info
    // replaces both, and initializers come last. The input layers need the initializers
    // registered, or a constant listed as an input would get an input layer.
    SetupInfo(&m_ModelGraph->output());
    SetupInfo(&m_ModelGraph->input());
    SetupInfo(&m_ModelGraph->value_info());
    RegisterInitializers();

    SetupInputLayers();
    SetupOutputLayers();

    // Needs the initializers in the registry, as it asks which inputs of an Add are constant.
    // Outputs of Constant nodes are not known yet at this point, so an Add with such a bias is not
    // fused and is built by ParseAdd.
    DetectFullyConnected();

    // Nodes are handled in the order of the list. The handlers, apart from that of Constant, ask
    // for the shapes of their inputs, which an earlier node has registered or the model has
    // declared; ONNX requires the list to be sorted that way.
    for (size_t nodeIndex = 0; nodeIndex < static_cast<size_t>(m_ModelGraph->node_size()); ++nodeIndex)
    {
        const onnx::NodeProto& node = m_ModelGraph->node(static_cast<int>(nodeIndex));
        const std::string& operation = node.op_type();
        const UsageSummary& usage = m_NodeUsage[nodeIndex];

        if (operation == "MatMul")
        {
            // Built alone only when something besides its fused Adds reads its output.
            if (usage.fusedNodes.size() != usage.useCount)
            {
                AddFullyConnected(node);
            }
        }
        else if (!usage.fusedNodes.empty() && operation == "Add")
        {
            // An Add has a single fused node, its MatMul; the two become one layer with the Add's
            // constant as bias.
            AddFullyConnected(m_ModelGraph->node(static_cast<int>(usage.fusedNodes[0])), &node);
        }
        else if (usage.fusedNodes.empty())
        {
            auto it = m_ParserFunctions.find(operation);
            if (it == m_ParserFunctions.end())
            {
                throw ParseException(fmt::format("Unsupported operation {} for node '{}' {}", operation, node.name(),
                                                 CHECK_LOCATION().AsString()));
            }
            (this->*(it->second))(node);
        }
    }

    ConnectRegisteredSlots();

    // Copied at the end, when shapes inferred by the handlers have replaced missing declarations.
    // The registry is cleared after the build, so the binding queries need these copies.
    for (const auto& output : m_ModelGraph->output())
    {
        auto it = m_TensorsInfo.find(output.name());
        if (it == m_TensorsInfo.end() || !it->second.m_tensorInfo)
        {
            throw ParseException(fmt::format("The graph output '{}' has no description {}", output.name(),
                                             CHECK_LOCATION().AsString()));
        }
        m_OutputTensorInfos[output.name()] = *it->second.m_tensorInfo;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Fully connected detection and fusion.

void OnnxParserImpl::DetectFullyConnected()
{
    // Fills two tables: for each tensor the node that writes it, and for each node how often its
    // outputs are read and with which nodes it is fused. LoadGraph compares the two numbers of a
    // MatMul to decide whether it needs a layer of its own.
    m_NodeUsage = std::vector<UsageSummary>(static_cast<size_t>(m_ModelGraph->node_size()), UsageSummary());
    // Producers first, so that a reader listed before its producer still counts as a use (a MatMul read only
    // by such a node would otherwise make no layer and leave the reader unconnected).
    for (int nodeIndex = 0; nodeIndex < m_ModelGraph->node_size(); ++nodeIndex)
    {
        const onnx::NodeProto& node = m_ModelGraph->node(nodeIndex);
        for (const std::string& output : node.output())
        {
            m_ProducerOfTensor[output] = std::make_pair(&node, static_cast<size_t>(nodeIndex));
        }
    }
    for (int nodeIndex = 0; nodeIndex < m_ModelGraph->node_size(); ++nodeIndex)
    {
        const onnx::NodeProto& node = m_ModelGraph->node(nodeIndex);
        // Counts readings, not readers: a node that names the same tensor twice adds 2. Tensors
        // without a producing node, such as graph inputs and initializers, have no entry and are
        // passed over.
        for (const std::string& input : node.input())
        {
            auto producer = m_ProducerOfTensor.find(input);
            if (producer != m_ProducerOfTensor.end())
            {
                ++m_NodeUsage[producer->second.second].useCount;
            }
        }

        // An Add is fused only with a MatMul listed before it.
        if (node.op_type() == "Add" && node.input_size() >= 2)
        {
            auto matmulBefore = [this, nodeIndex](const std::string& name) -> int {
                auto producer = m_ProducerOfTensor.find(name);
                if (producer == m_ProducerOfTensor.end() || producer->second.first->op_type() != "MatMul" ||
                    producer->second.second >= static_cast<size_t>(nodeIndex))
                {
                    return -1;
                }
                return static_cast<int>(producer->second.second);
            };
            // The other operand has to be a constant, since it becomes the bias of the layer. A
            // MatMul plus a computed tensor, or plus another MatMul, stays a separate Add.
            int matmulIndex = -1;
            if (matmulBefore(node.input(1)) >= 0 && IsConstant(node.input(0)))
            {
                matmulIndex = matmulBefore(node.input(1));
            }
            else if (matmulBefore(node.input(0)) >= 0 && IsConstant(node.input(1)))
            {
                matmulIndex = matmulBefore(node.input(0));
            }
            if (matmulIndex >= 0)
            {
                // The pair is entered on both sides: the MatMul counts the Adds that absorb it,
                // and the Add finds its MatMul at fusedNodes[0].
                m_NodeUsage[static_cast<size_t>(matmulIndex)].fusedNodes.push_back(static_cast<size_t>(nodeIndex));
                m_NodeUsage[static_cast<size_t>(nodeIndex)].fusedNodes.push_back(static_cast<size_t>(matmulIndex));
            }
        }
    }
    // A graph output counts as a reader, so a MatMul whose product is also an output keeps a layer
    // of its own.
    for (const auto& output : m_ModelGraph->output())
    {
        auto producer = m_ProducerOfTensor.find(output.name());
        if (producer != m_ProducerOfTensor.end())
        {
            ++m_NodeUsage[producer->second.second].useCount;
        }
    }
}

// Builds one fully connected layer, either for a MatMul alone or for a MatMul with the Add that
// reads it. With addNode the layer gives the Add's output and has the Add's constant as bias; the
// MatMul's own output then gets no producer from this call.
void OnnxParserImpl::AddFullyConnected(const onnx::NodeProto& matmulNode, const onnx::NodeProto* addNode)
{
    CHECK_VALID_SIZE(static_cast<size_t>(matmulNode.input_size()), 2);
    CHECK_VALID_SIZE(static_cast<size_t>(matmulNode.output_size()), 1);
    VALID_INPUTS(matmulNode, STR_LIST(onnx::TensorProto::FLOAT));

    // The layer computes X·W with W its constant input 1; W·X would need another layout and is refused.
    if (!IsConstant(matmulNode.input(1)))
    {
        if (IsConstant(matmulNode.input(0)))
        {
            throw ParseException(fmt::format("MatMul node '{}' multiplies the constant '{}' by '{}' (W·X); only a "
                                             "constant second input (X·W) is supported {}",
                                             matmulNode.name(), matmulNode.input(0), matmulNode.input(1),
                                             CHECK_LOCATION().AsString()));
        }
        // Neither input is constant at this point, so this call does not return; it is made for
        // its exception, which names both inputs.
        GetInputAndParam(matmulNode, nullptr, nullptr, CHECK_LOCATION());
    }
    const std::string inputName = matmulNode.input(0);
    const std::string weightName = matmulNode.input(1);

    const TensorShape inputShape = GetKnownShape(inputName, matmulNode);
    const TensorInfo weightInfo = GetTensorInfo(weightName, matmulNode);
    // The output count is read from index 1 of the weights and compared with the bias, so the
    // weights must have exactly two dimensions. For weights [784, 10] the layer gives 10 values
    // per row.
    if (weightInfo.GetShape().GetDimensionality() != Dimensionality::Specified || weightInfo.GetNumDimensions() != 2)
    {
        throw ParseException(fmt::format("The weights of MatMul node '{}' must have 2 dimensions and {} {}",
                                         matmulNode.name(),
                                         TensorInfoAsString(weightInfo, weightName, GetDataType(weightName)),
                                         CHECK_LOCATION().AsString()));
    }

    std::string biasName;
    if (addNode)
    {
        CHECK_VALID_SIZE(static_cast<size_t>(addNode->input_size()), 2);
        CHECK_VALID_SIZE(static_cast<size_t>(addNode->output_size()), 1);
        VALID_INPUTS(*addNode, STR_LIST(onnx::TensorProto::FLOAT));

        GetInputAndParam(*addNode, nullptr, &biasName, CHECK_LOCATION());

        // A bias [1, ..., 1, N] is N values.
        To1DTensor(biasName, CHECK_LOCATION());
        const TensorInfo biasInfo = GetTensorInfo(biasName, *addNode);

        // One bias value per output: weights [784, 10] go with a bias [10] or [1, 10], the latter
        // already turned into [10] above. A single value meant for broadcasting, [1], is refused
        // when there is more than one output.
        if (weightInfo.GetShape()[1] != biasInfo.GetShape()[0])
        {
            throw ParseException(fmt::format(
                "Shape of weights '{}' and bias of following Add node '{}' do not match : {} and {} ( /!\\ bias should "
                "be a 1D tensor) {}",
                weightName, addNode->name(), TensorInfoAsString(weightInfo, weightName, GetDataType(weightName)),
                TensorInfoAsString(biasInfo, biasName, GetDataType(biasName)), CHECK_LOCATION().AsString()));
        }
    }

    FullyConnectedDescriptor desc;
    desc.m_BiasEnabled = addNode != nullptr;
    desc.m_TransposeWeightMatrix = false;
    desc.m_ConstantWeights = true;
    IConnectableLayer* layer = m_TargetNetwork->AddFullyConnectedLayer(desc, matmulNode.name().c_str());

    const std::string outputName = addNode ? addNode->output(0) : matmulNode.output(0);
    std::vector<TensorShape> inputShapes = {inputShape, weightInfo.GetShape()};
    if (addNode)
    {
        inputShapes.push_back(GetTensorInfo(biasName, *addNode).GetShape());
    }
    auto outputInfo = ComputeOutputInfo({outputName}, layer, inputShapes);
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo[0]);

    // Weights and bias come from constant layers of their own, fed straight into slots 1 and 2.
    {
        auto weightsTensor = CreateConstTensor(weightName);
        IConnectableLayer* weightsLayer = m_TargetNetwork->AddConstantLayer(weightsTensor.first, nullptr);
        weightsLayer->GetOutputSlot(0).SetTensorInfo(weightsTensor.first.GetInfo());
        weightsLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(1u));
    }
    if (addNode)
    {
        auto biasTensor = CreateConstTensor(biasName);
        IConnectableLayer* biasLayer = m_TargetNetwork->AddConstantLayer(biasTensor.first, nullptr);
        biasLayer->GetOutputSlot(0).SetTensorInfo(biasTensor.first.GetInfo());
        biasLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(2u));
        // The weights and bias are named too, although their slots are connected already, because
        // RegisterInputSlots wants one name per slot. ConnectRegisteredSlots skips connected slots
        // and makes no further constant layer on their account.
        RegisterInputSlots(layer, {inputName, weightName, biasName});
    }
    else
    {
        RegisterInputSlots(layer, {inputName, weightName});
    }
    RegisterOutputSlots(layer, {outputName});
}

// ---------------------------------------------------------------------------------------------------------------
// Convolution and pooling.

void OnnxParserImpl::AddPoolingLayer(const onnx::NodeProto& node, Pooling2dDescriptor& desc)
{
    // Shared by MaxPool and AveragePool, which choose the pooling type and the padding method in
    // desc before the call; the kernel, strides, rounding and pads are filled in from the node
    // here.
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 1);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);
    VALID_INPUTS(node, STR_LIST(onnx::TensorProto::FLOAT));

    const TensorInfo inputInfo = GetTensorInfo(node.input(0), node);
    CheckRank4(node, inputInfo, node.input(0), GetDataType(node.input(0)), CHECK_LOCATION());

    std::vector<uint32_t> kernel_shape = ReadMandatoryNodeUint32ListAttribute(node, "kernel_shape");
    std::vector<uint32_t> strides = ReadOptionalNodeUint32ListAttribute(node, "strides");
    std::vector<uint32_t> pads = ReadOptionalNodeUint32ListAttribute(node, "pads");
    std::vector<uint32_t> dilations = ReadOptionalNodeUint32ListAttribute(node, "dilations");
    // The lengths are checked before the values are indexed, and zeros are refused before the
    // strides become divisors in CalcPadding.
    CheckListLength(node, "kernel_shape", kernel_shape, 2, false, CHECK_LOCATION());
    CheckListLength(node, "strides", strides, 2, true, CHECK_LOCATION());
    CheckListLength(node, "pads", pads, 4, true, CHECK_LOCATION());
    CheckAllPositive(node, "kernel_shape", kernel_shape, CHECK_LOCATION());
    CheckAllPositive(node, "strides", strides, CHECK_LOCATION());

    // The layer has no rounding mode and no dilation: other values would give other results.
    const int64_t ceilMode = ReadOptionalNodeInt64Attribute(node, "ceil_mode", 0);
    if (ceilMode != 0)
    {
        ThrowUnsupportedAttribute(node, "ceil_mode", std::to_string(ceilMode), "0", CHECK_LOCATION());
    }
    if (std::any_of(dilations.begin(), dilations.end(), [](uint32_t d) { return d != 1; }))
    {
        ThrowUnsupportedAttribute(node, "dilations", ListAsString(dilations), "1 on every axis", CHECK_LOCATION());
    }

    desc.m_PoolHeight = kernel_shape[0];
    desc.m_PoolWidth = kernel_shape[1];

    // ONNX's default stride is 1 on both axes. When given, the values are in the order height,
    // width, so index 0 is Y: strides [2, 1] move the window by 2 rows and by 1 column.
    if (strides.empty())
    {
        desc.m_StrideX = 1;
        desc.m_StrideY = 1;
    }
    else
    {
        desc.m_StrideY = strides[0];
        desc.m_StrideX = strides[1];
    }

    desc.m_OutputShapeRounding = OutputShapeRounding::Floor;

    // Comes after the strides and the kernel size, both of which enter the automatic padding. The
    // two 1s are the dilations, fixed because others were refused above.
    SetPadding(desc, pads, node, inputInfo.GetShape(), desc.m_PoolHeight, desc.m_PoolWidth, 1u, 1u,
               CHECK_LOCATION());

    IConnectableLayer* layer = m_TargetNetwork->AddPooling2dLayer(desc, node.name().c_str());

    FinishSingleInputLayer(node, layer, {inputInfo.GetShape()});
}

void OnnxParserImpl::ParseMaxPool(const onnx::NodeProto& node)
{
    Pooling2dDescriptor desc;
    desc.m_PoolType = PoolingAlgorithm::Max;
    // Padded cells take no part in the maximum; if they counted as zeros, a window of negative
    // values at the border would give 0 instead of its largest value.
    desc.m_PaddingMethod = PaddingMethod::Exclude;
    AddPoolingLayer(node, desc);
}

void OnnxParserImpl::ParseAveragePool(const onnx::NodeProto& node)
{
    Pooling2dDescriptor desc;
    desc.m_PoolType = PoolingAlgorithm::Average;

    // With count_include_pad the padded cells count in the divisor: a 2x2 window with the values
    // 3, 3, 3 and one padded cell averages 9 / 4 = 2.25, without it 9 / 3 = 3. When it is 0 or
    // absent the descriptor keeps its default method.
    uint32_t count_include_pad = ReadOptionalNodeUint32Attribute(node, "count_include_pad");
    if (count_include_pad)
    {
        desc.m_PaddingMethod = PaddingMethod::IgnoreValue;
    }
    AddPoolingLayer(node, desc);
}

// The window is taken from the input shape, so height and width must be known while the network is
// built. An input [1, 512, 7, 7] gets a 7 by 7 window and a result [1, 512, 1, 1].
void OnnxParserImpl::ParseGlobalAveragePool(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 1);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    const TensorInfo inputInfo = GetTensorInfo(node.input(0), node);
    CheckRank4(node, inputInfo, node.input(0), GetDataType(node.input(0)), CHECK_LOCATION());
    const TensorShape inputShape = inputInfo.GetShape();

    Pooling2dDescriptor desc;
    desc.m_PoolType = PoolingAlgorithm::Average;
    desc.m_PoolWidth = inputShape[3];
    desc.m_PoolHeight = inputShape[2];
    // One window covers the whole plane; a stride of 1 gives the single output and passes validation.
    desc.m_StrideX = 1;
    desc.m_StrideY = 1;

    IConnectableLayer* layer = m_TargetNetwork->AddPooling2dLayer(desc, node.name().c_str());

    FinishSingleInputLayer(node, layer, {inputShape});
}

// Takes over the settings that ParseConv has read and checked, for the case of one group per input
// channel. It is reached before ParseConv loads weights or bias, so both are loaded here. Weights
// [8, 1, 3, 3] are permuted to [1, 3, 3, 8], the layout handed to the layer.
void OnnxParserImpl::AddConvLayerWithDepthwiseConv(const onnx::NodeProto& node, const Convolution2dDescriptor& convDesc)
{
    DepthwiseConvolution2dDescriptor desc;
    desc.m_PadLeft = convDesc.m_PadLeft;
    desc.m_PadRight = convDesc.m_PadRight;
    desc.m_PadTop = convDesc.m_PadTop;
    desc.m_PadBottom = convDesc.m_PadBottom;
    desc.m_StrideX = convDesc.m_StrideX;
    desc.m_StrideY = convDesc.m_StrideY;
    desc.m_DilationX = convDesc.m_DilationX;
    desc.m_DilationY = convDesc.m_DilationY;
    desc.m_BiasEnabled = convDesc.m_BiasEnabled;
    desc.m_DataLayout = DataLayout::NCHW;

    // [M*C, 1, H, W] becomes [1, H, W, M*C].
    PermutationVector perVec{3, 0, 1, 2};
    auto weightTensor = CreateConstTensor(node.input(1), perVec);

    IConnectableLayer* layer;
    Optional<ConstTensor> biasTensor;
    // Declared outside the block below: biasTensor refers to the buffer that biasData owns, and
    // the layer call after the block still needs it.
    std::unique_ptr<float[]> biasData;
    if (node.input_size() == 3)
    {
        if (!IsConstant(node.input(2)))
        {
            throw ParseException(fmt::format("Bias '{}' should be constant in Conv layer '{}' {}", node.input(2),
                                             node.name(), CHECK_LOCATION().AsString()));
        }
        desc.m_BiasEnabled = true;
        auto bias = CreateConstTensor(node.input(2));
        biasTensor = Optional<ConstTensor>(bias.first);
        biasData = std::move(bias.second);
    }
    layer = m_TargetNetwork->AddDepthwiseConvolution2dLayer(desc, weightTensor.first, biasTensor,
                                                           node.name().c_str());

    FinishSingleInputLayer(node, layer, {GetKnownShape(node.input(0), node), weightTensor.first.GetInfo().GetShape()});
}

void OnnxParserImpl::ParseConv(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 2, 3);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);
    VALID_INPUTS(node, STR_LIST(onnx::TensorProto::FLOAT));

    const TensorInfo inputInfo = GetTensorInfo(node.input(0), node);
    if (inputInfo.GetShape().GetDimensionality() != Dimensionality::Specified || inputInfo.GetNumDimensions() != 4)
    {
        throw ParseException(fmt::format("Norvi only supports 2D convolution and Conv layer '{}' input {} {}",
                                         node.name(),
                                         TensorInfoAsString(inputInfo, node.input(0), GetDataType(node.input(0))),
                                         CHECK_LOCATION().AsString()));
    }

    // The weights are handed to the layer as a tensor at build time, so weights computed at run
    // time are refused. They also give the kernel size, at indexes 2 and 3, which is why their
    // rank is checked too.
    if (!IsConstant(node.input(1)))
    {
        throw ParseException(fmt::format("Weights '{}' should be constant in Conv layer '{}' {}", node.input(1),
                                         node.name(), CHECK_LOCATION().AsString()));
    }
    const TensorInfo weightInfo = GetTensorInfo(node.input(1), node);
    if (weightInfo.GetShape().GetDimensionality() != Dimensionality::Specified || weightInfo.GetNumDimensions() != 4)
    {
        throw ParseException(fmt::format("The weights of Conv layer '{}' must have 4 dimensions and {} {}",
                                         node.name(),
                                         TensorInfoAsString(weightInfo, node.input(1), GetDataType(node.input(1))),
                                         CHECK_LOCATION().AsString()));
    }

    Convolution2dDescriptor desc;
    desc.m_BiasEnabled = false;

    std::vector<uint32_t> strides = ReadOptionalNodeUint32ListAttribute(node, "strides");
    std::vector<uint32_t> dilations = ReadOptionalNodeUint32ListAttribute(node, "dilations");
    std::vector<uint32_t> pads = ReadOptionalNodeUint32ListAttribute(node, "pads");
    std::vector<uint32_t> kernel_shape = ReadOptionalNodeUint32ListAttribute(node, "kernel_shape");
    CheckListLength(node, "strides", strides, 2, true, CHECK_LOCATION());
    CheckListLength(node, "dilations", dilations, 2, true, CHECK_LOCATION());
    CheckListLength(node, "pads", pads, 4, true, CHECK_LOCATION());
    CheckListLength(node, "kernel_shape", kernel_shape, 2, true, CHECK_LOCATION());
    CheckAllPositive(node, "strides", strides, CHECK_LOCATION());
    CheckAllPositive(node, "dilations", dilations, CHECK_LOCATION());

    // The weights define the kernel; a kernel_shape that says otherwise would give a wrong padding.
    if (!kernel_shape.empty() && (kernel_shape[0] != weightInfo.GetShape()[2] ||
                                  kernel_shape[1] != weightInfo.GetShape()[3]))
    {
        throw ParseException(fmt::format("Attribute kernel_shape {} of Conv node '{}' differs from the kernel of its "
                                         "weights {} {}",
                                         ListAsString(kernel_shape), node.name(),
                                         TensorInfoAsString(weightInfo, node.input(1), GetDataType(node.input(1))),
                                         CHECK_LOCATION().AsString()));
    }

    // The lists are in the order height, width, so index 1 goes to X. Strides and dilations must
    // be in desc before SetPadding, which computes SAME padding from them: a 3-wide kernel with
    // dilation 2 covers 5 columns.
    if (!strides.empty())
    {
        desc.m_StrideX = strides[1];
        desc.m_StrideY = strides[0];
    }
    if (!dilations.empty())
    {
        desc.m_DilationX = dilations[1];
        desc.m_DilationY = dilations[0];
    }
    // kernel_shape, when given, equals the kernel of the weights (checked above).
    SetPadding(desc, pads, node, inputInfo.GetShape(), weightInfo.GetShape()[2], weightInfo.GetShape()[3],
               desc.m_DilationY, desc.m_DilationX, CHECK_LOCATION());

    // Example for an input of 32 channels: group 1 goes on to the plain convolution, 32 to the
    // depthwise one, and 4 or 64 are refused with different messages. ONNX's default is 1.
    uint32_t group = ReadOptionalNodeUint32Attribute(node, "group", 1);
    if (group > 1)
    {
        const uint32_t channels = inputInfo.GetShape()[1];
        if (group > channels)
        {
            throw ParseException(fmt::format("Error parsing Convolution node: {}. The 'group'={} parameter cannot be "
                                             "larger than the channel of the input shape={} (in NCHW format). {}",
                                             node.name(), group, channels, CHECK_LOCATION().AsString()));
        }
        else if (group == channels)
        {
            AddConvLayerWithDepthwiseConv(node, desc);
            return;
        }
        else
        {
            throw ParseException(fmt::format("Error parsing Convolution node: {}. The 'group'={} parameter should be 1 "
                                             "or be equal to the channel of the input shape={} (in NCHW format). {}",
                                             node.name(), group, channels, CHECK_LOCATION().AsString()));
        }
    }

    // Loaded without a permutation: the plain layer is given the weights in ONNX's order, which is
    // output channels, input channels, height, width.
    auto weightTensor = CreateConstTensor(node.input(1));

    Optional<ConstTensor> biasTensor;
    std::unique_ptr<float[]> biasData;
    if (node.input_size() == 3)
    {
        if (!IsConstant(node.input(2)))
        {
            throw ParseException(fmt::format("Bias '{}' should be constant in Conv layer '{}' {}", node.input(2),
                                             node.name(), CHECK_LOCATION().AsString()));
        }
        desc.m_BiasEnabled = true;
        auto bias = CreateConstTensor(node.input(2));
        biasTensor = Optional<ConstTensor>(bias.first);
        biasData = std::move(bias.second);
    }
    IConnectableLayer* layer =
        m_TargetNetwork->AddConvolution2dLayer(desc, weightTensor.first, biasTensor, node.name().c_str());

    FinishSingleInputLayer(node, layer, {inputInfo.GetShape(), weightInfo.GetShape()});
}

// ---------------------------------------------------------------------------------------------------------------
// Activation, normalization and Gemm.

void OnnxParserImpl::ParseActivation(const onnx::NodeProto& node, const ActivationFunction func)
{
    // Up to three inputs are allowed for the sake of Clip, whose newer form passes min and max as
    // inputs 1 and 2. m_A and m_B start at 0, which is what ReLu and Sigmoid are given; the other
    // functions set what they need in the switch.
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 1, 3);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);
    VALID_INPUTS(node, STR_LIST(onnx::TensorProto::FLOAT));

    ActivationDescriptor desc;
    desc.m_ActivationFunction = func;
    desc.m_A = 0.0f;
    desc.m_B = 0.0f;

    switch (func)
    {
        case ActivationFunction::BoundedReLu:
        {
            // m_A is the upper and m_B the lower bound. A missing bound becomes the largest finite
            // float of that sign, so it does not limit finite values. With one input the bounds
            // come from the attributes max and min, the older form of Clip.
            const float largest = std::numeric_limits<float>::max();
            if (node.input_size() == 1)
            {
                desc.m_A = ReadOptionalNodeFloatAttribute(node, "max", largest);
                desc.m_B = ReadOptionalNodeFloatAttribute(node, "min", -largest);
            }
            else
            {
                desc.m_A = node.input(2).empty() ? largest : ReadScalarFloatConstant(node.input(2), node);
                desc.m_B = node.input(1).empty() ? -largest : ReadScalarFloatConstant(node.input(1), node);
            }
            break;
        }
        case ActivationFunction::LeakyReLu:
            // ONNX's default slope.
            desc.m_A = ReadOptionalNodeFloatAttribute(node, "alpha", 0.01f);
            break;
        case ActivationFunction::TanH:
            // a * tanh(b * x) with a = b = 1.
            desc.m_A = 1.0f;
            desc.m_B = 1.0f;
            break;
        default:
            break;
    }

    IConnectableLayer* layer = m_TargetNetwork->AddActivationLayer(desc, node.name().c_str());

    FinishSingleInputLayer(node, layer, {GetKnownShape(node.input(0), node)});
}

void OnnxParserImpl::ParseClip(const onnx::NodeProto& node)
{
    ParseActivation(node, ActivationFunction::BoundedReLu);
}

void OnnxParserImpl::ParseSigmoid(const onnx::NodeProto& node)
{
    ParseActivation(node, ActivationFunction::Sigmoid);
}

void OnnxParserImpl::ParseTanh(const onnx::NodeProto& node)
{
    ParseActivation(node, ActivationFunction::TanH);
}

void OnnxParserImpl::ParseRelu(const onnx::NodeProto& node)
{
    ParseActivation(node, ActivationFunction::ReLu);
}

void OnnxParserImpl::ParseLeakyRelu(const onnx::NodeProto& node)
{
    ParseActivation(node, ActivationFunction::LeakyReLu);
}

void OnnxParserImpl::ParseBatchNormalization(const onnx::NodeProto& node)
{
    // The inputs are in ONNX's order: data, scale, bias, mean, variance. Inputs 1 to 4 go into the
    // layer when it is created and so have to be constants; the loop checks the four before the
    // first one is read.
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 5);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);
    VALID_INPUTS(node, STR_LIST(onnx::TensorProto::FLOAT));

    for (int ind = 1; ind < node.input_size(); ++ind)
    {
        auto tensor = node.input(ind);
        if (!IsConstant(tensor))
        {
            throw ParseException(fmt::format("Input tensor '{}' should be constant in BatchNormalization node '{}' {}",
                                             tensor, node.name(), CHECK_LOCATION().AsString()));
        }
    }

    // Training mode updates statistics; the layer only normalizes with the given ones.
    const int64_t trainingMode = ReadOptionalNodeInt64Attribute(node, "training_mode", 0);
    if (trainingMode != 0)
    {
        ThrowUnsupportedAttribute(node, "training_mode", std::to_string(trainingMode), "0", CHECK_LOCATION());
    }

    // 1e-5 is ONNX's default. The value is added to the variance, so that a channel with variance
    // 0 does not cause a division by zero.
    float epsilon = ReadOptionalNodeFloatAttribute(node, "epsilon", 1e-5f);
    BatchNormalizationDescriptor desc;
    desc.m_Eps = epsilon;
    desc.m_DataLayout = DataLayout::NCHW;

    auto scaleTensor = CreateConstTensor(node.input(1));
    auto biasTensor = CreateConstTensor(node.input(2));
    auto meanTensor = CreateConstTensor(node.input(3));
    auto varTensor = CreateConstTensor(node.input(4));

    // The argument order differs from the order of the inputs: mean and variance (inputs 3 and 4)
    // come first, then bias and scale (inputs 2 and 1). The four have the same type, so the
    // compiler would not notice a mix-up.
    IConnectableLayer* layer = m_TargetNetwork->AddBatchNormalizationLayer(
        desc, meanTensor.first, varTensor.first, biasTensor.first, scaleTensor.first, node.name().c_str());

    FinishSingleInputLayer(node, layer, {GetKnownShape(node.input(0), node)});
}

// Computes alpha * A * B + beta * C, with A and B transposed on request, in one fully connected
// layer. alpha is applied to B, which gives the same product, and beta to C, each through a Linear
// activation when it is not 1. The three slots are filled one by one, by a direct connection or by
// registration, depending on what is constant.
void OnnxParserImpl::ParseGemm(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 2, 3);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    int transA = static_cast<int>(ReadOptionalNodeUint32Attribute(node, "transA", 0));
    int transB = static_cast<int>(ReadOptionalNodeUint32Attribute(node, "transB", 0));
    float alpha = ReadOptionalNodeFloatAttribute(node, "alpha", 1.0);
    float beta = ReadOptionalNodeFloatAttribute(node, "beta", 1.0);
    bool biasEnabled = node.input_size() == 3;

    if (biasEnabled && node.input(2).empty())
    {
        throw ParseException(fmt::format("Input C of Gemm node '{}' has no name; a Gemm without C has two inputs {}",
                                         node.name(), CHECK_LOCATION().AsString()));
    }
    TensorShape input0Shape = GetKnownShape(node.input(0), node);
    TensorShape input1Shape = GetKnownShape(node.input(1), node);
    // GetKnownShape lets scalars through, so both shapes are tested for rank 2 here; the count of
    // outputs below indexes B.
    for (int i = 0; i < 2; ++i)
    {
        const TensorShape& shape = i == 0 ? input0Shape : input1Shape;
        if (shape.GetDimensionality() != Dimensionality::Specified || shape.GetNumDimensions() != 2)
        {
            throw ParseException(fmt::format("Input '{}' of Gemm node '{}' must have 2 dimensions and {} {}",
                                             node.input(i), node.name(),
                                             TensorInfoAsString(GetTensorInfo(node.input(i), node), node.input(i),
                                                                GetDataType(node.input(i))),
                                             CHECK_LOCATION().AsString()));
        }
    }

    const bool weightsConstant = IsConstant(node.input(1));
    const bool biasConstant = biasEnabled && IsConstant(node.input(2));

    FullyConnectedDescriptor fullyConnectedDescriptor;
    fullyConnectedDescriptor.m_BiasEnabled = biasEnabled;
    // B needs no transpose layer, since the fully connected layer can read its weights transposed;
    // A goes through a transpose layer of its own below.
    fullyConnectedDescriptor.m_TransposeWeightMatrix = transB;
    // Constant only when weights (and bias) reach the layer straight from constant layers.
    fullyConnectedDescriptor.m_ConstantWeights =
        weightsConstant && alpha == 1.0f && (!biasEnabled || (biasConstant && beta == 1.0f));

    IConnectableLayer* layer = m_TargetNetwork->AddFullyConnectedLayer(fullyConnectedDescriptor, node.name().c_str());

    // A: optionally transposed.
    if (transA != 0)
    {
        // The transpose layer reads A in place of the fully connected layer, whose slot 0 is
        // connected to it directly. input0Shape is updated, because the output shape is inferred
        // from the transposed form: [784, 1] becomes [1, 784].
        std::string transAName = "transpose_" + node.input(0);
        TransposeDescriptor transposeADescriptor;
        transposeADescriptor.m_Permutation = {1, 0};
        IConnectableLayer* transALayer =
            m_TargetNetwork->AddTransposeLayer(transposeADescriptor, transAName.c_str());
        auto transAInfo = ComputeOutputInfo({transAName}, transALayer, {input0Shape});
        transALayer->GetOutputSlot(0).SetTensorInfo(transAInfo[0]);
        transALayer->GetOutputSlot(0).Connect(layer->GetInputSlot(0u));
        RegisterInputSlot(transALayer, node.input(0), 0);
        input0Shape = transAInfo[0].GetShape();
    }
    else
    {
        RegisterInputSlot(layer, node.input(0), 0);
    }

    // B: the weights, optionally scaled by alpha.
    if (weightsConstant)
    {
        // The constant layer for B belongs to this node and is fed in directly, not through the
        // registry, so B as a tensor gets no producer from it.
        auto weightTensor = CreateConstTensor(node.input(1));
        IConnectableLayer* weightsLayer = m_TargetNetwork->AddConstantLayer(weightTensor.first, nullptr);
        TensorInfo weightInfo = weightTensor.first.GetInfo();
        weightsLayer->GetOutputSlot(0).SetTensorInfo(weightInfo);

        if (alpha == 1.0f)
        {
            weightsLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(1u));
            input1Shape = weightInfo.GetShape();
        }
        else
        {
            // With alpha 0.5 the chain is constant layer, Linear activation with factor 0.5, slot
            // 1. The values of B stay unscaled in the constant layer and the activation scales
            // them, which is why m_ConstantWeights is false in this case.
            ActivationDescriptor activationDescriptor;
            activationDescriptor.m_A = alpha;
            activationDescriptor.m_B = 0.0f;
            activationDescriptor.m_ActivationFunction = ActivationFunction::Linear;
            std::string activationName = "activation_" + node.input(1);
            IConnectableLayer* actLayer =
                m_TargetNetwork->AddActivationLayer(activationDescriptor, activationName.c_str());
            auto actInfo = ComputeOutputInfo({activationName}, actLayer, {weightInfo.GetShape()});
            actLayer->GetOutputSlot(0).SetTensorInfo(actInfo[0]);
            actLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(1u));
            weightsLayer->GetOutputSlot(0).Connect(actLayer->GetInputSlot(0u));
            input1Shape = actInfo[0].GetShape();
        }
    }
    else
    {
        input1Shape = RegisterScaledInput(layer, node.input(1), 1, alpha, input1Shape);
    }

    // C: the bias, optionally scaled by beta; one value per output (C is not broadcast).
    std::vector<TensorShape> fcInputShapes = {input0Shape, input1Shape};
    // B is [outputs, inputs] when transB is set and [inputs, outputs] otherwise: [10, 784] with
    // transB 1 and [784, 10] with transB 0 both give 10 outputs.
    const unsigned int numOutputs = transB != 0 ? input1Shape[0] : input1Shape[1];
    auto checkBiasLength = [&node, numOutputs](const TensorShape& biasShape, const CheckLocation& location) {
        if (biasShape.GetNumElements() != numOutputs)
        {
            throw ParseException(fmt::format("Input C '{}' of Gemm node '{}' holds {} values; the bias needs one per "
                                             "output ({}) {}",
                                             node.input(2), node.name(), biasShape.GetNumElements(), numOutputs,
                                             location.AsString()));
        }
    };
    if (biasEnabled)
    {
        if (biasConstant)
        {
            // To1DTensor has to come before CreateConstTensor, which takes the shape from the
            // registry: a C of [1, 10] is then read as [10], the form in which it is compared and
            // handed to the layer.
            To1DTensor(node.input(2), CHECK_LOCATION());
            checkBiasLength(GetKnownShape(node.input(2), node), CHECK_LOCATION());
            auto biasTensor = CreateConstTensor(node.input(2));
            IConnectableLayer* biasLayer = m_TargetNetwork->AddConstantLayer(biasTensor.first, nullptr);
            TensorInfo biasInfo = biasTensor.first.GetInfo();
            biasLayer->GetOutputSlot(0).SetTensorInfo(biasInfo);
            fcInputShapes.push_back(biasInfo.GetShape());

            if (beta == 1.0f)
            {
                biasLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(2u));
            }
            else
            {
                ActivationDescriptor activationDescriptor;
                activationDescriptor.m_A = beta;
                activationDescriptor.m_B = 0.0f;
                activationDescriptor.m_ActivationFunction = ActivationFunction::Linear;
                std::string activationName = "activation_" + node.input(2);
                IConnectableLayer* actLayer =
                    m_TargetNetwork->AddActivationLayer(activationDescriptor, activationName.c_str());
                auto actInfo = ComputeOutputInfo({activationName}, actLayer, {biasInfo.GetShape()});
                actLayer->GetOutputSlot(0).SetTensorInfo(actInfo[0]);
                actLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(2u));
                biasLayer->GetOutputSlot(0).Connect(actLayer->GetInputSlot(0u));
            }
        }
        else
        {
            const TensorShape biasShape = GetKnownShape(node.input(2), node);
            // A C computed at run time cannot be turned into a 1-D tensor by changing its registry
            // entry, because its producer still gives the shape it has; so it must be 1-D already.
            if (biasShape.GetDimensionality() != Dimensionality::Specified || biasShape.GetNumDimensions() != 1)
            {
                throw ParseException(fmt::format("The parser supports constant or non-constant with 1 dimension for "
                                                 "Input C of Gemm. Input '{}' in '{}' is not supported '{}'",
                                                 node.input(2), node.name(), CHECK_LOCATION().AsString()));
            }
            checkBiasLength(biasShape, CHECK_LOCATION());
            fcInputShapes.push_back(biasShape);
            RegisterScaledInput(layer, node.input(2), 2, beta, biasShape);
        }
    }

    // fcInputShapes follows the slots: A, B, C. The input slots have been dealt with one by one
    // above, so just the output is left to register.
    auto outputInfo = ComputeOutputInfo({node.output(0)}, layer, fcInputShapes);
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo[0]);
    RegisterOutputSlots(layer, {node.output(0)});
}

// ---------------------------------------------------------------------------------------------------------------
// Shape, constant and broadcast operators.

void OnnxParserImpl::ParseConstant(const onnx::NodeProto& node)
{
    // Expects the value as a tensor in the node's single attribute; other forms, such as
    // value_float, carry no tensor and are refused. The layer is made at once, so a later
    // EnsureConstantProducer for this output finds a producer and adds nothing.
    CHECK_VALID_SIZE(static_cast<size_t>(node.attribute_size()), 1);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);
    if (!node.attribute(0).has_t())
    {
        throw ParseException(fmt::format("Value not found for Constant node '{}' {}", node.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const onnx::TensorProto& onnxTensor = node.attribute(0).t();
    CheckNoExternalData(onnxTensor, node.output(0));

    // The registry entry comes first, because the two layer builders below read the tensor through
    // it. Keeping m_tensor lets later nodes treat the output as a constant, for example as the
    // target shape of a Reshape or the bias of a Conv.
    OnnxTensor& entry = m_TensorsInfo[node.output(0)];
    entry.m_tensorInfo = std::make_unique<TensorInfo>(ToTensorInfo(onnxTensor));
    entry.m_tensor = &onnxTensor;
    entry.m_dataType = onnxTensor.data_type();

    if (onnxTensor.data_type() == onnx::TensorProto::FLOAT)
    {
        CreateConstantLayer(node.output(0), node.name());
    }
    else if (onnxTensor.data_type() == onnx::TensorProto::INT64)
    {
        CreateInt64ConstantLayer(node.output(0), node.name());
    }
    else
    {
        throw ParseException(fmt::format("Data type not support for Constant node '{}' {}", node.name(),
                                         CHECK_LOCATION().AsString()));
    }
}

void OnnxParserImpl::ParseReshape(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 2);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    CHECK_VALID_DATATYPE(node.name(), node.input(0), m_TensorsInfo[node.input(0)].m_dataType,
                         onnx::TensorProto::FLOAT);
    CHECK_VALID_DATATYPE(node.name(), node.input(1), m_TensorsInfo[node.input(1)].m_dataType,
                         onnx::TensorProto::INT64);

    // allowzero 1 makes a 0 component an empty dimension instead of a copy of the input's.
    const int64_t allowZero = ReadOptionalNodeInt64Attribute(node, "allowzero", 0);
    if (allowZero != 0)
    {
        ThrowUnsupportedAttribute(node, "allowzero", std::to_string(allowZero), "0", CHECK_LOCATION());
    }

    const TensorShape inputShape = GetKnownShape(node.input(0), node);
    // Looks the output up afresh on each call and gives null when no usable shape is registered
    // for it. Where the model declares a shape, that shape is used as it stands, and the target
    // computed below does not replace it.
    auto declaredOutput = [this, &node]() -> const TensorInfo* {
        auto it = m_TensorsInfo.find(node.output(0));
        if (it == m_TensorsInfo.end() || !it->second.m_tensorInfo ||
            it->second.m_tensorInfo->GetShape().GetDimensionality() == Dimensionality::NotSpecified)
        {
            return nullptr;
        }
        return it->second.m_tensorInfo.get();
    };

    std::vector<int32_t> targetShape;
    if (IsConstant(node.input(1)))
    {
        // Called for its exception: ReadInt64Constant dereferences the info without a check.
        GetTensorInfo(node.input(1), node);
        targetShape =
            ReadInt64Constant(node.input(1), "m_TensorsInfo[node.input(1)].m_tensor->int64_data(static_cast<int>(i))");
    }
    else
    {
        // The shape is computed at run time; the target is guessed from its length, and only a declared output
        // shape that agrees with the guess makes it safe.
        const TensorShape shapeOfShape = GetTensorInfo(node.input(1), node).GetShape();
        // Chains of Shape, Gather, Unsqueeze and Concat give such run-time shapes. The length of
        // the shape tensor is the rank of the output; the guess below covers one or two
        // components, and more are refused.
        if (shapeOfShape.GetDimensionality() != Dimensionality::Specified || shapeOfShape.GetNumDimensions() != 1 ||
            shapeOfShape[0] > 2)
        {
            throw ParseException(fmt::format("Invalid input shape '{}' in Reshape layer '{}' {}", node.input(1),
                                             node.name(), CHECK_LOCATION().AsString()));
        }
        const uint64_t numInputElements = CheckedElementCount(inputShape, node.input(0));
        const uint32_t length = shapeOfShape[0];
        // For an input [2, 3, 4], length 1 gives [24]; length 2 keeps the first dimension and
        // folds the rest, giving [2, 12].
        if (length == 1)
        {
            targetShape = {static_cast<int32_t>(numInputElements)};
        }
        else if (length == 2)
        {
            targetShape = {static_cast<int32_t>(inputShape[0]),
                           static_cast<int32_t>(numInputElements / inputShape[0])};
        }
        const TensorInfo guess = ComputeReshapeInfo(targetShape, inputShape, node.output(0));
        const TensorInfo* declared = declaredOutput();
        if (declared == nullptr || declared->GetShape() != guess.GetShape())
        {
            throw ParseException(fmt::format("The shape input '{}' of Reshape node '{}' is not a constant, and no "
                                             "declared output shape confirms the output {} {}",
                                             node.input(1), node.name(),
                                             TensorInfoAsString(guess, node.output(0), onnx::TensorProto::FLOAT),
                                             CHECK_LOCATION().AsString()));
        }
    }

    if (IsConstant(node.input(0)))
    {
        // A reshaped constant is still a constant: no layer, only a new registry entry over the same data.
        const onnx::TensorProto* data = m_TensorsInfo[node.input(0)].m_tensor;
        // With no declared shape the new shape is computed from the target; in both cases the
        // entry then points at the input's data. A computed shape has the same element count as
        // the input, so it still agrees with that data when the values are read.
        if (declaredOutput() == nullptr)
        {
            TensorInfo outInfo = ComputeReshapeInfo(targetShape, inputShape, node.output(0));
            m_TensorsInfo[node.output(0)].m_tensorInfo = std::make_unique<TensorInfo>(outInfo);
        }
        m_TensorsInfo[node.output(0)].m_tensor = data;
    }
    else
    {
        // The info has to be in the registry before CreateReshapeLayer, which reads its target
        // shape from there.
        if (declaredOutput() == nullptr)
        {
            TensorInfo outInfo = ComputeReshapeInfo(targetShape, inputShape, node.output(0));
            m_TensorsInfo[node.output(0)].m_tensorInfo = std::make_unique<TensorInfo>(outInfo);
        }
        CreateReshapeLayer(node.input(0), node.output(0), node.name());
    }
}

void OnnxParserImpl::ParseFlatten(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 1);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    CHECK_VALID_DATATYPE(node.name(), node.input(0), m_TensorsInfo[node.input(0)].m_dataType,
                         onnx::TensorProto::FLOAT);

    int64_t axis = ReadOptionalNodeInt64Attribute(node, "axis", 1);
    const TensorShape inputShape = GetKnownShape(node.input(0), node);

    // Negative axis counts from the back.
    if (axis < 0)
    {
        // Example for rank 4: axis -1 becomes 3. The range check after it sees the normalized
        // value, so -5 becomes -1 and is refused.
        axis += inputShape.GetNumDimensions();
    }
    if (axis < 0 || axis >= inputShape.GetNumDimensions())
    {
        throw ParseException(fmt::format("Axis '{}' invalid. Tensor has '{}' dimensions in FlattenLayer '{}'", axis,
                                         inputShape.GetNumDimensions(), node.name()));
    }

    // Dimensions before axis go into the first product, the others into the second: [2, 3, 4, 5]
    // with axis 2 gives [6, 20]. With axis 0 the first product keeps its start value and the
    // result is [1, 120].
    uint64_t dimension1 = 1;
    uint64_t dimension2 = 1;
    for (int64_t i = 0; i < static_cast<int64_t>(inputShape.GetNumDimensions()); ++i)
    {
        uint64_t& product = i < axis ? dimension1 : dimension2;
        // The limit is that of int32_t, the component type of ComputeReshapeInfo; it is tested in
        // each step, so the casts below keep the values.
        if (!CheckedMul(product, inputShape[static_cast<unsigned int>(i)], product) ||
            product > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        {
            throw ParseException(fmt::format("The flattened shape of Flatten node '{}' does not fit 32 bits {}",
                                             node.name(), CHECK_LOCATION().AsString()));
        }
    }
    std::vector<int32_t> targetDimensions = {static_cast<int32_t>(dimension1), static_cast<int32_t>(dimension2)};

    TensorInfo outInfo = ComputeReshapeInfo(targetDimensions, inputShape, node.output(0));
    m_TensorsInfo[node.output(0)].m_tensorInfo = std::make_unique<TensorInfo>(outInfo);

    CreateReshapeLayer(node.input(0), node.output(0), node.name());
}

void OnnxParserImpl::ParseUnsqueeze(const onnx::NodeProto& node)
{
    // The axes come as an attribute with one input and as an INT64 input with two, depending on
    // the operator set of the model.
    norviUtils::CheckValidSize({1, 2}, static_cast<size_t>(node.input_size()), "1, 2",
                               "norvi::numeric_cast<size_t>(node.input_size())", CHECK_LOCATION());
    norviUtils::CheckValidSize({1}, static_cast<size_t>(node.output_size()), "1",
                               "norvi::numeric_cast<size_t>(node.output_size())", CHECK_LOCATION());

    const TensorInfo inputInfo = GetTensorInfo(node.input(0), node);
    const TensorShape inputShape = GetKnownShape(node.input(0), node);
    std::vector<uint32_t> dims;
    // A scalar starts with no dimensions, so axes [0] turn it into [1].
    if (inputShape.GetDimensionality() != Dimensionality::Scalar)
    {
        dims = inputShape.AsVector();
    }

    std::vector<uint32_t> axes;
    if (node.input_size() == 1)
    {
        axes = ReadMandatoryNodeUint32ListAttribute(node, "axes");
    }
    else
    {
        CHECK_VALID_DATATYPE(node.name(), node.input(1), m_TensorsInfo[node.input(1)].m_dataType,
                             onnx::TensorProto::INT64);
        if (!IsConstant(node.input(1)))
        {
            throw ParseException(fmt::format("Input axes '{}' of Unsqueeze node '{}' should be constant {}",
                                             node.input(1), node.name(), CHECK_LOCATION().AsString()));
        }
        GetTensorInfo(node.input(1), node);
        const auto& entry = m_TensorsInfo[node.input(1)];
        const uint64_t count = CheckedElementCount(entry.m_tensorInfo->GetShape(), node.input(1));
        const std::vector<int64_t> int64Axes = ReadTensorValues<int64_t>(
            *entry.m_tensor, entry.m_tensor->int64_data(), count, node.input(1), CHECK_LOCATION());
        for (size_t i = 0; i < int64Axes.size(); ++i)
        {
            axes.push_back(CHECKED_NON_NEGATIVE(CHECKED_INT32(int64Axes[i])));
        }
    }

    // Axes refer to positions in the output, so they are inserted in ascending order, when the
    // dimensions to the left are final. For [3, 4] with axes [3, 0], sorting puts 0 first, giving
    // [1, 3, 4], and 3 then gives [1, 3, 4, 1]; unsorted, 3 would lie beyond the two dimensions.
    std::sort(axes.begin(), axes.end());
    for (uint32_t axis : axes)
    {
        // An axis equal to the current size appends at the end and is allowed; beyond it the
        // iterator would leave the vector. The second test stops before the insertion that would
        // exceed the supported rank.
        if (axis > dims.size() || dims.size() >= MaxTensorDimensions)
        {
            throw ParseException(fmt::format("Axis {} of Unsqueeze node '{}' lies beyond the {} dimensions built so "
                                             "far (at most {}) {}",
                                             axis, node.name(), dims.size(), MaxTensorDimensions,
                                             CHECK_LOCATION().AsString()));
        }
        dims.insert(dims.begin() + axis, 1);
    }

    std::vector<int32_t> targetShape(dims.begin(), dims.end());
    // The inserted 1s do not change the element count, so the count check inside passes. The
    // input's type is passed on, where the default would be Float32, because Unsqueeze also
    // handles integer shape values.
    TensorInfo outInfo = ComputeReshapeInfo(targetShape, inputShape, node.output(0), inputInfo.GetDataType());
    OnnxTensor& outEntry = m_TensorsInfo[node.output(0)];
    outEntry.m_tensorInfo = std::make_unique<TensorInfo>(outInfo);
    outEntry.m_dataType = GetDataType(node.input(0));

    CreateReshapeLayer(node.input(0), node.output(0), node.name());
}

void OnnxParserImpl::ParseShape(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 1);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    const TensorShape inputShape = GetKnownShape(node.input(0), node);
    // A scalar's shape is empty; the layer would give [1].
    if (inputShape.GetDimensionality() == Dimensionality::Scalar)
    {
        throw ParseException(fmt::format("Shape node '{}' reads the scalar '{}', whose shape is empty {}", node.name(),
                                         node.input(0), CHECK_LOCATION().AsString()));
    }

    // The layer gives the whole shape: start and end must cover it (after ONNX's clamping).
    const int64_t rank = inputShape.GetNumDimensions();
    // ONNX's rule: a negative value counts from the end, then the result is limited to [0, rank].
    // For rank 4, -4 becomes 0, 100 becomes 4, and -9 becomes -5 and then 0, so a start of -4 and
    // an end of 100 still mean the whole shape.
    auto normalized = [rank](int64_t value) { return std::min(std::max(value < 0 ? value + rank : value, int64_t{0}), rank); };
    const int64_t start = ReadOptionalNodeInt64Attribute(node, "start", 0);
    const int64_t end = ReadOptionalNodeInt64Attribute(node, "end", rank);
    if (normalized(start) != 0)
    {
        ThrowUnsupportedAttribute(node, "start", std::to_string(start), "a start at the first dimension",
                                  CHECK_LOCATION());
    }
    if (normalized(end) != rank)
    {
        ThrowUnsupportedAttribute(node, "end", std::to_string(end), "an end at the last dimension", CHECK_LOCATION());
    }

    IConnectableLayer* layer = m_TargetNetwork->AddShapeLayer(node.name().c_str());

    // ONNX defines the result as INT64, so that type is given here; the type of the input does not
    // matter.
    FinishSingleInputLayer(node, layer, {inputShape}, onnx::TensorProto::INT64);
}

void OnnxParserImpl::ParseGather(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 2);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    GatherDescriptor gatherDescriptor;
    gatherDescriptor.m_Axis = CHECKED_INT32(ReadOptionalNodeInt64Attribute(node, "axis", 0));

    IConnectableLayer* layer = m_TargetNetwork->AddGatherLayer(gatherDescriptor, node.name().c_str());

    // A scalar index passes GetKnownShape, as Gather allows it. The output takes the type of the
    // data, input 0, and not that of the indices. Either input may be a constant; it gets its
    // layer in ConnectRegisteredSlots.
    const TensorShape input0Shape = GetKnownShape(node.input(0), node);
    const TensorShape input1Shape = GetKnownShape(node.input(1), node);
    auto outputInfo = ComputeOutputInfo({node.output(0)}, layer, {input0Shape, input1Shape},
                                        GetDataType(node.input(0)));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo[0]);

    RegisterInputSlots(layer, {node.input(0), node.input(1)});
    RegisterOutputSlots(layer, {node.output(0)});
}

void OnnxParserImpl::ParseConcat(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);
    if (node.input_size() == 0)
    {
        throw ParseException(fmt::format("Concat node '{}' has no inputs {}", node.name(),
                                         CHECK_LOCATION().AsString()));
    }

    uint32_t numConcatView = static_cast<uint32_t>(node.input_size());
    const TensorShape input0Shape = GetKnownShape(node.input(0), node);
    // The rank is signed so that it can be negated and compared with a negative axis; an unsigned
    // rank would wrap in -inputRank.
    const int32_t inputRank = static_cast<int32_t>(input0Shape.GetNumDimensions());
    if (input0Shape.GetDimensionality() != Dimensionality::Specified || inputRank == 0)
    {
        throw ParseException(fmt::format("Concat node '{}' needs inputs of at least one dimension {}", node.name(),
                                         CHECK_LOCATION().AsString()));
    }

    int32_t axisInt = 0;
    ReadMandatoryNodeAttributeImpl(node, "axis", onnx::AttributeProto::INT,
                                   [&axisInt](const onnx::AttributeProto& attrValue) {
                                       axisInt = CHECKED_INT32(attrValue.i());
                                   });
    if (axisInt < -inputRank || axisInt >= inputRank)
    {
        throw ParseException(fmt::format("Axis {} of Concat node '{}' is out of range [{}, {}] {}", axisInt,
                                         node.name(), -inputRank, inputRank - 1, CHECK_LOCATION().AsString()));
    }
    // Maps a negative axis to its position: for rank 4, -1 gives 3, and 1 gives (1 + 4) % 4 = 1.
    // The range check above keeps the sum from being negative.
    const unsigned int concatDimInput = static_cast<unsigned int>((axisInt + inputRank) % inputRank);

    OriginsDescriptor concatDescriptor(numConcatView, static_cast<uint32_t>(inputRank));
    concatDescriptor.SetConcatAxis(concatDimInput);

    // Carried from input to input as the start of the next view along the axis: [1, 2, 4, 4] and
    // [1, 3, 4, 4] joined on axis 1 start at 0 and 2. The inputs must therefore be visited in the
    // node's order.
    unsigned int mergeDimOrigin = 0;
    std::vector<TensorShape> inputShapes;
    std::vector<std::string> tensorIds;
    for (unsigned int viewIndex = 0; viewIndex < numConcatView; ++viewIndex)
    {
        std::string nodeName = node.input(static_cast<int>(viewIndex));
        TensorInfo inputTensorInfo = GetTensorInfo(nodeName, node);
        // Called for its exception, so that a view of unknown shape does not reach the descriptor.
        GetKnownShape(nodeName, node);
        inputShapes.push_back(inputTensorInfo.GetShape());
        tensorIds.push_back(nodeName);

        norviUtils::ProcessConcatInputTensorInfo(inputTensorInfo, concatDescriptor, concatDimInput, viewIndex,
                                                 mergeDimOrigin);
    }

    IConnectableLayer* layer = m_TargetNetwork->AddConcatLayer(concatDescriptor, node.name().c_str());

    auto outputInfo = ComputeOutputInfo({node.output(0)}, layer, inputShapes, GetDataType(node.input(0)));
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo[0]);

    RegisterInputSlots(layer, tensorIds);
    RegisterOutputSlots(layer, {node.output(0)});
}

void OnnxParserImpl::PrependForBroadcast(const std::string& outputName, const std::string& input0,
                                         const std::string& input1)
{
    // input0 gets as many leading 1s as it has fewer dimensions than input1.
    const OnnxTensor& source = m_TensorsInfo[input0];
    TensorInfo outputTensorInfo = *source.m_tensorInfo;
    const TensorShape input0Shape = source.m_tensorInfo->GetShape();
    const unsigned int input1Rank = m_TensorsInfo[input1].m_tensorInfo->GetNumDimensions();

    // Example: [5] added to [2, 3, 4, 5] becomes [1, 1, 1, 5]. Leading 1s leave the order of the
    // data unchanged, so a reshape, or for a constant just a new entry, is enough.
    std::vector<unsigned int> newShape;
    while (newShape.size() + input0Shape.GetNumDimensions() < input1Rank)
    {
        newShape.push_back(1);
    }
    for (unsigned int dim = 0; dim < input0Shape.GetNumDimensions(); ++dim)
    {
        newShape.push_back(input0Shape[dim]);
    }
    outputTensorInfo.SetShape(TensorShape(static_cast<unsigned int>(newShape.size()), newShape.data()));

    const onnx::TensorProto* constantData = source.m_tensor;
    OnnxTensor& entry = m_TensorsInfo[outputName];
    entry = OnnxTensor();
    entry.m_tensorInfo = std::make_unique<TensorInfo>(outputTensorInfo);

    // A constant gets a second registry entry with the new shape over the same data; its layer is
    // made later under the new name.
    if (constantData != nullptr)
    {
        entry.m_tensor = constantData;
        return;
    }
    // A second Add reading the same tensor reuses the reshape made for the first.
    auto slots = m_TensorSlotMap.find(outputName);
    if (slots == m_TensorSlotMap.end() || slots->second.producer == nullptr)
    {
        CreateReshapeLayer(input0, outputName, "Add:reshapeOf" + input0);
    }
}

std::pair<std::string, std::string> OnnxParserImpl::AddPrepareBroadcast(const std::string& input0,
                                                                         const std::string& input1)
{
    // Returns the names the addition has to read. At equal rank these are the two inputs;
    // otherwise the one of lower rank is replaced by its reshaped form, and the caller must use
    // the returned names from then on. Both infos are dereferenced unchecked, so the caller has to
    // check the shapes first.
    std::pair<std::string, std::string> inputs = std::make_pair(input0, input1);

    TensorShape input0Shape = m_TensorsInfo[input0].m_tensorInfo->GetShape();
    TensorShape input1Shape = m_TensorsInfo[input1].m_tensorInfo->GetShape();

    if (input1Shape.GetNumDimensions() < input0Shape.GetNumDimensions())
    {
        auto outputName = fmt::format("reshape_output_{}", input1);
        PrependForBroadcast(outputName, input1, input0);
        inputs.second = outputName;
    }
    else if (input0Shape.GetNumDimensions() < input1Shape.GetNumDimensions())
    {
        auto outputName = fmt::format("reshape_output_{}", input0);
        PrependForBroadcast(outputName, input0, input1);
        inputs.first = outputName;
    }
    return inputs;
}

void OnnxParserImpl::ParseAdd(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 2);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    VALID_INPUTS(node, STR_LIST(onnx::TensorProto::FLOAT));

    // Called for their exceptions, as AddPrepareBroadcast relies on both shapes being known.
    GetKnownShape(node.input(0), node);
    GetKnownShape(node.input(1), node);

    // Checks broadcast compatibility; only scalar or 1D tensors are supported.
    auto inputs = AddPrepareBroadcast(node.input(0), node.input(1));
    const TensorShape input0 = m_TensorsInfo[inputs.first].m_tensorInfo->GetShape();
    const TensorShape input1 = m_TensorsInfo[inputs.second].m_tensorInfo->GetShape();
    // The ranks are equal by now, so one index serves both shapes. Two sizes agree when they are
    // equal or one of them is 1: [1, 1, 1, 5] with [2, 3, 4, 5] passes, [3] with [5] does not.
    for (unsigned int i = 0; i < input0.GetNumDimensions(); ++i)
    {
        unsigned int dim0 = input0[i];
        unsigned int dim1 = input1[i];
        if (dim0 != dim1 && dim0 != 1 && dim1 != 1)
        {
            throw ParseException(fmt::format(
                "Broadcast is only supported for scalar or 1D tensors in Add node '{}'. Input dimensions should either "
                "match or one should be of size 1 and here, {} and {} {}",
                node.name(),
                TensorInfoAsString(*m_TensorsInfo[inputs.first].m_tensorInfo, inputs.first,
                                   m_TensorsInfo[inputs.first].m_dataType),
                TensorInfoAsString(*m_TensorsInfo[inputs.second].m_tensorInfo, inputs.second,
                                   m_TensorsInfo[inputs.second].m_dataType),
                CHECK_LOCATION().AsString()));
        }
    }

    IConnectableLayer* layer = m_TargetNetwork->AddAdditionLayer(node.name().c_str());

    auto outputInfo = ComputeOutputInfo({node.output(0)}, layer, {input0, input1});
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo[0]);

    // Constant inputs: one constant layer each, shared with any other reader.
    if (IsConstant(inputs.first))
    {
        // inputs.first may be the reshaped name, so the constant layer holds the shape with the
        // leading 1s, while the layer's name is made from the node's own input name.
        EnsureConstantProducer(inputs.first, "Add:constant_of_" + node.input(0));
    }
    if (IsConstant(inputs.second))
    {
        EnsureConstantProducer(inputs.second, "Add:constant_of_" + node.input(1));
    }
    // The names from AddPrepareBroadcast are registered, so a reshaped input is read from the
    // reshape and not from the original tensor.
    RegisterInputSlots(layer, {inputs.first, inputs.second});
    RegisterOutputSlots(layer, {node.output(0)});
}

void OnnxParserImpl::ParsePow(const onnx::NodeProto& node)
{
    CHECK_VALID_SIZE(static_cast<size_t>(node.input_size()), 2);
    CHECK_VALID_SIZE(static_cast<size_t>(node.output_size()), 1);

    VALID_INPUTS(node, STR_LIST(onnx::TensorProto::FLOAT));
    CHECK_VALID_DATATYPE(node.name(), node.input(0), m_TensorsInfo[node.input(0)].m_dataType,
                         onnx::TensorProto::FLOAT);
    CHECK_VALID_DATATYPE(node.name(), node.input(1), m_TensorsInfo[node.input(1)].m_dataType,
                         onnx::TensorProto::FLOAT);

    // The exponent becomes a number in the layer's descriptor, so it must be known now and is one
    // value for the whole tensor. That is also why input 0 is the one input registered at the end.
    if (!IsConstant(node.input(1)))
    {
        throw ParseException(fmt::format("Input tensor 1 should be constant in Pow node '{}' {}", node.name(),
                                         CHECK_LOCATION().AsString()));
    }
    const TensorInfo exponentInfo = GetTensorInfo(node.input(1), node);
    if (CheckedElementCount(exponentInfo.GetShape(), node.input(1)) != 1)
    {
        throw ParseException("Pow node only support exponent be scalar");
    }

    PowDescriptor desc;
    desc.m_Exponent = ReadScalarFloatConstant(node.input(1), node);

    IConnectableLayer* layer = m_TargetNetwork->AddPowLayer(desc, node.name().c_str());

    FinishSingleInputLayer(node, layer, {GetKnownShape(node.input(0), node)});
}

} // namespace norviOnnxParser
