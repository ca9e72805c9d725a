//
// orvantis-run: load, compile, run and save a model from the command line.
//
//   orvantis-run --model PATH --frontend tflite|onnx|tensorflow|caffe|orvantis [--text]
//                --input NAME[:SHAPE][:TYPE] ... --output NAME[:TYPE] ...
//                [--backends CpuAcc,CpuRef] [--runs N] [--input-file PATH] [--output-file PATH]
//                [--save PATH] [--profile] [--threads N]
//   orvantis-run --demo [--backends ...] [--runs N] [--threads N]
//
// SHAPE is "1x224x224x3" (used by the TensorFlow and Caffe front ends); TYPE is the container the data is
// given in: f32 (default), i32 or u8. Without an input file every input receives a fixed pattern. The input
// and output files hold raw little-endian values of all inputs (outputs) one after another.
//
#include <velkar/IOrvantis.hpp>
#include <velkar/Orvantis.hpp>
#include <velkar/OrvantisVersion.hpp>

#include <norvi/BackendRegistry.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>
#include <norvi/Logging.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum class ElementType
{
    Float32,
    Int32,
    UInt8
};

struct TensorArg
{
    std::string m_Name;
    std::vector<uint32_t> m_Shape;
    ElementType m_Type = ElementType::Float32;
};

struct Options
{
    std::string m_Model;
    velkar::FrontendId m_Frontend = velkar::FrontendId::TFlite;
    bool m_Text = false;
    std::vector<TensorArg> m_Inputs;
    std::vector<TensorArg> m_Outputs;
    std::vector<std::string> m_Backends = {"CpuAcc"};
    unsigned int m_Runs = 1;
    std::string m_InputFile;
    std::string m_OutputFile;
    std::string m_SavePath;
    bool m_Profile = false;
    bool m_Demo = false;
};

[[noreturn]] void Usage(const std::string& problem)
{
    if (!problem.empty())
    {
        std::cerr << "orvantis-run: " << problem << "\n";
    }
    std::cerr << "usage: orvantis-run --model PATH --frontend tflite|onnx|tensorflow|caffe|orvantis [--text]\n"
                 "                    --input NAME[:SHAPE][:TYPE] ... --output NAME[:TYPE] ...\n"
                 "                    [--backends CpuAcc,CpuRef] [--runs N] [--input-file PATH]\n"
                 "                    [--output-file PATH] [--save PATH] [--profile] [--threads N]\n"
                 "       orvantis-run --demo [--backends ...] [--runs N] [--threads N]\n"
                 "SHAPE: 1x224x224x3 (TensorFlow and Caffe); TYPE: f32 (default), i32, u8\n";
    std::exit(2);
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
    {
        parts.push_back(part);
    }
    return parts;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
    {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

bool ParseType(const std::string& text, ElementType& type)
{
    static const std::map<std::string, ElementType> types = {
        {"f32", ElementType::Float32}, {"i32", ElementType::Int32}, {"u8", ElementType::UInt8}};
    auto it = types.find(text);
    if (it == types.end())
    {
        return false;
    }
    type = it->second;
    return true;
}

bool ParseShape(const std::string& text, std::vector<uint32_t>& shape)
{
    for (const std::string& size : Split(text, 'x'))
    {
        char* end = nullptr;
        const unsigned long value = std::strtoul(size.c_str(), &end, 10);
        if (size.empty() || *end != '\0' || value == 0 || value > 0xFFFFFFFFul)
        {
            return false;
        }
        shape.push_back(static_cast<uint32_t>(value));
    }
    return !shape.empty() && shape.size() <= 5;
}

// NAME[:SHAPE][:TYPE]; a field that parses as a type is the type.
TensorArg ParseTensorArg(const std::string& text, bool allowShape)
{
    std::vector<std::string> fields = Split(text, ':');
    if (fields.empty() || fields[0].empty())
    {
        Usage("missing tensor name in '" + text + "'");
    }
    TensorArg arg;
    arg.m_Name = fields[0];
    for (size_t i = 1; i < fields.size(); ++i)
    {
        if (ParseType(fields[i], arg.m_Type))
        {
            continue;
        }
        if (!allowShape || !arg.m_Shape.empty() || !ParseShape(fields[i], arg.m_Shape))
        {
            Usage("cannot read '" + fields[i] + "' in '" + text + "'");
        }
    }
    return arg;
}

Options ParseOptions(int argc, char** argv)
{
    static const std::map<std::string, velkar::FrontendId> frontends = {
        {"tensorflow", velkar::FrontendId::TensorFlow}, {"tflite", velkar::FrontendId::TFlite},
        {"caffe", velkar::FrontendId::Caffe},           {"onnx", velkar::FrontendId::ONNX},
        {"orvantis", velkar::FrontendId::OrvantisIR}};

    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
            {
                Usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--model") { options.m_Model = value(); }
        else if (arg == "--frontend")
        {
            auto it = frontends.find(value());
            if (it == frontends.end())
            {
                Usage("unknown front end '" + std::string(argv[i]) + "'");
            }
            options.m_Frontend = it->second;
        }
        else if (arg == "--text") { options.m_Text = true; }
        else if (arg == "--input") { options.m_Inputs.push_back(ParseTensorArg(value(), true)); }
        else if (arg == "--output") { options.m_Outputs.push_back(ParseTensorArg(value(), false)); }
        else if (arg == "--backends") { options.m_Backends = Split(value(), ','); }
        else if (arg == "--runs")
        {
            const std::string text = value();
            char* end = nullptr;
            const unsigned long runs = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || runs == 0 || runs > 1000000)
            {
                Usage("--runs takes a count from 1 to 1000000");
            }
            options.m_Runs = static_cast<unsigned int>(runs);
        }
        else if (arg == "--input-file") { options.m_InputFile = value(); }
        else if (arg == "--output-file") { options.m_OutputFile = value(); }
        else if (arg == "--save") { options.m_SavePath = value(); }
        else if (arg == "--profile") { options.m_Profile = true; }
        else if (arg == "--demo") { options.m_Demo = true; }
        else if (arg == "--threads")
        {
            // CpuAcc's thread count, handed on as the runtime reads it from the environment; the runtime checks
            // the value (0: one per CPU this process may run on).
            if (setenv("ORVANTIS_NUM_THREADS", value().c_str(), 1) != 0)
            {
                Usage("--threads: the thread count could not be set");
            }
        }
        else if (arg == "--help" || arg == "-h") { Usage(""); }
        else if (arg == "--version")
        {
            std::cout << "orvantis-run " << ORVANTIS_VERSION << "\n";
            std::exit(0);
        }
        else { Usage("unknown argument '" + arg + "'"); }
    }
    if (!options.m_Demo && options.m_Model.empty())
    {
        Usage("--model or --demo is required");
    }
    if (!options.m_Demo && options.m_Outputs.empty())
    {
        Usage("at least one --output is required");
    }
    return options;
}

TensorData MakeContainer(ElementType type, size_t count)
{
    switch (type)
    {
        case ElementType::Int32: return std::vector<int>(count);
        case ElementType::UInt8: return std::vector<uint8_t>(count);
        case ElementType::Float32:
        default: return std::vector<float>(count);
    }
}

// The same values on every run and every machine: small, signed, not periodic over a channel count.
void FillPattern(TensorData& data, size_t salt)
{
    std::visit(
        [salt](auto& container) {
            using T = typename std::decay_t<decltype(container)>::value_type;
            for (size_t i = 0; i < container.size(); ++i)
            {
                const int step = static_cast<int>(((i + salt) * 7919u) % 97u);
                if constexpr (std::is_same_v<T, float>)
                {
                    container[i] = static_cast<float>(step) / 97.0f - 0.5f;
                }
                else if constexpr (std::is_same_v<T, int>)
                {
                    container[i] = step - 48;
                }
                else
                {
                    container[i] = static_cast<T>(step * 2);
                }
            }
        },
        data);
}

size_t ByteSize(const TensorData& data)
{
    return std::visit([](const auto& c) { return c.size() * sizeof(c[0]); }, data);
}

void* Bytes(TensorData& data)
{
    return std::visit([](auto& c) { return static_cast<void*>(c.data()); }, data);
}

// Both targets are little-endian, so the file's bytes are the containers' bytes.
bool ReadInputFile(const std::string& path, std::vector<TensorData>& inputs)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        std::cerr << "orvantis-run: cannot open input file " << path << "\n";
        return false;
    }
    size_t expected = 0;
    for (const TensorData& data : inputs)
    {
        expected += ByteSize(data);
    }
    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    file.seekg(0, std::ios::beg);
    if (length < 0 || static_cast<uint64_t>(length) != expected)
    {
        std::cerr << "orvantis-run: input file " << path << " holds " << length << " bytes, the inputs take "
                  << expected << "\n";
        return false;
    }
    for (TensorData& data : inputs)
    {
        file.read(static_cast<char*>(Bytes(data)), static_cast<std::streamsize>(ByteSize(data)));
    }
    return static_cast<bool>(file);
}

bool WriteOutputFile(const std::string& path, std::vector<TensorData>& outputs)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (TensorData& data : outputs)
    {
        file.write(static_cast<const char*>(Bytes(data)), static_cast<std::streamsize>(ByteSize(data)));
    }
    file.close();
    if (!file)
    {
        std::cerr << "orvantis-run: cannot write output file " << path << "\n";
        return false;
    }
    return true;
}

void PrintOutput(const std::string& name, const TensorData& data)
{
    std::visit(
        [&name](const auto& container) {
            double checksum = 0.0;
            for (const auto& value : container)
            {
                checksum += static_cast<double>(value);
            }
            std::cout << "output " << name << " (" << container.size() << " values):";
            for (size_t i = 0; i < container.size() && i < 8; ++i)
            {
                std::cout << " " << +container[i];
            }
            if (container.size() > 8)
            {
                std::cout << " ...";
            }
            std::cout << "  checksum " << checksum << "\n";
        },
        data);
}

int RunModel(const Options& options)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(options.m_Backends, options.m_Profile);
    if (!facade)
    {
        std::cerr << "orvantis-run: none of the backends is registered (registered: "
                  << norvi::BackendRegistryInstance().GetBackendIdsAsString() << ")\n";
        return 1;
    }
    auto& orvantis = static_cast<velkar::Orvantis&>(*facade);
    std::cout << orvantis.GetVersion() << "\n";

    velkar::ModelParams params;
    params.m_ModelFormat = options.m_Text ? velkar::ModelFormat::Text : velkar::ModelFormat::Binary;
    for (const TensorArg& input : options.m_Inputs)
    {
        params.m_InputNames.push_back(input.m_Name);
        if (!input.m_Shape.empty())
        {
            velkar::InputShape shape;
            for (size_t d = 0; d < input.m_Shape.size(); ++d)
            {
                shape.m_Dims[d] = input.m_Shape[d];
            }
            shape.m_NumDims = static_cast<uint32_t>(input.m_Shape.size());
            params.m_InputShapes.push_back(shape);
        }
    }
    if (!params.m_InputShapes.empty() && params.m_InputShapes.size() != params.m_InputNames.size())
    {
        std::cerr << "orvantis-run: give a shape for every input or for none\n";
        return 1;
    }
    for (const TensorArg& output : options.m_Outputs)
    {
        params.m_OutputNames.push_back(output.m_Name);
    }

    int networkId = -1;
    const Clock::time_point loadStart = Clock::now();
    int status = 0;
    try
    {
        status = orvantis.LoadNetwork(options.m_Model.c_str(), networkId, options.m_Frontend, params,
                                      velkar::DataType::Float32, velkar::QuantizeDataType::None);
    }
    catch (const std::exception& e)
    {
        std::cerr << "orvantis-run: loading failed: " << e.what() << "\n";
        return 1;
    }
    if (status != 1)
    {
        std::cerr << "orvantis-run: LoadNetwork returned " << status << "\n";
        return 1;
    }
    std::cout << "load: " << MillisecondsSince(loadStart) << " ms\n";

    if (!options.m_SavePath.empty())
    {
        status = orvantis.SerializerNetwork(options.m_SavePath.c_str(), networkId);
        if (status != 1)
        {
            std::cerr << "orvantis-run: SerializerNetwork returned " << status << "\n";
            return 1;
        }
        std::cout << "saved: " << options.m_SavePath << "\n";
    }

    const Clock::time_point compileStart = Clock::now();
    try
    {
        status = orvantis.NetworkCompile(networkId, velkar::RuntimeOptions(), options.m_Backends);
    }
    catch (const std::exception& e)
    {
        std::cerr << "orvantis-run: compilation failed: " << e.what() << "\n";
        return 1;
    }
    if (status != 1)
    {
        std::cerr << "orvantis-run: NetworkCompile returned " << status << "\n";
        return 1;
    }
    std::cout << "compile: " << MillisecondsSince(compileStart) << " ms\n";

    std::vector<TensorData> inputs;
    for (size_t i = 0; i < options.m_Inputs.size(); ++i)
    {
        inputs.push_back(MakeContainer(options.m_Inputs[i].m_Type,
                                       orvantis.GetInputSize(networkId, static_cast<unsigned int>(i))));
        FillPattern(inputs.back(), i);
    }
    if (!options.m_InputFile.empty() && !ReadInputFile(options.m_InputFile, inputs))
    {
        return 1;
    }
    std::vector<TensorData> outputs;
    for (size_t i = 0; i < options.m_Outputs.size(); ++i)
    {
        outputs.push_back(MakeContainer(options.m_Outputs[i].m_Type,
                                        orvantis.GetOutputSize(networkId, static_cast<unsigned int>(i))));
    }

    for (unsigned int run = 1; run <= options.m_Runs; ++run)
    {
        const Clock::time_point runStart = Clock::now();
        status = orvantis.Inference(networkId, inputs, outputs, velkar::Priority::Medium);
        if (status != 1)
        {
            std::cerr << "orvantis-run: Inference returned " << status << "\n";
            return 1;
        }
        std::cout << "inference " << run << ": " << MillisecondsSince(runStart) << " ms\n";
    }
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        PrintOutput(options.m_Outputs[i].m_Name, outputs[i]);
    }
    if (!options.m_OutputFile.empty() && !WriteOutputFile(options.m_OutputFile, outputs))
    {
        return 1;
    }
    return 0;
}

// A small network built in code: NHWC [1, 8, 8, 3] -> 3x3 convolution (4 channels, same padding, bias)
// -> ReLu -> 2x2 max pooling -> [1, 4, 4, 4].
norvi::INetworkPtr BuildDemoNetwork(std::vector<float>& weights, std::vector<float>& biases)
{
    const norvi::TensorInfo inputInfo({1, 8, 8, 3}, norvi::DataType::Float32);
    const norvi::TensorInfo convInfo({1, 8, 8, 4}, norvi::DataType::Float32);
    const norvi::TensorInfo poolInfo({1, 4, 4, 4}, norvi::DataType::Float32);
    norvi::TensorInfo weightsInfo({4, 3, 3, 3}, norvi::DataType::Float32);
    norvi::TensorInfo biasesInfo({4}, norvi::DataType::Float32);
    weightsInfo.SetConstant(true);
    biasesInfo.SetConstant(true);

    weights.resize(weightsInfo.GetNumElements());
    for (size_t i = 0; i < weights.size(); ++i)
    {
        weights[i] = static_cast<float>(static_cast<int>((i * 37u) % 11u) - 5) / 10.0f;
    }
    biases = {0.1f, -0.2f, 0.05f, 0.0f};

    norvi::Convolution2dDescriptor convolution;
    convolution.m_PadLeft = 1;
    convolution.m_PadRight = 1;
    convolution.m_PadTop = 1;
    convolution.m_PadBottom = 1;
    convolution.m_StrideX = 1;
    convolution.m_StrideY = 1;
    convolution.m_BiasEnabled = true;
    convolution.m_DataLayout = norvi::DataLayout::NHWC;

    norvi::ActivationDescriptor relu;
    relu.m_ActivationFunction = norvi::ActivationFunction::ReLu;

    norvi::Pooling2dDescriptor pooling;
    pooling.m_PoolType = norvi::PoolingAlgorithm::Max;
    pooling.m_PoolWidth = 2;
    pooling.m_PoolHeight = 2;
    pooling.m_StrideX = 2;
    pooling.m_StrideY = 2;
    pooling.m_DataLayout = norvi::DataLayout::NHWC;

    norvi::INetworkPtr network = norvi::INetwork::Create();
    norvi::IConnectableLayer* input = network->AddInputLayer(0, "input");
    norvi::IConnectableLayer* conv = network->AddConvolution2dLayer(
        convolution, norvi::ConstTensor(weightsInfo, weights),
        norvi::Optional<norvi::ConstTensor>(norvi::ConstTensor(biasesInfo, biases)), "conv");
    norvi::IConnectableLayer* activation = network->AddActivationLayer(relu, "relu");
    norvi::IConnectableLayer* pool = network->AddPooling2dLayer(pooling, "pool");
    norvi::IConnectableLayer* output = network->AddOutputLayer(0, "output");

    input->GetOutputSlot(0).Connect(conv->GetInputSlot(0));
    conv->GetOutputSlot(0).Connect(activation->GetInputSlot(0));
    activation->GetOutputSlot(0).Connect(pool->GetInputSlot(0));
    pool->GetOutputSlot(0).Connect(output->GetInputSlot(0));
    input->GetOutputSlot(0).SetTensorInfo(inputInfo);
    conv->GetOutputSlot(0).SetTensorInfo(convInfo);
    activation->GetOutputSlot(0).SetTensorInfo(convInfo);
    pool->GetOutputSlot(0).SetTensorInfo(poolInfo);
    return network;
}

int RunDemo(const Options& options)
{
    norvi::ConfigureLogging(true, false, norvi::LogSeverity::Error);
    std::cout << "Orvantis Version:" << ORVANTIS_VERSION << "\n";
    std::cout << "demo: NHWC [1,8,8,3] -> conv 3x3 (4 channels) -> relu -> max pool 2x2 -> [1,4,4,4]\n";

    std::vector<norvi::BackendId> backends;
    for (const std::string& name : options.m_Backends)
    {
        backends.emplace_back(name);
    }

    const Clock::time_point buildStart = Clock::now();
    std::vector<float> weights;
    std::vector<float> biases;
    norvi::INetworkPtr network = BuildDemoNetwork(weights, biases);
    std::cout << "build: " << MillisecondsSince(buildStart) << " ms\n";

    const Clock::time_point compileStart = Clock::now();
    norvi::IRuntimePtr runtime = norvi::IRuntime::Create(norvi::IRuntime::CreationOptions());
    std::vector<std::string> messages;
    norvi::IOptimizedNetworkPtr optimized =
        norvi::Optimize(*network, backends, runtime->GetDeviceSpec(), norvi::OptimizerOptions(), messages);
    if (!optimized)
    {
        std::cerr << "orvantis-run: the demo network does not compile for " << Join(options.m_Backends) << "\n";
        for (const std::string& message : messages)
        {
            std::cerr << "  " << message << "\n";
        }
        return 1;
    }
    norvi::NetworkId networkId = 0;
    if (runtime->LoadNetwork(networkId, std::move(optimized)) != norvi::Status::Success)
    {
        std::cerr << "orvantis-run: the runtime refused the demo network\n";
        return 1;
    }
    std::cout << "compile: " << MillisecondsSince(compileStart) << " ms\n";

    TensorData input = std::vector<float>(1 * 8 * 8 * 3);
    FillPattern(input, 0);
    TensorData output = std::vector<float>(1 * 4 * 4 * 4);
    norvi::TensorInfo inputInfo = runtime->GetInputTensorInfo(networkId, 0);
    inputInfo.SetConstant(true);
    const norvi::InputTensors inputTensors = {
        {0, norvi::ConstTensor(inputInfo, std::get<std::vector<float>>(input).data())}};
    const norvi::OutputTensors outputTensors = {
        {0, norvi::Tensor(runtime->GetOutputTensorInfo(networkId, 0), std::get<std::vector<float>>(output).data())}};

    for (unsigned int run = 1; run <= options.m_Runs; ++run)
    {
        const Clock::time_point runStart = Clock::now();
        if (runtime->EnqueueWorkload(networkId, inputTensors, outputTensors) != norvi::Status::Success)
        {
            std::cerr << "orvantis-run: the demo run failed\n";
            return 1;
        }
        std::cout << "inference " << run << ": " << MillisecondsSince(runStart) << " ms\n";
    }
    PrintOutput("output", output);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    try
    {
        return options.m_Demo ? RunDemo(options) : RunModel(options);
    }
    catch (const std::exception& e)
    {
        std::cerr << "orvantis-run: " << e.what() << "\n";
        return 1;
    }
}
