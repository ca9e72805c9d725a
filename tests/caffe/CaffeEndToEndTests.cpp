//
// Caffe networks through the facade, in prototxt and caffemodel form, on CpuRef and CpuAcc, against values
// computed in the test.
//
#include "CaffeTestHelpers.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace caffetest;

namespace
{

class CaffeEndToEnd : public ::testing::TestWithParam<std::string>
{};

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
    for (bool binary : {false, true})
    {
        SCOPED_TRACE(binary ? "caffemodel" : "prototxt");
        const ScratchFile file(binary ? net.SerializeAsString() : TextOf(net));
        ExpectNear(RunThroughFacade(file.Path(), binary, "data", {1, 3, 2, 2}, "prob", input, 12, GetParam()),
                   expected, 1e-5f);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, CaffeEndToEnd, ::testing::Values("CpuRef", "CpuAcc"));
