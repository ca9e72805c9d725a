//
// CpuRef Switch and Merge. The runtime computes every layer of a static graph, so there are no dead tensors:
// Switch writes its data to the output the predicate selects (0 for false, 1 for true) and zeros to the
// other; Merge forwards its first input.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

// Input 0 is the data and input 1 the predicate. The slot check comes first because the later
// lines index both info lists directly.
bool IsSwitchSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 2, 2))
    {
        return false;
    }
    const TensorInfo& data = info.m_InputInfos[0];
    const TensorInfo& predicate = info.m_InputInfos[1];
    // The kernel reads one byte of the predicate and routes the whole tensor by it, so several
    // elements could not be honoured.
    if (predicate.GetDataType() != DataType::Boolean || NumElements(predicate) != 1)
    {
        return Refuse(info, reason, "the predicate must be a single Boolean, is " + TypeText(predicate.GetDataType()) +
                                        " of " + std::to_string(NumElements(predicate)) + " elements");
    }
    // Either output can receive the data at run time, so both must match it. Element counts are
    // compared, not shapes: 2x3 data may go to an output of 6.
    for (size_t i = 0; i < 2; ++i)
    {
        if (!CheckSameType(info, reason, data, info.m_OutputInfos[i]) ||
            !CheckSameElementCount(info, reason, data, info.m_OutputInfos[i], "data and output"))
        {
            return false;
        }
    }
    return true;
}

IWorkloadPtr CreateSwitch(const WorkloadInfo& info)
{
    const TensorInfo data = info.m_InputInfos[0];
    const std::array<TensorInfo, 2> outInfos{info.m_OutputInfos[0], info.m_OutputInfos[1]};
    const size_t bytes = data.GetNumBytes();
    // Built once per output, so running the workload only has to copy the pattern.
    const std::array<std::vector<uint8_t>, 2> zeros{ZeroElement(outInfos[0]), ZeroElement(outInfos[1])};
    std::array<Requantizer, 2> requantize{Requantizer(data, outInfos[0]), Requantizer(data, outInfos[1])};
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        // Any nonzero byte selects output 1, so a stored 2 counts as true just like 1.
        const size_t taken = *static_cast<const uint8_t*>(in[1]) != 0 ? 1 : 0;
        // The copy must come first, since the requantizer then works in place on the output
        // buffer.
        std::memcpy(out[taken], in[0], bytes);
        requantize[taken].Apply(out[taken]);
        const std::vector<uint8_t>& zero = zeros[1 - taken];
        auto* other = static_cast<uint8_t*>(out[1 - taken]);
        // Steps one element at a time: 12 bytes with a 4-byte zero are filled at offsets 0, 4 and
        // 8.
        for (size_t offset = 0; offset < bytes; offset += zero.size())
        {
            std::memcpy(other + offset, zero.data(), zero.size());
        }
    });
}

bool IsMergeSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 2, 1))
    {
        return false;
    }
    // Input 1 is held to the same type and shape although the kernel reads only input 0.
    for (size_t i = 0; i < 2; ++i)
    {
        if (!CheckSameType(info, reason, info.m_InputInfos[i], info.m_OutputInfos[0]) ||
            !CheckShape(info, reason, info.m_InputInfos[i].GetShape(), info.m_OutputInfos[0].GetShape(),
                        "input " + std::to_string(i)))
        {
            return false;
        }
    }
    return true;
}

IWorkloadPtr CreateMerge(const WorkloadInfo& info)
{
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    Requantizer requantize(inInfo, outInfo);
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        // The output's byte count also fits the input, because the support check required equal
        // type and shape.
        std::memcpy(out[0], in[0], outInfo.GetNumBytes());
        requantize.Apply(out[0]);
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Switch, IsSwitchSupported, CreateSwitch);
NORVI_REGISTER_KERNEL("CpuRef", Merge, IsMergeSupported, CreateMerge);

} // namespace reference
} // namespace norvi
