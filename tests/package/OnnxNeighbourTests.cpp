//
// A program that links the distribution's ONNX classes (libonnx_proto) next to the installed-form
// liborvantis.so, as an application that handles ONNX models itself would. Before the library kept its own
// copy of the schema apart, such a program aborted before main ("Symbol name "onnx.AttributeProto"
// conflicts"); here the models are also built with the distribution's classes and loaded by the library.
//
#include "onnx/OnnxTestHelpers.hpp"

#include <velkar/IOrvantis.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

/// Saves the model, loads it through the facade naming the given outputs, compiles it for one backend and runs
/// it on one float input; the outputs' values, or nothing after a status other than 1 (reported).
std::vector<TensorData> LoadAndRun(const onnxtest::ModelBuilder& model, velkar::ModelFormat format,
                                   const std::string& backend, const std::vector<std::string>& outputNames,
                                   const std::vector<float>& input)
{
    // CTest runs the cases of this program in parallel processes: each writes a file of its own.
    const std::string path = ::testing::TempDir() + "neighbour_" + backend + "_" +
                             std::to_string(static_cast<int>(format)) + "_" + std::to_string(::getpid()) + ".onnx";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << (format == velkar::ModelFormat::Text ? model.Text() : model.Binary());
    }
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(std::vector<std::string>{backend}, false);
    velkar::ModelParams params;
    params.m_ModelFormat = format;
    params.m_InputNames = {"x"};
    params.m_OutputNames = outputNames;
    int id = -1;
    const int loaded = facade->LoadNetwork(path.c_str(), id, velkar::FrontendId::ONNX, params,
                                           velkar::DataType::Float32, velkar::QuantizeDataType::None);
    std::remove(path.c_str());
    std::vector<TensorData> inputs = {input};
    std::vector<TensorData> outputs(outputNames.size(), std::vector<float>(input.size(), 9.0f));
    int status = loaded;
    if (status == 1)
    {
        status = facade->NetworkCompile(id, velkar::RuntimeOptions(), {backend});
    }
    if (status == 1)
    {
        status = facade->Inference(id, inputs, outputs, velkar::Priority::Medium);
    }
    if (status != 1)
    {
        ADD_FAILURE() << backend << ": status " << status;
        return {};
    }
    return outputs;
}

using Floats = std::vector<float>;

struct NeighbourCase
{
    const char* m_Name;
    velkar::ModelFormat m_Format;
    const char* m_Backend;
};

class OnnxNeighbour : public ::testing::TestWithParam<NeighbourCase>
{
};

TEST_P(OnnxNeighbour, ModelOfTheDistributionsClassesRuns)
{
    onnxtest::ModelBuilder model;
    model.Input("x", {1, 4}).Output("y", {1, 4});
    model.Node("Relu", {"x"}, {"y"});
    ASSERT_EQ(model.Model().GetTypeName(), "onnx.ModelProto");

    const std::vector<TensorData> outputs =
        LoadAndRun(model, GetParam().m_Format, GetParam().m_Backend, {"y"}, {-1.0f, 0.0f, 2.0f, -3.0f});
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(std::get<Floats>(outputs[0]), (Floats{0.0f, 0.0f, 2.0f, 0.0f}));
}

INSTANTIATE_TEST_SUITE_P(Formats, OnnxNeighbour,
                         ::testing::Values(NeighbourCase{"binary_CpuRef", velkar::ModelFormat::Binary, "CpuRef"},
                                           NeighbourCase{"text_CpuRef", velkar::ModelFormat::Text, "CpuRef"},
                                           NeighbourCase{"binary_CpuAcc", velkar::ModelFormat::Binary, "CpuAcc"}),
                         [](const ::testing::TestParamInfo<NeighbourCase>& info) { return info.param.m_Name; });

TEST(OnnxNeighbourFacade, OneOutputOfATwoOutputModelIsEnough)
{
    onnxtest::ModelBuilder model;
    model.Input("x", {1, 4}).Output("y", {1, 4}).Output("z", {1, 4});
    model.Node("Relu", {"x"}, {"y"});
    model.Node("Add", {"x", "x"}, {"z"});
    for (const char* backend : {"CpuRef", "CpuAcc"})
    {
        const std::vector<TensorData> outputs =
            LoadAndRun(model, velkar::ModelFormat::Binary, backend, {"z"}, {-1.0f, 0.5f, 2.0f, -3.0f});
        ASSERT_EQ(outputs.size(), 1u) << backend;
        EXPECT_EQ(std::get<Floats>(outputs[0]), (Floats{-2.0f, 1.0f, 4.0f, -6.0f})) << backend;
    }
}

} // namespace
