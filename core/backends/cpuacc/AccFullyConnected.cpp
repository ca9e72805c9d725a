//
// CpuAcc FullyConnected through XNNPACK (float32). Quantized layers with constant weights run on the integer
// matrix product over zero-point-free values, exact, then the fixed-point output stage (XNNPACK's quantized
// operator requantizes in float and rounds halves to even); with computed weights, or without the product on
// this machine, they run the integer reference kernel.
// Weights and bias arrive on input slots. Fed by Constant layers (the usual case) they are packed once, when the
// workload is made; computed ones are packed on the first run and repacked whenever their bytes change.
//
#include "AccExactQuantized.hpp"
#include "AccIntGemm.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefFullyConnected.hpp>
#include <backends/reference/RefQuantizedKernels.hpp>
#include <backends/reference/RefWorkloadUtils.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

/// XNNPACK's float operator takes the layer; when not, why.
bool IsFloatLayer(const WorkloadInfo& info, std::string& reason)
{
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    const DataType in = info.m_InputInfos[0].GetDataType();
    const DataType w = info.m_InputInfos[1].GetDataType();
    const DataType out = info.m_OutputInfos[0].GetDataType();
    const DataType bias = desc.m_BiasEnabled ? info.m_InputInfos[2].GetDataType() : DataType::Float32;
    if (in == DataType::Float32 && w == DataType::Float32 && out == DataType::Float32 && bias == DataType::Float32)
    {
        return true;
    }
    if (IsIntegerFullyConnected(info))
    {
        // The matrix product over the integers, or the integer reference kernel: either is exact.
        return true;
    }
    return Refuse(info, reason, std::string("XNNPACK has no fully connected operator for ") + GetDataTypeName(in) +
                                    " data with " + GetDataTypeName(w) + " weights");
}

bool IsAccFullyConnectedSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReferenceAndXnnpack(info, reason))
    {
        return false;
    }
    if (info.m_OutputInfos[0].GetShape().GetNumElements64() == 0 || info.m_InputInfos[1].GetNumBytes() == 0)
    {
        return Refuse(info, reason, "empty tensor");
    }
    return IsFloatLayer(info, reason);
}

class AccFullyConnectedWorkload : public IWorkload
{
public:
    explicit AccFullyConnectedWorkload(const WorkloadInfo& info)
    {
        const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
        const TensorShape& w = info.m_InputInfos[1].GetShape();
        m_Transposed = desc.m_TransposeWeightMatrix;
        m_InputSize = m_Transposed ? w[1] : w[0];
        m_OutputSize = m_Transposed ? w[0] : w[1];
        m_Batch = info.m_InputInfos[0].GetShape().GetNumElements64() / m_InputSize;
        m_WeightBytes = info.m_InputInfos[1].GetNumBytes();
        m_BiasBytes = desc.m_BiasEnabled ? info.m_InputInfos[2].GetNumBytes() : 0;
        m_Range = FloatOutputRange(info);
        m_AppliesFused = info.m_FusedActivation != nullptr;
        m_Pool = ThreadPoolFor(info, static_cast<uint64_t>(m_Batch) * m_InputSize * m_OutputSize);
        const void* constantWeights = info.GetConstantInput(1);
        const void* constantBias = desc.m_BiasEnabled ? info.GetConstantInput(2) : nullptr;
        if (constantWeights != nullptr && (!desc.m_BiasEnabled || constantBias != nullptr))
        {
            m_Constant = true;
            Pack(constantWeights, constantBias);
        }
    }

    bool AppliesFusedActivation() const override { return m_AppliesFused; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const void* bias = m_BiasBytes != 0 ? inputs[2] : nullptr;
        if (!m_Constant && (!m_Op || std::memcmp(m_Packed.data(), inputs[1], m_WeightBytes) != 0 ||
            (bias != nullptr && std::memcmp(m_Packed.data() + m_WeightBytes, bias, m_BiasBytes) != 0)))
        {
            Pack(inputs[1], bias);
        }
        const xnn_status status = xnn_setup_fully_connected_nc_f32(
            m_Op.get(), m_Batch, static_cast<const float*>(inputs[0]), static_cast<float*>(outputs[0]), m_Pool);
        CheckXnn(status, "fully connected setup");
        CheckXnn(xnn_run_operator(m_Op.get(), m_Pool), "fully connected");
    }

private:
    void Pack(const void* weights, const void* bias)
    {
        m_Op.reset();
        if (!m_Constant)
        {
            // Computed weights: keep the bytes packed, to see on the next run whether they changed.
            m_Packed.assign(m_WeightBytes + m_BiasBytes, 0);
            std::memcpy(m_Packed.data(), weights, m_WeightBytes);
            if (bias != nullptr)
            {
                std::memcpy(m_Packed.data() + m_WeightBytes, bias, m_BiasBytes);
            }
        }
        // XNNPACK's kernel is [outputs, inputs]; the other order is transposed by the flag.
        const uint32_t flags = (m_Transposed ? 0 : XNN_FLAG_TRANSPOSE_WEIGHTS) | g_OperatorFlags;
        xnn_operator_t op = nullptr;
        const xnn_status status = xnn_create_fully_connected_nc_f32(
            m_InputSize, m_OutputSize, m_InputSize, m_OutputSize, static_cast<const float*>(weights),
            static_cast<const float*>(bias), m_Range.m_Min, m_Range.m_Max, flags, &op);
        CheckXnn(status, "fully connected creation");
        m_Op.reset(op);
    }

    OutputRange m_Range{};
    bool m_AppliesFused = false;
    bool m_Transposed = false;
    size_t m_InputSize = 0;
    size_t m_OutputSize = 0;
    size_t m_Batch = 0;
    size_t m_WeightBytes = 0;
    size_t m_BiasBytes = 0;
    /// Weights and bias come from Constant layers: packed at creation, never compared.
    bool m_Constant = false;
    pthreadpool_t m_Pool = nullptr;
    /// Computed weights and bias as last packed; empty for constant ones.
    std::vector<unsigned char> m_Packed;
    OperatorPtr m_Op;
};

/// The sums of a quantized fully connected layer with constant weights: the integer matrix product over the
/// stored input bytes (each task centres its rows), handing its tiles to the output stage.
class AccGemmFullyConnectedWorkload : public IWorkload
{
public:
    AccGemmFullyConnectedWorkload(const WorkloadInfo& info, const FullyConnectedParams& params,
                                  const std::vector<int32_t>& weights, const int32_t* bias)
        : m_Gemm(weights.data(), bias, params.m_OutputSize, params.m_InputSize), m_Batch(params.m_Batch)
    {
        m_Pool = ThreadPoolFor(info, static_cast<uint64_t>(m_Batch) * params.m_InputSize * params.m_OutputSize);
        m_Rows.m_Offset = info.m_InputInfos[0].GetQuantizationOffset();
        m_Rows.m_Signed = info.m_InputInfos[0].GetDataType() != DataType::QAsymmU8;
    }

    void SetEpilogue(const GemmEpilogue& epilogue) { m_Epilogue = epilogue; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        GemmByteInput rows = m_Rows;
        rows.m_Bytes = static_cast<const uint8_t*>(inputs[0]);
        m_Gemm.Run(nullptr, outputs[0], m_Batch, m_Pool, m_Epilogue, &rows);
    }

private:
    PackedIntGemm m_Gemm;
    size_t m_Batch;
    pthreadpool_t m_Pool = nullptr;
    GemmEpilogue m_Epilogue;
    GemmByteInput m_Rows;
};

/// A quantized layer on the integer matrix product, when its weights and bias are constant; else null.
IWorkloadPtr CreateExactFullyConnected(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    const void* weights = info.GetConstantInput(1);
    const void* bias = desc.m_BiasEnabled ? info.GetConstantInput(2) : nullptr;
    if (!PackedIntGemm::Available() || weights == nullptr || (desc.m_BiasEnabled && bias == nullptr))
    {
        return nullptr;
    }
    const FullyConnectedParams params = MakeFullyConnectedParams(info);
    // The product takes [outputs][inputs]; the other order is transposed here.
    const std::vector<int32_t> stored = CenteredValues(info.m_InputInfos[1], weights);
    std::vector<int32_t> centred(stored.size());
    for (size_t o = 0; o < params.m_OutputSize; ++o)
    {
        for (size_t i = 0; i < params.m_InputSize; ++i)
        {
            centred[o * params.m_InputSize + i] = desc.m_TransposeWeightMatrix
                                                      ? stored[o * params.m_InputSize + i]
                                                      : stored[i * params.m_OutputSize + o];
        }
    }
    auto engine = std::make_unique<AccGemmFullyConnectedWorkload>(info, params, centred,
                                                                  static_cast<const int32_t*>(bias));
    AccGemmFullyConnectedWorkload* gemm = engine.get();
    auto exact = std::make_unique<AccExactQuantizedWorkload>(
        info, std::move(engine), ExactOutputStage(info, info.m_InputInfos[1], params.m_OutputSize), nullptr);
    gemm->SetEpilogue(exact->StageInEngine(
        params.m_OutputSize, AccumulatorBound(info.m_InputInfos[0], centred, params.m_OutputSize, false,
                                              static_cast<const int32_t*>(bias))));
    exact->EngineTakesBytes();
    return exact;
}

IWorkloadPtr CreateAccFullyConnected(const WorkloadInfo& info)
{
    if (IsIntegerFullyConnected(info))
    {
        IWorkloadPtr exact = CreateExactFullyConnected(info);
        return exact ? std::move(exact) : CreateIntegerFullyConnected(info);
    }
    return IWorkloadPtr(new AccFullyConnectedWorkload(info));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuAcc", FullyConnected, IsAccFullyConnectedSupported, CreateAccFullyConnected);

} // namespace acc
} // namespace norvi
