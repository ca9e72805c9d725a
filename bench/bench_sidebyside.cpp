//
// CpuAcc against ONNX Runtime, side by side in one run, on MobileNet v1-like and MobileNetV2-like networks
// (224x224x3, random weights from a fixed seed, ReLU6 after every convolution but the linear projections).
// Each network is written four times with the same weights: as an ONNX file (NCHW: Conv + Clip, Add,
// GlobalAveragePool, Flatten, Gemm), as its TensorFlow Lite twin (NHWC, fused RELU6) and as that twin in uint8
// (weights per tensor) and in int8 (weights per channel).
// Per thread count it times CpuAcc on the four files and ONNX Runtime for Node on the ONNX file, in alternating
// rounds (so that a change in the machine's load falls on every engine alike; each round starts with the next
// engine), and prints the min and median latency of each, the ratio of the medians to ONNX Runtime's, and the
// quantized forms against float.
//
//   bench_sidebyside [--threads 1,8] [--runs 60] [--rounds 10] [--ort DIR] [--node PATH] [--keep DIR]
//
// --ort names a directory where `npm install --ignore-scripts onnxruntime-node@1.30.0` was run (bench/
// sidebyside.sh does that); without it, or without Node, the ONNX Runtime column is skipped with a note.
//
#include "tflite/TfLiteModelBuilder.hpp"

#include <norvi/IRuntime.hpp>
#include <norviOnnxParser/IOnnxParser.hpp>
#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef ORVANTIS_BENCH_SOURCE_DIR
// The fallback is a relative path, so RunOrt then finds ort_latency.js only when the program is
// started from the directory that contains bench.
#define ORVANTIS_BENCH_SOURCE_DIR "bench"
#endif

namespace
{

// Both the network input and the writers' running size start here. The two networks each halve it
// five times, 224 to 112, 56, 28, 14 and 7, so Head averages over 7x7.
constexpr int32_t g_Size = 224;

/// Both writers get the same calls and draw the same weights, in the ONNX order ([O, I, H, W], [C, H, W] for
/// depthwise, [out, in] for the fully connected head).
class WeightSource
{
public:
    // Values are uniform in [-limit, limit]. A first convolution with 3 input channels and a 3x3
    // kernel has fanIn 27, so limit is sqrt(6 / 27), about 0.47. Draw and Bias advance the same
    // generator, so the order of calls decides every value: a writer that drew its bias before its
    // weights would no longer match its twins.
    std::vector<float> Draw(size_t count, size_t fanIn)
    {
        // He-uniform: activations stay of order one through 50 layers.
        const float limit = std::sqrt(6.0f / static_cast<float>(fanIn));
        std::uniform_real_distribution<float> dist(-limit, limit);
        std::vector<float> values(count);
        for (float& v : values)
        {
            v = dist(m_Rng);
        }
        return values;
    }

    std::vector<float> Bias(size_t count)
    {
        std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
        std::vector<float> values(count);
        for (float& v : values)
        {
            v = dist(m_Rng);
        }
        return values;
    }

private:
    // The fixed seed together with one source per writer gives all four forms of a network the
    // same sequence of draws.
    std::mt19937 m_Rng{20261227};
};

/// SAME padding of TensorFlow: (before, after) for one spatial dimension.
std::pair<int32_t, int32_t> SamePadding(int32_t in, int32_t kernel, int32_t stride)
{
    // Output size is in / stride rounded up. For in 224, kernel 3 and stride 2, out is 112 and
    // total is 111 * 2 + 3 - 224 = 1, which splits into 0 before and 1 after.
    const int32_t out = (in + stride - 1) / stride;
    // A kernel smaller than the stride can make the sum negative, such as -1 for in 224, kernel 1
    // and stride 2, hence the floor at 0.
    const int32_t total = std::max((out - 1) * stride + kernel - in, 0);
    // An odd total puts the extra pixel after the data, so the second value is the larger one.
    return {total / 2, total - total / 2};
}

// The network functions build through this interface without knowing the file format. Calls are
// made in graph order, since each one takes the current tensor as its input and makes its output
// the new current tensor. Implementations must draw weights and then biases, and keep m_Size and
// m_Channels in step with that tensor.
class Writer
{
public:
    virtual ~Writer() = default;
    virtual void Conv(int32_t outChannels, int32_t kernel, int32_t stride, bool relu6) = 0;
    // A 3x3 kernel with one filter per channel and ReLU6, so the channel count stays as it is.
    virtual void Depthwise(int32_t stride) = 0;
    /// The current tensor, for a residual connection later.
    virtual int32_t Mark() = 0;
    // Both operands need the same size and channel count. The caller checks this, not the writers.
    virtual void AddResidual(int32_t marked) = 0;
    // Ends the network: average over the whole map, fully connected layer, and a graph output
    // named "output", the name OwnEngine asks the parsers for.
    virtual void Head(int32_t classes) = 0;

    int32_t Channels() const { return m_Channels; }

protected:
    WeightSource m_Weights;
    // Side length of the current feature map, which is square throughout, so one number serves for
    // height and width.
    int32_t m_Size = g_Size;
    int32_t m_Channels = 3;
};

// The form changes how tensors and constants are stored. The operators and the order of the draws
// are the same for all three.
enum class Form
{
    Float,
    /// uint8 data, uint8 weights per tensor (zero point 128).
    Uint8,
    /// int8 data, int8 weights per output channel (zero point 0).
    Int8
};

/// The TensorFlow Lite twin, in float or quantized from the same float draws: int32 biases of input x weight
/// scale, ReLU6 outputs in [0, 6], linear ones in [-8, 8].
class TfLiteWriter final : public Writer
{
public:
    explicit TfLiteWriter(Form form = Form::Float) : m_Form(form)
    {
        // Scale and zero point must be set before Tensor reads them. As uint8 they cover (0 - 128)
        // / 128 = -1 up to (255 - 128) / 128 = 0.992, which fits the sine input.
        m_Scale = 1.0f / 128;
        m_ZeroPoint = 128;
        m_Current = Tensor("input", {1, g_Size, g_Size, 3});
        m_Builder.SetInputs({m_Current});
    }

    void Conv(int32_t outChannels, int32_t kernel, int32_t stride, bool relu6) override
    {
        const std::vector<float> oihw = m_Weights.Draw(static_cast<size_t>(outChannels) * m_Channels * kernel * kernel,
                                                       static_cast<size_t>(m_Channels) * kernel * kernel);
        // TensorFlow Lite wants the input channel last, so the draws are reordered and not drawn
        // again. With 3 input channels and a 3x3 kernel, o = 1, i = 2, k = 4 moves element (1 * 3
        // + 2) * 9 + 4 = 49 to (1 * 9 + 4) * 3 + 2 = 41.
        std::vector<float> ohwi(oihw.size());
        for (int32_t o = 0; o < outChannels; ++o)
            for (int32_t i = 0; i < m_Channels; ++i)
                for (int32_t k = 0; k < kernel * kernel; ++k)
                {
                    ohwi[(static_cast<size_t>(o) * kernel * kernel + k) * m_Channels + i] =
                        oihw[(static_cast<size_t>(o) * m_Channels + i) * kernel * kernel + k];
                }
        // Weights go first for two reasons: the draws must match the ONNX order, and Constant
        // leaves the weight scales that Bias multiplies with.
        const int32_t w = Constant({outChannels, kernel, kernel, m_Channels}, ohwi, 0);
        const int32_t b = Bias(m_Weights.Bias(static_cast<size_t>(outChannels)));
        tflite::Conv2DOptionsT options;
        options.padding = tflite::Padding::SAME;
        options.stride_w = stride;
        options.stride_h = stride;
        options.fused_activation_function = Activation(relu6);
        // Size and channels must be updated before Add, which takes the output shape from them,
        // but after the weights, which need the input's channel count.
        m_Size = (m_Size + stride - 1) / stride;
        m_Channels = outChannels;
        Add(tflite::BuiltinOperator::CONV_2D, {m_Current, w, b}, options, relu6);
    }

    void Depthwise(int32_t stride) override
    {
        // [C, 3, 3] -> [1, 3, 3, C]
        const std::vector<float> chw = m_Weights.Draw(static_cast<size_t>(m_Channels) * 9, 9);
        // With 32 channels, c = 1 and k = 2 moves element 1 * 9 + 2 = 11 to 2 * 32 + 1 = 65.
        std::vector<float> hwc(chw.size());
        for (int32_t c = 0; c < m_Channels; ++c)
            for (int32_t k = 0; k < 9; ++k)
            {
                hwc[static_cast<size_t>(k) * m_Channels + c] = chw[static_cast<size_t>(c) * 9 + k];
            }
        // A depthwise filter keeps its output channel in the last dimension, so the per-channel
        // scales run along dimension 3 and not 0.
        const int32_t w = Constant({1, 3, 3, m_Channels}, hwc, 3);
        const int32_t b = Bias(m_Weights.Bias(static_cast<size_t>(m_Channels)));
        tflite::DepthwiseConv2DOptionsT options;
        options.padding = tflite::Padding::SAME;
        options.stride_w = stride;
        options.stride_h = stride;
        options.depth_multiplier = 1;
        options.fused_activation_function = tflite::ActivationFunctionType::RELU6;
        m_Size = (m_Size + stride - 1) / stride;
        Add(tflite::BuiltinOperator::DEPTHWISE_CONV_2D, {m_Current, w, b}, options, true);
    }

    // The tensor's index in the model serves as the mark, since later operators can name any
    // earlier tensor as an input.
    int32_t Mark() override { return m_Current; }

    void AddResidual(int32_t marked) override
    {
        tflite::AddOptionsT options;
        // The sum is not clipped by ReLU6, so it gets the signed output range. Size and channels
        // stay those of the two operands.
        Add(tflite::BuiltinOperator::ADD, {m_Current, marked}, options, false);
    }

    void Head(int32_t classes) override
    {
        tflite::Pool2DOptionsT pool;
        pool.padding = tflite::Padding::VALID;
        // The filter covers the whole map, which with VALID padding leaves a single 1x1 position
        // per channel.
        pool.filter_height = m_Size;
        pool.filter_width = m_Size;
        pool.stride_h = 1;
        pool.stride_w = 1;
        m_Size = 1;
        // The average keeps the input's quantization.
        const int32_t pooled = Tensor("t" + std::to_string(m_Count++), {1, 1, 1, m_Channels});
        // The operator is added directly because Add would replace m_Scale and m_ZeroPoint. They
        // must still describe the pooled tensor when the bias below is computed.
        m_Builder.AddOperator(tflite::BuiltinOperator::AVERAGE_POOL_2D, {m_Current}, {pooled}, pool);
        m_Current = pooled;
        // The fully connected weights are [out, in] in both formats, so the draws are stored
        // without reordering.
        const int32_t w = Constant({classes, m_Channels},
                                   m_Weights.Draw(static_cast<size_t>(classes) * m_Channels, m_Channels), 0);
        const int32_t b = Bias(m_Weights.Bias(static_cast<size_t>(classes)));
        tflite::FullyConnectedOptionsT fc;
        // The output's scale may be set only now: Bias has just used m_Scale as the scale of the
        // layer's input. The new pair covers about -8.03 to 7.97.
        m_Scale = 16.0f / 255;
        m_ZeroPoint = 128;
        const int32_t out = Tensor("output", {1, classes});
        m_Builder.AddOperator(tflite::BuiltinOperator::FULLY_CONNECTED, {m_Current, w, b}, {out}, fc);
        m_Builder.SetOutputs({out});
    }

    std::vector<uint8_t> Finish() { return m_Builder.Build(); }

private:
    static tflite::ActivationFunctionType Activation(bool relu6)
    {
        return relu6 ? tflite::ActivationFunctionType::RELU6 : tflite::ActivationFunctionType::NONE;
    }

    /// A tensor of the current quantization or a float one. The int8 form keeps the uint8 scale and moves the
    /// zero point down by 128.
    int32_t Tensor(const std::string& name, const std::vector<int32_t>& shape)
    {
        // Float tensors carry no quantization, so m_Scale and m_ZeroPoint have no effect in this
        // form.
        if (m_Form == Form::Float)
        {
            return m_Builder.AddTensor(name, shape);
        }
        const bool int8 = m_Form == Form::Int8;
        // Moving stored values and zero point by the same 128 leaves the real value unchanged:
        // ReLU6's top is 255 with zero point 0 in uint8 and 127 with zero point -128 in int8, and
        // both mean 255 * 6 / 255 = 6.
        const tflitetest::Quantization q{{m_Scale}, {int8 ? m_ZeroPoint - 128 : m_ZeroPoint}, 0};
        return m_Builder.AddTensor(name, shape, int8 ? tflite::TensorType::INT8 : tflite::TensorType::UINT8, &q);
    }

    /// Weights; `channelDim` is the output channel's dimension (per-channel scales in the int8 form).
    int32_t Constant(const std::vector<int32_t>& shape, const std::vector<float>& values, int32_t channelDim)
    {
        // Constants and activations share one counter and differ in the prefix, "c" or "t", so
        // their names cannot collide.
        const std::string name = "c" + std::to_string(m_Count++);
        if (m_Form == Form::Float)
        {
            return m_Builder.AddConstTensor(name, shape, tflite::TensorType::FLOAT32, values);
        }
        // Element i belongs to channel (i / inner) % channels.
        size_t channels = 1;
        // For int8 weights of shape {32, 3, 3, 3} and channelDim 0, inner is 27 and element 30
        // falls in channel 1. For depthwise {1, 3, 3, 32} and channelDim 3, inner stays 1 and the
        // channel is i % 32. In uint8 both values stay 1, so every element maps to the single
        // scale 0.
        size_t inner = 1;
        if (m_Form == Form::Int8)
        {
            channels = static_cast<size_t>(shape[static_cast<size_t>(channelDim)]);
            for (size_t d = static_cast<size_t>(channelDim) + 1; d < shape.size(); ++d)
            {
                inner *= static_cast<size_t>(shape[d]);
            }
        }
        std::vector<float> largest(channels, 0.0f);
        for (size_t i = 0; i < values.size(); ++i)
        {
            // Collects the largest magnitude per channel, which fixes a symmetric range around
            // zero.
            float& l = largest[(i / inner) % channels];
            l = std::max(l, std::fabs(values[i]));
        }
        // Kept in a member and not a local because the Bias call that follows needs these scales.
        m_WeightScales.assign(channels, 1.0f);
        for (size_t c = 0; c < channels; ++c)
        {
            // The largest weight maps to 127 or -127. A channel of zeros gets scale 1, since a
            // scale of 0 would make the division below undefined.
            m_WeightScales[c] = largest[c] > 0.0f ? largest[c] / 127 : 1.0f;
        }
        const bool int8 = m_Form == Form::Int8;
        std::vector<uint8_t> stored(values.size());
        for (size_t i = 0; i < values.size(); ++i)
        {
            // By the choice of scale q lies in [-127, 127], so neither stored form overflows.
            const long q = std::lround(values[i] / m_WeightScales[(i / inner) % channels]);
            // The int8 form keeps the two's complement byte, so -127 is stored as 129. The uint8
            // form shifts by its zero point, so -127 is stored as 1 and 127 as 255.
            stored[i] = static_cast<uint8_t>(int8 ? static_cast<uint8_t>(static_cast<int8_t>(q)) : q + 128);
        }
        // There is one zero point per scale, so both lists have the same length in either form.
        const tflitetest::Quantization q{m_WeightScales, std::vector<int64_t>(channels, int8 ? 0 : 128),
                                         int8 ? channelDim : 0};
        return m_Builder.AddConstTensor(name, shape, int8 ? tflite::TensorType::INT8 : tflite::TensorType::UINT8,
                                        stored, &q);
    }

    /// After the weights it belongs to: int32 multiples of input x weight scale (per channel in the int8 form).
    int32_t Bias(const std::vector<float>& values)
    {
        const std::string name = "c" + std::to_string(m_Count++);
        if (m_Form == Form::Float)
        {
            return m_Builder.AddConstTensor(name, {static_cast<int32_t>(values.size())},
                                            tflite::TensorType::FLOAT32, values);
        }
        std::vector<float> scales(m_WeightScales.size());
        for (size_t c = 0; c < scales.size(); ++c)
        {
            // m_Scale must still be that of the layer's input here. In the first convolution, with
            // a largest weight of 0.47, the scale is 0.47 / 127 / 128, so a bias of 0.1 is stored
            // as about 3459.
            scales[c] = m_Scale * m_WeightScales[c];
        }
        std::vector<int32_t> stored(values.size());
        for (size_t i = 0; i < values.size(); ++i)
        {
            // A single scale serves all biases in the uint8 form. Otherwise there is one per
            // output channel, and the bias index is also the channel index.
            stored[i] = static_cast<int32_t>(std::lround(values[i] / scales[scales.size() == 1 ? 0 : i]));
        }
        const tflitetest::Quantization q{scales, std::vector<int64_t>(scales.size(), 0), 0};
        return m_Builder.AddConstTensor(name, {static_cast<int32_t>(values.size())}, tflite::TensorType::INT32, stored,
                                        &q);
    }

    template <typename Options>
    void Add(tflite::BuiltinOperator code, const std::vector<int32_t>& inputs, const Options& options, bool relu6)
    {
        // From here the pair describes the output and no longer the input, so a layer's bias must
        // be made before this call. ReLU6 gets steps of 6 / 255 from 0, the rest steps of 16 / 255
        // around 128.
        m_Scale = relu6 ? 6.0f / 255 : 16.0f / 255;
        m_ZeroPoint = relu6 ? 0 : 128;
        const int32_t out = Tensor("t" + std::to_string(m_Count++), {1, m_Size, m_Size, m_Channels});
        m_Builder.AddOperator(code, inputs, {out}, options);
        // The next layer reads this tensor. The quantization set above stays with it until the
        // next Add or Head.
        m_Current = out;
    }

    tflitetest::ModelBuilder m_Builder;
    Form m_Form;
    // Scale of m_Current, which the next layer's Bias multiplies with the weight scales.
    float m_Scale = 1.0f;
    // Held in uint8 terms in both quantized forms. Tensor does the shift for int8.
    int64_t m_ZeroPoint = 0;
    // Scales left by the latest quantized Constant: one for uint8, one per output channel for
    // int8. The next Bias reads them.
    std::vector<float> m_WeightScales{1.0f};
    int32_t m_Current = -1;
    int m_Count = 0;
};

// Writes the same layers in NCHW. Tensors are linked by name here, and each ReLU6 is a Clip node
// of its own where the TensorFlow Lite twin fuses it into the convolution.
class OnnxWriter final : public Writer
{
public:
    OnnxWriter()
    {
        m_Model.set_ir_version(7);
        // In this opset Clip takes its bounds as inputs and not as attributes, which is why the
        // two scalars below exist.
        m_Model.add_opset_import()->set_version(13);
        // The pointer leads into m_Model, so a copied writer would go on adding to the graph of
        // the one it was copied from.
        m_Graph = m_Model.mutable_graph();
        m_Graph->set_name("sidebyside");
        Info(m_Graph->add_input(), "input", {1, 3, g_Size, g_Size});
        // One pair of bounds is shared by all Clip nodes and refers to no particular layer.
        Scalar("relu6_min", 0.0f);
        Scalar("relu6_max", 6.0f);
    }

    void Conv(int32_t outChannels, int32_t kernel, int32_t stride, bool relu6) override
    {
        const std::string w = Initializer({outChannels, m_Channels, kernel, kernel},
                                          m_Weights.Draw(static_cast<size_t>(outChannels) * m_Channels * kernel *
                                                             kernel,
                                                         static_cast<size_t>(m_Channels) * kernel * kernel));
        const std::string b = Initializer({outChannels}, m_Weights.Bias(static_cast<size_t>(outChannels)));
        // The input's channel count must not change before the weights are drawn. ConvNode itself
        // updates the size.
        ConvNode(w, b, kernel, stride, 1);
        m_Channels = outChannels;
        if (relu6)
        {
            Relu6();
        }
    }

    void Depthwise(int32_t stride) override
    {
        // With group equal to the channel count each filter sees one input channel, hence the 1 in
        // the second dimension.
        const std::string w =
            Initializer({m_Channels, 1, 3, 3}, m_Weights.Draw(static_cast<size_t>(m_Channels) * 9, 9));
        const std::string b = Initializer({m_Channels}, m_Weights.Bias(static_cast<size_t>(m_Channels)));
        ConvNode(w, b, 3, stride, m_Channels);
        Relu6();
    }

    int32_t Mark() override
    {
        // Tensors are strings here while the interface passes an integer, so the name is stored
        // and its position is the mark.
        m_Marks.push_back(m_Current);
        return static_cast<int32_t>(m_Marks.size() - 1);
    }

    // An unknown mark makes at() throw. The marked name stays valid however many nodes were added
    // since, because every node gets a fresh output name.
    void AddResidual(int32_t marked) override { Node("Add", {m_Current, m_Marks.at(static_cast<size_t>(marked))}); }

    void Head(int32_t classes) override
    {
        // Each Node call moves m_Current on, so these lines form a chain: [1, C, H, W] becomes [1,
        // C, 1, 1] and then the [1, C] matrix that Gemm needs.
        Node("GlobalAveragePool", {m_Current});
        Node("Flatten", {m_Current});
        const std::string w =
            Initializer({classes, m_Channels}, m_Weights.Draw(static_cast<size_t>(classes) * m_Channels, m_Channels));
        const std::string b = Initializer({classes}, m_Weights.Bias(static_cast<size_t>(classes)));
        onnx::NodeProto* gemm = Node("Gemm", {m_Current, w, b});
        // The weights are stored as [out, in], while Gemm multiplies [1, in] by [in, out], so it
        // has to transpose them.
        onnx::AttributeProto* transB = gemm->add_attribute();
        transB->set_name("transB");
        transB->set_type(onnx::AttributeProto::INT);
        transB->set_i(1);
        // Replaces the numbered name that Node gave. m_Current still holds the old name, which no
        // node produces any more, so nothing can be appended after Head.
        gemm->set_output(0, "output");
        Info(m_Graph->add_output(), "output", {1, classes});
    }

    std::string Finish() const { return m_Model.SerializeAsString(); }

private:
    static void Info(onnx::ValueInfoProto* info, const std::string& name, const std::vector<int64_t>& dims)
    {
        info->set_name(name);
        auto* type = info->mutable_type()->mutable_tensor_type();
        type->set_elem_type(onnx::TensorProto::FLOAT);
        for (int64_t d : dims)
        {
            type->mutable_shape()->add_dim()->set_dim_value(d);
        }
    }

    // No dims are added, which makes this a tensor of rank zero, the shape Clip requires for its
    // bounds.
    void Scalar(const std::string& name, float value)
    {
        onnx::TensorProto* t = m_Graph->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        t->add_float_data(value);
    }

    std::string Initializer(const std::vector<int64_t>& dims, const std::vector<float>& values)
    {
        onnx::TensorProto* t = m_Graph->add_initializer();
        t->set_name("w" + std::to_string(m_Count++));
        t->set_data_type(onnx::TensorProto::FLOAT);
        for (int64_t d : dims)
        {
            t->add_dims(d);
        }
        // ONNX defines raw_data as little-endian, so copying the floats as they lie in memory
        // relies on a little-endian host.
        t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
        return t->name();
    }

    onnx::NodeProto* Node(const std::string& type, const std::vector<std::string>& inputs)
    {
        onnx::NodeProto* node = m_Graph->add_node();
        node->set_op_type(type);
        // The number is used before it is incremented below, so node Conv5 produces tensor t5.
        node->set_name(type + std::to_string(m_Count));
        for (const std::string& input : inputs)
        {
            node->add_input(input);
        }
        // Callers pass m_Current inside inputs, so it may change only after the inputs have been
        // added.
        m_Current = "t" + std::to_string(m_Count++);
        node->add_output(m_Current);
        return node;
    }

    static void Ints(onnx::NodeProto* node, const char* name, const std::vector<int64_t>& values)
    {
        onnx::AttributeProto* a = node->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (int64_t v : values)
        {
            a->add_ints(v);
        }
    }

    void ConvNode(const std::string& w, const std::string& b, int32_t kernel, int32_t stride, int32_t group)
    {
        // Needs the size before this layer, so it has to come before the update at the end.
        const auto pad = SamePadding(m_Size, kernel, stride);
        onnx::NodeProto* conv = Node("Conv", {m_Current, w, b});
        Ints(conv, "kernel_shape", {kernel, kernel});
        Ints(conv, "strides", {stride, stride});
        // ONNX lists all begins and then all ends: top, left, bottom, right. A 3x3 kernel with
        // stride 2 on 224 gives 0, 0, 1, 1. Equal padding on both sides would shift the windows
        // against the TensorFlow Lite twin.
        Ints(conv, "pads", {pad.first, pad.first, pad.second, pad.second});
        onnx::AttributeProto* g = conv->add_attribute();
        g->set_name("group");
        g->set_type(onnx::AttributeProto::INT);
        g->set_i(group);
        // The same rounding up as in SamePadding, so the tracked size agrees with what the
        // explicit pads produce.
        m_Size = (m_Size + stride - 1) / stride;
    }

    void Relu6() { Node("Clip", {m_Current, "relu6_min", "relu6_max"}); }

    onnx::ModelProto m_Model;
    onnx::GraphProto* m_Graph = nullptr;
    std::string m_Current = "input";
    // Tensor names in the order of the Mark calls. Entries are not removed, so earlier marks keep
    // their positions.
    std::vector<std::string> m_Marks;
    int m_Count = 0;
};

// The first convolution and the four blocks with stride 2 take 224 down to 7, while the channels
// grow from 32 to 1024.
void MobileNetV1(Writer& net)
{
    net.Conv(32, 3, 2, true);
    // (pointwise channels, depthwise stride) of the 13 blocks.
    const int32_t blocks[][2] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1},  {512, 2},  {512, 1},
                                 {512, 1}, {512, 1}, {512, 1}, {512, 1}, {1024, 2}, {1024, 1}};
    for (const auto& block : blocks)
    {
        // The depthwise step filters each channel at the block's stride. The 1x1 convolution after
        // it mixes channels and sets their number.
        net.Depthwise(block[1]);
        net.Conv(block[0], 1, 1, true);
    }
    net.Head(1000);
}

void MobileNetV2(Writer& net)
{
    net.Conv(32, 3, 2, true);
    // Inverted residual blocks: (expansion, output channels, repeats, first stride).
    const int32_t blocks[][4] = {{1, 16, 1, 1}, {6, 24, 2, 2},  {6, 32, 3, 2}, {6, 64, 4, 2},
                                 {6, 96, 3, 1}, {6, 160, 3, 2}, {6, 320, 1, 1}};
    for (const auto& block : blocks)
    {
        for (int32_t r = 0; r < block[2]; ++r)
        {
            // Only the first repeat changes the size. For {6, 24, 2, 2} the first pass has stride
            // 2 and goes from 16 to 24 channels without a residual. The second has stride 1 with
            // 24 on both sides and gets one.
            const int32_t stride = r == 0 ? block[3] : 1;
            // Decided before the expansion below, which changes what Channels() returns.
            const bool residual = stride == 1 && net.Channels() == block[1];
            // The mark must be taken here, at the block's narrow input. Taken after the expansion
            // it would name a tensor with more channels than the projection. Blocks without a
            // residual just leave it unused.
            const int32_t marked = net.Mark();
            // Expansion 1 would be a 1x1 convolution that keeps the channel count, so the first
            // block goes straight to the depthwise step.
            if (block[0] != 1)
            {
                net.Conv(net.Channels() * block[0], 1, 1, true);
            }
            net.Depthwise(stride);
            // The projection back to few channels has no ReLU6, so the residual adds values of
            // both signs.
            net.Conv(block[1], 1, 1, false);
            if (residual)
            {
                net.AddResidual(marked);
            }
        }
    }
    net.Conv(1280, 1, 1, true);
    net.Head(1000);
}

// Holds file paths, not model data. m_Name is the label in the printed table.
struct ModelPair
{
    std::string m_Name;
    std::string m_Onnx;
    std::string m_TfLite;
    std::string m_TfLiteU8;
    std::string m_TfLiteS8;
};

void WriteFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // One check covers both steps: a stream that failed to open stays failed through write.
    if (!out)
    {
        throw std::runtime_error("cannot write " + path);
    }
}

// Builds the network once per form. Each writer is new and so starts from the same seed; reusing
// one would continue its random sequence and give different weights.
ModelPair WriteModels(const std::string& dir, const std::string& name, void (*build)(Writer&))
{
    TfLiteWriter tflite;
    build(tflite);
    OnnxWriter onnx;
    build(onnx);
    TfLiteWriter quantized(Form::Uint8);
    build(quantized);
    TfLiteWriter perChannel(Form::Int8);
    build(perChannel);
    ModelPair pair{name, dir + "/" + name + ".onnx", dir + "/" + name + ".tflite", dir + "/" + name + "_u8.tflite",
                   dir + "/" + name + "_s8.tflite"};
    const std::vector<uint8_t> tfliteBytes = tflite.Finish();
    const std::vector<uint8_t> quantizedBytes = quantized.Finish();
    const std::vector<uint8_t> perChannelBytes = perChannel.Finish();
    WriteFile(pair.m_TfLiteS8, perChannelBytes.data(), perChannelBytes.size());
    const std::string onnxBytes = onnx.Finish();
    WriteFile(pair.m_TfLite, tfliteBytes.data(), tfliteBytes.size());
    WriteFile(pair.m_TfLiteU8, quantizedBytes.data(), quantizedBytes.size());
    WriteFile(pair.m_Onnx, onnxBytes.data(), onnxBytes.size());
    return pair;
}

/// The input pattern, NCHW; ort_latency.js fills the same.
std::vector<float> InputNchw()
{
    std::vector<float> values(3 * g_Size * g_Size);
    for (size_t i = 0; i < values.size(); ++i)
    {
        // The values lie in [-1, 1], which the quantized input covers to within one step.
        values[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
    }
    return values;
}

std::vector<float> ToNhwc(const std::vector<float>& nchw)
{
    std::vector<float> nhwc(nchw.size());
    const size_t plane = static_cast<size_t>(g_Size) * g_Size;
    for (size_t c = 0; c < 3; ++c)
        for (size_t p = 0; p < plane; ++p)
        {
            // With a plane of 224 * 224 = 50176, channel 1 of pixel 10 moves from index 50186 to
            // 31.
            nhwc[p * 3 + c] = nchw[c * plane + p];
        }
    return nhwc;
}

// Results of one engine at one thread count. Times pile up over the rounds, while the checksum is
// replaced by each round's.
struct Samples
{
    std::vector<double> m_Ms;
    double m_Checksum = 0.0;
    std::string m_Error;
};

/// One of our networks, loaded on CpuAcc with a thread count.
class OwnEngine
{
public:
    OwnEngine(const std::string& path, bool onnx, unsigned int threads)
    {
        // Declared outside the branches because the parsers end with their blocks, while the
        // network is needed until Optimize and the binding infos until the tensors are made.
        norvi::INetworkPtr network{nullptr, &norvi::INetwork::Destroy};
        norvi::BindingPointInfo in, out;
        if (onnx)
        {
            auto parser = norviOnnxParser::IOnnxParser::Create();
            network = parser->CreateNetworkFromBinaryFile(path.c_str());
            in = parser->GetNetworkInputBindingInfo("input");
            out = parser->GetNetworkOutputBindingInfo("output");
            // The input can be converted only after parsing, since its type, scale and offset come
            // from the binding info.
            SetInput(InputNchw(), in.second);
        }
        else
        {
            auto parser = norviTfLiteParser::ITfLiteParser::Create();
            network = parser->CreateNetworkFromBinaryFile(path.c_str());
            in = parser->GetNetworkInputBindingInfo(0, "input");
            out = parser->GetNetworkOutputBindingInfo(0, "output");
            SetInput(ToNhwc(InputNchw()), in.second);
        }
        norvi::IRuntime::CreationOptions options;
        // The thread count belongs to the runtime, and each engine creates its own, so engines of
        // different counts do not share the setting.
        options.m_BackendOptions.emplace_back(norvi::BackendId("CpuAcc"),
                                              std::initializer_list<norvi::BackendOptions::BackendOption>{
                                                  {"NumberOfThreads", threads}});
        m_Runtime = norvi::IRuntime::Create(options);
        std::vector<std::string> messages;
        norvi::IOptimizedNetworkPtr optimized = norvi::Optimize(*network, {norvi::BackendId("CpuAcc")},
                                                                m_Runtime->GetDeviceSpec(), norvi::OptimizerOptions(),
                                                                messages);
        // The null check must come first, because the second half moves the optimized network into
        // the runtime. The first message, if there is one, goes into the exception.
        if (!optimized || m_Runtime->LoadNetwork(m_Id, std::move(optimized)) != norvi::Status::Success)
        {
            throw std::runtime_error(path + " does not load on CpuAcc" +
                                     (messages.empty() ? std::string() : ": " + messages[0]));
        }
        // A copy is marked constant for the ConstTensor below.
        norvi::TensorInfo inInfo = in.second;
        inInfo.SetConstant(true);
        m_OutputInfo = out.second;
        // The buffer must have its final size before its address is taken. Resizing m_Output or
        // m_Input later would leave the bindings pointing at freed memory.
        m_Output.resize(out.second.GetNumBytes());
        m_Inputs = {{in.first, norvi::ConstTensor(inInfo, m_Input.data())}};
        m_Outputs = {{out.first, norvi::Tensor(out.second, m_Output.data())}};
    }

    // Appends to samples, so calls from successive rounds add up to one set of times. The first
    // warmup inferences run like the others but are not recorded.
    void Run(unsigned int warmup, unsigned int runs, Samples& samples)
    {
        using Clock = std::chrono::steady_clock;
        for (unsigned int i = 0; i < warmup + runs; ++i)
        {
            const Clock::time_point start = Clock::now();
            if (m_Runtime->EnqueueWorkload(m_Id, m_Inputs, m_Outputs) != norvi::Status::Success)
            {
                throw std::runtime_error("inference failed");
            }
            // The time covers EnqueueWorkload alone. Input conversion happened in the constructor,
            // and the checksum follows after the loop.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (i >= warmup)
            {
                samples.m_Ms.push_back(ms);
            }
        }
        // Starting from zero makes this the sum of the last output, not a total over rounds. The
        // input never changes, so one output is enough to compare the forms.
        samples.m_Checksum = 0.0;
        const norvi::DataType type = m_OutputInfo.GetDataType();
        for (size_t i = 0; i < m_OutputInfo.GetNumElements(); ++i)
        {
            float v = 0.0f;
            if (type == norvi::DataType::QAsymmU8 || type == norvi::DataType::QAsymmS8)
            {
                // The buffer holds plain bytes, so int8 data must be reinterpreted as signed. With
                // scale 16 / 255, a uint8 value 200 with offset 128 and an int8 value 72 with
                // offset 0 both give about 4.52.
                const int stored = type == norvi::DataType::QAsymmU8 ? m_Output[i] : static_cast<int8_t>(m_Output[i]);
                v = m_OutputInfo.GetQuantizationScale() *
                    static_cast<float>(stored - m_OutputInfo.GetQuantizationOffset());
            }
            else
            {
                // Copying the bytes avoids reading a uint8_t buffer through a float pointer, which
                // the language does not allow.
                std::memcpy(&v, m_Output.data() + i * sizeof(float), sizeof(float));
            }
            samples.m_Checksum += v;
        }
    }

private:
    /// Float values as the network takes them: as they are, or quantized to its uint8 or int8 input.
    void SetInput(const std::vector<float>& values, const norvi::TensorInfo& info)
    {
        const norvi::DataType type = info.GetDataType();
        if (type != norvi::DataType::QAsymmU8 && type != norvi::DataType::QAsymmS8)
        {
            m_Input.resize(values.size() * sizeof(float));
            std::memcpy(m_Input.data(), values.data(), m_Input.size());
            return;
        }
        // Lowest storable value. The highest is low + 255 in both types, 255 or 127.
        const long low = type == norvi::DataType::QAsymmU8 ? 0 : -128;
        m_Input.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i)
        {
            const long q = std::lround(values[i] / info.GetQuantizationScale()) + info.GetQuantizationOffset();
            // The clamp matters at the top of the sine: 1.0 at scale 1 / 128 gives 128 + 128 = 256
            // in uint8, which would wrap to 0 but becomes 255. Negative int8 values keep their bit
            // pattern in the byte.
            m_Input[i] = static_cast<uint8_t>(std::min(low + 255, std::max(low, q)));
        }
    }

    norvi::IRuntimePtr m_Runtime{nullptr, &norvi::IRuntime::Destroy};
    norvi::NetworkId m_Id = 0;
    std::vector<uint8_t> m_Input;
    std::vector<uint8_t> m_Output;
    norvi::TensorInfo m_OutputInfo;
    // These bindings point into m_Input and m_Output and are reused by every inference.
    norvi::InputTensors m_Inputs;
    norvi::OutputTensors m_Outputs;
};

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so a quote closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs one Node process to its end and adds its times to samples. Problems are reported through
// m_Error and not by an exception, so a failing ONNX Runtime does not discard the CpuAcc results.
void RunOrt(const std::string& node, const std::string& ortDir, const std::string& model, unsigned int threads,
            unsigned int warmup, unsigned int runs, Samples& samples)
{
    // NODE_PATH lets the script find the package outside its own directory. The redirection puts
    // error output into the same pipe, where it ends up in the text kept for m_Error.
    const std::string command = "NODE_PATH=" + Quoted(ortDir + "/node_modules") + " " + Quoted(node) + " " +
                                Quoted(std::string(ORVANTIS_BENCH_SOURCE_DIR) + "/ort_latency.js") + " " +
                                Quoted(model) + " " + std::to_string(threads) + " " + std::to_string(warmup) + " " +
                                std::to_string(runs) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        samples.m_Error = "node could not be started";
        return;
    }
    char line[512];
    std::string other;
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
    {
        double value = 0.0;
        // A line that does not fit yields 0 or EOF, so only a result of 1 means that a number was
        // read.
        if (std::sscanf(line, "ms %lf", &value) == 1)
        {
            samples.m_Ms.push_back(value);
        }
        else if (std::sscanf(line, "checksum %lf", &value) == 1)
        {
            samples.m_Checksum = value;
        }
        else
        {
            // A line longer than the buffer arrives in pieces, which are joined again here.
            other += line;
        }
    }
    // A non-zero status covers an error exit as well as a killed process. Times read before that
    // stay in samples.
    if (pclose(pipe) != 0)
    {
        samples.m_Error = other.empty() ? "node failed" : other;
    }
}

// Takes a copy because sorting would reorder the caller's samples. An even count averages the
// middle two, so 1, 2, 3, 10 gives 2.5. No values give 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

std::vector<unsigned int> ParseList(const std::string& text)
{
    std::vector<unsigned int> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
    {
        // "1,8" gives 1 and 8. An item that does not begin with a number, including an empty one
        // as in "1,,8", makes stoul throw.
        values.push_back(static_cast<unsigned int>(std::stoul(item)));
    }
    return values;
}

bool CanRun(const std::string& command)
{
    // The command goes through the shell as it stands, so callers quote paths first. Its output is
    // dropped and only exit status 0 counts as success.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// Checks whether ONNX Runtime can run, writes the models, then times and prints each model and
// thread count. Returns 2 for an unknown argument and 1 if there is no temporary directory or a
// measurement failed.
int main(int argc, char** argv)
{
    std::vector<unsigned int> threadCounts{1, 8};
    unsigned int runs = 60;
    unsigned int rounds = 10;
    std::string ortDir;
    std::string node = "node";
    std::string keep;
    // Every option takes a value, so arguments are read in pairs.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--threads") { threadCounts = ParseList(value); }
        else if (arg == "--runs") { runs = static_cast<unsigned int>(std::stoul(value)); }
        else if (arg == "--rounds") { rounds = std::max(1u, static_cast<unsigned int>(std::stoul(value))); }
        else if (arg == "--ort") { ortDir = value; }
        else if (arg == "--node") { node = value; }
        else if (arg == "--keep") { keep = value; }
        else
        {
            std::cerr << "bench_sidebyside: unknown argument " << arg << "\n";
            return 2;
        }
    }

    // Stays empty if ONNX Runtime can be used, and is tested for that further down. The checks
    // build on each other: a directory, then Node, then the package loaded by that Node.
    std::string ortNote;
    if (ortDir.empty())
    {
        ortNote = "no --ort directory given (run bench/sidebyside.sh)";
    }
    else if (!CanRun(Quoted(node) + " --version"))
    {
        ortNote = "Node (" + node + ") is missing";
    }
    else if (!CanRun("NODE_PATH=" + Quoted(ortDir + "/node_modules") + " " + Quoted(node) +
                     " -e \"require('onnxruntime-node')\""))
    {
        ortNote = "onnxruntime-node does not load from " + ortDir;
    }
    if (!ortNote.empty())
    {
        std::cout << "ONNX Runtime column skipped: " << ortNote << "\n";
    }

    // A directory given with --keep must exist already, since only the temporary one is created
    // here.
    std::string dir = keep;
    std::vector<char> pattern;
    if (dir.empty())
    {
        const std::string temp = "/tmp/bench_sidebyside_XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable array with a
        // terminating zero and not the constant string.
        pattern.assign(temp.begin(), temp.end());
        pattern.push_back('\0');
        if (mkdtemp(pattern.data()) == nullptr)
        {
            std::cerr << "bench_sidebyside: no temporary directory\n";
            return 1;
        }
        dir = pattern.data();
    }
    const std::vector<ModelPair> models = {WriteModels(dir, "mobilenet_v1", &MobileNetV1),
                                           WriteModels(dir, "mobilenet_v2", &MobileNetV2)};

    // Integer division: 65 runs in 10 rounds give 6 per round, 60 in all. Fewer runs than rounds
    // still give one each. rounds is at least 1, so the division is defined.
    const unsigned int perRound = std::max(1u, runs / rounds);
    const unsigned int warmup = 5;
    std::printf("%-13s %7s  %-24s %9s %10s %12s\n", "model", "threads", "engine", "min ms", "median ms",
                "median/ORT");
    int status = 0;
    for (const ModelPair& model : models)
    {
        for (unsigned int threads : threadCounts)
        {
            // New for each thread count, so times of different settings do not mix.
            Samples onnx, tflite, tfliteU8, tfliteS8, ort;
            try
            {
                // The four engines are loaded once and stay loaded through all rounds, so loading
                // is not part of the times.
                OwnEngine ownOnnx(model.m_Onnx, true, threads);
                OwnEngine ownTfLite(model.m_TfLite, false, threads);
                OwnEngine ownTfLiteU8(model.m_TfLiteU8, false, threads);
                OwnEngine ownTfLiteS8(model.m_TfLiteS8, false, threads);
                // Each round starts with the next engine: the one after ONNX Runtime's process (whose exit
                // disturbs caches and clocks for a while) is a different one every round.
                const std::vector<std::function<void(unsigned int)>> engines = {
                    [&](unsigned int w) { ownOnnx.Run(w, perRound, onnx); },
                    [&](unsigned int w) { ownTfLite.Run(w, perRound, tflite); },
                    [&](unsigned int w) { ownTfLiteU8.Run(w, perRound, tfliteU8); },
                    [&](unsigned int w) { ownTfLiteS8.Run(w, perRound, tfliteS8); },
                    [&](unsigned int) {
                        if (ortNote.empty())
                        {
                            // Gets the full warmup in every round, because each round starts a new
                            // process that begins cold. The engines in this process need it only
                            // in round 0.
                            RunOrt(node, ortDir, model.m_Onnx, threads, warmup, perRound, ort);
                        }
                    }};
                for (unsigned int round = 0; round < rounds; ++round)
                {
                    for (size_t e = 0; e < engines.size(); ++e)
                    {
                        // With five engines, round 0 runs 0 to 4 and round 1 runs 1, 2, 3, 4, 0.
                        // The argument is the warmup: 5 inferences at first, then 1 to recover
                        // after the other engines.
                        engines[(round + e) % engines.size()](round == 0 ? warmup : 1);
                    }
                }
            }
            catch (const std::exception& e)
            {
                // A failure costs this model and thread count its rows. The remaining combinations
                // still run, and the exit status records it.
                std::cerr << "bench_sidebyside: " << model.m_Name << ": " << e.what() << "\n";
                status = 1;
                continue;
            }
            // 0 stands for no ONNX Runtime result, and row then prints a dash for the ratio.
            const double ortMedian = ort.m_Ms.empty() ? 0.0 : Median(ort.m_Ms);
            auto row = [&](const char* engine, const Samples& s) {
                if (s.m_Ms.empty())
                {
                    // Without times the row shows the reason, if an error was recorded, in place
                    // of numbers.
                    std::printf("%-13s %7u  %-24s %s\n", model.m_Name.c_str(), threads, engine,
                                s.m_Error.empty() ? "skipped" : s.m_Error.c_str());
                    return;
                }
                const double median = Median(s.m_Ms);
                const double min = *std::min_element(s.m_Ms.begin(), s.m_Ms.end());
                if (ortMedian > 0.0)
                {
                    // A ratio of 2.00 means twice ONNX Runtime's latency, so values below 1 are
                    // faster. ONNX Runtime's own row shows 1.00.
                    std::printf("%-13s %7u  %-24s %9.3f %10.3f %12.2f\n", model.m_Name.c_str(), threads, engine, min,
                                median, median / ortMedian);
                }
                else
                {
                    std::printf("%-13s %7u  %-24s %9.3f %10.3f %12s\n", model.m_Name.c_str(), threads, engine, min,
                                median, "-");
                }
            };
            row("CpuAcc ONNX (NCHW)", onnx);
            row("CpuAcc TFLite (NHWC)", tflite);
            row("CpuAcc TFLite uint8", tfliteU8);
            row("CpuAcc TFLite int8/chan", tfliteS8);
            if (ortNote.empty())
            {
                row("ONNX Runtime 1.30.0", ort);
            }
            // The output sums are a check on the timings: all forms have the same weights and
            // input, so the float sums should nearly agree, and the quantized ones come close
            // within rounding.
            std::printf("%-13s %7u  NCHW/NHWC median %.2f, uint8/float %.2f, int8/float %.2f; output sums: ONNX "
                        "%.4f, TFLite %.4f, uint8 %.4f, int8 %.4f%s\n",
                        model.m_Name.c_str(), threads, Median(onnx.m_Ms) / Median(tflite.m_Ms),
                        Median(tfliteU8.m_Ms) / Median(tflite.m_Ms), Median(tfliteS8.m_Ms) / Median(tflite.m_Ms),
                        onnx.m_Checksum, tflite.m_Checksum, tfliteU8.m_Checksum, tfliteS8.m_Checksum,
                        ortNote.empty() ? (", ORT " + std::to_string(ort.m_Checksum)).c_str() : "");
            // Output to a file or pipe is buffered, so flushing shows each finished block while
            // the next one is still being measured.
            std::fflush(stdout);
        }
    }
    if (keep.empty())
    {
        for (const ModelPair& model : models)
        {
            std::remove(model.m_Onnx.c_str());
            std::remove(model.m_TfLite.c_str());
            std::remove(model.m_TfLiteU8.c_str());
            std::remove(model.m_TfLiteS8.c_str());
        }
        // rmdir removes only an empty directory, so the model files have to go first.
        rmdir(dir.c_str());
    }
    return status;
}
