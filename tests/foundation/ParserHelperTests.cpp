/*
 * Checks the helpers that parsers use to validate model values and to work out output shapes for
 * reduce, strided slice and concat. Bad input must surface as a ParseException whose text names
 * the value and the place, so many checks compare whole messages. The shape helpers write their
 * result into an output argument, which the tests reuse from call to call.
 */
#include <norviUtils/ParserHelper.hpp>
#include <norviUtils/VerificationHelpers.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace norvi;

namespace
{
// Catches only ParseException; other exceptions pass through and fail the test. When nothing is
// thrown, the marker text makes the comparison fail with a readable difference.
std::string MessageOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const ParseException& e)
    {
        return e.what();
    }
    return "(no ParseException)";
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

TEST(VerificationHelpers, Messages)
{
    // A fixed location makes the whole message predictable, including the "[file:line]" part at
    // its end.
    const CheckLocation location("Parser", "src/norviTfLiteParser/TfLiteParser", 12);
    EXPECT_NO_THROW(norviUtils::CheckValidSize({1}, 1, "1", "inputs.size()", location));
    EXPECT_EQ(MessageOf([&] { norviUtils::CheckValidSize({1}, 0, "1", "inputs.size()", location); }),
              "inputs.size() = 0 is not valid, not in {1}.  at function Parser [src/norviTfLiteParser/TfLiteParser:12]");
    // The allowed sizes are passed twice, as values for the check and as text for the message.
    EXPECT_EQ(MessageOf([&] { norviUtils::CheckValidSize({2, 3}, 4, "2, 3", "inputs.size()", location); }),
              "inputs.size() = 4 is not valid, not in {2, 3}.  at function Parser [src/norviTfLiteParser/TfLiteParser:12]");
    // An empty list of sizes accepts nothing, not even 0. The 28 characters compared end at the
    // opening brace.
    EXPECT_EQ(MessageOf([&] { norviUtils::CheckValidSize({}, 0, "", "n", location); }).substr(0, 28),
              "n = 0 is not valid, not in {");

    EXPECT_EQ(norviUtils::NonNegative("x", 0, location), 0u);
    EXPECT_EQ(MessageOf([&] { norviUtils::NonNegative("x", -1, location); }),
              "'x' must be non-negative, received: -1 at  at function Parser [src/norviTfLiteParser/TfLiteParser:12]");

    // 2147483647 is the largest 32-bit signed value and passes; one more is refused.
    EXPECT_EQ(norviUtils::VerifyInt32("v", 2147483647LL, location), 2147483647);
    EXPECT_EQ(MessageOf([&] { norviUtils::VerifyInt32("v", 2147483648LL, location); }),
              "'v' must should fit into a int32 (Norvi don't support int64), received: 2147483648 at  at function "
              "Parser [src/norviTfLiteParser/TfLiteParser:12]");
}

TEST(VerificationHelpers, MacrosNameTheExpressionAndTheCaller)
{
    // The variable's name is part of the test, because the macro puts the checked expression
    // itself into the message.
    const size_t count = 4;
    const std::string message = MessageOf([&] { CHECK_VALID_SIZE(count, 2, 3); });
    EXPECT_TRUE(StartsWith(message, "count = 4 is not valid, not in {2, 3}.  at function ")) << message;
    // Stops before the line number, so that edits higher up do not break the test.
    EXPECT_NE(message.find("[tests/foundation/ParserHelperTests:"), std::string::npos) << message;
}

TEST(ParserHelper, ReducedOutput)
{
    const TensorInfo input({2, 3, 4}, DataType::QAsymmU8, 0.5f, 3);
    TensorInfo output;
    // Reducing axis 1 of {2, 3, 4} while keeping dimensions leaves a 1 in its place. Without
    // keeping them the remaining 2 * 4 elements come out as the single dimension 8, and reducing
    // all axes leaves {1}.
    norviUtils::CalculateReducedOutputTensoInfo(input, {1}, true, output);
    EXPECT_EQ(output.GetShape(), TensorShape({2, 1, 4}));
    EXPECT_EQ(output.GetDataType(), DataType::QAsymmU8);
    // The input's scale of 0.5 is not carried over, although the data type is.
    EXPECT_EQ(output.GetQuantizationScale(), 0.0f);
    norviUtils::CalculateReducedOutputTensoInfo(input, {1}, false, output);
    EXPECT_EQ(output.GetShape(), TensorShape({8}));
    norviUtils::CalculateReducedOutputTensoInfo(input, {0, 1, 2}, false, output);
    EXPECT_EQ(output.GetShape(), TensorShape({1}));
}

TEST(ParserHelper, StridedSliceOutput)
{
    const TensorInfo input({1, 10}, DataType::Float32);
    // Stride 3 over 0 to 10 takes elements 0, 3, 6 and 9, hence size 4.
    StridedSliceDescriptor desc({0, 0}, {1, 10}, {1, 3});
    TensorInfo output;
    norviUtils::CalculateStridedSliceOutputTensorInfo(input, desc, output);
    EXPECT_EQ(output.GetShape(), TensorShape({1, 4}));
    // Bit 0 drops the first axis, so {1, 4} becomes {4}.
    desc.m_ShrinkAxisMask = 1;
    norviUtils::CalculateStridedSliceOutputTensorInfo(input, desc, output);
    EXPECT_EQ(output.GetShape(), TensorShape({4}));

    // Lists shorter than the rank and a zero stride are refused instead of read out of range.
    StridedSliceDescriptor shortLists({0}, {1}, {1});
    EXPECT_THROW(norviUtils::CalculateStridedSliceOutputTensorInfo(input, shortLists, output), ParseException);
    StridedSliceDescriptor zeroStride({0, 0}, {1, 10}, {1, 0});
    EXPECT_THROW(norviUtils::CalculateStridedSliceOutputTensorInfo(input, zeroStride, output), ParseException);
}

TEST(ParserHelper, ConcatOrigins)
{
    OriginsDescriptor desc(2, 4);
    // Running offset along the concat axis, updated by each call: 0, then 2, then 2 + 3 = 5. The
    // inputs must therefore be processed in view order.
    unsigned int origin = 0;
    const unsigned int axis = 1;
    TensorInfo first({1, 2, 5, 5}, DataType::Float32);
    TensorInfo second({1, 3, 5, 5}, DataType::Float32);
    norviUtils::ProcessConcatInputTensorInfo(first, desc, axis, 0, origin);
    norviUtils::ProcessConcatInputTensorInfo(second, desc, axis, 1, origin);
    EXPECT_EQ(desc.GetViewOrigin(1)[1], 2u);
    EXPECT_EQ(desc.GetViewOrigin(1)[0], 0u);
    EXPECT_EQ(origin, 5u);

    TensorInfo rank3({1, 2, 5}, DataType::Float32);
    const std::string message = MessageOf([&] { norviUtils::ProcessConcatInputTensorInfo(rank3, desc, axis, 0, origin); });
    EXPECT_TRUE(StartsWith(message, "The number of dimensions: 3 for input tensors of the concatenation op should be 4  at "
                                    "function ProcessConcatInputTensorInfo [src/norviUtils/ParserHelper:"))
        << message;

    // Rank 4 has axes 0 to 3 and the descriptor has views 0 and 1, so axis 4 and view 2 are each
    // the first invalid value.
    const unsigned int badAxis = 4;
    EXPECT_THROW(norviUtils::ProcessConcatInputTensorInfo(first, desc, badAxis, 0, origin), ParseException);
    EXPECT_THROW(norviUtils::ProcessConcatInputTensorInfo(first, desc, axis, 2, origin), ParseException);
}
