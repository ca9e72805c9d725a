//
// Networks built through INetwork, optimized and run by the runtime on each backend.
//
#include "ConvNetBuilder.hpp"
#include "KernelTestUtils.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

using namespace kerneltest;
using convnet::LoadOn;

namespace
{

// Runs one inference on a loaded network whose input and output layers both have binding id 0, and
// returns the output as floats. The status is checked with EXPECT because gtest's ASSERT macros
// return void and so can't be used in a function that returns a value; after a failed run the
// caller still gets a vector of the right size.
std::vector<float> RunNetwork(convnet::LoadedConvNet& loaded, const TensorInfo& inInfo, const std::vector<float>& input,
                              const TensorInfo& outInfo)
{
    // The fill of -1 makes an element that the run didn't write stand out from ReLu or probability
    // results, which are not negative.
    std::vector<float> output(outInfo.GetNumElements(), -1.0f);
    TensorInfo constIn = inInfo;
    constIn.SetConstant(true);
    InputTensors inputs{{0, ConstTensor(constIn, input.data())}};
    OutputTensors outputs{{0, Tensor(outInfo, output.data())}};
    EXPECT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
    return output;
}

} // namespace

// The parameter is the name of the backend under test. The fixture holds no state, so each test
// builds and loads its own networks.
class EndToEndKernelTest : public ::testing::TestWithParam<std::string>
{
};

// The expected values come from arithmetic done by hand, so this test doesn't depend on another
// backend being right.
TEST_P(EndToEndKernelTest, SmallNetworkGivesHandComputedValues)
{
    // in [1, 2, 2, 1] -> conv 1x1 (x * 2 + 1) -> ReLu -> fully connected (weights [4, 2] as [inputs, outputs])
    // -> add a constant [2] -> out [1, 2].
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    Convolution2dDescriptor conv;
    conv.m_BiasEnabled = true;
    conv.m_DataLayout = DataLayout::NHWC;
    const std::vector<float> w = {2};
    const std::vector<float> b = {1};
    IConnectableLayer* c = net->AddConvolution2dLayer(
        conv, ConstTensor(TensorInfo({1, 1, 1, 1}, DataType::Float32, 0, 0, true), w),
        Optional<ConstTensor>(ConstTensor(TensorInfo({1}, DataType::Float32, 0, 0, true), b)), "conv");
    IConnectableLayer* relu = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::ReLu), "relu");
    // The four values of [1, 2, 2, 1] become one row of four, matching the first dimension of the
    // [4, 2] weights.
    ReshapeDescriptor flat(TensorShape({1, 4}));
    IConnectableLayer* reshape = net->AddReshapeLayer(flat, "flat");
    FullyConnectedDescriptor fc;
    // Row i holds what input i adds to each output: inputs 0 and 2 feed output 0, inputs 1 and 3
    // feed output 1. With {3, 0, 5, 2} coming in, that gives 3 + 5 = 8 and 0 + 2 = 2.
    const std::vector<float> fw = {1, 0, 0, 1, 1, 0, 0, 1}; // out0 = x0 + x2, out1 = x1 + x3
    IConnectableLayer* f = net->AddFullyConnectedLayer(
        fc, ConstTensor(TensorInfo({4, 2}, DataType::Float32, 0, 0, true), fw), EmptyOptional(), "fc");
    const std::vector<float> k = {100, 200};
    // The constant has shape [2] while the fully connected output is [1, 2], so the addition also
    // has to broadcast across different ranks.
    IConnectableLayer* constant = net->AddConstantLayer(ConstTensor(TensorInfo({2}, DataType::Float32, 0, 0, true), k), "k");
    IConnectableLayer* add = net->AddAdditionLayer("add");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    // Connects a's only used output to one input of z, and records the tensor's shape and type on
    // the output slot. The info therefore describes what a produces, not what z produces.
    auto link = [](IConnectableLayer* a, IConnectableLayer* z, TensorInfo info, unsigned int slot = 0) {
        a->GetOutputSlot(0).Connect(z->GetInputSlot(slot));
        a->GetOutputSlot(0).SetTensorInfo(info);
    };
    link(in, c, F32({1, 2, 2, 1}));
    link(c, relu, F32({1, 2, 2, 1}));
    link(relu, reshape, F32({1, 2, 2, 1}));
    link(reshape, f, F32({1, 4}));
    link(f, add, F32({1, 2}));
    // The constant goes to input slot 1, as slot 0 of the addition already takes the fully
    // connected result.
    link(constant, add, F32({2}), 1);
    link(add, out, F32({1, 2}));

    convnet::LoadedConvNet loaded = LoadOn(*net, GetParam());
    // A negative id marks a failed load, so the test stops here instead of running a network that
    // doesn't exist.
    ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
    // conv+relu of {1, -3, 2, 0.5} = {3, 0, 5, 2}; fc = {8, 2}; + {100, 200}
    ExpectNear(RunNetwork(loaded, F32({1, 2, 2, 1}), {1, -3, 2, 0.5f}, F32({1, 2})), {108, 202}, 1e-6f, GetParam());
}

// Loads one network on two backends, feeds both the same input and compares the outputs. With
// CpuRef as the parameter, the comparison is between two separate loads of the same backend.
TEST_P(EndToEndKernelTest, ConvNetMatchesTheReferenceBackend)
{
    convnet::ConvNet net = convnet::ConvNetBuilder(40, 10, 17).Build();
    convnet::LoadedConvNet loaded = LoadOn(*net.m_Network, GetParam());
    ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
    convnet::LoadedConvNet reference = LoadOn(*net.m_Network, "CpuRef");
    ASSERT_GE(reference.m_Id, 0) << reference.m_Error;
    // A fixed seed gives the generator the same sequence in every run of the test, so a mismatch
    // can be reproduced.
    std::mt19937 rng(8);
    const std::vector<float> input = RandomFloats(rng, net.m_InputInfo.GetNumElements());
    const std::vector<float> actual = RunNetwork(loaded, net.m_InputInfo, input, net.m_OutputInfo);
    const std::vector<float> expected = RunNetwork(reference, net.m_InputInfo, input, net.m_OutputInfo);
    ExpectNear(actual, expected, 1e-4f, GetParam());
    // The outputs are probabilities and must add up to 1. This check needs no reference, so it can
    // also catch an error that both backends share.
    float sum = 0;
    for (float p : actual)
    {
        sum += p;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-4f);
}

// The smallest network with a layer between input and output, with both of its tensors in
// BFloat16. Loading has to fail, and the message has to name the type so that a user can tell what
// was refused.
TEST_P(EndToEndKernelTest, BFloat16IsRefusedWithAReason)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* act = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::ReLu), "relu");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    in->GetOutputSlot(0).Connect(act->GetInputSlot(0));
    in->GetOutputSlot(0).SetTensorInfo(TensorInfo({4}, DataType::BFloat16));
    act->GetOutputSlot(0).Connect(out->GetInputSlot(0));
    act->GetOutputSlot(0).SetTensorInfo(TensorInfo({4}, DataType::BFloat16));
    // LoadOn reports the refusal through m_Id and m_Error, so the test inspects these fields
    // rather than expecting an exception.
    convnet::LoadedConvNet loaded = LoadOn(*net, GetParam());
    EXPECT_LT(loaded.m_Id, 0);
    EXPECT_NE(loaded.m_Error.find("BFloat16"), std::string::npos) << loaded.m_Error;
}

namespace
{

/// How a fully connected layer's weights and bias reach it.
struct WeightSourceCase
{
    // Appears in failure messages only, to tell the four cases apart.
    const char* m_Name;
    // Type of the input, weights and output; the quantized cases pair it with a Signed32 bias.
    DataType m_Type;
    bool m_Computed; // fed by Input layers (new values every run) rather than by Constant layers
};

} // namespace

// Each case builds its network and loads it once, then runs it four times. Sharing one loaded
// network between the runs is what matters: a kernel that kept the computed weights of run 0 would
// give wrong values in run 1.
TEST_P(EndToEndKernelTest, FullyConnectedFollowsItsWeightsAcrossRuns)
{
    // x [2, 3] times weights [3, 2] plus bias [2]. Computed weights change between runs and every run must use
    // the current ones; constant weights (packed or decoded once) must keep giving the same, right, result.
    const WeightSourceCase cases[] = {
        {"float computed", DataType::Float32, true},
        {"float constant", DataType::Float32, false},
        {"quantized computed", DataType::QAsymmU8, true},
        {"quantized constant", DataType::QAsymmU8, false},
    };
    // All inputs and weights below are multiples of 0.5, so they quantize without error. With
    // offset 10 they stay well inside uint8: -2 is stored as 6 and 6 as 22.
    const float scale = 0.5f;
    const int32_t offset = 10;
    for (const WeightSourceCase& c : cases)
    {
        const bool quantized = c.m_Type == DataType::QAsymmU8;
        auto info = [&](std::initializer_list<unsigned int> shape) {
            return quantized ? TensorInfo(TensorShape(shape), c.m_Type, scale, offset) : F32(shape);
        };
        const TensorInfo xInfo = info({2, 3});
        const TensorInfo wInfo = info({3, 2});
        // The output step is 1.0, coarser than the input's 0.5, so that sums as large as 27 and as
        // small as -0.5 fit easily around offset 10.
        const TensorInfo outInfo = quantized ? TensorInfo({2, 2}, c.m_Type, 1.0f, offset) : F32({2, 2});
        // A quantized bias is Signed32 in units of input scale x weight scale.
        const TensorInfo bInfo = quantized ? TensorInfo({2}, DataType::Signed32, scale * scale, 0) : F32({2});
        // The two sets differ in every weight and in both biases, so using a stale set changes the
        // results.
        const std::vector<std::vector<float>> weightRuns = {{1, 2, 3, 4, 5, 6}, {-1, 0.5f, 2, -2, 0, 1}};
        const std::vector<std::vector<float>> biasRuns = {{1, -1}, {2.5f, 0}};
        const std::vector<float> x = {1, 2, 3, -1, 0, 2};

        INetworkPtr net = INetwork::Create();
        FullyConnectedDescriptor desc;
        desc.m_BiasEnabled = true;
        // The flag has to agree with the kind of layer connected to the weight slot further down.
        desc.m_ConstantWeights = !c.m_Computed;
        IConnectableLayer* in = net->AddInputLayer(0, "x");
        // This overload takes no weights, so the layer gets them through input slots: 0 is x, 1
        // the weights and 2 the bias.
        IConnectableLayer* fc = net->AddFullyConnectedLayer(desc, "fc");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        // The encoded bytes are declared before the network is loaded and live until the end of
        // the iteration, so they outlast every run. They are filled in the computed cases too, but
        // only Constant layers use them.
        const Bytes constW = Encode(wInfo, weightRuns[0]);
        // In the quantized cases the bias step is 0.5 x 0.5 = 0.25, so the values 1 and -1 are
        // stored as 4 and -4.
        const Bytes constB = Encode(bInfo, biasRuns[0]);
        TensorInfo constWInfo = wInfo;
        constWInfo.SetConstant(true);
        TensorInfo constBInfo = bInfo;
        constBInfo.SetConstant(true);
        // Binding ids 1 and 2 must match the ids used for the weights and bias when the inputs are
        // bound for each run.
        IConnectableLayer* w = c.m_Computed ? net->AddInputLayer(1, "w")
                                            : net->AddConstantLayer(ConstTensor(constWInfo, constW.data()), "w");
        IConnectableLayer* b = c.m_Computed ? net->AddInputLayer(2, "b")
                                            : net->AddConstantLayer(ConstTensor(constBInfo, constB.data()), "b");
        in->GetOutputSlot(0).Connect(fc->GetInputSlot(0));
        in->GetOutputSlot(0).SetTensorInfo(xInfo);
        w->GetOutputSlot(0).Connect(fc->GetInputSlot(1));
        w->GetOutputSlot(0).SetTensorInfo(wInfo);
        b->GetOutputSlot(0).Connect(fc->GetInputSlot(2));
        b->GetOutputSlot(0).SetTensorInfo(bInfo);
        fc->GetOutputSlot(0).Connect(out->GetInputSlot(0));
        fc->GetOutputSlot(0).SetTensorInfo(outInfo);

        convnet::LoadedConvNet loaded = LoadOn(*net, GetParam());
        ASSERT_GE(loaded.m_Id, 0) << c.m_Name << ": " << loaded.m_Error;
        // Four runs use weight sets 0, 1, 0, 1 in the computed cases. Returning to set 0 also
        // shows that a change is followed more than once.
        for (size_t run = 0; run < 2 * weightRuns.size(); ++run)
        {
            // Constant weights stay those of the first run whatever is offered.
            const size_t k = c.m_Computed ? run % weightRuns.size() : 0;
            const Bytes xBytes = Encode(xInfo, x);
            const Bytes wBytes = Encode(wInfo, weightRuns[k]);
            const Bytes bBytes = Encode(bInfo, biasRuns[k]);
            Bytes outBytes(outInfo.GetNumBytes());
            auto constant = [](TensorInfo t) {
                t.SetConstant(true);
                return t;
            };
            InputTensors inputs{{0, ConstTensor(constant(xInfo), xBytes.data())}};
            // The constant cases have no Input layers with ids 1 and 2, so only x is bound there.
            if (c.m_Computed)
            {
                inputs.push_back({1, ConstTensor(constant(wInfo), wBytes.data())});
                inputs.push_back({2, ConstTensor(constant(bInfo), bBytes.data())});
            }
            OutputTensors outputs{{0, Tensor(outInfo, outBytes.data())}};
            ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success) << c.m_Name;
            // The expected result is a plain matrix product in float, with x and the weights both
            // in row-major order. For run 0, row 0, column 0 it is 1 + 1*1 + 2*3 + 3*5 = 23.
            std::vector<float> expected(4);
            for (size_t row = 0; row < 2; ++row)
            {
                for (size_t col = 0; col < 2; ++col)
                {
                    float sum = biasRuns[k][col];
                    for (size_t i = 0; i < 3; ++i)
                    {
                        sum += x[row * 3 + i] * weightRuns[k][i * 2 + col];
                    }
                    expected[row * 2 + col] = sum;
                }
            }
            // Rounding to an output step of 1.0 can be off by half a step. Weight set 1 gives sums
            // such as 5.5 and -0.5, which lie exactly between two steps, so 0.5 plus a small
            // margin is needed.
            ExpectNear(Decode(outInfo, outBytes), expected, quantized ? 0.51f : 1e-5f,
                       GetParam() + " " + c.m_Name + " run " + std::to_string(run));
        }
    }
}

// The input buffer is placed so that its last byte is the last byte of a readable page, with an
// inaccessible page right behind it. A read past the end then kills the process with a signal
// instead of passing unnoticed.
TEST_P(EndToEndKernelTest, InputEndingAtAnUnreadablePageIsNotReadPastItsEnd)
{
    // XNNPACK's kernels read up to 16 bytes past their inputs; a caller's buffer may end where its memory does.
    // in [1, 8, 8, 3] QAsymmU8 -> conv 3x3 (4 outputs, padded) -> out.
    INetworkPtr net = INetwork::Create();
    const TensorInfo inInfo({1, 8, 8, 3}, DataType::QAsymmU8, 0.05f, 128);
    const TensorInfo outInfo({1, 8, 8, 4}, DataType::QAsymmU8, 0.1f, 100);
    Convolution2dDescriptor conv;
    // One element of padding on each side keeps the 3x3 convolution at 8x8: 8 + 2 - 3 + 1 = 8.
    conv.m_PadLeft = conv.m_PadRight = conv.m_PadTop = conv.m_PadBottom = 1;
    conv.m_StrideX = conv.m_StrideY = 1;
    conv.m_DataLayout = DataLayout::NHWC;
    std::vector<uint8_t> weights(4 * 3 * 3 * 3);
    for (size_t i = 0; i < weights.size(); ++i)
    {
        // The stored values run from 100 to 156, which around offset 128 and with scale 0.02 means
        // weights from -0.56 to 0.56, of both signs.
        weights[i] = static_cast<uint8_t>(100 + (i * 37) % 57);
    }
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* c = net->AddConvolution2dLayer(
        conv, ConstTensor(TensorInfo({4, 3, 3, 3}, DataType::QAsymmU8, 0.02f, 128, true), weights), EmptyOptional(),
        "conv");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    in->GetOutputSlot(0).Connect(c->GetInputSlot(0));
    in->GetOutputSlot(0).SetTensorInfo(inInfo);
    c->GetOutputSlot(0).Connect(out->GetInputSlot(0));
    c->GetOutputSlot(0).SetTensorInfo(outInfo);

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = inInfo.GetNumBytes();
    // The input is 1 * 8 * 8 * 3 = 192 bytes and has to fit in the single readable page.
    ASSERT_LE(bytes, page);
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // Only the second page loses its access rights. mprotect works on whole pages, which is why
    // the buffer is moved to the boundary rather than the boundary to the buffer.
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(map) + page, page, PROT_NONE), 0);
    // With a page of 4096 bytes the buffer starts at offset 3904, so guarded[191] is the last
    // readable byte and guarded[192] would fault.
    uint8_t* guarded = static_cast<uint8_t*>(map) + page - bytes;
    for (size_t i = 0; i < bytes; ++i)
    {
        guarded[i] = static_cast<uint8_t>(i * 13);
    }
    // Loads the network afresh for the given backend and hands it the guarded pointer itself.
    // Copying the input into a vector first would defeat the test.
    auto run = [&](const std::string& backend) {
        convnet::LoadedConvNet loaded = LoadOn(*net, backend);
        EXPECT_GE(loaded.m_Id, 0) << loaded.m_Error;
        Bytes result(outInfo.GetNumBytes(), 0);
        TensorInfo constIn = inInfo;
        constIn.SetConstant(true);
        InputTensors inputs{{0, ConstTensor(constIn, guarded)}};
        OutputTensors outputs{{0, Tensor(outInfo, result.data())}};
        EXPECT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
        return result;
    };
    // The reference run reads the guarded input as well, so CpuRef is held to the same limit.
    const Bytes reference = run("CpuRef");
    const Bytes result = run(GetParam());
    ASSERT_EQ(result.size(), reference.size());
    for (size_t i = 0; i < result.size(); ++i)
    {
        // Backends may round a requantized value differently, so a difference of one stored step,
        // 0.1 in real terms, is accepted.
        EXPECT_LE(std::abs(int(result[i]) - int(reference[i])), 1) << "element " << i;
    }
    munmap(map, 2 * page);
}

// Here the output buffer ends at the inaccessible page, while the input is an ordinary vector.
// Both reads and writes past the output's end would fault.
TEST_P(EndToEndKernelTest, OutputEndingAtAnUnreadablePageIsNotReadPastItsEnd)
{
    // A 5x5 max pool runs in several passes in XNNPACK, each reading its output back a vector at a time.
    // in [1, 1, 92, 5] -> max pool 5x5 (padded) -> out [1, 1, 90, 5] in a buffer that ends at its memory's end.
    INetworkPtr net = INetwork::Create();
    const TensorInfo inInfo = F32({1, 1, 92, 5});
    const TensorInfo outInfo = F32({1, 1, 90, 5});
    Pooling2dDescriptor pool;
    pool.m_PoolType = PoolingAlgorithm::Max;
    pool.m_PoolWidth = pool.m_PoolHeight = 5;
    pool.m_StrideX = pool.m_StrideY = 1;
    // Height is padded on both sides, 1 + 4 - 5 + 1 = 1, but width only on the right, 92 + 2 - 5 +
    // 1 = 90.
    pool.m_PadRight = pool.m_PadTop = pool.m_PadBottom = 2;
    pool.m_DataLayout = DataLayout::NHWC;
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    IConnectableLayer* p = net->AddPooling2dLayer(pool, "pool");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    in->GetOutputSlot(0).Connect(p->GetInputSlot(0));
    in->GetOutputSlot(0).SetTensorInfo(inInfo);
    p->GetOutputSlot(0).Connect(out->GetInputSlot(0));
    p->GetOutputSlot(0).SetTensorInfo(outInfo);

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = outInfo.GetNumBytes();
    ASSERT_LE(bytes, page);
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(map) + page, page, PROT_NONE), 0);
    // The output takes 90 * 5 * 4 = 1800 bytes. Both that and the page size are multiples of 4, so
    // the pointer is aligned for float.
    float* guarded = reinterpret_cast<float*>(static_cast<uint8_t*>(map) + page - bytes);
    std::vector<float> input(inInfo.GetNumElements());
    for (size_t i = 0; i < input.size(); ++i)
    {
        // Whole numbers from -40 to 56, which float holds exactly.
        input[i] = float((i * 29) % 97) - 40.0f;
    }
    auto run = [&](const std::string& backend) {
        convnet::LoadedConvNet loaded = LoadOn(*net, backend);
        EXPECT_GE(loaded.m_Id, 0) << loaded.m_Error;
        TensorInfo constIn = inInfo;
        constIn.SetConstant(true);
        InputTensors inputs{{0, ConstTensor(constIn, input.data())}};
        OutputTensors outputs{{0, Tensor(outInfo, guarded)}};
        EXPECT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
        // Returns a copy because both backends write to the same guarded buffer, and the second
        // run would overwrite the reference.
        return std::vector<float>(guarded, guarded + outInfo.GetNumElements());
    };
    const std::vector<float> reference = run("CpuRef");
    // Max pooling only selects input values and computes nothing new, so the tolerance is zero.
    ExpectNear(run(GetParam()), reference, 0.0f, GetParam());
    munmap(map, 2 * page);
}

// Every test above runs once per backend. The name generator puts the backend in the test name, as
// in SmallNetworkGivesHandComputedValues/CpuAcc; gtest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, EndToEndKernelTest, ::testing::Values("CpuRef", "CpuAcc"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
