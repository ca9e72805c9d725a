//
// Mean and Reduce (Sum, Max, Mean, Min, Prod) over a set of axes; no axes means every axis.
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <limits>

namespace norvi
{
namespace reference
{

// Filled once by MakeReduce and copied into the workload. Shape {2, 3, 4} reduced over axis 1 has
// output strides {4, 0, 1}, 8 output elements and a reduced count of 3.
struct ReduceParams
{
    TensorShape m_InputShape;
    /// Output stride of each input dimension; 0 for a reduced one.
    std::array<uint64_t, MaxTensorDimensions> m_OutputStrides{};
    uint64_t m_OutputElements = 0;
    uint64_t m_ReducedCount = 1;
    ReduceOperation m_Operation = ReduceOperation::Sum;
};

/// Steps the input index (last dimension fastest) and the output offset it reduces into.
inline void NextInputElement(const ReduceParams& p, std::array<uint32_t, MaxTensorDimensions>& index, uint64_t& out)
{
    // For shape {2, 3} reduced over axis 0 the strides are {0, 1}, and the offsets run 0, 1, 2, 0,
    // 1, 2. The stride of 0 is what sends several inputs to one output.
    for (int d = static_cast<int>(p.m_InputShape.GetNumDimensions()) - 1; d >= 0; --d)
    {
        out += p.m_OutputStrides[d];
        if (++index[d] < p.m_InputShape[d])
        {
            break;
        }
        // index[d] has just reached the dimension's size, so this takes back all steps made along
        // d, including the one added above, before the next slower dimension advances.
        out -= p.m_OutputStrides[d] * index[d];
        index[d] = 0;
    }
}

// Walks the input once in memory order and uses the output itself as the accumulator, so the two
// buffers must not overlap.
void Reduce(const ReduceParams& p, const float* input, float* output)
{
    // Sum and Mean keep 0. The other operations need their own neutral value, which is also what
    // remains in the output when a reduced axis has size 0.
    float initial = 0.0f;
    switch (p.m_Operation)
    {
        case ReduceOperation::Max: initial = -std::numeric_limits<float>::infinity(); break;
        case ReduceOperation::Min: initial = std::numeric_limits<float>::infinity(); break;
        case ReduceOperation::Prod: initial = 1.0f; break;
        default: break;
    }
    std::fill(output, output + p.m_OutputElements, initial);
    const uint64_t total = p.m_InputShape.GetNumElements64();
    std::array<uint32_t, MaxTensorDimensions> index{};
    uint64_t out = 0;
    for (uint64_t i = 0; i < total; ++i)
    {
        const float x = input[i];
        switch (p.m_Operation)
        {
            // std::max and std::min return their first argument when a comparison with NaN fails,
            // so Max and Min pass over NaN inputs, while sums and products carry them on.
            case ReduceOperation::Max: output[out] = std::max(output[out], x); break;
            case ReduceOperation::Min: output[out] = std::min(output[out], x); break;
            case ReduceOperation::Prod: output[out] *= x; break;
            default: output[out] += x; break;
        }
        NextInputElement(p, index, out);
    }
    // The count is 0 when a reduced axis is empty. Skipping the scaling then leaves 0, where 0
    // times infinity would give NaN.
    if (p.m_Operation == ReduceOperation::Mean && p.m_ReducedCount != 0)
    {
        const float inverse = 1.0f / static_cast<float>(p.m_ReducedCount);
        for (uint64_t o = 0; o < p.m_OutputElements; ++o)
        {
            output[o] *= inverse;
        }
    }
}

/// Accumulates stored integers in 64 bits, sums and products wrapping.
template <typename T>
void AccumulateInteger(const ReduceParams& p, ReduceOperation operation, const T* input,
                       std::vector<int64_t>& accumulator)
{
    // The operation is a parameter of its own, not p.m_Operation, because the quantized Mean also
    // needs a plain Sum here. Mean falls to the default branches and is summed; dividing is left
    // to the caller.
    int64_t initial = 0;
    switch (operation)
    {
        case ReduceOperation::Max: initial = std::numeric_limits<int64_t>::lowest(); break;
        case ReduceOperation::Min: initial = std::numeric_limits<int64_t>::max(); break;
        case ReduceOperation::Prod: initial = 1; break;
        default: break;
    }
    // The vector lives as long as the workload, so it still holds the results of the previous run
    // and has to be reset.
    std::fill(accumulator.begin(), accumulator.end(), initial);
    const uint64_t total = p.m_InputShape.GetNumElements64();
    std::array<uint32_t, MaxTensorDimensions> index{};
    uint64_t out = 0;
    for (uint64_t i = 0; i < total; ++i)
    {
        const int64_t x = input[i];
        int64_t& acc = accumulator[out];
        switch (operation)
        {
            case ReduceOperation::Max: acc = std::max(acc, x); break;
            case ReduceOperation::Min: acc = std::min(acc, x); break;
            case ReduceOperation::Prod:
                // Multiplying as unsigned makes overflow wrap, where signed overflow would be
                // undefined behaviour.
                acc = static_cast<int64_t>(static_cast<uint64_t>(acc) * static_cast<uint64_t>(x));
                break;
            default: acc = static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(x)); break;
        }
        NextInputElement(p, index, out);
    }
}

/// Signed32 and Signed64: accumulated in 64 bits, sums and products wrapping; the mean truncates toward zero.
template <typename T>
void ReduceInteger(const ReduceParams& p, const T* input, T* output, std::vector<int64_t>& accumulator)
{
    AccumulateInteger(p, p.m_Operation, input, accumulator);
    for (uint64_t o = 0; o < p.m_OutputElements; ++o)
    {
        int64_t value = accumulator[o];
        if (p.m_Operation == ReduceOperation::Mean && p.m_ReducedCount != 0)
        {
            // The sum is still 64 bits wide, so a Signed32 mean is right even where the sum
            // exceeds 32 bits. A sum of -7 over 2 elements gives -3.
            value /= static_cast<int64_t>(p.m_ReducedCount);
        }
        // For Signed32 this keeps the low 32 bits, so a sum of 2^31 comes out as -2^31.
        output[o] = static_cast<T>(value);
    }
}

/// Quantized Mean and Sum: the stored values summed in integers, then the quantized end of the reduction.
IWorkloadPtr MakeQuantizedReduce(const WorkloadInfo& info, const ReduceParams& p)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    // The stage is told whether this is a Mean and gets the element count, so the loops below add
    // up stored values in the same way for both operations.
    const ReduceStage stage(in, out, p.m_ReducedCount, p.m_Operation == ReduceOperation::Mean);
    const DataType inType = in.GetDataType();
    const DataType outType = out.GetDataType();
    // The accumulator is allocated once and reused by each run, hence the mutable lambda. Runs of
    // the same workload must not overlap in time, as they would mix their sums.
    return MakeWorkload([p, stage, inType, outType, accumulator = std::vector<int64_t>(p.m_OutputElements)](
                            const std::vector<const void*>& inputs, const std::vector<void*>& outputs) mutable {
        switch (inType)
        {
            case DataType::QAsymmU8:
                AccumulateInteger(p, ReduceOperation::Sum, static_cast<const uint8_t*>(inputs[0]), accumulator);
                break;
            case DataType::QSymmS16:
                AccumulateInteger(p, ReduceOperation::Sum, static_cast<const int16_t*>(inputs[0]), accumulator);
                break;
            // Any other type is read as signed bytes, so MakeReduce must send only types for which
            // IsIntegerReduce holds.
            default:
                AccumulateInteger(p, ReduceOperation::Sum, static_cast<const int8_t*>(inputs[0]), accumulator);
                break;
        }
        for (uint64_t o = 0; o < p.m_OutputElements; ++o)
        {
            // The limits come from the stage and not from the output type alone.
            StoreQuantized(outType, outputs[0], o, stage(accumulator[o]), stage.m_Min, stage.m_Max);
        }
    });
}

namespace
{

bool IsReduceType(DataType type)
{
    return IsFloatComputed(type) || type == DataType::Signed32 || type == DataType::Signed64;
}

template <typename Axes>
bool CheckReduce(const WorkloadInfo& info, std::string& reason, const Axes& axes)
{
    // The slot check comes first because everything after it reads the first input and output.
    if (!CheckSlots(info, reason, 1, 1, 1) ||
        !CheckTypes(info, reason, &IsReduceType, "float, quantized, Signed32 or Signed64 types"))
    {
        return false;
    }
    const DataType inType = info.m_InputInfos[0].GetDataType();
    const DataType outType = info.m_OutputInfos[0].GetDataType();
    const bool integerIn = inType == DataType::Signed32 || inType == DataType::Signed64;
    const bool integerOut = outType == DataType::Signed32 || outType == DataType::Signed64;
    // Float and quantized types may be mixed, but an integer type on either side requires the same
    // type on the other.
    if ((integerIn || integerOut) && inType != outType)
    {
        return Refuse(info, reason, std::string("input of ") + GetDataTypeName(inType) + " with an output of " +
                                        GetDataTypeName(outType) + "; integer reductions keep their type");
    }
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    uint64_t kept = 1;
    for (unsigned int d = 0; d < in.GetNumDimensions(); ++d)
    {
        // The loop goes over dimensions, not axes, so an axis listed twice counts once. An axis
        // beyond the rank matches nothing here and is refused by the next loop.
        const bool reduced = axes.empty() || std::find(axes.begin(), axes.end(), d) != axes.end();
        kept *= reduced ? 1 : in[d];
    }
    for (auto axis : axes)
    {
        if (axis >= in.GetNumDimensions())
        {
            return Refuse(info, reason, "axis " + std::to_string(axis) + " is outside a tensor of rank " +
                                            std::to_string(in.GetNumDimensions()));
        }
    }
    // Only the number of elements is compared, so {2, 3, 4} reduced over axis 1 may have an output
    // of {2, 1, 4} or {2, 4}.
    return CheckElementCount(info, reason, info.m_OutputInfos[0], kept, "output");
}

// Expects a layer that CheckReduce accepted. It then picks one of three paths: 64-bit integers,
// quantized integers or float.
template <typename Axes>
IWorkloadPtr MakeReduce(const WorkloadInfo& info, const Axes& axes, ReduceOperation operation)
{
    ReduceParams p;
    p.m_InputShape = info.m_InputInfos[0].GetShape();
    p.m_Operation = operation;
    const unsigned int rank = p.m_InputShape.GetNumDimensions();
    uint64_t stride = 1;
    // Going from the last dimension to the first gives the kept dimensions the strides of a dense
    // output, as if the reduced ones were not there.
    for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
    {
        const bool reduced = axes.empty() || std::find(axes.begin(), axes.end(), static_cast<unsigned int>(d)) != axes.end();
        if (reduced)
        {
            p.m_OutputStrides[d] = 0;
            p.m_ReducedCount *= p.m_InputShape[d];
        }
        else
        {
            p.m_OutputStrides[d] = stride;
            stride *= p.m_InputShape[d];
        }
    }
    // CheckReduce made this equal to the product of the kept dimensions, so no offset from the
    // strides falls outside the output.
    p.m_OutputElements = info.m_OutputInfos[0].GetShape().GetNumElements64();
    const DataType type = info.m_InputInfos[0].GetDataType();
    // Integers are kept off the float path because a float has 24 significant bits and could not
    // hold 2^24 + 1 exactly.
    if (type == DataType::Signed32 || type == DataType::Signed64)
    {
        const bool wide = type == DataType::Signed64;
        return MakeWorkload([p, wide, accumulator = std::vector<int64_t>(p.m_OutputElements)](
                                      const std::vector<const void*>& inputs,
                                      const std::vector<void*>& outputs) mutable {
            if (wide)
            {
                ReduceInteger(p, static_cast<const int64_t*>(inputs[0]), static_cast<int64_t*>(outputs[0]),
                              accumulator);
            }
            else
            {
                ReduceInteger(p, static_cast<const int32_t*>(inputs[0]), static_cast<int32_t*>(outputs[0]),
                              accumulator);
            }
        });
    }
    // Tested after the plain integer types have returned; whatever it turns down is computed in
    // float.
    if (IsIntegerReduce(info, operation))
    {
        return MakeQuantizedReduce(info, p);
    }
    return MakeFloatWorkload(info, [p](const float* x, float* y) { Reduce(p, x, y); });
}

bool IsMeanSupported(const WorkloadInfo& info, std::string& reason)
{
    return CheckReduce(info, reason, info.GetDescriptor<MeanDescriptor>().m_Axis);
}

IWorkloadPtr CreateMean(const WorkloadInfo& info)
{
    return MakeReduce(info, info.GetDescriptor<MeanDescriptor>().m_Axis, ReduceOperation::Mean);
}

bool IsReduceSupported(const WorkloadInfo& info, std::string& reason)
{
    const auto& desc = info.GetDescriptor<ReduceDescriptor>();
    // The value is checked as a number because the switches above treat an unknown operation as a
    // sum and would not report it.
    if (static_cast<int>(desc.m_ReduceOperation) < 0 ||
        static_cast<int>(desc.m_ReduceOperation) > static_cast<int>(ReduceOperation::Prod))
    {
        return Refuse(info, reason, "unknown reduce operation");
    }
    return CheckReduce(info, reason, desc.m_Axis);
}

IWorkloadPtr CreateReduce(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<ReduceDescriptor>();
    return MakeReduce(info, desc.m_Axis, desc.m_ReduceOperation);
}

} // namespace

// Each registration pairs a check with its creator. The creators do not repeat the checks, so a
// layer has to pass the first before it reaches the second.
NORVI_REGISTER_KERNEL("CpuRef", Mean, IsMeanSupported, CreateMean);
NORVI_REGISTER_KERNEL("CpuRef", Reduce, IsReduceSupported, CreateReduce);

} // namespace reference
} // namespace norvi
