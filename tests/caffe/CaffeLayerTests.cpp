//
// The Caffe layer handlers: parameter fallbacks, grouped and transposed convolutions, pooling sizes,
// normalization, inner products, element-wise, concatenation, batch norm, scale and argmax; their refusals; and
// numerics through the facade on CpuRef and CpuAcc against Caffe's semantics written out in the test.
//
#include "CaffeNaive.hpp"
#include "CaffeTestHelpers.hpp"

#include <gtest/gtest.h>

using namespace caffetest;
using norviCaffeParser::ICaffeParser;

namespace
{

using Shapes = std::map<std::string, norvi::TensorShape>;

/// A net of one Input layer "data" of the given shape and the given layers (text), which may then get blobs.
caffe::NetParameter NetOn(const std::vector<int64_t>& shape, const std::string& layers)
{
    // The string opens three blocks (layer, input_param, shape), and the three closing braces in
    // the return statement end them. A shape of {1, 2, 9, 9} gives "shape { dim: 1 dim: 2 dim: 9
    // dim: 9 }". The layers argument must therefore hold complete layer blocks of its own, which
    // reach the input through bottom: "data".
    std::string text = "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape {";
    for (int64_t d : shape)
    {
        // The leading space keeps neighbouring fields apart, since nothing else separates one dim
        // from the next.
        text += " dim: " + std::to_string(d);
    }
    return NetFromText(text + " } } }\n" + layers);
}

// Writes the net out as prototxt, blobs included, and parses that text with no input shape
// overrides and one requested output. The parser is a temporary that is gone when the function
// returns, so a test that also needs the parser's binding info has to create its own, as the
// ArgMax axes test does.
norvi::INetworkPtr Build(const caffe::NetParameter& net, const std::string& output)
{
    return ICaffeParser::Create()->CreateNetworkFromString(TextOf(net).c_str(), {}, {output});
}

std::string Refusal(const caffe::NetParameter& net, const std::string& output)
{
    // Only the exception text matters here, so a network that does get built is dropped inside the
    // lambda.
    return MessageOf<ParseException>([&] {
        Build(net, output);
    });
}

// Matches a part of the message, so a table row can quote just the words that identify its
// refusal. The whole message is printed on a mismatch, and because the check is an EXPECT the
// remaining rows of the table still run.
void ExpectRefusal(const caffe::NetParameter& net, const std::string& output, const std::string& part)
{
    const std::string message = Refusal(net, output);
    EXPECT_TRUE(Contains(message, part)) << message;
}

/// The output of the net (text and binary form give the same) on the backend.
template <typename T = float>
std::vector<T> RunNet(const caffe::NetParameter& net, bool binary, const std::vector<unsigned int>& inputShape,
                      const std::string& output, const std::vector<float>& input, size_t outputSize,
                      const std::string& backend)
{
    // The file is a named local because only its path is handed on: it has to stay in scope until
    // the facade has loaded the model and run it. The binary flag must choose the same form here
    // as in the call below, or the loader would read prototxt as a caffemodel.
    const ScratchFile file(binary ? net.SerializeAsString() : TextOf(net));
    return RunThroughFacade<T>(file.Path(), binary, "data", inputShape, output, input, outputSize, backend);
}

// The parameter is the backend name that the tests pass on through GetParam(), so one test body
// checks the same expected numbers on more than one backend.
class CaffeLayerNumerics : public ::testing::TestWithParam<std::string>
{};

} // namespace

// Pins how repeated and per-axis fields combine: one value serves both axes, two values are height
// then width, and an _h or _w field wins over the shared one. An override touches its own axis
// only, so "pad: 1 pad_w: 2" keeps 1 for the top and takes 2 for the left.
TEST(CaffeConvolution, ParameterFallbacks)
{
    struct Case
    {
        const char* m_Param;
        // The numbers in a row are pairs, height before width: kernel, stride, pad, dilation. Only
        // the top and left pads are listed, because Caffe pads both sides of an axis alike and the
        // checks below reuse them for bottom and right.
        unsigned int m_KernelH, m_KernelW, m_StrideY, m_StrideX, m_PadTop, m_PadLeft, m_DilationY, m_DilationX;
    };
    const Case cases[] = {
        {"kernel_size: 3", 3, 3, 1, 1, 0, 0, 1, 1},
        {"kernel_size: 3 kernel_size: 5", 3, 5, 1, 1, 0, 0, 1, 1},
        {"kernel_size: 3 kernel_h: 2 kernel_w: 4", 2, 4, 1, 1, 0, 0, 1, 1},
        {"kernel_size: 3 stride: 2", 3, 3, 2, 2, 0, 0, 1, 1},
        {"kernel_size: 3 stride: 2 stride: 3", 3, 3, 2, 3, 0, 0, 1, 1},
        {"kernel_size: 3 stride: 4 stride_h: 2 stride_w: 1", 3, 3, 2, 1, 0, 0, 1, 1},
        {"kernel_size: 3 pad: 1", 3, 3, 1, 1, 1, 1, 1, 1},
        {"kernel_size: 3 pad: 1 pad_w: 2", 3, 3, 1, 1, 1, 2, 1, 1},
        {"kernel_size: 3 dilation: 2", 3, 3, 1, 1, 0, 0, 2, 2},
        {"kernel_size: 3 dilation: 2 dilation: 3", 3, 3, 1, 1, 0, 0, 2, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        caffe::NetParameter net = NetOn({1, 2, 9, 9}, std::string("layer { name: \"conv\" type: \"Convolution\" "
                                                                  "bottom: \"data\" top: \"conv\" convolution_param "
                                                                  "{ num_output: 3 ") +
                                                          c.m_Param + " } }");
        // The blob is [outputs, input channels, kernel height, kernel width], so the value count
        // is 3 * 2 = 6 times the kernel area. It has to follow the kernel the row is expected to
        // resolve to, since a wrong count is refused before any descriptor could be read.
        AddBlob(LayerNamed(net, "conv"), {3, 2, c.m_KernelH, c.m_KernelW}, Ramp(6 * c.m_KernelH * c.m_KernelW));
        AddBlob(LayerNamed(net, "conv"), {3}, {1, 2, 3});
        norvi::INetworkPtr network = Build(net, "conv");
        const auto d = DescriptorOf<norvi::Convolution2dDescriptor>(*network, "conv");
        EXPECT_EQ(d.m_StrideY, c.m_StrideY);
        EXPECT_EQ(d.m_StrideX, c.m_StrideX);
        EXPECT_EQ(d.m_PadTop, c.m_PadTop);
        EXPECT_EQ(d.m_PadBottom, c.m_PadTop);
        EXPECT_EQ(d.m_PadLeft, c.m_PadLeft);
        EXPECT_EQ(d.m_PadRight, c.m_PadLeft);
        EXPECT_EQ(d.m_DilationY, c.m_DilationY);
        EXPECT_EQ(d.m_DilationX, c.m_DilationX);
        EXPECT_TRUE(d.m_BiasEnabled);
        const NetworkView view(*network);
        // The kernel size is no part of the descriptor checks above, so the shape of the weight
        // constant is what proves that the kernel fields were resolved correctly.
        EXPECT_EQ(view["conv"].m_ConstantShapes[0], (std::vector<unsigned int>{3, 2, c.m_KernelH, c.m_KernelW}));
        // A dilated kernel spans dilation * (kernel - 1) + 1 input rows. For "dilation: 2
        // dilation: 3" that is 5 rows and 7 columns, so the 9 x 9 input gives 9 - 5 + 1 = 5 by 9 -
        // 7 + 1 = 3. For "stride: 2 stride: 3" it is (9 - 3) / 2 + 1 = 4 by (9 - 3) / 3 + 1 = 3.
        const unsigned int outH = (9 + 2 * c.m_PadTop - (c.m_DilationY * (c.m_KernelH - 1) + 1)) / c.m_StrideY + 1;
        const unsigned int outW = (9 + 2 * c.m_PadLeft - (c.m_DilationX * (c.m_KernelW - 1) + 1)) / c.m_StrideX + 1;
        EXPECT_EQ(view["conv"].m_OutputShapes[0], (std::vector<unsigned int>{1, 3, outH, outW}));
    }
}

// A row passes only if the fault it names is the first one the parser reports, so the table also
// fixes the order of the checks. Rows without blobs show that the parameter is refused before
// weights are looked for. The rows with 5 and 6 filters carry a bias of 4 values, so the group
// check has to come before the bias size check.
TEST(CaffeConvolution, Refusals)
{
    struct Case
    {
        const char* m_What;
        std::vector<int64_t> m_Input;
        const char* m_Param;
        size_t m_WeightCount; ///< blob 0 size; blob 1 holds 4 values when m_Bias
        bool m_Bias;
        const char* m_Message;
    };
    // Where a row needs weights to get past the size check, the count is outputs * (channels /
    // group) * kernel area. Four 1x1 filters on 2 channels take 8 values, so 7 is one short, and
    // the 9x9 kernel takes 4 * 2 * 81 = 648.
    const Case cases[] = {
        {"no kernel", {1, 2, 8, 8}, "num_output: 4", 0, true, "no kernel size"},
        {"kernel 0", {1, 2, 8, 8}, "num_output: 4 kernel_size: 0", 0, true, "the kernel height is 0"},
        {"stride 0", {1, 2, 8, 8}, "num_output: 4 kernel_size: 1 stride: 0", 8, true, "the stride on height is 0"},
        {"stride_w 0", {1, 2, 8, 8}, "num_output: 4 kernel_size: 1 stride_w: 0", 8, true, "the stride on width is 0"},
        {"dilation 0", {1, 2, 8, 8}, "num_output: 4 kernel_size: 1 dilation: 0", 8, true, "the dilation on height"},
        {"group 0", {1, 2, 8, 8}, "num_output: 4 kernel_size: 1 group: 0", 8, true, "group is 0"},
        {"no outputs", {1, 2, 8, 8}, "kernel_size: 1", 0, true, "num_output is 0"},
        {"a kernel larger than the padded input",
         {1, 2, 8, 8},
         "num_output: 4 kernel_size: 9",
         4 * 2 * 81,
         true,
         "is larger than the padded input (8) on height"},
        {"a weight blob one value short",
         {1, 2, 8, 8},
         "num_output: 4 kernel_size: 1",
         7,
         true,
         "Data blob at index 0 in layer conv has an unexpected size. Expected 8 elements but got 7 elements."},
        {"a missing bias blob",
         {1, 2, 8, 8},
         "num_output: 4 kernel_size: 1",
         8,
         false,
         "Expected data blob at index 1 in layer conv not found."},
        {"a 3-D input",
         {1, 2, 8},
         "num_output: 4 kernel_size: 1",
         8,
         true,
         "Convolution input shape is expected to have 4 dimensions. conv's input has only 3."},
        {"more groups than filters",
         {1, 8, 8, 8},
         "num_output: 4 kernel_size: 1 group: 8",
         8,
         true,
         "The 'group'=8 parameter cannot be larger than the number of filters supplied ='4'."},
        {"more groups than channels",
         {1, 2, 8, 8},
         "num_output: 4 kernel_size: 1 group: 4",
         4,
         true,
         "The 'group'=4 parameter cannot be larger than the channel of the input shape=2"},
        {"channels that do not divide into the groups",
         {1, 3, 8, 8},
         "num_output: 4 kernel_size: 1 group: 2",
         4,
         true,
         "must both be divisible by 'group'=2"},
        {"filters that do not divide into the groups",
         {1, 4, 8, 8},
         "num_output: 5 kernel_size: 1 group: 2",
         10,
         true,
         "must both be divisible by 'group'=2"},
        {"filters that are no multiple of the depthwise channels",
         {1, 4, 8, 8},
         "num_output: 6 kernel_size: 1 group: 4",
         6,
         true,
         "must both be divisible by 'group'=4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        caffe::NetParameter net = NetOn(c.m_Input, std::string("layer { name: \"conv\" type: \"Convolution\" "
                                                               "bottom: \"data\" top: \"conv\" convolution_param { ") +
                                                       c.m_Param + " } }");
        // Blobs are told apart by their position in the layer. The bias is added only after a
        // weight blob, because on its own it would land at index 0 and be taken for the weights.
        if (c.m_WeightCount > 0)
        {
            AddBlob(LayerNamed(net, "conv"), {}, Ramp(c.m_WeightCount));
            if (c.m_Bias)
            {
                AddBlob(LayerNamed(net, "conv"), {}, Ramp(4));
            }
        }
        ExpectRefusal(net, "conv", c.m_Message);
    }
}

// The group count picks the structure. One group is a plain convolution, and as many groups as
// channels is a depthwise one, with 8 outputs on 4 channels giving two filters per channel.
// Anything between is split into one convolution per group and joined again.
TEST(CaffeConvolution, GroupsBuildPlainDepthwiseOrSplitLayers)
{
    struct Case
    {
        unsigned int m_Group, m_Outputs;
        std::vector<std::string> m_Layers; ///< layers named after the convolution, in no particular order
        norvi::LayerType m_TopType;
    };
    const Case cases[] = {
        {1, 4, {"conv"}, norvi::LayerType::Convolution2d},
        {4, 4, {"conv"}, norvi::LayerType::DepthwiseConvolution2d},
        {4, 8, {"conv"}, norvi::LayerType::DepthwiseConvolution2d},
        {2, 6, {"splitter_data", "conv_0", "conv_1", "conv"}, norvi::LayerType::Concat},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Group);
        caffe::NetParameter net = NetOn({1, 4, 5, 5}, "layer { name: \"conv\" type: \"Convolution\" bottom: \"data\" "
                                                      "top: \"conv\" convolution_param { num_output: " +
                                                          std::to_string(c.m_Outputs) + " kernel_size: 3 group: " +
                                                          std::to_string(c.m_Group) + " } }");
        // A filter sees only the channels of its own group, hence 4 / group. Six filters in 2
        // groups take 6 * 2 * 9 = 108 values, and eight filters in 4 groups take 8 * 1 * 9 = 72.
        AddBlob(LayerNamed(net, "conv"), {}, Ramp(c.m_Outputs * (4 / c.m_Group) * 9));
        AddBlob(LayerNamed(net, "conv"), {}, Ramp(c.m_Outputs));
        const NetworkView view(*Build(net, "conv"));
        for (const std::string& name : c.m_Layers)
        {
            EXPECT_TRUE(view.Has(name)) << name;
        }
        // The exact count catches stray helper layers that the name checks above would miss. The
        // split case must come to 4 + 2 = 6 layers.
        EXPECT_EQ(view.Size(), c.m_Layers.size() + 2); // the input and the output
        // In the split case the final concatenation carries the convolution's own name, while the
        // parts are numbered. The next check relies on this: the network output has to hang on the
        // joined result and not on one group.
        EXPECT_EQ(view["conv"].m_Type, c.m_TopType);
        EXPECT_EQ(view["out:conv"].m_Inputs, (std::vector<std::string>{"conv"}));
        EXPECT_EQ(view["conv"].m_OutputShapes[0], (std::vector<unsigned int>{1, c.m_Outputs, 3, 3}));
    }
}

// Runs the plain, split and depthwise structures on the same input, with 8 outputs in 4 groups
// covering two filters per channel. The kernel, stride and pad turn the 5 x 5 input into (5 + 2 -
// 3) / 2 + 1 = 3 rows and columns, so 8 outputs give 72 values to compare.
TEST_P(CaffeLayerNumerics, GroupedConvolutions)
{
    const Image x = MakeImage(1, 4, 5, 5, Ramp(100, 0.05f));
    for (unsigned int group : {1u, 2u, 4u})
    {
        for (unsigned int outputs : {4u, 8u})
        {
            SCOPED_TRACE("group " + std::to_string(group) + ", outputs " + std::to_string(outputs));
            caffe::NetParameter net =
                NetOn({1, 4, 5, 5}, "layer { name: \"conv\" type: \"Convolution\" bottom: \"data\" top: \"conv\" "
                                    "convolution_param { num_output: " +
                                        std::to_string(outputs) +
                                        " kernel_size: 3 stride: 2 pad: 1 group: " + std::to_string(group) + " } }");
            const std::vector<float> weights = Ramp(outputs * (4 / group) * 9, 0.03f);
            const std::vector<float> bias = Ramp(outputs, 0.5f);
            // The second dimension is the channels per group and not the channels of the input:
            // with 2 groups the blob is [outputs, 2, 3, 3].
            AddBlob(LayerNamed(net, "conv"), {outputs, 4 / group, 3, 3}, weights);
            AddBlob(LayerNamed(net, "conv"), {outputs}, bias);
            Window k;
            k.kh = k.kw = 3;
            k.sh = k.sw = 2;
            k.ph = k.pw = 1;
            const Image expected = NaiveConvolution(x, weights, bias, outputs, group, k);
            ExpectNear(RunNet(net, true, {1, 4, 5, 5}, "conv", x.data, expected.data.size(), GetParam()), expected.data,
                       1e-4f);
        }
    }
}

TEST_P(CaffeLayerNumerics, DeconvolutionTakesCaffesWeightLayout)
{
    // By hand: 2 inputs, 3 outputs, 1x1 kernel. Caffe's blob is [C_in = 2, C_out = 3, 1, 1]: row i holds input
    // i's weight for each output, so out[o] = x0 * w[0][o] + x1 * w[1][o] + b[o].
    caffe::NetParameter net = NetOn({1, 2, 1, 1}, R"(layer { name: "deconv" type: "Deconvolution" bottom: "data"
        top: "deconv" convolution_param { num_output: 3 kernel_size: 1 } })");
    AddBlob(LayerNamed(net, "deconv"), {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6});
    AddBlob(LayerNamed(net, "deconv"), {3}, {0.5f, 0, -1});
    // With inputs 1 and 10 the results are 1 + 40 + 0.5 = 41.5, 2 + 50 + 0 = 52 and 3 + 60 - 1 =
    // 62. The weights are chosen so that a wrong layout shows: reading the same six values as [3,
    // 2] would give 1 + 20 + 0.5 = 21.5 for the first output.
    ExpectNear(RunNet(net, false, {1, 2, 1, 1}, "deconv", {1, 10}, 3, GetParam()), {41.5f, 52, 62}, 1e-5f);

    // Larger kernels, strides, pads and groups against the scatter written out.
    struct Case
    {
        unsigned int m_Channels, m_Outputs, m_Group, m_Kernel, m_Stride, m_Pad;
    };
    // The output side is (3 - 1) * stride + kernel - 2 * pad, so the rows give 6, 5, 3 and 6. The
    // third has two groups of two channels, and the last has as many groups as channels.
    for (const Case& c :
         {Case{2, 3, 1, 2, 2, 0}, Case{2, 3, 1, 3, 2, 1}, Case{4, 6, 2, 3, 1, 1}, Case{3, 3, 3, 2, 2, 0}})
    {
        SCOPED_TRACE(std::to_string(c.m_Channels) + " -> " + std::to_string(c.m_Outputs) + " group " +
                     std::to_string(c.m_Group));
        caffe::NetParameter grouped =
            NetOn({1, c.m_Channels, 3, 3},
                  "layer { name: \"deconv\" type: \"Deconvolution\" bottom: \"data\" top: \"deconv\" "
                  "convolution_param { num_output: " +
                      std::to_string(c.m_Outputs) + " kernel_size: " + std::to_string(c.m_Kernel) +
                      " stride: " + std::to_string(c.m_Stride) + " pad: " + std::to_string(c.m_Pad) +
                      " group: " + std::to_string(c.m_Group) + " } }");
        // The group divides the outputs here, where for a convolution it divides the inputs,
        // because Caffe puts the input channels first in this blob. Four inputs, 6 outputs, 2
        // groups and a 3x3 kernel take 4 * 3 * 9 = 108 values.
        const std::vector<float> weights = Ramp(c.m_Channels * (c.m_Outputs / c.m_Group) * c.m_Kernel * c.m_Kernel);
        const std::vector<float> bias = Ramp(c.m_Outputs, 1.0f);
        AddBlob(LayerNamed(grouped, "deconv"), {}, weights);
        AddBlob(LayerNamed(grouped, "deconv"), {}, bias);
        Window k;
        k.kh = k.kw = c.m_Kernel;
        k.sh = k.sw = c.m_Stride;
        k.ph = k.pw = c.m_Pad;
        const Image x = MakeImage(1, c.m_Channels, 3, 3, Ramp(c.m_Channels * 9, 0.2f));
        const Image expected = NaiveDeconvolution(x, weights, bias, c.m_Outputs, c.m_Group, k);
        ExpectNear(RunNet(grouped, true, {1, c.m_Channels, 3, 3}, "deconv", x.data, expected.data.size(), GetParam()),
                   expected.data, 1e-4f);
    }
}

// The blobs are the right size for an ungrouped layer: 2 inputs * 2 outputs * 2 * 2 = 16 weights
// and 2 bias values. What is refused is therefore the parameter in the row and not the data.
TEST(CaffeDeconvolution, Refusals)
{
    struct Case
    {
        const char* m_Param;
        const char* m_Message;
    };
    // The texts are compared letter by letter, so a row has to change together with the parser's
    // message. In the pad row a 1 x 1 input would give 0 * 1 + 2 - 4 = -2 rows, which is why
    // nothing is left to output.
    const Case cases[] = {
        {"num_output: 2 kernel_size: 2 dilation: 2",
         "Dilated decnvolution is not supported. deconv's input has dilation 2 2."},
        {"num_output: 2 kernel_size: 2 stride: 0", "the stride on height is 0"},
        {"num_output: 2 kernel_size: 2 pad: 2", "leaves no output"},
        {"num_output: 2 kernel_size: 2 group: 3", "cannot be larger than the number of filters"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        caffe::NetParameter net = NetOn({1, 2, 1, 1}, std::string("layer { name: \"deconv\" type: \"Deconvolution\" "
                                                                  "bottom: \"data\" top: \"deconv\" "
                                                                  "convolution_param { ") +
                                                          c.m_Param + " } }");
        AddBlob(LayerNamed(net, "deconv"), {}, Ramp(16));
        AddBlob(LayerNamed(net, "deconv"), {}, Ramp(2));
        ExpectRefusal(net, "deconv", c.m_Message);
    }
}

// Caffe rounds pooled sizes up, unlike convolutions: 112 with kernel 3 and stride 2 gives 109 / 2
// rounded up to 55, plus 1, so 56 where rounding down would give 55. The table also pins the
// exception to that rule and the parameters that are refused.
TEST(CaffePooling, OutputSizes)
{
    struct Case
    {
        const char* m_What;
        std::vector<int64_t> m_Input;
        const char* m_Param;
        std::vector<unsigned int> m_Output; ///< empty: refused with m_Message
        const char* m_Message;
    };
    // In the padded 5 x 5 row, (5 + 2 - 2) / 2 rounds up to 3 and would make 4 windows. The fourth
    // would start at 3 * 2 = 6, which is not before the end of input plus leading pad, 5 + 1 = 6,
    // so it is dropped and 3 remain. With stride_h 2 and stride_w 1 the 6 x 6 input gives 4 / 2 +
    // 1 = 3 rows and 4 / 1 + 1 = 5 columns.
    const Case cases[] = {
        {"rounded up", {1, 1, 112, 112}, "pool: MAX kernel_size: 3 stride: 2", {1, 1, 56, 56}, ""},
        {"rounded up, stride not given", {1, 1, 6, 6}, "pool: MAX kernel_size: 3 stride: 2", {1, 1, 3, 3}, ""},
        {"the last window would start in the padding",
         {1, 1, 5, 5},
         "pool: AVE kernel_size: 2 stride: 2 pad: 1",
         {1, 1, 3, 3},
         ""},
        {"stride_h 2 with stride_w 1",
         {1, 1, 6, 6},
         "pool: MAX kernel_size: 2 stride_h: 2 stride_w: 1",
         {1, 1, 3, 5},
         ""},
        {"no stride is stride 1", {1, 1, 6, 6}, "pool: MAX kernel_size: 2", {1, 1, 5, 5}, ""},
        {"global", {1, 2, 5, 7}, "pool: AVE global_pooling: true", {1, 2, 1, 1}, ""},
        {"no pool method", {1, 1, 6, 6}, "kernel_size: 2", {}, "No Pooling Method Defined for pool"},
        {"stochastic",
         {1, 1, 6, 6},
         "pool: STOCHASTIC kernel_size: 2",
         {},
         "Pooling Layer: Stochastic Pooling Not Supported. Layer=pool"},
        {"no kernel and not global", {1, 1, 6, 6}, "pool: MAX stride: 2", {}, "no global_pooling"},
        {"global_pooling false and no kernel",
         {1, 1, 6, 6},
         "pool: MAX global_pooling: false",
         {},
         "no global_pooling"},
        {"kernel 0", {1, 1, 6, 6}, "pool: MAX kernel_size: 0", {}, "the kernel height is 0"},
        {"stride 0", {1, 1, 6, 6}, "pool: MAX kernel_size: 2 stride_w: 0", {}, "the stride on width is 0"},
        {"a pad as large as the kernel",
         {1, 1, 6, 6},
         "pool: MAX kernel_size: 2 pad: 2",
         {},
         "must be smaller than the kernel"},
        {"a kernel larger than the input",
         {1, 1, 6, 6},
         "pool: MAX kernel_size: 7",
         {},
         "is larger than the padded input (6) on height"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        const caffe::NetParameter net = NetOn(c.m_Input, std::string("layer { name: \"pool\" type: \"Pooling\" "
                                                                     "bottom: \"data\" top: \"pool\" pooling_param "
                                                                     "{ ") +
                                                             c.m_Param + " } }");
        if (c.m_Output.empty())
        {
            ExpectRefusal(net, "pool", c.m_Message);
            continue;
        }
        EXPECT_EQ(NetworkView(*Build(net, "pool"))["pool"].m_OutputShapes[0], c.m_Output);
    }
}

// Checks values where the size test above checks shapes only, above all for averages whose windows
// reach into the padding or past the edge, where the divisor decides the result.
TEST_P(CaffeLayerNumerics, PoolingFollowsCaffe)
{
    struct Case
    {
        const char* m_Param;
        bool m_Max;
        Window m_Window;
    };
    // The window repeats by hand what the text asks for, and the two have to be changed together.
    // Global pooling is written as a kernel of the whole 5 x 6 input. In the unpadded 3x3 row the
    // width rounds up to 3 windows starting at 0, 2 and 4, so the last one hangs one column over
    // the right edge.
    const Case cases[] = {
        {"pool: AVE kernel_size: 2 stride: 2 pad: 1", false, {2, 2, 2, 2, 1, 1, 1, 1}},
        {"pool: MAX kernel_size: 3 stride: 2 pad: 1", true, {3, 3, 2, 2, 1, 1, 1, 1}},
        {"pool: AVE kernel_size: 3 stride: 2", false, {3, 3, 2, 2, 0, 0, 1, 1}},
        {"pool: AVE global_pooling: true", false, {5, 6, 1, 1, 0, 0, 1, 1}},
    };
    const Image x = MakeImage(1, 2, 5, 6, Ramp(60));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        const caffe::NetParameter net = NetOn({1, 2, 5, 6}, std::string("layer { name: \"pool\" type: \"Pooling\" "
                                                                        "bottom: \"data\" top: \"pool\" "
                                                                        "pooling_param { ") +
                                                                c.m_Param + " } }");
        const Image expected = NaivePooling(x, c.m_Max, c.m_Window);
        ExpectNear(RunNet(net, false, {1, 2, 5, 6}, "pool", x.data, expected.data.size(), GetParam()), expected.data,
                   1e-5f);
    }
}

// Caffe's alpha applies to the whole window, while the descriptor is expected to hold alpha
// divided by the number of values in it. The size, alpha and beta must be present, and k falls
// back to 1.
TEST(CaffeLrn, Descriptor)
{
    struct Case
    {
        const char* m_Param;
        norvi::NormalizationAlgorithmChannel m_Channel;
        float m_Alpha, m_Beta, m_K;
        const char* m_Message; ///< refused when not empty
    };
    using Channel = norvi::NormalizationAlgorithmChannel;
    // Across channels the divisor is local_size: 0.0001 / 5 = 0.00002 and 0.3 / 3 = 0.1. Within a
    // channel the window is a square, so 0.9 / (3 * 3) = 0.1, and k is expected to be 1 although
    // the layer says 2. The zeros in the refused rows are never compared.
    const Case cases[] = {
        {"local_size: 5 alpha: 0.0001 beta: 0.75", Channel::Across, 0.00002f, 0.75f, 1.0f, ""},
        {"local_size: 3 alpha: 0.3 beta: 0.5 k: 2", Channel::Across, 0.1f, 0.5f, 2.0f, ""},
        {"norm_region: WITHIN_CHANNEL local_size: 3 alpha: 0.9 beta: 0.5 k: 2", Channel::Within, 0.1f, 0.5f, 1.0f, ""},
        {"alpha: 0.1 beta: 0.5", Channel::Across, 0, 0, 0, "local_size not defined for LRN layer norm"},
        {"local_size: 4 alpha: 0.1 beta: 0.5", Channel::Across, 0, 0, 0, "local_size 4 must be odd"},
        {"local_size: 3 beta: 0.5", Channel::Across, 0, 0, 0, "Alpha not defined for LRN layer norm"},
        {"local_size: 3 alpha: 0.5", Channel::Across, 0, 0, 0, "Beta not defined for LRN layer norm"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        const caffe::NetParameter net =
            NetOn({1, 4, 3, 3}, std::string("layer { name: \"norm\" type: \"LRN\" bottom: \"data\" top: \"norm\" "
                                            "lrn_param { ") +
                                    c.m_Param + " } }");
        if (*c.m_Message != '\0')
        {
            ExpectRefusal(net, "norm", c.m_Message);
            continue;
        }
        const auto d = DescriptorOf<norvi::NormalizationDescriptor>(*Build(net, "norm"), "norm");
        EXPECT_EQ(d.m_ChannelType, c.m_Channel);
        EXPECT_EQ(d.m_MethodType, norvi::NormalizationAlgorithmMethod::LocalBrightness);
        // The quotients are rounded floats, so a few units in the last place are tolerated instead
        // of asking for exact equality.
        EXPECT_FLOAT_EQ(d.m_Alpha, c.m_Alpha);
        EXPECT_FLOAT_EQ(d.m_Beta, c.m_Beta);
        EXPECT_FLOAT_EQ(d.m_K, c.m_K);
    }
}

// The expected image is computed from the values as the layer text states them, with alpha 0.5 not
// yet divided by the window size. Any scaling done by the parser is thus checked through its
// effect on the output.
TEST_P(CaffeLayerNumerics, LrnAcrossAndWithinChannels)
{
    const Image x = MakeImage(1, 4, 3, 3, Ramp(36, 0.3f));
    struct Case
    {
        const char* m_Param;
        bool m_Within;
        unsigned int m_Size;
        float m_Alpha, m_Beta, m_K;
    };
    const Case cases[] = {
        {"local_size: 3 alpha: 0.5 beta: 0.75 k: 2", false, 3, 0.5f, 0.75f, 2.0f},
        {"norm_region: WITHIN_CHANNEL local_size: 3 alpha: 0.5 beta: 0.75 k: 2", true, 3, 0.5f, 0.75f, 2.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        const caffe::NetParameter net =
            NetOn({1, 4, 3, 3}, std::string("layer { name: \"norm\" type: \"LRN\" bottom: \"data\" top: \"norm\" "
                                            "lrn_param { ") +
                                    c.m_Param + " } }");
        const Image expected = NaiveLrn(x, c.m_Within, c.m_Size, c.m_Alpha, c.m_Beta, c.m_K);
        ExpectNear(RunNet(net, false, {1, 4, 3, 3}, "norm", x.data, expected.data.size(), GetParam()), expected.data,
                   1e-5f);
    }
}

TEST_P(CaffeLayerNumerics, InnerProductWithAndWithoutTranspose)
{
    // 2 samples of 3 inputs, 2 outputs. Caffe's weights are [N, K], or [K, N] when transpose is true.
    const std::vector<float> x = {1, 2, 3, -1, 0.5f, 2};
    const std::vector<float> nk = {0.1f, 0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
    // The same matrix as above, stored column by column: {0.1, 0.2, 0.3} and {-0.4, 0.5, -0.6} are
    // its rows there and its columns here. That is why a single expected result serves all the
    // cases.
    const std::vector<float> kn = {0.1f, -0.4f, 0.2f, 0.5f, 0.3f, -0.6f};
    const std::vector<float> bias = {1, -1};
    // For sample {1, 2, 3} the first output is 0.1 + 0.4 + 0.9 + 1 = 2.4 and the second -0.4 + 1 -
    // 1.8 - 1 = -2.2.
    const std::vector<float> expected = NaiveInnerProduct(x, 2, nk, bias);
    struct Case
    {
        const char* m_Param;
        // A reference to one of the vectors above, which must stay declared before the table and
        // outlive it.
        const std::vector<float>& m_Weights;
        std::vector<int64_t> m_Shape;
        // The opposite of Caffe's transpose: the default [N, K] layout needs the flag set in the
        // descriptor, while weights that come as [K, N] are used as they are.
        bool m_CoreTransposed;
    };
    const Case cases[] = {
        {"num_output: 2", nk, {2, 3}, true},
        {"num_output: 2 transpose: false", nk, {2, 3}, true},
        {"num_output: 2 transpose: true", kn, {3, 2}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        caffe::NetParameter net = NetOn({2, 3}, std::string("layer { name: \"ip\" type: \"InnerProduct\" bottom: "
                                                            "\"data\" top: \"ip\" inner_product_param { ") +
                                                    c.m_Param + " } }");
        AddBlob(LayerNamed(net, "ip"), c.m_Shape, c.m_Weights);
        AddBlob(LayerNamed(net, "ip"), {2}, bias);
        norvi::INetworkPtr network = Build(net, "ip");
        EXPECT_EQ(DescriptorOf<norvi::FullyConnectedDescriptor>(*network, "ip").m_TransposeWeightMatrix,
                  c.m_CoreTransposed);
        // The descriptor check went through prototxt and this run goes through the caffemodel
        // form, so both load paths have to agree on the layout.
        ExpectNear(RunNet(net, true, {2, 3}, "ip", x, 4, GetParam()), expected, 1e-5f);
    }
}

// The dimensions after the batch are taken together, so the [1, 2, 3] input counts as 6 inputs and
// 2 outputs need 12 weights. The long bias row depends on this: its weights have to be accepted
// before index 1 is reached.
TEST(CaffeInnerProduct, Refusals)
{
    struct Case
    {
        const char* m_What;
        const char* m_Param;
        size_t m_Weights, m_Bias; ///< blob sizes; 0: no such blob
        const char* m_Message;
    };
    // Setting bias_term to false does not lift the demand for a second blob, and the refusal then
    // reports how many blobs were found. Eleven weights are one short of 12, and 3 bias values are
    // one more than the 2 outputs.
    const Case cases[] = {
        {"a short weight blob", "num_output: 2", 11, 2, "Data blob at index 0 in layer ip has an unexpected size."},
        {"bias_term false and one blob", "num_output: 2 bias_term: false", 12, 0,
         "Expected data blob at index 1 in layer ip not found. nBlobs=1."},
        {"a long bias blob", "num_output: 2", 12, 3, "Data blob at index 1 in layer ip has an unexpected size."},
        {"no outputs", "", 12, 2, "num_output is 0"},
        {"axis 2", "num_output: 2 axis: 2", 12, 2, "only axis 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        caffe::NetParameter net = NetOn({1, 2, 3}, std::string("layer { name: \"ip\" type: \"InnerProduct\" bottom: "
                                                               "\"data\" top: \"ip\" inner_product_param { ") +
                                                       c.m_Param + " } }");
        AddBlob(LayerNamed(net, "ip"), {}, Ramp(c.m_Weights));
        if (c.m_Bias > 0)
        {
            AddBlob(LayerNamed(net, "ip"), {}, Ramp(c.m_Bias));
        }
        ExpectRefusal(net, "ip", c.m_Message);
    }
}

// Feeding the second bottom from a ReLU gives two different operands while the net keeps a single
// input to bind. The -2 is what makes them differ: the sum there is -2 + 0 = -2 and the product is
// 0.
TEST_P(CaffeLayerNumerics, EltwiseModes)
{
    // The second bottom is the ReLU of the first: {1, 0, 3, 4}.
    const std::vector<float> a = {1, -2, 3, 4};
    struct Case
    {
        const char* m_Param;
        std::vector<float> m_Expected; ///< empty: refused with m_Message
        const char* m_Message;
    };
    // Without an eltwise_param the operation is a sum, and coefficients are accepted as long as
    // they are 1. The MAX message shows the number of the enum value and not its name.
    const Case cases[] = {
        {"", {2, -2, 6, 8}, ""},
        {"eltwise_param { operation: SUM coeff: 1 coeff: 1 }", {2, -2, 6, 8}, ""},
        {"eltwise_param { operation: PROD }", {1, 0, 9, 16}, ""},
        {"eltwise_param { operation: MAX }", {}, "Unsupported operation 2 in Eltwise layer sum"},
        {"eltwise_param { operation: SUM coeff: 1 coeff: -1 }", {}, "coefficient -1 is not supported"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        const caffe::NetParameter net =
            NetOn({1, 4}, std::string("layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"relu\" }\n"
                                      "layer { name: \"sum\" type: \"Eltwise\" bottom: \"data\" bottom: \"relu\" "
                                      "top: \"sum\" ") +
                              c.m_Param + " }");
        if (c.m_Expected.empty())
        {
            ExpectRefusal(net, "sum", c.m_Message);
            continue;
        }
        ExpectNear(RunNet(net, false, {1, 4}, "sum", a, 4, GetParam()), c.m_Expected, 1e-6f);
    }
}

// The axis can be given in two fields, axis and the older concat_dim, and a negative axis counts
// from the end: -3 of 4 dimensions is axis 1. Other axes are refused with the number the layer
// asked for.
TEST(CaffeConcat, AlongChannelsOnly)
{
    struct Case
    {
        const char* m_Param;
        const char* m_Message; ///< refused when not empty
    };
    const Case cases[] = {
        {"", ""},
        {"concat_param { axis: 1 }", ""},
        {"concat_param { axis: -3 }", ""},
        {"concat_param { concat_dim: 1 }", ""},
        {"concat_param { axis: 2 }", "only axis 1 is supported, the layer asks for axis 2"},
        {"concat_param { concat_dim: 0 }", "only axis 1 is supported, the layer asks for axis 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        caffe::NetParameter net = NetOn(
            {1, 64, 2, 2}, std::string("layer { name: \"b\" type: \"Input\" top: \"b\" input_param { shape { dim: 1 "
                                       "dim: 32 dim: 2 dim: 2 } } }\n"
                                       "layer { name: \"cat\" type: \"Concat\" bottom: \"data\" bottom: \"b\" top: "
                                       "\"cat\" ") +
                               c.m_Param + " }");
        if (*c.m_Message != '\0')
        {
            ExpectRefusal(net, "cat", c.m_Message);
            continue;
        }
        // The network is kept in a variable because both the view and the descriptor are read from
        // it.
        norvi::INetworkPtr network = Build(net, "cat");
        const NetworkView view(*network);
        EXPECT_EQ(view["cat"].m_OutputShapes[0], (std::vector<unsigned int>{1, 96, 2, 2}));
        EXPECT_EQ(view["cat"].m_Inputs, (std::vector<std::string>{"data", "b"}));
        const auto origins = DescriptorOf<norvi::OriginsDescriptor>(*network, "cat");
        // The second bottom has to start where the first one ends, at channel 64 of 64 + 32 = 96.
        // A wrong origin would leave the output shape unchanged, so the shape check alone would
        // not notice it.
        EXPECT_EQ(origins.GetViewOrigin(1)[1], 64u);
    }
    // Bottoms of other sizes than channels are refused.
    const caffe::NetParameter mismatched = NetFromText(R"(
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 2 dim: 2 dim: 2 } } }
layer { name: "b" type: "Input" top: "b" input_param { shape { dim: 1 dim: 2 dim: 3 dim: 2 } } }
layer { name: "cat" type: "Concat" bottom: "data" bottom: "b" top: "cat" }
)");
    // The bottoms have the same batch, channels and width and differ only in height, 2 against 3,
    // so the height alone must cause the refusal.
    EXPECT_TRUE(Contains(Refusal(mismatched, "cat"), "differs from the first in batch, height or width"));
}

// Both layer types end up as a batch normalization with four constants. A Scale layer takes mean 0
// and variance 1, so the input passes unchanged to the multiplication by gamma and the addition of
// beta. BatchNorm supplies the statistics and leaves beta at 0 and gamma at 1.
TEST(CaffeBatchNormAndScale, Constants)
{
    struct Case
    {
        const char* m_What;
        const char* m_Layer;
        std::vector<std::vector<float>> m_Blobs;
        std::vector<std::vector<float>> m_Constants; ///< mean, variance, beta, gamma; empty: refused
        const char* m_Message;
    };
    // The third BatchNorm blob is a factor that the stored sums are divided by: with 2, the means
    // {2, 4} become {1, 2} and the variances {8, 16} become {4, 8}. A factor of 0 cannot be
    // divided by, so the values are expected as stored. For Scale, the first blob becomes gamma
    // and the second beta.
    const Case cases[] = {
        {"batch norm, factor 2", "type: \"BatchNorm\"", {{2, 4}, {8, 16}, {2}}, {{1, 2}, {4, 8}, {0, 0}, {1, 1}}, ""},
        {"batch norm, factor 0 leaves the statistics",
         "type: \"BatchNorm\"",
         {{2, 4}, {8, 16}, {0}},
         {{2, 4}, {8, 16}, {0, 0}, {1, 1}},
         ""},
        {"batch norm, two factors",
         "type: \"BatchNorm\"",
         {{2, 4}, {8, 16}, {2, 2}},
         {},
         "Data blob at index 2 in layer bn has an unexpected size. Expected 1 elements but got 2 elements."},
        {"batch norm, no factor",
         "type: \"BatchNorm\"",
         {{2, 4}, {8, 16}},
         {},
         "Expected data blob at index 2 in layer bn not found."},
        {"batch norm, a short mean",
         "type: \"BatchNorm\"",
         {{2}, {8, 16}, {1}},
         {},
         "Data blob at index 0 in layer bn has an unexpected size."},
        {"batch norm, training statistics",
         "type: \"BatchNorm\" batch_norm_param { use_global_stats: false }",
         {{2, 4}, {8, 16}, {1}},
         {},
         "Parameter 'use_global_stats' is set to false"},
        {"scale without bias", "type: \"Scale\"", {{3, 5}}, {{0, 0}, {1, 1}, {0, 0}, {3, 5}}, ""},
        {"scale with bias",
         "type: \"Scale\" scale_param { bias_term: true }",
         {{3, 5}, {-1, 1}},
         {{0, 0}, {1, 1}, {-1, 1}, {3, 5}},
         ""},
        {"scale with bias but one blob",
         "type: \"Scale\" scale_param { bias_term: true }",
         {{3, 5}},
         {},
         "Expected data blob at index 1 in layer bn not found."},
        {"scale on axis 2",
         "type: \"Scale\" scale_param { axis: 2 }",
         {{3, 5}},
         {},
         "Loading Scale Layer: Only axis 1 is supported currently. Layer=bn Axis=2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        // The layer is called bn for Scale rows too, which is why the expected Scale messages also
        // name bn.
        caffe::NetParameter net =
            NetOn({1, 2, 2, 2}, std::string("layer { name: \"bn\" bottom: \"data\" top: \"bn\" ") + c.m_Layer + " }");
        // The order in the table decides the blob index: mean, variance, factor for BatchNorm, and
        // factor, bias for Scale.
        for (const std::vector<float>& blob : c.m_Blobs)
        {
            AddBlob(LayerNamed(net, "bn"), {static_cast<int64_t>(blob.size())}, blob);
        }
        if (c.m_Constants.empty())
        {
            ExpectRefusal(net, "bn", c.m_Message);
            continue;
        }
        const NetworkView view(*Build(net, "bn"));
        EXPECT_EQ(view["bn"].m_Type, norvi::LayerType::BatchNormalization);
        // Exact comparison works because the divisions in the table have whole results. A row with
        // a factor such as 3 would need a tolerance.
        EXPECT_EQ(view["bn"].m_Constants, c.m_Constants);
    }
}

// The channel count comes from the file and the constants are as long as that count. Filling even
// one default vector of 2000000000 floats first would take about 8 GB, so the blob size has to be
// compared before anything is allocated. Only one blob is added, so index 0 must also be checked
// before the others are looked for.
TEST(CaffeBatchNormAndScale, AChannelCountFromTheFileSizesNothingBeforeTheBlobsAreChecked)
{
    for (const char* type : {"BatchNorm", "Scale"})
    {
        SCOPED_TRACE(type);
        caffe::NetParameter net = NetOn({1, 2000000000, 1, 1}, std::string("layer { name: \"bn\" type: \"") + type +
                                                                   "\" bottom: \"data\" top: \"bn\" }");
        AddBlob(LayerNamed(net, "bn"), {2}, {1, 2});
        ExpectRefusal(net, "bn", "Data blob at index 0 in layer bn has an unexpected size. Expected 2000000000");
    }
}

// The axis is removed from the output shape: on [1, 3, 4, 5], axis 2 leaves {1, 3, 5}, and axis -1
// becomes 3 and leaves {1, 3, 4}.
TEST(CaffeArgMax, Axes)
{
    struct Case
    {
        const char* m_Param;
        int m_Axis;
        std::vector<unsigned int> m_Output; ///< empty: refused with m_Message
        const char* m_Message;
    };
    // A negative axis has the 4 dimensions added before the range check, and the message shows the
    // sum: -5 is reported as -1. On the other side, 4 is the first value out of range.
    const Case cases[] = {
        {"", 1, {1, 1, 1}, ""}, // no axis: over all of C x H x W, viewed as [1, 60, 1, 1]
        {"argmax_param { axis: 2 }", 2, {1, 3, 5}, ""},
        {"argmax_param { axis: -1 }", 3, {1, 3, 4}, ""},
        {"argmax_param { axis: 4 }", 0, {}, "input has input dim_size 4, requested axis: 4."},
        {"argmax_param { axis: -5 }", 0, {}, "requested axis: -1."},
        {"argmax_param { top_k: 2 }", 0, {}, "ArgMaxLayer: Only support top_k equals to 1. Layer=arg"},
        {"argmax_param { out_max_val: true }", 0, {}, "ArgMaxLayer: Does not support out_max_val. Layer=arg"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        const caffe::NetParameter net =
            NetOn({1, 3, 4, 5}, std::string("layer { name: \"arg\" type: \"ArgMax\" bottom: \"data\" top: \"arg\" ") +
                                    c.m_Param + " }");
        if (c.m_Output.empty())
        {
            ExpectRefusal(net, "arg", c.m_Message);
            continue;
        }
        // The parser is kept, where Build would drop it, because the output's binding info is
        // asked from the parser that made the network.
        auto parser = ICaffeParser::Create();
        norvi::INetworkPtr network = parser->CreateNetworkFromString(TextOf(net).c_str(), {}, {"arg"});
        EXPECT_EQ(DescriptorOf<norvi::ArgMinMaxDescriptor>(*network, "arg").m_Axis, c.m_Axis);
        const norvi::TensorInfo output = parser->GetNetworkOutputBindingInfo("arg").second;
        EXPECT_EQ(output.GetShape().AsVector(), c.m_Output);
        // The output holds positions and not values, so it is an integer tensor although the input
        // is float.
        EXPECT_EQ(output.GetDataType(), norvi::DataType::Signed32);
    }
}

TEST_P(CaffeLayerNumerics, ArgMaxWithoutAnAxisIndexesTheWholeSample)
{
    // Two samples of [3, 2, 2]. Sample 0's largest value, 9, is at flat index 7 (channel 1, the last position);
    // sample 1's, 11, at flat index 2. Along the channels each position has its own winner.
    const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 9, 8, 7, 1, 0, 3, 2, 11, 0, 1, 1, 1, 1, 0, 5, 0, 10};
    struct Case
    {
        const char* m_Param;
        std::vector<int> m_Expected;
    };
    // Along axis 1 the three channels compete at each position. In sample 0 the first position
    // holds 0, 4 and 8, so channel 2 wins, and the last holds 3, 9 and 0, so channel 1 wins.
    // Stating top_k as 1 must change nothing compared with the empty case.
    const Case cases[] = {
        {"", {7, 2}},
        {"argmax_param { top_k: 1 }", {7, 2}},
        {"argmax_param { axis: 1 }", {2, 2, 1, 1, 0, 2, 0, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Param);
        const caffe::NetParameter net = NetOn(
            {2, 3, 2, 2}, std::string("layer { name: \"arg\" type: \"ArgMax\" bottom: \"data\" top: \"arg\" ") +
                              c.m_Param + " }");
        // The element type is int to match the index output; the default float version would not
        // fit the tensor type this layer produces.
        EXPECT_EQ(RunNet<int>(net, true, {2, 3, 2, 2}, "arg", x, c.m_Expected.size(), GetParam()), c.m_Expected);
    }
}

// The input has three dimensions, so axis 2 exists in it. The refusal is thus about which axes are
// supported and not about the range.
TEST(CaffeSoftmax, AlongChannelsOnly)
{
    const caffe::NetParameter net =
        NetOn({1, 3, 4},
              "layer { name: \"prob\" type: \"Softmax\" bottom: \"data\" top: \"prob\" softmax_param { axis: 2 } }");
    EXPECT_TRUE(Contains(Refusal(net, "prob"), "Softmax layer prob: only axis 1 is supported"));
}

// The TEST_P bodies above run only through this list, once per name. Adding a backend here puts it
// through all the numeric comparisons with the same tolerances.
INSTANTIATE_TEST_SUITE_P(Backends, CaffeLayerNumerics, ::testing::Values("CpuRef", "CpuAcc"));
