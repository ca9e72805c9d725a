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
namespace
{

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
    if (needs4d ? rank != 4 : (rank < 1 || rank > 4 || (layout == DataLayout::NCHW && rank < 2)))
    {
        return Refuse(info, reason, "input of " + std::to_string(rank) + " dimensions is not supported");
    }
    return true;
}

// --- InstanceNormalization ------------------------------------------------------------------------------------

bool IsInstanceNormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    return CheckReadableSlots(info, reason, 1, 1) &&
           CheckNormalizationBase(info, reason, info.GetDescriptor<InstanceNormalizationDescriptor>().m_DataLayout,
                                  true);
}

IWorkloadPtr CreateInstanceNormalization(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<InstanceNormalizationDescriptor>();
    const ImageGeometry l = MakeImageGeometry(info.m_InputInfos[0].GetShape(), d.m_DataLayout);
    return MakeFloatWorkload(info, [=](const float* x, float* y) {
        const double count = static_cast<double>(l.m_Height) * l.m_Width;
        for (unsigned int n = 0; n < l.m_Batch; ++n)
        {
            for (unsigned int c = 0; c < l.m_Channels; ++c)
            {
                double sum = 0;
                for (unsigned int h = 0; h < l.m_Height; ++h)
                {
                    for (unsigned int w = 0; w < l.m_Width; ++w)
                    {
                        sum += x[l.Index(n, c, h, w)];
                    }
                }
                const double mean = count > 0 ? sum / count : 0.0;
                double squares = 0;
                for (unsigned int h = 0; h < l.m_Height; ++h)
                {
                    for (unsigned int w = 0; w < l.m_Width; ++w)
                    {
                        const double diff = x[l.Index(n, c, h, w)] - mean;
                        squares += diff * diff;
                    }
                }
                const double variance = count > 0 ? squares / count : 0.0;
                const double scale = d.m_Gamma / std::sqrt(variance + d.m_Eps);
                for (unsigned int h = 0; h < l.m_Height; ++h)
                {
                    for (unsigned int w = 0; w < l.m_Width; ++w)
                    {
                        const uint64_t i = l.Index(n, c, h, w);
                        y[i] = static_cast<float>((x[i] - mean) * scale + d.m_Beta);
                    }
                }
            }
        }
    });
}

// --- L2Normalization ------------------------------------------------------------------------------------------

bool IsL2NormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    return CheckNormalizationBase(info, reason, info.GetDescriptor<L2NormalizationDescriptor>().m_DataLayout, false);
}

IWorkloadPtr CreateL2Normalization(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<L2NormalizationDescriptor>();
    const TensorShape shape = info.m_InputInfos[0].GetShape();
    // Channels are the last dimension for NHWC (of any rank) and dimension 1 for NCHW.
    const unsigned int channelDim = d.m_DataLayout == DataLayout::NHWC ? shape.GetNumDimensions() - 1 : 1u;
    const AxisSplit split = SplitAtAxis(shape, channelDim);
    const uint64_t outer = split.m_Outer;
    const uint64_t inner = split.m_Inner;
    const uint64_t channels = split.m_AxisSize;
    const float eps = d.m_Eps;
    if (IsIntegerL2Normalization(info))
    {
        return CreateIntegerL2Normalization(info, split);
    }
    return MakeFloatWorkload(info, [=](const float* x, float* y) {
        for (uint64_t o = 0; o < outer; ++o)
        {
            for (uint64_t i = 0; i < inner; ++i)
            {
                const uint64_t base = o * channels * inner + i;
                double sum = 0;
                for (uint64_t c = 0; c < channels; ++c)
                {
                    const double v = x[base + c * inner];
                    sum += v * v;
                }
                const double scale = 1.0 / std::sqrt(std::max(sum, static_cast<double>(eps)));
                for (uint64_t c = 0; c < channels; ++c)
                {
                    y[base + c * inner] = static_cast<float>(x[base + c * inner] * scale);
                }
            }
        }
    });
}

// --- Normalization (local response) ---------------------------------------------------------------------------

bool IsNormalizationSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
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
    if (d.m_NormSize < 1)
    {
        return Refuse(info, reason, "normalization size must be at least 1");
    }
    return true;
}

IWorkloadPtr CreateNormalization(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<NormalizationDescriptor>();
    const ImageGeometry l = MakeImageGeometry(info.m_InputInfos[0].GetShape(), d.m_DataLayout);
    const int radius = static_cast<int>(d.m_NormSize / 2);
    const bool across = d.m_ChannelType == NormalizationAlgorithmChannel::Across;
    return MakeFloatWorkload(info, [=](const float* x, float* y) {
        for (unsigned int n = 0; n < l.m_Batch; ++n)
        {
            for (unsigned int c = 0; c < l.m_Channels; ++c)
            {
                for (unsigned int h = 0; h < l.m_Height; ++h)
                {
                    for (unsigned int w = 0; w < l.m_Width; ++w)
                    {
                        // Squares over the window around (c) or around (h, w), clipped at the borders.
                        double sum = 0;
                        if (across)
                        {
                            const int lo = std::max(0, static_cast<int>(c) - radius);
                            const int hi = std::min(static_cast<int>(l.m_Channels) - 1, static_cast<int>(c) + radius);
                            for (int k = lo; k <= hi; ++k)
                            {
                                const double v = x[l.Index(n, static_cast<unsigned int>(k), h, w)];
                                sum += v * v;
                            }
                        }
                        else
                        {
                            for (int dh = -radius; dh <= radius; ++dh)
                            {
                                for (int dw = -radius; dw <= radius; ++dw)
                                {
                                    const int hh = static_cast<int>(h) + dh;
                                    const int ww = static_cast<int>(w) + dw;
                                    if (hh < 0 || ww < 0 || hh >= static_cast<int>(l.m_Height) ||
                                        ww >= static_cast<int>(l.m_Width))
                                    {
                                        continue;
                                    }
                                    const double v =
                                        x[l.Index(n, c, static_cast<unsigned int>(hh), static_cast<unsigned int>(ww))];
                                    sum += v * v;
                                }
                            }
                        }
                        const uint64_t i = l.Index(n, c, h, w);
                        y[i] = static_cast<float>(x[i] / std::pow(d.m_K + d.m_Alpha * sum, d.m_Beta));
                    }
                }
            }
        }
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", InstanceNormalization, IsInstanceNormalizationSupported, CreateInstanceNormalization);
NORVI_REGISTER_KERNEL("CpuRef", L2Normalization, IsL2NormalizationSupported, CreateL2Normalization);
NORVI_REGISTER_KERNEL("CpuRef", Normalization, IsNormalizationSupported, CreateNormalization);

} // namespace reference
} // namespace norvi
