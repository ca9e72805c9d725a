//
// The kernel test harness: runs the kernel the optimizer would choose for a layer through the kernel registry on
// small tensors, for every backend, and encodes and decodes tensors with an encoder of its own (never the
// kernels' codec, which is under test too).
//
#pragma once

#include <backends/WorkloadData.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kt
{

using namespace norvi;

const std::vector<std::string>& Backends();

using Bytes = std::vector<uint8_t>;

/// Float values in the description's type, independently of the kernels' codec: quantized types (and a
/// Signed32 bias with a scale) as round(value / scale) + offset, half away from zero, saturated, with per-axis
/// scales along the quantization dimension; integers rounded and saturated; Boolean as value != 0.
Bytes EncodeValues(const TensorInfo& info, const std::vector<float>& values);
/// The inverse: (q - offset) * scale for quantized types.
std::vector<float> DecodeValues(const TensorInfo& info, const Bytes& bytes);

/// Runs the kernel that the optimizer would choose on the backend (its own, or its fallback's) twice, on buffers
/// with the readable room behind them that the kernel may read past their ends; outputs start filled with 0xA5,
/// so that an unwritten element shows. Throws std::runtime_error when no kernel takes the layer, or when the
/// second run differs from the first (configure once, execute many).
std::vector<Bytes> RunWorkload(const std::string& backend, const WorkloadInfo& info, const std::vector<Bytes>& inputs);

/// A tensor description with its bytes.
struct Data
{
    TensorInfo m_Info;
    std::vector<uint8_t> m_Bytes;

    template <typename T>
    std::vector<T> As() const
    {
        std::vector<T> values(m_Bytes.size() / sizeof(T));
        // Empty tensors have no storage: memcpy must not see their null pointers.
        if (!values.empty())
        {
            std::memcpy(values.data(), m_Bytes.data(), values.size() * sizeof(T));
        }
        return values;
    }
    /// Elements as float: decoded with the description's quantization for quantized types.
    std::vector<float> AsFloat() const;
};

template <typename T>
Data Raw(const TensorShape& shape, DataType type, const std::vector<T>& values, float scale = 0.0f,
         int32_t offset = 0)
{
    Data d{TensorInfo(shape, type, scale, offset), std::vector<uint8_t>(values.size() * sizeof(T))};
    if (!values.empty())
    {
        std::memcpy(d.m_Bytes.data(), values.data(), d.m_Bytes.size());
    }
    return d;
}

inline Data F32(const TensorShape& shape, const std::vector<float>& values)
{
    return Raw(shape, DataType::Float32, values);
}
inline Data I32(const TensorShape& shape, const std::vector<int32_t>& values)
{
    return Raw(shape, DataType::Signed32, values);
}
inline Data I64(const TensorShape& shape, const std::vector<int64_t>& values)
{
    return Raw(shape, DataType::Signed64, values);
}
inline Data Bool(const TensorShape& shape, const std::vector<uint8_t>& values)
{
    return Raw(shape, DataType::Boolean, values);
}
/// Float values encoded (independently of the kernels: round half away from zero, saturate) into the type.
Data Encoded(const TensorShape& shape, DataType type, const std::vector<float>& values, float scale = 1.0f,
             int32_t offset = 0);

/// An output slot description.
inline TensorInfo Out(const TensorShape& shape, DataType type = DataType::Float32, float scale = 0.0f,
                      int32_t offset = 0)
{
    return TensorInfo(shape, type, scale, offset);
}

struct Layer
{
    LayerType m_Type;
    const BaseDescriptor* m_Descriptor;
    std::vector<Data> m_Inputs;
    std::vector<TensorInfo> m_Outputs;
    std::vector<ConstTensor> m_Constants = {};
};

/// Asks the backend's kernel; reason filled when it says no.
bool IsSupported(const std::string& backend, const Layer& layer, std::string& reason);
/// Runs the layer; throws when unsupported (gtest failure text carries the reason).
std::vector<Data> RunLayer(const std::string& backend, const Layer& layer);

/// n values counting up from first.
std::vector<float> Iota(size_t n, float first = 1.0f);

/// EXPECT_NEAR on every element, naming the index of each difference.
void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance,
                const std::string& what);
/// The same against values of another type (double references); instantiated for double.
template <typename Expected>
void ExpectNear(const std::vector<float>& actual, const std::vector<Expected>& expected, double tolerance,
                const std::string& what);

/// Keeps constant data alive for ConstTensors of a test.
struct ConstStore
{
    std::vector<std::vector<uint8_t>> m_Buffers;
    ConstTensor Add(const Data& data);
    ConstTensor AddF32(const TensorShape& shape, const std::vector<float>& values) { return Add(F32(shape, values)); }
};

} // namespace kt
