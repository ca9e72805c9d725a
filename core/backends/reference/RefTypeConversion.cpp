//
// CpuRef Cast, Quantize and Dequantize.
// Quantize and Dequantize decode with the input's scale and offset (per tensor or per axis) and encode with
// the output's. Cast converts stored values and ignores quantization (see below).
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

bool IsIntegerLike(DataType type)
{
    return IsIntegerType(type) || type == DataType::Boolean;
}

bool CheckConvertible(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1) ||
        !CheckSameElementCount(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0], "input and output"))
    {
        return false;
    }
    for (const TensorInfo* t : {&info.m_InputInfos[0], &info.m_OutputInfos[0]})
    {
        if (!IsFloatComputed(t->GetDataType()) && !IsIntegerLike(t->GetDataType()))
        {
            return Refuse(info, reason, "element type " + TypeText(t->GetDataType()) + " is not supported");
        }
    }
    return true;
}

bool IsQuantizeSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckConvertible(info, reason))
    {
        return false;
    }
    const DataType in = info.m_InputInfos[0].GetDataType();
    const DataType out = info.m_OutputInfos[0].GetDataType();
    if (!IsFloatComputed(in) || !IsQuantizedType(out))
    {
        return Refuse(info, reason, "quantizes Float32, Float16 or quantized input to a quantized output, not " +
                                        TypeText(in) + " to " + TypeText(out));
    }
    return true;
}

bool IsDequantizeSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckConvertible(info, reason))
    {
        return false;
    }
    const DataType in = info.m_InputInfos[0].GetDataType();
    const DataType out = info.m_OutputInfos[0].GetDataType();
    if (!IsQuantizedType(in) || !TypeIn(out, {DataType::Float32, DataType::Float16}))
    {
        return Refuse(info, reason, "dequantizes a quantized input to Float32 or Float16, not " + TypeText(in) +
                                        " to " + TypeText(out));
    }
    return true;
}

IWorkloadPtr CreateRequantize(const WorkloadInfo& info)
{
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const uint64_t count = NumElements(outInfo);
    if (QuantizedMove::Applies(inInfo, outInfo))
    {
        // Quantized to quantized: the fixed-point rescale of the runtime's Requantize.
        const QuantizedMove move(inInfo, outInfo, false);
        return MakeWorkload([move, count](const std::vector<const void*>& in, const std::vector<void*>& out) {
            move.Apply(in[0], out[0], count);
        });
    }
    std::vector<float> scratch(static_cast<size_t>(count));
    return MakeWorkload([=, inCodec = TensorCodec(inInfo), outCodec = TensorCodec(outInfo)](
                            const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        inCodec.Decode(in[0], scratch.data(), 0, count);
        outCodec.Encode(scratch.data(), out[0], 0, count);
    });
}

// --- Cast -----------------------------------------------------------------------------------------------------
//
// Cast converts the stored element values from the input type to the output type. Scale and offset are not
// looked at on either side: a uint8 pixel of 204 becomes 204.0 whether its tensor says scale 0, scale 0.5 with
// zero point 10, or nothing (Quantize and Dequantize are the kinds that apply a quantization). Per element:
// - to Float32 or Float16: the value, rounded to the nearest representable one;
// - to an integer or quantized type: a float rounds toward zero (2.9 -> 2, -2.9 -> -2) and NaN becomes 0;
//   values outside the type's range saturate (300 -> 255 for QAsymmU8, -1 -> 0, 1e20 -> 2147483647 for
//   Signed32);
// - to Boolean: 1 for every value other than 0, 0 for 0 and for NaN.
// Booleans read as 0 or 1, whatever byte they hold.

bool IsFloatType(DataType type)
{
    return type == DataType::Float32 || type == DataType::Float16;
}

template <typename T>
T TruncateSaturate(double value)
{
    if (std::isnan(value))
    {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
    {
        return std::numeric_limits<T>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<T>::lowest()))
    {
        return std::numeric_limits<T>::lowest();
    }
    return static_cast<T>(std::trunc(value));
}

bool IsCastSupported(const WorkloadInfo& info, std::string& reason)
{
    return CheckConvertible(info, reason);
}

IWorkloadPtr CreateCast(const WorkloadInfo& info)
{
    // Descriptions without quantization, so that the codecs move stored values only.
    const TensorInfo inInfo(info.m_InputInfos[0].GetShape(), info.m_InputInfos[0].GetDataType());
    const TensorInfo outInfo(info.m_OutputInfos[0].GetShape(), info.m_OutputInfos[0].GetDataType());
    const bool floatIn = IsFloatType(inInfo.GetDataType());
    const bool toBoolean = outInfo.GetDataType() == DataType::Boolean;
    const uint64_t count = NumElements(outInfo);
    if (floatIn && IsFloatType(outInfo.GetDataType()))
    {
        std::vector<float> values(static_cast<size_t>(count));
        return MakeWorkload([=, inCodec = TensorCodec(inInfo), outCodec = TensorCodec(outInfo)](
                                const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
            inCodec.Decode(in[0], values.data());
            outCodec.Encode(values.data(), out[0]);
        });
    }
    // Everything else goes through 64-bit integers, which hold every stored integer value exactly; the output
    // codec saturates them into the output type (or rounds them to a float).
    std::vector<float> floats(floatIn ? static_cast<size_t>(count) : 0);
    std::vector<int64_t> integers(static_cast<size_t>(count));
    return MakeWorkload([=, inCodec = TensorCodec(inInfo), outCodec = TensorCodec(outInfo)](
                            const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        if (floatIn)
        {
            inCodec.Decode(in[0], floats.data());
            for (uint64_t i = 0; i < count; ++i)
            {
                integers[i] = toBoolean ? (floats[i] != 0.0f && !std::isnan(floats[i]) ? 1 : 0)
                                        : TruncateSaturate<int64_t>(floats[i]);
            }
        }
        else
        {
            inCodec.DecodeRaw(in[0], integers.data());
        }
        outCodec.EncodeRaw(integers.data(), out[0]);
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Quantize, IsQuantizeSupported, CreateRequantize);
NORVI_REGISTER_KERNEL("CpuRef", Dequantize, IsDequantizeSupported, CreateRequantize);
NORVI_REGISTER_KERNEL("CpuRef", Cast, IsCastSupported, CreateCast);

} // namespace reference
} // namespace norvi
