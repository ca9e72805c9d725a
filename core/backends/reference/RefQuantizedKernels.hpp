//
// Kernels of quantized data computed in integers, with the arithmetic of RefQuantizedMath.hpp. Each kind's CpuRef
// kernel asks IsInteger<Kind> when it makes a workload and hands such layers here; everything else it computes in
// float as before. The CpuAcc kernels use the output stage and the centred values for their own fast paths.
//
#pragma once

#include "RefQuantizedMath.hpp"
#include "RefWorkloadUtils.hpp"

#include <cstdint>
#include <vector>

namespace norvi
{
namespace reference
{

/// Stored values of a quantized tensor minus its zero point.
std::vector<int32_t> CenteredValues(const TensorInfo& info, const void* data);
void CenterValues(const TensorInfo& info, const void* data, int32_t* values);

/// The end of a convolution or fully connected layer: each 32-bit accumulator scaled by its output channel's
/// multiplier, offset by the output zero point and clamped to [m_Min, m_Max] (the type's range unless an
/// activation was folded in).
struct OutputStage
{
    std::vector<QuantizedMultiplier> m_Multipliers;
    DataType m_Type = DataType::QAsymmU8;
    int32_t m_Offset = 0;
    int32_t m_Min = 0;
    int32_t m_Max = 0;
    /// Output element i belongs to channel (i / m_ChannelStride) % m_Channels.
    uint64_t m_ChannelStride = 1;
    uint64_t m_Channels = 1;

    int64_t Requantize(int32_t acc, uint64_t channel) const
    {
        const QuantizedMultiplier& q = m_Multipliers[m_Multipliers.size() == 1 ? 0 : channel];
        return static_cast<int64_t>(MultiplyByQuantizedMultiplier(acc, q)) + m_Offset;
    }

    /// Accumulators (int64 or wrapping uint32 from the reference loops, float holding exact integers from a float engine) are
    /// truncated to 32 bits first, as the runtime whose results these are accumulates in int32.
    template <typename Acc>
    void Apply(const Acc* acc, void* output, uint64_t count) const
    {
        ApplyRange(acc, output, 0, count);
    }

    /// Elements [first, first + count) only, so that parts can run on different threads.
    template <typename Acc>
    void ApplyRange(const Acc* acc, void* output, uint64_t first, uint64_t count) const
    {
        switch (m_Type)
        {
            case DataType::QAsymmU8: ApplyTyped(acc, static_cast<uint8_t*>(output), first, count); break;
            case DataType::QSymmS16: ApplyTyped(acc, static_cast<int16_t*>(output), first, count); break;
            default: ApplyTyped(acc, static_cast<int8_t*>(output), first, count); break;
        }
    }

private:
    static int32_t ToInt32(float acc) { return static_cast<int32_t>(acc); }
    static int32_t ToInt32(int64_t acc) { return static_cast<int32_t>(static_cast<uint32_t>(acc)); }
    static int32_t ToInt32(uint32_t acc) { return static_cast<int32_t>(acc); }
    static int32_t ToInt32(int32_t acc) { return acc; }

    template <typename Acc, typename T>
    void ApplyTyped(const Acc* acc, T* output, uint64_t first, uint64_t count) const
    {
        if (m_Multipliers.size() == 1)
        {
            // One multiplier for every channel: a loop without channel bookkeeping.
            const QuantizedMultiplier q = m_Multipliers[0];
            for (uint64_t i = first; i < first + count; ++i)
            {
                const int64_t value = static_cast<int64_t>(MultiplyByQuantizedMultiplier(ToInt32(acc[i]), q)) + m_Offset;
                output[i] = static_cast<T>(std::min<int64_t>(std::max<int64_t>(value, m_Min), m_Max));
            }
            return;
        }
        // The channel advances with the element; no division per element.
        uint64_t channel = (first / m_ChannelStride) % m_Channels;
        uint64_t inRun = first % m_ChannelStride;
        for (uint64_t i = first; i < first + count; ++i)
        {
            const int64_t value = Requantize(ToInt32(acc[i]), channel);
            output[i] = static_cast<T>(std::min<int64_t>(std::max<int64_t>(value, m_Min), m_Max));
            if (++inRun == m_ChannelStride)
            {
                inRun = 0;
                if (++channel == m_Channels)
                {
                    channel = 0;
                }
            }
        }
    }
};

/// Stored values moved from one quantization into another, in integers. The requantizing form is the runtime's
/// Quantize of quantized data (a fixed-point multiplier of input / output scale); the concatenation form is its
/// Concatenation of inputs of other scales, which rescales in float: round(q * s + b) + zpOut with
/// s = inScale * (1 / outScale) and b = -zpIn * s.
class QuantizedMove
{
public:
    QuantizedMove() = default;
    QuantizedMove(const TensorInfo& in, const TensorInfo& out, bool concatenation);
    /// Elements [0, count) of src (input quantization) into dst (output quantization); src and dst may be one.
    void Apply(const void* src, void* dst, uint64_t count) const;

    /// Whether both sides are integer-quantized with one scale each.
    static bool Applies(const TensorInfo& in, const TensorInfo& out);

private:
    Rescale m_Rescale;
    bool m_Concatenation = false;
    float m_Scale = 1.0f;
    float m_Bias = 0.0f;
    DataType m_In = DataType::QAsymmU8;
    DataType m_Out = DataType::QAsymmU8;
};

/// The output stage of a layer whose input slot 0 is the data, `weights` the weights and output slot 0 the result.
OutputStage MakeOutputStage(const WorkloadInfo& info, const TensorInfo& weights, uint64_t channels,
                            uint64_t channelStride);

/// Convolution2d and DepthwiseConvolution2d of 8-bit quantized data, weights (per-tensor, or per-axis along
/// the output channels) and a Signed32 bias or none.
bool IsIntegerConvolution(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerConvolution(const WorkloadInfo& info);

/// FullyConnected of 8-bit quantized data and weights, a Signed32 bias or none.
bool IsIntegerFullyConnected(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerFullyConnected(const WorkloadInfo& info);

/// Average pooling of integer-quantized data in and out in one quantization.
bool IsIntegerPooling2d(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerPooling2d(const WorkloadInfo& info);

/// The constants of Addition, Subtraction or Multiplication of 8-bit data, worked out when the workload is made,
/// and the arithmetic of one element. CpuAcc tabulates Stored over every pair of stored bytes, so both backends
/// give the same bytes by construction.
struct BinaryQuantization
{
    LayerType m_Type = LayerType::Addition;
    DataType m_In0 = DataType::QAsymmU8;
    DataType m_In1 = DataType::QAsymmU8;
    DataType m_Out = DataType::QAsymmU8;
    int32_t m_Offset0 = 0;
    int32_t m_Offset1 = 0;
    int32_t m_OutputOffset = 0;
    /// The output type's range.
    int32_t m_Min = 0;
    int32_t m_Max = 0;
    QuantizedMultiplier m_Multiplier0;
    QuantizedMultiplier m_Multiplier1;
    QuantizedMultiplier m_OutputMultiplier;

    /// The output before saturation, from two stored input values.
    int64_t operator()(int32_t q0, int32_t q1) const
    {
        const int32_t a = q0 - m_Offset0;
        const int32_t b = q1 - m_Offset1;
        if (m_Type == LayerType::Multiplication)
        {
            return int64_t(m_OutputOffset) + MultiplyByQuantizedMultiplier(a * b, m_OutputMultiplier);
        }
        constexpr int leftShift = 20;
        const int32_t scaledA = MultiplyByQuantizedMultiplier(a * (1 << leftShift), m_Multiplier0);
        const int32_t scaledB = MultiplyByQuantizedMultiplier(b * (1 << leftShift), m_Multiplier1);
        const int32_t raw = m_Type == LayerType::Addition ? scaledA + scaledB : scaledA - scaledB;
        return int64_t(m_OutputOffset) + MultiplyByQuantizedMultiplier(raw, m_OutputMultiplier);
    }

    /// The stored output value: saturated to the output type.
    int32_t Stored(int32_t q0, int32_t q1) const
    {
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>((*this)(q0, q1), m_Min), m_Max));
    }
};

/// The constants of a layer that IsIntegerElementwise takes.
BinaryQuantization MakeBinaryQuantization(const WorkloadInfo& info);

/// Addition, Subtraction and Multiplication of per-tensor integer-quantized inputs and output.
bool IsIntegerElementwise(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerElementwise(const WorkloadInfo& info);

/// ReLu and BoundedReLu of per-tensor integer-quantized data: a rescale to the output's quantization and a clamp
/// to the quantized bounds.
bool IsIntegerActivation(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerActivation(const WorkloadInfo& info);

/// Sigmoid, TanH (a = b = 1) and HardSwish of 8-bit data, in fixed point through a table of the 256 answers.
bool IsIntegerNonlinearActivation(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerNonlinearActivation(const WorkloadInfo& info);

/// Softmax of 8-bit data along split's axis, in fixed point.
bool IsIntegerSoftmax(const WorkloadInfo& info, float beta);
IWorkloadPtr CreateIntegerSoftmax(const WorkloadInfo& info, float beta, const AxisSplit& split);

/// L2Normalization of 8-bit data along split's axis (the channels), in fixed point.
bool IsIntegerL2Normalization(const WorkloadInfo& info);
IWorkloadPtr CreateIntegerL2Normalization(const WorkloadInfo& info, const AxisSplit& split);

/// The quantized range [min, max] of a ReLu or BoundedReLu in the output's quantization, inside the type's range
/// (min <= max).
void ActivationRange(const ActivationDescriptor& desc, const TensorInfo& output, int32_t& min, int32_t& max);

/// The end of a quantized Mean or Sum: from the sum of `count` stored input values to the stored output value.
/// Mean scales by input scale / (count x output scale) as a quantized multiplier and adds the output zero point
/// less the input zero point rescaled and rounded; Sum rescales in float and rounds.
struct ReduceStage
{
    bool m_Mean = true;
    QuantizedMultiplier m_Multiplier;
    int32_t m_Bias = 0;
    float m_Scale = 1.0f;
    float m_FloatBias = 0.0f;
    int32_t m_Offset = 0;
    int32_t m_Min = 0;
    int32_t m_Max = 0;

    ReduceStage() = default;
    ReduceStage(const TensorInfo& input, const TensorInfo& output, uint64_t count, bool mean);
    int32_t operator()(int64_t sum) const;
};

/// Mean, or Reduce of Sum or Mean, of per-tensor integer-quantized data.
bool IsIntegerReduce(const WorkloadInfo& info, ReduceOperation operation);

} // namespace reference
} // namespace norvi
