//
// Caffe networks through the facade, in prototxt and caffemodel form, on CpuRef and CpuAcc, against values
// computed in the test.
//
#include "CaffeNaive.hpp"
#include "CaffeTestHelpers.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace caffetest;

namespace
{

// The parameter is the backend name, handed to the facade through GetParam(). Each test also loops
// over both file forms, so it covers four combinations.
class CaffeEndToEnd : public ::testing::TestWithParam<std::string>
{};

// Expects one batch in channel-first order, where channel c at position s lies at c * spatial + s.
// In the test below, position 0 holds 1, -1 and 4; with slope 0.1 the -1 becomes -0.1, and the
// softmax gives about 0.047, 0.016 and 0.938.
std::vector<float> NaiveLeakyReluSoftmaxOverChannels(const std::vector<float>& input, unsigned int channels,
                                                     unsigned int spatial, float slope)
{
    std::vector<float> activated(input.size());
    for (size_t i = 0; i < input.size(); ++i)
    {
        activated[i] = input[i] > 0 ? input[i] : input[i] * slope;
    }
    std::vector<float> out(input.size());
    for (unsigned int s = 0; s < spatial; ++s)
    {
        // The sum starts afresh at each position and must be complete before any channel is
        // divided by it, hence two loops over the channels.
        float sum = 0;
        for (unsigned int c = 0; c < channels; ++c)
        {
            sum += std::exp(activated[c * spatial + s]);
        }
        for (unsigned int c = 0; c < channels; ++c)
        {
            out[c * spatial + s] = std::exp(activated[c * spatial + s]) / sum;
        }
    }
    return out;
}

} // namespace

// The ReLU works in place: its bottom and top are both "data", the name of the network input. The
// softmax must therefore read the activated values, not the raw input, and the negative inputs
// make the two differ.
TEST_P(CaffeEndToEnd, InputReluSoftmax)
{
    // [1, 3, 2, 2]: the softmax runs over the 3 channels at each of the 4 positions.
    const caffe::NetParameter net = NetFromText(R"(
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 2 dim: 2 } } }
layer { name: "relu" type: "ReLU" bottom: "data" top: "data" relu_param { negative_slope: 0.1 } }
layer { name: "prob" type: "Softmax" bottom: "data" top: "prob" }
)");
    const std::vector<float> input = {1.0f, -2.0f, 0.5f, 3.0f, -1.0f, 2.0f, 0.0f, -0.5f, 4.0f, 1.5f, -3.0f, 0.25f};
    const std::vector<float> expected = NaiveLeakyReluSoftmaxOverChannels(input, 3, 4, 0.1f);
    // Both forms are written from the same message, so they must give the same expected values.
    // The trace names the form in a failure.
    for (bool binary : {false, true})
    {
        SCOPED_TRACE(binary ? "caffemodel" : "prototxt");
        const ScratchFile file(binary ? net.SerializeAsString() : TextOf(net));
        ExpectNear(RunThroughFacade(file.Path(), binary, "data", {1, 3, 2, 2}, "prob", input, 12, GetParam()), expected,
                   1e-5f);
    }
}

// Compares a whole network with a reference built step by step from the same weights. Only "prob"
// is requested, and the layer of type NoSuchType does not feed it, so the test also requires that
// such a layer does not stop the load.
TEST_P(CaffeEndToEnd, ConvBatchNormScaleResidualPoolInnerProduct)
{
    // A small residual block as Caffe writes them: batch norm, scale and ReLU in place on the convolutions, an
    // eltwise sum of the block's input and output, max pooling, an inner-product head and a softmax.
    caffe::NetParameter net = NetFromText(R"(
name: "tiny_resnet"
input: "data"
input_dim: 1 input_dim: 3 input_dim: 6 input_dim: 6
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 4 kernel_size: 3 pad: 1 } }
layer { name: "bn1" type: "BatchNorm" bottom: "conv1" top: "conv1" batch_norm_param { use_global_stats: true } }
layer { name: "scale1" type: "Scale" bottom: "conv1" top: "conv1" scale_param { bias_term: true } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "conv2" type: "Convolution" bottom: "conv1" top: "conv2"
        convolution_param { num_output: 4 kernel_size: 3 pad: 1 bias_term: false } }
layer { name: "bn2" type: "BatchNorm" bottom: "conv2" top: "conv2" }
layer { name: "scale2" type: "Scale" bottom: "conv2" top: "conv2" scale_param { bias_term: true } }
layer { name: "res" type: "Eltwise" bottom: "conv1" bottom: "conv2" top: "res" }
layer { name: "relu2" type: "ReLU" bottom: "res" top: "res" }
layer { name: "pool" type: "Pooling" bottom: "res" top: "pool" pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "ip" type: "InnerProduct" bottom: "pool" top: "ip" inner_product_param { num_output: 5 } }
layer { name: "prob" type: "Softmax" bottom: "ip" top: "prob" }
layer { name: "unused" type: "NoSuchType" bottom: "pool" top: "unused" }
)");
    // 4 filters over 3 input channels with 3 x 3 kernels take 108 weights; conv2 reads 4 channels
    // and takes 144.
    const std::vector<float> conv1W = Ramp(4 * 3 * 9, 0.01f);
    const std::vector<float> conv1B = {0.1f, -0.2f, 0.3f, 0.05f};
    const std::vector<float> conv2W = Ramp(4 * 4 * 9, 0.007f);
    const std::vector<float> mean1 = {0.2f, -0.4f, 0.6f, 0.0f}, var1 = {1.0f, 2.0f, 0.5f, 1.5f};
    const std::vector<float> mean2 = {-0.1f, 0.1f, 0.2f, -0.3f}, var2 = {0.8f, 1.2f, 2.4f, 0.4f};
    const std::vector<float> gamma1 = {1.5f, 0.5f, -1.0f, 2.0f}, beta1 = {0.1f, 0.2f, -0.3f, 0.0f};
    const std::vector<float> gamma2 = {0.7f, 1.1f, 0.9f, -0.6f}, beta2 = {-0.2f, 0.0f, 0.4f, 0.1f};
    const std::vector<float> ipW = Ramp(5 * 4 * 3 * 3, 0.02f);
    const std::vector<float> ipB = {0.0f, 0.5f, -0.5f, 1.0f, 0.25f};
    // Blobs are added in the order Caffe stores them: weights then bias for convolution and inner
    // product, mean, variance and scale factor for batch norm, and factor then offset for scale.
    AddBlob(LayerNamed(net, "conv1"), {4, 3, 3, 3}, conv1W);
    AddBlob(LayerNamed(net, "conv1"), {4}, conv1B);
    // Caffe stores mean and variance multiplied by the factor in the third blob. The first mean is
    // stored as 0.2 * 2 = 0.4, and dividing by 2.0 restores the 0.2 that the reference uses.
    // Ignoring the factor would give a different result.
    AddBlob(LayerNamed(net, "bn1"), {4}, {mean1[0] * 2, mean1[1] * 2, mean1[2] * 2, mean1[3] * 2});
    AddBlob(LayerNamed(net, "bn1"), {4}, {var1[0] * 2, var1[1] * 2, var1[2] * 2, var1[3] * 2});
    AddBlob(LayerNamed(net, "bn1"), {1}, {2.0f});
    AddBlob(LayerNamed(net, "scale1"), {4}, gamma1);
    AddBlob(LayerNamed(net, "scale1"), {4}, beta1);
    // No bias blob follows, because conv2 sets bias_term to false; the reference passes an empty
    // bias list to match.
    AddBlob(LayerNamed(net, "conv2"), {4, 4, 3, 3}, conv2W);
    AddBlob(LayerNamed(net, "bn2"), {4}, mean2);
    AddBlob(LayerNamed(net, "bn2"), {4}, var2);
    AddBlob(LayerNamed(net, "bn2"), {1}, {1.0f});
    AddBlob(LayerNamed(net, "scale2"), {4}, gamma2);
    AddBlob(LayerNamed(net, "scale2"), {4}, beta2);
    AddBlob(LayerNamed(net, "ip"), {5, 36}, ipW);
    AddBlob(LayerNamed(net, "ip"), {5}, ipB);

    const Image x = MakeImage(1, 3, 6, 6, Ramp(108, 0.03f));
    // A 3 x 3 kernel with padding 1 and Caffe's default stride of 1 keeps the 6 x 6 size (6 + 2 -
    // 3 + 1 = 6), so the outputs of both convolutions can be added element by element.
    Window k3;
    k3.kh = k3.kw = 3;
    k3.ph = k3.pw = 1;
    // Read from the inside out, the calls follow the in-place layers: convolution, batch norm,
    // scale, ReLU. The net leaves the batch norm epsilon unset, and 1e-5 is Caffe's default.
    const Image block1 = NaiveRelu(NaivePerChannel(
        NaiveBatchNorm(NaiveConvolution(x, conv1W, conv1B, 4, 1, k3), mean1, var1, 1.0f, 1e-5f), gamma1, beta1));
    // The input is block1 because "conv1" already names the result of relu1 when conv2 reads it.
    // There is no ReLU here; the net applies relu2 only after the sum.
    const Image block2 = NaivePerChannel(
        NaiveBatchNorm(NaiveConvolution(block1, conv2W, {}, 4, 1, k3), mean2, var2, 1.0f, 1e-5f), gamma2, beta2);
    Image sum = block1;
    for (size_t i = 0; i < sum.data.size(); ++i)
    {
        sum.data[i] += block2.data[i];
    }
    // Pooling 2 x 2 with stride 2 turns 6 x 6 into 3 x 3, so the inner product sees 4 * 3 * 3 = 36
    // values, the second dimension of its weight blob.
    Window k2;
    k2.kh = k2.kw = k2.sh = k2.sw = 2;
    const Image pooled = NaivePooling(NaiveRelu(sum), true, k2);
    std::vector<float> expected = NaiveInnerProduct(pooled.data, 1, ipW, ipB);
    // Softmax over the 5 scores: the first loop replaces each score with its exponential and adds
    // it up, and the second divides by the finished total.
    float total = 0;
    for (float& v : expected)
    {
        v = std::exp(v);
        total += v;
    }
    for (float& v : expected)
    {
        v /= total;
    }

    for (bool binary : {false, true})
    {
        SCOPED_TRACE(binary ? "caffemodel" : "prototxt");
        const ScratchFile file(binary ? net.SerializeAsString() : TextOf(net));
        ExpectNear(RunThroughFacade(file.Path(), binary, "data", {1, 3, 6, 6}, "prob", x.data, 5, GetParam()), expected,
                   1e-5f);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, CaffeEndToEnd, ::testing::Values("CpuRef", "CpuAcc"));
