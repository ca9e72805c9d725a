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

// Computes a transposed convolution in float from one input tensor and constant weights. The
// support check refuses descriptions the loops cannot handle, and the create function repeats none
// of those tests, so it relies on them having passed. Creation resolves the layout into geometries
// and decodes weights and bias once; the workload then owns these values and reuses them on each
// run. A run clears the output, accumulates overlapping windows into it, and adds the bias last,
// an order the sums depend on.
struct TransposeConvolution2dParams
{
    ImageGeometry m_Input;
    ImageGeometry m_Output;
    /// Batch = output channels, channels = input channels.
    ImageGeometry m_Weights;
    // Number of floats cleared before the scatter, so it must match the extents in m_Output.
    uint64_t m_OutputElements = 0;
    // Distance in output pixels between the windows of two neighbouring input pixels.
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    // Only the leading pads shift positions. The trailing ones merely shorten the output, and the
    // bounds checks in ScatterPixel cut off what falls beyond it.
    uint32_t m_PadLeft = 0;
    uint32_t m_PadTop = 0;
};

/// Adds the kernel window of one input pixel, weighted by its channels, into the output pixels it covers.
void ScatterPixel(const TransposeConvolution2dParams& p, const float* input, const float* weights, uint32_t batch,
                  uint32_t inRow, uint32_t inColumn, float* output)
{
    const ImageGeometry& in = p.m_Input;
    const ImageGeometry& out = p.m_Output;
    const ImageGeometry& w = p.m_Weights;
    for (uint32_t kernelRow = 0; kernelRow < w.m_Height; ++kernelRow)
    {
        // Signed 64-bit arithmetic lets a cropped row come out negative instead of wrapping. With
        // stride 2 and top pad 1, input row 0 and kernel row 0 give -1, which is skipped, while
        // input row 1 and kernel row 2 give 3.
        const int64_t outRow = static_cast<int64_t>(inRow) * p.m_StrideY + kernelRow - p.m_PadTop;
        if (outRow < 0 || outRow >= out.m_Height)
        {
            continue;
        }
        for (uint32_t kernelColumn = 0; kernelColumn < w.m_Width; ++kernelColumn)
        {
            // Same mapping as for rows; columns cropped by the left pad or lying past the right
            // edge are dropped.
            const int64_t outColumn = static_cast<int64_t>(inColumn) * p.m_StrideX + kernelColumn - p.m_PadLeft;
            if (outColumn < 0 || outColumn >= out.m_Width)
            {
                continue;
            }
            for (uint32_t outChannel = 0; outChannel < out.m_Channels; ++outChannel)
            {
                // The input channels are summed first, so each output element is updated once per
                // kernel position of this pixel.
                float sum = 0.0f;
                for (uint32_t inChannel = 0; inChannel < in.m_Channels; ++inChannel)
                {
                    sum += input[in.Index(batch, inChannel, inRow, inColumn)] *
                           weights[w.Index(outChannel, inChannel, kernelRow, kernelColumn)];
                }
                // Adds rather than assigns because windows overlap when the kernel is larger than
                // the stride. With kernel 3, stride 2 and no pad, input columns 0 and 1 both reach
                // output column 2.
                output[out.Index(batch, outChannel, static_cast<uint64_t>(outRow), static_cast<uint64_t>(outColumn))] +=
                    sum;
            }
        }
    }
}

/// Every input element scatters its kernel window into the output; then the bias is added per output channel.
void TransposeConvolution2d(const TransposeConvolution2dParams& p, const float* input, const float* weights,
                            const float* bias, float* output)
{
    // ScatterPixel only adds, so values left in the buffer would leak into the result. Elements no
    // window reaches, as with kernel 1 and stride 2, stay 0 until the bias is added.
    std::fill(output, output + p.m_OutputElements, 0.0f);
    for (uint32_t batch = 0; batch < p.m_Input.m_Batch; ++batch)
    {
        for (uint32_t row = 0; row < p.m_Input.m_Height; ++row)
        {
            for (uint32_t column = 0; column < p.m_Input.m_Width; ++column)
            {
                ScatterPixel(p, input, weights, batch, row, column, output);
            }
        }
    }
    // The bias needs its own pass: added during the scatter, it would count once per overlapping
    // window and miss the elements no window covers.
    const ImageGeometry& out = p.m_Output;
    for (uint32_t batch = 0; batch < out.m_Batch; ++batch)
    {
        for (uint32_t channel = 0; channel < out.m_Channels; ++channel)
        {
            for (uint32_t row = 0; row < out.m_Height; ++row)
            {
                for (uint32_t column = 0; column < out.m_Width; ++column)
                {
                    output[out.Index(batch, channel, row, column)] += bias[channel];
                }
            }
        }
    }
}

namespace
{

bool IsTransposeConvolution2dSupported(const WorkloadInfo& info, std::string& reason)
{
    // Comes first because the code below indexes the first input and output.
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
    // The weights are mandatory and sit in constant 0; the bias in constant 1 may be missing or
    // not present.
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
    // The rank is settled before the shapes are turned into four-dimension geometries.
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
    // An inferred shape must fit the formula exactly: height 4, stride 2, kernel 3 and pads 1 and
    // 1 give 3 * 2 + 3 - 1 - 1 = 7. An explicit output shape skips this test; the scatter then
    // crops or leaves gaps as needed.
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
    const auto& desc = info.GetDescriptor<TransposeConvolution2dDescriptor>();
    const ConstTensor& weightsTensor = info.m_Constants[0];
    TransposeConvolution2dParams p;
    p.m_Input = MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout);
    p.m_Output = MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout);
    p.m_Weights = MakeImageGeometry(weightsTensor.GetShape(), desc.m_DataLayout);
    p.m_OutputElements = NumElements(info.m_OutputInfos[0]);
    p.m_StrideX = desc.m_StrideX;
    p.m_StrideY = desc.m_StrideY;
    p.m_PadLeft = desc.m_PadLeft;
    p.m_PadTop = desc.m_PadTop;
    const std::vector<float> weights = DecodeConstant(weightsTensor);
    // Zeros stand in for a missing bias, so the run adds bias[channel] without a branch.
    std::vector<float> bias(p.m_Output.m_Channels, 0.0f);
    if (info.m_Constants.size() > 1 && IsPresent(info.m_Constants[1]))
    {
        BiasDecoder(info.m_Constants[1].GetInfo(), info.m_InputInfos[0], weightsTensor.GetInfo(), bias.size())
            .Decode(info.m_Constants[1].GetMemoryArea(), bias.data());
    }
    // Captures by value, since the workload outlives this function's locals.
    return MakeFloatWorkload(info, [p, weights, bias](const float* input, float* output) {
        TransposeConvolution2d(p, input, weights.data(), bias.data(), output);
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", TransposeConvolution2d, IsTransposeConvolution2dSupported,
                      CreateTransposeConvolution2d);

} // namespace reference
} // namespace norvi
