//
// CpuRef Gather: rows of the parameters along one axis picked by an index tensor. Every index is checked
// when the workload runs, because only the data reveals it.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

// Views the parameters as outer * axis * inner elements. For [2, 3, 4] gathered along axis 1 that
// is 2 blocks of 3 rows with 4 elements each.
struct GatherGeometry : AxisSplit
{
    uint64_t m_NumIndices = 0;
};

// Used by both the support check and the creator, so they agree on the geometry. The index
// tensor's shape is ignored; only its element count matters.
bool GetGeometry(const WorkloadInfo& info, std::string& reason, GatherGeometry& g)
{
    if (!SplitAtAxis(info, reason, info.m_InputInfos[0].GetShape(), info.GetDescriptor<GatherDescriptor>().m_Axis,
                     "parameters'", g))
    {
        return false;
    }
    g.m_NumIndices = NumElements(info.m_InputInfos[1]);
    return true;
}

bool IsGatherSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 2, 1) ||
        !CheckSameType(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0]))
    {
        return false;
    }
    const DataType indexType = info.m_InputInfos[1].GetDataType();
    // The workload reads indices as int64_t for Signed64 and as int32_t otherwise, so no other
    // type may get past this point.
    if (!IsIntegerType(indexType))
    {
        return Refuse(info, reason, "indices must be Signed32 or Signed64, are " + TypeText(indexType));
    }
    GatherGeometry g;
    if (!GetGeometry(info, reason, g))
    {
        return false;
    }
    uint64_t expected = 0;
    // The products are overflow-checked, so a wrapped count cannot match the output by accident.
    // With the geometry 2 * 3 * 4 and 5 indices, the output must hold 2 * 5 * 4 = 40 elements.
    if (!CheckedMul(g.m_Outer, g.m_NumIndices, expected) || !CheckedMul(expected, g.m_Inner, expected) ||
        expected != NumElements(info.m_OutputInfos[0]))
    {
        return Refuse(info, reason, "output of " + std::to_string(NumElements(info.m_OutputInfos[0])) +
                                        " elements does not hold the gathered " + std::to_string(expected));
    }
    return true;
}

IWorkloadPtr CreateGather(const WorkloadInfo& info)
{
    GatherGeometry g;
    std::string unused;
    // Cannot fail for a layer that IsGatherSupported accepted, so the reason is dropped.
    GetGeometry(info, unused, g);
    const std::string name = KindName(info);
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const bool wideIndices = info.m_InputInfos[1].GetDataType() == DataType::Signed64;
    // Rows are moved as raw bytes, whatever the element type: 4 Float32 elements make 16 bytes.
    const size_t rowBytes = static_cast<size_t>(g.m_Inner) * GetDataTypeSize(inInfo.GetDataType());
    Requantizer requantize(inInfo, outInfo);
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        const auto* params = static_cast<const uint8_t*>(in[0]);
        auto* dst = static_cast<uint8_t*>(out[0]);
        // Check every index before writing anything.
        for (uint64_t i = 0; i < g.m_NumIndices; ++i)
        {
            const int64_t index = wideIndices ? static_cast<const int64_t*>(in[1])[i]
                                              : static_cast<const int32_t*>(in[1])[i];
            // Negative indices do not count from the end; -1 is refused like any other value out
            // of range.
            if (index < 0 || static_cast<uint64_t>(index) >= g.m_AxisSize)
            {
                throw InvalidArgumentException(name + ": index " + std::to_string(index) + " at position " +
                                               std::to_string(i) + " is outside [0, " +
                                               std::to_string(g.m_AxisSize) + ")");
            }
        }
        for (uint64_t o = 0; o < g.m_Outer; ++o)
        {
            for (uint64_t i = 0; i < g.m_NumIndices; ++i)
            {
                const int64_t index = wideIndices ? static_cast<const int64_t*>(in[1])[i]
                                                  : static_cast<const int32_t*>(in[1])[i];
                // With 3 rows per block and 16 bytes per row, block 1 and index 2 start at (1 * 3
                // + 2) * 16 = 80 bytes. The earlier check keeps this inside the parameters. A
                // repeated index simply copies its row again.
                const uint8_t* row = params + (o * g.m_AxisSize + static_cast<uint64_t>(index)) * rowBytes;
                std::memcpy(dst, row, rowBytes);
                // The output is filled front to back, block by block and in index order, so no
                // output offset needs computing.
                dst += rowBytes;
            }
        }
        // The copied bytes still carry the input's quantization, so this runs only after the last
        // row is in place.
        requantize.Apply(out[0]);
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Gather, IsGatherSupported, CreateGather);

} // namespace reference
} // namespace norvi
