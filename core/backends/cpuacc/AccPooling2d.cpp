//
// CpuAcc Pooling2d through XNNPACK: float32 Max and Average in NHWC. Average windows that would count padding
// (IgnoreValue with padding), L2, NCHW and shapes XNNPACK computes differently fall back to CpuRef. Average pooling
// of 8-bit quantized data in NHWC runs on the integer kernel of AccQuantizedPooling2d.
//
#include "AccQuantizedPooling2d.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefWorkloadUtils.hpp>

#include <norvi/utils/CheckedArithmetic.hpp>

#include <iterator>
#include <limits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

// Accepts a pooling layer only where the operator built later gives the reference result, and
// otherwise refuses it with a reason. Quantized average pooling is accepted first, so the checks
// after it deal with float32 NHWC alone. CreateAccPooling2d takes the same branch, then builds one
// operator that the workload keeps and points at new tensors on every Execute.
bool IsAccPooling2dSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReferenceAndXnnpack(info, reason))
    {
        return false;
    }
    if (IsAccQuantizedPooling2d(info))
    {
        return true;
    }
    const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
    if (info.m_InputInfos[0].GetDataType() != DataType::Float32 ||
        info.m_OutputInfos[0].GetDataType() != DataType::Float32 || desc.m_DataLayout != DataLayout::NHWC)
    {
        return Refuse(info, reason, "XNNPACK pooling runs float32 NHWC only");
    }
    if (desc.m_PoolType == PoolingAlgorithm::L2)
    {
        return Refuse(info, reason, "XNNPACK has no L2 pooling");
    }
    const bool padded = desc.m_PadLeft || desc.m_PadRight || desc.m_PadTop || desc.m_PadBottom;
    // XNNPACK divides by the number of real pixels. With a 2x2 window and padding of 1, the corner
    // window holds one pixel: XNNPACK divides by 1, IgnoreValue by 4. Max gives the same result
    // under either method, so it passes.
    if (desc.m_PoolType == PoolingAlgorithm::Average && padded && desc.m_PaddingMethod == PaddingMethod::IgnoreValue)
    {
        return Refuse(info, reason, "XNNPACK average pooling leaves padding out of the window");
    }
    // Such padding can leave a window with no pixel at all: with a window of 2 and padding of 2,
    // the first one covers padding only.
    if (desc.m_PadLeft >= desc.m_PoolWidth || desc.m_PadRight >= desc.m_PoolWidth ||
        desc.m_PadTop >= desc.m_PoolHeight || desc.m_PadBottom >= desc.m_PoolHeight)
    {
        return Refuse(info, reason, "padding as large as the pool window");
    }
    // XNNPACK rounds the output size down; ceiling rounding runs here only when it gives the same size.
    ImageGeometry in;
    ImageGeometry out;
    MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, in);
    MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, out);
    uint32_t height = 0;
    uint32_t width = 0;
    // For input 6, window 3, stride 2 and no padding, rounding down gives 2 and ceiling gives 3,
    // so the layer is refused; input 7 gives 3 both ways and passes.
    if (!WindowOutputSize(in.m_Height, desc.m_PadTop, desc.m_PadBottom, desc.m_PoolHeight, desc.m_StrideY, 1, false,
                          height) ||
        !WindowOutputSize(in.m_Width, desc.m_PadLeft, desc.m_PadRight, desc.m_PoolWidth, desc.m_StrideX, 1, false,
                          width) ||
        height != out.m_Height || width != out.m_Width)
    {
        return Refuse(info, reason, "ceiling rounding gives a size XNNPACK does not make");
    }
    // XNNPACK keeps a pointer per window element and output pixel: a window far beyond the image, which a
    // model file may ask for (2^30 x 2^20), would need petabytes there; CpuRef walks only the image's part.
    const uint64_t dims[] = {out.m_Height, out.m_Width, desc.m_PoolHeight, desc.m_PoolWidth};
    uint64_t pointers = 0;
    // The product is compared only if it did not overflow. A 112x112 output with a 3x3 window
    // needs 112896 pointers; the limit of 2^24 is 128 MiB of 8-byte pointers.
    if (!CheckedProduct(std::begin(dims), std::end(dims), pointers) || pointers > (uint64_t{1} << 24))
    {
        return Refuse(info, reason, "pool window too large for XNNPACK's indirection buffer");
    }
    if (desc.m_PoolWidth * desc.m_PoolHeight == 1)
    {
        return Refuse(info, reason, "XNNPACK has no 1x1 pools");
    }
    return true;
}

// Creation fixes window, strides, padding and channels; batch, image size and buffers are given at
// setup.
class AccPooling2dWorkload : public IWorkload
{
public:
    AccPooling2dWorkload(const WorkloadInfo& info, OperatorPtr op, bool max, const ImageGeometry& in, uint64_t work)
        : m_Op(std::move(op)), m_Max(max), m_In(in), m_Pool(ThreadPoolFor(info, work))
    {}

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const float* in = static_cast<const float*>(inputs[0]);
        float* out = static_cast<float*>(outputs[0]);
        // Setup stores the buffer addresses in the operator, so it must come before the run, and
        // two Execute calls on one workload must not overlap.
        const xnn_status status =
            m_Max ? xnn_setup_max_pooling2d_nhwc_f32(m_Op.get(), m_In.m_Batch, m_In.m_Height, m_In.m_Width, in, out,
                                                     m_Pool)
                  : xnn_setup_average_pooling2d_nhwc_f32(m_Op.get(), m_In.m_Batch, m_In.m_Height, m_In.m_Width, in,
                                                         out, m_Pool);
        CheckXnn(status, "pooling setup");
        CheckXnn(xnn_run_operator(m_Op.get(), m_Pool), "pooling");
    }

private:
    OperatorPtr m_Op;
    bool m_Max;
    ImageGeometry m_In;
    pthreadpool_t m_Pool;
};

IWorkloadPtr CreateAccPooling2d(const WorkloadInfo& info)
{
    if (IsAccQuantizedPooling2d(info))
    {
        return CreateAccQuantizedPooling2d(info);
    }
    const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
    ImageGeometry in;
    MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, in);
    // L2 was refused by the support check, so anything but Max is Average here.
    const bool max = desc.m_PoolType == PoolingAlgorithm::Max;
    // Infinite bounds turn XNNPACK's built-in output clamp into a no-op.
    const float lowest = -std::numeric_limits<float>::infinity();
    const float highest = std::numeric_limits<float>::infinity();
    xnn_operator_t op = nullptr;
    // Padding goes in clockwise from the top, unlike the descriptor's usual pairs. The three
    // channel arguments are the channel count and the input and output pixel strides, equal
    // because pixels are densely packed. Only max pooling takes a dilation, here 1 by 1.
    const xnn_status status =
        max ? xnn_create_max_pooling2d_nhwc_f32(desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft,
                                                desc.m_PoolHeight, desc.m_PoolWidth, desc.m_StrideY, desc.m_StrideX, 1,
                                                1, in.m_Channels, in.m_Channels, in.m_Channels, lowest, highest, g_OperatorFlags, &op)
            : xnn_create_average_pooling2d_nhwc_f32(desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft,
                                                    desc.m_PoolHeight, desc.m_PoolWidth, desc.m_StrideY,
                                                    desc.m_StrideX, in.m_Channels, in.m_Channels, in.m_Channels,
                                                    lowest, highest, g_OperatorFlags, &op);
    CheckXnn(status, "pooling creation");
    // Each output element reads a whole window: 56x56x64 outputs with a 3x3 window count as
    // 1806336 steps. The 64-bit element count comes first, so the whole product is computed in 64
    // bits.
    const uint64_t work = info.m_OutputInfos[0].GetShape().GetNumElements64() * desc.m_PoolWidth * desc.m_PoolHeight;
    return IWorkloadPtr(new AccPooling2dWorkload(info, OperatorPtr(op), max, in, work));
}

} // namespace

// The two functions belong together: creation repeats none of the limits, so a layer must pass the
// support check first.
NORVI_REGISTER_KERNEL("CpuAcc", Pooling2d, IsAccPooling2dSupported, CreateAccPooling2d);

} // namespace acc
} // namespace norvi
