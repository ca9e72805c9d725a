//
// What the kernels share: support answers with reasons, float views of any tensor through the codec, bias
// decoding, broadcasting, coordinate walks, image geometry and the workload that wraps a configured callable.
// The CpuAcc kernels use these too, for their support answers and for what they hand to the reference code.
//
#pragma once

#include "RefQuantizedMath.hpp"
#include "RefTensorCodec.hpp"

#include <backends/WorkloadData.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/QuantizeHelper.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace norvi
{
namespace reference
{

// ---------------------------------------------------------------------------------------------------------------
// Element types.

/// The types computed in float: Float32 directly, Float16 and the quantized types decoded and encoded around it.
bool IsFloatComputed(DataType type);
bool IsIntegerType(DataType type);
bool TypeIn(DataType type, std::initializer_list<DataType> types);
std::string TypeText(DataType type);

inline uint64_t NumElements(const TensorInfo& info)
{
    return info.GetShape().GetNumElements64();
}

// ---------------------------------------------------------------------------------------------------------------
// Support answers.

/// "<Kind> '<name>'".
std::string KindName(const WorkloadInfo& info);
/// Sets reason to "<Kind> '<name>': <why>" and answers false.
bool Refuse(const WorkloadInfo& info, std::string& reason, const std::string& why);
std::string ShapeText(const TensorShape& shape);

constexpr size_t AnySlotCount = std::numeric_limits<size_t>::max();

/// Inputs between minInputs and maxInputs, exactly `outputs` outputs.
bool CheckSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t maxInputs, size_t outputs);
/// At least the slots the kernel reads, a descriptor, and every slot decodable (no BFloat16, per-axis scales
/// that fit their dimension, known shapes), so a malformed layer is refused rather than read out of range.
bool CheckReadableSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t minOutputs);
/// Every input and output decodable and of a type the predicate accepts.
bool CheckTypes(const WorkloadInfo& info, std::string& reason, bool (*accepts)(DataType), const char* accepted);
/// Every slot Float32, Float16 or quantized.
bool CheckFloatComputed(const WorkloadInfo& info, std::string& reason);
/// Data-movement kinds: one element type in and out, any but BFloat16.
bool CheckSameType(const WorkloadInfo& info, std::string& reason, const TensorInfo& in, const TensorInfo& out);
/// At least `count` constants, each decodable and with data unless empty.
bool CheckConstants(const WorkloadInfo& info, std::string& reason, size_t count);
bool CheckElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& tensor, uint64_t expected,
                       const char* what);
/// Slots that the kernel walks as flat arrays of one length.
bool CheckSameElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& a, const TensorInfo& b,
                           const char* what);
bool CheckShape(const WorkloadInfo& info, std::string& reason, const TensorShape& actual,
                const TensorShape& expected, const std::string& what);

/// A constant that the layer has: non-null data and at least one element.
inline bool IsPresent(const ConstTensor& tensor)
{
    return tensor.GetMemoryArea() != nullptr && NumElements(tensor.GetInfo()) > 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Float views.

/// An input seen as float: Float32 data is used where it lies, anything else is decoded into a buffer
/// sized once. Given the data of a constant input, it decodes that once and Get hands out the same floats on
/// every run.
class FloatInput
{
public:
    FloatInput() = default;
    explicit FloatInput(const TensorInfo& info, const void* constant = nullptr);
    const float* Get(const void* data);

private:
    TensorCodec m_Codec;
    std::vector<float> m_Scratch;
    bool m_Direct = true;
    bool m_Decoded = false;
};

/// The float view of input slot `slot`, decoded once when a Constant layer feeds it.
inline FloatInput FloatInputOf(const WorkloadInfo& info, size_t slot)
{
    return FloatInput(info.m_InputInfos[slot], info.GetConstantInput(slot));
}

/// An output computed in float: Float32 is written in place, anything else through a buffer encoded by Finish.
class FloatOutput
{
public:
    FloatOutput() = default;
    explicit FloatOutput(const TensorInfo& info);
    float* Get(void* data);
    void Finish(void* data);

private:
    TensorCodec m_Codec;
    std::vector<float> m_Scratch;
    bool m_Direct = true;
};

/// The scale of each output channel of quantized weights (one entry when the weights are per-tensor).
std::vector<float> WeightScales(const TensorInfo& weights);

/// Decodes a bias of `count` elements. A Signed32 bias with a scale of its own is decoded with it; one without
/// holds multiples of input scale x weight scale (one weight scale per output channel for per-axis weights;
/// input scale 1 for float input) when the weights are quantized, and plain integers otherwise.
class BiasDecoder
{
public:
    BiasDecoder() = default;
    BiasDecoder(const TensorInfo& bias, const TensorInfo& input, const TensorInfo& weights, uint64_t count);
    void Decode(const void* data, float* out) const;
    std::vector<float> Decode(const void* data) const;

private:
    TensorCodec m_Codec;
    std::vector<float> m_Scales;
    uint64_t m_Count = 0;
};

/// A bias arriving on an input slot, as `count` floats: decoded once when a Constant layer feeds it, else on
/// every run.
class BiasInput
{
public:
    BiasInput() = default;
    BiasInput(const WorkloadInfo& info, size_t slot, const TensorInfo& input, const TensorInfo& weights,
              uint64_t count);
    const float* Get(const void* data);

private:
    BiasDecoder m_Decoder;
    std::vector<float> m_Values;
    bool m_Constant = false;
};

/// The bytes of a zero of the type (the offset for asymmetric quantized types).
std::vector<uint8_t> ZeroElement(const TensorInfo& info);

bool SameQuantization(const TensorInfo& a, const TensorInfo& b);

/// After a byte-wise data move into an output (elements still in the input's quantization), rewrites them in the
/// output's quantization when it differs; does nothing otherwise.
class Requantizer
{
public:
    Requantizer() = default;
    Requantizer(const TensorInfo& inInfo, const TensorInfo& outInfo);
    void Apply(void* dst);

private:
    bool m_Needed = false;
    /// Both sides integer-quantized per tensor: rescaled in integers, like the runtime's requantizing Quantize.
    bool m_Integer = false;
    Rescale m_Rescale;
    DataType m_Type = DataType::QAsymmU8;
    TensorCodec m_AsInput;
    TensorCodec m_Output;
    std::vector<float> m_Scratch;
};

// ---------------------------------------------------------------------------------------------------------------
// Shapes and walks.

/// Row-major strides of a shape, in elements.
std::array<uint64_t, MaxTensorDimensions> Strides(const TensorShape& shape);

/// Per-output-dimension strides of an input broadcast against an output shape (numpy rules, right aligned; a
/// size-1 dimension has stride 0; leading ones of a longer input are dropped).
struct BroadcastStrides
{
    std::array<uint64_t, MaxTensorDimensions> m_Strides{};
};

/// False when the input does not broadcast to the output.
bool MakeBroadcastStrides(const TensorShape& input, const TensorShape& output, BroadcastStrides& result);

/// Calls fn(outIndex, offsets) for each output element in order, with the broadcast offset of each input.
template <size_t N, typename Fn>
void ForEachBroadcast(const TensorShape& output, const std::array<BroadcastStrides, N>& inputs, Fn&& fn)
{
    const unsigned int rank = output.GetNumDimensions();
    const uint64_t total = output.GetNumElements64();
    if (rank == 0 || total == 0)
    {
        if (total != 0)
        {
            fn(uint64_t(0), std::array<uint64_t, N>{});
        }
        return;
    }
    const unsigned int last = rank - 1;
    const uint32_t inner = output[last];
    std::array<unsigned int, MaxTensorDimensions> index{};
    std::array<uint64_t, N> base{};
    for (uint64_t done = 0; done < total; done += inner)
    {
        std::array<uint64_t, N> offsets = base;
        for (uint32_t i = 0; i < inner; ++i)
        {
            fn(done + i, offsets);
            for (size_t k = 0; k < N; ++k)
            {
                offsets[k] += inputs[k].m_Strides[last];
            }
        }
        // Advance the outer index like an odometer.
        for (int d = static_cast<int>(last) - 1; d >= 0; --d)
        {
            ++index[d];
            for (size_t k = 0; k < N; ++k)
            {
                base[k] += inputs[k].m_Strides[d];
            }
            if (index[d] < output[static_cast<unsigned int>(d)])
            {
                break;
            }
            for (size_t k = 0; k < N; ++k)
            {
                base[k] -= inputs[k].m_Strides[d] * index[d];
            }
            index[d] = 0;
        }
    }
}

/// Both inputs of a binary kind broadcast to its output; when not, a refusal naming the input.
bool CheckBroadcast(const WorkloadInfo& info, std::string& reason, std::array<BroadcastStrides, 2>& strides);

/// out[i] = op(a[...], b[...]) over the broadcast of two inputs.
template <typename T, typename Out, typename Op>
void BroadcastBinary(const TensorShape& output, const std::array<BroadcastStrides, 2>& strides, const T* a,
                     const T* b, Out* out, Op op)
{
    ForEachBroadcast(output, strides, [&](uint64_t o, const std::array<uint64_t, 2>& off) {
        out[o] = op(a[off[0]], b[off[1]]);
    });
}

/// A shape seen around one axis: the product of the dimensions before it, its size, the product after it.
struct AxisSplit
{
    uint64_t m_Outer = 1;
    uint64_t m_AxisSize = 0;
    uint64_t m_Inner = 1;
};

/// For an axis below the shape's rank.
AxisSplit SplitAtAxis(const TensorShape& shape, unsigned int axis);
/// Resolves a negative axis (from the back) and splits there; when the axis is outside the shape's dimensions,
/// a refusal "axis A is outside the <whose> N dimensions".
bool SplitAtAxis(const WorkloadInfo& info, std::string& reason, const TensorShape& shape, int axis,
                 const char* whose, AxisSplit& split);

using Coords = std::array<unsigned int, MaxTensorDimensions>;

/// Calls fn(coords) for every element of the shape in row-major order.
template <typename Fn>
void ForEachCoord(const TensorShape& shape, Fn&& fn)
{
    const unsigned int rank = shape.GetNumDimensions();
    const uint64_t total = shape.GetNumElements64();
    Coords c{};
    for (uint64_t i = 0; i < total; ++i)
    {
        fn(c);
        for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
        {
            if (++c[d] < shape[static_cast<unsigned int>(d)])
            {
                break;
            }
            c[d] = 0;
        }
    }
}

inline uint64_t FlatIndex(const TensorShape& shape, const Coords& c)
{
    uint64_t index = 0;
    for (unsigned int d = 0; d < shape.GetNumDimensions(); ++d)
    {
        index = index * shape[d] + c[d];
    }
    return index;
}

/// The shape seen as 4-D NHWC or NCHW: sizes and strides of batch, height, width, channels.
struct ImageGeometry
{
    uint32_t m_Batch = 0;
    uint32_t m_Height = 0;
    uint32_t m_Width = 0;
    uint32_t m_Channels = 0;
    uint64_t m_BatchStride = 0;
    uint64_t m_HeightStride = 0;
    uint64_t m_WidthStride = 0;
    uint64_t m_ChannelStride = 0;

    uint64_t Index(uint64_t n, uint64_t c, uint64_t h, uint64_t w) const
    {
        return n * m_BatchStride + c * m_ChannelStride + h * m_HeightStride + w * m_WidthStride;
    }
};

/// False unless the shape has four dimensions and the layout is NHWC or NCHW.
bool MakeImageGeometry(const TensorShape& shape, DataLayout layout, ImageGeometry& geometry);
/// For shapes already known to be 4-D in NHWC or NCHW.
ImageGeometry MakeImageGeometry(const TensorShape& shape, DataLayout layout);

/// Output size of a sliding window along one dimension; false when the window does not fit.
bool WindowOutputSize(uint32_t input, uint32_t padBefore, uint32_t padAfter, uint32_t kernel, uint32_t stride,
                      uint32_t dilation, bool ceiling, uint32_t& output);

/// Checks that a 2-D window (the descriptor's pads and strides, the given kernel and dilations) over `in` gives
/// `out`'s height and width and keeps the batch. `misfit` is the refusal when the window does not fit the padded
/// input.
template <typename Descriptor>
bool CheckWindowOutput(const WorkloadInfo& info, std::string& reason, const Descriptor& desc, const ImageGeometry& in,
                       const ImageGeometry& out, uint32_t kernelHeight, uint32_t kernelWidth, uint32_t dilationY,
                       uint32_t dilationX, bool ceiling, const std::string& misfit)
{
    uint32_t height = 0;
    uint32_t width = 0;
    if (!WindowOutputSize(in.m_Height, desc.m_PadTop, desc.m_PadBottom, kernelHeight, desc.m_StrideY, dilationY,
                          ceiling, height) ||
        !WindowOutputSize(in.m_Width, desc.m_PadLeft, desc.m_PadRight, kernelWidth, desc.m_StrideX, dilationX,
                          ceiling, width))
    {
        return Refuse(info, reason, misfit);
    }
    if (height != out.m_Height || width != out.m_Width || in.m_Batch != out.m_Batch)
    {
        return Refuse(info, reason, "output shape " + ShapeText(info.m_OutputInfos[0].GetShape()) +
                                        " does not match the window arithmetic (height " + std::to_string(height) +
                                        ", width " + std::to_string(width) + ")");
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Workloads.

/// A workload around a configured callable over the raw slot pointers: everything computed at creation lives in
/// the callable.
template <typename Fn>
class LambdaWorkload : public IWorkload
{
public:
    LambdaWorkload(Fn fn, bool decodesToFloat) : m_Fn(std::move(fn)), m_DecodesToFloat(decodesToFloat) {}
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        m_Fn(inputs, outputs);
    }
    bool DecodesToFloat() const override { return m_DecodesToFloat; }

private:
    Fn m_Fn;
    bool m_DecodesToFloat;
};

/// decodesToFloat: the callable computes the layer's quantized data in float (see DecodesQuantized).
template <typename Fn>
IWorkloadPtr MakeWorkload(Fn fn, bool decodesToFloat = false)
{
    return std::make_unique<LambdaWorkload<Fn>>(std::move(fn), decodesToFloat);
}

/// Whether a kernel that computes in float decodes quantized data for this layer: any slot is quantized.
bool DecodesQuantized(const WorkloadInfo& info);

/// A float-computed workload of one input and one output: kernel(const float* x, float* y).
template <typename Kernel>
IWorkloadPtr MakeFloatWorkload(const WorkloadInfo& info, Kernel kernel)
{
    return MakeWorkload([kernel = std::move(kernel), in = FloatInputOf(info, 0),
                         out = FloatOutput(info.m_OutputInfos[0])](const std::vector<const void*>& inputs,
                                                                   const std::vector<void*>& outputs) mutable {
        kernel(in.Get(inputs[0]), out.Get(outputs[0]));
        out.Finish(outputs[0]);
    }, DecodesQuantized(info));
}

} // namespace reference
} // namespace norvi
