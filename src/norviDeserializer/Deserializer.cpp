//
// The reader of the system's own serialized network format.
//
// The file is untrusted: the flatbuffers verifier proves that every table, vector and string lies inside the
// buffer, and everything it cannot know is checked here before the core sees it: union tags, slot numbers,
// producer references, counts against the layer's slots, element widths and counts of constants, shape ranks
// and products.
//
#include "Deserializer.hpp"

#include <norviUtils/VerificationHelpers.hpp>

#include <norvi/Types.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ios>
#include <iterator>
#include <limits>
#include <sstream>

using namespace norvi;
using norviSerializer::Layer;

namespace norviDeserializer
{

namespace
{

// OutputShapeOfReshape searches the stored target sizes for this value and replaces it by the size
// that keeps the element count. The sizes are unsigned, so a stored -1 shows up as 4294967295.
constexpr uint32_t kInferredDimension = 0xFFFFFFFFu; // -1 as a signed 32-bit number

// Guards each use of the layer list. The graph pointer itself is dereferenced at once, so it has
// to be non-null. The location is the caller's, which makes the message name the method that asked
// and not this helper.
void CheckGraph(const GraphPtr& graph, unsigned int layersIndex, const CheckLocation& location)
{
    if (graph->layers() == nullptr)
    {
        throw ParseException(fmt::format("{0} was called with invalid (null) graph. "
                                         "Possible reason is that the graph is not yet loaded and Unpack(ed). "
                                         "layers:{1} at {2}",
                                         location.m_Function, layersIndex, location.FileLine()));
    }
    // The index is compared with the number of layers. Callers here pass 0, so in practice this
    // refuses a graph whose layer list is present but empty, because 0 >= 0 holds.
    if (layersIndex >= graph->layers()->size())
    {
        throw ParseException(fmt::format("{0} was called with an invalid layers index. layers:{1} at {2}",
                                         location.m_Function, layersIndex, location.FileLine()));
    }
}

// Adds the bound on one layer position to CheckGraph. CheckGraph has to run first, since the
// comparison below dereferences the layer list. A list of 5 layers accepts positions 0 to 4.
void CheckLayers(const GraphPtr& graph, unsigned int layersIndex, unsigned int layerIndex,
                 const CheckLocation& location)
{
    CheckGraph(graph, layersIndex, location);
    if (layerIndex >= graph->layers()->size())
    {
        throw ParseException(fmt::format("{0} was called with an invalid layer index. layers:{1} layer:{2} at {3}",
                                         location.m_Function, layersIndex, layerIndex, location.FileLine()));
    }
}

// Gives the union tag as a plain byte, so that a value outside the Layer enumeration can still be
// compared with the handler table's size. The index is not checked here; callers loop over the
// list or have resolved the position already.
uint8_t LayerTag(const GraphPtr& graph, unsigned int layerIndex)
{
    return static_cast<uint8_t>(graph->layers()->Get(layerIndex)->layer_type());
}

/// Fixed slot counts: the valid-count text is the number itself ("1", "2", "4").
void CheckCount(size_t actual, unsigned int expected, const char* actualExpr, const CheckLocation& location)
{
    const std::string expectedText = std::to_string(expected);
    norviUtils::CheckValidSize({expected}, actual, expectedText.c_str(), actualExpr, location);
}

/// A part of a layer table that the writer always stores; its absence makes the file unreadable.
template <typename T>
const T* Required(const T* part, const char* what, unsigned int layerIndex, const CheckLocation& location)
{
    // The pointer comes back unchanged, so the check can wrap an accessor inside an expression, as
    // GetStoredDescriptor does with one check nested in another. Null ends the build with a
    // message that names the layer position and the part.
    if (part == nullptr)
    {
        throw ParseException(fmt::format("Layer {} has no {}{}", layerIndex, what, location.AsString()));
    }
    return part;
}

// The generated layer_as accessor gives null when the stored tag names another table type, so
// asking for the wrong kind ends in the "no layer table" message and not in a misread table.
template <typename LayerT>
const LayerT* GetLayerTable(const GraphPtr& graph, unsigned int layerIndex, const CheckLocation& location)
{
    return Required(graph->layers()->Get(layerIndex)->template layer_as<LayerT>(), "layer table", layerIndex,
                    location);
}

/// The descriptor table of a layer, which the writer always stores.
template <typename LayerT>
auto GetStoredDescriptor(const GraphPtr& graph, unsigned int layerIndex, const CheckLocation& location)
{
    // Two checks in one expression: the inner call refuses a layer of another kind or without a
    // table, the outer one a table without its descriptor. Handlers can therefore read fields from
    // the result without a null test.
    return Required(GetLayerTable<LayerT>(graph, layerIndex, location)->descriptor(), "descriptor", layerIndex,
                    location);
}

// Copies a stored list into a vector that the core's descriptors can take. A list that is absent
// throws, while a list that is present but empty gives an empty vector, so callers that need
// entries have to test the size.
template <typename T>
std::vector<T> ToVector(const flatbuffers::Vector<T>* list, const char* what, unsigned int layerIndex,
                        const CheckLocation& location)
{
    // Called for its exception alone; the returned pointer is the same list.
    Required(list, what, layerIndex, location);
    return std::vector<T>(list->begin(), list->end());
}

/// A flattened list of (before, after) pairs.
std::vector<std::pair<unsigned int, unsigned int>> ToPairs(const std::vector<uint32_t>& flat)
{
    // The flat list {1, 2, 3, 4} becomes (1, 2), (3, 4). A leftover last value would be dropped
    // silently, which is why the callers refuse lists of odd length first.
    std::vector<std::pair<unsigned int, unsigned int>> pairs;
    pairs.reserve(flat.size() / 2);
    // The condition is written as i + 1 < size because size - 1 would wrap around to a huge
    // unsigned number for an empty list.
    for (size_t i = 0; i + 1 < flat.size(); i += 2)
    {
        pairs.emplace_back(flat[i], flat[i + 1]);
    }
    return pairs;
}

// Text for error messages, such as "[1,224,224,3]". A shape without dimensions reads "[]".
std::string ShapeText(const TensorShape& shape)
{
    std::string text = "[";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        if (i > 0)
        {
            text += ",";
        }
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Joins the values with commas and leaves out the brackets, which the callers' message formats
// supply. The values are printed unsigned, so a reshape target of -1 appears as 4294967295.
std::string ListText(const std::vector<uint32_t>& values)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
    {
        text += (i > 0 ? "," : "") + std::to_string(values[i]);
    }
    return text;
}

/// Entry k is the destination of source dimension k; every entry below the count and none repeated.
PermutationVector ToPermutation(const flatbuffers::Vector<uint32_t>* stored, unsigned int layerIndex,
                                const CheckLocation& location)
{
    // Proves that the list is a permutation by two tests per entry: below the count, and not seen
    // before. With n entries that are all below n and all different, each position occurs exactly
    // once. {0, 2, 3, 1} passes, {0, 2, 2, 1} fails at its second 2, and {0, 1, 4, 2} fails
    // because 4 is not below 4. An empty list passes.
    const std::vector<uint32_t> mapping = ToVector(stored, "permutation", layerIndex, location);
    std::array<bool, MaxTensorDimensions> seen{};
    // The length limit comes first because the array of flags has MaxTensorDimensions entries. An
    // overlong list makes valid false and the loop never starts.
    bool valid = mapping.size() <= MaxTensorDimensions;
    for (size_t i = 0; valid && i < mapping.size(); ++i)
    {
        // The range test has to stand before the lookup: it keeps mapping[i] below the list's
        // length, which is itself at most the size of seen.
        valid = mapping[i] < mapping.size() && !seen[mapping[i]];
        if (valid)
        {
            seen[mapping[i]] = true;
        }
    }
    if (!valid)
    {
        throw ParseException(fmt::format("Layer {}: [{}] is not a permutation of at most {} dimensions{}", layerIndex,
                                         ListText(mapping), MaxTensorDimensions, location.AsString()));
    }
    return PermutationVector(mapping.data(), static_cast<unsigned int>(mapping.size()));
}

/// The views of a splitter or concatenation: one entry per view, each with one number per dimension.
void CheckViewList(const flatbuffers::Vector<flatbuffers::Offset<norviSerializer::UintVector>>* views,
                   const char* what, uint32_t numViews, uint32_t numDimensions, unsigned int layerIndex,
                   const CheckLocation& location)
{
    // Both the number of views and the number of coordinates per view must match the descriptor
    // exactly. ParseSplitter and ParseConcat rely on this afterwards, when they index views and
    // coordinates by the descriptor's counts without testing again.
    Required(views, what, layerIndex, location);
    if (views->size() != numViews)
    {
        throw ParseException(fmt::format("Layer {}: {} holds {} views, the descriptor {}{}", layerIndex, what,
                                         views->size(), numViews, location.AsString()));
    }
    for (uint32_t i = 0; i < numViews; ++i)
    {
        const auto* data = views->Get(i)->data();
        // A view without a coordinate list is treated like one of the wrong length, and the
        // message reports it as holding 0 coordinates.
        if (data == nullptr || data->size() != numDimensions)
        {
            throw ParseException(fmt::format("Layer {}: view {} of {} holds {} coordinates, the descriptor {}{}",
                                             layerIndex, i, what, data ? data->size() : 0, numDimensions,
                                             location.AsString()));
        }
    }
}

// Run before the view lists are compared and before a descriptor is constructed from the count, so
// a huge stored number of dimensions does not size anything when there are views.
void CheckViewDimensions(uint32_t numDimensions, unsigned int layerIndex, const CheckLocation& location)
{
    if (numDimensions > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Layer {}: views of {} dimensions; at most {} are supported{}", layerIndex,
                                         numDimensions, MaxTensorDimensions, location.AsString()));
    }
}

// Called before code that indexes the stored slots or descriptions by the core layer's slot
// number: in FinishLayer ahead of SetOutputInfos, and in RegisterOutputSlots ahead of its loop.
// Equality is needed in both directions, since a surplus stored slot would have no core slot to
// stand for.
void CheckOutputSlotCount(size_t stored, unsigned int expected, unsigned int layerIndex,
                          const CheckLocation& location)
{
    if (stored != expected)
    {
        throw ParseException(fmt::format("The number of outputslots ({0}) does not match the number expected ({1})"
                                         " for layer index: {2} {3}",
                                         stored, expected, layerIndex, location.AsString()));
    }
}

/// Stored values 2 and 5 are older names of 6 and 7.
constexpr std::array<DataType, 11> kDataTypes = {
    DataType::Float16,  DataType::Float32,  DataType::QAsymmU8, DataType::Signed32,
    DataType::Boolean,  DataType::QSymmS16, DataType::QAsymmU8, DataType::QSymmS16,
    DataType::QAsymmS8, DataType::QSymmS8,  DataType::Signed64,
};

// Compares counts of elements, not bytes, in 64 bits. A tensor of shape [2,3] needs exactly 6
// stored elements; 5 or 7 are refused, so a kernel cannot run past the data and no stored value is
// ignored.
void CheckConstTensorSize(uint64_t constTensorSize, uint64_t tensorSize, const CheckLocation& location)
{
    if (constTensorSize != tensorSize)
    {
        throw ParseException(fmt::format("{0} wrong number of components supplied to tensor. at:{1}",
                                         location.m_Function, location.FileLine()));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Enumerations

DataLayout ToDataLayout(norviSerializer::DataLayout dataLayout)
{
    // A value that the schema does not know falls into the default and is read as NCHW instead of
    // failing.
    switch (dataLayout)
    {
        case norviSerializer::DataLayout::NHWC: return DataLayout::NHWC;
        case norviSerializer::DataLayout::NDHWC: return DataLayout::NDHWC;
        case norviSerializer::DataLayout::NCDHW: return DataLayout::NCDHW;
        case norviSerializer::DataLayout::NCHW:
        default: return DataLayout::NCHW;
    }
}

ActivationFunction ToActivationFunction(norviSerializer::ActivationFunction function)
{
    // The numbering is the core's; 5 is SoftReLu, which the writer stores as 5.
    const auto value = static_cast<int8_t>(function);
    // The stored number is signed, so both ends need a test before the cast. A number outside the
    // core's range becomes Sigmoid and the layer is still built. If the core enumeration grows
    // past HardSwish, this upper bound has to move with it.
    if (value < 0 || value > static_cast<int8_t>(ActivationFunction::HardSwish))
    {
        return ActivationFunction::Sigmoid;
    }
    return static_cast<ActivationFunction>(value);
}

// A two-way choice: whatever is not Max is read as Min, including a number outside the
// enumeration.
ArgMinMaxFunction ToArgMinMaxFunction(norviSerializer::ArgMinMaxFunction function)
{
    return function == norviSerializer::ArgMinMaxFunction::Max ? ArgMinMaxFunction::Max : ArgMinMaxFunction::Min;
}

// Maps by name and not by number, so the stored and the core numbering may differ. An unknown
// value is read as NotEqual.
ComparisonOperation ToComparisonOperation(norviSerializer::ComparisonOperation operation)
{
    switch (operation)
    {
        case norviSerializer::ComparisonOperation::Equal: return ComparisonOperation::Equal;
        case norviSerializer::ComparisonOperation::Greater: return ComparisonOperation::Greater;
        case norviSerializer::ComparisonOperation::GreaterOrEqual: return ComparisonOperation::GreaterOrEqual;
        case norviSerializer::ComparisonOperation::Less: return ComparisonOperation::Less;
        case norviSerializer::ComparisonOperation::LessOrEqual: return ComparisonOperation::LessOrEqual;
        case norviSerializer::ComparisonOperation::NotEqual:
        default: return ComparisonOperation::NotEqual;
    }
}

// An unknown value is read as Sum and does not stop the build.
ReduceOperation ToReduceOperation(norviSerializer::ReduceOperation operation)
{
    switch (operation)
    {
        case norviSerializer::ReduceOperation::Max: return ReduceOperation::Max;
        case norviSerializer::ReduceOperation::Mean: return ReduceOperation::Mean;
        case norviSerializer::ReduceOperation::Min: return ReduceOperation::Min;
        case norviSerializer::ReduceOperation::Prod: return ReduceOperation::Prod;
        case norviSerializer::ReduceOperation::Sum:
        default: return ReduceOperation::Sum;
    }
}

// Unlike the comparison and reduce conversions, an unknown operation is refused here. The
// exception is an InvalidArgumentException, so a caller that catches ParseException alone will not
// see it as one unless the types are related.
LogicalBinaryOperation ToLogicalBinaryOperation(norviSerializer::LogicalBinaryOperation operation)
{
    switch (operation)
    {
        case norviSerializer::LogicalBinaryOperation::LogicalAnd: return LogicalBinaryOperation::LogicalAnd;
        case norviSerializer::LogicalBinaryOperation::LogicalOr: return LogicalBinaryOperation::LogicalOr;
        default: throw InvalidArgumentException("Logical Binary operation unknown");
    }
}

// Unknown operations throw InvalidArgumentException, as for the logical binary ones. An operation
// added to the schema needs its own case here before files that use it can be loaded.
UnaryOperation ToUnaryOperation(norviSerializer::UnaryOperation operation)
{
    switch (operation)
    {
        case norviSerializer::UnaryOperation::Abs: return UnaryOperation::Abs;
        case norviSerializer::UnaryOperation::Rsqrt: return UnaryOperation::Rsqrt;
        case norviSerializer::UnaryOperation::Sqrt: return UnaryOperation::Sqrt;
        case norviSerializer::UnaryOperation::Exp: return UnaryOperation::Exp;
        case norviSerializer::UnaryOperation::Neg: return UnaryOperation::Neg;
        case norviSerializer::UnaryOperation::LogicalNot: return UnaryOperation::LogicalNot;
        case norviSerializer::UnaryOperation::Log: return UnaryOperation::Log;
        case norviSerializer::UnaryOperation::Sin: return UnaryOperation::Sin;
        default: throw InvalidArgumentException("Unary operation unknown");
    }
}

// Everything other than Reflect and Symmetric is read as Constant, the mode in which the stored
// pad value matters.
PaddingMode ToPaddingMode(norviSerializer::PaddingMode paddingMode)
{
    switch (paddingMode)
    {
        case norviSerializer::PaddingMode::Reflect: return PaddingMode::Reflect;
        case norviSerializer::PaddingMode::Symmetric: return PaddingMode::Symmetric;
        default: return PaddingMode::Constant;
    }
}

// Whatever is not Bilinear is read as NearestNeighbor.
ResizeMethod ToResizeMethod(norviSerializer::ResizeMethod method)
{
    return method == norviSerializer::ResizeMethod::Bilinear ? ResizeMethod::Bilinear : ResizeMethod::NearestNeighbor;
}

// ---------------------------------------------------------------------------------------------------------------
// Tensors

TensorInfo ToTensorInfo(TensorRawPtr tensorPtr)
{
    // Reached when a slot or a constant carries no tensor description. GetInputs and GetOutputs
    // pass such null entries on, so this is where they are caught.
    if (tensorPtr == nullptr)
    {
        const CheckLocation location = CHECK_LOCATION();
        throw ParseException(fmt::format("{0} was called with a null tensor pointer. at {1}", location.m_Function,
                                         location.FileLine()));
    }

    // Read as a signed byte, so negative numbers have to be refused along with those past the
    // table. The table has 11 entries: 0 to 10 are accepted, 11 is not.
    const int8_t storedType = static_cast<int8_t>(tensorPtr->dataType());
    if (storedType < 0 || storedType >= static_cast<int8_t>(kDataTypes.size()))
    {
        // The cast goes through a signed 32-bit number first, so a stored -1 is printed as
        // 4294967295.
        throw ParseException(fmt::format("Unsupported data type {0} = {1}. {2}",
                                         static_cast<uint32_t>(static_cast<int32_t>(storedType)), "",
                                         CHECK_LOCATION().AsString()));
    }
    const DataType type = kDataTypes[static_cast<size_t>(storedType)];
    const float quantizationScale = tensorPtr->quantizationScale();
    const int32_t quantizationOffset = tensorPtr->quantizationOffset();

    const auto dimensionality = static_cast<Dimensionality>(tensorPtr->dimensionality());
    // These two kinds return before the dimension list is looked at, so a missing list is no error
    // for them. Their per-axis scales are not read either; they get the single scale and offset.
    // Every other stored value continues below and needs a list.
    if (dimensionality == Dimensionality::Scalar || dimensionality == Dimensionality::NotSpecified)
    {
        return TensorInfo(TensorShape(dimensionality), type, quantizationScale, quantizationOffset);
    }

    const auto* dimensions = tensorPtr->dimensions();
    if (dimensions == nullptr)
    {
        throw ParseException(fmt::format("Tensor description without dimensions{}", CHECK_LOCATION().AsString()));
    }
    const unsigned int numDimensions = dimensions->size();
    // Has to come before the sizes are copied, because the arrays below have room for
    // MaxTensorDimensions entries.
    if (numDimensions > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Tensor description of {} dimensions; at most {} are supported{}",
                                         numDimensions, MaxTensorDimensions, CHECK_LOCATION().AsString()));
    }
    std::array<unsigned int, MaxTensorDimensions> sizes{};
    std::array<bool, MaxTensorDimensions> specified{};
    // A file without specificity flags means that each size is known, so the flags start as true
    // and a stored list overwrites them.
    specified.fill(true);
    for (unsigned int i = 0; i < numDimensions; ++i)
    {
        sizes[i] = dimensions->Get(i);
    }
    if (const auto* specificity = tensorPtr->dimensionSpecificity())
    {
        // The flags are read by dimension number, so a shorter list would be read past its end and
        // a longer one would have flags that belong to no dimension.
        if (specificity->size() != numDimensions)
        {
            throw ParseException(fmt::format("Tensor description of {} dimensions with {} specificity flags{}",
                                             numDimensions, specificity->size(), CHECK_LOCATION().AsString()));
        }
        for (unsigned int i = 0; i < numDimensions; ++i)
        {
            specified[i] = specificity->Get(i) != 0;
        }
    }

    // The core counts elements and bytes in 32 bits: a larger description describes nothing it can hold.
    uint64_t numBytes = 0;
    // numBytes first receives the element count and then the count times the element size, each
    // step checked for overflow in 64 bits. [1,224,224,3] of 4-byte elements gives 150528 elements
    // and 602112 bytes and passes. [65536,65536] of 1-byte elements gives 4294967296, one more
    // than the limit, and is refused.
    if (!CheckedProduct(sizes.begin(), sizes.begin() + numDimensions, numBytes) ||
        !CheckedMul(numBytes, GetDataTypeSize(type), numBytes) || numBytes > std::numeric_limits<uint32_t>::max())
    {
        throw ParseException(fmt::format("Tensor description [{}] of {} is too large{}",
                                         ListText(std::vector<uint32_t>(sizes.begin(), sizes.begin() + numDimensions)),
                                         GetDataTypeName(type), CHECK_LOCATION().AsString()));
    }
    const TensorShape shape(numDimensions, sizes.data(), specified.data());

    // The presence of the scale list, even an empty one, selects per-axis quantization. The single
    // scale and offset read above are then not used.
    if (const auto* scales = tensorPtr->quantizationScales())
    {
        const unsigned int quantizationDim = tensorPtr->quantizationDim();
        // A kernel reads one scale per entry of the quantized dimension.
        const bool dimInRange = numDimensions == 0 || quantizationDim < numDimensions;
        // The range result is tested first, so the arrays are not indexed with a dimension that is
        // out of range. A list of one scale or none fits any tensor, and an unspecified dimension
        // fits any count because its size is not known yet. Otherwise [8,3,3,16] quantized over
        // dimension 3 needs 16 scales; 8 would be refused.
        const bool countFits = !dimInRange || numDimensions == 0 || scales->size() <= 1 ||
                               !specified[quantizationDim] || scales->size() == sizes[quantizationDim];
        if (!dimInRange || !countFits)
        {
            throw ParseException(fmt::format("Per-axis quantization of {} scales over dimension {} does not fit a "
                                             "tensor of {} dimensions{}",
                                             scales->size(), quantizationDim, numDimensions,
                                             CHECK_LOCATION().AsString()));
        }
        return TensorInfo(shape, type, std::vector<float>(scales->begin(), scales->end()), quantizationDim);
    }
    return TensorInfo(shape, type, quantizationScale, quantizationOffset);
}

namespace
{

/// Constant bytes that one build may still copy into the network. One constant table can be referenced by many
/// layers (the verifier allows it, the serializer never writes it) and every reference copies its data, so a
/// small file could ask for gigabytes; without sharing the copies stay within the file's length.
thread_local uint64_t* t_ConstantBytesLeft = nullptr;

// Sets the limit for one build for as long as the object lives. The constructor points the
// thread's variable at its own counter and the destructor puts the previous pointer back, also
// when the build throws. A build started inside another on the same thread therefore has its own
// limit and returns the outer one untouched.
class ConstantBudget
{
public:
    // A file of 1000 bytes may have 2000 bytes of constants copied. The previous pointer is saved
    // in the initializer list, before the body overwrites it.
    explicit ConstantBudget(size_t fileLength)
        : m_Left(2 * static_cast<uint64_t>(fileLength)), m_Previous(t_ConstantBytesLeft)
    {
        t_ConstantBytesLeft = &m_Left;
    }
    // Copies are deleted below because the thread's variable holds the address of this object's
    // member: a copy would restore the pointer twice and count on a different number.
    ~ConstantBudget() { t_ConstantBytesLeft = m_Previous; }
    ConstantBudget(const ConstantBudget&) = delete;
    ConstantBudget& operator=(const ConstantBudget&) = delete;

private:
    // Counts down from twice the file length to 0. ChargeConstantBytes changes it through the
    // thread's pointer, not through the object.
    uint64_t m_Left;
    // Null for the outermost build on a thread, which switches the limit off again once that build
    // ends.
    uint64_t* m_Previous;
};

// Books the bytes of one constant on the current thread's budget. ToConstTensor calls it once per
// conversion, so a table that several layers refer to is charged each time it is used.
void ChargeConstantBytes(uint64_t bytes, const CheckLocation& location)
{
    // Without an active ConstantBudget on this thread there is no limit, so ToConstTensor can also
    // be called outside a build.
    if (t_ConstantBytesLeft == nullptr)
    {
        return;
    }
    // Compared before subtracting, since the counter is unsigned and would wrap to a huge
    // allowance. Using up the budget exactly is accepted.
    if (bytes > *t_ConstantBytesLeft)
    {
        throw ParseException(fmt::format("Constant tensors share storage: their copies exceed twice the file's "
                                         "length{}",
                                         location.AsString()));
    }
    *t_ConstantBytesLeft -= bytes;
}

} // namespace

// Turns a stored constant into a core tensor in a fixed order: description, raw data by its union
// tag, element width, fully known shape, element count, budget. The result is made from an address
// inside the file's buffer, so that buffer has to outlive the use of that address.
ConstTensor ToConstTensor(ConstTensorRawPtr constTensorPtr)
{
    const CheckLocation location = CHECK_LOCATION();
    if (constTensorPtr == nullptr)
    {
        throw ParseException(fmt::format("{0} was called with a null const tensor pointer. at {1}",
                                         location.m_Function, location.FileLine()));
    }
    TensorInfo tensorInfo = ToTensorInfo(constTensorPtr->info());
    // Marks the description as constant data. ParseConstant sets the same mark on the output
    // description before it compares the two, as they would differ otherwise.
    tensorInfo.SetConstant();

    using norviSerializer::ConstTensorData;
    // The tag tells how wide the stored elements are, not what they mean; the meaning comes from
    // the data type in the description. That is why both are compared further down.
    const ConstTensorData tag = constTensorPtr->data_type();
    const void* data = nullptr;
    uint64_t storedCount = 0;
    unsigned int elementWidth = 0;
    // Each member holds the raw elements at its own width.
    auto take = [&](const auto* member, unsigned int width) {
        // Covers a missing union table as well as a table without its list. The lambda is generic
        // because the four members are different table types that share the same data() accessor.
        if (member == nullptr || member->data() == nullptr)
        {
            throw ParseException(fmt::format("Constant tensor of {} without data{}",
                                             norviSerializer::EnumNameConstTensorData(tag), location.AsString()));
        }
        data = member->data()->data();
        storedCount = member->data()->size();
        elementWidth = width;
    };
    switch (tag)
    {
        // The width is passed by hand beside each member, and it has to match the member's element
        // type: the byte count that is charged and the comparison with the data type both depend
        // on it.
        case ConstTensorData::ByteData: take(constTensorPtr->data_as_ByteData(), 1); break;
        case ConstTensorData::ShortData: take(constTensorPtr->data_as_ShortData(), 2); break;
        case ConstTensorData::IntData: take(constTensorPtr->data_as_IntData(), 4); break;
        case ConstTensorData::LongData: take(constTensorPtr->data_as_LongData(), 8); break;
        // A constant without any data has the tag NONE and ends here too.
        default:
            throw ParseException(fmt::format("Unsupported data type {0} = {1}. {2}", static_cast<unsigned int>(tag),
                                             norviSerializer::EnumNameConstTensorData(tag), location.AsString()));
    }

    const unsigned int typeSize = GetDataTypeSize(tensorInfo.GetDataType());
    // Data of a 4-byte type must be stored as IntData, of a 2-byte type as ShortData. With the
    // wrong member the element count could still match the shape while the number of bytes does
    // not, and a reader of the tensor would leave the stored list.
    if (elementWidth != typeSize)
    {
        throw ParseException(fmt::format("Constant tensor of {} ({} bytes per element) stored as {} ({} bytes per "
                                         "element){}",
                                         GetDataTypeName(tensorInfo.GetDataType()), typeSize,
                                         norviSerializer::EnumNameConstTensorData(tag), elementWidth,
                                         location.AsString()));
    }
    const TensorShape& shape = tensorInfo.GetShape();
    // A constant's element count is compared with its shape next, which has a meaning only when
    // each size is known. A scalar passes this test.
    if (shape.GetDimensionality() == Dimensionality::NotSpecified || !shape.AreAllDimensionsSpecified())
    {
        throw ParseException(fmt::format("Constant tensor whose shape is not fully specified{}",
                                         location.AsString()));
    }
    CheckConstTensorSize(storedCount, shape.GetNumElements64(), location);
    // Charged after the count check, so the product is bounded: the count equals that of a
    // description whose bytes were already limited to 32 bits. A constant that is refused earlier
    // uses up no budget.
    ChargeConstantBytes(storedCount * elementWidth, location);
    return ConstTensor(tensorInfo, data);
}

// The rank is compared first, so the loop can index both sides with one counter. [1,2,3] against
// {1,2,3} is true and against {1,2} is false, and two empty shapes are equal.
bool CheckShape(const TensorShape& actual, const std::vector<uint32_t>& expected)
{
    if (actual.GetNumDimensions() != expected.size())
    {
        return false;
    }
    for (unsigned int i = 0; i < actual.GetNumDimensions(); ++i)
    {
        if (actual[i] != expected[i])
        {
            return false;
        }
    }
    return true;
}

// The two layer kinds are different tables with the same descriptor type, which lets ParseConcat
// serve both. The descriptor may still come back null, and the caller has to check it. The layer
// index is not checked here.
const norviSerializer::OriginsDescriptor* GetOriginsDescriptor(const norviSerializer::SerializedGraph* graph,
                                                               unsigned int layerIndex)
{
    const auto* anyLayer = graph->layers()->Get(layerIndex);
    const auto location = CHECK_LOCATION();
    switch (anyLayer->layer_type())
    {
        case Layer::ConcatLayer:
            return Required(anyLayer->layer_as_ConcatLayer(), "layer table", layerIndex, location)->descriptor();
        case Layer::MergerLayer:
            return Required(anyLayer->layer_as_MergerLayer(), "layer table", layerIndex, location)->descriptor();
        // Throws the general Exception and not ParseException: calling this for another layer kind
        // is a mistake of the caller, not of the file.
        default: throw Exception("unknown layer type, should be concat or merger");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Interface

IDeserializer::IDeserializer() : pDeserializerImpl(new DeserializerImpl()) {}
IDeserializer::~IDeserializer() = default;

// The caller owns the object and has to hand it to Destroy. Create does that through the pointer's
// deleter.
IDeserializer* IDeserializer::CreateRaw() { return new IDeserializer(); }

// The deleter is this library's own Destroy, so the object is freed by the same code that
// allocated it.
IDeserializerPtr IDeserializer::Create() { return IDeserializerPtr(CreateRaw(), &IDeserializer::Destroy); }

void IDeserializer::Destroy(IDeserializer* parser) { delete parser; }

INetworkPtr IDeserializer::CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent)
{
    return pDeserializerImpl->CreateNetworkFromBinary(binaryContent);
}

INetworkPtr IDeserializer::CreateNetworkFromBinary(std::istream& binaryContent)
{
    return pDeserializerImpl->CreateNetworkFromBinary(binaryContent);
}

// Passes both arguments on, but the search behind it goes by name alone. It answers for the
// network built last, and it throws when no input has that name.
BindingPointInfo IDeserializer::GetNetworkInputBindingInfo(unsigned int layerId, const std::string& name) const
{
    return pDeserializerImpl->GetNetworkInputBindingInfo(layerId, name);
}

// Works like the input lookup, on the list that SetupOutputLayers filled during the last build.
BindingPointInfo IDeserializer::GetNetworkOutputBindingInfo(unsigned int layerId, const std::string& name) const
{
    return pDeserializerImpl->GetNetworkOutputBindingInfo(layerId, name);
}

// ---------------------------------------------------------------------------------------------------------------
// Implementation: the dispatch table and the build

IDeserializer::DeserializerImpl::DeserializerImpl()
    : m_Network(nullptr, &INetwork::Destroy)
    , m_LayerParserTable(static_cast<size_t>(Layer::MAX) + 1, &DeserializerImpl::ParseUnsupportedLayer)
{
    // Tags 0 (NONE), 9 (input) and 11 (output) keep ParseUnsupportedLayer: the build handles the last two.
    const std::pair<Layer, LayerParsingFunction> handlers[] = {
        {Layer::ActivationLayer, &DeserializerImpl::ParseActivation},
        {Layer::AdditionLayer, &DeserializerImpl::ParseAdd},
        {Layer::BatchToSpaceNdLayer, &DeserializerImpl::ParseBatchToSpaceNd},
        {Layer::BatchNormalizationLayer, &DeserializerImpl::ParseBatchNormalization},
        {Layer::ConstantLayer, &DeserializerImpl::ParseConstant},
        {Layer::Convolution2dLayer, &DeserializerImpl::ParseConvolution2d},
        {Layer::DepthwiseConvolution2dLayer, &DeserializerImpl::ParseDepthwiseConvolution2d},
        {Layer::FullyConnectedLayer, &DeserializerImpl::ParseFullyConnected},
        {Layer::MultiplicationLayer, &DeserializerImpl::ParseMultiplication},
        {Layer::PermuteLayer, &DeserializerImpl::ParsePermute},
        {Layer::Pooling2dLayer, &DeserializerImpl::ParsePooling2d},
        {Layer::ReshapeLayer, &DeserializerImpl::ParseReshape},
        {Layer::SoftmaxLayer, &DeserializerImpl::ParseSoftmax},
        {Layer::SpaceToBatchNdLayer, &DeserializerImpl::ParseSpaceToBatchNd},
        {Layer::DivisionLayer, &DeserializerImpl::ParseDivision},
        {Layer::MinimumLayer, &DeserializerImpl::ParseMinimum},
        {Layer::EqualLayer, &DeserializerImpl::ParseEqual},
        {Layer::MaximumLayer, &DeserializerImpl::ParseMaximum},
        {Layer::NormalizationLayer, &DeserializerImpl::ParseNormalization},
        {Layer::PadLayer, &DeserializerImpl::ParsePad},
        {Layer::RsqrtLayer, &DeserializerImpl::ParseRsqrt},
        {Layer::FloorLayer, &DeserializerImpl::ParseFloor},
        {Layer::GreaterLayer, &DeserializerImpl::ParseGreater},
        {Layer::ResizeBilinearLayer, &DeserializerImpl::ParseResizeBilinear},
        {Layer::SubtractionLayer, &DeserializerImpl::ParseSubtraction},
        {Layer::StridedSliceLayer, &DeserializerImpl::ParseStridedSlice},
        {Layer::GatherLayer, &DeserializerImpl::ParseGather},
        {Layer::MeanLayer, &DeserializerImpl::ParseMean},
        {Layer::MergerLayer, &DeserializerImpl::ParseConcat},
        {Layer::L2NormalizationLayer, &DeserializerImpl::ParseL2Normalization},
        {Layer::SplitterLayer, &DeserializerImpl::ParseSplitter},
        {Layer::DetectionPostProcessLayer, &DeserializerImpl::ParseDetectionPostProcess},
        {Layer::LstmLayer, &DeserializerImpl::ParseLstm},
        {Layer::QuantizedLstmLayer, &DeserializerImpl::ParseQuantizedLstm},
        {Layer::QuantizeLayer, &DeserializerImpl::ParseQuantize},
        {Layer::DequantizeLayer, &DeserializerImpl::ParseDequantize},
        {Layer::MergeLayer, &DeserializerImpl::ParseMerge},
        {Layer::SwitchLayer, &DeserializerImpl::ParseSwitch},
        {Layer::ConcatLayer, &DeserializerImpl::ParseConcat},
        {Layer::SpaceToDepthLayer, &DeserializerImpl::ParseSpaceToDepth},
        {Layer::PreluLayer, &DeserializerImpl::ParsePrelu},
        {Layer::TransposeConvolution2dLayer, &DeserializerImpl::ParseTransposeConvolution2d},
        {Layer::ResizeLayer, &DeserializerImpl::ParseResize},
        {Layer::StackLayer, &DeserializerImpl::ParseStack},
        {Layer::AbsLayer, &DeserializerImpl::ParseAbs},
        {Layer::ArgMinMaxLayer, &DeserializerImpl::ParseArgMinMax},
        {Layer::SliceLayer, &DeserializerImpl::ParseSlice},
        {Layer::DepthToSpaceLayer, &DeserializerImpl::ParseDepthToSpace},
        {Layer::InstanceNormalizationLayer, &DeserializerImpl::ParseInstanceNormalization},
        {Layer::LogSoftmaxLayer, &DeserializerImpl::ParseLogSoftmax},
        {Layer::ComparisonLayer, &DeserializerImpl::ParseComparison},
        {Layer::StandInLayer, &DeserializerImpl::ParseStandIn},
        {Layer::ElementwiseUnaryLayer, &DeserializerImpl::ParseElementwiseUnary},
        {Layer::TransposeLayer, &DeserializerImpl::ParseTranspose},
        {Layer::QLstmLayer, &DeserializerImpl::ParseQLstm},
        {Layer::FillLayer, &DeserializerImpl::ParseFill},
        {Layer::RankLayer, &DeserializerImpl::ParseRank},
        {Layer::LogicalBinaryLayer, &DeserializerImpl::ParseLogicalBinary},
        {Layer::ReduceLayer, &DeserializerImpl::ParseReduce},
        {Layer::CastLayer, &DeserializerImpl::ParseCast},
        {Layer::ShapeLayer, &DeserializerImpl::ParseShape},
        {Layer::UnidirectionalSequenceLstmLayer, &DeserializerImpl::ParseUnidirectionalSequenceLstm},
        {Layer::ChannelShuffleLayer, &DeserializerImpl::ParseChannelShuffle},
        {Layer::Convolution3dLayer, &DeserializerImpl::ParseConvolution3d},
        {Layer::Pooling3dLayer, &DeserializerImpl::ParsePooling3d},
    };
    // The table was filled with ParseUnsupportedLayer for each tag up to MAX, so a layer kind
    // without an entry in the list above fails with a clear message and not through a null member
    // pointer. MergerLayer and ConcatLayer share one handler.
    for (const auto& [tag, handler] : handlers)
    {
        m_LayerParserTable[static_cast<size_t>(tag)] = handler;
    }
}

// The connection lists hold bare pointers to slots of the network's layers, so they are emptied
// before the network is released.
IDeserializer::DeserializerImpl::~DeserializerImpl()
{
    m_GraphConnections.clear();
    m_OutputBindings.clear();
    m_InputBindings.clear();
    m_LayerParserTable.clear();
    m_Network.reset();
}

// Brings the object back to its initial state so that it can load another file. It runs at the
// start of a load, not at the end of one: the bindings of a finished build stay available for
// lookups until the next load, and a load that fails early leaves no bindings of the previous
// network behind.
void IDeserializer::DeserializerImpl::ResetParser()
{
    m_Network.reset();
    m_InputBindings.clear();
    m_OutputBindings.clear();
    m_GraphConnections.clear();
    m_Positions = LayerPositions();
}

namespace
{
// The stream's bytes, taken in pieces so that a stream that never ends (or holds more than the 2 GiB a
// flatbuffer can address) is refused once it passes that size instead of being read whole. A stream buffer
// that fails (libstdc++'s file buffer throws on a read error) and a failed allocation are a stream that cannot
// be read.
std::vector<uint8_t> ReadStream(std::istream& stream)
{
    std::vector<uint8_t> content;
    std::streambuf* buffer = stream.rdbuf();
    // A stream without a buffer gives empty content, which LoadGraphFromBinary later refuses as
    // null binary content.
    if (buffer == nullptr)
    {
        return content;
    }
    // 1 MiB per read. A stream of 2.5 MiB is taken as two full pieces and one of 524288 bytes, and
    // the short one ends the loop.
    constexpr size_t Piece = size_t(1) << 20;
    try
    {
        while (true)
        {
            const size_t done = content.size();
            // Room for a whole piece is made first and then cut back to what arrived, so between
            // rounds the vector's size equals the number of bytes really read.
            content.resize(done + Piece);
            const std::streamsize got = buffer->sgetn(reinterpret_cast<char*>(content.data() + done), Piece);
            // A negative result counts as nothing read. Without the max the cast would turn it
            // into a huge size.
            content.resize(done + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
            // Tested after each piece, so at most one piece beyond the limit is ever held.
            // LoadGraphFromBinary applies the same bound to content that comes as a vector.
            if (content.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
            {
                throw ParseException(fmt::format("Buffer doesn't conform to the expected Norvi flatbuffers format. "
                                                 "size:{} or more {}",
                                                 content.size(), CHECK_LOCATION().AsString()));
            }
            // Less than a full piece means that the stream has ended. If its length is an exact
            // multiple of the piece, one more round reads 0 bytes and returns.
            if (got < static_cast<std::streamsize>(Piece))
            {
                return content;
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        // Translated so that a caller sees the same exception type for a stream that is too big
        // for the memory as for one that is malformed.
        throw ParseException(fmt::format("No memory to read the binary content {}", CHECK_LOCATION().AsString()));
    }
    catch (const std::ios_base::failure& e)
    {
        throw ParseException(
            fmt::format("Cannot read the binary content: {} {}", e.what(), CHECK_LOCATION().AsString()));
    }
}
} // namespace

INetworkPtr IDeserializer::DeserializerImpl::CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent)
{
    // Reset comes first, so a file that fails to verify leaves the object empty and not with the
    // bindings of the network before it.
    ResetParser();
    // Empty content is passed as null, so it is reported as null content and does not reach the
    // verifier. The graph is a pointer into binaryContent and owns nothing.
    GraphPtr graph =
        LoadGraphFromBinary(binaryContent.empty() ? nullptr : binaryContent.data(), binaryContent.size());
    // A named object, because it has to live until the build on the next line has ended; an
    // unnamed temporary would lift the limit at once. Verification needs no budget, since it
    // copies no constants.
    const ConstantBudget budget(binaryContent.size());
    return CreateNetworkFromGraph(graph);
}

INetworkPtr IDeserializer::DeserializerImpl::CreateNetworkFromBinary(std::istream& binaryContent)
{
    ResetParser();
    // The graph points into this local vector, so the vector has to stay alive and unchanged until
    // the network is built. It is released when this method returns.
    std::vector<uint8_t> content = ReadStream(binaryContent);
    GraphPtr graph = LoadGraphFromBinary(content.empty() ? nullptr : content.data(), content.size());
    const ConstantBudget budget(content.size());
    return CreateNetworkFromGraph(graph);
}

GraphPtr IDeserializer::DeserializerImpl::LoadGraphFromBinary(const uint8_t* binaryContent, size_t len)
{
    if (binaryContent == nullptr)
    {
        throw InvalidArgumentException(
            fmt::format("Invalid (null) binary content {}", CHECK_LOCATION().AsString()));
    }
    // The verifier takes buffers below 2 GiB only.
    bool valid = len < FLATBUFFERS_MAX_BUFFER_SIZE;
    if (valid)
    {
        // The limits are a nesting depth of 64 and one million tables, and alignment is checked as
        // well. They bound the work that a small file with heavily shared tables can cause. The
        // verifier needs a length below the maximum, hence the test before it is made.
        flatbuffers::Verifier verifier(binaryContent, len, 64, 1000000, true);
        // The null argument means that no file identifier is demanded.
        valid = verifier.VerifyBuffer<norviSerializer::SerializedGraph>(nullptr);
    }
    if (!valid)
    {
        throw ParseException(
            fmt::format("Buffer doesn't conform to the expected Norvi flatbuffers format. size:{0} {1}", len,
                        CHECK_LOCATION().AsString()));
    }
    // No copy is made: the result is an address inside the given bytes, and everything read from
    // the graph later depends on them.
    return norviSerializer::GetSerializedGraph(binaryContent);
}

INetworkPtr IDeserializer::DeserializerImpl::CreateNetworkFromGraph(GraphPtr graph)
{
    // Builds in four steps: index the layer ids, run a handler for each ordinary layer, add the
    // input and output layers in the order of the id lists, then wire the slots. The handlers only
    // register their slots, because a connection needs both ends and the input layers are not
    // added until the loop is over.
    m_Network = INetwork::Create();
    // CheckGraph throws for a null list, so the code below can dereference it. A list that is
    // present but empty passes here, skips the loop, and is refused by the CheckGraph call in
    // SetupInputLayers.
    if (graph->layers() == nullptr)
    {
        CheckGraph(graph, 0, CHECK_LOCATION());
    }

    // Ids first: a layer's slots are registered under its id as it is built.
    IndexLayerPositions(graph);
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        const uint8_t tag = LayerTag(graph, i);
        // Left for SetupInputLayers and SetupOutputLayers, since the order and the choice of these
        // layers come from inputIds and outputIds and not from their place in the layer list.
        if (tag == static_cast<uint8_t>(Layer::InputLayer) || tag == static_cast<uint8_t>(Layer::OutputLayer))
        {
            continue;
        }
        // Bounds the lookup in the table of member functions, which is indexed by a byte that
        // comes from the file.
        if (tag >= m_LayerParserTable.size())
        {
            ParseUnsupportedLayer(graph, i);
            continue;
        }
        (this->*m_LayerParserTable[tag])(graph, i);
    }

    // The order of the last steps matters: ConnectRegisteredSlots refuses a consumer whose
    // producer is not registered, and the input layers register their slots here. Running it
    // earlier would reject each network whose layers read from an input.
    SetupInputLayers(graph);
    SetupOutputLayers(graph);
    ConnectRegisteredSlots();

    // The move is written out because a member is not moved by a plain return. Afterwards the
    // parser owns no network, while the bindings remain for the lookup methods.
    return std::move(m_Network);
}

IDeserializer::DeserializerImpl::GraphFeatureVersions IDeserializer::DeserializerImpl::GetFeatureVersions(
    GraphPtr graph)
{
    // A file without the table keeps the default values of the struct. The three numbers decide
    // how the id lists are read, which layout depthwise weights have, and where the weights of
    // fully connected layers are found.
    GraphFeatureVersions versions;
    if (const auto* stored = graph->featureVersions())
    {
        versions.m_BindingIdScheme = stored->bindingIdsScheme();
        versions.m_WeightsLayoutScheme = stored->weightsLayoutScheme();
        versions.m_ConstTensorsAsInputs = stored->constantTensorsAsInputs();
    }
    return versions;
}

// ---------------------------------------------------------------------------------------------------------------
// Graph lookups

LayerBaseRawPtr IDeserializer::DeserializerImpl::GetBaseLayer(const GraphPtr& graph, unsigned int layerIndex)
{
    // Reaches the part that all layer kinds share without a case per kind: it reads the first
    // field of whatever table the union holds. This depends on the schema: a new layer table has
    // to keep its base as the first field, or this method will read another field as the base.
    const auto* anyLayer = graph->layers()->Get(layerIndex);
    const uint8_t tag = static_cast<uint8_t>(anyLayer->layer_type());
    // Has to come before the table is read, because nothing is known about the contents of a table
    // with an unknown tag.
    if (tag == static_cast<uint8_t>(Layer::NONE) || tag > static_cast<uint8_t>(Layer::MAX))
    {
        throw ParseException(fmt::format("Layer type {} not recognized", static_cast<unsigned int>(tag)));
    }
    // Every member table holds its base in its first field; input and output layers wrap it once more.
    const auto* table = static_cast<const flatbuffers::Table*>(anyLayer->layer());
    const auto location = CHECK_LOCATION();
    Required(table, "layer table", layerIndex, location);
    // In a flatbuffers table the offset of the first field stands at byte 4 of the vtable, after
    // two 16-bit entries for the sizes of the vtable and the table.
    constexpr flatbuffers::voffset_t kBaseField = 4;
    LayerBaseRawPtr base = nullptr;
    if (tag == static_cast<uint8_t>(Layer::InputLayer) || tag == static_cast<uint8_t>(Layer::OutputLayer))
    {
        // Input and output layers need one step more: their first field is the bindable base with
        // the binding id, and the common base lies inside it. Both levels are checked for null.
        const auto* bindable = table->GetPointer<const norviSerializer::BindableLayerBase*>(kBaseField);
        base = Required(bindable, "base", layerIndex, location)->base();
    }
    else
    {
        base = table->GetPointer<const norviSerializer::LayerBase*>(kBaseField);
    }
    return Required(base, "base", layerIndex, location);
}

std::string IDeserializer::DeserializerImpl::GetLayerName(const GraphPtr& graph, unsigned int index)
{
    // A layer without a stored name gets the empty string, so the callers can pass c_str() to the
    // core in either case.
    const auto* name = GetBaseLayer(graph, index)->layerName();
    return name ? name->str() : std::string();
}

int32_t IDeserializer::DeserializerImpl::GetBindingLayerInfo(const GraphPtr& graph, unsigned int layerIndex)
{
    // The binding id exists for input and output layers alone; any other layer, or one without its
    // base, gives 0. As 0 can also be a real binding id, callers check the layer's tag before they
    // use the result.
    const auto* anyLayer = graph->layers()->Get(layerIndex);
    const norviSerializer::BindableLayerBase* bindable = nullptr;
    if (const auto* input = anyLayer->layer_as_InputLayer())
    {
        bindable = input->base();
    }
    else if (const auto* output = anyLayer->layer_as_OutputLayer())
    {
        bindable = output->base();
    }
    return bindable ? bindable->layerBindingId() : 0;
}

unsigned int IDeserializer::DeserializerImpl::GetInputLayerInVector(GraphPtr graph, int targetId)
{
    // Walks the whole list and returns the position of the first input layer with this binding id,
    // not the layer's own id. The build uses the maps made by IndexLayerPositions instead, which
    // saves a walk for each listed input.
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        const auto* layer = graph->layers()->Get(i)->layer_as_InputLayer();
        if (layer != nullptr && layer->base() != nullptr && layer->base()->layerBindingId() == targetId)
        {
            return i;
        }
    }
    throw ParseException("Input layer with given layerBindingId not found");
}

unsigned int IDeserializer::DeserializerImpl::GetOutputLayerInVector(GraphPtr graph, int targetId)
{
    // The counterpart for output layers. Input and output binding ids are separate sets, so the
    // same number may occur once in each.
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        const auto* layer = graph->layers()->Get(i)->layer_as_OutputLayer();
        if (layer != nullptr && layer->base() != nullptr && layer->base()->layerBindingId() == targetId)
        {
            return i;
        }
    }
    throw ParseException("Output layer with given layerBindingId not found");
}

unsigned int IDeserializer::DeserializerImpl::GetLayerIndexInVector(GraphPtr graph, unsigned int targetIndex)
{
    // Translates a layer id into a position in the list; the two can differ. GetBaseLayer throws
    // for a damaged layer on the way, even if the wanted one comes later.
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        if (GetBaseLayer(graph, i)->index() == targetIndex)
        {
            return i;
        }
    }
    throw ParseException("Layer with given index not found");
}

void IDeserializer::DeserializerImpl::IndexLayerPositions(GraphPtr graph)
{
    // Fills the lookup maps in one pass. Since GetBaseLayer is called for each layer, this pass
    // also proves that every layer has a known tag, a table and a base before a handler runs.
    m_Positions = LayerPositions();
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        // Connections and the id lists name layers by these ids: two layers of one id would leave it to chance
        // which of them a consumer is wired to.
        const uint32_t id = GetBaseLayer(graph, i)->index();
        // emplace does not overwrite: on a repeated id it returns the entry that is already there,
        // and the message uses its position to name both layers.
        const auto placed = m_Positions.m_ById.emplace(id, i);
        if (!placed.second)
        {
            throw ParseException(fmt::format("Layers {} and {} both carry the id {}; layer ids must be unique{}",
                                             placed.first->second, i, id, CHECK_LOCATION().AsString()));
        }
        const auto* anyLayer = graph->layers()->Get(i);
        // The base can be read without a test because GetBaseLayer has just checked it for this
        // layer. If two input layers share a binding id, the first one keeps the entry; the second
        // can then not be found by binding id and is reported as not listed.
        if (const auto* input = anyLayer->layer_as_InputLayer())
        {
            m_Positions.m_InputByBindingId.emplace(input->base()->layerBindingId(), i);
        }
        else if (const auto* output = anyLayer->layer_as_OutputLayer())
        {
            m_Positions.m_OutputByBindingId.emplace(output->base()->layerBindingId(), i);
        }
    }
}

// Turns the id that a connection or an id list names into a position in the layer list. The maps
// have to be filled by IndexLayerPositions before. An unknown id throws, so the result can be used
// as an index right away.
unsigned int IDeserializer::DeserializerImpl::PositionOfId(uint32_t id) const
{
    auto found = m_Positions.m_ById.find(id);
    if (found == m_Positions.m_ById.end())
    {
        throw ParseException("Layer with given index not found");
    }
    return found->second;
}

unsigned int IDeserializer::DeserializerImpl::PositionOfBindingId(
    const std::unordered_map<int32_t, unsigned int>& positions, int32_t bindingId, const char* notFound) const
{
    // One lookup for both maps. The caller hands in the map together with the message, so the
    // error says whether an input or an output was looked for.
    auto found = positions.find(bindingId);
    if (found == positions.end())
    {
        throw ParseException(notFound);
    }
    return found->second;
}

TensorRawPtrVector IDeserializer::DeserializerImpl::GetInputs(const GraphPtr& graph, unsigned int layerIndex)
{
    // Gives one tensor description per stored input slot, in slot order, and reads it from the
    // output slot that feeds the slot. The pointers refer to the file's buffer, and an entry is
    // null when the producer stores no description; ToTensorInfo refuses it once it is converted.
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    auto layer = GetBaseLayer(graph, layerIndex);
    TensorRawPtrVector result;
    // A layer without a slot list has no inputs, which is no error here. The handler's count check
    // decides whether that is allowed for its kind.
    if (layer->inputSlots() == nullptr)
    {
        return result;
    }
    const unsigned int numInputs = layer->inputSlots()->size();
    result.reserve(numInputs);
    for (unsigned int i = 0; i < numInputs; ++i)
    {
        const auto* connection = Required(layer->inputSlots()->Get(i)->connection(), "connection on an input slot",
                                          layerIndex, CHECK_LOCATION());
        auto inputId = CHECKED_NON_NEGATIVE(
            static_cast<int32_t> (layer->inputSlots()->Get(i)->connection()->sourceLayerIndex()));
        CheckLayers(graph, 0, inputId, CHECK_LOCATION());
        // Producers come before their consumers: that also rules out cycles.
        if (inputId >= layerIndex)
        {
            throw ParseException(fmt::format("Input slot {} of layer {} is fed by layer {}, which does not come "
                                             "before it{}",
                                             i, layerIndex, inputId, CHECK_LOCATION().AsString()));
        }
        const auto* producerSlots = GetBaseLayer(graph, inputId)->outputSlots();
        const uint32_t outputSlotIndex = connection->outputSlotIndex();
        // The stored number is used as a position in the producer's slot list, so the largest
        // valid one is the size minus 1. A producer without a list counts as having 0 output
        // slots.
        if (producerSlots == nullptr || outputSlotIndex >= producerSlots->size())
        {
            throw ParseException(fmt::format("Input slot {} of layer {} is fed by output slot {} of layer {}, which "
                                             "has {} output slots{}",
                                             i, layerIndex, outputSlotIndex, inputId,
                                             producerSlots ? producerSlots->size() : 0, CHECK_LOCATION().AsString()));
        }
        result.push_back(producerSlots->Get(outputSlotIndex)->tensorInfo());
    }
    return result;
}

TensorRawPtrVector IDeserializer::DeserializerImpl::GetOutputs(const GraphPtr& graph, unsigned int layerIndex)
{
    // Gives the stored description of each output slot in list order, with null entries passed on.
    // RegisterOutputSlots later refuses a list whose positions and slot numbers disagree, so
    // position i does stand for slot i in a network that gets built.
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    auto layer = GetBaseLayer(graph, layerIndex);
    TensorRawPtrVector result;
    if (layer->outputSlots() == nullptr)
    {
        return result;
    }
    result.reserve(layer->outputSlots()->size());
    for (unsigned int i = 0; i < layer->outputSlots()->size(); ++i)
    {
        result.push_back(layer->outputSlots()->Get(i)->tensorInfo());
    }
    return result;
}

// The common start of the handlers with fixed slot counts. GetInputs is called for its checks of
// the connections and for its count; the input descriptions are dropped and the outputs returned.
// After it returns, outputs holds exactly numOutputs entries and can be indexed up to that number.
TensorRawPtrVector IDeserializer::DeserializerImpl::CheckedOutputs(const GraphPtr& graph, unsigned int layerIndex,
                                                                  unsigned int numInputs, unsigned int numOutputs,
                                                                  const CheckLocation& location)
{
    CheckLayers(graph, 0, layerIndex, location);
    CheckCount(GetInputs(graph, layerIndex).size(), numInputs, "inputs.size()", location);
    auto outputs = GetOutputs(graph, layerIndex);
    CheckCount(outputs.size(), numOutputs, "outputs.size()", location);
    return outputs;
}

void IDeserializer::DeserializerImpl::ParseUnsupportedLayer(GraphPtr graph, unsigned int layerIndex)
{
    // The default entry of the handler table. It always throws, either from the check or below;
    // the name is looked up so that the message helps to find the layer in the model.
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    const auto layerName = GetLayerName(graph, layerIndex);
    throw ParseException(fmt::format("Layer not supported. layerIndex: {0} layerName: {1} / {2}", layerIndex,
                                     layerName, CHECK_LOCATION().AsString()));
}

// ---------------------------------------------------------------------------------------------------------------
// Inputs, outputs and bindings

void IDeserializer::DeserializerImpl::SetupInputLayers(GraphPtr graph)
{
    CheckGraph(graph, 0, CHECK_LOCATION());
    const auto* inputIds = Required(graph->inputIds(), "inputIds list in its graph", 0, CHECK_LOCATION());
    // Adds the input layers in the order of inputIds and records a name, binding id and
    // description for each. They are added after all ordinary layers, which works because their
    // consumers have only registered themselves so far.
    m_InputBindings.clear();
    m_InputBindings.reserve(inputIds->size());
    // The scheme decides what the numbers in inputIds mean: binding ids when it is not 0, layer
    // ids otherwise. Reading them the wrong way would pick another layer or none.
    const bool bindingIds = GetFeatureVersions(graph).m_BindingIdScheme != 0;
    // One flag per layer position. The loop at the end uses them to find input layers that no
    // entry of the list has named.
    std::vector<bool> listed(graph->layers()->size(), false);

    for (unsigned int i = 0; i < inputIds->size(); ++i)
    {
        const int32_t inputId = inputIds->Get(i);
        const unsigned int inputLayerIndex =
            bindingIds ? PositionOfBindingId(m_Positions.m_InputByBindingId, inputId,
                                             "Input layer with given layerBindingId not found")
                       : PositionOfId(static_cast<uint32_t>(inputId));
        // A layer id can name any layer, so the kind has to be tested before the layer is treated
        // as an input. With binding ids the map holds input layers only and the test passes.
        if (LayerTag(graph, inputLayerIndex) != static_cast<uint8_t>(Layer::InputLayer))
        {
            throw ParseException(fmt::format("inputIds names layer {}, which is not an input layer{}",
                                             inputLayerIndex, CHECK_LOCATION().AsString()));
        }
        LayerBaseRawPtr baseLayer = GetBaseLayer(graph, inputLayerIndex);
        const int32_t bindingId = GetBindingLayerInfo(graph, inputLayerIndex);
        const std::string name = GetLayerName(graph, inputLayerIndex);
        IConnectableLayer* inputLayer = m_Network->AddInputLayer(bindingId, name.c_str());

        // Slot 0 is read next. Registration compares the slot counts as well, but it comes later
        // than this read.
        if (baseLayer->outputSlots() == nullptr || baseLayer->outputSlots()->size() == 0)
        {
            throw ParseException(fmt::format("Input layer {} has no output slot{}", inputLayerIndex,
                                             CHECK_LOCATION().AsString()));
        }
        const TensorInfo tensorInfo = ToTensorInfo(baseLayer->outputSlots()->Get(0)->tensorInfo());
        inputLayer->GetOutputSlot(0).SetTensorInfo(tensorInfo);
        // Registers the slot under the layer's id. An input that is listed twice fails here,
        // because the same output slot would be registered a second time.
        RegisterOutputSlots(graph, inputLayerIndex, inputLayer);

        // The binding gets the stored description of the output slot, the same one that was set on
        // the network's slot.
        m_InputBindings.push_back({name, BindingPointInfo{bindingId, tensorInfo}});
        listed[inputLayerIndex] = true;
    }

    // An input layer that the lists leave out would leave its consumers without a producer.
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        if (LayerTag(graph, i) == static_cast<uint8_t>(Layer::InputLayer) && !listed[i])
        {
            throw ParseException(fmt::format("Input layer '{}' (layer {}) is not listed in inputIds{}",
                                             GetLayerName(graph, i), i, CHECK_LOCATION().AsString()));
        }
    }
}

void IDeserializer::DeserializerImpl::SetupOutputLayers(GraphPtr graph)
{
    CheckGraph(graph, 0, CHECK_LOCATION());
    const auto* outputIds = Required(graph->outputIds(), "outputIds list in its graph", 0, CHECK_LOCATION());
    m_OutputBindings.clear();
    m_OutputBindings.reserve(outputIds->size());
    // As for the inputs, a scheme other than 0 means that outputIds holds binding ids. Output
    // layers have their own map, so an output may carry the same binding id as an input.
    const bool bindingIds = GetFeatureVersions(graph).m_BindingIdScheme != 0;
    std::vector<bool> listed(graph->layers()->size(), false);

    for (unsigned int i = 0; i < outputIds->size(); ++i)
    {
        const int32_t outputId = outputIds->Get(i);
        const unsigned int outputLayerIndex =
            bindingIds ? PositionOfBindingId(m_Positions.m_OutputByBindingId, outputId,
                                             "Output layer with given layerBindingId not found")
                       : PositionOfId(static_cast<uint32_t>(outputId));
        // With layer ids the list could name any layer. Without this test the first input of an
        // ordinary layer would be published as a result of the network.
        if (LayerTag(graph, outputLayerIndex) != static_cast<uint8_t>(Layer::OutputLayer))
        {
            throw ParseException(fmt::format("outputIds names layer {}, which is not an output layer{}",
                                             outputLayerIndex, CHECK_LOCATION().AsString()));
        }
        LayerBaseRawPtr baseLayer = GetBaseLayer(graph, outputLayerIndex);
        const int32_t bindingId = GetBindingLayerInfo(graph, outputLayerIndex);
        const std::string name = GetLayerName(graph, outputLayerIndex);
        IConnectableLayer* outputLayer = m_Network->AddOutputLayer(bindingId, name.c_str());

        // Checks the one input slot and its connection before they are read below.
        RegisterInputSlots(graph, outputLayerIndex, outputLayer);

        const auto* connection = baseLayer->inputSlots()->Get(0)->connection();
        // The connection names its producer by layer id, so the id is turned into a position
        // before the layer is read.
        const unsigned int producerIndex = PositionOfId(connection->sourceLayerIndex());
        const auto* producerSlots = GetBaseLayer(graph, producerIndex)->outputSlots();
        // Tested here because the producer's slot list is indexed directly below, while
        // ConnectRegisteredSlots would notice a missing slot only at the end of the build.
        if (producerSlots == nullptr || connection->outputSlotIndex() >= producerSlots->size())
        {
            throw ParseException(fmt::format("Output layer {} is fed by output slot {} of layer {}, which has {} "
                                             "output slots{}",
                                             outputLayerIndex, connection->outputSlotIndex(), producerIndex,
                                             producerSlots ? producerSlots->size() : 0, CHECK_LOCATION().AsString()));
        }
        // An output layer has no result of its own, so its binding describes the tensor of the
        // slot that feeds it.
        const TensorInfo tensorInfo = ToTensorInfo(producerSlots->Get(connection->outputSlotIndex())->tensorInfo());

        m_OutputBindings.push_back({name, BindingPointInfo{bindingId, tensorInfo}});
        listed[outputLayerIndex] = true;
    }

    // An output layer that the lists leave out would silently drop a result of the network.
    for (unsigned int i = 0; i < graph->layers()->size(); ++i)
    {
        if (LayerTag(graph, i) == static_cast<uint8_t>(Layer::OutputLayer) && !listed[i])
        {
            throw ParseException(fmt::format("Output layer '{}' (layer {}) is not listed in outputIds{}",
                                             GetLayerName(graph, i), i, CHECK_LOCATION().AsString()));
        }
    }
}

namespace
{
// A walk through the list in which the first match wins: if two layers share a name, the one
// listed earlier in the file is returned. The kind appears in the message only, which lets both
// lookups share the code.
template <typename Bindings>
BindingPointInfo FindBinding(const Bindings& bindings, const std::string& name, const char* kind,
                             const CheckLocation& location)
{
    for (const auto& binding : bindings)
    {
        if (binding.first == name)
        {
            return binding.second;
        }
    }
    throw ParseException(fmt::format("No {0} binding found for layer:{1} / {2}", kind, name, location.AsString()));
}
} // namespace

BindingPointInfo IDeserializer::DeserializerImpl::GetNetworkInputBindingInfo(unsigned int layerIndex,
                                                                             const std::string& name) const
{
    // The layer index takes no part in the search. The list is filled by the last build and
    // emptied when the next one starts.
    return FindBinding(m_InputBindings, name, "input", CHECK_LOCATION());
}

BindingPointInfo IDeserializer::DeserializerImpl::GetNetworkOutputBindingInfo(unsigned int layerIndex,
                                                                              const std::string& name) const
{
    return FindBinding(m_OutputBindings, name, "output", CHECK_LOCATION());
}

// ---------------------------------------------------------------------------------------------------------------
// Slot registration and wiring

void IDeserializer::DeserializerImpl::RegisterOutputSlots(GraphPtr graph, unsigned int layerIndex,
                                                          IConnectableLayer* layer)
{
    // Makes the producer's side known to ConnectRegisteredSlots. The core layer must already
    // exist, as its slot count is the expected one and the addresses of its slots are recorded.
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    LayerBaseRawPtr baseLayer = GetBaseLayer(graph, layerIndex);
    const auto* outputSlots = baseLayer->outputSlots();
    // A layer without a slot list counts as 0, so a core layer that has outputs is refused here
    // and the loop does not touch a null list.
    const unsigned int numStored = outputSlots ? outputSlots->size() : 0;
    CheckOutputSlotCount(numStored, layer->GetNumOutputSlots(), layerIndex, CHECK_LOCATION());

    for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
    {
        // Consumers read a producer's description by its position in this list: it must be the slot number.
        const unsigned int slotIndex = outputSlots->Get(i)->index();
        if (slotIndex != i)
        {
            throw ParseException(fmt::format("Output slot {} of layer index: {} is numbered {}; output slots are "
                                             "stored in slot order{}",
                                             i, layerIndex, slotIndex, CHECK_LOCATION().AsString()));
        }
        // Filed under the layer's stored id, since that is the number by which connections name
        // their source.
        RegisterOutputSlotOfConnection(baseLayer->index(), slotIndex, &layer->GetOutputSlot(slotIndex));
    }
}

void IDeserializer::DeserializerImpl::RegisterInputSlots(GraphPtr graph, unsigned int layerIndex,
                                                         IConnectableLayer* layer,
                                                         std::vector<unsigned int> ignoreSlots)
{
    // Makes the consumer's side known. ignoreSlots names the slots that the handler has wired
    // itself; they are not stored in the file. With an empty list each slot of the core layer must
    // have its stored entry.
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    LayerBaseRawPtr baseLayer = GetBaseLayer(graph, layerIndex);
    const auto* inputSlots = baseLayer->inputSlots();
    const size_t numStored = inputSlots ? inputSlots->size() : 0;
    const unsigned int numSlots = layer->GetNumInputSlots();
    // Stored and ignored slots together have to cover the layer. A fully connected layer with bias
    // from an older file has 3 slots: 1 stored and slots 1 and 2 ignored, and 1 + 2 = 3 passes.
    if (numStored + ignoreSlots.size() != numSlots)
    {
        throw ParseException(fmt::format("The number of inputslots ({0}) does not match the number expected ({1})"
                                         " for layer index:{2} {3}",
                                         numStored, numSlots, layerIndex, CHECK_LOCATION().AsString()));
    }

    for (unsigned int i = 0; i < numSlots; ++i)
    {
        if (std::find(ignoreSlots.begin(), ignoreSlots.end(), i) != ignoreSlots.end())
        {
            continue;
        }
        // Handlers skip only the last slots, so stored entry i is slot i.
        if (i >= numStored)
        {
            throw ParseException(fmt::format("Input slot {} of layer index:{} is not stored{}", i, layerIndex,
                                             CHECK_LOCATION().AsString()));
        }
        const auto* inputSlot = inputSlots->Get(i);
        const unsigned int slotIndex = inputSlot->index();
        // The stored number has to equal the position. This rules out repeated and skipped numbers
        // together: {0, 0} fails at its second entry and {1, 0} at its first.
        if (slotIndex != i)
        {
            throw ParseException(fmt::format("Input slot {} of layer index:{} is numbered {}; every input slot is "
                                             "stored once, in slot order{}",
                                             i, layerIndex, slotIndex, CHECK_LOCATION().AsString()));
        }
        const auto* connection =
            Required(inputSlot->connection(), "connection on an input slot", layerIndex, CHECK_LOCATION());
        if (connection->sourceLayerIndex() >= layerIndex)
        {
            throw ParseException(fmt::format("Input slot {} of layer {} is fed by layer {}, which does not come "
                                             "before it{}",
                                             i, layerIndex, connection->sourceLayerIndex(),
                                             CHECK_LOCATION().AsString()));
        }
        RegisterInputSlotOfConnection(connection->sourceLayerIndex(), connection->outputSlotIndex(),
                                      &layer->GetInputSlot(slotIndex));
    }
}

void IDeserializer::DeserializerImpl::RegisterInputSlotOfConnection(uint32_t sourceLayerIndex,
                                                                    uint32_t outputSlotIndex, IInputSlot* slot)
{
    // One output slot can feed many inputs, so the consumers are collected in a list. The bracket
    // operators create the entries on first use, so it does not matter whether the producer or its
    // consumer is registered first.
    m_GraphConnections[sourceLayerIndex].inputSlotsByIndex[outputSlotIndex].push_back(slot);
}

void IDeserializer::DeserializerImpl::RegisterOutputSlotOfConnection(uint32_t sourceLayerIndex,
                                                                     uint32_t outputSlotIndex, IOutputSlot* slot)
{
    // An output slot has one provider, so a second registration under the same id and number is an
    // error and not a replacement. Replacing it would move the consumers to another layer without
    // notice.
    Connections& connections = m_GraphConnections[sourceLayerIndex];
    if (!connections.outputSlotByIndex.emplace(outputSlotIndex, slot).second)
    {
        throw ParseException("Same output slot index processed twice");
    }
}

void IDeserializer::DeserializerImpl::ConnectRegisteredSlots()
{
    // Every consumer needs its producer: a network with a dangling input could never run.
    for (const auto& [layerId, connections] : m_GraphConnections)
    {
        // A separate pass before the first Connect call of this method: whatever is wrong with any
        // of the recorded connections is reported before one of them is made.
        for (const auto& [slotIndex, inputSlots] : connections.inputSlotsByIndex)
        {
            if (connections.outputSlotByIndex.count(slotIndex) == 0)
            {
                throw ParseException(fmt::format("{} input slot(s) are fed by output slot {} of layer {}, which the "
                                                 "graph does not provide{}",
                                                 inputSlots.size(), slotIndex, layerId, CHECK_LOCATION().AsString()));
            }
        }
    }
    for (auto& [layerId, connections] : m_GraphConnections)
    {
        for (auto& [slotIndex, outputSlot] : connections.outputSlotByIndex)
        {
            // An output slot that nobody reads is skipped. This is allowed, for instance when a
            // model ignores one of the several results of a layer.
            auto consumers = connections.inputSlotsByIndex.find(slotIndex);
            if (consumers == connections.inputSlotsByIndex.end())
            {
                continue;
            }
            for (IInputSlot* inputSlot : consumers->second)
            {
                // Both ends belong to layers of m_Network, which still owns them at this point, so
                // the recorded pointers are valid.
                outputSlot->Connect(*inputSlot);
            }
        }
    }
}

// Sets the descriptions of the first count output slots. The caller has to make sure that outputs
// holds at least count entries; FinishLayer does so by comparing the two numbers first. A null
// entry makes ToTensorInfo throw.
void IDeserializer::DeserializerImpl::SetOutputInfos(IConnectableLayer* layer, const TensorRawPtrVector& outputs,
                                                     unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i)
    {
        layer->GetOutputSlot(i).SetTensorInfo(ToTensorInfo(outputs[i]));
    }
}

void IDeserializer::DeserializerImpl::FinishLayer(GraphPtr graph, unsigned int layerIndex, IConnectableLayer* layer,
                                                  const TensorRawPtrVector& outputs)
{
    // The common end of most handlers: compare the counts, set the output descriptions, then
    // register both sides. The comparison has to come first because the next step indexes outputs
    // by the core layer's slot number.
    CheckOutputSlotCount(outputs.size(), layer->GetNumOutputSlots(), layerIndex, CHECK_LOCATION());
    SetOutputInfos(layer, outputs, layer->GetNumOutputSlots());
    RegisterInputSlots(graph, layerIndex, layer);
    RegisterOutputSlots(graph, layerIndex, layer);
}

// ---------------------------------------------------------------------------------------------------------------
// Layer handlers

template <typename Descriptor, typename Value>
void IDeserializer::DeserializerImpl::AddAndFinishLayer(GraphPtr graph, unsigned int layerIndex,
                                                        IConnectableLayer* (INetwork::*adder)(const Descriptor&,
                                                                                              const char*),
                                                        const Value& descriptor, const TensorRawPtrVector& outputs)
{
    // Serves the layers that the network adds from a descriptor and a name alone. The descriptor
    // type is taken from the adder's signature, while the value has its own template parameter, so
    // the two are not forced to be deduced as one type. Layers that also take constants call the
    // network themselves and then FinishLayer.
    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = ((*m_Network).*adder)(descriptor, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}


// --- Kinds without a descriptor, and those with one operation selector

void IDeserializer::DeserializerImpl::ParseDescriptorless(GraphPtr graph, unsigned int layerIndex, unsigned int numInputs,
                               unsigned int numOutputs, DescriptorlessAdder adder, const CheckLocation& location)
{
    // The counts are checked before the layer is added, so a wrong file is reported at the
    // handler's own location, which is passed in for this purpose.
    const auto outputs = CheckedOutputs(graph, layerIndex, numInputs, numOutputs, location);

    const auto layerName = GetLayerName(graph, layerIndex);
    // The adder is a pointer to a member function of INetwork that takes nothing but a name. This
    // is why one method can serve kinds as different as addition and rank.
    IConnectableLayer* layer = ((*m_Network).*adder)(layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

// The two numbers in this and the following handlers are the exact counts of inputs and outputs. A
// stored addition with three inputs is refused, not summed in steps.
void IDeserializer::DeserializerImpl::ParseAdd(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddAdditionLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseMultiplication(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddMultiplicationLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseDivision(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddDivisionLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseMinimum(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddMinimumLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseMaximum(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddMaximumLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseSubtraction(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddSubtractionLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseFloor(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 1, 1, &INetwork::AddFloorLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseQuantize(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 1, 1, &INetwork::AddQuantizeLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseDequantize(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 1, 1, &INetwork::AddDequantizeLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseMerge(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddMergeLayer, CHECK_LOCATION());
}

// The one kind of this group with two outputs. Both stored descriptions are set, slot by slot, in
// FinishLayer.
void IDeserializer::DeserializerImpl::ParseSwitch(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 2, &INetwork::AddSwitchLayer, CHECK_LOCATION());
}

// The slopes arrive as the second input and not as a constant in the layer table, hence the count
// of 2.
void IDeserializer::DeserializerImpl::ParsePrelu(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 2, 1, &INetwork::AddPreluLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseRank(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 1, 1, &INetwork::AddRankLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseCast(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 1, 1, &INetwork::AddCastLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseShape(GraphPtr graph, unsigned int layerIndex)
{
    ParseDescriptorless(graph, layerIndex, 1, 1, &INetwork::AddShapeLayer, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseActivation(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ActivationLayer>(graph, layerIndex, CHECK_LOCATION());
    ActivationDescriptor descriptor;
    // A function number that the core does not know has become Sigmoid by now, so this handler
    // does not fail on it. The two parameters are taken as stored, whether or not the chosen
    // function uses them.
    descriptor.m_ActivationFunction = ToActivationFunction(stored->activationFunction());
    descriptor.m_A = stored->a();
    descriptor.m_B = stored->b();

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddActivationLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseComparisonOf(GraphPtr graph, unsigned int layerIndex, const ComparisonDescriptor& descriptor,
                                                        const TensorRawPtrVector& outputs)
{
    // The last step that ParseComparison, ParseEqual and ParseGreater share. They differ only in
    // where the operation comes from, and all three have checked the slot counts before they call
    // it.
    AddAndFinishLayer(graph, layerIndex, &INetwork::AddComparisonLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseComparison(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 2, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ComparisonLayer>(graph, layerIndex, CHECK_LOCATION());
    // Here the operation is read from the stored descriptor, whereas the Equal and Greater kinds
    // fix it by the layer's tag.
    ParseComparisonOf(graph, layerIndex, ComparisonDescriptor(ToComparisonOperation(stored->operation())), outputs);
}

void IDeserializer::DeserializerImpl::ParseEqual(GraphPtr graph, unsigned int layerIndex)
{
    // The tag says which comparison is meant, so no descriptor is looked for. The network gets an
    // ordinary comparison layer, the same as from a stored ComparisonLayer with Equal.
    const auto outputs = CheckedOutputs(graph, layerIndex, 2, 1, CHECK_LOCATION());
    ParseComparisonOf(graph, layerIndex, ComparisonDescriptor(ComparisonOperation::Equal), outputs);
}

void IDeserializer::DeserializerImpl::ParseGreater(GraphPtr graph, unsigned int layerIndex)
{
    // Built like ParseEqual: the tag stands for the operation, and the result is a general
    // comparison layer.
    const auto outputs = CheckedOutputs(graph, layerIndex, 2, 1, CHECK_LOCATION());
    ParseComparisonOf(graph, layerIndex, ComparisonDescriptor(ComparisonOperation::Greater), outputs);
}

void IDeserializer::DeserializerImpl::ParseUnaryOf(GraphPtr graph, unsigned int layerIndex, const ElementwiseUnaryDescriptor& descriptor,
                                                   const TensorRawPtrVector& outputs)
{
    // Shared by ParseElementwiseUnary, ParseAbs and ParseRsqrt, so the two kinds with their own
    // tag end up as the same core layer as the general one.
    AddAndFinishLayer(graph, layerIndex, &INetwork::AddElementwiseUnaryLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseElementwiseUnary(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored =
        GetStoredDescriptor<norviSerializer::ElementwiseUnaryLayer>(graph, layerIndex, CHECK_LOCATION());
    // An unknown operation throws in the conversion, before a layer has been added.
    ParseUnaryOf(graph, layerIndex, ElementwiseUnaryDescriptor(ToUnaryOperation(stored->operation())), outputs);
}

void IDeserializer::DeserializerImpl::ParseAbs(GraphPtr graph, unsigned int layerIndex)
{
    // The Abs tag carries its operation, so nothing but slots and name is read from the stored
    // layer.
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());
    ParseUnaryOf(graph, layerIndex, ElementwiseUnaryDescriptor(UnaryOperation::Abs), outputs);
}

void IDeserializer::DeserializerImpl::ParseRsqrt(GraphPtr graph, unsigned int layerIndex)
{
    // As with Abs, the tag fixes the operation and no descriptor is asked for.
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());
    ParseUnaryOf(graph, layerIndex, ElementwiseUnaryDescriptor(UnaryOperation::Rsqrt), outputs);
}

void IDeserializer::DeserializerImpl::ParseLogicalBinary(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 2, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::LogicalBinaryLayer>(graph, layerIndex, CHECK_LOCATION());
    // The conversion refuses an unknown operation, so the descriptor is not built with a guessed
    // one.
    const LogicalBinaryDescriptor descriptor(ToLogicalBinaryOperation(stored->operation()));

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddLogicalBinaryLayer, descriptor, outputs);
}

// --- Simple descriptors

void IDeserializer::DeserializerImpl::ParseResize(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ResizeLayer>(graph, layerIndex, CHECK_LOCATION());
    ResizeDescriptor descriptor;
    descriptor.m_TargetWidth = stored->targetWidth();
    descriptor.m_TargetHeight = stored->targetHeight();
    // Method and layout are converted by functions that have a fallback; an unknown method is
    // resized as nearest neighbour.
    descriptor.m_Method = ToResizeMethod(stored->method());
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());
    descriptor.m_AlignCorners = stored->alignCorners();
    descriptor.m_HalfPixelCenters = stored->halfPixelCenters();

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddResizeLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseResizeBilinear(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ResizeBilinearLayer>(graph, layerIndex, CHECK_LOCATION());
    ResizeDescriptor descriptor;
    descriptor.m_TargetWidth = stored->targetWidth();
    descriptor.m_TargetHeight = stored->targetHeight();
    // This kind has no stored method: its tag implies bilinear. It becomes the general resize
    // layer with the method fixed here.
    descriptor.m_Method = ResizeMethod::Bilinear;
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());
    descriptor.m_AlignCorners = stored->alignCorners();
    descriptor.m_HalfPixelCenters = stored->halfPixelCenters();

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddResizeLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseSoftmaxOf(GraphPtr graph, unsigned int layerIndex, bool isLogSoftmax, const CheckLocation& location)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, location);

    // Both tables store the same two fields.
    SoftmaxDescriptor descriptor;
    // The lambda is generic because the two stored descriptors are taken as separate types,
    // although the fields have the same names. It fills the one descriptor that both core layers
    // accept.
    auto readStored = [&descriptor](const auto* stored) {
        descriptor.m_Beta = stored->beta();
        descriptor.m_Axis = stored->axis();
    };
    // The table type has to match the tag of the layer, since GetStoredDescriptor refuses the
    // other kind. The flag is set by the handler that the tag selected, so the two agree.
    if (isLogSoftmax)
    {
        readStored(GetStoredDescriptor<norviSerializer::LogSoftmaxLayer>(graph, layerIndex, location));
    }
    else
    {
        readStored(GetStoredDescriptor<norviSerializer::SoftmaxLayer>(graph, layerIndex, location));
    }

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = isLogSoftmax ? m_Network->AddLogSoftmaxLayer(descriptor, layerName.c_str())
                                            : m_Network->AddSoftmaxLayer(descriptor, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseSoftmax(GraphPtr graph, unsigned int layerIndex)
{
    ParseSoftmaxOf(graph, layerIndex, false, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseLogSoftmax(GraphPtr graph, unsigned int layerIndex)
{
    ParseSoftmaxOf(graph, layerIndex, true, CHECK_LOCATION());
}

void IDeserializer::DeserializerImpl::ParseArgMinMax(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ArgMinMaxLayer>(graph, layerIndex, CHECK_LOCATION());
    ArgMinMaxDescriptor descriptor;
    descriptor.m_ArgMinMaxFunction = ToArgMinMaxFunction(stored->argMinMaxFunction());
    descriptor.m_Axis = stored->axis();
    // The descriptor table has no output type: the stored output keeps it (Signed32 or Signed64).
    descriptor.m_OutputType = ToTensorInfo(outputs[0]).GetDataType();

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddArgMinMaxLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseGather(GraphPtr graph, unsigned int layerIndex)
{
    // Two inputs: the data and the positions to take from it. The axis is the one stored value and
    // is passed on as it is.
    const auto outputs = CheckedOutputs(graph, layerIndex, 2, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::GatherLayer>(graph, layerIndex, CHECK_LOCATION());
    const GatherDescriptor descriptor(stored->axis());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddGatherLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseFill(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::FillLayer>(graph, layerIndex, CHECK_LOCATION());
    const FillDescriptor descriptor(stored->value());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddFillLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseChannelShuffle(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ChannelShuffleLayer>(graph, layerIndex, CHECK_LOCATION());
    ChannelShuffleDescriptor descriptor;
    descriptor.m_NumGroups = stored->numGroups();
    descriptor.m_Axis = stored->axis();

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddChannelShuffleLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseSpaceToDepth(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::SpaceToDepthLayer>(graph, layerIndex, CHECK_LOCATION());
    SpaceToDepthDescriptor descriptor;
    descriptor.m_BlockSize = stored->blockSize();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddSpaceToDepthLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseDepthToSpace(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::DepthToSpaceLayer>(graph, layerIndex, CHECK_LOCATION());
    DepthToSpaceDescriptor descriptor;
    descriptor.m_BlockSize = stored->blockSize();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddDepthToSpaceLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParsePermute(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::PermuteLayer>(graph, layerIndex, CHECK_LOCATION());
    // ToPermutation has refused repeated and out-of-range entries, so the descriptor is made from
    // a real permutation or not at all.
    const PermuteDescriptor descriptor(ToPermutation(stored->permutation(), layerIndex, CHECK_LOCATION()));

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddPermuteLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseTranspose(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::TransposeLayer>(graph, layerIndex, CHECK_LOCATION());
    // The check that ParsePermute uses fits here too, because whether a list is a permutation does
    // not depend on the direction in which the entries are read.
    const TransposeDescriptor descriptor(ToPermutation(stored->permutation(), layerIndex, CHECK_LOCATION()));

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddTransposeLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseStandIn(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    auto inputs = GetInputs(graph, layerIndex);
    auto outputs = GetOutputs(graph, layerIndex);

    const auto* stored = GetStoredDescriptor<norviSerializer::StandInLayer>(graph, layerIndex, CHECK_LOCATION());
    StandInDescriptor descriptor;
    descriptor.m_NumInputs = stored->numInputs();
    descriptor.m_NumOutputs = stored->numOutputs();
    // The counts size the core layer's slots: they are compared with the stored slots first.
    CHECK_VALID_SIZE(inputs.size(), descriptor.m_NumInputs);
    CHECK_VALID_SIZE(outputs.size(), descriptor.m_NumOutputs);

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddStandInLayer, descriptor, outputs);
}

// --- Shapes and lists

TensorInfo IDeserializer::DeserializerImpl::OutputShapeOfReshape(const TensorInfo& inputTensorInfo, const std::vector<uint32_t>& targetDimsIn)
{
    // Computes the description that a reshape produces and resolves one inferred size. For an
    // input of 24 elements the target [-1,6] has a known product of 6 and becomes [4,6]; [-1,5] is
    // refused because 24 is no multiple of 5. Without an inferred size the target has to hold
    // exactly the input's number of elements, if that number is known.
    const auto location = CHECK_LOCATION();
    if (targetDimsIn.size() > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Reshape target [{}] has more than {} dimensions{}", ListText(targetDimsIn),
                                         MaxTensorDimensions, location.AsString()));
    }
    std::vector<unsigned int> outputDims(targetDimsIn.begin(), targetDimsIn.end());
    // Points at the first inferred size, or at the end when there is none. The product below
    // leaves out this one entry.
    const auto stretch = std::find(outputDims.begin(), outputDims.end(), kInferredDimension);

    uint64_t product = 1;
    for (auto it = outputDims.begin(); it != outputDims.end(); ++it)
    {
        // On overflow the product is set to the largest 64-bit number, so that the one test after
        // the loop catches both an overflow and a product that merely exceeds 32 bits.
        if (it != stretch && !CheckedMul(product, *it, product))
        {
            product = std::numeric_limits<uint64_t>::max();
            break;
        }
    }
    if (product > std::numeric_limits<uint32_t>::max())
    {
        throw ParseException(fmt::format("Reshape target [{}] holds too many elements{}", ListText(targetDimsIn),
                                         location.AsString()));
    }

    const TensorShape& inputShape = inputTensorInfo.GetShape();
    // An input with an open shape has no element count to compare with. A fully stated target is
    // then accepted as it stands, but an inferred size cannot be worked out.
    const bool inputKnown =
        inputShape.GetDimensionality() != Dimensionality::NotSpecified && inputShape.AreAllDimensionsSpecified();
    const uint64_t inputElements = inputKnown ? inputShape.GetNumElements64() : 0;

    if (stretch != outputDims.end())
    {
        // The search starts behind the first hit, so finding another one means that two sizes are
        // open and the result would be ambiguous.
        if (std::find(stretch + 1, outputDims.end(), kInferredDimension) != outputDims.end())
        {
            throw ParseException(fmt::format("At most one component of shape can be -1 {}", location.AsString()));
        }
        // The inferred size needs a known input and sizes that divide its element count.
        if (!inputKnown || product == 0 || inputElements % product != 0)
        {
            throw ParseException(fmt::format("Reshape target [{}] cannot be inferred from an input of shape {}{}",
                                             ListText(targetDimsIn), ShapeText(inputShape), location.AsString()));
        }
        *stretch = static_cast<unsigned int>(inputElements / product);
    }
    else if (inputKnown && product != inputElements)
    {
        throw ParseException(fmt::format("Reshape target [{}] does not keep the {} elements of an input of shape {}{}",
                                         ListText(targetDimsIn), inputElements, ShapeText(inputShape),
                                         location.AsString()));
    }

    // Starts from the input's description, so the data type and quantization carry over and only
    // the shape is replaced.
    TensorInfo reshapeInfo = inputTensorInfo;
    reshapeInfo.SetShape(TensorShape(static_cast<unsigned int>(outputDims.size()), outputDims.data()));
    return reshapeInfo;
}

void IDeserializer::DeserializerImpl::ParseReshape(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    auto inputs = GetInputs(graph, layerIndex);
    auto outputs = GetOutputs(graph, layerIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);
    if (inputs.empty())
    {
        // No tensor to reshape: the slot check gives the message.
        CheckCount(inputs.size(), 1, "inputs.size()", CHECK_LOCATION());
    }

    // The empty case has thrown above, so index 0 exists for both lists.
    const TensorInfo inputTensorInfo = ToTensorInfo(inputs[0]);
    const TensorInfo outputTensorInfo = ToTensorInfo(outputs[0]);

    const auto* stored = GetStoredDescriptor<norviSerializer::ReshapeLayer>(graph, layerIndex, CHECK_LOCATION());
    const std::vector<uint32_t> targetDims = ToVector(stored->targetShape(), "targetShape", layerIndex,
                                                      CHECK_LOCATION());
    const TensorInfo reshapeOutputTensorInfo = OutputShapeOfReshape(inputTensorInfo, targetDims);

    // Whatever the input count, the shape the layer makes must be the one stored for its output.
    const TensorShape& reshapeOutputShape = reshapeOutputTensorInfo.GetShape();
    const TensorShape& storedShape = outputTensorInfo.GetShape();
    // A stored output without a specified shape gives nothing to compare with, and the computed
    // shape is used unchecked.
    if (storedShape.GetDimensionality() == Dimensionality::Specified)
    {
        bool same = storedShape.GetNumDimensions() == reshapeOutputShape.GetNumDimensions();
        for (unsigned int i = 0; same && i < storedShape.GetNumDimensions(); ++i)
        {
            // A dimension that the file marks as unspecified matches any size. The rank has been
            // compared before, so the same index is valid in both shapes.
            same = !storedShape.GetDimensionSpecificity(i) || storedShape[i] == reshapeOutputShape[i];
        }
        if (!same)
        {
            std::stringstream ss;
            ss << "New shape defined in reshape parameters " << ShapeText(reshapeOutputShape)
               << " does not equal output shape " << ShapeText(storedShape) << ": " << CHECK_LOCATION().AsString();
            throw ParseException(ss.str());
        }
    }

    ReshapeDescriptor descriptor;
    // The descriptor gets the resolved shape, so an inferred size of -1 does not reach the core.
    descriptor.m_TargetShape = reshapeOutputShape;

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddReshapeLayer(descriptor, layerName.c_str());
    CheckOutputSlotCount(outputs.size(), layer->GetNumOutputSlots(), layerIndex, CHECK_LOCATION());
    // The slot receives the computed description, not the stored one, which is why this handler
    // does not end in FinishLayer. When the stored shape has open dimensions, the network still
    // gets the full shape.
    layer->GetOutputSlot(0).SetTensorInfo(reshapeOutputTensorInfo);
    RegisterInputSlots(graph, layerIndex, layer);
    RegisterOutputSlots(graph, layerIndex, layer);
}

void IDeserializer::DeserializerImpl::ParseBatchToSpaceNd(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::BatchToSpaceNdLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto blockShape = ToVector(stored->blockShape(), "blockShape", layerIndex, CHECK_LOCATION());
    const auto crops = ToVector(stored->crops(), "crops", layerIndex, CHECK_LOCATION());
    // Crops come as one flat list with two numbers per block dimension. An odd length is refused
    // because ToPairs would drop the last number without notice.
    if (crops.size() % 2 != 0)
    {
        throw ParseException(fmt::format("The size of crops must be divisible by 2 {}", CHECK_LOCATION().AsString()));
    }

    BatchToSpaceNdDescriptor descriptor;
    // The flat crops {0, 1, 2, 0} become (0, 1) for the first block dimension and (2, 0) for the
    // second.
    descriptor.m_Crops = ToPairs(crops);
    descriptor.m_BlockShape = blockShape;
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddBatchToSpaceNdLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseSpaceToBatchNd(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::SpaceToBatchNdLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto blockShape = ToVector(stored->blockShape(), "blockShape", layerIndex, CHECK_LOCATION());
    const auto padList = ToVector(stored->padList(), "padList", layerIndex, CHECK_LOCATION());
    // The same rule as for crops: the list is read in pairs of padding before and after, so its
    // length has to be even.
    if (padList.size() % 2 != 0)
    {
        throw ParseException(
            fmt::format("The size of the pad list must be divisible by 2 {}", CHECK_LOCATION().AsString()));
    }

    SpaceToBatchNdDescriptor descriptor;
    descriptor.m_BlockShape = blockShape;
    descriptor.m_PadList = ToPairs(padList);
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddSpaceToBatchNdLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParsePad(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::PadLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto padList = ToVector(stored->padList(), "padList", layerIndex, CHECK_LOCATION());
    // An even length is needed for the conversion into pairs. Whether there is one pair per
    // dimension of the input is not compared here.
    if (padList.size() % 2 != 0)
    {
        throw ParseException(
            fmt::format("The size of the pad list must be divisible by 2 {}", CHECK_LOCATION().AsString()));
    }
    // The pad value is passed on in every mode, and a mode outside the enumeration counts as
    // Constant.
    const PadDescriptor descriptor(ToPairs(padList), stored->padValue(), ToPaddingMode(stored->paddingMode()));

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddPadLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseSlice(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::SliceLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto begin = ToVector(stored->begin(), "begin", layerIndex, CHECK_LOCATION());
    const auto size = ToVector(stored->size(), "size", layerIndex, CHECK_LOCATION());
    // Entry i of both lists belongs to dimension i. Begin {0, 2} with size {4, 3} takes 4 entries
    // from 0 on and 3 entries from 2 on; lists of different length would leave a dimension without
    // its partner.
    if (begin.size() != size.size())
    {
        throw ParseException(
            fmt::format("Begin and size descriptors must have the same length {}", CHECK_LOCATION().AsString()));
    }
    const SliceDescriptor descriptor(begin, size);

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddSliceLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseStridedSlice(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::StridedSliceLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto begin = ToVector(stored->begin(), "begin", layerIndex, CHECK_LOCATION());
    const auto end = ToVector(stored->end(), "end", layerIndex, CHECK_LOCATION());
    const auto stride = ToVector(stored->stride(), "stride", layerIndex, CHECK_LOCATION());
    // The three lists are read side by side, one entry per dimension. Comparing two of them with
    // the first is enough to make all three equal in length.
    if (begin.size() != end.size() || begin.size() != stride.size())
    {
        throw ParseException(
            fmt::format("The size of the begin, end, and stride must be equal {}", CHECK_LOCATION().AsString()));
    }

    // The lists are copied into vectors of int, the element type that the descriptor's constructor
    // is given. The five masks are passed on as stored.
    StridedSliceDescriptor descriptor(std::vector<int>(begin.begin(), begin.end()),
                                      std::vector<int>(end.begin(), end.end()),
                                      std::vector<int>(stride.begin(), stride.end()));
    descriptor.m_BeginMask = stored->beginMask();
    descriptor.m_EndMask = stored->endMask();
    descriptor.m_ShrinkAxisMask = stored->shrinkAxisMask();
    descriptor.m_EllipsisMask = stored->ellipsisMask();
    descriptor.m_NewAxisMask = stored->newAxisMask();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddStridedSliceLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseStack(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    auto inputs = GetInputs(graph, layerIndex);
    auto outputs = GetOutputs(graph, layerIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const auto* stored = GetStoredDescriptor<norviSerializer::StackLayer>(graph, layerIndex, CHECK_LOCATION());
    const unsigned int numInputs = stored->numInputs();
    // The count in the descriptor has to agree with the connected inputs before it is copied into
    // the core descriptor.
    CHECK_VALID_SIZE(inputs.size(), numInputs);

    const auto inputShapeSizes = ToVector(stored->inputShape(), "inputShape", layerIndex, CHECK_LOCATION());
    // Has to precede the construction of the shape below, which takes the length and the data of
    // this list.
    if (inputShapeSizes.size() > MaxTensorDimensions)
    {
        throw ParseException(fmt::format("Stack input shape [{}] has more than {} dimensions{}",
                                         ListText(inputShapeSizes), MaxTensorDimensions,
                                         CHECK_LOCATION().AsString()));
    }
    StackDescriptor descriptor;
    descriptor.m_Axis = stored->axis();
    descriptor.m_NumInputs = numInputs;
    descriptor.m_InputShape = TensorShape(static_cast<unsigned int>(inputShapeSizes.size()), inputShapeSizes.data());

    for (unsigned int i = 0; i < inputs.size(); ++i)
    {
        const TensorShape inputShape = ToTensorInfo(inputs[i]).GetShape();
        // Stacking adds a new axis, so each input must have exactly the shape that the descriptor
        // states. The message names the input that differs.
        if (descriptor.m_InputShape != inputShape)
        {
            std::stringstream ss;
            ss << "Shape of input  " << i << " " << ShapeText(inputShape) << " does not equal defined input shape "
               << ShapeText(descriptor.m_InputShape) << ": " << CHECK_LOCATION().AsString();
            throw ParseException(ss.str());
        }
    }

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddStackLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseSplitter(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    // One input is cut into as many outputs as there are views, so the output count is compared
    // with the descriptor and not with a fixed number.
    auto inputs = GetInputs(graph, layerIndex);
    CHECK_VALID_SIZE(inputs.size(), 1);
    auto outputs = GetOutputs(graph, layerIndex);

    const auto* stored = GetStoredDescriptor<norviSerializer::SplitterLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* origins = Required(stored->origins(), "view origins", layerIndex, CHECK_LOCATION());
    const uint32_t numViews = origins->numViews();
    const uint32_t numDimensions = origins->numDimensions();

    // One output per view; compared before the view count sizes anything.
    CheckOutputSlotCount(outputs.size(), numViews, layerIndex, CHECK_LOCATION());
    // With no views or no dimensions there are no coordinates, so the lists are neither required
    // nor read. The checks and the copy loop below depend on the same flag, so nothing is read
    // that was not checked.
    const bool hasViews = numViews != 0 && numDimensions != 0;
    if (hasViews)
    {
        CheckViewDimensions(numDimensions, layerIndex, CHECK_LOCATION());
        CheckViewList(origins->viewOrigins(), "viewOrigins", numViews, numDimensions, layerIndex, CHECK_LOCATION());
        CheckViewList(stored->viewSizes(), "viewSizes", numViews, numDimensions, layerIndex, CHECK_LOCATION());
    }

    // Made from the two counts before the coordinates are set. For a splitter each view has an
    // origin and a size.
    ViewsDescriptor descriptor(numViews, numDimensions);
    if (hasViews)
    {
        for (uint32_t i = 0; i < numViews; ++i)
        {
            for (uint32_t j = 0; j < numDimensions; ++j)
            {
                // The three nested accessors need no tests of their own: CheckViewList has shown
                // that each view has exactly numDimensions numbers in both lists.
                descriptor.SetViewSize(i, j, stored->viewSizes()->Get(i)->data()->Get(j));
                descriptor.SetViewOriginCoord(i, j, origins->viewOrigins()->Get(i)->data()->Get(j));
            }
        }
    }

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddSplitterLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseConcat(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    auto inputs = GetInputs(graph, layerIndex);
    auto outputs = GetOutputs(graph, layerIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    // Works for the Concat and the Merger tag. The helper checks the table and leaves the
    // descriptor to this call.
    const auto* origins =
        Required(GetOriginsDescriptor(graph, layerIndex), "descriptor", layerIndex, CHECK_LOCATION());
    const unsigned int numViews = origins->numViews();
    const unsigned int numDimensions = origins->numDimensions();
    // Each view is the place of one input in the result, so there have to be as many inputs as
    // views.
    CHECK_VALID_SIZE(inputs.size(), numViews);

    const bool hasViews = numViews != 0 && numDimensions != 0;
    if (hasViews)
    {
        CheckViewDimensions(numDimensions, layerIndex, CHECK_LOCATION());
        CheckViewList(origins->viewOrigins(), "viewOrigins", numViews, numDimensions, layerIndex, CHECK_LOCATION());
    }

    // Origins are stored but no sizes: a view is as large as the input that fills it.
    OriginsDescriptor descriptor(numViews, numDimensions);
    if (hasViews)
    {
        for (unsigned int i = 0; i < numViews; ++i)
        {
            for (unsigned int j = 0; j < numDimensions; ++j)
            {
                descriptor.SetViewOriginCoord(i, j, origins->viewOrigins()->Get(i)->data()->Get(j));
            }
        }
    }
    // Set apart from the coordinates, as the axis is one number for the whole layer and is needed
    // even if there are no views.
    descriptor.SetConcatAxis(origins->concatAxis());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddConcatLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseMean(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::MeanLayer>(graph, layerIndex, CHECK_LOCATION());
    // The axis list has to be stored, but it may be empty; ToVector tells the two cases apart.
    const MeanDescriptor descriptor(ToVector(stored->axis(), "axis", layerIndex, CHECK_LOCATION()),
                                    stored->keepDims());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddMeanLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseReduce(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::ReduceLayer>(graph, layerIndex, CHECK_LOCATION());
    ReduceDescriptor descriptor;
    descriptor.m_KeepDims = stored->keepDims();
    descriptor.m_Axis = ToVector(stored->axis(), "axis", layerIndex, CHECK_LOCATION());
    // An operation outside the enumeration has become Sum here, so the handler does not fail on
    // it.
    descriptor.m_ReduceOperation = ToReduceOperation(stored->reduceOperation());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddReduceLayer, descriptor, outputs);
}

// --- Convolution, pooling and normalization

namespace
{

/// Two-layout kinds: NHWC or NCHW.
DataLayout ToTwoDimensionalLayout(norviSerializer::DataLayout dataLayout)
{
    // Files of these kinds can carry a three-dimensional layout value as well; it is read as NCHW,
    // like every value other than NHWC.
    return dataLayout == norviSerializer::DataLayout::NHWC ? DataLayout::NHWC : DataLayout::NCHW;
}

// The counterpart for the three-dimensional kinds: whatever is not NDHWC is read as NCDHW,
// including the two-dimensional layouts.
DataLayout ToThreeDimensionalLayout(norviSerializer::DataLayout dataLayout)
{
    return dataLayout == norviSerializer::DataLayout::NDHWC ? DataLayout::NDHWC : DataLayout::NCDHW;
}

/// A stored value outside the enumeration keeps the core descriptor's default.
template <typename CoreEnum, typename StoredEnum>
void SetIfKnown(CoreEnum& field, StoredEnum stored, std::initializer_list<std::pair<StoredEnum, CoreEnum>> mapping)
{
    // Goes through the pairs in order and stops at the first match. The two enumeration types are
    // deduced from the field and the stored value, which lets callers write the pairs as plain
    // braces.
    for (const auto& [from, to] : mapping)
    {
        if (from == stored)
        {
            field = to;
            return;
        }
    }
}

// Shared by the 2D and 3D descriptors, whose enumerations have the same names. Inside the function
// the short names mean the stored enumerations, so the core ones need the norvi prefix.
template <typename PoolingDescriptor, typename StoredDescriptor>
void SetPoolingEnumerations(PoolingDescriptor& descriptor, const StoredDescriptor* stored)
{
    using norviSerializer::OutputShapeRounding;
    using norviSerializer::PaddingMethod;
    using norviSerializer::PoolingAlgorithm;
    SetIfKnown(descriptor.m_PoolType, stored->poolType(),
               {{PoolingAlgorithm::Max, norvi::PoolingAlgorithm::Max},
                {PoolingAlgorithm::Average, norvi::PoolingAlgorithm::Average},
                {PoolingAlgorithm::L2, norvi::PoolingAlgorithm::L2}});
    SetIfKnown(descriptor.m_OutputShapeRounding, stored->outputShapeRounding(),
               {{OutputShapeRounding::Floor, norvi::OutputShapeRounding::Floor},
                {OutputShapeRounding::Ceiling, norvi::OutputShapeRounding::Ceiling}});
    SetIfKnown(descriptor.m_PaddingMethod, stored->paddingMethod(),
               {{PaddingMethod::IgnoreValue, norvi::PaddingMethod::IgnoreValue},
                {PaddingMethod::Exclude, norvi::PaddingMethod::Exclude}});
}

} // namespace

Pooling2dDescriptor IDeserializer::DeserializerImpl::GetPooling2dDescriptor(const norviSerializer::Pooling2dDescriptor* pooling2dDesc,
                                                 unsigned int layerIndex)
{
    Pooling2dDescriptor desc;
    // Runs on the fresh descriptor, so an enumeration value that is not recognised leaves the
    // core's default in place.
    SetPoolingEnumerations(desc, pooling2dDesc);
    desc.m_PadLeft = pooling2dDesc->padLeft();
    desc.m_PadRight = pooling2dDesc->padRight();
    desc.m_PadTop = pooling2dDesc->padTop();
    desc.m_PadBottom = pooling2dDesc->padBottom();
    desc.m_PoolWidth = pooling2dDesc->poolWidth();
    desc.m_PoolHeight = pooling2dDesc->poolHeight();
    desc.m_StrideX = pooling2dDesc->strideX();
    desc.m_StrideY = pooling2dDesc->strideY();
    // Pooling in two dimensions uses the two-layout conversion, so a stored three-dimensional
    // layout cannot reach the core descriptor.
    desc.m_DataLayout = ToTwoDimensionalLayout(pooling2dDesc->dataLayout());
    return desc;
}

Pooling3dDescriptor IDeserializer::DeserializerImpl::GetPooling3dDescriptor(const norviSerializer::Pooling3dDescriptor* pooling3dDesc,
                                                 unsigned int layerIndex)
{
    Pooling3dDescriptor desc;
    // Uses the same enumeration mapping as 2D pooling; the fields for depth, front and back are
    // what this descriptor has in addition.
    SetPoolingEnumerations(desc, pooling3dDesc);
    desc.m_PadLeft = pooling3dDesc->padLeft();
    desc.m_PadRight = pooling3dDesc->padRight();
    desc.m_PadTop = pooling3dDesc->padTop();
    desc.m_PadBottom = pooling3dDesc->padBottom();
    desc.m_PadFront = pooling3dDesc->padFront();
    desc.m_PadBack = pooling3dDesc->padBack();
    desc.m_PoolWidth = pooling3dDesc->poolWidth();
    desc.m_PoolHeight = pooling3dDesc->poolHeight();
    desc.m_PoolDepth = pooling3dDesc->poolDepth();
    desc.m_StrideX = pooling3dDesc->strideX();
    desc.m_StrideY = pooling3dDesc->strideY();
    desc.m_StrideZ = pooling3dDesc->strideZ();
    desc.m_DataLayout = ToThreeDimensionalLayout(pooling3dDesc->dataLayout());
    return desc;
}

NormalizationDescriptor IDeserializer::DeserializerImpl::GetNormalizationDescriptor(
    const norviSerializer::NormalizationDescriptor* normalizationDescriptor, unsigned int layerIndex)
{
    using norviSerializer::NormalizationAlgorithmChannel;
    using norviSerializer::NormalizationAlgorithmMethod;
    NormalizationDescriptor desc;
    // Channel and method types keep the core's defaults when the stored value is unknown, whereas
    // the numbers below are taken as they are.
    SetIfKnown(desc.m_ChannelType, normalizationDescriptor->channelType(),
               {{NormalizationAlgorithmChannel::Across, norvi::NormalizationAlgorithmChannel::Across},
                {NormalizationAlgorithmChannel::Within, norvi::NormalizationAlgorithmChannel::Within}});
    SetIfKnown(desc.m_MethodType, normalizationDescriptor->methodType(),
               {{NormalizationAlgorithmMethod::LocalBrightness, norvi::NormalizationAlgorithmMethod::LocalBrightness},
                {NormalizationAlgorithmMethod::LocalContrast, norvi::NormalizationAlgorithmMethod::LocalContrast}});
    desc.m_NormSize = normalizationDescriptor->normSize();
    desc.m_Alpha = normalizationDescriptor->alpha();
    desc.m_Beta = normalizationDescriptor->beta();
    desc.m_K = normalizationDescriptor->k();
    desc.m_DataLayout = ToTwoDimensionalLayout(normalizationDescriptor->dataLayout());
    return desc;
}

namespace
{

// Serves the plain and the depthwise convolution, whose stored and core descriptors use the same
// field names. The transposed convolution sets its fields itself, as its handler has no dilation
// to copy.
template <typename CoreDescriptor, typename StoredDescriptor>
void SetConvolution2dFields(CoreDescriptor& descriptor, const StoredDescriptor* stored)
{
    descriptor.m_PadLeft = stored->padLeft();
    descriptor.m_PadRight = stored->padRight();
    descriptor.m_PadTop = stored->padTop();
    descriptor.m_PadBottom = stored->padBottom();
    descriptor.m_StrideX = stored->strideX();
    descriptor.m_StrideY = stored->strideY();
    descriptor.m_DilationX = stored->dilationX();
    descriptor.m_DilationY = stored->dilationY();
    descriptor.m_BiasEnabled = stored->biasEnabled();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());
}

} // namespace

void IDeserializer::DeserializerImpl::ParseConvolution2d(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* layerTable = GetLayerTable<norviSerializer::Convolution2dLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    Convolution2dDescriptor descriptor;
    SetConvolution2dFields(descriptor, stored);

    // The weights lie in the layer table and not behind an input slot, so the layer has one input.
    // A table without weights is refused in ToConstTensor.
    const ConstTensor weights = ToConstTensor(layerTable->weights());
    Optional<ConstTensor> biases;
    // The descriptor decides, not the presence of data: with bias enabled a missing tensor throws,
    // and with bias disabled a stored one is not read or charged to the budget.
    if (descriptor.m_BiasEnabled)
    {
        biases = ToConstTensor(layerTable->biases());
    }

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddConvolution2dLayer(descriptor, weights, biases, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseDepthwiseConvolution2d(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* layerTable =
        GetLayerTable<norviSerializer::DepthwiseConvolution2dLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    DepthwiseConvolution2dDescriptor descriptor;
    SetConvolution2dFields(descriptor, stored);

    Optional<ConstTensor> biases;
    if (descriptor.m_BiasEnabled)
    {
        biases = ToConstTensor(layerTable->biases());
    }
    const ConstTensor weights = ToConstTensor(layerTable->weights());
    const auto layerName = GetLayerName(graph, layerIndex);

    IConnectableLayer* layer = nullptr;
    // Newer files already hold the weights in the layout that the core takes, and they are handed
    // over unchanged.
    if (GetFeatureVersions(graph).m_WeightsLayoutScheme > 0)
    {
        layer = m_Network->AddDepthwiseConvolution2dLayer(descriptor, weights, biases, layerName.c_str());
    }
    else
    {
        // Older files hold the weights as [M, I, H, W]; the core takes [1, H, W, I * M].
        const TensorShape& storedShape = weights.GetShape();
        // The permutation and the indices 0 to 3 below are written for four dimensions, so another
        // rank has to be refused before them.
        if (storedShape.GetNumDimensions() != 4)
        {
            throw ParseException(fmt::format("Depthwise convolution weights in the legacy layout need 4 dimensions, "
                                             "layer {} stores {}{}",
                                             layerIndex, ShapeText(storedShape), CHECK_LOCATION().AsString()));
        }
        const PermutationVector permutationVector = {3, 2, 0, 1};
        TensorInfo weightsInfo = weights.GetInfo();
        // Sized from the description before it is permuted; changing the order of the dimensions
        // does not change the number of bytes. The buffer lives until the end of this branch, so
        // the tensor made from it has to be used within it.
        std::vector<uint8_t> permuteBuffer(weightsInfo.GetNumBytes());
        weightsInfo = norviUtils::Permuted(weightsInfo, permutationVector);
        // Given the shape of the result, not of the source, so the description has to be permuted
        // first. The element size lets it move the values as raw bytes of any type.
        norviUtils::Permute(weightsInfo.GetShape(), permutationVector, weights.GetMemoryArea(), permuteBuffer.data(),
                            GetDataTypeSize(weightsInfo.GetDataType()));

        const TensorShape& permuted = weightsInfo.GetShape();
        weightsInfo.SetShape(TensorShape({1, permuted[0], permuted[1], permuted[2] * permuted[3]}));
        const ConstTensor weightsPermuted(weightsInfo, permuteBuffer.data());
        layer = m_Network->AddDepthwiseConvolution2dLayer(descriptor, weightsPermuted, biases, layerName.c_str());
    }
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseTransposeConvolution2d(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* layerTable =
        GetLayerTable<norviSerializer::TransposeConvolution2dLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    TransposeConvolution2dDescriptor descriptor;
    descriptor.m_PadLeft = stored->padLeft();
    descriptor.m_PadRight = stored->padRight();
    descriptor.m_PadTop = stored->padTop();
    descriptor.m_PadBottom = stored->padBottom();
    descriptor.m_StrideX = stored->strideX();
    descriptor.m_StrideY = stored->strideY();
    descriptor.m_BiasEnabled = stored->biasEnabled();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());
    // Several output sizes fit one input and stride; the stored output says which one the layer makes.
    const TensorShape outputShape = ToTensorInfo(outputs[0]).GetShape();
    // An output shape with open or no dimensions cannot fix the size, so the descriptor then keeps
    // its default and no shape is handed on.
    if (outputShape.GetDimensionality() == Dimensionality::Specified && outputShape.GetNumDimensions() > 0 &&
        outputShape.AreAllDimensionsSpecified())
    {
        descriptor.m_OutputShapeEnabled = true;
        descriptor.m_OutputShape = outputShape.AsVector();
    }

    const ConstTensor weights = ToConstTensor(layerTable->weights());
    Optional<ConstTensor> biases;
    // As with the plain convolution, the stored flag decides whether the bias tensor is read; if
    // it is set, a missing tensor ends the build.
    if (descriptor.m_BiasEnabled)
    {
        biases = ToConstTensor(layerTable->biases());
    }

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer =
        m_Network->AddTransposeConvolution2dLayer(descriptor, weights, biases, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseConvolution3d(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    // Weights and bias are connected as inputs here, unlike in the 2D handlers, so there is no
    // constant to convert and the number of inputs is not fixed.
    auto inputs = GetInputs(graph, layerIndex);
    auto outputs = GetOutputs(graph, layerIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const auto* stored = GetStoredDescriptor<norviSerializer::Convolution3dLayer>(graph, layerIndex, CHECK_LOCATION());
    Convolution3dDescriptor descriptor;
    descriptor.m_PadLeft = stored->padLeft();
    descriptor.m_PadRight = stored->padRight();
    descriptor.m_PadTop = stored->padTop();
    descriptor.m_PadBottom = stored->padBottom();
    descriptor.m_PadFront = stored->padFront();
    descriptor.m_PadBack = stored->padBack();
    descriptor.m_StrideX = stored->strideX();
    descriptor.m_StrideY = stored->strideY();
    descriptor.m_StrideZ = stored->strideZ();
    descriptor.m_DilationX = stored->dilationX();
    descriptor.m_DilationY = stored->dilationY();
    descriptor.m_DilationZ = stored->dilationZ();
    descriptor.m_BiasEnabled = stored->biasEnabled();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    // Asked after the fields are filled, since the expected number of inputs is a property of the
    // finished descriptor.
    const unsigned int numInputs = descriptor.GetNumInputs();
    CHECK_VALID_SIZE(inputs.size(), numInputs);

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddConvolution3dLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParsePooling2d(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::Pooling2dLayer>(graph, layerIndex, CHECK_LOCATION());
    // The stored descriptor has been checked for null, which GetPooling2dDescriptor relies on.
    const Pooling2dDescriptor descriptor = GetPooling2dDescriptor(stored, layerIndex);

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddPooling2dLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParsePooling3d(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::Pooling3dLayer>(graph, layerIndex, CHECK_LOCATION());
    const Pooling3dDescriptor descriptor = GetPooling3dDescriptor(stored, layerIndex);

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddPooling3dLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseNormalization(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored = GetStoredDescriptor<norviSerializer::NormalizationLayer>(graph, layerIndex, CHECK_LOCATION());
    const NormalizationDescriptor descriptor = GetNormalizationDescriptor(stored, layerIndex);

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddNormalizationLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseInstanceNormalization(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored =
        GetStoredDescriptor<norviSerializer::InstanceNormalizationLayer>(graph, layerIndex, CHECK_LOCATION());
    // Layout and the three numbers are the whole configuration: this kind has no constants in its
    // table.
    InstanceNormalizationDescriptor descriptor;
    descriptor.m_Gamma = stored->gamma();
    descriptor.m_Beta = stored->beta();
    descriptor.m_Eps = stored->eps();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddInstanceNormalizationLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseL2Normalization(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* stored =
        GetStoredDescriptor<norviSerializer::L2NormalizationLayer>(graph, layerIndex, CHECK_LOCATION());
    L2NormalizationDescriptor descriptor;
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());
    // The stored epsilon is passed on unchanged, next to the layout.
    descriptor.m_Eps = stored->eps();

    AddAndFinishLayer(graph, layerIndex, &INetwork::AddL2NormalizationLayer, descriptor, outputs);
}

void IDeserializer::DeserializerImpl::ParseBatchNormalization(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 1, 1, CHECK_LOCATION());

    const auto* layerTable =
        GetLayerTable<norviSerializer::BatchNormalizationLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    BatchNormalizationDescriptor descriptor;
    descriptor.m_Eps = stored->eps();
    descriptor.m_DataLayout = ToDataLayout(stored->dataLayout());

    // All four constants are required; a table without one of them is refused in ToConstTensor.
    // The core call takes them in the order mean, variance, beta, gamma, and since all four have
    // the same type, the compiler would not notice a swap.
    const ConstTensor mean = ToConstTensor(layerTable->mean());
    const ConstTensor variance = ToConstTensor(layerTable->variance());
    const ConstTensor beta = ToConstTensor(layerTable->beta());
    const ConstTensor gamma = ToConstTensor(layerTable->gamma());

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer =
        m_Network->AddBatchNormalizationLayer(descriptor, mean, variance, beta, gamma, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

// --- Constants, fully connected, detection

void IDeserializer::DeserializerImpl::ParseConstant(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    // A constant has no inputs, so GetInputs is not called and at the end only the output slot is
    // registered.
    auto outputs = GetOutputs(graph, layerIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const auto* layerTable = GetLayerTable<norviSerializer::ConstantLayer>(graph, layerIndex, CHECK_LOCATION());
    // Checks the data against the constant's own description. The comparison with the output
    // slot's description follows separately, because the file stores the two apart.
    const ConstTensor input = ToConstTensor(layerTable->input());

    // The output slot describes the constant's own data: any other description would misread its bytes.
    TensorInfo outputInfo = ToTensorInfo(outputs[0]);
    // The tensor's description carries this mark from ToConstTensor, so it is set here as well;
    // without it the comparison could fail for two descriptions that agree otherwise.
    outputInfo.SetConstant();
    if (outputInfo != input.GetInfo())
    {
        throw ParseException(fmt::format("Constant layer {} stores an output of shape {} ({}) for a constant of "
                                         "shape {} ({}), or quantizes them differently{}",
                                         layerIndex, ShapeText(outputInfo.GetShape()),
                                         GetDataTypeName(outputInfo.GetDataType()), ShapeText(input.GetShape()),
                                         GetDataTypeName(input.GetDataType()), CHECK_LOCATION().AsString()));
    }

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddConstantLayer(input, layerName.c_str());
    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0]));
    RegisterOutputSlots(graph, layerIndex, layer);
}

void IDeserializer::DeserializerImpl::ParseFullyConnected(GraphPtr graph, unsigned int layerIndex)
{
    CheckLayers(graph, 0, layerIndex, CHECK_LOCATION());
    // The number of inputs depends on the version of the file, so it is checked in the two
    // branches and not at the start.
    auto inputs = GetInputs(graph, layerIndex);
    auto outputs = GetOutputs(graph, layerIndex);
    CHECK_VALID_SIZE(outputs.size(), 1);

    const auto* layerTable = GetLayerTable<norviSerializer::FullyConnectedLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    FullyConnectedDescriptor descriptor;
    descriptor.m_BiasEnabled = stored->biasEnabled();
    descriptor.m_TransposeWeightMatrix = stored->transposeWeightMatrix();
    descriptor.m_ConstantWeights = stored->constantWeights();

    const auto layerName = GetLayerName(graph, layerIndex);
    // Names the input slots that are wired in this method. It stays empty for newer files, whose
    // slots are all stored.
    std::vector<unsigned int> ignoreSlots;
    IConnectableLayer* layer = nullptr;
    if (GetFeatureVersions(graph).m_ConstTensorsAsInputs > 0)
    {
        // Weights and biases arrive through input slots 1 and 2 like any other input.
        const unsigned int numInputs = descriptor.GetNumInputs();
        CHECK_VALID_SIZE(inputs.size(), numInputs);
        layer = m_Network->AddFullyConnectedLayer(descriptor, layerName.c_str());
    }
    else
    {
        // Older files keep them in the layer table: they become constant layers wired here.
        CHECK_VALID_SIZE(inputs.size(), 1);
        layer = m_Network->AddFullyConnectedLayer(descriptor, layerName.c_str());

        const ConstTensor weightsTensor = ToConstTensor(layerTable->weights());
        IConnectableLayer* weightsLayer = m_Network->AddConstantLayer(weightsTensor, nullptr);
        // Wired at once and not through the registered connections: this constant layer is made
        // here and has no id in the file under which it could be registered.
        weightsLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(1));
        weightsLayer->GetOutputSlot(0).SetTensorInfo(weightsTensor.GetInfo());
        // Tells RegisterInputSlots that slot 1 has no stored entry. Leaving it out would make the
        // count comparison fail, since the file stores one input for a layer with two or three
        // slots.
        ignoreSlots.push_back(1);

        // Slot 2 is wired and ignored only with bias enabled. Weights come first, so the list is
        // {1} or {1, 2} and leaves slot 0 for the stored input.
        if (descriptor.m_BiasEnabled)
        {
            const ConstTensor biasTensor = ToConstTensor(layerTable->biases());
            IConnectableLayer* biasLayer = m_Network->AddConstantLayer(biasTensor, nullptr);
            biasLayer->GetOutputSlot(0).Connect(layer->GetInputSlot(2));
            biasLayer->GetOutputSlot(0).SetTensorInfo(biasTensor.GetInfo());
            ignoreSlots.push_back(2);
        }
    }

    CheckOutputSlotCount(outputs.size(), layer->GetNumOutputSlots(), layerIndex, CHECK_LOCATION());
    layer->GetOutputSlot(0).SetTensorInfo(ToTensorInfo(outputs[0]));
    // Called with the ignored slots, which FinishLayer does not pass on; therefore its steps are
    // written out here.
    RegisterInputSlots(graph, layerIndex, layer, ignoreSlots);
    RegisterOutputSlots(graph, layerIndex, layer);
}

void IDeserializer::DeserializerImpl::ParseDetectionPostProcess(GraphPtr graph, unsigned int layerIndex)
{
    // Two inputs and four outputs are fixed for this kind. The third tensor, the anchors, is a
    // constant in the layer table and not an input.
    const auto outputs = CheckedOutputs(graph, layerIndex, 2, 4, CHECK_LOCATION());

    const auto* layerTable =
        GetLayerTable<norviSerializer::DetectionPostProcessLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    DetectionPostProcessDescriptor descriptor;
    descriptor.m_MaxDetections = stored->maxDetections();
    descriptor.m_MaxClassesPerDetection = stored->maxClassesPerDetection();
    descriptor.m_DetectionsPerClass = stored->detectionsPerClass();
    descriptor.m_NmsScoreThreshold = stored->nmsScoreThreshold();
    descriptor.m_NmsIouThreshold = stored->nmsIouThreshold();
    descriptor.m_NumClasses = stored->numClasses();
    descriptor.m_UseRegularNms = stored->useRegularNms();
    descriptor.m_ScaleX = stored->scaleX();
    descriptor.m_ScaleY = stored->scaleY();
    descriptor.m_ScaleW = stored->scaleW();
    descriptor.m_ScaleH = stored->scaleH();

    // Required in every case; no switch in the descriptor turns the anchors off.
    const ConstTensor anchors = ToConstTensor(layerTable->anchors());

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddDetectionPostProcessLayer(descriptor, anchors, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

// --- The LSTM family

namespace
{

/// The converted tensors of one LSTM layer; the parameter record points at them.
struct LstmTensors
{
    // 21 is the most that one layer can use: 9 that are always read, 3 for the input gate, 1 for
    // its peephole, 2 for projection, 2 for the other peepholes and 4 for layer normalization. A
    // further tensor in ToLstmInputParams needs a larger array.
    std::array<ConstTensor, 21> m_Tensors;
    // The number of entries in use and the index of the next free one. Take does not compare it
    // with the array's size.
    size_t m_Used = 0;

    // Converts one stored tensor and returns its address in the array. The address stays valid
    // while the object lives in its place, so each handler keeps it as a local variable until the
    // layer has been added; moving or copying it would leave the parameters pointing at the old
    // one.
    const ConstTensor* Take(ConstTensorRawPtr stored)
    {
        // The counter is raised on the next line, so a conversion that throws leaves it unchanged.
        m_Tensors[m_Used] = ToConstTensor(stored);
        return &m_Tensors[m_Used++];
    }
};

/// LstmInputParams and QLstmInputParams name their fields alike; only the tensors the switches call for are read.
template <typename StoredParams>
LstmInputParams ToLstmInputParams(const StoredParams* stored, bool cifg, bool peephole, bool projection,
                                  bool layerNorm, LstmTensors& tensors)
{
    // Fields whose switch is off keep the default of the parameter record, even if the file holds
    // a tensor for them. For a tensor that is called for but not stored, ToConstTensor throws.
    // With cifg on and the other switches off, 9 tensors are read.
    LstmInputParams params;
    params.m_InputToForgetWeights = tensors.Take(stored->inputToForgetWeights());
    params.m_InputToCellWeights = tensors.Take(stored->inputToCellWeights());
    params.m_InputToOutputWeights = tensors.Take(stored->inputToOutputWeights());
    params.m_RecurrentToForgetWeights = tensors.Take(stored->recurrentToForgetWeights());
    params.m_RecurrentToCellWeights = tensors.Take(stored->recurrentToCellWeights());
    params.m_RecurrentToOutputWeights = tensors.Take(stored->recurrentToOutputWeights());
    params.m_ForgetGateBias = tensors.Take(stored->forgetGateBias());
    params.m_CellBias = tensors.Take(stored->cellBias());
    params.m_OutputGateBias = tensors.Take(stored->outputGateBias());
    // With cifg enabled the layer has no input gate of its own, so its weights and bias are not
    // asked for.
    if (!cifg)
    {
        params.m_InputToInputWeights = tensors.Take(stored->inputToInputWeights());
        params.m_RecurrentToInputWeights = tensors.Take(stored->recurrentToInputWeights());
        params.m_InputGateBias = tensors.Take(stored->inputGateBias());
        // The peephole to the input gate needs both: a gate and peepholes enabled. The other two
        // peephole tensors are read further down and do not depend on cifg.
        if (peephole)
        {
            params.m_CellToInputWeights = tensors.Take(stored->cellToInputWeights());
        }
    }
    if (projection)
    {
        // The projection bias is read along with the weights, so a file with projection enabled
        // has to store both.
        params.m_ProjectionWeights = tensors.Take(stored->projectionWeights());
        params.m_ProjectionBias = tensors.Take(stored->projectionBias());
    }
    if (peephole)
    {
        params.m_CellToForgetWeights = tensors.Take(stored->cellToForgetWeights());
        params.m_CellToOutputWeights = tensors.Take(stored->cellToOutputWeights());
    }
    if (layerNorm)
    {
        // The normalization weights of the input gate follow the gate itself, so this kind reads 4
        // tensors without cifg and 3 with it.
        if (!cifg)
        {
            params.m_InputLayerNormWeights = tensors.Take(stored->inputLayerNormWeights());
        }
        params.m_ForgetLayerNormWeights = tensors.Take(stored->forgetLayerNormWeights());
        params.m_CellLayerNormWeights = tensors.Take(stored->cellLayerNormWeights());
        params.m_OutputLayerNormWeights = tensors.Take(stored->outputLayerNormWeights());
    }
    return params;
}

// Covers the fields that the plain and the unidirectional sequence descriptor have in common. It
// is a template because the two stored tables are different types.
template <typename StoredDescriptor>
LstmDescriptor ToLstmDescriptor(const StoredDescriptor* stored)
{
    LstmDescriptor desc;
    desc.m_ActivationFunc = stored->activationFunc();
    desc.m_CellClip = stored->cellClip();
    desc.m_ProjectionClip = stored->projectionClip();
    desc.m_CifgEnabled = stored->cifgEnabled();
    desc.m_PeepholeEnabled = stored->peepholeEnabled();
    desc.m_ProjectionEnabled = stored->projectionEnabled();
    desc.m_LayerNormEnabled = stored->layerNormEnabled();
    return desc;
}

} // namespace

LstmDescriptor IDeserializer::DeserializerImpl::GetLstmDescriptor(const norviSerializer::LstmDescriptor* lstmDescriptor)
{
    return ToLstmDescriptor(lstmDescriptor);
}

LstmDescriptor IDeserializer::DeserializerImpl::GetUnidirectionalSequenceLstmDescriptor(
    const norviSerializer::UnidirectionalSequenceLstmDescriptor* descriptor)
{
    LstmDescriptor desc = ToLstmDescriptor(descriptor);
    // The one field that goes beyond the common ones: it tells whether time or batch is the first
    // dimension of the sequence.
    desc.m_TimeMajor = descriptor->timeMajor();
    return desc;
}

QLstmDescriptor IDeserializer::DeserializerImpl::GetQLstmDescriptor(const norviSerializer::QLstmDescriptor* qLstmDescriptor)
{
    // Filled field by field and not through ToLstmDescriptor, as the quantized kind has its own
    // core type with intermediate scales and a hidden state scale and zero point.
    QLstmDescriptor desc;
    desc.m_CifgEnabled = qLstmDescriptor->cifgEnabled();
    desc.m_PeepholeEnabled = qLstmDescriptor->peepholeEnabled();
    desc.m_ProjectionEnabled = qLstmDescriptor->projectionEnabled();
    desc.m_LayerNormEnabled = qLstmDescriptor->layerNormEnabled();
    desc.m_CellClip = qLstmDescriptor->cellClip();
    desc.m_ProjectionClip = qLstmDescriptor->projectionClip();
    desc.m_InputIntermediateScale = qLstmDescriptor->inputIntermediateScale();
    desc.m_ForgetIntermediateScale = qLstmDescriptor->forgetIntermediateScale();
    desc.m_CellIntermediateScale = qLstmDescriptor->cellIntermediateScale();
    desc.m_OutputIntermediateScale = qLstmDescriptor->outputIntermediateScale();
    desc.m_HiddenStateZeroPoint = qLstmDescriptor->hiddenStateZeroPoint();
    desc.m_HiddenStateScale = qLstmDescriptor->hiddenStateScale();
    return desc;
}

void IDeserializer::DeserializerImpl::ParseLstm(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 3, 4, CHECK_LOCATION());

    const auto* layerTable = GetLayerTable<norviSerializer::LstmLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    // Checked here because ToLstmInputParams reads the record without testing the pointer itself.
    const auto* storedParams = Required(layerTable->inputParams(), "inputParams", layerIndex, CHECK_LOCATION());
    const LstmDescriptor descriptor = GetLstmDescriptor(stored);

    // Declared before the parameters and in the same scope as the call that adds the layer,
    // because the parameter record points into it.
    LstmTensors tensors;
    const LstmInputParams params =
        ToLstmInputParams(storedParams, descriptor.m_CifgEnabled, descriptor.m_PeepholeEnabled,
                          descriptor.m_ProjectionEnabled, descriptor.m_LayerNormEnabled, tensors);

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddLstmLayer(descriptor, params, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseUnidirectionalSequenceLstm(GraphPtr graph, unsigned int layerIndex)
{
    // Three inputs as for the plain LSTM, but one output instead of four.
    const auto outputs = CheckedOutputs(graph, layerIndex, 3, 1, CHECK_LOCATION());

    const auto* layerTable =
        GetLayerTable<norviSerializer::UnidirectionalSequenceLstmLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    const auto* storedParams = Required(layerTable->inputParams(), "inputParams", layerIndex, CHECK_LOCATION());
    // The descriptor has to be ready before the parameters are read, since its four switches
    // select the tensors.
    const LstmDescriptor descriptor = GetUnidirectionalSequenceLstmDescriptor(stored);

    LstmTensors tensors;
    const LstmInputParams params =
        ToLstmInputParams(storedParams, descriptor.m_CifgEnabled, descriptor.m_PeepholeEnabled,
                          descriptor.m_ProjectionEnabled, descriptor.m_LayerNormEnabled, tensors);

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddUnidirectionalSequenceLstmLayer(descriptor, params, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseQLstm(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 3, 3, CHECK_LOCATION());

    const auto* layerTable = GetLayerTable<norviSerializer::QLstmLayer>(graph, layerIndex, CHECK_LOCATION());
    const auto* stored = Required(layerTable->descriptor(), "descriptor", layerIndex, CHECK_LOCATION());
    const auto* storedParams = Required(layerTable->inputParams(), "inputParams", layerIndex, CHECK_LOCATION());
    const QLstmDescriptor descriptor = GetQLstmDescriptor(stored);

    LstmTensors tensors;
    // The parameter type is the one of the float LSTM: the stored record names its tensors alike,
    // so the same template reads it.
    const LstmInputParams params =
        ToLstmInputParams(storedParams, descriptor.m_CifgEnabled, descriptor.m_PeepholeEnabled,
                          descriptor.m_ProjectionEnabled, descriptor.m_LayerNormEnabled, tensors);

    const auto layerName = GetLayerName(graph, layerIndex);
    IConnectableLayer* layer = m_Network->AddQLstmLayer(descriptor, params, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

void IDeserializer::DeserializerImpl::ParseQuantizedLstm(GraphPtr graph, unsigned int layerIndex)
{
    const auto outputs = CheckedOutputs(graph, layerIndex, 3, 2, CHECK_LOCATION());

    const auto* layerTable = GetLayerTable<norviSerializer::QuantizedLstmLayer>(graph, layerIndex, CHECK_LOCATION());
    // This kind has no descriptor: the parameters are the whole configuration, and no switch makes
    // one of them optional.
    const auto* stored = Required(layerTable->inputParams(), "inputParams", layerIndex, CHECK_LOCATION());

    LstmTensors tensors;
    QuantizedLstmInputParams params;
    // All 12 tensors are required and fit the array of 21. A missing one ends the build in
    // ToConstTensor.
    params.m_InputToInputWeights = tensors.Take(stored->inputToInputWeights());
    params.m_InputToForgetWeights = tensors.Take(stored->inputToForgetWeights());
    params.m_InputToCellWeights = tensors.Take(stored->inputToCellWeights());
    params.m_InputToOutputWeights = tensors.Take(stored->inputToOutputWeights());
    params.m_RecurrentToInputWeights = tensors.Take(stored->recurrentToInputWeights());
    params.m_RecurrentToForgetWeights = tensors.Take(stored->recurrentToForgetWeights());
    params.m_RecurrentToCellWeights = tensors.Take(stored->recurrentToCellWeights());
    params.m_RecurrentToOutputWeights = tensors.Take(stored->recurrentToOutputWeights());
    params.m_InputGateBias = tensors.Take(stored->inputGateBias());
    params.m_ForgetGateBias = tensors.Take(stored->forgetGateBias());
    params.m_CellBias = tensors.Take(stored->cellBias());
    params.m_OutputGateBias = tensors.Take(stored->outputGateBias());

    const auto layerName = GetLayerName(graph, layerIndex);
    // The record is passed while tensors is still alive in this scope, as its pointers refer to
    // that object.
    IConnectableLayer* layer = m_Network->AddQuantizedLstmLayer(params, layerName.c_str());
    FinishLayer(graph, layerIndex, layer, outputs);
}

} // namespace norviDeserializer
