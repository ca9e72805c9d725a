//
// Core enumeration values -> the serialized format's values. Every converter but two maps a value it does
// not know to a fixed default; the logical-binary and unary ones refuse it.
//
#include "SerializerUtils.hpp"

#include <norvi/Exceptions.hpp>

namespace norviSerializer
{

// Translates core enumeration values into the values of the generated schema, one stateless
// function per enumeration. Both sides are spelled out by name instead of being cast, because the
// two numberings differ. Inside this namespace an unqualified enumeration name means the schema's
// type, while the norvi:: prefix marks the core's. A core value added later needs its own case
// here, or it takes whatever the function does with unknown values.
norviSerializer::ActivationFunction GetFlatBufferActivationFunction(norvi::ActivationFunction function)
{
    switch (function)
    {
        case norvi::ActivationFunction::Sigmoid: return ActivationFunction::Sigmoid;
        case norvi::ActivationFunction::TanH: return ActivationFunction::TanH;
        case norvi::ActivationFunction::Linear: return ActivationFunction::Linear;
        case norvi::ActivationFunction::ReLu: return ActivationFunction::ReLu;
        case norvi::ActivationFunction::BoundedReLu: return ActivationFunction::BoundedReLu;
        // Stored as its own value so that it reads back as SoftReLu, not as Sigmoid.
        case norvi::ActivationFunction::SoftReLu: return ActivationFunction::SoftReLu;
        case norvi::ActivationFunction::LeakyReLu: return ActivationFunction::LeakyReLu;
        case norvi::ActivationFunction::Abs: return ActivationFunction::Abs;
        case norvi::ActivationFunction::Sqrt: return ActivationFunction::Sqrt;
        case norvi::ActivationFunction::Square: return ActivationFunction::Square;
        case norvi::ActivationFunction::Elu: return ActivationFunction::Elu;
        case norvi::ActivationFunction::HardSwish: return ActivationFunction::HardSwish;
        // An unlisted function is stored as Sigmoid and then cannot be told apart from a real
        // Sigmoid when read back.
        default: return ActivationFunction::Sigmoid;
    }
}

// Tests for Max alone, so Min is both a real value and the fallback.
norviSerializer::ArgMinMaxFunction GetFlatBufferArgMinMaxFunction(norvi::ArgMinMaxFunction function)
{
    return function == norvi::ArgMinMaxFunction::Max ? ArgMinMaxFunction::Max : ArgMinMaxFunction::Min;
}

// NotEqual has no case of its own: it is reached through the default, together with values outside
// the enumeration.
norviSerializer::ComparisonOperation GetFlatBufferComparisonOperation(norvi::ComparisonOperation operation)
{
    switch (operation)
    {
        case norvi::ComparisonOperation::Equal: return ComparisonOperation::Equal;
        case norvi::ComparisonOperation::Greater: return ComparisonOperation::Greater;
        case norvi::ComparisonOperation::GreaterOrEqual: return ComparisonOperation::GreaterOrEqual;
        case norvi::ComparisonOperation::Less: return ComparisonOperation::Less;
        case norvi::ComparisonOperation::LessOrEqual: return ComparisonOperation::LessOrEqual;
        default: return ComparisonOperation::NotEqual;
    }
}

// Has no neutral fallback, since storing the wrong operation would change results; an unknown
// value therefore ends the conversion with an exception.
norviSerializer::LogicalBinaryOperation GetFlatBufferLogicalBinaryOperation(norvi::LogicalBinaryOperation operation)
{
    switch (operation)
    {
        case norvi::LogicalBinaryOperation::LogicalAnd: return LogicalBinaryOperation::LogicalAnd;
        case norvi::LogicalBinaryOperation::LogicalOr: return LogicalBinaryOperation::LogicalOr;
        default: throw InvalidArgumentException("Logical Binary operation unknown");
    }
}

// Exp and Rsqrt carry swapped numbers in the two enumerations, so a cast would exchange them; the
// named cases keep each operation itself.
norviSerializer::UnaryOperation GetFlatBufferUnaryOperation(norvi::UnaryOperation operation)
{
    switch (operation)
    {
        case norvi::UnaryOperation::Abs: return UnaryOperation::Abs;
        case norvi::UnaryOperation::Exp: return UnaryOperation::Exp;
        case norvi::UnaryOperation::Sqrt: return UnaryOperation::Sqrt;
        case norvi::UnaryOperation::Rsqrt: return UnaryOperation::Rsqrt;
        case norvi::UnaryOperation::Neg: return UnaryOperation::Neg;
        case norvi::UnaryOperation::LogicalNot: return UnaryOperation::LogicalNot;
        case norvi::UnaryOperation::Log: return UnaryOperation::Log;
        case norvi::UnaryOperation::Sin: return UnaryOperation::Sin;
        default: throw InvalidArgumentException("Unary operation unknown");
    }
}

// NCHW shares the default branch. The three other layouts must be listed, or they would be stored
// as NCHW and the dimensions read in the wrong order.
norviSerializer::DataLayout GetFlatBufferDataLayout(norvi::DataLayout layout)
{
    switch (layout)
    {
        case norvi::DataLayout::NHWC: return DataLayout::NHWC;
        case norvi::DataLayout::NDHWC: return DataLayout::NDHWC;
        case norvi::DataLayout::NCDHW: return DataLayout::NCDHW;
        case norvi::DataLayout::NCHW:
        default: return DataLayout::NCHW;
    }
}

// Max doubles as the fallback for unknown values.
norviSerializer::PoolingAlgorithm GetFlatBufferPoolingAlgorithm(norvi::PoolingAlgorithm algorithm)
{
    switch (algorithm)
    {
        case norvi::PoolingAlgorithm::Average: return PoolingAlgorithm::Average;
        case norvi::PoolingAlgorithm::L2: return PoolingAlgorithm::L2;
        case norvi::PoolingAlgorithm::Max:
        default: return PoolingAlgorithm::Max;
    }
}

// Anything other than Ceiling is stored as Floor.
norviSerializer::OutputShapeRounding GetFlatBufferOutputShapeRounding(norvi::OutputShapeRounding rounding)
{
    return rounding == norvi::OutputShapeRounding::Ceiling ? OutputShapeRounding::Ceiling
                                                           : OutputShapeRounding::Floor;
}

// Anything other than IgnoreValue is stored as Exclude, the choice that changes the divisor of an
// average at the borders.
norviSerializer::PaddingMethod GetFlatBufferPaddingMethod(norvi::PaddingMethod method)
{
    return method == norvi::PaddingMethod::IgnoreValue ? PaddingMethod::IgnoreValue : PaddingMethod::Exclude;
}

// Constant is the fallback; the two mirroring modes have to be matched explicitly.
norviSerializer::PaddingMode GetFlatBufferPaddingMode(norvi::PaddingMode mode)
{
    switch (mode)
    {
        case norvi::PaddingMode::Reflect: return PaddingMode::Reflect;
        case norvi::PaddingMode::Symmetric: return PaddingMode::Symmetric;
        case norvi::PaddingMode::Constant:
        default: return PaddingMode::Constant;
    }
}

// Across is the fallback for whatever is not Within.
norviSerializer::NormalizationAlgorithmChannel
GetFlatBufferNormalizationAlgorithmChannel(norvi::NormalizationAlgorithmChannel channel)
{
    return channel == norvi::NormalizationAlgorithmChannel::Within ? NormalizationAlgorithmChannel::Within
                                                                    : NormalizationAlgorithmChannel::Across;
}

// LocalBrightness is the fallback for whatever is not LocalContrast.
norviSerializer::NormalizationAlgorithmMethod
GetFlatBufferNormalizationAlgorithmMethod(norvi::NormalizationAlgorithmMethod method)
{
    return method == norvi::NormalizationAlgorithmMethod::LocalContrast ? NormalizationAlgorithmMethod::LocalContrast
                                                                        : NormalizationAlgorithmMethod::LocalBrightness;
}

// The two methods have swapped numbers on the two sides, so comparing by name is what keeps
// Bilinear from being stored as NearestNeighbor.
norviSerializer::ResizeMethod GetFlatBufferResizeMethod(norvi::ResizeMethod method)
{
    return method == norvi::ResizeMethod::Bilinear ? ResizeMethod::Bilinear : ResizeMethod::NearestNeighbor;
}

// Sum shares the default branch, so an unlisted reduction is stored as a sum.
norviSerializer::ReduceOperation GetFlatBufferReduceOperation(norvi::ReduceOperation operation)
{
    switch (operation)
    {
        case norvi::ReduceOperation::Max: return ReduceOperation::Max;
        case norvi::ReduceOperation::Mean: return ReduceOperation::Mean;
        case norvi::ReduceOperation::Min: return ReduceOperation::Min;
        case norvi::ReduceOperation::Prod: return ReduceOperation::Prod;
        case norvi::ReduceOperation::Sum:
        default: return ReduceOperation::Sum;
    }
}

norviSerializer::DataType GetFlatBufferDataType(norvi::DataType dataType)
{
    switch (dataType)
    {
        case norvi::DataType::Float32: return DataType::Float32;
        // 2 and 5 are older names of the same element types; only 6 and 7 are written.
        case norvi::DataType::QAsymmU8: return DataType::QAsymmU8;
        case norvi::DataType::Signed32: return DataType::Signed32;
        case norvi::DataType::Boolean: return DataType::Boolean;
        case norvi::DataType::QSymmS16: return DataType::QSymmS16;
        case norvi::DataType::QSymmS8: return DataType::QSymmS8;
        case norvi::DataType::QAsymmS8: return DataType::QAsymmS8;
        case norvi::DataType::Signed64: return DataType::Signed64;
        // Float16 is also the default, which is why a type without a stored value must be turned
        // away before this call: it would come out labelled Float16.
        case norvi::DataType::Float16:
        default: return DataType::Float16;
    }
}

// Chooses by element width, not by meaning: Float32 and Signed32 are both 4 bytes wide and both go
// to IntData, and Float16 travels as ShortData next to QSymmS16. The element type itself has to be
// stored separately to recover the meaning.
norviSerializer::ConstTensorData GetFlatBufferConstTensorData(norvi::DataType dataType)
{
    switch (dataType)
    {
        case norvi::DataType::Float16:
        case norvi::DataType::QSymmS16: return ConstTensorData::ShortData;
        case norvi::DataType::Float32:
        case norvi::DataType::Signed32: return ConstTensorData::IntData;
        case norvi::DataType::Signed64: return ConstTensorData::LongData;
        case norvi::DataType::QAsymmU8:
        case norvi::DataType::Boolean:
        case norvi::DataType::QSymmS8:
        case norvi::DataType::QAsymmS8: return ConstTensorData::ByteData;
        // NONE signals that no member fits, so callers have to test for it before writing data.
        default: return ConstTensorData::NONE;
    }
}

} // namespace norviSerializer
