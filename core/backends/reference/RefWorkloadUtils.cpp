//
// What the reference kernels share.
//
#include "RefWorkloadUtils.hpp"

#include <algorithm>

namespace norvi
{
namespace reference
{

bool IsFloatComputed(DataType type)
{
    return TypeIn(type, {DataType::Float32, DataType::Float16, DataType::QAsymmU8, DataType::QAsymmS8,
                         DataType::QSymmS8, DataType::QSymmS16});
}

bool TypeIn(DataType type, std::initializer_list<DataType> types)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool Refuse(const WorkloadInfo& info, std::string& reason, const std::string& why)
{
    reason = std::string(GetLayerTypeAsCString(info.m_Type)) + " '" + info.m_Name + "': " + why;
    return false;
}

bool CheckSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t maxInputs, size_t outputs)
{
    if (info.m_InputInfos.size() < minInputs || info.m_InputInfos.size() > maxInputs)
    {
        return Refuse(info, reason, std::to_string(info.m_InputInfos.size()) + " inputs; the kernel takes " +
                                        (minInputs == maxInputs ? std::to_string(minInputs)
                                                                : std::to_string(minInputs) + " to " +
                                                                      std::to_string(maxInputs)));
    }
    if (info.m_OutputInfos.size() != outputs)
    {
        return Refuse(info, reason, std::to_string(info.m_OutputInfos.size()) + " outputs; the kernel makes " +
                                        std::to_string(outputs));
    }
    return true;
}

bool CheckTypes(const WorkloadInfo& info, std::string& reason, bool (*accepts)(DataType), const char* accepted)
{
    auto check = [&](const TensorInfo& tensor, const char* side, size_t slot) {
        std::string why;
        if (!TensorCodec::CanCode(tensor, why))
        {
            return Refuse(info, reason, std::string(side) + " " + std::to_string(slot) + ": " + why);
        }
        if (!accepts(tensor.GetDataType()))
        {
            return Refuse(info, reason, std::string(side) + " " + std::to_string(slot) + " is " +
                                            GetDataTypeName(tensor.GetDataType()) + "; the kernel takes " +
                                            accepted);
        }
        return true;
    };
    for (size_t i = 0; i < info.m_InputInfos.size(); ++i)
    {
        if (!check(info.m_InputInfos[i], "input", i))
        {
            return false;
        }
    }
    for (size_t i = 0; i < info.m_OutputInfos.size(); ++i)
    {
        if (!check(info.m_OutputInfos[i], "output", i))
        {
            return false;
        }
    }
    return true;
}

bool CheckConstants(const WorkloadInfo& info, std::string& reason, size_t count)
{
    if (info.m_Constants.size() < count)
    {
        return Refuse(info, reason, "needs " + std::to_string(count) + " constant tensors, has " +
                                        std::to_string(info.m_Constants.size()));
    }
    for (size_t i = 0; i < count; ++i)
    {
        std::string why;
        if (!TensorCodec::CanCode(info.m_Constants[i].GetInfo(), why))
        {
            return Refuse(info, reason, "constant " + std::to_string(i) + ": " + why);
        }
        if (info.m_Constants[i].GetMemoryArea() == nullptr && info.m_Constants[i].GetInfo().GetNumElements() != 0)
        {
            return Refuse(info, reason, "constant " + std::to_string(i) + " has no data");
        }
    }
    return true;
}

bool CheckElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& tensor, uint64_t expected,
                       const char* what)
{
    if (tensor.GetShape().GetNumElements64() != expected)
    {
        return Refuse(info, reason, std::string(what) + " of shape " + ShapeText(tensor.GetShape()) + " holds " +
                                        std::to_string(tensor.GetShape().GetNumElements64()) + " elements, " +
                                        std::to_string(expected) + " expected");
    }
    return true;
}

std::string ShapeText(const TensorShape& shape)
{
    std::string text = "[";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

FloatInput::FloatInput(const TensorInfo& info) : m_Codec(info), m_Direct(info.GetDataType() == DataType::Float32)
{
    if (!m_Direct)
    {
        m_Scratch.resize(m_Codec.GetNumElements());
    }
}

const float* FloatInput::Get(const void* data)
{
    if (m_Direct)
    {
        return static_cast<const float*>(data);
    }
    m_Codec.Decode(data, m_Scratch.data());
    return m_Scratch.data();
}

FloatOutput::FloatOutput(const TensorInfo& info) : m_Codec(info), m_Direct(info.GetDataType() == DataType::Float32)
{
    if (!m_Direct)
    {
        m_Scratch.resize(m_Codec.GetNumElements());
    }
}

float* FloatOutput::Get(void* data)
{
    return m_Direct ? static_cast<float*>(data) : m_Scratch.data();
}

void FloatOutput::Finish(void* data)
{
    if (!m_Direct)
    {
        m_Codec.Encode(m_Scratch.data(), data);
    }
}

std::array<uint64_t, MaxTensorDimensions> Strides(const TensorShape& shape)
{
    std::array<uint64_t, MaxTensorDimensions> strides{};
    uint64_t stride = 1;
    for (int d = static_cast<int>(shape.GetNumDimensions()) - 1; d >= 0; --d)
    {
        strides[d] = stride;
        stride *= shape[d];
    }
    return strides;
}

bool MakeBroadcastPlan(const TensorShape& a, const TensorShape& b, const TensorShape& output, BroadcastPlan& plan)
{
    const unsigned int rank = output.GetNumDimensions();
    if (rank == 0 || a.GetNumDimensions() > rank || b.GetNumDimensions() > rank)
    {
        return false;
    }
    plan = BroadcastPlan();
    plan.m_Rank = rank;
    const auto stridesA = Strides(a);
    const auto stridesB = Strides(b);
    plan.m_NumElements = 1;
    for (unsigned int d = 0; d < rank; ++d)
    {
        const uint32_t size = output[d];
        plan.m_Shape[d] = size;
        plan.m_NumElements *= size;
        const int da = static_cast<int>(d) - static_cast<int>(rank - a.GetNumDimensions());
        const int db = static_cast<int>(d) - static_cast<int>(rank - b.GetNumDimensions());
        const uint32_t sizeA = da >= 0 ? a[da] : 1;
        const uint32_t sizeB = db >= 0 ? b[db] : 1;
        if ((sizeA != size && sizeA != 1) || (sizeB != size && sizeB != 1))
        {
            return false;
        }
        plan.m_StrideA[d] = (da >= 0 && sizeA != 1) ? stridesA[da] : 0;
        plan.m_StrideB[d] = (db >= 0 && sizeB != 1) ? stridesB[db] : 0;
    }
    return true;
}

bool MakeImageGeometry(const TensorShape& shape, DataLayout layout, ImageGeometry& geometry)
{
    if (shape.GetNumDimensions() != 4 || (layout != DataLayout::NHWC && layout != DataLayout::NCHW))
    {
        return false;
    }
    const auto strides = Strides(shape);
    const bool nhwc = layout == DataLayout::NHWC;
    const unsigned int h = nhwc ? 1 : 2;
    const unsigned int w = nhwc ? 2 : 3;
    const unsigned int c = nhwc ? 3 : 1;
    geometry.m_Batch = shape[0];
    geometry.m_Height = shape[h];
    geometry.m_Width = shape[w];
    geometry.m_Channels = shape[c];
    geometry.m_BatchStride = strides[0];
    geometry.m_HeightStride = strides[h];
    geometry.m_WidthStride = strides[w];
    geometry.m_ChannelStride = strides[c];
    return true;
}

} // namespace reference
} // namespace norvi

namespace norvi
{
namespace reference
{

std::vector<float> WeightScales(const TensorInfo& weights)
{
    if (weights.HasMultipleQuantizationScales())
    {
        return weights.GetQuantizationScales();
    }
    return {weights.GetQuantizationScale()};
}

BiasDecoder::BiasDecoder(const TensorInfo& bias, const TensorInfo& input, const TensorInfo& weights, uint64_t count)
    : m_Codec(bias), m_Count(count)
{
    if (bias.GetDataType() == DataType::Signed32 && bias.GetQuantizationScale() == 0.0f && input.IsQuantized())
    {
        for (float weightScale : WeightScales(weights))
        {
            m_Scales.push_back(input.GetQuantizationScale() * weightScale);
        }
    }
}

void BiasDecoder::Decode(const void* data, float* out) const
{
    if (m_Scales.empty())
    {
        m_Codec.Decode(data, out);
        return;
    }
    const int32_t* values = static_cast<const int32_t*>(data);
    for (uint64_t i = 0; i < m_Count; ++i)
    {
        out[i] = static_cast<float>(values[i]) * m_Scales[m_Scales.size() == 1 ? 0 : i % m_Scales.size()];
    }
}

bool WindowOutputSize(uint32_t input, uint32_t padBefore, uint32_t padAfter, uint32_t kernel, uint32_t stride,
                      uint32_t dilation, bool ceiling, uint32_t& output)
{
    if (kernel == 0 || stride == 0 || dilation == 0)
    {
        return false;
    }
    const uint64_t padded = static_cast<uint64_t>(input) + padBefore + padAfter;
    const uint64_t extent = static_cast<uint64_t>(kernel - 1) * dilation + 1;
    if (padded < extent)
    {
        return false;
    }
    const uint64_t steps = ceiling ? (padded - extent + stride - 1) / stride : (padded - extent) / stride;
    if (steps + 1 > 0xFFFFFFFFull)
    {
        return false;
    }
    output = static_cast<uint32_t>(steps + 1);
    return true;
}

} // namespace reference
} // namespace norvi
