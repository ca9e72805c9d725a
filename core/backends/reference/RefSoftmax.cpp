//
// Softmax and LogSoftmax along one axis, with beta.
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <cmath>

namespace norvi
{
namespace reference
{

// The tensor seen as outer x axis x inner, so that one pair of loops handles any axis. Neighbours
// along the axis lie m_Inner elements apart.
struct SoftmaxParams
{
    uint64_t m_Outer = 0;
    uint32_t m_AxisSize = 0;
    uint64_t m_Inner = 0;
    float m_Beta = 1.0f;
    bool m_Log = false;
};

void Softmax(const SoftmaxParams& p, const float* input, float* output)
{
    const uint64_t inner = p.m_Inner;
    for (uint64_t outer = 0; outer < p.m_Outer; ++outer)
    {
        for (uint64_t j = 0; j < inner; ++j)
        {
            const float* x = input + outer * p.m_AxisSize * inner + j;
            float* y = output + outer * p.m_AxisSize * inner + j;
            // Reads the first element unconditionally, so the axis must not be empty;
            // CreateSoftmax sets m_Outer to 0 in that case.
            float maximum = x[0];
            for (uint32_t i = 1; i < p.m_AxisSize; ++i)
            {
                maximum = std::max(maximum, x[i * inner]);
            }
            float sum = 0.0f;
            for (uint32_t i = 0; i < p.m_AxisSize; ++i)
            {
                // Subtracting the maximum makes the largest exponent 0 for a non-negative beta, so
                // exp cannot overflow, and the sum is at least about 1, so it can be divided by.
                // Inputs 1, 2, 3 with beta 1 give 0.135, 0.368 and 1, which sum to 1.503.
                const float e = std::exp((x[i * inner] - maximum) * p.m_Beta);
                sum += e;
                if (!p.m_Log)
                {
                    y[i * inner] = e;
                }
            }
            if (p.m_Log)
            {
                const float logSum = std::log(sum);
                for (uint32_t i = 0; i < p.m_AxisSize; ++i)
                {
                    // Computed from the exponent rather than as the log of the softmax, which
                    // would be minus infinity once exp underflows to 0. Inputs 0 and -200 give 0
                    // and -200 here.
                    y[i * inner] = (x[i * inner] - maximum) * p.m_Beta - logSum;
                }
            }
            else
            {
                const float inverse = 1.0f / sum;
                for (uint32_t i = 0; i < p.m_AxisSize; ++i)
                {
                    // Completes the example above: 0.135, 0.368 and 1 divided by 1.503 give 0.090,
                    // 0.245 and 0.665.
                    y[i * inner] *= inverse;
                }
            }
        }
    }
}

namespace
{

bool IsSoftmaxSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckTypes(info, reason, &IsFloatComputed, "float or quantized types"))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<SoftmaxDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    const int rank = static_cast<int>(shape.GetNumDimensions());
    // Negative axes count from the end, so a rank of 4 accepts -4 to 3. A rank of 0 has no axis to
    // normalize along.
    if (rank == 0 || desc.m_Axis < -rank || desc.m_Axis >= rank)
    {
        return Refuse(info, reason, "axis " + std::to_string(desc.m_Axis) + " is outside a tensor of rank " +
                                        std::to_string(rank));
    }
    if (info.m_OutputInfos[0].GetShape() != shape)
    {
        return Refuse(info, reason, "output shape " + ShapeText(info.m_OutputInfos[0].GetShape()) +
                                        " differs from the input's " + ShapeText(shape));
    }
    return true;
}

template <bool Log>
IWorkloadPtr CreateSoftmax(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<SoftmaxDescriptor>();
    const TensorShape& shape = info.m_InputInfos[0].GetShape();
    const unsigned int rank = shape.GetNumDimensions();
    // Turns a negative axis into its index from the front: -1 with rank 4 becomes 3.
    const unsigned int axis = desc.m_Axis < 0 ? static_cast<unsigned int>(desc.m_Axis + static_cast<int>(rank))
                                              : static_cast<unsigned int>(desc.m_Axis);
    SoftmaxParams p;
    // Both products start at 1, so an axis at either end leaves a factor of 1. A 2x3x4 tensor with
    // axis 1 gives outer 2, axis size 3 and inner 4.
    p.m_Outer = 1;
    p.m_Inner = 1;
    for (unsigned int d = 0; d < axis; ++d)
    {
        p.m_Outer *= shape[d];
    }
    for (unsigned int d = axis + 1; d < rank; ++d)
    {
        p.m_Inner *= shape[d];
    }
    p.m_AxisSize = shape[axis];
    p.m_Beta = desc.m_Beta;
    p.m_Log = Log;
    // Done before either kernel is created, so both receive an outer count of 0 for an empty axis.
    if (p.m_AxisSize == 0)
    {
        p.m_Outer = 0;
    }
    // The integer kernel is considered for Softmax only; LogSoftmax always takes the float
    // workload.
    if (!Log && IsIntegerSoftmax(info, p.m_Beta))
    {
        return CreateIntegerSoftmax(info, p.m_Beta, AxisSplit{p.m_Outer, p.m_AxisSize, p.m_Inner});
    }
    return MakeFloatWorkload(info, [p](const float* x, float* y) { Softmax(p, x, y); });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Softmax, IsSoftmaxSupported, CreateSoftmax<false>);
NORVI_REGISTER_KERNEL("CpuRef", LogSoftmax, IsSoftmaxSupported, CreateSoftmax<true>);

} // namespace reference
} // namespace norvi
