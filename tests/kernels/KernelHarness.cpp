/*
 * Runs single kernels directly from the KernelRegistry, without a network or a runtime. RunLayer
 * turns a Layer into a WorkloadInfo and passes its input bytes to RunWorkload, which chooses the
 * kernel, executes it twice and returns the output bytes. EncodeValues and DecodeValues translate
 * between floats and the stored form of each data type, so tests can state values as real numbers.
 * A refused layer or an unstable result is thrown as an exception, while IsSupported answers the
 * support question with a bool and a reason.
 */
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kt
{

const std::vector<std::string>& Backends()
{
    static const std::vector<std::string> backends{"CpuRef", "CpuAcc"};
    return backends;
}

// Consecutive values from first: Iota(3, 1) gives {1, 2, 3}.
std::vector<float> Iota(size_t n, float first)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The expected type is a parameter so that references computed in double needn't be narrowed to
// float first. The size check ends only this function, so a calling test continues after a
// mismatch, but the loop never indexes past either vector.
template <typename Expected>
void ExpectNear(const std::vector<float>& actual, const std::vector<Expected>& expected, double tolerance,
                const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
    }
}
// The template's body is in this source file, so the double version has to be instantiated here
// for other files to link against it.
template void ExpectNear<double>(const std::vector<float>&, const std::vector<double>&, double, const std::string&);

void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance,
                const std::string& what)
{
    // The explicit <float> selects the template. Without it the call would resolve to this same
    // non-template function and recurse without end.
    ExpectNear<float>(actual, expected, tolerance, what);
}

namespace
{

/// The scale and offset of element `index`: per axis along the quantization dimension, else the tensor's.
struct ElementQuantization
{
    // m_Inner becomes the product of the dimensions after the quantized one, the number of
    // consecutive elements that share a scale. For shape [2, 3, 4] quantized along dimension 1 it
    // is 4.
    explicit ElementQuantization(const TensorInfo& info) : m_Info(info)
    {
        if (info.HasMultipleQuantizationScales() && info.GetQuantizationDim().has_value())
        {
            m_Scales = info.GetQuantizationScales();
            const TensorShape& shape = info.GetShape();
            for (unsigned int d = info.GetQuantizationDim().value() + 1; d < shape.GetNumDimensions(); ++d)
            {
                m_Inner *= shape[d];
            }
        }
    }

    double Scale(size_t index) const
    {
        // Continuing that example, element 17 gives 17 / 4 = 4 and 4 % 3 = 1, so it uses the
        // second of three scales. An empty list means one scale for the whole tensor.
        return m_Scales.empty() ? m_Info.GetQuantizationScale() : m_Scales[(index / m_Inner) % m_Scales.size()];
    }

    // Held by reference, so the TensorInfo has to outlive this object.
    const TensorInfo& m_Info;
    std::vector<float> m_Scales;
    size_t m_Inner = 1;
};

// Stores round(value / scale) + offset as T. With scale 0.5 and offset 10, the value 1 is stored
// as 12. Plain integers use scale 1 and offset 0, which also avoids dividing by a scale of zero.
template <typename T>
void EncodeAll(const TensorInfo& info, const std::vector<float>& values, bool scaled, Bytes& bytes)
{
    const ElementQuantization quantization(info);
    const int32_t offset = scaled ? info.GetQuantizationOffset() : 0;
    bytes.resize(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); ++i)
    {
        const double scale = scaled ? quantization.Scale(i) : 1.0;
        double q = std::round(static_cast<double>(values[i]) / scale) + offset;
        // Saturates values outside T's range rather than letting them wrap: as uint8, 410 becomes
        // 255 and -3 becomes 0.
        q = std::min<double>(std::max<double>(q, static_cast<double>(std::numeric_limits<T>::lowest())),
                             static_cast<double>(std::numeric_limits<T>::max()));
        const T v = static_cast<T>(q);
        std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
    }
}

// The inverse of EncodeAll, (stored - offset) * scale, so 12 with offset 10 and scale 0.5 gives 1.
// The element count comes from the size of the bytes, not from the shape.
template <typename T>
std::vector<float> DecodeAll(const TensorInfo& info, const Bytes& bytes, bool scaled)
{
    const ElementQuantization quantization(info);
    const int32_t offset = scaled ? info.GetQuantizationOffset() : 0;
    std::vector<float> out(bytes.size() / sizeof(T));
    for (size_t i = 0; i < out.size(); ++i)
    {
        T v;
        std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
        const double scale = scaled ? quantization.Scale(i) : 1.0;
        out[i] = static_cast<float>((static_cast<double>(v) - offset) * scale);
    }
    return out;
}

/// A Signed32 tensor with a scale is a quantized bias; without one a plain integer.
bool ScaledInteger(const TensorInfo& info)
{
    return info.HasMultipleQuantizationScales() || info.GetQuantizationScale() != 0.0f;
}

} // namespace

Bytes EncodeValues(const TensorInfo& info, const std::vector<float>& values)
{
    Bytes bytes;
    switch (info.GetDataType())
    {
        case DataType::Float32:
            bytes.resize(values.size() * sizeof(float));
            // memcpy must not be given null pointers even for zero bytes, and an empty vector's
            // data() may be null.
            if (!values.empty())
            {
                std::memcpy(bytes.data(), values.data(), bytes.size());
            }
            break;
        case DataType::QAsymmU8: EncodeAll<uint8_t>(info, values, true, bytes); break;
        case DataType::QAsymmS8:
        case DataType::QSymmS8: EncodeAll<int8_t>(info, values, true, bytes); break;
        case DataType::QSymmS16: EncodeAll<int16_t>(info, values, true, bytes); break;
        case DataType::Signed32: EncodeAll<int32_t>(info, values, ScaledInteger(info), bytes); break;
        case DataType::Signed64: EncodeAll<int64_t>(info, values, false, bytes); break;
        case DataType::Boolean:
            for (float v : values)
            {
                // Any nonzero value is stored as 1, so decoding gives back 0 or 1 rather than the
                // original number.
                bytes.push_back(v != 0.0f ? 1 : 0);
            }
            break;
        default: throw std::runtime_error(std::string("EncodeValues: no encoding for ") + GetDataTypeName(info.GetDataType()));
    }
    return bytes;
}

std::vector<float> DecodeValues(const TensorInfo& info, const Bytes& bytes)
{
    switch (info.GetDataType())
    {
        case DataType::Float32:
        {
            std::vector<float> out(bytes.size() / sizeof(float));
            if (!out.empty())
            {
                std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
            }
            return out;
        }
        case DataType::QAsymmU8: return DecodeAll<uint8_t>(info, bytes, true);
        case DataType::QAsymmS8:
        case DataType::QSymmS8: return DecodeAll<int8_t>(info, bytes, true);
        case DataType::QSymmS16: return DecodeAll<int16_t>(info, bytes, true);
        case DataType::Signed32: return DecodeAll<int32_t>(info, bytes, ScaledInteger(info));
        case DataType::Signed64: return DecodeAll<int64_t>(info, bytes, false);
        case DataType::Boolean: return std::vector<float>(bytes.begin(), bytes.end());
        default: throw std::runtime_error(std::string("DecodeValues: no decoding for ") + GetDataTypeName(info.GetDataType()));
    }
}

Data Encoded(const TensorShape& shape, DataType type, const std::vector<float>& values, float scale, int32_t offset)
{
    Data d{TensorInfo(shape, type, scale, offset), {}};
    // The info is set first because the encoding depends on its type, scale and offset.
    d.m_Bytes = EncodeValues(d.m_Info, values);
    return d;
}

std::vector<float> Data::AsFloat() const
{
    return DecodeValues(m_Info, m_Bytes);
}

// Takes the registry's choice for the backend and throws with its reason if there is none. Inputs
// are copied into larger buffers, and the outputs returned have exactly the size their TensorInfo
// asks for.
std::vector<Bytes> RunWorkload(const std::string& backend, const WorkloadInfo& info, const std::vector<Bytes>& inputs)
{
    KernelChoice choice;
    std::string reason;
    if (!KernelRegistry::Instance().Choose(BackendId(backend), info, choice, reason))
    {
        throw std::runtime_error(backend + " refuses: " + reason);
    }
    IWorkloadPtr workload = choice.m_Entry->m_Create(info);
    // Every buffer is followed by the room the kernel may read, as the runtime gives it.
    std::vector<Bytes> in;
    std::vector<const void*> inPointers;
    for (const Bytes& input : inputs)
    {
        in.emplace_back(input.size() + choice.m_ReadPastEnd, 0);
        std::copy(input.begin(), input.end(), in.back().begin());
    }
    // Pointers are collected only after all buffers have been added, so growth of the list can't
    // leave one dangling.
    for (const Bytes& input : in)
    {
        inPointers.push_back(input.data());
    }
    // The same workload object is executed twice on the same inputs, so state left behind by the
    // first execution shows up as a difference in the second.
    std::vector<Bytes> runs[2];
    for (std::vector<Bytes>& outputs : runs)
    {
        std::vector<void*> outPointers;
        for (const TensorInfo& outInfo : info.m_OutputInfos)
        {
            // Outputs start as 0xA5 rather than zero, so bytes the kernel doesn't write can't pass
            // for a correct zero.
            outputs.emplace_back(outInfo.GetNumBytes() + choice.m_ReadPastEnd, 0xA5);
        }
        for (Bytes& output : outputs)
        {
            outPointers.push_back(output.data());
        }
        workload->Execute(inPointers, outPointers);
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            // Drops the extra room, which isn't part of the result, before the two runs are
            // compared.
            outputs[i].resize(info.m_OutputInfos[i].GetNumBytes());
        }
    }
    for (size_t i = 0; i < runs[0].size(); ++i)
    {
        // Compares bytes, without a tolerance: the same kernel on the same input is expected to
        // repeat itself exactly.
        if (runs[0][i] != runs[1][i])
        {
            throw std::runtime_error("second execution differs on output " + std::to_string(i));
        }
    }
    return runs[0];
}

namespace
{
// Copies only the description of the inputs; their bytes are passed to RunWorkload separately.
WorkloadInfo MakeInfo(const Layer& layer)
{
    WorkloadInfo info;
    info.m_Type = layer.m_Type;
    info.m_Name = "layer";
    info.m_Descriptor = layer.m_Descriptor;
    info.m_Constants = layer.m_Constants;
    for (const auto& input : layer.m_Inputs)
    {
        info.m_InputInfos.push_back(input.m_Info);
    }
    info.m_OutputInfos = layer.m_Outputs;
    return info;
}
} // namespace

// Asks the registry the same question as RunWorkload but creates no workload, so a refusal is an
// ordinary false with the reason filled in by Choose.
bool IsSupported(const std::string& backend, const Layer& layer, std::string& reason)
{
    KernelChoice choice;
    return KernelRegistry::Instance().Choose(BackendId(backend), MakeInfo(layer), choice, reason);
}

std::vector<Data> RunLayer(const std::string& backend, const Layer& layer)
{
    std::vector<Bytes> inputs;
    for (const Data& input : layer.m_Inputs)
    {
        inputs.push_back(input.m_Bytes);
    }
    const std::vector<Bytes> results = RunWorkload(backend, MakeInfo(layer), inputs);
    std::vector<Data> outputs;
    for (size_t i = 0; i < results.size(); ++i)
    {
        // Results come in the order of m_Outputs, one for each, so the index pairs the bytes with
        // the right TensorInfo.
        outputs.push_back(Data{layer.m_Outputs[i], results[i]});
    }
    return outputs;
}

// Keeps a copy of the bytes and builds the tensor on that copy, so the Data passed in may be a
// temporary. The store itself has to live as long as the returned tensor is in use.
ConstTensor ConstStore::Add(const Data& data)
{
    m_Buffers.push_back(data.m_Bytes);
    TensorInfo info = data.m_Info;
    info.SetConstant(true);
    return ConstTensor(info, m_Buffers.back().data());
}

} // namespace kt
