//
// Which kernel runs each layer on CpuAcc: its own (XNNPACK) or CpuRef's, as the optimizer records it and the
// profiler reports it. A CpuAcc kernel that stopped accepting its layers would only make CpuAcc slower, never
// wrong, so only a test that names the kernel per (kind, data type, layout) notices.
//
#include "KernelTestUtils.hpp"

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <functional>
#include <sstream>

using namespace kerneltest;

namespace
{

// One layer with its tensors and the kernel expected to run it. The backend isn't a field, since
// the test expects CpuAcc for every row, even where the kernel is CpuRef's.
struct ChoiceRow
{
    // Label for failure messages; it plays no part in the match.
    const char* m_Name;
    TensorInfo m_Input;
    TensorInfo m_Output;
    /// Adds the layer named "layer"; the network's input feeds every input slot.
    std::function<IConnectableLayer*(INetwork&)> m_Add;
    // Must equal the kind as the profiler prints it, as it is compared as text.
    const char* m_Kind;
    // "CpuAcc" for the backend's own kernel, "CpuRef" where it hands the layer over.
    const char* m_Kernel;
};

TensorInfo Q8(std::initializer_list<unsigned int> shape, float scale = 0.05f)
{
    return TensorInfo(TensorShape(shape), DataType::QAsymmU8, scale, 128);
}

// 36 values, enough for the 2x3x3x2 convolution weights in either layout. The depthwise and fully
// connected rows read just the first 18. As globals, the arrays outlive the functions that point
// into them.
std::vector<float> g_Weights(2 * 3 * 3 * 2, 0.25f);
// A stored 130 with offset 128 and scale 0.02 is a weight of 0.04. No output values are checked,
// so any valid weights would do.
std::vector<uint8_t> g_QuantizedWeights(2 * 3 * 3 * 2, 130);

// A template because the two convolution descriptors are separate types that share these field
// names. No padding is set, and the rows accordingly go from 5x5 to 3x3.
template <typename Descriptor>
Descriptor Conv(DataLayout layout)
{
    Descriptor desc;
    desc.m_StrideX = desc.m_StrideY = 1;
    desc.m_DataLayout = layout;
    return desc;
}

// Returns a function rather than a layer, because the network is created later, once per row. The
// captures are copies, so they remain valid after this call returns.
std::function<IConnectableLayer*(INetwork&)> Convolution(DataLayout layout, bool quantized)
{
    return [=](INetwork& net) {
        // The weights follow the data layout, with channels last for NHWC and directly after the
        // outputs for NCHW. Both shapes hold 36 elements, so one array serves both.
        const TensorShape shape = layout == DataLayout::NHWC ? TensorShape({2, 3, 3, 2}) : TensorShape({2, 2, 3, 3});
        const ConstTensor weights =
            quantized ? ConstTensor(TensorInfo(shape, DataType::QAsymmU8, 0.02f, 128, true), g_QuantizedWeights.data())
                      : ConstTensor(TensorInfo(shape, DataType::Float32, 0.0f, 0, true), g_Weights.data());
        return net.AddConvolution2dLayer(Conv<Convolution2dDescriptor>(layout), weights, EmptyOptional(), "layer");
    };
}

// A 2x2 window with stride 2 halves 4x4 to 2x2, the output size in the pooling rows.
std::function<IConnectableLayer*(INetwork&)> Pooling(PoolingAlgorithm algorithm, DataLayout layout)
{
    return [=](INetwork& net) {
        Pooling2dDescriptor desc;
        desc.m_PoolType = algorithm;
        desc.m_PoolWidth = desc.m_PoolHeight = 2;
        desc.m_StrideX = desc.m_StrideY = 2;
        desc.m_DataLayout = layout;
        return net.AddPooling2dLayer(desc, "layer");
    };
}

std::function<IConnectableLayer*(INetwork&)> Activation(ActivationFunction function)
{
    return [=](INetwork& net) { return net.AddActivationLayer(ActivationDescriptor(function, 1.0f, 0.0f), "layer"); };
}

// Rows that differ in one property mark where the choice flips: quantized convolution is CpuAcc's
// in NHWC but CpuRef's in NCHW, while float convolution is CpuAcc's in both. A change in what
// CpuAcc accepts, in either direction, has to be matched here.
std::vector<ChoiceRow> ChoiceRows()
{
    const TensorInfo i32({1, 4, 4, 2}, DataType::Signed32);
    return {
        {"float convolution NHWC", F32({1, 5, 5, 2}), F32({1, 3, 3, 2}), Convolution(DataLayout::NHWC, false),
         "Convolution2d", "CpuAcc"},
        {"float convolution NCHW", F32({1, 2, 5, 5}), F32({1, 2, 3, 3}), Convolution(DataLayout::NCHW, false),
         "Convolution2d", "CpuAcc"},
        {"quantized convolution NHWC", Q8({1, 5, 5, 2}), Q8({1, 3, 3, 2}, 0.1f), Convolution(DataLayout::NHWC, true),
         "Convolution2d", "CpuAcc"},
        {"quantized convolution NCHW", Q8({1, 2, 5, 5}), Q8({1, 2, 3, 3}, 0.1f), Convolution(DataLayout::NCHW, true),
         "Convolution2d", "CpuRef"},
        {"float depthwise NHWC", F32({1, 5, 5, 2}), F32({1, 3, 3, 2}),
         [](INetwork& net) {
             const ConstTensor weights(TensorInfo({1, 3, 3, 2}, DataType::Float32, 0.0f, 0, true), g_Weights.data());
             return net.AddDepthwiseConvolution2dLayer(Conv<DepthwiseConvolution2dDescriptor>(DataLayout::NHWC),
                                                       weights, EmptyOptional(), "layer");
         },
         "DepthwiseConvolution2d", "CpuAcc"},
        {"float fully connected", F32({2, 9}), F32({2, 2}),
         [](INetwork& net) {
             FullyConnectedDescriptor desc;
             // With this flag the weights are [outputs, inputs], so [2, 9] takes the nine input
             // values to two outputs.
             desc.m_TransposeWeightMatrix = true;
             const ConstTensor weights(TensorInfo({2, 9}, DataType::Float32, 0.0f, 0, true), g_Weights.data());
             return net.AddFullyConnectedLayer(desc, weights, EmptyOptional(), "layer");
         },
         "FullyConnected", "CpuAcc"},
        {"max pooling NHWC", F32({1, 4, 4, 2}), F32({1, 2, 2, 2}), Pooling(PoolingAlgorithm::Max, DataLayout::NHWC),
         "Pooling2d", "CpuAcc"},
        {"average pooling NHWC", F32({1, 4, 4, 2}), F32({1, 2, 2, 2}),
         Pooling(PoolingAlgorithm::Average, DataLayout::NHWC), "Pooling2d", "CpuAcc"},
        // The layout pass runs a float NCHW region in NHWC, where XNNPACK takes the pool.
        {"max pooling NCHW", F32({1, 2, 4, 4}), F32({1, 2, 2, 2}), Pooling(PoolingAlgorithm::Max, DataLayout::NCHW),
         "Pooling2d", "CpuAcc"},
        {"L2 pooling NHWC", F32({1, 4, 4, 2}), F32({1, 2, 2, 2}), Pooling(PoolingAlgorithm::L2, DataLayout::NHWC),
         "Pooling2d", "CpuRef"},
        {"float ReLu", F32({1, 4, 4, 2}), F32({1, 4, 4, 2}), Activation(ActivationFunction::ReLu), "Activation",
         "CpuAcc"},
        {"float Sigmoid", F32({1, 4, 4, 2}), F32({1, 4, 4, 2}), Activation(ActivationFunction::Sigmoid), "Activation",
         "CpuAcc"},
        {"float TanH", F32({1, 4, 4, 2}), F32({1, 4, 4, 2}), Activation(ActivationFunction::TanH), "Activation",
         "CpuRef"},
        {"quantized ReLu", Q8({1, 4, 4, 2}), Q8({1, 4, 4, 2}), Activation(ActivationFunction::ReLu), "Activation",
         "CpuRef"},
        {"float addition", F32({1, 4, 4, 2}), F32({1, 4, 4, 2}),
         [](INetwork& net) { return net.AddAdditionLayer("layer"); }, "Addition", "CpuAcc"},
        {"integer multiplication", i32, i32, [](INetwork& net) { return net.AddMultiplicationLayer("layer"); },
         "Multiplication", "CpuRef"},
        {"float softmax", F32({2, 8}), F32({2, 8}),
         [](INetwork& net) { return net.AddSoftmaxLayer(SoftmaxDescriptor(), "layer"); }, "Softmax", "CpuRef"},
    };
}

/// The profile of one inference of in -> layer -> out on CpuAcc.
std::string ProfileOnCpuAcc(const ChoiceRow& row)
{
    // Every failure is returned as text instead of being asserted. Such text can't contain the
    // expected profile entry, so the caller's search fails and prints the reason.
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* layer = row.m_Add(*net);
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    in->GetOutputSlot(0).SetTensorInfo(row.m_Input);
    for (unsigned int s = 0; s < layer->GetNumInputSlots(); ++s)
    {
        // Slots that m_Add has already connected, for example to constant weights, keep their
        // source. A layer with two open inputs, such as the addition, gets the same tensor on
        // both.
        if (layer->GetInputSlot(s).GetConnection() == nullptr)
        {
            in->GetOutputSlot(0).Connect(layer->GetInputSlot(s));
        }
    }
    layer->GetOutputSlot(0).SetTensorInfo(row.m_Output);
    layer->GetOutputSlot(0).Connect(out->GetInputSlot(0));

    IRuntime::CreationOptions creation;
    // Profiling has to be requested when the runtime is created, before any network is loaded.
    creation.m_EnableProfiling = true;
    IRuntimePtr runtime = IRuntime::Create(creation);
    std::vector<std::string> messages;
    // CpuAcc is the only backend offered, so a CpuRef kernel in the profile comes from CpuAcc
    // handing the layer over, not from the optimizer falling back to a second backend.
    IOptimizedNetworkPtr optimized = Optimize(*net, {"CpuAcc"}, runtime->GetDeviceSpec(), OptimizerOptions(),
                                              Optional<std::vector<std::string>&>(messages));
    if (!optimized)
    {
        return "not optimized: " + (messages.empty() ? std::string() : messages[0]);
    }
    NetworkId id = -1;
    std::string error;
    if (runtime->LoadNetwork(id, std::move(optimized), error) != Status::Success)
    {
        return "not loaded: " + error;
    }
    TensorInfo inInfo = row.m_Input;
    inInfo.SetConstant(true);
    // All-zero input is enough, since only the profile is examined.
    const Bytes input(inInfo.GetNumBytes(), 0);
    Bytes output(row.m_Output.GetNumBytes(), 0);
    if (runtime->EnqueueWorkload(id, {{0, ConstTensor(inInfo, input.data())}},
                                 {{0, Tensor(row.m_Output, output.data())}}) != Status::Success)
    {
        return "run failed";
    }
    std::ostringstream json;
    // The profile is read after the inference, for the network id that LoadNetwork assigned.
    runtime->GetProfiler(id)->Print(json);
    return json.str();
}

} // namespace

// EXPECT lets the loop go on after a mismatch, so one run of the test lists every row whose kernel
// changed.
TEST(KernelChoice, CpuAccRunsTheKindsXnnpackHasAndHandsTheRestToCpuRef)
{
    for (const ChoiceRow& row : ChoiceRows())
    {
        // The start of one profile entry, for example {"layer": "layer", "kind": "Softmax",
        // "backend": "CpuAcc", "kernel": "CpuRef". It has no closing brace, so fields after the
        // kernel are free to vary, but the order and spacing of these four must match the printed
        // JSON.
        const std::string expected = std::string("{\"layer\": \"layer\", \"kind\": \"") + row.m_Kind +
                                     "\", \"backend\": \"CpuAcc\", \"kernel\": \"" + row.m_Kernel + "\"";
        const std::string profile = ProfileOnCpuAcc(row);
        EXPECT_NE(profile.find(expected), std::string::npos) << row.m_Name << ": " << profile;
    }
}
