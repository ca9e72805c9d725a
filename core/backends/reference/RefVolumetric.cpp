//
// CpuRef Convolution3d and Pooling3d over NDHWC or NCDHW tensors, computed in float.
// Convolution3d takes data, weights [D, H, W, I, O] and, with a bias, the bias as inputs.
//
#include "RefWorkloadUtils.hpp"

#include <limits>

namespace norvi
{
namespace reference
{
namespace
{

/// Extents and element strides of a 5-dimension tensor in a 3-D layout.
struct Dims3d
{
    // MakeDims3d fills these ten members by position, so their order must stay in step with its
    // braced list.
    unsigned int m_N = 0, m_C = 0, m_D = 0, m_H = 0, m_W = 0;
    uint64_t m_SN = 0, m_SC = 0, m_SD = 0, m_SH = 0, m_SW = 0;
    // The strides are 64-bit, so each product is too, and large tensors do not overflow the 32-bit
    // coordinates. Coordinates are not range checked; callers clip them first.
    uint64_t At(unsigned int n, unsigned int c, unsigned int d, unsigned int h, unsigned int w) const
    {
        return n * m_SN + c * m_SC + d * m_SD + h * m_SH + w * m_SW;
    }
};

// Reads five dimensions without checking the rank, so callers must have verified it. The result
// hides the layout: the kernels below address elements through At and need no branch for channels
// first or last.
Dims3d MakeDims3d(const TensorShape& s, DataLayout layout)
{
    const bool channelsLast = layout == DataLayout::NDHWC;
    const unsigned int c = channelsLast ? 4 : 1;
    // Height and width directly follow depth in both layouts, so this one index locates all three.
    const unsigned int d = channelsLast ? 1 : 2;
    std::array<uint64_t, 5> strides{};
    uint64_t stride = 1;
    // Walks from the innermost dimension outwards. Shape [1, 2, 3, 4, 5] gives strides 120, 60,
    // 20, 5, 1; NCDHW then has channel stride 60 and depth stride 20, NDHWC channel stride 1 and
    // depth stride 60.
    for (int i = 4; i >= 0; --i)
    {
        strides[i] = stride;
        stride *= s[static_cast<unsigned int>(i)];
    }
    return Dims3d{s[0], s[c], s[d], s[d + 1], s[d + 2],
                  strides[0], strides[c], strides[d], strides[d + 1], strides[d + 2]};
}

// Shared by both kernels. It indexes the first input and output, so the slot check has to come
// before it, and its rank test must pass before MakeDims3d is used.
bool CheckLayout3d(const WorkloadInfo& info, std::string& reason, DataLayout layout)
{
    if (layout != DataLayout::NDHWC && layout != DataLayout::NCDHW)
    {
        return Refuse(info, reason, "data layout must be NDHWC or NCDHW");
    }
    if (info.m_InputInfos[0].GetNumDimensions() != 5 || info.m_OutputInfos[0].GetNumDimensions() != 5)
    {
        return Refuse(info, reason, "input and output must have 5 dimensions");
    }
    return true;
}

/// Output size of one spatial dimension: floor or ceiling of (in + pads - effective kernel) / stride, plus 1.
int64_t OutputSize(int64_t in, int64_t padBefore, int64_t padAfter, int64_t kernel, int64_t stride, bool ceiling)
{
    const int64_t span = in + padBefore + padAfter - kernel;
    // A kernel larger than the padded input fits nowhere. Without this exit, a span of -1 with
    // stride 2 would truncate to 0 and yield size 1.
    if (span < 0)
    {
        return 0;
    }
    // Input 6, kernel 3, stride 2 and no pads leave a span of 3: floor gives 3 / 2 + 1 = 2,
    // ceiling gives 4 / 2 + 1 = 3.
    return (ceiling ? (span + stride - 1) / stride : span / stride) + 1;
}

// --- Convolution3d --------------------------------------------------------------------------------------------

bool IsConvolution3dSupported(const WorkloadInfo& info, std::string& reason)
{
    // The descriptor is needed before the slots can be checked, since its bias flag decides how
    // many inputs to expect.
    if (info.m_Descriptor == nullptr)
    {
        return Refuse(info, reason, "has no descriptor");
    }
    const auto& d = info.GetDescriptor<Convolution3dDescriptor>();
    // The slot check stands on the left so that a failure stops CheckLayout3d from indexing
    // missing tensors.
    if (!CheckReadableSlots(info, reason, d.m_BiasEnabled ? 3 : 2, 1) || !CheckLayout3d(info, reason, d.m_DataLayout))
    {
        return false;
    }
    for (const TensorInfo* t : {&info.m_InputInfos[0], &info.m_InputInfos[1], &info.m_OutputInfos[0]})
    {
        if (!IsFloatComputed(t->GetDataType()))
        {
            return Refuse(info, reason, "data, weights and output must be Float32, Float16 or quantized; found " +
                                            TypeText(t->GetDataType()));
        }
    }
    // A bias may also be Signed32, which the loop above does not accept for data, weights or
    // output.
    if (d.m_BiasEnabled && !IsFloatComputed(info.m_InputInfos[2].GetDataType()) &&
        info.m_InputInfos[2].GetDataType() != DataType::Signed32)
    {
        return Refuse(info, reason, "bias of type " + TypeText(info.m_InputInfos[2].GetDataType()) +
                                        " is not supported");
    }
    // Zero strides would divide by zero in OutputSize, and a zero dilation would make all kernel
    // taps read the same position.
    if (std::min({d.m_StrideX, d.m_StrideY, d.m_StrideZ, d.m_DilationX, d.m_DilationY, d.m_DilationZ}) < 1)
    {
        return Refuse(info, reason, "strides and dilations must be at least 1");
    }
    const TensorShape& ws = info.m_InputInfos[1].GetShape();
    if (ws.GetNumDimensions() != 5)
    {
        return Refuse(info, reason, "weights must have 5 dimensions [D, H, W, I, O]");
    }
    const Dims3d i = MakeDims3d(info.m_InputInfos[0].GetShape(), d.m_DataLayout);
    const Dims3d o = MakeDims3d(info.m_OutputInfos[0].GetShape(), d.m_DataLayout);
    if (ws[3] != i.m_C || ws[4] != o.m_C || i.m_N != o.m_N)
    {
        return Refuse(info, reason, "weights " + ShapeText(ws) + " do not match input " +
                                        ShapeText(info.m_InputInfos[0].GetShape()) + " and output " +
                                        ShapeText(info.m_OutputInfos[0].GetShape()));
    }
    // Extent the dilated kernel spans on the input: 3 taps with dilation 2 cover (3 - 1) * 2 + 1 =
    // 5 positions.
    const int64_t kd = (static_cast<int64_t>(ws[0]) - 1) * d.m_DilationZ + 1;
    const int64_t kh = (static_cast<int64_t>(ws[1]) - 1) * d.m_DilationY + 1;
    const int64_t kw = (static_cast<int64_t>(ws[2]) - 1) * d.m_DilationX + 1;
    // Convolution always rounds the size down; only pooling offers ceiling.
    if (OutputSize(i.m_D, d.m_PadFront, d.m_PadBack, kd, d.m_StrideZ, false) != o.m_D ||
        OutputSize(i.m_H, d.m_PadTop, d.m_PadBottom, kh, d.m_StrideY, false) != o.m_H ||
        OutputSize(i.m_W, d.m_PadLeft, d.m_PadRight, kw, d.m_StrideX, false) != o.m_W)
    {
        return Refuse(info, reason, "output " + ShapeText(info.m_OutputInfos[0].GetShape()) +
                                        " does not match the kernel, strides, dilations and pads");
    }
    if (d.m_BiasEnabled && NumElements(info.m_InputInfos[2]) != o.m_C)
    {
        return Refuse(info, reason, "bias must hold one value per output channel (" + std::to_string(o.m_C) + ")");
    }
    return true;
}

// Builds a workload that gathers: for each output element it sums the weighted inputs under the
// kernel. Weights and bias are runtime inputs here, so they are fetched on every run rather than
// decoded at creation.
IWorkloadPtr CreateConvolution3d(const WorkloadInfo& info)
{
    // Copied, not referenced, because the workload keeps using the descriptor after this function
    // returns.
    const auto d = info.GetDescriptor<Convolution3dDescriptor>();
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo weightsInfo = info.m_InputInfos[1];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const Dims3d i = MakeDims3d(inInfo.GetShape(), d.m_DataLayout);
    const Dims3d o = MakeDims3d(outInfo.GetShape(), d.m_DataLayout);
    const TensorShape ws = weightsInfo.GetShape();
    // Used as the bias when the descriptor has none, so the inner loops treat both cases alike.
    const std::vector<float> zeros(o.m_C, 0.0f);
    return MakeWorkload([=, input = FloatInputOf(info, 0), weights = FloatInputOf(info, 1),
                         biasInput = d.m_BiasEnabled ? BiasInput(info, 2, inInfo, weightsInfo, o.m_C) : BiasInput(),
                         output = FloatOutput(outInfo)](const std::vector<const void*>& in,
                                                        const std::vector<void*>& out) mutable {
        const float* x = input.Get(in[0]);
        const float* w = weights.Get(in[1]);
        // Slot 2 is read only when the bias is enabled; otherwise just two inputs are required.
        const float* bias = d.m_BiasEnabled ? biasInput.Get(in[2]) : zeros.data();
        float* y = output.Get(out[0]);
        const unsigned int kD = ws[0], kH = ws[1], kW = ws[2];
        // Each pass computes one output element completely, so no clearing of the output is
        // needed.
        for (unsigned int n = 0; n < o.m_N; ++n)
        for (unsigned int od = 0; od < o.m_D; ++od)
        for (unsigned int oh = 0; oh < o.m_H; ++oh)
        for (unsigned int ow = 0; ow < o.m_W; ++ow)
        for (unsigned int oc = 0; oc < o.m_C; ++oc)
        {
            float sum = bias[oc];
            for (unsigned int zd = 0; zd < kD; ++zd)
            {
                // Maps a kernel tap to an input depth, signed so that leading padding shows as a
                // negative value. Output 0 with front pad 1 puts tap 0 at -1.
                const int64_t id = static_cast<int64_t>(od) * d.m_StrideZ + zd * d.m_DilationZ - d.m_PadFront;
                // Skipping taps outside the input is the same as padding with zeros.
                if (id < 0 || id >= i.m_D) { continue; }
                for (unsigned int zh = 0; zh < kH; ++zh)
                {
                    const int64_t ih = static_cast<int64_t>(oh) * d.m_StrideY + zh * d.m_DilationY - d.m_PadTop;
                    if (ih < 0 || ih >= i.m_H) { continue; }
                    for (unsigned int zw = 0; zw < kW; ++zw)
                    {
                        const int64_t iw = static_cast<int64_t>(ow) * d.m_StrideX + zw * d.m_DilationX - d.m_PadLeft;
                        if (iw < 0 || iw >= i.m_W) { continue; }
                        // Offset of weight [zd, zh, zw, 0, 0] in the fixed [D, H, W, I, O] order,
                        // whatever the data layout. For a 3x3x3 kernel with 2 input and 4 output
                        // channels, tap (1, 0, 2) starts at 11 * 2 * 4 = 88; input channel 1 and
                        // output channel 3 then read 88 + 4 + 3 = 95.
                        const uint64_t wBase = (((static_cast<uint64_t>(zd) * kH + zh) * kW + zw) * i.m_C) * o.m_C;
                        for (unsigned int ic = 0; ic < i.m_C; ++ic)
                        {
                            sum += x[i.At(n, ic, static_cast<unsigned int>(id), static_cast<unsigned int>(ih),
                                          static_cast<unsigned int>(iw))] *
                                   w[wBase + static_cast<uint64_t>(ic) * o.m_C + oc];
                        }
                    }
                }
            }
            y[o.At(n, oc, od, oh, ow)] = sum;
        }
        // Must follow the loops, once every element of y has been written.
        output.Finish(out[0]);
    }, DecodesQuantized(info));
}

// --- Pooling3d ------------------------------------------------------------------------------------------------

bool IsPooling3dSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
    const auto& d = info.GetDescriptor<Pooling3dDescriptor>();
    if (!CheckLayout3d(info, reason, d.m_DataLayout) || !CheckFloatComputed(info, reason))
    {
        return false;
    }
    // The run tests only for Max and L2 and treats anything else as Average, so unknown values
    // have to be refused here.
    if (d.m_PoolType != PoolingAlgorithm::Max && d.m_PoolType != PoolingAlgorithm::Average &&
        d.m_PoolType != PoolingAlgorithm::L2)
    {
        return Refuse(info, reason, "unknown pooling algorithm");
    }
    // Zero strides would divide by zero in OutputSize, and a zero pool size would leave windows
    // with nothing to pool.
    if (std::min({d.m_StrideX, d.m_StrideY, d.m_StrideZ, d.m_PoolWidth, d.m_PoolHeight, d.m_PoolDepth}) < 1)
    {
        return Refuse(info, reason, "pool sizes and strides must be at least 1");
    }
    const Dims3d i = MakeDims3d(info.m_InputInfos[0].GetShape(), d.m_DataLayout);
    const Dims3d o = MakeDims3d(info.m_OutputInfos[0].GetShape(), d.m_DataLayout);
    const bool ceiling = d.m_OutputShapeRounding == OutputShapeRounding::Ceiling;
    // Channels must agree because each is pooled on its own and never mixed with others.
    if (i.m_N != o.m_N || i.m_C != o.m_C ||
        OutputSize(i.m_D, d.m_PadFront, d.m_PadBack, d.m_PoolDepth, d.m_StrideZ, ceiling) != o.m_D ||
        OutputSize(i.m_H, d.m_PadTop, d.m_PadBottom, d.m_PoolHeight, d.m_StrideY, ceiling) != o.m_H ||
        OutputSize(i.m_W, d.m_PadLeft, d.m_PadRight, d.m_PoolWidth, d.m_StrideX, ceiling) != o.m_W)
    {
        return Refuse(info, reason, "output " + ShapeText(info.m_OutputInfos[0].GetShape()) +
                                        " does not match the pool, strides and pads");
    }
    return true;
}

/// One window along a dimension: [start, end) clipped to the input, and its extent counting padding.
struct Window
{
    int64_t m_Start, m_End, m_PaddedSize;
};

// Input 4, pool 3, stride 2 and pads of 1 place output 0 at [-1, 2), which clips to [0, 2) with
// padded size 3.
Window MakeWindow(int64_t o, int64_t stride, int64_t pad, int64_t padAfter, int64_t pool, int64_t in)
{
    const int64_t start = o * stride - pad;
    // Ceiling rounding can push the last window past the trailing pad, and that overhang must not
    // count as padding. With input 5, pool 2, stride 2 and no pads, output 2 covers [4, 5) and has
    // size 1, not 2.
    const int64_t end = std::min(start + pool, in + padAfter);
    // A window lying wholly in the padding ends up with its end at or before its start, so the
    // loops over it do not run.
    return Window{std::max<int64_t>(start, 0), std::min(end, in), end - start};
}

// Pools each output element from the windows of its three spatial dimensions, working in double
// and narrowing to float at the end.
IWorkloadPtr CreatePooling3d(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<Pooling3dDescriptor>();
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const Dims3d i = MakeDims3d(inInfo.GetShape(), d.m_DataLayout);
    const Dims3d o = MakeDims3d(outInfo.GetShape(), d.m_DataLayout);
    return MakeFloatWorkload(info, [=](const float* x, float* y) {
        for (unsigned int n = 0; n < o.m_N; ++n)
        for (unsigned int c = 0; c < o.m_C; ++c)
        for (unsigned int od = 0; od < o.m_D; ++od)
        for (unsigned int oh = 0; oh < o.m_H; ++oh)
        for (unsigned int ow = 0; ow < o.m_W; ++ow)
        {
            const Window wd = MakeWindow(od, d.m_StrideZ, d.m_PadFront, d.m_PadBack, d.m_PoolDepth, i.m_D);
            const Window wh = MakeWindow(oh, d.m_StrideY, d.m_PadTop, d.m_PadBottom, d.m_PoolHeight, i.m_H);
            const Window ww = MakeWindow(ow, d.m_StrideX, d.m_PadLeft, d.m_PadRight, d.m_PoolWidth, i.m_W);
            // Max starts from minus infinity so that a window of only negative values keeps its
            // true maximum; sums start from 0.
            double acc = d.m_PoolType == PoolingAlgorithm::Max ? -std::numeric_limits<double>::infinity() : 0.0;
            // Counts the input elements really visited. It serves as the divisor when padding is
            // excluded and reveals windows that hold no input at all.
            uint64_t valid = 0;
            for (int64_t zd = wd.m_Start; zd < wd.m_End; ++zd)
            for (int64_t zh = wh.m_Start; zh < wh.m_End; ++zh)
            for (int64_t zw = ww.m_Start; zw < ww.m_End; ++zw)
            {
                const double v = x[i.At(n, c, static_cast<unsigned int>(zd), static_cast<unsigned int>(zh),
                                        static_cast<unsigned int>(zw))];
                // L2 accumulates squares and Average plain values. For Max, a NaN element compares
                // false inside std::max, so acc keeps its earlier value.
                acc = d.m_PoolType == PoolingAlgorithm::Max ? std::max(acc, v)
                      : d.m_PoolType == PoolingAlgorithm::L2 ? acc + v * v
                                                             : acc + v;
                ++valid;
            }
            // IgnoreValue counts padded positions in the divisor; Exclude counts only the input's.
            const double divisor = d.m_PaddingMethod == PaddingMethod::IgnoreValue
                                       ? static_cast<double>(wd.m_PaddedSize * wh.m_PaddedSize * ww.m_PaddedSize)
                                       : static_cast<double>(valid);
            // Stays 0 for a window without input elements, where Max would otherwise return minus
            // infinity and an excluding average would compute 0 / 0.
            double result = 0.0;
            if (valid > 0)
            {
                // Max needs no divisor. Averaging 2 and 4 in a window of padded size 3 gives 6 / 3
                // = 2 when padding counts and 6 / 2 = 3 when it does not; L2 of 3 and 4 over two
                // elements is sqrt(25 / 2), about 3.54.
                result = d.m_PoolType == PoolingAlgorithm::Max ? acc
                         : d.m_PoolType == PoolingAlgorithm::L2 ? std::sqrt(acc / divisor)
                                                                : acc / divisor;
            }
            y[o.At(n, c, od, oh, ow)] = static_cast<float>(result);
        }
    });
}

} // namespace

// Each support function is paired with the create function that depends on its checks, so a limit
// relaxed in one has to be handled in the other.
NORVI_REGISTER_KERNEL("CpuRef", Convolution3d, IsConvolution3dSupported, CreateConvolution3d);
NORVI_REGISTER_KERNEL("CpuRef", Pooling3d, IsPooling3dSupported, CreatePooling3d);

} // namespace reference
} // namespace norvi
