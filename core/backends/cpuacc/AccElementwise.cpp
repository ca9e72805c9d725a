//
// CpuAcc Addition, Subtraction, Multiplication, Division, Maximum and Minimum of float32 tensors through
// XNNPACK's broadcasting operators; the first three of 8-bit quantized data through a table of CpuRef's results.
//
#include "AccQuantizedElementwise.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefWorkloadUtils.hpp>

#include <array>
#include <limits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

using SetupFunction = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const float*,
                                     const float*, float*, pthreadpool_t);


// Creates the XNNPACK operator for info.m_Type and leaves shapes and data pointers to the setup
// call made on each run. The cases must stay in step with SetupOf, because XNNPACK refuses to set
// up an operator of another kind.
xnn_status CreateBinary(const WorkloadInfo& info, xnn_operator_t* op)
{
    // The optimizer fuses activations into Addition and Multiplication only.
    const OutputRange range = FloatOutputRange(info);
    // XNNPACK clamps each result to these bounds inside the operator, so a fused activation that
    // is a plain range costs no second pass over the output.
    const float lowest = range.m_Min;
    const float highest = range.m_Max;
    switch (info.m_Type)
    {
        case LayerType::Addition: return xnn_create_add_nd_f32(lowest, highest, g_OperatorFlags, op);
        case LayerType::Subtraction: return xnn_create_subtract_nd_f32(lowest, highest, g_OperatorFlags, op);
        case LayerType::Multiplication: return xnn_create_multiply_nd_f32(lowest, highest, g_OperatorFlags, op);
        case LayerType::Division: return xnn_create_divide_nd_f32(lowest, highest, g_OperatorFlags, op);
        // Maximum and Minimum take no bounds in XNNPACK, so the range computed above has no effect
        // on these two.
        case LayerType::Maximum: return xnn_create_maximum_nd_f32(g_OperatorFlags, op);
        case LayerType::Minimum: return xnn_create_minimum_nd_f32(g_OperatorFlags, op);
        // Here op is left untouched, so the status is the caller's only sign that nothing was
        // created.
        default: return xnn_status_unsupported_parameter;
    }
}

// The six setup functions share one signature, so the workload can keep a plain pointer and choose
// the operation once, at creation, instead of on each run.
SetupFunction SetupOf(LayerType type)
{
    switch (type)
    {
        case LayerType::Addition: return &xnn_setup_add_nd_f32;
        case LayerType::Subtraction: return &xnn_setup_subtract_nd_f32;
        case LayerType::Multiplication: return &xnn_setup_multiply_nd_f32;
        case LayerType::Division: return &xnn_setup_divide_nd_f32;
        case LayerType::Maximum: return &xnn_setup_maximum_nd_f32;
        case LayerType::Minimum: return &xnn_setup_minimum_nd_f32;
        default: return nullptr;
    }
}

bool IsAccElementwiseSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReferenceAndXnnpack(info, reason))
    {
        return false;
    }
    // Must come before the float32 test below, which would refuse these workloads for their 8-bit
    // tensors.
    if (IsAccQuantizedElementwise(info))
    {
        return true;
    }
    for (const TensorInfo& t : {info.m_InputInfos[0], info.m_InputInfos[1], info.m_OutputInfos[0]})
    {
        if (t.GetDataType() != DataType::Float32)
        {
            return Refuse(info, reason,
                          "XNNPACK elementwise operators run float32 only (and Addition, Subtraction and "
                          "Multiplication of per-tensor 8-bit quantized data)");
        }
    }
    // One zero dimension is enough to be refused here: a [2, 0, 3] output has 2 * 0 * 3 = 0
    // elements. Only float workloads get this far.
    if (info.m_OutputInfos[0].GetShape().GetNumElements64() == 0)
    {
        return Refuse(info, reason, "empty output");
    }
    return true;
}

// Holds one XNNPACK operator with the two input shapes, fixed at construction; only the data
// pointers change between runs. The shapes stay unexpanded because XNNPACK broadcasts them itself,
// aligned at the last dimension: [2, 3, 4] with [4] needs no padding here.
class AccElementwiseWorkload : public IWorkload
{
public:
    AccElementwiseWorkload(const WorkloadInfo& info, OperatorPtr op, SetupFunction setup, const TensorShape& a, const TensorShape& b,
                           uint64_t outputElements)
        : m_Op(std::move(op)), m_Setup(setup), m_RankA(a.GetNumDimensions()), m_RankB(b.GetNumDimensions()),
          m_Pool(ThreadPoolFor(info, outputElements / 4)), m_AppliesFused(info.m_FusedActivation != nullptr)
    {
        for (unsigned int d = 0; d < m_RankA; ++d)
        {
            m_ShapeA[d] = a[d];
        }
        for (unsigned int d = 0; d < m_RankB; ++d)
        {
            m_ShapeB[d] = b[d];
        }
        // XNNPACK wants at least one dimension; a scalar is [1].
        if (m_RankA == 0)
        {
            // The array starts zeroed, so raising the rank alone would describe an empty tensor.
            // With both set, a scalar added to [2, 3] goes in as [1] and is broadcast to all 6
            // elements.
            m_ShapeA[0] = 1;
            m_RankA = 1;
        }
        if (m_RankB == 0)
        {
            m_ShapeB[0] = 1;
            m_RankB = 1;
        }
    }

    // True tells the caller that the activation is already in the output through the operator's
    // bounds.
    bool AppliesFusedActivation() const override { return m_AppliesFused; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        // Setup stores the pointers in the operator, so it has to precede every run, and two runs
        // of the same workload must not overlap. It gets the same pool as the run because it
        // splits the work by thread count.
        CheckXnn(m_Setup(m_Op.get(), m_RankA, m_ShapeA.data(), m_RankB, m_ShapeB.data(),
                         static_cast<const float*>(inputs[0]), static_cast<const float*>(inputs[1]),
                         static_cast<float*>(outputs[0]), m_Pool),
                 "elementwise setup");
        CheckXnn(xnn_run_operator(m_Op.get(), m_Pool), "elementwise");
    }

private:
    OperatorPtr m_Op;
    SetupFunction m_Setup;
    size_t m_RankA;
    size_t m_RankB;
    // Only the first m_RankA entries are meaningful; the rest stay zero and are not read.
    std::array<size_t, MaxTensorDimensions> m_ShapeA{};
    std::array<size_t, MaxTensorDimensions> m_ShapeB{};
    pthreadpool_t m_Pool;
    bool m_AppliesFused;
};

// Repeats the quantized test of the support check, so both take the same branch for the same info.
IWorkloadPtr CreateAccElementwise(const WorkloadInfo& info)
{
    if (IsAccQuantizedElementwise(info))
    {
        return CreateAccQuantizedElementwise(info);
    }
    xnn_operator_t op = nullptr;
    // The status is checked before OperatorPtr takes over the raw handle, as op is still null when
    // creation fails.
    CheckXnn(CreateBinary(info, &op), "elementwise operator creation");
    return IWorkloadPtr(new AccElementwiseWorkload(info, OperatorPtr(op), SetupOf(info.m_Type),
                                                   info.m_InputInfos[0].GetShape(), info.m_InputInfos[1].GetShape(),
                                                   info.m_OutputInfos[0].GetShape().GetNumElements64()));
}

} // namespace

// All six layers share one pair of functions; info.m_Type tells them apart in CreateBinary and
// SetupOf, so a new layer needs a case in both as well as a line here.
NORVI_REGISTER_KERNEL("CpuAcc", Addition, IsAccElementwiseSupported, CreateAccElementwise);
NORVI_REGISTER_KERNEL("CpuAcc", Subtraction, IsAccElementwiseSupported, CreateAccElementwise);
NORVI_REGISTER_KERNEL("CpuAcc", Multiplication, IsAccElementwiseSupported, CreateAccElementwise);
NORVI_REGISTER_KERNEL("CpuAcc", Division, IsAccElementwiseSupported, CreateAccElementwise);
NORVI_REGISTER_KERNEL("CpuAcc", Maximum, IsAccElementwiseSupported, CreateAccElementwise);
NORVI_REGISTER_KERNEL("CpuAcc", Minimum, IsAccElementwiseSupported, CreateAccElementwise);

} // namespace acc
} // namespace norvi
