//
// The process-wide XNNPACK state of the CpuAcc kernels.
//
#include "AccXnnpack.hpp"

#include <backends/reference/RefWorkloadUtils.hpp>
#include <runtime/ThreadPool.hpp>

#include <norvi/Exceptions.hpp>

#include <pthreadpool.h>

#include <cmath>
#include <limits>
#include <string>

namespace norvi
{
namespace acc
{

bool XnnpackAvailable()
{
    static const bool available = xnn_initialize(nullptr) == xnn_status_success;
    return available;
}

pthreadpool_t ThreadPoolFor(const WorkloadInfo& info, uint64_t work)
{
    // About 64k multiply-adds take some tens of microseconds on one core, the order of a pool wake-up.
    constexpr uint64_t minimumParallelWork = 1u << 16;
    return work >= minimumParallelWork && info.m_ThreadPool != nullptr ? info.m_ThreadPool->Get() : nullptr;
}

bool ZeroPointsFit(std::initializer_list<const TensorInfo*> tensors)
{
    for (const TensorInfo* t : tensors)
    {
        const int32_t offset = t->GetQuantizationOffset();
        const bool unsignedType = t->GetDataType() == DataType::QAsymmU8;
        if (unsignedType ? (offset < 0 || offset > 255) : (offset < -128 || offset > 127))
        {
            return false;
        }
    }
    return true;
}

bool RequantizationFits(float inputScale, const std::vector<float>& weightScales, float outputScale)
{
    const auto usable = [](float scale) { return std::isnormal(scale) && scale > 0.0f; };
    if (!usable(inputScale) || !usable(outputScale) || weightScales.empty())
    {
        return false;
    }
    for (float weightScale : weightScales)
    {
        const float requantization = inputScale * weightScale / outputScale;
        if (!usable(weightScale) || !(requantization >= 0x1.0p-32f && requantization < 256.0f))
        {
            return false;
        }
    }
    return true;
}

// A layer CpuAcc's kernels refuse runs on CpuRef's; every buffer a CpuAcc kernel takes needs the room behind it
// that XNNPACK reads past the end of a tensor.
NORVI_REGISTER_KERNEL_BACKEND("CpuAcc", "CpuRef", XNN_EXTRA_BYTES);

bool CheckReferenceAndXnnpack(const WorkloadInfo& info, std::string& reason)
{
    const KernelEntry* ref = KernelRegistry::Instance().Find(BackendId("CpuRef"), info.m_Type);
    if (ref == nullptr || !ref->m_IsSupported(info, reason))
    {
        return false;
    }
    if (!XnnpackAvailable())
    {
        return reference::Refuse(info, reason, "XNNPACK is not available on this machine");
    }
    return true;
}

OutputRange FloatOutputRange(const WorkloadInfo& info)
{
    OutputRange range{-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    const ActivationDescriptor* activation = info.m_FusedActivation;
    // A fused addition comes before the activation: an operator that does not add leaves both to the runtime.
    if (activation == nullptr || info.m_FusedAddition)
    {
        return range;
    }
    if (activation->m_ActivationFunction == ActivationFunction::BoundedReLu)
    {
        range.m_Min = activation->m_B;
        range.m_Max = activation->m_A;
    }
    else
    {
        range.m_Min = 0.0f; // ReLu, the only other activation the optimizer fuses
    }
    return range;
}

void CheckXnn(xnn_status status, const char* what)
{
    if (status != xnn_status_success)
    {
        throw InvalidArgumentException(std::string("CpuAcc: ") + what + " failed with XNNPACK status " +
                                       std::to_string(static_cast<int>(status)));
    }
}

} // namespace acc
} // namespace norvi
