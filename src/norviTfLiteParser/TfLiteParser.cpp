//
// TensorFlow Lite front end. Every check of the front end lives in this file, so that location texts name
// src/norviTfLiteParser/TfLiteParser.
//
#include "TfLiteParser.hpp"

#include <norviUtils/ModelFile.hpp>
#include <norviUtils/ParserHelper.hpp>
#include <norviUtils/VerificationHelpers.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>
#include <norvi/Types.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/Permute.hpp>
#include <norvi/utils/QuantizeHelper.hpp>

#include <flatbuffers/flexbuffers.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>

namespace norviTfLiteParser
{

// ---------------------------------------------------------------------------------------------------------------
// The exported interface forwards to the implementation.

ITfLiteParser::ITfLiteParser(const norvi::Optional<TfLiteParserOptions>& options)
    : pTfLiteParserImpl(new TfLiteParserImpl(options))
{}

// Defaulted here rather than in the interface header, because destroying an owned TfLiteParserImpl
// needs its complete type, which TfLiteParser.hpp brings in.
ITfLiteParser::~ITfLiteParser() = default;

// The caller owns the returned object and should release it through Destroy, so that allocation
// and release happen in the same library.
ITfLiteParser* ITfLiteParser::CreateRaw(const norvi::Optional<TfLiteParserOptions>& options)
{
    return new ITfLiteParser(options);
}

// Binds Destroy as the deleter, so the smart pointer releases the parser through this library's
// own delete.
ITfLiteParserPtr ITfLiteParser::Create(const norvi::Optional<TfLiteParserOptions>& options)
{
    return ITfLiteParserPtr(CreateRaw(options), &ITfLiteParser::Destroy);
}

// Accepts null, as deleting a null pointer does nothing.
void ITfLiteParser::Destroy(ITfLiteParser* parser)
{
    delete parser;
}

// Each CreateNetwork call first drops the model and connections of the previous one, so the
// binding queries below answer for the most recent load.
norvi::INetworkPtr ITfLiteParser::CreateNetworkFromBinaryFile(const char* graphFile)
{
    return pTfLiteParserImpl->CreateNetworkFromBinaryFile(graphFile);
}

norvi::INetworkPtr ITfLiteParser::CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent)
{
    return pTfLiteParserImpl->CreateNetworkFromBinary(binaryContent);
}

// Answers from the model kept by the last load. Before a load the implementation throws a
// ParseException, because its subgraph check refuses a null model.
BindingPointInfo ITfLiteParser::GetNetworkInputBindingInfo(size_t subgraphId, const std::string& name) const
{
    return pTfLiteParserImpl->GetNetworkInputBindingInfo(subgraphId, name);
}

BindingPointInfo ITfLiteParser::GetNetworkOutputBindingInfo(size_t subgraphId, const std::string& name) const
{
    return pTfLiteParserImpl->GetNetworkOutputBindingInfo(subgraphId, name);
}

// The count comes from the loaded model, so this too throws until a model has been loaded.
size_t ITfLiteParser::GetSubgraphCount() const
{
    return pTfLiteParserImpl->GetSubgraphCount();
}

std::vector<std::string> ITfLiteParser::GetSubgraphInputTensorNames(size_t subgraphId) const
{
    return pTfLiteParserImpl->GetSubgraphInputTensorNames(subgraphId);
}

std::vector<std::string> ITfLiteParser::GetSubgraphOutputTensorNames(size_t subgraphId) const
{
    return pTfLiteParserImpl->GetSubgraphOutputTensorNames(subgraphId);
}

// ---------------------------------------------------------------------------------------------------------------
// Model checks, tensor conversion and constant operands.

namespace
{

using ModelPtr = TfLiteParserImpl::ModelPtr;
using TensorRawPtr = TfLiteParserImpl::TensorRawPtr;
using BufferRawPtr = TfLiteParserImpl::BufferRawPtr;

/// Passed instead of an operator index by the input, output and constant layers.
const uint32_t VIRTUAL_OPERATOR_ID = 0xFFFFFFFF;

/// Highest builtin operator code of the schema version this front end reads (BATCH_MATMUL).
const int32_t MAX_BUILTIN_CODE = 126;

// Guards the double index subgraphs[s]->operators[o] that the handlers use. The three tests are
// ordered so that each makes the next one's access valid: model, then subgraph, then operator. The
// location belongs to the caller, so the message names the handler that passed the bad index.
void CheckModel(const ModelPtr& model, size_t subgraphIndex, size_t operatorIndex, const CheckLocation& location)
{
    if (model.get() == nullptr)
    {
        throw ParseException(fmt::format("{} was called with invalid (null) model. "
                                         "Possible reason is that the model is not yet loaded and Unpack(ed). "
                                         "subgraph:{} operator:{} at {}",
                                         location.m_Function, subgraphIndex, operatorIndex, location.FileLine()));
    }
    // An index equal to the count is already out of range: a model with 1 subgraph accepts index 0
    // only.
    if (subgraphIndex >= model->subgraphs.size())
    {
        throw ParseException(fmt::format("{} was called with an invalid subgraph index. subgraph:{} operator:{} at {}",
                                         location.m_Function, subgraphIndex, operatorIndex, location.FileLine()));
    }
    // Layers that stand for no operator pass VIRTUAL_OPERATOR_ID. It skips the bounds test, so
    // code that receives it must not use the index to reach an operator.
    if (operatorIndex != VIRTUAL_OPERATOR_ID && operatorIndex >= model->subgraphs[subgraphIndex]->operators.size())
    {
        throw ParseException(fmt::format("{} was called with an invalid operator index. subgraph:{} operator:{} at {}",
                                         location.m_Function, subgraphIndex, operatorIndex, location.FileLine()));
    }
}

// A macro so that CHECK_LOCATION is evaluated at the point of use; inside CheckModel it would name
// CheckModel for every caller.
#define CHECK_MODEL(MODEL, SUBGRAPH, OPERATOR) CheckModel(MODEL, SUBGRAPH, OPERATOR, CHECK_LOCATION())

// The variant for callers that have no operator index, such as the binding queries and the set-up
// of input, output and constant layers.
void CheckSubgraph(const ModelPtr& model, size_t subgraphIndex, const CheckLocation& location)
{
    if (model.get() == nullptr)
    {
        throw ParseException(fmt::format("{} was called with invalid (null) model. "
                                         "Possible reason is that the model is not yet loaded and Unpack(ed). "
                                         "subgraph:{} at {}",
                                         location.m_Function, subgraphIndex, location.FileLine()));
    }
    if (subgraphIndex >= model->subgraphs.size())
    {
        throw ParseException(fmt::format("{} was called with an invalid subgraph index. subgraph:{} at {}",
                                         location.m_Function, subgraphIndex, location.FileLine()));
    }
}

#define CHECK_SUBGRAPH(MODEL, SUBGRAPH) CheckSubgraph(MODEL, SUBGRAPH, CHECK_LOCATION())

// Expects a model and subgraph index that have been checked already, since it indexes subgraphs
// directly. Tensor indices come straight from the file, so this runs before one is used on the
// tensor list or on m_TensorConnections.
void CheckTensor(const ModelPtr& model, size_t subgraphIndex, size_t tensorIndex, const CheckLocation& location)
{
    if (tensorIndex >= model->subgraphs[subgraphIndex]->tensors.size())
    {
        throw ParseException(fmt::format("{} was called with an invalid tensor index. subgraph:{} tensor:{} at {}",
                                         location.m_Function, subgraphIndex, tensorIndex, location.FileLine()));
    }
}

#define CHECK_TENSOR(MODEL, SUBGRAPH, INDEX) CheckTensor(MODEL, SUBGRAPH, INDEX, CHECK_LOCATION())

// Called at the start of the functions that read through a raw tensor pointer, which turns a null
// into a ParseException with the caller's location.
void CheckTensorPtr(TensorRawPtr rawPtr, const CheckLocation& location)
{
    if (rawPtr == nullptr)
    {
        throw ParseException(
            fmt::format("{} was called with a null tensor pointer at {}", location.m_Function, location.FileLine()));
    }
}

#define CHECK_TENSOR_PTR(TENSOR_PTR) CheckTensorPtr(TENSOR_PTR, CHECK_LOCATION())

// Formats a shape for messages, for example [1,224,224,3]. A shape without dimensions gives [].
std::string ShapeText(const norvi::TensorShape& shape)
{
    std::stringstream ss;
    ss << "[";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        if (i > 0)
        {
            ss << ",";
        }
        ss << shape[i];
    }
    ss << "]";
    return ss.str();
}

// Makes sure that a tensor's data can be read in full from its buffer. A buffer longer than needed
// passes; one that is too short is refused with both sizes in the message.
void CheckBufferSize(BufferRawPtr bufferPtr, const norvi::TensorInfo& tensorInfo, uint32_t bufferId,
                     const CheckLocation& location)
{
    if (bufferPtr == nullptr)
    {
        throw ParseException(fmt::format("BufferPtr is null for buffer:{}. {}", bufferId, location.AsString()));
    }
    // Counted in 64 bits, as a shape from the file can describe more elements than 32 bits hold.
    const uint64_t elements = tensorInfo.GetShape().GetNumElements64();
    uint64_t bytes = 0;
    // CheckedMul reports overflow through its result, so a byte count that wrapped to a small
    // number cannot pass as fitting. Example: [2,3] of Float32 has 6 elements and needs 24 bytes,
    // so a buffer of 20 bytes is refused.
    const bool fits = norvi::CheckedMul(elements, norvi::GetDataTypeSize(tensorInfo.GetDataType()), bytes);
    if (!fits || bufferPtr->data.size() < elements || bufferPtr->data.size() < bytes)
    {
        std::stringstream ss;
        ss << "Buffer #" << bufferId << " has " << bufferPtr->data.size() << " bytes. "
           << "For tensor: " << ShapeText(tensorInfo.GetShape()) << " expecting: " << bytes << " bytes and "
           << elements << " elements. " << location.AsString();
        throw ParseException(ss.str());
    }
}

#define CHECK_BUFFER_SIZE(BUFFER_PTR, TENSOR_INFO, BUFFER_ID) \
    CheckBufferSize(BUFFER_PTR, TENSOR_INFO, BUFFER_ID, CHECK_LOCATION())

// Converts file indices or dimensions to unsigned while dropping -1 entries, so the result can be
// shorter than the input and later entries move up: {4, -1, 7} becomes {4, 7}. GetInputs skips the
// same entries, which is what lets handlers use one position for both the tensor pointer and the
// tensor index.
std::vector<unsigned int> AsUnsignedVector(const std::vector<int32_t>& in)
{
    std::vector<unsigned int> result;
    result.reserve(in.size());
    for (int32_t i : in)
    {
        // -1 marks an absent optional operand (or an unknown dimension): it takes no place.
        if (i == -1)
        {
            continue;
        }
        result.push_back(CHECKED_NON_NEGATIVE(i));
    }
    return result;
}

// Packs both indices into one number that stays the same for a given model, so the binding queries
// can recompute the id that the input and output layers were created with. Tensor 3 of subgraph 0
// gives 3 * 256 + 0 = 768.
int32_t MakeBindingId(size_t subgraphIndex, size_t tensorIndex)
{
    // Tensor index in the upper 24 bits of a signed 32-bit id, subgraph in the lowest 8.
    const uint64_t id = (static_cast<uint64_t>(tensorIndex) << 8) + subgraphIndex;
    // The index limit is 2 to the power 23: tensor 8388607 gives 2147483392, which still fits a
    // signed 32-bit id, while 8388608 would not. The second test catches what the subgraph index
    // adds on top.
    if (tensorIndex >= (1u << 23) || id > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    {
        throw ParseException(fmt::format("Tensor {} of subgraph {} has no binding id: tensor indices must be below "
                                         "8388608 {}",
                                         tensorIndex, subgraphIndex, CHECK_LOCATION().AsString()));
    }
    return static_cast<int32_t>(id);
}

// Builds the core description of a tensor from its element type, the given shape and its
// quantization. The shape is passed separately because some operators compute it instead of taking
// the file's. With outputTensor set, dimensions may stay unspecified so that they can be inferred
// later; without it the shape is taken as fully known.
norvi::TensorInfo ToTensorInfo(TensorRawPtr tensorPtr, const std::vector<unsigned int>& shape,
                               const bool outputTensor)
{
    CHECK_TENSOR_PTR(tensorPtr);

    norvi::DataType type = norvi::DataType::Float32;
    switch (tensorPtr->type)
    {
        case tflite::TensorType::FLOAT32: type = norvi::DataType::Float32; break;
        case tflite::TensorType::INT32: type = norvi::DataType::Signed32; break;
        case tflite::TensorType::UINT8: type = norvi::DataType::QAsymmU8; break;
        case tflite::TensorType::INT64: type = norvi::DataType::Signed64; break;
        case tflite::TensorType::BOOL: type = norvi::DataType::Boolean; break;
        case tflite::TensorType::INT16: type = norvi::DataType::QSymmS16; break;
        // INT8 is split by its zero points: exactly one makes it asymmetric, while none or
        // several, as per-axis weights have, make it symmetric.
        case tflite::TensorType::INT8:
            type = (tensorPtr->quantization && tensorPtr->quantization->zero_point.size() == 1)
                       ? norvi::DataType::QAsymmS8
                       : norvi::DataType::QSymmS8;
            break;
        // Element types without a case, strings for instance, end the parse here rather than being
        // mapped to something of a similar width.
        default:
            throw ParseException(fmt::format("Unsupported data type {} = {} for tensor: {}. {}",
                                             static_cast<int>(tensorPtr->type),
                                             tflite::EnumNameTensorType(tensorPtr->type), tensorPtr->name,
                                             CHECK_LOCATION().AsString()));
    }

    // The signature is the shape with -1 for dimensions unknown until run time. It decides the
    // rank only for an output whose signature and shape differ in length, because the shape has
    // already lost its -1 entries.
    const std::vector<int32_t>& signature = tensorPtr->shape_signature;
    const size_t rank = (outputTensor && !signature.empty() && signature.size() != shape.size()) ? signature.size()
                                                                                                 : shape.size();
    // Has to come before the dimensions are filled in, since the array of specified flags below
    // has room for MaxTensorDimensions entries.
    if (rank > norvi::MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Tensor '{}' has {} dimensions; at most {} are supported {}",
                                         tensorPtr->name, rank, norvi::MaxTensorDimensions,
                                         CHECK_LOCATION().AsString()));
    }

    // A tensor without dimensions is a scalar; it is treated as a one-element vector.
    const std::vector<unsigned int> safeShape = shape.empty() ? std::vector<unsigned int>{1} : shape;
    norvi::TensorShape tensorShape;
    if (!outputTensor)
    {
        tensorShape = norvi::TensorShape(safeShape);
    }
    else if (signature.empty())
    {
        // An output without a signature and without a shape is built with the false flag instead
        // of being given the {1} that an input would get, so it is not mistaken for a known
        // one-element result.
        tensorShape = shape.empty() ? norvi::TensorShape(1, false) : norvi::TensorShape(shape);
    }
    else
    {
        std::vector<unsigned int> dims;
        if (signature.size() != shape.size())
        {
            for (int32_t d : signature)
            {
                // Unknown dimensions become 0, which the loop below turns into unspecified. A
                // signature of {-1, 10} gives the dimensions {0, 10} and the flags {false, true}.
                dims.push_back(d < 0 ? 0u : static_cast<unsigned int>(d));
            }
        }
        else
        {
            // With equal lengths the concrete shape wins over the signature, so a batch stored as
            // 1 in the shape stays 1 even if the signature has -1 there.
            dims = safeShape;
        }
        bool specified[norvi::MaxTensorDimensions] = {};
        for (size_t i = 0; i < dims.size(); ++i)
        {
            // Zero serves as the marker for unknown, so a dimension stored as 0 in the file is
            // also treated as unspecified here.
            specified[i] = dims[i] != 0;
        }
        tensorShape = norvi::TensorShape(static_cast<unsigned int>(dims.size()), dims.data(), specified);
    }

    // Later code holds element counts in unsigned int, for instance when it allocates or loops
    // over constants. Refusing larger shapes at this single point keeps those counts from
    // wrapping.
    if (tensorShape.GetNumElements64() > std::numeric_limits<unsigned int>::max())
    {
        throw ParseException(fmt::format("Tensor '{}' of shape {} has more elements than fit 32 bits {}",
                                         tensorPtr->name, ShapeText(tensorShape), CHECK_LOCATION().AsString()));
    }

    // Without quantization data the tensor gets scale 0 and offset 0.
    if (!tensorPtr->quantization)
    {
        return norvi::TensorInfo(tensorShape, type, 0.0f, 0);
    }

    const tflite::QuantizationParametersT& quantization = *tensorPtr->quantization;
    if (quantization.scale.size() > 1)
    {
        // Per-axis: one scale for each index of the quantized dimension.
        const int32_t quantizedDim = quantization.quantized_dimension;
        // Scales are looked up by the index along the quantized dimension, so the counts have to
        // agree: weights of shape [8,3,3,16] quantized along dimension 0 need 8 scales. The sign
        // is tested first, because the casts after it would turn a negative dimension into a huge
        // one.
        if (quantizedDim < 0 || static_cast<unsigned int>(quantizedDim) >= tensorShape.GetNumDimensions() ||
            tensorShape[static_cast<unsigned int>(quantizedDim)] != quantization.scale.size())
        {
            throw ParseException(fmt::format("Tensor '{}' of shape {} has {} quantization scales along dimension {}; "
                                             "the dimension must exist and have one index per scale {}",
                                             tensorPtr->name, ShapeText(tensorShape), quantization.scale.size(),
                                             quantizedDim, CHECK_LOCATION().AsString()));
        }
        return norvi::TensorInfo(tensorShape, type, quantization.scale, static_cast<unsigned int>(quantizedDim));
    }

    // From here on the tensor has at most one scale, so more than one zero point would be
    // ambiguous and is refused.
    CHECK_VALID_SIZE(tensorPtr->quantization->zero_point.size(), 0, 1);
    const float scale = quantization.scale.empty() ? 0.0f : quantization.scale[0];
    // A zero point is stored in 64 bits; its low 32 bits are the offset.
    const int32_t offset = quantization.zero_point.empty()
                               ? 0
                               : static_cast<int32_t>(static_cast<uint32_t>(quantization.zero_point[0]));
    return norvi::TensorInfo(tensorShape, type, scale, offset);
}

// The usual form, which takes the shape from the file. Inputs and constants leave outputTensor
// false; handlers pass true for results whose shape may still be open.
norvi::TensorInfo ToTensorInfo(TensorRawPtr tensorPtr, const bool outputTensor = false)
{
    CHECK_TENSOR_PTR(tensorPtr);
    return ToTensorInfo(tensorPtr, AsUnsignedVector(tensorPtr->shape), outputTensor);
}

/// The values of a constant integer operand: INT32, or INT64 whose values fit 32 bits. Its buffer must hold
/// the whole tensor.
std::vector<int32_t> ReadConstInt32Values(const ModelPtr& model, TensorRawPtr tensorPtr,
                                          const norvi::TensorInfo& info, const CheckLocation& location)
{
    // GetBuffer refuses an index outside the model, so the pointer can be used once this returns.
    BufferRawPtr bufferPtr = TfLiteParserImpl::GetBuffer(model, tensorPtr->buffer);
    const norvi::DataType type = info.GetDataType();
    // The type is tested before any byte is read, because it decides whether elements are 4 or 8
    // bytes wide.
    if (type != norvi::DataType::Signed32 && type != norvi::DataType::Signed64)
    {
        throw ParseException(fmt::format("Tensor '{}' must be of type INT32 or INT64, it is {} {}", tensorPtr->name,
                                         norvi::GetDataTypeName(type), location.AsString()));
    }
    // Establishes that the buffer holds the whole tensor, which the copies in the loop rely on. An
    // absent operand value, with an empty buffer and a non-empty shape, is refused here as well.
    CheckBufferSize(bufferPtr, info, tensorPtr->buffer, location);
    const size_t count = info.GetNumElements();
    std::vector<int32_t> values(count);
    const uint8_t* data = bufferPtr->data.data();
    for (size_t i = 0; i < count; ++i)
    {
        if (type == norvi::DataType::Signed32)
        {
            // Copied byte by byte because the buffer is a plain byte vector; a cast to an int32_t
            // pointer would assume alignment and break the aliasing rules.
            std::memcpy(&values[i], data + i * 4, 4);
            continue;
        }
        int64_t value = 0;
        std::memcpy(&value, data + i * 8, 8);
        // A 64-bit value outside the 32-bit range is refused instead of cut: 4294967297 would
        // otherwise turn into 1.
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        {
            throw ParseException(fmt::format("Value {} of tensor '{}' does not fit 32 bits {}", value,
                                             tensorPtr->name, location.AsString()));
        }
        values[i] = static_cast<int32_t>(value);
    }
    return values;
}

/// The verifier checks a vector's length field, not the alignment of 8-byte elements behind it; a builder
/// always aligns them (zero points are the schema's only such vector), so a model that does not is malformed.
bool EightByteElementsAligned(const uint8_t* buffer)
{
    // Walks the raw tables without bounds checks of its own, so the verifier must have accepted
    // the buffer first. LoadModelFromBinary ensures that by joining the two with &&.
    const tflite::Model* model = flatbuffers::GetRoot<tflite::Model>(buffer);
    if (model->subgraphs() == nullptr)
    {
        // A model without subgraphs has no zero points and counts as aligned; the missing subgraph
        // is reported later, when the network is built.
        return true;
    }
    for (const tflite::SubGraph* subgraph : *model->subgraphs())
    {
        if (subgraph == nullptr || subgraph->tensors() == nullptr)
        {
            continue;
        }
        for (const tflite::Tensor* tensor : *subgraph->tensors())
        {
            const tflite::QuantizationParameters* quantization = tensor != nullptr ? tensor->quantization() : nullptr;
            // Tests the real address rather than the offset in the file, which is meaningful
            // because the caller has given the buffer an aligned start.
            if (quantization != nullptr && quantization->zero_point() != nullptr &&
                reinterpret_cast<uintptr_t>(quantization->zero_point()->Data()) % alignof(int64_t) != 0)
            {
                return false;
            }
        }
    }
    return true;
}

/// Bytes of a vector or string as stored; absent ones hold none.
template <typename TVector>
uint64_t StoredBytes(const TVector* vector)
{
    // For a vector of tables return_type is a pointer, so an element counts 8 bytes on a 64-bit
    // platform although the file stores a 4-byte offset. The caller's limit of twice the file
    // length leaves room for that.
    return vector != nullptr ? static_cast<uint64_t>(vector->size()) * sizeof(typename TVector::return_type) : 0;
}

// Preferred over the template for strings, since a non-template function wins when both match
// equally well. The terminating zero is not counted.
uint64_t StoredBytes(const flatbuffers::String* text)
{
    return text != nullptr ? text->size() : 0;
}

// Adds up the vectors reachable from one tensor: shape, signature and name, then the quantization
// lists and the sparsity description, either of which may be absent.
uint64_t TensorVectorBytes(const tflite::Tensor& tensor)
{
    uint64_t bytes = StoredBytes(tensor.shape()) + StoredBytes(tensor.shape_signature()) + StoredBytes(tensor.name());
    if (const tflite::QuantizationParameters* quantization = tensor.quantization())
    {
        bytes += StoredBytes(quantization->min()) + StoredBytes(quantization->max()) +
                 StoredBytes(quantization->scale()) + StoredBytes(quantization->zero_point());
        // The accessor returns null unless the details really are of that kind, so other kinds add
        // nothing.
        if (const tflite::CustomQuantization* custom = quantization->details_as_CustomQuantization())
        {
            bytes += StoredBytes(custom->custom());
        }
    }
    if (const tflite::SparsityParameters* sparsity = tensor.sparsity())
    {
        bytes += StoredBytes(sparsity->traversal_order()) + StoredBytes(sparsity->block_map()) +
                 StoredBytes(sparsity->dim_metadata());
        if (sparsity->dim_metadata() != nullptr)
        {
            for (const tflite::DimensionMetadata* dim : *sparsity->dim_metadata())
            {
                if (dim == nullptr)
                {
                    continue;
                }
                // A dimension's segments and indices are two unions of the same kinds. Pairing
                // each with its type tag lets one loop body handle both.
                for (const auto& index : {std::make_pair(dim->array_segments_type(), dim->array_segments()),
                                          std::make_pair(dim->array_indices_type(), dim->array_indices())})
                {
                    const void* table = index.second;
                    if (table == nullptr)
                    {
                        continue;
                    }
                    // The tag is the only thing that says which table the untyped pointer refers
                    // to, so the cast follows it. An unknown tag adds nothing.
                    switch (index.first)
                    {
                        case tflite::SparseIndexVector::Int32Vector:
                            bytes += StoredBytes(static_cast<const tflite::Int32Vector*>(table)->values());
                            break;
                        case tflite::SparseIndexVector::Uint16Vector:
                            bytes += StoredBytes(static_cast<const tflite::Uint16Vector*>(table)->values());
                            break;
                        case tflite::SparseIndexVector::Uint8Vector:
                            bytes += StoredBytes(static_cast<const tflite::Uint8Vector*>(table)->values());
                            break;
                        default: break;
                    }
                }
            }
        }
    }
    return bytes;
}

// Counts the index lists and custom options of one operator, and then the vectors inside those
// builtin option tables that are listed here. At most one of the three accessors returns a table,
// as an operator holds a single options union.
uint64_t OperatorVectorBytes(const tflite::Operator& op)
{
    uint64_t bytes = StoredBytes(op.inputs()) + StoredBytes(op.outputs()) + StoredBytes(op.custom_options()) +
                     StoredBytes(op.mutating_variable_inputs()) + StoredBytes(op.intermediates());
    if (const tflite::ReshapeOptions* reshape = op.builtin_options_as_ReshapeOptions())
    {
        bytes += StoredBytes(reshape->new_shape());
    }
    if (const tflite::SqueezeOptions* squeeze = op.builtin_options_as_SqueezeOptions())
    {
        bytes += StoredBytes(squeeze->squeeze_dims());
    }
    if (const tflite::ConcatEmbeddingsOptions* embeddings = op.builtin_options_as_ConcatEmbeddingsOptions())
    {
        bytes += StoredBytes(embeddings->num_columns_per_channel()) + StoredBytes(embeddings->embedding_dim_per_channel());
    }
    return bytes;
}

/// Bytes of every vector that unpacking the model copies, counted once per reference. Tables and vectors may be
/// referenced from many places (the verifier allows it, no writer does it), so a small file can ask unpacking
/// for gigabytes; without sharing the sum stays within the file's length.
uint64_t UnpackedVectorBytes(const tflite::Model& model)
{
    // Each vector is added where it is referred to, so one that is shared by 1000 tensors counts
    // 1000 times, which is how often unpacking would copy it. Absent vectors and null tables count
    // as 0.
    uint64_t bytes = StoredBytes(model.description()) + StoredBytes(model.metadata_buffer());
    if (model.operator_codes() != nullptr)
    {
        bytes += StoredBytes(model.operator_codes());
        for (const tflite::OperatorCode* code : *model.operator_codes())
        {
            bytes += code != nullptr ? StoredBytes(code->custom_code()) : 0;
        }
    }
    if (model.buffers() != nullptr)
    {
        bytes += StoredBytes(model.buffers());
        for (const tflite::Buffer* buffer : *model.buffers())
        {
            // Buffers normally hold the bulk of a model, the weights, so this term usually
            // dominates the sum.
            bytes += buffer != nullptr ? StoredBytes(buffer->data()) : 0;
        }
    }
    if (model.metadata() != nullptr)
    {
        bytes += StoredBytes(model.metadata());
        for (const tflite::Metadata* metadata : *model.metadata())
        {
            bytes += metadata != nullptr ? StoredBytes(metadata->name()) : 0;
        }
    }
    if (model.subgraphs() == nullptr)
    {
        return bytes;
    }
    bytes += StoredBytes(model.subgraphs());
    for (const tflite::SubGraph* subgraph : *model.subgraphs())
    {
        if (subgraph == nullptr)
        {
            continue;
        }
        bytes += StoredBytes(subgraph->inputs()) + StoredBytes(subgraph->outputs()) + StoredBytes(subgraph->name()) +
                 StoredBytes(subgraph->tensors()) + StoredBytes(subgraph->operators());
        if (subgraph->tensors() != nullptr)
        {
            for (const tflite::Tensor* tensor : *subgraph->tensors())
            {
                bytes += tensor != nullptr ? TensorVectorBytes(*tensor) : 0;
            }
        }
        if (subgraph->operators() != nullptr)
        {
            for (const tflite::Operator* op : *subgraph->operators())
            {
                bytes += op != nullptr ? OperatorVectorBytes(*op) : 0;
            }
        }
    }
    return bytes;
}

/// True when the operand's buffer holds any data.
bool HasData(const ModelPtr& model, TensorRawPtr tensorPtr)
{
    // An empty buffer is how the format marks a tensor whose value is known only at run time, so
    // this separates constant operands from computed ones. A bad buffer index throws from
    // GetBuffer.
    return !TfLiteParserImpl::GetBuffer(model, tensorPtr->buffer)->data.empty();
}

/// The operator's builtin options as the handler's table. Absent options read as the table's defaults;
/// options of another kind are refused.
template <typename OptionsT>
const OptionsT* GetOptions(const tflite::OperatorT& op, const CheckLocation& location)
{
    // Static, so that the pointer returned for an operator without options stays valid after the
    // call. It is shared between calls and const for that reason.
    static const OptionsT defaults;
    const tflite::BuiltinOptions expected = tflite::BuiltinOptionsUnionTraits<OptionsT>::enum_value;
    if (op.builtin_options.type == tflite::BuiltinOptions::NONE)
    {
        return &defaults;
    }
    // The stored value is an untyped pointer; the tag has to match before the cast below, or the
    // fields would be read from a different struct.
    if (op.builtin_options.type != expected || op.builtin_options.value == nullptr)
    {
        throw ParseException(fmt::format("Operator carries builtin options of type {} ('{}') where {} are expected {}",
                                         static_cast<int>(op.builtin_options.type),
                                         tflite::EnumNameBuiltinOptions(op.builtin_options.type),
                                         tflite::EnumNameBuiltinOptions(expected), location.AsString()));
    }
    return static_cast<const OptionsT*>(op.builtin_options.value);
}

/// The same, but options of another kind read as absent (nullptr).
template <typename OptionsT>
const OptionsT* GetOptionalOptions(const tflite::OperatorT& op)
{
    // For operators that can do without their options. Callers have to test for null, as
    // ParseReshape and ParseSplitV do.
    if (op.builtin_options.type != tflite::BuiltinOptionsUnionTraits<OptionsT>::enum_value)
    {
        return nullptr;
    }
    return static_cast<const OptionsT*>(op.builtin_options.value);
}

// Lets a handler refuse an activation before it has built anything. The accepted set has to match
// the cases of AddFusedActivationLayer: a kind accepted only here would fail later, with a less
// precise message.
void CheckFusedActivationSupported(tflite::ActivationFunctionType activationType, const char* handlerName,
                                   size_t subgraphIndex, size_t operatorIndex, const CheckLocation& location)
{
    switch (activationType)
    {
        case tflite::ActivationFunctionType::NONE:
        case tflite::ActivationFunctionType::RELU:
        case tflite::ActivationFunctionType::RELU6:
        case tflite::ActivationFunctionType::TANH:
            return;
        default:
            throw ParseException(fmt::format("TfLite parser doesn't suppport fused activation: {}/{} in {} "
                                             "subgraph:{} operator:{} at {}",
                                             static_cast<int>(activationType),
                                             tflite::EnumNameActivationFunctionType(activationType), handlerName,
                                             subgraphIndex, operatorIndex, location.FileLine()));
    }
}

// Passes __func__ from the expansion, so the message names the handler. OPTION can be any options
// table with a fused_activation_function field.
#define CHECK_SUPPORTED_FUSED_ACTIVATION(OPTION, SUBGRAPH_INDEX, OPERATOR_INDEX)                            \
    CheckFusedActivationSupported((OPTION)->fused_activation_function, __func__, SUBGRAPH_INDEX, OPERATOR_INDEX, \
                                  CHECK_LOCATION())

// For operators that pass values through without rescaling them, where input and output must share
// one encoding. Throws InvalidArgumentException, with the layer and both operands named in the
// text, rather than the ParseException used for malformed models.
void CheckMatchingQuantization(const norvi::TensorInfo& first, const norvi::TensorInfo& second,
                               const std::string& descName, std::string const& firstName,
                               std::string const& secondName)
{
    // Nothing is compared unless both sides are quantized, so a float tensor on either side
    // passes.
    if (!first.IsQuantized() || !second.IsQuantized())
    {
        return;
    }
    const norvi::DataType firstDataType = first.GetDataType();
    const norvi::DataType secondDataType = second.GetDataType();
    if (firstDataType != secondDataType)
    {
        throw InvalidArgumentException(descName + ": " + firstName + " and " + secondName +
                                       " must be of the same quantized type, " + firstName + " is " +
                                       norvi::GetDataTypeName(firstDataType) + ", " + secondName + " is " +
                                       norvi::GetDataTypeName(secondDataType));
    }
    // Reached only with equal data types, so a difference reported here is one of scale or offset.
    if (!first.IsTypeSpaceMatch(second))
    {
        throw InvalidArgumentException(descName + ": " + firstName + " and " + secondName +
                                       " must have the same quantization space, " + firstName + " has offset " +
                                       std::to_string(first.GetQuantizationOffset()) + " and scale " +
                                       std::to_string(first.GetQuantizationScale()) + ", " + secondName +
                                       " has offset " + std::to_string(second.GetQuantizationOffset()) +
                                       " and scale " + std::to_string(second.GetQuantizationScale()));
    }
}

/// Rank check before a handler reads dimensions by index.
void CheckRank(const norvi::TensorInfo& info, unsigned int rank, const char* what, const CheckLocation& location)
{
    // Convolution and pooling read dimensions 1 and 2 directly; this check turns a model of
    // another rank into a parse error before those reads.
    if (info.GetNumDimensions() != rank)
    {
        throw ParseException(fmt::format("The {} must have {} dimensions, it has {} (shape {}) {}", what, rank,
                                         info.GetNumDimensions(), ShapeText(info.GetShape()), location.AsString()));
    }
}

/// SAME padding of one axis after checking that the stride can divide.
void CalcPadding(uint32_t inputSize, uint32_t filterSize, uint32_t stride, uint32_t dilation, uint32_t& front,
                 uint32_t& back, tflite::Padding padding, const CheckLocation& location)
{
    // SAME divides by the stride, so a stride of 0 would be a division by zero. With VALID the
    // stride is not used for the padding and is left alone here.
    if (padding == tflite::Padding::SAME && stride == 0)
    {
        throw ParseException(fmt::format("Stride 0 with SAME padding; strides must be at least 1 {}",
                                         location.AsString()));
    }
    // Unpacks the returned pair into the caller's two references, usually the top and bottom or
    // left and right fields of a descriptor.
    std::tie(front, back) = ComputeSamePadding(inputSize, filterSize, stride, dilation, padding);
}

/// Wraps an axis of [-n, n) into [0, n); anything else is refused.
unsigned int CheckedWrappedAxis(int32_t axis, unsigned int numDimensions, const CheckLocation& location)
{
    // Held as a signed 64-bit value, so that -n is really negative; negating the unsigned count
    // would give a huge positive number and let the test misfire.
    const int64_t n = numDimensions;
    if (axis < -n || axis >= n)
    {
        throw ParseException(fmt::format("Operation has invalid axis: {}. Axis must be in range [-n, n) {}", axis,
                                         location.AsString()));
    }
    // The range has been established, so the wrapped value is a usable dimension index: axis -1 of
    // 4 dimensions gives 3.
    return ComputeWrappedIndex(axis, numDimensions);
}

// Builds layer names from a pattern with two placeholders. Using the subgraph and operator index
// keeps the names distinct within a network, for example Conv2D:0:12.
std::string FormatName(const char* format, size_t subgraphIndex, size_t operatorIndex)
{
    return fmt::format(format, subgraphIndex, operatorIndex);
}

} // namespace

// Counts a negative index from the end: -1 with 4 dimensions gives 3, and 2 stays 2. There is no
// range check here, so callers test the axis first or go through CheckedWrappedAxis.
unsigned int ComputeWrappedIndex(int32_t idx, unsigned int numDimensions)
{
    // The sum is formed in 64 bits, as adding an unsigned count to a negative int would otherwise
    // be done in unsigned arithmetic.
    const int64_t wrapped = idx < 0 ? static_cast<int64_t>(idx) + numDimensions : idx;
    return static_cast<unsigned int>(wrapped);
}

// Computes the padding before and after one axis such that the output has ceil(input / stride)
// positions. Other padding kinds give {0, 0}. The stride must not be 0, which CalcPadding checks.
// Example: input 224, filter 3, stride 2, dilation 1 gives 112 positions, which span 111 * 2 + 3 =
// 225, so 1 element of padding is needed and the result is {0, 1}.
std::pair<uint32_t, uint32_t> ComputeSamePadding(uint32_t inputSize, uint32_t filterSize, uint32_t stride,
                                                 uint32_t dilation, tflite::Padding padding)
{
    uint32_t front = 0;
    uint32_t back = 0;
    if (padding != tflite::Padding::SAME)
    {
        return {front, back};
    }
    // Integer form of rounding up: (224 + 2 - 1) / 2 is 112.
    const uint32_t outputSize = (inputSize + stride - 1) / stride;
    // Dilation spreads the filter out: a filter of 3 with dilation 2 covers 3 + 1 * 2 = 5
    // elements.
    const uint32_t dilatedSize = filterSize + (dilation - 1) * (filterSize - 1);
    const uint32_t temp = (outputSize - 1) * stride + dilatedSize;
    // When the positions already fit inside the input no padding is needed; subtracting regardless
    // would wrap, as the sizes are unsigned.
    if (temp > inputSize)
    {
        // An odd amount puts the extra element at the back: a total of 3 gives 1 in front and 2
        // behind.
        front = (temp - inputSize) / 2;
        back = (temp - inputSize) - front;
    }
    return {front, back};
}

// ---------------------------------------------------------------------------------------------------------------
// Construction, reset, loading.

TfLiteParserImpl::SupportedDataStorage::SupportedDataStorage(std::unique_ptr<float[]>&& data)
    : m_FloatBuffer(std::move(data))
{}
// Each constructor fills the one buffer of its element type and leaves the others empty, so the
// storage keeps alive exactly the array it was given.
TfLiteParserImpl::SupportedDataStorage::SupportedDataStorage(std::unique_ptr<uint8_t[]>&& data)
    : m_Uint8Buffer(std::move(data))
{}
TfLiteParserImpl::SupportedDataStorage::SupportedDataStorage(std::unique_ptr<int8_t[]>&& data)
    : m_Int8Buffer(std::move(data))
{}
TfLiteParserImpl::SupportedDataStorage::SupportedDataStorage(std::unique_ptr<int32_t[]>&& data)
    : m_Int32Buffer(std::move(data))
{}

// Fills the dispatch table. It starts with ParseUnsupportedOperator in each of its
// MAX_BUILTIN_CODE + 1 places, so a code without a handler still leads to a defined result, and
// the listed handlers then replace their own entries.
TfLiteParserImpl::TfLiteParserImpl(const norvi::Optional<ITfLiteParser::TfLiteParserOptions>& options)
    : m_ParserOptions(options)
    , m_TargetNetwork(nullptr, nullptr)
    , m_BuiltinParsers(MAX_BUILTIN_CODE + 1, &TfLiteParserImpl::ParseUnsupportedOperator)
{
    using Op = tflite::BuiltinOperator;
    // Supporting another builtin operator takes one entry here and its handler. PAD and PADV2
    // share ParsePad, which tells them apart by the operator code.
    static const std::pair<Op, OperatorParser> handlers[] = {
        {Op::ADD, &TfLiteParserImpl::ParseAdd},
        {Op::AVERAGE_POOL_2D, &TfLiteParserImpl::ParseAveragePool2D},
        {Op::CONCATENATION, &TfLiteParserImpl::ParseConcatenation},
        {Op::CONV_2D, &TfLiteParserImpl::ParseConv2D},
        {Op::DEPTHWISE_CONV_2D, &TfLiteParserImpl::ParseDepthwiseConv2D},
        {Op::DEPTH_TO_SPACE, &TfLiteParserImpl::ParseDepthToSpace},
        {Op::DEQUANTIZE, &TfLiteParserImpl::ParseDequantize},
        {Op::FULLY_CONNECTED, &TfLiteParserImpl::ParseFullyConnected},
        {Op::L2_NORMALIZATION, &TfLiteParserImpl::ParseL2Normalization},
        {Op::LOCAL_RESPONSE_NORMALIZATION, &TfLiteParserImpl::ParseLocalResponseNormalization},
        {Op::LOGISTIC, &TfLiteParserImpl::ParseLogistic},
        {Op::MAX_POOL_2D, &TfLiteParserImpl::ParseMaxPool2D},
        {Op::MUL, &TfLiteParserImpl::ParseMul},
        {Op::RELU, &TfLiteParserImpl::ParseRelu},
        {Op::RELU6, &TfLiteParserImpl::ParseRelu6},
        {Op::RESHAPE, &TfLiteParserImpl::ParseReshape},
        {Op::RESIZE_BILINEAR, &TfLiteParserImpl::ParseResizeBilinear},
        {Op::SOFTMAX, &TfLiteParserImpl::ParseSoftmax},
        {Op::TANH, &TfLiteParserImpl::ParseTanH},
        {Op::CUSTOM, &TfLiteParserImpl::ParseCustomOperator},
        {Op::PAD, &TfLiteParserImpl::ParsePad},
        {Op::GATHER, &TfLiteParserImpl::ParseGather},
        {Op::BATCH_TO_SPACE_ND, &TfLiteParserImpl::ParseBatchToSpaceND},
        {Op::SPACE_TO_BATCH_ND, &TfLiteParserImpl::ParseSpaceToBatchND},
        {Op::TRANSPOSE, &TfLiteParserImpl::ParseTranspose},
        {Op::MEAN, &TfLiteParserImpl::ParseMean},
        {Op::SUB, &TfLiteParserImpl::ParseSub},
        {Op::DIV, &TfLiteParserImpl::ParseDiv},
        {Op::SQUEEZE, &TfLiteParserImpl::ParseSqueeze},
        {Op::STRIDED_SLICE, &TfLiteParserImpl::ParseStridedSlice},
        {Op::EXP, &TfLiteParserImpl::ParseExp},
        {Op::SPLIT, &TfLiteParserImpl::ParseSplit},
        {Op::CAST, &TfLiteParserImpl::ParseCast},
        {Op::PRELU, &TfLiteParserImpl::ParsePrelu},
        {Op::MAXIMUM, &TfLiteParserImpl::ParseMaximum},
        {Op::ARG_MAX, &TfLiteParserImpl::ParseArgMax},
        {Op::MINIMUM, &TfLiteParserImpl::ParseMinimum},
        {Op::LESS, &TfLiteParserImpl::ParseLess},
        {Op::NEG, &TfLiteParserImpl::ParseNeg},
        {Op::PADV2, &TfLiteParserImpl::ParsePad},
        {Op::GREATER, &TfLiteParserImpl::ParseGreater},
        {Op::GREATER_EQUAL, &TfLiteParserImpl::ParseGreaterOrEqual},
        {Op::LESS_EQUAL, &TfLiteParserImpl::ParseLessOrEqual},
        {Op::SLICE, &TfLiteParserImpl::ParseSlice},
        {Op::TRANSPOSE_CONV, &TfLiteParserImpl::ParseTransposeConv},
        {Op::EXPAND_DIMS, &TfLiteParserImpl::ParseExpandDims},
        {Op::EQUAL, &TfLiteParserImpl::ParseEqual},
        {Op::NOT_EQUAL, &TfLiteParserImpl::ParseNotEqual},
        {Op::SUM, &TfLiteParserImpl::ParseSum},
        {Op::RSQRT, &TfLiteParserImpl::ParseRsqrt},
        {Op::SHAPE, &TfLiteParserImpl::ParseShape},
        {Op::ARG_MIN, &TfLiteParserImpl::ParseArgMin},
        {Op::REDUCE_PROD, &TfLiteParserImpl::ParseReduceProd},
        {Op::REDUCE_MAX, &TfLiteParserImpl::ParseReduceMax},
        {Op::PACK, &TfLiteParserImpl::ParsePack},
        {Op::LOGICAL_NOT, &TfLiteParserImpl::ParseLogicalNot},
        {Op::UNPACK, &TfLiteParserImpl::ParseUnpack},
        {Op::REDUCE_MIN, &TfLiteParserImpl::ParseReduceMin},
        {Op::RESIZE_NEAREST_NEIGHBOR, &TfLiteParserImpl::ParseResizeNearestNeighbor},
        {Op::LEAKY_RELU, &TfLiteParserImpl::ParseLeakyRelu},
        {Op::MIRROR_PAD, &TfLiteParserImpl::ParseMirrorPad},
        {Op::ABS, &TfLiteParserImpl::ParseAbs},
        {Op::SPLIT_V, &TfLiteParserImpl::ParseSplitV},
        {Op::ELU, &TfLiteParserImpl::ParseElu},
        {Op::QUANTIZE, &TfLiteParserImpl::ParseQuantize},
        {Op::HARD_SWISH, &TfLiteParserImpl::ParseHardSwish},
    };
    for (const auto& entry : handlers)
    {
        // Indexing by the enumeration value gives a direct lookup; CreateNetworkFromModel checks a
        // code from the file against the same upper limit before using it here.
        m_BuiltinParsers[static_cast<size_t>(entry.first)] = entry.second;
    }

    // Custom operators share the single code CUSTOM and are told apart by this text, which has to
    // match the model's custom code exactly.
    m_CustomParsers["TFLite_Detection_PostProcess"] = &TfLiteParserImpl::ParseDetectionPostProcess;
}

TfLiteParserImpl::~TfLiteParserImpl() = default;

// Clears what the previous model left behind. The connection table has to be empty because a new
// entry is appended per subgraph and then addressed by the subgraph index; the shape overrides
// would otherwise apply to tensors of the next model that happen to have the same index.
void TfLiteParserImpl::ResetParser()
{
    m_TargetNetwork = norvi::INetworkPtr(nullptr, nullptr);
    m_LoadedModel = nullptr;
    m_TensorConnections.clear();
    m_OutputShapeOverrides.clear();
}

const std::string TfLiteParserImpl::GetVersion()
{
    return "24.4.0";
}

// Resets, loads and builds, in that order. If loading throws, the parser is left without a model,
// and the binding queries then refuse instead of answering for the earlier one.
norvi::INetworkPtr TfLiteParserImpl::CreateNetworkFromBinaryFile(const char* graphFile)
{
    ResetParser();
    m_LoadedModel = LoadModelFromFile(graphFile);
    return CreateNetworkFromModel();
}

// The bytes are needed only during this call, because loading unpacks them into objects of their
// own.
norvi::INetworkPtr TfLiteParserImpl::CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent)
{
    ResetParser();
    m_LoadedModel = LoadModelFromBinary(binaryContent.data(), binaryContent.size());
    return CreateNetworkFromModel();
}

// Entry point for a model that is already unpacked, so the verifier and the size checks of
// LoadModelFromBinary are not run on it. The parser takes ownership.
norvi::INetworkPtr TfLiteParserImpl::LoadModel(ModelPtr model)
{
    ResetParser();
    m_LoadedModel = std::move(model);
    return CreateNetworkFromModel();
}

// Separates a path that does not exist, reported as FileNotFoundException, from a file that exists
// but cannot be used, reported as a ParseException.
TfLiteParserImpl::ModelPtr TfLiteParserImpl::LoadModelFromFile(const char* fileName)
{
    if (fileName == nullptr)
    {
        throw InvalidArgumentException(fmt::format("Invalid (null) file name {}", CHECK_LOCATION().AsString()));
    }
    // The standard library clears the code whenever it could tell the path's status, a missing path included.
    std::error_code errorCode;
    // The overload with an error code is used so that a failing status query does not throw an
    // exception type of the file system library.
    const std::filesystem::path pathToFile(fileName);
    if (!std::filesystem::exists(pathToFile, errorCode))
    {
        std::stringstream msg;
        msg << "Cannot find the file (" << fileName << ") errorCode: " << errorCode.category().name() << ":"
            << errorCode.value() << " " << CHECK_LOCATION().AsString();
        throw FileNotFoundException(msg.str());
    }
    // A file that cannot be read (a directory, a FIFO, a device, no permission, an I/O error) holds no model
    // bytes; one above the 2 GiB a flatbuffer can address is refused by its size, before it is read.
    std::vector<uint8_t> fileContent;
    norviUtils::ModelFile file(fileName, norviUtils::MaxModelFileBytes);
    if (!file.ReadRest(fileContent))
    {
        // The size is stated only when it is the reason for the refusal; for the other causes the
        // message shows 0 together with the text of the cause.
        const uint64_t size = file.GetFault() == norviUtils::ModelFileFault::TooLarge ? file.GetSize() : 0;
        throw ParseException(fmt::format("Buffer doesn't conform to the expected Tensorflow Lite "
                                         "flatbuffers format. size:{} ({}: {}) {}",
                                         size, fileName, file.GetFaultText(), CHECK_LOCATION().AsString()));
    }
    // An empty file still reaches the verifier, through a pointer that is not null.
    const uint8_t noBytes = 0;
    return LoadModelFromBinary(fileContent.empty() ? &noBytes : fileContent.data(), fileContent.size());
}

// Turns raw bytes into a model in steps that depend on each other: aligned start, structure check,
// size estimate, unpacking. The later steps follow offsets in the buffer without checking them, so
// they must not run on bytes that the verifier has not accepted.
TfLiteParserImpl::ModelPtr TfLiteParserImpl::LoadModelFromBinary(const uint8_t* binaryContent, size_t len)
{
    if (binaryContent == nullptr)
    {
        throw InvalidArgumentException(
            fmt::format("Invalid (null) binary content {}", CHECK_LOCATION().AsString()));
    }
    // The verifier checks alignment relative to the buffer's start; give it a start that the allocator aligned,
    // as a file read into memory has.
    std::vector<uint8_t> alignedCopy;
    // Copies only when the caller's pointer is not aligned. The copy is declared at function level
    // because the verifier, the estimate and the unpacking read from it.
    if (reinterpret_cast<uintptr_t>(binaryContent) % alignof(std::max_align_t) != 0)
    {
        alignedCopy.assign(binaryContent, binaryContent + len);
        binaryContent = alignedCopy.data();
    }
    // The verifier takes buffers below 2 GiB only.
    bool valid = len < FLATBUFFERS_MAX_BUFFER_SIZE;
    if (valid)
    {
        // Allows tables nested 64 deep and 1000000 tables in total, with alignment checks on. The
        // null identifier passed to VerifyBuffer means that the file's four-character identifier
        // is not compared.
        flatbuffers::Verifier verifier(binaryContent, len, 64, 1000000, true);
        valid = verifier.VerifyBuffer<tflite::Model>(nullptr) && EightByteElementsAligned(binaryContent);
    }
    if (!valid)
    {
        throw ParseException(fmt::format("Buffer doesn't conform to the expected Tensorflow Lite "
                                         "flatbuffers format. size:{} {}",
                                         len, CHECK_LOCATION().AsString()));
    }
    const uint64_t unpackedBytes = UnpackedVectorBytes(*flatbuffers::GetRoot<tflite::Model>(binaryContent));
    // Compares the estimate with twice the file length before anything is allocated. A file of
    // 1000 bytes whose vectors add up to 2000 still passes, one with 2001 does not.
    if (unpackedBytes > 2 * static_cast<uint64_t>(len))
    {
        throw ParseException(fmt::format("The model's tables share storage: unpacking {} bytes would need {} {}", len,
                                         unpackedBytes, CHECK_LOCATION().AsString()));
    }
    // UnPackTo copies the tables into owned objects, so the returned model does not depend on the
    // input bytes or on the aligned copy.
    ModelPtr model(new tflite::ModelT());
    flatbuffers::GetRoot<tflite::Model>(binaryContent)->UnPackTo(model.get(), nullptr);
    return model;
}

// ---------------------------------------------------------------------------------------------------------------
// Network construction.

norvi::INetworkPtr TfLiteParserImpl::CreateNetworkFromModel()
{
    // Shape inference is off unless the options are present and ask for it. The setting is handed
    // to the network when it is created, so it has to be decided before the first layer is added.
    norvi::NetworkOptions networkOptions;
    if (m_ParserOptions.has_value() && m_ParserOptions.value().m_InferShapesAndValidate)
    {
        networkOptions.push_back(norvi::BackendOptions("ShapeInferenceMethod", {{"InferAndValidate", true}}));
    }
    m_TargetNetwork = norvi::INetwork::Create(networkOptions);

    // Checked before the loop, so the loop below runs exactly once. It is still written over
    // subgraph indices, and the registration functions take one as well.
    if (m_LoadedModel->subgraphs.size() != 1)
    {
        throw ParseException(fmt::format("Current TfLite parser only supports 1 subgraph. Current one has: {} {}",
                                         m_LoadedModel->subgraphs.size(), CHECK_LOCATION().AsString()));
    }

    size_t subgraphIndex = 0;
    size_t operatorIndex = 0;
    // Both indices are declared outside the try block so that the handler can report how far
    // parsing got.
    try
    {
        for (const SubgraphPtr& subgraph : m_LoadedModel->subgraphs)
        {
            // One entry per tensor of the subgraph. The handlers only record slots in it, because
            // an operator's consumers may come later in the list than the operator itself.
            m_TensorConnections.emplace_back(subgraph->tensors.size());
            for (operatorIndex = 0; operatorIndex < subgraph->operators.size(); ++operatorIndex)
            {
                const OperatorPtr& op = subgraph->operators[operatorIndex];
                // Operators name their code indirectly, through a list in the model; the index
                // comes from the file and is checked before the list is read.
                if (op->opcode_index >= m_LoadedModel->operator_codes.size())
                {
                    throw ParseException(fmt::format("Operator opcode_index {} is out of range: the model has {} "
                                                     "operator codes. subgraph:{} operator idx:{}. {}",
                                                     op->opcode_index, m_LoadedModel->operator_codes.size(),
                                                     subgraphIndex, operatorIndex, CHECK_LOCATION().AsString()));
                }
                const int32_t builtinCode =
                    static_cast<int32_t>(m_LoadedModel->operator_codes[op->opcode_index]->builtin_code);
                // The dispatch table has one place for each code from 0 to MAX_BUILTIN_CODE, so a
                // code outside that range has to be stopped before the lookup.
                if (builtinCode < 0 || builtinCode > MAX_BUILTIN_CODE)
                {
                    throw ParseException(fmt::format("Operator code {} is out of range 0-{}. subgraph:{} operator "
                                                     "idx:{}. {}",
                                                     builtinCode, MAX_BUILTIN_CODE, subgraphIndex, operatorIndex,
                                                     CHECK_LOCATION().AsString()));
                }
                // The table holds pointers to member functions, so the handler is called on this
                // parser. It finds its operator again through the two indices.
                auto& parserFunction = m_BuiltinParsers[static_cast<size_t>(builtinCode)];
                (this->*parserFunction)(subgraphIndex, operatorIndex);
            }
            // The constants have to come last. By then operators and input layers have registered
            // as producers and operators and output layers as consumers, so a tensor that has
            // consumers but no producer must be a constant.
            SetupInputLayers(subgraphIndex);
            SetupOutputLayers(subgraphIndex);
            SetupConstantLayers(subgraphIndex);
            ++subgraphIndex;
        }
    }
    catch (const ParseException& e)
    {
        // Adds the position to the message and throws a new ParseException. If one of the set-up
        // calls after the operator loop fails, the operator number shown equals the number of
        // operators.
        std::stringstream errorString;
        errorString << "Failed to parse operator #" << operatorIndex << " within subgraph #" << subgraphIndex
                    << " error: " << e.what();
        NORVI_LOG(Error) << errorString.str();
        errorString << "\n";
        throw ParseException(errorString.str());
    }

    // Every slot was only registered so far; wire producers to their consumers now.
    for (auto& subgraphConnections : m_TensorConnections)
    {
        for (auto& tensorSlots : subgraphConnections)
        {
            // Tensors without a producer here have no consumers either, as SetupConstantLayers has
            // supplied a layer for the others or thrown.
            if (tensorSlots.producer == nullptr)
            {
                continue;
            }
            for (norvi::IInputSlot* consumer : tensorSlots.consumers)
            {
                // One output slot can feed several input slots, so a tensor that three operators
                // read leads to three connections from the same producer.
                tensorSlots.producer->Connect(*consumer);
            }
        }
    }

    // Moves the finished network to the caller. The loaded model stays, since the binding queries
    // still read it.
    return std::move(m_TargetNetwork);
}

// Records which output slot writes a tensor. The slot pointer belongs to a layer of
// m_TargetNetwork, so the entry is usable only as long as that network exists.
void TfLiteParserImpl::RegisterProducerOfTensor(size_t subgraphIndex, size_t tensorIndex, norvi::IOutputSlot* slot)
{
    CHECK_TENSOR(m_LoadedModel, subgraphIndex, tensorIndex);
    // Taken by reference, so the assignment at the end changes the table itself.
    TensorSlots& tensorSlots = m_TensorConnections[subgraphIndex][tensorIndex];
    // A tensor has a single writer. Without this check a second operator naming the same output
    // would silently replace the first in the wiring.
    if (tensorSlots.producer != nullptr)
    {
        throw ParseException(fmt::format("Another layer has already registered itself as the producer of "
                                         "subgraph:{} tensor:{} {}",
                                         subgraphIndex, tensorIndex, CHECK_LOCATION().AsString()));
    }
    tensorSlots.producer = slot;
}

// Unlike producers, consumers are collected in a list, and the same tensor may be registered more
// than once, for example when an operator multiplies a tensor by itself.
void TfLiteParserImpl::RegisterConsumerOfTensor(size_t subgraphIndex, size_t tensorIndex, norvi::IInputSlot* slot)
{
    CHECK_TENSOR(m_LoadedModel, subgraphIndex, tensorIndex);
    m_TensorConnections[subgraphIndex][tensorIndex].consumers.push_back(slot);
}

// Connects the given tensors to consecutive input slots from startingSlotIndex on. Slots before
// the start are the caller's business: ParseFullyConnected wires slot 0 itself and starts at 1.
void TfLiteParserImpl::RegisterInputSlots(size_t subgraphIndex, size_t operatorIndex, norvi::IConnectableLayer* layer,
                                          const std::vector<unsigned int>& tensorIndexes,
                                          unsigned int startingSlotIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    // The slots have to be covered exactly. Two tensors starting at slot 1 fit a layer with 3
    // input slots; anything else would leave a slot open or run past the last one.
    if (tensorIndexes.size() + startingSlotIndex != layer->GetNumInputSlots())
    {
        throw ParseException(fmt::format("The number of tensor inputs ({}) does not match the number expected ({}) "
                                         "for subgraph:{} operator index:{} {}",
                                         tensorIndexes.size(), layer->GetNumInputSlots(), subgraphIndex,
                                         operatorIndex, CHECK_LOCATION().AsString()));
    }
    for (unsigned int index = 0; index < tensorIndexes.size(); ++index)
    {
        // The slot pointer stays valid for the later wiring, because the layer is owned by the
        // network under construction.
        norvi::IInputSlot* slot = &(layer->GetInputSlot(startingSlotIndex + index));
        RegisterConsumerOfTensor(subgraphIndex, tensorIndexes[index], slot);
    }
}

// The counterpart for outputs: tensor i is written by output slot i, and there must be one tensor
// for each slot.
void TfLiteParserImpl::RegisterOutputSlots(size_t subgraphIndex, size_t operatorIndex,
                                           norvi::IConnectableLayer* layer,
                                           const std::vector<unsigned int>& tensorIndexes)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    if (tensorIndexes.size() != layer->GetNumOutputSlots())
    {
        throw ParseException(fmt::format("The number of tensor outputs ({}) does not match the number expected ({}) "
                                         "for subgraph:{} operator index:{} {}",
                                         tensorIndexes.size(), layer->GetNumOutputSlots(), subgraphIndex,
                                         operatorIndex, CHECK_LOCATION().AsString()));
    }
    // Goes through RegisterProducerOfTensor, so both the range check and the single-writer rule
    // apply to each output.
    for (unsigned int slotIndex = 0; slotIndex < layer->GetNumOutputSlots(); ++slotIndex)
    {
        RegisterProducerOfTensor(subgraphIndex, tensorIndexes[slotIndex], &(layer->GetOutputSlot(slotIndex)));
    }
}

// Short form for operators without a fused activation; NONE makes AddFusedActivationLayer return
// the layer unchanged.
void TfLiteParserImpl::RegisterOperatorSlots(size_t subgraphIndex, size_t operatorIndex,
                                             norvi::IConnectableLayer* layer)
{
    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer, tflite::ActivationFunctionType::NONE);
}

// The common last step of a handler: connects the leading operands, appends the activation if
// there is one and registers the outputs. The layer's output description must be set beforehand,
// as the activation layer copies it.
void TfLiteParserImpl::RegisterOperatorSlots(size_t subgraphIndex, size_t operatorIndex,
                                             norvi::IConnectableLayer* layer,
                                             tflite::ActivationFunctionType activationType)
{
    // Operands past the layer's slots (block shapes, paddings, axes...) were read as constants by the handler.
    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    // Shortens the list but never extends it. An operator with too few operands therefore still
    // fails the count check in RegisterInputSlots.
    if (inputTensorIndexes.size() > layer->GetNumInputSlots())
    {
        inputTensorIndexes.resize(layer->GetNumInputSlots());
    }
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, inputTensorIndexes);
    // The activation, when there is one, writes the operator's outputs.
    norvi::IConnectableLayer* outputLayer = AddFusedActivationLayer(layer, 0, activationType);
    RegisterOutputSlots(subgraphIndex, operatorIndex, outputLayer,
                        AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex)));
}

// The common tail of handlers whose layer takes one descriptor and has its result in slot 0.
// Descriptor is deduced from the adder and Value from the argument, separately, so an argument of
// a type that merely converts to the adder's parameter type does not make the deduction fail.
template <typename Descriptor, typename Value>
void TfLiteParserImpl::AddOperatorLayer(size_t subgraphIndex, size_t operatorIndex,
                                        norvi::IConnectableLayer* (norvi::INetwork::*adder)(const Descriptor&,
                                                                                            const char*),
                                        const Value& descriptor, const std::string& layerName,
                                        const norvi::TensorInfo& outputInfo)
{
    norvi::IConnectableLayer* layer = ((*m_TargetNetwork).*adder)(descriptor, layerName.c_str());
    // Set before the registration, which may add an activation that copies this description.
    layer->GetOutputSlot(0).SetTensorInfo(outputInfo);
    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer);
}

// Adds one input layer for each input of the subgraph and registers it as the producer of that
// tensor. An operator that also claims to write such a tensor has registered already, so the
// conflict surfaces here.
void TfLiteParserImpl::SetupInputLayers(size_t subgraphIndex)
{
    CHECK_SUBGRAPH(m_LoadedModel, subgraphIndex);
    for (const auto& tensorIdAndPtr : GetSubgraphInputs(m_LoadedModel, subgraphIndex))
    {
        // The same function computes the id in the binding queries, so the id a user looks up by
        // name is the one this layer carries.
        const int32_t bindingId = MakeBindingId(subgraphIndex, tensorIdAndPtr.first);
        norvi::IConnectableLayer* layer =
            m_TargetNetwork->AddInputLayer(bindingId, tensorIdAndPtr.second->name.c_str());
        layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(tensorIdAndPtr.second));
        // There is no operator behind this layer, so the virtual index is passed to get through
        // CHECK_MODEL.
        RegisterOutputSlots(subgraphIndex, VIRTUAL_OPERATOR_ID, layer,
                            {static_cast<unsigned int>(tensorIdAndPtr.first)});
    }
}

// Output layers only consume: the tensor's producer is an operator, an input layer or a constant.
// That is why this has to run before the constants are set up, or a constant that is itself a
// network output would be left without a layer.
void TfLiteParserImpl::SetupOutputLayers(size_t subgraphIndex)
{
    CHECK_SUBGRAPH(m_LoadedModel, subgraphIndex);
    for (const auto& tensorIdAndPtr : GetSubgraphOutputs(m_LoadedModel, subgraphIndex))
    {
        const int32_t bindingId = MakeBindingId(subgraphIndex, tensorIdAndPtr.first);
        norvi::IConnectableLayer* layer =
            m_TargetNetwork->AddOutputLayer(bindingId, tensorIdAndPtr.second->name.c_str());
        // Starts at slot 0 and hands over a single tensor, so the count check expects the output
        // layer to have exactly one input slot.
        RegisterInputSlots(subgraphIndex, VIRTUAL_OPERATOR_ID, layer,
                           {static_cast<unsigned int>(tensorIdAndPtr.first)}, 0);
    }
}

// Creates layers for constants that were left as ordinary inputs, for example the second operand
// of an addition. Constants that a handler reads itself and does not register as inputs, such as
// axes or paddings, have no consumers and are skipped.
void TfLiteParserImpl::SetupConstantLayers(size_t subgraphIndex)
{
    CHECK_SUBGRAPH(m_LoadedModel, subgraphIndex);
    const auto& subgraphPtr = m_LoadedModel->subgraphs[subgraphIndex];
    for (unsigned int tensorIndex = 0; tensorIndex < m_TensorConnections[subgraphIndex].size(); ++tensorIndex)
    {
        const TensorSlots& tensorSlots = m_TensorConnections[subgraphIndex][tensorIndex];
        // A tensor is handled only if something reads it and nothing writes it.
        if (tensorSlots.producer != nullptr || tensorSlots.consumers.empty())
        {
            continue;
        }
        TensorRawPtr tensorPtr = subgraphPtr->tensors[tensorIndex].get();
        // A tensor that is read, not written and has no data could not get a value at run time, so
        // the model is refused.
        if (!IsConstTensor(tensorPtr))
        {
            throw ParseException(
                fmt::format("Invalid Tensor: Tensor should be constant. {}", CHECK_LOCATION().AsString()));
        }
        norvi::TensorInfo tensorInfo = ToTensorInfo(tensorPtr);
        // Also marks tensorInfo as constant through the reference, so the description set on the
        // output slot below carries the flag. Setting the slot first would lose it.
        norvi::ConstTensor tensorAndData = CreateConstTensorNonPermuted(tensorPtr, tensorInfo);
        const std::string layerName = fmt::format("Constant:{}", tensorPtr->name);
        norvi::IConnectableLayer* layer = m_TargetNetwork->AddConstantLayer(tensorAndData, layerName.c_str());
        layer->GetOutputSlot(0).SetTensorInfo(tensorInfo);
        RegisterOutputSlots(subgraphIndex, VIRTUAL_OPERATOR_ID, layer, {tensorIndex});
    }
}

// Expresses a fused activation as a separate layer behind prevLayer and returns the layer whose
// output now stands for the operator's result. Callers must register the outputs on the returned
// layer, otherwise the activation would be bypassed.
norvi::IConnectableLayer* TfLiteParserImpl::AddFusedActivationLayer(norvi::IConnectableLayer* prevLayer,
                                                                    unsigned int outputSlot,
                                                                    tflite::ActivationFunctionType activationType)
{
    norvi::ActivationDescriptor activationDesc;
    std::string layerName = prevLayer->GetName();
    switch (activationType)
    {
        // Returns before anything is added, so an operator without an activation costs no extra
        // layer.
        case tflite::ActivationFunctionType::NONE:
            return prevLayer;
        case tflite::ActivationFunctionType::RELU:
            activationDesc.m_ActivationFunction = norvi::ActivationFunction::ReLu;
            layerName += ":RELU";
            break;
        // For BoundedReLu m_A is the upper and m_B the lower bound, so the values are clamped to
        // [0, 6]: 7.5 becomes 6 and -1 becomes 0.
        case tflite::ActivationFunctionType::RELU6:
            activationDesc.m_ActivationFunction = norvi::ActivationFunction::BoundedReLu;
            activationDesc.m_A = 6.0f;
            activationDesc.m_B = 0.0f;
            layerName += ":RELU6";
            break;
        // With both parameters at 1 the scaled form a * tanh(b * x) is the plain hyperbolic
        // tangent.
        case tflite::ActivationFunctionType::TANH:
            activationDesc.m_ActivationFunction = norvi::ActivationFunction::TanH;
            activationDesc.m_A = 1.0f;
            activationDesc.m_B = 1.0f;
            layerName += ":TANH";
            break;
        // Handlers with a fused activation normally refuse other kinds earlier through
        // CHECK_SUPPORTED_FUSED_ACTIVATION.
        default:
            throw ParseException(fmt::format("TfLite parser doesn't suppport fused activation: {}/{} {} ",
                                             static_cast<int>(activationType),
                                             tflite::EnumNameActivationFunctionType(activationType),
                                             CHECK_LOCATION().AsString()));
    }

    norvi::IConnectableLayer* activationLayer =
        m_TargetNetwork->AddActivationLayer(activationDesc, layerName.c_str());
    norvi::IOutputSlot& prevOutputSlot = prevLayer->GetOutputSlot(outputSlot);
    // This connection is made at once and not through m_TensorConnections, because the value
    // between the two layers has no tensor of its own in the model.
    prevOutputSlot.Connect(activationLayer->GetInputSlot(0));
    // The activation keeps shape, type and quantization, so the description of the preceding slot
    // is copied. It must have been set by then.
    activationLayer->GetOutputSlot(0).SetTensorInfo(prevOutputSlot.GetTensorInfo());
    return activationLayer;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading the model.

TfLiteParserImpl::TensorRawPtrVector TfLiteParserImpl::GetInputs(const ModelPtr& model, size_t subgraphIndex,
                                                                 size_t operatorIndex)
{
    // The tensors come back in operand order and without the absent ones, so position i here
    // matches position i of AsUnsignedVector applied to the same operator's input ids.
    CHECK_MODEL(model, subgraphIndex, operatorIndex);
    const auto& subgraphPtr = model->subgraphs[subgraphIndex];
    const auto& operatorPtr = subgraphPtr->operators[operatorIndex];
    TensorRawPtrVector result;
    result.reserve(operatorPtr->inputs.size());
    for (size_t i = 0; i < operatorPtr->inputs.size(); ++i)
    {
        // Optional operands are stored as -1. Skipping them means that the size of the result
        // tells how many operands are present, which the convolution handlers use to detect a
        // bias.
        if (operatorPtr->inputs[i] == -1)
        {
            continue;
        }
        const uint32_t inputId = CHECKED_NON_NEGATIVE(operatorPtr->inputs[i]);
        // The index is read from the file, so its range is checked before the tensor list is
        // accessed.
        CHECK_TENSOR(model, subgraphIndex, inputId);
        result.push_back(subgraphPtr->tensors[inputId].get());
    }
    return result;
}

// Outputs cannot be optional: unlike in GetInputs there is no exception for -1, so the sign check
// applies to each entry.
TfLiteParserImpl::TensorRawPtrVector TfLiteParserImpl::GetOutputs(const ModelPtr& model, size_t subgraphIndex,
                                                                  size_t operatorIndex)
{
    CHECK_MODEL(model, subgraphIndex, operatorIndex);
    const auto& subgraphPtr = model->subgraphs[subgraphIndex];
    const auto& operatorPtr = subgraphPtr->operators[operatorIndex];
    TensorRawPtrVector result(operatorPtr->outputs.size());
    for (size_t i = 0; i < operatorPtr->outputs.size(); ++i)
    {
        const uint32_t outputId = CHECKED_NON_NEGATIVE(operatorPtr->outputs[i]);
        CHECK_TENSOR(model, subgraphIndex, outputId);
        result[i] = subgraphPtr->tensors[outputId].get();
    }
    return result;
}

// Bundles the opening checks of the simpler handlers: model and indices, then the number of inputs
// against the listed counts, then the number of outputs. The location is passed in, so a failure
// names the handler and not this helper.
TfLiteParserImpl::OperatorTensors TfLiteParserImpl::GetCheckedTensors(size_t subgraphIndex, size_t operatorIndex,
                                                                      std::initializer_list<size_t> validInputCounts,
                                                                      size_t numOutputs, const CheckLocation& location)
{
    CheckModel(m_LoadedModel, subgraphIndex, operatorIndex, location);
    // The result starts with its inputs only; the outputs are read after the input count has been
    // accepted.
    OperatorTensors tensors{GetInputs(m_LoadedModel, subgraphIndex, operatorIndex), {}};
    // The valid counts read as they would in the handler's own check: "2, 3".
    std::string validText;
    for (size_t count : validInputCounts)
    {
        validText += (validText.empty() ? "" : ", ") + std::to_string(count);
    }
    // The text built above lists the accepted counts, and the actual number is checked against
    // them. After this the handlers index the inputs without further tests.
    norviUtils::CheckValidSize(validInputCounts, tensors.m_Inputs.size(), validText.c_str(), "inputs.size()",
                               location);
    tensors.m_Outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    const std::string outputText = std::to_string(numOutputs);
    norviUtils::CheckValidSize({numOutputs}, tensors.m_Outputs.size(), outputText.c_str(), "outputs.size()", location);
    return tensors;
}

// Returns pairs of tensor index and tensor, since callers need the index for the binding id and
// the tensor for its name and shape.
TfLiteParserImpl::TensorIdRawPtrVector TfLiteParserImpl::GetSubgraphInputs(const ModelPtr& model,
                                                                           size_t subgraphIndex)
{
    CHECK_SUBGRAPH(model, subgraphIndex);
    const auto& subgraphPtr = model->subgraphs[subgraphIndex];
    TensorIdRawPtrVector result(subgraphPtr->inputs.size());
    for (size_t i = 0; i < subgraphPtr->inputs.size(); ++i)
    {
        const uint32_t inputId = CHECKED_NON_NEGATIVE(subgraphPtr->inputs[i]);
        CHECK_TENSOR(model, subgraphIndex, inputId);
        result[i] = std::make_pair(inputId, subgraphPtr->tensors[inputId].get());
    }
    return result;
}

// The same for the outputs; the order is that of the model's own output list, which also fixes the
// order of the names reported to users.
TfLiteParserImpl::TensorIdRawPtrVector TfLiteParserImpl::GetSubgraphOutputs(const ModelPtr& model,
                                                                            size_t subgraphIndex)
{
    CHECK_SUBGRAPH(model, subgraphIndex);
    const auto& subgraphPtr = model->subgraphs[subgraphIndex];
    TensorIdRawPtrVector result(subgraphPtr->outputs.size());
    for (size_t i = 0; i < subgraphPtr->outputs.size(); ++i)
    {
        const uint32_t outputId = CHECKED_NON_NEGATIVE(subgraphPtr->outputs[i]);
        CHECK_TENSOR(model, subgraphIndex, outputId);
        result[i] = std::make_pair(outputId, subgraphPtr->tensors[outputId].get());
    }
    return result;
}

// Returns the stored list itself, including -1 entries, so callers pass it through
// AsUnsignedVector before using the ids as indices. The reference is valid as long as the model is
// loaded.
const std::vector<int32_t>& TfLiteParserImpl::GetInputTensorIds(const ModelPtr& model, size_t subgraphIndex,
                                                                size_t operatorIndex)
{
    CHECK_MODEL(model, subgraphIndex, operatorIndex);
    return model->subgraphs[subgraphIndex]->operators[operatorIndex]->inputs;
}

const std::vector<int32_t>& TfLiteParserImpl::GetOutputTensorIds(const ModelPtr& model, size_t subgraphIndex,
                                                                 size_t operatorIndex)
{
    CHECK_MODEL(model, subgraphIndex, operatorIndex);
    return model->subgraphs[subgraphIndex]->operators[operatorIndex]->outputs;
}

// The single way to reach tensor data. It checks the model, the index and the entry itself, so
// callers can dereference the result. An empty buffer is a valid result and means that the tensor
// has no constant value.
TfLiteParserImpl::BufferRawPtr TfLiteParserImpl::GetBuffer(const ModelPtr& model, size_t bufferIndex)
{
    const CheckLocation location = CHECK_LOCATION();
    if (model.get() == nullptr)
    {
        throw ParseException(fmt::format("{} was called with invalid (null) model. "
                                         "Possible reason is that the model is not yet loaded and Unpack(ed). "
                                         "buffer:{} at {}",
                                         location.m_Function, bufferIndex, location.FileLine()));
    }
    if (bufferIndex >= model->buffers.size())
    {
        throw ParseException(fmt::format("{} was called with an invalid buffer index. buffer index:{} at {}",
                                         location.m_Function, bufferIndex, location.FileLine()));
    }
    // Models that were handed over already unpacked may hold a null entry, so the pointer is
    // tested as well as the index.
    if (model->buffers[bufferIndex].get() == nullptr)
    {
        throw ParseException(fmt::format("The buffer #{} is null. {}", bufferIndex, location.AsString()));
    }
    return model->buffers[bufferIndex].get();
}

// Decides by the data alone: a tensor with a non-empty buffer counts as constant, whatever its
// place in the graph.
bool TfLiteParserImpl::IsConstTensor(TensorRawPtr tensorPtr)
{
    CHECK_TENSOR_PTR(tensorPtr);
    return !GetBuffer(m_LoadedModel, tensorPtr->buffer)->data.empty();
}

// Describes the model's own bytes as a constant tensor without rearranging or copying them here.
// The tensorInfo parameter is changed: it comes back marked as constant, which callers rely on
// when they reuse it for an output slot.
norvi::ConstTensor TfLiteParserImpl::CreateConstTensorNonPermuted(TensorRawPtr tensorPtr,
                                                                  norvi::TensorInfo& tensorInfo)
{
    CHECK_TENSOR_PTR(tensorPtr);
    BufferRawPtr bufferPtr = GetBuffer(m_LoadedModel, tensorPtr->buffer);
    // Ensures that the whole tensor can be read from the pointer passed on below.
    CHECK_BUFFER_SIZE(bufferPtr, tensorInfo, tensorPtr->buffer);
    tensorInfo.SetConstant(true);
    return norvi::ConstTensor(tensorInfo, bufferPtr->data.data());
}

// The variant that copies the data into storage of its own and can reorder the dimensions on the
// way. The caller's tensorInfo is updated to describe the result.
std::pair<norvi::ConstTensor, TfLiteParserImpl::SupportedDataStorage> TfLiteParserImpl::CreateConstTensorPermuted(
    TensorRawPtr tensorPtr, norvi::TensorInfo& tensorInfo, norvi::Optional<norvi::PermutationVector&> permutationVector)
{
    CHECK_TENSOR_PTR(tensorPtr);
    BufferRawPtr bufferPtr = GetBuffer(m_LoadedModel, tensorPtr->buffer);
    CHECK_BUFFER_SIZE(bufferPtr, tensorInfo, tensorPtr->buffer);
    tensorInfo.SetConstant(true);
    // The element type has to be known at compile time for the copy, so the run-time type selects
    // an instantiation. Both signed 8-bit kinds use int8_t, as they differ in their interpretation
    // and not in width.
    switch (tensorInfo.GetDataType())
    {
        case norvi::DataType::Float32:
            return CreateConstTensorAndStoreData<float>(bufferPtr, tensorPtr, tensorInfo, permutationVector);
        case norvi::DataType::QAsymmU8:
            return CreateConstTensorAndStoreData<uint8_t>(bufferPtr, tensorPtr, tensorInfo, permutationVector);
        case norvi::DataType::QSymmS8:
        case norvi::DataType::QAsymmS8:
            return CreateConstTensorAndStoreData<int8_t>(bufferPtr, tensorPtr, tensorInfo, permutationVector);
        case norvi::DataType::Signed32:
            return CreateConstTensorAndStoreData<int32_t>(bufferPtr, tensorPtr, tensorInfo, permutationVector);
        // Types without an instantiation are refused, for example Signed64 and Boolean, although
        // CreateConstTensorNonPermuted accepts them.
        default:
        {
            std::stringstream errString;
            errString << "Unexpected datatype when creating const tensor: "
                      << norvi::GetDataTypeName(tensorInfo.GetDataType()) << " shape:" << ShapeText(tensorInfo.GetShape())
                      << CHECK_LOCATION().AsString();
            throw ParseException(errString.str());
        }
    }
}

// Expects the size check to have been done, since it reads as many bytes as tensorInfo describes.
template <typename T>
std::pair<norvi::ConstTensor, TfLiteParserImpl::SupportedDataStorage> TfLiteParserImpl::CreateConstTensorAndStoreData(
    BufferRawPtr bufferPtr, TensorRawPtr tensorPtr, norvi::TensorInfo& tensorInfo,
    norvi::Optional<norvi::PermutationVector&> permutationVector)
{
    tensorInfo.SetConstant(true);
    // Allocated by element count. Reordering does not change the number of elements, so the size
    // is right for both branches.
    std::unique_ptr<T[]> data(new T[tensorInfo.GetNumElements()]);
    // An absent permutation and an empty one are treated alike: the bytes are copied in their
    // stored order.
    if (permutationVector.has_value() && permutationVector.value().GetSize() > 0)
    {
        // The description is permuted first, because the target shape is what norviUtils::Permute
        // is given.
        tensorInfo = norviUtils::Permuted(tensorInfo, permutationVector.value());
        norviUtils::Permute(tensorInfo.GetShape(), permutationVector.value(), bufferPtr->data.data(), data.get(),
                            sizeof(T));
    }
    else
    {
        std::memcpy(data.get(), bufferPtr->data.data(), tensorInfo.GetNumBytes());
    }
    // Set again because the permuting branch has replaced the whole description.
    tensorInfo.SetConstant(true);
    return std::make_pair(norvi::ConstTensor(tensorInfo, data.get()), SupportedDataStorage(std::move(data)));
}

// ---------------------------------------------------------------------------------------------------------------
// Binding queries.

BindingPointInfo TfLiteParserImpl::GetNetworkInputBindingInfo(size_t subgraphId, const std::string& name) const
{
    // A failed load leaves no model behind, and this check then reports it as a ParseException.
    CHECK_SUBGRAPH(m_LoadedModel, subgraphId);
    const auto inputs = GetSubgraphInputs(m_LoadedModel, subgraphId);
    for (const auto& input : inputs)
    {
        // Names are compared exactly, and the first match wins if two inputs have the same name.
        if (input.second->name == name)
        {
            // Recomputed from the tensor index, which gives the id that SetupInputLayers used.
            const int32_t bindingId = MakeBindingId(subgraphId, input.first);
            norvi::TensorInfo inputTensorInfo = ToTensorInfo(input.second);
            // The description handed to the user is marked constant, unlike the one that was set
            // on the input layer's slot.
            inputTensorInfo.SetConstant(true);
            return std::make_pair(bindingId, inputTensorInfo);
        }
    }

    // Reached when no name matched; the message lists the names that exist so that a typing
    // mistake is easy to spot.
    std::stringstream bindings;
    for (const auto& input : inputs)
    {
        bindings << "'" << input.second->name << "' ";
    }
    throw ParseException(fmt::format("No input binding found for subgraph:{} and name:{}. Possible inputs are: [{}] {}",
                                     subgraphId, name, bindings.str(), CHECK_LOCATION().AsString()));
}

// Works like the input query, except that the shape can come from the parser instead of the file.
BindingPointInfo TfLiteParserImpl::GetNetworkOutputBindingInfo(size_t subgraphId, const std::string& name) const
{
    CHECK_SUBGRAPH(m_LoadedModel, subgraphId);
    const auto outputs = GetSubgraphOutputs(m_LoadedModel, subgraphId);
    for (const auto& output : outputs)
    {
        if (output.second->name == name)
        {
            const int32_t bindingId = MakeBindingId(subgraphId, output.first);
            // Detection outputs have shapes computed from the operator's options.
            // ParseDetectionPostProcess has stored those by tensor index, and they take precedence
            // over the file's shape.
            const auto overrideShape = m_OutputShapeOverrides.find(output.first);
            const std::vector<unsigned int> shape = overrideShape != m_OutputShapeOverrides.end()
                                                        ? overrideShape->second
                                                        : AsUnsignedVector(output.second->shape);
            // Passes false, so an output without dimensions is reported as one element and the
            // rest as fully specified.
            return std::make_pair(bindingId, ToTensorInfo(output.second, shape, false));
        }
    }

    std::stringstream bindings;
    for (const auto& output : outputs)
    {
        bindings << "'" << output.second->name << "' ";
    }
    throw ParseException(fmt::format("No output binding found for subgraph:{} and name:{}. Possible outputs are: "
                                     "[{}] {}",
                                     subgraphId, name, bindings.str(), CHECK_LOCATION().AsString()));
}

size_t TfLiteParserImpl::GetSubgraphCount() const
{
    // With a null model this call throws, so the access after the block is reached only with a
    // model.
    if (m_LoadedModel.get() == nullptr)
    {
        CHECK_SUBGRAPH(m_LoadedModel, 0);
    }
    return m_LoadedModel->subgraphs.size();
}

// The order of the names is that of the model's input list. The names can be passed to
// GetNetworkInputBindingInfo.
std::vector<std::string> TfLiteParserImpl::GetSubgraphInputTensorNames(size_t subgraphId) const
{
    CHECK_SUBGRAPH(m_LoadedModel, subgraphId);
    std::vector<std::string> result;
    for (const auto& input : GetSubgraphInputs(m_LoadedModel, subgraphId))
    {
        result.push_back(input.second->name);
    }
    return result;
}

// The order of the names is that of the model's output list, and each is usable with
// GetNetworkOutputBindingInfo.
std::vector<std::string> TfLiteParserImpl::GetSubgraphOutputTensorNames(size_t subgraphId) const
{
    CHECK_SUBGRAPH(m_LoadedModel, subgraphId);
    std::vector<std::string> result;
    for (const auto& output : GetSubgraphOutputs(m_LoadedModel, subgraphId))
    {
        result.push_back(output.second->name);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Convolutions.

void TfLiteParserImpl::ParseConv2D(size_t subgraphIndex, size_t operatorIndex)
{
    // The pattern that the convolution handlers share: read the options into a descriptor, check
    // the operands, compute the padding, add the layer with its constant weights and bias, then
    // register the slots.
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::Conv2DOptionsT>(*operatorPtr, CHECK_LOCATION());
    // Checked before any layer is added, so an unsupported activation is reported with the
    // handler's name.
    CHECK_SUPPORTED_FUSED_ACTIVATION(options, subgraphIndex, operatorIndex);

    norvi::Convolution2dDescriptor desc;
    desc.m_StrideX = CHECKED_NON_NEGATIVE(options->stride_w);
    desc.m_StrideY = CHECKED_NON_NEGATIVE(options->stride_h);
    desc.m_DataLayout = norvi::DataLayout::NHWC;
    desc.m_DilationX = CHECKED_NON_NEGATIVE(options->dilation_w_factor);
    desc.m_DilationY = CHECKED_NON_NEGATIVE(options->dilation_h_factor);

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    // Two operands mean data and weights, a third one is the bias. Absent operands have been
    // removed, so a bias stored as -1 counts as not given.
    CHECK_VALID_SIZE(inputs.size(), 2, 3);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo filterTensorInfo = ToTensorInfo(inputs[1]);
    // Both ranks are checked before dimensions 1 and 2 are read for the padding.
    CheckRank(inputTensorInfo, 4, "Conv2D input", CHECK_LOCATION());
    CheckRank(filterTensorInfo, 4, "Conv2D weights", CHECK_LOCATION());

    // NHWC data, OHWI weights.
    CalcPadding(inputTensorInfo.GetShape()[1], filterTensorInfo.GetShape()[1], desc.m_StrideY, desc.m_DilationY,
                desc.m_PadTop, desc.m_PadBottom, options->padding, CHECK_LOCATION());
    // The second call handles the width with the X values; the height with the Y values has been
    // done above. Mixing the two would go unnoticed on square inputs.
    CalcPadding(inputTensorInfo.GetShape()[2], filterTensorInfo.GetShape()[2], desc.m_StrideX, desc.m_DilationX,
                desc.m_PadLeft, desc.m_PadRight, options->padding, CHECK_LOCATION());

    // The weights are passed to the layer as a constant, so a model that computes them at run time
    // fails the buffer size check here.
    norvi::ConstTensor filterTensor = CreateConstTensorNonPermuted(inputs[1], filterTensorInfo);
    const std::string layerName = FormatName("Conv2D:{}:{}", subgraphIndex, operatorIndex);

    norvi::IConnectableLayer* layer = nullptr;
    if (inputs.size() == 3)
    {
        // Has to be set before the layer is added, as the descriptor is passed along with the bias
        // tensor.
        desc.m_BiasEnabled = true;
        norvi::TensorInfo biasTensorInfo = ToTensorInfo(inputs[2]);
        norvi::ConstTensor biasTensor = CreateConstTensorNonPermuted(inputs[2], biasTensorInfo);
        layer = m_TargetNetwork->AddConvolution2dLayer(desc, filterTensor, norvi::Optional<norvi::ConstTensor>(biasTensor),
                                                       layerName.c_str());
    }
    else
    {
        // The descriptor's bias switch is left at its default here, in line with the empty
        // optional.
        layer = m_TargetNetwork->AddConvolution2dLayer(desc, filterTensor, norvi::EmptyOptional(), layerName.c_str());
    }

    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));

    // Registers the operands that the layer has slots for; the rest of the list is cut off. The
    // fused activation, if any, becomes a layer of its own.
    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer, options->fused_activation_function);
}

// Follows ParseConv2D, with the depthwise descriptor and layer. The weights have a different
// meaning per dimension, but height and width are again at positions 1 and 2, so the padding is
// computed in the same way.
void TfLiteParserImpl::ParseDepthwiseConv2D(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::DepthwiseConv2DOptionsT>(*operatorPtr, CHECK_LOCATION());
    CHECK_SUPPORTED_FUSED_ACTIVATION(options, subgraphIndex, operatorIndex);

    norvi::DepthwiseConvolution2dDescriptor desc;
    desc.m_StrideX = CHECKED_NON_NEGATIVE(options->stride_w);
    desc.m_StrideY = CHECKED_NON_NEGATIVE(options->stride_h);
    desc.m_DataLayout = norvi::DataLayout::NHWC;
    // The multiplier follows from the weights' shape; only its sign is checked.
    CHECKED_NON_NEGATIVE(options->depth_multiplier);

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 2, 3);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    // Dilation enters the padding below, since a dilated filter covers more of the input than its
    // own size.
    desc.m_DilationX = CHECKED_NON_NEGATIVE(options->dilation_w_factor);
    desc.m_DilationY = CHECKED_NON_NEGATIVE(options->dilation_h_factor);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo filterTensorInfo = ToTensorInfo(inputs[1]);
    CheckRank(inputTensorInfo, 4, "DepthwiseConv2D input", CHECK_LOCATION());
    CheckRank(filterTensorInfo, 4, "DepthwiseConv2D weights", CHECK_LOCATION());

    // NHWC data, [1, H, W, I * M] weights.
    CalcPadding(inputTensorInfo.GetShape()[1], filterTensorInfo.GetShape()[1], desc.m_StrideY, desc.m_DilationY,
                desc.m_PadTop, desc.m_PadBottom, options->padding, CHECK_LOCATION());
    CalcPadding(inputTensorInfo.GetShape()[2], filterTensorInfo.GetShape()[2], desc.m_StrideX, desc.m_DilationX,
                desc.m_PadLeft, desc.m_PadRight, options->padding, CHECK_LOCATION());

    // The weights keep the order of the file; nothing is permuted on the way to the layer.
    norvi::ConstTensor filterTensor = CreateConstTensorNonPermuted(inputs[1], filterTensorInfo);
    const std::string layerName = FormatName("DepthwiseConv2D:{}:{}", subgraphIndex, operatorIndex);

    norvi::IConnectableLayer* layer = nullptr;
    if (inputs.size() == 3)
    {
        // The switch and the tensor go together: the bias branch sets both, the other branch
        // neither.
        desc.m_BiasEnabled = true;
        norvi::TensorInfo biasTensorInfo = ToTensorInfo(inputs[2]);
        norvi::ConstTensor biasTensor = CreateConstTensorNonPermuted(inputs[2], biasTensorInfo);
        layer = m_TargetNetwork->AddDepthwiseConvolution2dLayer(
            desc, filterTensor, norvi::Optional<norvi::ConstTensor>(biasTensor), layerName.c_str());
    }
    else
    {
        layer = m_TargetNetwork->AddDepthwiseConvolution2dLayer(desc, filterTensor, norvi::EmptyOptional(),
                                                                layerName.c_str());
    }

    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));

    // Appends the fused activation, if any, and registers its output in place of the
    // convolution's.
    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer, options->fused_activation_function);
}

// The operand order differs from the other convolutions: 0 is the output shape, 1 the weights, 2
// the data and 3 an optional bias.
void TfLiteParserImpl::ParseTransposeConv(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::TransposeConvOptionsT>(*operatorPtr, CHECK_LOCATION());
    // Newer converters fuse an activation into the transposed convolution as well.
    CHECK_SUPPORTED_FUSED_ACTIVATION(options, subgraphIndex, operatorIndex);

    norvi::TransposeConvolution2dDescriptor desc;
    desc.m_StrideX = CHECKED_NON_NEGATIVE(options->stride_w);
    desc.m_StrideY = CHECKED_NON_NEGATIVE(options->stride_h);
    desc.m_DataLayout = norvi::DataLayout::NHWC;

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    // Four operands turn the bias on; otherwise there have to be exactly three.
    if (inputs.size() == 4)
    {
        desc.m_BiasEnabled = true;
    }
    else
    {
        CHECK_VALID_SIZE(inputs.size(), 3);
    }
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    // Input 0: the output shape [N, H, W, C], a constant INT32 (or INT64) tensor.
    norvi::TensorInfo outputShapeInfo = ToTensorInfo(inputs[0]);
    // The output shape is needed now for the padding and the descriptor, so a shape computed at
    // run time cannot be used.
    if (!HasData(m_LoadedModel, inputs[0]))
    {
        throw ParseException(fmt::format("TransposeConv output shape input '{}' must be constant {}", inputs[0]->name,
                                         CHECK_LOCATION().AsString()));
    }
    const std::vector<int32_t> outputShape =
        ReadConstInt32Values(m_LoadedModel, inputs[0], outputShapeInfo, CHECK_LOCATION());
    // Reads of entries 1 and 2 follow, and the values are converted to unsigned, so both the count
    // and the signs are checked first.
    if (outputShape.size() != 4 ||
        std::any_of(outputShape.begin(), outputShape.end(), [](int32_t v) { return v < 0; }))
    {
        throw ParseException(fmt::format("TransposeConv output shape must hold 4 non-negative values, it holds {} {}",
                                         outputShape.size(), CHECK_LOCATION().AsString()));
    }
    for (int32_t dimension : outputShape)
    {
        desc.m_OutputShape.push_back(static_cast<unsigned int>(dimension));
    }
    // Tells the layer to use the stored shape. Several input sizes can belong to the same
    // transposed convolution, so the output size cannot be derived from the input alone.
    desc.m_OutputShapeEnabled = true;

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[2]);
    norvi::TensorInfo filterTensorInfo = ToTensorInfo(inputs[1]);
    CheckRank(inputTensorInfo, 4, "TransposeConv input", CHECK_LOCATION());
    CheckRank(filterTensorInfo, 4, "TransposeConv weights", CHECK_LOCATION());

    // SAME padding belongs to the convolution this one transposes: that convolution's input is our output.
    CalcPadding(desc.m_OutputShape[1], filterTensorInfo.GetShape()[1], desc.m_StrideY, 1, desc.m_PadTop,
                desc.m_PadBottom, options->padding, CHECK_LOCATION());
    // The dilation is passed as 1 for both axes, as the descriptor gets no dilation from the
    // options. With an output width of 8, a filter of 3 and a stride of 2 there are 4 positions
    // spanning 9 elements, so the padding is {0, 1}.
    CalcPadding(desc.m_OutputShape[2], filterTensorInfo.GetShape()[2], desc.m_StrideX, 1, desc.m_PadLeft,
                desc.m_PadRight, options->padding, CHECK_LOCATION());

    norvi::ConstTensor filterTensor = CreateConstTensorNonPermuted(inputs[1], filterTensorInfo);
    const std::string layerName = FormatName("TransposeConv:{}:{}", subgraphIndex, operatorIndex);

    norvi::IConnectableLayer* layer = nullptr;
    if (desc.m_BiasEnabled)
    {
        norvi::TensorInfo biasTensorInfo = ToTensorInfo(inputs[3]);
        norvi::ConstTensor biasTensor = CreateConstTensorNonPermuted(inputs[3], biasTensorInfo);
        layer = m_TargetNetwork->AddTransposeConvolution2dLayer(
            desc, filterTensor, norvi::Optional<norvi::ConstTensor>(biasTensor), layerName.c_str());
    }
    else
    {
        layer = m_TargetNetwork->AddTransposeConvolution2dLayer(desc, filterTensor, norvi::EmptyOptional(),
                                                                layerName.c_str());
    }

    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));

    // The data is the third operand, so RegisterOperatorSlots, which connects the leading
    // operands, would attach the output shape instead. The slots are registered by hand for that
    // reason.
    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, {inputTensorIndexes[2]});

    // From here on layer may point to the activation, so the outputs are registered on whichever
    // layer comes last.
    layer = AddFusedActivationLayer(layer, 0, options->fused_activation_function);
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, {outputTensorIndexes[0]});
}

// ---------------------------------------------------------------------------------------------------------------
// Pooling, fully connected, softmax, normalization.

void TfLiteParserImpl::ParseAveragePool2D(size_t subgraphIndex, size_t operatorIndex)
{
    // Average and maximum pooling differ in the algorithm and the layer name only; the rest is in
    // ParsePool.
    ParsePool(subgraphIndex, operatorIndex, norvi::PoolingAlgorithm::Average);
}

void TfLiteParserImpl::ParseMaxPool2D(size_t subgraphIndex, size_t operatorIndex)
{
    ParsePool(subgraphIndex, operatorIndex, norvi::PoolingAlgorithm::Max);
}

// Shared by both pooling kinds. Unlike a convolution, the window size comes from the options and
// not from a weights tensor.
void TfLiteParserImpl::ParsePool(size_t subgraphIndex, size_t operatorIndex, norvi::PoolingAlgorithm algorithm)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::Pool2DOptionsT>(*operatorPtr, CHECK_LOCATION());
    CHECK_SUPPORTED_FUSED_ACTIVATION(options, subgraphIndex, operatorIndex);

    const std::string layerName = algorithm == norvi::PoolingAlgorithm::Max
                                      ? FormatName("MaxPool2D:{}:{}", subgraphIndex, operatorIndex)
                                      : FormatName("AveragePool2D:{}:{}", subgraphIndex, operatorIndex);

    norvi::Pooling2dDescriptor desc;
    desc.m_PoolType = algorithm;
    desc.m_StrideX = CHECKED_NON_NEGATIVE(options->stride_w);
    desc.m_StrideY = CHECKED_NON_NEGATIVE(options->stride_h);
    desc.m_PoolWidth = CHECKED_NON_NEGATIVE(options->filter_width);
    desc.m_PoolHeight = CHECKED_NON_NEGATIVE(options->filter_height);
    // Floor is right for both padding kinds, because the SAME padding has been made explicit and
    // the division then comes out at the intended size.
    desc.m_OutputShapeRounding = norvi::OutputShapeRounding::Floor;
    // Padded positions are left out of the count that an average is divided by, so border values
    // are not pulled towards zero.
    desc.m_PaddingMethod = norvi::PaddingMethod::Exclude;
    desc.m_DataLayout = norvi::DataLayout::NHWC;

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 1);
    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    // Height and width are read from positions 1 and 2 just below.
    CheckRank(inputTensorInfo, 4, "pooling input", CHECK_LOCATION());

    // Pooling has no dilation, so 1 is passed and the window covers exactly its own size.
    CalcPadding(inputTensorInfo.GetShape()[1], desc.m_PoolHeight, desc.m_StrideY, 1, desc.m_PadTop,
                desc.m_PadBottom, options->padding, CHECK_LOCATION());
    CalcPadding(inputTensorInfo.GetShape()[2], desc.m_PoolWidth, desc.m_StrideX, 1, desc.m_PadLeft,
                desc.m_PadRight, options->padding, CHECK_LOCATION());

    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    // Pooling does not rescale, so a quantized input and output have to share scale and offset.
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    norvi::IConnectableLayer* layer = m_TargetNetwork->AddPooling2dLayer(desc, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);

    // The description of the output was set first, so that a fused activation can copy it.
    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer, options->fused_activation_function);
}

// Accepts constant and computed weights, and flattens data of more than two dimensions with an
// additional reshape layer. Weights and bias are connected as ordinary inputs here; if they are
// constant, SetupConstantLayers later adds the layers that supply them.
void TfLiteParserImpl::ParseFullyConnected(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::FullyConnectedOptionsT>(*operatorPtr, CHECK_LOCATION());
    CHECK_SUPPORTED_FUSED_ACTIVATION(options, subgraphIndex, operatorIndex);

    norvi::FullyConnectedDescriptor desc;
    desc.m_BiasEnabled = false;
    // The file stores the weights as [outputs, inputs], which is the transposed form for this
    // layer.
    desc.m_TransposeWeightMatrix = true;
    desc.m_ConstantWeights = true;

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    // Entries 0 and 1 are read without further tests below, so at least two operands have to be
    // present.
    if (inputs.size() < 2)
    {
        throw ParseException(fmt::format("FullyConnected needs its data and weights inputs, it has {} input(s) {}",
                                         inputs.size(), CHECK_LOCATION().AsString()));
    }

    norvi::TensorInfo filterTensorInfo = ToTensorInfo(inputs[1]);
    // Width is taken from dimension 1 of the weights, so exactly two dimensions are required.
    if (filterTensorInfo.GetNumDimensions() != 2)
    {
        throw ParseException(fmt::format("Dimension {} for Fully Connected weights is not supported by Norvi. Node {}",
                                         filterTensorInfo.GetNumDimensions(), CHECK_LOCATION().AsString()));
    }

    const std::string layerName = FormatName("FullyConnected:{}:{}", subgraphIndex, operatorIndex);

    // Present operands only, in slot order: data, weights, bias.
    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    std::vector<unsigned int> tensorIndexesToRegister = {inputTensorIndexes[0]};
    // Replaces the initial value with what the model says: weights without data in the file come
    // from another operator.
    desc.m_ConstantWeights = IsConstTensor(inputs[1]);
    tensorIndexesToRegister.push_back(inputTensorIndexes[1]);
    // The bias switch and the third registered tensor belong together, since the number of input
    // slots is checked against the number of tensors in RegisterInputSlots.
    if (inputs.size() == 3)
    {
        desc.m_BiasEnabled = true;
        tensorIndexesToRegister.push_back(inputTensorIndexes[2]);
    }

    norvi::IConnectableLayer* layer = m_TargetNetwork->AddFullyConnectedLayer(desc, layerName.c_str());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    unsigned int startingSlotIndex = 0;
    // Data with one or two dimensions goes to the layer as it is.
    if (inputTensorInfo.GetNumDimensions() > 2)
    {
        // Flatten the data to [rows, width] with width the weights' input size.
        const uint64_t width = filterTensorInfo.GetShape()[1];
        const uint64_t elements = inputTensorInfo.GetShape().GetNumElements64();
        // The test for 0 comes first, as it protects the remainder operation. The elements must
        // divide evenly into rows: data of [2,3,4,5] has 120 elements, and weights of [10,60] give
        // a width of 60 and the new shape [2,60].
        if (width == 0 || elements % width != 0)
        {
            throw ParseException(fmt::format("Failed to deduce input tensor shape from filter size {} {}", width,
                                             CHECK_LOCATION().AsString()));
        }
        const unsigned int reshapedDims[2] = {static_cast<unsigned int>(elements / width),
                                              static_cast<unsigned int>(width)};
        // Starts from the original description, so type and quantization stay the same and only
        // the shape changes.
        norvi::TensorInfo reshapedTensorInfo = ToTensorInfo(inputs[0]);
        reshapedTensorInfo.SetShape(norvi::TensorShape(2, reshapedDims));

        norvi::ReshapeDescriptor reshapeDesc;
        reshapeDesc.m_TargetShape = reshapedTensorInfo.GetShape();
        const std::string reshapeLayerName = fmt::format("Reshape_for:{}", layer->GetName());
        norvi::IConnectableLayer* reshapeLayer = m_TargetNetwork->AddReshapeLayer(reshapeDesc, reshapeLayerName.c_str());
        reshapeLayer->GetOutputSlot(0).SetTensorInfo(reshapedTensorInfo);
        // Connected directly, because the flattened data has no tensor in the model.
        reshapeLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(0));

        // The reshape layer now consumes the data tensor in place of the fully connected layer.
        RegisterInputSlots(subgraphIndex, operatorIndex, reshapeLayer, {inputTensorIndexes[0]});
        tensorIndexesToRegister.erase(tensorIndexesToRegister.begin());
        // Slot 0 is taken by the reshape, so the remaining tensors, weights and perhaps bias,
        // start at slot 1. The data index was removed from the list for the same reason.
        startingSlotIndex = 1;
    }
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, tensorIndexesToRegister, startingSlotIndex);

    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));

    // Registers the output by hand instead of through RegisterOperatorSlots, since the inputs have
    // been wired already.
    layer = AddFusedActivationLayer(layer, 0, options->fused_activation_function);
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, {outputTensorIndexes[0]});
}

// The axis is fixed to -1, the last dimension, and only the scaling factor beta is read from the
// options.
void TfLiteParserImpl::ParseSoftmax(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::SoftmaxOptionsT>(*operatorPtr, CHECK_LOCATION());

    norvi::SoftmaxDescriptor desc;
    desc.m_Beta = options->beta;
    desc.m_Axis = -1;

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 1);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const std::string layerName = FormatName("Softmax:{}:{}", subgraphIndex, operatorIndex);
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddSoftmaxLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

// Normalizes with the channels in the last dimension, as the NHWC setting says. No options are
// read here.
void TfLiteParserImpl::ParseL2Normalization(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, CHECK_LOCATION());

    const std::string layerName = FormatName("L2Normalization:{}:{}", subgraphIndex, operatorIndex);
    norvi::L2NormalizationDescriptor desc;
    desc.m_DataLayout = norvi::DataLayout::NHWC;
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddL2NormalizationLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

// Translates the radius of the file into the full window size that the descriptor expects.
void TfLiteParserImpl::ParseLocalResponseNormalization(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, CHECK_LOCATION());

    const std::string layerName = FormatName("LRN:{}:{}", subgraphIndex, operatorIndex);
    // The result is not used. The call is made for its checks, so an input with an unsupported
    // type or shape is refused here.
    ToTensorInfo(inputs[0]);

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::LocalResponseNormalizationOptionsT>(*operatorPtr, CHECK_LOCATION());

    // The window spans radius elements on each side of the centre one.
    const int64_t normSize = 2 * static_cast<int64_t>(options->radius) + 1;
    // A negative radius yields less than 1 and is refused together with windows that are too
    // large.
    if (normSize < 1 || normSize > std::numeric_limits<int32_t>::max())
    {
        throw ParseException(fmt::format("LRN radius {} gives the window size {}; it must lie in [1, 2147483647] {}",
                                         options->radius, normSize, CHECK_LOCATION().AsString()));
    }

    norvi::NormalizationDescriptor desc;
    desc.m_DataLayout = norvi::DataLayout::NHWC;
    // The window runs across neighbouring channels at one position, not over neighbouring
    // positions within a channel.
    desc.m_ChannelType = norvi::NormalizationAlgorithmChannel::Across;
    desc.m_MethodType = norvi::NormalizationAlgorithmMethod::LocalBrightness;
    desc.m_NormSize = static_cast<uint32_t>(normSize);
    desc.m_Alpha = options->alpha;
    desc.m_Beta = options->beta;
    // The option named bias is the additive constant k of the formula.
    desc.m_K = options->bias;

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddNormalizationLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

// ---------------------------------------------------------------------------------------------------------------
// Activations, PRELU, quantize, dequantize, cast, resize.

void TfLiteParserImpl::ParseLogistic(size_t subgraphIndex, size_t operatorIndex)
{
    // The activation handlers here differ only in the function they pass on; names and parameters
    // are in the table of ParseActivation.
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::Sigmoid);
}
void TfLiteParserImpl::ParseTanH(size_t subgraphIndex, size_t operatorIndex)
{
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::TanH);
}
void TfLiteParserImpl::ParseRelu(size_t subgraphIndex, size_t operatorIndex)
{
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::ReLu);
}
void TfLiteParserImpl::ParseRelu6(size_t subgraphIndex, size_t operatorIndex)
{
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::BoundedReLu);
}
// The slope is not in that table: ParseActivation reads it from the operator's options.
void TfLiteParserImpl::ParseLeakyRelu(size_t subgraphIndex, size_t operatorIndex)
{
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::LeakyReLu);
}
void TfLiteParserImpl::ParseElu(size_t subgraphIndex, size_t operatorIndex)
{
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::Elu);
}
void TfLiteParserImpl::ParseHardSwish(size_t subgraphIndex, size_t operatorIndex)
{
    ParseActivation(subgraphIndex, operatorIndex, norvi::ActivationFunction::HardSwish);
}

// Builds a stand-alone activation layer. The function to use is the handler's choice, and the
// table supplies the name pattern and the two parameters that go with it.
void TfLiteParserImpl::ParseActivation(size_t subgraphIndex, size_t operatorIndex,
                                       norvi::ActivationFunction activationType)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 1);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    // One row per supported function. A new activation handler needs a row here, or it ends in the
    // exception below.
    struct ActivationEntry
    {
        norvi::ActivationFunction m_Function;
        const char* m_NameFormat;
        float m_A;
        float m_B;
    };
    // m_A and m_B mean different things per function: the upper and lower bound for BoundedReLu,
    // the two factors for TanH, the scale for Elu. They stay 0 where the function takes none.
    static const ActivationEntry entries[] = {
        {norvi::ActivationFunction::Sigmoid, "SIGMOID:{}:{}", 0.0f, 0.0f},
        {norvi::ActivationFunction::TanH, "TANH:{}:{}", 1.0f, 1.0f},
        {norvi::ActivationFunction::ReLu, "RELU:{}:{}", 0.0f, 0.0f},
        {norvi::ActivationFunction::BoundedReLu, "RELU6:{}:{}", 6.0f, 0.0f},
        {norvi::ActivationFunction::LeakyReLu, "LEAKYRELU:{}:{}", 0.0f, 0.0f},
        {norvi::ActivationFunction::Elu, "ELU:{}:{}", 1.0f, 0.0f},
        {norvi::ActivationFunction::HardSwish, "HARDSWISH:{}:{}", 0.0f, 0.0f},
    };
    const ActivationEntry* entry = std::find_if(std::begin(entries), std::end(entries),
                                                [&](const ActivationEntry& e) { return e.m_Function == activationType; });
    // Guards the dereference of the search result, for a caller that passes a function without a
    // row.
    if (entry == std::end(entries))
    {
        throw ParseException(fmt::format("Unexpected activation function {} {}",
                                         norvi::GetActivationFunctionAsCString(activationType),
                                         CHECK_LOCATION().AsString()));
    }

    const std::string layerName = "Activation:" + FormatName(entry->m_NameFormat, subgraphIndex, operatorIndex);
    norvi::ActivationDescriptor activationDesc;
    activationDesc.m_ActivationFunction = activationType;
    activationDesc.m_A = entry->m_A;
    activationDesc.m_B = entry->m_B;
    // Overrides the 0 from the table with the slope stored in the model. Other activations do not
    // look at their options, so options of an unexpected kind are not refused for them.
    if (activationType == norvi::ActivationFunction::LeakyReLu)
    {
        activationDesc.m_A = GetOptions<tflite::LeakyReluOptionsT>(*operatorPtr, CHECK_LOCATION())->alpha;
    }

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddActivationLayer, activationDesc, layerName,
                     ToTensorInfo(outputs[0], true));
}

// The slopes are the second input of the layer. If they are constant, their layer is created right
// here; otherwise both operands are registered like ordinary inputs.
void TfLiteParserImpl::ParsePrelu(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    const std::string layerName = FormatName("Prelu:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo alphaTensorInfo = ToTensorInfo(inputs[1]);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    norvi::IConnectableLayer* layer = m_TargetNetwork->AddPreluLayer(layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    if (IsConstTensor(inputs[1]))
    {
        // Only slot 0 is registered. Slot 1 is connected below, and registering it too would
        // connect it twice.
        RegisterConsumerOfTensor(subgraphIndex, inputTensorIndexes[0], &(layer->GetInputSlot(0)));
        norvi::ConstTensor alphaTensor = CreateConstTensorNonPermuted(inputs[1], alphaTensorInfo);
        const std::string constLayerName = fmt::format("Constant:{}", inputs[1]->name);
        norvi::IConnectableLayer* constLayer = m_TargetNetwork->AddConstantLayer(alphaTensor, constLayerName.c_str());
        // Comes after CreateConstTensorNonPermuted, which has marked alphaTensorInfo as constant.
        constLayer->GetOutputSlot(0).SetTensorInfo(alphaTensorInfo);
        constLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(1));
        // Registers the new layer as the producer of the slopes, so SetupConstantLayers finds a
        // producer and does not create a second layer for the same tensor.
        RegisterOutputSlots(subgraphIndex, VIRTUAL_OPERATOR_ID, constLayer, {inputTensorIndexes[1]});
    }
    else
    {
        RegisterInputSlots(subgraphIndex, operatorIndex, layer, inputTensorIndexes);
    }

    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, outputTensorIndexes);
}

// For operators whose layer needs nothing but a name. Quantize, dequantize and cast take their
// parameters from the tensor descriptions, so setting the right output type is what defines the
// operation.
void TfLiteParserImpl::ParseWithoutOptions(size_t subgraphIndex, size_t operatorIndex, OptionlessAdder adder,
                                           const char* nameFormat, const CheckLocation& location)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, location);

    const std::string layerName = FormatName(nameFormat, subgraphIndex, operatorIndex);
    // The adder is a pointer to a member function of the network, which is why the call needs the
    // network object on its left.
    norvi::IConnectableLayer* layer = ((*m_TargetNetwork).*adder)(layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));

    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer);
}

void TfLiteParserImpl::ParseQuantize(size_t subgraphIndex, size_t operatorIndex)
{
    ParseWithoutOptions(subgraphIndex, operatorIndex, &norvi::INetwork::AddQuantizeLayer, "Quantize:{}:{}", CHECK_LOCATION());
}

void TfLiteParserImpl::ParseDequantize(size_t subgraphIndex, size_t operatorIndex)
{
    ParseWithoutOptions(subgraphIndex, operatorIndex, &norvi::INetwork::AddDequantizeLayer, "Dequantize:{}:{}", CHECK_LOCATION());
}

void TfLiteParserImpl::ParseCast(size_t subgraphIndex, size_t operatorIndex)
{
    ParseWithoutOptions(subgraphIndex, operatorIndex, &norvi::INetwork::AddCastLayer, "Cast:{}:{}", CHECK_LOCATION());
}

// Both resize operators share ParseResize; they differ in the method and in the type of their
// options table.
void TfLiteParserImpl::ParseResizeBilinear(size_t subgraphIndex, size_t operatorIndex)
{
    ParseResize(subgraphIndex, operatorIndex, norvi::ResizeMethod::Bilinear);
}

void TfLiteParserImpl::ParseResizeNearestNeighbor(size_t subgraphIndex, size_t operatorIndex)
{
    ParseResize(subgraphIndex, operatorIndex, norvi::ResizeMethod::NearestNeighbor);
}

// Takes the target size from the constant second operand and not from the output shape, which may
// be unspecified.
void TfLiteParserImpl::ParseResize(size_t subgraphIndex, size_t operatorIndex, norvi::ResizeMethod resizeMethod)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 2);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    // The size operand is [new_height, new_width].
    norvi::TensorInfo sizeTensorInfo = ToTensorInfo(inputs[1]);
    const std::vector<int32_t> sizeTensorData =
        ReadConstInt32Values(m_LoadedModel, inputs[1], sizeTensorInfo, CHECK_LOCATION());
    // The count is tested first, so the two reads after it are in range. Values below 1 are
    // refused before they are converted to unsigned.
    if (sizeTensorData.size() != 2 || sizeTensorData[0] < 1 || sizeTensorData[1] < 1)
    {
        throw ParseException(fmt::format("Resize size input must hold a positive height and width, it holds {} "
                                         "value(s) {}",
                                         sizeTensorData.size(), CHECK_LOCATION().AsString()));
    }

    norvi::ResizeDescriptor desc;
    desc.m_Method = resizeMethod;
    desc.m_DataLayout = norvi::DataLayout::NHWC;
    // Height comes first in the operand, width second. A size operand of {240, 320} gives 240 rows
    // and 320 columns.
    desc.m_TargetHeight = static_cast<uint32_t>(sizeTensorData[0]);
    desc.m_TargetWidth = static_cast<uint32_t>(sizeTensorData[1]);
    desc.m_AlignCorners = false;
    desc.m_HalfPixelCenters = false;

    std::string layerName = "Resize:";
    // The two kinds store the same two switches in different tables, so each branch asks for its
    // own type; GetOptions refuses a table of the other kind.
    if (resizeMethod == norvi::ResizeMethod::Bilinear)
    {
        layerName += FormatName("BILINEAR:{}:{}", subgraphIndex, operatorIndex);
        const auto* options = GetOptions<tflite::ResizeBilinearOptionsT>(*operatorPtr, CHECK_LOCATION());
        desc.m_AlignCorners = options->align_corners;
        desc.m_HalfPixelCenters = options->half_pixel_centers;
    }
    else
    {
        layerName += FormatName("NEARESTNEIGHBOR:{}:{}", subgraphIndex, operatorIndex);
        const auto* options = GetOptions<tflite::ResizeNearestNeighborOptionsT>(*operatorPtr, CHECK_LOCATION());
        desc.m_AlignCorners = options->align_corners;
        desc.m_HalfPixelCenters = options->half_pixel_centers;
    }

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    // Resizing keeps the encoding, so a quantized input and output must agree in scale and offset.
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddResizeLayer, desc, layerName, outputTensorInfo);
}

// ---------------------------------------------------------------------------------------------------------------
// Unsupported and custom operators, detection post-process.

void TfLiteParserImpl::ParseUnsupportedOperator(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const uint32_t opcodeIndex = operatorPtr->opcode_index;
    if (opcodeIndex >= m_LoadedModel->operator_codes.size())
    {
        throw ParseException(fmt::format("Operator opcode_index {} is out of range: the model has {} operator codes. "
                                         "subgraph:{} operator:{} {}",
                                         opcodeIndex, m_LoadedModel->operator_codes.size(), subgraphIndex,
                                         operatorIndex, CHECK_LOCATION().AsString()));
    }
    const tflite::BuiltinOperator opcode = m_LoadedModel->operator_codes[opcodeIndex]->builtin_code;

    // Absent options count as the switch being off, so refusing is the default.
    if (!m_ParserOptions.has_value() || !m_ParserOptions.value().m_UseStandInForUnsupported)
    {
        throw ParseException(fmt::format("Operator not supported. subgraph:{} operator:{} opcode_index:{} opcode:{} / "
                                         "{} {}",
                                         subgraphIndex, operatorIndex, opcodeIndex,
                                         static_cast<uint32_t>(static_cast<int32_t>(opcode)),
                                         tflite::EnumNameBuiltinOperator(opcode), CHECK_LOCATION().AsString()));
    }

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);

    norvi::StandInDescriptor descriptor;
    // The descriptor's counts decide how many slots the layer has, so they are taken from the
    // operands that are really present. The registration at the end compares the two.
    descriptor.m_NumInputs = static_cast<uint32_t>(inputs.size());
    descriptor.m_NumOutputs = static_cast<uint32_t>(outputs.size());

    const std::string layerName =
        fmt::format("StandIn:{}:{}:{}", subgraphIndex, operatorIndex, static_cast<int32_t>(opcode));
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddStandInLayer(descriptor, layerName.c_str());
    for (unsigned int i = 0; i < outputs.size(); ++i)
    {
        // The output descriptions come from the file, since nothing is known here about what the
        // operator computes.
        layer->GetOutputSlot(i).SetTensorInfo(ToTensorInfo(outputs[i], true));
    }

    // Drops the absent operands exactly as GetInputs did, so the number of ids equals the number
    // of input slots.
    auto inputTensorIds = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    auto outputTensorIds = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, inputTensorIds);
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, outputTensorIds);
}

// Second stage of the dispatch: the table entry for CUSTOM leads here, and the operator's text
// code selects the handler.
void TfLiteParserImpl::ParseCustomOperator(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const uint32_t opcodeIndex = operatorPtr->opcode_index;
    if (opcodeIndex >= m_LoadedModel->operator_codes.size())
    {
        throw ParseException(fmt::format("Operator opcode_index {} is out of range: the model has {} operator codes. "
                                         "subgraph:{} operator:{} {}",
                                         opcodeIndex, m_LoadedModel->operator_codes.size(), subgraphIndex,
                                         operatorIndex, CHECK_LOCATION().AsString()));
    }
    const std::string& customCode = m_LoadedModel->operator_codes[opcodeIndex]->custom_code;

    auto iterator = m_CustomParsers.find(customCode);
    if (iterator != m_CustomParsers.end())
    {
        (this->*(iterator->second))(subgraphIndex, operatorIndex);
    }
    else
    {
        ParseUnsupportedOperator(subgraphIndex, operatorIndex);
    }
}

// Translates the custom operator's option map into a descriptor and computes the four output
// shapes itself, because they depend on the options and not on the shapes in the file.
void TfLiteParserImpl::ParseDetectionPostProcess(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 4);
    // Boxes, scores and anchors are read from positions 0 to 2 without further tests.
    if (inputs.size() < 3)
    {
        throw ParseException(fmt::format("DetectionPostProcess needs box encodings, scores and anchors, it has {} "
                                         "input(s) {}",
                                         inputs.size(), CHECK_LOCATION().AsString()));
    }

    // The options are a flexbuffers map; verify the bytes before reading any of them.
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    // The map below refers into these bytes, so the vector has to live until the last option has
    // been read.
    const std::vector<uint8_t> customOptions = operatorPtr->custom_options;
    if (!flexbuffers::VerifyBuffer(customOptions.data(), customOptions.size()))
    {
        throw ParseException(fmt::format("DetectionPostProcess custom options ({} bytes) are not a valid flexbuffer {}",
                                         customOptions.size(), CHECK_LOCATION().AsString()));
    }
    const flexbuffers::Map m = flexbuffers::GetRoot(customOptions.data(), customOptions.size()).AsMap();

    norvi::DetectionPostProcessDescriptor desc;
    // A key that is not in the map reads as a null value, which converts to 0. A missing
    // nms_iou_threshold therefore becomes 0 and is refused below.
    desc.m_MaxDetections = static_cast<uint32_t>(m["max_detections"].AsUInt64());
    desc.m_MaxClassesPerDetection = static_cast<uint32_t>(m["max_classes_per_detection"].AsUInt64());
    desc.m_NmsScoreThreshold = static_cast<float>(m["nms_score_threshold"].AsDouble());
    desc.m_NmsIouThreshold = static_cast<float>(m["nms_iou_threshold"].AsDouble());
    desc.m_NumClasses = static_cast<uint32_t>(m["num_classes"].AsUInt64());
    desc.m_ScaleH = static_cast<float>(m["h_scale"].AsDouble());
    desc.m_ScaleW = static_cast<float>(m["w_scale"].AsDouble());
    desc.m_ScaleX = static_cast<float>(m["x_scale"].AsDouble());
    desc.m_ScaleY = static_cast<float>(m["y_scale"].AsDouble());
    // These two keys are optional. Testing for null keeps the descriptor's own defaults, which
    // reading an absent key would overwrite with false or 0.
    if (!(m["use_regular_nms"].IsNull()))
    {
        desc.m_UseRegularNms = m["use_regular_nms"].AsBool();
    }
    if (!(m["detections_per_class"].IsNull()))
    {
        desc.m_DetectionsPerClass = static_cast<uint32_t>(m["detections_per_class"].AsUInt64());
    }

    // Overlap lies between 0 and 1, so a threshold above 1 or not above 0 makes no sense for it.
    if (desc.m_NmsIouThreshold <= 0.0f || desc.m_NmsIouThreshold > 1.0f)
    {
        throw InvalidArgumentException("DetectionPostProcessTFLiteParser: Intersection over union threshold "
                                       "must be positive and less than or equal to 1.");
    }

    uint64_t numDetectedBox = 0;
    // The product becomes a dimension, so it has to fit 32 bits. With 10 detections and 1 class
    // per detection there are 10 boxes, and the first output has the shape [1,10,4].
    if (!norvi::CheckedMul(desc.m_MaxDetections, desc.m_MaxClassesPerDetection, numDetectedBox) ||
        numDetectedBox > std::numeric_limits<uint32_t>::max())
    {
        throw ParseException(fmt::format("DetectionPostProcess max_detections {} times max_classes_per_detection {} "
                                         "does not fit 32 bits {}",
                                         desc.m_MaxDetections, desc.m_MaxClassesPerDetection,
                                         CHECK_LOCATION().AsString()));
    }

    norvi::TensorInfo anchorTensorInfo = ToTensorInfo(inputs[2]);
    // The anchors must be constant: they are handed to the layer as data and do not get an input
    // slot.
    norvi::ConstTensor anchorTensorAndData = CreateConstTensorNonPermuted(inputs[2], anchorTensorInfo);

    const std::string layerName = FormatName("DetectionPostProcess:{}:{}", subgraphIndex, operatorIndex);
    norvi::IConnectableLayer* layer =
        m_TargetNetwork->AddDetectionPostProcessLayer(desc, anchorTensorAndData, layerName.c_str());

    // Boxes [1, N, 4], classes [1, N], scores [1, N], count [1]; kept per output tensor for the bindings.
    const unsigned int numBoxes = static_cast<unsigned int>(numDetectedBox);
    // The order follows the operator's outputs, so entry i belongs to output i. The earlier check
    // for 4 outputs keeps the loop below within the list.
    const std::vector<std::vector<unsigned int>> outputShapes = {{1, numBoxes, 4}, {1, numBoxes}, {1, numBoxes}, {1}};
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    for (unsigned int i = 0; i < outputs.size(); ++i)
    {
        // Stored for GetNetworkOutputBindingInfo, which would otherwise report the shape from the
        // file.
        m_OutputShapeOverrides[outputTensorIndexes[i]] = outputShapes[i];
        layer->GetOutputSlot(i).SetTensorInfo(ToTensorInfo(outputs[i], outputShapes[i], false));
    }

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    // Registers boxes and scores only; the third operand, the anchors, went into the layer as a
    // constant.
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, {inputTensorIndexes[0], inputTensorIndexes[1]});
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer,
                        {outputTensorIndexes[0], outputTensorIndexes[1], outputTensorIndexes[2],
                         outputTensorIndexes[3]});
}

// ---------------------------------------------------------------------------------------------------------------
// Elementwise binary operators.

#define NORVI_TFLITE_ARITHMETIC_HANDLER(HANDLER, OPTIONS, ADDER, NAME)                                            \
    void TfLiteParserImpl::HANDLER(size_t subgraphIndex, size_t operatorIndex)                                 \
    {                                                                                                          \
        CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);                                              \
        const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];           \
        const auto* options = GetOptions<tflite::OPTIONS>(*operatorPtr, CHECK_LOCATION());                     \
        auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);                                  \
        CHECK_VALID_SIZE(inputs.size(), 2);                                                                    \
        auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);                                \
        CHECK_VALID_SIZE(outputs.size(), 1);                                                                   \
        ToTensorInfo(inputs[0]);                                                                               \
        ToTensorInfo(inputs[1]);                                                                               \
        const std::string layerName = FormatName(NAME, subgraphIndex, operatorIndex);                          \
        norvi::IConnectableLayer* layer = m_TargetNetwork->ADDER(layerName.c_str());                           \
        layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));                                 \
        RegisterOperatorSlots(subgraphIndex, operatorIndex, layer, options->fused_activation_function);        \
    }

// Generates a handler per arithmetic operator. They share the steps but need their own options
// type and network method, which are macro arguments. Two operands are required, and the calls of
// ToTensorInfo with unused results serve to refuse unsupported input types. The fused activation
// from the options is appended on registration. A constant operand needs nothing special, as
// SetupConstantLayers supplies it later.
NORVI_TFLITE_ARITHMETIC_HANDLER(ParseAdd, AddOptionsT, AddAdditionLayer, "Add:{}:{}")
NORVI_TFLITE_ARITHMETIC_HANDLER(ParseSub, SubOptionsT, AddSubtractionLayer, "Sub:{}:{}")
NORVI_TFLITE_ARITHMETIC_HANDLER(ParseMul, MulOptionsT, AddMultiplicationLayer, "Mul:{}:{}")
NORVI_TFLITE_ARITHMETIC_HANDLER(ParseDiv, DivOptionsT, AddDivisionLayer, "Div:{}:{}")

#undef NORVI_TFLITE_ARITHMETIC_HANDLER

#define NORVI_TFLITE_EXTREMUM_HANDLER(HANDLER, ADDER, NAME)                                                       \
    void TfLiteParserImpl::HANDLER(size_t subgraphIndex, size_t operatorIndex)                                 \
    {                                                                                                          \
        CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);                                              \
        auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);                                  \
        CHECK_VALID_SIZE(inputs.size(), 2);                                                                    \
        auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);                                \
        CHECK_VALID_SIZE(outputs.size(), 1);                                                                   \
        const std::string layerName = FormatName(NAME, subgraphIndex, operatorIndex);                          \
        norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);                                           \
        norvi::TensorInfo input1TensorInfo = ToTensorInfo(inputs[1]);                                          \
        CheckMatchingQuantization(inputTensorInfo, input1TensorInfo, layerName, "Input 0", "Input 1");         \
        norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);                                   \
        CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");        \
        norvi::IConnectableLayer* layer = m_TargetNetwork->ADDER(layerName.c_str());                           \
        layer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);                                               \
        RegisterOperatorSlots(subgraphIndex, operatorIndex, layer);                                            \
    }

NORVI_TFLITE_EXTREMUM_HANDLER(ParseMaximum, AddMaximumLayer, "Maximum:{}:{}")
NORVI_TFLITE_EXTREMUM_HANDLER(ParseMinimum, AddMinimumLayer, "Minimum:{}:{}")

#undef NORVI_TFLITE_EXTREMUM_HANDLER

// ---------------------------------------------------------------------------------------------------------------
// Unary, comparison, reduction and arg-min/max operators.

void TfLiteParserImpl::ParseAbs(size_t subgraphIndex, size_t operatorIndex)
{
    // The unary handlers pass on their operation; the layer and its name are made in
    // ParseElementwiseUnary.
    ParseElementwiseUnary(subgraphIndex, operatorIndex, norvi::UnaryOperation::Abs);
}
void TfLiteParserImpl::ParseExp(size_t subgraphIndex, size_t operatorIndex)
{
    ParseElementwiseUnary(subgraphIndex, operatorIndex, norvi::UnaryOperation::Exp);
}
void TfLiteParserImpl::ParseRsqrt(size_t subgraphIndex, size_t operatorIndex)
{
    ParseElementwiseUnary(subgraphIndex, operatorIndex, norvi::UnaryOperation::Rsqrt);
}
void TfLiteParserImpl::ParseNeg(size_t subgraphIndex, size_t operatorIndex)
{
    ParseElementwiseUnary(subgraphIndex, operatorIndex, norvi::UnaryOperation::Neg);
}
void TfLiteParserImpl::ParseLogicalNot(size_t subgraphIndex, size_t operatorIndex)
{
    ParseElementwiseUnary(subgraphIndex, operatorIndex, norvi::UnaryOperation::LogicalNot);
}

// The operation's own name becomes the first part of the layer name, followed by the two indices.
// Input and output quantization are not compared here, so they may differ.
void TfLiteParserImpl::ParseElementwiseUnary(size_t subgraphIndex, size_t operatorIndex,
                                             norvi::UnaryOperation unaryOperation)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, CHECK_LOCATION());

    const std::string layerName =
        std::string(norvi::GetUnaryOperationName(unaryOperation)) + FormatName(":{}:{}", subgraphIndex, operatorIndex);
    norvi::ElementwiseUnaryDescriptor desc;
    desc.m_Operation = unaryOperation;
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddElementwiseUnaryLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

void TfLiteParserImpl::ParseEqual(size_t subgraphIndex, size_t operatorIndex)
{
    // The comparison handlers differ only in the operation they hand to ParseComparison.
    ParseComparison(subgraphIndex, operatorIndex, norvi::ComparisonOperation::Equal);
}
void TfLiteParserImpl::ParseNotEqual(size_t subgraphIndex, size_t operatorIndex)
{
    ParseComparison(subgraphIndex, operatorIndex, norvi::ComparisonOperation::NotEqual);
}
void TfLiteParserImpl::ParseGreater(size_t subgraphIndex, size_t operatorIndex)
{
    ParseComparison(subgraphIndex, operatorIndex, norvi::ComparisonOperation::Greater);
}
void TfLiteParserImpl::ParseGreaterOrEqual(size_t subgraphIndex, size_t operatorIndex)
{
    ParseComparison(subgraphIndex, operatorIndex, norvi::ComparisonOperation::GreaterOrEqual);
}
void TfLiteParserImpl::ParseLess(size_t subgraphIndex, size_t operatorIndex)
{
    ParseComparison(subgraphIndex, operatorIndex, norvi::ComparisonOperation::Less);
}
void TfLiteParserImpl::ParseLessOrEqual(size_t subgraphIndex, size_t operatorIndex)
{
    ParseComparison(subgraphIndex, operatorIndex, norvi::ComparisonOperation::LessOrEqual);
}

// The two inputs are compared element by element, so if both are quantized they need the same
// type, scale and offset: equal stored numbers must mean equal values. The output takes its
// description from the file and is not part of that check.
void TfLiteParserImpl::ParseComparison(size_t subgraphIndex, size_t operatorIndex,
                                       norvi::ComparisonOperation comparisonOperation)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    const std::string layerName = std::string(norvi::GetComparisonOperationName(comparisonOperation)) +
                                  FormatName(":{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo input1TensorInfo = ToTensorInfo(inputs[1]);
    CheckMatchingQuantization(inputTensorInfo, input1TensorInfo, layerName, "Input 0", "Input 1");

    norvi::ComparisonDescriptor desc;
    desc.m_Operation = comparisonOperation;
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddComparisonLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

void TfLiteParserImpl::ParseSum(size_t subgraphIndex, size_t operatorIndex)
{
    // The reductions share ParseReduce. The mean is not among them: it has a descriptor of its own
    // and is handled by ParseMean.
    ParseReduce(subgraphIndex, operatorIndex, norvi::ReduceOperation::Sum);
}
void TfLiteParserImpl::ParseReduceMax(size_t subgraphIndex, size_t operatorIndex)
{
    ParseReduce(subgraphIndex, operatorIndex, norvi::ReduceOperation::Max);
}
void TfLiteParserImpl::ParseReduceMin(size_t subgraphIndex, size_t operatorIndex)
{
    ParseReduce(subgraphIndex, operatorIndex, norvi::ReduceOperation::Min);
}
void TfLiteParserImpl::ParseReduceProd(size_t subgraphIndex, size_t operatorIndex)
{
    ParseReduce(subgraphIndex, operatorIndex, norvi::ReduceOperation::Prod);
}

// Reads the axes from the constant second operand and hands them on wrapped, sorted and without
// duplicates.
void TfLiteParserImpl::ParseReduce(size_t subgraphIndex, size_t operatorIndex,
                                   norvi::ReduceOperation reduceOperation)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::ReducerOptionsT>(*operatorPtr, CHECK_LOCATION());

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 2);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const std::string layerName = FormatName("Reduce:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo inputTensorInfo0 = ToTensorInfo(inputs[0]);
    norvi::TensorInfo inputTensorInfo1 = ToTensorInfo(inputs[1]);

    const std::vector<int32_t> axisData =
        ReadConstInt32Values(m_LoadedModel, inputs[1], inputTensorInfo1, CHECK_LOCATION());
    const unsigned int rank = inputTensorInfo0.GetNumDimensions();
    // A set, because the file may name an axis twice, once as a positive and once as a negative
    // number. For rank 4 the axes {-1, 3, 1} become {1, 3}.
    std::set<unsigned int> uniqueAxis;
    for (int32_t axis : axisData)
    {
        uniqueAxis.insert(CheckedWrappedAxis(axis, rank, CHECK_LOCATION()));
    }

    norvi::ReduceDescriptor desc;
    desc.m_Axis.assign(uniqueAxis.begin(), uniqueAxis.end());
    // Whether reduced dimensions remain as 1 is stated in the options here, whereas ParseMean
    // derives it from the ranks.
    desc.m_KeepDims = options->keep_dims;
    desc.m_ReduceOperation = reduceOperation;

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddReduceLayer, desc, layerName,
                     ToTensorInfo(outputs[0]));
}

// Takes the axes from the constant second operand, wrapped into the range of the input's
// dimensions and in the order of the file.
void TfLiteParserImpl::ParseMean(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    norvi::TensorInfo dimTensorInfo = ToTensorInfo(inputs[1]);
    const std::vector<int32_t> axisData =
        ReadConstInt32Values(m_LoadedModel, inputs[1], dimTensorInfo, CHECK_LOCATION());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);

    norvi::MeanDescriptor desc;
    for (int32_t axis : axisData)
    {
        desc.m_Axis.push_back(CheckedWrappedAxis(axis, inputTensorInfo.GetNumDimensions(), CHECK_LOCATION()));
    }
    // The options are not read; equal ranks mean that the reduced dimensions were kept. An input
    // of [1,7,7,8] with an output of [1,8] gives 4 against 2, so they are dropped, while an output
    // of [1,1,1,8] means they are kept.
    desc.m_KeepDims = inputTensorInfo.GetNumDimensions() == outputTensorInfo.GetNumDimensions();

    const std::string layerName = FormatName("Mean:{}:{}", subgraphIndex, operatorIndex);
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddMeanLayer, desc, layerName, outputTensorInfo);
}

void TfLiteParserImpl::ParseArgMin(size_t subgraphIndex, size_t operatorIndex)
{
    // Both directions share ParseArgMinMax, which also chooses the layer name from the function
    // passed in.
    ParseArgMinMax(subgraphIndex, operatorIndex, norvi::ArgMinMaxFunction::Min);
}
void TfLiteParserImpl::ParseArgMax(size_t subgraphIndex, size_t operatorIndex)
{
    ParseArgMinMax(subgraphIndex, operatorIndex, norvi::ArgMinMaxFunction::Max);
}

// The output holds positions and not values, so its type is independent of the input's and is
// passed on in the descriptor.
void TfLiteParserImpl::ParseArgMinMax(size_t subgraphIndex, size_t operatorIndex,
                                      norvi::ArgMinMaxFunction argMinMaxFunction)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo axisTensorInfo = ToTensorInfo(inputs[1]);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0]);

    // Positions can be stored as 32-bit or 64-bit integers; other output types are refused before
    // the axis is read.
    if (outputTensorInfo.GetDataType() != norvi::DataType::Signed32 &&
        outputTensorInfo.GetDataType() != norvi::DataType::Signed64)
    {
        throw ParseException(fmt::format("Output tensor data type is not supported. (Supported types: Signed32 & "
                                         "Signed64) {}",
                                         CHECK_LOCATION().AsString()));
    }

    BufferRawPtr axisBufferPtr = GetBuffer(m_LoadedModel, inputs[1]->buffer);
    // Ensures that there is a first value to read. The read below returns one value per element,
    // so an axis tensor without elements would leave nothing at position 0.
    if (axisTensorInfo.GetNumElements() == 0 || axisBufferPtr->data.size() < axisTensorInfo.GetNumBytes())
    {
        throw ParseException(
            fmt::format("Operation has invalid inputs. Failed to read axis. {}", CHECK_LOCATION().AsString()));
    }
    const std::vector<int32_t> axisData =
        ReadConstInt32Values(m_LoadedModel, inputs[1], axisTensorInfo, CHECK_LOCATION());
    const int32_t axis = axisData[0];
    // Called for its range check alone. The descriptor below keeps the axis as the file has it,
    // which may be negative.
    CheckedWrappedAxis(axis, inputTensorInfo.GetNumDimensions(), CHECK_LOCATION());

    norvi::ArgMinMaxDescriptor desc;
    desc.m_ArgMinMaxFunction = argMinMaxFunction;
    desc.m_Axis = axis;
    desc.m_OutputType = outputTensorInfo.GetDataType();

    const std::string layerName = argMinMaxFunction == norvi::ArgMinMaxFunction::Max
                                      ? FormatName("ArgMax:{}:{}", subgraphIndex, operatorIndex)
                                      : FormatName("ArgMin:{}:{}", subgraphIndex, operatorIndex);
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddArgMinMaxLayer, desc, layerName,
                     outputTensorInfo);
}

// ---------------------------------------------------------------------------------------------------------------
// Shape, gather, concatenation, pack, transpose.

void TfLiteParserImpl::ParseShape(size_t subgraphIndex, size_t operatorIndex)
{
    // The result lists the input's dimensions, so its element type has to be an integer type; this
    // is checked once the output description has been read.
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, CHECK_LOCATION());

    const std::string layerName = FormatName("Shape:{}:{}", subgraphIndex, operatorIndex);
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddShapeLayer(layerName.c_str());
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    layer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);

    if (outputTensorInfo.GetDataType() != norvi::DataType::Signed32 &&
        outputTensorInfo.GetDataType() != norvi::DataType::Signed64)
    {
        throw ParseException(fmt::format("Output tensor data type is not supported. (Supported types: Signed32 & "
                                         "Signed64) {}",
                                         CHECK_LOCATION().AsString()));
    }

    RegisterOperatorSlots(subgraphIndex, operatorIndex, layer);
}

// Picks slices of the first operand by the indices in the second, along the axis from the options.
void TfLiteParserImpl::ParseGather(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo indicesTensorInfo = ToTensorInfo(inputs[1]);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::GatherOptionsT>(*operatorPtr, CHECK_LOCATION());
    const int32_t axis = options->axis;
    // The ranks are held as signed 64-bit values, so that negating one for the lower bound gives a
    // negative number.
    const int64_t inputDimensions = inputTensorInfo.GetNumDimensions();
    const int64_t indicesDimensions = indicesTensorInfo.GetNumDimensions();
    const int64_t outputDimensions = outputTensorInfo.GetNumDimensions();
    if (axis < -inputDimensions || axis >= inputDimensions)
    {
        throw ParseException(fmt::format("Operation has invalid axis: {} It is out of bounds [ -{}, {} ) {}", axis,
                                         inputDimensions, inputDimensions, CHECK_LOCATION().AsString()));
    }
    // Gathering replaces the one indexed dimension by all the dimensions of the indices: an input
    // of rank 3 with indices of rank 2 gives 3 + 2 - 1 = 4.
    if (outputDimensions != inputDimensions + indicesDimensions - 1)
    {
        throw ParseException(fmt::format("Operation has invalid output dimensions: {} Output must be an ({} + {} - 1) "
                                         "-D tensor {}",
                                         outputDimensions, inputDimensions, indicesDimensions,
                                         CHECK_LOCATION().AsString()));
    }

    norvi::GatherDescriptor desc;
    // Handed over as in the file, so a negative axis stays negative in the descriptor.
    desc.m_Axis = axis;
    const std::string layerName = FormatName("Gather:{}:{}", subgraphIndex, operatorIndex);
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddGatherLayer, desc, layerName, outputTensorInfo);
}

// Describes each input as a view into the output, placed one behind the other along the
// concatenation axis.
void TfLiteParserImpl::ParseConcatenation(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::ConcatenationOptionsT>(*operatorPtr, CHECK_LOCATION());
    CHECK_SUPPORTED_FUSED_ACTIVATION(options, subgraphIndex, operatorIndex);

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    // The first input supplies the rank for the descriptor, so there has to be one.
    if (inputs.empty())
    {
        throw ParseException(fmt::format("Concatenation must have at least one input {}", CHECK_LOCATION().AsString()));
    }

    const unsigned int numConcatView = static_cast<unsigned int>(inputs.size());
    const unsigned int inputRank = ToTensorInfo(inputs[0]).GetNumDimensions();
    // The axis may be counted from the end; the wrapped value is what the descriptor and the
    // helper need.
    const unsigned int concatDimInput = CheckedWrappedAxis(options->axis, inputRank, CHECK_LOCATION());

    norvi::OriginsDescriptor concatDescriptor(numConcatView, inputRank);
    concatDescriptor.SetConcatAxis(concatDimInput);
    // Declared outside the loop because it is carried from one view to the next as the position
    // along the axis. The inputs therefore have to be visited in operand order.
    unsigned int mergeDimOrigin = 0;
    for (unsigned int viewIndex = 0; viewIndex < numConcatView; ++viewIndex)
    {
        norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[viewIndex]);
        norviUtils::ProcessConcatInputTensorInfo(inputTensorInfo, concatDescriptor, concatDimInput, viewIndex,
                                                 mergeDimOrigin);
    }

    const std::string layerName = FormatName("Concatenation:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddConcatLayer(concatDescriptor, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    // The descriptor was built with one view per operand present, and the count check compares the
    // layer's slots with the same list of operands.
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, inputTensorIndexes);

    // Afterwards layer may be the activation, which then writes the operator's output.
    layer = AddFusedActivationLayer(layer, 0, options->fused_activation_function);
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, {outputTensorIndexes[0]});
}

// Joins inputs along a new dimension, in contrast to a concatenation, which extends an existing
// one.
void TfLiteParserImpl::ParsePack(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    // The first input gives the rank and shape for the descriptor.
    if (inputs.empty())
    {
        throw ParseException("Pack must have at least one input.");
    }

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::PackOptionsT>(*operatorPtr, CHECK_LOCATION());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    // The stacked output has one dimension more, so the axis ranges over [-(r + 1), r].
    const int64_t rank = inputTensorInfo.GetNumDimensions();
    if (options->axis < -(rank + 1) || options->axis > rank)
    {
        throw ParseException(fmt::format("Pack axis {} is out of range [{}, {}] for inputs of {} dimensions {}",
                                         options->axis, -(rank + 1), rank, rank, CHECK_LOCATION().AsString()));
    }

    norvi::StackDescriptor desc;
    // Wrapped against rank + 1, the rank of the result: for inputs of rank 2 the axis -1 becomes
    // -1 + 3 = 2, a new last dimension. Wrapping against the input's own rank would give 1.
    desc.m_Axis = ComputeWrappedIndex(options->axis, static_cast<unsigned int>(rank + 1));
    desc.m_NumInputs = static_cast<uint32_t>(inputs.size());
    // The layer gets one shape for all its inputs, taken from the first.
    desc.m_InputShape = inputTensorInfo.GetShape();

    const std::string layerName = FormatName("Pack:{}:{}", subgraphIndex, operatorIndex);
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddStackLayer(desc, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0], true));

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, inputTensorIndexes);
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, {outputTensorIndexes[0]});
}

// The permutation is an optional second operand. Without it the descriptor keeps its default
// permutation.
void TfLiteParserImpl::ParseTranspose(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1, 2}, 1, CHECK_LOCATION());

    const std::string layerName = FormatName("Transpose:{}:{}", subgraphIndex, operatorIndex);
    norvi::TransposeDescriptor desc;
    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);

    if (inputs.size() == 2)
    {
        norvi::TensorInfo permuteTensorInfo = ToTensorInfo(inputs[1]);
        const std::vector<int32_t> permuteData =
            ReadConstInt32Values(m_LoadedModel, inputs[1], permuteTensorInfo, CHECK_LOCATION());
        // There must be one entry per input dimension, otherwise some dimension would have no
        // place in the result.
        if (permuteData.size() != inputTensorInfo.GetNumDimensions())
        {
            throw ParseException(fmt::format("Transpose permutation has {} entries for an input of {} dimensions {}",
                                             permuteData.size(), inputTensorInfo.GetNumDimensions(),
                                             CHECK_LOCATION().AsString()));
        }
        std::vector<unsigned int> permutation;
        for (int32_t value : permuteData)
        {
            // Tested before the conversion, as a negative entry would turn into a very large
            // index.
            if (value < 0)
            {
                throw ParseException(fmt::format("Transpose permutation entry {} is negative {}", value,
                                                 CHECK_LOCATION().AsString()));
            }
            permutation.push_back(static_cast<unsigned int>(value));
        }
        desc.m_Permutation = norvi::PermutationVector(permutation.data(), static_cast<unsigned int>(permutation.size()));
    }

    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    // Moving dimensions does not change the values, so a quantized input and output have to share
    // one encoding.
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddTransposeLayer, desc, layerName,
                     outputTensorInfo);
}

// ---------------------------------------------------------------------------------------------------------------
// Batch-to-space, space-to-batch, depth-to-space.

namespace
{
/// Block shape and (before, after) pairs of the batch operators: M block sizes of at least 1 and M pairs
/// of non-negative values over spatial dimensions that exist.
void ReadBlockShapeAndPairs(const ModelPtr& model, TensorRawPtr blockShapeTensor, TensorRawPtr pairsTensor,
                            unsigned int inputRank, std::vector<unsigned int>& blockShape,
                            std::vector<std::pair<unsigned int, unsigned int>>& pairs, const CheckLocation& location)
{
    norvi::TensorInfo blockShapeInfo = ToTensorInfo(blockShapeTensor);
    norvi::TensorInfo pairsInfo = ToTensorInfo(pairsTensor);
    // The descriptors start from a default block shape and pairs; the model's lists replace them.
    blockShape.clear();
    pairs.clear();
    // Both operands are read completely before they are compared, because the number of pairs is
    // checked against the number of block sizes.
    const std::vector<int32_t> blockValues = ReadConstInt32Values(model, blockShapeTensor, blockShapeInfo, location);
    const std::vector<int32_t> pairValues = ReadConstInt32Values(model, pairsTensor, pairsInfo, location);

    // The batch dimension takes no block size, so an input of rank 4 accepts at most 3 of them.
    // Block sizes {2, 2} need exactly 4 pair values. The indexing in the second loop relies on
    // this.
    if (blockValues.empty() || blockValues.size() + 1 > inputRank || pairValues.size() != 2 * blockValues.size())
    {
        throw ParseException(fmt::format("Block shape of {} value(s) and {} crop/pad value(s) do not fit an input of {} "
                                         "dimensions: one block size and two values per spatial dimension {}",
                                         blockValues.size(), pairValues.size(), inputRank, location.AsString()));
    }
    for (int32_t value : blockValues)
    {
        // The spatial dimensions are divided or multiplied by these sizes, so 0 and negative
        // values are refused.
        if (value < 1)
        {
            throw ParseException(
                fmt::format("Block size {} is invalid; block sizes must be at least 1 {}", value, location.AsString()));
        }
        blockShape.push_back(static_cast<unsigned int>(value));
    }
    for (size_t i = 0; i < blockValues.size(); ++i)
    {
        // The values lie in the file as a flat list, with the one for the front at 2 * i and the
        // one for the back right after it: {0, 1, 2, 3} becomes (0, 1) and (2, 3).
        if (pairValues[2 * i] < 0 || pairValues[2 * i + 1] < 0)
        {
            throw ParseException(fmt::format("Crop/pad values must be non-negative, received {} and {} {}",
                                             pairValues[2 * i], pairValues[2 * i + 1], location.AsString()));
        }
        pairs.emplace_back(static_cast<unsigned int>(pairValues[2 * i]),
                           static_cast<unsigned int>(pairValues[2 * i + 1]));
    }
}
} // namespace

// Shared by the two batch operators, whose descriptors are alike except for the name of the pair
// list. That list is passed as a pointer to a data member, and the descriptor type is deduced from
// it and the adder.
template <typename Descriptor>
void TfLiteParserImpl::ParseBlockShapeOperator(size_t subgraphIndex, size_t operatorIndex,
                                               std::vector<std::pair<unsigned int, unsigned int>> Descriptor::*pairs,
                                               norvi::IConnectableLayer* (norvi::INetwork::*adder)(const Descriptor&,
                                                                                                   const char*),
                                               const char* nameFormat, const CheckLocation& location)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {3}, 1, location);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    Descriptor desc;
    // The helper clears the defaults of both lists and fills them from the constant operands. It
    // needs the input's rank to limit the number of spatial dimensions.
    ReadBlockShapeAndPairs(m_LoadedModel, inputs[1], inputs[2], inputTensorInfo.GetNumDimensions(), desc.m_BlockShape,
                           desc.*pairs, location);
    desc.m_DataLayout = norvi::DataLayout::NHWC;

    const std::string layerName = FormatName(nameFormat, subgraphIndex, operatorIndex);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    // Elements are only moved between batch and space, so the encoding must not change.
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    AddOperatorLayer(subgraphIndex, operatorIndex, adder, desc, layerName, outputTensorInfo);
}

void TfLiteParserImpl::ParseBatchToSpaceND(size_t subgraphIndex, size_t operatorIndex)
{
    // The pairs say how much is cropped from the enlarged spatial dimensions.
    ParseBlockShapeOperator(subgraphIndex, operatorIndex, &norvi::BatchToSpaceNdDescriptor::m_Crops,
                            &norvi::INetwork::AddBatchToSpaceNdLayer, "BatchToSpaceND:{}:{}", CHECK_LOCATION());
}

void TfLiteParserImpl::ParseSpaceToBatchND(size_t subgraphIndex, size_t operatorIndex)
{
    // The pairs say how much padding is added before the spatial dimensions are divided into
    // blocks.
    ParseBlockShapeOperator(subgraphIndex, operatorIndex, &norvi::SpaceToBatchNdDescriptor::m_PadList,
                            &norvi::INetwork::AddSpaceToBatchNdLayer, "SpaceToBatchND:{}:{}", CHECK_LOCATION());
}

// Moves groups of channels into blocks of height and width; the block size is the only option
// needed.
void TfLiteParserImpl::ParseDepthToSpace(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, CHECK_LOCATION());

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::DepthToSpaceOptionsT>(*operatorPtr, CHECK_LOCATION());
    const int32_t blockSize = options->block_size;
    // A block of 1 would change nothing and smaller values have no meaning, so the lowest accepted
    // size is 2. Testing the signed value first also makes the conversion below well defined.
    if (blockSize < 2)
    {
        throw ParseException(fmt::format("Operation has invalid block size: {} Block size should be >= 2 {}", blockSize,
                                         CHECK_LOCATION().AsString()));
    }

    norvi::DepthToSpaceDescriptor desc;
    desc.m_BlockSize = static_cast<unsigned int>(blockSize);
    desc.m_DataLayout = norvi::DataLayout::NHWC;

    const std::string layerName = FormatName("DepthToSpace:{}:{}", subgraphIndex, operatorIndex);
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddDepthToSpaceLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

// ---------------------------------------------------------------------------------------------------------------
// Reshape, squeeze, expand-dims.

norvi::TensorInfo TfLiteParserImpl::OutputShapeOfReshape(const norvi::TensorInfo& inputTensorInfo,
                                                         const std::vector<int32_t>& targetDimsIn)
{
    // Copies the target as unsigned values. A -1 temporarily becomes the largest unsigned number
    // and is replaced once the missing dimension has been computed.
    std::vector<unsigned int> outputDims(targetDimsIn.begin(), targetDimsIn.end());
    const auto stretchDim = std::find(targetDimsIn.begin(), targetDimsIn.end(), -1);
    const uint64_t inputElements = inputTensorInfo.GetShape().GetNumElements64();

    if (stretchDim != targetDimsIn.end())
    {
        // Two open dimensions have no unique solution: 12 elements could be 3 by 4 as well as 2 by
        // 6.
        if (std::find(std::next(stretchDim), targetDimsIn.end(), -1) != targetDimsIn.end())
        {
            throw ParseException(
                fmt::format("At most one component of shape can be -1 {}", CHECK_LOCATION().AsString()));
        }
    }

    uint64_t targetElements = 1;
    for (int32_t dim : targetDimsIn)
    {
        if (dim == -1)
        {
            // The open entry is left out of the product, which then states how many elements the
            // known dimensions account for.
            continue;
        }
        if (dim < 0)
        {
            throw ParseException(fmt::format("Reshape target entry {} is invalid: entries must be non-negative or -1 {}",
                                             dim, CHECK_LOCATION().AsString()));
        }
        // Checked multiplication, since a wrapped product could accidentally equal the number of
        // input elements.
        if (!norvi::CheckedMul(targetElements, static_cast<uint64_t>(dim), targetElements))
        {
            throw ParseException(fmt::format("Reshape target shape has more elements than fit 64 bits {}",
                                             CHECK_LOCATION().AsString()));
        }
    }

    if (stretchDim != targetDimsIn.end())
    {
        // The test for 0 keeps the remainder from dividing by zero. Example: 24 input elements and
        // the target {2, -1, 4} give 2 * 4 = 8 and 24 / 8 = 3, so the result is {2, 3, 4}.
        if (targetElements == 0 || inputElements % targetElements != 0)
        {
            throw ParseException(fmt::format("Reshape cannot infer the -1 entry: {} input elements are not a multiple of "
                                             "{} {}",
                                             inputElements, targetElements, CHECK_LOCATION().AsString()));
        }
        const uint64_t stretched = inputElements / targetElements;
        if (stretched > std::numeric_limits<unsigned int>::max())
        {
            throw ParseException(fmt::format("Reshape -1 entry {} does not fit 32 bits {}", stretched,
                                             CHECK_LOCATION().AsString()));
        }
        outputDims[static_cast<size_t>(std::distance(targetDimsIn.begin(), stretchDim))] =
            static_cast<unsigned int>(stretched);
        // Brings the product up to date, so that the comparison below holds for targets with and
        // without an open entry.
        targetElements *= stretched;
    }

    // A reshape must keep the number of elements; this is where a fully specified target that does
    // not fit is refused.
    if (targetElements != inputElements)
    {
        throw ParseException(fmt::format("Reshape target shape has {} elements but the input has {} {}", targetElements,
                                         inputElements, CHECK_LOCATION().AsString()));
    }
    if (outputDims.size() > norvi::MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Reshape target shape has {} dimensions; at most {} are supported {}",
                                         outputDims.size(), norvi::MaxTensorDimensions, CHECK_LOCATION().AsString()));
    }

    // Copies the input's description, so type and quantization carry over and only the shape is
    // replaced.
    norvi::TensorInfo reshapeInfo = inputTensorInfo;
    reshapeInfo.SetShape(norvi::TensorShape(static_cast<unsigned int>(outputDims.size()), outputDims.data()));
    return reshapeInfo;
}

void TfLiteParserImpl::ParseReshape(size_t subgraphIndex, size_t operatorIndex)
{
    // Looks for the target shape in three places in turn: the options, a constant second operand
    // and finally a guess from the input's own shape. The first one that applies is used.
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    if (inputs.empty())
    {
        throw ParseException(fmt::format("Reshape has no input {}", CHECK_LOCATION().AsString()));
    }

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    // Options of another kind or none at all are acceptable here, because the shape can also come
    // from the second operand.
    const auto* options = GetOptionalOptions<tflite::ReshapeOptionsT>(*operatorPtr);
    const std::string layerName = FormatName("Reshape:{}:{}", subgraphIndex, operatorIndex);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo actualOutputTensorInfo = ToTensorInfo(outputs[0]);
    CheckMatchingQuantization(inputTensorInfo, actualOutputTensorInfo, layerName, "Input 0", "Output 0");

    std::vector<int32_t> targetShape;
    bool targetShapeFound = false;
    // An empty list in the options counts as not given, so the second operand is consulted.
    if (options != nullptr && !options->new_shape.empty())
    {
        targetShape = options->new_shape;
        targetShapeFound = true;
    }
    else if (inputs.size() > 1)
    {
        if (inputs[1]->is_variable)
        {
            throw ParseException(std::string("Target shapes defined in non-const input tensors is not supported") +
                                 ": " + CHECK_LOCATION().AsString());
        }
        // These checks run on the raw tensor, before it is known whether the operand has data, so
        // they apply to constant and run-time shapes alike.
        if (inputs[1]->shape.size() != 1)
        {
            throw ParseException(std::string("Target 'shape' input is not a 1D tensor") + ": " +
                                 CHECK_LOCATION().AsString());
        }
        if (inputs[1]->type != tflite::TensorType::INT32)
        {
            throw ParseException(std::string("Target 'shape' input is not an int32 type") + ": " +
                                 CHECK_LOCATION().AsString());
        }

        if (HasData(m_LoadedModel, inputs[1]))
        {
            norvi::TensorInfo shapeInfo = ToTensorInfo(inputs[1]);
            targetShape = ReadConstInt32Values(m_LoadedModel, inputs[1], shapeInfo, CHECK_LOCATION());
            targetShapeFound = true;
        }
        else
        {
            // A shape computed at run time: only (batch, -1) and (-1) can be inferred here.
            try
            {
                // The length of the shape operand is the rank of the result, and that is known
                // even when its values are not.
                const unsigned int numInputElements = ToTensorInfo(inputs[1]).GetShape()[0];
                if (numInputElements > 2)
                {
                    throw ParseException(fmt::format("Invalid input shape '{}' in Reshape layer '{}' {}. When inferring "
                                                     "during runtime, the parser only supports shape (batch, -1) or "
                                                     "(-1) for target shape input.",
                                                     numInputElements, layerName, CHECK_LOCATION().AsString()));
                }
                const uint64_t elements = inputTensorInfo.GetShape().GetNumElements64();
                // The count is about to be stored as a signed 32-bit value, like the entries read
                // from a file.
                if (elements > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                {
                    throw ParseException(fmt::format("Reshape input of {} elements is too large {}", elements,
                                                     CHECK_LOCATION().AsString()));
                }
                const int32_t numElements = static_cast<int32_t>(elements);
                if (numInputElements == 1)
                {
                    // One entry can only mean that everything goes into a single dimension.
                    targetShape.push_back(numElements);
                }
                else if (numInputElements == 2)
                {
                    const int32_t batch = static_cast<int32_t>(inputTensorInfo.GetShape()[0]);
                    // The batch is used as a divisor in the next step.
                    if (batch == 0)
                    {
                        throw ParseException(fmt::format("Reshape input has a batch of 0 {}",
                                                         CHECK_LOCATION().AsString()));
                    }
                    // Assumes that the first dimension is the batch and stays: an input of [2,3,4]
                    // has 24 elements and gives {2, 12}.
                    targetShape = {batch, numElements / batch};
                }
                targetShapeFound = true;
            }
            catch (const std::exception& exc)
            {
                // Catches the exceptions thrown in this block as well and wraps their text, so the
                // message explains that a shape had to be guessed.
                throw ParseException(std::string("Failed attempt to infer during runtime the target shape input for "
                                                 "Reshape operation. Reshape operator target shape input buffer data "
                                                 "is null. ") +
                                     exc.what() + ": " + CHECK_LOCATION().AsString());
            }
        }
    }
    // Reached without a shape when there are no usable options and no second operand.
    if (!targetShapeFound)
    {
        throw ParseException(std::string("Target shape not defined in reshape parameters or input tensor. At least "
                                         "one method required") +
                             ": " + CHECK_LOCATION().AsString());
    }

    norvi::TensorInfo reshapeOutputTensorInfo = OutputShapeOfReshape(inputTensorInfo, targetShape);

    // With a second operand the result is compared with the output shape in the file, which guards
    // against a wrong guess. A shape taken from the options of an operator with one operand is not
    // compared.
    if (inputs.size() > 1)
    {
        const std::vector<int32_t>& modelShape = outputs[0]->shape;
        const norvi::TensorShape& computed = reshapeOutputTensorInfo.GetShape();
        bool matches = modelShape.size() == computed.GetNumDimensions();
        for (unsigned int i = 0; matches && i < computed.GetNumDimensions(); ++i)
        {
            // The sign is tested before the cast, so a -1 in the file's shape counts as different
            // and is not converted into a large number.
            matches = modelShape[i] >= 0 && static_cast<unsigned int>(modelShape[i]) == computed[i];
        }
        if (!matches)
        {
            std::stringstream ss;
            ss << "New shape defined in reshape parameters " << ShapeText(computed) << " does not equal output shape "
               << ShapeText(actualOutputTensorInfo.GetShape()) << ": " << CHECK_LOCATION().AsString();
            throw ParseException(ss.str());
        }
    }

    norvi::ReshapeDescriptor reshapeDesc;
    reshapeDesc.m_TargetShape = reshapeOutputTensorInfo.GetShape();
    // The computed description is used for the output slot and not the one from the file.
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddReshapeLayer, reshapeDesc, layerName,
                     reshapeOutputTensorInfo);
}

// Returns the input's description without the dimensions of size 1 that were named. A named
// dimension of another size is kept, not refused. With no names given, the whole list of
// dimensions is considered: [1,5,1] becomes [5].
norvi::TensorInfo TfLiteParserImpl::OutputShapeOfSqueeze(std::vector<uint32_t> squeezeDims,
                                                         const norvi::TensorInfo& inputTensorInfo)
{
    CHECK_VALID_SIZE(squeezeDims.size(), 0, 1, 2, 3, 4);
    // The default list below has four entries, so an input with more dimensions cannot be handled.
    if (inputTensorInfo.GetNumDimensions() > 4)
    {
        std::stringstream ss;
        ss << "Input tensor has unexpected number of dimensions:" << inputTensorInfo.GetNumDimensions()
           << " shape:" << ShapeText(inputTensorInfo.GetShape()) << " " << CHECK_LOCATION().AsString();
        throw ParseException(ss.str());
    }

    static const uint32_t dimensionSequence[] = {0, 1, 2, 3};
    if (squeezeDims.empty())
    {
        // Takes as many entries as the input has dimensions: rank 3 gives {0, 1, 2}.
        squeezeDims.assign(dimensionSequence, dimensionSequence + inputTensorInfo.GetNumDimensions());
    }

    std::vector<uint32_t> outputDims;
    for (unsigned int i = 0; i < inputTensorInfo.GetNumDimensions(); ++i)
    {
        const bool skipSqueeze = std::find(squeezeDims.begin(), squeezeDims.end(), i) == squeezeDims.end();
        const uint32_t currentDimension = inputTensorInfo.GetShape()[i];
        // A dimension stays if it was not named or if its size is not 1. For [1,5,1] with only
        // dimension 0 named the result is [5,1].
        if (skipSqueeze || currentDimension != 1)
        {
            outputDims.push_back(currentDimension);
        }
    }

    norvi::TensorInfo outTensorInfo = inputTensorInfo;
    outTensorInfo.SetShape(norvi::TensorShape(static_cast<unsigned int>(outputDims.size()), outputDims.data()));
    return outTensorInfo;
}

// There is no squeeze layer: the operation is expressed as a reshape to the shape without the
// squeezed dimensions.
void TfLiteParserImpl::ParseSqueeze(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {1}, 1, CHECK_LOCATION());

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::SqueezeOptionsT>(*operatorPtr, CHECK_LOCATION());
    const std::string layerName = FormatName("Squeeze:{}:{}", subgraphIndex, operatorIndex);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    std::vector<uint32_t> squeezeDim;
    for (int32_t dim : options->squeeze_dims)
    {
        // Wraps negative entries against the input's rank, so that OutputShapeOfSqueeze can
        // compare them with plain dimension indices.
        squeezeDim.push_back(CheckedWrappedAxis(dim, inputTensorInfo.GetNumDimensions(), CHECK_LOCATION()));
    }

    norvi::TensorInfo outputTensorInfo = OutputShapeOfSqueeze(squeezeDim, inputTensorInfo);

    norvi::ReshapeDescriptor reshapeDesc;
    reshapeDesc.m_TargetShape = outputTensorInfo.GetShape();
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddReshapeLayer, reshapeDesc, layerName,
                     outputTensorInfo);
}

// Inserts a dimension of size 1, expressed as a reshape. The target shape comes from the file if
// it is complete there and is otherwise derived from the axis.
void TfLiteParserImpl::ParseExpandDims(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    const std::string layerName = FormatName("ExpandDims:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    norvi::ReshapeDescriptor reshapeDesc;
    // With a complete output shape the axis operand is not read, so it does not have to be
    // constant in that case.
    if (outputTensorInfo.GetShape().AreAllDimensionsSpecified())
    {
        reshapeDesc.m_TargetShape = outputTensorInfo.GetShape();
    }
    else
    {
        norvi::TensorInfo axisTensorInfo = ToTensorInfo(inputs[1]);
        // Guards the read of element 0 below.
        if (!HasData(m_LoadedModel, inputs[1]) || axisTensorInfo.GetNumElements() == 0)
        {
            throw ParseException(fmt::format("ExpandDims axis input '{}' must be a constant with one value {}",
                                             inputs[1]->name, CHECK_LOCATION().AsString()));
        }
        const int32_t axis = ReadConstInt32Values(m_LoadedModel, inputs[1], axisTensorInfo, CHECK_LOCATION())[0];
        const int64_t inputDimSize = inputTensorInfo.GetNumDimensions();
        // The result has one dimension more than the input, so there are inputDimSize + 1 places:
        // an input of rank 2 accepts an axis from -3 to 2.
        if (axis < -(inputDimSize + 1) || axis > inputDimSize)
        {
            throw ParseException("axis must be in range [0 - (inputDimSize + 1), inputDimSize] inclusive");
        }
        if (inputDimSize + 1 > norvi::MaxTensorDimensions)
        {
            throw ParseException(fmt::format("ExpandDims output would have {} dimensions; at most {} are supported {}",
                                             inputDimSize + 1, norvi::MaxTensorDimensions,
                                             CHECK_LOCATION().AsString()));
        }
        // Wrapped against the rank of the result: for an input of [2,3] the axis -1 gives position
        // 2 and the target [2,3,1], while axis 0 gives [1,2,3].
        const unsigned int position = ComputeWrappedIndex(axis, static_cast<unsigned int>(inputDimSize + 1));
        std::vector<unsigned int> dims;
        for (unsigned int i = 0, j = 0; i < inputDimSize + 1; ++i)
        {
            // The index j moves on only when an input dimension is taken, so the input's order is
            // kept around the inserted 1.
            dims.push_back(i == position ? 1u : inputTensorInfo.GetShape()[j++]);
        }
        reshapeDesc.m_TargetShape = norvi::TensorShape(static_cast<unsigned int>(dims.size()), dims.data());
    }

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddReshapeLayer, reshapeDesc, layerName,
                     outputTensorInfo);
}

// ---------------------------------------------------------------------------------------------------------------
// Padding.

namespace
{
/// Constant INT32/INT64 paddings of shape [rank, 2], every value non-negative.
std::vector<std::pair<unsigned int, unsigned int>> ReadPaddings(const ModelPtr& model, TensorRawPtr paddingsTensor,
                                                                unsigned int inputRank, const CheckLocation& location)
{
    norvi::TensorInfo paddingsInfo = ToTensorInfo(paddingsTensor);
    // The amounts go into the descriptor, so they have to be known while parsing.
    if (!HasData(model, paddingsTensor))
    {
        throw ParseException(fmt::format("Paddings input '{}' must be constant {}", paddingsTensor->name,
                                         location.AsString()));
    }
    // Requires one row per input dimension and two columns, before and after. The rank is tested
    // first, as the two reads after it need both dimensions.
    if (paddingsInfo.GetNumDimensions() != 2 || paddingsInfo.GetShape()[0] != inputRank ||
        paddingsInfo.GetShape()[1] != 2)
    {
        throw ParseException(fmt::format("Paddings input '{}' has shape {}; it must be [{},2] for the input's {} "
                                         "dimensions {}",
                                         paddingsTensor->name, ShapeText(paddingsInfo.GetShape()), inputRank,
                                         inputRank, location.AsString()));
    }
    const std::vector<int32_t> values = ReadConstInt32Values(model, paddingsTensor, paddingsInfo, location);
    std::vector<std::pair<unsigned int, unsigned int>> padList;
    // Goes through the flat list in steps of two, so i / 2 is the dimension named in the message.
    // For rank 2 the values {0, 0, 1, 2} become the pairs (0, 0) and (1, 2).
    for (size_t i = 0; i + 1 < values.size(); i += 2)
    {
        if (values[i] < 0 || values[i + 1] < 0)
        {
            throw ParseException(fmt::format("Paddings must be non-negative, received {} and {} for dimension {} {}",
                                             values[i], values[i + 1], i / 2, location.AsString()));
        }
        padList.emplace_back(static_cast<unsigned int>(values[i]), static_cast<unsigned int>(values[i + 1]));
    }
    return padList;
}
} // namespace

// Handles PAD and PADV2. They differ in a third operand that holds the value to pad with.
void TfLiteParserImpl::ParsePad(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    // The table maps both codes to this handler, so the code is looked up again to tell them
    // apart. Its index has been checked by CreateNetworkFromModel before the call.
    const tflite::BuiltinOperator opcode = m_LoadedModel->operator_codes[operatorPtr->opcode_index]->builtin_code;

    norvi::PadDescriptor desc;
    if (opcode == tflite::BuiltinOperator::PAD)
    {
        CHECK_VALID_SIZE(inputs.size(), 2);
    }
    else
    {
        // The third operand is the padding value and is required for PADV2.
        CHECK_VALID_SIZE(inputs.size(), 3);
    }

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    desc.m_PadList = ReadPaddings(m_LoadedModel, inputs[1], inputTensorInfo.GetNumDimensions(), CHECK_LOCATION());

    // The pad value is a real number; the kernel encodes it in the output's type. PAD pads with 0.
    desc.m_PadValue = 0.0f;
    if (opcode == tflite::BuiltinOperator::PADV2)
    {
        norvi::TensorInfo padValueInfo = ToTensorInfo(inputs[2]);
        // There is one value for the whole padding, so a tensor with another number of elements is
        // refused.
        if (padValueInfo.GetNumElements() != 1)
        {
            throw ParseException(std::string("Multiple padding values are not supported in PADV2") + ": " +
                                 CHECK_LOCATION().AsString());
        }
        BufferRawPtr padValueBuffer = GetBuffer(m_LoadedModel, inputs[2]->buffer);
        if (padValueBuffer->data.empty())
        {
            throw ParseException(fmt::format("PADV2 padding value '{}' must be constant {}", inputs[2]->name,
                                             CHECK_LOCATION().AsString()));
        }
        // Comes before the reads below, which take 4 bytes or 1 byte depending on the type.
        CHECK_BUFFER_SIZE(padValueBuffer, padValueInfo, inputs[2]->buffer);
        const uint8_t* data = padValueBuffer->data.data();
        switch (padValueInfo.GetDataType())
        {
            case norvi::DataType::Float32:
                std::memcpy(&desc.m_PadValue, data, sizeof(float));
                break;
            // Quantized values are converted back to real numbers with the operand's own scale and
            // offset, which need not be those of the output.
            case norvi::DataType::QAsymmU8:
                desc.m_PadValue = norvi::Dequantize<uint8_t>(data[0], padValueInfo.GetQuantizationScale(),
                                                             padValueInfo.GetQuantizationOffset());
                break;
            case norvi::DataType::QAsymmS8:
            case norvi::DataType::QSymmS8:
                desc.m_PadValue = norvi::Dequantize<int8_t>(static_cast<int8_t>(data[0]),
                                                            padValueInfo.GetQuantizationScale(),
                                                            padValueInfo.GetQuantizationOffset());
                break;
            // A padding value of another type, an integer for instance, is refused and not
            // reinterpreted.
            default:
                throw ParseException(std::string("Unsupported DataType") + ": " + CHECK_LOCATION().AsString());
        }
    }

    const std::string layerName = opcode == tflite::BuiltinOperator::PAD
                                      ? FormatName("Pad:{}:{}", subgraphIndex, operatorIndex)
                                      : FormatName("PadV2:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddPadLayer, desc, layerName, outputTensorInfo);
}

// Fills the border with mirrored input instead of a constant, so the amounts are limited by the
// size of the input.
void TfLiteParserImpl::ParseMirrorPad(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {2}, 1, CHECK_LOCATION());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::PadDescriptor desc;
    desc.m_PadList = ReadPaddings(m_LoadedModel, inputs[1], inputTensorInfo.GetNumDimensions(), CHECK_LOCATION());

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::MirrorPadOptionsT>(*operatorPtr, CHECK_LOCATION());
    // The mode decides whether the edge element is repeated, and with it the limit applied below.
    if (options->mode == tflite::MirrorPadMode::REFLECT)
    {
        desc.m_PaddingMode = norvi::PaddingMode::Reflect;
    }
    else if (options->mode == tflite::MirrorPadMode::SYMMETRIC)
    {
        desc.m_PaddingMode = norvi::PaddingMode::Symmetric;
    }
    else
    {
        throw ParseException(std::string("PaddingMode must be either REFLECT or SYMMETRIC") + ": " +
                             CHECK_LOCATION().AsString());
    }

    // Reflect mirrors without the edge element, so at most d - 1 fit; symmetric at most d.
    for (unsigned int i = 0; i < desc.m_PadList.size(); ++i)
    {
        // Signed, so that dimSize - 1 for a dimension of 0 is -1 and not a huge limit. For a
        // dimension of 4, Reflect allows 3 and Symmetric 4.
        const int64_t dimSize = inputTensorInfo.GetShape()[i];
        const int64_t limit = desc.m_PaddingMode == norvi::PaddingMode::Reflect ? dimSize - 1 : dimSize;
        // Front and back are limited separately, since each side mirrors the input on its own.
        if (desc.m_PadList[i].first > limit || desc.m_PadList[i].second > limit)
        {
            throw ParseException(std::string("Padding values must be less (Reflect) or equal (Symmetric) to the "
                                             "dimension size.") +
                                 ": " + CHECK_LOCATION().AsString());
        }
    }

    const std::string layerName = FormatName("MirrorPad:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddPadLayer, desc, layerName, outputTensorInfo);
}

// ---------------------------------------------------------------------------------------------------------------
// Slicing.

void TfLiteParserImpl::ParseSlice(size_t subgraphIndex, size_t operatorIndex)
{
    // Operands are the data, the begin positions and the sizes; the latter two have to be constant
    // because they go into the descriptor.
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {3}, 1, CHECK_LOCATION());

    norvi::TensorInfo beginTensorInfo = ToTensorInfo(inputs[1]);
    const std::vector<int32_t> begin = ReadConstInt32Values(m_LoadedModel, inputs[1], beginTensorInfo, CHECK_LOCATION());
    norvi::TensorInfo sizeTensorInfo = ToTensorInfo(inputs[2]);
    const std::vector<int32_t> signedSize =
        ReadConstInt32Values(m_LoadedModel, inputs[2], sizeTensorInfo, CHECK_LOCATION());

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    // The loop reads begin, size and dimension with one index, so the three lengths have to agree.
    if (begin.size() != inputTensorInfo.GetNumDimensions() || signedSize.size() != inputTensorInfo.GetNumDimensions())
    {
        throw ParseException(fmt::format("Slice begin ({} values) and size ({} values) must have one value per input "
                                         "dimension ({}) {}",
                                         begin.size(), signedSize.size(), inputTensorInfo.GetNumDimensions(),
                                         CHECK_LOCATION().AsString()));
    }

    std::vector<unsigned int> beginValues;
    std::vector<unsigned int> sizeValues;
    for (unsigned int i = 0; i < signedSize.size(); ++i)
    {
        // Held in 64 bits, so the comparisons and the difference below are signed and exact.
        const int64_t dim = inputTensorInfo.GetShape()[i];
        // A begin equal to the dimension is allowed; it leaves no room, so the size can then be 0
        // or -1 only.
        if (begin[i] < 0 || begin[i] > dim)
        {
            throw ParseException(fmt::format("Invalid value for begin {}: it must be in range [0, {}] {}", begin[i],
                                             dim, CHECK_LOCATION().AsString()));
        }
        const int64_t room = dim - begin[i];
        const int32_t size = signedSize[i];
        // The size -1 means everything up to the end. For a dimension of 5 and begin 2 there is
        // room for 3, so -1 becomes 3 and a size of 4 is refused.
        if (size < -1 || size > room)
        {
            throw ParseException(fmt::format("Invalid value for size {} size must be in range [-1, inputDimSize - "
                                             "begin] [-1, {}] inclusive {}",
                                             size, room, CHECK_LOCATION().AsString()));
        }
        beginValues.push_back(static_cast<unsigned int>(begin[i]));
        sizeValues.push_back(size == -1 ? static_cast<unsigned int>(room) : static_cast<unsigned int>(size));
    }

    norvi::SliceDescriptor desc(beginValues, sizeValues);
    const std::string layerName = FormatName("Slice:{}:{}", subgraphIndex, operatorIndex);
    norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[0], true);
    // Slicing copies values unchanged, so a quantized input and output must share one encoding.
    CheckMatchingQuantization(inputTensorInfo, outputTensorInfo, layerName, "Input 0", "Output 0");

    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddSliceLayer, desc, layerName, outputTensorInfo);
}

// Passes begin, end, stride and the five masks on to the descriptor without resolving them. A mask
// bit i refers to entry i of the lists.
void TfLiteParserImpl::ParseStridedSlice(size_t subgraphIndex, size_t operatorIndex)
{
    auto [inputs, outputs] = GetCheckedTensors(subgraphIndex, operatorIndex, {4}, 1, CHECK_LOCATION());

    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::StridedSliceOptionsT>(*operatorPtr, CHECK_LOCATION());

    norvi::StridedSliceDescriptor desc;
    desc.m_BeginMask = options->begin_mask;
    desc.m_EllipsisMask = options->ellipsis_mask;
    desc.m_EndMask = options->end_mask;
    desc.m_NewAxisMask = options->new_axis_mask;
    desc.m_ShrinkAxisMask = options->shrink_axis_mask;
    desc.m_DataLayout = norvi::DataLayout::NHWC;

    norvi::TensorInfo beginTensorInfo = ToTensorInfo(inputs[1]);
    // Begin, end and stride have to be constant INT32 or INT64 operands. Negative values are kept,
    // since they count from the end of a dimension or, for a stride, run backwards.
    desc.m_Begin = ReadConstInt32Values(m_LoadedModel, inputs[1], beginTensorInfo, CHECK_LOCATION());
    norvi::TensorInfo endTensorInfo = ToTensorInfo(inputs[2]);
    desc.m_End = ReadConstInt32Values(m_LoadedModel, inputs[2], endTensorInfo, CHECK_LOCATION());
    norvi::TensorInfo strideTensorInfo = ToTensorInfo(inputs[3]);
    desc.m_Stride = ReadConstInt32Values(m_LoadedModel, inputs[3], strideTensorInfo, CHECK_LOCATION());

    // Without ellipsis or new axes there is one begin, end and stride per input dimension.
    const norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    const bool sizesAgree = desc.m_Begin.size() == desc.m_End.size() && desc.m_Begin.size() == desc.m_Stride.size();
    // An ellipsis stands for several dimensions and a new axis for none of the input's, so with
    // either of them the list length need not equal the rank.
    const bool rankAgrees = desc.m_EllipsisMask != 0 || desc.m_NewAxisMask != 0 ||
                            desc.m_Begin.size() == inputTensorInfo.GetNumDimensions();
    if (!sizesAgree || !rankAgrees)
    {
        throw ParseException(fmt::format("StridedSlice begin, end and strides ({}, {} and {} values) must have one "
                                         "value per input dimension ({}) {}",
                                         desc.m_Begin.size(), desc.m_End.size(), desc.m_Stride.size(),
                                         inputTensorInfo.GetNumDimensions(), CHECK_LOCATION().AsString()));
    }

    const std::string layerName = FormatName("StridedSlice:{}:{}", subgraphIndex, operatorIndex);
    AddOperatorLayer(subgraphIndex, operatorIndex, &norvi::INetwork::AddStridedSliceLayer, desc, layerName,
                     ToTensorInfo(outputs[0], true));
}

// ---------------------------------------------------------------------------------------------------------------
// Split, split-v, unpack.

namespace
{
/// The first value of a constant axis operand, checked against the data's rank.
int32_t ReadSplitAxis(const ModelPtr& model, TensorRawPtr axisTensor, unsigned int inputRank,
                      const CheckLocation& location)
{
    norvi::TensorInfo axisTensorInfo = ToTensorInfo(axisTensor);
    BufferRawPtr axisBufferPtr = TfLiteParserImpl::GetBuffer(model, axisTensor->buffer);
    // Tests that there is at least one complete value, because the read below takes element 0.
    if (axisBufferPtr->data.empty() || axisTensorInfo.GetNumElements() == 0 ||
        axisBufferPtr->data.size() < axisTensorInfo.GetNumBytes())
    {
        throw ParseException(fmt::format("Operation has invalid inputs. Failed to read axis. {}", location.AsString()));
    }
    const int32_t axis = ReadConstInt32Values(model, axisTensor, axisTensorInfo, location)[0];
    const int64_t n = inputRank;
    if (axis < -n || axis >= n)
    {
        throw ParseException(
            fmt::format("Operation has invalid axis: {}. Axis must be in range [-n, n) {}", axis, location.AsString()));
    }
    // Returned as stored, possibly negative; the callers wrap it with ComputeWrappedIndex.
    return axis;
}
} // namespace

// Cuts a tensor into equal parts along one axis. The axis is the first operand and the data the
// second, the other way round than in ParseSplitV.
void TfLiteParserImpl::ParseSplit(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::SplitOptionsT>(*operatorPtr, CHECK_LOCATION());

    const unsigned int numSplits = CHECKED_NON_NEGATIVE(options->num_splits);
    // The number is used as a divisor below.
    if (numSplits == 0)
    {
        throw ParseException("Number to splits must greater than zero.");
    }

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 2);
    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    // There must be exactly one output per part, which the loop over the output slots relies on.
    CHECK_VALID_SIZE(outputs.size(), numSplits);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[1]);
    const unsigned int inputDimSize = inputTensorInfo.GetNumDimensions();
    const int32_t axis = ReadSplitAxis(m_LoadedModel, inputs[0], inputDimSize, CHECK_LOCATION());
    const unsigned int splitDim = ComputeWrappedIndex(axis, inputDimSize);

    if (inputDimSize > norvi::MaxTensorDimensions)
    {
        throw ParseException(fmt::format("The number of dimensions: {} for input tensors of the split op cannot be "
                                         "greater than {} {}",
                                         inputDimSize, norvi::MaxTensorDimensions, CHECK_LOCATION().AsString()));
    }

    std::vector<unsigned int> splitterDimSizes = inputTensorInfo.GetShape().AsVector();
    // Parts must be equal, so the dimension has to divide evenly. A dimension of 6 with 3 splits
    // gives parts of 2 that start at 0, 2 and 4.
    if (splitterDimSizes[splitDim] % numSplits != 0)
    {
        throw ParseException("Number of splits must evenly divide the dimension");
    }
    splitterDimSizes[splitDim] /= numSplits;

    norvi::SplitterDescriptor splitDesc(numSplits, inputDimSize);
    // Describes each part as a view: its full size in all dimensions, and its starting point along
    // the split axis. The other coordinates of the origin are not set here.
    for (unsigned int j = 0; j < numSplits; ++j)
    {
        for (unsigned int dimIdx = 0; dimIdx < inputDimSize; ++dimIdx)
        {
            splitDesc.SetViewSize(j, dimIdx, splitterDimSizes[dimIdx]);
        }
        splitDesc.SetViewOriginCoord(j, splitDim, splitterDimSizes[splitDim] * j);
    }

    const std::string layerName = FormatName("Split:{}:{}", subgraphIndex, operatorIndex);
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddSplitterLayer(splitDesc, layerName.c_str());

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    // Registers the data, which is operand 1. The axis has been read as a constant and gets no
    // slot.
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, {inputTensorIndexes[1]});

    for (unsigned int k = 0; k < layer->GetNumOutputSlots(); ++k)
    {
        layer->GetOutputSlot(k).SetTensorInfo(ToTensorInfo(outputs[k], true));
    }
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, outputTensorIndexes);
}

// Cuts a tensor into parts whose sizes are listed in the second operand; one of the sizes may be
// left open. The operands are the data, the sizes and the axis.
void TfLiteParserImpl::ParseSplitV(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptionalOptions<tflite::SplitVOptionsT>(*operatorPtr);

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 3);

    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    norvi::TensorInfo splitsInfo = ToTensorInfo(inputs[1]);
    const unsigned int inputDimSize = inputTensorInfo.GetNumDimensions();
    if (inputDimSize > norvi::MaxTensorDimensions)
    {
        throw ParseException(fmt::format("The number of dimensions: {} for input tensors of the SplitV op cannot be "
                                         "greater than {} {}",
                                         inputDimSize, norvi::MaxTensorDimensions, CHECK_LOCATION().AsString()));
    }

    const int32_t axis = ReadSplitAxis(m_LoadedModel, inputs[2], inputDimSize, CHECK_LOCATION());
    CHECK_VALID_SIZE(splitsInfo.GetNumDimensions(), 1);

    unsigned int numSplits = 0;
    // The number of parts comes from the options if they are there and otherwise from the length
    // of the size list.
    if (options != nullptr)
    {
        numSplits = CHECKED_NON_NEGATIVE(options->num_splits);
    }
    else
    {
        numSplits = splitsInfo.GetNumElements();
    }
    if (numSplits == 0)
    {
        throw ParseException("SplitV has invalid number of splits");
    }

    std::vector<int32_t> splitsData = ReadConstInt32Values(m_LoadedModel, inputs[1], splitsInfo, CHECK_LOCATION());
    // The two sources for the number have to agree, since the loops below use it to index the
    // sizes.
    if (splitsData.size() != numSplits)
    {
        throw ParseException(fmt::format("SplitV has {} split sizes for {} splits {}", splitsData.size(), numSplits,
                                         CHECK_LOCATION().AsString()));
    }

    const unsigned int splitDim = ComputeWrappedIndex(axis, inputDimSize);
    // Signed 64-bit, like the running sum, so that adding many large sizes does not overflow.
    const int64_t splitDimSize = inputTensorInfo.GetShape()[splitDim];
    unsigned int numInferred = 0;
    unsigned int inferIdx = 0;
    int64_t splitSum = 0;
    for (unsigned int i = 0; i < splitsData.size(); ++i)
    {
        // Any negative size marks the part to be inferred, not only -1. The loop counts such
        // parts, remembers the position of the last one and sums up the rest.
        if (splitsData[i] < 0)
        {
            ++numInferred;
            inferIdx = i;
        }
        else
        {
            splitSum += splitsData[i];
        }
    }
    if (numInferred == 0)
    {
        // With no open part the sizes must cover the dimension exactly.
        if (splitSum != splitDimSize)
        {
            throw ParseException("SplitV split_sizes does not sum to the dimension of value along split_dim.");
        }
    }
    else if (numInferred == 1)
    {
        // The open part gets what is left, so the known sizes must not exceed the dimension; if
        // they fill it, the open part has size 0. For a dimension of 10 the sizes {3, -1, 2} give
        // 10 - 5 = 5.
        if (splitSum > splitDimSize)
        {
            throw ParseException("SplitV split_sizes does not sum to the dimension of value along split_dim.");
        }
        splitsData[inferIdx] = static_cast<int32_t>(splitDimSize - splitSum);
    }
    else
    {
        throw ParseException("Cannot infer split size for more than one split");
    }

    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), numSplits);

    norvi::SplitterDescriptor splitDesc(numSplits, inputDimSize);
    // The running start of the next part. Sizes {3, 5, 2} start at 0, 3 and 8.
    unsigned int accumSplit = 0;
    for (unsigned int j = 0; j < numSplits; ++j)
    {
        const unsigned int splitSize = static_cast<unsigned int>(splitsData[j]);
        for (unsigned int dimIdx = 0; dimIdx < inputDimSize; ++dimIdx)
        {
            // Only the split axis differs between the parts; the other dimensions are those of the
            // input.
            const unsigned int dimSize = dimIdx == splitDim ? splitSize : inputTensorInfo.GetShape()[dimIdx];
            splitDesc.SetViewSize(j, dimIdx, dimSize);
        }
        splitDesc.SetViewOriginCoord(j, splitDim, accumSplit);
        accumSplit += splitSize;
    }

    const std::string layerName = FormatName("SplitV:{}:{}", subgraphIndex, operatorIndex);
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddSplitterLayer(splitDesc, layerName.c_str());

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    // The data is operand 0 here; sizes and axis were read as constants and are not connected.
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, {inputTensorIndexes[0]});

    for (unsigned int k = 0; k < layer->GetNumOutputSlots(); ++k)
    {
        layer->GetOutputSlot(k).SetTensorInfo(ToTensorInfo(outputs[k], true));
    }
    auto outputTensorIndexes = AsUnsignedVector(GetOutputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterOutputSlots(subgraphIndex, operatorIndex, layer, outputTensorIndexes);
}

// Takes a tensor apart along one axis and removes that axis. It is built from a splitter with
// parts of size 1, followed by one reshape per output.
void TfLiteParserImpl::ParseUnpack(size_t subgraphIndex, size_t operatorIndex)
{
    CHECK_MODEL(m_LoadedModel, subgraphIndex, operatorIndex);
    const auto& operatorPtr = m_LoadedModel->subgraphs[subgraphIndex]->operators[operatorIndex];
    const auto* options = GetOptions<tflite::UnpackOptionsT>(*operatorPtr, CHECK_LOCATION());

    const unsigned int unpackAxis = CHECKED_NON_NEGATIVE(options->axis);

    auto inputs = GetInputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(inputs.size(), 1);
    norvi::TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);

    // The axis is used to index the shape below. It is already unsigned at this point, so a test
    // against the upper bound is enough.
    if (unpackAxis >= inputTensorInfo.GetNumDimensions())
    {
        throw ParseException(fmt::format("The unpack axis: {} cannot be greater than or equal to the number of input "
                                         "dimension {} {}",
                                         unpackAxis, inputTensorInfo.GetNumDimensions(), CHECK_LOCATION().AsString()));
    }

    unsigned int unpackNum = CHECKED_NON_NEGATIVE(options->num);
    // A number of 0 in the options, which is also what absent options give, means that the count
    // is taken from the dimension.
    if (unpackNum == 0)
    {
        unpackNum = inputTensorInfo.GetShape()[unpackAxis];
    }
    if (unpackNum == 0)
    {
        throw ParseException("Number to unpack must greater than zero.");
    }

    auto outputs = GetOutputs(m_LoadedModel, subgraphIndex, operatorIndex);
    CHECK_VALID_SIZE(outputs.size(), unpackNum);

    const unsigned int inputDimSize = inputTensorInfo.GetNumDimensions();
    std::vector<unsigned int> unpackDimSizes = inputTensorInfo.GetShape().AsVector();
    // The pieces have size 1 along the axis, so their number has to equal the dimension. Otherwise
    // part of the input would be left out or a view would lie outside it.
    if (unpackNum != unpackDimSizes[unpackAxis])
    {
        throw ParseException("Number to unpack must be the same as length of the dimension to unpack along.");
    }
    unpackDimSizes[unpackAxis] = 1;

    norvi::SplitterDescriptor splitDesc(unpackNum, inputDimSize);
    for (unsigned int j = 0; j < unpackNum; ++j)
    {
        for (unsigned int dimIdx = 0; dimIdx < inputDimSize; ++dimIdx)
        {
            splitDesc.SetViewSize(j, dimIdx, unpackDimSizes[dimIdx]);
        }
        // Piece j starts at index j, because each piece is one element thick along the axis.
        splitDesc.SetViewOriginCoord(j, unpackAxis, j);
    }

    const std::string layerName = FormatName("Unpack:{}:{}", subgraphIndex, operatorIndex);
    norvi::IConnectableLayer* layer = m_TargetNetwork->AddSplitterLayer(splitDesc, layerName.c_str());

    const norvi::TensorShape splitOutShape(inputDimSize, unpackDimSizes.data());
    std::vector<unsigned int> reshapedDims = unpackDimSizes;
    // Removes the axis from the shape of a piece. For an input of [3,4,5] and axis 1 there are 4
    // pieces of [3,1,5], and each output has the shape [3,5].
    reshapedDims.erase(reshapedDims.begin() + unpackAxis);
    const norvi::TensorShape reshapedShape(static_cast<unsigned int>(reshapedDims.size()), reshapedDims.data());

    auto inputTensorIndexes = AsUnsignedVector(GetInputTensorIds(m_LoadedModel, subgraphIndex, operatorIndex));
    RegisterInputSlots(subgraphIndex, operatorIndex, layer, {inputTensorIndexes[0]});

    // Each piece keeps the unpacked axis as 1; a reshape per output drops it.
    for (unsigned int k = 0; k < layer->GetNumOutputSlots(); ++k)
    {
        norvi::TensorInfo outputTensorInfo = ToTensorInfo(outputs[k], true);
        const std::string reshapeLayerName = fmt::format("Reshape_for:{}", layer->GetName());
        norvi::ReshapeDescriptor desc;
        desc.m_TargetShape = reshapedShape;
        norvi::IConnectableLayer* reshapeLayer = m_TargetNetwork->AddReshapeLayer(desc, reshapeLayerName.c_str());

        // The splitter's output keeps the type and quantization of the final tensor and differs
        // from it in shape only.
        layer->GetOutputSlot(k).SetTensorInfo(norvi::TensorInfo(splitOutShape, outputTensorInfo.GetDataType(),
                                                                outputTensorInfo.GetQuantizationScale(),
                                                                outputTensorInfo.GetQuantizationOffset()));
        // The piece with the axis still present has no tensor in the model, so it is connected
        // directly.
        layer->GetOutputSlot(k).Connect(reshapeLayer->GetInputSlot(0));
        reshapeLayer->GetOutputSlot(0).SetTensorInfo(outputTensorInfo);

        // Each output is written by a different reshape layer, so the producers are registered one
        // at a time instead of through RegisterOutputSlots, which expects them on one layer. The
        // output count was checked above, so k stays within the list.
        const uint32_t reshapedOutputId = CHECKED_NON_NEGATIVE(operatorPtr->outputs[k]);
        RegisterProducerOfTensor(subgraphIndex, reshapedOutputId, &(reshapeLayer->GetOutputSlot(0)));
    }
}

} // namespace norviTfLiteParser
