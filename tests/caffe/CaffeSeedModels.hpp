//
// Small Caffe networks, one per family of layers, as prototxt and as caffemodel (weights in both): seeds of the
// fuzz target and of the replay test. Each has an output "prob", the one the fuzz target asks for.
//
#pragma once

#include "caffe/CaffeTestHelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace caffetest
{

// The name becomes the file stem in caffe_write_seeds, so two seeds with one name would overwrite
// each other.
struct SeedModel
{
    std::string m_Name;
    caffe::NetParameter m_Net;
    std::vector<std::string> m_Outputs;
};

inline std::vector<SeedModel> SeedModels()
{
    std::vector<SeedModel> seeds;
    seeds.push_back({"inplace_relu_softmax",
                     NetFromText(R"(
input: "data"
input_dim: 1 input_dim: 3 input_dim: 2 input_dim: 2
layer { name: "relu" type: "ReLU" bottom: "data" top: "data" relu_param { negative_slope: 0.5 } }
layer { name: "prob" type: "Softmax" bottom: "data" top: "prob" }
)"),
                     {"prob"}});
    // Both outputs are requested so that both branches of the split are reached: "a" goes straight
    // to r1, "b" passes through the dropout first.
    seeds.push_back({"split_dropout",
                     NetFromText(R"(
layer { name: "in" type: "Input" top: "in" input_param { shape { dim: 1 dim: 4 } } }
layer { name: "split" type: "Split" bottom: "in" top: "a" top: "b" }
layer { name: "drop" type: "Dropout" bottom: "b" top: "d" }
layer { name: "r1" type: "ReLU" bottom: "a" top: "r1" }
layer { name: "r2" type: "ReLU" bottom: "d" top: "prob" }
)"),
                     {"r1", "prob"}});
    // One per layer family, each with its weights.
    auto add = [&seeds](const char* name, const char* text,
                        const std::vector<std::pair<const char*, std::vector<size_t>>>& blobs) {
        // Blobs are added to the seed's own copy of the net before it is moved into the list.
        // LayerNamed throws if a name in the table matches no layer.
        SeedModel seed{name, NetFromText(text), {"prob"}};
        for (const auto& layerBlobs : blobs)
        {
            // The order of the counts is the order of the blobs in the layer: weights first, then
            // the bias where there is one.
            for (size_t count : layerBlobs.second)
            {
                // Each blob is flat, with the element count as its single dimension, and each
                // starts the ramp again at 0.1.
                AddBlob(LayerNamed(seed.m_Net, layerBlobs.first), {static_cast<int64_t>(count)}, Ramp(count));
            }
        }
        seeds.push_back(std::move(seed));
    };
    // The convolution has 2 outputs x 2 inputs x 3 x 3 = 36 weights and 2 biases. BatchNorm holds
    // mean, variance and a single scale factor.
    add("conv_bn_scale", R"(
input: "data" input_dim: 1 input_dim: 2 input_dim: 4 input_dim: 4
layer { name: "conv" type: "Convolution" bottom: "data" top: "conv"
        convolution_param { num_output: 2 kernel_size: 3 pad: 1 } }
layer { name: "bn" type: "BatchNorm" bottom: "conv" top: "conv" }
layer { name: "scale" type: "Scale" bottom: "conv" top: "conv" scale_param { bias_term: true } }
layer { name: "prob" type: "ReLU" bottom: "conv" top: "prob" }
)",
        {{"conv", {36, 2}}, {"bn", {2, 2, 1}}, {"scale", {2, 2}}});
    // Grouping divides the inputs per filter: 4 x (4 / 4) x 3 x 3 = 36 weights for "dw", and 4 x
    // (4 / 2) x 1 x 1 = 8 for "prob", which has no bias.
    add("grouped_conv", R"(
input: "data" input_dim: 1 input_dim: 4 input_dim: 4 input_dim: 4
layer { name: "dw" type: "Convolution" bottom: "data" top: "dw"
        convolution_param { num_output: 4 kernel_size: 3 group: 4 } }
layer { name: "prob" type: "Convolution" bottom: "dw" top: "prob"
        convolution_param { num_output: 4 kernel_size: 1 group: 2 bias_term: false } }
)",
        {{"dw", {36, 4}}, {"prob", {8}}});
    // 3 outputs x 2 inputs x 2 x 2 = 24 weights, and 3 biases.
    add("deconv", R"(
input: "data" input_dim: 1 input_dim: 2 input_dim: 2 input_dim: 2
layer { name: "prob" type: "Deconvolution" bottom: "data" top: "prob"
        convolution_param { num_output: 3 kernel_size: 2 stride: 2 } }
)",
        {{"prob", {24, 3}}});
    // (5 + 2 - 2) / 2 is 2.5, so the pooled size depends on rounding. Neither layer has weights,
    // hence the empty list.
    add("pool_lrn", R"(
input: "data" input_dim: 1 input_dim: 3 input_dim: 5 input_dim: 5
layer { name: "pool" type: "Pooling" bottom: "data" top: "pool"
        pooling_param { pool: AVE kernel_size: 2 stride: 2 pad: 1 } }
layer { name: "prob" type: "LRN" bottom: "pool" top: "prob" lrn_param { local_size: 3 alpha: 0.1 beta: 0.75 } }
)",
        {});
    // Concat joins two tensors of 2 channels into 4 x 2 x 2 = 16 values, so the inner product
    // needs 16 x 3 = 48 weights and 3 biases.
    add("eltwise_concat_ip_argmax", R"(
layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 2 dim: 2 dim: 2 } } }
layer { name: "relu" type: "ReLU" bottom: "data" top: "relu" }
layer { name: "sum" type: "Eltwise" bottom: "data" bottom: "relu" top: "sum" eltwise_param { operation: PROD } }
layer { name: "cat" type: "Concat" bottom: "sum" bottom: "relu" top: "cat" }
layer { name: "ip" type: "InnerProduct" bottom: "cat" top: "ip" inner_product_param { num_output: 3 } }
layer { name: "prob" type: "ArgMax" bottom: "ip" top: "prob" }
)",
        {{"ip", {48, 3}}});
    return seeds;
}

} // namespace caffetest
