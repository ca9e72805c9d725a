//
// Operator handlers of the TensorFlow Lite front end: descriptors, slots, names and refusals.
//
#include "TfLiteModels.hpp"
#include "TfLiteTestHelpers.hpp"

#include <norviTfLiteParser/TfLiteParser.hpp>

#include <flatbuffers/flexbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace tflitetest;
using ::testing::HasSubstr;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::TensorType;

namespace
{

// The content of weight and bias tensors has no influence on most checks here, which look at
// layers, shapes and names. Zero-filled data therefore serves as a constant tensor of the right
// length; the count must equal the product of the tensor's dimensions.
std::vector<float> Zeros(size_t count)
{
    return std::vector<float>(count, 0.0f);
}

/// input [1, h, w, c] -> CONV_2D with [o, kh, kw, c] weights -> output.
struct ConvModel
{
    ModelBuilder b;
    // These are tensor indices as returned when the tensors are added. Tests pass them as operands
    // of an operator, or use them to alter a tensor before the model is built.
    int32_t m_Input;
    int32_t m_Weights;
    int32_t m_Output;

    // Leaves the model without an operator: the test adds one itself, so the same three tensors
    // serve CONV_2D, DEPTHWISE_CONV_2D and deliberately malformed operators. The output shape is
    // stored as given and not derived from the other two, so the caller has to pass one that fits
    // its strides and padding.
    ConvModel(const std::vector<int32_t>& inputShape, const std::vector<int32_t>& weightsShape,
              const std::vector<int32_t>& outputShape)
    {
        m_Input = b.AddTensor("input", inputShape);
        // The element count is the product of the dimensions, so weights of {3, 3, 3, 2} get 54
        // floats. The buffer then has exactly the size that the shape calls for, and a size
        // mismatch cannot hide the condition a test is after.
        size_t count = 1;
        for (int32_t d : weightsShape)
        {
            count *= static_cast<size_t>(d);
        }
        m_Weights = b.AddConstTensor("weights", weightsShape, TensorType::FLOAT32, Zeros(count));
        m_Output = b.AddTensor("output", outputShape);
        // The weights are not listed as a network input because they carry their own data. A test
        // that takes this data away leaves them with no source at all.
        b.SetInputs({m_Input});
        b.SetOutputs({m_Output});
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Convolutions.

TEST(TfLiteConvolution, SamePadding)
{
    using norviTfLiteParser::ComputeSamePadding;
    // Each row gives one spatial axis and the padding expected before and after it. For SAME the
    // rule is: output = ceil(input / stride), reach = dilation * (filter - 1) + 1, total = max(0,
    // (output - 1) * stride + reach - input). The front gets total / 2 rounded down and the back
    // gets the rest.
    struct Case
    {
        uint32_t m_Input, m_Filter, m_Stride, m_Dilation;
        tflite::Padding m_Padding;
        uint32_t m_Front, m_Back;
    };
    // Input 5, filter 3, stride 2 gives output 3 and a total of 2 * 2 + 3 - 5 = 2, split 1 and 1.
    // Input 4 gives output 2 and a total of 1, which goes to the back. With dilation 2 a filter of
    // 3 reaches over 5, so input 7 needs 6 + 5 - 7 = 4. The VALID row would need 1 and 1 under
    // SAME, so it shows that the padding kind is honoured.
    const Case cases[] = {
        {5, 3, 2, 1, tflite::Padding::SAME, 1, 1}, {4, 3, 2, 1, tflite::Padding::SAME, 0, 1},
        {7, 3, 1, 2, tflite::Padding::SAME, 2, 2}, {6, 2, 2, 1, tflite::Padding::SAME, 0, 0},
        {5, 2, 2, 1, tflite::Padding::SAME, 0, 1}, {9, 5, 3, 1, tflite::Padding::VALID, 0, 0},
    };
    for (const Case& c : cases)
    {
        const auto padding = ComputeSamePadding(c.m_Input, c.m_Filter, c.m_Stride, c.m_Dilation, c.m_Padding);
        EXPECT_EQ(padding.first, c.m_Front) << c.m_Input << " " << c.m_Filter << " " << c.m_Stride;
        EXPECT_EQ(padding.second, c.m_Back) << c.m_Input << " " << c.m_Filter << " " << c.m_Stride;
    }
}

// Parses one strided convolution with bias under four fused activations. The descriptor must be
// the same each time, while the activation, if there is one, becomes a separate layer between the
// convolution and the output, named after the convolution with the activation's name appended.
TEST(TfLiteConvolution, Conv2DDescriptorBiasAndFusedActivations)
{
    struct Case
    {
        ActivationFunctionType m_Activation;
        // Null stands for no activation layer. The loop then leaves the row early, so the function
        // and the two parameters of that row are fillers that are not compared.
        const char* m_ActivationLayer;
        norvi::ActivationFunction m_Function;
        float m_A, m_B;
    };
    const Case cases[] = {
        {ActivationFunctionType::NONE, nullptr, norvi::ActivationFunction::Sigmoid, 0, 0},
        {ActivationFunctionType::RELU, "Conv2D:0:0:RELU", norvi::ActivationFunction::ReLu, 0, 0},
        {ActivationFunctionType::RELU6, "Conv2D:0:0:RELU6", norvi::ActivationFunction::BoundedReLu, 6, 0},
        {ActivationFunctionType::TANH, "Conv2D:0:0:TANH", norvi::ActivationFunction::TanH, 1, 1},
    };
    for (const Case& c : cases)
    {
        // On each spatial axis input 5, filter 3 and stride 2 give ceil(5 / 2) = 3 outputs and a
        // total padding of 2 * 2 + 3 - 5 = 2, hence the value 1 expected on all four sides below.
        ConvModel m({1, 5, 5, 2}, {3, 3, 3, 2}, {1, 3, 3, 3});
        // One bias value per output channel: the first dimension of the weights is 3, and so is
        // the last dimension of the output.
        const int32_t bias = m.b.AddConstTensor("bias", {3}, TensorType::FLOAT32, std::vector<float>{1, 2, 3});
        tflite::Conv2DOptionsT options;
        options.padding = tflite::Padding::SAME;
        options.stride_w = 2;
        options.stride_h = 2;
        options.fused_activation_function = c.m_Activation;
        m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights, bias}, {m.m_Output}, options);
        ParsedNetwork parsed = ParseModel(m.b.Build());

        const auto& desc = parsed.Desc<norvi::Convolution2dDescriptor>("Conv2D:0:0");
        EXPECT_EQ(desc.m_StrideX, 2u);
        EXPECT_EQ(desc.m_PadLeft, 1u);
        EXPECT_EQ(desc.m_PadRight, 1u);
        EXPECT_EQ(desc.m_PadTop, 1u);
        EXPECT_EQ(desc.m_PadBottom, 1u);
        EXPECT_TRUE(desc.m_BiasEnabled);
        EXPECT_EQ(desc.m_DataLayout, norvi::DataLayout::NHWC);
        // Weights and bias are held by the convolution layer itself. That is why no Constant layer
        // may exist in the network, in contrast to the fully connected layer, whose weights and
        // bias arrive through input slots.
        EXPECT_EQ(parsed.Find("Conv2D:0:0")->m_Constants.size(), 2u);
        EXPECT_EQ(parsed.InputOf("Conv2D:0:0"), "input");
        EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), 0u);
        if (c.m_ActivationLayer == nullptr)
        {
            EXPECT_EQ(parsed.Count(norvi::LayerType::Activation), 0u);
            // Without an activation the output must hang directly on the convolution; an extra
            // layer that passes data through would fail here.
            EXPECT_EQ(parsed.InputOf("output"), "Conv2D:0:0");
            continue;
        }
        const auto& activation = parsed.Desc<norvi::ActivationDescriptor>(c.m_ActivationLayer);
        EXPECT_EQ(activation.m_ActivationFunction, c.m_Function);
        EXPECT_EQ(activation.m_A, c.m_A);
        EXPECT_EQ(activation.m_B, c.m_B);
        EXPECT_EQ(parsed.InputOf(c.m_ActivationLayer), "Conv2D:0:0");
        EXPECT_EQ(parsed.InputOf("output"), c.m_ActivationLayer);
        // The activation layer needs a tensor info of its own, with the shape of the convolution's
        // output, because it is now the layer that feeds the network output.
        EXPECT_EQ(parsed.OutputInfo(c.m_ActivationLayer).GetShape(), norvi::TensorShape({1, 3, 3, 3}));
    }
}

// Each row adds one faulty operator to an otherwise usable model and names a part of the expected
// message. The message texts are compared literally, including doubled spaces and spelling, so
// rewording a message in the parser means changing the row here too.
TEST(TfLiteConvolution, RefusalsOfConv2DAndDepthwise)
{
    struct Case
    {
        const char* m_Name;
        // Receives the model after its tensors exist and before it is built, so a row may alter a
        // tensor as well as add the operator.
        std::function<void(ConvModel&)> m_Build;
        std::string m_Message;
    };
    const std::vector<Case> cases = {
        {"RELU_N1_TO_1",
         [](ConvModel& m) {
             tflite::Conv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             o.fused_activation_function = ActivationFunctionType::RELU_N1_TO_1;
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "TfLite parser doesn't suppport fused activation: 2/RELU_N1_TO_1 in ParseConv2D subgraph:0 operator:0 at  "
         "[src/norviTfLiteParser/TfLiteParser:"},
        {"activation code 7",
         [](ConvModel& m) {
             tflite::Conv2DOptionsT o;
             // The value lies outside the enumeration, so there is no name to print: the message
             // shows the number, a slash and then nothing. The strides are still at their default
             // of 0 and the padding at its default of SAME, so the expected text also fixes that
             // the activation is refused before the strides are.
             o.fused_activation_function = static_cast<ActivationFunctionType>(7);
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "fused activation: 7/ in ParseConv2D"},
        {"four inputs",
         [](ConvModel& m) {
             tflite::Conv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights, m.m_Weights, m.m_Weights},
                             {m.m_Output}, o);
         },
         "inputs.size() = 4 is not valid, not in {2, 3}.  at function ParseConv2D"},
        {"negative stride",
         [](ConvModel& m) {
             tflite::Conv2DOptionsT o;
             // The height stride stays 0, which is refused as well under SAME padding. The message
             // expected here is the one about the sign, so the sign has to be checked before the
             // zero.
             o.stride_w = -1;
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "'options->stride_w' must be non-negative, received: -1"},
        {"zero stride with SAME padding",
         [](ConvModel& m) {
             tflite::Conv2DOptionsT o;
             o.padding = tflite::Padding::SAME;
             // Only the width stride is set and the height stride keeps its default of 0. SAME
             // padding divides the input size by the stride, so a zero has to be caught before
             // that calculation.
             o.stride_w = 1;
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "Stride 0 with SAME padding; strides must be at least 1"},
        {"weights not constant",
         [](ConvModel& m) {
             // Buffer 0 is by TensorFlow Lite convention the empty buffer, which marks a tensor
             // without constant data. The convolution keeps its weights as constants, so it cannot
             // take them from such a tensor.
             m.b.Tensor(m.m_Weights).buffer = 0;
             tflite::Conv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "Buffer #0 has 0 bytes."},
        {"data of three dimensions",
         [](ConvModel& m) {
             // Changes the tensor that the constructor made with four dimensions. The weights stay
             // valid, so the rank of the data is the one thing left to refuse.
             m.b.Tensor(m.m_Input).shape = {5, 5, 2};
             tflite::Conv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             m.b.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "The Conv2D input must have 4 dimensions, it has 3"},
        {"negative depth multiplier",
         [](ConvModel& m) {
             tflite::DepthwiseConv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             // The schema stores this as a signed integer. Converted without a check, -1 would
             // become 4294967295 as a 32-bit unsigned value, which is why the sign has to be
             // tested first.
             o.depth_multiplier = -1;
             m.b.AddOperator(BuiltinOperator::DEPTHWISE_CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "'options->depth_multiplier' must be non-negative, received: -1"},
        {"depthwise negative dilation",
         [](ConvModel& m) {
             tflite::DepthwiseConv2DOptionsT o;
             o.stride_w = o.stride_h = 1;
             o.dilation_h_factor = -3;
             m.b.AddOperator(BuiltinOperator::DEPTHWISE_CONV_2D, {m.m_Input, m.m_Weights}, {m.m_Output}, o);
         },
         "'options->dilation_h_factor' must be non-negative, received: -3"},
    };
    for (const Case& c : cases)
    {
        // A fresh model for each row keeps the altered tensors and the added operator of one row
        // out of the next.
        ConvModel m({1, 5, 5, 2}, {3, 3, 3, 2}, {1, 3, 3, 3});
        c.m_Build(m);
        EXPECT_THAT(ParseError(m.b.Build()), HasSubstr(c.m_Message)) << c.m_Name;
    }
}

// A bias can be missing in two ways: its operand is given as -1, or the operand list ends after
// the weights. Both must give a layer with the bias disabled and a single constant.
TEST(TfLiteConvolution, DepthwiseKeepsWeightsAndBiasFollowsTheOperands)
{
    // Here -1 means that the operand is written out as -1, while -2 is just a marker of this loop
    // for leaving the operand off; -2 does not get into the model.
    for (int32_t biasIndex : {-1, -2})
    {
        ConvModel m({1, 4, 4, 2}, {1, 3, 3, 4}, {1, 4, 4, 4});
        tflite::DepthwiseConv2DOptionsT o;
        o.padding = tflite::Padding::SAME;
        o.stride_w = o.stride_h = 1;
        o.depth_multiplier = 2;
        // Only the width is dilated, so the two axes need different padding and a mix-up between
        // them would show. Width: a reach of 5 over input 4 needs 3 + 5 - 4 = 4, so 2 on each
        // side. Height: a reach of 3 needs 3 + 3 - 4 = 2, so 1 on each side.
        o.dilation_w_factor = 2;
        std::vector<int32_t> inputs = {m.m_Input, m.m_Weights};
        if (biasIndex == -1)
        {
            inputs.push_back(-1); // an absent optional bias
        }
        m.b.AddOperator(BuiltinOperator::DEPTHWISE_CONV_2D, inputs, {m.m_Output}, o);
        ParsedNetwork parsed = ParseModel(m.b.Build());
        const auto& desc = parsed.Desc<norvi::DepthwiseConvolution2dDescriptor>("DepthwiseConv2D:0:0");
        EXPECT_FALSE(desc.m_BiasEnabled);
        EXPECT_EQ(desc.m_DilationX, 2u);
        EXPECT_EQ(desc.m_PadLeft, 2u); // dilated filter 5 over 4 with stride 1
        EXPECT_EQ(desc.m_PadRight, 2u);
        EXPECT_EQ(desc.m_PadTop, 1u);
        // An ASSERT and not an EXPECT, because the next line reads element 0 and must not run on
        // an empty list.
        ASSERT_EQ(parsed.Find("DepthwiseConv2D:0:0")->m_Constants.size(), 1u);
        // The weights keep the layout of the model, [1, h, w, channels * multiplier], where 4 is 2
        // input channels times a multiplier of 2. A parser that permuted or reshaped them would
        // fail here.
        EXPECT_EQ(parsed.Find("DepthwiseConv2D:0:0")->m_Constants[0].GetShape(), norvi::TensorShape({1, 3, 3, 4}));
    }
}

// Runs the same model with the output shape stored as 32-bit and as 64-bit integers. Both must end
// up as the same unsigned values in the descriptor.
TEST(TfLiteConvolution, TransposeConvPadsFromTheOutputShape)
{
    // Output 7 from input 3 with stride 3 and filter 3: the forward convolution of 7 needs 2 padding
    // (1 and 1); the data's size would wrongly give none.
    for (TensorType shapeType : {TensorType::INT32, TensorType::INT64})
    {
        ModelBuilder b;
        const int32_t outputShape =
            shapeType == TensorType::INT32
                ? b.AddConstTensor("shape", {4}, shapeType, std::vector<int32_t>{1, 7, 7, 1})
                : b.AddConstTensor("shape", {4}, shapeType, std::vector<int64_t>{1, 7, 7, 1});
        const int32_t weights = b.AddConstTensor("w", {1, 3, 3, 1}, TensorType::FLOAT32, Zeros(9));
        const int32_t input = b.AddTensor("input", {1, 3, 3, 1});
        const int32_t bias = b.AddConstTensor("bias", {1}, TensorType::FLOAT32, std::vector<float>{0.5f});
        const int32_t output = b.AddTensor("output", {1, 7, 7, 1});
        // With the output size 7 the forward convolution has ceil(7 / 3) = 3 positions and needs 2
        // * 3 + 3 - 7 = 2 padding. With the data size 3 it would have one position and need 3 - 3
        // = 0, so the expected 1 on each side tells the two apart.
        tflite::TransposeConvOptionsT o;
        o.padding = tflite::Padding::SAME;
        o.stride_w = o.stride_h = 3;
        // The operand order differs from that of CONV_2D: the output shape comes first, then the
        // weights, and the data is third. The optional bias is fourth.
        b.AddOperator(BuiltinOperator::TRANSPOSE_CONV, {outputShape, weights, input, bias}, {output}, o);
        b.SetInputs({input});
        b.SetOutputs({output});
        ParsedNetwork parsed = ParseModel(b.Build());
        const auto& desc = parsed.Desc<norvi::TransposeConvolution2dDescriptor>("TransposeConv:0:0");
        EXPECT_EQ(desc.m_PadTop, 1u);
        EXPECT_EQ(desc.m_PadBottom, 1u);
        EXPECT_EQ(desc.m_PadLeft, 1u);
        EXPECT_EQ(desc.m_PadRight, 1u);
        EXPECT_TRUE(desc.m_BiasEnabled);
        EXPECT_TRUE(desc.m_OutputShapeEnabled);
        EXPECT_EQ(desc.m_OutputShape, (std::vector<unsigned int>{1, 7, 7, 1}));
        // Although the data is operand 2 of the operator, it has to arrive at input slot 0 of the
        // layer. The output shape goes into the descriptor, not into a slot.
        EXPECT_EQ(parsed.InputOf("TransposeConv:0:0"), "input");
    }
}

// Covers output shape tensors of the wrong type and operand lists that are too short or too long.
// The message gives the type under the name of the norvi data type, so a UINT8 tensor is reported
// as QAsymmU8.
TEST(TfLiteConvolution, TransposeConvRefusals)
{
    struct Case
    {
        const char* m_Name;
        TensorType m_ShapeType;
        size_t m_NumInputs;
        std::string m_Message;
    };
    const Case cases[] = {
        {"float output shape", TensorType::FLOAT32, 3, "must be of type INT32 or INT64, it is Float32"},
        {"uint8 output shape", TensorType::UINT8, 3, "must be of type INT32 or INT64, it is QAsymmU8"},
        {"two inputs", TensorType::INT32, 2, "inputs.size() = 2 is not valid, not in {3}."},
        {"five inputs", TensorType::INT32, 5, "inputs.size() = 5 is not valid, not in {3}."},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        // 32 bytes are enough for four elements of each type in the table, at most 16 bytes being
        // needed. The buffer size can therefore not be the reason for a refusal.
        const int32_t outputShape = b.AddTensor("shape", {4}, c.m_ShapeType, nullptr, b.AddBuffer(std::vector<uint8_t>(32)));
        const int32_t weights = b.AddConstTensor("w", {1, 3, 3, 1}, TensorType::FLOAT32, Zeros(9));
        const int32_t input = b.AddTensor("input", {1, 3, 3, 1});
        const int32_t output = b.AddTensor("output", {1, 7, 7, 1});
        // A list of the longest length in the table, cut down per row. The first three entries are
        // in the valid order; the repeated weights merely fill the places after them.
        std::vector<int32_t> inputs = {outputShape, weights, input, weights, weights};
        inputs.resize(c.m_NumInputs);
        tflite::TransposeConvOptionsT o;
        o.stride_w = o.stride_h = 1;
        b.AddOperator(BuiltinOperator::TRANSPOSE_CONV, inputs, {output}, o);
        b.SetInputs({input});
        b.SetOutputs({output});
        EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message)) << c.m_Name;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Pooling, fully connected, softmax, normalization.

TEST(TfLitePooling, MaxAndAverageDifferInKindAndName)
{
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::PoolingAlgorithm m_Algorithm;
    };
    for (const Case& c : {Case{BuiltinOperator::MAX_POOL_2D, "MaxPool2D:0:0", norvi::PoolingAlgorithm::Max},
                          Case{BuiltinOperator::AVERAGE_POOL_2D, "AveragePool2D:0:0", norvi::PoolingAlgorithm::Average}})
    {
        SingleOpModel m({1, 5, 5, 1}, {1, 3, 3, 1});
        tflite::Pool2DOptionsT o;
        o.padding = tflite::Padding::SAME;
        // Input 5, filter 2 and stride 2 give 3 outputs and need 2 * 2 + 2 - 5 = 1 padding. The
        // odd cell goes to the bottom, so the top is 0 and the bottom 1.
        o.stride_w = o.stride_h = 2;
        o.filter_width = o.filter_height = 2;
        o.fused_activation_function = ActivationFunctionType::RELU;
        m.m_Builder.AddOperator(c.m_Code, {m.m_Input}, {m.m_Output}, o);
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        const auto& desc = parsed.Desc<norvi::Pooling2dDescriptor>(c.m_Name);
        EXPECT_EQ(desc.m_PoolType, c.m_Algorithm);
        EXPECT_EQ(desc.m_PoolWidth, 2u);
        EXPECT_EQ(desc.m_PadTop, 0u);
        EXPECT_EQ(desc.m_PadBottom, 1u);
        EXPECT_EQ(desc.m_PaddingMethod, norvi::PaddingMethod::Exclude);
        EXPECT_EQ(desc.m_DataLayout, norvi::DataLayout::NHWC);
        EXPECT_EQ(parsed.InputOf("output"), std::string(c.m_Name) + ":RELU");
    }
}

// Max pooling passes input values through unscaled, so its output must use the scale and offset of
// the input. The offsets are equal here and just the scales differ, which shows that an equal
// offset is not enough. The message is compared as a whole.
TEST(TfLitePooling, QuantizationOfInputAndOutputMustMatch)
{
    const Quantization a{{0.5f}, {10}, 0};
    const Quantization other{{0.25f}, {10}, 0};
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {1, 4, 4, 1}, TensorType::UINT8, &a);
    const int32_t out = b.AddTensor("output", {1, 2, 2, 1}, TensorType::UINT8, &other);
    tflite::Pool2DOptionsT o;
    o.padding = tflite::Padding::VALID;
    o.stride_w = o.stride_h = o.filter_width = o.filter_height = 2;
    b.AddOperator(BuiltinOperator::MAX_POOL_2D, {in}, {out}, o);
    b.SetInputs({in});
    b.SetOutputs({out});
    EXPECT_EQ(InvalidArgumentError(b.Build()),
              "MaxPool2D:0:0: Input 0 and Output 0 must have the same quantization space, Input 0 has offset 10 and "
              "scale 0.500000, Output 0 has offset 10 and scale 0.250000");
}

// The data has 2 * 3 * 4 = 24 elements and the weights expect a width of 12, so a reshape to {24 /
// 12, 12} = {2, 12} has to be put in front of the layer. The checks follow the chain from the
// input through the reshape and the layer to the fused activation.
TEST(TfLiteFullyConnected, DataOfMoreThanTwoDimensionsIsReshaped)
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {2, 3, 4});
    const int32_t w = b.AddConstTensor("w", {10, 12}, TensorType::FLOAT32, Zeros(120));
    const int32_t bias = b.AddConstTensor("bias", {10}, TensorType::FLOAT32, Zeros(10));
    const int32_t out = b.AddTensor("output", {2, 10});
    tflite::FullyConnectedOptionsT o;
    o.fused_activation_function = ActivationFunctionType::RELU6;
    b.AddOperator(BuiltinOperator::FULLY_CONNECTED, {in, w, bias}, {out}, o);
    b.SetInputs({in});
    b.SetOutputs({out});
    ParsedNetwork parsed = ParseModel(b.Build());

    const auto& desc = parsed.Desc<norvi::FullyConnectedDescriptor>("FullyConnected:0:0");
    EXPECT_TRUE(desc.m_BiasEnabled);
    // TensorFlow Lite stores the weights as [units, width], here {10, 12}, so the descriptor has
    // to ask for the transposed matrix.
    EXPECT_TRUE(desc.m_TransposeWeightMatrix);
    EXPECT_TRUE(desc.m_ConstantWeights);
    EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("Reshape_for:FullyConnected:0:0").m_TargetShape,
              norvi::TensorShape({2, 12}));
    EXPECT_EQ(parsed.InputOf("Reshape_for:FullyConnected:0:0"), "input");
    EXPECT_EQ(parsed.InputOf("FullyConnected:0:0", 0), "Reshape_for:FullyConnected:0:0");
    // Weights and bias come in as Constant layers on slots 1 and 2, unlike the convolution's
    // constants, which the layer holds itself. The layer names are made from the tensor names.
    EXPECT_EQ(parsed.InputOf("FullyConnected:0:0", 1), "Constant:w");
    EXPECT_EQ(parsed.InputOf("FullyConnected:0:0", 2), "Constant:bias");
    EXPECT_EQ(parsed.InputOf("output"), "FullyConnected:0:0:RELU6");
}

// The accepted rows cover the forms without a bias and the source of the weights; the others are
// refused. The data of the accepted rows has two dimensions and already the width of the weights.
TEST(TfLiteFullyConnected, BiasWeightsAndRefusals)
{
    struct Case
    {
        const char* m_Name;
        std::vector<int32_t> m_DataShape;
        std::vector<int32_t> m_WeightsShape;
        int m_NumInputs; // 4 means data, weights, bias given as -1
        bool m_ConstWeights;
        std::string m_Message; // empty: accepted
        bool m_Bias;
    };
    // The indivisible row has 10 elements for a width of 3, so no whole batch size exists. The
    // zero width must be refused with the same message, before the element count is divided by it.
    const Case cases[] = {
        {"two inputs", {2, 5}, {4, 5}, 2, true, "", false},
        {"absent bias", {2, 5}, {4, 5}, 4, true, "", false},
        {"weights from the network", {2, 5}, {4, 5}, 2, false, "", false},
        {"one input", {2, 5}, {4, 5}, 1, true, "FullyConnected needs its data and weights inputs, it has 1 input(s)", false},
        {"weights of three dimensions", {2, 5}, {4, 5, 1}, 2, true,
         "Dimension 3 for Fully Connected weights is not supported by Norvi. Node  at function ParseFullyConnected", false},
        {"indivisible data", {1, 2, 5}, {4, 3}, 2, true, "Failed to deduce input tensor shape from filter size 3 ", false},
        {"zero width", {1, 2, 5}, {4, 0}, 2, true, "Failed to deduce input tensor shape from filter size 0 ", false},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", c.m_DataShape);
        size_t count = 1;
        for (int32_t d : c.m_WeightsShape)
        {
            count *= static_cast<size_t>(d);
        }
        const int32_t w = c.m_ConstWeights ? b.AddConstTensor("w", c.m_WeightsShape, TensorType::FLOAT32, Zeros(count))
                                           : b.AddTensor("w", c.m_WeightsShape);
        const int32_t out = b.AddTensor("output", {c.m_DataShape[0], c.m_WeightsShape[0]});
        std::vector<int32_t> inputs = {in, w};
        // Cuts the list to one operand for the row with a single input. The value 4 is limited to
        // 2 here and the -1 is appended below, so that row ends up with three operands, the last
        // one absent.
        inputs.resize(static_cast<size_t>(std::min(c.m_NumInputs, 2)));
        if (c.m_NumInputs == 4)
        {
            inputs.push_back(-1);
        }
        b.AddOperator(BuiltinOperator::FULLY_CONNECTED, inputs, {out}, tflite::FullyConnectedOptionsT());
        // Weights without data have to be fed from outside, so they become a second network input;
        // otherwise nothing would produce them.
        b.SetInputs(c.m_ConstWeights ? std::vector<int32_t>{in} : std::vector<int32_t>{in, w});
        b.SetOutputs({out});
        if (!c.m_Message.empty())
        {
            EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message)) << c.m_Name;
            continue;
        }
        ParsedNetwork parsed = ParseModel(b.Build());
        const auto& desc = parsed.Desc<norvi::FullyConnectedDescriptor>("FullyConnected:0:0");
        EXPECT_EQ(desc.m_BiasEnabled, c.m_Bias) << c.m_Name;
        EXPECT_EQ(desc.m_ConstantWeights, c.m_ConstWeights) << c.m_Name;
        // The layer takes the weights through slot 1 in either case; what changes is whether a
        // Constant layer or the network input stands behind it.
        EXPECT_EQ(parsed.InputOf("FullyConnected:0:0", 1), c.m_ConstWeights ? "Constant:w" : "w") << c.m_Name;
    }
}

// Checks how the options of three normalizing operators reach their descriptors. Each block builds
// its own model, since the operators need different shapes and options.
TEST(TfLiteNormalization, SoftmaxL2AndLocalResponse)
{
    {
        SingleOpModel m({1, 5}, {1, 5});
        tflite::SoftmaxOptionsT o;
        o.beta = 0.5f;
        m.m_Builder.AddOperator(BuiltinOperator::SOFTMAX, {m.m_Input}, {m.m_Output}, o);
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        EXPECT_EQ(parsed.Desc<norvi::SoftmaxDescriptor>("Softmax:0:0").m_Beta, 0.5f);
        // The softmax options carry no axis, so the descriptor must name the last dimension,
        // written as -1.
        EXPECT_EQ(parsed.Desc<norvi::SoftmaxDescriptor>("Softmax:0:0").m_Axis, -1);
    }
    {
        SingleOpModel m({1, 2, 2, 3}, {1, 2, 2, 3});
        tflite::L2NormOptionsT o;
        o.fused_activation_function = ActivationFunctionType::RELU;
        m.m_Builder.AddOperator(BuiltinOperator::L2_NORMALIZATION, {m.m_Input}, {m.m_Output}, o);
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        EXPECT_EQ(parsed.Desc<norvi::L2NormalizationDescriptor>("L2Normalization:0:0").m_DataLayout,
                  norvi::DataLayout::NHWC);
        // The operator asks for a fused RELU, yet no activation layer may appear: for this
        // operator the option has no effect on the network.
        EXPECT_EQ(parsed.Count(norvi::LayerType::Activation), 0u);
    }
    struct LrnCase
    {
        int32_t m_Radius;
        // The window covers the radius on both sides and the centre, so the size is 2 * radius +
        // 1: radius 2 gives 5 and radius 0 gives 1. A valid size is at least 1, which leaves 0
        // free as the mark for a refusal.
        uint32_t m_NormSize; // 0: refused
    };
    // A negative radius has no window, and for 2147483647 the value 2 * radius + 1 no longer fits
    // a signed 32-bit integer. Both have to be refused with the radius in the message.
    for (const LrnCase& c : {LrnCase{2, 5}, LrnCase{0, 1}, LrnCase{-1, 0}, LrnCase{2147483647, 0}})
    {
        SingleOpModel m({1, 2, 2, 3}, {1, 2, 2, 3});
        tflite::LocalResponseNormalizationOptionsT o;
        o.radius = c.m_Radius;
        o.bias = 1.0f;
        o.alpha = 0.5f;
        o.beta = 0.75f;
        m.m_Builder.AddOperator(BuiltinOperator::LOCAL_RESPONSE_NORMALIZATION, {m.m_Input}, {m.m_Output}, o);
        if (c.m_NormSize == 0)
        {
            EXPECT_THAT(ParseError(m.m_Builder.Build()), HasSubstr("LRN radius " + std::to_string(c.m_Radius)));
            continue;
        }
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        const auto& desc = parsed.Desc<norvi::NormalizationDescriptor>("LRN:0:0");
        EXPECT_EQ(desc.m_NormSize, c.m_NormSize);
        EXPECT_EQ(desc.m_K, 1.0f);
        EXPECT_EQ(desc.m_Alpha, 0.5f);
        EXPECT_EQ(desc.m_Beta, 0.75f);
        EXPECT_EQ(desc.m_ChannelType, norvi::NormalizationAlgorithmChannel::Across);
        EXPECT_EQ(desc.m_MethodType, norvi::NormalizationAlgorithmMethod::LocalBrightness);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Activations, PRELU, quantize, dequantize, cast, resize.

TEST(TfLiteActivation, EveryActivationOperator)
{
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::ActivationFunction m_Function;
        float m_A, m_B;
    };
    const Case cases[] = {
        {BuiltinOperator::LOGISTIC, "Activation:SIGMOID:0:0", norvi::ActivationFunction::Sigmoid, 0, 0},
        {BuiltinOperator::TANH, "Activation:TANH:0:0", norvi::ActivationFunction::TanH, 1, 1},
        {BuiltinOperator::RELU, "Activation:RELU:0:0", norvi::ActivationFunction::ReLu, 0, 0},
        {BuiltinOperator::RELU6, "Activation:RELU6:0:0", norvi::ActivationFunction::BoundedReLu, 6, 0},
        {BuiltinOperator::LEAKY_RELU, "Activation:LEAKYRELU:0:0", norvi::ActivationFunction::LeakyReLu, 0.2f, 0},
        {BuiltinOperator::ELU, "Activation:ELU:0:0", norvi::ActivationFunction::Elu, 1, 0},
        {BuiltinOperator::HARD_SWISH, "Activation:HARDSWISH:0:0", norvi::ActivationFunction::HardSwish, 0, 0},
    };
    for (const Case& c : cases)
    {
        SingleOpModel m({2, 3}, {2, 3});
        tflite::OperatorT& op = m.m_Builder.AddOperator(c.m_Code, {m.m_Input}, {m.m_Output});
        // Of these operators only the leaky one gets options. The expected parameters of the
        // others, such as 6 for RELU6 or 1 for ELU, must therefore come from the parser. The value
        // 0.2f is stored and read back as the same float, so an exact comparison holds.
        if (c.m_Code == BuiltinOperator::LEAKY_RELU)
        {
            tflite::LeakyReluOptionsT o;
            o.alpha = 0.2f;
            op.builtin_options.Set(o);
        }
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        const auto& desc = parsed.Desc<norvi::ActivationDescriptor>(c.m_Name);
        EXPECT_EQ(desc.m_ActivationFunction, c.m_Function) << c.m_Name;
        EXPECT_EQ(desc.m_A, c.m_A) << c.m_Name;
        EXPECT_EQ(desc.m_B, c.m_B) << c.m_Name;
    }

    // The activation parser takes exactly one operand, so giving the same tensor twice is refused
    // for its count.
    SingleOpModel m({2, 3}, {2, 3});
    m.m_Builder.AddOperator(BuiltinOperator::RELU, {m.m_Input, m.m_Input}, {m.m_Output});
    EXPECT_THAT(ParseError(m.m_Builder.Build()), HasSubstr("inputs.size() = 2 is not valid, not in {1}.  at function "
                                                           "ParseActivation"));
}

// The alpha operand may be stored in the model or computed at run time. It takes slot 1 of the
// layer in both cases, and a Constant layer is added just for the stored one.
TEST(TfLiteActivation, PreluWithConstantAndComputedAlpha)
{
    for (bool constantAlpha : {true, false})
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {1, 2, 3});
        const int32_t alpha = constantAlpha ? b.AddConstTensor("alpha0", {3}, TensorType::FLOAT32, Zeros(3))
                                            : b.AddTensor("alpha0", {3});
        const int32_t out = b.AddTensor("output", {1, 2, 3});
        b.AddOperator(BuiltinOperator::PRELU, {in, alpha}, {out});
        b.SetInputs(constantAlpha ? std::vector<int32_t>{in} : std::vector<int32_t>{in, alpha});
        b.SetOutputs({out});
        ParsedNetwork parsed = ParseModel(b.Build());
        EXPECT_EQ(parsed.InputOf("Prelu:0:0", 0), "input");
        EXPECT_EQ(parsed.InputOf("Prelu:0:0", 1), constantAlpha ? "Constant:alpha0" : "alpha0");
        EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), constantAlpha ? 1u : 0u);
    }
}

// These operators have no parameters to check: the conversion is expressed by the data type and
// quantization of the output. The test therefore looks at the layer's type and its output info.
TEST(TfLiteActivation, QuantizeDequantizeAndCastSetOnlyTheOutput)
{
    const Quantization q{{0.1f}, {3}, 0};
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::LayerType m_Type;
        TensorType m_In, m_Out;
    };
    const Case cases[] = {
        {BuiltinOperator::QUANTIZE, "Quantize:0:0", norvi::LayerType::Quantize, TensorType::FLOAT32, TensorType::UINT8},
        {BuiltinOperator::DEQUANTIZE, "Dequantize:0:0", norvi::LayerType::Dequantize, TensorType::UINT8,
         TensorType::FLOAT32},
        {BuiltinOperator::CAST, "Cast:0:0", norvi::LayerType::Cast, TensorType::INT32, TensorType::FLOAT32},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        // Quantization is attached to the UINT8 side alone, which is the output for QUANTIZE and
        // the input for DEQUANTIZE. The info checked below must follow the output tensor, so
        // DEQUANTIZE has to report an unquantized result.
        const int32_t in = b.AddTensor("input", {4}, c.m_In, c.m_In == TensorType::UINT8 ? &q : nullptr);
        const int32_t out = b.AddTensor("output", {4}, c.m_Out, c.m_Out == TensorType::UINT8 ? &q : nullptr);
        b.AddOperator(c.m_Code, {in}, {out});
        b.SetInputs({in});
        b.SetOutputs({out});
        ParsedNetwork parsed = ParseModel(b.Build());
        // Stops the test if the layer is missing, since the next line dereferences the pointer.
        // The list of layer names in the failure text shows what was created instead.
        ASSERT_NE(parsed.Find(c.m_Name), nullptr) << parsed.Names();
        EXPECT_EQ(parsed.Find(c.m_Name)->m_Type, c.m_Type);
        const norvi::TensorInfo& info = parsed.OutputInfo(c.m_Name);
        EXPECT_EQ(info.IsQuantized(), c.m_Out == TensorType::UINT8);
        if (info.IsQuantized())
        {
            EXPECT_EQ(info.GetQuantizationOffset(), 3);
        }
    }
}

// The two resize operators store the same flags in different option types. Each flag is set once
// without the other, so reading one in place of the other would fail.
TEST(TfLiteResize, BothMethodsReadAlignCornersAndHalfPixelCenters)
{
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::ResizeMethod m_Method;
        bool m_AlignCorners, m_HalfPixel;
    };
    const Case cases[] = {
        {BuiltinOperator::RESIZE_BILINEAR, "Resize:BILINEAR:0:0", norvi::ResizeMethod::Bilinear, true, false},
        {BuiltinOperator::RESIZE_BILINEAR, "Resize:BILINEAR:0:0", norvi::ResizeMethod::Bilinear, false, true},
        {BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, "Resize:NEARESTNEIGHBOR:0:0", norvi::ResizeMethod::NearestNeighbor,
         true, false},
        {BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, "Resize:NEARESTNEIGHBOR:0:0", norvi::ResizeMethod::NearestNeighbor,
         false, true},
    };
    for (const Case& c : cases)
    {
        SingleOpModel m({1, 10, 10, 1}, {1, 20, 30, 1});
        // The order is height, then width. The two values differ so that a swap would be noticed
        // in the descriptor.
        const int32_t size = m.m_Builder.AddInt32Tensor("size", {20, 30});
        tflite::OperatorT& op = m.m_Builder.AddOperator(c.m_Code, {m.m_Input, size}, {m.m_Output});
        if (c.m_Code == BuiltinOperator::RESIZE_BILINEAR)
        {
            tflite::ResizeBilinearOptionsT o;
            o.align_corners = c.m_AlignCorners;
            o.half_pixel_centers = c.m_HalfPixel;
            op.builtin_options.Set(o);
        }
        else
        {
            tflite::ResizeNearestNeighborOptionsT o;
            o.align_corners = c.m_AlignCorners;
            o.half_pixel_centers = c.m_HalfPixel;
            op.builtin_options.Set(o);
        }
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        const auto& desc = parsed.Desc<norvi::ResizeDescriptor>(c.m_Name);
        EXPECT_EQ(desc.m_Method, c.m_Method);
        EXPECT_EQ(desc.m_TargetHeight, 20u);
        EXPECT_EQ(desc.m_TargetWidth, 30u);
        EXPECT_EQ(desc.m_AlignCorners, c.m_AlignCorners) << c.m_Name;
        EXPECT_EQ(desc.m_HalfPixelCenters, c.m_HalfPixel) << c.m_Name;
        EXPECT_EQ(desc.m_DataLayout, norvi::DataLayout::NHWC);
        // The size is read while parsing and goes into the descriptor, so its tensor must not turn
        // into a layer.
        EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), 0u);
    }

    // A size that is not two constant positive INT32 values cannot be read.
    for (const std::vector<int32_t>& size : {std::vector<int32_t>{20}, std::vector<int32_t>{20, 0}})
    {
        SingleOpModel m({1, 10, 10, 1}, {1, 20, 30, 1});
        const int32_t sizeTensor = m.m_Builder.AddInt32Tensor("size", size);
        m.m_Builder.AddOperator(BuiltinOperator::RESIZE_BILINEAR, {m.m_Input, sizeTensor}, {m.m_Output});
        EXPECT_THAT(ParseError(m.m_Builder.Build()), HasSubstr("Resize size input must hold a positive height and "
                                                               "width"));
    }
    SingleOpModel m({1, 10, 10, 1}, {1, 20, 30, 1});
    // This tensor has a valid shape and type but no data. Two INT32 values need 8 bytes, and the
    // empty buffer 0 offers none.
    const int32_t sizeTensor = m.m_Builder.AddTensor("size", {2}, TensorType::INT32);
    m.m_Builder.AddOperator(BuiltinOperator::RESIZE_BILINEAR, {m.m_Input, sizeTensor}, {m.m_Output});
    EXPECT_THAT(ParseError(m.m_Builder.Build()), HasSubstr("Buffer #0 has 0 bytes. For tensor: [2] expecting: 8 bytes "
                                                           "and 2 elements.  at function ParseResize"));
}

// ---------------------------------------------------------------------------------------------------------------
// Detection post-process.

namespace
{
// Encodes the options as a FlexBuffers map, the format of the custom options of this operator. The
// caller writes keys and values in any order, because EndMap sorts them. Finish has to come before
// GetBuffer, which asserts that the buffer is complete.
std::vector<uint8_t> DetectionOptions(const std::function<void(flexbuffers::Builder&)>& keys)
{
    flexbuffers::Builder fbb;
    const size_t map = fbb.StartMap();
    keys(fbb);
    fbb.EndMap(map);
    fbb.Finish();
    return fbb.GetBuffer();
}

/// The detection operator with its four outputs listed in the subgraph's outputs in the given order.
std::vector<uint8_t> DetectionModel(const std::vector<uint8_t>& customOptions, const std::vector<int>& outputOrder,
                                    size_t numInputs = 3)
{
    // The four result tensors are declared with the shape {1}, so their real shapes have to be
    // worked out from the options. The operator always lists its outputs in the same order;
    // outputOrder changes just the order in which the subgraph lists them.
    ModelBuilder b;
    const int32_t boxes = b.AddTensor("boxes", {1, 6, 4});
    const int32_t scores = b.AddTensor("scores", {1, 6, 3});
    const int32_t anchors = b.AddConstTensor("anchors", {6, 4}, TensorType::FLOAT32, Zeros(24));
    std::vector<int32_t> outputs = {b.AddTensor("detection_boxes", {1}), b.AddTensor("detection_classes", {1}),
                                    b.AddTensor("detection_scores", {1}), b.AddTensor("num_detections", {1})};
    std::vector<int32_t> inputs = {boxes, scores, anchors};
    // The default of 3 keeps the list as it is, and a value of 2 drops the anchors.
    inputs.resize(numInputs);
    b.AddCustomOperator(BuiltinOperator::CUSTOM, inputs, outputs, "TFLite_Detection_PostProcess").custom_options =
        customOptions;
    b.SetInputs({boxes, scores});
    std::vector<int32_t> ordered;
    for (int i : outputOrder)
    {
        ordered.push_back(outputs[static_cast<size_t>(i)]);
    }
    b.SetOutputs(ordered);
    return b.Build();
}
} // namespace

// Parses a complete set of options and checks the descriptor, then the shapes that replace the
// declared ones, and at last that these replacements do not outlive the model.
TEST(TfLiteDetection, DescriptorAndOutputShapesByTensor)
{
    const auto options = DetectionOptions([](flexbuffers::Builder& fbb) {
        fbb.UInt("max_detections", 10);
        fbb.UInt("max_classes_per_detection", 1);
        fbb.Float("nms_iou_threshold", 0.6f);
        fbb.Float("nms_score_threshold", 0.3f);
        fbb.UInt("num_classes", 3);
        // The flag is an integer in the options. The value 2 checks that a number other than 1
        // counts as set too.
        fbb.Int("use_regular_nms", 2);
        fbb.Float("y_scale", 10.0f);
    });
    // The outputs listed in reverse: each binding still gets its own tensor's shape.
    ParsedNetwork parsed = ParseModel(DetectionModel(options, {3, 2, 1, 0}));
    const auto& desc = parsed.Desc<norvi::DetectionPostProcessDescriptor>("DetectionPostProcess:0:0");
    EXPECT_EQ(desc.m_MaxDetections, 10u);
    EXPECT_EQ(desc.m_MaxClassesPerDetection, 1u);
    // No key gives this value, so 1 is what must stand when the options are silent about it. The
    // same goes for the x scale below, which has to be 0 while the y scale is read.
    EXPECT_EQ(desc.m_DetectionsPerClass, 1u);
    EXPECT_EQ(desc.m_NumClasses, 3u);
    EXPECT_TRUE(desc.m_UseRegularNms);
    EXPECT_FLOAT_EQ(desc.m_NmsIouThreshold, 0.6f);
    EXPECT_FLOAT_EQ(desc.m_NmsScoreThreshold, 0.3f);
    EXPECT_FLOAT_EQ(desc.m_ScaleY, 10.0f);
    EXPECT_EQ(desc.m_ScaleX, 0.0f);

    // With 10 detections of 1 class each there are 10 result rows. The table is in the operator's
    // output order, so its index is the slot of the layer, while the bindings are looked up by
    // name and must not depend on the reversed list.
    const std::pair<const char*, norvi::TensorShape> expected[] = {{"detection_boxes", {1, 10, 4}},
                                                                   {"detection_classes", {1, 10}},
                                                                   {"detection_scores", {1, 10}},
                                                                   {"num_detections", {1}}};
    for (unsigned int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(parsed.m_Parser->GetNetworkOutputBindingInfo(0, expected[i].first).second.GetShape(),
                  expected[i].second)
            << expected[i].first;
        EXPECT_EQ(parsed.OutputInfo("DetectionPostProcess:0:0", i).GetShape(), expected[i].second);
    }
    // The anchors are the one constant operand and are held by the layer.
    EXPECT_EQ(parsed.Find("DetectionPostProcess:0:0")->m_Constants.size(), 1u);

    // After another model the outputs report their own shapes again.
    ModelBuilder b;
    // Reuses the name of an output of the first model with another shape. If the parser kept the
    // replaced shapes from one model to the next, the binding would report {1, 10, 4} in place of
    // {1, 3}.
    const int32_t in = b.AddTensor("detection_boxes", {1, 3});
    b.SetInputs({in});
    b.SetOutputs({in});
    parsed.m_Parser->CreateNetworkFromBinary(b.Build());
    EXPECT_EQ(parsed.m_Parser->GetNetworkOutputBindingInfo(0, "detection_boxes").second.GetShape(),
              norvi::TensorShape({1, 3}));
}

TEST(TfLiteDetection, Refusals)
{
    // Options that are valid apart from the threshold under test, so each refusal can be traced to
    // that value.
    const auto threshold = [](float value) {
        return DetectionOptions([value](flexbuffers::Builder& fbb) {
            fbb.UInt("max_detections", 10);
            fbb.Float("nms_iou_threshold", value);
        });
    };
    // The accepted range is above 0 and up to 1. These values lie on the lower bound, below it and
    // above the upper bound; 1.0 itself is accepted further down.
    for (float bad : {0.0f, -0.5f, 1.5f})
    {
        EXPECT_EQ(InvalidArgumentError(DetectionModel(threshold(bad), {0, 1, 2, 3})),
                  "DetectionPostProcessTFLiteParser: Intersection over union threshold must be positive and less than "
                  "or equal to 1.");
    }
    EXPECT_NO_THROW(ParseModel(DetectionModel(threshold(1.0f), {0, 1, 2, 3})));

    flexbuffers::Builder vector;
    // A valid FlexBuffer whose root is a vector and not a map. FlexBuffers reads it as a map
    // without keys, so the threshold comes out as 0 and the refusal is about the threshold, not
    // about the format.
    vector.Vector([&]() { vector.Int(1); });
    vector.Finish();
    EXPECT_THAT(InvalidArgumentError(DetectionModel(vector.GetBuffer(), {0, 1, 2, 3})),
                HasSubstr("Intersection over union threshold"));

    EXPECT_THAT(ParseError(DetectionModel({}, {0, 1, 2, 3})), HasSubstr("custom options (0 bytes) are not a valid "
                                                                        "flexbuffer"));
    EXPECT_THAT(ParseError(DetectionModel({0xFF, 0x7F, 0x35}, {0, 1, 2, 3})), HasSubstr("are not a valid flexbuffer"));
    EXPECT_THAT(ParseError(DetectionModel(threshold(0.5f), {0, 1, 2, 3}, 2)),
                HasSubstr("DetectionPostProcess needs box encodings, scores and anchors, it has 2 input(s)"));

    // The product 65536 * 65536 is 4294967296, one more than the largest unsigned 32-bit value,
    // and would wrap to 0 detections. The threshold is valid here, so that its own check does not
    // refuse the model first.
    const auto overflow = DetectionOptions([](flexbuffers::Builder& fbb) {
        fbb.UInt("max_detections", 65536);
        fbb.UInt("max_classes_per_detection", 65536);
        fbb.Float("nms_iou_threshold", 0.5f);
    });
    EXPECT_THAT(ParseError(DetectionModel(overflow, {0, 1, 2, 3})), HasSubstr("does not fit 32 bits"));
}

// ---------------------------------------------------------------------------------------------------------------
// Elementwise binary operators.

TEST(TfLiteBinary, ArithmeticLayersNamesAndActivations)
{
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::LayerType m_Type;
        ActivationFunctionType m_Activation;
    };
    const Case cases[] = {
        {BuiltinOperator::ADD, "Add:0:0", norvi::LayerType::Addition, ActivationFunctionType::NONE},
        {BuiltinOperator::SUB, "Sub:0:0", norvi::LayerType::Subtraction, ActivationFunctionType::RELU},
        {BuiltinOperator::MUL, "Mul:0:0", norvi::LayerType::Multiplication, ActivationFunctionType::RELU6},
        {BuiltinOperator::DIV, "Div:0:0", norvi::LayerType::Division, ActivationFunctionType::TANH},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t x = b.AddTensor("x", {1, 4, 4, 3});
        // One dimension against four: the second operand is broadcast over the last dimension.
        // Both operands must be connected directly, without a Reshape layer to even out the ranks.
        const int32_t y = b.AddTensor("y", {3});
        const int32_t out = b.AddTensor("output", {1, 4, 4, 3});
        tflite::OperatorT& op = b.AddOperator(c.m_Code, {x, y}, {out});
        // Every operator has its own options type although the field has the same name, and the
        // parser reads the options by that type. So each case has to store the matching one; the
        // default case serves DIV.
        switch (c.m_Code)
        {
            case BuiltinOperator::ADD: { tflite::AddOptionsT o; o.fused_activation_function = c.m_Activation; op.builtin_options.Set(o); break; }
            case BuiltinOperator::SUB: { tflite::SubOptionsT o; o.fused_activation_function = c.m_Activation; op.builtin_options.Set(o); break; }
            case BuiltinOperator::MUL: { tflite::MulOptionsT o; o.fused_activation_function = c.m_Activation; op.builtin_options.Set(o); break; }
            default: { tflite::DivOptionsT o; o.fused_activation_function = c.m_Activation; op.builtin_options.Set(o); break; }
        }
        b.SetInputs({x, y});
        b.SetOutputs({out});
        ParsedNetwork parsed = ParseModel(b.Build());
        EXPECT_EQ(parsed.Find(c.m_Name)->m_Type, c.m_Type);
        EXPECT_EQ(parsed.InputOf(c.m_Name, 0), "x");
        EXPECT_EQ(parsed.InputOf(c.m_Name, 1), "y");
        EXPECT_EQ(parsed.Count(norvi::LayerType::Reshape), 0u);
        EXPECT_EQ(parsed.OutputInfo(c.m_Name).GetShape(), norvi::TensorShape({1, 4, 4, 3}));
        const std::string producer = parsed.InputOf("output");
        EXPECT_EQ(producer, c.m_Activation == ActivationFunctionType::NONE
                                ? std::string(c.m_Name)
                                : std::string(c.m_Name) + ":" + tflite::EnumNameActivationFunctionType(c.m_Activation));
    }

    ModelBuilder b;
    const int32_t x = b.AddTensor("x", {2});
    const int32_t out = b.AddTensor("output", {2});
    tflite::DivOptionsT o;
    o.fused_activation_function = ActivationFunctionType::RELU_N1_TO_1;
    b.AddOperator(BuiltinOperator::DIV, {x, x}, {out}, o);
    b.SetInputs({x});
    b.SetOutputs({out});
    // For these operators the refusal comes from the shared activation helper, so its text names
    // that function and differs in form from the one of the convolution.
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("TfLite parser doesn't suppport fused activation: 2/RELU_N1_TO_1  at "
                                                 "function AddFusedActivationLayer"));
}

// Maximum and minimum compare raw quantized values, which makes sense only if both operands and
// the output share one scale and offset. The first two rows break this between the operands and at
// the output, and the third keeps the numbers equal but mixes two quantized types.
TEST(TfLiteBinary, ExtremaCheckQuantization)
{
    const Quantization q1{{0.5f}, {0}, 0};
    const Quantization q2{{0.25f}, {0}, 0};
    struct Case
    {
        BuiltinOperator m_Code;
        // Belongs to the second operand, which the messages call Input 1. The first operand, Input
        // 0, is UINT8 with a scale of 0.5 in every row.
        const Quantization* m_In1;
        const Quantization* m_Out;
        TensorType m_In1Type;
        std::string m_Message;
    };
    const Case cases[] = {
        {BuiltinOperator::MAXIMUM, &q2, &q1, TensorType::UINT8,
         "Maximum:0:0: Input 0 and Input 1 must have the same quantization space"},
        {BuiltinOperator::MINIMUM, &q1, &q2, TensorType::UINT8,
         "Minimum:0:0: Input 0 and Output 0 must have the same quantization space"},
        {BuiltinOperator::MAXIMUM, &q1, &q1, TensorType::INT8,
         "Maximum:0:0: Input 0 and Input 1 must be of the same quantized type, Input 0 is QAsymmU8, Input 1 is "
         "QAsymmS8"},
        {BuiltinOperator::MAXIMUM, nullptr, &q1, TensorType::FLOAT32, ""},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t x = b.AddTensor("x", {4}, TensorType::UINT8, &q1);
        const int32_t y = b.AddTensor("y", {4}, c.m_In1Type, c.m_In1);
        const int32_t out = b.AddTensor("output", {4}, TensorType::UINT8, c.m_Out);
        b.AddOperator(c.m_Code, {x, y}, {out});
        b.SetInputs({x, y});
        b.SetOutputs({out});
        if (c.m_Message.empty())
        {
            EXPECT_NO_THROW(ParseModel(b.Build()));
        }
        else
        {
            EXPECT_THAT(InvalidArgumentError(b.Build()), HasSubstr(c.m_Message));
        }
    }
}
