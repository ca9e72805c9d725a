//
// Loading and running networks, binding checks, failures at run time, busy state and the profiler.
//
#include "CoreTestHelpers.hpp"

#include <norvi/BackendRegistry.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <gtest/gtest.h>

#include "graph/LayerKinds.hpp"
#include "runtime/LoadedNetwork.hpp"

#include <cmath>
#include <random>
#include <functional>
#include <sstream>

using namespace norvi;
using coretest::Constant;
using coretest::Info;
using coretest::Link;
using coretest::TestBackendId;

namespace
{

// Takes the info by value, so the flag is set on a copy and the caller's own info keeps its state.
// The tests wrap the infos of their ConstTensor inputs in it and leave the infos of their output
// tensors as they are.
TensorInfo AsConstant(TensorInfo info)
{
    info.SetConstant(true);
    return info;
}

// Keeps a runtime alive together with the id of the one network loaded into it, since the id means
// nothing to another runtime. The struct can be moved but not copied, because it owns the runtime.
struct Loaded
{
    // The deleter is a function pointer and has to be named even for a null pointer; the real
    // runtime is assigned in Load.
    IRuntimePtr m_Runtime{nullptr, &IRuntime::Destroy};
    // Stays -1 when optimization gives no network, which is how a caller can tell that there is
    // nothing to run.
    NetworkId m_Id = -1;
};

// Optimizes the network for the given backends and loads it into a new runtime. Failures are
// recorded with EXPECT, not ASSERT, because a fatal GoogleTest assertion can only be used in a
// function returning void. A caller therefore gets a Loaded back even after a failure.
Loaded Load(const INetwork& net, std::vector<BackendId> backends,
            IRuntime::CreationOptions creation = IRuntime::CreationOptions())
{
    Loaded loaded;
    // The runtime comes first because Optimize needs its device spec.
    loaded.m_Runtime = IRuntime::Create(creation);
    IOptimizedNetworkPtr optimized = Optimize(net, backends, loaded.m_Runtime->GetDeviceSpec());
    EXPECT_NE(optimized, nullptr);
    // EXPECT_NE does not stop the function, so a null network must still be kept away from
    // LoadNetwork here.
    if (optimized)
    {
        std::string error;
        EXPECT_EQ(loaded.m_Runtime->LoadNetwork(loaded.m_Id, std::move(optimized), error), Status::Success) << error;
    }
    return loaded;
}

/// in [1, 4] -> x * a + b -> out
INetworkPtr ScaleShiftNetwork(float a, float b)
{
    INetworkPtr net = INetwork::Create();
    // Input and output both use binding id 0. The two kinds of id are looked up separately, so
    // they do not clash.
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, a, b), "act");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(in, act, Info({1, 4}));
    Link(act, out, Info({1, 4}));
    return net;
}

// Fits a network with one [1, 4] float input and one such output, both bound to id 0, as
// ScaleShiftNetwork builds. Both vectors must already hold at least four elements: the tensors use
// their memory directly and nothing is resized. The status is returned unchecked so that tests can
// also expect a failure.
Status RunOnce(Loaded& loaded, std::vector<float>& input, std::vector<float>& output)
{
    const InputTensors inputs = {{0, ConstTensor(AsConstant(Info({1, 4})), input.data())}};
    const OutputTensors outputs = {{0, Tensor(Info({1, 4}), output.data())}};
    return loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs);
}

// The parameter is a backend id. A TEST_P on this fixture runs once per backend, so its expected
// values must hold for each of them.
class CoreRuntimeOnCpu : public ::testing::TestWithParam<const char*>
{};

} // namespace

// Covers three ways a value reaches an output: through a kernel (floor), straight from a network
// input, and straight from a constant. The last two have no computing layer between source and
// output, so the runtime has to move the data itself.
TEST_P(CoreRuntimeOnCpu, InputsConstantsAndKernelsReachTheOutputs)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* floor = net->AddFloorLayer("floor");
    IConnectableLayer* floorOut = net->AddOutputLayer(0, "floored");
    IConnectableLayer* copyOut = net->AddOutputLayer(1, "copied");
    const std::vector<int32_t> values = {7, -3, 11};
    IConnectableLayer* constant =
        net->AddConstantLayer(ConstTensor(AsConstant(Info({3}, DataType::Signed32)), values), "constant");
    IConnectableLayer* constantOut = net->AddOutputLayer(2, "constantOut");
    Link(in, floor, Info({2, 2}));
    // The input's slot got its tensor info from the Link above, so a second reader only needs the
    // connection.
    in->GetOutputSlot(0).Connect(copyOut->GetInputSlot(0));
    Link(floor, floorOut, Info({2, 2}));
    Link(constant, constantOut, Info({3}, DataType::Signed32));

    Loaded loaded = Load(*net, {GetParam()});
    std::vector<float> input = {1.5f, -1.5f, 2.0f, -0.25f};
    std::vector<float> floored(4), copied(4);
    std::vector<int32_t> constantValues(3);
    const InputTensors inputs = {{0, ConstTensor(AsConstant(Info({2, 2})), input.data())}};
    const OutputTensors outputs = {{0, Tensor(Info({2, 2}), floored.data())},
                                   {1, Tensor(Info({2, 2}), copied.data())},
                                   {2, Tensor(Info({3}, DataType::Signed32), constantValues.data())}};
    ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
    // The negative inputs tell floor from truncation: -1.5 gives -2 and -0.25 gives -1, where
    // cutting off the fraction would give -1 and 0.
    EXPECT_EQ(floored, (std::vector<float>{1, -2, 2, -1}));
    EXPECT_EQ(copied, input);
    EXPECT_EQ(constantValues, values);
}

// A caller may leave outputs out of a run. The first run asks for both and its buffers are kept as
// witnesses; the later runs ask for one or none, and must neither fail nor write to those old
// buffers.
TEST_P(CoreRuntimeOnCpu, OutputsNotAskedForAreComputedIntoTheRuntimesOwnBuffers)
{
    // floored = floor(x) (its producer writes straight into a caller's buffer where it may), doubled = 2x.
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* floor = net->AddFloorLayer("floor");
    IConnectableLayer* twice = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 2, 0), "twice");
    Link(in, floor, Info({4}));
    Link(in, twice, Info({4}));
    Link(floor, net->AddOutputLayer(0, "floored"), Info({4}));
    Link(twice, net->AddOutputLayer(1, "doubled"), Info({4}));
    Loaded loaded = Load(*net, {GetParam()});

    std::vector<float> input = {1.5f, -1.5f, 2.0f, -0.25f};
    std::vector<float> firstFloored(4), firstDoubled(4);
    const InputTensors inputs = {{0, ConstTensor(AsConstant(Info({4})), input.data())}};
    // Both outputs are given here, so the runtime has seen these two addresses before the runs
    // that leave them out.
    ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs,
                                                {{0, Tensor(Info({4}), firstFloored.data())},
                                                 {1, Tensor(Info({4}), firstDoubled.data())}}),
              Status::Success);
    const std::vector<float> floored = {1, -2, 2, -1};
    const std::vector<float> doubled = {3, -3, 4, -0.5f};
    EXPECT_EQ(firstFloored, floored);
    EXPECT_EQ(firstDoubled, doubled);

    // Each subset, twice in turn: what is asked for is right, and a buffer of an earlier run that is not given
    // again is never written.
    const std::vector<std::vector<LayerBindingId>> subsets = {{1}, {0}, {}, {1}, {0}};
    for (const std::vector<LayerBindingId>& subset : subsets)
    {
        // A new first element for each round exposes a stale result: it goes 2.5, 3.5, 4.5, 5.5,
        // 6.5. The tensor in inputs still points at this vector, so it need not be rebuilt.
        input[0] += 1.0f;
        // Indexed by binding id, which works because the ids are 0 and 1. The fill of 99 is not a
        // right answer in any round, so an output left unwritten fails the comparison.
        std::vector<float> results[2] = {std::vector<float>(4, 99.0f), std::vector<float>(4, 99.0f)};
        OutputTensors outputs;
        for (LayerBindingId id : subset)
        {
            outputs.emplace_back(id, Tensor(Info({4}), results[id].data()));
        }
        // In the round with the empty subset no output is given at all, and the run must still
        // succeed.
        ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
        for (LayerBindingId id : subset)
        {
            // Only element 0 changes between rounds. In the second round it is 3.5, so output 0
            // must be 3; in the fourth it is 5.5, so output 1 must be 11. The halves are exact in
            // float, so plain equality is enough.
            EXPECT_EQ(results[id][0], id == 0 ? std::floor(input[0]) : 2 * input[0]) << "output " << id;
            // The other three elements never change, so they are compared with the results of the
            // first run.
            EXPECT_EQ(std::vector<float>(results[id].begin() + 1, results[id].end()),
                      std::vector<float>((id == 0 ? floored : doubled).begin() + 1, (id == 0 ? floored : doubled).end()))
                << "output " << id;
        }
    }
    // These still hold the results for a first element of 1.5, namely 1 and 3. A later round
    // writing to them would have left a larger number there.
    EXPECT_EQ(firstFloored, floored);
    EXPECT_EQ(firstDoubled, doubled);
}

// Applies to the whole fixture, including the strided slice test further down, because GoogleTest
// pairs tests and instantiations when it starts up and not in source order.
INSTANTIATE_TEST_SUITE_P(Backends, CoreRuntimeOnCpu, ::testing::Values("CpuRef", "CpuAcc"));

// The graph is built so that values have several readers at different times: x1 is read by a2 and
// again by add3, x3 by a4 and by an output, and x by layers far apart. A buffer handed on after
// its first reader instead of its last would corrupt one of the sums.
TEST(CoreRuntime, ReusedBuffersKeepEveryValueUntilItsLastReader)
{
    // x1 = 2x; x2 = x1 + 1; x3 = x1 + x2; x4 = 3 x3; x5 = x4 + x; outputs x5 and x3.
    INetworkPtr net = INetwork::Create();
    const TensorInfo info = Info({4});
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* a1 = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 2, 0), "a1");
    IConnectableLayer* a2 = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 1, 1), "a2");
    IConnectableLayer* add3 = net->AddAdditionLayer("add3");
    IConnectableLayer* a4 = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 3, 0), "a4");
    IConnectableLayer* add5 = net->AddAdditionLayer("add5");
    IConnectableLayer* out0 = net->AddOutputLayer(0, "x5");
    IConnectableLayer* out1 = net->AddOutputLayer(1, "x3");
    Link(in, a1, info);
    // The network input is read again by the last addition, well after a1 has used it.
    in->GetOutputSlot(0).Connect(add5->GetInputSlot(1));
    Link(a1, a2, info);
    a1->GetOutputSlot(0).Connect(add3->GetInputSlot(0));
    // The last argument picks the reader's input slot: x1 goes to slot 0 of add3 and x2 to slot 1.
    Link(a2, add3, info, 1);
    Link(add3, a4, info);
    add3->GetOutputSlot(0).Connect(out1->GetInputSlot(0));
    Link(a4, add5, info, 0);
    Link(add5, out0, info);
    // A long chain after it: buffers of the chain are reused in turn.
    IConnectableLayer* previous = in;
    IConnectableLayer* chainOut = net->AddOutputLayer(2, "chain");
    for (int i = 0; i < 50; ++i)
    {
        IConnectableLayer* step = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 1, 1));
        // The first step hangs on the network input, whose slot already has its info, so it is
        // only connected. Later steps are the first readers of their predecessor and go through
        // Link.
        if (i == 0)
        {
            in->GetOutputSlot(0).Connect(step->GetInputSlot(0));
        }
        else
        {
            Link(previous, step, info);
        }
        previous = step;
    }
    Link(previous, chainOut, info);

    Loaded loaded = Load(*net, {TestBackendId});
    std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> x5(4), x3(4), chain(4);
    const InputTensors inputs = {{0, ConstTensor(AsConstant(info), x.data())}};
    const OutputTensors outputs = {
        {0, Tensor(info, x5.data())}, {1, Tensor(info, x3.data())}, {2, Tensor(info, chain.data())}};
    // The second run starts with whatever the first left in the shared buffers, so it shows that
    // no layer depends on their earlier content.
    for (int run = 0; run < 2; ++run)
    {
        ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
        // For x = 1: x1 = 2, x2 = 3, x3 = 5, x4 = 15 and x5 = 16. For x = 4: 8, 9, 17, 51 and 55.
        EXPECT_EQ(x5, (std::vector<float>{16, 29, 42, 55}));
        EXPECT_EQ(x3, (std::vector<float>{5, 9, 13, 17}));
        // Fifty steps each add 1, so 1 becomes 51.
        EXPECT_EQ(chain, (std::vector<float>{51, 52, 53, 54}));
    }
}

// Tensors that do not match the bindings are a caller's error and raise InvalidArgumentException,
// unlike an unknown network id or a failing workload, which give Status::Failure. The cases share
// one loaded network, and each expects a message that names the binding id at fault.
TEST(CoreRuntime, TensorsThatDoNotFitTheBindingsAreRefused)
{
    INetworkPtr net = ScaleShiftNetwork(1, 0);
    Loaded loaded = Load(*net, {TestBackendId});
    // Eight elements leave real memory behind the [1, 5] output of the size case, so only its
    // declared size is wrong.
    std::vector<float> data(8), result(8);
    std::vector<int32_t> ints(4);
    const ConstTensor good(AsConstant(Info({1, 4})), data.data());
    const Tensor goodOut(Info({1, 4}), result.data());
    struct Case
    {
        const char* m_Name;
        InputTensors m_Inputs;
        OutputTensors m_Outputs;
        const char* m_Message;
    };
    // Sizes are compared in bytes: a [1, 3] float tensor holds 3 * 4 = 12 bytes against the 16 of
    // [1, 4], and [1, 5] holds 20.
    const std::vector<Case> cases = {
        {"unknown input id", {{0, good}, {5, good}}, {{0, goodOut}}, "the network has no input of binding id 5"},
        {"element type", {{0, ConstTensor(AsConstant(Info({1, 4}, DataType::Signed32)), ints.data())}},
         {{0, goodOut}}, "input binding id 0: the tensor is Signed32 but the network expects Float32"},
        {"byte size", {{0, ConstTensor(AsConstant(Info({1, 3})), data.data())}}, {{0, goodOut}},
         "input binding id 0: the tensor holds 12 bytes but the network expects 16"},
        {"missing input", {}, {{0, goodOut}}, "no tensor is given for input binding id 0"},
        {"repeated output", {{0, good}}, {{0, goodOut}, {0, goodOut}}, "output binding id 0 is given twice"},
        {"repeated input", {{0, good}, {0, good}}, {{0, goodOut}}, "input binding id 0 is given twice"},
        {"output size", {{0, good}}, {{0, Tensor(Info({1, 5}), result.data())}},
         "output binding id 0: the tensor holds 20 bytes but the network expects 16"},
        {"unknown output id", {{0, good}}, {{0, goodOut}, {3, goodOut}}, "the network has no output of binding id 3"},
        {"no memory", {{0, good}}, {{0, Tensor(Info({1, 4}), nullptr)}}, "output binding id 0: the tensor has no memory"},
    };
    for (const Case& c : cases)
    {
        try
        {
            // The returned status does not matter, since the call has to throw. Reaching the next
            // line means that the tensors were accepted. An exception of another type is not
            // caught here and fails the test.
            loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, c.m_Inputs, c.m_Outputs);
            ADD_FAILURE() << c.m_Name << ": accepted";
        }
        catch (const InvalidArgumentException& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.m_Message), std::string::npos) << c.m_Name << ": " << e.what();
        }
    }
    // The query for a known id gives the info the network was built with; an id that is not an
    // input throws, as it does for a run.
    EXPECT_EQ(loaded.m_Runtime->GetInputTensorInfo(loaded.m_Id, 0), Info({1, 4}));
    EXPECT_THROW(loaded.m_Runtime->GetInputTensorInfo(loaded.m_Id, 1), InvalidArgumentException);
}

// An id that the runtime does not hold is reported through the return value, not by an exception.
// That covers an id that was never loaded and one that has been unloaded.
TEST(CoreRuntime, UnknownNetworksFailQuietly)
{
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    EXPECT_EQ(runtime->EnqueueWorkload(42, {}, {}), Status::Failure);
    EXPECT_EQ(runtime->GetProfiler(42), nullptr);
    EXPECT_EQ(runtime->UnloadNetwork(42), Status::Failure);

    NetworkId id = -1;
    std::string error;
    // A null network is refused with a status and a text in error. The smart pointer needs its
    // deleter spelled out even though it holds nothing.
    EXPECT_EQ(runtime->LoadNetwork(id, IOptimizedNetworkPtr(nullptr, &IOptimizedNetwork::Destroy), error),
              Status::Failure);
    EXPECT_FALSE(error.empty());

    Loaded loaded = Load(*ScaleShiftNetwork(1, 0), {TestBackendId});
    // Has to succeed, or the failure expected below would prove nothing about unloaded ids.
    ASSERT_EQ(loaded.m_Runtime->UnloadNetwork(loaded.m_Id), Status::Success);
    std::vector<float> input(4), output(4);
    EXPECT_EQ(RunOnce(loaded, input, output), Status::Failure);
}

// An exception thrown inside a workload must not leave EnqueueWorkload; the caller sees
// Status::Failure.
TEST(CoreRuntime, AWorkloadThatThrowsGivesAFailureStatus)
{
    // The test backend's subtraction throws as an index check would.
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* sub = net->AddSubtractionLayer("sub");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(in, sub, Info({1, 4}), 0);
    // Both operands come from the same output slot, so one network input is enough.
    in->GetOutputSlot(0).Connect(sub->GetInputSlot(1));
    Link(sub, out, Info({1, 4}));
    Loaded loaded = Load(*net, {TestBackendId});
    std::vector<float> input(4), output(4);
    EXPECT_EQ(RunOnce(loaded, input, output), Status::Failure);
    // A second attempt must come back with the same status, which shows that the first failure
    // left nothing locked.
    EXPECT_EQ(RunOnce(loaded, input, output), Status::Failure);
    // The busy state has to be cleared on the way out through an exception too, not just after a
    // normal run.
    EXPECT_FALSE(loaded.m_Runtime->IsBackendBusy(TestBackendId));
}

// The indices are a network input, so their values are first known at run time and a bad one can
// only be reported by the run. With 3 rows along axis 0 the valid indices are 0 to 2.
TEST(CoreRuntime, GatherWithAnIndexOutOfRangeFailsOnTheReferenceBackend)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* data = net->AddInputLayer(0, "data");
    IConnectableLayer* indices = net->AddInputLayer(1, "indices");
    IConnectableLayer* gather = net->AddGatherLayer(GatherDescriptor(0), "gather");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(data, gather, Info({3, 2}), 0);
    Link(indices, gather, Info({2}, DataType::Signed32), 1);
    Link(gather, out, Info({2, 2}));
    Loaded loaded = Load(*net, {"CpuRef"});
    std::vector<float> values = {1, 2, 3, 4, 5, 6}, result(4);
    // 3 is one past the last row and -1 is below the first. The valid index comes last, so it also
    // shows that the network still works after two failed runs.
    for (int32_t bad : {3, -1, 1})
    {
        std::vector<int32_t> index = {0, bad};
        const InputTensors inputs = {{0, ConstTensor(AsConstant(Info({3, 2})), values.data())},
                                     {1, ConstTensor(AsConstant(Info({2}, DataType::Signed32)), index.data())}};
        const OutputTensors outputs = {{0, Tensor(Info({2, 2}), result.data())}};
        const Status status = loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs);
        if (bad == 1)
        {
            EXPECT_EQ(status, Status::Success);
            // Indices 0 and 1 pick the first two rows, {1, 2} and {3, 4}.
            EXPECT_EQ(result, (std::vector<float>{1, 2, 3, 4}));
        }
        else
        {
            EXPECT_EQ(status, Status::Failure) << "index " << bad;
        }
    }
}

// Optimization accepts the layer, and the failure appears when the network is loaded and its
// workloads are made. The steps are written out because Load expects success.
TEST(CoreRuntime, ALoadThatCannotMakeAWorkloadFails)
{
    // The test backend's Pad kernel makes no workload.
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* pad = net->AddPadLayer(PadDescriptor({{1, 1}}), "pad");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(in, pad, Info({2}));
    // One element of padding on each side turns 2 elements into 4.
    Link(pad, out, Info({4}));
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    IOptimizedNetworkPtr optimized = Optimize(*net, {TestBackendId}, runtime->GetDeviceSpec());
    ASSERT_NE(optimized, nullptr);
    NetworkId id = -1;
    std::string error;
    EXPECT_EQ(runtime->LoadNetwork(id, std::move(optimized), error), Status::Failure);
    // The text must name the layer's kind, its name and the backend, so that a user can find the
    // layer in a large network.
    EXPECT_NE(error.find("Pad 'pad': backend CoreTestBackend made no workload"), std::string::npos) << error;
}

TEST(CoreRuntime, BackendIsBusyOnlyWhileAWorkloadRuns)
{
    // The temporary network is destroyed at the end of this statement. The run below works all the
    // same, so a loaded network does not depend on the INetwork it came from.
    Loaded loaded = Load(*ScaleShiftNetwork(2, 0), {TestBackendId});
    EXPECT_FALSE(loaded.m_Runtime->IsBackendBusy(TestBackendId));
    // EnqueueWorkload blocks this thread, so the busy state has to be observed from within the
    // run. The helper gets the runtime beforehand for that purpose.
    coretest::WatchBusy(loaded.m_Runtime.get());
    std::vector<float> input = {1, 2, 3, 4}, output(4);
    ASSERT_EQ(RunOnce(loaded, input, output), Status::Success);
    // Takes the runtime pointer back from the helper. What it saw is read after this, so clearing
    // the pointer must not clear the answer.
    coretest::WatchBusy(nullptr);
    EXPECT_TRUE(coretest::SawBusy());
    EXPECT_FALSE(loaded.m_Runtime->IsBackendBusy(TestBackendId));
    EXPECT_FALSE(loaded.m_Runtime->IsBackendBusy("CpuRef"));
    EXPECT_EQ(output, (std::vector<float>{2, 4, 6, 8}));
}

namespace
{

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

} // namespace

// Four runs are made with profiling on only for the middle two, so each expected count is 2.
// Switching profiling off stops recording but keeps what was recorded, since the reports are
// printed afterwards.
TEST(CoreRuntime, ProfilerRecordsEachWorkloadOfEachInferenceWhileEnabled)
{
    Loaded loaded = Load(*ScaleShiftNetwork(1, 0), {TestBackendId});
    // This is the live profiler of the loaded network, not a snapshot: enabling it here affects
    // the runs that follow.
    std::shared_ptr<IProfiler> profiler = loaded.m_Runtime->GetProfiler(loaded.m_Id);
    ASSERT_NE(profiler, nullptr);
    EXPECT_FALSE(profiler->IsProfilingEnabled());
    std::vector<float> input(4), output(4);
    ASSERT_EQ(RunOnce(loaded, input, output), Status::Success);

    profiler->EnableProfiling(true);
    ASSERT_EQ(RunOnce(loaded, input, output), Status::Success);
    ASSERT_EQ(RunOnce(loaded, input, output), Status::Success);
    profiler->EnableProfiling(false);
    ASSERT_EQ(RunOnce(loaded, input, output), Status::Success);

    std::ostringstream json;
    profiler->Print(json);
    EXPECT_EQ(Count(json.str(), "\"index\":"), 2u) << json.str();
    // The network has a single computing layer, so two recorded inferences give two of these
    // entries.
    EXPECT_EQ(Count(json.str(), "{\"layer\": \"act\", \"kind\": \"Activation\", \"backend\": \"CoreTestBackend\""),
              2u)
        << json.str();
    std::ostringstream summary;
    profiler->AnalyzeEventsAndWriteResults(summary);
    EXPECT_NE(summary.str().find("Inferences: 2"), std::string::npos) << summary.str();
    EXPECT_NE(summary.str().find("act"), std::string::npos) << summary.str();

    // With this option the profiler is on from loading onwards. Nothing has run yet, so the list
    // of inferences is printed empty.
    IRuntime::CreationOptions creation;
    creation.m_EnableProfiling = true;
    Loaded profiled = Load(*ScaleShiftNetwork(1, 0), {TestBackendId}, creation);
    EXPECT_TRUE(profiled.m_Runtime->GetProfiler(profiled.m_Id)->IsProfilingEnabled());
    std::ostringstream empty;
    profiled.m_Runtime->GetProfiler(profiled.m_Id)->Print(empty);
    EXPECT_NE(empty.str().find("\"inferences\": []"), std::string::npos) << empty.str();
}

// The registry hands out a factory, and calling it makes the backend. An unknown id throws when
// the factory is asked for, so no null factory has to be handled.
TEST(CoreRuntime, RegistryKnowsTheCpuBackendsAsPerRuntimeDevices)
{
    for (const char* id : {"CpuRef", "CpuAcc"})
    {
        ASSERT_TRUE(BackendRegistryInstance().IsBackendRegistered(id)) << id;
        IBackendUniquePtr backend = BackendRegistryInstance().GetFactory(id)();
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->GetId(), BackendId(id));
        EXPECT_EQ(backend->GetDeviceState(), static_cast<int>(BackendDeviceState::PerRuntime));
    }
    EXPECT_THROW(BackendRegistryInstance().GetFactory("NoSuchBackend"), InvalidArgumentException);
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    EXPECT_EQ(runtime->GetDeviceSpec().GetSupportedBackends().count("CpuAcc"), 1u);
}

// Compares three things per trial: the shape from ResolveStridedSlice, what the reference kernel
// writes, and a plain recomputation of the chosen elements from the resolved ranges.
TEST(CoreRuntime, StridedSliceShapesAgreeWithTheReferenceKernel)
{
    // Random slices: the output shape the network infers must be the one the reference kernel fills, with the
    // elements the resolved ranges name.
    std::mt19937 random(1234);
    // Both bounds are inclusive. The generator is captured by reference, so each call advances it.
    // With the fixed seed a failing trial comes back on every run with the same standard library.
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    int checked = 0;
    for (int trial = 0; trial < 300; ++trial)
    {
        const unsigned int rank = static_cast<unsigned int>(uniform(1, 4));
        std::vector<unsigned int> dims(rank);
        for (unsigned int& d : dims)
        {
            d = static_cast<unsigned int>(uniform(1, 5));
        }
        const TensorShape inputShape(rank, dims.data());
        // Fewer entries than dimensions are allowed; the dimensions not mentioned are then kept
        // whole.
        const int entries = uniform(1, static_cast<int>(rank));
        StridedSliceDescriptor d;
        for (int i = 0; i < entries; ++i)
        {
            // Dimensions go up to 5, so values from -7 to 7 include negative positions and ones
            // beyond either end that need clamping.
            d.m_Begin.push_back(uniform(-7, 7));
            d.m_End.push_back(uniform(-7, 7));
            int stride = uniform(-3, 3);
            // A stride of 0 is refused by shape inference, so it is replaced to keep the trial
            // useful.
            d.m_Stride.push_back(stride == 0 ? 1 : stride);
        }
        d.m_BeginMask = uniform(0, 15);
        d.m_EndMask = uniform(0, 15);
        d.m_ShrinkAxisMask = uniform(0, 3) == 0 ? uniform(0, 15) : 0;
        // Bits that already shrink an axis are removed, so no entry asks for both. Shrinking and
        // new axes each get a chance in about a quarter of the trials.
        d.m_NewAxisMask = uniform(0, 3) == 0 ? uniform(0, 15) & ~d.m_ShrinkAxisMask : 0;
        // At most one bit, within the entries in use, because a second ellipsis is refused.
        d.m_EllipsisMask = uniform(0, 3) == 0 ? (1 << uniform(0, entries - 1)) : 0;
        ResolvedStridedSlice resolved;
        try
        {
            resolved = ResolveStridedSlice(d, inputShape);
        }
        catch (const InvalidArgumentException&)
        {
            continue; // a shrunk index out of range, or too many dimensions
        }
        if (resolved.m_OutputShape.GetNumElements() == 0)
        {
            continue;
        }

        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        IConnectableLayer* slice = net->AddStridedSliceLayer(d, "slice");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        Link(in, slice, TensorInfo(inputShape, DataType::Float32));
        Link(slice, out, TensorInfo(resolved.m_OutputShape, DataType::Float32));
        IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
        std::vector<std::string> messages;
        IOptimizedNetworkPtr optimized =
            Optimize(*net, {"CpuRef"}, runtime->GetDeviceSpec(), OptimizerOptions(),
                     Optional<std::vector<std::string>&>(messages));
        ASSERT_NE(optimized, nullptr) << "trial " << trial << ": " << (messages.empty() ? "" : messages[0]);
        NetworkId id = -1;
        ASSERT_EQ(runtime->LoadNetwork(id, std::move(optimized)), Status::Success);

        std::vector<float> input(inputShape.GetNumElements());
        for (size_t i = 0; i < input.size(); ++i)
        {
            // Each element holds its own flat index, so an output value tells which element was
            // taken.
            input[i] = static_cast<float>(i);
        }
        // No input value is negative, so an output element the kernel skipped stays recognizable
        // as -1.
        std::vector<float> output(resolved.m_OutputShape.GetNumElements(), -1.0f);
        TensorInfo inputInfo(inputShape, DataType::Float32);
        inputInfo.SetConstant(true);
        ASSERT_EQ(runtime->EnqueueWorkload(id, {{0, ConstTensor(inputInfo, input.data())}},
                                           {{0, Tensor(TensorInfo(resolved.m_OutputShape, DataType::Float32),
                                                       output.data())}}),
                  Status::Success);

        // Expected: the input element at start + k * stride per dimension, in row-major order of the counts.
        std::vector<float> expected;
        // One counter per input dimension, advanced like an odometer with the last axis fastest.
        // Added and removed axes do not appear in it, as they do not change the order of elements.
        std::vector<unsigned int> k(rank, 0);
        for (size_t n = 0; n < output.size(); ++n)
        {
            size_t flat = 0;
            for (unsigned int axis = 0; axis < rank; ++axis)
            {
                // Builds the flat index from the outermost axis inwards. For dims {2, 3} and
                // position (1, 2): 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5. A negative stride works too,
                // since start + k * stride stays inside the dimension.
                flat = flat * dims[axis] +
                       static_cast<size_t>(resolved.m_Start[axis] + static_cast<int>(k[axis]) * resolved.m_Stride[axis]);
            }
            expected.push_back(input[flat]);
            for (int axis = static_cast<int>(rank) - 1; axis >= 0; --axis)
            {
                // Stops at the first axis that has room left; a full one goes back to 0 and
                // carries to the axis before it. Counts {2, 2} give (0,0), (0,1), (1,0), (1,1).
                if (++k[axis] < resolved.m_Count[axis])
                {
                    break;
                }
                k[axis] = 0;
            }
        }
        EXPECT_EQ(output, expected) << "trial " << trial;
        ++checked;
    }
    // Trials can be skipped as refused or empty, so this makes sure that a good share of the 300
    // was really compared.
    EXPECT_GT(checked, 100);
}

// Rows are filled by position, so the order of the masks matters: begin, end, shrink, ellipsis,
// new axis. An empty m_Output stands for a scalar, while {0} is one dimension of size 0.
struct StridedSliceRow
{
    const char* m_Name;
    std::vector<unsigned int> m_Input; // filled with 0, 1, 2, ...
    std::vector<int> m_Begin, m_End, m_Stride;
    int32_t m_BeginMask, m_EndMask, m_ShrinkMask, m_EllipsisMask, m_NewAxisMask;
    std::vector<unsigned int> m_Output;
    std::vector<float> m_Values;
};

TEST_P(CoreRuntimeOnCpu, StridedSliceTakesTheElementsTensorFlowLiteTakes)
{
    // Expected values worked out by hand from TensorFlow Lite's rule (a begin-masked shrunk dimension is
    // element 0, whatever its begin says).
    const StridedSliceRow rows[] = {
        {"shrink with begin mask", {4}, {2}, {3}, {1}, 1, 0, 1, 0, 0, {}, {0}},
        {"shrink", {4}, {2}, {3}, {1}, 0, 0, 1, 0, 0, {}, {2}},
        {"shrink from the end", {4}, {-1}, {0}, {1}, 0, 0, 1, 0, 0, {}, {3}},
        {"shrink with begin mask and negative stride", {4}, {2}, {3}, {-1}, 1, 0, 1, 0, 0, {}, {3}},
        {"shrink row with begin mask", {3, 2}, {2, 0}, {3, 2}, {1, 1}, 1, 0, 1, 0, 0, {2}, {0, 1}},
        {"step 3", {10}, {0}, {10}, {3}, 0, 0, 0, 0, 0, {4}, {0, 3, 6, 9}},
        {"backwards from masked begin", {5}, {0}, {1}, {-2}, 1, 0, 0, 0, 0, {2}, {4, 2}},
        {"clamped ends", {5}, {-9}, {9}, {2}, 0, 0, 0, 0, 0, {3}, {0, 2, 4}},
        {"empty range", {5}, {3}, {1}, {1}, 0, 0, 0, 0, 0, {0}, {}},
        {"ellipsis then last column", {2, 3}, {0, 2}, {0, 3}, {1, 1}, 0, 0, 0, 1, 0, {2, 1}, {2, 5}},
        {"new axis then shrink", {2, 3}, {0, 1}, {0, 2}, {1, 1}, 0, 0, 2, 0, 1, {1, 3}, {3, 4, 5}},
        {"implied ellipsis keeps the trailing dimensions", {3, 2}, {1}, {3}, {1}, 0, 0, 0, 0, 0, {2, 2},
         {2, 3, 4, 5}},
    };
    // Two rows traced: "backwards from masked begin" starts at the last index, 4, and steps by -2
    // until it reaches the excluded end 1, giving 4 and 2. In "new axis then shrink" entry 0 adds
    // a dimension of size 1 and entry 1 picks row 1 of [2, 3], giving shape [1, 3] with values 3,
    // 4, 5.
    for (const StridedSliceRow& row : rows)
    {
        StridedSliceDescriptor d(row.m_Begin, row.m_End, row.m_Stride);
        d.m_BeginMask = row.m_BeginMask;
        d.m_EndMask = row.m_EndMask;
        d.m_ShrinkAxisMask = row.m_ShrinkMask;
        d.m_EllipsisMask = row.m_EllipsisMask;
        d.m_NewAxisMask = row.m_NewAxisMask;
        // A shape without dimensions still has one element and is made through the Dimensionality
        // constructor, not from an empty list of sizes.
        const auto shapeOf = [](const std::vector<unsigned int>& sizes) {
            return sizes.empty() ? TensorShape(Dimensionality::Scalar)
                                 : TensorShape(static_cast<unsigned int>(sizes.size()), sizes.data());
        };
        const TensorInfo inputInfo(shapeOf(row.m_Input), DataType::Float32);
        const TensorInfo outputInfo(shapeOf(row.m_Output), DataType::Float32);
        if (row.m_Values.empty())
        {
            // Nothing to run; the shape alone is the result.
            EXPECT_EQ(ResolveStridedSlice(d, inputInfo.GetShape()).m_OutputShape, outputInfo.GetShape()) << row.m_Name;
            continue;
        }

        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        IConnectableLayer* slice = net->AddStridedSliceLayer(d, "slice");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        Link(in, slice, inputInfo);
        Link(slice, out, outputInfo);
        Loaded loaded = Load(*net, {GetParam()});
        // Load records its failures but returns anyway, so the id is checked before it is used.
        ASSERT_GE(loaded.m_Id, 0) << row.m_Name;

        std::vector<float> input(inputInfo.GetNumElements());
        for (size_t i = 0; i < input.size(); ++i)
        {
            input[i] = static_cast<float>(i);
        }
        std::vector<float> output(row.m_Values.size(), -1.0f);
        ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, {{0, ConstTensor(AsConstant(inputInfo), input.data())}},
                                                    {{0, Tensor(outputInfo, output.data())}}),
                  Status::Success)
            << row.m_Name;
        EXPECT_EQ(output, row.m_Values) << row.m_Name;
    }
}

TEST(CoreRuntime, AChainNeedsOnlyTwoIntermediateBuffers)
{
    // 50 layers of 4 KiB each: every buffer is free again once its one reader ran, so two alternate.
    INetworkPtr net = INetwork::Create();
    const TensorInfo info = Info({1024});
    IConnectableLayer* previous = net->AddInputLayer(0, "in");
    for (int i = 0; i < 50; ++i)
    {
        IConnectableLayer* step = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::Linear, 1, 1));
        Link(previous, step, info);
        previous = step;
    }
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    Link(previous, out, info);
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    IOptimizedNetworkPtr optimized = Optimize(*net, {TestBackendId}, runtime->GetDeviceSpec());
    ASSERT_NE(optimized, nullptr);
    // Built directly, without a runtime, because the arena size is asked of LoadedNetwork itself.
    // release() gives up the first pointer's ownership, so the network has one owner throughout.
    LoadedNetwork loaded(std::unique_ptr<IOptimizedNetwork>(optimized.release()), false);
    // 2 * 4096 = 8192 bytes. Without reuse the outputs of the 50 layers would take 204800.
    EXPECT_EQ(loaded.GetArenaSize(), 2 * info.GetNumBytes());
}
