//
// Decoding tensors of every element type to float and encoding them back.
//
#include <backends/reference/RefTensorCodec.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace norvi;

namespace
{

// One row of the encoding table: m_Value encoded as m_Type must be stored as the integer m_Stored.
// With scale 0.5 and offset 10, 1.0 gives 1.0 / 0.5 + 10 = 12.
struct QuantCase
{
    DataType m_Type;
    // Zero marks a plain integer type; the expected decoded value then uses a scale of 1.
    float m_Scale;
    int32_t m_Offset;
    float m_Value;
    int64_t m_Stored;
};

// Round to nearest with ties away from zero, then saturate to the type.
const QuantCase g_QuantCases[] = {
    {DataType::QAsymmU8, 0.5f, 10, 1.0f, 12},
    {DataType::QAsymmU8, 0.5f, 10, 1.25f, 13},   // 2.5 rounds away from zero
    {DataType::QAsymmU8, 0.5f, 10, -6.0f, 0},    // saturates low
    {DataType::QAsymmU8, 0.5f, 10, 1000.0f, 255},
    {DataType::QAsymmS8, 0.25f, -3, -1.125f, -8}, // -4.5 -> -5
    {DataType::QAsymmS8, 0.25f, -3, 100.0f, 127},
    {DataType::QAsymmS8, 0.25f, -3, -100.0f, -128},
    {DataType::QSymmS8, 0.1f, 0, 0.34f, 3},
    {DataType::QSymmS16, 0.001f, 0, 40.0f, 32767},
    {DataType::QSymmS16, 0.001f, 0, -0.0125f, -13},
    {DataType::Signed32, 0.0f, 0, 2.5f, 3},
    {DataType::Signed32, 0.0f, 0, -3e10f, std::numeric_limits<int32_t>::lowest()},
    {DataType::Signed32, 0.02f, 0, 1.0f, 50}, // a quantized bias
    {DataType::Signed64, 0.0f, 0, -7.5f, -8},
    {DataType::Boolean, 0.0f, 0, 0.25f, 1},
    {DataType::Boolean, 0.0f, 0, 0.0f, 0},
};

// Widens one stored element to int64_t so that a single comparison serves every row. The info is
// built without the row's scale and offset, so the result is the integer in memory, not the real
// value it represents.
int64_t ReadStored(DataType type, const void* data)
{
    int64_t value = 0;
    TensorCodec(TensorInfo({1}, type)).DecodeRaw(data, &value);
    return value;
}

} // namespace

TEST(TensorCodec, EncodesWithRoundingAndSaturationAndDecodesBack)
{
    for (const QuantCase& c : g_QuantCases)
    {
        SCOPED_TRACE(std::string(GetDataTypeName(c.m_Type)) + " value " + std::to_string(c.m_Value));
        TensorInfo info({1}, c.m_Type, c.m_Scale, c.m_Offset);
        TensorCodec codec(info);
        // Eight aligned bytes are enough for Signed64, the widest type in the table.
        alignas(8) unsigned char stored[8] = {};
        codec.Encode(&c.m_Value, stored);
        EXPECT_EQ(ReadStored(c.m_Type, stored), c.m_Stored);

        float decoded = 0;
        codec.Decode(stored, &decoded);
        const float scale = c.m_Scale != 0.0f ? c.m_Scale : 1.0f;
        // Derived from m_Stored because rounding and saturation lose information: 1.25 is stored
        // as 13 and comes back as (13 - 10) * 0.5 = 1.5. A Boolean skips the formula, so 0.25
        // comes back as 1.
        const float expected = c.m_Type == DataType::Boolean
                                   ? static_cast<float>(c.m_Stored)
                                   : static_cast<float>(c.m_Stored - c.m_Offset) * scale;
        EXPECT_FLOAT_EQ(decoded, expected);
    }
}

TEST(TensorCodec, PerAxisScalesFollowTheQuantizationDimension)
{
    // [2, 3] with one scale per column (dimension 1) and per row (dimension 0).
    const int8_t stored[] = {1, 2, 3, -4, -5, -6};
    {
        TensorInfo info({2, 3}, DataType::QSymmS8, std::vector<float>{1.0f, 0.5f, 0.25f}, 1);
        float out[6];
        TensorCodec(info).Decode(stored, out);
        // Elements 1 and 4 share column 1 and its scale 0.5: 2 becomes 1.0 and -5 becomes -2.5.
        const float expected[] = {1.0f, 1.0f, 0.75f, -4.0f, -2.5f, -1.5f};
        for (int i = 0; i < 6; ++i)
        {
            EXPECT_FLOAT_EQ(out[i], expected[i]) << "element " << i;
        }
        // These scales are powers of two, so decoding is exact and the way back can be compared
        // byte for byte.
        int8_t back[6];
        TensorCodec(info).Encode(out, back);
        EXPECT_EQ(0, std::memcmp(back, stored, sizeof(stored)));
    }
    {
        TensorInfo info({2, 3}, DataType::QSymmS8, std::vector<float>{2.0f, 0.1f}, 0);
        float out[6];
        // A slice starting mid-row keeps the scale of the element's own row.
        TensorCodec(info).Decode(stored, out, 2, 3);
        // Element 2 ends row 0, so 3 * 2.0 = 6; elements 3 and 4 are in row 1, so -4 * 0.1 = -0.4.
        EXPECT_FLOAT_EQ(out[0], 6.0f);
        EXPECT_FLOAT_EQ(out[1], -0.4f);
        EXPECT_FLOAT_EQ(out[2], -0.5f);
    }
}

TEST(TensorCodec, RefusesWhatItCannotConvert)
{
    std::string reason;
    EXPECT_FALSE(TensorCodec::CanCode(TensorInfo({2}, DataType::BFloat16), reason));
    EXPECT_NE(reason.find("BFloat16"), std::string::npos);
    // Three scales for a dimension of two.
    EXPECT_FALSE(
        TensorCodec::CanCode(TensorInfo({2, 2}, DataType::QSymmS8, std::vector<float>{1, 2, 3}, 0), reason));
    // The number of scales fits here, but a tensor of two dimensions has no dimension 5.
    EXPECT_FALSE(
        TensorCodec::CanCode(TensorInfo({2, 2}, DataType::QSymmS8, std::vector<float>{1, 2}, 5), reason));
    EXPECT_THROW(TensorCodec(TensorInfo({2}, DataType::BFloat16)), InvalidArgumentException);
}

TEST(TensorCodec, HalfPrecisionConversions)
{
    struct HalfCase
    {
        float m_Float;
        uint16_t m_Half;
    };
    // The rows cover the edges of the half range: 65504 is the largest finite half, 1e6 overflows
    // to infinity, 0x0001 is the smallest subnormal, 0x0400 the smallest normal, and negative zero
    // keeps its sign bit.
    const HalfCase cases[] = {
        {1.0f, 0x3C00},        {-2.0f, 0xC000},         {65504.0f, 0x7BFF},      {1e6f, 0x7C00},
        {5.9604645e-8f, 0x0001}, {6.1035156e-5f, 0x0400}, {0.0f, 0x0000},          {-0.0f, 0x8000},
        {1.0009765625f, 0x3C01}, {1.00048828125f, 0x3C00} /* tie to even */,      {0.33325195f, 0x3555},
    };
    for (const HalfCase& c : cases)
    {
        EXPECT_EQ(FloatToHalf(c.m_Float), c.m_Half) << c.m_Float;
        // Infinity is left out; a finite half is exact as a float, so it must survive the round
        // trip unchanged.
        if (std::isfinite(HalfToFloat(c.m_Half)) && c.m_Half != 0x7C00)
        {
            EXPECT_EQ(FloatToHalf(HalfToFloat(c.m_Half)), c.m_Half);
        }
    }
    EXPECT_TRUE(std::isnan(HalfToFloat(FloatToHalf(std::nanf("")))));
    EXPECT_FLOAT_EQ(HalfToFloat(0x0001), 5.9604645e-8f);
    EXPECT_TRUE(std::isinf(HalfToFloat(0xFC00)));
}

TEST(TensorCodec, NaNEncodesAsTheZeroPoint)
{
    const float nan = std::nanf("");
    // Both targets start at a value other than the expected one, so an Encode that writes nothing
    // fails the test.
    uint8_t q = 0;
    TensorCodec(TensorInfo({1}, DataType::QAsymmU8, 0.1f, 7)).Encode(&nan, &q);
    EXPECT_EQ(q, 7);
    int32_t i = 5;
    TensorCodec(TensorInfo({1}, DataType::Signed32)).Encode(&nan, &i);
    EXPECT_EQ(i, 0);
}
