//
// CpuRef Slice and StridedSlice. Both reduce to a start, a step and a count per input dimension; the new-axis
// and shrink masks of a strided slice change only the output's shape, never the order of its elements.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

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
    for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
    {
        strides[d] = stride;
        stride *= inShape[static_cast<unsigned int>(d)];
    }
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
            offset += static_cast<uint64_t>(walk[d].m_Start + static_cast<int64_t>(index[d]) * walk[d].m_Step) *
                      strides[d];
        }
        std::memcpy(dst + n * elementSize, src + offset * elementSize, elementSize);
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
    walk.assign(rank, AxisWalk{});
    for (unsigned int i = 0; i < rank; ++i)
    {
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

/// Expands the masks and lists into one walk per input dimension, as TensorFlow does: an ellipsis stands for
/// every dimension that the lists do not name (one is implied at the end when none is given); new axes take no
/// input dimension; a shrunk dimension takes exactly one element.
bool StridedSliceWalk(const WorkloadInfo& info, std::string& reason, Walk& walk)
{
    const auto& d = info.GetDescriptor<StridedSliceDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    const int denseRank = static_cast<int>(shape.GetNumDimensions());
    const size_t n = d.m_Begin.size();
    if (d.m_End.size() != n || d.m_Stride.size() != n)
    {
        return Refuse(info, reason, "begin, end and stride lists differ in length (" + std::to_string(n) + ", " +
                                        std::to_string(d.m_End.size()) + ", " + std::to_string(d.m_Stride.size()) +
                                        ")");
    }
    if (n > 31)
    {
        return Refuse(info, reason, "too many slice entries (" + std::to_string(n) + ")");
    }
    auto bit = [](int32_t mask, size_t i) { return ((static_cast<uint32_t>(mask) >> i) & 1u) != 0; };

    struct Dense
    {
        int64_t m_Begin = 0;
        int64_t m_End = 0;
        int64_t m_Stride = 1;
        bool m_BeginMasked = true;
        bool m_EndMasked = true;
        bool m_Shrink = false;
    };
    std::vector<Dense> dense(static_cast<size_t>(denseRank));

    bool hasEllipsis = false;
    for (size_t i = 0; i < n; ++i)
    {
        hasEllipsis = hasEllipsis || bit(d.m_EllipsisMask, i);
    }
    // Without an ellipsis, one is implied after the last entry.
    const size_t sparseCount = hasEllipsis ? n : n + 1;
    int full = 0;
    bool ellipsisSeen = false;
    for (size_t i = 0; i < sparseCount; ++i)
    {
        const bool isEllipsis = hasEllipsis ? bit(d.m_EllipsisMask, i) : i == n;
        if (isEllipsis)
        {
            if (ellipsisSeen)
            {
                return Refuse(info, reason, "more than one ellipsis");
            }
            ellipsisSeen = true;
            int newAxesAfter = 0;
            for (size_t j = i + 1; j < n; ++j)
            {
                newAxesAfter += bit(d.m_NewAxisMask, j) ? 1 : 0;
            }
            const int next = std::min(denseRank, denseRank - static_cast<int>(sparseCount - i) + 1 + newAxesAfter);
            for (; full < next; ++full)
            {
                dense[static_cast<size_t>(full)] = Dense{};
            }
            continue;
        }
        if (bit(d.m_NewAxisMask, i))
        {
            continue;
        }
        if (full >= denseRank)
        {
            return Refuse(info, reason, "the slice names more dimensions than the input's " +
                                            std::to_string(denseRank));
        }
        Dense& e = dense[static_cast<size_t>(full++)];
        e.m_Begin = d.m_Begin[i];
        e.m_End = d.m_End[i];
        e.m_Stride = d.m_Stride[i];
        e.m_BeginMasked = bit(d.m_BeginMask, i);
        e.m_EndMasked = bit(d.m_EndMask, i);
        e.m_Shrink = bit(d.m_ShrinkAxisMask, i);
    }
    if (full != denseRank)
    {
        // Only possible when the lists' new axes leave input dimensions unnamed past the ellipsis.
        for (; full < denseRank; ++full)
        {
            dense[static_cast<size_t>(full)] = Dense{};
        }
    }

    walk.assign(static_cast<size_t>(denseRank), AxisWalk{});
    for (int k = 0; k < denseRank; ++k)
    {
        const Dense& e = dense[static_cast<size_t>(k)];
        const int64_t size = shape[static_cast<unsigned int>(k)];
        if (e.m_Shrink)
        {
            int64_t index = e.m_Begin < 0 ? e.m_Begin + size : e.m_Begin;
            if (e.m_BeginMasked)
            {
                index = 0;
            }
            if (index < 0 || index >= size)
            {
                return Refuse(info, reason, "shrunk index " + std::to_string(e.m_Begin) + " is outside dimension " +
                                                std::to_string(k) + " of size " + std::to_string(size));
            }
            walk[static_cast<size_t>(k)] = AxisWalk{index, 1, 1};
            continue;
        }
        if (e.m_Stride == 0)
        {
            return Refuse(info, reason, "stride 0 on dimension " + std::to_string(k) + "; strides must not be 0");
        }
        const bool forward = e.m_Stride > 0;
        const int64_t lo = forward ? 0 : -1;
        const int64_t hi = forward ? size : size - 1;
        // A negative position counts from the end; then clamp to [0, size] forward, [-1, size - 1] backward.
        auto canonical = [&](int64_t value) {
            if (value < 0)
            {
                value += size;
            }
            return std::max(lo, std::min(value, hi));
        };
        const int64_t begin = e.m_BeginMasked ? (forward ? 0 : size - 1) : canonical(e.m_Begin);
        const int64_t end = e.m_EndMasked ? (forward ? size : -1) : canonical(e.m_End);
        const int64_t span = forward ? end - begin : begin - end;
        const int64_t step = forward ? e.m_Stride : -e.m_Stride;
        const uint64_t count = span <= 0 ? 0 : static_cast<uint64_t>((span + step - 1) / step);
        walk[static_cast<size_t>(k)] = AxisWalk{begin, e.m_Stride, count};
    }
    return true;
}

// --- Both kinds, over their walk ------------------------------------------------------------------------------

using WalkMaker = bool (*)(const WorkloadInfo& info, std::string& reason, Walk& walk);

template <WalkMaker MakeWalk>
bool IsWalkSupported(const WorkloadInfo& info, std::string& reason)
{
    Walk walk;
    return CheckReadableSlots(info, reason, 1, 1) &&
           CheckSameType(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0]) &&
           MakeWalk(info, reason, walk) && CheckWalkFitsOutput(info, reason, walk);
}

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
