//
// Convolution2d and DepthwiseConvolution2d over NHWC or NCHW data, computed in float, or in integers for
// quantized data (see RefQuantizedConvolution.cpp).
//
#include "RefConvolution.hpp"
#include "RefQuantizedKernels.hpp"

namespace norvi
{
namespace reference
{

namespace
{

// Decides whether a convolution can run and builds its workload, along one path for both kinds.
// IsConvolutionSupported runs the common checks, then the kind's own Kernel function, which reads
// the kernel size from the weights and matches the channels, and finally CheckWindow for the
// output size. The factories do not repeat these checks and rely on them having passed. Each
// factory tries the integer implementation first; otherwise it decodes weights and bias once and
// moves them into a workload that calls the float kernel on each run.
template <typename Descriptor>
bool CheckWindow(const WorkloadInfo& info, std::string& reason, const Descriptor& desc, const ImageGeometry& in,
                 const ImageGeometry& out, uint32_t kernelHeight, uint32_t kernelWidth)
{
    // A stride of 0 would put all windows at the same place, and a dilation of 0 would make all
    // taps of a window read one element.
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

// Covers what does not depend on the weight order. Fills in and out as a by-product, and the
// caller may use them only when the result is true.
template <typename Descriptor>
bool CheckConvolutionCommon(const WorkloadInfo& info, std::string& reason, ImageGeometry& in, ImageGeometry& out)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    // The constant count is settled here, before m_Constants[0] and, with a bias, m_Constants[1]
    // are read below.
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
        // Signed32 is accepted for the bias alone. BiasDecoder later gets the input and weights
        // infos along with the bias to turn it into floats.
        if (!IsFloatComputed(bias.GetDataType()) && bias.GetDataType() != DataType::Signed32)
        {
            return Refuse(info, reason, std::string("bias of type ") + GetDataTypeName(bias.GetDataType()));
        }
        // The window walk starts each sum from bias[c], so there must be one value per output
        // channel.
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
    // NHWC weights are [O, H, W, I] and NCHW weights [O, I, H, W]: [16, 3, 3, 8] and [16, 8, 3, 3]
    // both describe a 3x3 kernel from 8 to 16 channels.
    kh = nhwc ? w[1] : w[2];
    kw = nhwc ? w[2] : w[3];
    return w[0] == out.m_Channels && (nhwc ? w[3] : w[1]) == in.m_Channels;
}

// The weight order is the same for both data layouts, so the descriptor goes unused; it is there
// to fit the Kernel parameter of IsConvolutionSupported. The test for zero input channels stands
// before the remainder, which would otherwise divide by zero.
bool DepthwiseKernel(const DepthwiseConvolution2dDescriptor&, const TensorShape& w, const ImageGeometry& in,
                     const ImageGeometry& out, uint32_t& kh, uint32_t& kw)
{
    kh = w[1];
    kw = w[2];
    // [1, H, W, I * M]: the network rearranges weights given as [M, H, W, I] when the layer is added.
    return w[0] == 1 && in.m_Channels != 0 && w[3] == out.m_Channels && out.m_Channels % in.m_Channels == 0;
}

// Taking the channel check as a template argument gives each kind its own plain function to
// register, with one shared body.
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

// An empty result stands for no bias; the workload turns it into a null pointer and the sums start
// at zero.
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
        // Taken during the run, not at creation, so that it points into the bias held by this
        // closure even after the closure has been moved.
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
    }, DecodesQuantized(info));
}

IWorkloadPtr CreateConvolution2d(const WorkloadInfo& info)
{
    // Asked before anything is decoded, so quantized data that the integer kernels cover never
    // takes the float path.
    if (IsIntegerConvolution(info))
    {
        return CreateIntegerConvolution(info);
    }
    const auto& desc = info.GetDescriptor<Convolution2dDescriptor>();
    const TensorShape& w = info.m_Constants[0].GetShape();
    const bool nhwc = desc.m_DataLayout == DataLayout::NHWC;
    // Must pick the same dimensions as Convolution2dKernel, whose size was the one checked against
    // the output.
    const uint32_t kh = nhwc ? w[1] : w[2];
    const uint32_t kw = nhwc ? w[2] : w[3];
    // The float kernel knows only the order [O, H, W, I], so NCHW weights are rearranged once
    // here. w[0] is the output channel count and thus the bias length.
    return MakeConvolutionWorkload(info, MakeConvolutionParams(desc, info, kh, kw),
                                   CanonicalConvolutionWeights(DecodeConstant(info.m_Constants[0]), w, nhwc),
                                   DecodeBiasConstant(info, desc.m_BiasEnabled, w[0]), false);
}

IWorkloadPtr CreateDepthwiseConvolution2d(const WorkloadInfo& info)
{
    if (IsIntegerConvolution(info))
    {
        return CreateIntegerConvolution(info);
    }
    const auto& desc = info.GetDescriptor<DepthwiseConvolution2dDescriptor>();
    const TensorShape& w = info.m_Constants[0].GetShape();
    Convolution2dParams params = MakeConvolutionParams(desc, info, w[1], w[2]);
    const uint32_t channels = params.m_Output.m_Channels;
    // 8 output channels over 4 input channels give 2, so outputs 0 and 1 read input 0 and outputs
    // 6 and 7 read input 3. DepthwiseKernel has ruled out a zero divisor and a remainder.
    params.m_DepthMultiplier = channels / params.m_Input.m_Channels;
    return MakeConvolutionWorkload(info, params, DecodeConstant(info.m_Constants[0]),
                                   DecodeBiasConstant(info, desc.m_BiasEnabled, channels), true);
}

} // namespace

// The parentheses keep the comma between the template arguments from splitting the macro's
// arguments.
NORVI_REGISTER_KERNEL("CpuRef", Convolution2d, (IsConvolutionSupported<Convolution2dDescriptor, Convolution2dKernel>),
                      CreateConvolution2d);
NORVI_REGISTER_KERNEL("CpuRef", DepthwiseConvolution2d,
                      (IsConvolutionSupported<DepthwiseConvolution2dDescriptor, DepthwiseKernel>),
                      CreateDepthwiseConvolution2d);

} // namespace reference
} // namespace norvi
