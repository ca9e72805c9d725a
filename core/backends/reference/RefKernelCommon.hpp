//
// Shared pieces of the CpuRef kernels: element decoding and encoding through float, type checks that answer
// with a reason, broadcasting strides, and a workload that wraps a configured function.
//
#pragma once

#include "RefTensorCodec.hpp"
#include "backends/WorkloadData.hpp"

#include <norvi/Exceptions.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/QuantizeHelper.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace norvi
{
namespace ref
{

// ---------------------------------------------------------------------------------------------------------------
// Element decoding and encoding, through the tensor codec.

/// Decodes the first `count` elements of a tensor of `info` to float (quantized types with scale and offset).
inline void DecodeTensor(const TensorInfo& info, const void* src, float* dst, uint64_t count)
{
    TensorCodec(info).Decode(src, dst, 0, count);
}

/// Encodes `count` floats into a tensor of `info`: round to nearest and saturate for quantized and integer types.
inline void EncodeTensor(const TensorInfo& info, const float* src, void* dst, uint64_t count)
{
    TensorCodec(info).Encode(src, dst, 0, count);
}

inline uint64_t NumElements(const TensorInfo& info)
{
    return info.GetShape().GetNumElements64();
}

/// A float view of an input: the data itself for Float32, else decoded into `scratch` (sized at configure time).
inline const float* FloatInput(const TensorInfo& info, const void* data, std::vector<float>& scratch)
{
    if (info.GetDataType() == DataType::Float32)
    {
        return static_cast<const float*>(data);
    }
    const uint64_t count = NumElements(info);
    scratch.resize(count);
    DecodeTensor(info, data, scratch.data(), count);
    return scratch.data();
}

/// Where a kernel writes float results for an output: the buffer itself for Float32, else `scratch`.
inline float* FloatOutput(const TensorInfo& info, void* data, std::vector<float>& scratch)
{
    if (info.GetDataType() == DataType::Float32)
    {
        return static_cast<float*>(data);
    }
    scratch.resize(NumElements(info));
    return scratch.data();
}

/// Encodes what FloatOutput handed out, when it was scratch.
inline void FinishFloatOutput(const TensorInfo& info, void* data, const std::vector<float>& scratch)
{
    if (info.GetDataType() != DataType::Float32)
    {
        EncodeTensor(info, scratch.data(), data, NumElements(info));
    }
}


/// A constant that the layer has: non-null data and at least one element.
inline bool IsPresent(const ConstTensor& tensor)
{
    return tensor.GetMemoryArea() != nullptr && NumElements(tensor.GetInfo()) > 0;
}

/// Decodes `count` bias values. A Signed32 bias of a quantized layer holds multiples of input scale x weight
/// scale (one weight scale per output channel for per-axis weights); its own scale, when set, is used as is.
inline void DecodeBias(const TensorInfo& biasInfo, const void* data, const TensorInfo& inputInfo,
                       const TensorInfo& weightsInfo, float* dst, uint64_t count)
{
    if (biasInfo.GetDataType() != DataType::Signed32)
    {
        DecodeTensor(biasInfo, data, dst, count);
        return;
    }
    const auto* q = static_cast<const int32_t*>(data);
    const std::vector<float> biasScales = biasInfo.GetQuantizationScales();
    const std::vector<float> weightScales = weightsInfo.GetQuantizationScales();
    const float inputScale = inputInfo.IsQuantized() ? inputInfo.GetQuantizationScale() : 1.0f;
    for (uint64_t i = 0; i < count; ++i)
    {
        float scale = 1.0f;
        if (!biasScales.empty() && biasScales[biasScales.size() > 1 ? i % biasScales.size() : 0] != 0.0f)
        {
            scale = biasScales[biasScales.size() > 1 ? i % biasScales.size() : 0];
        }
        else if (weightsInfo.IsQuantized() && !weightScales.empty())
        {
            scale = inputScale * weightScales[weightScales.size() > 1 ? i % weightScales.size() : 0];
        }
        dst[i] = static_cast<float>(q[i]) * scale;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Support checks.

/// Element types that are decoded to float and encoded back.
inline bool IsFloatComputed(DataType type)
{
    return type == DataType::Float32 || type == DataType::Float16 || IsQuantizedType(type);
}

inline bool IsIntegerType(DataType type)
{
    return type == DataType::Signed32 || type == DataType::Signed64;
}

inline bool TypeIn(DataType type, std::initializer_list<DataType> types)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

inline std::string KindName(const WorkloadInfo& info)
{
    return std::string(GetLayerTypeAsCString(info.m_Type)) + " '" + info.m_Name + "'";
}

/// Fills `reason` and answers false.
inline bool Refuse(const WorkloadInfo& info, std::string& reason, const std::string& why)
{
    reason = KindName(info) + ": " + why;
    return false;
}

inline std::string TypeText(DataType type)
{
    return GetDataTypeName(type);
}

/// Checks the slot counts the kernel reads, so a malformed layer is refused rather than read out of range.
inline bool CheckSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t minOutputs)
{
    if (info.m_InputInfos.size() < minInputs || info.m_OutputInfos.size() < minOutputs)
    {
        return Refuse(info, reason,
                      "expects " + std::to_string(minInputs) + " input(s) and " + std::to_string(minOutputs) +
                          " output(s), has " + std::to_string(info.m_InputInfos.size()) + " and " +
                          std::to_string(info.m_OutputInfos.size()));
    }
    if (info.m_Descriptor == nullptr)
    {
        return Refuse(info, reason, "has no descriptor");
    }
    // Every slot must be decodable: no BFloat16, per-axis scales that fit their dimension, known shapes.
    for (const auto* infos : {&info.m_InputInfos, &info.m_OutputInfos})
    {
        for (const TensorInfo& t : *infos)
        {
            std::string why;
            if (!TensorCodec::CanCode(t, why))
            {
                return Refuse(info, reason, why);
            }
        }
    }
    return true;
}

/// Every slot's element type is float-computed (Float32, Float16 or quantized).
inline bool CheckFloatComputed(const WorkloadInfo& info, std::string& reason)
{
    for (size_t i = 0; i < info.m_InputInfos.size(); ++i)
    {
        if (!IsFloatComputed(info.m_InputInfos[i].GetDataType()))
        {
            return Refuse(info, reason, "input " + std::to_string(i) + " of type " +
                                            TypeText(info.m_InputInfos[i].GetDataType()) +
                                            " is not supported (Float32, Float16 and quantized types are)");
        }
    }
    for (size_t i = 0; i < info.m_OutputInfos.size(); ++i)
    {
        if (!IsFloatComputed(info.m_OutputInfos[i].GetDataType()))
        {
            return Refuse(info, reason, "output " + std::to_string(i) + " of type " +
                                            TypeText(info.m_OutputInfos[i].GetDataType()) +
                                            " is not supported (Float32, Float16 and quantized types are)");
        }
    }
    return true;
}

/// Element counts of slots that the kernel walks as flat arrays.
inline bool CheckSameElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& a,
                                  const TensorInfo& b, const char* what)
{
    if (NumElements(a) != NumElements(b))
    {
        return Refuse(info, reason, std::string(what) + ": " + std::to_string(NumElements(a)) + " elements against " +
                                        std::to_string(NumElements(b)));
    }
    return true;
}

inline std::string ShapeText(const TensorShape& shape)
{
    std::string text = "[";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

inline bool CheckShape(const WorkloadInfo& info, std::string& reason, const TensorShape& actual,
                       const TensorShape& expected, const std::string& what)
{
    if (actual.GetNumDimensions() != expected.GetNumDimensions())
    {
        return Refuse(info, reason, what + " has shape " + ShapeText(actual) + ", expected " + ShapeText(expected));
    }
    for (unsigned int i = 0; i < actual.GetNumDimensions(); ++i)
    {
        if (actual[i] != expected[i])
        {
            return Refuse(info, reason, what + " has shape " + ShapeText(actual) + ", expected " + ShapeText(expected));
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Broadcasting.

/// Per-output-dimension strides of an input broadcast against an output shape (right aligned; a size-1
/// dimension has stride 0).
struct BroadcastStrides
{
    std::array<uint64_t, MaxTensorDimensions> m_Strides{};
};

/// False when the input does not broadcast to the output.
inline bool MakeBroadcastStrides(const TensorShape& input, const TensorShape& output, BroadcastStrides& result)
{
    const unsigned int outRank = output.GetNumDimensions();
    const unsigned int inRank = input.GetNumDimensions();
    if (inRank > outRank)
    {
        // Leading ones may be dropped.
        for (unsigned int i = 0; i < inRank - outRank; ++i)
        {
            if (input[i] != 1)
            {
                return false;
            }
        }
    }
    uint64_t stride = 1;
    for (int o = static_cast<int>(outRank) - 1; o >= 0; --o)
    {
        const int i = o - static_cast<int>(outRank) + static_cast<int>(inRank);
        const unsigned int inSize = i >= 0 ? input[static_cast<unsigned int>(i)] : 1u;
        if (inSize == output[static_cast<unsigned int>(o)])
        {
            result.m_Strides[o] = inSize == 1 ? 0 : stride;
        }
        else if (inSize == 1)
        {
            result.m_Strides[o] = 0;
        }
        else
        {
            return false;
        }
        stride *= inSize;
    }
    return true;
}

/// Calls fn(outIndex, offsets...) for each output element, with the broadcast offset of each input.
template <size_t N, typename Fn>
void ForEachBroadcast(const TensorShape& output, const std::array<BroadcastStrides, N>& inputs, Fn&& fn)
{
    const unsigned int rank = output.GetNumDimensions();
    const uint64_t total = output.GetNumElements64();
    std::array<unsigned int, MaxTensorDimensions> index{};
    std::array<uint64_t, N> offsets{};
    for (uint64_t out = 0; out < total; ++out)
    {
        fn(out, offsets);
        // Advance the multi-index, last dimension fastest.
        for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
        {
            ++index[d];
            for (size_t k = 0; k < N; ++k)
            {
                offsets[k] += inputs[k].m_Strides[d];
            }
            if (index[d] < output[static_cast<unsigned int>(d)])
            {
                break;
            }
            for (size_t k = 0; k < N; ++k)
            {
                offsets[k] -= inputs[k].m_Strides[d] * index[d];
            }
            index[d] = 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Coordinates.

using Coords = std::array<unsigned int, MaxTensorDimensions>;

/// Calls fn(coords) for every element of the shape in row-major order.
template <typename Fn>
void ForEachCoord(const TensorShape& shape, Fn&& fn)
{
    const unsigned int rank = shape.GetNumDimensions();
    const uint64_t total = shape.GetNumElements64();
    Coords c{};
    for (uint64_t i = 0; i < total; ++i)
    {
        fn(c);
        for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
        {
            if (++c[d] < shape[static_cast<unsigned int>(d)])
            {
                break;
            }
            c[d] = 0;
        }
    }
}

inline uint64_t FlatIndex(const TensorShape& shape, const Coords& c)
{
    uint64_t index = 0;
    for (unsigned int d = 0; d < shape.GetNumDimensions(); ++d)
    {
        index = index * shape[d] + c[d];
    }
    return index;
}

/// The bytes of a zero of the type (the offset for asymmetric quantized types).
inline std::vector<uint8_t> ZeroElement(const TensorInfo& info)
{
    std::vector<uint8_t> bytes(GetDataTypeSize(info.GetDataType()), 0);
    const float zero = 0.0f;
    TensorInfo one = info;
    one.SetShape(TensorShape({1}));
    one.SetQuantizationDim(EmptyOptional());
    if (info.HasPerAxisQuantization())
    {
        one.SetQuantizationScale(info.GetQuantizationScales()[0]);
    }
    EncodeTensor(one, &zero, bytes.data(), 1);
    return bytes;
}

// ---------------------------------------------------------------------------------------------------------------
// Workloads.

/// A workload around a configured callable: everything computed at creation lives in the callable.
template <typename Fn>
class FunctionWorkload : public IWorkload
{
public:
    explicit FunctionWorkload(Fn fn) : m_Fn(std::move(fn)) {}
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        m_Fn(inputs, outputs);
    }

private:
    Fn m_Fn;
};

template <typename Fn>
IWorkloadPtr MakeWorkload(Fn fn)
{
    return std::make_unique<FunctionWorkload<Fn>>(std::move(fn));
}

/// Copies elements of one description to another of the same type, requantizing when the quantization differs.
inline bool SameQuantization(const TensorInfo& a, const TensorInfo& b)
{
    return a.GetDataType() == b.GetDataType() && a.GetQuantizationScales() == b.GetQuantizationScales() &&
           a.GetQuantizationOffset() == b.GetQuantizationOffset();
}

/// After a byte-wise data move into `dst` (elements in input quantization), rewrites them in the output's
/// quantization when it differs.
inline void RequantizeInPlace(const TensorInfo& inInfo, const TensorInfo& outInfo, void* dst,
                              std::vector<float>& scratch)
{
    if (SameQuantization(inInfo, outInfo) || !IsQuantizedType(outInfo.GetDataType()))
    {
        return;
    }
    const uint64_t count = NumElements(outInfo);
    scratch.resize(count);
    TensorInfo asInput = outInfo;
    asInput.SetQuantizationScales(inInfo.GetQuantizationScales());
    asInput.SetQuantizationOffset(inInfo.GetQuantizationOffset());
    asInput.SetQuantizationDim(inInfo.GetQuantizationDim());
    DecodeTensor(asInput, dst, scratch.data(), count);
    EncodeTensor(outInfo, scratch.data(), dst, count);
}

/// Data-movement kinds: same element type in and out; any type but BFloat16.
inline bool CheckMovementTypes(const WorkloadInfo& info, std::string& reason, const TensorInfo& in,
                               const TensorInfo& out)
{
    if (in.GetDataType() == DataType::BFloat16 || GetDataTypeSize(in.GetDataType()) == 0)
    {
        return Refuse(info, reason, "element type " + TypeText(in.GetDataType()) + " is not supported");
    }
    if (in.GetDataType() != out.GetDataType())
    {
        return Refuse(info, reason, "input type " + TypeText(in.GetDataType()) + " differs from output type " +
                                        TypeText(out.GetDataType()));
    }
    return true;
}

} // namespace ref
} // namespace norvi
