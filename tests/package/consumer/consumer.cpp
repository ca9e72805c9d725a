//
// An application built against an installed liborvantis: only the installed headers, linked by the CMake
// package or by pkg-config. It uses both libraries and an exception thrown by one and caught here, so that
// each export the application needs (functions, vtables, typeinfo) is exercised.
//
#include <velkar/IOrvantis.hpp>
#include <velkar/OrvantisVersion.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <cstdio>
#include <string>
#include <vector>

// Runs the two libraries in turn: a facade on CpuRef first, then a network of three layers built
// directly on the core, optimized, loaded and run once. Only a facade or a core network that
// cannot be brought up makes it return 1. The other results are just printed, so whoever starts
// the program has to check the printed line.
int main()
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create(std::vector<std::string>{"CpuRef"}, false);
    // The null test stands first so that GetVersion is not called through an empty pointer. The
    // macro comes from the installed header and the string from the linked library, so a mismatch
    // between the two ends the program here.
    if (!facade || facade->GetVersion() != std::string("Orvantis Version:") + ORVANTIS_VERSION)
    {
        std::printf("facade: no facade or another version\n");
        return 1;
    }
    int networkId = -1;
    const int missing = facade->LoadNetwork("/nonexistent/model.tflite", networkId, velkar::FrontendId::TFlite,
                                            velkar::ModelParams(), velkar::DataType::Float32,
                                            velkar::QuantizeDataType::None);

    // out = max(in, 0) on the core directly.
    norvi::INetworkPtr network = norvi::INetwork::Create();
    norvi::ActivationDescriptor relu;
    relu.m_ActivationFunction = norvi::ActivationFunction::ReLu;
    norvi::IConnectableLayer* input = network->AddInputLayer(0, "in");
    norvi::IConnectableLayer* activation = network->AddActivationLayer(relu, "relu");
    norvi::IConnectableLayer* output = network->AddOutputLayer(0, "out");
    input->GetOutputSlot(0).Connect(activation->GetInputSlot(0));
    activation->GetOutputSlot(0).Connect(output->GetInputSlot(0));
    const norvi::TensorInfo info({4}, norvi::DataType::Float32);
    input->GetOutputSlot(0).SetTensorInfo(info);
    activation->GetOutputSlot(0).SetTensorInfo(info);

    bool caught = false;
    try
    {
        // Relies on the connection made above: the second Connect to the same input slot is the
        // one expected to throw.
        input->GetOutputSlot(0).Connect(activation->GetInputSlot(0)); // the slot is taken
    }
    catch (const InvalidArgumentException&)
    {
        caught = true;
    }

    norvi::IRuntimePtr runtime = norvi::IRuntime::Create(norvi::IRuntime::CreationOptions());
    std::vector<std::string> messages;
    norvi::IOptimizedNetworkPtr optimized = norvi::Optimize(*network, {norvi::BackendId("CpuRef")},
                                                            runtime->GetDeviceSpec(), norvi::OptimizerOptions(),
                                                            messages);
    norvi::NetworkId id = 0;
    // The pointer is tested before it is moved into LoadNetwork; after this condition `optimized`
    // must not be used again.
    if (!optimized || runtime->LoadNetwork(id, std::move(optimized)) != norvi::Status::Success)
    {
        std::printf("core: the network does not load\n");
        return 1;
    }
    std::vector<float> in = {-1.5f, 0.0f, 2.0f, -0.25f};
    // Filled with 7, which is none of the expected results 0, 0, 2, 0, so an output left unwritten
    // shows in the printed line.
    std::vector<float> out(4, 7.0f);
    norvi::TensorInfo inInfo = runtime->GetInputTensorInfo(id, 0);
    inInfo.SetConstant(true);
    const norvi::Status status = runtime->EnqueueWorkload(
        id, {{0, norvi::ConstTensor(inInfo, in.data())}},
        {{0, norvi::Tensor(runtime->GetOutputTensorInfo(id, 0), out.data())}});

    std::printf("%s missing=%d caught=%d run=%d out=%g,%g,%g,%g\n", facade->GetVersion().c_str(), missing,
                caught ? 1 : 0, status == norvi::Status::Success ? 1 : 0, out[0], out[1], out[2], out[3]);
    return 0;
}
