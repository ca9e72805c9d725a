//
// Quantized kernels on every backend against the integer arithmetic of TensorFlow Lite's reference kernels.
// The expected values are worked out here from the published arithmetic, written as exact rational rounding
// (not the kernels' bit tricks): a 31-bit multiplier and shift from the real scale, the doubled high product
// rounded half up, the power-of-two division rounded half away from zero. Cases are picked to end exactly on
// halves, to saturate, to go negative in int8 and to push the multiplier's shift far.
//
#include "kernels/ConvNetBuilder.hpp"
#include "kernels/KernelTestUtils.hpp"

#include <backends/cpuacc/AccIntGemm.hpp>
#include <backends/cpuacc/AccStage.hpp>
#include <norvi/Descriptors.hpp>
#include <runtime/ThreadPool.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace kerneltest;

namespace
{

// ---- the published arithmetic -------------------------------------------------------------------------------

int64_t FloorDiv(int64_t a, int64_t b)
{
    // C++ division truncates toward zero, so the quotient is lowered by one when there is a
    // remainder and the signs differ: -7 / 2 truncates to -3 and becomes -4, while 7 / 2 stays 3
    // and -8 / 2 stays -4. HighMul depends on this to treat negative products like positive ones.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
    {
        --q;
    }
    return q;
}

// A non-negative real factor split into a 31-bit significand and a power of two. The default
// value, both fields 0, is what Quantize returns for factors that are zero, negative or too small,
// and it makes Scale return 0 for whatever sum it is given.
struct Multiplier
{
    int64_t m = 0;
    // Positive values are shifted in before the multiplication, negative ones are divided out
    // after it; see Scale.
    int shift = 0;
};

/// real = m * 2^(shift - 31), m in [2^30, 2^31) rounded half away from zero.
Multiplier Quantize(double real)
{
    // Splits the factor into f x 2^e and stores f with 31 fractional bits. For 1/2, e is 0 and f
    // is 1/2, giving m = 2^30 and shift 0; for 1/4 the significand is the same and shift is -1;
    // for 1 it is the same again with shift 1.
    Multiplier q;
    if (real <= 0.0)
    {
        return q;
    }
    // ilogb gives the exponent for a significand in [1, 2); the extra one moves the significand
    // into [0.5, 1), which puts m at 2^30 or above.
    int e = std::ilogb(real) + 1; // real = f * 2^e, f in [0.5, 1)
    const double f = std::ldexp(real, -e);
    int64_t m = static_cast<int64_t>(std::round(std::ldexp(f, 31)));
    // Rounding can carry a significand just below 1 up to 2^31, which no 32-bit integer holds.
    // Halving it and raising the exponent leaves the factor unchanged and brings m back into
    // range.
    if (m == (int64_t(1) << 31))
    {
        m /= 2;
        ++e;
    }
    // Tested after the carry above, which may have raised the exponent. Factors that would need a
    // right shift of more than 31 bits become the zero multiplier, so DivPot gets an exponent of
    // at most 31 from here.
    if (e < -31)
    {
        return q;
    }
    q.m = m;
    q.shift = e;
    return q;
}

int64_t HighMul(int64_t a, int64_t b)
{
    // The one product whose result does not fit: -2^31 times itself gives 2^62, and divided by
    // 2^31 that is 2^31, one above INT32_MAX. For the rest the product is at most 2^62 in size, so
    // adding 2^30 stays inside int64. With b = 2^30, a = 1 is exactly 0.5 and gives 1, while a =
    // -1 is -0.5 and gives 0.
    if (a == std::numeric_limits<int32_t>::min() && b == a)
    {
        return std::numeric_limits<int32_t>::max();
    }
    // round(a * b / 2^31), halves up.
    return FloorDiv(a * b + (int64_t(1) << 30), int64_t(1) << 31);
}

int64_t DivPot(int64_t x, int e)
{
    // Without the early return the rounding term below would shift by e - 1 = -1, which is
    // undefined.
    if (e == 0)
    {
        return x;
    }
    // Works on the magnitude and puts the sign back afterwards, so halves move away from zero on
    // both sides: 5 with e = 1 gives (5 + 1) >> 1 = 3 and -5 gives -3. This differs from HighMul,
    // whose negative halves move up, and the expected values depend on the difference.
    const int64_t magnitude = (std::llabs(x) + (int64_t(1) << (e - 1))) >> e;
    return x < 0 ? -magnitude : magnitude;
}

int64_t Scale(int64_t x, const Multiplier& q)
{
    // At most one of the two shifts is nonzero. A factor of 1 or more shifts left before the
    // multiplication, and a factor below 1/2 shifts right after it; between the two neither shift
    // happens.
    const int left = q.shift > 0 ? q.shift : 0;
    const int right = q.shift > 0 ? 0 : -q.shift;
    // A shifted value beyond 32 bits saturates.
    const int64_t shifted = std::min<int64_t>(std::max<int64_t>(x * (int64_t(1) << left), INT32_MIN), INT32_MAX);
    // The two roundings must stay separate steps. With the factor 1/4 (m = 2^30, shift -1) and x =
    // 1, the high product rounds 0.5 up to 1 and the division rounds 0.5 up again, so the result
    // is 1, although 0.25 rounded once would be 0. Merging the steps into one exact rounding would
    // change expected values.
    return DivPot(HighMul(shifted, q.m), right);
}

int64_t Clamp(int64_t v, DataType type)
{
    // Each type other than QAsymmU8 is given the int8 range, so a Signed32 value must not be
    // passed through here.
    const int64_t lo = type == DataType::QAsymmU8 ? 0 : -128;
    const int64_t hi = type == DataType::QAsymmU8 ? 255 : 127;
    return std::min(std::max(v, lo), hi);
}

// ---- tensors --------------------------------------------------------------------------------------------------

TensorInfo Q(std::initializer_list<unsigned int> shape, DataType type, float scale, int32_t offset)
{
    return TensorInfo(TensorShape(shape), type, scale, offset);
}

Bytes Store(DataType type, const std::vector<int>& values)
{
    // One element per value: four bytes for Signed32, one for the 8-bit types. An empty list gives
    // an empty buffer.
    Bytes bytes(values.size() * (type == DataType::Signed32 ? 4 : 1));
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (type == DataType::Signed32)
        {
            const int32_t v = values[i];
            // Copied byte by byte in the machine's own order, since a buffer of bytes promises no
            // alignment for an int32_t access.
            std::memcpy(bytes.data() + 4 * i, &v, 4);
        }
        else
        {
            // The two's complement byte of the value, so -3 is stored as 253. For QAsymmU8 the
            // branch below writes the value itself over it.
            bytes[i] = static_cast<unsigned char>(static_cast<int8_t>(values[i]) & 0xFF);
            if (type == DataType::QAsymmU8)
            {
                bytes[i] = static_cast<unsigned char>(values[i]);
            }
        }
    }
    return bytes;
}

std::vector<int> Load(DataType type, const Bytes& bytes)
{
    // The reverse of Store for the 8-bit types only: one value per byte. A Signed32 buffer would
    // come back as four separate numbers for each element.
    std::vector<int> values(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // The same byte reads differently by type: 253 is 253 as uint8 and -3 as int8.
        values[i] = type == DataType::QAsymmU8 ? bytes[i] : static_cast<int8_t>(bytes[i]);
    }
    return values;
}

std::vector<int> RunQuantized(const std::string& backend, const WorkloadInfo& info, const std::vector<Bytes>& inputs)
{
    // An empty result from RunKernel turns into an empty vector, so that out[0] is not read and a
    // comparison with a non-empty expectation fails with a message. Only the first output is
    // decoded, using the type in the layer's own output info.
    std::vector<Bytes> out = RunKernel(backend, info, inputs);
    return out.empty() ? std::vector<int>() : Load(info.m_OutputInfos[0].GetDataType(), out[0]);
}

/// Every stored value of an 8-bit type, in order.
std::vector<int> EveryStoredValue(DataType type)
{
    std::vector<int> values(256);
    for (int i = 0; i < 256; ++i)
    {
        // The position gives the value: for int8, index 0 is -128 and index 255 is 127, so the
        // index gtest reports for a mismatch leads straight to the input behind it.
        values[i] = (type == DataType::QAsymmU8 ? 0 : -128) + i;
    }
    return values;
}

/// A deterministic spread of stored values: over the whole range of the type when amplitude is 0, else
/// within centre +- amplitude (clamped to the type), so that sums stay small enough to land on halves.
std::vector<int> Spread(size_t count, DataType type, int seed, int centre = 0, int amplitude = 0)
{
    std::vector<int> values(count);
    const int lo = type == DataType::QAsymmU8 ? 0 : -128;
    for (size_t i = 0; i < count; ++i)
    {
        // Depends only on the index and the seed, so the same call gives the same values on each
        // backend. For i = 1 and seed 1 it is 97 + 31 + 7 = 135: a uint8 tensor over the whole
        // range gets 135, while centre 128 with amplitude 3 gets 128 - 3 + 135 % 7 = 127. Tests
        // pass different seeds for their operands to keep them from being equal.
        const size_t mix = i * 97 + static_cast<size_t>(seed) * 31 + i * i * 7;
        values[i] = amplitude == 0 ? lo + static_cast<int>(mix % 256)
                                   : int(Clamp(centre - amplitude + static_cast<int>(mix % (2 * amplitude + 1)), type));
    }
    return values;
}

// The parameter is a backend name. A test on this fixture works out its expected integers itself
// and compares the named backend with them, so CpuRef and CpuAcc are held to the same numbers
// independently of each other.
class QuantizedKernelTest : public ::testing::TestWithParam<std::string>
{
};

// Declared early because the clamp folding test uses it well before its definition near the end of
// the file. Both stand in unnamed namespaces of this file, which makes them one function.
size_t CountOf(const std::string& text, const std::string& what);

/// A quantized Convolution2d or DepthwiseConvolution2d in NHWC with the same padding on every side, its weights
/// and a Signed32 bias. Not copyable: the layer description points at its own descriptors.
struct ConvolutionLayer
{
    // Both descriptors exist in each object and both get the window, but m_Case refers to just one
    // of them, chosen by the constructor's `depthwise` argument. They are members so that they
    // live as long as the layer description that refers to them.
    Convolution2dDescriptor m_Conv;
    DepthwiseConvolution2dDescriptor m_Depthwise;
    KernelCase m_Case;

    ConvolutionLayer(bool depthwise, uint32_t pad, uint32_t stride, const TensorInfo& in, const TensorInfo& out,
                     const TensorInfo& weights, const Bytes& weightData, const Bytes& biasData)
    {
        SetWindow(m_Conv, pad, stride);
        SetWindow(m_Depthwise, pad, stride);
        m_Case.m_Info = depthwise ? MakeInfo(LayerType::DepthwiseConvolution2d, m_Depthwise, {in}, {out})
                                  : MakeInfo(LayerType::Convolution2d, m_Conv, {in}, {out});
        // The weights go in before the bias, in the order a convolution takes them.
        m_Case.AddConstant(weights, weightData);
        // One bias value per output channel, which is dimension 3 in NHWC. The scale is left at 0
        // because the tests supply the bias as integers already in units of input scale times
        // weight scale; the expected sums add them as they are.
        m_Case.AddConstant(TensorInfo({out.GetShape()[3]}, DataType::Signed32, 0.0f, 0), biasData);
    }
    ConvolutionLayer(const ConvolutionLayer&) = delete;
    ConvolutionLayer& operator=(const ConvolutionLayer&) = delete;

    template <typename Descriptor>
    static void SetWindow(Descriptor& d, uint32_t pad, uint32_t stride)
    {
        // One template serves both descriptor types because their window fields have the same
        // names. Each side gets the same padding, which the callers' output size formulas assume.
        d.m_PadLeft = d.m_PadRight = d.m_PadTop = d.m_PadBottom = pad;
        d.m_StrideX = d.m_StrideY = stride;
        d.m_BiasEnabled = true;
        d.m_DataLayout = DataLayout::NHWC;
    }
};

// ---- convolutions ---------------------------------------------------------------------------------------------

struct ConvCase
{
    // Printed when the comparison fails, to tell the rows of the table apart.
    const char* m_Name;
    DataType m_Type;
    bool m_Depthwise;
    bool m_PerChannel;
    float m_InScale;
    int m_InOffset;
    // One entry for a per-tensor row; one per output channel, so four here, when m_PerChannel is
    // set. Per-tensor rows read entry 0 only.
    std::vector<float> m_WeightScales;
    // Rows with per-channel scales keep this at 0, since their weights are stored as the symmetric
    // QSymmS8.
    int m_WeightOffset;
    float m_OutScale;
    int m_OutOffset;
    int m_Amplitude; // of inputs and weights around their zero points; 0 for the whole range
};

// Computes each output with plain loops: centred inputs times centred weights plus bias, then
// Scale, the output offset and Clamp. In the first row the multiplier is 0.5 x 1 / 1 = 1/2, so a
// sum of 3 is 1.5 and gives 2, stored as 130, while -3 gives -1, stored as 127, because the high
// product rounds halves upward.
TEST_P(QuantizedKernelTest, ConvolutionsRequantizeLikeTheReferenceArithmetic)
{
    // 3x3 input of 4 channels, 3x3 kernel, pad 1 stride 1, 4 output channels: sums land on halves when the
    // multiplier is a power of two over an odd accumulator.
    const std::vector<ConvCase> cases = {
        {"u8 multiplier 1/2 ties", DataType::QAsymmU8, false, false, 0.5f, 128, {1.0f}, 128, 1.0f, 128, 3},
        {"u8 multiplier 1/4 double rounding", DataType::QAsymmU8, false, false, 0.25f, 3, {1.0f}, 250, 1.0f, 60, 4},
        {"u8 zero points 0 and 255", DataType::QAsymmU8, false, false, 0.02f, 0, {0.003f}, 255, 0.05f, 255, 0},
        {"u8 large shift", DataType::QAsymmU8, false, false, 1e-3f, 17, {1e-3f}, 133, 0.7f, 100, 0},
        {"s8 negative sums", DataType::QAsymmS8, false, false, 0.5f, 0, {0.5f}, 0, 0.5f, 0, 5},
        {"s8 full range", DataType::QAsymmS8, false, false, 0.5f, 127, {0.5f}, 0, 0.5f, -128, 0},
        {"s8 per channel", DataType::QAsymmS8, false, true, 0.1f, -3, {0.05f, 0.5f, 1.0f / 3, 2e-4f}, 0, 0.25f, 5, 6},
        {"u8 depthwise ties", DataType::QAsymmU8, true, false, 0.5f, 77, {1.0f}, 140, 1.0f, 128, 9},
        {"s8 depthwise per channel", DataType::QAsymmS8, true, true, 0.125f, -128, {0.5f, 0.25f, 1.0f, 3e-3f}, 0,
         0.0625f, -1, 0},
        {"s8 depthwise quarter", DataType::QAsymmS8, true, false, 0.25f, -2, {1.0f}, 0, 1.0f, 1, 7},
    };
    for (const ConvCase& c : cases)
    {
        const unsigned int H = 3, W = 3, C = 4, K = 3, O = 4;
        const DataType wType = c.m_PerChannel ? DataType::QSymmS8 : c.m_Type;
        TensorInfo in = Q({1, H, W, C}, c.m_Type, c.m_InScale, c.m_InOffset);
        TensorInfo out = Q({1, H, W, O}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        // The two kinds order their weights differently: [1, height, width, channel] for depthwise
        // and [output, height, width, input] for the full convolution. The index expressions in
        // the loops below follow these shapes and have to change along with them.
        TensorInfo wInfo = c.m_Depthwise ? Q({1, K, K, O}, wType, c.m_WeightScales[0], c.m_WeightOffset)
                                         : Q({O, K, K, C}, wType, c.m_WeightScales[0], c.m_WeightOffset);
        if (c.m_PerChannel)
        {
            wInfo.SetQuantizationScales(c.m_WeightScales);
            // The axis that counts output channels: the last one for depthwise weights, the first
            // for the others.
            wInfo.SetQuantizationDim(Optional<unsigned int>(c.m_Depthwise ? 3u : 0u));
        }
        // The spread is centred on the zero point, so with a small amplitude the centred factors,
        // and with them the sums, stay small enough for ties to matter. Amplitude 0 ignores the
        // centre and uses the whole range instead.
        const std::vector<int> x = Spread(in.GetNumElements(), c.m_Type, 1, c.m_InOffset, c.m_Amplitude);
        const std::vector<int> w = Spread(wInfo.GetNumElements(), wType, 2, c.m_WeightOffset, c.m_Amplitude);
        std::vector<int> bias(O);
        for (unsigned int o = 0; o < O; ++o)
        {
            // Small rows get -5, -2, 1 and 4, comparable to their sums; rows over the whole range
            // get -1733, -732, 269 and 1270.
            bias[o] = c.m_Amplitude != 0 ? static_cast<int>(o) * 3 - 5 : static_cast<int>(o * 1001) - 1733;
        }
        ConvolutionLayer layer(c.m_Depthwise, 1, 1, in, out, wInfo, Store(wType, w), Store(DataType::Signed32, bias));

        std::vector<int> expected(out.GetNumElements());
        for (unsigned int oy = 0; oy < H; ++oy)
            for (unsigned int ox = 0; ox < W; ++ox)
                for (unsigned int o = 0; o < O; ++o)
                {
                    // Kept in 64 bits so that the expectation cannot overflow, whatever a kernel
                    // does in 32.
                    int64_t acc = bias[o];
                    for (unsigned int ky = 0; ky < K; ++ky)
                        for (unsigned int kx = 0; kx < K; ++kx)
                        {
                            // The 1 is the padding. The unsigned sum is converted before the
                            // subtraction, so the first row gives -1 and is caught by the test
                            // below rather than wrapping to a huge index.
                            const int iy = static_cast<int>(oy + ky) - 1;
                            const int ix = static_cast<int>(ox + kx) - 1;
                            // A padded pixel stands for the real value 0, whose stored value is
                            // the input offset. Its centred value is 0 and adds nothing to the
                            // sum, so leaving it out gives the same result.
                            if (iy < 0 || ix < 0 || iy >= int(H) || ix >= int(W))
                            {
                                continue;
                            }
                            if (c.m_Depthwise)
                            {
                                // Output channel o reads only input channel o, which works because
                                // both counts are 4 here, a depth multiplier of 1.
                                acc += int64_t(x[(iy * W + ix) * C + o] - c.m_InOffset) *
                                       (w[(ky * K + kx) * O + o] - c.m_WeightOffset);
                            }
                            else
                            {
                                for (unsigned int i = 0; i < C; ++i)
                                {
                                    acc += int64_t(x[(iy * W + ix) * C + i] - c.m_InOffset) *
                                           (w[((o * K + ky) * K + kx) * C + i] - c.m_WeightOffset);
                                }
                            }
                        }
                    const float ws = c.m_WeightScales[c.m_PerChannel ? o : 0];
                    // The factors are widened to double before they are multiplied. A product
                    // taken in float would already be rounded, and that could change the low bits
                    // of the 31-bit multiplier and with them some outputs.
                    const Multiplier q = Quantize(double(c.m_InScale) * double(ws) / double(c.m_OutScale));
                    // The offset is added after the scaling and before the clamp, so saturation
                    // happens in stored values.
                    expected[(oy * W + ox) * O + o] = int(Clamp(Scale(acc, q) + c.m_OutOffset, c.m_Type));
                }
        // Only the data is passed: weights and bias are already attached to the layer as
        // constants.
        EXPECT_EQ(RunQuantized(GetParam(), layer.m_Case.m_Info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

TEST_P(QuantizedKernelTest, FullyConnectedRequantizesLikeTheReferenceArithmetic)
{
    struct Case
    {
        // The same columns as the convolution table, but with a single weight scale: one
        // multiplier covers the whole layer.
        const char* m_Name;
        DataType m_Type;
        float m_InScale;
        int m_InOffset;
        float m_WeightScale;
        int m_WeightOffset;
        float m_OutScale;
        int m_OutOffset;
        int m_Amplitude;
    };
    const std::vector<Case> cases = {
        {"u8 ties", DataType::QAsymmU8, 0.5f, 128, 1.0f, 127, 2.0f, 128, 5},
        {"u8 saturating", DataType::QAsymmU8, 0.1f, 0, 0.1f, 255, 0.01f, 10, 0},
        {"s8 negative ties", DataType::QAsymmS8, 0.25f, 0, 0.5f, 0, 0.0625f, -100, 4},
        {"s8 full range", DataType::QAsymmS8, 0.25f, 100, 0.5f, 0, 0.5f, -100, 0},
        {"s8 tiny multiplier", DataType::QAsymmS8, 2e-4f, -7, 3e-4f, 0, 0.9f, 3, 0},
    };
    const unsigned int B = 2, I = 7, O = 5;
    for (const Case& c : cases)
    {
        // For int8 data the weights are QSymmS8, so the int8 rows keep their weight offset at 0;
        // uint8 weights have the type of the data and an offset of their own.
        const DataType wType = c.m_Type == DataType::QAsymmS8 ? DataType::QSymmS8 : c.m_Type;
        TensorInfo in = Q({B, I}, c.m_Type, c.m_InScale, c.m_InOffset);
        TensorInfo wInfo = Q({O, I}, wType, c.m_WeightScale, c.m_WeightOffset);
        TensorInfo bInfo({O}, DataType::Signed32, c.m_InScale * c.m_WeightScale, 0);
        TensorInfo out = Q({B, O}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        const std::vector<int> x = Spread(B * I, c.m_Type, 3, c.m_InOffset, c.m_Amplitude);
        const std::vector<int> w = Spread(O * I, wType, 4, c.m_WeightOffset, c.m_Amplitude);
        // Five values, one for each output. The small rows use a bias of at most 3 in size so that
        // their sums stay near zero.
        const std::vector<int> bias = c.m_Amplitude != 0 ? std::vector<int>{-3, 1, 0, 2, -1}
                                                         : std::vector<int>{-3001, 17, 0, 999, -1};
        FullyConnectedDescriptor fc;
        fc.m_BiasEnabled = true;
        // With this flag each row of the weight tensor belongs to one output, matching the shape
        // {O, I} above and the index o * I + i in the sum below.
        fc.m_TransposeWeightMatrix = true;
        WorkloadInfo info = MakeInfo(LayerType::FullyConnected, fc, {in, wInfo, bInfo}, {out});
        std::vector<int> expected(B * O);
        // A factor above 1 shifts left first. For the row "s8 negative ties" it is 0.25 x 0.5 /
        // 0.0625 = 2, which gives m = 2^30 and shift 2: a sum of 3 becomes 12, and the high
        // product halves it to 6.
        const Multiplier q = Quantize(double(c.m_InScale) * double(c.m_WeightScale) / double(c.m_OutScale));
        for (unsigned int b = 0; b < B; ++b)
            for (unsigned int o = 0; o < O; ++o)
            {
                int64_t acc = bias[o];
                for (unsigned int i = 0; i < I; ++i)
                {
                    acc += int64_t(x[b * I + i] - c.m_InOffset) * (w[o * I + i] - c.m_WeightOffset);
                }
                expected[b * O + o] = int(Clamp(Scale(acc, q) + c.m_OutOffset, c.m_Type));
            }
        // Unlike the convolution test, weights and bias go in here as ordinary inputs of the run,
        // in the order the layer info lists them.
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x), Store(wType, w), Store(DataType::Signed32, bias)}),
                  expected)
            << c.m_Name;
    }
}

// ---- averages ---------------------------------------------------------------------------------------------------

TEST_P(QuantizedKernelTest, AveragePoolingRoundsHalvesAwayFromZero)
{
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        std::vector<int> m_Input; // 1x2x4x1
        PaddingMethod m_Padding;
        uint32_t m_Pad;
        // Input and output share this offset and one scale, so the average is taken over stored
        // values and no multiplier is involved.
        int m_Offset;
    };
    // 2x2 windows, stride 2: sums of four ending in .5 (x.5 rounds away from zero, -x.5 too for int8).
    const std::vector<Case> cases = {
        {"u8 halves", DataType::QAsymmU8, {1, 2, 10, 11, 3, 4, 12, 12}, PaddingMethod::Exclude, 0, 0},
        {"s8 negative halves", DataType::QAsymmS8, {-1, -2, -10, -11, -3, -4, -12, -12}, PaddingMethod::Exclude, 0,
         5},
        {"u8 extremes", DataType::QAsymmU8, {255, 255, 0, 0, 255, 254, 0, 1}, PaddingMethod::Exclude, 0, 255},
        {"s8 padded, padding excluded", DataType::QAsymmS8, {-128, 127, -5, 6, -7, 9, 100, -101},
         PaddingMethod::Exclude, 1, -128},
        {"u8 padded, padding counted", DataType::QAsymmU8, {1, 2, 3, 4, 5, 6, 7, 8}, PaddingMethod::IgnoreValue, 1,
         3},
    };
    // The first row traced: the left window holds 1, 2, 3 and 4, sum 10, and (2 x 10 + 4) / 8 = 3
    // rounds 2.5 up; the right window sums to 45 and gives 94 / 8 = 11 for 11.25. The second row
    // mirrors this with -10 giving -3.
    for (const Case& c : cases)
    {
        Pooling2dDescriptor desc;
        desc.m_PoolType = PoolingAlgorithm::Average;
        desc.m_PoolWidth = desc.m_PoolHeight = 2;
        desc.m_StrideX = desc.m_StrideY = 2;
        desc.m_PadLeft = desc.m_PadRight = desc.m_PadTop = desc.m_PadBottom = c.m_Pad;
        desc.m_PaddingMethod = c.m_Padding;
        desc.m_DataLayout = DataLayout::NHWC;
        // Output size is (input + both pads - window) / stride + 1 with the input height of 2
        // written in: 1 without padding, 2 with a pad of 1. The width, from 4, gives 2 or 3.
        const unsigned int oh = (2 + 2 * c.m_Pad - 2) / 2 + 1;
        const unsigned int ow = (4 + 2 * c.m_Pad - 2) / 2 + 1;
        TensorInfo in = Q({1, 2, 4, 1}, c.m_Type, 0.3f, c.m_Offset);
        TensorInfo out = Q({1, oh, ow, 1}, c.m_Type, 0.3f, c.m_Offset);
        std::vector<int> expected;
        for (unsigned int oy = 0; oy < oh; ++oy)
            for (unsigned int ox = 0; ox < ow; ++ox)
            {
                int64_t sum = 0;
                // Ends above zero in each window: even with a pad of 1, a corner window of 2x2
                // still covers one real pixel, so the division below is defined.
                int64_t count = 0;
                for (int ky = 0; ky < 2; ++ky)
                    for (int kx = 0; kx < 2; ++kx)
                    {
                        // Computed in int, since the subtraction of the pad goes below zero for
                        // the first row and column.
                        const int y = int(oy * 2) + ky - int(c.m_Pad);
                        const int xx = int(ox * 2) + kx - int(c.m_Pad);
                        if (y >= 0 && y < 2 && xx >= 0 && xx < 4)
                        {
                            sum += c.m_Input[y * 4 + xx];
                            ++count;
                        }
                        else if (c.m_Padding == PaddingMethod::IgnoreValue)
                        {
                            // Counted padding stands for a real 0, which is the offset in stored
                            // form and not the number 0. In the padded uint8 row the first window
                            // holds the pixel 1 and three pads of 3: sum 10 over 4 gives 2.5,
                            // rounded to 3. With Exclude such places enter neither the sum nor the
                            // count.
                            sum += c.m_Offset;
                            ++count;
                        }
                    }
                // Exact rational rounding: |sum| / count, halves up, sign restored.
                const int64_t magnitude = (2 * std::llabs(sum) + count) / (2 * count);
                expected.push_back(int(sum < 0 ? -magnitude : magnitude));
            }
        WorkloadInfo info = MakeInfo(LayerType::Pooling2d, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, c.m_Input)}), expected) << c.m_Name;
    }
}

TEST_P(QuantizedKernelTest, MeanAndSumOfQuantizedData)
{
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        // Selects between a Mean layer and a Reduce layer with Sum. Their expected values follow
        // different arithmetic below, the first with an integer multiplier and the second in
        // float.
        bool m_Mean;
        float m_InScale;
        int m_InOffset;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8 mean of one quantization", DataType::QAsymmU8, true, 0.5f, 128, 0.5f, 128},
        {"u8 mean rescaled", DataType::QAsymmU8, true, 0.02f, 3, 0.013f, 250},
        {"s8 mean negative", DataType::QAsymmS8, true, 0.1f, 127, 0.3f, -128},
        {"u8 sum saturating", DataType::QAsymmU8, false, 0.1f, 10, 0.2f, 0},
        {"s8 sum", DataType::QAsymmS8, false, 0.01f, -5, 0.5f, 2},
    };
    // [1, 3, 3, 2] reduced over height and width.
    for (const Case& c : cases)
    {
        TensorInfo in = Q({1, 3, 3, 2}, c.m_Type, c.m_InScale, c.m_InOffset);
        TensorInfo out = Q({1, 1, 1, 2}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        // Eighteen values over the whole range: nine pixels with two interleaved channels, which
        // is why channel ch is read at i * 2 + ch.
        const std::vector<int> x = Spread(18, c.m_Type, 5);
        std::vector<int> expected;
        for (int ch = 0; ch < 2; ++ch)
        {
            int64_t sum = 0;
            for (int i = 0; i < 9; ++i)
            {
                sum += x[i * 2 + ch];
            }
            int64_t value = 0;
            if (c.m_Mean)
            {
                // The division by the nine pixels is folded into the multiplier, so the raw sum is
                // rounded only inside Scale. The ratio is formed in float and widened afterwards;
                // forming it in double could produce another multiplier.
                const Multiplier q = Quantize(double(c.m_InScale / (9.0f * c.m_OutScale)));
                // The sum above is of raw stored values, so the input offset is still in it.
                // Averaged over nine pixels it amounts to the offset times the scale ratio,
                // rounded on its own and subtracted here. For the first row that is 128 x 0.5 /
                // 0.5 = 128, which cancels the output offset and leaves the plain average.
                value = Scale(sum, q) + c.m_OutOffset - int64_t(std::round(float(c.m_InOffset) * c.m_InScale / c.m_OutScale));
            }
            else
            {
                const float s = c.m_InScale / c.m_OutScale;
                // A sum contains the input offset nine times, hence the factor 9. Both products
                // and their addition are in float and are rounded once, so regrouping the terms
                // may move a result by one.
                value = int64_t(std::round(float(sum) * s + float(-c.m_InOffset) * s * 9.0f)) + c.m_OutOffset;
            }
            expected.push_back(int(Clamp(value, c.m_Type)));
        }
        MeanDescriptor mean;
        // Axes 1 and 2 are height and width; keeping the dimensions gives the output shape [1, 1,
        // 1, 2] declared above.
        mean.m_Axis = {1, 2};
        mean.m_KeepDims = true;
        ReduceDescriptor reduce;
        reduce.m_Axis = {1, 2};
        reduce.m_KeepDims = true;
        reduce.m_ReduceOperation = ReduceOperation::Sum;
        WorkloadInfo info = c.m_Mean ? MakeInfo(LayerType::Mean, mean, {in}, {out})
                                     : MakeInfo(LayerType::Reduce, reduce, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

// ---- elementwise ------------------------------------------------------------------------------------------------

TEST_P(QuantizedKernelTest, AddSubMulRequantizeLikeTheReferenceArithmetic)
{
    struct Case
    {
        const char* m_Name;
        // Decides which arithmetic the expectation uses: multiplication has a single multiplier,
        // while addition and subtraction first bring both operands to a common scale.
        LayerType m_Kind;
        DataType m_Type;
        float m_Scale0;
        int m_Offset0;
        float m_Scale1;
        int m_Offset1;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8 add of two scales", LayerType::Addition, DataType::QAsymmU8, 0.05f, 120, 0.0217f, 7, 0.06f, 130},
        {"u8 add ties", LayerType::Addition, DataType::QAsymmU8, 0.5f, 128, 0.5f, 128, 1.0f, 128},
        {"s8 add extremes", LayerType::Addition, DataType::QAsymmS8, 0.1f, -128, 0.1f, 127, 0.05f, 0},
        {"s8 sub", LayerType::Subtraction, DataType::QAsymmS8, 0.3f, 3, 0.07f, -20, 0.1f, -5},
        {"u8 sub saturating", LayerType::Subtraction, DataType::QAsymmU8, 1.0f, 0, 1.0f, 255, 0.5f, 200},
        {"u8 mul", LayerType::Multiplication, DataType::QAsymmU8, 0.02f, 128, 0.03f, 100, 0.01f, 50},
        {"s8 mul large shift", LayerType::Multiplication, DataType::QAsymmS8, 1e-3f, -1, 2e-3f, 4, 0.9f, 0},
    };
    // [2, 3] with [3] broadcast over the rows, and with [2, 3].
    for (const Case& c : cases)
    for (bool broadcast : {true, false})
    {
        TensorInfo a = Q({2, 3}, c.m_Type, c.m_Scale0, c.m_Offset0);
        // The broadcast operand has only the last dimension, so its three values are used again
        // for the second row; the loop reads them with i % 3.
        TensorInfo b = broadcast ? Q({3}, c.m_Type, c.m_Scale1, c.m_Offset1) : Q({2, 3}, c.m_Type, c.m_Scale1, c.m_Offset1);
        TensorInfo out = Q({2, 3}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        const std::vector<int> x = Spread(6, c.m_Type, 6);
        const std::vector<int> y = Spread(broadcast ? 3 : 6, c.m_Type, 9);
        std::vector<int> expected;
        for (int i = 0; i < 6; ++i)
        {
            const int64_t p = x[i] - c.m_Offset0;
            const int64_t q = y[broadcast ? i % 3 : i] - c.m_Offset1;
            int64_t value = 0;
            if (c.m_Kind == LayerType::Multiplication)
            {
                // The product of two centred values carries the scale m_Scale0 x m_Scale1, so one
                // multiplier takes it to the output scale. The ratio is worked out in float and
                // only then widened.
                value = Scale(p * q, Quantize(double(c.m_Scale0 * c.m_Scale1 / c.m_OutScale)));
            }
            else
            {
                // Twice the larger scale, so that neither operand's ratio exceeds 1/2. With
                // centred values up to 255 and 20 extra bits, each operand ends below 2^27 and
                // their sum or difference stays far inside 32 bits.
                const double twice = 2.0 * std::max(c.m_Scale0, c.m_Scale1);
                // The 20 extra bits keep the fraction that scaling an operand would otherwise
                // round away; the last multiplier divides them out again.
                const int64_t sp = Scale(p * (int64_t(1) << 20), Quantize(c.m_Scale0 / twice));
                const int64_t sq = Scale(q * (int64_t(1) << 20), Quantize(c.m_Scale1 / twice));
                const int64_t raw = c.m_Kind == LayerType::Addition ? sp + sq : sp - sq;
                // In the row "u8 add ties" both ratios are 1/2, so centred operands 1 and 2 become
                // 2^19 and 2^20. Their sum times 2^-20 is 1.5, which the high product halves
                // exactly and the division rounds to 2, stored as 130.
                value = Scale(raw, Quantize(twice / (double(1 << 20) * c.m_OutScale)));
            }
            expected.push_back(int(Clamp(value + c.m_OutOffset, c.m_Type)));
        }
        BaseDescriptor none;
        WorkloadInfo info = MakeInfo(c.m_Kind, none, {a, b}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x), Store(c.m_Type, y)}), expected)
            << c.m_Name << (broadcast ? ", broadcast" : "");
    }
}

TEST_P(QuantizedKernelTest, ReluClampsInIntegers)
{
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        // ReLu is bounded below at the real 0 only; BoundedReLu also has the upper bound 6 that is
        // passed to the descriptor.
        ActivationFunction m_Function;
        float m_InScale;
        int m_InOffset;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8 relu6 one quantization", DataType::QAsymmU8, ActivationFunction::BoundedReLu, 0.05f, 30, 0.05f, 30},
        {"s8 relu6 one quantization", DataType::QAsymmS8, ActivationFunction::BoundedReLu, 0.03f, -128, 0.03f, -128},
        {"u8 relu rescaled", DataType::QAsymmU8, ActivationFunction::ReLu, 0.1f, 128, 0.07f, 0},
        {"s8 relu6 rescaled", DataType::QAsymmS8, ActivationFunction::BoundedReLu, 0.1f, 0, 6.0f / 255, -128},
    };
    for (const Case& c : cases)
    {
        ActivationDescriptor desc(c.m_Function, 6.0f, 0.0f);
        TensorInfo in = Q({256}, c.m_Type, c.m_InScale, c.m_InOffset);
        TensorInfo out = Q({256}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        std::vector<int> x(256);
        const int lo = c.m_Type == DataType::QAsymmU8 ? 0 : -128;
        for (int i = 0; i < 256; ++i)
        {
            x[i] = lo + i;
        }
        // The larger of the type's lowest value and the stored form of the real 0. Passing -1000
        // to Clamp is a way to get the lowest value of either type, and 1000 below gets the
        // highest.
        const int64_t low = std::max<int64_t>(Clamp(-1000, c.m_Type), c.m_OutOffset);
        int64_t high = Clamp(1000, c.m_Type);
        if (c.m_Function == ActivationFunction::BoundedReLu)
        {
            // The stored form of 6: at scale 0.05 and offset 30 it is 30 + 120 = 150. The type's
            // own highest value still wins if it is smaller.
            high = std::min<int64_t>(high, c.m_OutOffset + int64_t(std::round(6.0f / c.m_OutScale)));
        }
        const Multiplier q = Quantize(double(c.m_InScale) / double(c.m_OutScale));
        std::vector<int> expected;
        for (int v : x)
        {
            // The value is brought into the output quantization first and bounded afterwards. When
            // the scales are equal the multiplier is exactly 1 (m = 2^30, shift 1), so doubling
            // and halving return the input unchanged.
            const int64_t rescaled = Clamp(c.m_OutOffset + Scale(v - c.m_InOffset, q), c.m_Type);
            expected.push_back(int(std::min(std::max(rescaled, low), high)));
        }
        WorkloadInfo info = MakeInfo(LayerType::Activation, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

TEST_P(QuantizedKernelTest, ClampOutsideTheTypeSaturatesToItsNearestEnd)
{
    // BoundedReLu min(a, max(b, x)) whose bounds the output type cannot hold: every value goes to the type's
    // nearest end, as the real clamp rounded to the type would (not to a bound wrapped around into the type).
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        // The bounds are real numbers, not stored values. One row puts the lower bound above the
        // upper to pin down which of them wins.
        float m_Upper;
        float m_Lower;
        float m_InScale;
        int m_InOffset;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8 range above the type", DataType::QAsymmU8, 5.0f, 3.0f, 0.01f, 0, 0.01f, 0},
        {"u8 range below the type", DataType::QAsymmU8, -1.0f, -2.0f, 0.01f, 0, 0.01f, 0},
        {"s8 range below the type", DataType::QAsymmS8, -3.0f, -5.0f, 0.01f, 0, 0.01f, 0},
        {"s8 range inside the type", DataType::QAsymmS8, 2.0f, 1.0f, 0.02f, 10, 0.02f, 10},
        {"u8 lower bound above the upper", DataType::QAsymmU8, 1.0f, 2.0f, 0.01f, 0, 0.01f, 0},
        {"u8 rescaled, range above the type", DataType::QAsymmU8, 20.0f, 10.0f, 0.01f, 0, 0.02f, 0},
    };
    for (const Case& c : cases)
    {
        ActivationDescriptor desc(ActivationFunction::BoundedReLu, c.m_Upper, c.m_Lower);
        const std::vector<int> x = EveryStoredValue(c.m_Type);
        std::vector<int> expected;
        for (int i = 0; i < 256; ++i)
        {
            // Worked out in double, unlike the integer tests around it: the point is where the
            // bounds end up, and the result is rounded only once.
            const double real = (x[i] - c.m_InOffset) * double(c.m_InScale);
            // The lower bound is applied first and the upper last, so the upper wins when they
            // cross: with bounds 1 and 2 swapped, each input gives 1.0, stored as 100.
            const double clamped = std::min<double>(c.m_Upper, std::max<double>(c.m_Lower, real));
            // Bounds are turned into stored values in 64 bits and clamped to the type only at the
            // end. With bounds 3 to 5 at scale 0.01 the results lie between 300 and 500, and each
            // becomes 255.
            expected.push_back(int(Clamp(std::llround(clamped / c.m_OutScale) + c.m_OutOffset, c.m_Type)));
        }
        WorkloadInfo info = MakeInfo(LayerType::Activation, desc, {Q({256}, c.m_Type, c.m_InScale, c.m_InOffset)},
                                     {Q({256}, c.m_Type, c.m_OutScale, c.m_OutOffset)});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

// ---- resize ----------------------------------------------------------------------------------------------------

TEST_P(QuantizedKernelTest, BilinearResizeWeighsStoredValuesInTenBitFixedPoint)
{
    // The source step is round(2^10 x in / out) (with aligned corners (in - 1) / (out - 1)); an output is the
    // four neighbours' stored values weighted in 1/2^20ths, rounded half away from zero. Worked out by hand:
    // 2 -> 3 steps 683/1024, so the middle row/column weighs 341 : 683; 2 -> 4 steps 512, an exact half.
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        // Used for input and output alike. A change of zero point must leave the expected values
        // as they are, because the weights act directly on stored values.
        int m_ZeroPoint;
        unsigned int m_InHeight, m_InWidth, m_OutHeight, m_OutWidth;
        bool m_AlignCorners;
        bool m_HalfPixel;
        std::vector<int> m_Input;
        // Typed in as numbers, not computed by a loop as in the neighbouring tests, so a change to
        // the interpolation has to be worked out again by hand.
        std::vector<int> m_Expected;
    };
    const std::vector<Case> cases = {
        // (10 x 341 + 20 x 683) / 1024 = 16.67; centre 31934009 / 2^20 = 30.45; (20 x 341 + 41 x 683) / 1024 = 34.01.
        {"u8 2x2 to 3x3", DataType::QAsymmU8, 3, 2, 2, 3, 3, false, false, {10, 20, 30, 41},
         {10, 17, 20, 23, 30, 34, 30, 37, 41}},
        // Halves of stored values go away from zero: -15.5 -> -16 (decoding with zero point -128 gives -15).
        {"s8 1x2 to 1x4 halves", DataType::QAsymmS8, -128, 1, 2, 1, 4, false, false, {-10, -21}, {-10, -16, -21, -21}},
        // Step 512: 15, 25.25 -> 25, 30.5 -> 31, 35.5 -> 36.
        {"u8 aligned corners 2x2 to 3x3", DataType::QAsymmU8, 0, 2, 2, 3, 3, true, false, {10, 20, 30, 41},
         {10, 15, 20, 20, 25, 31, 30, 36, 41}},
        // Half-pixel: 683 x o + 341 - 512 = -171 (first pixel alone), 512 (half), 1195 (last pixel alone):
        // (-100 + 51) / 2 = -24.5 -> -25.
        {"s8 half pixel 1x2 to 1x3", DataType::QAsymmS8, -128, 1, 2, 1, 3, false, true, {-100, 51}, {-100, -25, 51}},
    };
    for (const Case& c : cases)
    {
        ResizeDescriptor desc;
        desc.m_Method = ResizeMethod::Bilinear;
        desc.m_AlignCorners = c.m_AlignCorners;
        desc.m_HalfPixelCenters = c.m_HalfPixel;
        desc.m_TargetHeight = c.m_OutHeight;
        desc.m_TargetWidth = c.m_OutWidth;
        desc.m_DataLayout = DataLayout::NHWC;
        // Both sides have the same scale and zero point, so nothing is rescaled and any difference
        // from the table comes from the interpolation.
        const TensorInfo in = Q({1, c.m_InHeight, c.m_InWidth, 1}, c.m_Type, 0.1f, c.m_ZeroPoint);
        const TensorInfo out = Q({1, c.m_OutHeight, c.m_OutWidth, 1}, c.m_Type, 0.1f, c.m_ZeroPoint);
        const WorkloadInfo info = MakeInfo(LayerType::Resize, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, c.m_Input)}), c.m_Expected) << c.m_Name;
    }
}

// ---- data moves -------------------------------------------------------------------------------------------------

TEST_P(QuantizedKernelTest, ConcatenationRescalesInputsOfOtherScales)
{
    // uint8 and int8 inputs of other scales and zero points into one output: round(q * s + b) + zpOut with
    // s = inScale * (1 / outScale), b = -zpIn * s in float; an input of the output's quantization is copied.
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        // The quantization of the first input only; the second input takes that of the output, so
        // one layer covers both the rescaled and the copied path.
        float m_Scale0;
        int m_Offset0;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8", DataType::QAsymmU8, 0.5f, 3, 1.0f, 128},
        {"u8 saturating", DataType::QAsymmU8, 0.1f, 200, 0.02f, 10},
        {"s8", DataType::QAsymmS8, 0.75f, -1, 0.5f, -128},
    };
    for (const Case& c : cases)
    {
        TensorInfo a = Q({1, 8}, c.m_Type, c.m_Scale0, c.m_Offset0);
        TensorInfo b = Q({1, 8}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        TensorInfo out = Q({2, 8}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        OriginsDescriptor desc(2, 2);
        // Places the second input at row 1 of the output; the first keeps its default origin. The
        // arguments are the view, the dimension and the coordinate.
        desc.SetViewOriginCoord(1, 0, 1);
        const std::vector<int> x = Spread(8, c.m_Type, 10);
        const std::vector<int> y = Spread(8, c.m_Type, 11);
        std::vector<int> expected;
        // Multiplies by the reciprocal instead of dividing by the output scale. In float the two
        // can differ in the last bit, which is enough to move a value that lies on a half.
        const float s = c.m_Scale0 * (1.0f / c.m_OutScale);
        const float bias = float(-c.m_Offset0) * s;
        for (int v : x)
        {
            // The row "u8" has s = 0.5 and bias = -1.5, so the stored value 4 gives 0.5, rounded
            // to 1 and stored as 129.
            expected.push_back(int(Clamp(int64_t(std::round(float(v) * s + bias)) + c.m_OutOffset, c.m_Type)));
        }
        // Joining along the first dimension puts the second input's bytes after those of the
        // first, and they must arrive unchanged.
        expected.insert(expected.end(), y.begin(), y.end());
        WorkloadInfo info = MakeInfo(LayerType::Concat, desc, {a, b}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x), Store(c.m_Type, y)}), expected) << c.m_Name;
    }
}

// Runs the tests of this fixture on both backends, including those defined further down in the
// file: gtest collects them wherever they stand relative to this line. The lambda makes the
// backend's name part of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, QuantizedKernelTest, ::testing::Values("CpuRef", "CpuAcc"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace

// ---- end to end -------------------------------------------------------------------------------------------------

namespace
{

// Carries a backend and a data type, so the same network is checked for each combination of the
// two.
class QuantizedNetworkTest : public ::testing::TestWithParam<std::tuple<std::string, DataType>>
{
};

TEST_P(QuantizedNetworkTest, SmallNetworkGivesTheLayerByLayerIntegers)
{
    // in [1, 2, 2, 3] -> 1x1 convolution to 2 channels -> ReLU6 -> 2x2 average pool -> add a constant [2]
    // -> out [1, 1, 1, 2]; each step derived here in integers.
    const std::string backend = std::get<0>(GetParam());
    const DataType type = std::get<1>(GetParam());
    const bool u8 = type == DataType::QAsymmU8;
    // As in the layer tests, int8 data goes with symmetric QSymmS8 weights, whose zero point below
    // is 0.
    const DataType wType = u8 ? type : DataType::QSymmS8;
    const int inZp = u8 ? 128 : -1;
    const int wZp = u8 ? 120 : 0;
    const int actZp = u8 ? 0 : -128;
    // The activation scale 6/255 makes the range of ReLU6 fill the type exactly: 0 to 255 for
    // uint8 and -128 to 127 for int8. The constant k has a scale of its own, so the addition has
    // to rescale both operands.
    const float inS = 0.5f, wS = 0.25f, actS = 6.0f / 255, kS = 0.05f, outS = 0.03f;
    const int kZp = u8 ? 7 : -3;
    const int outZp = u8 ? 100 : 10;
    TensorInfo inInfo = Q({1, 2, 2, 3}, type, inS, inZp);
    TensorInfo actInfo = Q({1, 2, 2, 2}, type, actS, actZp);
    TensorInfo poolInfo = Q({1, 1, 1, 2}, type, actS, actZp);
    TensorInfo kInfo = Q({2}, type, kS, kZp);
    TensorInfo outInfo = Q({1, 1, 1, 2}, type, outS, outZp);
    const std::vector<int> x = Spread(12, type, 12, inZp, 9);
    const std::vector<int> w = Spread(6, wType, 13, wZp, 5);
    const std::vector<int> bias = {7, -4};
    const std::vector<int> k = Spread(2, type, 14, kZp, 40);

    // Expected: convolution, clamp to [zp, zp + round(6 / scale)], average with halves away from zero, add.
    std::vector<int64_t> act(8);
    // The convolution writes straight into the activation's quantization (actS and actZp), so the
    // activation after it has nothing to rescale and only clamps.
    const Multiplier convQ = Quantize(double(inS) * double(wS) / double(actS));
    for (int p = 0; p < 4; ++p)
        for (int o = 0; o < 2; ++o)
        {
            int64_t acc = bias[o];
            for (int i = 0; i < 3; ++i)
            {
                // The kernel is 1x1, so a pixel's output uses that pixel alone: row o of the
                // weights times its three channels.
                acc += int64_t(x[p * 3 + i] - inZp) * (w[o * 3 + i] - wZp);
            }
            const int64_t relu6High = actZp + int64_t(std::round(6.0f / actS));
            act[p * 2 + o] = std::min(std::max(Clamp(Scale(acc, convQ) + actZp, type), int64_t(actZp)), relu6High);
        }
    std::vector<int> expected;
    for (int o = 0; o < 2; ++o)
    {
        // The four pixels of channel o, two values apart because the two channels are interleaved.
        const int64_t sum = act[o] + act[2 + o] + act[4 + o] + act[6 + o];
        // Rounds |sum| / 4 with halves up by doubling both sides: a sum of 10 gives 24 / 8 = 3 for
        // 2.5, and the next line puts the sign back.
        const int64_t magnitude = (2 * std::llabs(sum) + 4) / 8;
        const int64_t pooled = sum < 0 ? -magnitude : magnitude;
        const double twice = 2.0 * std::max(actS, kS);
        // The same scheme as in the test of addition: centred values with 20 extra bits, each
        // scaled by its ratio to twice the larger scale. The pooled value still has the
        // activation's zero point, which has to come off first.
        const int64_t a = Scale((pooled - actZp) * (int64_t(1) << 20), Quantize(actS / twice));
        const int64_t b = Scale(int64_t(k[o] - kZp) * (int64_t(1) << 20), Quantize(kS / twice));
        expected.push_back(int(Clamp(Scale(a + b, Quantize(twice / (double(1 << 20) * outS))) + outZp, type)));
    }

    INetworkPtr net = INetwork::Create();
    IConnectableLayer* in = net->AddInputLayer(0, "in");
    Convolution2dDescriptor conv;
    conv.m_BiasEnabled = true;
    conv.m_DataLayout = DataLayout::NHWC;
    // Held in locals to the end of the test, because each ConstTensor below is built from a bare
    // pointer into one of these buffers.
    const Bytes wBytes = Store(wType, w);
    const Bytes bBytes = Store(DataType::Signed32, bias);
    const Bytes kBytes = Store(type, k);
    TensorInfo wInfo = Q({2, 1, 1, 3}, wType, wS, wZp);
    wInfo.SetConstant(true);
    TensorInfo bInfo({2}, DataType::Signed32, inS * wS, 0, true);
    TensorInfo kConst = kInfo;
    kConst.SetConstant(true);
    IConnectableLayer* c = net->AddConvolution2dLayer(conv, ConstTensor(wInfo, wBytes.data()),
                                                      Optional<ConstTensor>(ConstTensor(bInfo, bBytes.data())), "conv");
    IConnectableLayer* relu =
        net->AddActivationLayer(ActivationDescriptor(ActivationFunction::BoundedReLu, 6.0f, 0.0f), "relu6");
    Pooling2dDescriptor pool;
    // A 2x2 window on a 2x2 image with no padding set leaves one pixel per channel, which is the
    // shape of poolInfo.
    pool.m_PoolType = PoolingAlgorithm::Average;
    pool.m_PoolWidth = pool.m_PoolHeight = 2;
    pool.m_StrideX = pool.m_StrideY = 1;
    pool.m_DataLayout = DataLayout::NHWC;
    IConnectableLayer* p = net->AddPooling2dLayer(pool, "pool");
    IConnectableLayer* constant = net->AddConstantLayer(ConstTensor(kConst, kBytes.data()), "k");
    IConnectableLayer* add = net->AddAdditionLayer("add");
    IConnectableLayer* out = net->AddOutputLayer(0, "out");
    // Connects the first output of one layer to an input of the next and describes the tensor that
    // flows between them. The slot number is needed only for the constant, which is the second
    // operand of the addition.
    auto link = [](IConnectableLayer* a, IConnectableLayer* z, const TensorInfo& info, unsigned int slot = 0) {
        a->GetOutputSlot(0).Connect(z->GetInputSlot(slot));
        a->GetOutputSlot(0).SetTensorInfo(info);
    };
    link(in, c, inInfo);
    link(c, relu, actInfo);
    link(relu, p, actInfo);
    link(p, add, poolInfo);
    link(constant, add, kInfo, 1);
    link(add, out, outInfo);

    convnet::LoadedConvNet loaded = convnet::LoadOn(*net, backend);
    // A negative id means that the network did not load. The assertion ends the test here, before
    // the runtime is used with that id.
    ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
    const Bytes input = Store(type, x);
    // Filled with a pattern and not with zeros, so that an output the network leaves unwritten is
    // unlikely to pass for a result.
    Bytes output(2, 0xCD);
    TensorInfo constIn = inInfo;
    constIn.SetConstant(true);
    InputTensors inputs{{0, ConstTensor(constIn, input.data())}};
    OutputTensors outputs{{0, Tensor(outInfo, output.data())}};
    ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, inputs, outputs), Status::Success);
    EXPECT_EQ(Load(type, output), expected);
}

// Two backends and two types, so the test runs four times.
INSTANTIATE_TEST_SUITE_P(Backends, QuantizedNetworkTest,
                         ::testing::Combine(::testing::Values("CpuRef", "CpuAcc"),
                                            ::testing::Values(DataType::QAsymmU8, DataType::QAsymmS8)));

TEST_P(QuantizedKernelTest, ClampAfterConvolutionFoldsOnlyWhereItIsTheSameClamp)
{
    // in [1, 4, 4, 3] -> 1x1 convolution to 4 channels -> ReLu/BoundedReLu -> out 0 (and, in one case, the
    // convolution's own output -> out 1). CpuAcc folds a clamp of one quantization in and out into the
    // convolution when nothing else reads it; either way every value is the separate clamp's.
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        ActivationFunction m_Function;
        float m_Upper;
        float m_Lower;
        float m_ActScale; // the activation's output scale; the convolution's is 0.05
        bool m_SecondReader;
        // What CpuAcc is expected to do; on CpuRef the test expects no folding for any row.
        bool m_Folds;
    };
    const std::vector<Case> cases = {
        {"u8 relu6", DataType::QAsymmU8, ActivationFunction::BoundedReLu, 6.0f, 0.0f, 0.05f, false, true},
        {"s8 relu", DataType::QAsymmS8, ActivationFunction::ReLu, 0.0f, 0.0f, 0.05f, false, true},
        {"s8 clamp to [-1, 1]", DataType::QAsymmS8, ActivationFunction::BoundedReLu, 1.0f, -1.0f, 0.05f, false, true},
        {"u8 relu6 rescaled", DataType::QAsymmU8, ActivationFunction::BoundedReLu, 6.0f, 0.0f, 0.03f, false, false},
        {"u8 relu6 read twice", DataType::QAsymmU8, ActivationFunction::BoundedReLu, 6.0f, 0.0f, 0.05f, true, false},
    };
    for (const Case& c : cases)
    {
        const bool u8 = c.m_Type == DataType::QAsymmU8;
        const DataType wType = u8 ? c.m_Type : DataType::QSymmS8;
        const int inZp = u8 ? 131 : 3, wZp = u8 ? 119 : 0, convZp = u8 ? 40 : -20, actZp = u8 ? 10 : -7;
        const float inS = 0.02f, wS = 0.1f, convS = 0.05f;
        // With the convolution's scale the activation also gets its zero point, so input and
        // output have one quantization, which is the condition for folding. The row with scale
        // 0.03 gets a zero point of its own as well.
        const int zp = c.m_ActScale == convS ? convZp : actZp;
        const TensorInfo inInfo = Q({1, 4, 4, 3}, c.m_Type, inS, inZp);
        const TensorInfo convInfo = Q({1, 4, 4, 4}, c.m_Type, convS, convZp);
        const TensorInfo actInfo = Q({1, 4, 4, 4}, c.m_Type, c.m_ActScale, zp);
        const std::vector<int> x = Spread(48, c.m_Type, 5);
        const std::vector<int> w = Spread(12, wType, 6, wZp, 60);
        const std::vector<int> bias = {900, -2500, 40, -300};

        // Expected: the convolution's stored values, then the activation's rescale (if any) and clamp.
        int64_t low = std::max<int64_t>(Clamp(-1000, c.m_Type), zp);
        int64_t high = Clamp(1000, c.m_Type);
        if (c.m_Function == ActivationFunction::BoundedReLu)
        {
            // The bounds in stored form, kept within the type. For the clamp to [-1, 1] at scale
            // 0.05 and zero point -20 they are -40 and 0. Plain ReLu skips this block and keeps
            // the zero point as its lower bound.
            low = std::max<int64_t>(Clamp(-1000, c.m_Type), zp + int64_t(std::round(c.m_Lower / c.m_ActScale)));
            high = std::min<int64_t>(high, zp + int64_t(std::round(c.m_Upper / c.m_ActScale)));
        }
        const Multiplier convQ = Quantize(double(inS) * double(wS) / double(convS));
        // Needed only by rows whose activation changes the scale; the others leave it unused
        // below.
        const Multiplier actQ = Quantize(double(convS) / double(c.m_ActScale));
        std::vector<int> convolved(64);
        std::vector<int> expected(64);
        for (int p = 0; p < 16; ++p)
            for (int o = 0; o < 4; ++o)
            {
                int64_t acc = bias[o];
                for (int i = 0; i < 3; ++i)
                {
                    acc += int64_t(x[p * 3 + i] - inZp) * (w[o * 3 + i] - wZp);
                }
                const int64_t stored = Clamp(Scale(acc, convQ) + convZp, c.m_Type);
                // Equal zero points stand for equal quantization here: each type's activation zero
                // point (10 or -7) differs from that of its convolution (40 or -20), so they match
                // only when the activation took over the convolution's.
                const int64_t rescaled = zp == convZp ? stored : Clamp(zp + Scale(stored - convZp, actQ), c.m_Type);
                // The values before the clamp are kept too, because the row with a second reader
                // also exposes them as output 1.
                convolved[p * 4 + o] = int(stored);
                expected[p * 4 + o] = int(std::min(std::max(rescaled, low), high));
            }

        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        Convolution2dDescriptor conv;
        conv.m_BiasEnabled = true;
        conv.m_DataLayout = DataLayout::NHWC;
        const Bytes wBytes = Store(wType, w);
        const Bytes bBytes = Store(DataType::Signed32, bias);
        TensorInfo wInfo = Q({4, 1, 1, 3}, wType, wS, wZp);
        wInfo.SetConstant(true);
        const TensorInfo bInfo({4}, DataType::Signed32, inS * wS, 0, true);
        IConnectableLayer* cv = net->AddConvolution2dLayer(
            conv, ConstTensor(wInfo, wBytes.data()), Optional<ConstTensor>(ConstTensor(bInfo, bBytes.data())), "conv");
        IConnectableLayer* act =
            net->AddActivationLayer(ActivationDescriptor(c.m_Function, c.m_Upper, c.m_Lower), "act");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        in->GetOutputSlot(0).Connect(cv->GetInputSlot(0));
        in->GetOutputSlot(0).SetTensorInfo(inInfo);
        cv->GetOutputSlot(0).Connect(act->GetInputSlot(0));
        cv->GetOutputSlot(0).SetTensorInfo(convInfo);
        act->GetOutputSlot(0).Connect(out->GetInputSlot(0));
        act->GetOutputSlot(0).SetTensorInfo(actInfo);
        if (c.m_SecondReader)
        {
            // A second output reads the convolution directly. Folding the clamp in would lose the
            // unclamped values this reader needs, so the two layers have to stay apart.
            cv->GetOutputSlot(0).Connect(net->AddOutputLayer(1, "raw")->GetInputSlot(0));
        }

        convnet::LoadedConvNet loaded = convnet::LoadOn(*net, GetParam());
        ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
        const std::shared_ptr<IProfiler> profiler = loaded.m_Runtime->GetProfiler(loaded.m_Id);
        ASSERT_NE(profiler, nullptr);
        // Switched on before the workload runs, as the assertion at the end looks for the rows
        // that this run leaves in the profile.
        profiler->EnableProfiling(true);
        const Bytes input = Store(c.m_Type, x);
        Bytes output(64, 0xCD);
        Bytes raw(64, 0xCD);
        TensorInfo constIn = inInfo;
        constIn.SetConstant(true);
        OutputTensors outputs{{0, Tensor(actInfo, output.data())}};
        if (c.m_SecondReader)
        {
            // Output 1 exists only when the second reader was added, so it is bound only then.
            outputs.push_back({1, Tensor(convInfo, raw.data())});
        }
        ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, {{0, ConstTensor(constIn, input.data())}}, outputs),
                  Status::Success)
            << c.m_Name;
        // Compared whether or not the clamp was folded: folding may change how the work is divided
        // but not a single byte of the result.
        EXPECT_EQ(Load(c.m_Type, output), expected) << c.m_Name;
        if (c.m_SecondReader)
        {
            EXPECT_EQ(Load(c.m_Type, raw), convolved) << c.m_Name;
        }
        std::ostringstream json;
        profiler->Print(json);
        const bool folded = c.m_Folds && GetParam() == "CpuAcc";
        // Looks for the joined layer name in the printed profile. It has to be there exactly once
        // if the clamp was folded and not at all otherwise, so an unexpected fold fails as well as
        // a missing one.
        EXPECT_EQ(CountOf(json.str(), "\"layer\": \"conv+act\""), folded ? 1u : 0u) << c.m_Name << "\n" << json.str();
    }
}

} // namespace

// ---- nonlinear kinds in fixed point -------------------------------------------------------------------------------

namespace
{

/// A gemmlowp-style fixed-point number: raw / 2^(31 - bits), kept in int64 and saturated to 32 bits where the
/// published arithmetic saturates.
struct Fixed
{
    // With 4 integer bits a raw value of 2^27 is 1.0; with 0 bits the range is [-1, 1) and 1.0
    // itself does not fit.
    int64_t raw = 0;
    int bits = 0;
};

int64_t Sat32(int64_t v)
{
    return std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX);
}

int64_t Wrap32(int64_t v)
{
    // Keeps the low 32 bits, as a wrapping 32-bit addition would: INT32_MAX + 1 becomes INT32_MIN.
    // Sat32 is the counterpart that stops at the ends, and the functions below choose between them
    // on purpose.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

Fixed Mul(Fixed a, Fixed b)
{
    // The high product divides by 2^31, so the integer bits of the factors simply add: 0 and 2
    // bits give 2, and 2 and 2 give 4. Callers that need the former format go back to it with To.
    return {HighMul(a.raw, b.raw), a.bits + b.bits};
}

Fixed Plus(Fixed a, Fixed b)
{
    // Both operands must have the same number of integer bits. Only that of the first is passed on
    // and nothing compares them, so a mixed call would give a number with a wrong meaning. Minus
    // has the same rule.
    return {Wrap32(a.raw + b.raw), a.bits};
}

Fixed Minus(Fixed a, Fixed b)
{
    return {Wrap32(a.raw - b.raw), a.bits};
}

/// Rounding multiply by 2^e: saturating left shift or rounding (half away from zero) right shift.
int64_t Pot(int64_t raw, int e)
{
    return e >= 0 ? Sat32(raw * (int64_t(1) << e)) : DivPot(raw, -e);
}

Fixed To(Fixed a, int bits)
{
    // Fewer integer bits mean a shift to the left, which saturates values that no longer fit; more
    // bits mean a shift to the right with rounding. From 4 bits to 0 the raw value is multiplied
    // by 16, so anything at 1.0 or above ends at INT32_MAX.
    return {Pot(a.raw, a.bits - bits), bits};
}

Fixed One(int bits)
{
    // Without integer bits 1.0 would be 2^31, one more than fits, so the largest value takes its
    // place; with 2 bits it is exactly 2^29.
    return {bits == 0 ? INT32_MAX : int64_t(1) << (31 - bits), bits};
}

// Shifts the argument by 1/8 (2^28 with no integer bits) so that x lies within 1/8 of zero, then
// builds a polynomial up to the fourth power in x. The result is c x (1 + x + t), written as c + c
// x (x + t) because a 1 cannot be represented without integer bits. The order of the products and
// roundings fixes the last bits and must not be rearranged.
Fixed ExpQuarter(Fixed a) // a in [-1/4, 0), no integer bits
{
    const Fixed x = Plus(a, {int64_t(1) << 28, 0});
    const Fixed x2 = Mul(x, x);
    const Fixed x3 = Mul(x2, x);
    const Fixed x4 = Mul(x2, x2);
    const Fixed x4q = {DivPot(x4.raw, 2), 0};
    Fixed t = Plus(Mul(Plus(x4q, x3), {715827883, 0}), x2);
    t = {DivPot(t.raw, 1), 0};
    const Fixed c = {1895147668, 0};
    return Plus(c, Mul(c, Plus(x, t)));
}

Fixed ExpNegative(Fixed a)
{
    // Splits a negative argument into a rest r in [-1/4, 0) and a whole number of quarters.
    // ExpQuarter handles the rest, and each bit set in the number of quarters multiplies in one
    // factor from the table.
    const int fb = 31 - a.bits;
    const int64_t quarter = int64_t(1) << (fb - 2);
    // Masking the two's complement value gives its distance above the next lower multiple of 1/4,
    // also for negative numbers. For -0.6 that is 0.15, so r is -0.1, and the remaining multiple
    // below is 0.5.
    const Fixed r = {Wrap32((a.raw & (quarter - 1)) - quarter), a.bits};
    Fixed result = ExpQuarter(To(r, 0));
    const int64_t rem = Wrap32(r.raw - a.raw);
    const int64_t mult[] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
    // The steps stand for 1/4, 1/2, 1, 2, 4, 8 and 16, and bit fb + e of rem tells whether the
    // step is part of the number. For the 0.5 left over from -0.6 only e = -1 applies, the second
    // entry of the table. The test on a.bits skips steps that the format cannot hold: with 4
    // integer bits the loop uses nothing above 8.
    for (int e = -2; e <= 4; ++e)
    {
        if (a.bits > e && ((static_cast<uint64_t>(rem) >> (fb + e)) & 1))
        {
            result = Mul(result, {mult[e + 2], 0});
            result.bits = 0;
        }
    }
    // Applies only to formats with more than 5 integer bits, which reach below -32; there the
    // result is set to 0. With 5 bits or fewer the range ends at -32 and the factors cover it.
    if (a.bits > 5 && a.raw < -(int64_t(1) << (36 - a.bits)))
    {
        result.raw = 0;
    }
    // Zero is answered separately because the split puts it one quarter off: r would be -1/4 and
    // rem negative, and the loop would read sign bits as steps.
    return a.raw == 0 ? One(0) : result;
}

// Newton's iteration for the reciprocal of (1 + a) / 2, which converges to x = 2 / (1 + a). With a
// = 1/3 the half is 2/3 and x is 1.5: the first form returns half of it, 0.75, and the other
// returns x - 1 = 0.5, which equals (1 - a) / (1 + a).
Fixed Newton(Fixed a, bool oneMinus) // 1 / (1 + a) or (1 - a) / (1 + a), a in [0, 1)
{
    const int64_t sum = a.raw + INT32_MAX;
    // INT32_MAX stands in for 1.0. The sum can reach almost 2, so it is formed in 64 bits and
    // halved at once, with halves rounded away from zero.
    const Fixed half = {(sum + (sum >= 0 ? 1 : -1)) / 2, 0};
    // A straight line in `half` gives the first guess. It has 2 integer bits because x runs up to
    // 2.
    Fixed x = Plus({1515870810, 2}, Mul(half, {-1010580540, 2}));
    for (int i = 0; i < 3; ++i)
    {
        const Fixed hx = Mul(half, x);
        // The product has 4 integer bits and is brought back to 2 before it is added, as Plus
        // requires.
        x = Plus(x, To(Mul(x, Minus(One(2), hx)), 2));
    }
    // Reading the raw value of x with one integer bit in place of two halves it without losing a
    // bit. Both results are then converted to no integer bits, where a value of 1 saturates to
    // INT32_MAX.
    return oneMinus ? To(Minus(x, One(2)), 0) : To({x.raw, 1}, 0);
}

int64_t LogisticRaw(Fixed a)
{
    // Zero gives exactly one half, 2^30 with no integer bits. Other values use the function's
    // symmetry: exp(-|a|) goes into 1 / (1 + e), and a negative argument takes 1 minus that, with
    // INT32_MAX as the 1.
    if (a.raw == 0)
    {
        return int64_t(1) << 30;
    }
    const int64_t r = Newton(ExpNegative({-std::llabs(a.raw), a.bits}), false).raw;
    return a.raw > 0 ? r : INT32_MAX - r;
}

int64_t TanhRaw(Fixed a)
{
    if (a.raw == 0)
    {
        return 0;
    }
    // Giving the same raw value one more integer bit doubles the number, so this is exp(-2|a|)
    // without a multiplication, and (1 - e) / (1 + e) of it is tanh |a|. The sign is put back in
    // the next line.
    const int64_t t = Newton(ExpNegative({-std::llabs(a.raw), a.bits + 1}), true).raw;
    return a.raw < 0 ? -t : t;
}

int Radius(int bits, int shift)
{
    // The largest centred input that still fits the fixed-point format once it is shifted left.
    // For a scale of 0.0625 and 4 integer bits the multiplier shifts by 24, so the radius is 15 x
    // 2^27 / 2^24 = 120.
    return int(std::floor(double((int64_t(1) << bits) - 1) * double(int64_t(1) << (31 - bits)) /
                          double(int64_t(1) << shift)));
}

} // namespace

TEST_P(QuantizedKernelTest, SigmoidAndTanhInFixedPoint)
{
    struct Case
    {
        const char* m_Name;
        ActivationFunction m_Function;
        DataType m_Type;
        float m_Scale;
        int m_Offset;
    };
    const std::vector<Case> cases = {
        {"u8 sigmoid", ActivationFunction::Sigmoid, DataType::QAsymmU8, 0.05f, 128},
        {"u8 sigmoid wide", ActivationFunction::Sigmoid, DataType::QAsymmU8, 0.3f, 10},
        {"s8 sigmoid", ActivationFunction::Sigmoid, DataType::QAsymmS8, 0.0625f, -5},
        {"u8 tanh", ActivationFunction::TanH, DataType::QAsymmU8, 0.02f, 128},
        {"s8 tanh saturating", ActivationFunction::TanH, DataType::QAsymmS8, 0.1f, 127},
    };
    for (const Case& c : cases)
    {
        const bool sigmoid = c.m_Function == ActivationFunction::Sigmoid;
        const bool u8 = c.m_Type == DataType::QAsymmU8;
        // The output quantization is tied to the function: 0 to 1 in steps of 1/256, or -1 to 1 in
        // steps of 1/128, with the zero point placed so that the range covers the type. The shifts
        // by 23 and 24 below belong to these scales.
        const float outScale = sigmoid ? 1.0f / 256 : 1.0f / 128;
        const int outZp = sigmoid ? (u8 ? 0 : -128) : (u8 ? 128 : 0);
        TensorInfo in = Q({256}, c.m_Type, c.m_Scale, c.m_Offset);
        TensorInfo out = Q({256}, c.m_Type, outScale, outZp);
        const std::vector<int> x = EveryStoredValue(c.m_Type);
        // Turns a centred input into a raw value with 4 integer bits, so the factor is the input
        // scale times 2^(31 - 4).
        const Multiplier q = Quantize(double(c.m_Scale) * double(1 << 27));
        const int radius = Radius(4, q.shift);
        std::vector<int> expected;
        for (int v : x)
        {
            const int centred = v - c.m_Offset;
            int64_t y = 0;
            // Inputs at or beyond the radius do not fit the format; they go straight to the ends
            // of the type without evaluating the function.
            if (centred <= -radius)
            {
                y = u8 ? 0 : -128;
            }
            else if (centred >= radius)
            {
                y = u8 ? 255 : 127;
            }
            else
            {
                const Fixed f = {Scale(centred, q), 4};
                // The functions return 31 fractional bits. Dropping 23 leaves steps of 1/256 for
                // the sigmoid and dropping 24 leaves 1/128 for tanh. A centred 0 gives 2^30, and
                // 2^30 / 2^23 = 128, the stored form of 0.5 for uint8.
                y = Clamp(sigmoid ? DivPot(LogisticRaw(f), 23) + outZp : DivPot(TanhRaw(f), 24) + outZp, c.m_Type);
            }
            // The fixed point stays within a step of the real function.
            const double real = centred * double(c.m_Scale);
            const double exact = (sigmoid ? 1.0 / (1.0 + std::exp(-real)) : std::tanh(real)) / outScale + outZp;
            // Checks the expectation itself against the real function, apart from any backend. The
            // exact value is clamped to the type first, because a sigmoid near 1 would be 256, one
            // more than uint8 holds.
            EXPECT_LE(std::fabs(double(y) - std::min(std::max(exact, double(u8 ? 0 : -128)), double(u8 ? 255 : 127))),
                      1.0)
                << c.m_Name << " at " << v;
            expected.push_back(int(y));
        }
        ActivationDescriptor desc(c.m_Function, 1.0f, 1.0f);
        WorkloadInfo info = MakeInfo(LayerType::Activation, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

TEST_P(QuantizedKernelTest, SoftmaxInFixedPoint)
{
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        float m_Scale;
        float m_Beta;
        // Spread of the inputs around their centre; 0 draws them from the whole type, so that some
        // fall too far below the maximum to count.
        int m_Amplitude;
    };
    const std::vector<Case> cases = {
        {"u8 close values", DataType::QAsymmU8, 0.1f, 1.0f, 10},
        {"u8 spread, some below the cutoff", DataType::QAsymmU8, 0.25f, 1.0f, 0},
        {"s8 beta 0.5", DataType::QAsymmS8, 0.05f, 0.5f, 40},
    };
    const int rows = 2, depth = 9;
    for (const Case& c : cases)
    {
        const bool u8 = c.m_Type == DataType::QAsymmU8;
        TensorInfo in = Q({rows, depth}, c.m_Type, c.m_Scale, u8 ? 100 : 3);
        TensorInfo out = Q({rows, depth}, c.m_Type, 1.0f / 256, u8 ? 0 : -128);
        const std::vector<int> x = Spread(rows * depth, c.m_Type, 15, u8 ? 128 : 0, c.m_Amplitude);
        // Scales a difference to a raw value with 5 integer bits, hence 2^(31 - 5), with beta
        // folded in. The cap keeps the factor itself within 32 bits.
        const Multiplier q = Quantize(std::min(double(c.m_Beta) * double(c.m_Scale) * double(1 << 26), 2147483647.0));
        // Differences below this limit do not fit the format. Such entries are left out of the sum
        // and get probability 0.
        const int diffMin = -Radius(5, q.shift);
        std::vector<int> expected;
        for (int r = 0; r < rows; ++r)
        {
            const int maximum = *std::max_element(x.begin() + r * depth, x.begin() + (r + 1) * depth);
            // -1 marks an entry that was left out. The exponentials themselves are not negative,
            // so the sign alone tells the two apart later.
            std::vector<int64_t> e(depth, -1);
            int64_t sum = 0;
            for (int i = 0; i < depth; ++i)
            {
                // At most 0, and exactly 0 for the largest entry. The input's zero point cancels
                // in the difference, so it does not appear in the expectation.
                const int diff = x[r * depth + i] - maximum;
                if (diff >= diffMin)
                {
                    e[i] = ExpNegative({Scale(diff, q), 5}).raw;
                    // Each exponential is at most 1, and dividing by 2^12 gives the sum 12 integer
                    // bits, enough room for the nine entries. A value of 1 adds 2^19.
                    sum = Wrap32(sum + DivPot(e[i], 12));
                }
            }
            int headroom = 0;
            // Counts the zero bits above the highest set bit of the sum. The limit of 32 would
            // stop the loop on a sum of 0, where there is no such bit to find.
            while (headroom < 32 && !((static_cast<uint64_t>(sum) >> (31 - headroom)) & 1))
            {
                ++headroom;
            }
            // The sum is now 2^bitsOverUnit x (1 + f), with f in [0, 1) left in `shifted` once the
            // leading bit is taken away. That is the form Newton inverts. Two equal entries sum to
            // 2^20: headroom 11, bitsOverUnit 1 and f = 0.
            const int bitsOverUnit = 12 - headroom;
            const int64_t shifted = Wrap32(int64_t(static_cast<uint32_t>(static_cast<uint64_t>(sum) << headroom)) -
                                           (int64_t(1) << 31));
            const int64_t reciprocal = Newton({shifted, 0}, false).raw;
            for (int i = 0; i < depth; ++i)
            {
                // Multiplies by the reciprocal of 1 + f and divides by the power of two; the
                // further 23 bits go from 31 fractional bits to steps of 1/256. Two equal entries
                // give about 2^31 / 2^24 = 128 each, which is 0.5.
                const int64_t y = e[i] < 0 ? (u8 ? 0 : -128)
                                           : Clamp(DivPot(HighMul(reciprocal, e[i]), bitsOverUnit + 23) + (u8 ? 0 : -128),
                                                   c.m_Type);
                expected.push_back(int(y));
            }
        }
        SoftmaxDescriptor desc;
        desc.m_Beta = c.m_Beta;
        desc.m_Axis = -1;
        WorkloadInfo info = MakeInfo(LayerType::Softmax, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

namespace
{

int64_t HighMul16(int64_t a, int64_t b, bool rounding)
{
    // The 16-bit counterpart of HighMul with the same single overflow: -32768 times itself would
    // give 32768. The flag changes the rounding: a product of -20000 gives -1 with rounding and 0
    // without, because C++ division drops the fraction.
    if (a == INT16_MIN && b == INT16_MIN)
    {
        return INT16_MAX;
    }
    // Rounding: halves up; without: toward zero.
    return rounding ? FloorDiv(a * b + (1 << 14), 1 << 15) : (a * b) / (1 << 15);
}

int64_t Sat16(int64_t v)
{
    return std::min<int64_t>(std::max<int64_t>(v, INT16_MIN), INT16_MAX);
}

int64_t To16Bits(int64_t m)
{
    // Keeps the upper half of a 31-bit significand, rounded, so 2^30 becomes 16384. Close to
    // INT32_MAX the rounding would reach 32768, which 16 bits cannot hold, so the largest value is
    // returned instead.
    return m >= INT32_MAX - (1 << 15) ? INT16_MAX : (m + (1 << 15)) >> 16;
}

} // namespace

TEST_P(QuantizedKernelTest, HardSwishInSixteenBitFixedPoint)
{
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        float m_InScale;
        int m_InOffset;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8", DataType::QAsymmU8, 0.05f, 128, 0.04f, 20},
        {"u8 reluish multiplier above one", DataType::QAsymmU8, 0.9f, 100, 1.0f, 5},
        {"s8", DataType::QAsymmS8, 0.03f, -10, 0.02f, -100},
        {"s8 saturating", DataType::QAsymmS8, 0.2f, 0, 0.02f, -128},
    };
    for (const Case& c : cases)
    {
        const bool u8 = c.m_Type == DataType::QAsymmU8;
        // Inputs are multiplied by 128 before anything else to use most of 16 bits, so the scale
        // of such a value is 128 times smaller.
        const float hires = (1.0f / 128.0f) * c.m_InScale;
        const Multiplier outQ = Quantize(hires / c.m_OutScale);
        // Chosen so that the real range from -3 to 3 covers the whole 16-bit range; saturation at
        // its ends then does the clamping of relu6(x + 3).
        const Multiplier reluQ = Quantize(hires / (3.0f / 32768.0f));
        const int64_t outM = To16Bits(outQ.m);
        const int64_t reluM = To16Bits(reluQ.m);
        const int outExp = outQ.shift - 0;
        const int reluExp = reluQ.shift;
        const std::vector<int> x = EveryStoredValue(c.m_Type);
        std::vector<int> expected;
        for (int i = 0; i < 256; ++i)
        {
            // A centred value is at most 255 in size, so the product is at most 32640 and fits in
            // 16 bits.
            const int64_t in = (x[i] - c.m_InOffset) * 128;
            // The input in output units, with its power of two still to be applied. That shift
            // waits until after the last product, which keeps more bits.
            const int64_t preshiftOut = HighMul16(in, outM, true);
            int64_t r = in;
            if (reluExp > 0)
            {
                // The left shift is split: all but one bit is applied before the multiplication
                // and the last one after it. Both parts saturate, so inputs beyond -3 or 3 stay at
                // the ends of the range and do not wrap.
                r = Sat16(r * (int64_t(1) << (reluExp - 1)));
            }
            r = HighMul16(r, reluM, true);
            if (reluExp > 0)
            {
                r = Sat16(r * 2);
            }
            if (reluExp < 0)
            {
                r = DivPot(r, -reluExp);
            }
            // Moves [-32768, 32767] to [0, 32767], which reads as a factor between 0 and 1 with 15
            // fractional bits: relu6(x + 3) / 6. An input of 0 gives 16384, one half.
            r = (r + 32768) >> 1;
            // This product drops its fraction where the ones before it round, and the test depends
            // on that. DivPot needs an exponent that is not negative; the rows of the table keep
            // hires / m_OutScale below 1, so outExp is at most 0.
            const int64_t y = Clamp(DivPot(HighMul16(r, preshiftOut, false), -outExp) + c.m_OutOffset, c.m_Type);
            const double real = (x[i] - c.m_InOffset) * double(c.m_InScale);
            const double exact = real * std::min(std::max(real + 3.0, 0.0), 6.0) / 6.0 / c.m_OutScale + c.m_OutOffset;
            // A wider bound than the one for sigmoid and tanh, since 16-bit factors carry more
            // rounding error. It compares the expectation with the real function, not with a
            // backend.
            EXPECT_LE(std::fabs(double(y) - std::min(std::max(exact, u8 ? 0.0 : -128.0), u8 ? 255.0 : 127.0)), 1.5)
                << c.m_Name << " at " << x[i];
            expected.push_back(int(y));
        }
        TensorInfo in = Q({256}, c.m_Type, c.m_InScale, c.m_InOffset);
        TensorInfo out = Q({256}, c.m_Type, c.m_OutScale, c.m_OutOffset);
        ActivationDescriptor desc(ActivationFunction::HardSwish);
        WorkloadInfo info = MakeInfo(LayerType::Activation, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

TEST_P(QuantizedKernelTest, L2NormalizationInFixedPoint)
{
    // Rows of 5 channels: 1 / sqrt(sum of squares) by Newton-Raphson in three integer bits, outputs in 1/128.
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        int m_Offset;
        int m_Amplitude;
    };
    const std::vector<Case> cases = {
        {"u8", DataType::QAsymmU8, 128, 0},
        {"u8 small norms", DataType::QAsymmU8, 100, 2},
        {"s8", DataType::QAsymmS8, -3, 0},
        {"s8 all at the zero point", DataType::QAsymmS8, 7, 0},
    };
    const int rows = 4, depth = 5;
    for (const Case& c : cases)
    {
        const bool u8 = c.m_Type == DataType::QAsymmU8;
        std::vector<int> x = Spread(rows * depth, c.m_Type, 16, c.m_Offset, c.m_Amplitude);
        // Goes by the row's name, so renaming that row would silently lose the case. Its first
        // five values become the zero point, giving a sum of squares of 0.
        if (std::string(c.m_Name).find("zero point") != std::string::npos)
        {
            std::fill(x.begin(), x.begin() + depth, c.m_Offset);
        }
        std::vector<int> expected;
        for (int r = 0; r < rows; ++r)
        {
            int64_t squares = 0;
            for (int i = 0; i < depth; ++i)
            {
                squares += int64_t(x[r * depth + i] - c.m_Offset) * (x[r * depth + i] - c.m_Offset);
            }
            // 1 / sqrt(squares) as multiplier m and right shift s.
            int64_t m = INT32_MAX;
            // Sums of 0 and 1 keep this shift and the multiplier just under 1. A sum of 0 must not
            // enter the block below, whose search for the highest set bit would find none; its
            // outputs are the zero point, as each difference is 0.
            int s = 0;
            if (squares > 1)
            {
                int64_t v = squares;
                s = 11;
                // Dividing the sum by 4 halves its root, which one more right shift makes up for.
                // Five channels give at most 5 x 255 x 255 = 325125, so these rows start below the
                // limit.
                while (v >= (int64_t(1) << 29))
                {
                    v /= 4;
                    ++s;
                }
                int lz = 0;
                while (!((v >> (31 - lz)) & 1))
                {
                    ++lz;
                }
                // Counts shifts by two bits, since only an even shift can be taken out of a square
                // root. It leaves 3 or 4 zero bits on top, so v lies in [2^27, 2^29): with 13
                // leading zeros there are 5 pairs and v moves up by 10 bits.
                const int pairs = (lz - 1) / 2 - 1;
                s -= pairs;
                v <<= 2 * pairs;
                // Half of the input v >> 1, read with 3 integer bits. That input lies between 1/4
                // and 1, so its inverse root lies between 1 and 2, close enough for a start at 1.
                const Fixed halfInput = {DivPot(v >> 1, 1), 3};
                Fixed y = One(3);
                for (int i = 0; i < 5; ++i)
                {
                    const Fixed y3 = To(Mul(Mul(y, y), y), 3);
                    // One Newton step for the inverse square root, y = 1.5 y - (input / 2) y^3;
                    // 2^28 + 2^27 is 1.5 with 3 integer bits. The products carry more integer bits
                    // and are brought back to 3 each time.
                    y = To(Minus(Mul({(1 << 28) + (1 << 27), 3}, y), Mul(halfInput, y3)), 3);
                }
                m = HighMul(y.raw, 1518500250);
                // A small sum ends with a negative right shift, which is moved into the
                // multiplier. For a sum of squares of 4 there are 13 pairs, so s is 11 - 13 = -2
                // and m is shifted left by 2 to about 2^30, which stands for 1/2.
                if (s < 0)
                {
                    m = Wrap32(m << -s);
                    s = 0;
                }
            }
            for (int i = 0; i < depth; ++i)
            {
                const int64_t diff = x[r * depth + i] - c.m_Offset;
                // Both forms multiply by 128 for the output scale of 1/128 but round differently.
                // For uint8 the factor goes in before the high product and the shift follows; for
                // int8 it is part of the shift, 7 - s, that Scale applies.
                const int64_t y = u8 ? 128 + DivPot(HighMul(128 * diff, m), s)
                                     : Scale(diff, Multiplier{m, 7 - s});
                expected.push_back(int(Clamp(y, c.m_Type)));
            }
        }
        // The input scale does not enter the expected values: it cancels between an element and
        // the norm of its row.
        TensorInfo in = Q({rows, depth}, c.m_Type, 0.1f, c.m_Offset);
        TensorInfo out = Q({rows, depth}, c.m_Type, 1.0f / 128, u8 ? 128 : 0);
        L2NormalizationDescriptor desc;
        desc.m_DataLayout = DataLayout::NHWC;
        WorkloadInfo info = MakeInfo(LayerType::L2Normalization, desc, {in}, {out});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

struct DifferentialShape
{
    // The tables below fill these fields in order. The kernel is square, and depthwise entries
    // have as many outputs as channels.
    unsigned int m_Channels;
    unsigned int m_Out;
    unsigned int m_Kernel;
    unsigned int m_Stride;
    bool m_Depthwise;
};

/// CpuAcc's own kernel takes the layer, and its results on input x equal CpuRef's bit for bit.
void ExpectAccLayerEqualsReference(const WorkloadInfo& info, DataType type, const std::vector<int>& x,
                                   const std::string& what)
{
    std::string reason;
    // Asked before the comparison because a layer that CpuAcc's kernel declines can end up on
    // CpuRef's kernel, and then the comparison would only hold CpuRef against itself.
    EXPECT_TRUE(KernelRegistry::Instance().Find(BackendId("CpuAcc"), info.m_Type)->m_IsSupported(info, reason))
        << reason;
    EXPECT_EQ(RunQuantized("CpuAcc", info, {Store(type, x)}), RunQuantized("CpuRef", info, {Store(type, x)})) << what;
}

/// "QAsymmS8 per channel channels 3 -> 8 kernel 3 stride 2".
std::string DescribeConvolution(DataType type, bool perChannel, const DifferentialShape& s)
{
    return std::string(GetDataTypeName(type)) + (perChannel ? " per channel" : "") + " channels " +
           std::to_string(s.m_Channels) + " -> " + std::to_string(s.m_Out) + " kernel " + std::to_string(s.m_Kernel) +
           " stride " + std::to_string(s.m_Stride) + (s.m_Depthwise ? " depthwise" : "");
}

/// A seeded random convolution of `height` x `width` pixels (padded by half the kernel) on CpuAcc, expected
/// bit for bit equal to CpuRef's.
void ExpectAccConvolutionEqualsReference(std::mt19937& rng, DataType type, bool perChannel, const DifferentialShape& s,
                                         unsigned int height, unsigned int width)
{
    // The padding is half the kernel, 1 for a 3x3 window and 0 for 1x1. Nine pixels at stride 2
    // with a 3x3 kernel give (9 + 2 - 3) / 2 + 1 = 5. ConvolutionLayer gets the same padding
    // further down, and the two have to agree.
    const unsigned int outHeight = (height + 2 * (s.m_Kernel / 2) - s.m_Kernel) / s.m_Stride + 1;
    const unsigned int outWidth = (width + 2 * (s.m_Kernel / 2) - s.m_Kernel) / s.m_Stride + 1;
    std::uniform_int_distribution<int> zp(type == DataType::QAsymmU8 ? 0 : -128, type == DataType::QAsymmU8 ? 255 : 127);
    std::uniform_real_distribution<float> scale(0.001f, 0.5f);
    // The generator is shared with the caller, so each draw moves those that follow. Adding or
    // reordering draws gives the later layers of a test other data.
    const int inZp = zp(rng);
    const int outZp = zp(rng);
    const DataType wType = type == DataType::QAsymmU8 ? type : DataType::QSymmS8;
    const int wZp = type == DataType::QAsymmU8 ? zp(rng) : 0;
    TensorInfo in = Q({1, height, width, s.m_Channels}, type, scale(rng), inZp);
    TensorInfo out = Q({1, outHeight, outWidth, s.m_Out}, type, scale(rng) * 4, outZp);
    TensorInfo wInfo = s.m_Depthwise ? Q({1, s.m_Kernel, s.m_Kernel, s.m_Out}, wType, scale(rng), wZp)
                                     : Q({s.m_Out, s.m_Kernel, s.m_Kernel, s.m_Channels}, wType, scale(rng), wZp);
    if (perChannel)
    {
        std::vector<float> scales(s.m_Out);
        for (float& v : scales)
        {
            // Scales drawn independently for each channel, so every lane of a vector kernel needs
            // its own multiplier.
            v = scale(rng);
        }
        wInfo.SetQuantizationScales(scales);
        wInfo.SetQuantizationDim(Optional<unsigned int>(s.m_Depthwise ? 3u : 0u));
    }
    std::vector<int> x(in.GetNumElements());
    std::vector<int> w(wInfo.GetNumElements());
    std::vector<int> bias(s.m_Out);
    for (int& v : x)
    {
        v = zp(rng);
    }
    for (int& v : w)
    {
        // Symmetric int8 weights are halved to -64 to 63; uint8 weights use the whole range.
        v = wType == DataType::QAsymmU8 ? zp(rng) : zp(rng) / 2;
    }
    std::uniform_int_distribution<int> b(-20000, 20000);
    for (int& v : bias)
    {
        v = b(rng);
    }
    ConvolutionLayer layer(s.m_Depthwise, s.m_Kernel / 2, s.m_Stride, in, out, wInfo, Store(wType, w),
                           Store(DataType::Signed32, bias));
    ExpectAccLayerEqualsReference(layer.m_Case.m_Info, type, x,
                                  DescribeConvolution(type, perChannel, s) + " pixels " + std::to_string(height) +
                                      "x" + std::to_string(width));
}

/// Every type and quantization the differential tests cover: uint8 per tensor, int8 per tensor and per channel.
template <typename Body>
void ForEachDifferentialQuantization(Body body)
{
    for (DataType type : {DataType::QAsymmU8, DataType::QAsymmS8})
    {
        for (bool perChannel : {false, true})
        {
            // uint8 has no per-channel form here, which leaves three calls of `body`.
            if (!(perChannel && type == DataType::QAsymmU8))
            {
                body(type, perChannel);
            }
        }
    }
}

// Holds CpuAcc against CpuRef and not against numbers derived here; the tests above do that for
// CpuRef. The seed fixes the generator's sequence, but the standard leaves the mapping done by the
// distributions to the library, so another standard library may produce other layers.
TEST(QuantizedDifferential, CpuAccConvolutionsEqualTheReferenceBitForBit)
{
    // Seeded random layers around vector widths, with scales whose multipliers shift right by up to 16 bits.
    std::mt19937 rng(19);
    const DifferentialShape shapes[] = {{1, 3, 1, 1, false},  {3, 8, 3, 2, false},  {8, 13, 1, 1, false},
                                        {13, 16, 3, 1, false}, {16, 16, 3, 2, true}, {13, 13, 3, 1, true},
                                        {8, 8, 3, 1, true}};
    // The generator is captured by reference, so the layers of the three quantizations continue
    // one sequence and differ from each other.
    ForEachDifferentialQuantization([&](DataType type, bool perChannel) {
        for (const DifferentialShape& s : shapes)
        {
            ExpectAccConvolutionEqualsReference(rng, type, perChannel, s, 9, 9);
        }
    });
}

TEST(QuantizedDifferential, CpuAccMatrixProductTilesRequantizeBitForBit)
{
    // The matrix product requantizes each 6-row x 16-channel tile as it finishes, and gathers patches straight
    // from the stored bytes: output channels 1, 3, 13 and 17 leave part-filled panels (17 spills one channel
    // into a second); 7x5 = 35 pixels leave a part-filled tile of rows (4x3 = 12 at stride 2 fill two tiles).
    std::mt19937 rng(23);
    const DifferentialShape shapes[] = {{3, 1, 1, 1, false},  {13, 3, 1, 1, false}, {1, 13, 1, 1, false},
                                        {17, 17, 1, 1, false}, {3, 17, 3, 2, false}, {1, 13, 3, 1, false},
                                        {17, 3, 3, 1, false},  {13, 1, 3, 2, false}};
    ForEachDifferentialQuantization([&](DataType type, bool perChannel) {
        for (const DifferentialShape& s : shapes)
        {
            // Seven rows of five pixels; the stride-2 shapes turn them into 4 x 3 outputs.
            ExpectAccConvolutionEqualsReference(rng, type, perChannel, s, 7, 5);
        }
    });
}

/// A seeded 1x1 or 3x3 convolution of 7x5 pixels whose partial sums pass 2^24, where float sums of integers stop
/// being exact, but whose results stay small: inputs near the top of their range, each output channel's weights
/// at the top of theirs for the first half of its window and at the bottom for the second, so the sums climb
/// past 2^24 and come back. CpuAcc must equal CpuRef bit for bit.
void ExpectLongSumsEqualReference(std::mt19937& rng, DataType type, bool perChannel, const DifferentialShape& s)
{
    const bool u8 = type == DataType::QAsymmU8;
    const unsigned int height = 7;
    const unsigned int width = 5;
    const unsigned int pad = s.m_Kernel / 2;
    const unsigned int outHeight = (height + 2 * pad - s.m_Kernel) / s.m_Stride + 1;
    const unsigned int outWidth = (width + 2 * pad - s.m_Kernel) / s.m_Stride + 1;
    const DataType wType = u8 ? type : DataType::QSymmS8;
    // A multiplier of about 2^-9: a sum that is off by a few hundred changes outputs.
    const float inScale = 0.02f;
    const float wScale = 0.01f;
    // The zero point lies at the bottom of the type, so the inputs drawn below are 200 to 255 once
    // centred, for both types. All are positive, and the signs of the weights alone decide whether
    // a sum climbs or falls.
    TensorInfo in = Q({1, height, width, s.m_Channels}, type, inScale, u8 ? 0 : -128);
    TensorInfo out = Q({1, outHeight, outWidth, s.m_Out}, type, inScale * wScale * 512, u8 ? 128 : 0);
    TensorInfo wInfo = Q({s.m_Out, s.m_Kernel, s.m_Kernel, s.m_Channels}, wType, wScale, u8 ? 128 : 0);
    if (perChannel)
    {
        std::vector<float> scales(s.m_Out);
        for (size_t o = 0; o < scales.size(); ++o)
        {
            // Repeats the factors 1, 1.25 and 1.5, so that neighbouring channels have different
            // multipliers while all stay near the one the test is built around.
            scales[o] = wScale * (1.0f + 0.25f * static_cast<float>(o % 3));
        }
        wInfo.SetQuantizationScales(scales);
        wInfo.SetQuantizationDim(Optional<unsigned int>(0u));
    }
    std::uniform_int_distribution<int> high(u8 ? 200 : 72, u8 ? 255 : 127);
    std::vector<int> x(in.GetNumElements());
    for (int& v : x)
    {
        v = high(rng);
    }
    // The number of weights one output channel sums over. With 2048 channels and a 1x1 kernel, the
    // first 1024 steps add at least 200 x 127 = 25400 each, together 26009600, which is past 2^24
    // = 16777216.
    const size_t window = static_cast<size_t>(s.m_Kernel) * s.m_Kernel * s.m_Channels;
    std::vector<int> w(wInfo.GetNumElements());
    for (size_t i = 0; i < w.size(); ++i)
    {
        const bool top = i % window < window / 2;
        // Centred on the weights' zero point these are 127 and -127 for both types, so the second
        // half takes back about what the first half added.
        w[i] = u8 ? (top ? 255 : 1) : (top ? 127 : -127);
    }
    std::uniform_int_distribution<int> b(-20000, 20000);
    std::vector<int> bias(s.m_Out);
    for (int& v : bias)
    {
        v = b(rng);
    }
    // Half a window at the top of both ranges: 255 x 127 per step.
    EXPECT_GT(255.0 * 127.0 * static_cast<double>(window / 2) * (200.0 / 255.0), 16777216.0);
    ConvolutionLayer layer(false, pad, s.m_Stride, in, out, wInfo, Store(wType, w), Store(DataType::Signed32, bias));
    if (!acc::PackedIntGemm::Available())
    {
        // Without the integer product (AArch64) CpuAcc's float engines would sum past 2^24: it refuses the
        // layer, and CpuRef runs it.
        std::string reason;
        const WorkloadInfo& info = layer.m_Case.m_Info;
        EXPECT_FALSE(KernelRegistry::Instance().Find(BackendId("CpuAcc"), info.m_Type)->m_IsSupported(info, reason));
        EXPECT_NE(reason.find("2^24"), std::string::npos) << reason;
        // There is nothing to compare when CpuAcc refuses the layer; the check of the reason makes
        // sure it refused because of the long sums and not for something else.
        return;
    }
    ExpectAccLayerEqualsReference(layer.m_Case.m_Info, type, x, DescribeConvolution(type, perChannel, s));
}

TEST(QuantizedDifferential, CpuAccSumsPastTwoToTheTwentyFourEqualTheReference)
{
    // 1x1 layers of 2048 and 2400 channels or 3x3 ones of 288; 17 and 40 output channels leave part-filled
    // panels.
    std::mt19937 rng(29);
    const DifferentialShape shapes[] = {{2048, 17, 1, 1, false}, {288, 40, 3, 1, false}, {2400, 3, 1, 1, false},
                                        {288, 16, 3, 2, false}};
    // Runs the four shapes for each of the three quantizations with one generator, as the tests
    // before it do.
    ForEachDifferentialQuantization([&](DataType type, bool perChannel) {
        for (const DifferentialShape& s : shapes)
        {
            ExpectLongSumsEqualReference(rng, type, perChannel, s);
        }
    });
}

struct FullyConnectedShape
{
    unsigned int m_Batch;
    unsigned int m_Inputs;
    unsigned int m_Outputs;
    // True when the weights are stored as [outputs, inputs], false for [inputs, outputs]. It also
    // moves the axis that per-channel scales belong to.
    bool m_Transposed;
    /// Inputs near the top of their range, their second half the first again, and each output's weights at the
    /// top for the first half, at the bottom for the second: the sums pass 2^24 and come back to the bias.
    bool m_LongSums;
};

/// A seeded quantized fully connected layer whose weights and bias come from Constant layers (as a model's
/// do), on CpuAcc, expected bit for bit equal to CpuRef's.
void ExpectAccFullyConnectedEqualsReference(std::mt19937& rng, DataType type, bool perChannel,
                                            const FullyConnectedShape& s)
{
    const bool u8 = type == DataType::QAsymmU8;
    const DataType wType = u8 ? type : DataType::QSymmS8;
    std::uniform_int_distribution<int> any(u8 ? 0 : -128, u8 ? 255 : 127);
    std::uniform_real_distribution<float> scale(0.001f, 0.5f);
    // Long sums need known scales so that the output multiplier is exactly the one intended; other
    // layers draw theirs.
    const float inScale = s.m_LongSums ? 0.02f : scale(rng);
    const float wScale = s.m_LongSums ? 0.01f : scale(rng);
    const int inZp = s.m_LongSums ? (u8 ? 0 : -128) : any(rng);
    const int wZp = u8 ? (s.m_LongSums ? 128 : any(rng)) : 0;
    TensorInfo in = Q({s.m_Batch, s.m_Inputs}, type, inScale, inZp);
    TensorInfo wInfo = s.m_Transposed ? Q({s.m_Outputs, s.m_Inputs}, wType, wScale, wZp)
                                      : Q({s.m_Inputs, s.m_Outputs}, wType, wScale, wZp);
    if (perChannel)
    {
        std::vector<float> scales(s.m_Outputs);
        for (size_t o = 0; o < scales.size(); ++o)
        {
            scales[o] = wScale * (1.0f + 0.25f * static_cast<float>(o % 3));
        }
        wInfo.SetQuantizationScales(scales);
        // The axis that counts outputs, which depends on the weight order.
        wInfo.SetQuantizationDim(Optional<unsigned int>(s.m_Transposed ? 0u : 1u));
    }
    TensorInfo bInfo({s.m_Outputs}, DataType::Signed32, inScale * wScale, 0);
    // Long sums: a multiplier of 2^-5, so that a sum off by 16 changes outputs; random ones: sums of about
    // 64 x sqrt(inputs) x 64 land within the stored range.
    TensorInfo out = Q({s.m_Batch, s.m_Outputs}, type,
                       inScale * wScale * (s.m_LongSums ? 32.0f : 64.0f * std::sqrt(float(s.m_Inputs))),
                       u8 ? 128 : 0);
    std::uniform_int_distribution<int> high(u8 ? 200 : 72, u8 ? 255 : 127);
    std::vector<int> x(in.GetNumElements());
    for (size_t i = 0; i < x.size(); ++i)
    {
        const size_t column = i % s.m_Inputs;
        const size_t half = s.m_Inputs / 2;
        // The second half of each row repeats the first, while the weights change from 127 to
        // -127, so the two halves cancel exactly and only the bias is left. With 2400 inputs,
        // column 1200 copies column 0. If the count were odd, the last column would have no
        // partner and be drawn afresh.
        x[i] = !s.m_LongSums ? any(rng) : (column < half || column - half >= half ? high(rng) : x[i - half]);
    }
    std::vector<int> w(wInfo.GetNumElements());
    for (size_t o = 0; o < s.m_Outputs; ++o)
    {
        for (size_t i = 0; i < s.m_Inputs; ++i)
        {
            const bool top = i < s.m_Inputs / 2;
            const int value = s.m_LongSums ? (u8 ? (top ? 255 : 1) : (top ? 127 : -127))
                                           : (u8 ? any(rng) : any(rng) / 2);
            // The same weight for output o and input i goes to a different place in each order,
            // which lets both orders be tested with one loop.
            w[s.m_Transposed ? o * s.m_Inputs + i : i * s.m_Outputs + o] = value;
        }
    }
    std::uniform_int_distribution<int> b(s.m_LongSums ? -3000 : -20000, s.m_LongSums ? 3000 : 20000);
    std::vector<int> bias(s.m_Outputs);
    for (int& v : bias)
    {
        v = b(rng);
    }
    FullyConnectedDescriptor fc;
    fc.m_BiasEnabled = true;
    fc.m_TransposeWeightMatrix = s.m_Transposed;
    WorkloadInfo info = MakeInfo(LayerType::FullyConnected, fc, {in, wInfo, bInfo}, {out});
    const Bytes weights = Store(wType, w);
    const Bytes biases = Store(DataType::Signed32, bias);
    // Says which inputs are fixed while the layer exists: not the data, hence the null pointer,
    // but the weights and the bias. The pointers lead into the two buffers above, which have to
    // outlive both runs.
    info.m_ConstantInputs = {nullptr, weights.data(), biases.data()};
    const std::vector<Bytes> inputs = {Store(type, x), weights, biases};
    EXPECT_EQ(RunQuantized("CpuAcc", info, inputs), RunQuantized("CpuRef", info, inputs))
        << GetDataTypeName(type) << (perChannel ? " per channel" : "") << " batch " << s.m_Batch << " inputs "
        << s.m_Inputs << " outputs " << s.m_Outputs << (s.m_Transposed ? " transposed" : "")
        << (s.m_LongSums ? " long sums" : "");
}

TEST(QuantizedDifferential, CpuAccFullyConnectedEqualsTheReferenceBitForBit)
{
    // A classifier's 1024 x 1000 shape, batches that fill and part-fill tiles of 6 rows, outputs that leave
    // part-filled panels of 16, both weight orders, and 2400 inputs whose sums pass 2^24.
    std::mt19937 rng(31);
    const FullyConnectedShape shapes[] = {{1, 1024, 1000, true, false}, {7, 13, 17, false, false},
                                          {6, 40, 1, true, false},      {2, 2400, 19, true, true},
                                          {1, 2400, 3, false, true}};
    ForEachDifferentialQuantization([&](DataType type, bool perChannel) {
        for (const FullyConnectedShape& s : shapes)
        {
            ExpectAccFullyConnectedEqualsReference(rng, type, perChannel, s);
        }
    });
}

/// A depthwise layer of the differential table: `same` pads like TensorFlow's SAME (the odd pixel after), else
/// VALID; amplitude 0 draws inputs and weights over their whole range, else within +- amplitude of their zero
/// points (with a bias within +- 20), so that a multiplier above 1 still leaves values inside the type.
struct DepthwiseCase
{
    const char* m_Name;
    DataType m_Type;
    bool m_PerChannel;
    unsigned int m_Batch;
    unsigned int m_Height;
    unsigned int m_Width;
    unsigned int m_Channels;
    unsigned int m_Multiplier;
    unsigned int m_Kernel;
    unsigned int m_Stride;
    unsigned int m_Dilation;
    bool m_Same;
    bool m_Relu6;
    // Asks for an output scale small enough that the multiplier exceeds 1; it goes together with a
    // small amplitude in the table.
    bool m_ShiftsLeft; // input x weight / output scale above 1
    int m_Amplitude;
    unsigned int m_Threads; // 1: no pool
    // Across the rows, where they differ from the above (0: the same).
    unsigned int m_KernelX = 0;
    unsigned int m_StrideX = 0;
    unsigned int m_DilationX = 0;
};

/// Output size and the padding before it on one axis of a window of `kernel` taps.
void DepthwiseAxis(bool same, unsigned int kernel, unsigned int stride, unsigned int dilation, unsigned int in,
                   unsigned int& out, uint32_t& before, uint32_t& after)
{
    // The distance a dilated window covers: 3 taps at dilation 2 reach over 5 pixels.
    const unsigned int reach = (kernel - 1) * dilation + 1;
    // SAME rounds input / stride up, VALID counts the positions where the whole window fits. VALID
    // needs an input at least as long as the reach, or the unsigned subtraction wraps around.
    out = same ? (in + stride - 1) / stride : (in - reach) / stride + 1;
    const unsigned int needed = (out - 1) * stride + reach;
    const unsigned int total = same && needed > in ? needed - in : 0;
    // An odd total puts the extra pixel after the input. Ten pixels with 3 taps at stride 2 give 5
    // outputs that need 11 pixels: a total of 1, none before and one after. Eleven pixels need 13
    // and get one on each side.
    before = total / 2;
    after = total - before;
}

namespace
{
// Declared here for the depthwise test and defined further down with the elementwise tests.
std::string CpuAccKernelOf(const WorkloadInfo& info);
} // namespace

TEST(QuantizedDifferential, CpuAccDepthwiseEqualsTheReferenceBitForBit)
{
    // Channel counts off the 8- and 16-channel groups (3, 13, 17, 150), windows over the padding on every side,
    // rows of 1 and 2 pixels, and enough work in the last two for the pool (rows split, then channels).
    const std::vector<DepthwiseCase> cases = {
        {"u8 13 channels same", DataType::QAsymmU8, false, 1, 9, 9, 13, 1, 3, 1, 1, true, false, false, 0, 1},
        {"s8 per channel 13 same", DataType::QAsymmS8, true, 1, 9, 7, 13, 1, 3, 1, 1, true, false, false, 0, 1},
        {"u8 96 channels stride 2 same", DataType::QAsymmU8, false, 1, 11, 11, 96, 1, 3, 2, 1, true, false, false,
         0, 1},
        {"s8 per channel 96 stride 2 same", DataType::QAsymmS8, true, 1, 10, 9, 96, 1, 3, 2, 1, true, false, false,
         0, 1},
        {"s8 3 channels valid", DataType::QAsymmS8, false, 1, 7, 6, 3, 1, 3, 1, 1, false, false, false, 0, 1},
        {"s8 per channel 13 stride 2 valid", DataType::QAsymmS8, true, 1, 9, 8, 13, 1, 3, 2, 1, false, false, false,
         0, 1},
        {"u8 dilation 2 same", DataType::QAsymmU8, false, 1, 10, 9, 16, 1, 3, 1, 2, true, false, false, 0, 1},
        {"s8 per channel dilation 2 stride 2", DataType::QAsymmS8, true, 1, 11, 12, 13, 1, 3, 2, 2, true, false,
         false, 0, 1},
        {"u8 relu6", DataType::QAsymmU8, false, 1, 8, 8, 24, 1, 3, 1, 1, true, true, false, 0, 1},
        {"s8 per channel relu6", DataType::QAsymmS8, true, 1, 8, 9, 13, 1, 3, 2, 1, true, true, false, 0, 1},
        {"u8 multiplier shifts left", DataType::QAsymmU8, false, 1, 6, 7, 13, 1, 3, 1, 1, true, false, true, 3, 1},
        {"s8 per channel shifts left relu6", DataType::QAsymmS8, true, 1, 6, 6, 24, 1, 3, 1, 1, true, true, true, 3,
         1},
        {"u8 width 1", DataType::QAsymmU8, false, 1, 5, 1, 8, 1, 3, 1, 1, true, false, false, 0, 1},
        {"s8 per channel width 2 stride 2", DataType::QAsymmS8, true, 1, 6, 2, 13, 1, 3, 2, 1, true, false, false, 0,
         1},
        {"u8 depth multiplier 2", DataType::QAsymmU8, false, 1, 7, 7, 5, 2, 3, 1, 1, true, false, false, 0, 1},
        {"s8 per channel depth multiplier 3", DataType::QAsymmS8, true, 1, 6, 5, 3, 3, 3, 2, 1, false, false, false,
         0, 1},
        {"u8 5x5 window 17 channels", DataType::QAsymmU8, false, 1, 9, 8, 17, 1, 5, 1, 1, true, false, false, 0, 1},
        {"s8 batch of 2", DataType::QAsymmS8, false, 2, 5, 6, 8, 1, 3, 1, 1, true, false, false, 0, 1},
        {"u8 96 channels on 4 threads", DataType::QAsymmU8, false, 1, 20, 20, 96, 1, 3, 1, 1, true, true, false, 0,
         4},
        {"s8 per channel 150 channels on 4 threads", DataType::QAsymmS8, true, 1, 6, 24, 150, 1, 3, 1, 1, true,
         false, false, 0, 4},
        // Each axis its own step: the rows of a 3x3 window move by one, its columns by two; or the reverse with
        // its columns spread; windows of one row or one column.
        {"u8 stride 2 across only", DataType::QAsymmU8, false, 1, 7, 11, 13, 1, 3, 1, 1, true, false, false, 0, 1,
         0, 2, 0},
        {"s8 per channel stride 2 down, dilation 2 across", DataType::QAsymmS8, true, 1, 9, 10, 16, 1, 3, 2, 1, true,
         false, false, 0, 1, 0, 1, 2},
        {"u8 3x1 window", DataType::QAsymmU8, false, 1, 6, 5, 13, 1, 3, 1, 1, true, false, false, 0, 1, 1, 0, 0},
        {"s8 1x5 window stride 2 valid", DataType::QAsymmS8, false, 1, 4, 13, 8, 1, 1, 2, 1, false, false, false, 0,
         1, 5, 0, 0},
    };
    std::mt19937 rng(29);
    for (const DepthwiseCase& c : cases)
    {
        const DataType wType = c.m_PerChannel ? DataType::QSymmS8 : c.m_Type;
        const int typeLow = c.m_Type == DataType::QAsymmU8 ? 0 : -128;
        std::uniform_int_distribution<int> zp(typeLow, typeLow + 255);
        // Weight scales within a factor of 4 of each other, and an output scale that keeps most sums inside the
        // type: multipliers that shift right by 6 to 11 bits; or, for small sums, left by 1 or 2.
        std::uniform_real_distribution<float> scale(0.001f, 0.5f);
        std::uniform_real_distribution<float> spread(0.5f, 2.0f);
        const unsigned int outChannels = c.m_Channels * c.m_Multiplier;
        DepthwiseConvolution2dDescriptor desc;
        unsigned int outHeight = 0;
        unsigned int outWidth = 0;
        // A zero in the columns for the second axis means the same as the first, so most rows of
        // the table leave them out.
        const unsigned int kernelX = c.m_KernelX != 0 ? c.m_KernelX : c.m_Kernel;
        desc.m_StrideY = c.m_Stride;
        desc.m_StrideX = c.m_StrideX != 0 ? c.m_StrideX : c.m_Stride;
        desc.m_DilationY = c.m_Dilation;
        desc.m_DilationX = c.m_DilationX != 0 ? c.m_DilationX : c.m_Dilation;
        // Fills in the output size together with the paddings of the descriptor, so this has to
        // run before the infos and the layer are built from them.
        DepthwiseAxis(c.m_Same, c.m_Kernel, desc.m_StrideY, desc.m_DilationY, c.m_Height, outHeight, desc.m_PadTop,
                      desc.m_PadBottom);
        DepthwiseAxis(c.m_Same, kernelX, desc.m_StrideX, desc.m_DilationX, c.m_Width, outWidth, desc.m_PadLeft,
                      desc.m_PadRight);
        desc.m_BiasEnabled = true;
        desc.m_DataLayout = DataLayout::NHWC;
        // Small-amplitude rows put data and output at the middle of the type, 128 for uint8 and 0
        // for int8, which leaves the same room on both sides for results that the multiplier
        // enlarges.
        const int inZp = c.m_Amplitude != 0 ? typeLow + 128 : zp(rng);
        const int outZp = c.m_Amplitude != 0 ? typeLow + 128 : zp(rng);
        const int wZp = c.m_PerChannel ? 0 : (c.m_Amplitude != 0 ? 0 : zp(rng) / 2 + (c.m_Type == DataType::QAsymmU8 ? 64 : 0));
        const float inScale = scale(rng);
        const float wScale = scale(rng);
        std::vector<float> wScales(c.m_PerChannel ? outChannels : 1, wScale);
        for (float& v : wScales)
        {
            // Only per-channel rows draw here. The factor runs from 0.5 to 2; for rows that shift
            // left the output scale is divided by at least 1.2 + 0.5 = 1.7, so even the channel
            // with the smallest factor keeps a multiplier of 0.5 x 1.7 / 0.5 = 1.7, above 1.
            v = c.m_PerChannel ? wScale * spread(rng) : v;
        }
        // Above 1 for every channel: the output scale below the smallest input x weight scale.
        const float outScale = c.m_ShiftsLeft ? inScale * wScale * 0.5f / (1.2f + spread(rng))
                                              : inScale * wScale * 200.0f * spread(rng);
        TensorInfo in = Q({c.m_Batch, c.m_Height, c.m_Width, c.m_Channels}, c.m_Type, inScale, inZp);
        TensorInfo out = Q({c.m_Batch, outHeight, outWidth, outChannels}, c.m_Type, outScale, outZp);
        TensorInfo wInfo = Q({1, c.m_Kernel, kernelX, outChannels}, wType, wScales[0], wZp);
        if (c.m_PerChannel)
        {
            wInfo.SetQuantizationScales(wScales);
            wInfo.SetQuantizationDim(Optional<unsigned int>(3u));
        }
        const auto draw = [&](size_t count, int centre, int low, int high) {
            // A nonzero amplitude replaces the given limits by a narrow range around the centre.
            std::uniform_int_distribution<int> d(c.m_Amplitude != 0 ? centre - c.m_Amplitude : low,
                                                 c.m_Amplitude != 0 ? centre + c.m_Amplitude : high);
            std::vector<int> values(count);
            for (int& v : values)
            {
                v = d(rng);
            }
            return values;
        };
        const std::vector<int> x = draw(in.GetNumElements(), inZp, typeLow, typeLow + 255);
        // Per-channel weights are drawn from -127 to 127, leaving out -128, as symmetric storage
        // does.
        const std::vector<int> w = c.m_PerChannel ? draw(wInfo.GetNumElements(), 0, -127, 127)
                                                  : draw(wInfo.GetNumElements(), wZp, typeLow, typeLow + 255);
        std::uniform_int_distribution<int> biasValue(c.m_Amplitude != 0 ? -20 : -20000, c.m_Amplitude != 0 ? 20 : 20000);
        std::vector<int> bias(outChannels);
        for (int& v : bias)
        {
            v = biasValue(rng);
        }
        KernelCase layer;
        layer.m_Info = MakeInfo(LayerType::DepthwiseConvolution2d, desc, {in}, {out});
        layer.AddConstant(wInfo, Store(wType, w));
        layer.AddConstant(TensorInfo({outChannels}, DataType::Signed32, 0.0f, 0), Store(DataType::Signed32, bias));
        // The reference kernel leaves a fused activation to the runtime: ReLU6 clamps its stored values to
        // [zero point, zero point + 6 / scale].
        std::vector<int> expected = RunQuantized("CpuRef", layer.m_Info, {Store(c.m_Type, x)});
        // Declared in the loop's body because the layer keeps only its address; it has to live
        // until CpuAcc has run below.
        const ActivationDescriptor relu6(ActivationFunction::BoundedReLu, 6.0f, 0.0f);
        if (c.m_Relu6)
        {
            const int64_t high = static_cast<int64_t>(std::round(6.0f / outScale)) + outZp;
            for (int& v : expected)
            {
                v = int(std::min<int64_t>(std::max(v, outZp), high));
            }
            // Attached only after CpuRef has produced the expected values. From here on the
            // description asks for the clamp as part of the layer, which CpuAcc must carry out
            // itself.
            layer.m_Info.m_FusedActivation = &relu6;
        }
        ThreadPool pool(c.m_Threads);
        // The pool is handed over only for rows that ask for threads; the others run with a null
        // pointer and no pool.
        layer.m_Info.m_ThreadPool = c.m_Threads > 1 ? &pool : nullptr;
        // Makes sure that CpuAcc's own kernel is chosen, so that the comparison after it is
        // between two implementations.
        EXPECT_EQ(CpuAccKernelOf(layer.m_Info), "CpuAcc") << c.m_Name;
        EXPECT_EQ(RunQuantized("CpuAcc", layer.m_Info, {Store(c.m_Type, x)}), expected) << c.m_Name;
    }
}

#if defined(__x86_64__)
/// The per-channel vector stage on eight sums, each lane with its own multiplier.
__attribute__((target("avx2"))) std::vector<int> LaneStageOf(const std::vector<reference::QuantizedMultiplier>& q,
                                                             const int32_t* sums, int32_t offset, int32_t low,
                                                             int32_t high)
{
    // Compiled for AVX2 by the attribute, whatever the flags of the file, so callers must have
    // checked the processor first. The stage is built for eight lanes, which is one group.
    const acc::LaneStage stage(q, 8, offset, low, high);
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums));
    const __m256i o = _mm256_set1_epi32(stage.Offset());
    const __m256i l = _mm256_set1_epi32(stage.Low());
    const __m256i h = _mm256_set1_epi32(stage.High());
    // The aligned store below needs 32 bytes of alignment. The sums are read with the unaligned
    // load instead, since they come from ordinary vectors.
    alignas(32) int32_t out[8];
    // Whether a left shift is needed is a template argument of the stage, so it is picked here at
    // run time from what the eight multipliers require.
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), stage.ShiftsLeft()
                                                            ? acc::LaneStageEight<true>(in, stage.Group(0), o, l, h)
                                                            : acc::LaneStageEight<false>(in, stage.Group(0), o, l, h));
    return std::vector<int>(out, out + 8);
}

/// The one-multiplier vector stage on eight sums.
__attribute__((target("avx2"))) std::vector<int> UniformStageOf(const reference::QuantizedMultiplier& q,
                                                                const int32_t* sums, int32_t offset, int32_t low,
                                                                int32_t high)
{
    // The counterpart of LaneStageOf for layers with one multiplier: the same eight sums, but a
    // single significand and shift for all lanes.
    alignas(32) int32_t out[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                       acc::StageEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)),
                                       acc::MakeStageVectors(q, offset, low, high)));
    return std::vector<int>(out, out + 8);
}
#endif

TEST(QuantizedDifferential, VectorStagesAreExactForEveryInt32Sum)
{
#if defined(__x86_64__)
    // Has to come before any call of the two functions above, which contain AVX2 instructions and
    // would stop the program on a processor without them.
    if (!acc::HasAvx2())
    {
        GTEST_SKIP() << "no AVX2 on this machine";
    }
    // Each lane its own multiplier: shifts right by 0, 1, 2 and 31, left by 1, 7 and 30 (where large sums
    // saturate before the multiply), and a zero multiplier; the sums run from INT32_MIN to INT32_MAX, with halves
    // to round, so that the clamp of the offset sum sees values far outside the stored range.
    const std::vector<reference::QuantizedMultiplier> q = {{2147483647, 0},  {1073741824, -1}, {2147483000, -2},
                                                           {1518500250, -31}, {1073741824, 1},  {1700000000, 7},
                                                           {2147483647, 30}, {0, 0}};
    // And one whose multipliers all shift right, for the stage without the left shift.
    const std::vector<reference::QuantizedMultiplier> rightOnly = {
        {2147483647, 0}, {1073741824, -1}, {2147483000, -2}, {1518500250, -31},
        {1300000000, -5}, {1700000000, -12}, {2147483647, -30}, {0, 0}};
    const int32_t min = std::numeric_limits<int32_t>::min();
    const int32_t max = std::numeric_limits<int32_t>::max();
    const std::vector<std::vector<int32_t>> sums = {
        {max, max, max, max, max, max, max, max},
        {min, min, min, min, min, min, min, min},
        {max - 1, 3, -3, 1 << 30, 16777215, 16777216, -16777216, 7},
        {-1, 5, -6, -(1 << 30), 1 << 24, -(1 << 23) - 1, 1, -1},
        {0, -5, 6, max, -16777215, 8388607, -2, min},
    };
    struct Range
    {
        // Added after the multiplication. The low and high limits apply to the result with the
        // offset included.
        int32_t m_Offset;
        int32_t m_Low;
        int32_t m_High;
    };
    // Some ranges are as wide as int32 itself, so an offset of 255 or -128 on top of the largest
    // sums also tests the stage where the addition leaves 32 bits.
    const Range ranges[] = {{0, min, max}, {128, 0, 255}, {-5, -128, 127}, {100, 100, 220}, {255, min, max},
                            {-128, min, max}};
    for (const Range& r : ranges)
    {
        for (const std::vector<int32_t>& lane : sums)
        {
            std::vector<int> expected(8);
            // Both sets see the same sums: the first contains left shifts and selects one form of
            // the stage, the second has none and selects the other.
            for (const auto* set : {&q, &rightOnly})
            {
                for (size_t i = 0; i < 8; ++i)
                {
                    // The addition is done in 64 bits, so INT32_MAX plus an offset is held exactly
                    // and then clamped.
                    const int64_t v =
                        int64_t(reference::MultiplyByQuantizedMultiplier(lane[i], (*set)[i])) + r.m_Offset;
                    expected[i] = int(std::min<int64_t>(std::max<int64_t>(v, r.m_Low), r.m_High));
                }
                EXPECT_EQ(LaneStageOf(*set, lane.data(), r.m_Offset, r.m_Low, r.m_High), expected)
                    << (set == &q ? "" : "right shifts only, ") << "offset " << r.m_Offset << " range [" << r.m_Low
                    << ", " << r.m_High << "], sums from " << lane[0];
            }
            // The one-multiplier stage takes those that do not shift left, each on all eight sums.
            for (const reference::QuantizedMultiplier& uniform : rightOnly)
            {
                // Leaves out multipliers that the one-multiplier stage does not accept; it
                // promises nothing for them.
                if (!acc::VectorStageTakes(uniform))
                {
                    continue;
                }
                for (size_t i = 0; i < 8; ++i)
                {
                    const int64_t v = int64_t(reference::MultiplyByQuantizedMultiplier(lane[i], uniform)) + r.m_Offset;
                    expected[i] = int(std::min<int64_t>(std::max<int64_t>(v, r.m_Low), r.m_High));
                }
                EXPECT_EQ(UniformStageOf(uniform, lane.data(), r.m_Offset, r.m_Low, r.m_High), expected)
                    << "multiplier " << uniform.m_Multiplier << " shift " << uniform.m_Shift << " offset "
                    << r.m_Offset << " range [" << r.m_Low << ", " << r.m_High << "], sums from " << lane[0];
            }
        }
    }
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

#if defined(__x86_64__)
/// The float-first vector stage on eight sums below 2^24.
__attribute__((target("avx2,fma"))) std::vector<int> FastStageOf(const reference::QuantizedMultiplier& q,
                                                                 const int32_t* sums, int32_t offset, int32_t low,
                                                                 int32_t high)
{
    alignas(32) int32_t out[8];
    // Sums below 2^24 convert to float exactly, so the stage starts without a rounding error.
    // Larger sums do not belong here.
    const __m256 values = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                       acc::FastStageEight(values, acc::MakeFastStageVectors(q, offset, low, high)));
    return std::vector<int>(out, out + 8);
}
#endif

TEST(QuantizedDifferential, FloatFirstStageEqualsTheArithmeticNearHalves)
{
#if defined(__x86_64__)
    // The two features are asked for separately, because the function above is compiled with both.
    if (!acc::HasAvx2() || !__builtin_cpu_supports("fma"))
    {
        GTEST_SKIP() << "no AVX2 and FMA on this machine";
    }
    // Divisions by 2^7 to 2^31 with significands from 2^30 to 2^31 - 1; the sums land on and next to every
    // half of the scaled range (where the reference's two roundings decide), spread over [-2^24, 2^24], and at
    // both ends, for offsets and clamps of uint8, int8 and ReLU6.
    std::mt19937 rng(37);
    const int32_t significands[] = {1073741824, 1518500250, 1900000001, 2147483647};
    struct Range
    {
        int32_t m_Offset;
        int32_t m_Low;
        int32_t m_High;
    };
    const Range ranges[] = {{0, 0, 255}, {128, 0, 255}, {-128, -128, 127}, {-5, -128, 127}, {0, 0, 153}};
    std::uniform_int_distribution<int32_t> any(-(1 << 24) + 1, (1 << 24) - 1);
    size_t checked = 0;
    for (const int shift : {-7, -8, -9, -12, -16, -20, -31})
    {
        for (const int32_t significand : significands)
        {
            const reference::QuantizedMultiplier q{significand, shift};
            // The stage must accept the multiplier for sums up to 2^24 - 1, the largest used
            // below; if it declined, the comparison would have no meaning.
            ASSERT_TRUE(acc::FastStageTakes(q, 16777215.0));
            // The sums nearest to (k + 1/2) x 2^(31 + e) / significand, and their neighbours.
            std::vector<int32_t> sums;
            // How much the sum has to grow for the output to move by one. For shift -7 and
            // significand 2^30 it is 2^38 / 2^30 = 256, so the first tie lies at a sum of 128.
            const double perStep = std::ldexp(1.0, 31 - shift) / significand;
            for (int k = -400; k <= 400 && sums.size() < 4000; k += (k > -20 && k < 20) ? 1 : 37)
            {
                const double tie = (k + 0.5) * perStep;
                // Two integers on either side of the rounded-down tie, so that results just below,
                // at and just above it are all checked.
                for (int d = -2; d <= 2; ++d)
                {
                    const double sum = std::floor(tie) + d;
                    // Ties beyond 2^24 are left out. With a shift of -31 one step is at least
                    // 2^31, so no tie qualifies, and only the random sums and the two ends are
                    // tested.
                    if (std::fabs(sum) < 16777216.0)
                    {
                        sums.push_back(static_cast<int32_t>(sum));
                    }
                }
            }
            for (int i = 0; i < 400; ++i)
            {
                sums.push_back(any(rng));
            }
            sums.push_back((1 << 24) - 1);
            sums.push_back(-(1 << 24) + 1);
            // Fills up the last group, since the stage reads eight sums at a time.
            while (sums.size() % 8 != 0)
            {
                sums.push_back(0);
            }
            for (const Range& r : ranges)
            {
                for (size_t first = 0; first < sums.size(); first += 8)
                {
                    std::vector<int> expected(8);
                    for (size_t i = 0; i < 8; ++i)
                    {
                        const int64_t v =
                            int64_t(reference::MultiplyByQuantizedMultiplier(sums[first + i], q)) + r.m_Offset;
                        expected[i] = int(std::min<int64_t>(std::max<int64_t>(v, r.m_Low), r.m_High));
                    }
                    // Asserts rather than expects, so that the first wrong group ends the test
                    // instead of printing thousands of messages.
                    ASSERT_EQ(FastStageOf(q, sums.data() + first, r.m_Offset, r.m_Low, r.m_High), expected)
                        << "significand " << significand << " shift " << shift << " offset " << r.m_Offset
                        << ", sums from " << sums[first];
                    ++checked;
                }
            }
        }
    }
    // Counts groups of eight and guards the loops themselves: a change that left few sums to check
    // would fail here and not pass unnoticed.
    EXPECT_GT(checked, 5000u);
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

TEST_P(QuantizedKernelTest, QuantizeOfQuantizedDataRescalesInFixedPoint)
{
    // zpOut + (q - zpIn) x inScale / outScale with the ratio as a 31-bit multiplier: uint8 to int8 of one scale
    // moves the zero point only; other scales round halves away from zero.
    struct Case
    {
        const char* m_Name;
        // Input and output have types of their own, unlike the other tables, because this layer
        // may change between uint8 and int8.
        DataType m_In;
        float m_InScale;
        int m_InOffset;
        DataType m_Out;
        float m_OutScale;
        int m_OutOffset;
    };
    const std::vector<Case> cases = {
        {"u8 to s8, one scale", DataType::QAsymmU8, 0.1f, 128, DataType::QAsymmS8, 0.1f, 0},
        {"u8 to u8, half the scale", DataType::QAsymmU8, 0.5f, 100, DataType::QAsymmU8, 1.0f, 127},
        {"s8 to u8, larger", DataType::QAsymmS8, 0.3f, -7, DataType::QAsymmU8, 0.07f, 3},
    };
    for (const Case& c : cases)
    {
        const std::vector<int> x = EveryStoredValue(c.m_In);
        std::vector<int> expected;
        const Multiplier q = Quantize(double(c.m_InScale) / double(c.m_OutScale));
        for (int i = 0; i < 256; ++i)
        {
            // The clamp uses the output's type. From uint8 with zero point 128 to int8 with zero
            // point 0 at one scale the factor is exactly 1, so 0 becomes -128, 200 becomes 72 and
            // 255 becomes 127.
            expected.push_back(int(Clamp(Scale(x[i] - c.m_InOffset, q) + c.m_OutOffset, c.m_Out)));
        }
        BaseDescriptor none;
        WorkloadInfo info =
            MakeInfo(LayerType::Quantize, none, {Q({256}, c.m_In, c.m_InScale, c.m_InOffset)},
                     {Q({256}, c.m_Out, c.m_OutScale, c.m_OutOffset)});
        EXPECT_EQ(RunQuantized(GetParam(), info, {Store(c.m_In, x)}), expected) << c.m_Name;
    }
}

TEST(QuantizedRobustness, ZeroPointsNoTypeHoldsRunWithoutOverflow)
{
    // A model file may store any 32-bit zero point: such layers run (in float) without overflowing the 32-bit
    // differences of the integer arithmetic, and both backends agree.
    for (int32_t zp : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 4096})
    {
        TensorInfo in = Q({1, 2, 2, 2}, DataType::QAsymmU8, 0.5f, zp);
        TensorInfo out = Q({1, 2, 2, 2}, DataType::QAsymmU8, 0.5f, 3);
        // The weights get the same far-off zero point as the data, so both factors of the products
        // are affected.
        TensorInfo wInfo = Q({2, 1, 1, 2}, DataType::QAsymmU8, 0.25f, zp);
        Convolution2dDescriptor conv;
        conv.m_DataLayout = DataLayout::NHWC;
        KernelCase kc;
        kc.m_Info = MakeInfo(LayerType::Convolution2d, conv, {in}, {out});
        kc.AddConstant(wInfo, Store(DataType::QAsymmU8, {1, 2, 250, 255}));
        const Bytes x = Store(DataType::QAsymmU8, {0, 1, 2, 3, 252, 253, 254, 255});
        const std::vector<int> reference = RunQuantized("CpuRef", kc.m_Info, {x});
        // Two empty results would compare as equal, so the size is checked first to make sure the
        // reference produced all 8 values.
        EXPECT_EQ(reference.size(), 8u);
        EXPECT_EQ(RunQuantized("CpuAcc", kc.m_Info, {x}), reference) << zp;
        BaseDescriptor none;
        // The first operand has the extreme zero point and the second an ordinary one, so the two
        // are mixed within one layer.
        WorkloadInfo add = MakeInfo(LayerType::Addition, none, {in, out}, {out});
        EXPECT_EQ(RunQuantized("CpuAcc", add, {x, x}), RunQuantized("CpuRef", add, {x, x})) << zp;
    }
}

namespace
{

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // Steps forward by one character after a match, so overlapping matches would be counted as
    // well. The callers look for quoted texts that cannot overlap.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

} // namespace

TEST(QuantizedProfiler, KernelColumnSaysWhichLayersDecodeToFloat)
{
    // in -> softmax (fixed point) -> log-softmax (decoded to float) -> out, uint8, on each backend.
    for (const char* backend : {"CpuRef", "CpuAcc"})
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* in = net->AddInputLayer(0, "in");
        SoftmaxDescriptor softmax;
        IConnectableLayer* sm = net->AddSoftmaxLayer(softmax, "softmax");
        LogSoftmaxDescriptor logSoftmax;
        IConnectableLayer* lsm = net->AddLogSoftmaxLayer(logSoftmax, "logsoftmax");
        IConnectableLayer* out = net->AddOutputLayer(0, "out");
        const TensorInfo inInfo = Q({1, 8}, DataType::QAsymmU8, 0.1f, 128);
        const TensorInfo probabilities = Q({1, 8}, DataType::QAsymmU8, 1.0f / 256, 0);
        const TensorInfo logs = Q({1, 8}, DataType::QAsymmU8, 0.05f, 255);
        in->GetOutputSlot(0).Connect(sm->GetInputSlot(0));
        in->GetOutputSlot(0).SetTensorInfo(inInfo);
        sm->GetOutputSlot(0).Connect(lsm->GetInputSlot(0));
        sm->GetOutputSlot(0).SetTensorInfo(probabilities);
        lsm->GetOutputSlot(0).Connect(out->GetInputSlot(0));
        lsm->GetOutputSlot(0).SetTensorInfo(logs);
        convnet::LoadedConvNet loaded = convnet::LoadOn(*net, backend);
        ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
        const std::shared_ptr<IProfiler> profiler = loaded.m_Runtime->GetProfiler(loaded.m_Id);
        ASSERT_NE(profiler, nullptr);
        // The rows checked below come from the run that follows, so profiling has to be on before
        // it.
        profiler->EnableProfiling(true);
        const Bytes input = Store(DataType::QAsymmU8, {0, 30, 60, 90, 128, 160, 200, 255});
        Bytes output(8);
        TensorInfo constIn = inInfo;
        constIn.SetConstant(true);
        ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(loaded.m_Id, {{0, ConstTensor(constIn, input.data())}},
                                                   {{0, Tensor(logs, output.data())}}),
                  Status::Success);
        std::ostringstream json;
        profiler->Print(json);
        // Neither kind has a CpuAcc kernel: the CpuRef one runs both.
        const std::string columns = std::string("\"backend\": \"") + backend + "\", \"kernel\": \"CpuRef";
        // The closing quote is part of the search: it ends the kernel name right after CpuRef, so
        // a softmax that decodes to float, with its longer name, would not be counted. The text
        // also fixes the order of the columns in the printed profile.
        EXPECT_EQ(CountOf(json.str(), "\"layer\": \"softmax\", \"kind\": \"Softmax\", " + columns + "\""), 1u)
            << json.str();
        EXPECT_EQ(CountOf(json.str(), "\"layer\": \"logsoftmax\", \"kind\": \"LogSoftmax\", " + columns + " (float)\""),
                  1u)
            << json.str();
    }
}

namespace
{

/// Stored values of a quantized tensor: every (a, b) byte pair, a in the high byte, when `allPairs`; else
/// uniform over the type.
Bytes RandomOrAllPairs(std::mt19937& rng, size_t count, bool allPairs, bool high)
{
    Bytes bytes(count);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < count; ++i)
    {
        // Called once with `high` and once without, for 65536 elements, this gives two tensors
        // whose elements at one position form a pair: at 515 they hold 2 and 3. The bytes are
        // written raw, so the same data serves uint8 and int8. More than 65536 elements would
        // repeat pairs.
        bytes[i] = static_cast<unsigned char>(allPairs ? (high ? i >> 8 : i & 0xFF) : byte(rng));
    }
    return bytes;
}

/// The backend whose kernel CpuAcc runs a layer with (its own, or CpuRef's as the fallback); "" when none takes it.
std::string CpuAccKernelOf(const WorkloadInfo& info)
{
    // Only makes the choice and runs nothing. Tests ask it to prove that a comparison with CpuRef
    // really involves CpuAcc's own kernel.
    KernelChoice choice;
    std::string reason;
    return KernelRegistry::Instance().Choose(BackendId("CpuAcc"), info, choice, reason) ? choice.m_Backend.Get() : "";
}

} // namespace

TEST(QuantizedDifferential, CpuAccElementwiseEqualsTheReferenceBitForBit)
{
    // Seeded zero points; the scales are chosen so that the output multiplier shifts right (most) or left. Cases
    // of two [256, 256] inputs see every pair of stored bytes; [1, 64, 64, 24] runs on four threads in runs that
    // start inside a row. A fused ReLU6 must give what CpuRef's addition and then its clamp give.
    struct Case
    {
        const char* m_Name;
        LayerType m_Kind;
        DataType m_Type0;
        DataType m_Type1;
        DataType m_OutType;
        std::vector<unsigned int> m_Shape0;
        std::vector<unsigned int> m_Shape1;
        std::vector<unsigned int> m_OutShape;
        float m_Scale0;
        float m_Scale1;
        float m_OutScale;
        bool m_Relu6;
    };
    const DataType u8 = DataType::QAsymmU8;
    const DataType s8 = DataType::QAsymmS8;
    const LayerType add = LayerType::Addition;
    const LayerType sub = LayerType::Subtraction;
    const LayerType mul = LayerType::Multiplication;
    const std::vector<unsigned int> pairs = {256, 256};
    const std::vector<unsigned int> image = {1, 9, 7, 13};
    const std::vector<unsigned int> large = {1, 64, 64, 24};
    const std::vector<unsigned int> one = {1, 1, 1, 1};
    const std::vector<Case> cases = {
        {"u8 add", add, u8, u8, u8, pairs, pairs, pairs, 0.05f, 0.0217f, 0.06f, false},
        {"s8 add", add, s8, s8, s8, pairs, pairs, pairs, 0.1f, 0.3f, 0.25f, false},
        {"u8 sub", sub, u8, u8, u8, pairs, pairs, pairs, 0.02f, 0.02f, 0.03f, false},
        {"s8 sub", sub, s8, s8, s8, pairs, pairs, pairs, 0.7f, 0.01f, 0.2f, false},
        {"s8 mul", mul, s8, s8, s8, pairs, pairs, pairs, 0.01f, 0.02f, 0.5f, false},
        {"u8 mul shifting left", mul, u8, u8, u8, pairs, pairs, pairs, 0.5f, 0.25f, 0.01f, false},
        {"s8 add shifting left", add, s8, s8, s8, pairs, pairs, pairs, 0.5f, 0.5f, 1e-7f, false},
        {"u8 and s8 into s8", add, u8, s8, s8, pairs, pairs, pairs, 0.04f, 0.03f, 0.05f, false},
        {"u8 add relu6", add, u8, u8, u8, pairs, pairs, pairs, 0.05f, 0.04f, 0.03f, true},
        {"s8 mul relu6", mul, s8, s8, s8, pairs, pairs, pairs, 0.1f, 0.08f, 0.04f, true},
        {"u8 add of a vector over channels", add, u8, u8, u8, large, {24}, large, 0.05f, 0.0217f, 0.06f, false},
        {"s8 mul of a vector over channels", mul, s8, s8, s8, {13}, image, image, 0.02f, 0.03f, 0.01f, false},
        {"u8 add of a scalar", add, u8, u8, u8, image, one, image, 0.05f, 0.1f, 0.07f, false},
        {"s8 sub from a scalar", sub, s8, s8, s8, one, image, image, 0.2f, 0.05f, 0.1f, false},
        {"u8 mul of a column by a row", mul, u8, u8, u8, {4, 1, 6}, {1, 5, 1}, {4, 5, 6}, 0.1f, 0.1f, 0.05f, false},
        {"s8 add relu6 of a vector", add, s8, s8, s8, large, {24}, large, 0.05f, 0.04f, 0.03f, true},
        {"u8 add of two scalars", add, u8, u8, u8, one, one, one, 0.05f, 0.04f, 0.03f, false},
    };
    std::mt19937 rng(29);
    // One pool is shared by all cases and has to outlive them, as each layer description holds
    // only its address.
    ThreadPool pool(4);
    const ActivationDescriptor relu6(ActivationFunction::BoundedReLu, 6.0f, 0.0f);
    for (const Case& c : cases)
    {
        // Each call draws from the shared generator, so the order of the three infos below decides
        // which zero point goes to which tensor.
        const auto zeroPoint = [&](DataType type) {
            return std::uniform_int_distribution<int>(type == u8 ? 0 : -128, type == u8 ? 255 : 127)(rng);
        };
        const auto shape = [](const std::vector<unsigned int>& dims) {
            return TensorShape(static_cast<unsigned int>(dims.size()), dims.data());
        };
        const TensorInfo a(shape(c.m_Shape0), c.m_Type0, c.m_Scale0, zeroPoint(c.m_Type0));
        const TensorInfo b(shape(c.m_Shape1), c.m_Type1, c.m_Scale1, zeroPoint(c.m_Type1));
        const TensorInfo out(shape(c.m_OutShape), c.m_OutType, c.m_OutScale, zeroPoint(c.m_OutType));
        // Only the full 256 x 256 shape has room for each pair of bytes once; the other shapes get
        // random data.
        const bool allPairs = c.m_Shape0 == pairs;
        const std::vector<Bytes> inputs = {RandomOrAllPairs(rng, a.GetNumElements(), allPairs, true),
                                           RandomOrAllPairs(rng, b.GetNumElements(), allPairs, false)};
        BaseDescriptor none;
        WorkloadInfo info = MakeInfo(c.m_Kind, none, {a, b}, {out});
        std::vector<Bytes> expected = RunKernel("CpuRef", info, inputs);
        ASSERT_EQ(expected.size(), 1u) << c.m_Name;
        if (c.m_Relu6)
        {
            // The clamp runs as a separate CpuRef layer whose input and output both have the
            // addition's output quantization, because a fused clamp does not rescale. Afterwards
            // the description for CpuAcc is given the fused form of the same thing.
            expected = RunKernel("CpuRef", MakeInfo(LayerType::Activation, relu6, {out}, {out}), expected);
            info.m_FusedActivation = &relu6;
        }
        // Set after the reference has run, so the pool plays no part in the expected bytes.
        info.m_ThreadPool = &pool;
        EXPECT_EQ(CpuAccKernelOf(info), "CpuAcc") << c.m_Name;
        EXPECT_EQ(RunKernel("CpuAcc", info, inputs), expected) << c.m_Name;
    }
}

TEST(QuantizedDifferential, ElementwiseOfOtherQuantizationsStaysWithTheReference)
{
    // 16-bit data, per-axis scales and zero points outside the type have no table: CpuRef's kernel runs them.
    const TensorInfo s16({2, 3}, DataType::QSymmS16, 0.1f, 0);
    TensorInfo perAxis({2, 3}, DataType::QAsymmS8, 0.1f, 0);
    // One scale for each of the three columns, which is the dimension named in the next line.
    perAxis.SetQuantizationScales({0.1f, 0.2f, 0.3f});
    perAxis.SetQuantizationDim(Optional<unsigned int>(1u));
    const TensorInfo farZeroPoint({2, 3}, DataType::QAsymmU8, 0.1f, 300);
    const TensorInfo u8({2, 3}, DataType::QAsymmU8, 0.1f, 3);
    BaseDescriptor none;
    // Each list holds the two inputs and then the output. The last one has its far zero point only
    // on the output, to show that this alone is enough.
    for (const std::vector<TensorInfo>& tensors : std::vector<std::vector<TensorInfo>>{
             {s16, s16, s16}, {perAxis, perAxis, perAxis}, {farZeroPoint, u8, u8}, {u8, u8, farZeroPoint}})
    {
        for (LayerType kind : {LayerType::Addition, LayerType::Subtraction, LayerType::Multiplication})
        {
            const WorkloadInfo info = MakeInfo(kind, none, {tensors[0], tensors[1]}, {tensors[2]});
            // Checks just which kernel is chosen; the layers are not run here.
            EXPECT_EQ(CpuAccKernelOf(info), "CpuRef")
                << static_cast<int>(kind) << " of " << GetDataTypeName(tensors[0].GetDataType());
        }
    }
}

TEST(QuantizedProfiler, ElementwiseLayersRunOnCpuAccWithTheirClampFoldedIn)
{
    // in0 [1, 4, 4, 8] and in1 [8] -> Addition or Multiplication -> ReLu/BoundedReLu -> out 0 (and, in one case,
    // the elementwise output -> out 1). On CpuAcc the elementwise layer runs on CpuAcc's kernel and takes a clamp
    // of one quantization in and out into it when nothing else reads it; every byte stays CpuRef's.
    struct Case
    {
        const char* m_Name;
        LayerType m_Kind;
        DataType m_Type;
        ActivationFunction m_Function;
        float m_Upper;
        float m_Lower;
        float m_ActScale; // the activation's output scale; the elementwise layer's is 0.05
        bool m_SecondReader;
        // What CpuAcc should do with the clamp. CpuRef is expected to keep two layers in each
        // case.
        bool m_Folds;
    };
    const std::vector<Case> cases = {
        {"u8 add relu6", LayerType::Addition, DataType::QAsymmU8, ActivationFunction::BoundedReLu, 6.0f, 0.0f, 0.05f,
         false, true},
        {"s8 mul relu", LayerType::Multiplication, DataType::QAsymmS8, ActivationFunction::ReLu, 0.0f, 0.0f, 0.05f,
         false, true},
        {"s8 add clamp to [-1, 2]", LayerType::Addition, DataType::QAsymmS8, ActivationFunction::BoundedReLu, 2.0f,
         -1.0f, 0.05f, false, true},
        {"u8 add relu6 rescaled", LayerType::Addition, DataType::QAsymmU8, ActivationFunction::BoundedReLu, 6.0f,
         0.0f, 0.03f, false, false},
        {"u8 mul relu6 read twice", LayerType::Multiplication, DataType::QAsymmU8, ActivationFunction::BoundedReLu,
         6.0f, 0.0f, 0.05f, true, false},
        {"u8 add clamp above the type", LayerType::Addition, DataType::QAsymmU8, ActivationFunction::BoundedReLu,
         30.0f, 20.0f, 0.05f, false, true},
    };
    for (const Case& c : cases)
    {
        const bool u8 = c.m_Type == DataType::QAsymmU8;
        const TensorInfo info0 = Q({1, 4, 4, 8}, c.m_Type, 0.04f, u8 ? 131 : 3);
        const TensorInfo info1 = Q({8}, c.m_Type, 0.03f, u8 ? 90 : -11);
        const TensorInfo sumInfo = Q({1, 4, 4, 8}, c.m_Type, 0.05f, u8 ? 120 : -8);
        // Rows at scale 0.05 reuse the elementwise layer's info, zero point included, so the clamp
        // changes no quantization and may be folded.
        const TensorInfo actInfo =
            c.m_ActScale == 0.05f ? sumInfo : Q({1, 4, 4, 8}, c.m_Type, c.m_ActScale, u8 ? 10 : -7);
        // Results by backend, filled by the inner loop and compared once both have run.
        std::map<std::string, std::vector<int>> outputs;
        for (const char* backend : {"CpuRef", "CpuAcc"})
        {
            INetworkPtr net = INetwork::Create();
            IConnectableLayer* in0 = net->AddInputLayer(0, "in0");
            IConnectableLayer* in1 = net->AddInputLayer(1, "in1");
            IConnectableLayer* op = c.m_Kind == LayerType::Addition ? net->AddAdditionLayer("op")
                                                                     : net->AddMultiplicationLayer("op");
            IConnectableLayer* act =
                net->AddActivationLayer(ActivationDescriptor(c.m_Function, c.m_Upper, c.m_Lower), "act");
            in0->GetOutputSlot(0).Connect(op->GetInputSlot(0));
            in0->GetOutputSlot(0).SetTensorInfo(info0);
            in1->GetOutputSlot(0).Connect(op->GetInputSlot(1));
            in1->GetOutputSlot(0).SetTensorInfo(info1);
            op->GetOutputSlot(0).Connect(act->GetInputSlot(0));
            op->GetOutputSlot(0).SetTensorInfo(sumInfo);
            act->GetOutputSlot(0).Connect(net->AddOutputLayer(0, "out")->GetInputSlot(0));
            act->GetOutputSlot(0).SetTensorInfo(actInfo);
            if (c.m_SecondReader)
            {
                // Gives the unclamped values a reader of their own, which must keep the clamp a
                // separate layer.
                op->GetOutputSlot(0).Connect(net->AddOutputLayer(1, "raw")->GetInputSlot(0));
            }
            convnet::LoadedConvNet loaded = convnet::LoadOn(*net, backend);
            ASSERT_GE(loaded.m_Id, 0) << loaded.m_Error;
            const std::shared_ptr<IProfiler> profiler = loaded.m_Runtime->GetProfiler(loaded.m_Id);
            ASSERT_NE(profiler, nullptr);
            profiler->EnableProfiling(true);
            TensorInfo const0 = info0;
            const0.SetConstant(true);
            TensorInfo const1 = info1;
            const1.SetConstant(true);
            // Both backends get the same data, as Spread depends only on its arguments.
            const Bytes x = Store(c.m_Type, Spread(128, c.m_Type, 3));
            const Bytes y = Store(c.m_Type, Spread(8, c.m_Type, 8));
            Bytes output(128, 0xCD);
            Bytes raw(128, 0xCD);
            OutputTensors bound{{0, Tensor(actInfo, output.data())}};
            if (c.m_SecondReader)
            {
                bound.push_back({1, Tensor(sumInfo, raw.data())});
            }
            ASSERT_EQ(loaded.m_Runtime->EnqueueWorkload(
                          loaded.m_Id, {{0, ConstTensor(const0, x.data())}, {1, ConstTensor(const1, y.data())}}, bound),
                      Status::Success)
                << c.m_Name << " on " << backend;
            outputs[backend] = Load(c.m_Type, output);
            if (c.m_SecondReader)
            {
                const std::vector<int> sums = Load(c.m_Type, raw);
                // The unclamped values are appended to the clamped ones, so the comparison at the
                // end covers both outputs at once.
                outputs[backend].insert(outputs[backend].end(), sums.begin(), sums.end());
            }
            std::ostringstream json;
            profiler->Print(json);
            const bool acc = std::string(backend) == "CpuAcc";
            // A folded layer is listed under both names joined with a plus sign, so a missing or
            // unwanted fold shows up as a row that cannot be found.
            const std::string layer = acc && c.m_Folds ? "op+act" : "op";
            const std::string kernel = acc ? "CpuAcc" : "CpuRef";
            const std::string kind = c.m_Kind == LayerType::Addition ? "Addition" : "Multiplication";
            const std::string row = "\"layer\": \"" + layer + "\", \"kind\": \"" + kind + "\", \"backend\": \"" +
                                    backend + "\", \"kernel\": \"" + kernel + "\"";
            // The row states layer, kind, backend and kernel together, so it also proves that
            // CpuAcc ran the layer with its own kernel.
            EXPECT_EQ(CountOf(json.str(), row), 1u) << c.m_Name << "\n" << json.str();
        }
        EXPECT_EQ(outputs["CpuAcc"], outputs["CpuRef"]) << c.m_Name;
    }
}

TEST(QuantizedDifferential, CpuAccAveragePoolingEqualsTheReferenceBitForBit)
{
    // Seeded random NHWC data: the global average of a MobileNet's 7x7x1280 (20 blocks of 64 channels) on four
    // threads, windows that overlap, padding left out and counted, a second batch, and channel counts that leave a
    // part-filled block.
    struct Case
    {
        const char* m_Name;
        DataType m_Type;
        std::vector<unsigned int> m_Input;
        uint32_t m_Pool;
        uint32_t m_Stride;
        uint32_t m_Pad;
        PaddingMethod m_Padding;
    };
    const std::vector<Case> cases = {
        {"u8 global 7x7x1280", DataType::QAsymmU8, {1, 7, 7, 1280}, 7, 1, 0, PaddingMethod::Exclude},
        {"s8 global 7x7x1280", DataType::QAsymmS8, {1, 7, 7, 1280}, 7, 1, 0, PaddingMethod::Exclude},
        {"u8 3x3 stride 2, padding left out", DataType::QAsymmU8, {2, 9, 8, 70}, 3, 2, 1, PaddingMethod::Exclude},
        {"s8 3x3 stride 1, padding counted", DataType::QAsymmS8, {1, 6, 5, 13}, 3, 1, 1,
         PaddingMethod::IgnoreValue},
        {"u8 2x2 stride 2, many pixels", DataType::QAsymmU8, {1, 64, 64, 24}, 2, 2, 0, PaddingMethod::Exclude},
    };
    std::mt19937 rng(31);
    ThreadPool pool(4);
    for (const Case& c : cases)
    {
        Pooling2dDescriptor desc;
        desc.m_PoolType = PoolingAlgorithm::Average;
        desc.m_PoolWidth = desc.m_PoolHeight = c.m_Pool;
        desc.m_StrideX = desc.m_StrideY = c.m_Stride;
        desc.m_PadLeft = desc.m_PadRight = desc.m_PadTop = desc.m_PadBottom = c.m_Pad;
        desc.m_PaddingMethod = c.m_Padding;
        desc.m_DataLayout = DataLayout::NHWC;
        // The usual output size with rounding down: a window of 7 on 7 pixels gives 1, and 8
        // columns with a window of 3, stride 2 and padding 1 give 7 / 2 + 1 = 4.
        const unsigned int oh = (c.m_Input[1] + 2 * c.m_Pad - c.m_Pool) / c.m_Stride + 1;
        const unsigned int ow = (c.m_Input[2] + 2 * c.m_Pad - c.m_Pool) / c.m_Stride + 1;
        const int zp = std::uniform_int_distribution<int>(c.m_Type == DataType::QAsymmU8 ? 0 : -128,
                                                          c.m_Type == DataType::QAsymmU8 ? 255 : 127)(rng);
        // Input and output have the same scale and zero point, so the average needs no rescaling.
        const TensorInfo in(TensorShape(4, c.m_Input.data()), c.m_Type, 0.02f, zp);
        const TensorInfo out({c.m_Input[0], oh, ow, c.m_Input[3]}, c.m_Type, 0.02f, zp);
        const Bytes x = RandomOrAllPairs(rng, in.GetNumElements(), false, false);
        WorkloadInfo info = MakeInfo(LayerType::Pooling2d, desc, {in}, {out});
        const std::vector<Bytes> expected = RunKernel("CpuRef", info, {x});
        // The pool is attached after the reference run, so only CpuAcc's results depend on how the
        // work is split between the threads.
        info.m_ThreadPool = &pool;
        EXPECT_EQ(CpuAccKernelOf(info), "CpuAcc") << c.m_Name;
        EXPECT_EQ(RunKernel("CpuAcc", info, {x}), expected) << c.m_Name;
    }
}

TEST(QuantizedDifferential, CpuAccElementwiseOfManyQuantizationsAliveAtOnce)
{
    // 300 additions of distinct output scales alive together (a model file may hold any number): every one gives
    // CpuRef's bytes over all byte pairs, those made after CpuAcc stopped making tables for them (16 MiB) too.
    const TensorInfo a({256, 256}, DataType::QAsymmU8, 0.05f, 120);
    const TensorInfo b({256, 256}, DataType::QAsymmU8, 0.03f, 7);
    std::mt19937 rng(37);
    const std::vector<Bytes> inputs = {RandomOrAllPairs(rng, 65536, true, true),
                                       RandomOrAllPairs(rng, 65536, true, false)};
    BaseDescriptor none;
    std::vector<WorkloadInfo> infos;
    // Keeps all workloads alive until the end of the test, so whatever they hold in common adds up
    // instead of being released one by one.
    std::vector<IWorkloadPtr> workloads;
    for (int i = 0; i < 300; ++i)
    {
        // Each layer differs only in its output scale, from 0.02 in steps of 0.0001, so no two of
        // them could use the same results.
        infos.push_back(MakeInfo(LayerType::Addition, none, {a, b},
                                 {TensorInfo({256, 256}, DataType::QAsymmU8, 0.02f + 0.0001f * i, 100)}));
        ASSERT_EQ(CpuAccKernelOf(infos.back()), "CpuAcc");
        workloads.push_back(ChosenKernel("CpuAcc", infos.back())->m_Create(infos.back()));
    }
    // A table with one byte for each of the 65536 pairs takes 64 KiB, and 256 of those make 16
    // MiB, so 255 and 256 are picked as neighbours on the two sides of that count, along with the
    // first, a middle and the last layer.
    for (int i : {0, 150, 255, 256, 299})
    {
        // The pattern is laid down anew for each layer, so bytes left over from the previous one
        // cannot hide a missing write.
        Bytes out(65536, 0xA5);
        workloads[i]->Execute({inputs[0].data(), inputs[1].data()}, {out.data()});
        EXPECT_EQ(std::vector<Bytes>{out}, RunKernel("CpuRef", infos[i], inputs)) << "layer " << i;
    }
}
