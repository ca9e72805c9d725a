//
// Whole models built with the test builder: the small convolutional network (float and uint8) that the
// end-to-end tests and the bundled model use, and one small model per operator family for the fuzz seeds.
//
#pragma once

#include "TfLiteFamilyModels.hpp"
#include "TfLiteModelBuilder.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tflitetest
{

/// Deterministic weights in [-0.5, 0.5).
inline std::vector<float> Weights(size_t count, uint32_t seed)
{
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i)
    {
        // The remainder runs from 0 to 16, so the values are multiples of 1/16 from -0.5 to 0.5,
        // all exact in a float. With seed 1, i = 0 gives 11 / 16 - 0.5 = 0.1875 and i = 1 gives 48
        // % 17 = 14, hence 0.375. The pattern repeats after 17 values.
        values[i] = static_cast<float>((i * 37 + seed * 11) % 17) / 16.0f - 0.5f;
    }
    return values;
}

/// The convolutional network: input [1, 8, 8, 3]
///   CONV_2D 4 filters 3x3, stride 1, SAME, bias, RELU      -> [1, 8, 8, 4]
///   DEPTHWISE_CONV_2D 3x3, stride 2, SAME, bias, RELU6     -> [1, 4, 4, 4]
///   MAX_POOL_2D 2x2, stride 2, VALID                       -> [1, 2, 2, 4]
///   FULLY_CONNECTED 16 -> 5 with bias (input flattened)    -> [1, 5]
///   SOFTMAX                                                -> output [1, 5]
struct ConvNetParams
{
    // Element counts must equal the shapes written out in TinyConvNet, which does not compare
    // them: here 4 filters of 3x3 over 3 channels, 108 values.
    std::vector<float> m_ConvWeights = Weights(4 * 3 * 3 * 3, 1);
    std::vector<float> m_ConvBias = {0.1f, -0.2f, 0.05f, 0.0f};
    // Depthwise weights keep the channels in the last dimension, so there is one 3x3 filter for
    // each of the 4 channels.
    std::vector<float> m_DwWeights = Weights(1 * 3 * 3 * 4, 2);
    std::vector<float> m_DwBias = {0.0f, 0.1f, -0.1f, 0.2f};
    // 5 outputs by 16 inputs, the 16 being the flattened 2 x 2 x 4 pooling output.
    std::vector<float> m_FcWeights = Weights(5 * 16, 3);
    std::vector<float> m_FcBias = {0.0f, 0.1f, 0.2f, -0.1f, -0.2f};

    // Quantization of the uint8 variant.
    float m_InputScale = 0.02f;
    // With scale 0.02 the input covers (0 - 128) * 0.02 = -2.56 up to 127 * 0.02 = 2.54.
    int32_t m_InputZeroPoint = 128;
    // A sixteenth is exactly two steps of 1/32, so the default weights quantize without rounding
    // loss: -0.5 becomes 112 and 0.5 becomes 144.
    float m_WeightScale = 1.0f / 32.0f;
    int32_t m_WeightZeroPoint = 128;
    // Used with zero point 0, which suits the non-negative RELU output; the range is 0 to 12.75.
    float m_ConvOutScale = 0.05f;
    // Maps the RELU6 range 0 to 6 onto the full 0 to 255.
    float m_DwOutScale = 6.0f / 255.0f;
    // Logits can be negative, hence the centred zero point: the range is -12.8 to 12.7.
    float m_FcOutScale = 0.1f;
    int32_t m_FcOutZeroPoint = 128;
    // With zero point 0 this covers softmax results from 0 to 255/256.
    float m_SoftmaxScale = 1.0f / 256.0f;
};

// Computes round(value / scale) + zeroPoint, so 0.5 at scale 1/32 and zero point 128 gives 16 +
// 128 = 144. The scale must not be zero.
inline uint8_t QuantizeU8(float value, float scale, int32_t zeroPoint)
{
    const float q = std::round(value / scale) + static_cast<float>(zeroPoint);
    // Clamping comes before the cast because converting an out-of-range float to uint8_t is
    // undefined.
    return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, q)));
}

inline std::vector<uint8_t> QuantizeU8(const std::vector<float>& values, float scale, int32_t zeroPoint)
{
    std::vector<uint8_t> result;
    for (float v : values)
    {
        result.push_back(QuantizeU8(v, scale, zeroPoint));
    }
    return result;
}

// Bias values have no zero point and are not clamped, so v / scale must fit an int32_t. At the
// default convolution bias scale of 0.02 / 32 = 0.000625, 0.1 becomes 160 and -0.2 becomes -320.
inline std::vector<int32_t> QuantizeBias(const std::vector<float>& values, float scale)
{
    std::vector<int32_t> result;
    for (float v : values)
    {
        result.push_back(static_cast<int32_t>(std::round(v / scale)));
    }
    return result;
}

// Both variants have the same graph, names and tensor order; only data types, constant contents
// and quantization tables differ. Overridden parameters must keep the element counts of the
// defaults.
inline std::vector<uint8_t> TinyConvNet(bool quantized, const ConvNetParams& p = ConvNetParams())
{
    using tflite::TensorType;
    ModelBuilder b;
    const TensorType dataType = quantized ? TensorType::UINT8 : TensorType::FLOAT32;
    const TensorType biasType = quantized ? TensorType::INT32 : TensorType::FLOAT32;
    auto q = [&](float scale, int32_t zeroPoint) { return Quantization{{scale}, {zeroPoint}, 0}; };

    const Quantization inQ = q(p.m_InputScale, p.m_InputZeroPoint);
    const Quantization wQ = q(p.m_WeightScale, p.m_WeightZeroPoint);
    const Quantization convOutQ = q(p.m_ConvOutScale, 0);
    const Quantization dwOutQ = q(p.m_DwOutScale, 0);
    const Quantization fcOutQ = q(p.m_FcOutScale, p.m_FcOutZeroPoint);
    const Quantization smQ = q(p.m_SoftmaxScale, 0);
    // A bias is added to sums of input times weight, so its scale has to be the product of those
    // two scales. Changing either one changes the stored bias integers too.
    const Quantization convBiasQ = q(p.m_InputScale * p.m_WeightScale, 0);
    // The depthwise layer reads the convolution's output, so that scale takes the input's place:
    // 0.05 / 32 = 0.0015625.
    const Quantization dwBiasQ = q(p.m_ConvOutScale * p.m_WeightScale, 0);
    // The fully connected layer reads the pooling output, which carries the depthwise output's
    // scale.
    const Quantization fcBiasQ = q(p.m_DwOutScale * p.m_WeightScale, 0);
    // Null in the float variant, which makes AddTensor omit the quantization table.
    auto Q = [&](const Quantization& quant) { return quantized ? &quant : nullptr; };

    auto constData = [&](const std::string& name, const std::vector<int32_t>& shape, const std::vector<float>& values,
                         const Quantization& quant) {
        // The same quant both converts the values and is stored with the tensor, so data and table
        // cannot disagree. Only its first scale is used, which makes this per-tensor quantization.
        return quantized ? b.AddConstTensor(name, shape, dataType,
                                            QuantizeU8(values, quant.m_Scales[0],
                                                       static_cast<int32_t>(quant.m_ZeroPoints[0])),
                                            &quant)
                         : b.AddConstTensor(name, shape, dataType, values);
    };
    auto constBias = [&](const std::string& name, const std::vector<float>& values, const Quantization& quant) {
        const std::vector<int32_t> shape = {static_cast<int32_t>(values.size())};
        return quantized ? b.AddConstTensor(name, shape, biasType, QuantizeBias(values, quant.m_Scales[0]), &quant)
                         : b.AddConstTensor(name, shape, biasType, values);
    };

    const int32_t input = b.AddTensor("input", {1, 8, 8, 3}, dataType, Q(inQ));
    const int32_t convW = constData("conv_weights", {4, 3, 3, 3}, p.m_ConvWeights, wQ);
    const int32_t convB = constBias("conv_bias", p.m_ConvBias, convBiasQ);
    const int32_t convOut = b.AddTensor("conv_out", {1, 8, 8, 4}, dataType, Q(convOutQ));
    const int32_t dwW = constData("dw_weights", {1, 3, 3, 4}, p.m_DwWeights, wQ);
    const int32_t dwB = constBias("dw_bias", p.m_DwBias, dwBiasQ);
    // SAME padding with stride 2 gives ceil(8 / 2) = 4 in height and width.
    const int32_t dwOut = b.AddTensor("dw_out", {1, 4, 4, 4}, dataType, Q(dwOutQ));
    // Max pooling only selects existing values, so its output keeps the quantization of its input.
    // VALID padding gives (4 - 2) / 2 + 1 = 2.
    const int32_t poolOut = b.AddTensor("pool_out", {1, 2, 2, 4}, dataType, Q(dwOutQ));
    const int32_t fcW = constData("fc_weights", {5, 16}, p.m_FcWeights, wQ);
    const int32_t fcB = constBias("fc_bias", p.m_FcBias, fcBiasQ);
    const int32_t fcOut = b.AddTensor("fc_out", {1, 5}, dataType, Q(fcOutQ));
    const int32_t output = b.AddTensor("output", {1, 5}, dataType, Q(smQ));

    tflite::Conv2DOptionsT conv;
    conv.padding = tflite::Padding::SAME;
    conv.stride_w = 1;
    conv.stride_h = 1;
    conv.fused_activation_function = tflite::ActivationFunctionType::RELU;
    b.AddOperator(tflite::BuiltinOperator::CONV_2D, {input, convW, convB}, {convOut}, conv);

    tflite::DepthwiseConv2DOptionsT dw;
    dw.padding = tflite::Padding::SAME;
    dw.stride_w = 2;
    dw.stride_h = 2;
    // One output channel per input channel, so the 4 channels of conv_out stay 4.
    dw.depth_multiplier = 1;
    dw.fused_activation_function = tflite::ActivationFunctionType::RELU6;
    b.AddOperator(tflite::BuiltinOperator::DEPTHWISE_CONV_2D, {convOut, dwW, dwB}, {dwOut}, dw);

    tflite::Pool2DOptionsT pool;
    pool.padding = tflite::Padding::VALID;
    pool.stride_w = 2;
    pool.stride_h = 2;
    pool.filter_width = 2;
    pool.filter_height = 2;
    b.AddOperator(tflite::BuiltinOperator::MAX_POOL_2D, {dwOut}, {poolOut}, pool);

    // Default options mean no fused activation, so negative logits reach the softmax.
    b.AddOperator(tflite::BuiltinOperator::FULLY_CONNECTED, {poolOut, fcW, fcB}, {fcOut},
                  tflite::FullyConnectedOptionsT());

    tflite::SoftmaxOptionsT softmax;
    softmax.beta = 1.0f;
    b.AddOperator(tflite::BuiltinOperator::SOFTMAX, {fcOut}, {output}, softmax);

    b.SetInputs({input});
    b.SetOutputs({output});
    return b.Build();
}

/// One small float model: input -> operator -> output, for operators whose other operands are constants.
struct SingleOpModel
{
    ModelBuilder m_Builder;
    int32_t m_Input = -1;
    int32_t m_Output = -1;

    // Adds the input and output first, giving them indices 0 and 1, with constants following from
    // 2. The caller still has to add the operator before calling Build() on m_Builder.
    SingleOpModel(const std::vector<int32_t>& inputShape, const std::vector<int32_t>& outputShape,
                  tflite::TensorType type = tflite::TensorType::FLOAT32)
    {
        m_Input = m_Builder.AddTensor("input", inputShape, type);
        m_Output = m_Builder.AddTensor("output", outputShape, type);
        m_Builder.SetInputs({m_Input});
        m_Builder.SetOutputs({m_Output});
    }
};

/// Seeds for the fuzz target and the replay test: the network above and one model per operator family.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> SeedModels()
{
    using tflite::BuiltinOperator;
    using tflite::TensorType;
    // Each entry pairs a label, which tells the seeds apart in test messages, with the bytes of a
    // complete model file.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    seeds.emplace_back("convnet_float", TinyConvNet(false));
    seeds.emplace_back("convnet_uint8", TinyConvNet(true));

    {
        // The constant of shape {2} broadcasts along the last dimension: channel 0 gains 1 and
        // channel 1 gains 2, then RELU6 clamps the sum to 0 to 6.
        SingleOpModel m({1, 4, 4, 2}, {1, 4, 4, 2});
        const int32_t other = m.m_Builder.AddConstTensor("other", {2}, TensorType::FLOAT32, std::vector<float>{1, 2});
        tflite::AddOptionsT options;
        options.fused_activation_function = tflite::ActivationFunctionType::RELU6;
        m.m_Builder.AddOperator(BuiltinOperator::ADD, {m.m_Input, other}, {m.m_Output}, options);
        seeds.emplace_back("add", m.m_Builder.Build());
    }
    {
        // Summing over axis 1 removes the 3. The default options do not keep reduced dimensions,
        // so the output is {2, 4} and not {2, 1, 4}.
        SingleOpModel m({2, 3, 4}, {2, 4});
        const int32_t axis = m.m_Builder.AddInt32Tensor("axis", {1});
        tflite::ReducerOptionsT options;
        m.m_Builder.AddOperator(BuiltinOperator::SUM, {m.m_Input, axis}, {m.m_Output}, options);
        seeds.emplace_back("sum", m.m_Builder.Build());
    }
    {
        SingleOpModel m({2, 3}, {3, 2});
        const int32_t perm = m.m_Builder.AddInt32Tensor("perm", {1, 0});
        m.m_Builder.AddOperator(BuiltinOperator::TRANSPOSE, {m.m_Input, perm}, {m.m_Output});
        seeds.emplace_back("transpose", m.m_Builder.Build());
    }
    {
        // The -1 is inferred from the element count: 12 / 3 = 4. The target shape comes only from
        // the constant tensor, as no options are attached.
        SingleOpModel m({2, 6}, {3, 4});
        const int32_t shape = m.m_Builder.AddInt32Tensor("shape", {3, -1});
        m.m_Builder.AddOperator(BuiltinOperator::RESHAPE, {m.m_Input, shape}, {m.m_Output});
        seeds.emplace_back("reshape", m.m_Builder.Build());
    }
    {
        // Each row holds the padding before and after one dimension. Height becomes 1 + 2 + 1 = 4
        // and width 2 + 2 + 0 = 4, so the uneven width padding distinguishes before from after.
        SingleOpModel m({1, 2, 2, 1}, {1, 4, 4, 1});
        const int32_t pads = m.m_Builder.AddConstTensor("paddings", {4, 2}, TensorType::INT32,
                                                        std::vector<int32_t>{0, 0, 1, 1, 2, 0, 0, 0});
        m.m_Builder.AddOperator(BuiltinOperator::PAD, {m.m_Input, pads}, {m.m_Output});
        seeds.emplace_back("pad", m.m_Builder.Build());
    }
    {
        // A size of -1 takes everything from begin to the end, here 5 - 2 = 3 columns, next to 2
        // rows starting at row 1.
        SingleOpModel m({4, 5}, {2, 3});
        const int32_t begin = m.m_Builder.AddInt32Tensor("begin", {1, 2});
        const int32_t size = m.m_Builder.AddInt32Tensor("size", {2, -1});
        m.m_Builder.AddOperator(BuiltinOperator::SLICE, {m.m_Input, begin, size}, {m.m_Output});
        seeds.emplace_back("slice", m.m_Builder.Build());
    }
    {
        // Two outputs do not fit SingleOpModel, so the graph is wired by hand.
        ModelBuilder b;
        const int32_t input = b.AddTensor("input", {2, 6});
        const int32_t axis = b.AddInt32Tensor("axis", {1});
        const int32_t out0 = b.AddTensor("out0", {2, 3});
        const int32_t out1 = b.AddTensor("out1", {2, 3});
        tflite::SplitOptionsT options;
        options.num_splits = 2;
        // SPLIT takes the axis as its first operand and the data second. Axis 1 has 6 elements,
        // which num_splits divides into two parts of 3.
        b.AddOperator(BuiltinOperator::SPLIT, {axis, input}, {out0, out1}, options);
        b.SetInputs({input});
        b.SetOutputs({out0, out1});
        seeds.emplace_back("split", b.Build());
    }
    {
        ModelBuilder b;
        const int32_t in0 = b.AddTensor("in0", {1, 2, 2, 3});
        const int32_t in1 = b.AddTensor("in1", {1, 2, 2, 5});
        const int32_t output = b.AddTensor("output", {1, 2, 2, 8});
        tflite::ConcatenationOptionsT options;
        // A negative axis counts from the end, so the channels are joined: 3 + 5 = 8. The other
        // dimensions must be equal.
        options.axis = -1;
        b.AddOperator(BuiltinOperator::CONCATENATION, {in0, in1}, {output}, options);
        b.SetInputs({in0, in1});
        b.SetOutputs({output});
        seeds.emplace_back("concatenation", b.Build());
    }
    {
        // The size operand is height then width and has to agree with the declared output shape.
        SingleOpModel m({1, 2, 2, 1}, {1, 4, 4, 1});
        const int32_t size = m.m_Builder.AddInt32Tensor("size", {4, 4});
        tflite::ResizeBilinearOptionsT options;
        // Samples at pixel centres: output column 1 reads from (1 + 0.5) * 2 / 4 - 0.5 = 0.25 in
        // the input.
        options.half_pixel_centers = true;
        m.m_Builder.AddOperator(BuiltinOperator::RESIZE_BILINEAR, {m.m_Input, size}, {m.m_Output}, options);
        seeds.emplace_back("resize", m.m_Builder.Build());
    }
    {
        SingleOpModel m({2, 3}, {2, 3});
        tflite::LeakyReluOptionsT options;
        // The slope for negative inputs: -1 becomes -0.2, while positive values pass unchanged.
        options.alpha = 0.2f;
        m.m_Builder.AddOperator(BuiltinOperator::LEAKY_RELU, {m.m_Input}, {m.m_Output}, options);
        seeds.emplace_back("leaky_relu", m.m_Builder.Build());
    }
    for (const FamilyCase& c : FamilyCases())
    {
        std::vector<std::string> inputNames;
        std::vector<std::string> outputNames;
        // The name lists are arguments of the call and are not read afterwards; only the returned
        // model becomes a seed. The prefix keeps these labels distinct from the ones above.
        seeds.emplace_back(std::string("family_") + c.m_Name, BuildFamilyModel(c, inputNames, outputNames));
    }
    return seeds;
}

} // namespace tflitetest
