//
// Exact quantized depthwise convolution in NHWC on CpuAcc in one pass: each task centres the input rows its
// output rows need into floats once, sums the taps with FMA (exact: every partial sum an integer below 2^24,
// which the layer's support answer checks) and requantizes in registers. x86-64 with AVX2 and FMA only.
//
#pragma once

#include <backends/WorkloadData.hpp>

#include <cstdint>
#include <vector>

namespace norvi
{
namespace acc
{

/// The fused workload of a quantized DepthwiseConvolution2d in NHWC whose sums stay below 2^24 (the caller
/// checked both); `centred`: its weights less their zero points, [H, W, I * M]. Null where it does not run:
/// another machine, or a window whose input rows would need an unreasonable scratch buffer.
IWorkloadPtr CreateAccDepthwiseQuantized(const WorkloadInfo& info, const std::vector<int32_t>& centred);

} // namespace acc
} // namespace norvi
