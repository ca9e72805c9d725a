//
// The format's own numbering of the core enumerations, and what the visitor refuses when a layer hands it
// something it cannot store.
//
#include "SerializerTestHelpers.hpp"

#include <norviSerializer/Serializer.hpp>
#include <norviSerializer/SerializerUtils.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace serializerTest;
using testing::HasSubstr;

namespace
{

// Both sides of a mapping are held as plain int, so converters over unrelated enum types can share
// one array and one loop.
struct ConverterRow
{
    const char* name;
    std::function<int(int)> convert;
    // Each pair is the core value first, then the number expected from the converter. Some core
    // values lie outside the known range on purpose, to pin the fallback: 42 for the data type
    // must give 0.
    std::vector<std::pair<int, int>> coreToSchema;
};

// Wraps a converter so that it takes and returns int. Core and Schema are deduced from the
// function pointer, so each wrapped function must have a single overload taking one argument. The
// cast into Core does no range check, which is what lets a table row feed in a number that has no
// enumerator.
template <typename Core, typename Schema>
std::function<int(int)> Converter(Schema (*fn)(Core))
{
    return [fn](int value) { return static_cast<int>(fn(static_cast<Core>(value))); };
}

} // namespace

TEST(SerializerConverters, CoreValuesMapToTheFormatsNumbers)
{
    using namespace norviSerializer;
    // Many rows map a number to itself, so the ones that don't carry the most weight. For unary,
    // core 1 becomes 3 and core 3 becomes 1, while resize method swaps 0 and 1; a converter that
    // merely cast its argument would fail there. Fallbacks also differ by row: an unknown
    // comparison gives 5, an unknown padding method 1, an unknown pooling algorithm 0.
    const ConverterRow rows[] = {
        // SoftReLu (5) keeps its own value; an unknown activation falls back to Sigmoid.
        {"activation", Converter(&GetFlatBufferActivationFunction),
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 0}}},
        {"arg min/max", Converter(&GetFlatBufferArgMinMaxFunction), {{0, 0}, {1, 1}, {7, 0}}},
        {"comparison", Converter(&GetFlatBufferComparisonOperation),
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {9, 5}}},
        {"logical binary", Converter(&GetFlatBufferLogicalBinaryOperation), {{0, 0}, {1, 1}}},
        {"unary", Converter(&GetFlatBufferUnaryOperation),
         {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}},
        {"data layout", Converter(&GetFlatBufferDataLayout), {{1, 1}, {2, 0}, {3, 2}, {4, 3}, {9, 1}}},
        {"pooling algorithm", Converter(&GetFlatBufferPoolingAlgorithm), {{0, 0}, {1, 1}, {2, 2}, {5, 0}}},
        {"output shape rounding", Converter(&GetFlatBufferOutputShapeRounding), {{0, 0}, {1, 1}, {4, 0}}},
        {"padding method", Converter(&GetFlatBufferPaddingMethod), {{0, 0}, {1, 1}, {3, 1}}},
        {"padding mode", Converter(&GetFlatBufferPaddingMode), {{0, 0}, {1, 1}, {2, 2}, {8, 0}}},
        {"normalization channel", Converter(&GetFlatBufferNormalizationAlgorithmChannel), {{0, 0}, {1, 1}, {2, 0}}},
        {"normalization method", Converter(&GetFlatBufferNormalizationAlgorithmMethod), {{0, 0}, {1, 1}, {2, 0}}},
        {"resize method", Converter(&GetFlatBufferResizeMethod), {{0, 1}, {1, 0}, {6, 0}}},
        {"reduce operation", Converter(&GetFlatBufferReduceOperation),
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {9, 0}}},
        // QAsymmU8 and QSymmS16 are written as 6 and 7, never as their older names 2 and 5.
        {"data type", Converter(&GetFlatBufferDataType),
         {{0, 0}, {1, 1}, {2, 6}, {3, 3}, {4, 4}, {5, 7}, {6, 9}, {7, 8}, {9, 10}, {42, 0}}},
        {"constant data member", Converter(&GetFlatBufferConstTensorData),
         {{0, 2}, {1, 3}, {2, 1}, {3, 3}, {4, 1}, {5, 2}, {6, 1}, {7, 1}, {8, 0}, {9, 4}, {42, 0}}},
    };
    for (const ConverterRow& row : rows)
    {
        for (const auto& [core, schema] : row.coreToSchema)
        {
            // A mismatch doesn't stop the loop, so one run reports every wrong pair, and the
            // streamed row name and core value tell them apart.
            EXPECT_EQ(row.convert(core), schema) << row.name << " converter, core value " << core;
        }
    }
}

// These two converters have no fallback value: they throw. The inputs 2 and 8 are the first
// numbers past the ones the mapping table accepts for them (0 to 1 and 0 to 7).
TEST(SerializerConverters, UnknownLogicalAndUnaryOperationsAreRefused)
{
    using namespace norviSerializer;
    try
    {
        GetFlatBufferLogicalBinaryOperation(static_cast<norvi::LogicalBinaryOperation>(2));
        // FAIL returns from the test body, so if this call doesn't throw, the unary case below is
        // not run.
        FAIL() << "no exception";
    }
    catch (const InvalidArgumentException& e)
    {
        EXPECT_STREQ(e.what(), "Logical Binary operation unknown");
    }
    try
    {
        GetFlatBufferUnaryOperation(static_cast<norvi::UnaryOperation>(8));
        FAIL() << "no exception";
    }
    catch (const InvalidArgumentException& e)
    {
        EXPECT_STREQ(e.what(), "Unary operation unknown");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Refusals of lists and descriptors that only a broken peer would hand over

namespace
{

const norvi::TensorInfo FloatInfo({1, 2}, norvi::DataType::Float32);

// Runs one layer through a fresh strategy and returns the refusal text, so callers can match parts
// of it. If nothing is thrown the result is "<accepted>", which matches none of the expected
// fragments and so fails the caller's check. An exception of another type is not caught here and
// ends the test as a failure.
std::string RefusalFor(FakeLayer& layer, const norvi::BaseDescriptor& descriptor,
                       const std::vector<norvi::ConstTensor>& constants)
{
    norviSerializer::SerializerStrategy strategy;
    FakeLayer input(norvi::LayerType::Input, 100, "in", 0, 1, FloatInfo);
    // The input layer has to be visited before the layer under test. Otherwise the refusal could
    // be about an unvisited producer instead of the constants or descriptor the caller wants to
    // examine.
    strategy.ExecuteStrategy(&input, norvi::NullDescriptor(), {}, "in", 0);
    // One input layer feeds every slot, so a layer of any input count is fully connected.
    for (unsigned int i = 0; i < layer.GetNumInputSlots(); ++i)
    {
        layer.ConnectInput(i, input);
    }
    try
    {
        strategy.ExecuteStrategy(&layer, descriptor, constants, layer.GetName(), 0);
    }
    catch (const InvalidArgumentException& e)
    {
        return e.what();
    }
    return "<accepted>";
}

} // namespace

TEST(SerializerRefusals, ShortConstantListsNameTheLayer)
{
    const std::vector<float> data = {1.0f, 2.0f};
    const norvi::TensorInfo constInfo({2}, norvi::DataType::Float32, 0.0f, 0, true);
    // The same small tensor fills every position of every list below, because the expected
    // messages depend on how many constants are given, not on their shapes.
    const norvi::ConstTensor tensor(constInfo, data);

    // Turns on every optional group of constants. CIFG has to be off for this, since the three
    // input gate tensors are counted only without it.
    norvi::LstmDescriptor lstmAllOn;
    lstmAllOn.m_CifgEnabled = false;
    lstmAllOn.m_PeepholeEnabled = true;
    lstmAllOn.m_ProjectionEnabled = true;
    lstmAllOn.m_LayerNormEnabled = true;
    // Left at its default values, so the 9 constants expected for it below depend on those
    // defaults.
    norvi::QLstmDescriptor qlstmCifg;

    struct Row
    {
        norvi::LayerType type;
        // Points at a descriptor owned by the test body, which must outlive the table. Null
        // selects the default depthwise descriptor in the loop.
        const norvi::BaseDescriptor* descriptor;
        size_t given;
        const char* expected;
    };
    const norvi::TransposeConvolution2dDescriptor transposeConv;
    const norvi::Convolution2dDescriptor conv;
    const norvi::BatchNormalizationDescriptor batchNorm;
    const norvi::DetectionPostProcessDescriptor detection;
    const norvi::NullDescriptor none;
    // Most rows give exactly one constant too few, which pins the boundary of the check. The
    // UnidirectionalSequenceLstm row instead gives 9, enough for the basic set but none of the
    // optional groups, so it shows that the needed count follows the descriptor's flags.
    const Row rows[] = {
        {norvi::LayerType::TransposeConvolution2d, &transposeConv, 0, "it has 0 constant tensors, 1 needed"},
        {norvi::LayerType::Convolution2d, &conv, 0, "it has 0 constant tensors, 1 needed"},
        {norvi::LayerType::DepthwiseConvolution2d, nullptr, 0, "it has 0 constant tensors, 1 needed"},
        {norvi::LayerType::Constant, &none, 0, "it has 0 constant tensors, 1 needed"},
        {norvi::LayerType::BatchNormalization, &batchNorm, 3, "it has 3 constant tensors, 4 needed"},
        {norvi::LayerType::DetectionPostProcess, &detection, 0, "it has 0 constant tensors, 1 needed"},
        {norvi::LayerType::QuantizedLstm, &none, 11, "it has 11 constant tensors, 12 needed"},
        // 9 + 3 input gate + 3 peephole + 2 projection + 4 layer normalization
        {norvi::LayerType::Lstm, &lstmAllOn, 20, "it has 20 constant tensors, 21 needed"},
        {norvi::LayerType::UnidirectionalSequenceLstm, &lstmAllOn, 9, "it has 9 constant tensors, 21 needed"},
        {norvi::LayerType::QLstm, &qlstmCifg, 8, "it has 8 constant tensors, 9 needed"},
    };
    const norvi::DepthwiseConvolution2dDescriptor depthwise;
    for (const Row& row : rows)
    {
        FakeLayer layer(row.type, 7, "the layer", 1, 1, FloatInfo);
        // Both branches name existing objects, so the reference binds to the base part of the real
        // descriptor without a copy, and its derived type stays intact for the strategy to
        // examine.
        const norvi::BaseDescriptor& descriptor = row.descriptor != nullptr ? *row.descriptor : depthwise;
        // The parentheses matter: they select the constructor that makes row.given copies of the
        // tensor, and a count of 0 gives an empty list.
        const std::string message = RefusalFor(layer, descriptor, std::vector<norvi::ConstTensor>(row.given, tensor));
        EXPECT_THAT(message, HasSubstr("Cannot serialize layer 'the layer'")) << norvi::GetLayerTypeAsCString(row.type);
        EXPECT_THAT(message, HasSubstr(row.expected)) << norvi::GetLayerTypeAsCString(row.type);
    }
}

// The layer is a Softmax but comes with an activation descriptor. The expected text names both the
// layer and its kind.
TEST(SerializerRefusals, DescriptorOfAnotherKindIsRefused)
{
    FakeLayer layer(norvi::LayerType::Softmax, 7, "soft", 1, 1, FloatInfo);
    EXPECT_THAT(RefusalFor(layer, norvi::ActivationDescriptor(), {}),
                HasSubstr("Cannot serialize layer 'soft' (Softmax): its descriptor is not of its kind's type"));
}

// Drives the strategy directly because RefusalFor visits the producer first, which would hide this
// case. Here the producer is connected but never passed to ExecuteStrategy, so visiting the
// consumer must throw.
TEST(SerializerRefusals, ProducerNotYetVisitedIsRefused)
{
    norviSerializer::SerializerStrategy strategy;
    FakeLayer later(norvi::LayerType::Input, 1, "later", 0, 1, FloatInfo);
    FakeLayer consumer(norvi::LayerType::Floor, 2, "floor", 1, 1, FloatInfo);
    consumer.ConnectInput(0, later);
    try
    {
        strategy.ExecuteStrategy(&consumer, norvi::NullDescriptor(), {}, "floor", 0);
        FAIL() << "no exception";
    }
    catch (const InvalidArgumentException& e)
    {
        // The match ends before any details of the producer, so the test fixes the layer, its kind
        // and the slot number but not the rest of the sentence.
        EXPECT_THAT(e.what(), HasSubstr("Cannot serialize layer 'floor' (Floor): input slot 0 is fed by a layer"));
    }
}
