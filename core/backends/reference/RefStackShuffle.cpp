//
// CpuRef Stack (joins equal inputs along a new axis) and ChannelShuffle (interleaves channel groups).
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

// --- Stack ----------------------------------------------------------------------------------------------------

bool IsStackSupported(const WorkloadInfo& info, std::string& reason)
{
    // Stack takes a variable number of inputs, so the count is compared with the descriptor
    // separately below.
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
    const auto& d = info.GetDescriptor<StackDescriptor>();
    if (d.m_NumInputs != info.m_InputInfos.size())
    {
        return Refuse(info, reason, "descriptor counts " + std::to_string(d.m_NumInputs) + " inputs, the layer has " +
                                        std::to_string(info.m_InputInfos.size()));
    }
    // The axis may equal the input rank, because it names a position in the output, which has one
    // dimension more. For inputs of 2x3, axis 2 puts the stacked dimension last.
    if (d.m_Axis > d.m_InputShape.GetNumDimensions())
    {
        return Refuse(info, reason, "axis " + std::to_string(d.m_Axis) + " is beyond the input rank " +
                                        std::to_string(d.m_InputShape.GetNumDimensions()));
    }
    // All inputs must have the descriptor's shape, as the kernel uses one chunk size and one outer
    // count for every one of them.
    for (size_t i = 0; i < info.m_InputInfos.size(); ++i)
    {
        if (!CheckSameType(info, reason, info.m_InputInfos[i], info.m_OutputInfos[0]) ||
            !CheckShape(info, reason, info.m_InputInfos[i].GetShape(), d.m_InputShape,
                        "input " + std::to_string(i)))
        {
            return false;
        }
    }
    uint64_t expected = 0;
    if (!CheckedMul(d.m_InputShape.GetNumElements64(), d.m_NumInputs, expected) ||
        expected != NumElements(info.m_OutputInfos[0]))
    {
        return Refuse(info, reason, "output of " + std::to_string(NumElements(info.m_OutputInfos[0])) +
                                        " elements does not hold the " + std::to_string(expected) + " stacked");
    }
    return true;
}

// Stacks by interleaving chunks. For two 2x3 inputs and axis 1, outer is 2 and inner is 3, so the
// output holds row 0 of the first, row 0 of the second, then row 1 of each. Axis 0 has outer 1 and
// simply places whole inputs one after another.
IWorkloadPtr CreateStack(const WorkloadInfo& info)
{
    const auto& d = info.GetDescriptor<StackDescriptor>();
    const TensorShape& shape = d.m_InputShape;
    // Both products start at 1, so axis 0 leaves outer at 1 and an axis equal to the rank leaves
    // inner at 1, which interleaves single elements.
    uint64_t outer = 1;
    uint64_t inner = 1;
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        (i < d.m_Axis ? outer : inner) *= shape[i];
    }
    const std::vector<TensorInfo> inInfos = info.m_InputInfos;
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const size_t elementSize = GetDataTypeSize(outInfo.GetDataType());
    const size_t chunk = static_cast<size_t>(inner) * elementSize;
    // A single input with different quantization switches the whole workload to the float route
    // for quantized types, including inputs that already match.
    const bool requantize = std::any_of(inInfos.begin(), inInfos.end(),
                                        [&](const TensorInfo& t) { return !SameQuantization(t, outInfo); });
    // Holds one decoded chunk and is allocated once, then reused by every step. As it belongs to
    // the workload, two runs of the same workload must not overlap.
    std::vector<float> scratch(requantize ? inner : 0);
    std::vector<TensorCodec> inCodecs;
    // One codec per input, in input order, because each may have its own scale and offset. The
    // constructor throws for a tensor it cannot convert, even when the chunks would only be
    // copied.
    for (const TensorInfo& t : inInfos)
    {
        inCodecs.emplace_back(t);
    }
    return MakeWorkload([=, outCodec = TensorCodec(outInfo)](const std::vector<const void*>& in,
                                                             const std::vector<void*>& out) mutable {
        auto* dst = static_cast<uint8_t*>(out[0]);
        for (uint64_t o = 0; o < outer; ++o)
        {
            // The inputs form the inner loop, which is what puts the new axis directly after the
            // outer dimensions. The destination only moves forward, so this loop order alone
            // determines the output layout.
            for (size_t n = 0; n < in.size(); ++n)
            {
                const uint8_t* src = static_cast<const uint8_t*>(in[n]) + o * chunk;
                if (requantize && IsQuantizedType(outInfo.GetDataType()))
                {
                    inCodecs[n].Decode(src, scratch.data(), 0, inner);
                    outCodec.Encode(scratch.data(), dst, 0, inner);
                }
                else
                {
                    // With equal quantization or a non-quantized type the bytes can be copied
                    // unchanged, which avoids any rounding through float.
                    std::memcpy(dst, src, chunk);
                }
                dst += chunk;
            }
        }
    });
}

// --- ChannelShuffle -------------------------------------------------------------------------------------------

bool IsChannelShuffleSupported(const WorkloadInfo& info, std::string& reason)
{
    // The output shape must equal the input shape, because a shuffle only reorders channels.
    if (!CheckReadableSlots(info, reason, 1, 1) ||
        !CheckSameType(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0]) ||
        !CheckShape(info, reason, info.m_OutputInfos[0].GetShape(), info.m_InputInfos[0].GetShape(), "output"))
    {
        return false;
    }
    const auto& d = info.GetDescriptor<ChannelShuffleDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    if (d.m_Axis >= shape.GetNumDimensions())
    {
        return Refuse(info, reason, "axis " + std::to_string(d.m_Axis) + " is outside the input's " +
                                        std::to_string(shape.GetNumDimensions()) + " dimensions");
    }
    // The test for at least one group must come first, since the group count is the divisor in the
    // second test.
    if (d.m_NumGroups < 1 || shape[d.m_Axis] % d.m_NumGroups != 0)
    {
        return Refuse(info, reason, "group count " + std::to_string(d.m_NumGroups) +
                                        " must be at least 1 and divide the " + std::to_string(shape[d.m_Axis]) +
                                        " channels");
    }
    return true;
}

// Treats the tensor as outer blocks of channels, each channel being a contiguous run of inner
// elements, so a channel moves with one copy.
IWorkloadPtr CreateChannelShuffle(const WorkloadInfo& info)
{
    const auto& d = info.GetDescriptor<ChannelShuffleDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    const AxisSplit split = SplitAtAxis(shape, d.m_Axis);
    const uint64_t outer = split.m_Outer;
    const uint64_t inner = split.m_Inner;
    const uint64_t channels = split.m_AxisSize;
    const uint64_t groups = d.m_NumGroups;
    const uint64_t perGroup = channels / groups;
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const size_t chunk = static_cast<size_t>(inner) * GetDataTypeSize(inInfo.GetDataType());
    Requantizer requantize(inInfo, outInfo);
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        const auto* src = static_cast<const uint8_t*>(in[0]);
        auto* dst = static_cast<uint8_t*>(out[0]);
        // View the channels as [groups, perGroup] and transpose to [perGroup, groups].
        for (uint64_t o = 0; o < outer; ++o)
        {
            for (uint64_t c = 0; c < channels; ++c)
            {
                // With 6 channels in 2 groups, perGroup is 3 and outputs 0 to 5 read from channels
                // 0, 3, 1, 4, 2, 5. The remainder picks the group and the quotient the place
                // within it.
                const uint64_t source = (c % groups) * perGroup + c / groups;
                std::memcpy(dst + (o * channels + c) * chunk, src + (o * channels + source) * chunk, chunk);
            }
        }
        // The copied bytes still carry the input's quantization, so the conversion must wait until
        // all channels are in place.
        requantize.Apply(out[0]);
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Stack, IsStackSupported, CreateStack);
NORVI_REGISTER_KERNEL("CpuRef", ChannelShuffle, IsChannelShuffleSupported, CreateChannelShuffle);

} // namespace reference
} // namespace norvi
