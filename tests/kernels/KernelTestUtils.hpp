//
// Running one kernel directly: a WorkloadInfo, the backend's registry entry, raw buffers.
//
#pragma once

#include <backends/WorkloadData.hpp>
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kerneltest
{

using namespace norvi;

using kt::Bytes;

inline TensorInfo F32(std::initializer_list<unsigned int> shape)
{
    return TensorInfo(TensorShape(shape), DataType::Float32);
}

template <typename T>
Bytes ToBytes(const std::vector<T>& values)
{
    Bytes bytes(values.size() * sizeof(T));
    if (!bytes.empty())
    {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

template <typename T>
std::vector<T> FromBytes(const Bytes& bytes)
{
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty())
    {
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    }
    return values;
}

/// Encoded with the harness's own encoder, never the kernels' codec.
inline Bytes Encode(const TensorInfo& info, const std::vector<float>& values)
{
    return kt::EncodeValues(info, values);
}

inline std::vector<float> Decode(const TensorInfo& info, const Bytes& bytes)
{
    return kt::DecodeValues(info, bytes);
}

/// A workload description of one layer named "layer".
inline WorkloadInfo MakeInfo(LayerType type, const BaseDescriptor& desc, std::vector<TensorInfo> inputs,
                             std::vector<TensorInfo> outputs)
{
    WorkloadInfo info;
    info.m_Type = type;
    info.m_Name = "layer";
    info.m_Descriptor = &desc;
    info.m_InputInfos = std::move(inputs);
    info.m_OutputInfos = std::move(outputs);
    return info;
}

/// Everything a kernel call needs, kept alive together (constants point into m_ConstantData).
struct KernelCase
{
    WorkloadInfo m_Info;
    std::vector<Bytes> m_ConstantData;

    void AddConstant(TensorInfo info, const Bytes& data)
    {
        info.SetConstant(true);
        m_ConstantInfos.push_back(info);
        m_ConstantData.push_back(data);
        // Rebuild every view: the data vectors may have moved.
        m_Info.m_Constants.clear();
        for (size_t i = 0; i < m_ConstantData.size(); ++i)
        {
            m_Info.m_Constants.emplace_back(m_ConstantInfos[i], m_ConstantData[i].data());
        }
    }
    void AddConstant(const TensorInfo& info, const std::vector<float>& values) { AddConstant(info, Encode(info, values)); }

    std::vector<TensorInfo> m_ConstantInfos;
};

/// The kernel that runs the layer on the backend, chosen as the optimizer chooses it (the backend's own, or its
/// fallback's); null when none takes it.
inline const KernelEntry* ChosenKernel(const std::string& backend, const WorkloadInfo& info,
                                       std::string* reason = nullptr)
{
    KernelChoice choice;
    std::string why;
    const bool chosen = KernelRegistry::Instance().Choose(backend, info, choice, why);
    if (reason != nullptr)
    {
        *reason = chosen ? "" : (why.empty() ? "refused without a reason" : why);
    }
    return chosen ? choice.m_Entry : nullptr;
}

/// Asks the backend's kernel; "" when supported, else the reason.
inline std::string SupportReason(const std::string& backend, const WorkloadInfo& info)
{
    std::string reason;
    ChosenKernel(backend, info, &reason);
    return reason;
}

/// Runs the kernel once; fails the test when it is not supported.
inline std::vector<Bytes> RunKernel(const std::string& backend, const WorkloadInfo& info, const std::vector<Bytes>& inputs)
{
    const std::string reason = SupportReason(backend, info);
    EXPECT_EQ(reason, "");
    if (!reason.empty())
    {
        return {};
    }
    try
    {
        return kt::RunWorkload(backend, info, inputs);
    }
    catch (const std::runtime_error& e)
    {
        ADD_FAILURE() << e.what();
        return {};
    }
}

/// Float32 in, Float32 out convenience.
inline std::vector<float> RunFloat(const std::string& backend, const WorkloadInfo& info,
                                   const std::vector<std::vector<float>>& inputs, unsigned int output = 0)
{
    std::vector<Bytes> in;
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        in.push_back(Encode(info.m_InputInfos[i], inputs[i]));
    }
    std::vector<Bytes> out = RunKernel(backend, info, in);
    if (out.size() <= output)
    {
        return {};
    }
    return Decode(info.m_OutputInfos[output], out[output]);
}

inline void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                       const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
    {
        const float allowed = tolerance * std::max(1.0f, std::fabs(expected[i]));
        if (!(std::fabs(actual[i] - expected[i]) <= allowed))
        {
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected " << expected[i];
            return;
        }
    }
}

inline std::vector<float> RandomFloats(std::mt19937& rng, size_t count, float low = -1.0f, float high = 1.0f)
{
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> values(count);
    for (float& v : values)
    {
        v = dist(rng);
    }
    return values;
}

} // namespace kerneltest
