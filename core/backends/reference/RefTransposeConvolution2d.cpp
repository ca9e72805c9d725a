//
// CpuRef TransposeConvolution2d: every input element scatters its kernel window, scaled by the element, into
// the output. Weights are [O, H, W, I] for NHWC and [O, I, H, W] for NCHW; constants are the weights and,
// when present, the bias. The output shape is the planned one (explicit or inferred).
//
#include "RefKernelCommon.hpp"

#include <norvi/utils/DataLayoutIndexed.hpp>

namespace norvi
{
namespace ref
{
namespace
{

struct Dims2d
{
    unsigned int m_N = 0, m_C = 0, m_H = 0, m_W = 0;
    uint64_t m_SN = 0, m_SC = 0, m_SH = 0, m_SW = 0;
    uint64_t At(unsigned int n, unsigned int c, unsigned int h, unsigned int w) const
    {
        return n * m_SN + c * m_SC + h * m_SH + w * m_SW;
    }
};

Dims2d MakeDims(const TensorShape& shape, DataLayout layout)
{
    const norviUtils::DataLayoutIndexed idx(layout);
    std::array<uint64_t, 4> strides{};
    uint64_t stride = 1;
    for (int d = 3; d >= 0; --d)
    {
        strides[d] = stride;
        stride *= shape[static_cast<unsigned int>(d)];
    }
    return Dims2d{shape[0], shape[idx.GetChannelsIndex()], shape[idx.GetHeightIndex()], shape[idx.GetWidthIndex()],
                  strides[0], strides[idx.GetChannelsIndex()], strides[idx.GetHeightIndex()],
                  strides[idx.GetWidthIndex()]};
}

bool IsTransposeConvolution2dSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1))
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
    const Dims2d i = MakeDims(in.GetShape(), d.m_DataLayout);
    const Dims2d o = MakeDims(out.GetShape(), d.m_DataLayout);
    const Dims2d w = MakeDims(weights.GetShape(), d.m_DataLayout); // N = output channels, C = input channels
    if (w.m_C != i.m_C || w.m_N != o.m_C || i.m_N != o.m_N)
    {
        return Refuse(info, reason, "weights " + ShapeText(weights.GetShape()) + " do not match input " +
                                        ShapeText(in.GetShape()) + " and output " + ShapeText(out.GetShape()));
    }
    if (!d.m_OutputShapeEnabled)
    {
        const int64_t expectH = (static_cast<int64_t>(i.m_H) - 1) * d.m_StrideY + w.m_H - d.m_PadTop - d.m_PadBottom;
        const int64_t expectW = (static_cast<int64_t>(i.m_W) - 1) * d.m_StrideX + w.m_W - d.m_PadLeft - d.m_PadRight;
        if (expectH != o.m_H || expectW != o.m_W)
        {
            return Refuse(info, reason, "output " + ShapeText(out.GetShape()) +
                                            " does not match the strides, pads and kernel");
        }
    }
    if (info.m_Constants.size() > 1 && IsPresent(info.m_Constants[1]) &&
        NumElements(info.m_Constants[1].GetInfo()) != o.m_C)
    {
        return Refuse(info, reason, "bias must hold one value per output channel (" + std::to_string(o.m_C) + ")");
    }
    return true;
}

IWorkloadPtr CreateTransposeConvolution2d(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<TransposeConvolution2dDescriptor>();
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const ConstTensor& weightsTensor = info.m_Constants[0];
    const Dims2d i = MakeDims(inInfo.GetShape(), d.m_DataLayout);
    const Dims2d o = MakeDims(outInfo.GetShape(), d.m_DataLayout);
    const Dims2d w = MakeDims(weightsTensor.GetShape(), d.m_DataLayout);
    const std::vector<float> weights = DecodeConstant(weightsTensor);
    std::vector<float> bias(o.m_C, 0.0f);
    if (info.m_Constants.size() > 1 && IsPresent(info.m_Constants[1]))
    {
        DecodeBias(info.m_Constants[1].GetInfo(), info.m_Constants[1].GetMemoryArea(), inInfo, weightsTensor.GetInfo(),
                   bias.data(), bias.size());
    }
    std::vector<float> scratchIn;
    std::vector<float> scratchOut;
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        const float* x = FloatInput(inInfo, in[0], scratchIn);
        float* y = FloatOutput(outInfo, out[0], scratchOut);
        std::fill(y, y + NumElements(outInfo), 0.0f);
        for (unsigned int n = 0; n < i.m_N; ++n)
        {
            for (unsigned int ih = 0; ih < i.m_H; ++ih)
            {
                for (unsigned int iw = 0; iw < i.m_W; ++iw)
                {
                    for (unsigned int kh = 0; kh < w.m_H; ++kh)
                    {
                        const int64_t oh = static_cast<int64_t>(ih) * d.m_StrideY + kh - d.m_PadTop;
                        if (oh < 0 || oh >= o.m_H)
                        {
                            continue;
                        }
                        for (unsigned int kw = 0; kw < w.m_W; ++kw)
                        {
                            const int64_t ow = static_cast<int64_t>(iw) * d.m_StrideX + kw - d.m_PadLeft;
                            if (ow < 0 || ow >= o.m_W)
                            {
                                continue;
                            }
                            for (unsigned int oc = 0; oc < o.m_C; ++oc)
                            {
                                float sum = 0.0f;
                                for (unsigned int ic = 0; ic < i.m_C; ++ic)
                                {
                                    sum += x[i.At(n, ic, ih, iw)] * weights[w.At(oc, ic, kh, kw)];
                                }
                                y[o.At(n, oc, static_cast<unsigned int>(oh), static_cast<unsigned int>(ow))] += sum;
                            }
                        }
                    }
                }
            }
        }
        for (unsigned int n = 0; n < o.m_N; ++n)
        {
            for (unsigned int oc = 0; oc < o.m_C; ++oc)
            {
                for (unsigned int oh = 0; oh < o.m_H; ++oh)
                {
                    for (unsigned int ow = 0; ow < o.m_W; ++ow)
                    {
                        y[o.At(n, oc, oh, ow)] += bias[oc];
                    }
                }
            }
        }
        FinishFloatOutput(outInfo, out[0], scratchOut);
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", TransposeConvolution2d, IsTransposeConvolution2dSupported,
                      CreateTransposeConvolution2d);

} // namespace ref
} // namespace norvi
