//
// Enumerations and small value types of the core network library.
//
#pragma once

#include "Exceptions.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace norvi
{

// Fixes the enumerations, limits and small value types that describe a network. Constexpr helpers
// turn enumerators into element sizes and printable names, falling back to 0 or "Unknown" for a
// number that is no enumerator. BackendId wraps a name so that it can serve as an ordered or
// hashed key, and PermutationVector holds a dimension mapping that is checked when built and
// relied on afterwards. The limit below sizes its array as well as those of TensorShape, so
// raising it enlarges both types.
constexpr unsigned int MaxTensorDimensions = 5;

using LayerBindingId = int32_t;
using NetworkId = int;
using LayerGuid = uint64_t;

enum class Status
{
    Success = 0,
    Failure = 1
};

// Float16 and BFloat16 have the same size but different bit layouts, so equal element sizes do not
// make two types interchangeable.
enum class DataType
{
    Float16 = 0,
    Float32 = 1,
    QAsymmU8 = 2,
    Signed32 = 3,
    Boolean = 4,
    QSymmS16 = 5,
    QSymmS8 = 6,
    QAsymmS8 = 7,
    BFloat16 = 8,
    Signed64 = 9
};

// The letters give the dimension order, outermost first: N batch, C channels, D depth, H height, W
// width. Numbering starts at 1, so a zero-initialized value is no layout.
enum class DataLayout
{
    NCHW = 1,
    NHWC = 2,
    NDHWC = 3,
    NCDHW = 4
};

// A zero-initialized value means NotSpecified, whereas a default TensorShape is Specified with no
// dimensions.
enum class Dimensionality
{
    NotSpecified = 0,
    Specified = 1,
    Scalar = 2
};

enum class ActivationFunction
{
    Sigmoid = 0,
    TanH = 1,
    Linear = 2,
    ReLu = 3,
    BoundedReLu = 4, ///< min(a, max(b, input))
    SoftReLu = 5,
    LeakyReLu = 6,
    Abs = 7,
    Sqrt = 8,
    Square = 9,
    Elu = 10,
    HardSwish = 11
};

enum class ComparisonOperation
{
    Equal = 0,
    Greater = 1,
    GreaterOrEqual = 2,
    Less = 3,
    LessOrEqual = 4,
    NotEqual = 5
};

// Abs and Sqrt also occur in ActivationFunction under other numbers (Sqrt is 2 here, 8 there), so
// values must not be cast from one enumeration to the other.
enum class UnaryOperation
{
    Abs = 0,
    Exp = 1,
    Sqrt = 2,
    Rsqrt = 3,
    Neg = 4,
    LogicalNot = 5,
    Log = 6,
    Sin = 7
};

enum class LogicalBinaryOperation
{
    LogicalAnd = 0,
    LogicalOr = 1
};

enum class PoolingAlgorithm
{
    Max = 0,
    Average = 1,
    L2 = 2
};

enum class OutputShapeRounding
{
    Floor = 0,
    Ceiling = 1
};

// Take an average over four positions, two of them zero padding and the others summing to 8:
// IgnoreValue divides by 4 and gives 2, Exclude divides by 2 and gives 4.
enum class PaddingMethod
{
    IgnoreValue = 0, ///< padded elements count in the window
    Exclude = 1      ///< padded elements do not count
};

enum class PaddingMode
{
    Constant = 0,
    Reflect = 1,
    Symmetric = 2
};

enum class NormalizationAlgorithmChannel
{
    Across = 0,
    Within = 1
};

enum class NormalizationAlgorithmMethod
{
    LocalBrightness = 0,
    LocalContrast = 1
};

enum class ResizeMethod
{
    Bilinear = 0,
    NearestNeighbor = 1
};

enum class ReduceOperation
{
    Sum = 0,
    Max = 1,
    Mean = 2,
    Min = 3,
    Prod = 4
};

enum class ArgMinMaxFunction
{
    Min = 0,
    Max = 1
};

// Numbers rise with severity, so a threshold can be tested by comparing values.
enum class LogSeverity
{
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5
};

// The numbers have gaps, for example from 7 to 12, so a loop from FirstLayer to LastLayer also
// meets codes that name no layer; GetLayerTypeAsCString answers "Unknown" for those.
enum class LayerType
{
    Activation = 0,
    Addition = 1,
    ArgMinMax = 2,
    BatchNormalization = 3,
    BatchToSpaceNd = 4,
    Comparison = 5,
    Concat = 6,
    Constant = 7,
    Convolution2d = 12,
    DepthToSpace = 14,
    DepthwiseConvolution2d = 15,
    Dequantize = 16,
    DetectionPostProcess = 17,
    Division = 18,
    ElementwiseUnary = 19,
    Fill = 21,
    Floor = 22,
    FullyConnected = 23,
    Gather = 24,
    Input = 25,
    InstanceNormalization = 26,
    L2Normalization = 27,
    LogicalBinary = 28,
    LogSoftmax = 29,
    Lstm = 30,
    QLstm = 31,
    Maximum = 33,
    Mean = 34,
    Merge = 37,
    Minimum = 38,
    Multiplication = 39,
    Normalization = 40,
    Output = 41,
    Pad = 42,
    Permute = 43,
    Pooling2d = 44,
    Prelu = 46,
    Quantize = 47,
    QuantizedLstm = 48,
    Reshape = 49,
    Rank = 50,
    Resize = 51,
    Reduce = 52,
    Slice = 53,
    Softmax = 54,
    SpaceToBatchNd = 55,
    SpaceToDepth = 56,
    Splitter = 57,
    Stack = 58,
    StandIn = 59,
    StridedSlice = 60,
    Subtraction = 61,
    Switch = 62,
    Transpose = 63,
    TransposeConvolution2d = 64,
    Cast = 66,
    Shape = 67,
    UnidirectionalSequenceLstm = 68,
    ChannelShuffle = 69,
    Convolution3d = 70,
    Pooling3d = 71,
    Pow = 72,
    // These two are aliases, so a switch that already handles Activation or Pow cannot list them
    // as further cases. LastLayer must move when a kind with a higher number is added.
    FirstLayer = Activation,
    LastLayer = Pow
};

/// Name of a layer kind ("Convolution2d"); "Unknown" for a code that is no kind.
const char* GetLayerTypeAsCString(LayerType type);

// Size of one element in bytes; six Float32 elements take 6 * 4 = 24 bytes.
constexpr unsigned int GetDataTypeSize(DataType dataType)
{
    switch (dataType)
    {
        case DataType::Float16:
        case DataType::BFloat16:
        case DataType::QSymmS16:
            return 2U;
        case DataType::Float32:
        case DataType::Signed32:
            return 4U;
        case DataType::Signed64:
            return 8U;
        case DataType::QAsymmU8:
        case DataType::QAsymmS8:
        case DataType::QSymmS8:
        case DataType::Boolean:
            return 1U;
        // An unknown code has size 0, which makes a byte count 0 as well, so test for it before
        // dividing by the size.
        default:
            return 0U;
    }
}

// The returned pointers refer to string literals: they stay valid for the whole run and must not
// be freed.
constexpr const char* GetDataTypeName(DataType dataType)
{
    switch (dataType)
    {
        case DataType::Float16: return "Float16";
        case DataType::Float32: return "Float32";
        case DataType::QAsymmU8: return "QAsymmU8";
        case DataType::Signed32: return "Signed32";
        case DataType::Boolean: return "Boolean";
        case DataType::QSymmS16: return "QSymm16";
        case DataType::QSymmS8: return "QSymmS8";
        case DataType::QAsymmS8: return "QAsymmS8";
        case DataType::BFloat16: return "BFloat16";
        case DataType::Signed64: return "Signed64";
        default: return "Unknown";
    }
}

// Looks at the type alone: a Signed32 tensor counts as not quantized even when its TensorInfo
// carries a scale.
constexpr bool IsQuantizedType(DataType dataType)
{
    return dataType == DataType::QAsymmU8 || dataType == DataType::QAsymmS8 ||
           dataType == DataType::QSymmS8 || dataType == DataType::QSymmS16;
}

constexpr bool IsQuantized8BitType(DataType dataType)
{
    return dataType == DataType::QAsymmU8 || dataType == DataType::QAsymmS8 || dataType == DataType::QSymmS8;
}

constexpr const char* GetComparisonOperationName(ComparisonOperation operation)
{
    switch (operation)
    {
        case ComparisonOperation::Equal: return "Equal";
        case ComparisonOperation::Greater: return "Greater";
        case ComparisonOperation::GreaterOrEqual: return "GreaterOrEqual";
        case ComparisonOperation::Less: return "Less";
        case ComparisonOperation::LessOrEqual: return "LessOrEqual";
        case ComparisonOperation::NotEqual: return "NotEqual";
        default: return "Unknown";
    }
}

constexpr const char* GetUnaryOperationName(UnaryOperation operation)
{
    switch (operation)
    {
        case UnaryOperation::Abs: return "Abs";
        case UnaryOperation::Exp: return "Exp";
        case UnaryOperation::Sqrt: return "Sqrt";
        case UnaryOperation::Rsqrt: return "Rsqrt";
        case UnaryOperation::Neg: return "Neg";
        case UnaryOperation::LogicalNot: return "LogicalNot";
        case UnaryOperation::Log: return "Log";
        case UnaryOperation::Sin: return "Sin";
        default: return "Unknown";
    }
}

constexpr const char* GetActivationFunctionAsCString(ActivationFunction function)
{
    switch (function)
    {
        case ActivationFunction::Sigmoid: return "Sigmoid";
        case ActivationFunction::TanH: return "TanH";
        case ActivationFunction::Linear: return "Linear";
        case ActivationFunction::ReLu: return "ReLu";
        case ActivationFunction::BoundedReLu: return "BoundedReLu";
        case ActivationFunction::SoftReLu: return "SoftReLu";
        case ActivationFunction::LeakyReLu: return "LeakyReLu";
        case ActivationFunction::Abs: return "Abs";
        case ActivationFunction::Sqrt: return "Sqrt";
        case ActivationFunction::Square: return "Square";
        case ActivationFunction::Elu: return "Elu";
        case ActivationFunction::HardSwish: return "HardSwish";
        default: return "Unknown";
    }
}

/// Name of a compute backend ("CpuRef", "CpuAcc") or of a backend option group.
class BackendId
{
public:
    BackendId() = default;
    BackendId(const std::string& id) : m_Id(id) {}
    // A null pointer becomes the empty id, since building a std::string from null is undefined.
    BackendId(const char* id) : m_Id(id ? id : "") {}

    const std::string& Get() const { return m_Id; }
    bool IsEmpty() const { return m_Id.empty(); }

    // Compares exact text, so "cpuref" and "CpuRef" are different ids.
    bool operator==(const BackendId& other) const { return m_Id == other.m_Id; }
    bool operator!=(const BackendId& other) const { return m_Id != other.m_Id; }
    bool operator<(const BackendId& other) const { return m_Id < other.m_Id; }

    // The reference points into this object and must not outlive it.
    operator const std::string&() const { return m_Id; }

private:
    std::string m_Id;
};

using BackendIdVector = std::vector<BackendId>;

/// Entry k is the destination position of source dimension k.
class PermutationVector
{
public:
    using ValueType = unsigned int;
    using SizeType = unsigned int;
    using ArrayType = std::array<ValueType, MaxTensorDimensions>;
    using ConstIterator = ArrayType::const_iterator;

    /// Both constructors check the mapping: at most five entries, each below the count, none repeated;
    /// otherwise InvalidArgumentException.
    PermutationVector(const ValueType* dimMappings, SizeType numDimMappings);
    PermutationVector(std::initializer_list<ValueType> dimMappings);
    PermutationVector() : m_DimMappings{}, m_NumDimMappings(0) {}

    ValueType operator[](SizeType i) const
    {
        // The bound is the number of entries, not the array's capacity: with three entries, index
        // 3 throws although the array has five slots.
        if (i >= GetSize())
        {
            throw InvalidArgumentException("Invalid indexing of PermutationVector of size " + std::to_string(GetSize()) +
                                           " at location [" + std::to_string(i) + "].");
        }
        return m_DimMappings.at(i);
    }

    SizeType GetSize() const { return m_NumDimMappings; }

    ConstIterator begin() const { return m_DimMappings.begin(); }
    // Stops after the entries in use, so iteration does not reach the spare slots.
    ConstIterator end() const { return m_DimMappings.begin() + m_NumDimMappings; }

    bool IsEqual(const PermutationVector& other) const
    {
        if (m_NumDimMappings != other.m_NumDimMappings)
        {
            return false;
        }
        for (SizeType i = 0; i < m_NumDimMappings; ++i)
        {
            if (m_DimMappings[i] != other.m_DimMappings[i])
            {
                return false;
            }
        }
        return true;
    }

    // True when applying one mapping after the other brings each dimension back. {2, 0, 1} and {1,
    // 2, 0} pass: 0 goes to 2 and back to 0, 1 to 0 and back to 1, 2 to 1 and back to 2. Two empty
    // mappings also pass.
    bool IsInverse(const PermutationVector& other) const
    {
        if (m_NumDimMappings != other.m_NumDimMappings)
        {
            return false;
        }
        for (SizeType i = 0; i < m_NumDimMappings; ++i)
        {
            // The inner index is not checked here; it relies on the constructors admitting only
            // entries below the count, and on both counts being equal.
            if (other.m_DimMappings[m_DimMappings[i]] != i)
            {
                return false;
            }
        }
        return true;
    }

    bool operator==(const PermutationVector& other) const { return IsEqual(other); }

private:
    ArrayType m_DimMappings;
    SizeType m_NumDimMappings;
};

} // namespace norvi

namespace std
{
template <>
struct hash<norvi::BackendId>
{
    // Hashes the same text that operator== compares, so equal ids get equal hashes, as unordered
    // containers require.
    size_t operator()(const norvi::BackendId& id) const noexcept { return std::hash<std::string>()(id.Get()); }
};
} // namespace std
