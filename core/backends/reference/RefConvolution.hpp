//
// Convolution2d and DepthwiseConvolution2d over NHWC or NCHW data: the window walk and the weight orders, shared
// by the float kernels and the integer ones (same loops, an int64 accumulator over zero-point-free values).
//
#pragma once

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

/// Walks every output element of a 2-D window kind: the sum starts at the bias and tap(sum, n, channel, iy, ix,
/// ky, kx) adds each of the window's taps that fall inside the input (padding contributes nothing).
template <typename Acc, typename Tap>
void SlidingWindow(const Convolution2dParams& p, const Acc* bias, Acc* output, Tap tap)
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
                    Acc sum = bias ? bias[c] : Acc(0);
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

/// weights: [outChannels][kernelHeight][kernelWidth][inChannels]; bias: outChannels values or null.
template <typename T, typename Acc>
void Convolution2d(const Convolution2dParams& p, const T* input, const T* weights, const Acc* bias, Acc* output)
{
    const ImageGeometry& in = p.m_Input;
    const uint32_t inChannels = in.m_Channels;
    SlidingWindow(p, bias, output, [&](Acc& sum, uint32_t n, uint32_t o, uint64_t iy, uint64_t ix, uint32_t ky,
                                       uint32_t kx) {
        const T* x = input + n * in.m_BatchStride + iy * in.m_HeightStride + ix * in.m_WidthStride;
        const T* wk =
            weights + ((static_cast<uint64_t>(o) * p.m_KernelHeight + ky) * p.m_KernelWidth + kx) * inChannels;
        for (uint32_t i = 0; i < inChannels; ++i)
        {
            sum += static_cast<Acc>(x[i * in.m_ChannelStride]) * static_cast<Acc>(wk[i]);
        }
    });
}

/// weights: [kernelHeight][kernelWidth][outChannels]; bias: outChannels values or null.
template <typename T, typename Acc>
void DepthwiseConvolution2d(const Convolution2dParams& p, const T* input, const T* weights, const Acc* bias,
                            Acc* output)
{
    const ImageGeometry& in = p.m_Input;
    const uint32_t channels = p.m_Output.m_Channels;
    SlidingWindow(p, bias, output, [&](Acc& sum, uint32_t n, uint32_t c, uint64_t iy, uint64_t ix, uint32_t ky,
                                       uint32_t kx) {
        const uint32_t ic = c / p.m_DepthMultiplier;
        sum += static_cast<Acc>(input[n * in.m_BatchStride + iy * in.m_HeightStride + ix * in.m_WidthStride +
                                      ic * in.m_ChannelStride]) *
               static_cast<Acc>(weights[(static_cast<uint64_t>(ky) * p.m_KernelWidth + kx) * channels + c]);
    });
}

template <typename Descriptor>
Convolution2dParams MakeConvolutionParams(const Descriptor& desc, const WorkloadInfo& info, uint32_t kh, uint32_t kw)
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

/// Convolution weights in the canonical order [O][H][W][I]; NCHW weights come as [O][I][H][W].
template <typename T>
std::vector<T> CanonicalConvolutionWeights(std::vector<T> decoded, const TensorShape& w, bool nhwc)
{
    if (nhwc)
    {
        return decoded;
    }
    const uint32_t o = w[0];
    const uint32_t ic = w[1];
    const uint32_t kh = w[2];
    const uint32_t kw = w[3];
    std::vector<T> weights(decoded.size());
    for (uint32_t oc = 0; oc < o; ++oc)
    {
        for (uint32_t y = 0; y < kh; ++y)
        {
            for (uint32_t x = 0; x < kw; ++x)
            {
                for (uint32_t i = 0; i < ic; ++i)
                {
                    weights[((static_cast<uint64_t>(oc) * kh + y) * kw + x) * ic + i] =
                        decoded[((static_cast<uint64_t>(oc) * ic + i) * kh + y) * kw + x];
                }
            }
        }
    }
    return weights;
}

} // namespace reference
} // namespace norvi
