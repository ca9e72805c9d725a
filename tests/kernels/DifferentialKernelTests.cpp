//
// Seeded random cases around vector widths (1, 3, 4, 8, 13, 16 channels): every backend against a naive
// computation written here, CpuAcc against CpuRef, and quantized results within one step of the exact value.
//
#include "KernelTestUtils.hpp"

#include <norvi/utils/QuantizeHelper.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

using namespace kerneltest;

namespace
{

// RandomConv picks from this array with pick(0, 5), so a change of its length has to be followed
// there.
const unsigned int g_Channels[] = {1, 3, 4, 8, 13, 16};

// ConvolutionLargeEnoughForTheThreadPool fills this struct by position. Swapping two fields of the
// same type would still compile and quietly change that case.
struct ConvConfig
{
    // The multiplier matters for depthwise cases, where the output channels are the input channels
    // times it. Plain convolutions carry 1.
    unsigned int m_Batch, m_Height, m_Width, m_InChannels, m_OutChannels, m_Multiplier;
    unsigned int m_KernelH, m_KernelW, m_StrideX, m_StrideY, m_DilationX, m_DilationY;
    unsigned int m_PadL, m_PadR, m_PadT, m_PadB;
    bool m_Bias;

    // A dilated kernel spans (kernel - 1) * dilation + 1 rows. Height 5 with pads 1 and 1, kernel
    // 3, dilation 2 and stride 2 gives (7 - 5) / 2 + 1 = 2. The arithmetic is unsigned, so Fits()
    // must hold first or the subtraction wraps to a huge size.
    unsigned int OutH() const
    {
        return (m_Height + m_PadT + m_PadB - ((m_KernelH - 1) * m_DilationY + 1)) / m_StrideY + 1;
    }
    unsigned int OutW() const
    {
        return (m_Width + m_PadL + m_PadR - ((m_KernelW - 1) * m_DilationX + 1)) / m_StrideX + 1;
    }
    // Compares sums rather than subtracting, so nothing can wrap below zero. Height 1 without
    // padding under kernel 3 with dilation 2 is 1 >= 5, which does not fit.
    bool Fits() const
    {
        return m_Height + m_PadT + m_PadB >= (m_KernelH - 1) * m_DilationY + 1 &&
               m_Width + m_PadL + m_PadR >= (m_KernelW - 1) * m_DilationX + 1;
    }
    std::string Text() const
    {
        std::ostringstream s;
        s << "batch " << m_Batch << " in " << m_Height << "x" << m_Width << "x" << m_InChannels << " out channels "
          << m_OutChannels << " multiplier " << m_Multiplier << " kernel " << m_KernelH << "x" << m_KernelW
          << " stride " << m_StrideY << "," << m_StrideX << " dilation " << m_DilationY << "," << m_DilationX
          << " pads l" << m_PadL << " r" << m_PadR << " t" << m_PadT << " b" << m_PadB << " bias " << m_Bias;
        return s.str();
    }
};

// Draws whole configurations until the dilated kernel fits into the padded image, so OutH() and
// OutW() are at least 1. The draws come from the caller's generator in a fixed order: adding or
// moving a pick changes this case and those drawn after it.
ConvConfig RandomConv(std::mt19937& rng, unsigned int channels, bool depthwise)
{
    auto pick = [&rng](unsigned int low, unsigned int high) {
        return std::uniform_int_distribution<unsigned int>(low, high)(rng);
    };
    ConvConfig c{};
    do
    {
        c.m_Batch = pick(1, 2);
        c.m_Height = pick(1, 9);
        c.m_Width = pick(1, 9);
        c.m_InChannels = channels;
        c.m_Multiplier = depthwise ? pick(1, 2) : 1;
        // Depthwise output channels follow from the input channels; a plain convolution picks its
        // own count, so input and output widths are mixed.
        c.m_OutChannels = depthwise ? channels * c.m_Multiplier : g_Channels[pick(0, 5)];
        c.m_KernelH = pick(1, 3);
        c.m_KernelW = pick(1, 3);
        c.m_StrideX = pick(1, 2);
        c.m_StrideY = pick(1, 2);
        c.m_DilationX = pick(1, 2);
        c.m_DilationY = pick(1, 2);
        c.m_PadL = pick(0, 2);
        c.m_PadR = pick(0, 2);
        c.m_PadT = pick(0, 2);
        c.m_PadB = pick(0, 2);
        c.m_Bias = pick(0, 1) == 1;
    } while (!c.Fits());
    return c;
}

/// NHWC data, weights [O, H, W, I] (convolution) or [H, W, I * M] (depthwise).
std::vector<float> NaiveConvolution(const ConvConfig& c, bool depthwise, const std::vector<float>& x,
                                    const std::vector<float>& w, const std::vector<float>& bias)
{
    // The sizes come from the configuration, so c has to satisfy Fits(). Sums are kept in double
    // and rounded to float once at the end, which leaves nearly the whole test tolerance to the
    // backends.
    const unsigned int oh = c.OutH();
    const unsigned int ow = c.OutW();
    std::vector<float> out(static_cast<size_t>(c.m_Batch) * oh * ow * c.m_OutChannels);
    for (unsigned int n = 0; n < c.m_Batch; ++n)
        for (unsigned int y = 0; y < oh; ++y)
            for (unsigned int xo = 0; xo < ow; ++xo)
                for (unsigned int o = 0; o < c.m_OutChannels; ++o)
                {
                    // Without the bias flag the vector is not read, so callers may pass one in
                    // either case.
                    double sum = c.m_Bias ? bias[o] : 0.0;
                    for (unsigned int ky = 0; ky < c.m_KernelH; ++ky)
                        for (unsigned int kx = 0; kx < c.m_KernelW; ++kx)
                        {
                            // Both terms are made int before the subtraction because positions in
                            // the top or left padding are negative: output row 0, kernel row 0 and
                            // a top pad of 1 give -1. In unsigned arithmetic that would become a
                            // huge row.
                            const int iy = int(y * c.m_StrideY + ky * c.m_DilationY) - int(c.m_PadT);
                            const int ix = int(xo * c.m_StrideX + kx * c.m_DilationX) - int(c.m_PadL);
                            // Padding counts as zero and adds nothing to the sum, so the position
                            // is skipped. The check also keeps the index below within the image.
                            if (iy < 0 || ix < 0 || iy >= int(c.m_Height) || ix >= int(c.m_Width))
                            {
                                continue;
                            }
                            auto in = [&](unsigned int ch) {
                                return x[((size_t(n) * c.m_Height + iy) * c.m_Width + ix) * c.m_InChannels + ch];
                            };
                            if (depthwise)
                            {
                                // Output channels are grouped by input channel: with multiplier 2,
                                // outputs 4 and 5 both read input channel 2. The weights have one
                                // value per output channel at each kernel position, so o indexes
                                // them directly.
                                sum += in(o / c.m_Multiplier) *
                                       w[(size_t(ky) * c.m_KernelW + kx) * c.m_OutChannels + o];
                            }
                            else
                            {
                                for (unsigned int i = 0; i < c.m_InChannels; ++i)
                                {
                                    // The weight index follows [O, H, W, I]: one complete kernel
                                    // per output channel, with the input channel running fastest.
                                    sum += in(i) * w[((size_t(o) * c.m_KernelH + ky) * c.m_KernelW + kx) *
                                                         c.m_InChannels + i];
                                }
                            }
                        }
                    out[((size_t(n) * oh + y) * ow + xo) * c.m_OutChannels + o] = float(sum);
                }
    return out;
}

/// [N, H, W, C] to [N, C, H, W] and back.
std::vector<float> ToNchw(const std::vector<float>& x, unsigned int n, unsigned int h, unsigned int w, unsigned int c)
{
    // The sizes are those of the channels-last side. With h = 2, w = 2 and c = 3, the element at
    // row 1, column 0, channel 2 moves from index (1 * 2 + 0) * 3 + 2 = 8 to (2 * 2 + 1) * 2 + 0 =
    // 10.
    std::vector<float> out(x.size());
    for (unsigned int b = 0; b < n; ++b)
        for (unsigned int y = 0; y < h; ++y)
            for (unsigned int xx = 0; xx < w; ++xx)
                for (unsigned int ch = 0; ch < c; ++ch)
                    out[((size_t(b) * c + ch) * h + y) * w + xx] = x[((size_t(b) * h + y) * w + xx) * c + ch];
    return out;
}

// A template because both convolution descriptors have these fields under the same names. It sets
// the bias flag from the configuration, so the caller has to supply a bias constant exactly when
// c.m_Bias is set.
template <typename Descriptor>
void FillConvDescriptor(Descriptor& d, const ConvConfig& c, DataLayout layout)
{
    d.m_PadLeft = c.m_PadL;
    d.m_PadRight = c.m_PadR;
    d.m_PadTop = c.m_PadT;
    d.m_PadBottom = c.m_PadB;
    d.m_StrideX = c.m_StrideX;
    d.m_StrideY = c.m_StrideY;
    d.m_DilationX = c.m_DilationX;
    d.m_DilationY = c.m_DilationY;
    d.m_BiasEnabled = c.m_Bias;
    d.m_DataLayout = layout;
}

// The order matters to ExpectBackendsNear: entry 0 is the reference and entry 1 the one compared
// with it.
const char* const g_Backends[] = {"CpuRef", "CpuAcc"};

/// Each backend against the naive result, and CpuAcc against CpuRef, within 1e-4.
void ExpectBackendsNear(const KernelCase& kc, const std::vector<float>& input, const std::vector<float>& expected)
{
    std::vector<float> results[2];
    for (int be = 0; be < 2; ++be)
    {
        results[be] = RunFloat(g_Backends[be], kc.m_Info, {input});
        ExpectNear(results[be], expected, 1e-4f, g_Backends[be]);
    }
    // Two results can each lie within 1e-4 of the expected value yet on opposite sides of it, up
    // to 2e-4 apart. This check holds them to 1e-4 from each other as well.
    ExpectNear(results[1], results[0], 1e-4f, "CpuAcc against CpuRef");
}

} // namespace

TEST(DifferentialKernels, Convolution2dFloat)
{
    // One fixed seed serves the whole test, so a case depends on the draws before it. The trace
    // text below names the configuration, which is what identifies a failing case. The standard
    // leaves the algorithm of uniform_int_distribution open, so another standard library may draw
    // other cases.
    std::mt19937 rng(1234);
    for (unsigned int channels : g_Channels)
    {
        for (int round = 0; round < 4; ++round)
        {
            const ConvConfig c = RandomConv(rng, channels, false);
            // Rounds 0 and 2 run as NHWC, 1 and 3 as NCHW, so each channel count meets both
            // layouts twice.
            const DataLayout layout = round % 2 ? DataLayout::NCHW : DataLayout::NHWC;
            SCOPED_TRACE(c.Text() + (layout == DataLayout::NCHW ? " NCHW" : " NHWC"));
            const std::vector<float> x = RandomFloats(rng, size_t(c.m_Batch) * c.m_Height * c.m_Width * channels);
            const std::vector<float> w =
                RandomFloats(rng, size_t(c.m_OutChannels) * c.m_KernelH * c.m_KernelW * channels);
            // Drawn even when the case has no bias, so the sequence of draws in this test does not
            // hinge on the bias flag.
            const std::vector<float> b = RandomFloats(rng, c.m_OutChannels);
            // Computed in NHWC whatever layout is under test. For NCHW the data, the weights and
            // this result are permuted afterwards, so a single naive computation serves both.
            std::vector<float> expected = NaiveConvolution(c, false, x, w, b);

            Convolution2dDescriptor desc;
            FillConvDescriptor(desc, c, layout);
            KernelCase kc;
            std::vector<float> input = x;
            if (layout == DataLayout::NHWC)
            {
                kc.m_Info = MakeInfo(LayerType::Convolution2d, desc, {F32({c.m_Batch, c.m_Height, c.m_Width, channels})},
                                     {F32({c.m_Batch, c.OutH(), c.OutW(), c.m_OutChannels})});
                kc.AddConstant(F32({c.m_OutChannels, c.m_KernelH, c.m_KernelW, channels}), w);
            }
            else
            {
                kc.m_Info = MakeInfo(LayerType::Convolution2d, desc, {F32({c.m_Batch, channels, c.m_Height, c.m_Width})},
                                     {F32({c.m_Batch, c.m_OutChannels, c.OutH(), c.OutW()})});
                // [O, H, W, I] -> [O, I, H, W]: the same permutation as NHWC -> NCHW with O as the batch.
                kc.AddConstant(F32({c.m_OutChannels, channels, c.m_KernelH, c.m_KernelW}),
                               ToNchw(w, c.m_OutChannels, c.m_KernelH, c.m_KernelW, channels));
                input = ToNchw(x, c.m_Batch, c.m_Height, c.m_Width, channels);
                expected = ToNchw(expected, c.m_Batch, c.OutH(), c.OutW(), c.m_OutChannels);
            }
            // The bias follows the weights in both layouts; the constants are told apart by their
            // position.
            if (c.m_Bias)
            {
                kc.AddConstant(F32({c.m_OutChannels}), b);
            }
            ExpectBackendsNear(kc, input, expected);
        }
    }
}

TEST(DifferentialKernels, DepthwiseConvolution2dFloat)
{
    std::mt19937 rng(99);
    for (unsigned int channels : g_Channels)
    {
        for (int round = 0; round < 4; ++round)
        {
            // The last argument ties the output channels to the input: 13 channels with multiplier
            // 2 give 26.
            const ConvConfig c = RandomConv(rng, channels, true);
            const DataLayout layout = round % 2 ? DataLayout::NCHW : DataLayout::NHWC;
            SCOPED_TRACE(c.Text() + (layout == DataLayout::NCHW ? " NCHW" : " NHWC"));
            const std::vector<float> x = RandomFloats(rng, size_t(c.m_Batch) * c.m_Height * c.m_Width * channels);
            const std::vector<float> w = RandomFloats(rng, size_t(c.m_KernelH) * c.m_KernelW * c.m_OutChannels);
            const std::vector<float> b = RandomFloats(rng, c.m_OutChannels);
            std::vector<float> expected = NaiveConvolution(c, true, x, w, b);

            DepthwiseConvolution2dDescriptor desc;
            FillConvDescriptor(desc, c, layout);
            KernelCase kc;
            std::vector<float> input = x;
            if (layout == DataLayout::NHWC)
            {
                kc.m_Info = MakeInfo(LayerType::DepthwiseConvolution2d, desc,
                                     {F32({c.m_Batch, c.m_Height, c.m_Width, channels})},
                                     {F32({c.m_Batch, c.OutH(), c.OutW(), c.m_OutChannels})});
            }
            else
            {
                kc.m_Info = MakeInfo(LayerType::DepthwiseConvolution2d, desc,
                                     {F32({c.m_Batch, channels, c.m_Height, c.m_Width})},
                                     {F32({c.m_Batch, c.m_OutChannels, c.OutH(), c.OutW()})});
                // The input is permuted with the input channels, the result with the output
                // channels. With a multiplier of 2 these differ, and mixing them up would scramble
                // the data.
                input = ToNchw(x, c.m_Batch, c.m_Height, c.m_Width, channels);
                expected = ToNchw(expected, c.m_Batch, c.OutH(), c.OutW(), c.m_OutChannels);
            }
            // Added outside the layout branches: depthwise weights stay [1, H, W, I * M] for NCHW
            // data too, unlike those of the plain convolution, which are permuted.
            kc.AddConstant(F32({1, c.m_KernelH, c.m_KernelW, c.m_OutChannels}), w);
            if (c.m_Bias)
            {
                kc.AddConstant(F32({c.m_OutChannels}), b);
            }
            ExpectBackendsNear(kc, input, expected);
        }
    }
}

TEST(DifferentialKernels, FullyConnectedFloat)
{
    std::mt19937 rng(7);
    for (unsigned int inputs : g_Channels)
    {
        for (unsigned int outputs : {1u, 4u, 13u})
        {
            const unsigned int batch = std::uniform_int_distribution<unsigned int>(1, 3)(rng);
            // Output counts 1 and 13 are odd and 4 is even, so each input count is run with both
            // weight orientations: 3 inputs are transposed for 1 and 13 outputs and not for 4.
            const bool transpose = (inputs + outputs) % 2 == 0;
            SCOPED_TRACE("batch " + std::to_string(batch) + " inputs " + std::to_string(inputs) + " outputs " +
                         std::to_string(outputs) + " transposed " + std::to_string(transpose));
            const std::vector<float> x = RandomFloats(rng, batch * inputs);
            const std::vector<float> w = RandomFloats(rng, inputs * outputs);
            const std::vector<float> b = RandomFloats(rng, outputs);
            std::vector<float> expected(batch * outputs);
            for (unsigned int n = 0; n < batch; ++n)
                for (unsigned int o = 0; o < outputs; ++o)
                {
                    double sum = b[o];
                    for (unsigned int i = 0; i < inputs; ++i)
                    {
                        // Transposed weights are [outputs, inputs], one row per output. Otherwise
                        // they are [inputs, outputs], and the weights of one output are a column,
                        // read with a stride of outputs.
                        sum += x[n * inputs + i] * (transpose ? w[o * inputs + i] : w[i * outputs + o]);
                    }
                    expected[n * outputs + o] = float(sum);
                }
            FullyConnectedDescriptor desc;
            desc.m_BiasEnabled = true;
            desc.m_TransposeWeightMatrix = transpose;
            // Weights and bias are given as the second and third input here, not as constants as
            // in the convolution tests, so they have to be passed again with each run.
            WorkloadInfo info = MakeInfo(LayerType::FullyConnected, desc,
                                         {F32({batch, inputs}), transpose ? F32({outputs, inputs}) : F32({inputs, outputs}),
                                          F32({outputs})},
                                         {F32({batch, outputs})});
            for (const char* backend : g_Backends)
            {
                ExpectNear(RunFloat(backend, info, {x, w, b}), expected, 1e-4f, backend);
            }
        }
    }
}

TEST(DifferentialKernels, FullyConnectedWeightsChangingBetweenRuns)
{
    // Weights on an input slot may be computed: a second run with other weights must use them.
    FullyConnectedDescriptor desc;
    desc.m_TransposeWeightMatrix = true;
    WorkloadInfo info = MakeInfo(LayerType::FullyConnected, desc, {F32({1, 2}), F32({1, 2})}, {F32({1, 1})});
    for (const char* backend : g_Backends)
    {
        // The workload is created directly from the chosen kernel so that one object can be
        // executed twice. A run on a newly created workload could not show weights kept from an
        // earlier one.
        const KernelEntry* entry = ChosenKernel(backend, info);
        ASSERT_NE(entry, nullptr) << backend;
        IWorkloadPtr workload = entry->m_Create(info);
        std::vector<float> x = {1, 2};
        std::vector<float> w = {3, 4};
        float out = 0;
        // 1 * 3 + 2 * 4 = 11.
        workload->Execute({x.data(), w.data()}, {&out});
        EXPECT_FLOAT_EQ(out, 11.0f) << backend;
        // The new values have the same count and are written over the old ones in the vector, so a
        // kernel that packed its weights earlier would still answer 11. The right result is 1 * -1
        // + 2 * 1 = 1.
        w = {-1, 1};
        workload->Execute({x.data(), w.data()}, {&out});
        EXPECT_FLOAT_EQ(out, 1.0f) << backend;
    }
}

TEST(DifferentialKernels, Pooling2dFloat)
{
    std::mt19937 rng(42);
    auto pick = [&rng](unsigned int low, unsigned int high) {
        return std::uniform_int_distribution<unsigned int>(low, high)(rng);
    };
    for (unsigned int channels : g_Channels)
    {
        for (PoolingAlgorithm algorithm : {PoolingAlgorithm::Max, PoolingAlgorithm::Average, PoolingAlgorithm::L2})
        {
            Pooling2dDescriptor desc;
            desc.m_PoolType = algorithm;
            desc.m_PoolHeight = pick(1, 3);
            desc.m_PoolWidth = pick(1, 3);
            desc.m_StrideX = pick(1, 2);
            desc.m_StrideY = pick(1, 2);
            // Pads stay below the pool size, and the image drawn below is at least as large as the
            // pool. Together this means a window always covers at least one image element, so the
            // divisor under Exclude is never 0 and a maximum is never taken over nothing.
            desc.m_PadLeft = pick(0, desc.m_PoolWidth - 1);
            desc.m_PadRight = pick(0, desc.m_PoolWidth - 1);
            desc.m_PadTop = pick(0, desc.m_PoolHeight - 1);
            desc.m_PadBottom = pick(0, desc.m_PoolHeight - 1);
            desc.m_PaddingMethod = pick(0, 1) ? PaddingMethod::Exclude : PaddingMethod::IgnoreValue;
            desc.m_DataLayout = DataLayout::NHWC;
            // Starting at the pool size also keeps the unsigned subtraction in the output size
            // from wrapping.
            const unsigned int h = pick(desc.m_PoolHeight, 8);
            const unsigned int w = pick(desc.m_PoolWidth, 8);
            const unsigned int oh = (h + desc.m_PadTop + desc.m_PadBottom - desc.m_PoolHeight) / desc.m_StrideY + 1;
            const unsigned int ow = (w + desc.m_PadLeft + desc.m_PadRight - desc.m_PoolWidth) / desc.m_StrideX + 1;
            SCOPED_TRACE("channels " + std::to_string(channels) + " algorithm " + std::to_string(int(algorithm)) +
                         " pool " + std::to_string(desc.m_PoolHeight) + "x" + std::to_string(desc.m_PoolWidth) +
                         " stride " + std::to_string(desc.m_StrideY) + "," + std::to_string(desc.m_StrideX) +
                         " input " + std::to_string(h) + "x" + std::to_string(w) + " exclude " +
                         std::to_string(desc.m_PaddingMethod == PaddingMethod::Exclude));
            const std::vector<float> x = RandomFloats(rng, size_t(h) * w * channels);
            std::vector<float> expected(size_t(oh) * ow * channels);
            for (unsigned int y = 0; y < oh; ++y)
                for (unsigned int xo = 0; xo < ow; ++xo)
                    for (unsigned int c = 0; c < channels; ++c)
                    {
                        // The start value for Max lies far below the inputs and is replaced by the
                        // first element inside the image.
                        double acc = algorithm == PoolingAlgorithm::Max ? -1e30 : 0.0;
                        int valid = 0;
                        int windowed = 0;
                        for (unsigned int ky = 0; ky < desc.m_PoolHeight; ++ky)
                            for (unsigned int kx = 0; kx < desc.m_PoolWidth; ++kx)
                            {
                                const int iy = int(y * desc.m_StrideY + ky) - int(desc.m_PadTop);
                                const int ix = int(xo * desc.m_StrideX + kx) - int(desc.m_PadLeft);
                                // Counted before the bounds check, so it ends as the full window
                                // size, while valid counts the positions inside the image.
                                ++windowed;
                                if (iy < 0 || ix < 0 || iy >= int(h) || ix >= int(w))
                                {
                                    continue;
                                }
                                ++valid;
                                const float v = x[(size_t(iy) * w + ix) * channels + c];
                                if (algorithm == PoolingAlgorithm::Max)
                                    acc = std::max<double>(acc, v);
                                else
                                    acc += algorithm == PoolingAlgorithm::L2 ? v * v : v;
                            }
                        if (algorithm != PoolingAlgorithm::Max)
                        {
                            // A 2x2 window over a corner with one row and one column of padding
                            // has one valid element. If that is 8, the average is 8 under Exclude
                            // and 8 / 4 = 2 under IgnoreValue.
                            acc /= desc.m_PaddingMethod == PaddingMethod::Exclude ? valid : windowed;
                            // L2 pooling is the root of the mean square, so the root comes after
                            // the division and the choice of divisor affects it too.
                            if (algorithm == PoolingAlgorithm::L2)
                                acc = std::sqrt(acc);
                        }
                        expected[(size_t(y) * ow + xo) * channels + c] = float(acc);
                    }
            WorkloadInfo info = MakeInfo(LayerType::Pooling2d, desc, {F32({1, h, w, channels})},
                                         {F32({1, oh, ow, channels})});
            for (const char* backend : g_Backends)
            {
                ExpectNear(RunFloat(backend, info, {x}), expected, 1e-5f, backend);
            }
        }
    }
}

TEST(DifferentialKernels, Pooling2dWindowFarBeyondTheImage)
{
    // A model may ask for a 2^30 x 2^20 window padded around a 4x4 image: each output is the image's maximum.
    Pooling2dDescriptor desc;
    // The sizes are chosen to leave two outputs per axis: (4 + 2 * 536870912 - 1073741826) / 2 + 1
    // = 2 in height and (4 + 2 * 524293 - 1048588) / 2 + 1 = 2 in width. Visiting each window
    // position would take about 2^50 steps per output, so a kernel has to clip the window to the
    // image first.
    desc.m_PoolType = PoolingAlgorithm::Max;
    desc.m_PoolHeight = 1073741826;
    desc.m_PoolWidth = 1048588;
    desc.m_StrideX = 2;
    desc.m_StrideY = 2;
    desc.m_PadTop = desc.m_PadBottom = 536870912;
    desc.m_PadLeft = desc.m_PadRight = 524293;
    desc.m_DataLayout = DataLayout::NHWC;
    const WorkloadInfo info = MakeInfo(LayerType::Pooling2d, desc, {F32({1, 4, 4, 2})}, {F32({1, 2, 2, 2})});
    std::vector<float> x(32);
    for (size_t i = 0; i < x.size(); ++i)
    {
        // Even indices are channel 0 and take the even values 0 to 30. Odd indices are channel 1
        // and take 1 to 31 less 40, so that channel is negative throughout with a maximum of -9. A
        // maximum that wrongly started at 0 or took in zero padding would show there.
        x[i] = float((i * 7) % 32) - (i % 2 ? 40.0f : 0.0f);
    }
    for (const char* backend : g_Backends)
    {
        ExpectNear(RunFloat(backend, info, {x}), {30, -9, 30, -9, 30, -9, 30, -9}, 0.0f, backend);
    }
}

TEST(DifferentialKernels, ElementwiseFloatBroadcasting)
{
    std::mt19937 rng(5);
    const LayerType kinds[] = {LayerType::Addition, LayerType::Subtraction, LayerType::Multiplication,
                               LayerType::Division, LayerType::Maximum, LayerType::Minimum};
    for (unsigned int channels : g_Channels)
    {
        for (LayerType kind : kinds)
        {
            // a [2, 3, channels] against b [3, 1] or [channels] or the same shape.
            const int form = std::uniform_int_distribution<int>(0, 2)(rng);
            const TensorInfo a = F32({2, 3, channels});
            // Shapes are aligned at their last dimension: [3, 1] gives one value per middle index,
            // [channels] one per channel. As b is never larger than a, the output has the shape of
            // a.
            const TensorInfo b = form == 0 ? F32({3, 1}) : form == 1 ? F32({channels}) : F32({2, 3, channels});
            const std::vector<float> x = RandomFloats(rng, a.GetNumElements());
            // The second operand stays between 0.5 and 2, away from zero, so that the division
            // neither overflows nor magnifies rounding errors.
            const std::vector<float> y = RandomFloats(rng, b.GetNumElements(), 0.5f, 2.0f);
            std::vector<float> expected(a.GetNumElements());
            for (unsigned int i = 0; i < 2; ++i)
                for (unsigned int j = 0; j < 3; ++j)
                    for (unsigned int k = 0; k < channels; ++k)
                    {
                        const float p = x[(i * 3 + j) * channels + k];
                        // Picks the element of b that broadcasting pairs with (i, j, k): y[j] for
                        // [3, 1], y[k] for [channels], and the index of a itself for equal shapes.
                        const float q = form == 0 ? y[j] : form == 1 ? y[k] : y[(i * 3 + j) * channels + k];
                        float r = 0;
                        switch (kind)
                        {
                            case LayerType::Addition: r = p + q; break;
                            case LayerType::Subtraction: r = p - q; break;
                            case LayerType::Multiplication: r = p * q; break;
                            case LayerType::Division: r = p / q; break;
                            case LayerType::Maximum: r = std::max(p, q); break;
                            // Stands for Minimum, the one kind left over. A kind added to the list
                            // needs a case of its own, or it would be checked as a minimum.
                            default: r = std::min(p, q); break;
                        }
                        expected[(i * 3 + j) * channels + k] = r;
                    }
            static const NullDescriptor none;
            WorkloadInfo info = MakeInfo(kind, none, {a, b}, {a});
            for (const char* backend : g_Backends)
            {
                ExpectNear(RunFloat(backend, info, {x, y}), expected, 1e-6f,
                           std::string(backend) + " " + GetLayerTypeAsCString(kind) + " form " + std::to_string(form) +
                               " channels " + std::to_string(channels));
            }
        }
    }
}

namespace
{

/// Checks a quantized output against exact float values: within one quantization step.
void ExpectWithinOneStep(const TensorInfo& out, const Bytes& actual, const std::vector<float>& exact,
                         const std::string& what)
{
    const std::vector<float> decoded = Decode(out, actual);
    ASSERT_EQ(decoded.size(), exact.size()) << what;
    const float scale = out.GetQuantizationScale();
    // Starts with the range of the signed 8-bit types; the unsigned and the 16-bit type replace it
    // below. A data type of another width would need its own branch.
    int64_t lowest = -128;
    int64_t highest = 127;
    if (out.GetDataType() == DataType::QAsymmU8)
    {
        lowest = 0;
        highest = 255;
    }
    else if (out.GetDataType() == DataType::QSymmS16)
    {
        lowest = -32768;
        highest = 32767;
    }
    // The ends of what the output can represent. With scale 0.05 and offset 120 an unsigned byte
    // runs from -6 to 6.75.
    const float low = Dequantize<int64_t>(lowest, scale, out.GetQuantizationOffset());
    const float high = Dequantize<int64_t>(highest, scale, out.GetQuantizationOffset());
    for (size_t i = 0; i < exact.size(); ++i)
    {
        // An exact value outside the range has to saturate, so it is compared at the nearest end:
        // with that range an exact 9 is expected as 6.75.
        const float clamped = std::min(std::max(exact[i], low), high);
        // The small excess over one step absorbs float rounding in the decoded values, so a result
        // exactly one step away still passes.
        if (std::fabs(decoded[i] - clamped) > scale * 1.001f)
        {
            ADD_FAILURE() << what << ": element " << i << " is " << decoded[i] << ", exact " << exact[i];
            // Stops at the first bad element so that one wrong kernel does not print a failure for
            // each element. This leaves the helper alone; the calling test goes on.
            return;
        }
    }
}

} // namespace

TEST(DifferentialKernels, QuantizedConvolutionsWithinOneStep)
{
    std::mt19937 rng(2024);
    // Data type, weight type, and whether the weights have one scale per output channel instead of
    // one for the tensor.
    struct TypeCase
    {
        DataType m_Data;
        DataType m_Weights;
        bool m_PerAxis;
    };
    const TypeCase types[] = {
        {DataType::QAsymmU8, DataType::QAsymmU8, false},
        {DataType::QAsymmS8, DataType::QSymmS8, false},
        {DataType::QAsymmS8, DataType::QSymmS8, true},
        {DataType::QSymmS16, DataType::QSymmS8, true},
    };
    for (const TypeCase& t : types)
    {
        for (unsigned int channels : g_Channels)
        {
            for (bool depthwise : {false, true})
            {
                const ConvConfig c = RandomConv(rng, channels, depthwise);
                SCOPED_TRACE(std::string(GetDataTypeName(t.m_Data)) + " weights " + GetDataTypeName(t.m_Weights) +
                             (t.m_PerAxis ? " per-axis " : " ") + (depthwise ? "depthwise " : "") + c.Text());
                const int32_t inOffset = t.m_Data == DataType::QAsymmU8 ? 128 : t.m_Data == DataType::QAsymmS8 ? 3 : 0;
                const TensorInfo in({c.m_Batch, c.m_Height, c.m_Width, channels}, t.m_Data, 0.02f, inOffset);
                // The 16-bit output gets a far finer scale, which makes one step a stricter
                // demand: 0.001 against 0.05 for the 8-bit types.
                const TensorInfo out({c.m_Batch, c.OutH(), c.OutW(), c.m_OutChannels}, t.m_Data,
                                     t.m_Data == DataType::QSymmS16 ? 0.001f : 0.05f, inOffset == 128 ? 120 : 0);
                const TensorShape wShape = depthwise
                                               ? TensorShape({1, c.m_KernelH, c.m_KernelW, c.m_OutChannels})
                                               : TensorShape({c.m_OutChannels, c.m_KernelH, c.m_KernelW, channels});
                // Drawn for per-tensor cases as well, although these use 0.01.
                std::vector<float> scales(c.m_OutChannels);
                for (float& s : scales)
                {
                    s = std::uniform_real_distribution<float>(0.005f, 0.02f)(rng);
                }
                // The quantization axis is the one that holds the output channels: 3 in the
                // depthwise shape [1, H, W, O] and 0 in [O, H, W, I].
                TensorInfo wInfo = t.m_PerAxis ? TensorInfo(wShape, t.m_Weights, scales, depthwise ? 3 : 0)
                                               : TensorInfo(wShape, t.m_Weights, 0.01f,
                                                            t.m_Weights == DataType::QAsymmU8 ? 130 : 0);
                // Values that quantize exactly, so the naive computation sees what the kernel sees.
                const std::vector<float> x = Decode(in, Encode(in, RandomFloats(rng, in.GetNumElements())));
                // The scales can be as small as 0.005, where a signed byte reaches just 0.635
                // while the draw goes up to 1.2. After the round trip w is what the stored bytes
                // mean, so the naive result matches the kernel's weights even there.
                const std::vector<float> w = Decode(wInfo, Encode(wInfo, RandomFloats(rng, wShape.GetNumElements(), -1.2f, 1.2f)));
                std::vector<float> biasScales(c.m_OutChannels);
                for (unsigned int o = 0; o < c.m_OutChannels; ++o)
                {
                    // A product of stored input and weight has the scale input x weight. A bias in
                    // that same scale, such as 0.02 * 0.01 = 0.0002, can be added to the integer
                    // sum directly. With per-axis weights this has to be done for each output
                    // channel.
                    biasScales[o] = in.GetQuantizationScale() * (t.m_PerAxis ? scales[o] : 0.01f);
                }
                TensorInfo bInfo = t.m_PerAxis ? TensorInfo({c.m_OutChannels}, DataType::Signed32, biasScales, 0)
                                               : TensorInfo({c.m_OutChannels}, DataType::Signed32, biasScales[0], 0);
                const std::vector<float> b = Decode(bInfo, Encode(bInfo, RandomFloats(rng, c.m_OutChannels, -0.5f, 0.5f)));
                const std::vector<float> exact = NaiveConvolution(c, depthwise, x, w, b);

                Convolution2dDescriptor conv;
                DepthwiseConvolution2dDescriptor dw;
                FillConvDescriptor(conv, c, DataLayout::NHWC);
                FillConvDescriptor(dw, c, DataLayout::NHWC);
                KernelCase kc;
                // The two descriptors are of different types, so the conditional needs a cast to
                // their common base. Both are declared outside the expression and live until the
                // kernels have run.
                kc.m_Info = MakeInfo(depthwise ? LayerType::DepthwiseConvolution2d : LayerType::Convolution2d,
                                     depthwise ? static_cast<const BaseDescriptor&>(dw) : conv, {in}, {out});
                kc.AddConstant(wInfo, w);
                if (c.m_Bias)
                {
                    kc.AddConstant(bInfo, b);
                }
                const Bytes input = Encode(in, x);
                Bytes results[2];
                for (int be = 0; be < 2; ++be)
                {
                    std::vector<Bytes> o = RunKernel(g_Backends[be], kc.m_Info, {input});
                    ASSERT_EQ(o.size(), 1u);
                    results[be] = o[0];
                    // Each backend is held to the exact result and not to the other one, so they
                    // may round differently as long as both stay within a step.
                    ExpectWithinOneStep(out, results[be], exact, g_Backends[be]);
                }
            }
        }
    }
}

TEST(DifferentialKernels, QuantizedFullyConnectedWithinOneStep)
{
    std::mt19937 rng(77);
    for (DataType type : {DataType::QAsymmU8, DataType::QAsymmS8})
    {
        for (unsigned int inputs : g_Channels)
        {
            const unsigned int outputs = 5;
            const unsigned int batch = 2;
            SCOPED_TRACE(std::string(GetDataTypeName(type)) + " inputs " + std::to_string(inputs));
            // Unsigned cases use unsigned weights with zero point 127; signed ones use symmetric
            // weights with zero point 0.
            const bool u8 = type == DataType::QAsymmU8;
            const TensorInfo in({batch, inputs}, type, 0.03f, u8 ? 100 : -5);
            const TensorInfo wInfo({outputs, inputs}, u8 ? DataType::QAsymmU8 : DataType::QSymmS8, 0.02f, u8 ? 127 : 0);
            // The bias scale is the product of the input and weight scales, 0.0006. If either
            // scale above is changed, this one has to follow.
            const TensorInfo bInfo({outputs}, DataType::Signed32, 0.03f * 0.02f, 0);
            // Both types can represent -5.12 to 5.08. A sum over many inputs may go beyond that,
            // and ExpectWithinOneStep then expects the saturated end.
            const TensorInfo out({batch, outputs}, type, 0.04f, u8 ? 128 : 0);
            const std::vector<float> x = Decode(in, Encode(in, RandomFloats(rng, in.GetNumElements(), -2, 2)));
            const std::vector<float> w = Decode(wInfo, Encode(wInfo, RandomFloats(rng, wInfo.GetNumElements())));
            const std::vector<float> b = Decode(bInfo, Encode(bInfo, RandomFloats(rng, outputs)));
            std::vector<float> exact(batch * outputs);
            for (unsigned int n = 0; n < batch; ++n)
                for (unsigned int o = 0; o < outputs; ++o)
                {
                    // The quantized round trip above means this sums the values the stored
                    // integers stand for, so the one step allowed is for the output's rounding and
                    // not for the inputs'.
                    double sum = b[o];
                    for (unsigned int i = 0; i < inputs; ++i)
                        sum += x[n * inputs + i] * w[o * inputs + i];
                    exact[n * outputs + o] = float(sum);
                }
            FullyConnectedDescriptor desc;
            desc.m_BiasEnabled = true;
            desc.m_TransposeWeightMatrix = true;
            WorkloadInfo info = MakeInfo(LayerType::FullyConnected, desc, {in, wInfo, bInfo}, {out});
            for (const char* backend : g_Backends)
            {
                // Weights and bias occupy input slots, so all three tensors are encoded, each with
                // its own info.
                std::vector<Bytes> o = RunKernel(backend, info, {Encode(in, x), Encode(wInfo, w), Encode(bInfo, b)});
                ASSERT_EQ(o.size(), 1u);
                ExpectWithinOneStep(out, o[0], exact, backend);
            }
        }
    }
}

TEST(DifferentialKernels, QuantizedScalesBeyondXnnpackRunOnTheReference)
{
    // Input x weight / output scales outside [2^-32, 256): XNNPACK would abort in an assertion. Every output is
    // the zero point (tiny scales) or saturates (a huge one).
    struct Case
    {
        const char* m_What;
        LayerType m_Type;
        float m_WeightScale;
        uint8_t m_Expected;
    };
    // The input scale is 1e-20 and the output scale 1, so weight scales 1e-20 and 1e30 give the
    // ratios 1e-40 and 1e10. In the first, 200 * 100 * 1e-40 vanishes and leaves the zero point
    // 10; in the last, 200 * 100 * 1e10 = 2e14 saturates at 255. As a float, 1e-40 is subnormal,
    // below the smallest normal value of about 1.2e-38.
    const Case cases[] = {
        {"convolution, scale 1e-40", LayerType::Convolution2d, 1e-20f, 10},
        {"fully connected, scale 1e-40", LayerType::FullyConnected, 1e-20f, 10},
        {"convolution, scale 1e10", LayerType::Convolution2d, 1e30f, 255},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        const bool conv = c.m_Type == LayerType::Convolution2d;
        const TensorInfo in(conv ? TensorShape({1, 2, 2, 1}) : TensorShape({1, 4}), DataType::QAsymmU8, 1e-20f, 0);
        const TensorInfo out(conv ? TensorShape({1, 2, 2, 1}) : TensorShape({1, 1}), DataType::QAsymmU8, 1.0f, 10);
        const TensorInfo wInfo(conv ? TensorShape({1, 1, 1, 1}) : TensorShape({1, 4}), DataType::QAsymmU8,
                               c.m_WeightScale, 0);
        // Four bytes fit both input shapes, the 2x2 image and the row of 4. They are given as
        // stored values, so no encoding at these extreme scales is involved.
        const Bytes input = {200, 201, 202, 203};
        const Bytes weights(wInfo.GetNumElements(), 100);
        Convolution2dDescriptor convDesc;
        convDesc.m_StrideX = convDesc.m_StrideY = 1;
        convDesc.m_DataLayout = DataLayout::NHWC;
        FullyConnectedDescriptor fcDesc;
        fcDesc.m_TransposeWeightMatrix = true;
        KernelCase kc;
        if (conv)
        {
            kc.m_Info = MakeInfo(c.m_Type, convDesc, {in}, {out});
            kc.AddConstant(wInfo, weights);
        }
        else
        {
            // The fully connected layer takes its weights as a second input, where the convolution
            // has them as a constant; the run below has to pass them accordingly.
            kc.m_Info = MakeInfo(c.m_Type, fcDesc, {in, wInfo}, {out});
        }
        for (const char* backend : g_Backends)
        {
            std::vector<Bytes> o = conv ? RunKernel(backend, kc.m_Info, {input})
                                        : RunKernel(backend, kc.m_Info, {input, weights});
            ASSERT_EQ(o.size(), 1u) << backend;
            // Compared byte for byte, as both the zero point and the saturated value leave no room
            // for rounding. The convolution has four outputs, the fully connected layer one.
            EXPECT_EQ(o[0], Bytes(out.GetNumElements(), c.m_Expected)) << backend;
        }
    }
}

TEST(DifferentialKernels, QuantizedKindsRequantizeToTheOutputScale)
{
    // One table of kinds computed on decoded values; inputs and outputs of different scales and offsets.
    std::mt19937 rng(11);
    const DataType types[] = {DataType::QAsymmU8, DataType::QAsymmS8, DataType::QSymmS8, DataType::QSymmS16};
    for (DataType type : types)
    {
        // Symmetric types have zero point 0 by definition, so just the two asymmetric types get
        // offsets, and different ones for input and output.
        const bool symmetric = type == DataType::QSymmS8 || type == DataType::QSymmS16;
        // The 8-bit output scale of 0.02 spans about 5.1 in total, so the sum of a value with
        // itself, up to 3 in size, can run past an end. That brings saturation into the addition
        // case.
        const float outScale = type == DataType::QSymmS16 ? 0.0005f : 0.02f;
        const TensorInfo in({1, 2, 2, 3}, type, type == DataType::QSymmS16 ? 0.0003f : 0.015f,
                            symmetric ? 0 : (type == DataType::QAsymmU8 ? 128 : -4));
        const TensorInfo out({1, 2, 2, 3}, type, outScale, symmetric ? 0 : (type == DataType::QAsymmU8 ? 110 : 6));
        // The round trip makes x the values that are really stored, so the exact results below
        // start from the kernels' own inputs and do not include input rounding.
        const std::vector<float> x = Decode(in, Encode(in, RandomFloats(rng, in.GetNumElements(), -1.5f, 1.5f)));
        SCOPED_TRACE(GetDataTypeName(type));

        const ActivationDescriptor sigmoid(ActivationFunction::Sigmoid);
        std::vector<float> expected;
        for (float v : x)
        {
            expected.push_back(1.0f / (1.0f + std::exp(-v)));
        }
        WorkloadInfo act = MakeInfo(LayerType::Activation, sigmoid, {in}, {out});

        SoftmaxDescriptor softmax;
        std::vector<float> soft(x.size());
        // The shape [1, 2, 2, 3] is four rows of three channels, and each row is normalized on its
        // own over the last axis.
        for (size_t r = 0; r < 4; ++r)
        {
            float sum = 0;
            for (size_t k = 0; k < 3; ++k)
                sum += std::exp(x[r * 3 + k]);
            for (size_t k = 0; k < 3; ++k)
                soft[r * 3 + k] = std::exp(x[r * 3 + k]) / sum;
        }
        WorkloadInfo sm = MakeInfo(LayerType::Softmax, softmax, {in}, {out});

        static const NullDescriptor none;
        std::vector<float> doubled;
        for (float v : x)
        {
            doubled.push_back(v + v);
        }
        // Both inputs are the same tensor, so the exact sum is twice each value.
        WorkloadInfo add = MakeInfo(LayerType::Addition, none, {in, in}, {out});

        // The identity permutation moves nothing, which leaves the change of scale and offset as
        // the whole work. A kernel that just copied bytes would fail here.
        TransposeDescriptor same(PermutationVector({0, 1, 2, 3}));
        WorkloadInfo moved = MakeInfo(LayerType::Transpose, same, {in}, {out});

        for (const char* backend : g_Backends)
        {
            const Bytes input = Encode(in, x);
            struct Run
            {
                const char* m_What;
                // This and the exact values are references to the locals above, so an entry must
                // not outlive the current type's iteration.
                const WorkloadInfo& m_Info;
                std::vector<Bytes> m_Inputs;
                const std::vector<float>& m_Exact;
            };
            const Run runs[] = {{"sigmoid", act, {input}, expected},
                                {"softmax", sm, {input}, soft},
                                {"addition", add, {input, input}, doubled},
                                {"transpose", moved, {input}, x}};
            for (const Run& r : runs)
            {
                std::vector<Bytes> o = RunKernel(backend, r.m_Info, r.m_Inputs);
                ASSERT_EQ(o.size(), 1u) << r.m_What;
                ExpectWithinOneStep(out, o[0], r.m_Exact, std::string(backend) + " " + r.m_What);
            }
        }
    }
}

TEST(DifferentialKernels, ConvolutionLargeEnoughForTheThreadPool)
{
    // 32x32x16 -> 16 channels with 3x3 kernels: about 2.4 million multiply-adds, run across threads by CpuAcc.
    std::mt19937 rng(3);
    // In field order: batch, height, width, input and output channels, multiplier, kernel,
    // strides, dilations, pads and bias. A pad of 1 around a 3x3 kernel with stride 1 keeps the
    // size, (32 + 2 - 3) / 1 + 1 = 32, which is why the output shape below equals the input shape.
    ConvConfig c{1, 32, 32, 16, 16, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true};
    const std::vector<float> x = RandomFloats(rng, 32 * 32 * 16);
    const std::vector<float> w = RandomFloats(rng, 16 * 3 * 3 * 16);
    const std::vector<float> b = RandomFloats(rng, 16);
    // The naive loop is single-threaded, so rows lost or written twice where the work is split
    // would show as a difference from it.
    const std::vector<float> expected = NaiveConvolution(c, false, x, w, b);
    Convolution2dDescriptor desc;
    FillConvDescriptor(desc, c, DataLayout::NHWC);
    KernelCase kc;
    kc.m_Info = MakeInfo(LayerType::Convolution2d, desc, {F32({1, 32, 32, 16})}, {F32({1, 32, 32, 16})});
    kc.AddConstant(F32({16, 3, 3, 16}), w);
    kc.AddConstant(F32({16}), b);
    for (const char* backend : g_Backends)
    {
        ExpectNear(RunFloat(backend, kc.m_Info, {x}), expected, 1e-4f, backend);
    }
}

TEST(DifferentialKernels, ZeroPointsOutsideTheTypeStillGiveTheExactResult)
{
    // Output zero point 300 does not fit a byte; the result must still follow (q - 300) * scale, saturated.
    const TensorInfo in({1, 1, 2, 1}, DataType::QAsymmU8, 0.5f, 128);
    // The output can represent (0 - 300) * 0.1 = -30 to (255 - 300) * 0.1 = -4.5, negative values
    // throughout. A zero point cut to a byte would be 300 - 256 = 44 and turn -20 into 0 instead
    // of 100.
    const TensorInfo out({1, 1, 2, 1}, DataType::QAsymmU8, 0.1f, 300);
    Convolution2dDescriptor desc;
    desc.m_DataLayout = DataLayout::NHWC;
    for (const char* backend : g_Backends)
    {
        KernelCase kc;
        kc.m_Info = MakeInfo(LayerType::Convolution2d, desc, {in}, {out});
        // (104 - 100) * 0.25 = 1, so the convolution passes the decoded input on and the test sees
        // the output conversion alone.
        kc.AddConstant(TensorInfo({1, 1, 1, 1}, DataType::QAsymmU8, 0.25f, 100), Bytes{104}); // weight 1.0
        // -20 encodes to 100, -44 to -140 (saturated to 0), 4 to 340 (saturated to 255), -2.5 to 275 (255).
        std::vector<Bytes> o = RunKernel(backend, kc.m_Info, {Bytes{88, 40}});
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0], (Bytes{100, 0})) << backend;
        // Inputs 136 and 123 decode to 4 and -2.5, both above the largest representable output of
        // -4.5, so both end at 255. The run before covers a value in range and the lower end.
        o = RunKernel(backend, kc.m_Info, {Bytes{136, 123}});
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0], (Bytes{255, 255})) << backend;
    }
}

TEST(DifferentialKernels, ActivationsAgreeAcrossBackends)
{
    std::mt19937 rng(21);
    struct Function
    {
        ActivationFunction m_Function;
        float m_A;
        float m_B;
    };
    // BoundedReLu appears twice, with bounds 0 to 6 and -1 to 1, so a lower bound other than zero
    // is run too.
    const Function functions[] = {
        {ActivationFunction::Sigmoid, 0, 0},      {ActivationFunction::TanH, 1.5f, 0.5f},
        {ActivationFunction::Linear, 2, -1},      {ActivationFunction::ReLu, 0, 0},
        {ActivationFunction::BoundedReLu, 6, 0},  {ActivationFunction::BoundedReLu, 1, -1},
        {ActivationFunction::SoftReLu, 0, 0},     {ActivationFunction::LeakyReLu, 0.2f, 0},
        {ActivationFunction::Abs, 0, 0},          {ActivationFunction::Square, 0, 0},
        {ActivationFunction::Elu, 0.7f, 0},       {ActivationFunction::HardSwish, 0, 0},
    };
    for (unsigned int channels : g_Channels)
    {
        // Gives 37, 111, 148, 296, 481 and 592 elements. Some are multiples of 4 and others leave
        // a remainder, as 37 = 9 * 4 + 1 does, so both the vector loop and its tail are run.
        const unsigned int count = channels * 37;
        // The range goes past the points where the functions change shape, such as the bounds 6
        // and -1 above and the -3 and 3 of HardSwish.
        const std::vector<float> x = RandomFloats(rng, count, -8.0f, 8.0f);
        for (const Function& f : functions)
        {
            ActivationDescriptor desc(f.m_Function, f.m_A, f.m_B);
            WorkloadInfo info = MakeInfo(LayerType::Activation, desc, {F32({count})}, {F32({count})});
            // CpuRef supplies the expected values; this test has no computation of its own and
            // shows agreement between the backends, not that either is right.
            ExpectNear(RunFloat("CpuAcc", info, {x}), RunFloat("CpuRef", info, {x}), 1e-5f,
                       std::string(GetActivationFunctionAsCString(f.m_Function)) + " over " + std::to_string(count));
        }
    }
}

TEST(DifferentialKernels, QuantizedWindowsReductionsAndMovesWithinOneStep)
{
    std::mt19937 rng(31);
    for (DataType type : {DataType::QAsymmU8, DataType::QAsymmS8, DataType::QSymmS8, DataType::QSymmS16})
    {
        SCOPED_TRACE(GetDataTypeName(type));
        const bool symmetric = type == DataType::QSymmS8 || type == DataType::QSymmS16;
        const float step = type == DataType::QSymmS16 ? 0.0002f : 0.01f;
        // Builds an info of the current type and drops the offset for symmetric types, so the
        // shapes and offsets below can be written once for all four types.
        auto q = [&](std::initializer_list<unsigned int> shape, float scale, int32_t offset) {
            return TensorInfo(TensorShape(shape), type, scale, symmetric ? 0 : offset);
        };
        const TensorInfo in = q({1, 4, 4, 2}, step, type == DataType::QAsymmU8 ? 120 : -3);
        const std::vector<float> x = Decode(in, Encode(in, RandomFloats(rng, in.GetNumElements())));
        const Bytes input = Encode(in, x);
        // Element of the 4x4 image with 2 channels; the batch is 1, so it has no term in the
        // index.
        auto at = [&](unsigned int y, unsigned int xx, unsigned int c) { return x[(y * 4 + xx) * 2 + c]; };

        // Max and average 2x2 pooling, stride 2.
        const TensorInfo pooled = q({1, 2, 2, 2}, step * 1.5f, type == DataType::QAsymmU8 ? 100 : 2);
        std::vector<float> maxExact;
        std::vector<float> avgExact;
        // Rows, then columns, then channels: values are pushed in the NHWC order of the output, so
        // the loops cannot be swapped.
        for (unsigned int y = 0; y < 2; ++y)
            for (unsigned int xx = 0; xx < 2; ++xx)
                for (unsigned int c = 0; c < 2; ++c)
                {
                    const float v[] = {at(2 * y, 2 * xx, c), at(2 * y, 2 * xx + 1, c), at(2 * y + 1, 2 * xx, c),
                                       at(2 * y + 1, 2 * xx + 1, c)};
                    maxExact.push_back(*std::max_element(v, v + 4));
                    avgExact.push_back((v[0] + v[1] + v[2] + v[3]) / 4);
                }
        Pooling2dDescriptor maxPool;
        maxPool.m_PoolType = PoolingAlgorithm::Max;
        maxPool.m_PoolWidth = maxPool.m_PoolHeight = 2;
        maxPool.m_StrideX = maxPool.m_StrideY = 2;
        maxPool.m_DataLayout = DataLayout::NHWC;
        // Copied once the window, strides and layout are set, so the two pools differ in their
        // algorithm alone. Fields set on maxPool after this line would not reach it.
        Pooling2dDescriptor avgPool = maxPool;
        avgPool.m_PoolType = PoolingAlgorithm::Average;

        // Mean over height and width.
        const TensorInfo meanOut = q({1, 1, 1, 2}, step / 2, type == DataType::QAsymmU8 ? 128 : 0);
        std::vector<float> meanExact(2, 0.0f);
        for (unsigned int i = 0; i < x.size(); ++i)
        {
            // The channel runs fastest, so i % 2 is the channel, and each of the 16 positions adds
            // a sixteenth of its value.
            meanExact[i % 2] += x[i] / 16;
        }
        // Axes 1 and 2 are height and width; the reduced dimensions are kept as 1, which matches
        // the output shape [1, 1, 1, 2].
        MeanDescriptor mean({1, 2}, true);

        // Concat of the input with itself at another scale along the channels.
        const TensorInfo other = q({1, 4, 4, 2}, step * 2, 5);
        const std::vector<float> y = Decode(other, Encode(other, RandomFloats(rng, other.GetNumElements())));
        const TensorInfo joined = q({1, 4, 4, 4}, step * 2, 0);
        std::vector<float> concatExact;
        for (unsigned int p = 0; p < 16; ++p)
        {
            // For each of the 16 positions, the two channels of x come first and the two of y
            // after them.
            concatExact.insert(concatExact.end(), {x[p * 2], x[p * 2 + 1], y[p * 2], y[p * 2 + 1]});
        }
        OriginsDescriptor concat(2, 4);
        concat.SetConcatAxis(3);
        // The second view starts at channel 2, right behind the two channels of the first, which
        // stays at the origin.
        concat.SetViewOriginCoord(1, 3, 2);

        // Bilinear resize to 2x2 with align corners picks the four corners.
        const TensorInfo resized = q({1, 2, 2, 2}, step, 0);
        // With align corners the source step is (4 - 1) / (2 - 1) = 3, so outputs 0 and 1 fall
        // exactly on rows and columns 0 and 3. No interpolation is left, and the exact values can
        // be read from the input.
        const std::vector<float> resizeExact = {at(0, 0, 0), at(0, 0, 1), at(0, 3, 0), at(0, 3, 1),
                                                at(3, 0, 0), at(3, 0, 1), at(3, 3, 0), at(3, 3, 1)};
        ResizeDescriptor resize;
        resize.m_Method = ResizeMethod::Bilinear;
        resize.m_AlignCorners = true;
        resize.m_TargetHeight = resize.m_TargetWidth = 2;
        resize.m_DataLayout = DataLayout::NHWC;

        // Holds its infos, inputs and exact values by value, as the infos are temporaries made in
        // the table itself.
        struct Run
        {
            const char* m_What;
            WorkloadInfo m_Info;
            std::vector<Bytes> m_Inputs;
            std::vector<float> m_Exact;
        };
        const Run runs[] = {
            {"max pool", MakeInfo(LayerType::Pooling2d, maxPool, {in}, {pooled}), {input}, maxExact},
            {"average pool", MakeInfo(LayerType::Pooling2d, avgPool, {in}, {pooled}), {input}, avgExact},
            {"mean", MakeInfo(LayerType::Mean, mean, {in}, {meanOut}), {input}, meanExact},
            {"concat", MakeInfo(LayerType::Concat, concat, {in, other}, {joined}), {input, Encode(other, y)},
             concatExact},
            {"resize", MakeInfo(LayerType::Resize, resize, {in}, {resized}), {input}, resizeExact},
        };
        for (const char* backend : g_Backends)
        {
            for (const Run& r : runs)
            {
                std::vector<Bytes> o = RunKernel(backend, r.m_Info, r.m_Inputs);
                ASSERT_EQ(o.size(), 1u) << r.m_What;
                // The output info is taken from the run, since each kind here has its own output
                // scale and offset.
                ExpectWithinOneStep(r.m_Info.m_OutputInfos[0], o[0], r.m_Exact, std::string(backend) + " " + r.m_What);
            }
        }
    }
}

TEST(DifferentialKernels, SignedBiasScaleFollowsOneRuleInEveryKind)
{
    // With a zero input the output is the decoded bias. A Signed32 bias with a scale of its own uses it; one
    // without holds multiples of input scale x weight scale when the weights are quantized (input scale 1 for
    // float data) and plain integers when they are not.
    struct BiasCase
    {
        const char* m_Name;
        TensorInfo m_Input;
        TensorInfo m_Weights;
        TensorInfo m_Bias;
        // The raw integer in the bias tensor, before any scale is applied.
        int32_t m_Stored;
        float m_Expected;
    };
    // Zero is stored as 3 with this offset. A kernel that skipped the offset would add 3 steps of
    // input times the weight to the bias and miss the expected value.
    const TensorInfo qIn({1, 1, 1, 1}, DataType::QAsymmU8, 0.5f, 3);
    const TensorInfo fIn = F32({1, 1, 1, 1});
    const TensorInfo qW({1, 1, 1, 1}, DataType::QAsymmU8, 0.25f, 0);
    const TensorInfo fW = F32({1, 1, 1, 1});
    const TensorInfo unscaled({1}, DataType::Signed32);
    // The stored 8 becomes 8 * 0.125 = 1 with both scales, and 8 * 0.25 = 2 with the weight scale
    // alone. The stored 3 stays 3 next to float weights, although the input has a scale. The
    // stored 20 with its own 0.1 gives 2, where the product rule would give 2.5.
    const BiasCase cases[] = {
        {"quantized input and weights", qIn, qW, unscaled, 8, 8 * 0.5f * 0.25f},
        {"float input, quantized weights", fIn, qW, unscaled, 8, 8 * 0.25f},
        {"quantized input, float weights", qIn, fW, unscaled, 3, 3.0f},
        {"bias with its own scale", qIn, qW, TensorInfo({1}, DataType::Signed32, 0.1f, 0), 20, 2.0f},
    };
    const LayerType kinds[] = {LayerType::FullyConnected, LayerType::Convolution2d,
                               LayerType::TransposeConvolution2d};
    FullyConnectedDescriptor fc;
    fc.m_BiasEnabled = true;
    fc.m_TransposeWeightMatrix = true;
    Convolution2dDescriptor conv;
    conv.m_BiasEnabled = true;
    conv.m_DataLayout = DataLayout::NHWC;
    TransposeConvolution2dDescriptor transpose;
    transpose.m_BiasEnabled = true;
    transpose.m_DataLayout = DataLayout::NHWC;
    transpose.m_StrideX = 1;
    transpose.m_StrideY = 1;
    for (const BiasCase& c : cases)
    {
        for (LayerType kind : kinds)
        {
            SCOPED_TRACE(std::string(c.m_Name) + " in " + GetLayerTypeAsCString(kind));
            Bytes bias(sizeof(int32_t));
            // The integer is copied in as it is. Encoding it from a float would apply a scale, and
            // which scale holds is what is being tested.
            std::memcpy(bias.data(), &c.m_Stored, sizeof(int32_t));
            const Bytes zero = Encode(c.m_Input, {0.0f});
            // The weight is multiplied by a zero input, so its value does not reach the output;
            // just its type and scale count.
            const Bytes weight = Encode(c.m_Weights, {1.0f});
            KernelCase kc;
            std::vector<Bytes> inputs{zero};
            if (kind == LayerType::FullyConnected)
            {
                // A copy is reshaped to two dimensions for the fully connected layer and keeps its
                // type and quantization. The case itself stays four-dimensional for the other
                // kinds.
                TensorInfo in = c.m_Input;
                in.SetShape(TensorShape({1, 1}));
                TensorInfo w = c.m_Weights;
                w.SetShape(TensorShape({1, 1}));
                kc.m_Info = MakeInfo(kind, fc, {in, w, c.m_Bias}, {F32({1, 1})});
                inputs.push_back(weight);
                inputs.push_back(bias);
            }
            else
            {
                // The descriptors have different types, so both are cast to the base to form one
                // reference; each lives until the end of the test.
                const BaseDescriptor& desc = kind == LayerType::Convolution2d
                                                 ? static_cast<const BaseDescriptor&>(conv)
                                                 : static_cast<const BaseDescriptor&>(transpose);
                kc.m_Info = MakeInfo(kind, desc, {c.m_Input}, {F32({1, 1, 1, 1})});
                // Weights first, then bias, the same order in which the fully connected branch
                // appends its inputs.
                kc.AddConstant(c.m_Weights, weight);
                kc.AddConstant(c.m_Bias, bias);
            }
            for (const char* backend : g_Backends)
            {
                std::vector<Bytes> out = RunKernel(backend, kc.m_Info, inputs);
                ASSERT_EQ(out.size(), 1u);
                // The output is float, so no output quantization blurs the bias value.
                EXPECT_FLOAT_EQ(FromBytes<float>(out[0])[0], c.m_Expected) << backend;
            }
        }
    }
}

TEST(DifferentialKernels, MovesRequantizeIntoTheOutputQuantization)
{
    // Kinds that move elements unchanged, set up as identities: with an output of another scale and offset the
    // moved values must be rewritten in the output's quantization.
    const TensorInfo in({1, 2, 2, 2}, DataType::QAsymmU8, 1.0f, 0);
    const TensorInfo out({1, 2, 2, 2}, DataType::QAsymmU8, 2.0f, 5);
    // Even values, so both scales hold them exactly and the comparison can use tolerance 0. For
    // the output, 2 is stored as 2 / 2 + 5 = 6 and 16 as 13. Copied unchanged, the stored 2 would
    // read back as (2 - 5) * 2 = -6.
    const std::vector<float> values = {2, 4, 6, 8, 10, 12, 14, 16};
    const Bytes data = Encode(in, values);
    const TensorInfo indices({1}, DataType::Signed32);
    // Index 0 along an axis of size 1 gathers the whole tensor.
    const Bytes indexZero(sizeof(int32_t), 0);
    const TensorInfo predicate({1}, DataType::Boolean);
    // A true predicate sends the data to the second output, which is why the switch case checks
    // output 1.
    const Bytes isTrue{1};

    // The slice takes the full size from the origin, and the block sizes, group count and stack
    // count below are all 1, so no element changes place.
    const SliceDescriptor slice({0, 0, 0, 0}, {1, 2, 2, 2});
    const GatherDescriptor gather(0);
    SpaceToBatchNdDescriptor spaceToBatch({1, 1}, {{0, 0}, {0, 0}});
    spaceToBatch.m_DataLayout = DataLayout::NHWC;
    const SpaceToDepthDescriptor spaceToDepth(1, DataLayout::NHWC);
    const ChannelShuffleDescriptor shuffle(1, 3);
    const StackDescriptor stack(0, 1, in.GetShape());
    const BaseDescriptor none;
    // Stacking one tensor adds a leading dimension of 1; the element order and the output
    // quantization stay the same.
    TensorInfo stacked = out;
    stacked.SetShape(TensorShape({1, 1, 2, 2, 2}));

    struct MoveCase
    {
        const char* m_Name;
        LayerType m_Type;
        // Points to a descriptor declared above, since the kinds use different types; those locals
        // have to live as long as the table.
        const BaseDescriptor* m_Descriptor;
        std::vector<TensorInfo> m_Inputs;
        std::vector<Bytes> m_Data;
        std::vector<TensorInfo> m_Outputs;
        size_t m_Checked; // the output that receives the data
    };
    // Merge gets the same data twice, so the result does not depend on which input it takes.
    const MoveCase cases[] = {
        {"slice", LayerType::Slice, &slice, {in}, {data}, {out}, 0},
        {"gather", LayerType::Gather, &gather, {in, indices}, {data, indexZero}, {out}, 0},
        {"merge", LayerType::Merge, &none, {in, in}, {data, data}, {out}, 0},
        {"switch", LayerType::Switch, &none, {in, predicate}, {data, isTrue}, {out, out}, 1},
        {"space to batch", LayerType::SpaceToBatchNd, &spaceToBatch, {in}, {data}, {out}, 0},
        {"space to depth", LayerType::SpaceToDepth, &spaceToDepth, {in}, {data}, {out}, 0},
        {"channel shuffle", LayerType::ChannelShuffle, &shuffle, {in}, {data}, {out}, 0},
        {"stack", LayerType::Stack, &stack, {in}, {data}, {stacked}, 0},
    };
    for (const MoveCase& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        const WorkloadInfo info = MakeInfo(c.m_Type, *c.m_Descriptor, c.m_Inputs, c.m_Outputs);
        for (const char* backend : g_Backends)
        {
            std::vector<Bytes> results = RunKernel(backend, info, c.m_Data);
            ASSERT_EQ(results.size(), c.m_Outputs.size()) << backend;
            // Decoding with the output's own info is the point of the test: the bytes are right if
            // they mean the input values there. For switch the output not taken is left unchecked,
            // though it still has to be returned.
            ExpectNear(Decode(c.m_Outputs[c.m_Checked], results[c.m_Checked]), values, 0.0f, backend);
        }
    }
}
