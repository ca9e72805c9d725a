/*
 * Converts float test values to tensor bytes and back, and runs single layers on kernels picked
 * from the registry. MakeInfo turns a Layer into the WorkloadInfo that both IsSupported and
 * RunLayer hand to the registry, so the support query and the real run ask the same question.
 * RunLayer then creates one workload, executes it twice on separate output buffers and demands
 * identical bytes. Workloads receive only raw pointers at execution, so the byte vectors behind
 * them must stay alive and keep their size until both runs are over.
 */
#include "KernelTestHelpers.hpp"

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

// Counts up in steps of one: Iota(3, 1) gives 1, 2, 3. A float stops growing this way at 16777216,
// where adding one no longer changes it.
std::vector<float> Iota(size_t n, float first)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

template <typename Expected>
void ExpectNear(const std::vector<float>& actual, const std::vector<Expected>& expected, double tolerance,
                const std::string& what)
{
    // A size mismatch leaves this function before the loop can index past the end of expected; the
    // calling test carries on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " at " << i;
    }
}
// The template body is in this source file, so the double version has to be instantiated here for
// other test sources to link to it.
template void ExpectNear<double>(const std::vector<float>&, const std::vector<double>&, double, const std::string&);

void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance,
                const std::string& what)
{
    // The explicit template argument matters: without it, overload resolution prefers this
    // non-template function, which would call itself without end.
    ExpectNear<float>(actual, expected, tolerance, what);
}

namespace
{
template <typename T>
void EncodeAll(const std::vector<float>& values, float scale, int32_t offset, std::vector<uint8_t>& bytes)
{
    bytes.resize(values.size() * sizeof(T));
    for (size_t i = 0; i < values.size(); ++i)
    {
        // The offset is added after rounding, and halves round away from zero: 1.25 with scale 0.5
        // and offset 10 gives round(2.5) + 10 = 13.
        double q = std::round(static_cast<double>(values[i]) / scale) + offset;
        // Clamping must come before the cast, because converting an out-of-range double to an
        // integer type is undefined. For uint8_t with scale 0.5 and offset 10, 200 gives 410 and
        // is stored as 255.
        q = std::min<double>(std::max<double>(q, std::numeric_limits<T>::lowest()), std::numeric_limits<T>::max());
        const T v = static_cast<T>(q);
        std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
    }
}

// Inverts EncodeAll up to rounding and saturation, with the scale and offset taken from the
// tensor's own info: 13 with offset 10 and scale 0.5 gives 1.5.
template <typename T>
std::vector<float> DecodeAll(const Data& d)
{
    std::vector<float> out;
    const auto values = d.As<T>();
    for (T v : values)
    {
        out.push_back((static_cast<float>(v) - d.m_Info.GetQuantizationOffset()) * d.m_Info.GetQuantizationScale());
    }
    return out;
}
} // namespace

Data Encoded(const TensorShape& shape, DataType type, const std::vector<float>& values, float scale, int32_t offset)
{
    Data d{TensorInfo(shape, type, scale, offset), {}};
    switch (type)
    {
        case DataType::QAsymmU8: EncodeAll<uint8_t>(values, scale, offset, d.m_Bytes); break;
        case DataType::QAsymmS8:
        case DataType::QSymmS8: EncodeAll<int8_t>(values, scale, offset, d.m_Bytes); break;
        case DataType::QSymmS16: EncodeAll<int16_t>(values, scale, offset, d.m_Bytes); break;
        // Float data needs no quantization, so scale and offset are dropped here.
        case DataType::Float32: return F32(shape, values);
        default: throw std::runtime_error("Encoded: unsupported type");
    }
    return d;
}

std::vector<float> Data::AsFloat() const
{
    switch (m_Info.GetDataType())
    {
        case DataType::Float32: return As<float>();
        case DataType::QAsymmU8: return DecodeAll<uint8_t>(*this);
        case DataType::QAsymmS8:
        case DataType::QSymmS8: return DecodeAll<int8_t>(*this);
        case DataType::QSymmS16: return DecodeAll<int16_t>(*this);
        // Integers are returned as stored, with no scale or offset applied, so a quantized bias
        // reads as its raw count.
        case DataType::Signed32:
        {
            std::vector<float> out;
            for (int32_t v : As<int32_t>()) { out.push_back(static_cast<float>(v)); }
            return out;
        }
        default: throw std::runtime_error("AsFloat: unsupported type");
    }
}

namespace
{
// Only the infos of the inputs go in, not their bytes; those reach the workload at execution.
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

bool IsSupported(const std::string& backend, const Layer& layer, std::string& reason)
{
    KernelChoice choice;
    return KernelRegistry::Instance().Choose(BackendId(backend), MakeInfo(layer), choice, reason);
}

std::vector<Data> RunLayer(const std::string& backend, const Layer& layer)
{
    const WorkloadInfo info = MakeInfo(layer);
    KernelChoice choice;
    std::string reason;
    // A refusal throws with the registry's reason, so a test that has not asked IsSupported first
    // still shows why nothing ran.
    if (!KernelRegistry::Instance().Choose(BackendId(backend), info, choice, reason))
    {
        throw std::runtime_error(backend + " refuses: " + reason);
    }
    IWorkloadPtr workload = choice.m_Entry->m_Create(info);
    std::vector<Data> outputs;
    for (const auto& outInfo : layer.m_Outputs)
    {
        // Filled with a pattern so that an unwritten element shows.
        outputs.push_back(Data{outInfo, std::vector<uint8_t>(outInfo.GetNumBytes(), 0xA5)});
    }
    std::vector<const void*> in;
    for (const auto& input : layer.m_Inputs)
    {
        in.push_back(input.m_Bytes.data());
    }
    std::vector<void*> out;
    // Pointers are collected only once outputs has all its elements, in the order of the layer's
    // outputs.
    for (auto& output : outputs)
    {
        out.push_back(output.m_Bytes.data());
    }
    workload->Execute(in, out);
    // Configure once, execute many: a second run gives the same result.
    std::vector<Data> again = outputs;
    // The second run writes to its own buffers, which keeps the first results intact for the
    // comparison.
    std::vector<void*> out2;
    for (auto& output : again)
    {
        out2.push_back(output.m_Bytes.data());
    }
    workload->Execute(in, out2);
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        if (again[i].m_Bytes != outputs[i].m_Bytes)
        {
            throw std::runtime_error("second execution differs on output " + std::to_string(i));
        }
    }
    return outputs;
}

ConstTensor ConstStore::Add(const Data& data)
{
    // The store keeps its own copy of the bytes and builds the tensor on that, so the caller's
    // Data need not outlive this call.
    m_Buffers.push_back(data.m_Bytes);
    TensorInfo info = data.m_Info;
    // The constant flag is set on a copy of the info; the caller's Data stays as it was.
    info.SetConstant(true);
    return ConstTensor(info, m_Buffers.back().data());
}

} // namespace kt
