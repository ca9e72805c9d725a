//
// BatchNormalization with constant mean, variance, beta and gamma per channel.
//
#include "RefWorkloadUtils.hpp"

#include <cmath>

namespace norvi
{
namespace reference
{

// Applies one multiplication and one addition per element to a tensor seen as outer x channels x
// inner. CreateBatchNormalization folds the four constants into a scale and a shift per channel up
// front, so a run needs neither square root nor division. The constants are found by position
// (mean, variance, beta, gamma), and the support check and the factory must keep that order. Both
// also use ChannelIndex, so the channel count that was checked is the one the kernel walks.
struct BatchNormalizationParams
{
    // NHWC [2, 5, 5, 3] gives outer 50, channels 3, inner 1; NCHW [2, 3, 5, 5] gives outer 2,
    // channels 3, inner 25.
    uint64_t m_Outer = 0;
    uint32_t m_Channels = 0;
    uint64_t m_Inner = 0;
};

/// out = x * scale[c] + shift[c], where scale = gamma / sqrt(variance + eps) and shift = beta - mean * scale.
void BatchNormalization(const BatchNormalizationParams& p, const float* input, const float* scale, const float* shift,
                        float* output)
{
    // Runs on through the whole tensor without a reset, which works because the three loops nest
    // in memory order.
    uint64_t i = 0;
    for (uint64_t outer = 0; outer < p.m_Outer; ++outer)
    {
        for (uint32_t c = 0; c < p.m_Channels; ++c)
        {
            for (uint64_t inner = 0; inner < p.m_Inner; ++inner, ++i)
            {
                output[i] = input[i] * scale[c] + shift[c];
            }
        }
    }
}

namespace
{

// NHWC takes the last dimension at whatever rank, NCHW takes dimension 1. The shape needs at least
// two dimensions.
unsigned int ChannelIndex(const TensorShape& shape, DataLayout layout)
{
    return layout == DataLayout::NHWC ? shape.GetNumDimensions() - 1 : 1;
}

bool IsBatchNormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) ||
        !CheckTypes(info, reason, &IsFloatComputed, "float or quantized types") || !CheckConstants(info, reason, 4))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<BatchNormalizationDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    // Must come before the channel lookup below, since a shape of rank 1 has no dimension 1.
    if (shape.GetNumDimensions() < 2 ||
        (desc.m_DataLayout != DataLayout::NHWC && desc.m_DataLayout != DataLayout::NCHW))
    {
        return Refuse(info, reason, "input must have at least 2 dimensions in NHWC or NCHW");
    }
    if (info.m_OutputInfos[0].GetShape() != shape)
    {
        return Refuse(info, reason, "output shape differs from the input's");
    }
    const uint32_t channels = shape[ChannelIndex(shape, desc.m_DataLayout)];
    const char* names[] = {"mean", "variance", "beta", "gamma"};
    for (size_t i = 0; i < 4; ++i)
    {
        if (!IsFloatComputed(info.m_Constants[i].GetDataType()))
        {
            return Refuse(info, reason, std::string(names[i]) + " of type " +
                                            GetDataTypeName(info.m_Constants[i].GetDataType()));
        }
        // The kernel indexes scale and shift by channel, so a shorter constant would be read past
        // its end. Only the count matters: [1, 1, 1, C] is as good as [C].
        if (!CheckElementCount(info, reason, info.m_Constants[i].GetInfo(), channels, names[i]))
        {
            return false;
        }
    }
    return true;
}

IWorkloadPtr CreateBatchNormalization(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<BatchNormalizationDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    const unsigned int channelIndex = ChannelIndex(shape, desc.m_DataLayout);
    BatchNormalizationParams p;
    p.m_Outer = 1;
    p.m_Inner = 1;
    for (unsigned int d = 0; d < channelIndex; ++d)
    {
        p.m_Outer *= shape[d];
    }
    for (unsigned int d = channelIndex + 1; d < shape.GetNumDimensions(); ++d)
    {
        p.m_Inner *= shape[d];
    }
    p.m_Channels = shape[channelIndex];
    const std::vector<float> mean = DecodeConstant(info.m_Constants[0]);
    const std::vector<float> variance = DecodeConstant(info.m_Constants[1]);
    const std::vector<float> beta = DecodeConstant(info.m_Constants[2]);
    const std::vector<float> gamma = DecodeConstant(info.m_Constants[3]);
    std::vector<float> scale(p.m_Channels);
    std::vector<float> shift(p.m_Channels);
    for (uint32_t c = 0; c < p.m_Channels; ++c)
    {
        // Epsilon goes in under the root and keeps the divisor above zero for a channel with zero
        // variance. With gamma 2, variance 3, epsilon 1, mean 5 and beta 1, the scale is 1 and the
        // shift -4, so an input of 7 gives 3, the same as 2 * (7 - 5) / 2 + 1.
        scale[c] = gamma[c] / std::sqrt(variance[c] + desc.m_Eps);
        shift[c] = beta[c] - mean[c] * scale[c];
    }
    return MakeWorkload([p, scale, shift, in = FloatInputOf(info, 0),
                               out = FloatOutput(info.m_OutputInfos[0])](const std::vector<const void*>& inputs,
                                                                         const std::vector<void*>& outputs) mutable {
        BatchNormalization(p, in.Get(inputs[0]), scale.data(), shift.data(), out.Get(outputs[0]));
        // Has to follow the kernel, when the float results are complete.
        out.Finish(outputs[0]);
    }, DecodesQuantized(info));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", BatchNormalization, IsBatchNormalizationSupported, CreateBatchNormalization);

} // namespace reference
} // namespace norvi
