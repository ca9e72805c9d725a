//
// CpuRef TransposeConvolution2d: every input element scatters its kernel window, scaled by the element, into
// the output. Weights are [O, H, W, I] for NHWC and [O, I, H, W] for NCHW; constants are the weights and,
// when present, the bias. The output shape is the planned one (explicit or inferred).
//
#include "RefWorkloadUtils.hpp"

#include <algorithm>

namespace norvi
{
namespace reference
{
namespace
{

bool IsTransposeConvolution2dSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
    const auto& d = info.GetDescriptor<TransposeConvolution2dDescriptor>();
    if (d.m_DataLayout != DataLayout::NCHW && d.m_DataLayout != DataLayout::NHWC)
    {
        return Refuse(info, reason, "data layout must be NCHW or NHWC");
    }
    if (d.m_StrideX < 1 || d.m_StrideY < 1)
    {
        return Refuse(info, reason, "strides must be at least 1, are " + std::to_string(d.m_StrideX) + " and " +
                                        std::to_string(d.m_StrideY));
    }
    if (info.m_Constants.empty() || !IsPresent(info.m_Constants[0]))
    {
        return Refuse(info, reason, "has no weights");
    }
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    const TensorInfo& weights = info.m_Constants[0].GetInfo();
    if (!CheckFloatComputed(info, reason))
    {
        return false;
    }
    if (!IsFloatComputed(weights.GetDataType()))
    {
        return Refuse(info, reason, "weights of type " + TypeText(weights.GetDataType()) + " are not supported");
    }
    if (in.GetNumDimensions() != 4 || out.GetNumDimensions() != 4 || weights.GetNumDimensions() != 4)
    {
        return Refuse(info, reason, "input, weights and output must have 4 dimensions");
    }
    const ImageGeometry i = MakeImageGeometry(in.GetShape(), d.m_DataLayout);
    const ImageGeometry o = MakeImageGeometry(out.GetShape(), d.m_DataLayout);
    const ImageGeometry w = MakeImageGeometry(weights.GetShape(), d.m_DataLayout); // N = output channels, C = input channels
    if (w.m_Channels != i.m_Channels || w.m_Batch != o.m_Channels || i.m_Batch != o.m_Batch)
    {
        return Refuse(info, reason, "weights " + ShapeText(weights.GetShape()) + " do not match input " +
                                        ShapeText(in.GetShape()) + " and output " + ShapeText(out.GetShape()));
    }
    if (!d.m_OutputShapeEnabled)
    {
        const int64_t expectH = (static_cast<int64_t>(i.m_Height) - 1) * d.m_StrideY + w.m_Height - d.m_PadTop - d.m_PadBottom;
        const int64_t expectW = (static_cast<int64_t>(i.m_Width) - 1) * d.m_StrideX + w.m_Width - d.m_PadLeft - d.m_PadRight;
        if (expectH != o.m_Height || expectW != o.m_Width)
        {
            return Refuse(info, reason, "output " + ShapeText(out.GetShape()) +
                                            " does not match the strides, pads and kernel");
        }
    }
    if (info.m_Constants.size() > 1 && IsPresent(info.m_Constants[1]) &&
        NumElements(info.m_Constants[1].GetInfo()) != o.m_Channels)
    {
        return Refuse(info, reason, "bias must hold one value per output channel (" + std::to_string(o.m_Channels) + ")");
    }
    return true;
}

IWorkloadPtr CreateTransposeConvolution2d(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<TransposeConvolution2dDescriptor>();
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const ConstTensor& weightsTensor = info.m_Constants[0];
    const ImageGeometry i = MakeImageGeometry(inInfo.GetShape(), d.m_DataLayout);
    const ImageGeometry o = MakeImageGeometry(outInfo.GetShape(), d.m_DataLayout);
    const ImageGeometry w = MakeImageGeometry(weightsTensor.GetShape(), d.m_DataLayout);
    const std::vector<float> weights = DecodeConstant(weightsTensor);
    std::vector<float> bias(o.m_Channels, 0.0f);
    if (info.m_Constants.size() > 1 && IsPresent(info.m_Constants[1]))
    {
        BiasDecoder(info.m_Constants[1].GetInfo(), inInfo, weightsTensor.GetInfo(), bias.size())
            .Decode(info.m_Constants[1].GetMemoryArea(), bias.data());
    }
    return MakeFloatWorkload(info, [=](const float* x, float* y) {
        std::fill(y, y + NumElements(outInfo), 0.0f);
        for (unsigned int n = 0; n < i.m_Batch; ++n)
        {
            for (unsigned int ih = 0; ih < i.m_Height; ++ih)
            {
                for (unsigned int iw = 0; iw < i.m_Width; ++iw)
                {
                    for (unsigned int kh = 0; kh < w.m_Height; ++kh)
                    {
                        const int64_t oh = static_cast<int64_t>(ih) * d.m_StrideY + kh - d.m_PadTop;
                        if (oh < 0 || oh >= o.m_Height)
                        {
                            continue;
                        }
                        for (unsigned int kw = 0; kw < w.m_Width; ++kw)
                        {
                            const int64_t ow = static_cast<int64_t>(iw) * d.m_StrideX + kw - d.m_PadLeft;
                            if (ow < 0 || ow >= o.m_Width)
                            {
                                continue;
                            }
                            for (unsigned int oc = 0; oc < o.m_Channels; ++oc)
                            {
                                float sum = 0.0f;
                                for (unsigned int ic = 0; ic < i.m_Channels; ++ic)
                                {
                                    sum += x[i.Index(n, ic, ih, iw)] * weights[w.Index(oc, ic, kh, kw)];
                                }
                                y[o.Index(n, oc, static_cast<unsigned int>(oh), static_cast<unsigned int>(ow))] += sum;
                            }
                        }
                    }
                }
            }
        }
        for (unsigned int n = 0; n < o.m_Batch; ++n)
        {
            for (unsigned int oc = 0; oc < o.m_Channels; ++oc)
            {
                for (unsigned int oh = 0; oh < o.m_Height; ++oh)
                {
                    for (unsigned int ow = 0; ow < o.m_Width; ++ow)
                    {
                        y[o.Index(n, oc, oh, ow)] += bias[oc];
                    }
                }
            }
        }
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", TransposeConvolution2d, IsTransposeConvolution2dSupported,
                      CreateTransposeConvolution2d);

} // namespace reference
} // namespace norvi
