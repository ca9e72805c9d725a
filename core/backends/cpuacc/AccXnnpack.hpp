//
// The process-wide XNNPACK state of the CpuAcc kernels.
//
#pragma once

#include <backends/WorkloadData.hpp>
#include <runtime/ThreadPool.hpp>

#include <xnnpack.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace norvi
{
namespace acc
{

/// Initialises XNNPACK once; false when it cannot run on this machine.
bool XnnpackAvailable();
/// The runtime's pool for an operator of about `work` multiply-adds; null (run on the calling thread) when the
/// work is too small to repay waking the other threads.
pthreadpool_t ThreadPoolFor(const WorkloadInfo& info, uint64_t work);

struct OperatorDeleter
{
    void operator()(xnn_operator* op) const
    {
        if (op != nullptr)
        {
            xnn_delete_operator(op);
        }
    }
};
using OperatorPtr = std::unique_ptr<xnn_operator, OperatorDeleter>;

/// Flags of every operator: workers sleep as soon as an XNNPACK operator is done (its flags are fixed when it is
/// made; CpuAcc's own steps follow PoolFlags()). Spinning after one on a busy machine kept the calling thread off
/// the cores (a MobileNet at 8 threads about 10x slower at a load of 14 on 15 cores).
constexpr uint32_t g_OperatorFlags = XNN_FLAG_YIELD_WORKERS;

/// Whether every zero point of the tensors fits their 8-bit type (XNNPACK takes them as 8-bit values).
bool ZeroPointsFit(std::initializer_list<const TensorInfo*> tensors);

/// Whether XNNPACK takes the requantization of a quantized convolution or fully connected layer: every scale
/// finite, normal and positive, and input x weight / output in [2^-32, 256). Outside it the library's own
/// assertions abort the process instead of reporting an error.
bool RequantizationFits(float inputScale, const std::vector<float>& weightScales, float outputScale);

/// What every CpuAcc kernel asks first: the CpuRef kernel takes the layer (it validates the layer and is the
/// fallback) and XNNPACK runs on this machine. When not, the reason.
bool CheckReferenceAndXnnpack(const WorkloadInfo& info, std::string& reason);

/// The output range of a float operator: the clamp of the activation fused into the layer, else unbounded.
struct OutputRange
{
    float m_Min;
    float m_Max;
};
OutputRange FloatOutputRange(const WorkloadInfo& info);

/// Throws an exception of the family when an XNNPACK call fails (at creation: the support function let through
/// a configuration XNNPACK turns down, which it must not).
void CheckXnn(xnn_status status, const char* what);

} // namespace acc
} // namespace norvi
