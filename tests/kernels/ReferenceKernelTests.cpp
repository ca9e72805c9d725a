//
// Small hand-computed cases per layer kind, on every backend.
//
#include "ConvNetBuilder.hpp"
#include "KernelTestUtils.hpp"

#include <cmath>
#include <limits>

using namespace kerneltest;

namespace
{

// Parameterised on a backend name, so each TEST_P body runs once per name listed in the
// INSTANTIATE_TEST_SUITE_P call further down. The same hand-computed numbers thus judge both
// backends, and a case must hold for both of them or fail.
class KernelTest : public ::testing::TestWithParam<std::string>
{
protected:
    // GetParam() is only valid while a parameterised test is running, so this must not be called
    // from static initialisers or plain TEST bodies.
    const std::string& Backend() const { return GetParam(); }
};

// Stands in wherever a layer kind has no parameters, here the elementwise kinds and Constant. It
// has static lifetime, so a WorkloadInfo that refers to it can never outlive it.
const NullDescriptor g_Null;

} // namespace

TEST_P(KernelTest, ActivationFunctions)
{
    // One row per function. The five expected values line up by index with the shared input
    // vector, so changing the inputs means recomputing each row.
    struct Case
    {
        ActivationFunction m_Function;
        // The meaning of the two parameters depends on the function. TanH is A * tanh(B * x),
        // Linear is A * x + B, BoundedReLu clamps to the range B to A, and LeakyReLu and Elu use A
        // alone, as negative slope and as scale. Rows with 0, 0 use neither.
        float m_A;
        float m_B;
        std::vector<float> m_Expected; // for inputs -2, -0.5, 0, 1, 4
    };
    const std::vector<float> input = {-2.0f, -0.5f, 0.0f, 1.0f, 4.0f};
    auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
    // Worked rows: Linear at -2 is 3 * -2 + 1 = -5. BoundedReLu at 4 is cut to its upper bound 3,
    // and at -2 raised to its lower bound -1. HardSwish is x * clamp(x + 3, 0, 6) / 6, so -2 gives
    // -2 * 1 / 6, while at 4 the clamp saturates at 6 and the input comes back unchanged.
    const Case cases[] = {
        {ActivationFunction::Sigmoid, 0, 0, {sig(-2), sig(-0.5f), 0.5f, sig(1), sig(4)}},
        {ActivationFunction::TanH, 2.0f, 0.5f, {2 * std::tanh(-1.0f), 2 * std::tanh(-0.25f), 0, 2 * std::tanh(0.5f), 2 * std::tanh(2.0f)}},
        {ActivationFunction::Linear, 3.0f, 1.0f, {-5, -0.5f, 1, 4, 13}},
        {ActivationFunction::ReLu, 0, 0, {0, 0, 0, 1, 4}},
        {ActivationFunction::BoundedReLu, 3.0f, -1.0f, {-1, -0.5f, 0, 1, 3}},
        {ActivationFunction::SoftReLu, 0, 0, {std::log1p(std::exp(-2.0f)), std::log1p(std::exp(-0.5f)), std::log(2.0f), std::log1p(std::exp(1.0f)), std::log1p(std::exp(4.0f))}},
        {ActivationFunction::LeakyReLu, 0.1f, 0, {-0.2f, -0.05f, 0, 1, 4}},
        {ActivationFunction::Abs, 0, 0, {2, 0.5f, 0, 1, 4}},
        {ActivationFunction::Sqrt, 0, 0, {std::nanf(""), std::nanf(""), 0, 1, 2}},
        {ActivationFunction::Square, 0, 0, {4, 0.25f, 0, 1, 16}},
        {ActivationFunction::Elu, 2.0f, 0, {2 * std::expm1(-2.0f), 2 * std::expm1(-0.5f), 0, 1, 4}},
        {ActivationFunction::HardSwish, 0, 0, {-2.0f * 1.0f / 6.0f, -0.5f * 2.5f / 6.0f, 0, 4.0f / 6.0f, 4}},
    };
    for (const Case& c : cases)
    {
        ActivationDescriptor desc(c.m_Function, c.m_A, c.m_B);
        WorkloadInfo info = MakeInfo(LayerType::Activation, desc, {F32({5})}, {F32({5})});
        const std::vector<float> out = RunFloat(Backend(), info, {input});
        // Fatal on purpose: the loop below indexes five elements, and a shorter result would be
        // read past its end.
        ASSERT_EQ(out.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
        {
            // NaN compares unequal to everything, itself included, so EXPECT_NEAR could never pass
            // for the square root of -2 and -0.5. Those elements are checked for being NaN
            // instead.
            if (std::isnan(c.m_Expected[i]))
            {
                EXPECT_TRUE(std::isnan(out[i])) << GetActivationFunctionAsCString(c.m_Function) << " element " << i;
            }
            else
            {
                EXPECT_NEAR(out[i], c.m_Expected[i], 1e-5f) << GetActivationFunctionAsCString(c.m_Function) << " element " << i;
            }
        }
    }
}

// Shapes align at their last dimension and a dimension of 1 is repeated. Here a supplies one value
// per output row and b one value per column, so both operands are stretched in the same operation.
TEST_P(KernelTest, ElementwiseBinaryWithBroadcasting)
{
    struct Case
    {
        LayerType m_Type;
        std::vector<float> m_Expected;
    };
    // a: [2, 1] = {1, -4}; b: [3] = {2, -1, 0.5}; output [2, 3].
    const Case cases[] = {
        {LayerType::Addition, {3, 0, 1.5f, -2, -5, -3.5f}},
        {LayerType::Subtraction, {-1, 2, 0.5f, -6, -3, -4.5f}},
        {LayerType::Multiplication, {2, -1, 0.5f, -8, 4, -2}},
        {LayerType::Division, {0.5f, -1, 2, -2, 4, -8}},
        {LayerType::Maximum, {2, 1, 1, 2, -1, 0.5f}},
        {LayerType::Minimum, {1, -1, 0.5f, -4, -4, -4}},
    };
    for (const Case& c : cases)
    {
        WorkloadInfo info = MakeInfo(c.m_Type, g_Null, {F32({2, 1}), F32({3})}, {F32({2, 3})});
        ExpectNear(RunFloat(Backend(), info, {{1, -4}, {2, -1, 0.5f}}), c.m_Expected, 1e-6f,
                   GetLayerTypeAsCString(c.m_Type));
    }
    // Rank 4 against rank 1 along the channels, as a bias add does.
    WorkloadInfo info = MakeInfo(LayerType::Addition, g_Null, {F32({1, 2, 2, 2}), F32({2})}, {F32({1, 2, 2, 2})});
    // The two bias values repeat over the innermost dimension: 0 + 10, 1 + 20, 2 + 10, 3 + 20 and
    // so on. The tolerance is 0 because small whole numbers add exactly in float.
    ExpectNear(RunFloat(Backend(), info, {{0, 1, 2, 3, 4, 5, 6, 7}, {10, 20}}), {10, 21, 12, 23, 14, 25, 16, 27}, 0,
               "channel broadcast");
}

// Integer kinds must compute in their own type, with wrapping overflow and division that
// truncates. Results are compared exactly, through raw bytes rather than the float helper.
TEST_P(KernelTest, IntegerElementwise)
{
    const TensorInfo i32({4}, DataType::Signed32);
    const int32_t minimum = std::numeric_limits<int32_t>::lowest();
    struct Case
    {
        LayerType m_Type;
        std::vector<int32_t> m_Expected;
    };
    // The pairs are chosen by column: a plain positive division, a negative dividend that tells
    // truncation from flooring (-7 / 2 is -3, not -4), the overflowing pair minimum and -1, and a
    // negative divisor.
    const std::vector<int32_t> a = {7, -7, minimum, 100};
    const std::vector<int32_t> b = {2, 2, -1, -3};
    // The minimum with -1 is the critical column. Its true quotient and product, 2^31, do not fit
    // and wrap back to the minimum, while the sum wraps to the maximum. In plain C++ these signed
    // overflows are undefined, and the division can trap on some processors, so a kernel cannot
    // simply apply the built-in operators to int32_t.
    const Case cases[] = {
        {LayerType::Division, {3, -3, minimum, -33}}, // truncation toward zero; the minimum over -1 wraps
        {LayerType::Addition, {9, -5, std::numeric_limits<int32_t>::max(), 97}}, // wraps
        {LayerType::Multiplication, {14, -14, minimum, -300}},
        {LayerType::Maximum, {7, 2, -1, 100}},
    };
    for (const Case& c : cases)
    {
        WorkloadInfo info = MakeInfo(c.m_Type, g_Null, {i32, i32}, {i32});
        std::vector<Bytes> out = RunKernel(Backend(), info, {ToBytes(a), ToBytes(b)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(FromBytes<int32_t>(out[0]), c.m_Expected) << GetLayerTypeAsCString(c.m_Type);
    }

    const TensorInfo i64({2}, DataType::Signed64);
    // The value 2^40 - 1 needs 40 significant bits and a float holds 24, so a kernel that went
    // through float would return 2^40 here. The second element, 5 - 9 = -4, covers a negative
    // result.
    WorkloadInfo info = MakeInfo(LayerType::Subtraction, g_Null, {i64, i64}, {i64});
    std::vector<Bytes> out = RunKernel(Backend(), info,
                                       {ToBytes(std::vector<int64_t>{int64_t(1) << 40, 5}),
                                        ToBytes(std::vector<int64_t>{1, 9})});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FromBytes<int64_t>(out[0]), (std::vector<int64_t>{(int64_t(1) << 40) - 1, -4}));
}

// A divisor is ordinary input data, so a zero can only be noticed while the workload runs. The
// test therefore takes the kernel by hand and calls Execute itself, to see the exception directly.
TEST_P(KernelTest, IntegerDivisionByZeroThrowsInsteadOfTrapping)
{
    const TensorInfo i32({2}, DataType::Signed32);
    WorkloadInfo info = MakeInfo(LayerType::Division, g_Null, {i32, i32}, {i32});
    const KernelEntry* entry = ChosenKernel(Backend(), info);
    // Fatal, because the next statement dereferences the entry.
    ASSERT_NE(entry, nullptr);
    IWorkloadPtr workload = entry->m_Create(info);
    std::vector<int32_t> a = {4, 5};
    // The first pair divides normally and the zero comes second, so a check of the first divisor
    // alone would not be enough.
    std::vector<int32_t> b = {2, 0};
    std::vector<int32_t> out(2);
    // Execute gets bare pointers, so the three vectors must stay alive and keep the element count
    // given in info for the whole call.
    EXPECT_THROW(workload->Execute({a.data(), b.data()}, {out.data()}), InvalidArgumentException);
}

// Covers stride, one-sided padding, bias and both layouts on one channel, then dilation and
// channel mixing in a separate case.
TEST_P(KernelTest, Convolution2dInBothLayouts)
{
    // Input 3x3, one channel, values 1..9; kernel 2x2 {1, 0, 0, -1} (top-left minus bottom-right); bias 0.5.
    // With pad 1 on the right and bottom and stride 2: output 2x2.
    const std::vector<float> input = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The kernel is applied without flipping. The window at the origin covers 1, 2, 4, 5 and gives
    // 1 - 5 + 0.5 = -3.5. In the other three windows the bottom-right tap falls on padding, which
    // counts as 0, leaving 3.5, 7.5 and 9.5.
    const std::vector<float> expected = {1 - 5 + 0.5f, 3 - 0 + 0.5f, 7 + 0.5f, 9 + 0.5f};
    for (DataLayout layout : {DataLayout::NHWC, DataLayout::NCHW})
    {
        Convolution2dDescriptor desc;
        desc.m_DataLayout = layout;
        // With one padded column the output width is (3 + 1 - 2) / 2 + 1 = 2, and the height works
        // out the same. The output shape passed to MakeInfo has to agree with this.
        desc.m_StrideX = 2;
        desc.m_StrideY = 2;
        desc.m_PadRight = 1;
        desc.m_PadBottom = 1;
        desc.m_BiasEnabled = true;
        const bool nhwc = layout == DataLayout::NHWC;
        KernelCase kc;
        // With a single channel the element order is the same in both layouts. Only the position
        // of the 1 in the shapes moves, so one set of input, weight and expected values serves
        // both passes.
        kc.m_Info = MakeInfo(LayerType::Convolution2d, desc, {nhwc ? F32({1, 3, 3, 1}) : F32({1, 1, 3, 3})},
                             {nhwc ? F32({1, 2, 2, 1}) : F32({1, 1, 2, 2})});
        // Constants are told apart by the order in which they are added: weights first, then the
        // bias, which is present only because m_BiasEnabled is set.
        kc.AddConstant(nhwc ? F32({1, 2, 2, 1}) : F32({1, 1, 2, 2}), std::vector<float>{1, 0, 0, -1});
        kc.AddConstant(F32({1}), std::vector<float>{0.5f});
        ExpectNear(RunFloat(Backend(), kc.m_Info, {input}), expected, 1e-6f, nhwc ? "NHWC" : "NCHW");
    }
    // Two input channels, two output channels, dilation 2 on a 1x5 row: NHWC weights [O, H, W, I].
    Convolution2dDescriptor desc;
    desc.m_DataLayout = DataLayout::NHWC;
    // The two taps sit two columns apart, so the kernel spans (2 - 1) * 2 + 1 = 3 columns and a
    // row of 5 leaves 5 - 3 + 1 = 3 positions.
    desc.m_DilationX = 2;
    KernelCase kc;
    kc.m_Info = MakeInfo(LayerType::Convolution2d, desc, {F32({1, 1, 5, 2})}, {F32({1, 1, 3, 2})});
    // out0 = x[c0] at tap 0 + x[c1] at tap 1; out1 = -x[c1] at tap 0
    kc.AddConstant(F32({2, 1, 2, 2}), std::vector<float>{1, 0, 0, 1, 0, -1, 0, 0});
    // x(w, c) = 10 * w + c
    const std::vector<float> x = {0, 1, 10, 11, 20, 21, 30, 31, 40, 41};
    // Output is interleaved by channel. At position 0 the first channel is x(0, 0) + x(2, 1) = 0 +
    // 21 and the second is -x(0, 1) = -1. Ignoring the dilation would read x(1, 1) and give 11 in
    // place of 21.
    ExpectNear(RunFloat(Backend(), kc.m_Info, {x}), {0 + 21, -1, 10 + 31, -11, 20 + 41, -21}, 1e-6f, "dilation");
}

// Runs the same weights three ways: in the layout the kernel takes, in the [M, H, W, I] layout
// that only the network accepts, and with channel-first data plus a bias.
TEST_P(KernelTest, DepthwiseConvolutionWithMultiplier)
{
    // Two input channels, multiplier 2: output channel c = i * 2 + m. 1x2 input, 1x2 kernel, no padding: 1x1 output.
    const std::vector<float> x = {1, 2, 3, 4}; // (w0: c0=1, c1=2), (w1: c0=3, c1=4)
    // Weights [1, 1, 2, 4]: tap-major, then output channels.
    const std::vector<float> w = {1, 2, 3, 4, 10, 20, 30, 40};
    // This gives 31, 62, 126 and 168. Output channels 0 and 1 read only input channel 0, and
    // channels 2 and 3 read only input channel 1. The weights of the second tap are ten times
    // those of the first, which makes a mixed-up tap easy to spot.
    const std::vector<float> expected = {1 * 1 + 3 * 10, 1 * 2 + 3 * 20, 2 * 3 + 4 * 30, 2 * 4 + 4 * 40};
    DepthwiseConvolution2dDescriptor desc;
    desc.m_DataLayout = DataLayout::NHWC;
    {
        KernelCase kc;
        kc.m_Info = MakeInfo(LayerType::DepthwiseConvolution2d, desc, {F32({1, 1, 2, 2})}, {F32({1, 1, 1, 4})});
        kc.AddConstant(F32({1, 1, 2, 4}), w);
        ExpectNear(RunFloat(Backend(), kc.m_Info, {x}), expected, 1e-6f, "[1, H, W, I*M]");
    }
    {
        // The same weights as [M, H, W, I].
        std::vector<float> mhwi(8);
        // Moves each weight from tap t, output channel i * 2 + m to its place in [2, 1, 2, 2]. For
        // m = 1, t = 0, i = 1 the value 4 goes from index 3 to index 5. The result is 1, 3, 10,
        // 30, 2, 4, 20, 40.
        for (int m = 0; m < 2; ++m)
            for (int t = 0; t < 2; ++t)
                for (int i = 0; i < 2; ++i)
                    mhwi[(m * 2 + t) * 2 + i] = w[t * 4 + i * 2 + m];
        // The network rearranges them when the layer is added; a kernel takes [1, H, W, I * M] only.
        KernelCase kc;
        kc.m_Info = MakeInfo(LayerType::DepthwiseConvolution2d, desc, {F32({1, 1, 2, 2})}, {F32({1, 1, 1, 4})});
        kc.AddConstant(F32({2, 1, 2, 2}), mhwi);
        // The element count is the same in both layouts, so a kernel that checked only the size
        // would accept these weights and compute wrong numbers. The refusal has to come from
        // comparing the shape itself.
        EXPECT_NE(SupportReason(Backend(), kc.m_Info).find("do not match"), std::string::npos);

        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        TensorInfo weightsInfo = F32({2, 1, 2, 2});
        // Both infos that go into a ConstTensor in this block, this one and the input's, are
        // marked constant before the tensor is built from them.
        weightsInfo.SetConstant(true);
        IConnectableLayer* conv = net->AddDepthwiseConvolution2dLayer(desc, ConstTensor(weightsInfo, mhwi.data()),
                                                                      EmptyOptional(), "dw");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        // Tensor infos belong to output slots, so the input and the convolution each get one,
        // while the output layer has none to set.
        in->GetOutputSlot(0).SetTensorInfo(F32({1, 1, 2, 2}));
        in->GetOutputSlot(0).Connect(conv->GetInputSlot(0));
        conv->GetOutputSlot(0).SetTensorInfo(F32({1, 1, 1, 4}));
        conv->GetOutputSlot(0).Connect(out->GetInputSlot(0));
        convnet::LoadedConvNet loaded = convnet::LoadOn(*net, Backend());
        // A negative id means loading failed. This has to be fatal, since the id is used below,
        // and m_Error is printed to say why.
        ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
        TensorInfo inInfo = F32({1, 1, 2, 2});
        inInfo.SetConstant(true);
        // Filled with -1, which matches none of the expected values, so an element that was never
        // written shows up as a failure.
        std::vector<float> result(4, -1.0f);
        ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, {{0, ConstTensor(inInfo, x.data())}},
                                                    {{0, Tensor(F32({1, 1, 1, 4}), result.data())}}),
                  Status::Success);
        ExpectNear(result, expected, 1e-6f, "[M, H, W, I] through the network");
    }
    {
        // NCHW data with the same weights and a bias.
        DepthwiseConvolution2dDescriptor nchw;
        nchw.m_DataLayout = DataLayout::NCHW;
        nchw.m_BiasEnabled = true;
        KernelCase kc;
        // The weights keep their [1, H, W, I * M] shape even though the data is channel-first;
        // only the data shapes change.
        kc.m_Info = MakeInfo(LayerType::DepthwiseConvolution2d, nchw, {F32({1, 2, 1, 2})}, {F32({1, 4, 1, 1})});
        kc.AddConstant(F32({1, 1, 2, 4}), w);
        kc.AddConstant(F32({4}), std::vector<float>{1, 1, 1, 1});
        // The input is regrouped by channel: 1, 3 for channel 0 and 2, 4 for channel 1. These are
        // the same pixels as before, so each result is the earlier one plus the bias of 1.
        ExpectNear(RunFloat(Backend(), kc.m_Info, {{1, 3, 2, 4}}), {32, 63, 127, 169}, 1e-6f, "NCHW");
    }
}

// Here weights and bias are ordinary inputs listed after the data, not constants, so the kernel
// has to read them at run time.
TEST_P(KernelTest, FullyConnectedBothWeightOrders)
{
    // x [2, 3]; W as [inputs=3, outputs=2] = {{1, 2}, {3, 4}, {5, 6}}; bias {0.5, -1}.
    const std::vector<float> x = {1, 0, -1, 2, 1, 0};
    // The first row {1, 0, -1} gives 1*1 - 1*5 = -4 and 1*2 - 1*6 = -4 before the bias, and the
    // second row {2, 1, 0} gives 5 and 8. The bias then adds 0.5 to the first column and -1 to the
    // second.
    const std::vector<float> expected = {1 - 5 + 0.5f, 2 - 6 - 1, 2 + 3 + 0.5f, 4 + 4 - 1};
    for (bool transpose : {false, true})
    {
        FullyConnectedDescriptor desc;
        desc.m_BiasEnabled = true;
        desc.m_TransposeWeightMatrix = transpose;
        // The second form lists the same matrix by output instead of by input. Both the values and
        // the shape must change along with the flag, or the products pair the wrong numbers.
        const std::vector<float> w = transpose ? std::vector<float>{1, 3, 5, 2, 4, 6} : std::vector<float>{1, 2, 3, 4, 5, 6};
        WorkloadInfo info = MakeInfo(LayerType::FullyConnected, desc,
                                     {F32({2, 3}), transpose ? F32({2, 3}) : F32({3, 2}), F32({2})}, {F32({2, 2})});
        ExpectNear(RunFloat(Backend(), info, {x, w, {0.5f, -1}}), expected, 1e-6f,
                   transpose ? "[outputs, inputs]" : "[inputs, outputs]");
    }
    // A rank-4 input flattens to [batch, inputs].
    FullyConnectedDescriptor desc;
    // The first dimension stays the batch and the rest multiply to 1 * 1 * 3 = 3 inputs. With no
    // bias input the expected values are the sums from the first part before the bias.
    WorkloadInfo info = MakeInfo(LayerType::FullyConnected, desc, {F32({2, 1, 1, 3}), F32({3, 2})}, {F32({2, 2})});
    ExpectNear(RunFloat(Backend(), info, {x, {1, 2, 3, 4, 5, 6}}), {-4, -4, 5, 8}, 1e-6f, "flattened");
}

TEST_P(KernelTest, Pooling2dAlgorithmsAndPadding)
{
    // 1x3x3x1 input 1..9, pool 2x2, stride 2, pad 1 right and bottom: windows {1,2,4,5}, {3,6}, {7,8}, {9}.
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case
    {
        PoolingAlgorithm m_Algorithm;
        PaddingMethod m_Padding;
        std::vector<float> m_Expected;
    };
    // Exclude divides by the number of real elements, IgnoreValue by the full window including
    // padding. For the window {3, 6} the average is 9 / 2 = 4.5 against 9 / 4 = 2.25. L2 is the
    // root of the mean square, so {1, 2, 4, 5} gives sqrt(46 / 4). The window {9} holds one
    // element and returns it unchanged.
    const Case cases[] = {
        {PoolingAlgorithm::Max, PaddingMethod::Exclude, {5, 6, 8, 9}},
        {PoolingAlgorithm::Average, PaddingMethod::Exclude, {3, 4.5f, 7.5f, 9}},
        {PoolingAlgorithm::Average, PaddingMethod::IgnoreValue, {3, 9.0f / 4, 15.0f / 4, 9.0f / 4}},
        {PoolingAlgorithm::L2, PaddingMethod::Exclude,
         {std::sqrt(46.0f / 4), std::sqrt(45.0f / 2), std::sqrt(113.0f / 2), 9}},
    };
    for (const Case& c : cases)
    {
        Pooling2dDescriptor desc;
        desc.m_PoolType = c.m_Algorithm;
        desc.m_PaddingMethod = c.m_Padding;
        desc.m_PoolWidth = 2;
        desc.m_PoolHeight = 2;
        desc.m_StrideX = 2;
        desc.m_StrideY = 2;
        desc.m_PadRight = 1;
        desc.m_PadBottom = 1;
        desc.m_DataLayout = DataLayout::NHWC;
        WorkloadInfo info = MakeInfo(LayerType::Pooling2d, desc, {F32({1, 3, 3, 1})}, {F32({1, 2, 2, 1})});
        ExpectNear(RunFloat(Backend(), info, {x}), c.m_Expected, 1e-6f,
                   "algorithm " + std::to_string(static_cast<int>(c.m_Algorithm)));
    }
    // Ceiling rounding without padding: 3x3 with pool 2 stride 2 gives 2x2, the last windows partial.
    Pooling2dDescriptor desc;
    desc.m_PoolType = PoolingAlgorithm::Average;
    desc.m_PoolWidth = 2;
    desc.m_PoolHeight = 2;
    desc.m_StrideX = 2;
    desc.m_StrideY = 2;
    // The steps along each side are (3 - 2) / 2 = 0.5, which ceiling turns into 1, giving two
    // windows per side. The second one hangs over the edge, and only the elements inside the input
    // count: the averages match the padded Exclude row above.
    desc.m_OutputShapeRounding = OutputShapeRounding::Ceiling;
    desc.m_DataLayout = DataLayout::NCHW;
    WorkloadInfo info = MakeInfo(LayerType::Pooling2d, desc, {F32({1, 1, 3, 3})}, {F32({1, 1, 2, 2})});
    ExpectNear(RunFloat(Backend(), info, {x}), {3, 4.5f, 7.5f, 9}, 1e-6f, "ceiling");
    // The same with floor rounding must give 1x1 and is refused for a 2x2 output.
    desc.m_OutputShapeRounding = OutputShapeRounding::Floor;
    // The descriptor is changed after info was built and info is not rebuilt, so this check relies
    // on info referring to desc rather than holding a copy. The descriptor must therefore outlive
    // the info. Floor turns the 0.5 into 0, leaving one window per side.
    EXPECT_NE(SupportReason(Backend(), info), "");
}

TEST_P(KernelTest, SoftmaxAndLogSoftmax)
{
    SoftmaxDescriptor desc;
    desc.m_Beta = 2.0f;
    // Axis 0 normalises columns, pairing element 0 with 2 and element 1 with 3. The first pair is
    // {1, 2} and the second {0, 0}, which always splits evenly.
    desc.m_Axis = 0; // along the first dimension of [2, 2]
    const std::vector<float> x = {1, 0, 2, 0};
    // Only the difference of the scaled inputs matters: exp(2 * (2 - 1)) = e^2. The pair {1, 2}
    // therefore becomes 1 / (1 + e^2) and e^2 / (1 + e^2). Leaving out beta would give e instead.
    const float e = std::exp(2.0f);
    const std::vector<float> soft = {1 / (1 + e), 0.5f, e / (1 + e), 0.5f};
    WorkloadInfo info = MakeInfo(LayerType::Softmax, desc, {F32({2, 2})}, {F32({2, 2})});
    ExpectNear(RunFloat(Backend(), info, {x}), soft, 1e-6f, "softmax");
    // Both kinds use the same descriptor and shapes, so switching the type is enough. The expected
    // logs are taken from the softmax values, with a looser tolerance for the extra rounding.
    info.m_Type = LayerType::LogSoftmax;
    std::vector<float> logs;
    for (float s : soft)
    {
        logs.push_back(std::log(s));
    }
    ExpectNear(RunFloat(Backend(), info, {x}), logs, 1e-5f, "log softmax");
    // A negative axis counts from the end, so -1 normalises the rows {3, 3} and {0, 0} to halves.
    // Had axis 0 been used still, the pair {3, 0} would give about 0.998 and 0.002. The change
    // again reaches info through its reference to desc.
    desc.m_Axis = -1;
    info.m_Type = LayerType::Softmax;
    const std::vector<float> last = RunFloat(Backend(), info, {{3, 3, 0, 0}});
    ExpectNear(last, {0.5f, 0.5f, 0.5f, 0.5f}, 1e-6f, "last axis values");
    // A rank-2 tensor has axes 0 and 1, so 2 lies just past the end and must be refused.
    desc.m_Axis = 2;
    EXPECT_NE(SupportReason(Backend(), info), "");
}

// Layers that only move data must treat elements as opaque bytes of the type's size. Inputs and
// results are compared as bytes, so a conversion on the way would show.
TEST_P(KernelTest, DataMovementOfEveryType)
{
    const DataType types[] = {DataType::Float32, DataType::Float16, DataType::QAsymmU8, DataType::QAsymmS8,
                              DataType::QSymmS8, DataType::QSymmS16, DataType::Signed32, DataType::Signed64,
                              DataType::Boolean};
    for (DataType type : types)
    {
        SCOPED_TRACE(GetDataTypeName(type));
        const unsigned int size = GetDataTypeSize(type);
        // Quantized types get a real scale of 0.5, others 0. The same parameters are used for
        // input and output, so the stored bytes must pass through without requantisation.
        auto info = [type](std::initializer_list<unsigned int> shape) {
            return TensorInfo(TensorShape(shape), type, IsQuantizedType(type) ? 0.5f : 0.0f, 0);
        };
        // Six distinct elements 0..5 (byte patterns), as [2, 3].
        Bytes data(6 * size, 0);
        for (unsigned int i = 0; i < 6; ++i)
        {
            // Only the first byte of an element carries its number and the rest stay 0, which is
            // enough to track positions at any element size. Booleans alternate 0 and 1 to remain
            // valid values, so they distinguish positions less sharply.
            data[i * size] = static_cast<unsigned char>(type == DataType::Boolean ? i % 2 : i);
        }
        auto element = [&](const Bytes& bytes, unsigned int i) { return bytes[i * size]; };

        TransposeDescriptor transpose(PermutationVector({1, 0}));
        WorkloadInfo t = MakeInfo(LayerType::Transpose, transpose, {info({2, 3})}, {info({3, 2})});
        std::vector<Bytes> out = RunKernel(Backend(), t, {data});
        ASSERT_EQ(out.size(), 1u);
        // Source index for each output position when [2, 3] becomes [3, 2]: output (1, 0) is input
        // (0, 1), which is index 1, and output (1, 1) is input (1, 1), index 4.
        const unsigned int order[] = {0, 3, 1, 4, 2, 5};
        for (unsigned int i = 0; i < 6; ++i)
        {
            EXPECT_EQ(element(out[0], i), element(data, order[i])) << "transpose element " << i;
        }

        // Swapping two dimensions is its own inverse, so the order table above holds for Permute
        // too, whichever direction the mapping vector is read in.
        PermuteDescriptor permute(PermutationVector({1, 0}));
        WorkloadInfo p = MakeInfo(LayerType::Permute, permute, {info({2, 3})}, {info({3, 2})});
        out = RunKernel(Backend(), p, {data});
        ASSERT_EQ(out.size(), 1u);
        for (unsigned int i = 0; i < 6; ++i)
        {
            EXPECT_EQ(element(out[0], i), element(data, order[i])) << "permute element " << i;
        }

        ReshapeDescriptor reshape(TensorShape({6}));
        WorkloadInfo r = MakeInfo(LayerType::Reshape, reshape, {info({2, 3})}, {info({6})});
        out = RunKernel(Backend(), r, {data});
        ASSERT_EQ(out.size(), 1u);
        // A reshape changes only the dimensions, so the whole buffer must come back byte for byte.
        EXPECT_EQ(out[0], data);

        // Concat along axis 1 of [2, 1] and [2, 2], then split back.
        OriginsDescriptor concat(2, 2);
        concat.SetConcatAxis(1);
        // View 1, dimension 1, starts at coordinate 1: the second input begins right after the
        // single column of the first. The remaining origins are left at their defaults.
        concat.SetViewOriginCoord(1, 1, 1);
        Bytes left(2 * size, 0);
        Bytes right(4 * size, 0);
        // Cuts the [2, 3] block by hand. The left part gets elements 0 and 3, the first column;
        // the right part gets 1, 2 and then 4, 5. Concat must rebuild the original from these, and
        // the split below must reproduce them.
        std::memcpy(left.data(), data.data(), size);
        std::memcpy(left.data() + size, data.data() + 3 * size, size);
        std::memcpy(right.data(), data.data() + size, 2 * size);
        std::memcpy(right.data() + 2 * size, data.data() + 4 * size, 2 * size);
        WorkloadInfo c = MakeInfo(LayerType::Concat, concat, {info({2, 1}), info({2, 2})}, {info({2, 3})});
        out = RunKernel(Backend(), c, {left, right});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], data) << "concat";

        ViewsDescriptor split(2, 2);
        // A split needs sizes as well as origins: view 0 is 2 rows by 1 column and view 1 is 2
        // rows by 2 columns starting at column 1. Together they cover the input with no overlap.
        split.SetViewSize(0, 0, 2);
        split.SetViewSize(0, 1, 1);
        split.SetViewSize(1, 0, 2);
        split.SetViewSize(1, 1, 2);
        split.SetViewOriginCoord(1, 1, 1);
        WorkloadInfo s = MakeInfo(LayerType::Splitter, split, {info({2, 3})}, {info({2, 1}), info({2, 2})});
        out = RunKernel(Backend(), s, {data});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], left) << "split 0";
        EXPECT_EQ(out[1], right) << "split 1";
    }
}

TEST_P(KernelTest, PadModes)
{
    // [1, 3] = {1, 2, 3} padded by 2 before and 2 after on the last dimension.
    struct Case
    {
        PaddingMode m_Mode;
        std::vector<float> m_Expected;
    };
    // Reflect mirrors around the edge element without repeating it, so 1 is preceded by 3, 2.
    // Symmetric repeats the edge, so 1 is preceded by 2, 1. The fill value 9 is passed for all
    // three modes and must show up only in the Constant row.
    const Case cases[] = {
        {PaddingMode::Constant, {9, 9, 1, 2, 3, 9, 9}},
        {PaddingMode::Reflect, {3, 2, 1, 2, 3, 2, 1}},
        {PaddingMode::Symmetric, {2, 1, 1, 2, 3, 3, 2}},
    };
    for (const Case& c : cases)
    {
        PadDescriptor desc({{0, 0}, {2, 2}}, 9.0f, c.m_Mode);
        WorkloadInfo info = MakeInfo(LayerType::Pad, desc, {F32({1, 3})}, {F32({1, 7})});
        ExpectNear(RunFloat(Backend(), info, {{1, 2, 3}}), c.m_Expected, 0, "mode " + std::to_string(int(c.m_Mode)));
    }
    // Reflect cannot pad by the full size; Symmetric can.
    PadDescriptor reflect({{3, 0}}, 0.0f, PaddingMode::Reflect);
    WorkloadInfo info = MakeInfo(LayerType::Pad, reflect, {F32({3})}, {F32({6})});
    EXPECT_NE(SupportReason(Backend(), info), "");
    // A quantized pad value is encoded with the output's scale: 1.5 at scale 0.5, offset 10 is 13.
    PadDescriptor constant({{1, 1}}, 1.5f, PaddingMode::Constant);
    const TensorInfo q3({1}, DataType::QAsymmU8, 0.5f, 10);
    const TensorInfo q5({3}, DataType::QAsymmU8, 0.5f, 10);
    WorkloadInfo qi = MakeInfo(LayerType::Pad, constant, {q3}, {q5});
    // Computed as 1.5 / 0.5 + 10 = 13. The element 200 is copied as it is, because input and
    // output share the same scale and offset.
    std::vector<Bytes> out = RunKernel(Backend(), qi, {Bytes{200}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{13, 200, 13}));
}

TEST_P(KernelTest, MeanAndReduce)
{
    // [2, 3] = {1, 2, 3, 4, 5, 6}
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    struct Case
    {
        ReduceOperation m_Operation;
        std::vector<uint32_t> m_Axes;
        std::vector<float> m_Expected;
    };
    // Reducing axis 1 folds each row, giving two results, and reducing axis 0 folds each column,
    // giving three. An empty axis list reduces over everything, so the sum is 21 and not a copy of
    // the input.
    const Case cases[] = {
        {ReduceOperation::Sum, {1}, {6, 15}},
        {ReduceOperation::Max, {0}, {4, 5, 6}},
        {ReduceOperation::Min, {0}, {1, 2, 3}},
        {ReduceOperation::Prod, {1}, {6, 120}},
        {ReduceOperation::Mean, {0, 1}, {3.5f}},
        {ReduceOperation::Sum, {}, {21}},
    };
    for (const Case& c : cases)
    {
        ReduceDescriptor desc;
        desc.m_ReduceOperation = c.m_Operation;
        desc.m_Axis = c.m_Axes;
        desc.m_KeepDims = true;
        TensorInfo out = F32({1, 1});
        // The output shape follows from the number of expected values: two means axis 1 was
        // reduced, three means axis 0, and one means both. This works only because the input's
        // dimensions, 2 and 3, differ.
        if (c.m_Expected.size() == 2)
        {
            out = F32({2, 1});
        }
        else if (c.m_Expected.size() == 3)
        {
            out = F32({1, 3});
        }
        WorkloadInfo info = MakeInfo(LayerType::Reduce, desc, {F32({2, 3})}, {out});
        ExpectNear(RunFloat(Backend(), info, {x}), c.m_Expected, 1e-6f,
                   "operation " + std::to_string(static_cast<int>(c.m_Operation)));
    }
    // Without kept dimensions the reduced axis disappears, so the output is [2] rather than [2,
    // 1].
    MeanDescriptor mean({1}, false);
    WorkloadInfo info = MakeInfo(LayerType::Mean, mean, {F32({2, 3})}, {F32({2})});
    ExpectNear(RunFloat(Backend(), info, {x}), {2, 5}, 1e-6f, "mean");
    // Axis 2 does not exist in a rank-2 input.
    MeanDescriptor bad({2}, false);
    WorkloadInfo badInfo = MakeInfo(LayerType::Mean, bad, {F32({2, 3})}, {F32({2})});
    EXPECT_NE(SupportReason(Backend(), badInfo), "");
}

TEST_P(KernelTest, BatchNormalizationPerChannel)
{
    for (DataLayout layout : {DataLayout::NHWC, DataLayout::NCHW})
    {
        BatchNormalizationDescriptor desc;
        // With no epsilon the divisor is exactly the square root of the variance, 2 and 1, which
        // keeps the expected values whole.
        desc.m_Eps = 0.0f;
        desc.m_DataLayout = layout;
        const bool nhwc = layout == DataLayout::NHWC;
        KernelCase kc;
        kc.m_Info = MakeInfo(LayerType::BatchNormalization, desc, {nhwc ? F32({1, 1, 2, 2}) : F32({1, 2, 1, 2})},
                             {nhwc ? F32({1, 1, 2, 2}) : F32({1, 2, 1, 2})});
        // The four constants are identified by order alone: mean, variance, beta, gamma. All have
        // the same shape, so a swap would pass the shape checks and only show in the results.
        kc.AddConstant(F32({2}), std::vector<float>{1, -1}); // mean
        kc.AddConstant(F32({2}), std::vector<float>{4, 1});  // variance
        kc.AddConstant(F32({2}), std::vector<float>{0, 10}); // beta
        kc.AddConstant(F32({2}), std::vector<float>{2, 3});  // gamma
        // channel 0: (x - 1) / 2 * 2; channel 1: (x + 1) * 3 + 10
        const std::vector<float> x = nhwc ? std::vector<float>{5, 1, 7, 2} : std::vector<float>{5, 7, 1, 2};
        const std::vector<float> expected = nhwc ? std::vector<float>{4, 16, 6, 19} : std::vector<float>{4, 6, 16, 19};
        ExpectNear(RunFloat(Backend(), kc.m_Info, {x}), expected, 1e-6f, nhwc ? "NHWC" : "NCHW");
    }
}

TEST_P(KernelTest, ResizeMethods)
{
    // 1x1x2x1 NHWC {0, 10} to width 4.
    struct Case
    {
        ResizeMethod m_Method;
        bool m_AlignCorners;
        bool m_HalfPixel;
        std::vector<float> m_Expected;
    };
    // Source positions for the four outputs are 0, 0.5, 1, 1.5 by default, steps of 1/3 with
    // aligned corners, and (i + 0.5) / 2 - 0.5 = -0.25, 0.25, 0.75, 1.25 with half-pixel centres.
    // Bilinear holds the edge value outside the input, hence the final 10. The nearest rows agree
    // in all three modes, so they cannot tell the modes apart.
    const Case cases[] = {
        {ResizeMethod::Bilinear, false, false, {0, 5, 10, 10}},
        {ResizeMethod::Bilinear, true, false, {0, 10.0f / 3, 20.0f / 3, 10}},
        {ResizeMethod::Bilinear, false, true, {0, 2.5f, 7.5f, 10}},
        {ResizeMethod::NearestNeighbor, false, false, {0, 0, 10, 10}},
        {ResizeMethod::NearestNeighbor, true, false, {0, 0, 10, 10}},
        {ResizeMethod::NearestNeighbor, false, true, {0, 0, 10, 10}},
    };
    for (const Case& c : cases)
    {
        ResizeDescriptor desc;
        desc.m_Method = c.m_Method;
        desc.m_AlignCorners = c.m_AlignCorners;
        desc.m_HalfPixelCenters = c.m_HalfPixel;
        desc.m_TargetHeight = 1;
        desc.m_TargetWidth = 4;
        desc.m_DataLayout = DataLayout::NHWC;
        WorkloadInfo info = MakeInfo(LayerType::Resize, desc, {F32({1, 1, 2, 1})}, {F32({1, 1, 4, 1})});
        ExpectNear(RunFloat(Backend(), info, {{0, 10}}), c.m_Expected, 1e-5f,
                   std::string(c.m_Method == ResizeMethod::Bilinear ? "bilinear" : "nearest") +
                       (c.m_AlignCorners ? " align" : "") + (c.m_HalfPixel ? " half" : ""));
    }
    // Nearest with align corners on 3 -> 5: scale 0.5, positions 0, 0.5, 1, 1.5, 2 round to 0, 1, 1, 2, 2.
    ResizeDescriptor desc;
    desc.m_AlignCorners = true;
    desc.m_TargetHeight = 1;
    desc.m_TargetWidth = 5;
    desc.m_DataLayout = DataLayout::NCHW;
    // The halfway positions matter here: 0.5 must round up to 1. Rounding down, or rounding halves
    // to even, would give 1 instead of 2 as the second output. The method is left at its default,
    // which the expected values require to be nearest neighbour.
    WorkloadInfo info = MakeInfo(LayerType::Resize, desc, {F32({1, 1, 1, 3})}, {F32({1, 1, 1, 5})});
    ExpectNear(RunFloat(Backend(), info, {{1, 2, 3}}), {1, 2, 2, 3, 3}, 0, "nearest align 3 to 5");
}

// A Constant layer has no inputs; its value is carried as a constant and must reach the output
// unchanged, so the comparison is exact.
TEST_P(KernelTest, ConstantWritesItsData)
{
    KernelCase kc;
    kc.m_Info = MakeInfo(LayerType::Constant, g_Null, {}, {TensorInfo({3}, DataType::Signed32)});
    kc.AddConstant(TensorInfo({3}, DataType::Signed32), ToBytes(std::vector<int32_t>{-1, 7, 1 << 30}));
    std::vector<Bytes> out = RunKernel(Backend(), kc.m_Info, {});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FromBytes<int32_t>(out[0]), (std::vector<int32_t>{-1, 7, 1 << 30}));
}

TEST_P(KernelTest, SupportAnswersCarryReasons)
{
    // Each refused case names what is wrong.
    struct Case
    {
        const char* m_What;
        WorkloadInfo m_Info;
        // A fragment that must occur somewhere in the reason, so the rest of the wording can
        // change freely.
        const char* m_Expected;
    };
    // The infos collected in the vector refer to their descriptors, so these are named objects
    // that outlive the vector rather than temporaries in the calls.
    static const ActivationDescriptor relu(ActivationFunction::ReLu);
    static Convolution2dDescriptor zeroStride;
    zeroStride.m_StrideX = 0;
    static const SoftmaxDescriptor softmax;
    std::vector<Case> cases;
    cases.push_back({"BFloat16 activation",
                     MakeInfo(LayerType::Activation, relu, {TensorInfo({2}, DataType::BFloat16)},
                              {TensorInfo({2}, DataType::BFloat16)}),
                     "BFloat16"});
    cases.push_back({"Boolean activation",
                     MakeInfo(LayerType::Activation, relu, {TensorInfo({2}, DataType::Boolean)},
                              {TensorInfo({2}, DataType::Boolean)}),
                     "Boolean"});
    cases.push_back({"shapes that do not broadcast",
                     MakeInfo(LayerType::Addition, g_Null, {F32({2, 3}), F32({2})}, {F32({2, 3})}), "broadcast"});
    // Specified with no dimensions: no element at all, unlike a scalar.
    const TensorInfo empty(TensorShape(std::vector<unsigned int>{}), DataType::Float32);
    static const ComparisonDescriptor greater(ComparisonOperation::Greater);
    cases.push_back({"an empty shape broadcast to [4]",
                     MakeInfo(LayerType::Addition, g_Null, {empty, F32({4})}, {F32({4})}), "broadcast"});
    cases.push_back({"an empty shape compared with [4]",
                     MakeInfo(LayerType::Comparison, greater, {empty, F32({4})}, {TensorInfo({4}, DataType::Boolean)}),
                     "broadcast"});
    cases.push_back({"mixed integer and float",
                     MakeInfo(LayerType::Addition, g_Null, {TensorInfo({2}, DataType::Signed32), F32({2})}, {F32({2})}),
                     "Signed32"});
    // Input and output both hold six elements, so only a comparison of the dimensions catches this
    // one.
    cases.push_back({"softmax with a wrong output",
                     MakeInfo(LayerType::Softmax, softmax, {F32({2, 3})}, {F32({3, 2})}), "output shape"});
    for (const Case& c : cases)
    {
        const std::string reason = SupportReason(Backend(), c.m_Info);
        EXPECT_NE(reason.find(c.m_Expected), std::string::npos) << c.m_What << ": " << reason;
        // A reason must also quote the layer's name, so that a refusal in a larger network can be
        // traced to its layer.
        EXPECT_NE(reason.find("'layer'"), std::string::npos) << c.m_What << ": " << reason;
    }
    // A convolution with a zero stride.
    KernelCase kc;
    // The output size formula divides by the stride, so a zero has to be refused before any size
    // is computed.
    kc.m_Info = MakeInfo(LayerType::Convolution2d, zeroStride, {F32({1, 1, 3, 3})}, {F32({1, 1, 3, 3})});
    kc.AddConstant(F32({1, 1, 1, 1}), std::vector<float>{1});
    EXPECT_NE(SupportReason(Backend(), kc.m_Info).find("stride"), std::string::npos);
}

// The lambda uses the backend name as the test's suffix, which works because both names are purely
// alphanumeric, as GoogleTest requires. Parameterised tests are expanded when the framework
// initialises, so the TEST_P bodies below this statement run for both backends too.
INSTANTIATE_TEST_SUITE_P(Backends, KernelTest, ::testing::Values("CpuRef", "CpuAcc"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(KernelTest, Float16TensorsComputeThroughFloat)
{
    // 1.5 + 0.25 and 2048 + 1 (the latter not representable in half precision: rounds to even, 2048), as IEEE
    // half bit patterns: 1.5 = 0x3E00, 2048 = 0x6800, 0.25 = 0x3400, 1 = 0x3C00, 1.75 = 0x3F00.
    const TensorInfo f16({2}, DataType::Float16);
    WorkloadInfo info = MakeInfo(LayerType::Addition, g_Null, {f16, f16}, {f16});
    // Standard C++ of this style has no half type, so values go in and out as 16-bit patterns and
    // are compared exactly, with no tolerance.
    const std::vector<Bytes> out = RunKernel(Backend(), info,
                                             {ToBytes(std::vector<uint16_t>{0x3E00, 0x6800}),
                                              ToBytes(std::vector<uint16_t>{0x3400, 0x3C00})});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FromBytes<uint16_t>(out[0]), (std::vector<uint16_t>{0x3F00, 0x6800}));
}

TEST_P(KernelTest, IntegerReductionsKeepTheirType)
{
    // [2, 3] Signed32 {7, -2, 5, 1 << 30, 1 << 30, 3} reduced over axis 1.
    const TensorInfo in({2, 3}, DataType::Signed32);
    const TensorInfo out({2}, DataType::Signed32);
    const std::vector<int32_t> x = {7, -2, 5, 1 << 30, 1 << 30, 3};
    struct Case
    {
        ReduceOperation m_Operation;
        std::vector<int32_t> m_Expected;
    };
    // The second row sums to 2^31 + 3, which wraps to the pattern 0x80000003, and its product 3 *
    // 2^60 has only zeros in the low 32 bits. Mean must divide the unwrapped sum: 2147483651 / 3
    // truncates to 715827883, whereas the wrapped sum would give a negative mean.
    const Case cases[] = {
        {ReduceOperation::Sum, {10, static_cast<int32_t>(0x80000003u)}}, // the second wraps
        {ReduceOperation::Max, {7, 1 << 30}},
        {ReduceOperation::Min, {-2, 3}},
        {ReduceOperation::Prod, {-70, 0}},
        {ReduceOperation::Mean, {3, 715827883}}, // 10 / 3 truncated; (2^31 + 3) / 3 from 64-bit sums
    };
    for (const Case& c : cases)
    {
        ReduceDescriptor desc;
        desc.m_ReduceOperation = c.m_Operation;
        desc.m_Axis = {1};
        WorkloadInfo info = MakeInfo(LayerType::Reduce, desc, {in}, {out});
        std::vector<Bytes> o = RunKernel(Backend(), info, {ToBytes(x)});
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(FromBytes<int32_t>(o[0]), c.m_Expected) << "operation " << static_cast<int>(c.m_Operation);
    }
    const TensorInfo i64({3}, DataType::Signed64);
    // Left at its defaults, the descriptor has to mean a sum over all axes: 2^40 + 5 - 6 = 2^40 -
    // 1. That value does not fit a float exactly, so the kernel has to add in 64-bit integers.
    ReduceDescriptor sum;
    WorkloadInfo info = MakeInfo(LayerType::Reduce, sum, {i64}, {TensorInfo({1}, DataType::Signed64)});
    std::vector<Bytes> o = RunKernel(Backend(), info, {ToBytes(std::vector<int64_t>{int64_t(1) << 40, 5, -6})});
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(FromBytes<int64_t>(o[0]), std::vector<int64_t>{(int64_t(1) << 40) - 1});
}
