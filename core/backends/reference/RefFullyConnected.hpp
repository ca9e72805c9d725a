//
// FullyConnected: data on slot 0 flattened to [batch, inputs], weights on slot 1, bias on slot 2. The loops are
// shared by the float kernel and the integer one (int64 accumulator over zero-point-free values).
//
#pragma once

#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{

struct FullyConnectedParams
{
    uint32_t m_Batch = 0;
    uint32_t m_InputSize = 0;
    uint32_t m_OutputSize = 0;
    /// True: weights [outputs, inputs]; false: [inputs, outputs].
    bool m_TransposeWeights = false;
};

template <typename T, typename Acc>
void FullyConnected(const FullyConnectedParams& p, const T* input, const T* weights, const Acc* bias, Acc* output)
{
    const uint32_t k = p.m_InputSize;
    const uint32_t n = p.m_OutputSize;
    for (uint32_t b = 0; b < p.m_Batch; ++b)
    {
        const T* x = input + static_cast<uint64_t>(b) * k;
        Acc* y = output + static_cast<uint64_t>(b) * n;
        if (p.m_TransposeWeights)
        {
            for (uint32_t o = 0; o < n; ++o)
            {
                const T* w = weights + static_cast<uint64_t>(o) * k;
                Acc sum = bias ? bias[o] : Acc(0);
                for (uint32_t i = 0; i < k; ++i)
                {
                    sum += static_cast<Acc>(x[i]) * static_cast<Acc>(w[i]);
                }
                y[o] = sum;
            }
        }
        else
        {
            for (uint32_t o = 0; o < n; ++o)
            {
                y[o] = bias ? bias[o] : Acc(0);
            }
            for (uint32_t i = 0; i < k; ++i)
            {
                const Acc xi = static_cast<Acc>(x[i]);
                const T* w = weights + static_cast<uint64_t>(i) * n;
                for (uint32_t o = 0; o < n; ++o)
                {
                    y[o] += xi * static_cast<Acc>(w[o]);
                }
            }
        }
    }
}

/// The sizes of a layer that the kernel's support function accepted.
inline FullyConnectedParams MakeFullyConnectedParams(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    const TensorShape& w = info.m_InputInfos[1].GetShape();
    FullyConnectedParams params;
    params.m_TransposeWeights = desc.m_TransposeWeightMatrix;
    params.m_InputSize = desc.m_TransposeWeightMatrix ? w[1] : w[0];
    params.m_OutputSize = desc.m_TransposeWeightMatrix ? w[0] : w[1];
    params.m_Batch = static_cast<uint32_t>(info.m_InputInfos[0].GetShape().GetNumElements64() / params.m_InputSize);
    return params;
}

} // namespace reference
} // namespace norvi
