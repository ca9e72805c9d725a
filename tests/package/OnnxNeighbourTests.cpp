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
#include <vector>

namespace
{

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
    const NeighbourCase& param = GetParam();
    onnxtest::ModelBuilder model;
    model.Input("x", {1, 4}).Output("y", {1, 4});
    model.Node("Relu", {"x"}, {"y"});
    ASSERT_EQ(model.Model().GetTypeName(), "onnx.ModelProto");

    const std::string path = ::testing::TempDir() + "neighbour_" + param.m_Name + ".onnx";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << (param.m_Format == velkar::ModelFormat::Text ? model.Text() : model.Binary());
    }

    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(std::vector<std::string>{param.m_Backend}, false);
    ASSERT_TRUE(facade);
    velkar::ModelParams params;
    params.m_ModelFormat = param.m_Format;
    params.m_InputNames = {"x"};
    params.m_OutputNames = {"y"};
    int id = -1;
    ASSERT_EQ(facade->LoadNetwork(path.c_str(), id, velkar::FrontendId::ONNX, params, velkar::DataType::Float32,
                                  velkar::QuantizeDataType::None),
              1);
    std::remove(path.c_str());
    ASSERT_EQ(facade->NetworkCompile(id, velkar::RuntimeOptions(), {param.m_Backend}), 1);

    std::vector<TensorData> inputs = {std::vector<float>{-1.0f, 0.0f, 2.0f, -3.0f}};
    std::vector<TensorData> outputs = {std::vector<float>(4, 9.0f)};
    ASSERT_EQ(facade->Inference(id, inputs, outputs, velkar::Priority::Medium), 1);
    EXPECT_EQ(std::get<std::vector<float>>(outputs[0]), (std::vector<float>{0.0f, 0.0f, 2.0f, 0.0f}));
}

INSTANTIATE_TEST_SUITE_P(Formats, OnnxNeighbour,
                         ::testing::Values(NeighbourCase{"binary_CpuRef", velkar::ModelFormat::Binary, "CpuRef"},
                                           NeighbourCase{"text_CpuRef", velkar::ModelFormat::Text, "CpuRef"},
                                           NeighbourCase{"binary_CpuAcc", velkar::ModelFormat::Binary, "CpuAcc"}),
                         [](const ::testing::TestParamInfo<NeighbourCase>& info) { return info.param.m_Name; });

} // namespace

namespace
{

TEST(OnnxNeighbourFacade, OneOutputOfATwoOutputModelIsEnough)
{
    onnxtest::ModelBuilder model;
    model.Input("x", {1, 4}).Output("y", {1, 4}).Output("z", {1, 4});
    model.Node("Relu", {"x"}, {"y"});
    model.Node("Add", {"x", "x"}, {"z"});
    const std::string path = ::testing::TempDir() + "neighbour_two_outputs.onnx";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << model.Binary();
    }
    for (const char* backend : {"CpuRef", "CpuAcc"})
    {
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(std::vector<std::string>{backend}, false);
        velkar::ModelParams params;
        params.m_InputNames = {"x"};
        params.m_OutputNames = {"z"};
        int id = -1;
        ASSERT_EQ(facade->LoadNetwork(path.c_str(), id, velkar::FrontendId::ONNX, params, velkar::DataType::Float32,
                                      velkar::QuantizeDataType::None),
                  1);
        ASSERT_EQ(facade->NetworkCompile(id, velkar::RuntimeOptions(), {backend}), 1);
        std::vector<TensorData> inputs = {std::vector<float>{-1.0f, 0.5f, 2.0f, -3.0f}};
        std::vector<TensorData> outputs = {std::vector<float>(4, 9.0f)};
        ASSERT_EQ(facade->Inference(id, inputs, outputs, velkar::Priority::Medium), 1) << backend;
        EXPECT_EQ(std::get<std::vector<float>>(outputs[0]), (std::vector<float>{-2.0f, 1.0f, 4.0f, -6.0f})) << backend;
    }
    std::remove(path.c_str());
}

} // namespace
