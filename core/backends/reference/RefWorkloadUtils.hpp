//
// What the reference kernels share: support answers with reasons, float views of quantized tensors,
// broadcasting plans and small shape helpers.
//
#pragma once

#include "RefTensorCodec.hpp"

#include <backends/WorkloadData.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace norvi
{
namespace reference
{

/// The types computed in float: Float32 directly, the others decoded and encoded around the computation.
bool IsFloatComputed(DataType type);
bool TypeIn(DataType type, std::initializer_list<DataType> types);

/// Sets reason to "<Kind> '<name>': <why>" and answers false.
bool Refuse(const WorkloadInfo& info, std::string& reason, const std::string& why);

/// Exact slot counts (inputs between minInputs and maxInputs).
bool CheckSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t maxInputs, size_t outputs);
/// Every input and output convertible and of a type the predicate accepts.
bool CheckTypes(const WorkloadInfo& info, std::string& reason, bool (*accepts)(DataType), const char* accepted);
/// Constant count at least `count`.
bool CheckConstants(const WorkloadInfo& info, std::string& reason, size_t count);
bool CheckElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& tensor, uint64_t expected,
                       const char* what);
std::string ShapeText(const TensorShape& shape);

/// An input seen as float: Float32 data is used where it lies, anything else is decoded into a buffer
/// sized once.
class FloatInput
{
public:
    FloatInput() = default;
    explicit FloatInput(const TensorInfo& info);
    const float* Get(const void* data);

private:
    TensorCodec m_Codec;
    std::vector<float> m_Scratch;
    bool m_Direct = true;
};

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

/// Row-major strides of a shape, in elements.
std::array<uint64_t, MaxTensorDimensions> Strides(const TensorShape& shape);

/// Two inputs broadcast against each other (numpy rules, aligned at the last dimension) into the output shape.
struct BroadcastPlan
{
    unsigned int m_Rank = 0;
    std::array<uint32_t, MaxTensorDimensions> m_Shape{};
    std::array<uint64_t, MaxTensorDimensions> m_StrideA{};
    std::array<uint64_t, MaxTensorDimensions> m_StrideB{};
    uint64_t m_NumElements = 0;
};

/// False when the shapes do not broadcast to the output shape.
bool MakeBroadcastPlan(const TensorShape& a, const TensorShape& b, const TensorShape& output, BroadcastPlan& plan);

template <typename T, typename Out, typename Op>
void BroadcastBinary(const BroadcastPlan& plan, const T* a, const T* b, Out* out, Op op)
{
    if (plan.m_NumElements == 0)
    {
        return;
    }
    const unsigned int last = plan.m_Rank - 1;
    const uint32_t inner = plan.m_Shape[last];
    const uint64_t sa = plan.m_StrideA[last];
    const uint64_t sb = plan.m_StrideB[last];
    std::array<uint32_t, MaxTensorDimensions> index{};
    uint64_t offsetA = 0;
    uint64_t offsetB = 0;
    for (uint64_t done = 0; done < plan.m_NumElements; done += inner)
    {
        for (uint32_t i = 0; i < inner; ++i)
        {
            out[done + i] = op(a[offsetA + i * sa], b[offsetB + i * sb]);
        }
        // Advance the outer index like an odometer.
        for (int d = static_cast<int>(last) - 1; d >= 0; --d)
        {
            offsetA += plan.m_StrideA[d];
            offsetB += plan.m_StrideB[d];
            if (++index[d] < plan.m_Shape[d])
            {
                break;
            }
            offsetA -= plan.m_StrideA[d] * index[d];
            offsetB -= plan.m_StrideB[d] * index[d];
            index[d] = 0;
        }
    }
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
};

/// False unless the shape has four dimensions and the layout is NHWC or NCHW.
bool MakeImageGeometry(const TensorShape& shape, DataLayout layout, ImageGeometry& geometry);

/// Helper of the kinds whose workloads are one lambda over the raw slot pointers.
template <typename Fn>
class LambdaWorkload : public IWorkload
{
public:
    explicit LambdaWorkload(Fn fn) : m_Fn(std::move(fn)) {}
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        m_Fn(inputs, outputs);
    }

private:
    Fn m_Fn;
};

template <typename Fn>
IWorkloadPtr MakeLambdaWorkload(Fn fn)
{
    return IWorkloadPtr(new LambdaWorkload<Fn>(std::move(fn)));
}

} // namespace reference
} // namespace norvi

namespace norvi
{
namespace reference
{

/// Decodes a bias of `count` elements. A Signed32 bias without a scale of its own takes the scale
/// input-scale x weight-scale (per output channel when the weights are per-axis).
class BiasDecoder
{
public:
    BiasDecoder() = default;
    BiasDecoder(const TensorInfo& bias, const TensorInfo& input, const TensorInfo& weights, uint64_t count);
    void Decode(const void* data, float* out) const;

private:
    TensorCodec m_Codec;
    std::vector<float> m_Scales;
    uint64_t m_Count = 0;
};

/// The scale of each output channel of quantized weights (one entry when the weights are per-tensor).
std::vector<float> WeightScales(const TensorInfo& weights);

/// Output size of a sliding window along one dimension; false when the window does not fit.
bool WindowOutputSize(uint32_t input, uint32_t padBefore, uint32_t padAfter, uint32_t kernel, uint32_t stride,
                      uint32_t dilation, bool ceiling, uint32_t& output);

} // namespace reference
} // namespace norvi
