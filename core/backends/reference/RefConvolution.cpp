//
// Convolution2d and DepthwiseConvolution2d over NHWC or NCHW data, computed in float.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{

struct Convolution2dParams
{
    ImageGeometry m_Input;
    ImageGeometry m_Output;
    uint32_t m_KernelHeight = 0;
    uint32_t m_KernelWidth = 0;
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    uint32_t m_DilationX = 1;
    uint32_t m_DilationY = 1;
    uint32_t m_PadLeft = 0;
    uint32_t m_PadTop = 0;
    /// Depthwise only: output channel c reads input channel c / m_DepthMultiplier.
    uint32_t m_DepthMultiplier = 1;
};

namespace
{

/// Walks every output element of a 2-D window kind: the sum starts at the bias and tap(sum, n, channel, iy, ix,
/// ky, kx) adds each of the window's taps that fall inside the input (padding contributes nothing).
template <typename Tap>
void SlidingWindow(const Convolution2dParams& p, const float* bias, float* output, Tap tap)
{
    const ImageGeometry& in = p.m_Input;
    const ImageGeometry& out = p.m_Output;
    for (uint32_t n = 0; n < out.m_Batch; ++n)
    {
        for (uint32_t oy = 0; oy < out.m_Height; ++oy)
        {
            for (uint32_t ox = 0; ox < out.m_Width; ++ox)
            {
                const int64_t iy0 = static_cast<int64_t>(oy) * p.m_StrideY - p.m_PadTop;
                const int64_t ix0 = static_cast<int64_t>(ox) * p.m_StrideX - p.m_PadLeft;
                for (uint32_t c = 0; c < out.m_Channels; ++c)
                {
                    float sum = bias ? bias[c] : 0.0f;
                    for (uint32_t ky = 0; ky < p.m_KernelHeight; ++ky)
                    {
                        const int64_t iy = iy0 + static_cast<int64_t>(ky) * p.m_DilationY;
                        if (iy < 0 || iy >= in.m_Height)
                        {
                            continue;
                        }
                        for (uint32_t kx = 0; kx < p.m_KernelWidth; ++kx)
                        {
                            const int64_t ix = ix0 + static_cast<int64_t>(kx) * p.m_DilationX;
                            if (ix < 0 || ix >= in.m_Width)
                            {
                                continue;
                            }
                            tap(sum, n, c, static_cast<uint64_t>(iy), static_cast<uint64_t>(ix), ky, kx);
                        }
                    }
                    output[n * out.m_BatchStride + oy * out.m_HeightStride + ox * out.m_WidthStride +
                           c * out.m_ChannelStride] = sum;
                }
            }
        }
    }
}

} // namespace

/// weights: [outChannels][kernelHeight][kernelWidth][inChannels]; bias: outChannels values or null.
void Convolution2d(const Convolution2dParams& p, const float* input, const float* weights, const float* bias,
                   float* output)
{
    const ImageGeometry& in = p.m_Input;
    const uint32_t inChannels = in.m_Channels;
    SlidingWindow(p, bias, output, [&](float& sum, uint32_t n, uint32_t o, uint64_t iy, uint64_t ix, uint32_t ky,
                                       uint32_t kx) {
        const float* x = input + n * in.m_BatchStride + iy * in.m_HeightStride + ix * in.m_WidthStride;
        const float* wk =
            weights + ((static_cast<uint64_t>(o) * p.m_KernelHeight + ky) * p.m_KernelWidth + kx) * inChannels;
        for (uint32_t i = 0; i < inChannels; ++i)
        {
            sum += x[i * in.m_ChannelStride] * wk[i];
        }
    });
}

/// weights: [kernelHeight][kernelWidth][outChannels]; bias: outChannels values or null.
void DepthwiseConvolution2d(const Convolution2dParams& p, const float* input, const float* weights,
                            const float* bias, float* output)
{
    const ImageGeometry& in = p.m_Input;
    const uint32_t channels = p.m_Output.m_Channels;
    SlidingWindow(p, bias, output, [&](float& sum, uint32_t n, uint32_t c, uint64_t iy, uint64_t ix, uint32_t ky,
                                       uint32_t kx) {
        const uint32_t ic = c / p.m_DepthMultiplier;
        sum += input[n * in.m_BatchStride + iy * in.m_HeightStride + ix * in.m_WidthStride +
                     ic * in.m_ChannelStride] *
               weights[(static_cast<uint64_t>(ky) * p.m_KernelWidth + kx) * channels + c];
    });
}

namespace
{

template <typename Descriptor>
bool CheckWindow(const WorkloadInfo& info, std::string& reason, const Descriptor& desc, const ImageGeometry& in,
                 const ImageGeometry& out, uint32_t kernelHeight, uint32_t kernelWidth)
{
    if (desc.m_StrideX == 0 || desc.m_StrideY == 0 || desc.m_DilationX == 0 || desc.m_DilationY == 0)
    {
        return Refuse(info, reason, "strides and dilations must be at least 1");
    }
    return CheckWindowOutput(info, reason, desc, in, out, kernelHeight, kernelWidth, desc.m_DilationY,
                             desc.m_DilationX, false,
                             "a kernel of " + std::to_string(kernelHeight) + "x" + std::to_string(kernelWidth) +
                                 " does not fit the padded input " + std::to_string(in.m_Height) + "x" +
                                 std::to_string(in.m_Width));
}

template <typename Descriptor>
bool CheckConvolutionCommon(const WorkloadInfo& info, std::string& reason, ImageGeometry& in, ImageGeometry& out)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckTypes(info, reason, &IsFloatComputed, "float or quantized types") ||
        !CheckConstants(info, reason, desc.m_BiasEnabled ? 2 : 1))
    {
        return false;
    }
    if (!MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, in) ||
        !MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, out))
    {
        return Refuse(info, reason, "input and output must be 4-D NHWC or NCHW");
    }
    const TensorInfo& weights = info.m_Constants[0].GetInfo();
    if (weights.GetNumDimensions() != 4 || !IsFloatComputed(weights.GetDataType()))
    {
        return Refuse(info, reason, std::string("weights must be 4-D of a float or quantized type, not ") +
                                        GetDataTypeName(weights.GetDataType()) + " " + ShapeText(weights.GetShape()));
    }
    if (desc.m_BiasEnabled)
    {
        const TensorInfo& bias = info.m_Constants[1].GetInfo();
        if (!IsFloatComputed(bias.GetDataType()) && bias.GetDataType() != DataType::Signed32)
        {
            return Refuse(info, reason, std::string("bias of type ") + GetDataTypeName(bias.GetDataType()));
        }
        if (!CheckElementCount(info, reason, bias, out.m_Channels, "bias"))
        {
            return false;
        }
    }
    return true;
}

/// Kernel height and width from the weights; false when the weights do not match the channels.
bool Convolution2dKernel(const Convolution2dDescriptor& desc, const TensorShape& w, const ImageGeometry& in,
                         const ImageGeometry& out, uint32_t& kh, uint32_t& kw)
{
    const bool nhwc = desc.m_DataLayout == DataLayout::NHWC;
    kh = nhwc ? w[1] : w[2];
    kw = nhwc ? w[2] : w[3];
    return w[0] == out.m_Channels && (nhwc ? w[3] : w[1]) == in.m_Channels;
}

bool DepthwiseKernel(const DepthwiseConvolution2dDescriptor&, const TensorShape& w, const ImageGeometry& in,
                     const ImageGeometry& out, uint32_t& kh, uint32_t& kw)
{
    kh = w[1];
    kw = w[2];
    // [1, H, W, I * M]: the network rearranges weights given as [M, H, W, I] when the layer is added.
    return w[0] == 1 && in.m_Channels != 0 && w[3] == out.m_Channels && out.m_Channels % in.m_Channels == 0;
}

template <typename Descriptor, bool (*Kernel)(const Descriptor&, const TensorShape&, const ImageGeometry&,
                                              const ImageGeometry&, uint32_t&, uint32_t&)>
bool IsConvolutionSupported(const WorkloadInfo& info, std::string& reason)
{
    ImageGeometry in;
    ImageGeometry out;
    if (!CheckConvolutionCommon<Descriptor>(info, reason, in, out))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<Descriptor>();
    const TensorShape& w = info.m_Constants[0].GetShape();
    uint32_t kh = 0;
    uint32_t kw = 0;
    if (!Kernel(desc, w, in, out, kh, kw))
    {
        return Refuse(info, reason, "weights " + ShapeText(w) + " do not match " + std::to_string(in.m_Channels) +
                                        " input and " + std::to_string(out.m_Channels) + " output channels");
    }
    return CheckWindow(info, reason, desc, in, out, kh, kw);
}

template <typename Descriptor>
Convolution2dParams MakeParams(const Descriptor& desc, const WorkloadInfo& info, uint32_t kh, uint32_t kw)
{
    Convolution2dParams p;
    MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, p.m_Input);
    MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, p.m_Output);
    p.m_KernelHeight = kh;
    p.m_KernelWidth = kw;
    p.m_StrideX = desc.m_StrideX;
    p.m_StrideY = desc.m_StrideY;
    p.m_DilationX = desc.m_DilationX;
    p.m_DilationY = desc.m_DilationY;
    p.m_PadLeft = desc.m_PadLeft;
    p.m_PadTop = desc.m_PadTop;
    return p;
}

std::vector<float> DecodeBiasConstant(const WorkloadInfo& info, bool enabled, uint64_t count)
{
    std::vector<float> bias;
    if (enabled)
    {
        bias.resize(count);
        BiasDecoder(info.m_Constants[1].GetInfo(), info.m_InputInfos[0], info.m_Constants[0].GetInfo(), count)
            .Decode(info.m_Constants[1].GetMemoryArea(), bias.data());
    }
    return bias;
}

IWorkloadPtr MakeConvolutionWorkload(const WorkloadInfo& info, Convolution2dParams params, std::vector<float> weights,
                                     std::vector<float> bias, bool depthwise)
{
    return MakeWorkload([params, weights = std::move(weights), bias = std::move(bias), depthwise,
                               in = FloatInputOf(info, 0), out = FloatOutput(info.m_OutputInfos[0])](
                                  const std::vector<const void*>& inputs, const std::vector<void*>& outputs) mutable {
        const float* b = bias.empty() ? nullptr : bias.data();
        if (depthwise)
        {
            DepthwiseConvolution2d(params, in.Get(inputs[0]), weights.data(), b, out.Get(outputs[0]));
        }
        else
        {
            Convolution2d(params, in.Get(inputs[0]), weights.data(), b, out.Get(outputs[0]));
        }
        out.Finish(outputs[0]);
    });
}

IWorkloadPtr CreateConvolution2d(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<Convolution2dDescriptor>();
    const TensorShape& w = info.m_Constants[0].GetShape();
    const bool nhwc = desc.m_DataLayout == DataLayout::NHWC;
    const uint32_t o = w[0];
    const uint32_t kh = nhwc ? w[1] : w[2];
    const uint32_t kw = nhwc ? w[2] : w[3];
    const uint32_t ic = nhwc ? w[3] : w[1];
    std::vector<float> decoded = DecodeConstant(info.m_Constants[0]);
    std::vector<float> weights(decoded.size());
    // Canonical order [O][H][W][I]; NCHW weights come as [O][I][H][W].
    for (uint32_t oc = 0; oc < o; ++oc)
    {
        for (uint32_t y = 0; y < kh; ++y)
        {
            for (uint32_t x = 0; x < kw; ++x)
            {
                for (uint32_t i = 0; i < ic; ++i)
                {
                    const uint64_t dst = ((static_cast<uint64_t>(oc) * kh + y) * kw + x) * ic + i;
                    const uint64_t src = nhwc ? dst : ((static_cast<uint64_t>(oc) * ic + i) * kh + y) * kw + x;
                    weights[dst] = decoded[src];
                }
            }
        }
    }
    return MakeConvolutionWorkload(info, MakeParams(desc, info, kh, kw), std::move(weights),
                                   DecodeBiasConstant(info, desc.m_BiasEnabled, o), false);
}

IWorkloadPtr CreateDepthwiseConvolution2d(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<DepthwiseConvolution2dDescriptor>();
    const TensorShape& w = info.m_Constants[0].GetShape();
    const uint32_t kh = w[1];
    const uint32_t kw = w[2];
    Convolution2dParams params = MakeParams(desc, info, kh, kw);
    const uint32_t channels = params.m_Output.m_Channels;
    params.m_DepthMultiplier = channels / params.m_Input.m_Channels;
    return MakeConvolutionWorkload(info, params, DecodeConstant(info.m_Constants[0]),
                                   DecodeBiasConstant(info, desc.m_BiasEnabled, channels), true);
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Convolution2d, (IsConvolutionSupported<Convolution2dDescriptor, Convolution2dKernel>),
                      CreateConvolution2d);
NORVI_REGISTER_KERNEL("CpuRef", DepthwiseConvolution2d,
                      (IsConvolutionSupported<DepthwiseConvolution2dDescriptor, DepthwiseKernel>),
                      CreateDepthwiseConvolution2d);

} // namespace reference
} // namespace norvi
