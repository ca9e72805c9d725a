//
// CpuRef InstanceNormalization, L2Normalization and Normalization (local response normalization across or
// within channels), computed in float.
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <cmath>

namespace norvi
{
namespace reference
{

// --- InstanceNormalization ------------------------------------------------------------------------------------

struct InstanceNormalizationParams
{
    // One geometry indexes both input and output, which works because the support check demands
    // equal shapes.
    ImageGeometry m_Geometry;
    float m_Gamma = 1.0f;
    float m_Beta = 0.0f;
    // Added to the variance under the square root, so a constant plane does not divide by zero
    // when this is positive.
    float m_Eps = 0.0f;
};

/// Mean and variance of one channel of one batch entry, over height and width.
void PlaneMoments(const ImageGeometry& g, const float* input, uint32_t batch, uint32_t channel, double& mean,
                  double& variance)
{
    // Taken in double so that the product of height and width cannot wrap in 32 bits.
    const double count = static_cast<double>(g.m_Height) * g.m_Width;
    double sum = 0;
    for (uint32_t row = 0; row < g.m_Height; ++row)
    {
        for (uint32_t column = 0; column < g.m_Width; ++column)
        {
            sum += input[g.Index(batch, channel, row, column)];
        }
    }
    // An empty plane gives a mean of 0 instead of 0 / 0.
    mean = count > 0 ? sum / count : 0.0;
    // The second pass needs the finished mean. It divides by the full count, not count - 1: the
    // values 1, 2, 3, 4 have mean 2.5, squared differences adding up to 5, and variance 1.25.
    double squares = 0;
    for (uint32_t row = 0; row < g.m_Height; ++row)
    {
        for (uint32_t column = 0; column < g.m_Width; ++column)
        {
            const double difference = input[g.Index(batch, channel, row, column)] - mean;
            squares += difference * difference;
        }
    }
    variance = count > 0 ? squares / count : 0.0;
}

/// out = (x - mean) * gamma / sqrt(variance + eps) + beta, with mean and variance per batch entry and channel.
void InstanceNormalization(const InstanceNormalizationParams& p, const float* input, float* output)
{
    const ImageGeometry& g = p.m_Geometry;
    for (uint32_t batch = 0; batch < g.m_Batch; ++batch)
    {
        for (uint32_t channel = 0; channel < g.m_Channels; ++channel)
        {
            double mean = 0;
            double variance = 0;
            // Both moments are complete before the first element of this plane is written, so the
            // writes below cannot disturb them.
            PlaneMoments(g, input, batch, channel, mean, variance);
            // One scale serves the whole plane. With gamma 1, eps 0 and variance 1.25 it is about
            // 0.894, so an input of 1 with mean 2.5 becomes about -1.342 before beta is added.
            const double scale = p.m_Gamma / std::sqrt(variance + p.m_Eps);
            for (uint32_t row = 0; row < g.m_Height; ++row)
            {
                for (uint32_t column = 0; column < g.m_Width; ++column)
                {
                    const uint64_t i = g.Index(batch, channel, row, column);
                    output[i] = static_cast<float>((input[i] - mean) * scale + p.m_Beta);
                }
            }
        }
    }
}

// --- L2Normalization ------------------------------------------------------------------------------------------

struct L2NormalizationParams
{
    // The tensor is seen as outer x channels x inner, which covers both layouts and lower ranks
    // without an image geometry. NCHW data of 1x3x2x2 gives 1, 3 and 4; the same image in NHWC
    // gives 4, 3 and 1.
    uint64_t m_Outer = 0;
    uint64_t m_Channels = 0;
    uint64_t m_Inner = 0;
    float m_Eps = 0.0f;
};

/// out = x / sqrt(max(sum of squares over the channels, eps)).
void L2Normalization(const L2NormalizationParams& p, const float* input, float* output)
{
    for (uint64_t outer = 0; outer < p.m_Outer; ++outer)
    {
        for (uint64_t inner = 0; inner < p.m_Inner; ++inner)
        {
            // Position of channel 0 of this vector; its other channels follow at steps of m_Inner.
            // With 3 channels and m_Inner 4, outer 0 and inner 1 visit elements 1, 5 and 9.
            const uint64_t base = outer * p.m_Channels * p.m_Inner + inner;
            double sum = 0;
            for (uint64_t channel = 0; channel < p.m_Channels; ++channel)
            {
                const double value = input[base + channel * p.m_Inner];
                sum += value * value;
            }
            // Eps is a floor on the sum, not an addend, so vectors above it are scaled exactly: 3
            // and 4 sum to 25, the scale is 0.2, and the results are 0.6 and 0.8. An all-zero
            // vector stays zero as long as eps is positive.
            const double scale = 1.0 / std::sqrt(std::max(sum, static_cast<double>(p.m_Eps)));
            for (uint64_t channel = 0; channel < p.m_Channels; ++channel)
            {
                output[base + channel * p.m_Inner] = static_cast<float>(input[base + channel * p.m_Inner] * scale);
            }
        }
    }
}

// --- Normalization (local response) ---------------------------------------------------------------------------

struct NormalizationParams
{
    // Supplies the index for input and output alike, and the limits at which windows are clipped.
    ImageGeometry m_Geometry;
    /// Half the window: the window spans 2 * radius + 1 channels (across) or pixels per side (within).
    int m_Radius = 0;
    // Chooses which of the two sum functions Normalization calls for each element.
    bool m_AcrossChannels = true;
    // K, alpha and beta apply to the raw sum of squares; alpha is not divided by the window size.
    float m_K = 0.0f;
    float m_Alpha = 0.0f;
    float m_Beta = 0.0f;
};

/// Sum of squares over the channels within the radius of `channel`, clipped at the first and last channel.
double SquaresAcrossChannels(const NormalizationParams& p, const float* input, uint32_t batch, uint32_t channel,
                             uint32_t row, uint32_t column)
{
    const ImageGeometry& g = p.m_Geometry;
    // The subtraction is done in signed int, because channel 0 minus a radius would wrap around in
    // uint32_t. With 4 channels and radius 2, channel 0 covers 0 to 2 and channel 3 covers 1 to 3.
    const int first = std::max(0, static_cast<int>(channel) - p.m_Radius);
    const int last = std::min(static_cast<int>(g.m_Channels) - 1, static_cast<int>(channel) + p.m_Radius);
    double sum = 0;
    for (int k = first; k <= last; ++k)
    {
        const double value = input[g.Index(batch, static_cast<uint32_t>(k), row, column)];
        sum += value * value;
    }
    return sum;
}

/// Sum of squares over the pixels of the channel within the radius of (row, column), clipped at the borders.
double SquaresWithinChannel(const NormalizationParams& p, const float* input, uint32_t batch, uint32_t channel,
                            uint32_t row, uint32_t column)
{
    const ImageGeometry& g = p.m_Geometry;
    // The window is a square clipped separately on each side. In a 5x5 plane with radius 1, the
    // corner (0, 0) sums 4 pixels and (2, 2) sums 9. The clipped pixels add nothing, as if they
    // were zero.
    const int firstRow = std::max(0, static_cast<int>(row) - p.m_Radius);
    const int lastRow = std::min(static_cast<int>(g.m_Height) - 1, static_cast<int>(row) + p.m_Radius);
    const int firstColumn = std::max(0, static_cast<int>(column) - p.m_Radius);
    const int lastColumn = std::min(static_cast<int>(g.m_Width) - 1, static_cast<int>(column) + p.m_Radius);
    double sum = 0;
    for (int r = firstRow; r <= lastRow; ++r)
    {
        for (int c = firstColumn; c <= lastColumn; ++c)
        {
            const double value =
                input[g.Index(batch, channel, static_cast<uint32_t>(r), static_cast<uint32_t>(c))];
            sum += value * value;
        }
    }
    return sum;
}

/// out = x / (k + alpha * sum of squares over the window) ^ beta.
void Normalization(const NormalizationParams& p, const float* input, float* output)
{
    const ImageGeometry& g = p.m_Geometry;
    for (uint32_t batch = 0; batch < g.m_Batch; ++batch)
    {
        for (uint32_t channel = 0; channel < g.m_Channels; ++channel)
        {
            for (uint32_t row = 0; row < g.m_Height; ++row)
            {
                for (uint32_t column = 0; column < g.m_Width; ++column)
                {
                    // The sum is recomputed from the input for each element. Later windows read
                    // again positions whose results are already written, so input and output must
                    // not share a buffer when the radius is above 0.
                    const double sum = p.m_AcrossChannels
                                           ? SquaresAcrossChannels(p, input, batch, channel, row, column)
                                           : SquaresWithinChannel(p, input, batch, channel, row, column);
                    const uint64_t i = g.Index(batch, channel, row, column);
                    // With k 1, alpha 1, beta 0.5 and a window sum of 8, an input of 2 gives 2 /
                    // sqrt(9), about 0.667.
                    output[i] = static_cast<float>(input[i] / std::pow(p.m_K + p.m_Alpha * sum, p.m_Beta));
                }
            }
        }
    }
}

namespace
{


// Checks common to the three layers. The output must have the input's shape because the kernels
// write each result at the index they read from.
bool CheckNormalizationBase(const WorkloadInfo& info, std::string& reason, DataLayout layout, bool needs4d)
{
    if (!CheckReadableSlots(info, reason, 1, 1) || !CheckFloatComputed(info, reason) ||
        !CheckShape(info, reason, info.m_OutputInfos[0].GetShape(), info.m_InputInfos[0].GetShape(), "output"))
    {
        return false;
    }
    if (layout != DataLayout::NCHW && layout != DataLayout::NHWC)
    {
        return Refuse(info, reason, "data layout must be NCHW or NHWC");
    }
    const unsigned int rank = info.m_InputInfos[0].GetNumDimensions();
    // With needs4d the rank must be exactly 4. Otherwise NHWC takes ranks 1 to 4 and NCHW 2 to 4,
    // since its channels sit in dimension 1, which a rank of 1 does not have.
    if (needs4d ? rank != 4 : (rank < 1 || rank > 4 || (layout == DataLayout::NCHW && rank < 2)))
    {
        return Refuse(info, reason, "input of " + std::to_string(rank) + " dimensions is not supported");
    }
    return true;
}

bool IsInstanceNormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    // The slot check precedes the descriptor access and is repeated inside the base check.
    return CheckReadableSlots(info, reason, 1, 1) &&
           CheckNormalizationBase(info, reason, info.GetDescriptor<InstanceNormalizationDescriptor>().m_DataLayout,
                                  true);
}

IWorkloadPtr CreateInstanceNormalization(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<InstanceNormalizationDescriptor>();
    InstanceNormalizationParams p;
    p.m_Geometry = MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout);
    p.m_Gamma = desc.m_Gamma;
    p.m_Beta = desc.m_Beta;
    p.m_Eps = desc.m_Eps;
    // The parameters are captured by value, so the workload keeps no reference to the descriptor.
    return MakeFloatWorkload(info, [p](const float* input, float* output) { InstanceNormalization(p, input, output); });
}

bool IsL2NormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    // Ranks below 4 are let through, because the kernel needs only the split around the channel
    // axis.
    return CheckNormalizationBase(info, reason, info.GetDescriptor<L2NormalizationDescriptor>().m_DataLayout, false);
}

IWorkloadPtr CreateL2Normalization(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<L2NormalizationDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    // Channels are the last dimension for NHWC (of any rank) and dimension 1 for NCHW.
    const unsigned int channelDim = desc.m_DataLayout == DataLayout::NHWC ? shape.GetNumDimensions() - 1 : 1u;
    // For NHWC the channel axis is last, so the inner size is 1 and the channels of one vector are
    // adjacent.
    const AxisSplit split = SplitAtAxis(shape, channelDim);
    // The integer kernel receives the same split, so both paths agree on which elements form one
    // vector.
    if (IsIntegerL2Normalization(info))
    {
        return CreateIntegerL2Normalization(info, split);
    }
    L2NormalizationParams p;
    p.m_Outer = split.m_Outer;
    p.m_Channels = split.m_AxisSize;
    p.m_Inner = split.m_Inner;
    p.m_Eps = desc.m_Eps;
    return MakeFloatWorkload(info, [p](const float* input, float* output) { L2Normalization(p, input, output); });
}

bool IsNormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
    // Read only once the slot check has passed; the base check below needs its layout.
    const auto& d = info.GetDescriptor<NormalizationDescriptor>();
    if (!CheckNormalizationBase(info, reason, d.m_DataLayout, true))
    {
        return false;
    }
    if (d.m_MethodType != NormalizationAlgorithmMethod::LocalBrightness)
    {
        return Refuse(info, reason, "only the LocalBrightness method is supported");
    }
    if (d.m_ChannelType != NormalizationAlgorithmChannel::Across &&
        d.m_ChannelType != NormalizationAlgorithmChannel::Within)
    {
        return Refuse(info, reason, "unknown channel type");
    }
    // Size 1 is the smallest window: its radius is 0, so an element is normalized by its own
    // square alone.
    if (d.m_NormSize < 1)
    {
        return Refuse(info, reason, "normalization size must be at least 1");
    }
    return true;
}

IWorkloadPtr CreateNormalization(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<NormalizationDescriptor>();
    NormalizationParams p;
    p.m_Geometry = MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout);
    // Integer division makes an even size act like the next odd one: sizes 4 and 5 both give
    // radius 2 and a window of 5.
    p.m_Radius = static_cast<int>(desc.m_NormSize / 2);
    // False can only mean Within here, because the support check refuses other channel types.
    p.m_AcrossChannels = desc.m_ChannelType == NormalizationAlgorithmChannel::Across;
    p.m_K = desc.m_K;
    p.m_Alpha = desc.m_Alpha;
    p.m_Beta = desc.m_Beta;
    return MakeFloatWorkload(info, [p](const float* input, float* output) { Normalization(p, input, output); });
}

} // namespace

// Each registration pairs a support check with its create function, which relies on that check
// having accepted the layer.
NORVI_REGISTER_KERNEL("CpuRef", InstanceNormalization, IsInstanceNormalizationSupported, CreateInstanceNormalization);
NORVI_REGISTER_KERNEL("CpuRef", L2Normalization, IsL2NormalizationSupported, CreateL2Normalization);
NORVI_REGISTER_KERNEL("CpuRef", Normalization, IsNormalizationSupported, CreateNormalization);

} // namespace reference
} // namespace norvi
