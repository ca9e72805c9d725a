//
// Small Caffe networks, one per family of layers, as prototxt and as caffemodel (weights in both): seeds of the
// fuzz target and of the replay test. Each has an output "prob", the one the fuzz target asks for.
//
#pragma once

#include "caffe/CaffeTestHelpers.hpp"

#include <string>
#include <vector>

namespace caffetest
{

struct SeedModel
{
    std::string m_Name;
    caffe::NetParameter m_Net;
    std::vector<std::string> m_Outputs;
};

inline std::vector<SeedModel> SeedModels()
{
    std::vector<SeedModel> seeds;
    seeds.push_back({"inplace_relu_softmax", NetFromText(R"(
input: "data"
input_dim: 1 input_dim: 3 input_dim: 2 input_dim: 2
layer { name: "relu" type: "ReLU" bottom: "data" top: "data" relu_param { negative_slope: 0.5 } }
layer { name: "prob" type: "Softmax" bottom: "data" top: "prob" }
)"),
                     {"prob"}});
    seeds.push_back({"split_dropout", NetFromText(R"(
layer { name: "in" type: "Input" top: "in" input_param { shape { dim: 1 dim: 4 } } }
layer { name: "split" type: "Split" bottom: "in" top: "a" top: "b" }
layer { name: "drop" type: "Dropout" bottom: "b" top: "d" }
layer { name: "r1" type: "ReLU" bottom: "a" top: "r1" }
layer { name: "r2" type: "ReLU" bottom: "d" top: "prob" }
)"),
                     {"r1", "prob"}});
    return seeds;
}

} // namespace caffetest
