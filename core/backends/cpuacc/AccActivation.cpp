//
// CpuAcc Activation of float32 tensors through XNNPACK's unary operators. Functions XNNPACK lacks here
// (TanH, Linear, SoftReLu) and other types fall back to CpuRef.
//
#include "AccXnnpack.hpp"

#include <backends/reference/RefWorkloadUtils.hpp>

#include <cmath>
#include <limits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

using UnarySetup = xnn_status (*)(xnn_operator_t, size_t, const float*, float*, pthreadpool_t);

// Runs float32 activations on XNNPACK operators in two stages. IsAccActivationSupported decides
// from types, parameters and element count without creating an operator; CreateAccActivation then
// builds the operator once, and AccActivationWorkload points it at the current buffers and runs it
// on each Execute. CreateUnary and XnnpackTakes switch over the same functions and have to change
// together: a function accepted only by XnnpackTakes would fail at creation instead of going to
// the fallback kernel.
struct UnaryOperator
{
    // These defaults are what CreateUnary returns for a function without a row.
    xnn_status m_Created = xnn_status_unsupported_parameter;
    UnarySetup m_Setup = nullptr;
};

/// One row per function XNNPACK runs; XnnpackTakes says which rows XNNPACK creates with given parameters.
UnaryOperator CreateUnary(const ActivationDescriptor& desc, xnn_operator_t* op)
{
    // Every operator is created with one channel and strides of 1; the element count is passed at
    // setup as the batch size. A tensor of any shape is thus handled as one flat run of values.
    const float inf = std::numeric_limits<float>::infinity();
    switch (desc.m_ActivationFunction)
    {
        case ActivationFunction::ReLu:
            return {xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, inf, g_OperatorFlags, op), &xnn_setup_clamp_nc_f32};
        case ActivationFunction::BoundedReLu:
            // m_A is the upper bound and m_B the lower, while XNNPACK takes the lower first: m_A =
            // 6 and m_B = 0 clamp to [0, 6].
            return {xnn_create_clamp_nc_f32(1, 1, 1, desc.m_B, desc.m_A, g_OperatorFlags, op), &xnn_setup_clamp_nc_f32};
        case ActivationFunction::Sigmoid:
            return {xnn_create_sigmoid_nc_f32(1, 1, 1, g_OperatorFlags, op), &xnn_setup_sigmoid_nc_f32};
        case ActivationFunction::LeakyReLu:
            return {xnn_create_leaky_relu_nc_f32(1, 1, 1, desc.m_A, g_OperatorFlags, op), &xnn_setup_leaky_relu_nc_f32};
        case ActivationFunction::Abs:
            return {xnn_create_abs_nc_f32(1, 1, 1, g_OperatorFlags, op), &xnn_setup_abs_nc_f32};
        case ActivationFunction::Square:
            return {xnn_create_square_nc_f32(1, 1, 1, g_OperatorFlags, op), &xnn_setup_square_nc_f32};
        case ActivationFunction::Sqrt:
            return {xnn_create_square_root_nc_f32(1, 1, 1, g_OperatorFlags, op), &xnn_setup_square_root_nc_f32};
        case ActivationFunction::Elu:
            return {xnn_create_elu_nc_f32(1, 1, 1, desc.m_A, g_OperatorFlags, op), &xnn_setup_elu_nc_f32};
        case ActivationFunction::HardSwish:
            return {xnn_create_hardswish_nc_f32(1, 1, 1, g_OperatorFlags, op), &xnn_setup_hardswish_nc_f32};
        default:
            return {};
    }
}

/// Whether XNNPACK creates the operator of the function with these parameters; asked without creating one.
bool XnnpackTakes(const ActivationDescriptor& desc)
{
    switch (desc.m_ActivationFunction)
    {
        case ActivationFunction::ReLu:
        case ActivationFunction::Sigmoid:
        case ActivationFunction::Abs:
        case ActivationFunction::Square:
        case ActivationFunction::Sqrt:
        case ActivationFunction::HardSwish:
            return true;
        case ActivationFunction::BoundedReLu:
            return desc.m_B < desc.m_A; // false for a NaN bound too
        case ActivationFunction::LeakyReLu:
            return std::isfinite(desc.m_A);
        case ActivationFunction::Elu:
            // The sign test alone would let infinity and subnormal values through; isnormal shuts
            // them out.
            return desc.m_A > 0.0f && std::isnormal(desc.m_A);
        default:
            return false;
    }
}

bool IsAccActivationSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReferenceAndXnnpack(info, reason))
    {
        return false;
    }
    if (info.m_InputInfos[0].GetDataType() != DataType::Float32 ||
        info.m_OutputInfos[0].GetDataType() != DataType::Float32)
    {
        return Refuse(info, reason, "XNNPACK activations run float32 only");
    }
    const auto& desc = info.GetDescriptor<ActivationDescriptor>();
    // XnnpackTakes would refuse these bounds as well; testing them first gives a more exact
    // reason. Equal bounds are refused too, so m_A = m_B = 6 goes to the fallback.
    if (desc.m_ActivationFunction == ActivationFunction::BoundedReLu && !(desc.m_B < desc.m_A))
    {
        return Refuse(info, reason, "XNNPACK clamps need a lower bound below the upper bound");
    }
    if (!XnnpackTakes(desc))
    {
        return Refuse(info, reason, std::string("XNNPACK has no ") +
                                        GetActivationFunctionAsCString(desc.m_ActivationFunction) +
                                        " with these parameters");
    }
    // Refuse is reached only for a tensor without elements, such as shape [2, 0, 3].
    return info.m_InputInfos[0].GetShape().GetNumElements64() != 0 ||
           Refuse(info, reason, "empty tensor");
}

class AccActivationWorkload : public IWorkload
{
public:
    // The operator and the setup function must come from the same CreateUnary row, since each
    // setup function accepts only its own kind of operator.
    AccActivationWorkload(const WorkloadInfo& info, OperatorPtr op, UnarySetup setup, uint64_t count)
        : m_Op(std::move(op)), m_Setup(setup), m_Count(count), m_Pool(ThreadPoolFor(info, count / 4))
    {}

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        // Setup stores this run's data pointers in the operator, so it is repeated for each run.
        // Because that changes the operator, two Execute calls on one workload must not overlap.
        CheckXnn(m_Setup(m_Op.get(), m_Count, static_cast<const float*>(inputs[0]), static_cast<float*>(outputs[0]),
                         m_Pool),
                 "activation setup");
        // Uses the same pool as setup, which plans the split of work from that pool's thread
        // count.
        CheckXnn(xnn_run_operator(m_Op.get(), m_Pool), "activation");
    }

private:
    OperatorPtr m_Op;
    UnarySetup m_Setup;
    size_t m_Count;
    pthreadpool_t m_Pool;
};

IWorkloadPtr CreateAccActivation(const WorkloadInfo& info)
{
    xnn_operator_t op = nullptr;
    const UnaryOperator unary = CreateUnary(info.GetDescriptor<ActivationDescriptor>(), &op);
    // Owned before the status is checked, so a throw from CheckXnn or from the allocation below
    // still releases the operator.
    OperatorPtr owned(op);
    CheckXnn(unary.m_Setup == nullptr ? xnn_status_unsupported_parameter : unary.m_Created, "activation creation");
    return IWorkloadPtr(
        new AccActivationWorkload(info, std::move(owned), unary.m_Setup, info.m_InputInfos[0].GetShape().GetNumElements64()));
}

} // namespace

// Register throws on a second Activation kernel for CpuAcc, and here that would happen during
// static initialisation.
NORVI_REGISTER_KERNEL("CpuAcc", Activation, IsAccActivationSupported, CreateAccActivation);

} // namespace acc
} // namespace norvi
