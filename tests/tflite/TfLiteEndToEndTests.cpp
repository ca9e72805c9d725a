//
// End to end through the facade on CpuRef and CpuAcc: the small convolutional network in float and uint8
// against a naive computation, then one small model per operator family.
//
#include "TfLiteModels.hpp"

#include <velkar/IOrvantis.hpp>

#include <flatbuffers/flexbuffers.h>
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

// Runs TensorFlow Lite models through the facade and compares the result with values computed
// independently of it. RunModel takes a serialized model through a temporary file, loading,
// compilation and inference, and returns either an error text or the output buffers, so a test
// checks m_Error before it reads m_Outputs. The convolution tests get their expected values from
// naive loops that repeat the model's quantization in real numbers. The cast, detection and
// operator family tests compare with values fixed in advance. Both suites are instantiated for
// CpuRef and CpuAcc.
struct RunResult
{
    std::string m_Error; // empty on success
    // These are the caller's buffers moved back, in the order of the output names. They are also
    // returned when a stage after the facade's creation fails, so their contents mean something
    // only with an empty m_Error.
    std::vector<TensorData> m_Outputs;
};

/// Writes the model to a file, loads it through the facade, compiles it for one backend and runs it.
RunResult RunModel(const std::vector<uint8_t>& model, const std::string& backend,
                   const std::vector<std::string>& inputNames, const std::vector<std::string>& outputNames,
                   std::vector<TensorData> inputs, std::vector<TensorData> outputs)
{
    RunResult result;
    // The process id keeps test processes running at the same time from overwriting each other's
    // model. Within one process the name is reused, which works because the runs follow one
    // another.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("orvantis-tflite-" + std::to_string(getpid()) + ".tflite"))
                                 .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open here could leave LoadNetwork reading an incomplete file.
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
    // Capturing starts after the early return above, so each start is matched by the
    // GetCapturedStdout call below. What the stages print becomes part of the error text.
    testing::internal::CaptureStdout();
    int status = orvantis->LoadNetwork(path.c_str(), networkId, velkar::FrontendId::TFlite, params,
                                       velkar::DataType::Float32, velkar::QuantizeDataType::None);
    // The file goes away whether or not loading succeeded, so compilation and inference must work
    // without it.
    std::remove(path.c_str());
    // A status of 1 means success at each stage, and a later stage runs only if the one before it
    // returned 1.
    if (status == 1)
    {
        status = orvantis->NetworkCompile(networkId, velkar::RuntimeOptions(), {backend});
        if (status != 1)
        {
            // The offset tells the failing stage apart in the message: a load failure keeps its
            // raw status, a compile status of 0 is reported as 100 and an inference status of 0 as
            // 200.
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

// The parameter is the name of the backend that RunModel compiles for.
class TfLiteEndToEnd : public testing::TestWithParam<std::string>
{};

// ---- Naive reference of the convolutional network, NHWC, with an optional requantization after each layer.

struct Requantize
{
    // When off, values pass through unchanged, which lets the float and the uint8 reference share
    // the same loops.
    bool m_On = false;
    float m_Scale = 1.0f;
    int32_t m_ZeroPoint = 0;

    float operator()(float value) const
    {
        if (!m_On)
        {
            return value;
        }
        // Rounds to the uint8 grid, clamps to 0..255 and returns to real numbers. With scale 0.1
        // and zero point 0, 1.234 becomes 12 and then 1.2, while 30.0 would be 300, is clamped to
        // 255 and yields 25.5.
        const float q = std::min(255.0f, std::max(0.0f, std::round(value / m_Scale) + m_ZeroPoint));
        return (q - m_ZeroPoint) * m_Scale;
    }
};

std::vector<float> ReferenceConvNet(const std::vector<float>& input, const ConvNetParams& p, bool quantized)
{
    // Weights and biases as the uint8 model stores them.
    auto w = [&](const std::vector<float>& values) {
        // Weights make a round trip through uint8, so the reference multiplies by the values the
        // quantized model really holds and not by the ideal ones.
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
            // Biases are rounded to a multiple of their scale with zero point 0. There is no clamp
            // to 0..255 here, unlike for the weights.
            out.push_back(quantized ? std::round(v / scale) * scale : v);
        }
        return out;
    };
    const std::vector<float> convW = w(p.m_ConvWeights);
    const std::vector<float> dwW = w(p.m_DwWeights);
    const std::vector<float> fcW = w(p.m_FcWeights);
    // A bias is added to products of input and weight, so its scale is the product of those two
    // scales. The next two layers use the output scale of the layer that feeds them; pooling keeps
    // the depthwise scale, hence m_DwOutScale for the fully connected bias.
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
                            // Subtracting 1 applies the leading padding: output 0 reads input
                            // positions -1, 0 and 1.
                            const int iy = y + ky - 1;
                            const int ix = x + kx - 1;
                            // Padding stands for real zero and adds nothing to the sum, so
                            // positions outside the image are skipped. This holds for the
                            // quantized case too, since the loop works on real values.
                            if (iy < 0 || iy >= 8 || ix < 0 || ix >= 8)
                                continue;
                            // Weights are laid out as output channel, row, column, input channel,
                            // so the filter of output 1 starts at index 27.
                            sum += input[(iy * 8 + ix) * 3 + c] * convW[((o * 3 + ky) * 3 + kx) * 3 + c];
                        }
                // The activation comes before requantization, so negative sums are already 0 when
                // they reach the uint8 grid.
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
                        // Four outputs at stride 2 with a kernel of 3 need 3 * 2 + 3 = 9 positions
                        // and the input has 8, so the single padding position falls at the end.
                        // For y = 3 and ky = 2 the index is 8, which the check below skips.
                        const int iy = 2 * y + ky;
                        const int ix = 2 * x + kx;
                        if (iy >= 8 || ix >= 8)
                            continue;
                        // Input channel c meets only filter c, so there is no sum over channels,
                        // and the channel is the last index of the weights.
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
                // Starts far below the depthwise outputs, which are clamped to 0..6. The maximum
                // picks one of the existing values, so pooling needs no requantization.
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
        // The 2x2x4 pool result is read flat in row, column, channel order, which the weights of
        // 16 per output must follow.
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
        // Subtracting the largest value keeps the exponents at or below 0, so exp cannot overflow.
        // The common factor cancels in the division by total.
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
        // A fixed sine gives the same input on each run, with both signs and magnitudes of at most
        // 2.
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
        // The tolerance is absolute, which suits softmax outputs between 0 and 1.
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
        // The reference does not quantize its input, so it is given the values the uint8 input
        // really represents. Passing the original reals would add the input's rounding error to
        // the comparison.
        dequantized.push_back((q - params.m_InputZeroPoint) * params.m_InputScale);
    }
    const std::vector<float> expected = ReferenceConvNet(dequantized, params, true);
    // The output buffer is uint8 here, so the values are scaled back to reals before they are
    // compared.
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

TEST_P(TfLiteEndToEnd, Int8PerChannelConvMatchesNaiveComputation)
{
    // int8 data with one zero point, weights quantized per output channel (dimension 0), as converters emit.
    const float inScale = 0.05f;
    const int32_t inZero = -10;
    const std::vector<float> wScales = {0.02f, 0.03f, 0.04f};
    const float outScale = 0.1f;
    const int32_t outZero = 5;
    // Rounds, shifts by the zero point and clamps to the int8 range. With scale 0.05 and zero
    // point -10, 3.0 becomes 50 and -3.0 becomes -70, so the sine input below fits without
    // clamping.
    auto q8 = [](float v, float scale, int32_t zero) {
        return static_cast<int8_t>(std::min(127.0f, std::max(-128.0f, std::round(v / scale) + zero)));
    };

    std::vector<int8_t> weights(3 * 3 * 3 * 2);
    const std::vector<float> realWeights = Weights(weights.size(), 5);
    for (size_t i = 0; i < weights.size(); ++i)
    {
        // Each output channel owns 3 * 3 * 2 = 18 consecutive weights, so i / 18 selects its
        // scale: weight 20 belongs to channel 1 and uses 0.03.
        weights[i] = q8(realWeights[i], wScales[i / 18], 0);
    }
    const std::vector<float> realBias = {0.3f, -0.2f, 0.1f};
    std::vector<int32_t> bias(3);
    std::vector<float> biasScales(3);
    for (int o = 0; o < 3; ++o)
    {
        // The bias scale differs per channel as the weight scale does. For channel 0 it is 0.05 *
        // 0.02 = 0.001, which stores 0.3 as 300; for channel 1 it is 0.0015, which stores -0.2 as
        // -133.
        biasScales[o] = inScale * wScales[o];
        bias[o] = static_cast<int32_t>(std::round(realBias[o] / biasScales[o]));
    }

    ModelBuilder b;
    const Quantization inQ{{inScale}, {inZero}, 0};
    const Quantization wQ{wScales, {0, 0, 0}, 0};
    const Quantization bQ{biasScales, {0, 0, 0}, 0};
    const Quantization outQ{{outScale}, {outZero}, 0};
    const int32_t in = b.AddTensor("input", {1, 4, 4, 2}, TensorType::INT8, &inQ);
    const int32_t w = b.AddConstTensor("w", {3, 3, 3, 2}, TensorType::INT8, weights, &wQ);
    const int32_t bt = b.AddConstTensor("b", {3}, TensorType::INT32, bias, &bQ);
    const int32_t out = b.AddTensor("output", {1, 2, 2, 3}, TensorType::INT8, &outQ);
    tflite::Conv2DOptionsT options;
    // Without padding, a 3x3 kernel at stride 1 fits a 4x4 input at 2x2 positions, which matches
    // the declared output shape.
    options.padding = tflite::Padding::VALID;
    options.stride_w = options.stride_h = 1;
    options.fused_activation_function = ActivationFunctionType::RELU;
    b.AddOperator(BuiltinOperator::CONV_2D, {in, w, bt}, {out}, options);
    b.SetInputs({in});
    b.SetOutputs({out});

    std::vector<uint8_t> input(4 * 4 * 2);
    for (size_t i = 0; i < input.size(); ++i)
    {
        // The int8 data travels in a uint8 buffer with its bit pattern kept, so the zero point -10
        // is stored as 246.
        input[i] = static_cast<uint8_t>(q8(std::sin(0.7f * static_cast<float>(i)) * 3.0f, inScale, inZero));
    }
    RunResult run = RunModel(b.Build(), GetParam(), {"input"}, {"output"}, {input}, {std::vector<uint8_t>(12)});
    ASSERT_EQ(run.m_Error, "");
    const auto& output = std::get<std::vector<uint8_t>>(run.m_Outputs[0]);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            for (int o = 0; o < 3; ++o)
            {
                // The stored bias is used, not realBias, so its rounding is the same on both
                // sides.
                float sum = bias[o] * biasScales[o];
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx)
                        for (int c = 0; c < 2; ++c)
                        {
                            // The byte must become int8 again before the zero point is removed;
                            // otherwise 246 would count as 246 and not as -10.
                            const float value =
                                (static_cast<int8_t>(input[((y + ky) * 4 + x + kx) * 2 + c]) - inZero) * inScale;
                            sum += value * weights[((o * 3 + ky) * 3 + kx) * 2 + c] * wScales[o];
                        }
                // The activation acts on the real sum, so the lowest expected output is the zero
                // point 5 and not 0.
                const int expected = q8(std::max(0.0f, sum), outScale, outZero);
                const int got = static_cast<int8_t>(output[(y * 2 + x) * 3 + o]);
                // One quantization step is allowed, since rounding may differ by one between
                // implementations.
                EXPECT_NEAR(got, expected, 1) << y << " " << x << " " << o;
            }
}

// A uint8 input cast to float (how image models take their pixels) gives the pixel values, with or without
// quantization parameters on the uint8 tensor; int32 cast to uint8 saturates into 0..255.
TEST_P(TfLiteEndToEnd, CastConvertsStoredValues)
{
    // Under these parameters a stored 204 would mean (204 - 10) * 0.5 = 97. The case still expects
    // 204, which pins down that the cast uses the stored number.
    const Quantization halfTen{{0.5f}, {10}, 0};
    struct Case
    {
        const char* m_Name;
        TensorType m_In, m_Out;
        const Quantization* m_InQ;
        const Quantization* m_OutQ;
        TensorData m_Input;
        TensorData m_Expected;
    };
    // The float to int32 row fixes the edge cases: -2.9 and 2.9 are cut toward zero, 1e20
    // saturates at the largest int32 and NaN gives 0.
    const Case cases[] = {
        {"uint8 without quantization to float", TensorType::UINT8, TensorType::FLOAT32, nullptr, nullptr,
         std::vector<uint8_t>{0, 1, 204, 255}, std::vector<float>{0.0f, 1.0f, 204.0f, 255.0f}},
        {"uint8 of scale 0.5 and zero point 10 to float", TensorType::UINT8, TensorType::FLOAT32, &halfTen, nullptr,
         std::vector<uint8_t>{0, 1, 204, 255}, std::vector<float>{0.0f, 1.0f, 204.0f, 255.0f}},
        {"int32 to uint8 without quantization", TensorType::INT32, TensorType::UINT8, nullptr, nullptr,
         std::vector<int>{-5, 0, 204, 300}, std::vector<uint8_t>{0, 0, 204, 255}},
        {"float to int32", TensorType::FLOAT32, TensorType::INT32, nullptr, nullptr,
         std::vector<float>{-2.9f, 2.9f, 1e20f, NAN}, std::vector<int>{-2, 2, 2147483647, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {4}, c.m_In, c.m_InQ);
        const int32_t out = b.AddTensor("output", {4}, c.m_Out, c.m_OutQ);
        b.AddOperator(BuiltinOperator::CAST, {in}, {out});
        b.SetInputs({in});
        b.SetOutputs({out});
        TensorData output = c.m_Expected;
        // Copying the expected data supplies the element type and size. Filling it with 7, which
        // occurs in none of the expected lists, makes an element that the run never writes fail
        // the comparison.
        std::visit([](auto& values) { std::fill(values.begin(), values.end(), 7); }, output);
        RunResult run = RunModel(b.Build(), GetParam(), {"input"}, {"output"}, {c.m_Input}, {output});
        ASSERT_EQ(run.m_Error, "");
        // Comparing the variants checks the element type along with the exact values.
        EXPECT_EQ(run.m_Outputs[0], c.m_Expected);
    }
}

TEST_P(TfLiteEndToEnd, DetectionPostProcessOutputsByTensor)
{
    // Zero box encodings decode to the anchors themselves: (ycenter, xcenter, h, w) -> corners.
    flexbuffers::Builder fbb;
    // StartMap returns the position that EndMap needs to close the map, and Finish must come
    // before GetBuffer.
    const size_t map = fbb.StartMap();
    fbb.UInt("max_detections", 2);
    fbb.UInt("max_classes_per_detection", 1);
    fbb.UInt("num_classes", 1);
    fbb.Float("nms_score_threshold", 0.1f);
    fbb.Float("nms_iou_threshold", 0.5f);
    fbb.Float("y_scale", 10.0f);
    fbb.Float("x_scale", 10.0f);
    fbb.Float("h_scale", 5.0f);
    fbb.Float("w_scale", 5.0f);
    fbb.EndMap(map);
    fbb.Finish();

    ModelBuilder b;
    const int32_t boxes = b.AddTensor("boxes", {1, 2, 4});
    const int32_t scores = b.AddTensor("scores", {1, 2, 2});
    const int32_t anchors = b.AddConstTensor("anchors", {2, 4}, TensorType::FLOAT32,
                                             std::vector<float>{0.5f, 0.5f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f});
    // The model stores no usable shapes for the outputs; the operator fixes them.
    const std::vector<int32_t> outputs = {b.AddTensor("detection_boxes", {1}), b.AddTensor("detection_classes", {1}),
                                          b.AddTensor("detection_scores", {1}), b.AddTensor("num_detections", {1})};
    b.AddCustomOperator(BuiltinOperator::CUSTOM, {boxes, scores, anchors}, outputs, "TFLite_Detection_PostProcess")
        .custom_options = fbb.GetBuffer();
    b.SetInputs({boxes, scores});
    // Listed in another order than the operator's: each binding still gets its own tensor's shape.
    b.SetOutputs({outputs[3], outputs[2], outputs[0], outputs[1]});

    const std::vector<float> boxData(8, 0.0f);
    // Each box has two scores although num_classes is 1: the first belongs to the background. The
    // boxes therefore score 0.9 and 0.7.
    const std::vector<float> scoreData = {0.0f, 0.9f, 0.0f, 0.7f};
    // The buffers follow the order of the names: the count, two scores, two boxes of four corners
    // and two classes.
    RunResult run = RunModel(b.Build(), GetParam(), {"boxes", "scores"},
                             {"num_detections", "detection_scores", "detection_boxes", "detection_classes"},
                             {boxData, scoreData},
                             {std::vector<float>(1), std::vector<float>(2), std::vector<float>(8),
                              std::vector<float>(2)});
    ASSERT_EQ(run.m_Error, "");
    // Both scores exceed 0.1 and the boxes do not overlap, so suppression removes neither.
    EXPECT_EQ(std::get<std::vector<float>>(run.m_Outputs[0]), std::vector<float>{2.0f});
    const auto& detectedScores = std::get<std::vector<float>>(run.m_Outputs[1]);
    EXPECT_NEAR(detectedScores[0], 0.9f, 1e-6f);
    EXPECT_NEAR(detectedScores[1], 0.7f, 1e-6f);
    // Corners are the centre minus and plus half the size: 0.5 with size 0.2 gives 0.4 and 0.6,
    // and 0.2 with size 0.1 gives 0.15 and 0.25.
    const std::vector<float> expectedBoxes = {0.4f, 0.4f, 0.6f, 0.6f, 0.15f, 0.15f, 0.25f, 0.25f};
    const auto& detectedBoxes = std::get<std::vector<float>>(run.m_Outputs[2]);
    for (size_t i = 0; i < expectedBoxes.size(); ++i)
    {
        EXPECT_NEAR(detectedBoxes[i], expectedBoxes[i], 1e-5f) << i;
    }
    // Classes are counted without the background, so the single real class is 0.
    EXPECT_EQ(std::get<std::vector<float>>(run.m_Outputs[3]), (std::vector<float>{0.0f, 0.0f}));
}

// ---------------------------------------------------------------------------------------------------------------
// One small float model per operator family: input(s) -> operator -> output(s), checked against values
// computed by hand or by a naive loop.

namespace
{

// The parameter pairs a backend name with an index into FamilyCases.
class TfLiteFamilies : public testing::TestWithParam<std::tuple<std::string, size_t>>
{};

} // namespace

TEST_P(TfLiteFamilies, OutputsMatch)
{
    const std::string backend = std::get<0>(GetParam());
    const FamilyCase c = FamilyCases()[std::get<1>(GetParam())];

    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    const std::vector<uint8_t> model = BuildFamilyModel(c, inputNames, outputNames);

    std::vector<TensorData> outputData;
    for (size_t o = 0; o < outputNames.size(); ++o)
    {
        // A case may list fewer types than it has outputs, and the rest count as FLOAT32. The
        // buffer's element type must agree with the tensor's: BOOL travels as uint8 and INT32 as
        // int.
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

    RunResult run = RunModel(model, backend, inputNames, outputNames, inputData, outputData);
    ASSERT_EQ(run.m_Error, "") << c.m_Name;
    for (size_t o = 0; o < outputNames.size(); ++o)
    {
        // Converting to double lets one loop compare uint8, int and float outputs.
        const std::vector<double> got =
            std::visit([](const auto& v) { return std::vector<double>(v.begin(), v.end()); }, run.m_Outputs[o]);
        ASSERT_EQ(got.size(), c.m_Expected[o].size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            // The tolerance is 1e-4 up to magnitude 1 and relative above it: exp(7), about 1097,
            // may be off by about 0.11.
            EXPECT_NEAR(got[i], c.m_Expected[o][i], 1e-4 * std::max(1.0, static_cast<double>(std::fabs(c.m_Expected[o][i]))))
                << c.m_Name << " output " << o << " element " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TfLiteEndToEnd, testing::Values("CpuRef", "CpuAcc"));

// The range is taken from the list's size, so a new case in FamilyCases is run on both backends
// without a change here.
INSTANTIATE_TEST_SUITE_P(Backends, TfLiteFamilies,
                         testing::Combine(testing::Values("CpuRef", "CpuAcc"),
                                          testing::Range<size_t>(0, FamilyCases().size())),
                         [](const testing::TestParamInfo<std::tuple<std::string, size_t>>& info) {
                             // GoogleTest requires unique test names made of letters, digits and
                             // underscores, so the m_Name of each case must keep to that.
                             return std::get<0>(info.param) + "_" + FamilyCases()[std::get<1>(info.param)].m_Name;
                         });
