//
// CpuAcc average pooling of 8-bit quantized data with one quantization in and out (the global average before a
// quantized classifier), threaded over channels.
//
#pragma once

#include <backends/WorkloadData.hpp>

namespace norvi
{
namespace acc
{

/// Whether the layer is an NHWC average pooling that CpuRef computes in integers on 8-bit data.
bool IsAccQuantizedPooling2d(const WorkloadInfo& info);
IWorkloadPtr CreateAccQuantizedPooling2d(const WorkloadInfo& info);

} // namespace acc
} // namespace norvi
