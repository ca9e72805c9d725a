//
// FullyConnected: data on slot 0 flattened to [batch, inputs], weights on slot 1, bias on slot 2.
//
#include "RefFullyConnected.hpp"
#include "RefQuantizedKernels.hpp"

namespace norvi
{
namespace reference
{

namespace
{

// Establishes what CreateFullyConnected and MakeFullyConnectedParams take for granted: 2-D
// weights, a non-zero input size and a whole number of rows.
bool IsFullyConnectedSupported(const WorkloadInfo& info, std::string& reason)
{
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    const size_t inputs = desc.m_BiasEnabled ? 3 : 2;
    if (!CheckSlots(info, reason, inputs, inputs, 1))
    {
        return false;
    }
    // Signed32 is let through for all slots here, then ruled out below for data, weights and
    // output, which leaves it possible for the bias alone.
    auto accepts = [](DataType t) { return IsFloatComputed(t) || t == DataType::Signed32; };
    if (!CheckTypes(info, reason, accepts, "float or quantized types (Signed32 for the bias)"))
    {
        return false;
    }
    if (!IsFloatComputed(info.m_InputInfos[0].GetDataType()) || !IsFloatComputed(info.m_InputInfos[1].GetDataType()) ||
        !IsFloatComputed(info.m_OutputInfos[0].GetDataType()))
    {
        return Refuse(info, reason, "data, weights and output must be float or quantized types");
    }
    const TensorShape& w = info.m_InputInfos[1].GetShape();
    if (w.GetNumDimensions() != 2)
    {
        return Refuse(info, reason, "weights must be 2-D, not " + ShapeText(w));
    }
    // Must stay in step with MakeFullyConnectedParams, which derives the same sizes again for the
    // loops.
    const uint32_t inputSize = desc.m_TransposeWeightMatrix ? w[1] : w[0];
    const uint32_t outputSize = desc.m_TransposeWeightMatrix ? w[0] : w[1];
    const uint64_t elements = info.m_InputInfos[0].GetShape().GetNumElements64();
    // The zero test comes first because it protects the remainder here and the divisions that
    // follow.
    if (inputSize == 0 || elements % inputSize != 0)
    {
        return Refuse(info, reason, "input " + ShapeText(info.m_InputInfos[0].GetShape()) +
                                        " does not flatten to rows of " + std::to_string(inputSize));
    }
    // Data of [2, 3, 4] has 24 elements; with untransposed weights of [12, 5] that makes 2 rows of
    // 12, so the output needs 2 * 5 = 10 elements.
    const uint64_t batch = elements / inputSize;
    if (!CheckElementCount(info, reason, info.m_OutputInfos[0], batch * outputSize, "output"))
    {
        return false;
    }
    return !desc.m_BiasEnabled || CheckElementCount(info, reason, info.m_InputInfos[2], outputSize, "bias");
}

IWorkloadPtr CreateFullyConnected(const WorkloadInfo& info)
{
    // Layers that qualify for integer arithmetic leave here; the rest are computed in float below.
    if (IsIntegerFullyConnected(info))
    {
        return CreateIntegerFullyConnected(info);
    }
    const auto& desc = info.GetDescriptor<FullyConnectedDescriptor>();
    const FullyConnectedParams params = MakeFullyConnectedParams(info);
    const bool biased = desc.m_BiasEnabled;
    // The bias is set up from the data and weights descriptions as well as its own, because a
    // quantized bias can take its scale from them.
    BiasInput bias = biased ? BiasInput(info, 2, info.m_InputInfos[0], info.m_InputInfos[1], params.m_OutputSize)
                            : BiasInput();
    return MakeWorkload([params, biased, bias, in = FloatInputOf(info, 0), weights = FloatInputOf(info, 1),
                         out = FloatOutput(info.m_OutputInfos[0])](const std::vector<const void*>& inputs,
                                                                   const std::vector<void*>& outputs) mutable {
        // Slot 2 is touched only when a bias is enabled; a null pointer makes FullyConnected start
        // its sums at zero.
        const float* b = biased ? bias.Get(inputs[2]) : nullptr;
        FullyConnected(params, in.Get(inputs[0]), weights.Get(inputs[1]), b, out.Get(outputs[0]));
        out.Finish(outputs[0]);
    }, DecodesQuantized(info));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", FullyConnected, IsFullyConnectedSupported, CreateFullyConnected);

} // namespace reference
} // namespace norvi
