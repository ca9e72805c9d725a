//
// TensorFlow graphs through the facade on CpuRef and CpuAcc, against naive computations.
//
#include "TfFacadeRunner.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace tftest;

namespace
{

std::vector<float> Map(const std::vector<float>& in, const std::function<float(float)>& f)
{
    std::vector<float> out;
    for (float v : in)
    {
        out.push_back(f(v));
    }
    return out;
}

/// Softmax over the last dimension of rows of the given length.
std::vector<float> SoftmaxRows(const std::vector<float>& in, size_t rowLength)
{
    // The division below counts whole rows only: 26 values with a row length of 13 give two rows,
    // while leftover values of an incomplete row would stay 0 in the result.
    std::vector<float> out(in.size());
    for (size_t row = 0; row < in.size() / rowLength; ++row)
    {
        // Starting from minus infinity lets rows of purely negative values find their true
        // maximum.
        float maximum = -INFINITY;
        for (size_t i = 0; i < rowLength; ++i)
        {
            maximum = std::max(maximum, in[row * rowLength + i]);
        }
        float sum = 0;
        for (size_t i = 0; i < rowLength; ++i)
        {
            // Subtracting the maximum leaves the softmax unchanged but keeps each exponent at or
            // below 0, so exp cannot overflow. A row of 1000, 1000 becomes 1, 1 and then 0.5, 0.5,
            // where exp(1000) would be infinite. The largest element contributes exactly 1, so the
            // sum is never 0.
            out[row * rowLength + i] = std::exp(in[row * rowLength + i] - maximum);
            sum += out[row * rowLength + i];
        }
        for (size_t i = 0; i < rowLength; ++i)
        {
            out[row * rowLength + i] /= sum;
        }
    }
    return out;
}

} // namespace

TEST(TfEndToEnd, PlaceholderRelu6Softmax)
{
    GraphBuilder g;
    g.Placeholder("input");
    g.Op("Identity", "id", {"input"});
    g.Op("Relu6", "relu6", {"id"});
    g.Op("Softmax", "prob", {"relu6"});
    // The bounds -3 and 9 lie beyond both limits of Relu6, so the values can reach the clamp at 0,
    // the clamp at 6 and the linear part between.
    const std::vector<float> x = RandomValues(2 * 13, 7, -3.f, 9.f);
    const std::vector<float> expected =
        SoftmaxRows(Map(x, [](float v) { return std::min(6.f, std::max(0.f, v)); }), 13);
    // One expected vector serves both file formats and both backends, so a difference in parsing
    // or in a kernel shows up under the trace of its own combination.
    for (bool binary : {true, false})
    {
        for (const std::string& backend : Backends)
        {
            SCOPED_TRACE(backend + (binary ? " binary" : " text"));
            const auto results = RunThroughFacade(g, binary, backend, {{"input", {2, 13}, x}}, {{"prob", x.size()}});
            // RunThroughFacade returns an empty list when a step fails, so this check has to stop
            // the test before results[0] is read.
            ASSERT_EQ(results.size(), 1u);
            ExpectNear(results[0], expected, 1e-5f);
        }
    }
}

TEST(TfEndToEnd, Activations)
{
    struct Case
    {
        const char* op;
        // The lower bound is set per operation because Rsqrt is defined for positive values only.
        // Starting at 0.05 keeps its results at or below about 4.47, while the others start at -4
        // to cover negative inputs.
        float low;
        std::function<float(float)> f;
    };
    const Case cases[] = {
        {"Relu", -4.f, [](float v) { return std::max(0.f, v); }},
        {"Relu6", -4.f, [](float v) { return std::min(6.f, std::max(0.f, v)); }},
        {"Sigmoid", -4.f, [](float v) { return 1.f / (1.f + std::exp(-v)); }},
        {"Tanh", -4.f, [](float v) { return std::tanh(v); }},
        {"Softplus", -4.f, [](float v) { return std::log1p(std::exp(v)); }},
        {"Rsqrt", 0.05f, [](float v) { return 1.f / std::sqrt(v); }},
    };
    for (const Case& c : cases)
    {
        GraphBuilder g;
        g.Placeholder("x");
        g.Op(c.op, "y", {"x"});
        // 1 x 3 x 3 x 5: not a multiple of any vector width.
        const std::vector<float> x = RandomValues(45, 11, c.low, 8.f);
        for (const std::string& backend : Backends)
        {
            SCOPED_TRACE(std::string(c.op) + " on " + backend);
            const auto results = RunThroughFacade(g, true, backend, {{"x", {1, 3, 3, 5}, x}}, {{"y", x.size()}});
            ASSERT_EQ(results.size(), 1u);
            ExpectNear(results[0], Map(x, c.f), 1e-4f);
        }
    }
}

TEST(TfEndToEnd, FacadeStatusCodes)
{
    GraphBuilder g;
    g.Placeholder("x");
    g.Op("Relu", "y", {"x"});
    const std::string dir = std::filesystem::temp_directory_path().string();
    const std::string good = dir + "/orvantis-tf-status-" + std::to_string(getpid()) + ".pb";
    const std::string damaged = good + ".damaged";
    const std::string missing = good + ".missing";
    {
        // Each stream is a temporary destroyed at the end of its statement, so both files are
        // flushed and closed before the first load.
        std::ofstream(good, std::ios::binary) << g.Binary();
        // Dropping the last two bytes cuts the message off inside its final field, so the file
        // exists and can be opened but does not parse.
        std::ofstream(damaged, std::ios::binary) << g.Binary().substr(0, g.Binary().size() - 2);
    }
    struct Case
    {
        const char* name;
        std::string path;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        // The exact LoadNetwork result expected: 1 is success, and the failing cases keep a
        // missing file (6), a binding asked of the Relu node (8) and the remaining refusals (11)
        // apart.
        int status;
    };
    const Case cases[] = {
        {"loads", good, {"x"}, {"y"}, 1},
        {"missing file", missing, {"x"}, {"y"}, 6},
        {"damaged file", damaged, {"x"}, {"y"}, 11},
        {"no outputs", good, {"x"}, {}, 11},
        {"unknown output", good, {"x"}, {"z"}, 11},
        {"a binding asked of a node that is no input", good, {"x", "y"}, {"y"}, 8},
        {"a Placeholder requested as an output too", good, {"x"}, {"y", "x"}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
        velkar::ModelParams params;
        params.m_InputNames = c.inputs;
        for (size_t i = 0; i < c.inputs.size(); ++i)
        {
            velkar::InputShape shape;
            // Each requested input gets the same one-dimensional shape of 3 elements, even the
            // name that is no input, so names and shapes stay equal in number and only the name is
            // at fault.
            shape.m_Dims[0] = 3;
            shape.m_NumDims = 1;
            params.m_InputShapes.push_back(shape);
        }
        params.m_OutputNames = c.outputs;
        int networkId = -1;
        // gtest allows one stdout capture at a time, so each must be ended before the next case
        // begins. The status is therefore checked only after the capture is closed, and the
        // captured text is dropped.
        testing::internal::CaptureStdout();
        const int status = facade->LoadNetwork(c.path.c_str(), networkId, velkar::FrontendId::TensorFlow, params,
                                               velkar::DataType::Float32, velkar::QuantizeDataType::None);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status);
    }
    // The cases share these files, so they are removed only after the last one. The missing path
    // was never created and needs no removal.
    std::remove(good.c_str());
    std::remove(damaged.c_str());
}
