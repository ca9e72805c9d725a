//
// Small tensor helpers shared by the core and the front ends.
//
#pragma once

#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

namespace norviUtils
{

/// Wraps an axis in [-n, n) into [0, n); anything else throws InvalidArgumentException.
unsigned int GetUnsignedAxis(const unsigned int inputDimension, const int axis);

/// Product of the dimensions in [first, last).
unsigned int GetNumElementsBetween(const norvi::TensorShape& shape, unsigned int first, unsigned int last);

/// The shape with a dimension of size 1 inserted at the axis (in [-(n+1), n]).
norvi::TensorShape ExpandDims(const norvi::TensorShape& shape, int axis);
/// The shape with leading dimensions of size 1 dropped until it has at most `dimensions` dimensions.
norvi::TensorShape ReduceDims(const norvi::TensorShape& shape, unsigned int dimensions);

} // namespace norviUtils
