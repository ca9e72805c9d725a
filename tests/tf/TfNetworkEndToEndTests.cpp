//
// Convolutional graphs through the facade on CpuRef and CpuAcc, in NHWC and NCHW, against naive computations.
//
#include "TfFacadeRunner.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tftest;

namespace
{

/// A feature map in NHWC order with batch 1.
struct Map
{
    // The vector holds h * w * c floats with the channel index running fastest. Neither the struct
    // nor its accessors check that size or the indices, so an initialiser must pass a vector of
    // the matching length.
    unsigned h, w, c;
    std::vector<float> v;
    // Rows are the outermost index, then columns, then channels. In a 6 by 6 map of 3 channels,
    // at(1, 2, 1) reads element (1 * 6 + 2) * 3 + 1 = 25.
    float& at(unsigned y, unsigned x, unsigned ch) { return v[(y * w + x) * c + ch]; }
    float at(unsigned y, unsigned x, unsigned ch) const { return v[(y * w + x) * c + ch]; }
};

/// TensorFlow's SAME or VALID rule: output size and front padding.
std::pair<unsigned, int> Window(unsigned in, unsigned k, unsigned stride, bool same)
{
    // VALID uses whole windows and no padding: an input of 5 with a kernel of 3 and stride 2 gives
    // (5 - 3) / 2 + 1 = 2. The kernel must not exceed the input, because the subtraction is
    // unsigned and would wrap.
    if (!same)
    {
        return {(in - k) / stride + 1, 0};
    }
    // SAME rounds in / stride up, whatever the kernel size: 7 with stride 2 gives (7 + 1) / 2 = 4.
    const unsigned out = (in + stride - 1) / stride;
    // The difference is taken in signed integers because it can fall below zero: input 4, kernel 1
    // and stride 2 need 2 + 1 - 4 = -1, which the return clamps to 0. Halving rounds down, so an
    // odd unit goes behind: input 6, kernel 3 and stride 2 need 1, and the front gets 0.
    const int needed = static_cast<int>((out - 1) * stride + k) - static_cast<int>(in);
    return {out, std::max(0, needed) / 2};
}

/// Filter [kh, kw, ci, co] (depthwise: [kh, kw, c, m], output channel ch * m + j).
Map Conv(const Map& in, const std::vector<float>& filter, unsigned kh, unsigned kw, unsigned co, unsigned stride,
         bool same, bool depthwise)
{
    // Window returns just the size and the front padding. The padding behind needs no value of its
    // own, since the loops below skip each position past the end of the input.
    const auto hw = Window(in.h, kh, stride, same);
    const auto ww = Window(in.w, kw, stride, same);
    // For a depthwise filter co is the multiplier, not the channel count: 4 input channels with co
    // = 2 give 8 output channels.
    const unsigned outC = depthwise ? in.c * co : co;
    Map out{hw.first, ww.first, outC, std::vector<float>(hw.first * ww.first * outC, 0.f)};
    for (unsigned y = 0; y < out.h; ++y)
        for (unsigned x = 0; x < out.w; ++x)
            for (unsigned o = 0; o < outC; ++o)
            {
                float sum = 0;
                for (unsigned i = 0; i < kh; ++i)
                    for (unsigned j = 0; j < kw; ++j)
                    {
                        // The padded position is turned into an int before the front padding is
                        // taken off, so y = 0, i = 0 with padding 1 gives -1 rather than a huge
                        // unsigned number. Skipping such positions has the same effect as padding
                        // with zeros.
                        const int iy = static_cast<int>(y * stride + i) - hw.second;
                        const int ix = static_cast<int>(x * stride + j) - ww.second;
                        if (iy < 0 || ix < 0 || iy >= static_cast<int>(in.h) || ix >= static_cast<int>(in.w))
                            continue;
                        if (depthwise)
                        {
                            // Undoes the ch * m + j numbering: with a multiplier of 2, output
                            // channel 5 reads input channel 2 and its filter number 1. Each output
                            // channel therefore depends on a single input channel.
                            const unsigned ch = o / co, m = o % co;
                            sum += in.at(iy, ix, ch) * filter[((i * kw + j) * in.c + ch) * co + m];
                        }
                        else
                        {
                            // A plain convolution sums over the input channels as well. The filter
                            // index keeps the [kh, kw, ci, co] order with the output channel
                            // running fastest, which is how the same vector is handed to the graph
                            // as a constant.
                            for (unsigned ch = 0; ch < in.c; ++ch)
                                sum += in.at(iy, ix, ch) * filter[((i * kw + j) * in.c + ch) * co + o];
                        }
                    }
                out.at(y, x, o) = sum;
            }
    return out;
}

// Pools without padding, so the window must fit the input in both directions; the unsigned
// subtractions would wrap otherwise. Rows or columns that do not fill a last window are left out.
Map Pool(const Map& in, unsigned k, unsigned stride, bool max)
{
    const unsigned oh = (in.h - k) / stride + 1, ow = (in.w - k) / stride + 1;
    Map out{oh, ow, in.c, std::vector<float>(oh * ow * in.c)};
    for (unsigned y = 0; y < oh; ++y)
        for (unsigned x = 0; x < ow; ++x)
            for (unsigned ch = 0; ch < in.c; ++ch)
            {
                // A maximum starts from minus infinity so that a window of negative values still
                // yields its own largest one. An average starts from 0 because it is a running
                // sum.
                float acc = max ? -INFINITY : 0.f;
                for (unsigned i = 0; i < k; ++i)
                    for (unsigned j = 0; j < k; ++j)
                    {
                        const float v = in.at(y * stride + i, x * stride + j, ch);
                        // Each value is divided by the full window area as it is added. That is
                        // exact in meaning here because no window reaches outside the input, so
                        // there is no question of counting padded cells.
                        acc = max ? std::max(acc, v) : acc + v / static_cast<float>(k * k);
                    }
                out.at(y, x, ch) = acc;
            }
    return out;
}

// Applies f in place to each value together with its channel number. The index modulo c is the
// channel only because channels are innermost in Map; a map filled in NCHW order would get the
// wrong bias or scale.
void PerChannel(Map& m, const std::function<float(float, unsigned)>& f)
{
    for (size_t i = 0; i < m.v.size(); ++i)
    {
        m.v[i] = f(m.v[i], static_cast<unsigned>(i % m.c));
    }
}

/// x [1, k] times w [k, n] (or w [n, k] transposed) plus b.
std::vector<float> Dense(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                         bool transposed)
{
    // The output size comes from the bias, so b must have one entry per output even where the
    // graph adds it in a separate node. The sums start from a copy of b.
    const size_t k = x.size(), n = b.size();
    std::vector<float> out(b);
    // The weight index follows the storage order. With k = 4 and n = 2, output 1 and input 2 read
    // w[1 * 4 + 2] = w[6] when transposed and w[2 * 2 + 1] = w[5] otherwise.
    for (size_t o = 0; o < n; ++o)
        for (size_t i = 0; i < k; ++i)
            out[o] += x[i] * w[transposed ? o * k + i : i * n + o];
    return out;
}

// Subtracts the maximum before the exponential, so the largest exponent is 0 and exp cannot
// overflow. The common factor cancels in the division by the sum, so the result is the same
// softmax.
std::vector<float> Softmax(const std::vector<float>& in)
{
    float maximum = -INFINITY, sum = 0;
    for (float v : in)
        maximum = std::max(maximum, v);
    std::vector<float> out;
    for (float v : in)
        out.push_back(std::exp(v - maximum));
    for (float v : out)
        sum += v;
    for (float& v : out)
        v /= sum;
    return out;
}

// The strides hold one entry per input dimension in the order of the given format: a stride of 2
// is {1, 2, 2, 1} in NHWC and {1, 1, 2, 2} in NCHW. The filter keeps TensorFlow's height, width,
// channels order in both.
NodeBuilder Conv2D(GraphBuilder& g, const std::string& name, const std::vector<std::string>& inputs,
                   const char* padding, const char* format, std::vector<int64_t> strides, bool depthwise = false)
{
    return g.Op(depthwise ? "DepthwiseConv2dNative" : "Conv2D", name, inputs)
        .String("padding", padding)
        .String("data_format", format)
        .Ints("strides", strides);
}

} // namespace

// conv + bias + batch norm + ReLU6, a depthwise block with multiplier 2, a split whose halves are added and
// concatenated again, max pooling, a flattening reshape and a MatMul + Add head under a softmax.
TEST(TfNetworkEndToEnd, NhwcConvNetWithFullyConnectedHead)
{
    // The lengths must agree with the constant shapes below. The 32 rows of wfc follow from the
    // layers before it: pooling leaves 2 by 2 positions of 8 channels, and 2 * 2 * 8 = 32.
    const std::vector<float> w1 = RandomValues(3 * 3 * 3 * 4, 1), b1 = RandomValues(4, 2), scale = RandomValues(4, 3, 0.5f, 1.5f),
                             offset = RandomValues(4, 4), mean = RandomValues(4, 5), variance = RandomValues(4, 6, 0.5f, 2.f),
                             dw = RandomValues(3 * 3 * 4 * 2, 7), wfc = RandomValues(32 * 5, 8), bfc = RandomValues(5, 9);
    GraphBuilder g;
    g.Placeholder("x");
    g.Const("w1", {3, 3, 3, 4}, w1);
    g.Const("b1", {4}, b1);
    g.Const("scale", {4}, scale);
    g.Const("offset", {4}, offset);
    g.Const("mean", {4}, mean);
    g.Const("variance", {4}, variance);
    g.Const("dw", {3, 3, 4, 2}, dw);
    g.IntConst("split_axis", {}, {3});
    g.IntConst("concat_axis", {}, {3});
    // The -1 takes what remains after the batch of 1, so the pooled [1, 2, 2, 8] becomes [1, 32],
    // the width that the weights expect.
    g.IntConst("flat", {2}, {1, -1});
    g.Const("wfc", {32, 5}, wfc);
    g.Const("bfc", {5}, bfc);
    Conv2D(g, "conv", {"x", "w1"}, "SAME", "NHWC", {1, 1, 1, 1});
    g.Op("BiasAdd", "bias", {"conv", "b1"}).String("data_format", "NHWC");
    // With is_training false the node normalises with the mean and variance inputs, not with those
    // of the batch. The epsilon must stay equal to the 0.001f in the naive formula further down.
    g.Op("FusedBatchNorm", "bn", {"bias", "scale", "offset", "mean", "variance"})
        .Float("epsilon", 0.001f)
        .Bool("is_training", false);
    g.Op("Relu6", "relu", {"bn"});
    Conv2D(g, "depthwise", {"relu", "dw"}, "SAME", "NHWC", {1, 2, 2, 1}, true);
    // Cuts the 8 depthwise channels into two pieces of 4. The second piece is read by two nodes,
    // the addition and the concatenation, so this also covers an output slot with more than one
    // consumer.
    g.Op("Split", "split", {"split_axis", "depthwise"}).Int("num_split", 2);
    g.Op("Add", "residual", {"split:0", "split:1"});
    g.Op("ConcatV2", "concat", {"residual", "split:1", "concat_axis"}).Int("N", 2);
    g.Op("MaxPool", "pool", {"concat"})
        .String("padding", "VALID")
        .String("data_format", "NHWC")
        .Ints("ksize", {1, 2, 2, 1})
        .Ints("strides", {1, 1, 1, 1});
    g.Op("Reshape", "flatten", {"pool", "flat"});
    g.Op("MatMul", "matmul", {"flatten", "wfc"});
    g.Op("Add", "logits", {"matmul", "bfc"});
    g.Op("Softmax", "y", {"logits"});

    const std::vector<float> x = RandomValues(6 * 6 * 3, 10);
    Map m = Conv(Map{6, 6, 3, x}, w1, 3, 3, 4, 1, true, false);
    // Bias, batch normalisation and Relu6 are folded into one function per channel, in the order
    // of the graph nodes. The clamp to 0 and 6 must come last, since scale and offset can move a
    // value across either limit.
    PerChannel(m, [&](float v, unsigned c) {
        const float normalised = (v + b1[c] - mean[c]) / std::sqrt(variance[c] + 0.001f) * scale[c] + offset[c];
        return std::min(6.f, std::max(0.f, normalised));
    });
    // Size 6 with kernel 3 and stride 2 gives 3 outputs and needs one unit of padding, which falls
    // behind. A backend that put it in front would differ in its values but not in its shape.
    m = Conv(m, dw, 3, 3, 2, 2, true, true); // [3, 3, 8]
    Map cat{3, 3, 8, std::vector<float>(72)};
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned xx = 0; xx < 3; ++xx)
            for (unsigned c = 0; c < 4; ++c)
            {
                // Channels 0 to 3 hold the sum of both halves and channels 4 to 7 the untouched
                // second half, matching the input order of the concatenation.
                cat.at(y, xx, c) = m.at(y, xx, c) + m.at(y, xx, c + 4);
                cat.at(y, xx, c + 4) = m.at(y, xx, c + 4);
            }
    const Map pooled = Pool(cat, 2, 1, true);
    // The pooled values can be used as a flat vector directly, because Map stores them in the same
    // NHWC order that the Reshape node flattens.
    const std::vector<float> expected = Softmax(Dense(pooled.v, wfc, bfc, false));

    // The reference is computed once and the same graph is then run from both its binary and its
    // text form on each backend, so a difference between two runs points to the form or the
    // backend.
    for (bool binary : {true, false})
    {
        for (const std::string& backend : Backends)
        {
            SCOPED_TRACE(backend + (binary ? " binary" : " text"));
            const auto results = RunThroughFacade(g, binary, backend, {{"x", {1, 6, 6, 3}, x}}, {{"y", 5}});
            // Stops the test here if the count is wrong, because the next line reads results[0].
            ASSERT_EQ(results.size(), 1u);
            ExpectNear(results[0], expected, 1e-4f);
        }
    }
}

// The same kind of stack in NCHW: strided conv + bias + ReLU, average pooling, a spatial mean and a MatMul with
// transposed weights + Add head.
TEST(TfNetworkEndToEnd, NchwConvNet)
{
    // The weights are stored as [outputs, inputs] = [2, 4], the reverse of the first test, which
    // is why the MatMul node sets transpose_b and Dense is called with transposed true.
    const std::vector<float> w1 = RandomValues(3 * 3 * 3 * 4, 21), b1 = RandomValues(4, 22), wfc = RandomValues(2 * 4, 23),
                             bfc = RandomValues(2, 24);
    GraphBuilder g;
    g.Placeholder("x");
    g.Const("w1", {3, 3, 3, 4}, w1);
    g.Const("b1", {4}, b1);
    // Axes 2 and 3 are height and width in NCHW, so the mean leaves the batch and the channels.
    g.IntConst("axes", {2}, {2, 3});
    g.Const("wfc", {2, 4}, wfc);
    g.Const("bfc", {2}, bfc);
    Conv2D(g, "conv", {"x", "w1"}, "SAME", "NCHW", {1, 1, 2, 2});
    g.Op("BiasAdd", "bias", {"conv", "b1"}).String("data_format", "NCHW");
    g.Op("Relu", "relu", {"bias"});
    g.Op("AvgPool", "pool", {"relu"})
        .String("padding", "VALID")
        .String("data_format", "NCHW")
        .Ints("ksize", {1, 1, 2, 2})
        .Ints("strides", {1, 1, 1, 1});
    // Dropping the reduced dimensions turns [1, 4, 3, 3] into [1, 4], the two-dimensional input
    // that the MatMul node takes without a Reshape between them.
    g.Op("Mean", "mean", {"pool", "axes"}).Bool("keep_dims", false);
    g.Op("MatMul", "matmul", {"mean", "wfc"}).Bool("transpose_b", true);
    // The bias is the first operand here and the second in the NHWC test, so both orders of the
    // Add are run.
    g.Op("Add", "y", {"bfc", "matmul"});

    // x is NCHW [1, 3, 7, 7]; the naive path works on NHWC.
    const std::vector<float> x = RandomValues(3 * 7 * 7, 25);
    Map in{7, 7, 3, std::vector<float>(x.size())};
    // Moves each channel plane into interleaved order: channel 2 at position 10 goes from x[2 * 49
    // + 10] = x[108] to in.v[10 * 3 + 2] = in.v[32]. The graph itself is still fed the original x.
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned i = 0; i < 49; ++i)
            in.v[i * 3 + c] = x[c * 49 + i];
    Map m = Conv(in, w1, 3, 3, 4, 2, true, false); // [4, 4, 4]
    PerChannel(m, [&](float v, unsigned c) { return std::max(0.f, v + b1[c]); });
    const Map pooled = Pool(m, 2, 1, false); // [3, 3, 4]
    std::vector<float> means(4, 0.f);
    // In NHWC order the index modulo 4 is the channel. Each of the 4 channels has 3 * 3 = 9 pooled
    // values, hence the division by 9.
    for (size_t i = 0; i < pooled.v.size(); ++i)
        means[i % 4] += pooled.v[i] / 9.f;
    const std::vector<float> expected = Dense(means, wfc, bfc, true);

    for (const std::string& backend : Backends)
    {
        SCOPED_TRACE(backend);
        const auto results = RunThroughFacade(g, true, backend, {{"x", {1, 3, 7, 7}, x}}, {{"y", 2}});
        ASSERT_EQ(results.size(), 1u);
        ExpectNear(results[0], expected, 1e-4f);
    }
}

// Leaky ReLU fused from Maximum(Mul(x, 0.2), x), and AddN of six inputs, against naive values.
TEST(TfNetworkEndToEnd, LeakyReluAndAddN)
{
    GraphBuilder g;
    g.Placeholder("x");
    g.Const("alpha", FloatTensor({}, {0.2f}));
    // A factor above 1 must not be taken for a leaky slope. The maximum of 2x and x is 2 for x = 1
    // and -1 for x = -1, whereas a leaky ReLU of slope 2 would give 1 and -2.
    g.Const("alpha2", FloatTensor({}, {2.f}));
    g.Op("Mul", "scaled", {"x", "alpha"});
    g.Op("Maximum", "leaky", {"scaled", "x"});
    g.Op("Mul", "scaled2", {"alpha2", "x"});
    g.Op("Maximum", "notleaky", {"x", "scaled2"});
    // Each of the three tensors appears twice, which gives six inputs and the factor 2 in the
    // expected value.
    g.Op("AddN", "y", {"x", "leaky", "notleaky", "x", "leaky", "notleaky"}).Int("N", 6);
    const std::vector<float> x = RandomValues(2 * 3 * 3 * 5, 31, -2.f, 2.f);
    std::vector<float> expected;
    for (float v : x)
    {
        // For x = -1 the terms are -1, -0.2 and -1, so y is -4.4; for x = 1 they are 1, 1 and 2,
        // so y is 8.
        const float leaky = std::max(0.2f * v, v), notLeaky = std::max(2.f * v, v);
        expected.push_back(2 * (v + leaky + notLeaky));
    }
    for (const std::string& backend : Backends)
    {
        SCOPED_TRACE(backend);
        const auto results = RunThroughFacade(g, true, backend, {{"x", {2, 3, 3, 5}, x}}, {{"y", x.size()}});
        ASSERT_EQ(results.size(), 1u);
        ExpectNear(results[0], expected, 1e-5f);
    }
}

// One node of each shape, joining and normalising operation on both backends, against values worked out here.
TEST(TfNetworkEndToEnd, ShapeJoiningAndNormalisingOperations)
{
    struct Case
    {
        const char* name;
        std::vector<uint32_t> dims;
        std::function<void(GraphBuilder&)> build; // defines "y" from the Placeholder "x"
        std::vector<float> expected;              // for x = 1, 2, 3, ...
    };
    // Distinct rising values make a wrong element order visible, which a constant input would
    // hide.
    auto counting = [](size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<float>(i + 1);
        return v;
    };
    // LRN of depth radius 1 over 3 channels of 1, 2, 3: x / (bias + alpha * sum of squares nearby)^beta.
    auto lrn = [](float v, float squares) { return v / std::pow(1.f + 0.5f * squares, 0.75f); };
    const Case cases[] = {
        {"Pad", {1, 2, 2, 1},
         [](GraphBuilder& g) {
             // The rows are pairs of front and back amounts for each dimension: one row of zeros
             // above and one column of zeros behind, turning 2 by 2 into 3 by 3.
             g.IntConst("p", {4, 2}, {0, 0, 1, 0, 0, 1, 0, 0});
             g.Op("Pad", "y", {"x", "p"});
         },
         {0, 0, 0, 1, 2, 0, 3, 4, 0}},
        {"Transpose", {1, 2, 3, 1},
         [](GraphBuilder& g) {
             g.IntConst("perm", {4}, {0, 3, 2, 1});
             g.Op("Transpose", "y", {"x", "perm"});
         },
         {1, 4, 2, 5, 3, 6}},
        {"StridedSlice", {4, 6},
         [](GraphBuilder& g) {
             // Takes rows 1 and 2 and columns 0, 2 and 4. Row 1 of the input holds 7 to 12, so it
             // gives 7, 9, 11.
             g.IntConst("b", {2}, {1, 0});
             g.IntConst("e", {2}, {3, 6});
             g.IntConst("s", {2}, {1, 2});
             g.Op("StridedSlice", "y", {"x", "b", "e", "s"})
                 .Int("begin_mask", 0)
                 .Int("end_mask", 0)
                 .Int("ellipsis_mask", 0)
                 .Int("new_axis_mask", 0)
                 .Int("shrink_axis_mask", 0);
         },
         {7, 9, 11, 13, 15, 17}},
        {"ConcatV2 on channels of NCHW", {1, 2, 1, 2},
         [](GraphBuilder& g) {
             g.IntConst("axis", {}, {1});
             g.Const("minus", FloatTensor({}, {-1.f}));
             g.Op("Mul", "negative", {"x", "minus"});
             g.Op("ConcatV2", "y", {"negative", "x", "axis"});
         },
         {-1, -2, -3, -4, 1, 2, 3, 4}},
        {"Split, second piece", {1, 1, 2, 4},
         [](GraphBuilder& g) {
             // Each position has 4 channels, and slot 1 holds the last two: 3, 4 and then 7, 8.
             // The Identity gives that slot a node name of its own to use as the output.
             g.IntConst("axis", {}, {3});
             g.Op("Split", "s", {"axis", "x"}).Int("num_split", 2);
             g.Op("Identity", "y", {"s:1"});
         },
         {3, 4, 7, 8}},
        {"Gather", {5, 2},
         [](GraphBuilder& g) {
             g.IntConst("i", {2}, {4, 0});
             g.Op("Gather", "y", {"x", "i"}).Int("axis", 0);
         },
         {9, 10, 1, 2}},
        {"Pack on axis 1", {2, 2},
         [](GraphBuilder& g) {
             // Packing on axis 1 makes [2, 2, 2], so the rows of both inputs alternate; axis 0
             // would have placed one whole input after the other.
             g.Const("ten", FloatTensor({}, {10.f}));
             g.Op("Mul", "big", {"x", "ten"});
             g.Op("Pack", "y", {"x", "big"}).Int("axis", 1);
         },
         {1, 2, 10, 20, 3, 4, 30, 40}},
        {"Sub, RealDiv and Minimum of a vector", {1, 1, 2, 2},
         [](GraphBuilder& g) {
             // From 1, 2, 3, 4 the subtraction gives 0, 0, 2, 2, the division 0, 0, 2, 1 and the
             // minimum 0, 0, 1, 1. The vector runs along the last dimension in each of the three.
             g.Const("v", FloatTensor({2}, {1.f, 2.f}));
             g.Op("Sub", "sub", {"x", "v"});
             g.Op("RealDiv", "div", {"sub", "v"});
             g.Op("Minimum", "y", {"div", "v"});
         },
         {0, 0, 1, 1}},
        {"Mean over height and width, kept", {1, 2, 2, 2},
         [](GraphBuilder& g) {
             // Channel 0 holds 1, 3, 5, 7 with mean 4, and channel 1 holds 2, 4, 6, 8 with mean 5.
             g.IntConst("a", {2}, {1, 2});
             g.Op("Mean", "y", {"x", "a"}).Bool("keep_dims", true);
         },
         {4, 5}},
        {"Squeeze and ExpandDims", {1, 3, 1},
         [](GraphBuilder& g) {
             g.Op("Squeeze", "s", {"x"});
             g.Op("ExpandDims", "y", {"s"}).Int("Tdim", 0);
         },
         {1, 2, 3}},
        {"ResizeBilinear 2x2 to 3x3", {1, 2, 2, 1},
         [](GraphBuilder& g) {
             // In the middle row the position is 2/3, so its first value is 1 + 2 * 2/3 = 7/3. The
             // next column adds another 2/3 and gives 3.
             g.IntConst("size", {2}, {3, 3});
             g.Op("ResizeBilinear", "y", {"x", "size"});
         },
         // Source position out * 2 / 3, clamped at the last row and column.
         {1, 5.f / 3, 2, 7.f / 3, 3, 10.f / 3, 3, 11.f / 3, 4}},
        {"LRN", {1, 1, 1, 3},
         [](GraphBuilder& g) {
             // The window is cut off at both ends of the channels: the first one sees 1 and 2, the
             // last one 2 and 3, and just the middle one sees all three squares.
             g.Op("LRN", "y", {"x"})
                 .Int("depth_radius", 1)
                 .Float("alpha", 0.5f)
                 .Float("beta", 0.75f)
                 .Float("bias", 1.f);
         },
         {lrn(1, 1 + 4), lrn(2, 1 + 4 + 9), lrn(3, 4 + 9)}},
    };
    for (const Case& c : cases)
    {
        size_t count = 1;
        for (uint32_t d : c.dims)
            count *= d;
        GraphBuilder g;
        g.Placeholder("x");
        c.build(g);
        for (const std::string& backend : Backends)
        {
            SCOPED_TRACE(std::string(c.name) + " on " + backend);
            // The graph is parsed again for each backend with the input shape of the case, and the
            // output buffer is sized by the expected values.
            const auto results =
                RunThroughFacade(g, true, backend, {{"x", c.dims, counting(count)}}, {{"y", c.expected.size()}});
            ASSERT_EQ(results.size(), 1u);
            ExpectNear(results[0], c.expected, 1e-5f);
        }
    }
}
