//
// CpuRef Cast, Quantize and Dequantize.
// Quantize and Dequantize decode with the input's scale and offset (per tensor or per axis) and encode with
// the output's. Cast converts values: integers and Booleans natively, a float to an integer truncates toward
// zero and saturates, a quantized type is read and written as the real value it stands for.
//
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
    std::vector<float> scratch(static_cast<size_t>(count));
    return MakeWorkload([=, inCodec = TensorCodec(inInfo), outCodec = TensorCodec(outInfo)](
                            const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        inCodec.Decode(in[0], scratch.data(), 0, count);
        outCodec.Encode(scratch.data(), out[0], 0, count);
    });
}

// --- Cast -----------------------------------------------------------------------------------------------------

int64_t ReadInteger(DataType type, const void* data, uint64_t i)
{
    switch (type)
    {
        case DataType::Signed32: return static_cast<const int32_t*>(data)[i];
        case DataType::Signed64: return static_cast<const int64_t*>(data)[i];
        default: return static_cast<const uint8_t*>(data)[i] != 0 ? 1 : 0;
    }
}

void WriteInteger(DataType type, void* data, uint64_t i, int64_t value)
{
    switch (type)
    {
        case DataType::Signed32:
            static_cast<int32_t*>(data)[i] = static_cast<int32_t>(
                std::min<int64_t>(std::max<int64_t>(value, std::numeric_limits<int32_t>::lowest()),
                                  std::numeric_limits<int32_t>::max()));
            return;
        case DataType::Signed64: static_cast<int64_t*>(data)[i] = value; return;
        default: static_cast<uint8_t*>(data)[i] = value != 0 ? 1 : 0; return;
    }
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
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const DataType inType = inInfo.GetDataType();
    const DataType outType = outInfo.GetDataType();
    const uint64_t count = NumElements(outInfo);
    if (IsIntegerLike(inType) && IsIntegerLike(outType))
    {
        return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) {
            for (uint64_t i = 0; i < count; ++i)
            {
                WriteInteger(outType, out[0], i, ReadInteger(inType, in[0], i));
            }
        });
    }
    std::vector<float> scratch(static_cast<size_t>(count));
    return MakeWorkload([=, inCodec = TensorCodec(inInfo), outCodec = TensorCodec(outInfo)](
                            const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        if (IsIntegerLike(inType))
        {
            for (uint64_t i = 0; i < count; ++i)
            {
                scratch[i] = static_cast<float>(ReadInteger(inType, in[0], i));
            }
        }
        else
        {
            inCodec.Decode(in[0], scratch.data(), 0, count);
        }
        switch (outType)
        {
            case DataType::Signed32:
                for (uint64_t i = 0; i < count; ++i)
                {
                    static_cast<int32_t*>(out[0])[i] = TruncateSaturate<int32_t>(scratch[i]);
                }
                break;
            case DataType::Signed64:
                for (uint64_t i = 0; i < count; ++i)
                {
                    static_cast<int64_t*>(out[0])[i] = TruncateSaturate<int64_t>(scratch[i]);
                }
                break;
            case DataType::Boolean:
                for (uint64_t i = 0; i < count; ++i)
                {
                    static_cast<uint8_t*>(out[0])[i] = scratch[i] != 0.0f ? 1 : 0;
                }
                break;
            default:
                outCodec.Encode(scratch.data(), out[0], 0, count);
                break;
        }
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Quantize, IsQuantizeSupported, CreateRequantize);
NORVI_REGISTER_KERNEL("CpuRef", Dequantize, IsDequantizeSupported, CreateRequantize);
NORVI_REGISTER_KERNEL("CpuRef", Cast, IsCastSupported, CreateCast);

} // namespace reference
} // namespace norvi
