//
// Permutation helpers. Entry k of a permutation is the destination position of source dimension k.
//
#pragma once

#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <cstddef>

namespace norviUtils
{

/// The shape with source dimension k moved to position mappings[k].
norvi::TensorShape Permuted(const norvi::TensorShape& srcShape, const norvi::PermutationVector& mappings);
/// The same description with the permuted shape; data type, quantization and constant flag carried over.
/// A per-axis quantization dimension moves with its dimension.
norvi::TensorInfo Permuted(const norvi::TensorInfo& info, const norvi::PermutationVector& mappings);

/// Writes every element of src (of the shape that permutes to dstShape) to its permuted position in dst.
/// dstShape is the shape after permutation.
void Permute(const norvi::TensorShape& dstShape, const norvi::PermutationVector& mappings, const void* src,
             void* dst, size_t dataTypeSize);

/// The shape whose dimension i is the source's dimension mappings[i] (the transpose convention).
norvi::TensorShape TransposeTensorShape(const norvi::TensorShape& srcShape, const norvi::PermutationVector& mappings);
norvi::TensorInfo TransposeTensorShape(const norvi::TensorInfo& info, const norvi::PermutationVector& mappings);

/// Transposes data: output dimension i takes source dimension mappings[i]. srcShape is the shape before.
void Transpose(const norvi::TensorShape& srcShape, const norvi::PermutationVector& mappings, const void* src,
               void* dst, size_t dataTypeSize);

} // namespace norviUtils
