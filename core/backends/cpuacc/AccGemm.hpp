//
// A float matrix product for pointwise (1x1) convolutions in NHWC: out[m][n] = clamp(bias[n] + sum_k in[m][k] *
// w[n][k]). XNNPACK's own product runs at about a third of the FMA peak on x86-64 here (its 5x16 kernel spills an
// accumulator to the stack on every step), and pointwise convolutions are about 90% of the work of a
// MobileNet-like network; this one keeps its 6x16 tile in registers.
//
#pragma once

#include <backends/reference/RefQuantizedMath.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

struct pthreadpool;

namespace norvi
{
namespace acc
{

/// Takes each finished tile instead of the float store: values[16 r, 16 r + width) are output row `row + r`
/// (r < rows), channels [column, column + width). Quantized layers requantize there, so their sums never go to
/// memory. Called from the pool's threads at once, on tiles that do not overlap.
struct GemmEpilogue
{
    void (*m_Store)(void* context, const float* values, size_t row, size_t rows, size_t column,
                    size_t width) = nullptr;
    /// The same for a product that sums in integers (see PackedGemm::SumInIntegers): 32-bit sums instead.
    void (*m_StoreSums)(void* context, const int32_t* sums, size_t row, size_t rows, size_t column,
                        size_t width) = nullptr;
    void* m_Context = nullptr;
    /// The output stage in the tile itself, in registers, instead of the calls above (AVX2 only): one
    /// multiplier that does not shift left, 8-bit stored values written to Run's `out` as bytes, rows of n.
    bool m_InTile = false;
    reference::QuantizedMultiplier m_Multiplier;
    int32_t m_Offset = 0;
    int32_t m_Min = 0;
    int32_t m_Max = 0;
    bool m_Signed = false;
};

/// Input rows as stored 8-bit values: each task centres its rows (value - offset, as floats) into a scratch
/// row block of its own right before multiplying them, while they are in cache, instead of a pass over the
/// whole input before the product.
struct GemmByteInput
{
    const uint8_t* m_Bytes = nullptr;
    int32_t m_Offset = 0;
    bool m_Signed = false;
};

/// bytes[0, count) to (value - offset) as floats, 8 at a time with AVX2; returns how many it did (the rest is
/// the caller's).
size_t CentreBytes(const uint8_t* bytes, float* out, size_t count, int32_t offset, bool isSigned);

class PackedGemm
{
public:
    /// Whether this machine runs the kernel (x86-64 with AVX2 and FMA).
    static bool Available();

    /// weights: [n][k] (output channel major); bias: n values or null.
    PackedGemm(const float* weights, const float* bias, size_t n, size_t k);

    /// For integer weights and inputs whose sums may pass 2^24, where float sums stop being exact: the product
    /// sums runs of `chunk` steps in float (each run's sums exact integers) and adds the runs in wrapping 32-bit
    /// integers, starting from `bias` (n values or null) instead of the float bias. Tiles then go to the
    /// epilogue's m_StoreSums; Run needs an epilogue.
    void SumInIntegers(const int32_t* bias, size_t chunk);

    /// in: m rows of k values; out: m rows of n values, plus `addend` (m rows of n values, or null) before the
    /// clamp. Rows are split across the pool's threads. With an epilogue, the clamped rows go to it and `out`
    /// is not written. With byte input, `in` is not read.
    void Run(const float* in, float* out, size_t m, float outputMin, float outputMax, pthreadpool* pool,
             const float* addend = nullptr, const GemmEpilogue* epilogue = nullptr,
             const GemmByteInput* bytes = nullptr) const;

private:
    size_t m_N;
    size_t m_K;
    /// Steps summed in float before the sums go to integers (m_K unless summing in integers).
    size_t m_Chunk;
    /// Integer biases, n rounded up to whole panels (zero past n); empty unless summing in integers.
    std::vector<int32_t> m_IntBias;
    /// Per panel of 16 output channels: 16 biases, then k steps of 16 weights (zero past n).
    std::vector<float> m_Packed;
};

} // namespace acc
} // namespace norvi
