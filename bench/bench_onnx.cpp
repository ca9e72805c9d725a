//
// The ONNX front end on a real-size model: a dense network of eight 1024x1024 MatMul + Add layers with Relu
// (32 MB of weights in raw_data), written once to a file. Measures loading (read, parse, build the network)
// and, through the facade, inference on each backend.
//
#include <norviOnnxParser/IOnnxParser.hpp>
#include <velkar/IOrvantis.hpp>

#include <onnx/onnx_pb.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace
{

// Used for the input, the output, each square weight matrix and each bias, so one layer's MatMul
// result has the shape the next one needs.
constexpr int Width = 1024;
constexpr int Layers = 8;

void AddInfo(onnx::ValueInfoProto* info, const std::string& name, std::initializer_list<int64_t> dims)
{
    info->set_name(name);
    auto* type = info->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims)
    {
        type->mutable_shape()->add_dim()->set_dim_value(d);
    }
}

// Adds one float initializer, which nodes refer to by name. The values come from the caller's
// generator, so the order of calls decides what each tensor holds.
void AddWeights(onnx::GraphProto* graph, const std::string& name, std::initializer_list<int64_t> dims,
                std::mt19937& rng)
{
    auto* t = graph->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    size_t count = 1;
    for (int64_t d : dims)
    {
        t->add_dims(d);
        count *= static_cast<size_t>(d);
    }
    // A uniform spread of 0.03 has a deviation of about 0.017; summed over 1024 inputs that is a
    // gain of about 0.017 x 32 = 0.55, so the activations shrink through the layers and do not
    // overflow.
    std::uniform_real_distribution<float> dist(-0.03f, 0.03f);
    std::vector<float> values(count);
    for (float& v : values)
    {
        v = dist(rng);
    }
    // ONNX defines raw_data as little-endian, so this plain copy of the floats relies on a
    // little-endian host.
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

/// The model file, made once per process.
const std::string& DenseModelPath()
{
    // The lambda runs on the first call and later calls return the same path. Whoever calls first
    // pays for making the model, so benchmarks must call this before their timed loop.
    static const std::string path = [] {
        onnx::ModelProto model;
        model.set_ir_version(7);
        model.add_opset_import()->set_version(13);
        onnx::GraphProto* graph = model.mutable_graph();
        AddInfo(graph->add_input(), "x", {1, Width});
        AddInfo(graph->add_output(), "y", {1, Width});
        std::mt19937 rng(7);
        // The name of the tensor that feeds the next layer: "x", then "relu_out0", "relu_out1" and
        // so on. Nodes are linked by these names alone.
        std::string current = "x";
        for (int i = 0; i < Layers; ++i)
        {
            const std::string n = std::to_string(i);
            AddWeights(graph, "w" + n, {Width, Width}, rng);
            AddWeights(graph, "b" + n, {Width}, rng);
            auto* mm = graph->add_node();
            mm->set_op_type("MatMul");
            mm->set_name("mm" + n);
            mm->add_input(current);
            mm->add_input("w" + n);
            mm->add_output("mm_out" + n);
            auto* add = graph->add_node();
            add->set_op_type("Add");
            add->set_name("add" + n);
            add->add_input("mm_out" + n);
            add->add_input("b" + n);
            add->add_output("add_out" + n);
            auto* relu = graph->add_node();
            relu->set_op_type("Relu");
            relu->set_name("relu" + n);
            relu->add_input("add_out" + n);
            // The last Relu must write "y", the declared graph output; for i = 7 the name is "y"
            // and not "relu_out7".
            current = i + 1 == Layers ? "y" : "relu_out" + n;
            relu->add_output(current);
        }
        // mkstemp replaces the X characters in place, so this has to be a writable array. The
        // stream then opens the file again by name, and its destructor flushes it before the path
        // reaches a caller.
        char pattern[] = "/tmp/bench_onnx_XXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        std::ofstream out(pattern, std::ios::binary);
        out << model.SerializeAsString();
        return std::string(pattern);
    }();
    return path;
}

// The path is fetched before the loop, which keeps writing the model out of the timing. Each
// iteration makes a new parser and a new network and also times their destruction.
void BM_OnnxLoadBinary(benchmark::State& state)
{
    const std::string& path = DenseModelPath();
    for (auto _ : state)
    {
        auto parser = norviOnnxParser::IOnnxParser::Create();
        auto network = parser->CreateNetworkFromBinaryFile(path.c_str());
        benchmark::DoNotOptimize(network.get());
    }
    // Counts the initializers and not the protobuf framing: Width x Width weights plus Width
    // biases are (Width + 1) x Width floats, so 8 x 1025 x 1024 x 4 = 33,587,200 bytes per
    // iteration. The cast comes first so that the product is computed in 64 bits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Layers * (Width + 1) * Width * 4);
}

void BM_OnnxInference(benchmark::State& state, const char* backend)
{
    auto orvantis = velkar::IOrvantis::Create({backend}, false);
    velkar::ModelParams params;
    params.m_InputNames = {"x"};
    params.m_OutputNames = {"y"};
    int id = -1;
    // The order matters: LoadNetwork fills in the id that NetworkCompile uses, and || stops at the
    // first step that fails. Both calls report success as 1.
    if (!orvantis ||
        orvantis->LoadNetwork(DenseModelPath().c_str(), id, velkar::FrontendId::ONNX, params,
                              velkar::DataType::Float32, velkar::QuantizeDataType::None) != 1 ||
        orvantis->NetworkCompile(id, velkar::RuntimeOptions(), {backend}) != 1)
    {
        state.SkipWithError("the model does not load or compile");
        return;
    }
    std::vector<TensorData> inputs{std::vector<float>(Width, 0.5f)};
    std::vector<TensorData> outputs{std::vector<float>(Width)};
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

} // namespace

BENCHMARK(BM_OnnxLoadBinary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OnnxInference, CpuRef, "CpuRef")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OnnxInference, CpuAcc, "CpuAcc")->Unit(benchmark::kMicrosecond);

// Written out in place of BENCHMARK_MAIN because the model file is shared by the benchmarks and
// can be removed only after the last one has run.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::remove(DenseModelPath().c_str());
    return 0;
}
