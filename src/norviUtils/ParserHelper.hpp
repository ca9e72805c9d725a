//
// Shape helpers shared by the front ends and the reader.
//
#pragma once

#include <norvi/Descriptors.hpp>
#include <norvi/Tensor.hpp>

#include <set>

namespace norviUtils
{

/// Places one input of a concatenation at the running origin along the axis and advances the origin.
void ProcessConcatInputTensorInfo(norvi::TensorInfo& inputTensorInfo, norvi::OriginsDescriptor& concatDescriptor,
                                  const unsigned int& concatAxis, unsigned int inputIndex,
                                  unsigned int& mergeDimOrigin);

/// The output of a reduction over the given axes.
void CalculateReducedOutputTensoInfo(const norvi::TensorInfo& inputTensorInfo, const std::set<unsigned int>& axisSet,
                                     bool keepDims, norvi::TensorInfo& outputTensorInfo);

/// The output of a strided slice. Begin, end and stride lists shorter than the rank, or a zero stride,
/// are refused with ParseException.
void CalculateStridedSliceOutputTensorInfo(const norvi::TensorInfo& inputTensorInfo,
                                           const norvi::StridedSliceDescriptor& desc,
                                           norvi::TensorInfo& outputTensorInfo);

} // namespace norviUtils
