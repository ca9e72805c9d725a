//
// CpuRef Slice and StridedSlice. Both reduce to a start, a step and a count per input dimension; the new-axis
// and shrink masks of a strided slice change only the output's shape, never the order of its elements.
//
#include "RefWorkloadUtils.hpp"

#include "graph/LayerKinds.hpp"

namespace norvi
{
namespace reference
{
namespace
{

// Position k along a dimension reads input index m_Start + k * m_Step, for k below m_Count. The
// default selects nothing.
struct AxisWalk
{
    int64_t m_Start = 0;
    int64_t m_Step = 1;
    uint64_t m_Count = 0;
};

using Walk = std::vector<AxisWalk>;

/// Copies the elements that the walk selects, last dimension fastest.
void CopyWalk(const TensorShape& inShape, const Walk& walk, size_t elementSize, const uint8_t* src, uint8_t* dst)
{
    const unsigned int rank = inShape.GetNumDimensions();
    std::array<uint64_t, MaxTensorDimensions> strides{};
    uint64_t stride = 1;
    // Strides in elements, built from the last dimension backwards: a 2x3x4 input gives 12, 4, 1.
    for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
    {
        strides[d] = stride;
        stride *= inShape[static_cast<unsigned int>(d)];
    }
    // A count of zero in any dimension makes the total zero and nothing is copied. A rank of 0
    // leaves it at 1, which copies the single element.
    uint64_t total = 1;
    for (const auto& w : walk)
    {
        total *= w.m_Count;
    }
    std::array<uint64_t, MaxTensorDimensions> index{};
    for (uint64_t n = 0; n < total; ++n)
    {
        uint64_t offset = 0;
        for (unsigned int d = 0; d < rank; ++d)
        {
            // The index is computed in signed arithmetic, so a negative step works as long as the
            // result stays inside the dimension. For a 3x4 input with rows 1 and 2 and columns 3
            // and 1 (start 3, step -2), the offsets are 7, 5, 11, 9.
            offset += static_cast<uint64_t>(walk[d].m_Start + static_cast<int64_t>(index[d]) * walk[d].m_Step) *
                      strides[d];
        }
        std::memcpy(dst + n * elementSize, src + offset * elementSize, elementSize);
        // Advances the index like an odometer: the last dimension moves first, and one that
        // reaches its count returns to 0 and carries into the dimension before it.
        for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
        {
            if (++index[d] < walk[d].m_Count)
            {
                break;
            }
            index[d] = 0;
        }
    }
}

// Compares element counts rather than shapes, because new axes and shrunk dimensions let the two
// shapes differ. It also keeps CopyWalk, which writes the full total, within the output.
bool CheckWalkFitsOutput(const WorkloadInfo& info, std::string& reason, const Walk& walk)
{
    uint64_t total = 1;
    for (const auto& w : walk)
    {
        total *= w.m_Count;
    }
    if (total != NumElements(info.m_OutputInfos[0]))
    {
        return Refuse(info, reason, "the slice selects " + std::to_string(total) + " elements but the output has " +
                                        std::to_string(NumElements(info.m_OutputInfos[0])));
    }
    return true;
}

IWorkloadPtr CreateWalkWorkload(const WorkloadInfo& info, Walk walk)
{
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const size_t elementSize = GetDataTypeSize(inInfo.GetDataType());
    Requantizer requantize(inInfo, outInfo);
    // The lambda is mutable because it applies its own captured requantizer. That step works in
    // place on the output, so the copy has to come first.
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        CopyWalk(inInfo.GetShape(), walk, elementSize, static_cast<const uint8_t*>(in[0]),
                 static_cast<uint8_t*>(out[0]));
        requantize.Apply(out[0]);
    });
}

// --- Slice ----------------------------------------------------------------------------------------------------

bool SliceWalk(const WorkloadInfo& info, std::string& reason, Walk& walk)
{
    const auto& d = info.GetDescriptor<SliceDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    const unsigned int rank = shape.GetNumDimensions();
    if (d.m_Begin.size() != rank || d.m_Size.size() != rank)
    {
        return Refuse(info, reason, "begin and size lists need " + std::to_string(rank) + " entries, have " +
                                        std::to_string(d.m_Begin.size()) + " and " + std::to_string(d.m_Size.size()));
    }
    // Starts with one entry per input dimension, as CopyWalk indexes the walk by dimension.
    walk.assign(rank, AxisWalk{});
    for (unsigned int i = 0; i < rank; ++i)
    {
        // Held in 64 bits so that adding two 32-bit sizes cannot wrap and slip past the check. In
        // a dimension of 5, begin 2 with size 3 fits and size 4 is refused; begin 5 with size 0 is
        // a valid empty slice.
        const uint64_t begin = d.m_Begin[i];
        const uint64_t size = d.m_Size[i];
        if (begin + size > shape[i])
        {
            return Refuse(info, reason, "begin " + std::to_string(begin) + " and size " + std::to_string(size) +
                                            " exceed dimension " + std::to_string(i) + " of size " +
                                            std::to_string(shape[i]));
        }
        walk[i] = AxisWalk{static_cast<int64_t>(begin), 1, size};
    }
    return true;
}

// --- StridedSlice ---------------------------------------------------------------------------------------------

/// The walk is the resolved slice: the ranges that shape inference also gives the output, new axes and shrunk
/// dimensions changing only the shape.
bool StridedSliceWalk(const WorkloadInfo& info, std::string& reason, Walk& walk)
{
    ResolvedStridedSlice resolved;
    try
    {
        // Resolving reports a bad descriptor by throwing; the support check has to answer with a
        // reason, so the exception's text becomes the refusal.
        resolved = ResolveStridedSlice(info.GetDescriptor<StridedSliceDescriptor>(), info.m_InputInfos[0].GetShape());
    }
    catch (const InvalidArgumentException& e)
    {
        return Refuse(info, reason, e.what());
    }
    walk.assign(resolved.m_Start.size(), AxisWalk{});
    for (size_t k = 0; k < walk.size(); ++k)
    {
        walk[k] = AxisWalk{resolved.m_Start[k], resolved.m_Stride[k], resolved.m_Count[k]};
    }
    return true;
}

// --- Both kinds, over their walk ------------------------------------------------------------------------------

using WalkMaker = bool (*)(const WorkloadInfo& info, std::string& reason, Walk& walk);

// The order matters: the slots are checked before MakeWalk reads the first input, and the count
// check needs the walk that MakeWalk has filled in.
template <WalkMaker MakeWalk>
bool IsWalkSupported(const WorkloadInfo& info, std::string& reason)
{
    Walk walk;
    return CheckReadableSlots(info, reason, 1, 1) &&
           CheckSameType(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0]) &&
           MakeWalk(info, reason, walk) && CheckWalkFitsOutput(info, reason, walk);
}

// Builds the walk again, since the support check does not keep its own. The result and reason are
// dropped, so this relies on IsWalkSupported having accepted the same info.
template <WalkMaker MakeWalk>
IWorkloadPtr CreateWalk(const WorkloadInfo& info)
{
    Walk walk;
    std::string unused;
    MakeWalk(info, unused, walk);
    return CreateWalkWorkload(info, std::move(walk));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Slice, IsWalkSupported<SliceWalk>, CreateWalk<SliceWalk>);
NORVI_REGISTER_KERNEL("CpuRef", StridedSlice, IsWalkSupported<StridedSliceWalk>, CreateWalk<StridedSliceWalk>);

} // namespace reference
} // namespace norvi
