//
// Pooling2d: Max, Average and L2 windows over NHWC or NCHW data.
//
#include "RefPooling2d.hpp"
#include "RefQuantizedKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvi
{
namespace reference
{

// ForEachPoolWindow supplies windows already clipped to the input, plus the offset of the batch
// and channel. The lambda therefore adds only row and column strides, and the same code serves
// NHWC and NCHW.
void Pooling2d(const Pooling2dParams& p, const float* input, float* output)
{
    const ImageGeometry& in = p.m_Input;
    ForEachPoolWindow(p, [&](const PoolWindow& window, uint64_t inBase, uint64_t outIndex) {
        const float* base = input + inBase;
        float result = 0.0f;
        // A window lying wholly in padding has no input elements and yields 0. Without this test
        // Max would return minus infinity.
        if (window.Valid() > 0)
        {
            if (p.m_Algorithm == PoolingAlgorithm::Max)
            {
                // Starting from minus infinity rather than 0 keeps the maximum right when all
                // values in the window are negative.
                result = -std::numeric_limits<float>::infinity();
                for (int64_t y = window.m_YStart; y < window.m_YEnd; ++y)
                {
                    for (int64_t x = window.m_XStart; x < window.m_XEnd; ++x)
                    {
                        result = std::max(result, base[y * in.m_HeightStride + x * in.m_WidthStride]);
                    }
                }
            }
            else
            {
                const bool l2 = p.m_Algorithm == PoolingAlgorithm::L2;
                float sum = 0.0f;
                for (int64_t y = window.m_YStart; y < window.m_YEnd; ++y)
                {
                    for (int64_t x = window.m_XStart; x < window.m_XEnd; ++x)
                    {
                        const float v = base[y * in.m_HeightStride + x * in.m_WidthStride];
                        sum += l2 ? v * v : v;
                    }
                }
                // The count can exceed the number of elements summed. A 2x2 window overlapping the
                // input in one corner pixel of value 8 gives 8 / 4 = 2 with IgnoreValue and 8 / 1
                // = 8 with Exclude. It is at least Valid(), so it is not zero here.
                result = sum / static_cast<float>(window.m_Count);
                if (l2)
                {
                    // L2 is the root of the mean square, not of the sum: 3 and 4 give sqrt(25 /
                    // 2), about 3.54.
                    result = std::sqrt(result);
                }
            }
        }
        output[outIndex] = result;
    });
}

Pooling2dParams MakePooling2dParams(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
    Pooling2dParams p;
    // The results of these two calls are not looked at, because the support function has already
    // refused shapes and layouts they cannot convert. The integer kernel builds its parameters
    // here too, so both kernels walk identical windows.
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
    return p;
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
    // These calls also fill in the geometries that the window check below compares.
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
    // A pool size of 0 would leave every window empty, and a stride of 0 would put all outputs
    // along that axis on the same window. Both are refused before the window arithmetic uses them.
    if (desc.m_StrideX == 0 || desc.m_StrideY == 0 || desc.m_PoolWidth == 0 || desc.m_PoolHeight == 0)
    {
        return Refuse(info, reason, "pool sizes and strides must be at least 1");
    }
    // Ceiling rounding can allow a last window that runs past the padded input; the window walk
    // then cuts it at the padded edge.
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
    // Average pooling with the same per-tensor quantization on both sides stays in integers. Max,
    // L2 and averages that change quantization take the float path below.
    if (IsIntegerPooling2d(info))
    {
        return CreateIntegerPooling2d(info);
    }
    const Pooling2dParams p = MakePooling2dParams(info);
    return MakeFloatWorkload(info, [p](const float* x, float* y) { Pooling2d(p, x, y); });
}

} // namespace

// CreatePooling2d does not validate again, so a condition dropped from the support check would
// reach both kernels.
NORVI_REGISTER_KERNEL("CpuRef", Pooling2d, IsPooling2dSupported, CreatePooling2d);

} // namespace reference
} // namespace norvi
