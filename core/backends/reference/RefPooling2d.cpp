//
// Pooling2d: Max, Average and L2 windows over NHWC or NCHW data.
//
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

void Pooling2d(const Pooling2dParams& p, const float* input, float* output)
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
            const int64_t ys = std::max<int64_t>(y0, 0);
            const int64_t ye = std::min<int64_t>(y1, in.m_Height);
            for (uint32_t ox = 0; ox < out.m_Width; ++ox)
            {
                const int64_t x0 = static_cast<int64_t>(ox) * p.m_StrideX - p.m_PadLeft;
                const int64_t x1 = std::min(x0 + p.m_PoolWidth, paddedWidth);
                const int64_t xs = std::max<int64_t>(x0, 0);
                const int64_t xe = std::min<int64_t>(x1, in.m_Width);
                const int64_t valid = std::max<int64_t>(ye - ys, 0) * std::max<int64_t>(xe - xs, 0);
                const int64_t count = p.m_PaddingMethod == PaddingMethod::IgnoreValue
                                          ? std::max<int64_t>(y1 - y0, 0) * std::max<int64_t>(x1 - x0, 0)
                                          : valid;
                for (uint32_t c = 0; c < out.m_Channels; ++c)
                {
                    const float* base = input + n * in.m_BatchStride + c * in.m_ChannelStride;
                    float result = 0.0f;
                    if (valid > 0)
                    {
                        if (p.m_Algorithm == PoolingAlgorithm::Max)
                        {
                            result = -std::numeric_limits<float>::infinity();
                            for (int64_t y = ys; y < ye; ++y)
                            {
                                for (int64_t x = xs; x < xe; ++x)
                                {
                                    result = std::max(result, base[y * in.m_HeightStride + x * in.m_WidthStride]);
                                }
                            }
                        }
                        else
                        {
                            const bool l2 = p.m_Algorithm == PoolingAlgorithm::L2;
                            float sum = 0.0f;
                            for (int64_t y = ys; y < ye; ++y)
                            {
                                for (int64_t x = xs; x < xe; ++x)
                                {
                                    const float v = base[y * in.m_HeightStride + x * in.m_WidthStride];
                                    sum += l2 ? v * v : v;
                                }
                            }
                            result = sum / static_cast<float>(count);
                            if (l2)
                            {
                                result = std::sqrt(result);
                            }
                        }
                    }
                    output[n * out.m_BatchStride + oy * out.m_HeightStride + ox * out.m_WidthStride +
                           c * out.m_ChannelStride] = result;
                }
            }
        }
    }
}

namespace
{

bool IsPooling2dSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckTypes(info, reason, &IsFloatComputed, "float or quantized types"))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
    ImageGeometry in;
    ImageGeometry out;
    if (!MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, in) ||
        !MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, out))
    {
        return Refuse(info, reason, "input and output must be 4-D NHWC or NCHW");
    }
    if (desc.m_PoolType != PoolingAlgorithm::Max && desc.m_PoolType != PoolingAlgorithm::Average &&
        desc.m_PoolType != PoolingAlgorithm::L2)
    {
        return Refuse(info, reason, "unknown pooling algorithm");
    }
    if (desc.m_StrideX == 0 || desc.m_StrideY == 0 || desc.m_PoolWidth == 0 || desc.m_PoolHeight == 0)
    {
        return Refuse(info, reason, "pool sizes and strides must be at least 1");
    }
    if (!CheckWindowOutput(info, reason, desc, in, out, desc.m_PoolHeight, desc.m_PoolWidth, 1, 1,
                           desc.m_OutputShapeRounding == OutputShapeRounding::Ceiling,
                           "the pool window does not fit the padded input"))
    {
        return false;
    }
    if (in.m_Channels != out.m_Channels)
    {
        return Refuse(info, reason, "output shape " + ShapeText(info.m_OutputInfos[0].GetShape()) +
                                        " does not match the window arithmetic (height " +
                                        std::to_string(out.m_Height) + ", width " + std::to_string(out.m_Width) + ")");
    }
    return true;
}

IWorkloadPtr CreatePooling2d(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
    Pooling2dParams p;
    MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, p.m_Input);
    MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, p.m_Output);
    p.m_Algorithm = desc.m_PoolType;
    p.m_PaddingMethod = desc.m_PaddingMethod;
    p.m_PoolHeight = desc.m_PoolHeight;
    p.m_PoolWidth = desc.m_PoolWidth;
    p.m_StrideX = desc.m_StrideX;
    p.m_StrideY = desc.m_StrideY;
    p.m_PadLeft = desc.m_PadLeft;
    p.m_PadRight = desc.m_PadRight;
    p.m_PadTop = desc.m_PadTop;
    p.m_PadBottom = desc.m_PadBottom;
    return MakeFloatWorkload(info, [p](const float* x, float* y) { Pooling2d(p, x, y); });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Pooling2d, IsPooling2dSupported, CreatePooling2d);

} // namespace reference
} // namespace norvi
