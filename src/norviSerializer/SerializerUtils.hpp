//
// Core enumeration values -> the values the serialized format stores. The format numbers its enumerations
// on its own (NHWC is 0 there, Exp and Rsqrt are swapped, resize methods are swapped, data types renumbered).
//
#pragma once

#include <norvi/Types.hpp>

#include <NorviSchema_generated.h>

namespace norviSerializer
{

norviSerializer::ActivationFunction GetFlatBufferActivationFunction(norvi::ActivationFunction function);
norviSerializer::ArgMinMaxFunction GetFlatBufferArgMinMaxFunction(norvi::ArgMinMaxFunction function);
norviSerializer::ComparisonOperation GetFlatBufferComparisonOperation(norvi::ComparisonOperation operation);
/// Throws InvalidArgumentException "Logical Binary operation unknown" for a value that is no operation.
norviSerializer::LogicalBinaryOperation GetFlatBufferLogicalBinaryOperation(norvi::LogicalBinaryOperation operation);
/// Throws InvalidArgumentException "Unary operation unknown" for a value that is no operation.
norviSerializer::UnaryOperation GetFlatBufferUnaryOperation(norvi::UnaryOperation operation);
norviSerializer::DataLayout GetFlatBufferDataLayout(norvi::DataLayout layout);
norviSerializer::PoolingAlgorithm GetFlatBufferPoolingAlgorithm(norvi::PoolingAlgorithm algorithm);
norviSerializer::OutputShapeRounding GetFlatBufferOutputShapeRounding(norvi::OutputShapeRounding rounding);
norviSerializer::PaddingMethod GetFlatBufferPaddingMethod(norvi::PaddingMethod method);
norviSerializer::PaddingMode GetFlatBufferPaddingMode(norvi::PaddingMode mode);
norviSerializer::NormalizationAlgorithmChannel
GetFlatBufferNormalizationAlgorithmChannel(norvi::NormalizationAlgorithmChannel channel);
norviSerializer::NormalizationAlgorithmMethod
GetFlatBufferNormalizationAlgorithmMethod(norvi::NormalizationAlgorithmMethod method);
norviSerializer::ResizeMethod GetFlatBufferResizeMethod(norvi::ResizeMethod method);
norviSerializer::ReduceOperation GetFlatBufferReduceOperation(norvi::ReduceOperation operation);
/// BFloat16 has no value in the format: callers refuse it before converting.
norviSerializer::DataType GetFlatBufferDataType(norvi::DataType dataType);
/// The member of ConstTensorData that holds elements of the type's width (NONE for a type without one).
norviSerializer::ConstTensorData GetFlatBufferConstTensorData(norvi::DataType dataType);

} // namespace norviSerializer
