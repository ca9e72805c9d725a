//
// CpuAcc Convolution2d and DepthwiseConvolution2d. Float32: CpuAcc's packed matrix product for NHWC
// convolutions it fits (pointwise, small patches), XNNPACK's operator otherwise (NCHW transposed around it).
// Quantized data in NHWC, exact with the reference arithmetic: the integer matrix product, the fused depthwise
// kernel, or XNNPACK's float operator over zero-point-free integers summed exactly, then the fixed-point output
// stage. Operators are created and weights packed when the workload is made; each run only sets up and runs.
//
#include "AccDepthwiseQuantized.hpp"
#include "AccExactQuantized.hpp"
#include "AccGemm.hpp"
#include "AccIntGemm.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefConvolution.hpp>
#include <backends/reference/RefQuantizedKernels.hpp>

#include <norvi/utils/Permute.hpp>

#include <pthreadpool.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

/// F32: float data. Exact: quantized data whose zero-point-free integers an engine sums exactly (the integer
/// matrix product any, a float one while every partial sum is an integer below 2^24), followed by the
/// fixed-point output stage.
enum class ConvKind
{
    F32,
    Exact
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

/// Zero-point-free weights in XNNPACK's order: [O, H, W, I] for convolution, [H, W, I * M] for depthwise (as
/// the network holds them: it rearranges [M, H, W, I] when the layer is added).
std::vector<int32_t> ExactWeights(const WorkloadInfo& info, bool depthwise)
{
    const TensorInfo& wInfo = info.m_Constants[0].GetInfo();
    std::vector<int32_t> centred = CenteredValues(wInfo, info.m_Constants[0].GetMemoryArea());
    return depthwise ? centred : CanonicalConvolutionWeights(std::move(centred), wInfo.GetShape(), true);
}

/// The largest magnitude a partial sum of the layer can take.
double ConvolutionAccumulatorBound(const WorkloadInfo& info, bool depthwise)
{
    const bool biased = depthwise ? info.GetDescriptor<DepthwiseConvolution2dDescriptor>().m_BiasEnabled
                                  : info.GetDescriptor<Convolution2dDescriptor>().m_BiasEnabled;
    const int32_t* bias = biased ? static_cast<const int32_t*>(info.m_Constants[1].GetMemoryArea()) : nullptr;
    // Depthwise [H, W, C]: channels innermost; convolution [O, H, W, I]: outermost.
    return AccumulatorBound(info.m_InputInfos[0], ExactWeights(info, depthwise), info.m_OutputInfos[0].GetShape()[3],
                            depthwise, bias);
}

class AccConvolutionWorkload : public IWorkload
{
public:
    AccConvolutionWorkload(const WorkloadInfo& info, OperatorPtr op, const ConvShape& shape, bool nchw)
        : m_Op(std::move(op)), m_Shape(shape), m_Nchw(nchw),
          m_AppliesFused(info.m_FusedActivation != nullptr && !info.m_FusedAddition)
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
        CheckXnn(xnn_setup_convolution2d_nhwc_f32(m_Op.get(), m_Shape.m_In.m_Batch, m_Shape.m_In.m_Height,
                                                  m_Shape.m_In.m_Width, static_cast<const float*>(in),
                                                  static_cast<float*>(out), m_Pool),
                 "convolution setup");
        CheckXnn(xnn_run_operator(m_Op.get(), m_Pool), "convolution");
        if (m_Nchw)
        {
            norviUtils::Transpose(m_OutNhwcShape, PermutationVector({0, 3, 1, 2}), m_OutNhwc.data(), outputs[0],
                                  sizeof(float));
        }
    }

private:
    OperatorPtr m_Op;
    ConvShape m_Shape;
    pthreadpool_t m_Pool = nullptr;
    bool m_Nchw;
    bool m_AppliesFused;
    TensorShape m_InShape;
    TensorShape m_OutNhwcShape;
    std::vector<float> m_InNhwc;
    std::vector<float> m_OutNhwc;
};

/// The clamp of the fused activation, which this kernel applies after the fused addition.
OutputRange FusedRange(const WorkloadInfo& info)
{
    WorkloadInfo activationOnly;
    activationOnly.m_FusedActivation = info.m_FusedActivation;
    return FloatOutputRange(activationOnly);
}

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
    /// Float input, or (with a table) stored bytes and the value of each byte (float or int16_t, as the patches).
    const void* m_In;
    const void* m_Table;
    void* m_Patches;
    /// Values from one pixel's patch to the next: the patch, then zeros.
    size_t m_PatchStride;
};

/// `count` input values from `from` as Out: copied, or each byte looked up in the table.
template <typename Value, typename Out>
void CopyValues(const Value* from, size_t count, Out* out, const Out* table)
{
    if (std::is_same<Value, Out>::value)
    {
        std::copy_n(from, count, out);
        return;
    }
    for (size_t i = 0; i < count; ++i)
    {
        out[i] = table[static_cast<size_t>(from[i])];
    }
}

/// The patch of one output row (all its pixels): kernel height x kernel width x input channels values each,
/// zero where the window reaches into the padding (a quantized input's zero point, its value 0 once centred).
template <typename Value, typename Out>
void GatherPatchRow(void* context, size_t outputRow)
{
    const PatchTask& t = *static_cast<const PatchTask*>(context);
    const PatchGeometry& g = *t.m_Geometry;
    const ConvShape& s = g.m_Shape;
    const size_t batch = outputRow / s.m_Out.m_Height;
    const int64_t oy = static_cast<int64_t>(outputRow % s.m_Out.m_Height);
    const size_t channels = s.m_InChannels;
    const size_t patch = static_cast<size_t>(s.m_KernelHeight) * s.m_KernelWidth * channels;
    const Out* table = static_cast<const Out*>(t.m_Table);
    Out* pixelPatch = static_cast<Out*>(t.m_Patches) + outputRow * s.m_Out.m_Width * t.m_PatchStride;
    const Value* image = static_cast<const Value*>(t.m_In) + batch * static_cast<size_t>(s.m_In.m_Height) * s.m_In.m_Width * channels;
    const int64_t height = static_cast<int64_t>(s.m_In.m_Height);
    const int64_t width = static_cast<int64_t>(s.m_In.m_Width);
    const int64_t kernelWidth = static_cast<int64_t>(s.m_KernelWidth);
    const size_t windowRow = static_cast<size_t>(kernelWidth) * channels;
    for (int64_t ox = 0; ox < static_cast<int64_t>(s.m_Out.m_Width); ++ox, pixelPatch += t.m_PatchStride)
    {
        Out* out = pixelPatch;
        std::fill(pixelPatch + patch, pixelPatch + t.m_PatchStride, Out(0));
        const int64_t ix0 = ox * g.m_StrideX - g.m_PadLeft;
        const bool rowInside = g.m_DilationX == 1 && ix0 >= 0 && ix0 + kernelWidth <= width;
        for (int64_t ky = 0; ky < static_cast<int64_t>(s.m_KernelHeight); ++ky)
        {
            const int64_t iy = oy * g.m_StrideY - g.m_PadTop + ky * g.m_DilationY;
            if (iy < 0 || iy >= height)
            {
                std::fill(out, out + windowRow, Out(0));
                out += windowRow;
                continue;
            }
            if (rowInside)
            {
                // The window's row is kernel width x channels values in a row of the image.
                CopyValues(image + (static_cast<size_t>(iy) * s.m_In.m_Width + static_cast<size_t>(ix0)) * channels,
                           windowRow, out, table);
                out += windowRow;
                continue;
            }
            for (int64_t kx = 0; kx < kernelWidth; ++kx, out += channels)
            {
                const int64_t ix = ix0 + kx * g.m_DilationX;
                if (ix < 0 || ix >= width)
                {
                    std::fill(out, out + channels, Out(0));
                }
                else
                {
                    CopyValues(image + (static_cast<size_t>(iy) * s.m_In.m_Width + static_cast<size_t>(ix)) * channels,
                               channels, out, table);
                }
            }
        }
    }
}

/// A convolution in NHWC as one matrix product over the output pixels: [pixels, H x W x I] patches times
/// [O, H x W x I] weights, in float, or for quantized data in 16-bit integers (PackedIntGemm). A 1x1 window
/// with stride 1 and no padding multiplies the input itself; any other window gathers its patches first (kept
/// to convolutions whose patches take little memory, see below).
class AccGemmConvolutionWorkload : public IWorkload
{
public:
    /// Float: weights [O, H, W, I] and bias (or null).
    AccGemmConvolutionWorkload(const WorkloadInfo& info, const PatchGeometry& geometry,
                               const std::vector<float>& weights, const float* bias)
        : AccGemmConvolutionWorkload(info, geometry)
    {
        m_Gemm = std::make_unique<PackedGemm>(weights.data(), bias, geometry.m_Shape.m_OutChannels, m_Depth);
        m_PatchValues = geometry.m_Pointwise ? 0 : m_Pixels * m_Depth;
    }

    /// Quantized: zero-point-free weights [O, H, W, I] and the raw int32 bias (or null). Needs SetQuantized
    /// before it runs.
    AccGemmConvolutionWorkload(const WorkloadInfo& info, const PatchGeometry& geometry,
                               const std::vector<int32_t>& weights, const int32_t* bias)
        : AccGemmConvolutionWorkload(info, geometry)
    {
        m_IntGemm = std::make_unique<PackedIntGemm>(weights.data(), bias, geometry.m_Shape.m_OutChannels, m_Depth);
        m_PatchValues = geometry.m_Pointwise ? 0 : m_Pixels * m_IntGemm->RowLength();
    }

    bool AppliesFusedActivation() const override { return true; }
    bool AppliesFusedAddition() const override { return true; }

    /// Quantized: the stored input bytes, of `input`'s quantization, go to the product as they are (a pointwise
    /// one centres each task's rows right before multiplying them; others centre the patches as they gather
    /// them) and every tile to `epilogue`, the output stage.
    void SetQuantized(const GemmEpilogue& epilogue, const TensorInfo& input)
    {
        m_Epilogue = epilogue;
        const int32_t offset = input.GetQuantizationOffset();
        const DataType type = input.GetDataType();
        for (size_t b = 0; b < m_IntTable.size(); ++b)
        {
            m_IntTable[b] = static_cast<int16_t>(ByteValue(type, static_cast<uint8_t>(b)) - offset);
        }
        m_ByteRows.m_Offset = offset;
        m_ByteRows.m_Signed = type != DataType::QAsymmU8;
    }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        if (m_IntGemm)
        {
            GemmByteInput rows = m_ByteRows;
            rows.m_Bytes = static_cast<const uint8_t*>(inputs[0]);
            const int16_t* patches = m_Geometry.m_Pointwise ? nullptr : Gather<int16_t>(inputs[0], m_IntTable.data());
            m_IntGemm->Run(patches, outputs[0], m_Pixels, m_Pool, m_Epilogue, m_Geometry.m_Pointwise ? &rows : nullptr);
            return;
        }
        const float* in = m_Geometry.m_Pointwise ? static_cast<const float*>(inputs[0])
                                                 : Gather<float>(inputs[0], static_cast<const float*>(nullptr));
        m_Gemm->Run(in, static_cast<float*>(outputs[0]), m_Pixels, m_Range.m_Min, m_Range.m_Max, m_Pool,
                    m_Addition ? static_cast<const float*>(inputs.back()) : nullptr);
    }

private:
    AccGemmConvolutionWorkload(const WorkloadInfo& info, const PatchGeometry& geometry)
        : m_Geometry(geometry),
          m_Depth(static_cast<size_t>(geometry.m_Shape.m_KernelHeight) * geometry.m_Shape.m_KernelWidth *
                  geometry.m_Shape.m_InChannels),
          m_Pixels(static_cast<size_t>(geometry.m_Shape.m_Out.m_Batch) * geometry.m_Shape.m_Out.m_Height *
                   geometry.m_Shape.m_Out.m_Width),
          m_Range(FusedRange(info)), m_Addition(info.m_FusedAddition)
    {
        m_Pool = ThreadPoolFor(info, m_Pixels * m_Depth * geometry.m_Shape.m_OutChannels);
    }

    /// The patches of every output pixel, of the input as it is (table null) or of stored bytes looked up in
    /// the table, each patch followed by zeros up to the product's row length.
    template <typename Out>
    const Out* Gather(const void* input, const Out* table)
    {
        // One scratch buffer per calling thread, shared by every such convolution it runs: a network of many of
        // them holds one layer's patches, not all of them. A run never overlaps another on its thread.
        thread_local std::vector<Out> patches;
        if (patches.size() < m_PatchValues)
        {
            patches.resize(m_PatchValues);
        }
        const size_t stride = m_IntGemm ? m_IntGemm->RowLength() : m_Depth;
        PatchTask task{&m_Geometry, input, table, patches.data(), stride};
        pthreadpool_parallelize_1d(m_Pool, table != nullptr ? &GatherPatchRow<uint8_t, Out> : &GatherPatchRow<Out, Out>,
                                   &task,
                                   static_cast<size_t>(m_Geometry.m_Shape.m_Out.m_Batch) *
                                       m_Geometry.m_Shape.m_Out.m_Height,
                                   PoolFlags());
        return patches.data();
    }

    PatchGeometry m_Geometry;
    size_t m_Depth;
    std::unique_ptr<PackedGemm> m_Gemm;
    std::unique_ptr<PackedIntGemm> m_IntGemm;
    size_t m_Pixels;
    OutputRange m_Range;
    pthreadpool_t m_Pool = nullptr;
    size_t m_PatchValues = 0;
    bool m_Addition;
    GemmEpilogue m_Epilogue;
    /// The zero-point-free value of each stored byte (quantized).
    std::array<int16_t, 256> m_IntTable{};
    GemmByteInput m_ByteRows;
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

/// Whether a quantized (not depthwise) convolution runs on the integer matrix product.
template <typename Descriptor>
bool IntGemmTakes(const Descriptor& desc, const ConvShape& shape)
{
    return desc.m_DataLayout == DataLayout::NHWC && PackedIntGemm::Available() &&
           FitsGemm(MakePatchGeometry(desc, shape));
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
    if (!IsIntegerConvolution(info))
    {
        return Refuse(info, reason, std::string("no integer convolution for ") + GetDataTypeName(in) + " data with " +
                                        GetDataTypeName(weights.GetDataType()) + " weights");
    }
    if (desc.m_DataLayout != DataLayout::NHWC)
    {
        return Refuse(info, reason, "quantized convolutions run in NHWC only");
    }
    // XNNPACK's own quantized operators requantize in float and round halves to even, which is not the
    // fixed-point arithmetic. Its float operator sums the integers exactly while no partial sum can reach 2^24;
    // the integer matrix product sums any.
    if (ConvolutionAccumulatorBound(info, depthwise) >= g_ExactFloatLimit &&
        (depthwise || !IntGemmTakes(desc, ReadShape<Descriptor>(info, false))))
    {
        return Refuse(info, reason, "accumulators may reach 2^24, beyond exact float sums");
    }
    kind = ConvKind::Exact;
    return true;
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

/// Float weights in XNNPACK's order: [O, H, W, I] for convolution, [H, W, I * M] for depthwise.
std::vector<float> FloatWeights(const WorkloadInfo& info, bool depthwise, bool nchw)
{
    const TensorShape& w = info.m_Constants[0].GetShape();
    return depthwise ? DecodeConstant(info.m_Constants[0])
                     : CanonicalConvolutionWeights(DecodeConstant(info.m_Constants[0]), w, !nchw);
}

/// The float engine of a convolution: the packed matrix product where it fits (and `gemm` allows it), else
/// XNNPACK's operator; null when XNNPACK does not take the parameters.
template <typename Descriptor, bool Depthwise>
IWorkloadPtr CreateFloatEngine(const WorkloadInfo& info, const ConvShape& s, const std::vector<float>& weights,
                               const float* bias, bool gemm)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    const bool nchw = desc.m_DataLayout == DataLayout::NCHW;
    const PatchGeometry geometry = MakePatchGeometry(desc, s);
    if (gemm && !Depthwise && !nchw && PackedGemm::Available() && FitsGemm(geometry))
    {
        return IWorkloadPtr(new AccGemmConvolutionWorkload(info, geometry, weights, bias));
    }
    const uint32_t groups = Depthwise ? s.m_InChannels : 1;
    const size_t groupIn = Depthwise ? 1 : s.m_InChannels;
    const size_t groupOut = Depthwise ? s.m_OutChannels / s.m_InChannels : s.m_OutChannels;
    const uint32_t flags = (Depthwise ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0) | g_OperatorFlags;
    const OutputRange range = FloatOutputRange(info);
    xnn_operator_t op = nullptr;
    const xnn_status status = xnn_create_convolution2d_nhwc_f32(
        desc.m_PadTop, desc.m_PadRight, desc.m_PadBottom, desc.m_PadLeft, s.m_KernelHeight, s.m_KernelWidth,
        desc.m_StrideY, desc.m_StrideX, desc.m_DilationY, desc.m_DilationX, groups, groupIn, groupOut, s.m_InChannels,
        s.m_OutChannels, weights.data(), bias, range.m_Min, range.m_Max, flags, &op);
    OperatorPtr owned(op);
    if (status != xnn_status_success)
    {
        return nullptr;
    }
    return IWorkloadPtr(new AccConvolutionWorkload(info, std::move(owned), s, nchw));
}

template <typename Descriptor, bool Depthwise>
IWorkloadPtr CreateAccConvolution(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<Descriptor>();
    ConvKind kind = ConvKind::F32;
    std::string reason;
    ChooseKind<Descriptor>(info, Depthwise, kind, reason);
    const ConvShape s = ReadShape<Descriptor>(info, Depthwise);
    IWorkloadPtr engine;
    if (kind == ConvKind::F32)
    {
        const float* bias = desc.m_BiasEnabled ? static_cast<const float*>(info.m_Constants[1].GetMemoryArea()) : nullptr;
        engine = CreateFloatEngine<Descriptor, Depthwise>(
            info, s, FloatWeights(info, Depthwise, desc.m_DataLayout == DataLayout::NCHW), bias, true);
    }
    else
    {
        const std::vector<int32_t> centred = ExactWeights(info, Depthwise);
        // Depthwise layers in one fused pass where this machine runs it.
        IWorkloadPtr fused = Depthwise ? CreateAccDepthwiseQuantized(info, centred) : nullptr;
        if (fused)
        {
            return fused;
        }
        const int32_t* rawBias =
            desc.m_BiasEnabled ? static_cast<const int32_t*>(info.m_Constants[1].GetMemoryArea()) : nullptr;
        // The engine sums only: a fused ReLU/ReLU6 clamps the stored values in the output stage.
        WorkloadInfo sums = info;
        sums.m_FusedActivation = nullptr;
        AccGemmConvolutionWorkload* gemm = nullptr;
        if (!Depthwise && IntGemmTakes(desc, s))
        {
            auto product = std::make_unique<AccGemmConvolutionWorkload>(sums, MakePatchGeometry(desc, s), centred,
                                                                        rawBias);
            gemm = product.get();
            engine = std::move(product);
        }
        else
        {
            const std::vector<float> bias = rawBias != nullptr ? std::vector<float>(rawBias, rawBias + s.m_OutChannels)
                                                               : std::vector<float>();
            engine = CreateFloatEngine<Descriptor, Depthwise>(sums, s, std::vector<float>(centred.begin(), centred.end()),
                                                              rawBias != nullptr ? bias.data() : nullptr, false);
        }
        if (engine)
        {
            // The passes in and out around a float engine take a few operations per element: threads only from
            // 64k elements.
            auto exact = std::make_unique<AccExactQuantizedWorkload>(
                info, std::move(engine), ExactOutputStage(info, info.m_Constants[0].GetInfo(), s.m_OutChannels),
                ThreadPoolFor(info, NumElements(info.m_OutputInfos[0])));
            if (gemm != nullptr)
            {
                // The product takes the stored bytes and requantizes each tile as it finishes: no pass over the
                // input first, no float output, no pass after it.
                const double bound =
                    AccumulatorBound(info.m_InputInfos[0], centred, s.m_OutChannels, Depthwise, rawBias);
                gemm->SetQuantized(exact->StageInEngine(s.m_OutChannels, bound), info.m_InputInfos[0]);
                exact->EngineTakesBytes();
            }
            engine = std::move(exact);
        }
    }
    // The support function let through only parameters XNNPACK takes; the layer never changes kernel here.
    if (!engine)
    {
        CheckXnn(xnn_status_unsupported_parameter, "convolution creation");
    }
    return engine;
}

} // namespace

NORVI_REGISTER_KERNEL("CpuAcc", Convolution2d, (IsAccConvolutionSupported<Convolution2dDescriptor, false>),
                      (CreateAccConvolution<Convolution2dDescriptor, false>));
NORVI_REGISTER_KERNEL("CpuAcc", DepthwiseConvolution2d,
                      (IsAccConvolutionSupported<DepthwiseConvolution2dDescriptor, true>),
                      (CreateAccConvolution<DepthwiseConvolution2dDescriptor, true>));

} // namespace acc
} // namespace norvi
