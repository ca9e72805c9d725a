//
// Activation functions, element by element in float.
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <cmath>

namespace norvi
{
namespace reference
{

// Evaluates one scalar function over a flat run of floats. Activation switches on the function a
// single time and passes a lambda to ApplyActivation, so the loop itself carries no switch.
// CreateActivation offers the workload to two integer implementations first and only then copies
// the function, a, b and the element count into the parameters of a float workload. The switch has
// no default and would leave the output unwritten for an unlisted value, which is why
// IsActivationSupported has to accept the workload before it is created.
struct ActivationParams
{
    ActivationFunction m_Function = ActivationFunction::Sigmoid;
    float m_A = 0;
    float m_B = 0;
    uint64_t m_NumElements = 0;
};

// The callable is a template parameter, so the compiler can inline each lambda into the loop. An
// element is read before its own slot is written, so in and out may be the same buffer.
template <typename Fn>
void ApplyActivation(const float* in, float* out, uint64_t count, Fn fn)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        out[i] = fn(in[i]);
    }
}

void Activation(const ActivationParams& p, const float* in, float* out)
{
    const float a = p.m_A;
    const float b = p.m_B;
    const uint64_t n = p.m_NumElements;
    switch (p.m_Function)
    {
        case ActivationFunction::Sigmoid:
            ApplyActivation(in, out, n, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
            break;
        case ActivationFunction::TanH:
            ApplyActivation(in, out, n, [a, b](float x) { return a * std::tanh(b * x); });
            break;
        case ActivationFunction::Linear:
            ApplyActivation(in, out, n, [a, b](float x) { return a * x + b; });
            break;
        case ActivationFunction::ReLu:
            ApplyActivation(in, out, n, [](float x) { return std::max(0.0f, x); });
            break;
        // a is the upper limit and b the lower: with a = 6 and b = 0, 8 becomes 6 and -2 becomes
        // 0. The min is applied last, so a wins if b exceeds it.
        case ActivationFunction::BoundedReLu:
            ApplyActivation(in, out, n, [a, b](float x) { return std::min(a, std::max(b, x)); });
            break;
        case ActivationFunction::SoftReLu:
            // log(1 + e^x) without overflow for large x.
            ApplyActivation(in, out, n, [](float x) {
                // For x = 100, e^100 does not fit a float, but 100 + log1p(e^-100) gives 100. At x
                // = 0 both branches give log 2.
                return x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
            });
            break;
        case ActivationFunction::LeakyReLu:
            ApplyActivation(in, out, n, [a](float x) { return x > 0.0f ? x : a * x; });
            break;
        case ActivationFunction::Abs:
            ApplyActivation(in, out, n, [](float x) { return std::fabs(x); });
            break;
        case ActivationFunction::Sqrt:
            ApplyActivation(in, out, n, [](float x) { return std::sqrt(x); });
            break;
        case ActivationFunction::Square:
            ApplyActivation(in, out, n, [](float x) { return x * x; });
            break;
        case ActivationFunction::Elu:
            // expm1 keeps the digits that exp(x) - 1 would cancel for x close to zero.
            ApplyActivation(in, out, n, [a](float x) { return x >= 0.0f ? x : a * std::expm1(x); });
            break;
        // Zero up to x = -3 and x itself from 3 on; between them x = 1 gives 1 * 4 / 6, about
        // 0.667.
        case ActivationFunction::HardSwish:
            ApplyActivation(in, out, n,
                            [](float x) { return x * std::min(6.0f, std::max(0.0f, x + 3.0f)) / 6.0f; });
            break;
    }
}

namespace
{

bool IsActivationSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckTypes(info, reason, &IsFloatComputed, "float or quantized types"))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<ActivationDescriptor>();
    // HardSwish is the highest value accepted, so a function numbered after it is refused until
    // this bound moves.
    if (static_cast<int>(desc.m_ActivationFunction) < 0 ||
        static_cast<int>(desc.m_ActivationFunction) > static_cast<int>(ActivationFunction::HardSwish))
    {
        return Refuse(info, reason, "unknown activation function " +
                                        std::to_string(static_cast<int>(desc.m_ActivationFunction)));
    }
    // Counts are compared, not shapes, because the kernel sees flat data: [2, 3] into [6] passes.
    return CheckElementCount(info, reason, info.m_OutputInfos[0], info.m_InputInfos[0].GetShape().GetNumElements64(),
                             "output");
}

IWorkloadPtr CreateActivation(const WorkloadInfo& info)
{
    if (IsIntegerActivation(info))
    {
        return CreateIntegerActivation(info);
    }
    if (IsIntegerNonlinearActivation(info))
    {
        return CreateIntegerNonlinearActivation(info);
    }
    const auto& desc = info.GetDescriptor<ActivationDescriptor>();
    ActivationParams params;
    params.m_Function = desc.m_ActivationFunction;
    params.m_A = desc.m_A;
    params.m_B = desc.m_B;
    params.m_NumElements = info.m_InputInfos[0].GetShape().GetNumElements64();
    return MakeFloatWorkload(info, [params](const float* x, float* y) { Activation(params, x, y); });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Activation, IsActivationSupported, CreateActivation);

} // namespace reference
} // namespace norvi
