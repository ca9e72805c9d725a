//
// CpuAcc Convolution2d and DepthwiseConvolution2d through XNNPACK: float32 in NHWC (NCHW transposed around
// the operator), QAsymmU8 and QAsymmS8 (per-tensor or per-channel weights) in NHWC. Operators are created and
// weights packed when the workload is made; each run only sets up and runs.
//
#include "AccGemm.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefWorkloadUtils.hpp>

#include <norvi/utils/Permute.hpp>

#include <pthreadpool.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

enum class ConvKind
{
    F32,
    QU8,
    QS8,
    QC8
};

struct ConvShape
{
    ImageGeometry m_In;
    ImageGeometry m_Out;
    uint32_t m_KernelHeight = 0;
    uint32_t m_KernelWidth = 0;
    uint32_t m_InChannels = 0;
    uint32_t m_OutChannels = 0;
};

template <typename Descriptor>
ConvShape ReadShape(const WorkloadInfo& info, bool depthwise)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    ConvShape s;
    MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, s.m_In);
    MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, s.m_Out);
    const TensorShape& w = info.m_Constants[0].GetShape();
    s.m_InChannels = s.m_In.m_Channels;
    s.m_OutChannels = s.m_Out.m_Channels;
    if (depthwise)
    {
        s.m_KernelHeight = w[1];
        s.m_KernelWidth = w[2];
    }
    else
    {
        const bool nhwc = desc.m_DataLayout == DataLayout::NHWC;
        s.m_KernelHeight = nhwc ? w[1] : w[2];
        s.m_KernelWidth = nhwc ? w[2] : w[3];
    }
    return s;
}

bool ScalesClose(float a, float b)
{
    return std::fabs(a - b) <= 1e-6f * std::max(std::fabs(a), std::fabs(b));
}

/// Which XNNPACK operator fits the layer, or a reason why none does.
template <typename Descriptor>
bool ChooseKind(const WorkloadInfo& info, bool depthwise, ConvKind& kind, std::string& reason)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    const DataType in = info.m_InputInfos[0].GetDataType();
    const DataType out = info.m_OutputInfos[0].GetDataType();
    const TensorInfo& weights = info.m_Constants[0].GetInfo();
    const TensorInfo* bias = desc.m_BiasEnabled ? &info.m_Constants[1].GetInfo() : nullptr;
    if (in == DataType::Float32 && out == DataType::Float32 && weights.GetDataType() == DataType::Float32 &&
        (bias == nullptr || bias->GetDataType() == DataType::Float32))
    {
        kind = ConvKind::F32;
        return true;
    }
    if (desc.m_DataLayout != DataLayout::NHWC)
    {
        return Refuse(info, reason, "XNNPACK runs quantized convolutions in NHWC only");
    }
    if (!ZeroPointsFit({&info.m_InputInfos[0], &info.m_OutputInfos[0], &weights}))
    {
        return Refuse(info, reason, "a zero point outside its 8-bit type");
    }
    const float inScale = info.m_InputInfos[0].GetQuantizationScale();
    const std::vector<float> weightScales = WeightScales(weights);
    if (!RequantizationFits(inScale, weightScales, info.m_OutputInfos[0].GetQuantizationScale()))
    {
        return Refuse(info, reason, "a requantization scale outside what XNNPACK takes");
    }
    if (bias != nullptr)
    {
        if (bias->GetDataType() != DataType::Signed32)
        {
            return Refuse(info, reason, "XNNPACK takes a Signed32 bias with quantized data");
        }
        const std::vector<float> biasScales = WeightScales(*bias);
        if (!(biasScales.size() == 1 && biasScales[0] == 0.0f))
        {
            if (biasScales.size() != weightScales.size())
            {
                return Refuse(info, reason, "bias and weight scales differ in count");
            }
            for (size_t i = 0; i < biasScales.size(); ++i)
            {
                if (!ScalesClose(biasScales[i], inScale * weightScales[i]))
                {
                    return Refuse(info, reason, "bias scale is not input scale x weight scale");
                }
            }
        }
    }
    if (in == DataType::QAsymmU8 && out == DataType::QAsymmU8 && weights.GetDataType() == DataType::QAsymmU8 &&
        !weights.HasMultipleQuantizationScales())
    {
        kind = ConvKind::QU8;
        return true;
    }
    const bool symmetricWeights =
        (weights.GetDataType() == DataType::QSymmS8 || weights.GetDataType() == DataType::QAsymmS8) &&
        weights.GetQuantizationOffset() == 0;
    if (in == DataType::QAsymmS8 && out == DataType::QAsymmS8 && symmetricWeights)
    {
        if (!weights.HasMultipleQuantizationScales())
        {
            kind = ConvKind::QS8;
            return true;
        }
        const unsigned int channelDim = depthwise ? 3 : 0;
        if (weights.GetQuantizationDim().has_value() && weights.GetQuantizationDim().value() == channelDim)
        {
            kind = ConvKind::QC8;
            return true;
        }
        return Refuse(info, reason, "per-axis weights must be quantized along the output channels");
    }
    return Refuse(info, reason, std::string("XNNPACK has no convolution for ") + GetDataTypeName(in) + " data with " +
                                    GetDataTypeName(weights.GetDataType()) + " weights");
}

template <typename Descriptor, bool Depthwise>
bool IsAccConvolutionSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReferenceAndXnnpack(info, reason))
    {
        return false;
    }
    ConvKind kind;
    return ChooseKind<Descriptor>(info, Depthwise, kind, reason);
}

class AccConvolutionWorkload : public IWorkload
{
public:
    AccConvolutionWorkload(const WorkloadInfo& info, OperatorPtr op, ConvKind kind, const ConvShape& shape, bool nchw)
        : m_Op(std::move(op)), m_Kind(kind), m_Shape(shape), m_Nchw(nchw),
          m_AppliesFused(kind == ConvKind::F32 && info.m_FusedActivation != nullptr)
    {
        const uint64_t window = static_cast<uint64_t>(shape.m_KernelHeight) * shape.m_KernelWidth;
        const uint64_t perOutput = window * (shape.m_OutChannels == 0 ? 0 : shape.m_InChannels);
        m_Pool = ThreadPoolFor(info, static_cast<uint64_t>(shape.m_Out.m_Batch) * shape.m_Out.m_Height * shape.m_Out.m_Width *
                               shape.m_OutChannels * perOutput);
        if (m_Nchw)
        {
            const ImageGeometry& in = shape.m_In;
            const ImageGeometry& out = shape.m_Out;
            m_InShape = TensorShape({in.m_Batch, in.m_Channels, in.m_Height, in.m_Width});
            m_OutNhwcShape = TensorShape({out.m_Batch, out.m_Height, out.m_Width, out.m_Channels});
            m_InNhwc.resize(m_InShape.GetNumElements64());
            m_OutNhwc.resize(m_OutNhwcShape.GetNumElements64());
        }
    }

    bool AppliesFusedActivation() const override { return m_AppliesFused; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const void* in = inputs[0];
        void* out = outputs[0];
        if (m_Nchw)
        {
            // NCHW -> NHWC: output dimension i takes source dimension {0, 2, 3, 1}[i].
            norviUtils::Transpose(m_InShape, PermutationVector({0, 2, 3, 1}), in, m_InNhwc.data(), sizeof(float));
            in = m_InNhwc.data();
            out = m_OutNhwc.data();
        }
        const size_t batch = m_Shape.m_In.m_Batch;
        const size_t height = m_Shape.m_In.m_Height;
        const size_t width = m_Shape.m_In.m_Width;
        xnn_status status = xnn_status_success;
        switch (m_Kind)
        {
            case ConvKind::F32:
                status = xnn_setup_convolution2d_nhwc_f32(m_Op.get(), batch, height, width,
                                                          static_cast<const float*>(in), static_cast<float*>(out),
                                                          m_Pool);
                break;
            case ConvKind::QU8:
                status = xnn_setup_convolution2d_nhwc_qu8(m_Op.get(), batch, height, width,
                                                          static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out),
                                                          m_Pool);
                break;
            case ConvKind::QS8:
                status = xnn_setup_convolution2d_nhwc_qs8(m_Op.get(), batch, height, width,
                                                          static_cast<const int8_t*>(in), static_cast<int8_t*>(out),
                                                          m_Pool);
                break;
            case ConvKind::QC8:
                status = xnn_setup_convolution2d_nhwc_qc8(m_Op.get(), batch, height, width,
                                                          static_cast<const int8_t*>(in), static_cast<int8_t*>(out),
                                                          m_Pool);
                break;
        }
        CheckXnn(status, "convolution setup");
        CheckXnn(xnn_run_operator(m_Op.get(), m_Pool), "convolution");
        if (m_Nchw)
        {
            norviUtils::Transpose(m_OutNhwcShape, PermutationVector({0, 3, 1, 2}), m_OutNhwc.data(), outputs[0],
                                  sizeof(float));
        }
    }

private:
    OperatorPtr m_Op;
    ConvKind m_Kind;
    ConvShape m_Shape;
    pthreadpool_t m_Pool = nullptr;
    bool m_Nchw;
    bool m_AppliesFused;
    TensorShape m_InShape;
    TensorShape m_OutNhwcShape;
    std::vector<float> m_InNhwc;
    std::vector<float> m_OutNhwc;
};

/// Window geometry of a convolution, for gathering its input patches.
struct PatchGeometry
{
    ConvShape m_Shape;
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    uint32_t m_DilationX = 1;
    uint32_t m_DilationY = 1;
    uint32_t m_PadLeft = 0;
    uint32_t m_PadTop = 0;
    /// A 1x1 window with stride 1 and no padding: the input rows are the patches already.
    bool m_Pointwise = false;
};

template <typename Descriptor>
PatchGeometry MakePatchGeometry(const Descriptor& desc, const ConvShape& shape)
{
    PatchGeometry g;
    g.m_Shape = shape;
    g.m_StrideX = desc.m_StrideX;
    g.m_StrideY = desc.m_StrideY;
    g.m_DilationX = desc.m_DilationX;
    g.m_DilationY = desc.m_DilationY;
    g.m_PadLeft = desc.m_PadLeft;
    g.m_PadTop = desc.m_PadTop;
    g.m_Pointwise = shape.m_KernelHeight == 1 && shape.m_KernelWidth == 1 && desc.m_StrideX == 1 &&
                    desc.m_StrideY == 1 && desc.m_PadLeft == 0 && desc.m_PadRight == 0 && desc.m_PadTop == 0 &&
                    desc.m_PadBottom == 0;
    return g;
}

struct PatchTask
{
    const PatchGeometry* m_Geometry;
    const float* m_In;
    float* m_Patches;
};

/// The patch of one output row (all its pixels): kernel height x kernel width x input channels values each,
/// zero where the window reaches into the padding.
void GatherPatchRow(void* context, size_t outputRow)
{
    const PatchTask& t = *static_cast<const PatchTask*>(context);
    const PatchGeometry& g = *t.m_Geometry;
    const ConvShape& s = g.m_Shape;
    const size_t batch = outputRow / s.m_Out.m_Height;
    const int64_t oy = static_cast<int64_t>(outputRow % s.m_Out.m_Height);
    const size_t channels = s.m_InChannels;
    const size_t patch = static_cast<size_t>(s.m_KernelHeight) * s.m_KernelWidth * channels;
    float* out = t.m_Patches + outputRow * s.m_Out.m_Width * patch;
    const float* image = t.m_In + batch * static_cast<size_t>(s.m_In.m_Height) * s.m_In.m_Width * channels;
    for (int64_t ox = 0; ox < static_cast<int64_t>(s.m_Out.m_Width); ++ox)
    {
        for (int64_t ky = 0; ky < static_cast<int64_t>(s.m_KernelHeight); ++ky)
        {
            const int64_t iy = oy * g.m_StrideY - g.m_PadTop + ky * g.m_DilationY;
            for (int64_t kx = 0; kx < static_cast<int64_t>(s.m_KernelWidth); ++kx, out += channels)
            {
                const int64_t ix = ox * g.m_StrideX - g.m_PadLeft + kx * g.m_DilationX;
                if (iy < 0 || ix < 0 || iy >= static_cast<int64_t>(s.m_In.m_Height) ||
                    ix >= static_cast<int64_t>(s.m_In.m_Width))
                {
                    std::fill(out, out + channels, 0.0f);
                }
                else
                {
                    std::copy_n(image + (static_cast<size_t>(iy) * s.m_In.m_Width + static_cast<size_t>(ix)) * channels,
                                channels, out);
                }
            }
        }
    }
}

/// A float convolution in NHWC as one matrix product over the output pixels: [pixels, H x W x I] patches times
/// [O, H x W x I] weights. A 1x1 window with stride 1 and no padding multiplies the input itself; any other
/// window gathers its patches first (kept to convolutions whose patches take little memory, see below).
class AccGemmConvolutionWorkload : public IWorkload
{
public:
    AccGemmConvolutionWorkload(const WorkloadInfo& info, const PatchGeometry& geometry,
                               const std::vector<float>& weights, const float* bias)
        : m_Geometry(geometry),
          m_Gemm(weights.data(), bias, geometry.m_Shape.m_OutChannels,
                 static_cast<size_t>(geometry.m_Shape.m_KernelHeight) * geometry.m_Shape.m_KernelWidth *
                     geometry.m_Shape.m_InChannels),
          m_Pixels(static_cast<size_t>(geometry.m_Shape.m_Out.m_Batch) * geometry.m_Shape.m_Out.m_Height *
                   geometry.m_Shape.m_Out.m_Width),
          m_Range(FloatOutputRange(info))
    {
        const size_t depth = static_cast<size_t>(geometry.m_Shape.m_KernelHeight) * geometry.m_Shape.m_KernelWidth *
                             geometry.m_Shape.m_InChannels;
        m_Pool = ThreadPoolFor(info, m_Pixels * depth * geometry.m_Shape.m_OutChannels);
        if (!geometry.m_Pointwise)
        {
            m_Patches.assign(m_Pixels * depth, 0.0f);
        }
    }

    bool AppliesFusedActivation() const override { return true; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const float* in = static_cast<const float*>(inputs[0]);
        if (!m_Geometry.m_Pointwise)
        {
            PatchTask task{&m_Geometry, in, m_Patches.data()};
            pthreadpool_parallelize_1d(m_Pool, &GatherPatchRow, &task,
                                       static_cast<size_t>(m_Geometry.m_Shape.m_Out.m_Batch) *
                                           m_Geometry.m_Shape.m_Out.m_Height,
                                       PTHREADPOOL_FLAG_YIELD_WORKERS);
            in = m_Patches.data();
        }
        m_Gemm.Run(in, static_cast<float*>(outputs[0]), m_Pixels, m_Range.m_Min, m_Range.m_Max, m_Pool);
    }

private:
    PatchGeometry m_Geometry;
    PackedGemm m_Gemm;
    size_t m_Pixels;
    OutputRange m_Range;
    pthreadpool_t m_Pool = nullptr;
    std::vector<float> m_Patches;
};

/// Whether the matrix product takes the convolution: a 1x1 pointwise one always; another while its patches
/// stay within 8 MiB (a MobileNet's first 3x3 convolution of 3 channels at 224x224 needs 1.3 MiB).
bool FitsGemm(const PatchGeometry& g)
{
    if (g.m_Pointwise)
    {
        return true;
    }
    const ConvShape& s = g.m_Shape;
    const uint64_t patchBytes = static_cast<uint64_t>(s.m_Out.m_Batch) * s.m_Out.m_Height * s.m_Out.m_Width *
                                s.m_KernelHeight * s.m_KernelWidth * s.m_InChannels * sizeof(float);
    return patchBytes <= (uint64_t{8} << 20);
}

/// Float weights in XNNPACK's order: [O, H, W, I] for convolution, [H, W, I * M] for depthwise.
std::vector<float> FloatWeights(const WorkloadInfo& info, const ConvShape& s, bool depthwise, bool nchw)
{
    std::vector<float> decoded = DecodeConstant(info.m_Constants[0]);
    const uint32_t kh = s.m_KernelHeight;
    const uint32_t kw = s.m_KernelWidth;
    // Depthwise weights are [1, H, W, I * M] already (the network rearranges [M, H, W, I] when the layer is
    // added), and NHWC convolution weights [O, H, W, I].
    if (depthwise || !nchw)
    {
        return decoded;
    }
    std::vector<float> weights(decoded.size());
    const uint32_t ic = s.m_InChannels;
    for (uint32_t o = 0; o < s.m_OutChannels; ++o)
        for (uint32_t i = 0; i < ic; ++i)
            for (uint32_t y = 0; y < kh; ++y)
                for (uint32_t x = 0; x < kw; ++x)
                {
                    weights[((static_cast<uint64_t>(o) * kh + y) * kw + x) * ic + i] =
                        decoded[((static_cast<uint64_t>(o) * ic + i) * kh + y) * kw + x];
                }
    return weights;
}

template <typename Descriptor, bool Depthwise>
IWorkloadPtr CreateAccConvolution(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    ConvKind kind = ConvKind::F32;
    std::string reason;
    ChooseKind<Descriptor>(info, Depthwise, kind, reason);
    const ConvShape s = ReadShape<Descriptor>(info, Depthwise);
    const bool nchw = desc.m_DataLayout == DataLayout::NCHW;
    const uint32_t groups = Depthwise ? s.m_InChannels : 1;
    const size_t groupIn = Depthwise ? 1 : s.m_InChannels;
    const size_t groupOut = Depthwise ? s.m_OutChannels / s.m_InChannels : s.m_OutChannels;
    const uint32_t flags = (Depthwise ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0) | g_OperatorFlags;
    xnn_operator_t op = nullptr;
    xnn_status status = xnn_status_unsupported_parameter;
    if (kind == ConvKind::F32)
    {
        const std::vector<float> weights = FloatWeights(info, s, Depthwise, nchw);
        const PatchGeometry geometry = MakePatchGeometry(desc, s);
        if (!Depthwise && !nchw && PackedGemm::Available() && FitsGemm(geometry))
        {
            const float* bias =
                desc.m_BiasEnabled ? static_cast<const float*>(info.m_Constants[1].GetMemoryArea()) : nullptr;
            return IWorkloadPtr(new AccGemmConvolutionWorkload(info, geometry, weights, bias));
        }
        const OutputRange range = FloatOutputRange(info);
        const float* bias = desc.m_BiasEnabled ? static_cast<const float*>(info.m_Constants[1].GetMemoryArea()) : nullptr;
        status = xnn_create_convolution2d_nhwc_f32(
            desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft, s.m_KernelHeight, s.m_KernelWidth,
            desc.m_StrideY, desc.m_StrideX, desc.m_DilationY, desc.m_DilationX, groups, groupIn, groupOut,
            s.m_InChannels, s.m_OutChannels, weights.data(), bias, range.m_Min, range.m_Max, flags, &op);
    }
    else
    {
        const TensorInfo& inInfo = info.m_InputInfos[0];
        const TensorInfo& outInfo = info.m_OutputInfos[0];
        const TensorInfo& wInfo = info.m_Constants[0].GetInfo();
        const int32_t* bias =
            desc.m_BiasEnabled ? static_cast<const int32_t*>(info.m_Constants[1].GetMemoryArea()) : nullptr;
        const void* weights = info.m_Constants[0].GetMemoryArea();
        if (kind == ConvKind::QU8)
        {
            status = xnn_create_convolution2d_nhwc_qu8(
                desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft, s.m_KernelHeight, s.m_KernelWidth,
                desc.m_StrideY, desc.m_StrideX, desc.m_DilationY, desc.m_DilationX, groups, groupIn, groupOut,
                s.m_InChannels, s.m_OutChannels, static_cast<uint8_t>(inInfo.GetQuantizationOffset()),
                inInfo.GetQuantizationScale(), static_cast<uint8_t>(wInfo.GetQuantizationOffset()),
                wInfo.GetQuantizationScale(), static_cast<const uint8_t*>(weights), bias,
                static_cast<uint8_t>(outInfo.GetQuantizationOffset()), outInfo.GetQuantizationScale(), 0, 255, flags,
                &op);
        }
        else if (kind == ConvKind::QS8)
        {
            status = xnn_create_convolution2d_nhwc_qs8(
                desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft, s.m_KernelHeight, s.m_KernelWidth,
                desc.m_StrideY, desc.m_StrideX, desc.m_DilationY, desc.m_DilationX, groups, groupIn, groupOut,
                s.m_InChannels, s.m_OutChannels, static_cast<int8_t>(inInfo.GetQuantizationOffset()),
                inInfo.GetQuantizationScale(), wInfo.GetQuantizationScale(), static_cast<const int8_t*>(weights), bias,
                static_cast<int8_t>(outInfo.GetQuantizationOffset()), outInfo.GetQuantizationScale(), -128, 127, flags,
                &op);
        }
        else
        {
            const std::vector<float> scales = wInfo.GetQuantizationScales();
            status = xnn_create_convolution2d_nhwc_qc8(
                desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft, s.m_KernelHeight, s.m_KernelWidth,
                desc.m_StrideY, desc.m_StrideX, desc.m_DilationY, desc.m_DilationX, groups, groupIn, groupOut,
                s.m_InChannels, s.m_OutChannels, static_cast<int8_t>(inInfo.GetQuantizationOffset()),
                inInfo.GetQuantizationScale(), scales.data(), static_cast<const int8_t*>(weights), bias,
                static_cast<int8_t>(outInfo.GetQuantizationOffset()), outInfo.GetQuantizationScale(), -128, 127, flags,
                &op);
        }
    }
    CheckXnn(status, "convolution creation");
    return IWorkloadPtr(new AccConvolutionWorkload(info, OperatorPtr(op), kind, s, nchw));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuAcc", Convolution2d, (IsAccConvolutionSupported<Convolution2dDescriptor, false>),
                      (CreateAccConvolution<Convolution2dDescriptor, false>));
NORVI_REGISTER_KERNEL("CpuAcc", DepthwiseConvolution2d,
                      (IsAccConvolutionSupported<DepthwiseConvolution2dDescriptor, true>),
                      (CreateAccConvolution<DepthwiseConvolution2dDescriptor, true>));

} // namespace acc
} // namespace norvi
