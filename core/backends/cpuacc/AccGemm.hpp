//
// A float matrix product for pointwise (1x1) convolutions in NHWC: out[m][n] = clamp(bias[n] + sum_k in[m][k] *
// w[n][k]). XNNPACK's own product runs at about a third of the FMA peak on x86-64 here (its 5x16 kernel spills an
// accumulator to the stack on every step), and pointwise convolutions are about 90% of the work of a
// MobileNet-like network; this one keeps its 6x16 tile in registers.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct pthreadpool;

namespace norvi
{
namespace acc
{

class PackedGemm
{
public:
    /// Whether this machine runs the kernel (x86-64 with AVX2 and FMA).
    static bool Available();

    /// weights: [n][k] (output channel major); bias: n values or null.
    PackedGemm(const float* weights, const float* bias, size_t n, size_t k);

    /// in: m rows of k values; out: m rows of n values, plus `addend` (m rows of n values, or null) before the
    /// clamp. Rows are split across the pool's threads.
    void Run(const float* in, float* out, size_t m, float outputMin, float outputMax, pthreadpool* pool,
             const float* addend = nullptr) const;

private:
    size_t m_N;
    size_t m_K;
    /// Per panel of 16 output channels: 16 biases, then k steps of 16 weights (zero past n).
    std::vector<float> m_Packed;
};

} // namespace acc
} // namespace norvi
