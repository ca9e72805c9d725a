//
// Pooling2d over NHWC or NCHW data: the parameters and the window walk shared by the float kernel and the
// integer average.
//
#pragma once

#include "RefWorkloadUtils.hpp"

#include <algorithm>

namespace norvi
{
namespace reference
{

struct Pooling2dParams
{
    ImageGeometry m_Input;
    ImageGeometry m_Output;
    PoolingAlgorithm m_Algorithm = PoolingAlgorithm::Max;
    PaddingMethod m_PaddingMethod = PaddingMethod::Exclude;
    uint32_t m_PoolHeight = 0;
    uint32_t m_PoolWidth = 0;
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
};

/// One output element's window: the input rows [m_YStart, m_YEnd) and columns [m_XStart, m_XEnd) inside the
/// input, and the element count an average divides by (the padded window for IgnoreValue).
struct PoolWindow
{
    int64_t m_YStart = 0;
    int64_t m_YEnd = 0;
    int64_t m_XStart = 0;
    int64_t m_XEnd = 0;
    int64_t m_Count = 0;

    int64_t Valid() const { return std::max<int64_t>(m_YEnd - m_YStart, 0) * std::max<int64_t>(m_XEnd - m_XStart, 0); }
};

/// sum / count rounded to nearest, ties away from zero (count > 0).
inline int64_t RoundedQuotient(int64_t sum, int64_t count)
{
    return sum >= 0 ? (sum + count / 2) / count : (sum - count / 2) / count;
}

/// The average of one window of integer-quantized data with one quantization in and out, before saturation,
/// from the sum of its stored values inside the input: the stored values are averaged as they are, and padding
/// that counts (IgnoreValue) holds real zeros, stored as the zero point.
inline int64_t QuantizedWindowAverage(int64_t validSum, const PoolWindow& window, int32_t zeroPoint)
{
    const int64_t sum = validSum + (window.m_Count - window.Valid()) * zeroPoint;
    return window.m_Count > 0 ? RoundedQuotient(sum, window.m_Count) : zeroPoint;
}

/// Calls fn(window, inputBase, outputIndex) for every output element; inputBase is the offset of the element's
/// batch and channel in the input.
template <typename Fn>
void ForEachPoolWindow(const Pooling2dParams& p, Fn&& fn)
{
    const ImageGeometry& in = p.m_Input;
    const ImageGeometry& out = p.m_Output;
    const int64_t paddedHeight = static_cast<int64_t>(in.m_Height) + p.m_PadBottom;
    const int64_t paddedWidth = static_cast<int64_t>(in.m_Width) + p.m_PadRight;
    for (uint32_t n = 0; n < out.m_Batch; ++n)
    {
        for (uint32_t oy = 0; oy < out.m_Height; ++oy)
        {
            const int64_t y0 = static_cast<int64_t>(oy) * p.m_StrideY - p.m_PadTop;
            const int64_t y1 = std::min(y0 + p.m_PoolHeight, paddedHeight);
            for (uint32_t ox = 0; ox < out.m_Width; ++ox)
            {
                const int64_t x0 = static_cast<int64_t>(ox) * p.m_StrideX - p.m_PadLeft;
                const int64_t x1 = std::min(x0 + p.m_PoolWidth, paddedWidth);
                PoolWindow window;
                window.m_YStart = std::max<int64_t>(y0, 0);
                window.m_YEnd = std::min<int64_t>(y1, in.m_Height);
                window.m_XStart = std::max<int64_t>(x0, 0);
                window.m_XEnd = std::min<int64_t>(x1, in.m_Width);
                window.m_Count = p.m_PaddingMethod == PaddingMethod::IgnoreValue
                                     ? std::max<int64_t>(y1 - y0, 0) * std::max<int64_t>(x1 - x0, 0)
                                     : window.Valid();
                for (uint32_t c = 0; c < out.m_Channels; ++c)
                {
                    fn(window, n * in.m_BatchStride + c * in.m_ChannelStride,
                       n * out.m_BatchStride + oy * out.m_HeightStride + ox * out.m_WidthStride +
                           c * out.m_ChannelStride);
                }
            }
        }
    }
}

/// Pooling2dParams of a layer that the kernel's support function accepted.
Pooling2dParams MakePooling2dParams(const WorkloadInfo& info);

} // namespace reference
} // namespace norvi
