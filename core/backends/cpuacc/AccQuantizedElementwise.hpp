//
// CpuAcc Addition, Subtraction and Multiplication of 8-bit per-tensor quantized data: one table lookup per element.
//
#pragma once

#include <backends/WorkloadData.hpp>

namespace norvi
{
namespace acc
{

/// Whether the layer is one CpuRef computes in integers with 8-bit inputs and output (uint8, int8).
bool IsAccQuantizedElementwise(const WorkloadInfo& info);
/// Its workload; applies a fused ReLu or BoundedReLu as a clamp of the stored values.
IWorkloadPtr CreateAccQuantizedElementwise(const WorkloadInfo& info);

} // namespace acc
} // namespace norvi
