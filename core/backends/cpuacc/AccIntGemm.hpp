//
// An integer matrix product for 8-bit quantized convolutions and fully connected layers in NHWC:
// out[m][n] = stage(bias[n] + sum_k in[m][k] * w[n][k]) over zero-point-free values. Inputs and weights go in as
// 16-bit integers (an 8-bit value less its zero point lies in [-255, 255]) and pairs of steps are multiplied and
// added at once (AVX2 vpmaddwd: two products of at most 255 x 255 each, no saturation); the sums are 32-bit
// integers that wrap as the reference arithmetic's 32-bit accumulators do, so the product is exact for any depth.
// On this machine it runs about 1.4x the float product's multiply-adds per second.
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

class LaneStage;

/// Where the product's tiles go: the output stage in the tile itself, in registers (8-bit stored values written
/// to Run's `out`, rows of n: m_InTile for one multiplier that does not shift left, m_Lanes for one per channel
/// or one that shifts left), or m_StoreSums with the 32-bit sums of rows [row, row + rows) (16 a row), channels
/// [column, column + width), called from the pool's threads at once on tiles that do not overlap.
struct GemmEpilogue
{
    void (*m_StoreSums)(void* context, const int32_t* sums, size_t row, size_t rows, size_t column,
                        size_t width) = nullptr;
    void* m_Context = nullptr;
    bool m_InTile = false;
    /// With m_InTile: the sums stay below 2^24 and the stage takes FastStageEight (float first).
    bool m_FloatFirst = false;
    /// Covers n rounded up to whole panels of 16 channels.
    const LaneStage* m_Lanes = nullptr;
    reference::QuantizedMultiplier m_Multiplier;
    int32_t m_Offset = 0;
    int32_t m_Min = 0;
    int32_t m_Max = 0;
    bool m_Signed = false;
};

/// Input rows as stored 8-bit values: each task centres its rows (value - offset) into a scratch row block of
/// its own right before multiplying them, while they are in cache, instead of a pass over the whole input.
struct GemmByteInput
{
    const uint8_t* m_Bytes = nullptr;
    int32_t m_Offset = 0;
    bool m_Signed = false;
};

class PackedIntGemm
{
public:
    /// Whether this machine runs the kernel (x86-64 with AVX2).
    static bool Available();

    /// weights: [n][k] zero-point-free values, each within [-32768, 32767]; bias: n values or null.
    PackedIntGemm(const int32_t* weights, const int32_t* bias, size_t n, size_t k);

    /// The values per input row the product reads: k, rounded up to even (the extra one is 0).
    size_t RowLength() const { return 2 * m_Pairs; }

    /// in: m rows of RowLength() zero-point-free values, or (with `bytes`) the stored 8-bit rows of k values,
    /// which each task centres right before multiplying them; `in` is then not read. Every tile goes to the
    /// epilogue: its stage in registers (m_InTile: stored bytes into `out`, rows of n) or m_StoreSums. Rows
    /// are split across the pool's threads.
    void Run(const int16_t* in, void* out, size_t m, pthreadpool* pool, const GemmEpilogue& epilogue,
             const GemmByteInput* bytes = nullptr) const;

private:
    size_t m_N;
    size_t m_K;
    size_t m_Pairs;
    /// Per panel of 16 output channels: per pair of steps, 8 channels x 2 values, then the other 8 (zero past
    /// n and past k).
    std::vector<int16_t> m_Packed;
    /// n rounded up to whole panels (zero past n).
    std::vector<int32_t> m_Bias;
};

/// bytes[0, count) to (value - offset) as 16-bit integers, 16 at a time with AVX2; returns how many it did (the
/// rest is the caller's).
size_t CentreBytes16(const uint8_t* bytes, int16_t* out, size_t count, int32_t offset, bool isSigned);

} // namespace acc
} // namespace norvi
