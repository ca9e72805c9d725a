//
// Cast, Quantize, Dequantize, Fill, Rank, Shape, ArgMinMax.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace kt;

namespace
{

// Runs single layers on small hand-made tensors and compares the output with values worked out
// beforehand. A test pairs a layer type and a descriptor, passed by address, with input data and
// planned output infos in a Layer, then hands it to RunLayer and reads output 0. The larger tables
// run on the backends that Backends() lists, while one-off checks name "CpuRef". Combinations that
// can be judged from types and shapes go to IsSupported, whereas a fault in input values shows up
// as an exception from RunLayer. Layers that need no parameters share this one descriptor.
NullDescriptor g_None;

TEST(Cast, ConvertsValues)
{
    struct Row
    {
        const char* m_Name;
        Data m_In;
        TensorInfo m_Out;
        // Raw bytes let one table hold outputs of different element types, in the byte order of
        // the machine.
        std::vector<uint8_t> m_Expected;
    };
    // Copies the elements' memory as it is, so the element type must be trivially copyable. An
    // empty vector works too, because sizeof does not evaluate values[0].
    auto bytes = [](auto values) {
        std::vector<uint8_t> b(values.size() * sizeof(values[0]));
        std::memcpy(b.data(), values.data(), b.size());
        return b;
    };
    // The limits are picked so that a wrong conversion shows. -1.7 becomes -1, where rounding down
    // would give -2. 1LL << 40 has zeros in its low 32 bits, so wrapping instead of saturating
    // would give 0, and 70000 would wrap to 4464 in 16 bits. In the u8 row the stored 12 stays 12,
    // although it decodes to (12 - 10) * 0.5 = 1.
    const std::vector<Row> rows{
        {"f32_to_s32_truncates", F32({4}, {-1.7f, 2.9f, 1e10f, -1e10f}), Out({4}, DataType::Signed32),
         bytes(std::vector<int32_t>{-1, 2, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::lowest()})},
        {"s64_to_s32_saturates", I64({3}, {1LL << 40, -5, -(1LL << 40)}), Out({3}, DataType::Signed32),
         bytes(std::vector<int32_t>{std::numeric_limits<int32_t>::max(), -5, std::numeric_limits<int32_t>::lowest()})},
        {"s32_to_s64", I32({2}, {-7, 123456789}), Out({2}, DataType::Signed64), bytes(std::vector<int64_t>{-7, 123456789})},
        {"s32_to_bool", I32({3}, {0, -2, 5}), Out({3}, DataType::Boolean), {0, 1, 1}},
        {"bool_to_f32", Bool({2}, {1, 0}), Out({2}), bytes(std::vector<float>{1.0f, 0.0f})},
        // The stored value, not the real value it stands for: a cast ignores quantization.
        {"u8_to_f32_stored_value", Raw<uint8_t>({2}, DataType::QAsymmU8, {12, 8}, 0.5f, 10), Out({2}),
         bytes(std::vector<float>{12.0f, 8.0f})},
        {"s32_to_s16_saturates", I32({2}, {70000, -70000}), Out({2}, DataType::QSymmS16),
         bytes(std::vector<int16_t>{32767, -32768})},
        {"s64_to_f32_beyond_32_bits", I64({1}, {1LL << 40}), Out({1}), bytes(std::vector<float>{1099511627776.0f})},
        {"f32_to_s64_saturates", F32({2}, {1e30f, -1e30f}), Out({2}, DataType::Signed64),
         bytes(std::vector<int64_t>{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::lowest()})},
        {"s32_to_f16", I32({2}, {1, -2}), Out({2}, DataType::Float16), bytes(std::vector<uint16_t>{0x3c00, 0xc000})},
    };
    for (const auto& row : rows)
    {
        Layer layer{LayerType::Cast, &g_None, {row.m_In}, {row.m_Out}};
        for (const auto& backend : Backends())
        {
            // Comparing bytes is exact: there is no tolerance, and even the sign of a zero counts.
            EXPECT_EQ(RunLayer(backend, layer)[0].m_Bytes, row.m_Expected) << row.m_Name << " " << backend;
        }
    }
}

// Stored values of an output, whatever its type, as doubles.
double HalfToDouble(uint16_t half)
{
    // A half has one sign bit, five exponent bits with a bias of 15 and ten mantissa bits.
    const int exponent = (half >> 10) & 0x1f;
    const double mantissa = half & 0x3ff;
    // Exponent 0 covers zero and subnormals, which lack the implicit leading 1. Exponent 31 is
    // infinity, or NaN if the mantissa is not zero. Otherwise 1024 restores the leading 1 and 25
    // is the bias plus the ten mantissa bits. For 0x5cb3 the exponent is 23 and the mantissa 179,
    // so the result is 1203 * 2^-2 = 300.75.
    const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                             : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                              : std::ldexp(1024 + mantissa, exponent - 25);
    // The sign goes on last, so it also reaches zero and infinity.
    return (half & 0x8000) ? -magnitude : magnitude;
}

// Scale and zero point are left out on purpose, since the cast test is about stored numbers. A
// double holds integers exactly up to 2^53, far above the 64-bit values used with it here.
std::vector<double> StoredValues(const Data& data)
{
    auto widen = [](const auto& values) { return std::vector<double>(values.begin(), values.end()); };
    switch (data.m_Info.GetDataType())
    {
        case DataType::Float32: return widen(data.As<float>());
        case DataType::QAsymmU8:
        case DataType::Boolean: return widen(data.As<uint8_t>());
        case DataType::QAsymmS8:
        case DataType::QSymmS8: return widen(data.As<int8_t>());
        case DataType::QSymmS16: return widen(data.As<int16_t>());
        case DataType::Signed32: return widen(data.As<int32_t>());
        case DataType::Signed64: return widen(data.As<int64_t>());
        // Float16 is the type that lands here in this test. A type not listed above is read as
        // 16-bit halves, so one with another layout needs its own case.
        default:
        {
            std::vector<double> values;
            for (uint16_t half : data.As<uint16_t>())
            {
                values.push_back(HalfToDouble(half));
            }
            return values;
        }
    }
}

// Every (input type, output type) pair that Cast accepts, each side without quantization (scale 0) and with
// scale 0.5 and zero point 10, on every backend: the stored values convert and the quantization is never
// applied. Inputs come in groups of types that hold the same stored values; the expected outputs depend on the
// group and on the output's range.
TEST(Cast, EveryTypePairConvertsStoredValues)
{
    // The enumerators index Group::m_Expected, so their order must match the order of the five
    // lists in the groups below.
    enum OutClass { Floats, U8, S8, Wide, Booleans };
    auto outClass = [](DataType type) {
        switch (type)
        {
            case DataType::Float32:
            case DataType::Float16: return Floats;
            case DataType::QAsymmU8: return U8;
            case DataType::QAsymmS8:
            case DataType::QSymmS8: return S8;
            case DataType::Boolean: return Booleans;
            // The signed 16, 32 and 64-bit types share one class because the integer parts of the
            // test values fit in the narrowest of them; -32768 is exactly its lowest value.
            default: return Wide;
        }
    };
    // Input types with the same stored values share one row, so expectations are written per group
    // and output class rather than per type pair.
    struct Group
    {
        const char* m_Name;
        // Types that take a turn as the cast's input; m_Input must be able to build data for them.
        std::vector<DataType> m_Types;
        // The group's stored values in the given type with the given quantization.
        std::function<Data(DataType, float, int32_t)> m_Input;
        std::vector<double> m_Expected[5]; // by OutClass
    };
    // Marks an expected element that needs a NaN check, because NaN never compares equal to
    // itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const TensorShape shape({5});
    // In the floats group, 300.75 becomes 255 in U8, 127 in S8 and 300 in the wide types, while
    // -200 becomes 0, -128 and -200. NaN converts to 0 in the integer classes and also to false,
    // although other nonzero values become true.
    const std::vector<Group> groups{
        {"floats {0, 2.5, -2.5, 300.75, -200}, then NaN",
         {DataType::Float32, DataType::Float16},
         [&](DataType type, float scale, int32_t offset) {
             // Both lists hold the same six numbers, the second as half bit patterns. The finite
             // ones are exact in a half, so one expected list serves both types. The sixth element
             // is why this group does not use the common shape of five.
             return type == DataType::Float32
                        ? Raw<float>({6}, type, {0.0f, 2.5f, -2.5f, 300.75f, -200.0f, NAN}, scale, offset)
                        : Raw<uint16_t>({6}, type, {0x0000, 0x4100, 0xc100, 0x5cb3, 0xda40, 0x7e00}, scale, offset);
         },
         {{0, 2.5, -2.5, 300.75, -200, nan},
          {0, 2, 0, 255, 0, 0},
          {0, 2, -2, 127, -128, 0},
          {0, 2, -2, 300, -200, 0},
          {0, 1, 1, 1, 1, 0}}},
        {"uint8 {0, 1, 7, 204, 255}",
         {DataType::QAsymmU8},
         [&](DataType type, float scale, int32_t offset) {
             // 204 and 255 lie above the signed 8-bit range, so both saturate to 127 there.
             return Raw<uint8_t>(shape, type, {0, 1, 7, 204, 255}, scale, offset);
         },
         {{0, 1, 7, 204, 255}, {0, 1, 7, 204, 255}, {0, 1, 7, 127, 127}, {0, 1, 7, 204, 255}, {0, 1, 1, 1, 1}}},
        {"int8 {0, 1, -7, 127, -128}",
         {DataType::QAsymmS8, DataType::QSymmS8},
         [&](DataType type, float scale, int32_t offset) {
             // Negative numbers saturate to 0 in U8 but count as true in a Boolean output.
             return Raw<int8_t>(shape, type, {0, 1, -7, 127, -128}, scale, offset);
         },
         {{0, 1, -7, 127, -128}, {0, 1, 0, 127, 0}, {0, 1, -7, 127, -128}, {0, 1, -7, 127, -128}, {0, 1, 1, 1, 1}}},
        {"wide integers {0, 1, -7, 300, -32768}",
         {DataType::QSymmS16, DataType::Signed32, DataType::Signed64},
         [&](DataType type, float scale, int32_t offset) {
             // Serves the Signed64 branch; the narrower branches spell the same numbers out in
             // their own element type.
             const std::vector<int64_t> values{0, 1, -7, 300, -32768};
             if (type == DataType::QSymmS16)
             {
                 return Raw<int16_t>(shape, type, {0, 1, -7, 300, -32768}, scale, offset);
             }
             return type == DataType::Signed32 ? Raw<int32_t>(shape, type, {0, 1, -7, 300, -32768}, scale, offset)
                                               : Raw<int64_t>(shape, type, values, scale, offset);
         },
         {{0, 1, -7, 300, -32768}, {0, 1, 0, 255, 0}, {0, 1, -7, 127, -128}, {0, 1, -7, 300, -32768},
          {0, 1, 1, 1, 1}}},
        {"booleans stored as {0, 1, 5, 0, 1}",
         {DataType::Boolean},
         [&](DataType type, float scale, int32_t offset) {
             // The byte 5 counts as true and is expected as 1 in all five classes, so even Boolean
             // to Boolean must normalise the byte and not just copy it.
             return Raw<uint8_t>(shape, type, {0, 1, 5, 0, 1}, scale, offset);
         },
         {{0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}}},
    };
    const DataType outTypes[] = {DataType::Float32,  DataType::Float16, DataType::QAsymmU8,
                                 DataType::QAsymmS8, DataType::QSymmS8, DataType::QSymmS16,
                                 DataType::Signed32, DataType::Signed64, DataType::Boolean};
    struct Quantization
    {
        float m_Scale;
        int32_t m_Offset;
    };
    // The first entry means no quantization. The second would show if it were applied: a stored 7
    // would decode to (7 - 10) * 0.5 = -1.5.
    const Quantization quantizations[] = {{0.0f, 0}, {0.5f, 10}};
    size_t pairs = 0;
    for (const Group& group : groups)
    {
        for (DataType inType : group.m_Types)
        {
            for (DataType outType : outTypes)
            {
                // Counted outside the quantization loops, so a type pair adds one even though it
                // runs with four scale combinations.
                ++pairs;
                for (const Quantization& inQ : quantizations)
                {
                    for (const Quantization& outQ : quantizations)
                    {
                        const Data input = group.m_Input(inType, inQ.m_Scale, inQ.m_Offset);
                        // The output shape comes from the input, because the floats group has six
                        // elements and the others five.
                        Layer layer{LayerType::Cast, &g_None, {input},
                                    {Out(input.m_Info.GetShape(), outType, outQ.m_Scale, outQ.m_Offset)}};
                        // The lookup uses the output type alone; neither quantization takes part,
                        // which is the rule under test.
                        const std::vector<double>& expected = group.m_Expected[outClass(outType)];
                        for (const auto& backend : Backends())
                        {
                            // Adds the group, types, scales and backend to failures in this
                            // iteration, which the element index alone could not identify.
                            SCOPED_TRACE(std::string(group.m_Name) + ": " + GetDataTypeName(inType) + " (scale " +
                                         std::to_string(inQ.m_Scale) + ") to " + GetDataTypeName(outType) +
                                         " (scale " + std::to_string(outQ.m_Scale) + ") on " + backend);
                            const std::vector<double> actual = StoredValues(RunLayer(backend, layer)[0]);
                            // A fatal check, since the loop below indexes both vectors by the
                            // expected size. A mismatch ends the whole test here.
                            ASSERT_EQ(actual.size(), expected.size());
                            for (size_t i = 0; i < expected.size(); ++i)
                            {
                                if (std::isnan(expected[i]))
                                {
                                    EXPECT_TRUE(std::isnan(actual[i])) << "element " << i;
                                }
                                else
                                {
                                    // Exact equality is fine because the expected numbers can be
                                    // held exactly in their output types.
                                    EXPECT_EQ(actual[i], expected[i]) << "element " << i;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Nine input types across the groups times nine output types. Adding or dropping a type on
    // either side changes this number.
    EXPECT_EQ(pairs, 81u);
}

TEST(Quantize, RoundsAndSaturates)
{
    // At scale 0.5 the last two values sit on either side of a rounding step: 0.26 / 0.5 = 0.52
    // rounds to 1 and decodes to 0.5, while 0.24 / 0.5 = 0.48 rounds to 0.
    const std::vector<float> values{1.0f, -5.0f, 200.0f, 0.26f, 0.24f};
    struct Row
    {
        DataType m_Type;
        int32_t m_Offset;
        std::vector<float> m_Expected; // decoded
    };
    // The third value shows the upper limit of the type. 200 / 0.5 = 400, plus the offset 10,
    // clamps to 255 and decodes to (255 - 10) * 0.5 = 122.5. With offset -100 the limit 127
    // decodes to 113.5, with offset 0 to 63.5, and 400 fits in 16 bits.
    for (const Row& row : {Row{DataType::QAsymmU8, 10, {1.0f, -5.0f, 122.5f, 0.5f, 0.0f}},
                           Row{DataType::QAsymmS8, -100, {1.0f, -5.0f, 113.5f, 0.5f, 0.0f}},
                           Row{DataType::QSymmS8, 0, {1.0f, -5.0f, 63.5f, 0.5f, 0.0f}},
                           Row{DataType::QSymmS16, 0, {1.0f, -5.0f, 200.0f, 0.5f, 0.0f}}})
    {
        Layer layer{LayerType::Quantize, &g_None, {F32({5}, values)}, {Out({5}, row.m_Type, 0.5f, row.m_Offset)}};
        for (const auto& backend : Backends())
        {
            EXPECT_EQ(RunLayer(backend, layer)[0].AsFloat(), row.m_Expected) << GetDataTypeName(row.m_Type);
        }
    }
    // Requantizing one quantized type to another.
    Layer requant{LayerType::Quantize, &g_None, {Encoded({2}, DataType::QAsymmU8, {2.0f, -1.0f}, 0.25f, 50)},
                  {Out({2}, DataType::QAsymmS8, 0.5f, 0)}};
    // 2 and -1 are stored as 58 and 46 in the input and must become 4 and -2. Copying the stored
    // numbers would decode to 29 and 23.
    EXPECT_EQ(RunLayer("CpuRef", requant)[0].AsFloat(), (std::vector<float>{2.0f, -1.0f}));
    std::string reason;
    Layer toFloat{LayerType::Quantize, &g_None, {F32({1}, {1})}, {Out({1})}};
    // Quantize needs a quantized output type, so the Float32 output is refused.
    EXPECT_FALSE(IsSupported("CpuRef", toFloat, reason));
}

TEST(Dequantize, PerTensorAndPerAxis)
{
    Layer perTensor{LayerType::Dequantize, &g_None, {Raw<uint8_t>({3}, DataType::QAsymmU8, {0, 128, 255}, 0.5f, 128)},
                    {Out({3})}};
    // Decoding is (stored - 128) * 0.5, which gives -64 for 0 and 63.5 for 255.
    EXPECT_EQ(RunLayer("CpuRef", perTensor)[0].As<float>(), (std::vector<float>{-64.0f, 0.0f, 63.5f}));

    // [2, 3] with one scale per row (axis 0) and per column (axis 1).
    const std::vector<int8_t> q{1, 2, 3, -1, -2, -3};
    Data rows = Raw<int8_t>({2, 3}, DataType::QSymmS8, q);
    // Replaces the info but keeps the stored bytes. The number of scales must equal the size of
    // the chosen axis: two for axis 0 here, three for axis 1 below.
    rows.m_Info = TensorInfo({2, 3}, DataType::QSymmS8, std::vector<float>{0.5f, 2.0f}, 0);
    Data cols = Raw<int8_t>({2, 3}, DataType::QSymmS8, q);
    cols.m_Info = TensorInfo({2, 3}, DataType::QSymmS8, std::vector<float>{1.0f, 10.0f, 100.0f}, 1);
    for (const auto& backend : Backends())
    {
        // The second row uses scale 2, so -1, -2, -3 become -2, -4, -6.
        EXPECT_EQ(RunLayer(backend, Layer{LayerType::Dequantize, &g_None, {rows}, {Out({2, 3})}})[0].As<float>(),
                  (std::vector<float>{0.5f, 1.0f, 1.5f, -2.0f, -4.0f, -6.0f}));
        // The scale now changes along the row: 1 * 1, 2 * 10, 3 * 100. Mixing up the axes would
        // not give this pattern.
        EXPECT_EQ(RunLayer(backend, Layer{LayerType::Dequantize, &g_None, {cols}, {Out({2, 3})}})[0].As<float>(),
                  (std::vector<float>{1.0f, 20.0f, 300.0f, -1.0f, -20.0f, -300.0f}));
    }
    // To Float16: 0.5 and -2.0.
    Layer half{LayerType::Dequantize, &g_None, {Raw<int16_t>({2}, DataType::QSymmS16, {1, -4}, 0.5f)},
               {Out({2}, DataType::Float16)}};
    // Stored 1 and -4 at scale 0.5; the halves are compared as bit patterns.
    EXPECT_EQ(RunLayer("CpuRef", half)[0].As<uint16_t>(), (std::vector<uint16_t>{0x3800, 0xc000}));
    std::string reason;
    Layer fromFloat{LayerType::Dequantize, &g_None, {F32({1}, {1})}, {Out({1})}};
    // A Float32 input has nothing to decode and is refused.
    EXPECT_FALSE(IsSupported("CpuRef", fromFloat, reason));
}

TEST(FillRankShape, Values)
{
    FillDescriptor fill(2.5f);
    // Fill reads the wanted output shape from the values of its input, here a list of two
    // integers.
    Layer f32{LayerType::Fill, &fill, {I32({2}, {2, 3})}, {Out({2, 3})}};
    // The fill value is a real number and gets quantized for this output: 2.5 / 0.5 + 1 = 6 is
    // stored.
    Layer u8{LayerType::Fill, &fill, {I64({1}, {4})}, {Out({4}, DataType::QAsymmU8, 0.5f, 1)}};
    // The 24 zeros merely fill the input tensor; the result depends on its number of dimensions.
    Layer rank{LayerType::Rank, &g_None, {F32({2, 3, 4}, std::vector<float>(24))}, {Out({1}, DataType::Signed32)}};
    Layer shape32{LayerType::Shape, &g_None, {F32({2, 3, 4}, std::vector<float>(24))}, {Out({3}, DataType::Signed32)}};
    Layer shape64{LayerType::Shape, &g_None, {Bool({5, 1}, std::vector<uint8_t>(5))}, {Out({2}, DataType::Signed64)}};
    for (const auto& backend : Backends())
    {
        EXPECT_EQ(RunLayer(backend, f32)[0].As<float>(), std::vector<float>(6, 2.5f));
        EXPECT_EQ(RunLayer(backend, u8)[0].As<uint8_t>(), std::vector<uint8_t>(4, 6));
        EXPECT_EQ(RunLayer(backend, rank)[0].As<int32_t>(), (std::vector<int32_t>{3}));
        EXPECT_EQ(RunLayer(backend, shape32)[0].As<int32_t>(), (std::vector<int32_t>{2, 3, 4}));
        EXPECT_EQ(RunLayer(backend, shape64)[0].As<int64_t>(), (std::vector<int64_t>{5, 1}));
    }
    // The shape input is data: one that disagrees with the planned output fails at run time.
    Layer mismatch{LayerType::Fill, &fill, {I32({2}, {3, 2})}, {Out({2, 3})}};
    // {3, 2} has the same element count as {2, 3}, so comparing sizes alone would miss the
    // mismatch.
    EXPECT_THROW(RunLayer("CpuRef", mismatch), InvalidArgumentException);
    std::string reason;
    // The number of shape entries is known from the input's info, so three entries for a
    // two-dimensional output can be refused before anything runs.
    Layer wrongRank{LayerType::Fill, &fill, {I32({3}, {2, 3, 1})}, {Out({2, 3})}};
    EXPECT_FALSE(IsSupported("CpuRef", wrongRank, reason));
    Layer floatShape{LayerType::Shape, &g_None, {F32({2}, {0, 0})}, {Out({1})}};
    // Sizes are written as integers, so a Float32 output is refused.
    EXPECT_FALSE(IsSupported("CpuRef", floatShape, reason));
}

TEST(ArgMinMax, AxesTiesAndTypes)
{
    // [2, 3] = {1, 5, 5, 7, 0, 7}; ties pick the first position.
    const std::vector<float> values{1, 5, 5, 7, 0, 7};
    struct Row
    {
        ArgMinMaxFunction m_Function;
        int m_Axis;
        std::vector<int64_t> m_Expected;
    };
    // The rows of the input are {1, 5, 5} and {7, 0, 7}. Max along axis 1 finds 5 at positions 1
    // and 2 and takes 1, then 7 at 0 and 2 and takes 0. Negative axes count from the end, so -2 is
    // axis 0 and -1 is axis 1.
    const Row rows[] = {
        {ArgMinMaxFunction::Max, 1, {1, 0}}, {ArgMinMaxFunction::Min, 1, {0, 1}},
        {ArgMinMaxFunction::Max, 0, {1, 0, 1}}, {ArgMinMaxFunction::Min, -2, {0, 1, 0}},
        {ArgMinMaxFunction::Max, -1, {1, 0}},
    };
    for (const auto& row : rows)
    {
        ArgMinMaxDescriptor desc;
        desc.m_ArgMinMaxFunction = row.m_Function;
        desc.m_Axis = row.m_Axis;
        // The reduced axis disappears from the output. With a [2, 3] input, two results mean axis
        // 1 was reduced and three mean axis 0.
        const TensorShape outShape = row.m_Expected.size() == 2 ? TensorShape({2}) : TensorShape({3});
        const std::vector<int32_t> ints(values.begin(), values.end());
        // The quantized inputs hold these whole numbers exactly and keep their order and ties, so
        // one expected list fits the four types. For example, 7 is stored as 17 in the first and
        // -13 in the second.
        const std::vector<Data> inputs{F32({2, 3}, values), I32({2, 3}, ints),
                                       Encoded({2, 3}, DataType::QAsymmU8, values, 0.5f, 3),
                                       Encoded({2, 3}, DataType::QAsymmS8, values, 1.0f, -20)};
        for (const auto& input : inputs)
        {
            Layer to32{LayerType::ArgMinMax, &desc, {input}, {Out(outShape, DataType::Signed32)}};
            Layer to64{LayerType::ArgMinMax, &desc, {input}, {Out(outShape, DataType::Signed64)}};
            for (const auto& backend : Backends())
            {
                EXPECT_EQ(RunLayer(backend, to64)[0].As<int64_t>(), row.m_Expected)
                    << row.m_Axis << " " << GetDataTypeName(input.m_Info.GetDataType());
                // Widened to 64 bits so that both index types are checked against the same list.
                const auto r32 = RunLayer(backend, to32)[0].As<int32_t>();
                EXPECT_EQ(std::vector<int64_t>(r32.begin(), r32.end()), row.m_Expected);
            }
        }
    }
    std::string reason;
    ArgMinMaxDescriptor bad;
    // For two dimensions the valid axes run from -2 to 1, so 2 is the first one past the end.
    bad.m_Axis = 2;
    Layer layer{LayerType::ArgMinMax, &bad, {F32({2, 3}, values)}, {Out({2}, DataType::Signed32)}};
    EXPECT_FALSE(IsSupported("CpuRef", layer, reason));
    ArgMinMaxDescriptor ok;
    Layer floatOut{LayerType::ArgMinMax, &ok, {F32({2, 3}, values)}, {Out({2})}};
    // Positions need an integer output type.
    EXPECT_FALSE(IsSupported("CpuRef", floatOut, reason));
}

} // namespace
