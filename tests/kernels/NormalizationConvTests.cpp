//
// InstanceNormalization, L2Normalization, Normalization, TransposeConvolution2d, Convolution3d, Pooling3d.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kt;

namespace
{

// The two channels differ by a factor of ten, so statistics taken over both together would give
// clearly different results. Each channel on its own normalises to nearly the same four numbers.
TEST(InstanceNormalization, PerChannelStatisticsInBothLayouts)
{
    // NCHW [1, 2, 2, 2]: channel 0 = 1..4, channel 1 = 10, 20, 30, 40.
    const std::vector<float> nchw{1, 2, 3, 4, 10, 20, 30, 40};
    InstanceNormalizationDescriptor desc;
    desc.m_Gamma = 2.0f;
    desc.m_Beta = 0.5f;
    desc.m_Eps = 0.001f;
    std::vector<float> expected(8);
    for (size_t c = 0; c < 2; ++c)
    {
        double mean = 0, var = 0;
        for (size_t i = 0; i < 4; ++i) { mean += nchw[c * 4 + i] / 4.0; }
        // The variance is divided by the element count, 4, and not by 3. Channel 0 has mean 2.5
        // and variance 1.25.
        for (size_t i = 0; i < 4; ++i) { var += std::pow(nchw[c * 4 + i] - mean, 2) / 4.0; }
        for (size_t i = 0; i < 4; ++i)
        {
            // The literals repeat gamma, beta and eps from the descriptor and must change with
            // them. The first element becomes -1.5 / sqrt(1.251) * 2 + 0.5, about -2.18.
            expected[c * 4 + i] = static_cast<float>((nchw[c * 4 + i] - mean) / std::sqrt(var + 0.001) * 2.0 + 0.5);
        }
    }
    desc.m_DataLayout = DataLayout::NCHW;
    Layer a{LayerType::InstanceNormalization, &desc, {F32({1, 2, 2, 2}, nchw)}, {Out({1, 2, 2, 2})}};
    // A copy is needed because layer a keeps a pointer to desc; changing the layout in place would
    // change that layer too.
    InstanceNormalizationDescriptor nhwcDesc = desc;
    nhwcDesc.m_DataLayout = DataLayout::NHWC;
    std::vector<float> nhwc(8), nhwcExpected(8);
    for (size_t c = 0; c < 2; ++c)
    {
        for (size_t i = 0; i < 4; ++i)
        {
            // Reorders from channel-first to channel-last. Channel 1, position 2 (the value 30)
            // moves from index 6 to index 5.
            nhwc[i * 2 + c] = nchw[c * 4 + i];
            nhwcExpected[i * 2 + c] = expected[c * 4 + i];
        }
    }
    Layer b{LayerType::InstanceNormalization, &nhwcDesc, {F32({1, 2, 2, 2}, nhwc)}, {Out({1, 2, 2, 2})}};
    for (const auto& backend : Backends())
    {
        ExpectNear(RunLayer(backend, a)[0].As<float>(), expected, 1e-4f, "NCHW " + backend);
        ExpectNear(RunLayer(backend, b)[0].As<float>(), nhwcExpected, 1e-4f, "NHWC " + backend);
    }
    // The largest input, 40, is stored as 40 / 0.5 - 10 = 70 and the outputs stay within about 3.2
    // / 0.05 = 64 steps, so nothing saturates in 8 bits.
    Layer q{LayerType::InstanceNormalization, &nhwcDesc, {Encoded({1, 2, 2, 2}, DataType::QAsymmS8, nhwc, 0.5f, -10)},
            {Out({1, 2, 2, 2}, DataType::QAsymmS8, 0.05f, 0)}};
    // Confirms that encoding loses nothing, so the expectation computed from the float data also
    // holds for the quantized layer and one output step is enough tolerance.
    const auto decodedIn = Encoded({1, 2, 2, 2}, DataType::QAsymmS8, nhwc, 0.5f, -10).AsFloat();
    EXPECT_EQ(decodedIn, nhwc); // the inputs are exact in this quantization
    ExpectNear(RunLayer("CpuRef", q)[0].AsFloat(), nhwcExpected, 0.05f * 1.001f, "QAsymmS8");
}

TEST(L2Normalization, AcrossChannels)
{
    L2NormalizationDescriptor nhwc;
    nhwc.m_DataLayout = DataLayout::NHWC;
    L2NormalizationDescriptor nchw;
    nchw.m_DataLayout = DataLayout::NCHW;
    // Two positions, channels (3, 4) and (0, 0): the zero vector stays zero thanks to eps.
    Layer a{LayerType::L2Normalization, &nhwc, {F32({1, 1, 2, 2}, {3, 4, 0, 0})}, {Out({1, 1, 2, 2})}};
    // The same two positions with channels first: the first plane holds 3 and 0, the second 4 and
    // 0.
    Layer b{LayerType::L2Normalization, &nchw, {F32({1, 2, 1, 2}, {3, 0, 4, 0})}, {Out({1, 2, 1, 2})}};
    // With a single dimension the whole vector is normalised: its length is 10, and the sign of -6
    // must survive.
    Layer flat{LayerType::L2Normalization, &nhwc, {F32({2}, {-6, 8})}, {Out({2})}};
    for (const auto& backend : Backends())
    {
        ExpectNear(RunLayer(backend, a)[0].As<float>(), {0.6f, 0.8f, 0, 0}, 1e-6f, "NHWC");
        ExpectNear(RunLayer(backend, b)[0].As<float>(), {0.6f, 0, 0.8f, 0}, 1e-6f, "NCHW");
        ExpectNear(RunLayer(backend, flat)[0].As<float>(), {-0.6f, 0.8f}, 1e-6f, "rank 1");
    }
    // The inputs are exact at scale 0.5, but 0.6 and 0.8 fall between output steps: 0.6 * 128 =
    // 76.8. Hence the tolerance of one step.
    Layer q{LayerType::L2Normalization, &nhwc, {Encoded({1, 1, 1, 2}, DataType::QAsymmU8, {3, 4}, 0.5f, 128)},
            {Out({1, 1, 1, 2}, DataType::QAsymmU8, 1.0f / 128, 128)}};
    ExpectNear(RunLayer("CpuRef", q)[0].AsFloat(), {0.6f, 0.8f}, 1.0f / 128, "QAsymmU8");
}

TEST(Normalization, AcrossAndWithinChannels)
{
    NormalizationDescriptor across;
    across.m_ChannelType = NormalizationAlgorithmChannel::Across;
    // The window takes in one neighbour on each side and is cut off at the first and last channel.
    // Alpha multiplies the plain sum and is not divided by this size, so channel 0 gives 1 / (1 +
    // 5) = 1/6.
    across.m_NormSize = 3;
    across.m_Alpha = 1.0f;
    across.m_Beta = 1.0f;
    across.m_K = 1.0f;
    across.m_DataLayout = DataLayout::NHWC;
    // Channels 1, 2, 3: sums of squares over neighbours 5, 14, 13.
    Layer a{LayerType::Normalization, &across, {F32({1, 1, 1, 3}, {1, 2, 3})}, {Out({1, 1, 1, 3})}};
    // The same three channels at a single position, so only the axis that holds them changes and
    // the expected values are shared.
    NormalizationDescriptor acrossNchw = across;
    acrossNchw.m_DataLayout = DataLayout::NCHW;
    Layer an{LayerType::Normalization, &acrossNchw, {F32({1, 3, 1, 1}, {1, 2, 3})}, {Out({1, 3, 1, 1})}};
    NormalizationDescriptor within = across;
    within.m_ChannelType = NormalizationAlgorithmChannel::Within;
    within.m_DataLayout = DataLayout::NCHW;
    // Beta 0.5 turns the power into a square root, and alpha 0.5 halves the sum of 30 to the 15 in
    // the denominator.
    within.m_Beta = 0.5f;
    within.m_K = 2.0f;
    within.m_Alpha = 0.5f;
    // A 2x2 plane: every 3x3 window holds all four values, sum of squares 30: x / sqrt(2 + 15).
    Layer w{LayerType::Normalization, &within, {F32({1, 1, 2, 2}, {1, 2, 3, 4})}, {Out({1, 1, 2, 2})}};
    const float s = std::sqrt(17.0f);
    for (const auto& backend : Backends())
    {
        ExpectNear(RunLayer(backend, a)[0].As<float>(), {1.0f / 6, 2.0f / 15, 3.0f / 14}, 1e-6f, "across");
        ExpectNear(RunLayer(backend, an)[0].As<float>(), {1.0f / 6, 2.0f / 15, 3.0f / 14}, 1e-6f, "across NCHW");
        ExpectNear(RunLayer(backend, w)[0].As<float>(), {1 / s, 2 / s, 3 / s, 4 / s}, 1e-6f, "within");
    }
    std::string reason;
    NormalizationDescriptor contrast = across;
    // The only difference from the accepted across case is the method, so the refusal must come
    // from it, and the reason has to name the method that is supported.
    contrast.m_MethodType = NormalizationAlgorithmMethod::LocalContrast;
    Layer c{LayerType::Normalization, &contrast, {F32({1, 1, 1, 3}, {1, 2, 3})}, {Out({1, 1, 1, 3})}};
    EXPECT_FALSE(IsSupported("CpuRef", c, reason));
    EXPECT_NE(reason.find("LocalBrightness"), std::string::npos) << reason;
}

TEST(TransposeConvolution2d, StridesPadsBiasAndLayouts)
{
    ConstStore store;
    TransposeConvolution2dDescriptor d;
    d.m_DataLayout = DataLayout::NHWC;
    d.m_StrideX = d.m_StrideY = 1;
    // With all weights at 1, each output is just the sum of the input elements whose blocks cover
    // it, which makes the overlaps easy to check by hand.
    const ConstTensor ones = store.AddF32({1, 2, 2, 1}, {1, 1, 1, 1});
    // Each input element adds its value to a 2x2 block of the 3x3 output.
    Layer s1{LayerType::TransposeConvolution2d, &d, {F32({1, 2, 2, 1}, {1, 2, 3, 4})}, {Out({1, 3, 3, 1})}, {ones}};
    // Each variant gets its own descriptor, since the layers hold pointers and are all run later
    // in the same loop. Stride 2 equals the kernel size, so the blocks sit side by side without
    // overlap: (2 - 1) * 2 + 2 = 4 per axis.
    TransposeConvolution2dDescriptor d2 = d;
    d2.m_StrideX = d2.m_StrideY = 2;
    Layer s2{LayerType::TransposeConvolution2d, &d2, {F32({1, 2, 2, 1}, {1, 2, 3, 4})}, {Out({1, 4, 4, 1})}, {ones}};
    TransposeConvolution2dDescriptor padded = d;
    // Padding trims the output here: one row or column off each side of the 3x3 result leaves the
    // centre, 1 + 2 + 3 + 4 = 10, and the bias makes it 10.5.
    padded.m_PadLeft = padded.m_PadRight = padded.m_PadTop = padded.m_PadBottom = 1;
    padded.m_BiasEnabled = true;
    const ConstTensor bias = store.AddF32({1}, {0.5f});
    Layer p{LayerType::TransposeConvolution2d, &padded, {F32({1, 2, 2, 1}, {1, 2, 3, 4})}, {Out({1, 1, 1, 1})},
            {ones, bias}};
    // Explicit output shape larger than the natural one: the extra row and column only get the bias.
    TransposeConvolution2dDescriptor shaped = d2;
    shaped.m_OutputShapeEnabled = true;
    // The natural size is 4x4. This layer has no bias, so the added last row and column are
    // expected to be 0.
    shaped.m_OutputShape = {1, 5, 5, 1};
    Layer e{LayerType::TransposeConvolution2d, &shaped, {F32({1, 2, 2, 1}, {1, 2, 3, 4})}, {Out({1, 5, 5, 1})}, {ones}};
    // NCHW: two input channels, weights [O, I, H, W] = [1, 2, 1, 1].
    TransposeConvolution2dDescriptor nchw = d;
    nchw.m_DataLayout = DataLayout::NCHW;
    // The input channels are summed into one output channel: 1 * 3 + 2 * 4 = 11. Swapped weights
    // would give 10.
    const ConstTensor mix = store.AddF32({1, 2, 1, 1}, {3, 4});
    Layer n{LayerType::TransposeConvolution2d, &nchw, {F32({1, 2, 1, 1}, {1, 2})}, {Out({1, 1, 1, 1})}, {mix}};
    for (const auto& backend : Backends())
    {
        EXPECT_EQ(RunLayer(backend, s1)[0].As<float>(), (std::vector<float>{1, 3, 2, 4, 10, 6, 3, 7, 4}));
        EXPECT_EQ(RunLayer(backend, s2)[0].As<float>(),
                  (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
        EXPECT_EQ(RunLayer(backend, p)[0].As<float>(), (std::vector<float>{10.5f}));
        EXPECT_EQ(RunLayer(backend, e)[0].As<float>(),
                  (std::vector<float>{1, 1, 2, 2, 0, 1, 1, 2, 2, 0, 3, 3, 4, 4, 0, 3, 3, 4, 4, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(RunLayer(backend, n)[0].As<float>(), (std::vector<float>{11}));
    }
    // Quantized data and per-axis weights with a Signed32 bias of scale input x weight.
    Data w = Raw<int8_t>({2, 1, 1, 1}, DataType::QSymmS8, {2, -4});
    // Replaces the tensor info to attach one scale per output channel. The stored integers stay as
    // they are and now read as 2 * 0.5 = 1 and -4 * 0.25 = -1.
    w.m_Info = TensorInfo({2, 1, 1, 1}, DataType::QSymmS8, std::vector<float>{0.5f, 0.25f}, 0);
    const ConstTensor qWeights = store.Add(w);
    const ConstTensor qBias = store.Add(Raw<int32_t>({2}, DataType::Signed32, {4, -8}));
    TransposeConvolution2dDescriptor qd = d;
    qd.m_BiasEnabled = true;
    // Input scale 0.5: bias values are 4 * 0.25 = 1 and -8 * 0.125 = -1; weights 1 and -1.
    Layer q{LayerType::TransposeConvolution2d, &qd, {Encoded({1, 1, 2, 1}, DataType::QAsymmU8, {2, 3}, 0.5f, 10)},
            {Out({1, 1, 2, 2}, DataType::QAsymmU8, 0.25f, 100)}, {qWeights, qBias}};
    // Input 2 gives 2 + 1 = 3 and -2 - 1 = -3, input 3 gives 4 and -4, with the two output
    // channels interleaved. All four are whole steps of 0.25.
    ExpectNear(RunLayer("CpuRef", q)[0].AsFloat(), {3, -3, 4, -4}, 0.25f, "quantized");

    std::string reason;
    TransposeConvolution2dDescriptor zeroStride = d;
    // The shapes are those of the accepted stride 1 layer, leaving the zero stride as the only
    // cause for refusal.
    zeroStride.m_StrideX = 0;
    Layer z{LayerType::TransposeConvolution2d, &zeroStride, {F32({1, 2, 2, 1}, {1, 2, 3, 4})}, {Out({1, 3, 3, 1})}, {ones}};
    EXPECT_FALSE(IsSupported("CpuRef", z, reason));
    // Stride 1 produces 3x3, so a 4x4 output has to be refused when no explicit output shape is
    // enabled.
    Layer wrong{LayerType::TransposeConvolution2d, &d, {F32({1, 2, 2, 1}, {1, 2, 3, 4})}, {Out({1, 4, 4, 1})}, {ones}};
    EXPECT_FALSE(IsSupported("CpuRef", wrong, reason));
}

TEST(Convolution3d, KernelDilationBiasAndLayouts)
{
    Convolution3dDescriptor d;
    d.m_DataLayout = DataLayout::NDHWC;
    d.m_BiasEnabled = true;
    // [1, 2, 2, 2, 1] = 1..8 against two output channels of all +1 and all -1.
    std::vector<float> weights;
    // The output channel is the last weight dimension, so +1 and -1 alternate. The input sums to
    // 36, which gives 36 + 0.5 and -36 + 0.
    for (int i = 0; i < 8; ++i)
    {
        weights.push_back(1);
        weights.push_back(-1);
    }
    Layer a{LayerType::Convolution3d, &d,
            {F32({1, 2, 2, 2, 1}, Iota(8)), F32({2, 2, 2, 1, 2}, weights), F32({2}, {0.5f, 0.0f})},
            {Out({1, 1, 1, 1, 2})}};
    Convolution3dDescriptor dilated;
    dilated.m_DataLayout = DataLayout::NCDHW;
    // Dilation 2 spreads the two kernel elements over depths 0 and 2, so the middle value is
    // skipped: 1 * 1 + 3 * 10 = 31. Without dilation the output would be two deep.
    dilated.m_DilationZ = 2;
    Layer b{LayerType::Convolution3d, &dilated, {F32({1, 1, 3, 1, 1}, {1, 2, 3}), F32({2, 1, 1, 1, 1}, {1, 10})},
            {Out({1, 1, 1, 1, 1})}};
    Convolution3dDescriptor strided;
    strided.m_DataLayout = DataLayout::NDHWC;
    strided.m_StrideX = 2;
    // The size is (4 + 1 - 2) / 2 + 1 = 2, rounded down, so the last input element is in no
    // window. The weights 1 and 100 show which element met which: 0 + 100 and 2 + 300.
    strided.m_PadLeft = 1;
    // Width 4 padded by one on the left, kernel 2, stride 2: windows (pad, 1) and (2, 3).
    Layer c{LayerType::Convolution3d, &strided, {F32({1, 1, 1, 4, 1}, {1, 2, 3, 4}), F32({1, 1, 2, 1, 1}, {1, 100})},
            {Out({1, 1, 1, 2, 1})}};
    for (const auto& backend : Backends())
    {
        EXPECT_EQ(RunLayer(backend, a)[0].As<float>(), (std::vector<float>{36.5f, -36.0f}));
        EXPECT_EQ(RunLayer(backend, b)[0].As<float>(), (std::vector<float>{31}));
        EXPECT_EQ(RunLayer(backend, c)[0].As<float>(), (std::vector<float>{100, 302}));
    }
    // The integer bias counts in steps of input scale times weight scale, 0.5 * 1, so 1 stands for
    // the 0.5 of the float case. The result 36.5 is 73 output steps, inside the 8-bit range.
    Layer q{LayerType::Convolution3d, &d,
            {Encoded({1, 2, 2, 2, 1}, DataType::QAsymmS8, Iota(8), 0.5f, 0),
             Encoded({2, 2, 2, 1, 2}, DataType::QSymmS8, weights, 1.0f, 0), I32({2}, {1, 0})},
            {Out({1, 1, 1, 1, 2}, DataType::QAsymmS8, 0.5f, 0)}};
    ExpectNear(RunLayer("CpuRef", q)[0].AsFloat(), {36.5f, -36.0f}, 0.5f, "quantized");
    std::string reason;
    // Layer a again, except that the output claims a depth of 2 where the kernel fits only once.
    Layer wrong{LayerType::Convolution3d, &d,
                {F32({1, 2, 2, 2, 1}, Iota(8)), F32({2, 2, 2, 1, 2}, weights), F32({2}, {0.5f, 0.0f})},
                {Out({1, 2, 1, 1, 2})}};
    EXPECT_FALSE(IsSupported("CpuRef", wrong, reason));
}

TEST(Pooling3d, MaxAverageL2AndPadding)
{
    Pooling3dDescriptor d;
    d.m_PoolWidth = d.m_PoolHeight = d.m_PoolDepth = 2;
    d.m_StrideX = d.m_StrideY = d.m_StrideZ = 1;
    struct Row
    {
        PoolingAlgorithm m_Type;
        float m_Expected;
    };
    // Over 1 to 8 the average is 36 / 8 = 4.5. L2 is the root of the mean of the squares, sqrt(204
    // / 8), about 5.05.
    for (const Row& row : {Row{PoolingAlgorithm::Max, 8.0f}, Row{PoolingAlgorithm::Average, 4.5f},
                           Row{PoolingAlgorithm::L2, std::sqrt(204.0f / 8)}})
    {
        for (DataLayout layout : {DataLayout::NDHWC, DataLayout::NCDHW})
        {
            Pooling3dDescriptor desc = d;
            desc.m_PoolType = row.m_Type;
            desc.m_DataLayout = layout;
            // With one batch and one channel both layouts keep the elements in the same order, so
            // the same data serves both and only the shape differs.
            const TensorShape shape = layout == DataLayout::NDHWC ? TensorShape({1, 2, 2, 2, 1}) : TensorShape({1, 1, 2, 2, 2});
            Layer layer{LayerType::Pooling3d, &desc, {F32(shape, Iota(8))}, {Out({1, 1, 1, 1, 1})}};
            for (const auto& backend : Backends())
            {
                ExpectNear(RunLayer(backend, layer)[0].As<float>(), {row.m_Expected}, 1e-5f, backend);
            }
        }
    }
    // Pads of one on every side, pool 2 stride 2: each window holds one input element and seven pads.
    Pooling3dDescriptor padded = d;
    padded.m_PoolType = PoolingAlgorithm::Average;
    padded.m_DataLayout = DataLayout::NDHWC;
    padded.m_StrideX = padded.m_StrideY = padded.m_StrideZ = 2;
    padded.m_PadLeft = padded.m_PadRight = padded.m_PadTop = padded.m_PadBottom = padded.m_PadFront =
        padded.m_PadBack = 1;
    // Exclude leaves the pads out of the divisor, so each average is over a single element and
    // returns the input. The output is (2 + 2 - 2) / 2 + 1 = 2 per axis.
    padded.m_PaddingMethod = PaddingMethod::Exclude;
    Layer exclude{LayerType::Pooling3d, &padded, {F32({1, 2, 2, 2, 1}, Iota(8))}, {Out({1, 2, 2, 2, 1})}};
    Pooling3dDescriptor ignore = padded;
    // IgnoreValue counts the pads in the divisor, so each window yields its element divided by 8.
    ignore.m_PaddingMethod = PaddingMethod::IgnoreValue;
    Layer ignoreLayer{LayerType::Pooling3d, &ignore, {F32({1, 2, 2, 2, 1}, Iota(8))}, {Out({1, 2, 2, 2, 1})}};
    std::vector<float> eighths;
    for (float v : Iota(8)) { eighths.push_back(v / 8); }
    // Dividing by 1 is exact, so equality is fair here, while the eighths below are compared with
    // a tolerance.
    EXPECT_EQ(RunLayer("CpuRef", exclude)[0].As<float>(), Iota(8));
    ExpectNear(RunLayer("CpuRef", ignoreLayer)[0].As<float>(), eighths, 1e-6f, "IgnoreValue");
    // Ceiling rounding adds a partial window at the end.
    Pooling3dDescriptor ceil = d;
    ceil.m_PoolType = PoolingAlgorithm::Max;
    ceil.m_DataLayout = DataLayout::NDHWC;
    ceil.m_PoolDepth = ceil.m_PoolHeight = 1;
    ceil.m_StrideX = 2;
    // Width 3 with pool 2 and stride 2 gives 0.5 further steps; rounding up makes two windows, (5,
    // 1) and a last one holding only 7, where rounding down would drop the 7.
    ceil.m_OutputShapeRounding = OutputShapeRounding::Ceiling;
    Layer c{LayerType::Pooling3d, &ceil, {F32({1, 1, 1, 3, 1}, {5, 1, 7})}, {Out({1, 1, 1, 2, 1})}};
    EXPECT_EQ(RunLayer("CpuRef", c)[0].As<float>(), (std::vector<float>{5, 7}));
    // Both the inputs and the eighths are whole multiples of 0.125, so the quantized data can hold
    // the expected results exactly.
    Layer q{LayerType::Pooling3d, &ignore, {Encoded({1, 2, 2, 2, 1}, DataType::QSymmS16, Iota(8), 0.125f, 0)},
            {Out({1, 2, 2, 2, 1}, DataType::QSymmS16, 0.125f, 0)}};
    ExpectNear(RunLayer("CpuRef", q)[0].AsFloat(), eighths, 0.125f, "QSymmS16");
    std::string reason;
    Pooling3dDescriptor zero = d;
    // Only the depth stride is zero, so the check has to look at the third axis as well as at
    // width and height.
    zero.m_StrideZ = 0;
    Layer z{LayerType::Pooling3d, &zero, {F32({1, 2, 2, 2, 1}, Iota(8))}, {Out({1, 1, 1, 1, 1})}};
    EXPECT_FALSE(IsSupported("CpuRef", z, reason));
}

} // namespace
