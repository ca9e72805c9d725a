//
// End to end through the facade on CpuRef and CpuAcc: the small convolutional network in float and uint8
// against a naive computation, then one small model per operator family.
//
#include "TfLiteModels.hpp"

#include <velkar/IOrvantis.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace tflitetest;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::TensorType;

namespace
{

struct RunResult
{
    std::string m_Error; // empty on success
    std::vector<TensorData> m_Outputs;
};

/// Writes the model to a file, loads it through the facade, compiles it for one backend and runs it.
RunResult RunModel(const std::vector<uint8_t>& model, const std::string& backend,
                   const std::vector<std::string>& inputNames, const std::vector<std::string>& outputNames,
                   std::vector<TensorData> inputs, std::vector<TensorData> outputs)
{
    RunResult result;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("orvantis-tflite-" + std::to_string(getpid()) + ".tflite"))
                                 .string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(model.data()),
                                                static_cast<std::streamsize>(model.size()));

    auto orvantis = velkar::IOrvantis::Create({backend}, false);
    if (!orvantis)
    {
        result.m_Error = "no facade for " + backend;
        return result;
    }
    velkar::ModelParams params;
    params.m_InputNames = inputNames;
    params.m_OutputNames = outputNames;
    int networkId = -1;
    testing::internal::CaptureStdout();
    int status = orvantis->LoadNetwork(path.c_str(), networkId, velkar::FrontendId::TFlite, params,
                                       velkar::DataType::Float32, velkar::QuantizeDataType::None);
    std::remove(path.c_str());
    if (status == 1)
    {
        status = orvantis->NetworkCompile(networkId, velkar::RuntimeOptions(), {backend});
        if (status != 1)
        {
            status += 100;
        }
    }
    if (status == 1)
    {
        status = orvantis->Inference(networkId, inputs, outputs, velkar::Priority::Medium);
        if (status != 1)
        {
            status += 200;
        }
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    if (status != 1)
    {
        result.m_Error = "status " + std::to_string(status) + ": " + printed;
    }
    result.m_Outputs = std::move(outputs);
    return result;
}

class TfLiteEndToEnd : public testing::TestWithParam<std::string>
{};

// ---- Naive reference of the convolutional network, NHWC, with an optional requantization after each layer.

struct Requantize
{
    bool m_On = false;
    float m_Scale = 1.0f;
    int32_t m_ZeroPoint = 0;

    float operator()(float value) const
    {
        if (!m_On)
        {
            return value;
        }
        const float q = std::min(255.0f, std::max(0.0f, std::round(value / m_Scale) + m_ZeroPoint));
        return (q - m_ZeroPoint) * m_Scale;
    }
};

std::vector<float> ReferenceConvNet(const std::vector<float>& input, const ConvNetParams& p, bool quantized)
{
    // Weights and biases as the uint8 model stores them.
    auto w = [&](const std::vector<float>& values) {
        std::vector<float> out;
        for (float v : values)
        {
            out.push_back(quantized ? (QuantizeU8(v, p.m_WeightScale, p.m_WeightZeroPoint) - p.m_WeightZeroPoint) *
                                          p.m_WeightScale
                                    : v);
        }
        return out;
    };
    auto bias = [&](const std::vector<float>& values, float scale) {
        std::vector<float> out;
        for (float v : values)
        {
            out.push_back(quantized ? std::round(v / scale) * scale : v);
        }
        return out;
    };
    const std::vector<float> convW = w(p.m_ConvWeights);
    const std::vector<float> dwW = w(p.m_DwWeights);
    const std::vector<float> fcW = w(p.m_FcWeights);
    const std::vector<float> convB = bias(p.m_ConvBias, p.m_InputScale * p.m_WeightScale);
    const std::vector<float> dwB = bias(p.m_DwBias, p.m_ConvOutScale * p.m_WeightScale);
    const std::vector<float> fcB = bias(p.m_FcBias, p.m_DwOutScale * p.m_WeightScale);
    const Requantize convQ{quantized, p.m_ConvOutScale, 0};
    const Requantize dwQ{quantized, p.m_DwOutScale, 0};
    const Requantize fcQ{quantized, p.m_FcOutScale, p.m_FcOutZeroPoint};
    const Requantize smQ{quantized, p.m_SoftmaxScale, 0};

    // CONV_2D 3x3 stride 1 SAME (pad 1 each side), RELU: [1, 8, 8, 3] -> [1, 8, 8, 4].
    std::vector<float> conv(8 * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int o = 0; o < 4; ++o)
            {
                float sum = convB[o];
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx)
                        for (int c = 0; c < 3; ++c)
                        {
                            const int iy = y + ky - 1;
                            const int ix = x + kx - 1;
                            if (iy < 0 || iy >= 8 || ix < 0 || ix >= 8)
                                continue;
                            sum += input[(iy * 8 + ix) * 3 + c] * convW[((o * 3 + ky) * 3 + kx) * 3 + c];
                        }
                conv[(y * 8 + x) * 4 + o] = convQ(std::max(0.0f, sum));
            }
    // DEPTHWISE_CONV_2D 3x3 stride 2 SAME (pad 0 before, 1 after), RELU6: -> [1, 4, 4, 4].
    std::vector<float> dw(4 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c)
            {
                float sum = dwB[c];
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx)
                    {
                        const int iy = 2 * y + ky;
                        const int ix = 2 * x + kx;
                        if (iy >= 8 || ix >= 8)
                            continue;
                        sum += conv[(iy * 8 + ix) * 4 + c] * dwW[(ky * 3 + kx) * 4 + c];
                    }
                dw[(y * 4 + x) * 4 + c] = dwQ(std::min(6.0f, std::max(0.0f, sum)));
            }
    // MAX_POOL_2D 2x2 stride 2: -> [1, 2, 2, 4].
    std::vector<float> pool(2 * 2 * 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
            {
                float m = -1e30f;
                for (int ky = 0; ky < 2; ++ky)
                    for (int kx = 0; kx < 2; ++kx)
                        m = std::max(m, dw[((2 * y + ky) * 4 + 2 * x + kx) * 4 + c]);
                pool[(y * 2 + x) * 4 + c] = m;
            }
    // FULLY_CONNECTED 16 -> 5.
    std::vector<float> fc(5);
    for (int o = 0; o < 5; ++o)
    {
        float sum = fcB[o];
        for (int i = 0; i < 16; ++i)
            sum += pool[i] * fcW[o * 16 + i];
        fc[o] = fcQ(sum);
    }
    // SOFTMAX.
    const float top = *std::max_element(fc.begin(), fc.end());
    float total = 0;
    std::vector<float> out(5);
    for (int o = 0; o < 5; ++o)
    {
        out[o] = std::exp(fc[o] - top);
        total += out[o];
    }
    for (float& v : out)
    {
        v = smQ(v / total);
    }
    return out;
}

std::vector<float> ConvNetInput()
{
    std::vector<float> input(8 * 8 * 3);
    for (size_t i = 0; i < input.size(); ++i)
    {
        input[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    }
    return input;
}

} // namespace

TEST_P(TfLiteEndToEnd, FloatConvNetMatchesNaiveComputation)
{
    const ConvNetParams params;
    const std::vector<float> input = ConvNetInput();
    const std::vector<float> expected = ReferenceConvNet(input, params, false);
    RunResult run = RunModel(TinyConvNet(false, params), GetParam(), {"input"}, {"output"}, {input},
                             {std::vector<float>(5)});
    ASSERT_EQ(run.m_Error, "");
    const auto& output = std::get<std::vector<float>>(run.m_Outputs[0]);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_NEAR(output[i], expected[i], 1e-4f) << i;
    }
}

TEST_P(TfLiteEndToEnd, Uint8ConvNetMatchesNaiveComputation)
{
    const ConvNetParams params;
    const std::vector<float> real = ConvNetInput();
    std::vector<uint8_t> input = QuantizeU8(real, params.m_InputScale, params.m_InputZeroPoint);
    std::vector<float> dequantized;
    for (uint8_t q : input)
    {
        dequantized.push_back((q - params.m_InputZeroPoint) * params.m_InputScale);
    }
    const std::vector<float> expected = ReferenceConvNet(dequantized, params, true);
    RunResult run = RunModel(TinyConvNet(true, params), GetParam(), {"input"}, {"output"}, {input},
                             {std::vector<uint8_t>(5)});
    ASSERT_EQ(run.m_Error, "");
    const auto& output = std::get<std::vector<uint8_t>>(run.m_Outputs[0]);
    for (size_t i = 0; i < expected.size(); ++i)
    {
        // Two quantization steps: intermediate roundings may land on either side.
        EXPECT_NEAR(output[i] * params.m_SoftmaxScale, expected[i], 2.5f * params.m_SoftmaxScale) << i;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// One small float model per operator family: input(s) -> operator -> output(s), checked against values
// computed by hand or by a naive loop.

namespace
{

struct FamilyCase
{
    const char* m_Name;
    /// Adds the operator and its constants; gets the input tensor ids, returns the output tensor ids.
    std::function<std::vector<int32_t>(ModelBuilder&, const std::vector<int32_t>&)> m_Build;
    std::vector<std::vector<int32_t>> m_InputShapes;
    std::vector<std::vector<float>> m_Inputs;
    std::vector<std::vector<float>> m_Expected;
    std::vector<TensorType> m_OutputTypes = {}; // FLOAT32 unless given
};

std::vector<float> Iota(size_t count, float start = 0.0f, float step = 1.0f)
{
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i)
    {
        values[i] = start + step * static_cast<float>(i);
    }
    return values;
}

int32_t Out(ModelBuilder& b, const std::string& name, const std::vector<int32_t>& shape,
            TensorType type = TensorType::FLOAT32)
{
    return b.AddTensor(name, shape, type);
}

template <typename OptionsT>
std::function<std::vector<int32_t>(ModelBuilder&, const std::vector<int32_t>&)>
Unary(BuiltinOperator code, const std::vector<int32_t>& outShape, OptionsT options)
{
    return [=](ModelBuilder& b, const std::vector<int32_t>& in) {
        const int32_t out = Out(b, "out0", outShape);
        tflite::OperatorT& op = b.AddOperator(code, {in[0]}, {out});
        if constexpr (!std::is_same<OptionsT, std::nullptr_t>::value)
        {
            OptionsT copy = options;
            op.builtin_options.Set(std::move(copy));
        }
        return std::vector<int32_t>{out};
    };
}

std::vector<float> Map(const std::vector<float>& in, const std::function<float(float)>& f)
{
    std::vector<float> out;
    for (float v : in)
    {
        out.push_back(f(v));
    }
    return out;
}

std::vector<FamilyCase> FamilyCases()
{
    const std::vector<float> six = {-3.0f, -1.5f, -0.25f, 0.5f, 2.0f, 7.0f};
    std::vector<FamilyCase> cases;

    // Elementwise binary with a broadcast constant and a fused RELU6.
    cases.push_back({"add_relu6",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t k = b.AddConstTensor("k", {2}, TensorType::FLOAT32, std::vector<float>{1, -2});
                         const int32_t out = Out(b, "out0", {1, 3, 2});
                         tflite::AddOptionsT o;
                         o.fused_activation_function = ActivationFunctionType::RELU6;
                         b.AddOperator(BuiltinOperator::ADD, {in[0], k}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{1, 3, 2}},
                     {six},
                     {{0.0f, 0.0f, 0.75f, 0.0f, 3.0f, 5.0f}}});
    cases.push_back({"sub_mul_div_max_min",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t t1 = Out(b, "t1", {2, 3});
                         const int32_t t2 = Out(b, "t2", {2, 3});
                         const int32_t t3 = Out(b, "t3", {2, 3});
                         const int32_t t4 = Out(b, "t4", {2, 3});
                         const int32_t out = Out(b, "out0", {2, 3});
                         b.AddOperator(BuiltinOperator::SUB, {in[0], in[1]}, {t1}, tflite::SubOptionsT());
                         b.AddOperator(BuiltinOperator::MUL, {t1, in[1]}, {t2}, tflite::MulOptionsT());
                         b.AddOperator(BuiltinOperator::DIV, {t2, in[1]}, {t3}, tflite::DivOptionsT());
                         b.AddOperator(BuiltinOperator::MAXIMUM, {t3, in[0]}, {t4});
                         b.AddOperator(BuiltinOperator::MINIMUM, {t4, in[1]}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}, {2, 3}},
                     {{1, 2, 3, 4, 5, 6}, {2, 2, 2, 8, 8, 8}},
                     // max(x - y, x) then min with y.
                     {{1, 2, 2, 4, 5, 6}}});

    // Activations.
    tflite::LeakyReluOptionsT leaky;
    leaky.alpha = 0.1f;
    cases.push_back({"logistic", Unary(BuiltinOperator::LOGISTIC, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return 1.0f / (1.0f + std::exp(-v)); })}});
    cases.push_back({"tanh", Unary(BuiltinOperator::TANH, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::tanh(v); })}});
    cases.push_back({"relu6", Unary(BuiltinOperator::RELU6, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::min(6.0f, std::max(0.0f, v)); })}});
    cases.push_back({"leaky_relu", Unary(BuiltinOperator::LEAKY_RELU, {6}, leaky), {{6}}, {six},
                     {Map(six, [](float v) { return v > 0 ? v : 0.1f * v; })}});
    cases.push_back({"elu", Unary(BuiltinOperator::ELU, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return v > 0 ? v : std::exp(v) - 1.0f; })}});
    cases.push_back({"hard_swish", Unary(BuiltinOperator::HARD_SWISH, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return v * std::min(6.0f, std::max(0.0f, v + 3.0f)) / 6.0f; })}});

    // Unary.
    cases.push_back({"abs", Unary(BuiltinOperator::ABS, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::fabs(v); })}});
    cases.push_back({"neg", Unary(BuiltinOperator::NEG, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return -v; })}});
    cases.push_back({"exp", Unary(BuiltinOperator::EXP, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::exp(v); })}});
    cases.push_back({"rsqrt", Unary(BuiltinOperator::RSQRT, {3}, nullptr), {{3}}, {{1.0f, 4.0f, 0.25f}},
                     {{1.0f, 0.5f, 2.0f}}});

    // Comparison: Boolean output.
    cases.push_back({"greater",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t out = Out(b, "out0", {4}, TensorType::BOOL);
                         b.AddOperator(BuiltinOperator::GREATER, {in[0], in[1]}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{4}, {4}},
                     {{1, 5, 3, -1}, {2, 4, 3, -2}},
                     {{0, 1, 0, 1}},
                     {TensorType::BOOL}});

    // Reductions and arg-max.
    const std::vector<float> x234 = Iota(24);
    cases.push_back({"sum_keep_dims",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t axis = b.AddInt32Tensor("axis", {-2});
                         const int32_t out = Out(b, "out0", {2, 1, 4});
                         tflite::ReducerOptionsT o;
                         o.keep_dims = true;
                         b.AddOperator(BuiltinOperator::SUM, {in[0], axis}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3, 4}},
                     {x234},
                     {{12, 15, 18, 21, 48, 51, 54, 57}}});
    cases.push_back({"reduce_max",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t axis = b.AddInt32Tensor("axis", {2, 0});
                         const int32_t out = Out(b, "out0", {3});
                         b.AddOperator(BuiltinOperator::REDUCE_MAX, {in[0], axis}, {out}, tflite::ReducerOptionsT());
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3, 4}},
                     {x234},
                     {{15, 19, 23}}});
    cases.push_back({"mean",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t axis = b.AddInt32Tensor("axis", {1, 2});
                         const int32_t out = Out(b, "out0", {1, 2});
                         b.AddOperator(BuiltinOperator::MEAN, {in[0], axis}, {out}, tflite::ReducerOptionsT());
                         return std::vector<int32_t>{out};
                     },
                     {{1, 2, 2, 2}},
                     {Iota(8)},
                     {{3, 4}}});
    cases.push_back({"arg_max",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t axis = b.AddInt32Tensor("axis", {-1});
                         const int32_t out = Out(b, "out0", {2}, TensorType::INT32);
                         tflite::ArgMaxOptionsT o;
                         o.output_type = TensorType::INT32;
                         b.AddOperator(BuiltinOperator::ARG_MAX, {in[0], axis}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}},
                     {{1, 9, 3, 7, 2, 5}},
                     {{1, 0}},
                     {TensorType::INT32}});

    // Shape, gather, concatenation, pack, transpose.
    cases.push_back({"gather",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t idx = b.AddInt32Tensor("idx", {2, 0});
                         const int32_t out = Out(b, "out0", {2, 2});
                         tflite::GatherOptionsT o;
                         o.axis = 0;
                         b.AddOperator(BuiltinOperator::GATHER, {in[0], idx}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{3, 2}},
                     {{1, 2, 3, 4, 5, 6}},
                     {{5, 6, 1, 2}}});
    cases.push_back({"concatenation",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t out = Out(b, "out0", {2, 3});
                         tflite::ConcatenationOptionsT o;
                         o.axis = -1;
                         b.AddOperator(BuiltinOperator::CONCATENATION, {in[0], in[1]}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2, 1}, {2, 2}},
                     {{1, 2}, {3, 4, 5, 6}},
                     {{1, 3, 4, 2, 5, 6}}});
    cases.push_back({"pack",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t out = Out(b, "out0", {2, 2});
                         tflite::PackOptionsT o;
                         o.axis = -1;
                         o.values_count = 2;
                         b.AddOperator(BuiltinOperator::PACK, {in[0], in[1]}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2}, {2}},
                     {{1, 2}, {3, 4}},
                     {{1, 3, 2, 4}}});
    cases.push_back({"transpose",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t perm = b.AddInt32Tensor("perm", {1, 0});
                         const int32_t out = Out(b, "out0", {3, 2});
                         b.AddOperator(BuiltinOperator::TRANSPOSE, {in[0], perm}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}},
                     {{1, 2, 3, 4, 5, 6}},
                     {{1, 4, 2, 5, 3, 6}}});

    // Reshape family.
    cases.push_back({"reshape_squeeze_expand",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t shape = b.AddInt32Tensor("shape", {1, 3, -1});
                         const int32_t t1 = Out(b, "t1", {1, 3, 2});
                         const int32_t t2 = Out(b, "t2", {3, 2});
                         const int32_t axis = b.AddInt32Tensor("axis", {1});
                         const int32_t out = Out(b, "out0", {3, 1, 2});
                         b.AddOperator(BuiltinOperator::RESHAPE, {in[0], shape}, {t1});
                         tflite::SqueezeOptionsT sq;
                         sq.squeeze_dims = {0};
                         b.AddOperator(BuiltinOperator::SQUEEZE, {t1}, {t2}, sq);
                         b.AddOperator(BuiltinOperator::EXPAND_DIMS, {t2, axis}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}},
                     {{1, 2, 3, 4, 5, 6}},
                     {{1, 2, 3, 4, 5, 6}}});

    // Padding.
    cases.push_back({"pad",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t pads = b.AddConstTensor("pads", {2, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{0, 1, 1, 0});
                         const int32_t out = Out(b, "out0", {3, 3});
                         b.AddOperator(BuiltinOperator::PAD, {in[0], pads}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 2}},
                     {{1, 2, 3, 4}},
                     {{0, 1, 2, 0, 3, 4, 0, 0, 0}}});
    cases.push_back({"padv2",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t pads = b.AddConstTensor("pads", {1, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{1, 2});
                         const int32_t value =
                             b.AddConstTensor("value", {1}, TensorType::FLOAT32, std::vector<float>{-1.5f});
                         const int32_t out = Out(b, "out0", {5});
                         b.AddOperator(BuiltinOperator::PADV2, {in[0], pads, value}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2}},
                     {{7, 8}},
                     {{-1.5f, 7, 8, -1.5f, -1.5f}}});
    cases.push_back({"mirror_pad_reflect",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t pads = b.AddConstTensor("pads", {1, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{2, 1});
                         const int32_t out = Out(b, "out0", {6});
                         tflite::MirrorPadOptionsT o;
                         o.mode = tflite::MirrorPadMode::REFLECT;
                         b.AddOperator(BuiltinOperator::MIRROR_PAD, {in[0], pads}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{3}},
                     {{1, 2, 3}},
                     {{3, 2, 1, 2, 3, 2}}});

    // Slicing.
    cases.push_back({"slice",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t begin = b.AddInt32Tensor("begin", {1, 1});
                         const int32_t size = b.AddInt32Tensor("size", {1, -1});
                         const int32_t out = Out(b, "out0", {1, 2});
                         b.AddOperator(BuiltinOperator::SLICE, {in[0], begin, size}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{3, 3}},
                     {Iota(9)},
                     {{4, 5}}});
    cases.push_back({"strided_slice",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t begin = b.AddInt32Tensor("begin", {0, 0});
                         const int32_t end = b.AddInt32Tensor("end", {3, 4});
                         const int32_t strides = b.AddInt32Tensor("strides", {2, 3});
                         const int32_t out = Out(b, "out0", {2, 2});
                         b.AddOperator(BuiltinOperator::STRIDED_SLICE, {in[0], begin, end, strides}, {out},
                                       tflite::StridedSliceOptionsT());
                         return std::vector<int32_t>{out};
                     },
                     {{3, 4}},
                     {Iota(12)},
                     {{0, 3, 8, 11}}});

    // Split family: several outputs.
    cases.push_back({"split",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t axis = b.AddInt32Tensor("axis", {1});
                         const int32_t o0 = Out(b, "out0", {2, 1});
                         const int32_t o1 = Out(b, "out1", {2, 1});
                         tflite::SplitOptionsT o;
                         o.num_splits = 2;
                         b.AddOperator(BuiltinOperator::SPLIT, {axis, in[0]}, {o0, o1}, o);
                         return std::vector<int32_t>{o0, o1};
                     },
                     {{2, 2}},
                     {{1, 2, 3, 4}},
                     {{1, 3}, {2, 4}}});
    cases.push_back({"split_v",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t sizes = b.AddInt32Tensor("sizes", {1, -1});
                         const int32_t axis = b.AddInt32Tensor("axis", {0});
                         const int32_t o0 = Out(b, "out0", {1});
                         const int32_t o1 = Out(b, "out1", {3});
                         b.AddOperator(BuiltinOperator::SPLIT_V, {in[0], sizes, axis}, {o0, o1});
                         return std::vector<int32_t>{o0, o1};
                     },
                     {{4}},
                     {{1, 2, 3, 4}},
                     {{1}, {2, 3, 4}}});
    cases.push_back({"unpack",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t o0 = Out(b, "out0", {2});
                         const int32_t o1 = Out(b, "out1", {2});
                         tflite::UnpackOptionsT o;
                         o.num = 2;
                         o.axis = 1;
                         b.AddOperator(BuiltinOperator::UNPACK, {in[0]}, {o0, o1}, o);
                         return std::vector<int32_t>{o0, o1};
                     },
                     {{2, 2}},
                     {{1, 2, 3, 4}},
                     {{1, 3}, {2, 4}}});

    // Space, batch and depth moves, resize.
    cases.push_back({"space_to_batch",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t block = b.AddInt32Tensor("block", {2, 2});
                         const int32_t pads = b.AddConstTensor("pads", {2, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{0, 0, 0, 0});
                         const int32_t out = Out(b, "out0", {4, 1, 1, 1});
                         b.AddOperator(BuiltinOperator::SPACE_TO_BATCH_ND, {in[0], block, pads}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{1, 2, 2, 1}},
                     {{1, 2, 3, 4}},
                     {{1, 2, 3, 4}}});
    cases.push_back({"batch_to_space",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t block = b.AddInt32Tensor("block", {2, 2});
                         const int32_t crops = b.AddConstTensor("crops", {2, 2}, TensorType::INT32,
                                                                std::vector<int32_t>{0, 0, 0, 0});
                         const int32_t out = Out(b, "out0", {1, 2, 2, 1});
                         b.AddOperator(BuiltinOperator::BATCH_TO_SPACE_ND, {in[0], block, crops}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{4, 1, 1, 1}},
                     {{1, 2, 3, 4}},
                     {{1, 2, 3, 4}}});
    tflite::DepthToSpaceOptionsT d2s;
    d2s.block_size = 2;
    cases.push_back({"depth_to_space", Unary(BuiltinOperator::DEPTH_TO_SPACE, {1, 2, 2, 1}, d2s), {{1, 1, 1, 4}},
                     {{1, 2, 3, 4}}, {{1, 2, 3, 4}}});
    cases.push_back({"resize_nearest_half_pixel",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t size = b.AddInt32Tensor("size", {1, 3});
                         const int32_t out = Out(b, "out0", {1, 1, 3, 1});
                         tflite::ResizeNearestNeighborOptionsT o;
                         o.half_pixel_centers = true;
                         b.AddOperator(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {in[0], size}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{1, 1, 2, 1}},
                     {{1, 2}},
                     {{1, 2, 2}}});
    cases.push_back({"resize_bilinear_align_corners",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t size = b.AddInt32Tensor("size", {1, 3});
                         const int32_t out = Out(b, "out0", {1, 1, 3, 1});
                         tflite::ResizeBilinearOptionsT o;
                         o.align_corners = true;
                         b.AddOperator(BuiltinOperator::RESIZE_BILINEAR, {in[0], size}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{1, 1, 2, 1}},
                     {{1, 3}},
                     {{1, 2, 3}}});
    return cases;
}

class TfLiteFamilies : public testing::TestWithParam<std::tuple<std::string, size_t>>
{};

} // namespace

TEST_P(TfLiteFamilies, OutputsMatch)
{
    const std::string backend = std::get<0>(GetParam());
    const FamilyCase c = FamilyCases()[std::get<1>(GetParam())];

    ModelBuilder b;
    std::vector<int32_t> inputs;
    std::vector<std::string> inputNames;
    for (size_t i = 0; i < c.m_InputShapes.size(); ++i)
    {
        inputNames.push_back("in" + std::to_string(i));
        inputs.push_back(b.AddTensor(inputNames.back(), c.m_InputShapes[i]));
    }
    const std::vector<int32_t> outputs = c.m_Build(b, inputs);
    b.SetInputs(inputs);
    b.SetOutputs(outputs);

    std::vector<std::string> outputNames;
    std::vector<TensorData> outputData;
    for (size_t o = 0; o < outputs.size(); ++o)
    {
        outputNames.push_back(b.Tensor(outputs[o]).name);
        const TensorType type = o < c.m_OutputTypes.size() ? c.m_OutputTypes[o] : TensorType::FLOAT32;
        if (type == TensorType::BOOL)
        {
            outputData.emplace_back(std::vector<uint8_t>(c.m_Expected[o].size()));
        }
        else if (type == TensorType::INT32)
        {
            outputData.emplace_back(std::vector<int>(c.m_Expected[o].size()));
        }
        else
        {
            outputData.emplace_back(std::vector<float>(c.m_Expected[o].size()));
        }
    }
    std::vector<TensorData> inputData;
    for (const auto& values : c.m_Inputs)
    {
        inputData.emplace_back(values);
    }

    RunResult run = RunModel(b.Build(), backend, inputNames, outputNames, inputData, outputData);
    ASSERT_EQ(run.m_Error, "") << c.m_Name;
    for (size_t o = 0; o < outputs.size(); ++o)
    {
        const std::vector<double> got =
            std::visit([](const auto& v) { return std::vector<double>(v.begin(), v.end()); }, run.m_Outputs[o]);
        ASSERT_EQ(got.size(), c.m_Expected[o].size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_NEAR(got[i], c.m_Expected[o][i], 1e-4 * std::max(1.0, static_cast<double>(std::fabs(c.m_Expected[o][i]))))
                << c.m_Name << " output " << o << " element " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TfLiteEndToEnd, testing::Values("CpuRef", "CpuAcc"));

INSTANTIATE_TEST_SUITE_P(Backends, TfLiteFamilies,
                         testing::Combine(testing::Values("CpuRef", "CpuAcc"),
                                          testing::Range<size_t>(0, FamilyCases().size())),
                         [](const testing::TestParamInfo<std::tuple<std::string, size_t>>& info) {
                             return std::get<0>(info.param) + "_" + FamilyCases()[std::get<1>(info.param)].m_Name;
                         });
