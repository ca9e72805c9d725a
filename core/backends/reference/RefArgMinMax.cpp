//
// CpuRef ArgMinMax: the position of the smallest or largest element along an axis (the first on ties),
// written as Signed32 or Signed64 as the output slot says.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

using ArgGeometry = AxisSplit;

// Gives the element counts before, along and after the descriptor's axis: [2, 3, 4] with axis 1
// splits into outer 2, axis 3, inner 4. The support check and the factory both call it, so the
// kernel runs on the split that was checked.
bool GetArgGeometry(const WorkloadInfo& info, std::string& reason, ArgGeometry& g)
{
    return SplitAtAxis(info, reason, info.m_InputInfos[0].GetShape(), info.GetDescriptor<ArgMinMaxDescriptor>().m_Axis,
                       "input's", g);
}

bool IsArgMinMaxSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
    const DataType in = info.m_InputInfos[0].GetDataType();
    const DataType out = info.m_OutputInfos[0].GetDataType();
    if (!IsFloatComputed(in) && !IsIntegerType(in))
    {
        return Refuse(info, reason, "input type " + TypeText(in) + " is not supported");
    }
    if (!IsIntegerType(out))
    {
        return Refuse(info, reason, "output must be Signed32 or Signed64, is " + TypeText(out));
    }
    ArgGeometry g;
    if (!GetArgGeometry(info, reason, g))
    {
        return false;
    }
    // The scan takes element 0 as its first candidate, so an axis of size 0 has no valid answer.
    if (g.m_AxisSize == 0)
    {
        return Refuse(info, reason, "the reduced dimension is empty");
    }
    // One result per outer and inner pair. Only the count is compared, so for [2, 3, 4] on axis 1
    // both [2, 1, 4] and [2, 4] pass.
    if (g.m_Outer * g.m_Inner != NumElements(info.m_OutputInfos[0]))
    {
        return Refuse(info, reason, "output of " + std::to_string(NumElements(info.m_OutputInfos[0])) +
                                        " elements, expected " + std::to_string(g.m_Outer * g.m_Inner));
    }
    return true;
}

template <typename Value, typename Index>
void ArgMinMax(const Value* x, Index* y, const ArgGeometry& g, bool isMax)
{
    for (uint64_t o = 0; o < g.m_Outer; ++o)
    {
        for (uint64_t i = 0; i < g.m_Inner; ++i)
        {
            // Neighbours along the axis lie m_Inner elements apart. With outer 2, axis 3, inner 4,
            // the pair o = 1, i = 2 starts at 12 + 2 = 14 and visits 14, 18 and 22.
            const Value* base = x + o * g.m_AxisSize * g.m_Inner + i;
            uint64_t best = 0;
            for (uint64_t a = 1; a < g.m_AxisSize; ++a)
            {
                const Value v = base[a * g.m_Inner];
                // The strict comparison keeps the earlier position on ties: the maximum of {3, 7,
                // 7} is at 1. NaN compares false, so one at position 0 stays the answer and a
                // later one is passed over.
                if (isMax ? v > base[best * g.m_Inner] : v < base[best * g.m_Inner])
                {
                    best = a;
                }
            }
            y[o * g.m_Inner + i] = static_cast<Index>(best);
        }
    }
}

template <typename Value>
void ArgMinMaxTo(DataType indexType, const Value* x, void* y, const ArgGeometry& g, bool isMax)
{
    if (indexType == DataType::Signed64)
    {
        ArgMinMax(x, static_cast<int64_t*>(y), g, isMax);
    }
    else
    {
        ArgMinMax(x, static_cast<int32_t*>(y), g, isMax);
    }
}

IWorkloadPtr CreateArgMinMax(const WorkloadInfo& info)
{
    ArgGeometry g;
    std::string unused;
    // The result is not tested, because the support check has already made the same split and
    // refused the workload if it failed.
    GetArgGeometry(info, unused, g);
    const bool isMax = info.GetDescriptor<ArgMinMaxDescriptor>().m_ArgMinMaxFunction == ArgMinMaxFunction::Max;
    const TensorInfo inInfo = info.m_InputInfos[0];
    const DataType indexType = info.m_OutputInfos[0].GetDataType();
    return MakeWorkload([=, input = FloatInput(inInfo)](const std::vector<const void*>& in,
                                                         const std::vector<void*>& out) mutable {
        // Integer inputs are compared in their own type. As floats, 16777216 and 16777217 would
        // become equal and the wrong position could win.
        switch (inInfo.GetDataType())
        {
            case DataType::Signed32:
                ArgMinMaxTo(indexType, static_cast<const int32_t*>(in[0]), out[0], g, isMax);
                break;
            case DataType::Signed64:
                ArgMinMaxTo(indexType, static_cast<const int64_t*>(in[0]), out[0], g, isMax);
                break;
            default:
                ArgMinMaxTo(indexType, input.Get(in[0]), out[0], g, isMax);
                break;
        }
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", ArgMinMax, IsArgMinMaxSupported, CreateArgMinMax);

} // namespace reference
} // namespace norvi
