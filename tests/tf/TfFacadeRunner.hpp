//
// Runs a TensorFlow graph the way an application does: written to a file, loaded through the facade with the
// input shapes and requested outputs, compiled for one backend and run on float inputs.
//
#pragma once

#include "TfTestHelpers.hpp"

#include <velkar/IOrvantis.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tftest
{

struct FacadeInput
{
    std::string name;
    std::vector<uint32_t> dims;
    // Holds as many values as the product of dims, for example 45 for 1 x 3 x 3 x 5.
    std::vector<float> data;
};

struct FacadeOutput
{
    std::string name;
    // Stated by the caller because the output buffer is allocated before the network is loaded.
    size_t numElements;
};

/// The outputs of one run, in the order asked; empty (with a test failure) when a step fails.
inline std::vector<std::vector<float>> RunThroughFacade(const GraphBuilder& graph, bool binary,
                                                        const std::string& backend,
                                                        const std::vector<FacadeInput>& inputs,
                                                        const std::vector<FacadeOutput>& outputs)
{
    // The process id keeps parallel test processes apart, and the counter keeps successive runs
    // within one process apart.
    static int counter = 0;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("orvantis-tf-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                                 .string();
    {
        // The inner scope closes the file, so its contents are complete on disk before LoadNetwork
        // opens it.
        std::ofstream file(path, std::ios::binary);
        file << (binary ? graph.Binary() : graph.Text());
    }
    velkar::ModelParams params;
    params.m_ModelFormat = binary ? velkar::ModelFormat::Binary : velkar::ModelFormat::Text;
    std::vector<velkar::TensorData> inputData;
    for (const FacadeInput& input : inputs)
    {
        // Name, shape and data are appended in the same pass, so position i means the same input
        // in all three lists.
        params.m_InputNames.push_back(input.name);
        velkar::InputShape shape;
        for (size_t i = 0; i < input.dims.size() && i < 5; ++i)
        {
            shape.m_Dims[i] = input.dims[i];
        }
        shape.m_NumDims = static_cast<uint32_t>(input.dims.size());
        params.m_InputShapes.push_back(shape);
        inputData.emplace_back(input.data);
    }
    std::vector<velkar::TensorData> outputData;
    for (const FacadeOutput& output : outputs)
    {
        params.m_OutputNames.push_back(output.name);
        // An element that inference leaves unwritten keeps -12345 and fails the comparison,
        // whereas a zero could pass for a genuine Relu result.
        outputData.emplace_back(std::vector<float>(output.numElements, -12345.f));
    }

    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    const int loaded = facade->LoadNetwork(path.c_str(), networkId, velkar::FrontendId::TensorFlow, params,
                                           velkar::DataType::Float32, velkar::QuantizeDataType::None);
    // Removed before the status is looked at, so a failed load leaves no file behind; the later
    // steps work from networkId alone.
    std::remove(path.c_str());
    if (loaded != 1)
    {
        ADD_FAILURE() << "LoadNetwork returned " << loaded;
        return {};
    }
    const int compiled = facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {backend});
    if (compiled != 1)
    {
        ADD_FAILURE() << "NetworkCompile for " << backend << " returned " << compiled;
        return {};
    }
    const int ran = facade->Inference(networkId, inputData, outputData, velkar::Priority::Low);
    if (ran != 1)
    {
        ADD_FAILURE() << "Inference on " << backend << " returned " << ran;
        return {};
    }
    std::vector<std::vector<float>> results;
    for (const auto& data : outputData)
    {
        // std::get throws if an output no longer holds floats, so a changed element type cannot go
        // unnoticed.
        results.push_back(std::get<std::vector<float>>(data));
    }
    return results;
}

inline void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    // Sizes must match before the loop, which indexes expected by the length of actual.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
    {
        // The tolerance is absolute for expected values up to 1 in magnitude and relative above
        // that: with 1e-4, an expected 0.01 allows 1e-4 and an expected 8 allows 8e-4.
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.f, std::abs(expected[i]))) << "element " << i;
    }
}

const std::vector<std::string> Backends = {"CpuRef", "CpuAcc"};

} // namespace tftest
