//
// Optimize: whole-network validation and backend assignment.
//
#include "CoreTestHelpers.hpp"

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace norvi;
using coretest::Constant;
using coretest::Info;
using coretest::Link;
using coretest::TestBackendId;

namespace
{

// Holds what a test needs from one Optimize call: whether a network came back, and the messages
// written along the way. The optimized network itself is not kept, so a test that wants to load or
// print it calls Optimize directly.
struct Outcome
{
    bool m_Optimized;
    std::vector<std::string> m_Messages;

    // Matches by substring, so a caller may pass a whole sentence or just a fragment such as
    // "cycle". Other messages in the list do not matter; one hit is enough. With no messages the
    // answer is false.
    bool Mentions(const std::string& text) const
    {
        for (const std::string& message : m_Messages)
        {
            if (message.find(text) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }
};

// Puts each message on its own indented line below the text of a failed expectation. An empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& m : messages)
    {
        text += "\n  " + m;
    }
    return text;
}

// Optimizes against a fresh runtime, so no state passes from one call to the next. The message
// list goes in as an optional reference, which lets Optimize fill the local vector that is then
// returned. The defaults ask for the test backend alone with default options.
Outcome RunOptimize(const INetwork& net, std::vector<BackendId> backends = {TestBackendId},
                    OptimizerOptions options = OptimizerOptions())
{
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    std::vector<std::string> messages;
    IOptimizedNetworkPtr optimized = Optimize(net, backends, runtime->GetDeviceSpec(), options,
                                              Optional<std::vector<std::string>&>(messages));
    // Only the null check leaves this function. The optimized network is destroyed on return,
    // before the runtime, because it was declared after it.
    return {optimized != nullptr, messages};
}

/// in [1, 4] -> activation -> out, every slot described.
INetworkPtr ActivationNetwork(const TensorInfo& input = Info({1, 4}), NetworkOptions options = {})
{
    // The options belong to the network and are fixed here at creation, unlike OptimizerOptions,
    // which are passed with each Optimize call.
    INetworkPtr net = INetwork::Create(options);
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 2, 1), "act");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    // Both links carry the same description because an activation keeps the shape of its input. A
    // test that passes an odd type or shape therefore puts it on both slots, and the input layer
    // and the activation can each be complained about.
    Link(in, act, input);
    Link(act, out, input);
    return net;
}

// One row of the table of refused networks. The row stores a function and not a network, so a
// network is built only when the loop reaches its row. m_Message is searched for with Mentions and
// may be a fragment.
struct BadNetwork
{
    const char* m_Name;
    std::function<INetworkPtr()> m_Build;
    const char* m_Message;
};

// Each row aims at one kind of mistake and keeps the rest of the network well formed, so that the
// expected message can be traced to that mistake. When adding a row, connect and describe
// everything the row is not about.
std::vector<BadNetwork> BadNetworks()
{
    return {
        {"unconnected input slot",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* add = net->AddAdditionLayer("add");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             // Without a slot number Link uses input slot 0, so slot 1 of the addition stays open,
             // as the expected message says.
             Link(in, add, Info({2}));
             Link(add, out, Info({2}));
             return net;
         },
         "Addition 'add': input slot 1 is not connected."},
        {"output slot without a description",
         [] {
             INetworkPtr fresh = INetwork::Create();
             IConnectableLayer* in = fresh->AddInputLayer(0, "in");
             IConnectableLayer* act = fresh->AddActivationLayer(ActivationDescriptor(), "act");
             IConnectableLayer* out = fresh->AddOutputLayer(0, "out");
             Link(in, act, Info({1, 4}));
             // Link would also describe the output slot; plain Connect joins the two slots and
             // leaves the description unset, which is what this row needs.
             act->GetOutputSlot(0).Connect(out->GetInputSlot(0));
             return fresh;
         },
         "Activation 'act': output slot 0 has no tensor description."},
        {"input without a description",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             in->GetOutputSlot(0).Connect(out->GetInputSlot(0));
             return net;
         },
         "Input 'in': output slot 0 has no tensor description."},
        {"described shape differs from the inferred one",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(), "act");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             Link(in, act, Info({1, 4}));
             // An activation fed [1,4] gives [1,4], so the description [1,5] contradicts the
             // inferred shape although both have rank 2.
             Link(act, out, Info({1, 5}));
             return net;
         },
         "Activation 'act': output slot 0 is described as [1,5] but its inputs give [1,4]."},
        {"zero stride",
         [] {
             INetworkPtr net = INetwork::Create();
             Constant weights({1, 1, 1, 1});
             Convolution2dDescriptor d;
             // Only the width stride is set to zero, and the expected message names that axis.
             d.m_StrideX = 0;
             d.m_DataLayout = DataLayout::NHWC;
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* conv = net->AddConvolution2dLayer(d, weights.Tensor(), EmptyOptional(), "conv");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             // In NHWC this is batch 1, height 2, width 2, one channel. A 1x1 kernel moving by 1
             // without padding would keep that shape, so the output description gives no second
             // reason to refuse the network.
             Link(in, conv, Info({1, 2, 2, 1}));
             Link(conv, out, Info({1, 2, 2, 1}));
             return net;
         },
         "Convolution2d 'conv': stride 0 on width; strides must be at least 1."},
        {"stand-in layer",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* custom = net->AddStandInLayer(StandInDescriptor(1, 1), "custom");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             Link(in, custom, Info({3}));
             Link(custom, out, Info({3}));
             return net;
         },
         "StandIn 'custom': a StandIn layer holds the place of an operator that was not translated; it can never "
         "run."},
        {"bfloat16 tensor",
         [] { return ActivationNetwork(Info({1, 4}, DataType::BFloat16)); },
         "Input 'in': output slot 0 is BFloat16; BFloat16 tensors are not supported."},
        {"binding id used twice",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* a = net->AddInputLayer(0, "a");
             // Both inputs use binding id 0. The message blames 'b', added second, and names 'a'
             // as the holder. The output may use 0 as well, since inputs and outputs are numbered
             // separately: ActivationNetwork does the same and is accepted.
             IConnectableLayer* b = net->AddInputLayer(0, "b");
             IConnectableLayer* add = net->AddAdditionLayer("add");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             Link(a, add, Info({2}), 0);
             Link(b, add, Info({2}), 1);
             Link(add, out, Info({2}));
             return net;
         },
         "Input 'b': binding id 0 is taken by Input 'a' already."},
        {"input of unknown batch",
         [] {
             // The 0 only fills the place of the first dimension; its flag in the next array is
             // false, so the size counts as unknown and is printed as "?", giving [?,4].
             const unsigned int sizes[] = {0, 4};
             const bool specified[] = {false, true};
             return ActivationNetwork(TensorInfo(TensorShape(2, sizes, specified), DataType::Float32));
         },
         "Input 'in': output slot 0 has no complete shape ([?,4])."},
        {"constant described with another element size",
         [] {
             INetworkPtr net = INetwork::Create();
             Constant values({2});
             IConnectableLayer* constant = net->AddConstantLayer(values.Tensor(), "c");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             // The shape agrees with the data and only the type differs: two Float32 values take 8
             // bytes, two Float16 values 4.
             Link(constant, out, Info({2}, DataType::Float16));
             return net;
         },
         "Constant 'c': output slot 0 is described as Float16 but its data is Float32."},
        {"cycle",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* add = net->AddAdditionLayer("add");
             IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(), "act");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             Link(in, add, Info({2}), 0);
             Link(add, act, Info({2}));
             // Closes the loop: add feeds act, and act feeds input slot 1 of add. This Link also
             // describes the output slot of act, so the Connect to the output layer below needs no
             // description of its own.
             Link(act, add, Info({2}), 1);
             act->GetOutputSlot(0).Connect(out->GetInputSlot(0));
             return net;
         },
         "cycle"},
    };
}

} // namespace

TEST(CoreOptimizer, BadNetworksAreRefusedWithASentenceNamingTheLayer)
{
    for (const BadNetwork& bad : BadNetworks())
    {
        INetworkPtr net = bad.m_Build();
        // The same network is optimized twice in this loop, here and again without a message list.
        // That works because Optimize takes it as const.
        const Outcome outcome = RunOptimize(*net);
        EXPECT_FALSE(outcome.m_Optimized) << bad.m_Name;
        EXPECT_TRUE(outcome.Mentions(bad.m_Message))
            << bad.m_Name << ": expected \"" << bad.m_Message << "\" among:" << Joined(outcome.m_Messages);
        // Without a message list the answer is the same.
        IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
        EXPECT_EQ(Optimize(*net, {TestBackendId}, runtime->GetDeviceSpec()), nullptr) << bad.m_Name;
    }
}

// Two layers have the same fault on separate branches, so the test fails if validation stops at
// the first problem it finds.
TEST(CoreOptimizer, EveryProblemOfTheNetworkIsReported)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* add = net->AddAdditionLayer("add");
    IConnectableLayer* sub = net->AddSubtractionLayer("sub");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(in, add, Info({2}));
    // The output slot of in was described by the Link above, so a second consumer needs only
    // Connect.
    in->GetOutputSlot(0).Connect(sub->GetInputSlot(0));
    Link(add, out, Info({2}));
    const Outcome outcome = RunOptimize(*net);
    EXPECT_FALSE(outcome.m_Optimized);
    EXPECT_TRUE(outcome.Mentions("Addition 'add': input slot 1 is not connected.")) << Joined(outcome.m_Messages);
    EXPECT_TRUE(outcome.Mentions("Subtraction 'sub': input slot 1 is not connected.")) << Joined(outcome.m_Messages);
}

TEST(CoreOptimizer, UnregisteredBackendsAreSkipped)
{
    INetworkPtr net = ActivationNetwork();
    // The unknown name comes first, which shows that it is passed over and the next preference is
    // tried. Only when no name in the list is known does Optimize fail, as checked below.
    EXPECT_TRUE(RunOptimize(*net, {"NoSuchBackend", TestBackendId}).m_Optimized);

    const Outcome none = RunOptimize(*net, {"NoSuchBackend", "Another"});
    EXPECT_FALSE(none.m_Optimized);
    EXPECT_TRUE(none.Mentions("None of the preferred backends [NoSuchBackend, Another] is available"))
        << Joined(none.m_Messages);
}

// These networks are well formed, so the refusal comes from backend assignment. The message lists
// the backends tried and, in brackets, the reason each gave: either there is no kernel for the
// layer type, or the kernel turned down the tensors.
TEST(CoreOptimizer, ALayerNoBackendCanRunGivesTheKernelsReason)
{
    struct Case
    {
        const char* m_Name;
        std::function<INetworkPtr()> m_Build;
        const char* m_Message;
    };
    const std::vector<Case> cases = {
        {"no kernel",
         [] {
             INetworkPtr net = INetwork::Create();
             IConnectableLayer* in = net->AddInputLayer(0, "in");
             IConnectableLayer* floor = net->AddFloorLayer("floor");
             IConnectableLayer* out = net->AddOutputLayer(0, "out");
             Link(in, floor, Info({3}));
             Link(floor, out, Info({3}));
             return net;
         },
         "Floor 'floor': no backend of [CoreTestBackend] can run it (CoreTestBackend: no kernel for Floor)."},
        {"kernel refuses", [] { return ActivationNetwork(Info({1, 4}, DataType::Signed32)); },
         "Activation 'act': no backend of [CoreTestBackend] can run it (CoreTestBackend: the test kernels take "
         "Float32 only)."},
    };
    for (const Case& c : cases)
    {
        INetworkPtr net = c.m_Build();
        const Outcome outcome = RunOptimize(*net);
        EXPECT_FALSE(outcome.m_Optimized) << c.m_Name;
        EXPECT_TRUE(outcome.Mentions(c.m_Message)) << c.m_Name << ":" << Joined(outcome.m_Messages);
    }
}

TEST(CoreOptimizer, ShapeInferenceFillsMissingDescriptionsWhenAsked)
{
    // Leaves the activation output undescribed, the same gap that BadNetworks expects to be
    // refused. The input is still described, which gives inference a shape to start from.
    const auto build = [](NetworkOptions options) {
        INetworkPtr net = INetwork::Create(options);
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(), "act");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        Link(in, act, Info({1, 4}));
        act->GetOutputSlot(0).Connect(out->GetInputSlot(0));
        return net;
    };
    // The baseline: with no option set the gap is an error. Without this check the two successes
    // below would not show that the options had any effect.
    EXPECT_FALSE(RunOptimize(*build({})).m_Optimized);

    const NetworkOptions inferOption = {BackendOptions("ShapeInferenceMethod", {{"InferAndValidate", true}})};
    EXPECT_TRUE(RunOptimize(*build(inferOption)).m_Optimized);

    // The second way to ask for inference: the network is created without options and the request
    // travels with the Optimize call.
    OptimizerOptions options;
    options.m_ShapeInferenceMethod = 1;
    EXPECT_TRUE(RunOptimize(*build({}), {TestBackendId}, options).m_Optimized);
}

TEST(CoreOptimizer, UnspecifiedDimensionsAreFilledInAndCheckedAgainstTheSpecifiedOnes)
{
    for (bool agree : {true, false})
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(), "act");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        Link(in, act, Info({2, 4}));
        // The first size is marked unspecified, so its 0 is not compared. The second is specified
        // and must match the inferred 4; with 5 the network is refused.
        const unsigned int sizes[] = {0, agree ? 4u : 5u};
        const bool specified[] = {false, true};
        Link(act, out, TensorInfo(TensorShape(2, sizes, specified), DataType::Float32));

        // Optimize is called directly because the accepted network is loaded afterwards, into the
        // same runtime whose device spec it was optimized for.
        IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
        IOptimizedNetworkPtr optimized = Optimize(*net, {TestBackendId}, runtime->GetDeviceSpec());
        // Must be an ASSERT: if the result were null in the agreeing case, the code below would go
        // on to load it.
        ASSERT_EQ(optimized != nullptr, agree);
        if (agree)
        {
            NetworkId id = -1;
            ASSERT_EQ(runtime->LoadNetwork(id, std::move(optimized)), Status::Success);
            // The unspecified batch has become 2, taken from the input [2,4].
            EXPECT_EQ(runtime->GetOutputTensorInfo(id, 0).GetShape(), TensorShape({2, 4}));
        }
    }
}

TEST(CoreOptimizer, FullyConnectedMayDescribeItsOutputInAnotherRank)
{
    // [2, 3, 4] through weights [12, 5] is [2, 5]; [2, 1, 5] holds the same data, [3, 5] does not.
    for (bool sameCount : {true, false})
    {
        INetworkPtr net = INetwork::Create();
        // The fully connected layer flattens everything after the batch, so [2,3,4] becomes 2 rows
        // of 3 * 4 = 12 values, matching the 12 weight rows.
        Constant weights({12, 5});
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        IConnectableLayer* fc =
            net->AddFullyConnectedLayer(FullyConnectedDescriptor(), weights.Tensor(), EmptyOptional(), "fc");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        Link(in, fc, Info({2, 3, 4}));
        Link(fc, out, sameCount ? Info({2, 1, 5}) : Info({3, 5}));
        // The accepted case has to get through backend assignment too, so this test names CpuRef
        // and not the default test backend.
        const Outcome outcome = RunOptimize(*net, {"CpuRef"});
        EXPECT_EQ(outcome.m_Optimized, sameCount) << Joined(outcome.m_Messages);
        // Checks the reason as well as the result: [2,1,5] has 10 elements like the inferred
        // [2,5], while [3,5] has 15 and must be reported as a wrong description.
        EXPECT_EQ(outcome.Mentions("is described as"), !sameCount) << Joined(outcome.m_Messages);
    }
}

TEST(CoreOptimizer, ReductionsMayDescribeTheirOutputFlattened)
{
    // [2, 3, 4] reduced over axis 2 is [2, 3]; a description of [6] holds the same data, [5] does not.
    for (unsigned int described : {6u, 5u})
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        IConnectableLayer* mean = net->AddMeanLayer(MeanDescriptor({2}, false), "mean");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        Link(in, mean, Info({2, 3, 4}));
        Link(mean, out, Info({described}));
        const Outcome outcome = RunOptimize(*net);
        // Only the shape complaint is checked, not m_Optimized, so the test does not depend on
        // whether the test backend can run Mean. 6 equals 2 * 3 and passes; 5 does not.
        EXPECT_EQ(outcome.Mentions("is described as"), described == 5) << Joined(outcome.m_Messages);
    }
}

TEST(CoreOptimizer, OptimizedNetworkReportsItsBindingsAndPrints)
{
    INetworkPtr net = ActivationNetwork();
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    OptimizerOptions options;
    options.m_Debug = true;
    IOptimizedNetworkPtr optimized = Optimize(*net, {TestBackendId}, runtime->GetDeviceSpec(), options);
    ASSERT_NE(optimized, nullptr);
    EXPECT_EQ(optimized->GetNumInputs(), 1u);
    EXPECT_EQ(optimized->GetNumOutputs(), 1u);
    EXPECT_EQ(optimized->PrintGraph(), Status::Success);
    std::ostringstream dot;
    EXPECT_EQ(optimized->SerializeToDot(dot), Status::Success);
    // The label joins layer type, layer name and the backend chosen for it, so this also confirms
    // that the assignment reached the printed graph.
    EXPECT_NE(dot.str().find("Activation 'act' (CoreTestBackend)"), std::string::npos) << dot.str();
}
