//
// Quantized layers on CpuAcc, bit-exact with the fixed-point arithmetic: an engine sums the products of the
// zero-point-free integers exactly and the fixed-point output stage turns the sums into stored values. The
// engine is the integer matrix product (PackedIntGemm), which centres the stored bytes and applies the stage
// itself, or a float one (XNNPACK's float operators) over the integers as floats: it sums them exactly while
// every partial sum is an integer below 2^24, which the layer's support answer checks. XNNPACK's own quantized
// operators requantize in float and round halves to even, which is not that arithmetic.
//
#pragma once

#include "AccIntGemm.hpp"
#include "AccStage.hpp"

#include <backends/WorkloadData.hpp>
#include <backends/reference/RefQuantizedKernels.hpp>

#include <cstdint>
#include <vector>

struct pthreadpool;

namespace norvi
{
namespace acc
{

/// 2^24: float sums of integers are exact below it.
constexpr double g_ExactFloatLimit = 16777216.0;

/// The largest magnitude a partial sum of a layer can take: the largest bias magnitude plus the largest input
/// magnitude (zero point taken off) times the largest sum of one output channel's weight magnitudes.
double AccumulatorBound(const TensorInfo& input, const std::vector<int32_t>& weights, uint64_t channels,
                        bool channelInnermost, const int32_t* bias);

/// The output stage of a convolution or fully connected layer with `channels` outputs per pixel or row; a
/// fused ReLU/ReLU6 narrows its clamp.
reference::OutputStage ExactOutputStage(const WorkloadInfo& info, const TensorInfo& weights, uint64_t channels);

class AccExactQuantizedWorkload : public IWorkload
{
public:
    /// engine: the float workload over zero-point-free floats, one input and one output of the layer's sizes.
    AccExactQuantizedWorkload(const WorkloadInfo& info, IWorkloadPtr engine, reference::OutputStage stage,
                              pthreadpool* pool);

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override;

    /// A fused ReLU/ReLU6 is the output stage's clamp (narrowed by the kernel that made the stage).
    bool AppliesFusedActivation() const override { return m_AppliesFused; }

    /// For an engine that is the integer matrix product over output rows of `rowLength` channels: it hands each
    /// finished tile to the returned epilogue, which applies the output stage there (in the tile's registers
    /// where it can), so the sums never go to memory and no pass over the output follows the product.
    /// bound: the largest magnitude a sum can take (AccumulatorBound).
    GemmEpilogue StageInEngine(size_t rowLength, double bound);

    /// For an engine that centres the stored bytes itself: they go to it as they are (8-bit inputs; wider ones
    /// stay centred here).
    void EngineTakesBytes();

private:
    /// The epilogue: the 32-bit sums of one tile to stored values.
    static void StoreTile(void* context, const int32_t* sums, size_t row, size_t rows, size_t column, size_t width);
    /// Input bytes [first, first + count) to their zero-point-free floats.
    void Centre(const uint8_t* bytes, uint64_t first, uint64_t count);
    /// Elements [first, first + count) of the output stage, from sums[first, first + count).
    void ApplyStage(const float* sums, void* output, uint64_t first, uint64_t count) const;

    IWorkloadPtr m_Engine;
    reference::OutputStage m_Stage;
    pthreadpool* m_Pool;
    /// Eight sums at a time (one multiplier that does not shift left, 8-bit output, AVX2 on this machine).
    bool m_Vector = false;
#if defined(__x86_64__)
    /// The stage of an integer product whose stage the single-multiplier form does not take.
    LaneStage m_Lanes;
#endif
    bool m_AppliesFused = false;
    /// The engine applies the stage in its epilogue (into m_Output, rows of m_RowLength elements).
    bool m_EngineStages = false;
    /// The engine takes the stored bytes and centres them itself.
    bool m_EngineCentres = false;
    size_t m_RowLength = 0;
    void* m_Output = nullptr;
    TensorInfo m_Input;
    /// The zero-point-free value of every stored byte (8-bit inputs).
    std::vector<float> m_Table;
    std::vector<float> m_In;
    std::vector<float> m_Sums;
    std::vector<const void*> m_EngineInputs;
    std::vector<void*> m_EngineOutputs;
};

} // namespace acc
} // namespace norvi
