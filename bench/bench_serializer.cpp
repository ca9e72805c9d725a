//
// Serializer throughput: a network holding about 50 MB of convolution and fully connected weights, saved to a
// memory stream. Reported as bytes written per second.
//
#include <norvi/INetwork.hpp>
#include <norviSerializer/ISerializer.hpp>

#include <benchmark/benchmark.h>

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace
{

// Keeps the weight vectors together with the network built from them. Members are destroyed in
// reverse order, so the network goes before the storage that its constants were made from.
struct WeightedNetwork
{
    std::vector<std::vector<float>> m_Weights;
    norvi::INetworkPtr m_Network = norvi::INetwork::Create();
};

// 12 convolutions of 256 x 3 x 3 x 256 floats (2.25 MiB each) and fully connected layers of 2048 x 1024 and
// 3 x 1024 x 1024 floats (8 + 12 MiB): about 47 MiB of constants.
WeightedNetwork MakeNetwork()
{
    WeightedNetwork result;
    norvi::INetwork& network = *result.m_Network;
    const unsigned int channels = 256;
    const norvi::TensorInfo featureInfo({1, 16, 16, channels}, norvi::DataType::Float32);

    auto* input = network.AddInputLayer(0, "input");
    input->GetOutputSlot(0).SetTensorInfo(featureInfo);
    // The output slot that the next layer connects to; each step below moves it on, which makes
    // the network a single chain.
    norvi::IOutputSlot* previous = &input->GetOutputSlot(0);

    for (int i = 0; i < 12; ++i)
    {
        // Each convolution gets its own constant value, 0.001 x i, so number 3 is filled with
        // 0.003.
        result.m_Weights.emplace_back(channels * 3 * 3 * channels, 0.001f * static_cast<float>(i));
        result.m_Weights.emplace_back(channels, 0.5f);
        // Both references are taken after the two insertions, because the second may reallocate
        // the outer vector and leave an earlier reference dangling. The float buffers themselves
        // do not move when that happens, so tensors made from them keep valid pointers.
        const auto& weights = result.m_Weights[result.m_Weights.size() - 2];
        const auto& bias = result.m_Weights.back();
        norvi::TensorInfo weightInfo({channels, 3, 3, channels}, norvi::DataType::Float32, 0.0f, 0, true);
        norvi::TensorInfo biasInfo({channels}, norvi::DataType::Float32, 0.0f, 0, true);
        norvi::Convolution2dDescriptor descriptor;
        descriptor.m_PadLeft = descriptor.m_PadRight = descriptor.m_PadTop = descriptor.m_PadBottom = 1;
        descriptor.m_BiasEnabled = true;
        descriptor.m_DataLayout = norvi::DataLayout::NHWC;
        auto* conv = network.AddConvolution2dLayer(descriptor, norvi::ConstTensor(weightInfo, weights),
                                                   norvi::Optional<norvi::ConstTensor>(norvi::ConstTensor(biasInfo, bias)),
                                                   ("conv" + std::to_string(i)).c_str());
        previous->Connect(conv->GetInputSlot(0));
        // Input and output share one shape, so the twelve convolutions can be chained without any
        // change between them.
        conv->GetOutputSlot(0).SetTensorInfo(featureInfo);
        previous = &conv->GetOutputSlot(0);
    }

    // The element count has to stay the same: 1 x 16 x 16 x 256 = 65,536 = 32 x 2048. The 16x16
    // map becomes 32 rows of 2048 values.
    norvi::ReshapeDescriptor flatten(norvi::TensorShape({32, 2048}));
    auto* reshape = network.AddReshapeLayer(flatten, "flatten");
    previous->Connect(reshape->GetInputSlot(0));
    reshape->GetOutputSlot(0).SetTensorInfo(norvi::TensorInfo({32, 2048}, norvi::DataType::Float32));
    previous = &reshape->GetOutputSlot(0);

    for (int i = 0; i < 4; ++i)
    {
        // The first layer takes the 2048 values of a flattened row and the other three the 1024
        // outputs of the layer before, so the weights are 8 MiB once and then 4 MiB each.
        const unsigned int in = i == 0 ? 2048 : 1024;
        result.m_Weights.emplace_back(in * 1024, 0.25f);
        const auto& weights = result.m_Weights.back();
        norvi::TensorInfo weightInfo({in, 1024}, norvi::DataType::Float32, 0.0f, 0, true);
        norvi::FullyConnectedDescriptor descriptor;
        auto* fc = network.AddFullyConnectedLayer(descriptor, norvi::ConstTensor(weightInfo, weights),
                                                  norvi::Optional<norvi::ConstTensor>(),
                                                  ("fc" + std::to_string(i)).c_str());
        previous->Connect(fc->GetInputSlot(0));
        fc->GetOutputSlot(0).SetTensorInfo(norvi::TensorInfo({32, 1024}, norvi::DataType::Float32));
        previous = &fc->GetOutputSlot(0);
    }

    auto* output = network.AddOutputLayer(0, "output");
    previous->Connect(output->GetInputSlot(0));
    return result;
}

/// A memory stream over storage allocated once, so that the figure is the serializer's and not the growth of a
/// string.
class MemoryStreamBuffer : public std::streambuf
{
public:
    // The storage never grows: overflow() is not overridden, so a write past the capacity fails
    // and the stream reports an error.
    explicit MemoryStreamBuffer(size_t capacity) : m_Storage(capacity) { Rewind(); }
    // Moves the write position back to the start; the old bytes stay until they are overwritten.
    void Rewind() { setp(m_Storage.data(), m_Storage.data() + m_Storage.size()); }
    // Bytes written since the last Rewind, not the capacity.
    size_t Size() const { return static_cast<size_t>(pptr() - pbase()); }

private:
    std::vector<char> m_Storage;
};

// Each iteration times creating a serializer, serializing the network and saving it; the network
// and the buffer are made once, beforehand.
void BM_SerializeAndSaveToMemoryStream(benchmark::State& state)
{
    const WeightedNetwork model = MakeNetwork();
    // 64 MiB leaves room for the 47 MiB of constants and the format's own data. A larger network
    // needs a larger value here, or saving fails.
    MemoryStreamBuffer memory(size_t(64) << 20);
    std::ostream stream(&memory);
    size_t bytes = 0;
    for (auto _ : state)
    {
        // Without this the second save would start after the first, and two of about 47 MiB do not
        // fit into 64.
        memory.Rewind();
        auto serializer = norviSerializer::ISerializer::Create();
        serializer->Serialize(*model.m_Network);
        if (!serializer->SaveSerializedToStream(stream))
        {
            state.SkipWithError("saving failed");
            break;
        }
        bytes = memory.Size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    // Decimal megabytes, so the 47 MiB of constants alone show as about 49.3.
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

/// The same into a string stream that grows as it is written.
void BM_SerializeAndSaveToStringStream(benchmark::State& state)
{
    // Built before the loop, so that filling the weights is not timed.
    const WeightedNetwork model = MakeNetwork();
    size_t bytes = 0;
    for (auto _ : state)
    {
        auto serializer = norviSerializer::ISerializer::Create();
        serializer->Serialize(*model.m_Network);
        // A new stream for each iteration starts empty, so the repeated growth of its string is
        // part of the measured time. The difference from the fixed buffer shows what that growth
        // costs.
        std::ostringstream stream;
        if (!serializer->SaveSerializedToStream(stream))
        {
            state.SkipWithError("saving failed");
            break;
        }
        // The write position of a stream that started empty equals the number of bytes saved.
        bytes = static_cast<size_t>(stream.tellp());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

} // namespace

// One iteration handles tens of megabytes, so at least two seconds of running are asked for to
// steady the average.
BENCHMARK(BM_SerializeAndSaveToMemoryStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SerializeAndSaveToStringStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
