/*
 * Exercises the library's basic value types one by one: data type tables, shapes, tensor infos,
 * constant tensor views, permutation vectors, optionals, log records and the permute and axis
 * helpers. Each test builds its own objects, so they can run in whatever order. Refused input
 * matters as much as accepted input: exceptions are checked by type and, where callers see the
 * text, by exact message. The permute tests compare the two opposite ways of reading a permutation
 * on the same data.
 */
#include <norvi/Logging.hpp>
#include <norvi/Optional.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>
#include <norvi/utils/DataLayoutIndexed.hpp>
#include <norvi/utils/Permute.hpp>
#include <norvi/utils/TensorUtils.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace norvi;

TEST(DataTypes, SizesNamesAndQuantizedFlags)
{
    struct Row
    {
        DataType type;
        unsigned int size;
        const char* name;
        bool quantized;
    };
    // Names are spelled out, not derived from the enumerators, because they need not match:
    // QSymmS16 prints as "QSymm16" while QSymmS8 keeps its S.
    const Row rows[] = {
        {DataType::Float16, 2, "Float16", false},  {DataType::Float32, 4, "Float32", false},
        {DataType::QAsymmU8, 1, "QAsymmU8", true}, {DataType::Signed32, 4, "Signed32", false},
        {DataType::Boolean, 1, "Boolean", false},  {DataType::QSymmS16, 2, "QSymm16", true},
        {DataType::QSymmS8, 1, "QSymmS8", true},   {DataType::QAsymmS8, 1, "QAsymmS8", true},
        {DataType::BFloat16, 2, "BFloat16", false}, {DataType::Signed64, 8, "Signed64", false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(GetDataTypeSize(row.type), row.size);
        EXPECT_STREQ(GetDataTypeName(row.type), row.name);
        EXPECT_EQ(IsQuantizedType(row.type), row.quantized);
        // Shape {2, 3} has 6 elements, so Signed64 must give 48 bytes and Boolean 6.
        EXPECT_EQ(TensorInfo({2, 3}, row.type).GetNumBytes(), 6 * row.size);
    }
    // Values without a name, here forced by casts, must give the text "Unknown", which callers can
    // print without a check.
    EXPECT_STREQ(GetDataTypeName(static_cast<DataType>(10)), "Unknown");
    EXPECT_STREQ(GetComparisonOperationName(ComparisonOperation::GreaterOrEqual), "GreaterOrEqual");
    EXPECT_STREQ(GetComparisonOperationName(static_cast<ComparisonOperation>(6)), "Unknown");
    EXPECT_STREQ(GetUnaryOperationName(UnaryOperation::LogicalNot), "LogicalNot");
    EXPECT_STREQ(GetUnaryOperationName(static_cast<UnaryOperation>(8)), "Unknown");
}

TEST(TensorShape, DimensionalityAndElements)
{
    EXPECT_EQ(TensorShape({2, 3, 4}).GetNumElements(), 24u);
    TensorShape scalar(Dimensionality::Scalar);
    // A scalar counts as one dimension holding one element, while an unspecified rank reports zero
    // dimensions. The rank therefore tells the two apart.
    EXPECT_EQ(scalar.GetNumDimensions(), 1u);
    EXPECT_EQ(scalar.GetNumElements(), 1u);
    TensorShape unknown(Dimensionality::NotSpecified);
    EXPECT_EQ(unknown.GetNumDimensions(), 0u);
    EXPECT_FALSE(unknown.AreAllDimensionsSpecified());

    // The 0 at index 1 is a placeholder, since specified[1] is false. Setting that dimension to 7
    // stores the size and marks it as specified, which makes the shape equal to a plain {1, 7, 5}.
    const unsigned int sizes[] = {1, 0, 5};
    const bool specified[] = {true, false, true};
    TensorShape partial(3, sizes, specified);
    EXPECT_FALSE(partial.AreAllDimensionsSpecified());
    EXPECT_TRUE(partial.IsAtLeastOneDimensionSpecified());
    partial.SetDimensionSize(1, 7);
    EXPECT_TRUE(partial.AreAllDimensionsSpecified());
    EXPECT_EQ(partial, TensorShape({1, 7, 5}));
    EXPECT_NE(partial, TensorShape({1, 7, 6}));
}

TEST(TensorShape, RefusesWhatCannotBeRepresented)
{
    // Six dimensions are too many, and the list and vector constructors are tried separately so
    // that both keep the check.
    EXPECT_THROW(TensorShape({1, 2, 3, 4, 5, 6}), InvalidArgumentException);
    EXPECT_THROW(TensorShape(std::vector<unsigned int>(6, 1)), InvalidArgumentException);
    TensorShape shape({2, 3});
    // Rank 2 allows indices 0 and 1, so 2 is the first one refused.
    EXPECT_THROW(shape[2], InvalidArgumentException);
    // 65536 * 65536 elements overflow 32 bits.
    TensorShape huge({65536, 65536});
    // Building the shape succeeds and only the 32-bit count throws; code that may meet such shapes
    // has to ask for the 64-bit count.
    EXPECT_THROW(huge.GetNumElements(), InvalidArgumentException);
    // The ull suffix keeps the product in 64 bits; in 32-bit unsigned arithmetic it would wrap to
    // 0.
    EXPECT_EQ(huge.GetNumElements64(), 65536ull * 65536ull);
    // 2^30 floats are 2^32 bytes.
    EXPECT_THROW(TensorInfo({1u << 30}, DataType::Float32).GetNumBytes(), InvalidArgumentException);
}

TEST(TensorInfo, QuantizationAndConstantFlag)
{
    TensorInfo info({1, 3}, DataType::QAsymmU8, 0.5f, 10);
    EXPECT_FLOAT_EQ(info.GetQuantizationScale(), 0.5f);
    EXPECT_EQ(info.GetQuantizationOffset(), 10);
    EXPECT_FALSE(info.HasPerAxisQuantization());
    EXPECT_FALSE(info.IsConstant());
    info.SetConstant(true);
    EXPECT_TRUE(info.IsConstant());

    // One scale belongs to each index of the quantized dimension: dimension 0 has size 4, hence
    // four scales. The 0 after the list is that dimension, and the final true is the constant
    // flag.
    TensorInfo perAxis({4, 2}, DataType::QSymmS8, std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 0, true);
    EXPECT_TRUE(perAxis.HasPerAxisQuantization());
    EXPECT_EQ(perAxis.GetQuantizationDim().value(), 0u);
    EXPECT_EQ(perAxis.GetQuantizationScales().size(), 4u);
}

TEST(ConstTensor, ChecksConstantFlagAndContainerSize)
{
    TensorInfo constant({2, 3}, DataType::Float32, 0.0f, 0, true);
    std::vector<float> six(6, 1.0f);
    std::vector<float> five(5, 1.0f);
    EXPECT_NO_THROW(ConstTensor(constant, six));

    // The construction sits in a callable so that it throws inside the try block below, not while
    // the table is being built.
    struct Row
    {
        const char* what;
        std::function<void()> build;
        const char* message;
    };
    TensorInfo halfConstant({2, 3}, DataType::Float16, 0.0f, 0, true);
    TensorInfo notConstant({2, 3}, DataType::Float32);
    // The size check works on bytes, not on elements. Float32 {2, 3} needs 24 bytes and five
    // floats give 20; Float16 {2, 3} needs 12, so six floats are refused although the element
    // count matches. A raw pointer carries no size, yet the constant flag is still checked.
    const Row rows[] = {
        {"five floats", [&] { ConstTensor(constant, five); }, "Container size is not correct"},
        {"six floats for Float16", [&] { ConstTensor(halfConstant, six); }, "Container size is not correct"},
        {"not constant, vector", [&] { ConstTensor(notConstant, six); },
         "Invalid attempt to construct ConstTensor from non-constant TensorInfo."},
        {"not constant, pointer", [&] { ConstTensor(notConstant, six.data()); },
         "Invalid attempt to construct ConstTensor from non-constant TensorInfo."},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        try
        {
            row.build();
            // This failure is not fatal, so the remaining rows still run.
            ADD_FAILURE() << "no exception";
        }
        catch (const InvalidArgumentException& e)
        {
            EXPECT_STREQ(e.what(), row.message);
        }
    }

    // A view never copies: it points at the caller's data.
    ConstTensor view(constant, six);
    // Comparing addresses, not values, is what proves that no copy was made. The vector must
    // therefore outlive the view and its copies.
    EXPECT_EQ(view.GetMemoryArea(), six.data());
    ConstTensor copy = view;
    EXPECT_EQ(copy.GetMemoryArea(), six.data());
}

TEST(PermutationVector, IndexingAndChecks)
{
    PermutationVector p({0, 2, 3, 1});
    EXPECT_EQ(p.GetSize(), 4u);
    EXPECT_EQ(p[3], 1u);
    try
    {
        (void)p[4];
        // Reached only when index 4, one past the end, did not throw.
        FAIL();
    }
    catch (const InvalidArgumentException& e)
    {
        EXPECT_STREQ(e.what(), "Invalid indexing of PermutationVector of size 4 at location [4].");
    }
    EXPECT_THROW(PermutationVector({0, 0}), InvalidArgumentException);        // repeated
    EXPECT_THROW(PermutationVector({0, 2}), InvalidArgumentException);        // out of range
    EXPECT_THROW(PermutationVector({0, 1, 2, 3, 4, 5}), InvalidArgumentException); // longer than 5
    EXPECT_EQ(PermutationVector().GetSize(), 0u);
}

TEST(Optional, ValuesReferencesAndEmptyAccess)
{
    Optional<int> empty;
    EXPECT_FALSE(empty.has_value());
    try
    {
        empty.value();
        FAIL();
    }
    catch (const BadOptionalAccessException& e)
    {
        EXPECT_STREQ(e.what(), "Optional has no value");
    }
    Optional<int> seven(7);
    EXPECT_EQ(seven.value(), 7);

    std::vector<std::string> messages;
    // The reference form refers to the caller's vector, so the push through it must show up in
    // messages itself.
    Optional<std::vector<std::string>&> ref(messages);
    ref.value().push_back("x");
    EXPECT_EQ(messages.size(), 1u);
    // An empty reference has nothing to refer to, so its access must throw the same exception as
    // an empty value.
    Optional<std::vector<std::string>&> emptyRef = EmptyOptional();
    EXPECT_THROW(emptyRef.value(), BadOptionalAccessException);
}

namespace
{
// Keeps each record as one string in order of arrival, so a test can compare the whole log with
// one expected list.
class CollectingSink : public LogSink
{
public:
    void WriteRecord(const std::string& text) override { m_Records.push_back(text); }
    std::vector<std::string> m_Records;
};
} // namespace

TEST(ScopedRecord, LabelsSinksAndDisabledRecords)
{
    auto first = std::make_shared<CollectingSink>();
    auto second = std::make_shared<CollectingSink>();
    // The null entry in the middle must be skipped without stopping delivery to the sink behind
    // it.
    std::vector<std::shared_ptr<LogSink>> sinks{first, nullptr, second};
    {
        // Each record has its own block so that it is finished before the sinks are read. The two
        // streamed parts must arrive as one text, and the unnamed severity 7 falls back to the
        // label "Log".
        ScopedRecord record(sinks, static_cast<LogSeverity>(7), true);
        record << "odd severity " << 42;
    }
    {
        ScopedRecord record(sinks, LogSeverity::Warning, true);
        record << "careful";
    }
    {
        // With false as last argument the record is dropped whatever its severity, so the expected
        // list has no third entry.
        ScopedRecord record(sinks, LogSeverity::Error, false);
        record << "never seen";
    }
    const std::vector<std::string> expected{"Log: odd severity 42", "Warning: careful"};
    EXPECT_EQ(first->m_Records, expected);
    EXPECT_EQ(second->m_Records, expected);
}

TEST(PermuteHelpers, ShapesAndData)
{
    // NHWC [1, 2, 3, 4] to NCHW: source dimension k goes to position p[k].
    const PermutationVector nhwcToNchw({0, 2, 3, 1});
    // Height 2 moves to position 2, width 3 to position 3 and channels 4 to position 1, which
    // gives {1, 4, 2, 3}.
    EXPECT_EQ(norviUtils::Permuted(TensorShape({1, 2, 3, 4}), nhwcToNchw), TensorShape({1, 4, 2, 3}));
    // Transpose reads its vector the other way: result dimension i takes source dimension p[i].
    // {0, 3, 1, 2} picks sizes 1, 4, 2, 3, so the inverse vector yields the same shape.
    EXPECT_EQ(norviUtils::TransposeTensorShape(TensorShape({1, 2, 3, 4}), PermutationVector({0, 3, 1, 2})),
              TensorShape({1, 4, 2, 3}));

    // A 2x3 matrix transposed both ways.
    std::vector<float> src{1, 2, 3, 4, 5, 6};
    std::vector<float> permuted(6), transposed(6);
    // Permute is given the destination shape {3, 2}, whereas Transpose below is given the source
    // shape {2, 3}.
    norviUtils::Permute(TensorShape({3, 2}), PermutationVector({1, 0}), src.data(), permuted.data(), sizeof(float));
    norviUtils::Transpose(TensorShape({2, 3}), PermutationVector({1, 0}), src.data(), transposed.data(), sizeof(float));
    const std::vector<float> expected{1, 4, 2, 5, 3, 6};
    EXPECT_EQ(permuted, expected);
    EXPECT_EQ(transposed, expected);

    // Rank 4: NHWC data into NCHW, checked element by element.
    const unsigned int N = 2, H = 3, W = 4, C = 5;
    // Four different extents and a unique value per element make a mix-up of axes visible.
    std::vector<int> nhwc(N * H * W * C);
    std::iota(nhwc.begin(), nhwc.end(), 0);
    std::vector<int> nchw(nhwc.size());
    norviUtils::Permute(TensorShape({N, C, H, W}), nhwcToNchw, nhwc.data(), nchw.data(), sizeof(int));
    // Both offsets flatten the same coordinates. For n=0, h=1, w=2, c=3 the NHWC offset is (1 * 4
    // + 2) * 5 + 3 = 33 and the NCHW offset is (3 * 3 + 1) * 4 + 2 = 42.
    for (unsigned int n = 0; n < N; ++n)
        for (unsigned int h = 0; h < H; ++h)
            for (unsigned int w = 0; w < W; ++w)
                for (unsigned int c = 0; c < C; ++c)
                    ASSERT_EQ(nchw[((n * C + c) * H + h) * W + w], nhwc[((n * H + h) * W + w) * C + c]);

    // A per-axis quantization dimension follows its dimension.
    TensorInfo weights({4, 3}, DataType::QSymmS8, std::vector<float>{1, 2, 3, 4}, 0, true);
    EXPECT_EQ(norviUtils::Permuted(weights, PermutationVector({1, 0})).GetQuantizationDim().value(), 1u);
}

TEST(TensorUtils, UnsignedAxisAndLayoutIndices)
{
    // Negative axes count from the end: 4 - 1 = 3. Rank 4 accepts -4 to 3, and the values just
    // outside both ends throw.
    EXPECT_EQ(norviUtils::GetUnsignedAxis(4, -1), 3u);
    EXPECT_EQ(norviUtils::GetUnsignedAxis(4, 0), 0u);
    EXPECT_EQ(norviUtils::GetUnsignedAxis(4, -4), 0u);
    EXPECT_THROW(norviUtils::GetUnsignedAxis(4, 4), InvalidArgumentException);
    EXPECT_THROW(norviUtils::GetUnsignedAxis(4, -5), InvalidArgumentException);

    norviUtils::DataLayoutIndexed nhwc(DataLayout::NHWC);
    EXPECT_EQ(nhwc.GetHeightIndex(), 1u);
    EXPECT_EQ(nhwc.GetWidthIndex(), 2u);
    EXPECT_EQ(nhwc.GetChannelsIndex(), 3u);
    norviUtils::DataLayoutIndexed nchw(DataLayout::NCHW);
    EXPECT_EQ(nchw.GetHeightIndex(), 2u);
    EXPECT_EQ(nchw.GetWidthIndex(), 3u);
    EXPECT_THROW(norviUtils::DataLayoutIndexed(static_cast<DataLayout>(0)), InvalidArgumentException);
}
