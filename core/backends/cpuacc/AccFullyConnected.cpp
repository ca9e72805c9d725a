//
// CpuAcc FullyConnected through XNNPACK (float32; quantized layers run the integer reference kernel, as
// XNNPACK's quantized operator requantizes in float and rounds halves to even).
// Weights and bias arrive on input slots. Fed by Constant layers (the usual case) they are packed once, when the
// workload is made; computed ones are packed on the first run and repacked whenever their bytes change.
//
#include "AccXnnpack.hpp"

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
    return Refuse(info, reason, IsIntegerFullyConnected(info)
                                    ? "XNNPACK's quantized fully connected rounds differently from the fixed-point "
                                      "requantization; the integer reference kernel runs it"
                                    : std::string("XNNPACK has no fully connected operator for ") +
                                          GetDataTypeName(in) + " data with " + GetDataTypeName(w) + " weights");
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

IWorkloadPtr CreateAccFullyConnected(const WorkloadInfo& info)
{
    return IWorkloadPtr(new AccFullyConnectedWorkload(info));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuAcc", FullyConnected, IsAccFullyConnectedSupported, CreateAccFullyConnected);

} // namespace acc
} // namespace norvi
