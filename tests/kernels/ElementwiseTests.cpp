//
// Comparison, LogicalBinary, ElementwiseUnary, Floor, Pow, Prelu.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace kt;

namespace
{

// Pairs an operation with a reference that works on doubles, which hold the values of g_A and g_B
// exactly, so the expected booleans carry no rounding.
struct ComparisonRow
{
    ComparisonOperation m_Op;
    std::function<bool(double, double)> m_Reference;
};

// Comparison.EveryOperationAndTypeWithBroadcast walks this table, so a row added here is run for
// each of its type combinations and backends.
const ComparisonRow g_Comparisons[] = {
    {ComparisonOperation::Equal, [](double a, double b) { return a == b; }},
    {ComparisonOperation::Greater, [](double a, double b) { return a > b; }},
    {ComparisonOperation::GreaterOrEqual, [](double a, double b) { return a >= b; }},
    {ComparisonOperation::Less, [](double a, double b) { return a < b; }},
    {ComparisonOperation::LessOrEqual, [](double a, double b) { return a <= b; }},
    {ComparisonOperation::NotEqual, [](double a, double b) { return a != b; }},
};

// a: [2, 3], b: [3] broadcast along the rows.
const std::vector<float> g_A{1, 5, -2, 3, 3, 7};
// Against g_A the first row gives less, equal, less and the second gives equal, less, greater.
// With all three relations present, the six operations each expect a different result, and a
// kernel that mixes two of them up fails.
const std::vector<float> g_B{3, 5, 0};

// Builds the row-major [2, 3] result. Only the column indexes g_B, which is the broadcast: the
// same three values serve both rows. For Greater only 7 > 0 holds, giving {0, 0, 0, 0, 0, 1}.
std::vector<uint8_t> ExpectedComparison(const ComparisonRow& row)
{
    std::vector<uint8_t> expected;
    for (size_t r = 0; r < 2; ++r)
    {
        for (size_t c = 0; c < 3; ++c)
        {
            expected.push_back(row.m_Reference(g_A[r * 3 + c], g_B[c]) ? 1 : 0);
        }
    }
    return expected;
}

TEST(Comparison, EveryOperationAndTypeWithBroadcast)
{
    for (const auto& row : g_Comparisons)
    {
        const auto expected = ExpectedComparison(row);
        // The layers below keep a pointer to this descriptor, so it is declared before them and
        // lives until they are gone.
        ComparisonDescriptor desc(row.m_Op);
        std::vector<std::pair<std::string, Layer>> layers;
        // The values are whole numbers, so converting them to integers loses nothing and one
        // expected vector serves the integer and float layers alike.
        std::vector<int32_t> a32(g_A.begin(), g_A.end()), b32(g_B.begin(), g_B.end());
        std::vector<int64_t> a64(g_A.begin(), g_A.end()), b64(g_B.begin(), g_B.end());
        layers.push_back({"f32", {LayerType::Comparison, &desc, {F32({2, 3}, g_A), F32({3}, g_B)},
                                  {Out({2, 3}, DataType::Boolean)}}});
        layers.push_back({"s32", {LayerType::Comparison, &desc, {I32({2, 3}, a32), I32({3}, b32)},
                                  {Out({2, 3}, DataType::Boolean)}}});
        // Here b is [1, 3] instead of [3], which covers broadcasting over an explicit dimension of
        // size 1 as well as over a missing leading one.
        layers.push_back({"s64", {LayerType::Comparison, &desc, {I64({2, 3}, a64), I64({1, 3}, b64)},
                                  {Out({2, 3}, DataType::Boolean)}}});
        // Differently quantized inputs compare their real values.
        layers.push_back({"u8", {LayerType::Comparison, &desc,
                                 {Encoded({2, 3}, DataType::QAsymmU8, g_A, 0.5f, 10),
                                  Encoded({3}, DataType::QAsymmU8, g_B, 0.25f, 20)},
                                 {Out({2, 3}, DataType::Boolean)}}});
        // The offsets differ, so equal reals have unequal stored values: 3 is stored as 0 in a (3
        // / 1.0 - 3) but as 3 in b. Comparing raw bytes would get Equal wrong. The pair also mixes
        // an asymmetric with a symmetric type.
        layers.push_back({"s8", {LayerType::Comparison, &desc,
                                 {Encoded({2, 3}, DataType::QAsymmS8, g_A, 1.0f, -3),
                                  Encoded({3}, DataType::QSymmS8, g_B, 1.0f, 0)},
                                 {Out({2, 3}, DataType::Boolean)}}});
        for (const auto& entry : layers)
        {
            for (const auto& backend : Backends())
            {
                // The output is read as bytes and matched exactly, so true has to be stored as 1
                // and not as some other nonzero value.
                EXPECT_EQ(RunLayer(backend, entry.second)[0].As<uint8_t>(), expected)
                    << GetComparisonOperationName(row.m_Op) << " " << entry.first << " " << backend;
            }
        }
    }
}

TEST(Comparison, LargeIntegersCompareExactly)
{
    // 2^40 + 1 and 2^40 are equal as floats but not as integers.
    ComparisonDescriptor desc(ComparisonOperation::Greater);
    // A float has 24 significant bits, so 2^40 + 1 rounds to 2^40 and Greater would yield 0. A
    // double is exact up to 2^53, so this pair detects narrowing to float, not a detour through
    // double.
    Layer layer{LayerType::Comparison, &desc, {I64({1}, {(1LL << 40) + 1}), I64({1}, {1LL << 40})},
                {Out({1}, DataType::Boolean)}};
    EXPECT_EQ(RunLayer("CpuRef", layer)[0].As<uint8_t>(), (std::vector<uint8_t>{1}));
}

// Each layer breaks one rule, and the reason must contain a word that identifies it. The rest of
// the message may be reworded freely, but these words must stay.
TEST(Comparison, RefusesWhatItCannotRun)
{
    ComparisonDescriptor desc(ComparisonOperation::Equal);
    std::string reason;
    Layer nonBoolOut{LayerType::Comparison, &desc, {F32({2}, {1, 2}), F32({2}, {1, 2})}, {Out({2})}};
    EXPECT_FALSE(IsSupported("CpuRef", nonBoolOut, reason));
    EXPECT_NE(reason.find("Boolean"), std::string::npos) << reason;
    // The shapes match and the output is Boolean, which leaves the differing input types as the
    // cause of refusal.
    Layer mixed{LayerType::Comparison, &desc, {F32({2}, {1, 2}), I32({2}, {1, 2})}, {Out({2}, DataType::Boolean)}};
    EXPECT_FALSE(IsSupported("CpuRef", mixed, reason));
    EXPECT_NE(reason.find("Float32"), std::string::npos) << reason;
    // Sizes 2 and 3 differ and neither is 1, so no broadcast can join them.
    Layer noBroadcast{LayerType::Comparison, &desc, {F32({2}, {1, 2}), F32({3}, {1, 2, 3})},
                      {Out({2}, DataType::Boolean)}};
    EXPECT_FALSE(IsSupported("CpuRef", noBroadcast, reason));
    EXPECT_NE(reason.find("broadcast"), std::string::npos) << reason;
}

// The shape of b matters to the result: stretched along the wrong axis, {1, 0} would turn the And
// result into {0, 0, 0, 0} instead of {0, 1, 0, 0}.
TEST(LogicalBinary, AndOrWithBroadcast)
{
    const std::vector<uint8_t> a{0, 1, 0, 1};
    const std::vector<uint8_t> b{1, 0};
    struct Row
    {
        LogicalBinaryOperation m_Op;
        std::vector<uint8_t> m_Expected;
    };
    // a is [2, 2], b is [2, 1]: b's row value applies to both columns of a's row.
    for (const Row& row : {Row{LogicalBinaryOperation::LogicalAnd, {0, 1, 0, 0}},
                           Row{LogicalBinaryOperation::LogicalOr, {1, 1, 0, 1}}})
    {
        LogicalBinaryDescriptor desc(row.m_Op);
        Layer layer{LayerType::LogicalBinary, &desc, {Bool({2, 2}, a), Bool({2, 1}, b)},
                    {Out({2, 2}, DataType::Boolean)}};
        for (const auto& backend : Backends())
        {
            EXPECT_EQ(RunLayer(backend, layer)[0].As<uint8_t>(), row.m_Expected) << backend;
        }
    }
    LogicalBinaryDescriptor desc;
    std::string reason;
    // Shapes and output type are valid, so the refusal has to come from the Float32 inputs, even
    // though they hold only 0 and 1.
    Layer floats{LayerType::LogicalBinary, &desc, {F32({2}, {1, 0}), F32({2}, {1, 1})},
                 {Out({2}, DataType::Boolean)}};
    EXPECT_FALSE(IsSupported("CpuRef", floats, reason));
}

// Inputs are stored per operation because the domains differ: Sqrt needs x >= 0, while Rsqrt and
// Log need x > 0 for a finite reference.
struct UnaryCase
{
    UnaryOperation m_Op;
    std::function<double(double)> m_Reference;
    std::vector<float> m_Input;
};

// The inputs are multiples of 0.25, the input scale used by QuantizedWithinOneStep. Keep new
// values on that grid and inside each operation's domain.
const UnaryCase g_UnaryCases[] = {
    {UnaryOperation::Abs, [](double x) { return std::fabs(x); }, {-2.5f, 0.0f, 3.0f, -0.25f}},
    {UnaryOperation::Exp, [](double x) { return std::exp(x); }, {-1.0f, 0.0f, 1.0f, 2.0f}},
    {UnaryOperation::Sqrt, [](double x) { return std::sqrt(x); }, {0.0f, 1.0f, 2.0f, 9.0f}},
    {UnaryOperation::Rsqrt, [](double x) { return 1.0 / std::sqrt(x); }, {0.25f, 1.0f, 4.0f, 16.0f}},
    {UnaryOperation::Neg, [](double x) { return -x; }, {-2.0f, 0.5f, 3.0f, -0.75f}},
    {UnaryOperation::Log, [](double x) { return std::log(x); }, {0.5f, 1.0f, 2.0f, 10.0f}},
    {UnaryOperation::Sin, [](double x) { return std::sin(x); }, {-1.5f, 0.0f, 0.5f, 3.0f}},
};

TEST(ElementwiseUnary, FloatOperations)
{
    for (const auto& c : g_UnaryCases)
    {
        ElementwiseUnaryDescriptor desc(c.m_Op);
        Layer layer{LayerType::ElementwiseUnary, &desc, {F32({2, 2}, c.m_Input)}, {Out({2, 2})}};
        for (const auto& backend : Backends())
        {
            const auto result = RunLayer(backend, layer)[0].As<float>();
            for (size_t i = 0; i < result.size(); ++i)
            {
                // The tolerance is absolute. The largest expected value is exp(2), about 7.39,
                // where neighbouring floats lie roughly 5e-7 apart, so 1e-5 allows about twenty
                // float steps.
                EXPECT_NEAR(result[i], c.m_Reference(c.m_Input[i]), 1e-5) << GetUnaryOperationName(c.m_Op);
            }
        }
    }
}

// Runs each unary case on three quantized types and allows an error of one output step. Results
// outside the output type's range are expected to saturate, not wrap.
TEST(ElementwiseUnary, QuantizedWithinOneStep)
{
    const float outScale = 0.05f;
    for (const auto& c : g_UnaryCases)
    {
        for (DataType type : {DataType::QAsymmU8, DataType::QAsymmS8, DataType::QSymmS16})
        {
            // The offset of 128 centres the unsigned range, so negative results fit: QAsymmU8 then
            // covers -6.4 to 6.35, the same as QAsymmS8 with offset 0. QSymmS16 is symmetric and
            // takes no offset.
            const int32_t outOffset = type == DataType::QAsymmU8 ? 128 : 0;
            ElementwiseUnaryDescriptor desc(c.m_Op);
            const Data input = Encoded({4}, type, c.m_Input, 0.25f, type == DataType::QAsymmU8 ? 100 : 0);
            Layer layer{LayerType::ElementwiseUnary, &desc, {input}, {Out({4}, type, outScale, outOffset)}};
            // The reference is applied to the decoded input, so any error from encoding the input
            // is not charged to the kernel.
            const auto decodedIn = input.AsFloat();
            const auto result = RunLayer("CpuRef", layer)[0].AsFloat();
            for (size_t i = 0; i < result.size(); ++i)
            {
                double expected = c.m_Reference(decodedIn[i]);
                const double lowest = type == DataType::QAsymmU8 ? 0 : (type == DataType::QSymmS16 ? -32768 : -128);
                const double highest = type == DataType::QAsymmU8 ? 255 : (type == DataType::QSymmS16 ? 32767 : 127);
                // Clamps the reference to the representable real range. For the 8-bit types exp(2)
                // = 7.39 becomes (255 - 128) * 0.05 = 6.35, or (127 - 0) * 0.05 for the signed
                // one.
                expected = std::min(std::max(expected, (lowest - outOffset) * outScale), (highest - outOffset) * outScale);
                // The factor 1.001 leaves room for float rounding when a result is exactly one
                // step away.
                EXPECT_NEAR(result[i], expected, outScale * 1.001)
                    << GetUnaryOperationName(c.m_Op) << " " << GetDataTypeName(type) << " at " << i;
            }
        }
    }
}

TEST(ElementwiseUnary, IntegersAndLogicalNot)
{
    ElementwiseUnaryDescriptor abs(UnaryOperation::Abs);
    ElementwiseUnaryDescriptor neg(UnaryOperation::Neg);
    Layer abs32{LayerType::ElementwiseUnary, &abs, {I32({3}, {-7, 0, 9})}, {Out({3}, DataType::Signed32)}};
    EXPECT_EQ(RunLayer("CpuRef", abs32)[0].As<int32_t>(), (std::vector<int32_t>{7, 0, 9}));
    // 2^40 does not fit in 32 bits, so a path through int32 would lose it.
    Layer neg64{LayerType::ElementwiseUnary, &neg, {I64({2}, {1LL << 40, -3})}, {Out({2}, DataType::Signed64)}};
    EXPECT_EQ(RunLayer("CpuAcc", neg64)[0].As<int64_t>(), (std::vector<int64_t>{-(1LL << 40), 3}));

    ElementwiseUnaryDescriptor notOp(UnaryOperation::LogicalNot);
    // The input 2 must give 0: any nonzero value counts as true, so the kernel cannot merely flip
    // the lowest bit.
    Layer logicalNot{LayerType::ElementwiseUnary, &notOp, {Bool({3}, {0, 1, 2})}, {Out({3}, DataType::Boolean)}};
    EXPECT_EQ(RunLayer("CpuRef", logicalNot)[0].As<uint8_t>(), (std::vector<uint8_t>{1, 0, 0}));

    std::string reason;
    ElementwiseUnaryDescriptor exp(UnaryOperation::Exp);
    // Signed32 itself is accepted for Abs above, so support depends on the operation and type
    // together.
    Layer expInt{LayerType::ElementwiseUnary, &exp, {I32({1}, {1})}, {Out({1}, DataType::Signed32)}};
    EXPECT_FALSE(IsSupported("CpuRef", expInt, reason));
    EXPECT_NE(reason.find("Exp"), std::string::npos) << reason;
    Layer notFloat{LayerType::ElementwiseUnary, &notOp, {F32({1}, {1})}, {Out({1}, DataType::Boolean)}};
    EXPECT_FALSE(IsSupported("CpuRef", notFloat, reason));
}

TEST(ElementwiseUnary, Float16RoundTrips)
{
    // 1.0, -2.0, 0.5 as IEEE halves; Neg flips the sign bit.
    ElementwiseUnaryDescriptor neg(UnaryOperation::Neg);
    // Results are compared as raw bits with no tolerance, which works because negation only
    // toggles 0x8000: 0x3c00 becomes 0xbc00.
    Layer layer{LayerType::ElementwiseUnary, &neg, {Raw<uint16_t>({3}, DataType::Float16, {0x3c00, 0xc000, 0x3800})},
                {Out({3}, DataType::Float16)}};
    EXPECT_EQ(RunLayer("CpuRef", layer)[0].As<uint16_t>(), (std::vector<uint16_t>{0xbc00, 0x4000, 0xb800}));
    ElementwiseUnaryDescriptor sqrt(UnaryOperation::Sqrt);
    Layer root{LayerType::ElementwiseUnary, &sqrt, {Raw<uint16_t>({1}, DataType::Float16, {0x4400})}, // 4.0
               {Out({1}, DataType::Float16)}};
    EXPECT_EQ(RunLayer("CpuRef", root)[0].As<uint16_t>(), (std::vector<uint16_t>{0x4000})); // 2.0
}

TEST(FloorAndPow, FloatAndQuantized)
{
    NullDescriptor none;
    // -1.5 tells floor from truncation, which would give -1. Vector equality treats -0.0 and 0.0
    // as equal, so the sign of zero is not checked.
    Layer floor{LayerType::Floor, &none, {F32({4}, {-1.5f, -0.0f, 2.7f, 3.0f})}, {Out({4})}};
    // The odd whole exponent keeps the sign of a negative base, (-2)^3 = -8, and these cubes are
    // exact in float, so equality can be used.
    PowDescriptor cube(3.0f);
    Layer pow{LayerType::Pow, &cube, {F32({3}, {-2.0f, 0.5f, 3.0f})}, {Out({3})}};
    for (const auto& backend : Backends())
    {
        EXPECT_EQ(RunLayer(backend, floor)[0].As<float>(), (std::vector<float>{-2.0f, -0.0f, 2.0f, 3.0f}));
        EXPECT_EQ(RunLayer(backend, pow)[0].As<float>(), (std::vector<float>{-8.0f, 0.125f, 27.0f}));
    }
    // Floor must act on real values, not stored ones: -1.5 is stored as 7 and its floor -2 as 6.
    // Whole numbers are exact at scale 0.5, so no tolerance is needed.
    Layer floorU8{LayerType::Floor, &none, {Encoded({3}, DataType::QAsymmU8, {-1.5f, 0.5f, 2.5f}, 0.5f, 10)},
                  {Out({3}, DataType::QAsymmU8, 0.5f, 10)}};
    EXPECT_EQ(RunLayer("CpuRef", floorU8)[0].AsFloat(), (std::vector<float>{-2.0f, 0.0f, 2.0f}));
}

TEST(Prelu, AlphaBroadcastsPerChannel)
{
    NullDescriptor none;
    // Input [1, 2, 3], alpha [3]: each column has its own slope.
    const std::vector<float> x{-1, 2, -3, 4, -5, -6};
    const std::vector<float> alpha{0.5f, 2.0f, 0.1f};
    std::vector<float> expected;
    for (size_t i = 0; i < x.size(); ++i)
    {
        // The last dimension is 3, so i % 3 is the column. Positive values pass through and others
        // are scaled: -5 in the middle column becomes -10, and -6 in the last about -0.6.
        expected.push_back(x[i] > 0 ? x[i] : x[i] * alpha[i % 3]);
    }
    Layer layer{LayerType::Prelu, &none, {F32({1, 2, 3}, x), F32({3}, alpha)}, {Out({1, 2, 3})}};
    for (const auto& backend : Backends())
    {
        const auto result = RunLayer(backend, layer)[0].As<float>();
        for (size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_FLOAT_EQ(result[i], expected[i]);
        }
    }
    // Quantized: input and alpha in their own scales.
    Layer q{LayerType::Prelu, &none,
            {Encoded({1, 2, 3}, DataType::QAsymmS8, x, 0.5f, 0), Encoded({3}, DataType::QAsymmU8, alpha, 0.1f, 0)},
            {Out({1, 2, 3}, DataType::QAsymmS8, 0.25f, 0)}};
    // Input, alpha and output each have their own scale, and alpha is unsigned while the input is
    // signed. The extreme result, -10, is stored as -40 at scale 0.25, well inside the signed
    // 8-bit range.
    const auto result = RunLayer("CpuRef", q)[0].AsFloat();
    for (size_t i = 0; i < expected.size(); ++i)
    {
        // One output step is allowed, since values such as -0.3 fall between steps; the nearest
        // one is -0.25.
        EXPECT_NEAR(result[i], expected[i], 0.25f) << i;
    }
}

} // namespace
