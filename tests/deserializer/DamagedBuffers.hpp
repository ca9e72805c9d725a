//
// Valid saved networks built by hand, and their damaged copies (every truncation, seeded bit flips).
//
#pragma once

#include "GraphBuilder.hpp"

#include <functional>
#include <string>
#include <vector>

namespace deserializerTests
{

/// Networks that load: a chain of weighted and list layers, a legacy file, and a recurrent layer.
inline std::vector<std::vector<uint8_t>> SeedBuffers()
{
    // Each block below uses its own GraphBuilder, since offsets made in one FlatBufferBuilder mean
    // nothing in another buffer.
    std::vector<std::vector<uint8_t>> seeds;
    {
        GraphBuilder b;
        // The shapes have to agree along the chain: a 1x1 kernel with stride 1 keeps {1, 2, 2, 2},
        // whose 8 values the reshape flattens to {1, 8}. The constant adds 8 more on axis 1,
        // giving {1, 16}, and the splitter cuts that into 4 and 12.
        const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 2, 2, 2}));
        auto conv = ns::CreateConvolution2dLayer(
            b.m_Fbb, b.Base("conv", {{in}}, {b.Tensor({1, 2, 2, 2})}),
            ns::CreateConvolution2dDescriptor(b.m_Fbb, 0, 0, 0, 0, 1, 1, 1, 1, true, ns::DataLayout::NHWC),
            b.Constant<float>({2, 1, 1, 2}, ns::DataType::Float32, {1, 2, 3, 4}),
            b.Constant<float>({2}, ns::DataType::Float32, {0.5f, -0.5f}));
        // Base stored Next() as the layer's index when it was called, so no other layer may be
        // added between that call and this Add, or index and position drift apart.
        const uint32_t c = b.Add(ns::Layer::Convolution2dLayer, conv.Union());
        std::vector<uint32_t> target = {1, 8};
        const uint32_t r = b.Add(ns::Layer::ReshapeLayer,
                                 ns::CreateReshapeLayer(b.m_Fbb, b.Base("reshape", {{c}}, {b.Tensor({1, 8})}),
                                                        ns::CreateReshapeDescriptorDirect(b.m_Fbb, &target))
                                     .Union());
        const uint32_t k = b.Add(
            ns::Layer::ConstantLayer,
            ns::CreateConstantLayer(b.m_Fbb, b.Base("k", {}, {b.Tensor({1, 8})}),
                                    b.Constant<float>({1, 8}, ns::DataType::Float32, {1, 2, 3, 4, 5, 6, 7, 8}))
                .Union());
        // Origins are one coordinate vector for each joined input. The reshaped tensor fills
        // columns 0 to 7, so the constant starts at column 8.
        std::vector<uint32_t> o0 = {0, 0}, o1 = {0, 8};
        std::vector<fb::Offset<ns::UintVector>> origins = {ns::CreateUintVectorDirect(b.m_Fbb, &o0),
                                                           ns::CreateUintVectorDirect(b.m_Fbb, &o1)};
        const uint32_t cat = b.Add(ns::Layer::ConcatLayer,
                                   ns::CreateConcatLayer(b.m_Fbb, b.Base("cat", {{r}, {k}}, {b.Tensor({1, 16})}),
                                                         ns::CreateOriginsDescriptorDirect(b.m_Fbb, 1, 2, 2, &origins))
                                       .Union());
        // Sizes and start points of the two views: columns 0 to 3, then 4 to 15. Together they
        // cover all 16 columns of the concatenated tensor without overlap.
        std::vector<uint32_t> s0 = {1, 4}, s1 = {1, 12}, p0 = {0, 0}, p1 = {0, 4};
        std::vector<fb::Offset<ns::UintVector>> sizes = {ns::CreateUintVectorDirect(b.m_Fbb, &s0),
                                                         ns::CreateUintVectorDirect(b.m_Fbb, &s1)};
        std::vector<fb::Offset<ns::UintVector>> starts = {ns::CreateUintVectorDirect(b.m_Fbb, &p0),
                                                          ns::CreateUintVectorDirect(b.m_Fbb, &p1)};
        auto views = ns::CreateViewsDescriptorDirect(b.m_Fbb, ns::CreateOriginsDescriptorDirect(b.m_Fbb, 0, 2, 2, &starts),
                                                     &sizes);
        const uint32_t split = b.Add(
            ns::Layer::SplitterLayer,
            ns::CreateSplitterLayer(b.m_Fbb, b.Base("split", {{cat}}, {b.Tensor({1, 4}), b.Tensor({1, 12})}), views)
                .Union());
        std::vector<uint32_t> permutation = {1, 0};
        // Reads slot 1 of the splitter, the {1, 12} view, so this seed also holds a connection to
        // a slot other than 0.
        const uint32_t t = b.Add(ns::Layer::TransposeLayer,
                                 ns::CreateTransposeLayer(b.m_Fbb, b.Base("t", {{split, 1}}, {b.Tensor({12, 1})}),
                                                          ns::CreateTransposeDescriptorDirect(b.m_Fbb, &permutation))
                                     .Union());
        // Slot 0 goes straight to an output while slot 1 passes through the transpose, so both
        // splitter outputs have a consumer.
        b.AddOutput("a", 1, {split, 0});
        b.AddOutput("b", 2, {t});
        seeds.push_back(b.Finish());
    }
    {
        // No feature versions: ids are layer ids, fully connected weights live in the layer table.
        GraphBuilder b;
        const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 3}));
        // Weights {2, 3} match 3 input values and 2 output values; the bias has one value for each
        // output.
        auto fc = ns::CreateFullyConnectedLayer(b.m_Fbb, b.Base("fc", {{in}}, {b.Tensor({1, 2})}),
                                                ns::CreateFullyConnectedDescriptor(b.m_Fbb, true),
                                                b.Constant<float>({2, 3}, ns::DataType::Float32, {1, 2, 3, 4, 5, 6}),
                                                b.Constant<float>({2}, ns::DataType::Float32, {1, 1}));
        const uint32_t f = b.Add(ns::Layer::FullyConnectedLayer, fc.Union());
        const uint32_t sm = b.Add(ns::Layer::SoftmaxLayer,
                                  ns::CreateSoftmaxLayer(b.m_Fbb, b.Base("sm", {{f}}, {b.Tensor({1, 2})}),
                                                         ns::CreateSoftmaxDescriptor(b.m_Fbb, 1.0f))
                                      .Union());
        b.AddOutput("out", 1, {sm});
        // With nullopt, Finish leaves out the version table and swaps the binding ids for layer
        // positions: the output list holds 3, the position of "out", and not its binding id 1.
        seeds.push_back(b.Finish(std::nullopt));
    }
    {
        // An LSTM with CIFG on: nine tensors.
        GraphBuilder b;
        const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 2}));
        const uint32_t h = b.AddInput("h", 1, b.Tensor({1, 1}));
        const uint32_t c = b.AddInput("c", 2, b.Tensor({1, 1}));
        // Fills a tensor with 0.25. The element count is the first dimension times the last, which
        // is right for two dimensions and for {1}; a longer one-dimensional shape would get the
        // square of its length.
        auto w = [&](std::vector<uint32_t> dims) {
            return b.Constant<float>(dims, ns::DataType::Float32, std::vector<float>(dims[0] * dims.back(), 0.25f));
        };
        // One unit and two input values: input weights are {1, 2}, recurrent weights {1, 1} and
        // biases {1}. There are three of each and not four, because CIFG derives the input gate
        // from the forget gate.
        auto inW1 = w({1, 2}), inW2 = w({1, 2}), inW3 = w({1, 2});
        auto rW1 = w({1, 1}), rW2 = w({1, 1}), rW3 = w({1, 1});
        auto b1 = w({1}), b2 = w({1}), b3 = w({1});
        auto params = ns::CreateLstmInputParams(b.m_Fbb, inW1, inW2, inW3, rW1, rW2, rW3, b1, b2, b3);
        // The first output is the scratch buffer, three times the unit count with CIFG on. The
        // other three outputs have the unit count of 1 as their width.
        auto base = b.Base("lstm", {{x}, {h}, {c}},
                           {b.Tensor({1, 3}), b.Tensor({1, 1}), b.Tensor({1, 1}), b.Tensor({1, 1})});
        const uint32_t l = b.Add(
            ns::Layer::LstmLayer,
            ns::CreateLstmLayer(b.m_Fbb, base, ns::CreateLstmDescriptor(b.m_Fbb, 4), params).Union());
        for (uint32_t slot = 0; slot < 4; ++slot)
        {
            // Binding ids 3 to 6 follow the inputs' 0 to 2, so no id occurs twice in the network.
            b.AddOutput("o" + std::to_string(slot), static_cast<int32_t>(3 + slot), {l, slot});
        }
        seeds.push_back(b.Finish());
    }
    return seeds;
}

/// Every truncation, then flipCount seeded single-bit flips and as many byte overwrites.
inline void ForEachDamagedCopy(const std::vector<uint8_t>& seed, size_t flipCount,
                               const std::function<void(const std::vector<uint8_t>&, const std::string&)>& load)
{
    // Starts with the empty buffer and stops one byte short of the full seed, so a seed of N bytes
    // gives N truncated copies.
    for (size_t length = 0; length < seed.size(); ++length)
    {
        // The copy is a vector of exactly the cut length, so its size tells the reader where the
        // bytes end.
        load(std::vector<uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(length)),
             "truncated to " + std::to_string(length));
    }
    // Fixed start value, so a failure comes back at the same offset on the next run; mixing in the
    // size gives seeds of different length different sequences. The state must not be zero,
    // because the shifts and XORs below would then return zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed.size();
    // A 64-bit xorshift generator. Each call advances the shared state, so adding, removing or
    // reordering calls changes every later copy.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Edge values of a byte: zero, one, the largest signed value, the sign bit alone and all bits
    // set. Inside offsets, lengths and enum fields they tend to reach the reader's range checks.
    const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    for (size_t i = 0; i < flipCount; ++i)
    {
        std::vector<uint8_t> damaged = seed;
        // The seed must not be empty here, since the modulo would divide by zero.
        const size_t at = next() % damaged.size();
        // XOR with a single set bit changes the byte whatever it held, so this copy differs from
        // the seed in exactly one bit; 0x05 with bit 1 becomes 0x07.
        damaged[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        load(damaged, "bit flip at " + std::to_string(at));

        std::vector<uint8_t> overwritten = seed;
        const size_t where = next() % overwritten.size();
        // Unlike a flip, the overwrite can hit a byte that already has the chosen value, and then
        // the copy equals the seed and loads. The sizeof works as an element count because the
        // elements are single bytes.
        overwritten[where] = interesting[next() % sizeof(interesting)];
        load(overwritten, "byte " + std::to_string(where) + " overwritten");
    }
}

} // namespace deserializerTests
