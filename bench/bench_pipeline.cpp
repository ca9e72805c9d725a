//
// The whole pipeline through the facade, on TensorFlow Lite models written by the tests' model builder:
//   - "mobilenet": MobileNet v1 (224x224x3, 13 depthwise-separable blocks, 1000 classes, 4.2 M float weights),
//     and "mobilenet_u8", the same network in uint8 with int32 biases;
//   - "tiny": the tests' small convolutional network (8x8x3, float and uint8), where per-layer overhead dominates;
//   - "dense": three fully connected layers of 2048 x 2048 floats (48 MiB of weights);
//   - "conv", "depthwise", "pool", "fc", "add", "softmax": one small layer each (8x8x8 or 64 values).
// Measures model load (read, parse, build), compile (optimize, make workloads) and inference per backend, and the
// own format's save (serializer) and load (reader) throughput. Compare CpuAcc with CpuRef within one run.
//
#include "tflite/TfLiteModels.hpp"

#include <velkar/IOrvantis.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using tflitetest::ModelBuilder;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::Padding;

/// A TensorFlow Lite network grown layer by layer in NHWC: float, or uint8 with int32 biases (activations in
/// [0, 6] after each ReLU6, weights of scale 0.1 / 127 around 128).
class NetworkWriter
{
public:
    NetworkWriter(const std::vector<int32_t>& inputShape, bool quantized = false)
        : m_Shape(inputShape), m_Quantized(quantized)
    {
        // Scale 1/128 with zero point 128 maps bytes 0, 128 and 255 to -1, 0 and 127/128. The
        // member is set here because the first layer's biases are scaled by it.
        m_Scale = 1.0f / 128;
        const tflitetest::Quantization q{{m_Scale}, {128}, 0};
        m_Current = quantized ? m_Builder.AddTensor("input", inputShape, tflite::TensorType::UINT8, &q)
                              : m_Builder.AddTensor("input", inputShape);
        m_Builder.SetInputs({m_Current});
    }

    // The layer methods share one order: read the incoming m_Shape, create the weights, set
    // m_Shape to the output shape, then call Add, which declares the output tensor from m_Shape.
    void Conv(int32_t outChannels, int32_t kernel, int32_t stride)
    {
        const int32_t inChannels = m_Shape[3];
        // TensorFlow Lite stores convolution filters as output channels, height, width, input
        // channels. The channel count was read above because Spatial overwrites it.
        const int32_t w = Weights("conv_w", {outChannels, kernel, kernel, inChannels});
        const int32_t b = Weights("conv_b", {outChannels});
        Spatial(stride, outChannels);
        tflite::Conv2DOptionsT options;
        options.padding = Padding::SAME;
        options.stride_w = stride;
        options.stride_h = stride;
        options.fused_activation_function = ActivationFunctionType::RELU6;
        // RELU6 bounds the output to 0..6, so a scale of 6/255 with zero point 0 spends the whole
        // byte range on it: 255 stands for 6.
        Add(BuiltinOperator::CONV_2D, {m_Current, w, b}, options, 6.0f / 255, 0);
    }

    // Filters each channel on its own, so the filter's first dimension is 1 and the channel count
    // does not change; a following 1x1 Conv mixes the channels.
    void Depthwise(int32_t stride)
    {
        const int32_t channels = m_Shape[3];
        const int32_t w = Weights("dw_w", {1, 3, 3, channels});
        const int32_t b = Weights("dw_b", {channels});
        Spatial(stride, channels);
        tflite::DepthwiseConv2DOptionsT options;
        options.padding = Padding::SAME;
        options.stride_w = stride;
        options.stride_h = stride;
        options.depth_multiplier = 1;
        options.fused_activation_function = ActivationFunctionType::RELU6;
        Add(BuiltinOperator::DEPTHWISE_CONV_2D, {m_Current, w, b}, options, 6.0f / 255, 0);
    }

    // The filter spans the whole height and width, which is why its size is taken before m_Shape
    // shrinks to 1x1. An average stays within the range of its inputs, so in MobileNet the last
    // convolution's scale and zero point still fit.
    void GlobalAveragePool()
    {
        tflite::Pool2DOptionsT options;
        options.padding = Padding::VALID;
        options.filter_height = m_Shape[1];
        options.filter_width = m_Shape[2];
        options.stride_h = 1;
        options.stride_w = 1;
        m_Shape = {m_Shape[0], 1, 1, m_Shape[3]};
        Add(BuiltinOperator::AVERAGE_POOL_2D, {m_Current}, options, m_Scale, m_ZeroPoint);
    }

    /// Flattens whatever comes in to [batch, inputs].
    void FullyConnected(int32_t outputs, bool relu)
    {
        // The batch dimension is left out of the product: a pooled shape of {1, 1, 1, 1024} gives
        // 1024 inputs, and {1, 8, 8, 8} would give 512.
        int32_t inputs = 1;
        for (size_t i = 1; i < m_Shape.size(); ++i)
        {
            inputs *= m_Shape[i];
        }
        const int32_t w = Weights("fc_w", {outputs, inputs});
        const int32_t b = Weights("fc_b", {outputs});
        m_Shape = {m_Shape[0], outputs};
        tflite::FullyConnectedOptionsT options;
        options.fused_activation_function = relu ? ActivationFunctionType::RELU : ActivationFunctionType::NONE;
        // At scale 0.1, zero point 0 covers 0 to 25.5, which suits RELU's non-negative output;
        // zero point 128 covers -12.8 to 12.7 for a signed one.
        Add(BuiltinOperator::FULLY_CONNECTED, {m_Current, w, b}, options, 0.1f, relu ? 0 : 128);
    }

    /// Adds a constant of the same shape, then ReLU.
    void AddConstant()
    {
        const int32_t k = Weights("k", m_Shape);
        tflite::AddOptionsT options;
        options.fused_activation_function = ActivationFunctionType::RELU;
        Add(BuiltinOperator::ADD, {m_Current, k}, options, m_Scale, 0);
    }

    void Softmax()
    {
        tflite::SoftmaxOptionsT options;
        options.beta = 1.0f;
        // Softmax yields probabilities, and TensorFlow Lite expects a uint8 softmax output to have
        // scale 1/256 and zero point 0.
        Add(BuiltinOperator::SOFTMAX, {m_Current}, options, 1.0f / 256, 0);
    }

    // Renames the last layer's output, called "t" plus a number until now, to "output", because
    // Load looks the models' tensors up by fixed names. Call it once, after the last layer.
    std::vector<uint8_t> Finish()
    {
        m_Builder.Tensor(m_Current).name = "output";
        m_Builder.SetOutputs({m_Current});
        return m_Builder.Build();
    }

private:
    // Creates a constant tensor and returns its index. It must run before the layer's Add, while
    // m_Layers is still this layer's number (for the name and the seed) and m_Scale is still the
    // scale of the layer's input.
    int32_t Weights(const std::string& name, const std::vector<int32_t>& shape)
    {
        size_t count = 1;
        for (int32_t d : shape)
        {
            count *= static_cast<size_t>(d);
        }
        // Small values keep 13 layers of ReLU6 away from saturation.
        std::vector<float> values = tflitetest::Weights(count, static_cast<uint32_t>(m_Layers));
        for (float& v : values)
        {
            v *= 0.1f;
        }
        // A float network is finished here: weights and biases alike stay FLOAT32, and none of the
        // scales below apply.
        if (!m_Quantized)
        {
            return m_Builder.AddConstTensor(name + std::to_string(m_Layers), shape, tflite::TensorType::FLOAT32, values);
        }
        // Weights of rank 1 are biases: int32 multiples of input x weight scale.
        const float weightScale = 0.1f / 127;
        // The rank alone tells biases from weights, so a rank 1 constant that is not a bias cannot
        // be made through this method.
        if (shape.size() == 1)
        {
            const tflitetest::Quantization q{{m_Scale * weightScale}, {0}, 0};
            std::vector<int32_t> bias;
            for (float v : values)
            {
                // With the first layer's input scale of 1/128, a bias of 0.02 is stored as 0.02 x
                // 128 x 1270 = 3251.2, rounded to 3251. The accumulator of input x weight products
                // has this same scale, so the bias can be added to it directly.
                bias.push_back(static_cast<int32_t>(std::lround(v / (m_Scale * weightScale))));
            }
            return m_Builder.AddConstTensor(name + std::to_string(m_Layers), shape, tflite::TensorType::INT32, bias, &q);
        }
        const tflitetest::Quantization q{{weightScale}, {128}, 0};
        std::vector<uint8_t> stored;
        for (float v : values)
        {
            // Rounds to the nearest step, shifts by the zero point and clamps, because a cast of a
            // value outside 0..255 would wrap. For example 0.02 becomes 25 + 128 = 153, and -0.1
            // becomes -127 + 128 = 1.
            stored.push_back(static_cast<uint8_t>(std::min(255L, std::max(0L, std::lround(v / weightScale) + 128))));
        }
        return m_Builder.AddConstTensor(name + std::to_string(m_Layers), shape, tflite::TensorType::UINT8, stored, &q);
    }

    // Output size under SAME padding, the input size divided by the stride and rounded up: 224 at
    // stride 2 gives 225 / 2 = 112, and 7 at stride 1 stays 7.
    void Spatial(int32_t stride, int32_t channels)
    {
        m_Shape = {m_Shape[0], (m_Shape[1] + stride - 1) / stride, (m_Shape[2] + stride - 1) / stride, channels};
    }

    /// The output's quantization (scale, zero point) matters only for a quantized network.
    template <typename Options>
    void Add(BuiltinOperator code, const std::vector<int32_t>& inputs, const Options& options, float scale,
             int32_t zeroPoint)
    {
        const tflitetest::Quantization q{{scale}, {zeroPoint}, 0};
        // The increment closes the layer: the constants made for it already carry the old number,
        // so "conv_w0", "conv_b0" and "t0" belong together.
        const std::string name = "t" + std::to_string(m_Layers++);
        const int32_t out = m_Quantized ? m_Builder.AddTensor(name, m_Shape, tflite::TensorType::UINT8, &q)
                                        : m_Builder.AddTensor(name, m_Shape);
        // Stored only now, after this layer's biases were scaled by the old value; the next
        // layer's Weights will read the new one.
        m_Scale = scale;
        m_ZeroPoint = zeroPoint;
        m_Builder.AddOperator(code, inputs, {out}, options);
        m_Current = out;
    }

    ModelBuilder m_Builder;
    // Shape of the tensor in m_Current. The layer methods change it ahead of Add, so in between it
    // already describes the output still to be declared.
    std::vector<int32_t> m_Shape;
    bool m_Quantized = false;
    // Scale of the tensor in m_Current; with the weight scale it gives the bias scale of the next
    // layer.
    float m_Scale = 1.0f;
    int32_t m_ZeroPoint = 0;
    // Index, in the builder, of the tensor that the next layer reads.
    int32_t m_Current = -1;
    // Number of layers added so far; it makes tensor names unique and seeds each layer's weights.
    int m_Layers = 0;
};

// The first convolution halves 224 to 112, and the four blocks of stride 2 go on to 56, 28, 14 and
// 7. The pool therefore averages 7x7 over 1024 channels, and the fully connected layer has 1024 x
// 1000 weights.
std::vector<uint8_t> MobileNet(bool quantized)
{
    NetworkWriter net({1, 224, 224, 3}, quantized);
    net.Conv(32, 3, 2);
    // (pointwise channels, depthwise stride) of the 13 blocks.
    const std::pair<int32_t, int32_t> blocks[] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1},
                                                  {512, 2}, {512, 1}, {512, 1}, {512, 1}, {512, 1},
                                                  {512, 1}, {1024, 2}, {1024, 1}};
    for (const auto& block : blocks)
    {
        // The stride belongs to the depthwise step; the 1x1 convolution after it changes just the
        // channel count.
        net.Depthwise(block.second);
        net.Conv(block.first, 1, 1);
    }
    net.GlobalAveragePool();
    net.FullyConnected(1000, false);
    net.Softmax();
    return net.Finish();
}

std::vector<uint8_t> Dense()
{
    NetworkWriter net({1, 2048});
    net.FullyConnected(2048, true);
    net.FullyConnected(2048, true);
    net.FullyConnected(2048, false);
    return net.Finish();
}

/// One small layer alone, where a backend's fixed cost per layer shows.
std::vector<uint8_t> SmallLayer(const std::string& kind)
{
    // The fully connected and softmax cases start from a flat {1, 64}, the others from NHWC,
    // because Conv, Depthwise and the pool read m_Shape[3]. The output sizes that follow, such as
    // 8 for the pool and 16 for "fc", are repeated by hand in Models and must agree with it.
    NetworkWriter net(kind == "fc" || kind == "softmax" ? std::vector<int32_t>{1, 64} : std::vector<int32_t>{1, 8, 8, 8});
    if (kind == "conv")
    {
        net.Conv(8, 3, 1);
    }
    else if (kind == "depthwise")
    {
        net.Depthwise(1);
    }
    else if (kind == "pool")
    {
        net.GlobalAveragePool();
    }
    else if (kind == "fc")
    {
        net.FullyConnected(16, true);
    }
    else if (kind == "add")
    {
        net.AddConstant();
    }
    else
    {
        // Any kind not named above ends up here too.
        net.Softmax();
    }
    return net.Finish();
}

// What a benchmark needs to know about a model on disk: the element counts size the inference
// buffers, and the byte count gives the load throughput.
struct ModelFile
{
    std::string m_Path;
    size_t m_Bytes = 0;
    size_t m_InputElements = 0;
    size_t m_OutputElements = 0;
    // Chooses uint8 buffers over float ones in BM_Inference.
    bool m_Quantized = false;
};

// Creates a uniquely named file with these bytes and returns its path, or an empty string if no
// file can be created. With no bytes it just reserves the name of an empty file, which the
// own-format benchmarks save over.
std::string WriteTemporary(const std::vector<uint8_t>& bytes, const char* suffix)
{
    std::string pattern = std::string("/tmp/bench_pipeline_XXXXXX") + suffix;
    // mkstemps rewrites the X characters in place and needs a terminated, writable string, hence
    // the copy with an added null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The suffix length tells mkstemps where the X characters end, since it expects them right
    // before the suffix.
    const int fd = mkstemps(name.data(), static_cast<int>(std::string(suffix).size()));
    if (fd < 0)
    {
        return "";
    }
    close(fd);
    std::ofstream out(name.data(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return std::string(name.data());
}

/// The model files, written once per process.
std::map<std::string, ModelFile>& Models()
{
    // The first lookup builds and writes all the models, whichever one is asked for. The
    // benchmarks look theirs up before the timed loop, so this cost is not measured.
    static std::map<std::string, ModelFile> models = [] {
        std::map<std::string, ModelFile> files;
        // The element counts are given by hand and not read from the model, so a change to a
        // network's input or output shape has to be repeated here.
        auto add = [&files](const std::string& name, const std::vector<uint8_t>& bytes, size_t in, size_t out,
                            bool quantized) {
            files[name] = ModelFile{WriteTemporary(bytes, ".tflite"), bytes.size(), in, out, quantized};
        };
        add("mobilenet", MobileNet(false), 224 * 224 * 3, 1000, false);
        add("mobilenet_u8", MobileNet(true), 224 * 224 * 3, 1000, true);
        add("tiny", tflitetest::TinyConvNet(false), 8 * 8 * 3, 5, false);
        add("tiny_u8", tflitetest::TinyConvNet(true), 8 * 8 * 3, 5, true);
        add("dense", Dense(), 2048, 2048, false);
        add("conv", SmallLayer("conv"), 8 * 8 * 8, 8 * 8 * 8, false);
        add("depthwise", SmallLayer("depthwise"), 8 * 8 * 8, 8 * 8 * 8, false);
        add("pool", SmallLayer("pool"), 8 * 8 * 8, 8, false);
        add("fc", SmallLayer("fc"), 64, 16, false);
        add("add", SmallLayer("add"), 8 * 8 * 8, 8 * 8 * 8, false);
        add("softmax", SmallLayer("softmax"), 64, 64, false);
        return files;
    }();
    return models;
}

const ModelFile& Model(const std::string& name)
{
    // at() throws for an unknown name, where operator[] would quietly add an entry with an empty
    // path.
    return Models().at(name);
}

// Loads a file through the given front end and sets id on success. The facade reports success as
// 1, which becomes true here.
bool Load(velkar::IOrvantis& orvantis, const std::string& path, velkar::FrontendId frontend, int& id)
{
    // Every model here has one input "input" and one output "output".
    velkar::ModelParams params;
    params.m_InputNames = {"input"};
    params.m_OutputNames = {"output"};
    return orvantis.LoadNetwork(path.c_str(), id, frontend, params, velkar::DataType::Float32,
                                velkar::QuantizeDataType::None) == 1;
}

// Times reading, parsing and building through the TensorFlow Lite front end. Nothing is compiled
// here, so a single CpuRef facade serves and there is no variant per backend.
void BM_Load(benchmark::State& state, const char* model)
{
    const ModelFile& file = Model(model);
    auto orvantis = velkar::IOrvantis::Create({"CpuRef"}, false);
    for (auto _ : state)
    {
        int id = -1;
        if (!Load(*orvantis, file.m_Path, velkar::FrontendId::TFlite, id))
        {
            state.SkipWithError("the model does not load");
            return;
        }
        // Each pass loads the file as a new network, so it is destroyed to stop networks of up to
        // 48 MiB from piling up. The pause keeps that out of the load time.
        state.PauseTiming();
        orvantis->DestroyNetwork(id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.m_Bytes));
}

void BM_Compile(benchmark::State& state, const char* model, const char* backend)
{
    // Each compilation replaces the previous one (a new runtime, optimization, workloads and packed weights).
    const ModelFile& file = Model(model);
    // The model is loaded once, ahead of the loop, so reading and parsing do not count as compile
    // time.
    auto orvantis = velkar::IOrvantis::Create({backend}, false);
    int id = -1;
    if (!Load(*orvantis, file.m_Path, velkar::FrontendId::TFlite, id))
    {
        state.SkipWithError("the model does not load");
        return;
    }
    for (auto _ : state)
    {
        if (orvantis->NetworkCompile(id, velkar::RuntimeOptions(), {backend}) != 1)
        {
            state.SkipWithError("the model does not compile");
            return;
        }
    }
}

// Loads and compiles once, then times repeated runs over the same input and output buffers.
void BM_Inference(benchmark::State& state, const char* model, const char* backend)
{
    const ModelFile& file = Model(model);
    auto orvantis = velkar::IOrvantis::Create({backend}, false);
    int id = -1;
    if (!Load(*orvantis, file.m_Path, velkar::FrontendId::TFlite, id) ||
        orvantis->NetworkCompile(id, velkar::RuntimeOptions(), {backend}) != 1)
    {
        state.SkipWithError("the model does not load or compile");
        return;
    }
    std::vector<velkar::TensorData> inputs;
    std::vector<velkar::TensorData> outputs;
    // The element type of the buffers has to match the model's tensors, so a quantized model gets
    // bytes and the others floats.
    if (file.m_Quantized)
    {
        // In the quantized MobileNet, whose input has scale 1/128 and zero point 128, the byte 140
        // stands for (140 - 128) / 128 = 0.09375.
        inputs.emplace_back(std::vector<uint8_t>(file.m_InputElements, 140));
        outputs.emplace_back(std::vector<uint8_t>(file.m_OutputElements));
    }
    else
    {
        inputs.emplace_back(std::vector<float>(file.m_InputElements, 0.5f));
        outputs.emplace_back(std::vector<float>(file.m_OutputElements));
    }
    for (auto _ : state)
    {
        if (orvantis->Inference(id, inputs, outputs, velkar::Priority::Medium) != 1)
        {
            state.SkipWithError("inference failed");
            return;
        }
        benchmark::DoNotOptimize(outputs[0]);
    }
}

/// Own-format files saved for the reader's benchmark: path and size by model.
std::map<std::string, std::pair<std::string, size_t>>& SavedFiles()
{
    // Kept apart from Saved so that main can go through the files that were made without causing
    // one to be saved.
    static std::map<std::string, std::pair<std::string, size_t>> saved;
    return saved;
}

/// The own format of a model, saved once.
const std::pair<std::string, size_t>& Saved(const std::string& model)
{
    // A map keeps its elements in place when others are added, so the reference returned below
    // stays valid after later calls.
    auto& saved = SavedFiles();
    auto it = saved.find(model);
    if (it == saved.end())
    {
        auto orvantis = velkar::IOrvantis::Create({"CpuRef"}, false);
        int id = -1;
        std::string path = WriteTemporary({}, ".orvantis");
        // Stays 0 when loading or saving fails, and BM_LoadOwnFormat takes 0 as the sign of
        // failure. The failed entry is remembered as well, so it is not tried again.
        size_t bytes = 0;
        if (Load(*orvantis, Model(model).m_Path, velkar::FrontendId::TFlite, id) &&
            orvantis->SerializerNetwork(path.c_str(), id) == 1)
        {
            // Opened at the end, so the read position is the file's size.
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            bytes = static_cast<size_t>(in.tellg());
        }
        it = saved.emplace(model, std::make_pair(path, bytes)).first;
    }
    return it->second;
}

// Loads the model once and times saving it again and again to the same path.
void BM_SaveOwnFormat(benchmark::State& state, const char* model)
{
    auto orvantis = velkar::IOrvantis::Create({"CpuRef"}, false);
    int id = -1;
    const std::string path = WriteTemporary({}, ".orvantis");
    if (!Load(*orvantis, Model(model).m_Path, velkar::FrontendId::TFlite, id))
    {
        state.SkipWithError("the model does not load");
        return;
    }
    for (auto _ : state)
    {
        if (orvantis->SerializerNetwork(path.c_str(), id) != 1)
        {
            // Leaves the loop with break and not return, so that the temporary file is still
            // removed below.
            state.SkipWithError("the network is not saved");
            break;
        }
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.tellg()));
    std::remove(path.c_str());
}

void BM_LoadOwnFormat(benchmark::State& state, const char* model)
{
    // The first call for a model converts and saves it, so it has to come before the timed loop.
    const auto& saved = Saved(model);
    auto orvantis = velkar::IOrvantis::Create({"CpuRef"}, false);
    for (auto _ : state)
    {
        int id = -1;
        // A size of 0 marks a failed save; testing it first avoids handing the reader an empty
        // file.
        if (saved.second == 0 || !Load(*orvantis, saved.first, velkar::FrontendId::OrvantisIR, id))
        {
            state.SkipWithError("the saved network does not load");
            return;
        }
        // Destroying the network is left out of the timing, as in BM_Load, so the two load figures
        // can be compared.
        state.PauseTiming();
        orvantis->DestroyNetwork(id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * saved.second));
}

} // namespace

// The second argument names the variant, as in "BM_Load/mobilenet", and that name is what
// --benchmark_filter matches; the string after it is the key looked up in Models.
BENCHMARK_CAPTURE(BM_Load, mobilenet, "mobilenet")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, dense, "dense")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, tiny, "tiny")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_Compile, mobilenet_CpuRef, "mobilenet", "CpuRef")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, mobilenet_CpuAcc, "mobilenet", "CpuAcc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, dense_CpuRef, "dense", "CpuRef")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, dense_CpuAcc, "dense", "CpuAcc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, tiny_CpuRef, "tiny", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Compile, tiny_CpuAcc, "tiny", "CpuAcc")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_Inference, mobilenet_CpuRef, "mobilenet", "CpuRef")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, mobilenet_CpuAcc, "mobilenet", "CpuAcc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, mobilenet_u8_CpuRef, "mobilenet_u8", "CpuRef")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, mobilenet_u8_CpuAcc, "mobilenet_u8", "CpuAcc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, dense_CpuRef, "dense", "CpuRef")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, dense_CpuAcc, "dense", "CpuAcc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, tiny_CpuRef, "tiny", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, tiny_CpuAcc, "tiny", "CpuAcc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, tiny_u8_CpuRef, "tiny_u8", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, tiny_u8_CpuAcc, "tiny_u8", "CpuAcc")->Unit(benchmark::kMicrosecond);

// A layer of a few hundred values has little arithmetic to do, so these times mostly show the
// fixed cost of a run, and microseconds are the fitting unit.
BENCHMARK_CAPTURE(BM_Inference, conv_CpuRef, "conv", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, conv_CpuAcc, "conv", "CpuAcc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, depthwise_CpuRef, "depthwise", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, depthwise_CpuAcc, "depthwise", "CpuAcc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, pool_CpuRef, "pool", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, pool_CpuAcc, "pool", "CpuAcc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, fc_CpuRef, "fc", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, fc_CpuAcc, "fc", "CpuAcc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, add_CpuRef, "add", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, add_CpuAcc, "add", "CpuAcc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, softmax_CpuRef, "softmax", "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Inference, softmax_CpuAcc, "softmax", "CpuAcc")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_SaveOwnFormat, dense, "dense")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveOwnFormat, mobilenet, "mobilenet")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadOwnFormat, dense, "dense")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadOwnFormat, mobilenet, "mobilenet")->Unit(benchmark::kMillisecond);

// Replaces BENCHMARK_MAIN so that the temporary files can be removed at the end. They are shared
// between benchmarks, so none of them can remove a file itself.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& model : Models())
    {
        std::remove(model.second.m_Path.c_str());
    }
    // Here the map's value is a pair of path and size, so the path is second.first.
    for (const auto& saved : SavedFiles())
    {
        std::remove(saved.second.first.c_str());
    }
    return 0;
}
