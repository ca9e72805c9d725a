//
// Inference latency of a real-size convolution network (224x224x3, 3x3 convolutions, depthwise-separable
// blocks, a fully connected head) per backend, built through INetwork and run by the runtime.
//
#include <kernels/ConvNetBuilder.hpp>

#include <benchmark/benchmark.h>

#include <random>

namespace
{

// Times inference alone: building the network, loading it on the backend and filling the input
// happen once, before the timed loop.
void BM_ConvNetInference(benchmark::State& state, const char* backend)
{
    convnet::ConvNet net = convnet::ConvNetBuilder(224, 1000, 1).Build();
    convnet::LoadedConvNet loaded = convnet::LoadOn(*net.m_Network, backend);
    // A negative id is how LoadOn reports failure; the reason is in m_Error, which becomes the
    // benchmark's skip message.
    if (loaded.m_Id < 0)
    {
        state.SkipWithError(loaded.m_Error.c_str());
        return;
    }
    // The fixed seed gives both backends the same input values, so their times compare like with
    // like.
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(net.m_InputInfo.GetNumElements());
    for (float& v : input)
    {
        v = dist(rng);
    }
    std::vector<float> output(net.m_OutputInfo.GetNumElements());
    norvi::TensorInfo inInfo = net.m_InputInfo;
    inInfo.SetConstant(true);
    // The tensors are built once over the two vectors' storage, so the vectors must stay alive and
    // keep their size while the loop runs.
    const norvi::InputTensors inputs{{0, norvi::ConstTensor(inInfo, input.data())}};
    const norvi::OutputTensors outputs{{0, norvi::Tensor(net.m_OutputInfo, output.data())}};
    for (auto _ : state)
    {
        if (loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs) != norvi::Status::Success)
        {
            state.SkipWithError("inference failed");
            return;
        }
        benchmark::DoNotOptimize(output.data());
    }
}

// Builds the network once and times LoadOn; loaded is local to the loop body, so its destruction
// is timed too.
void BM_ConvNetLoad(benchmark::State& state, const char* backend)
{
    convnet::ConvNet net = convnet::ConvNetBuilder(224, 1000, 1).Build();
    for (auto _ : state)
    {
        convnet::LoadedConvNet loaded = convnet::LoadOn(*net.m_Network, backend);
        benchmark::DoNotOptimize(loaded.m_Id);
    }
}

} // namespace

// MinTime keeps a slow backend running for at least two seconds, which gives the average more
// iterations.
BENCHMARK_CAPTURE(BM_ConvNetInference, CpuRef, "CpuRef")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ConvNetInference, CpuAcc, "CpuAcc")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ConvNetLoad, CpuRef, "CpuRef")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvNetLoad, CpuAcc, "CpuAcc")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
