//
// Buffers built by hand: bindings, legacy readings (feature versions absent or 0, legacy layer tables, the old
// depthwise weight layout) and the wiring of the stored slots.
//
#include "GraphBuilder.hpp"
#include "NetworkDump.hpp"

#include <norviDeserializer/IDeserializer.hpp>
#include <norviDeserializer/Deserializer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <ios>
#include <new>
#include <sstream>
#include <streambuf>

using namespace deserializerTests;
using norvi::LayerType;
using norviDeserializer::IDeserializer;

namespace
{

std::vector<uint32_t> Dims(const norvi::TensorShape& shape) { return shape.AsVector(); }

/// input -> activation -> output, the smallest complete graph.
std::vector<uint8_t> ActivationGraph(ns::ActivationFunction function,
                                     std::optional<GraphBuilder::Versions> versions = GraphBuilder::Versions())
{
    GraphBuilder b;
    // Binding ids 3 and 4 are chosen to differ from the layer positions 0 and 2, so a reader that
    // mixes up the two kinds of id is caught.
    const uint32_t in = b.AddInput("in", 3, b.Tensor({1, 4}));
    auto base = b.Base("act", {{in}}, {b.Tensor({1, 4})});
    const uint32_t act = b.Add(ns::Layer::ActivationLayer,
                               ns::CreateActivationLayer(b.m_Fbb, base,
                                                         ns::CreateActivationDescriptor(b.m_Fbb, function, 0.5f, -2.f))
                                   .Union());
    b.AddOutput("out", 4, {act});
    return b.Finish(versions);
}

// Checks both sides of a load: what the reader remembers about bindings, and what the returned
// network contains.
TEST(DeserializerBindings, InputAndOutputBindingsCarryStoredIdsAndInfos)
{
    auto reader = IDeserializer::Create();
    auto network = reader->CreateNetworkFromBinary(ActivationGraph(ns::ActivationFunction::ReLu));
    ASSERT_TRUE(network);

    // The first argument is 99 here and 0 below; both lookups have to succeed, so the name alone
    // decides which binding is found.
    const auto input = reader->GetNetworkInputBindingInfo(99, "in");
    EXPECT_EQ(input.m_BindingId, 3);
    EXPECT_EQ(Dims(input.m_TensorInfo.GetShape()), (std::vector<uint32_t>{1, 4}));
    const auto output = reader->GetNetworkOutputBindingInfo(0, "out");
    EXPECT_EQ(output.m_BindingId, 4);
    EXPECT_EQ(Dims(output.m_TensorInfo.GetShape()), (std::vector<uint32_t>{1, 4}));

    try
    {
        reader->GetNetworkInputBindingInfo(0, "nope");
        FAIL() << "no exception";
    }
    catch (const ParseException& e)
    {
        // rfind with position 0 compares only the start of the text, and a result of 0 means that
        // the message begins with it. The rest of the message after the source file name is left
        // out, so edits to that file don't break the test.
        EXPECT_EQ(std::string(e.what()).rfind("No input binding found for layer:nope /  at function "
                                              "GetNetworkInputBindingInfo [src/norviDeserializer/Deserializer:",
                                              0),
                  0u)
            << e.what();
    }

    // Wiring: in -> act -> out, the activation's stored fields arrive unchanged.
    const auto records = Records(*network);
    // The sizes are asserted before indexing, so a wrong network fails the test instead of reading
    // past the end of a vector.
    ASSERT_EQ(records.size(), 3u);
    const auto act = RecordsOf(*network, LayerType::Activation);
    ASSERT_EQ(act.size(), 1u);
    // The function number comes first, then the two stored parameters 0.5 and -2.
    EXPECT_EQ(act[0].m_Descriptor, "3;0.5;-2;");
    ASSERT_EQ(act[0].m_Inputs.size(), 1u);
    // An input is a pair of the producer's index in the records and the producer's output slot, so
    // first can be used directly as an index.
    EXPECT_EQ(records[static_cast<size_t>(act[0].m_Inputs[0].first)].m_Type, LayerType::Input);
}

// The bindings belong to the reader and not to the network: nothing can be looked up before a
// build, and each build starts its list afresh.
TEST(DeserializerBindings, SecondBuildReplacesBindingsAndStreamsReadLikeVectors)
{
    auto reader = IDeserializer::Create();
    EXPECT_THROW(reader->GetNetworkOutputBindingInfo(0, "out"), ParseException);

    // The returned network is dropped on purpose; only the bindings "in" and "out" that this
    // leaves in the reader matter for the checks below.
    reader->CreateNetworkFromBinary(ActivationGraph(ns::ActivationFunction::ReLu));

    GraphBuilder b;
    const uint32_t in = b.AddInput("other", 0, b.Tensor({2}));
    b.AddOutput("result", 1, {in});
    const auto bytes = b.Finish();
    // Built from an iterator range because the buffer contains zero bytes, at which a C string
    // would end.
    std::istringstream stream(std::string(bytes.begin(), bytes.end()));
    auto network = reader->CreateNetworkFromBinary(stream);
    ASSERT_TRUE(network);
    EXPECT_EQ(reader->GetNetworkInputBindingInfo(0, "other").m_BindingId, 0);
    // The name from the first build must be gone; a reader that only added to its bindings would
    // still find it.
    EXPECT_THROW(reader->GetNetworkInputBindingInfo(0, "in"), ParseException);
    EXPECT_EQ(Records(*network).size(), 2u);

    // A stream without any bytes counts as a bad argument and not as bad content, so the exception
    // type differs from that of a damaged file.
    std::istringstream empty;
    EXPECT_THROW(reader->CreateNetworkFromBinary(empty), InvalidArgumentException);
}

// A stream whose buffer fails while it is read (libstdc++'s file buffer throws std::ios_base::failure on a
// read error) or cannot get memory is a stream that cannot be read: ParseException, like any bad content.
TEST(DeserializerStreams, FailingStreamBuffersAreParseExceptions)
{
    // Gives some valid-looking bytes, then fails in the way its test case says.
    class FailingBuffer : public std::streambuf
    {
    public:
        explicit FailingBuffer(bool outOfMemory) : m_OutOfMemory(outOfMemory) {}

    protected:
        // The stream calls this whenever its get area is used up. The first call hands out eight
        // bytes and the second one fails, so the error strikes in the middle of reading and not at
        // the start.
        int_type underflow() override
        {
            if (m_Given)
            {
                if (m_OutOfMemory)
                {
                    throw std::bad_alloc();
                }
                // The same exception type and text that libstdc++'s file buffer gives, so no real
                // broken file is needed.
                throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
            }
            m_Given = true;
            // Sets the get area to the whole array. Without it the stream would have nothing to
            // consume and would come back here for every byte.
            setg(m_Bytes, m_Bytes, m_Bytes + sizeof(m_Bytes));
            // underflow returns the next character without consuming it. The conversion through
            // to_int_type keeps a byte with the value 0xFF from being taken for the end of the
            // stream.
            return traits_type::to_int_type(m_Bytes[0]);
        }

    private:
        bool m_OutOfMemory;
        bool m_Given = false;
        char m_Bytes[8] = {16, 0, 0, 0, 0, 0, 0, 0};
    };
    struct Case
    {
        const char* name;
        bool outOfMemory;
        const char* message;
    };
    // The read error has to carry the cause's own text behind the reader's prefix, while running
    // out of memory gives a fixed message.
    const Case cases[] = {
        {"read error", false, "Cannot read the binary content: basic_filebuf::underflow error"},
        {"no memory", true, "No memory to read the binary content"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new buffer for each case, because m_Given is never reset. It is declared before the
        // stream, which only points to it, and so outlives it.
        FailingBuffer buffer(c.outOfMemory);
        std::istream stream(&buffer);
        auto reader = IDeserializer::Create();
        try
        {
            reader->CreateNetworkFromBinary(stream);
            FAIL() << "no exception";
        }
        catch (const ParseException& e)
        {
            // Standard extraction functions swallow exceptions from the buffer and only set
            // badbit, so finding the cause's text here shows that the reader caught the exception
            // itself. Only a part is compared, since the full text can carry more.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Two halves: without versions the lists {0} and {2} must be accepted as layer ids, and with them
// a number that is no input's binding id must be refused.
TEST(DeserializerBindings, IdListsAreLayerIdsWithoutFeatureVersionsAndBindingIdsWithThem)
{
    // Binding ids 3 and 4 differ from the layer ids 0 and 2.
    auto reader = IDeserializer::Create();
    EXPECT_TRUE(reader->CreateNetworkFromBinary(ActivationGraph(ns::ActivationFunction::ReLu, std::nullopt)));
    // The list held the layer id 0, yet the reported id is 3: the binding id comes from the input
    // layer's own table.
    EXPECT_EQ(reader->GetNetworkInputBindingInfo(0, "in").m_BindingId, 3);

    GraphBuilder b;
    const uint32_t in = b.AddInput("in", 3, b.Tensor({1}));
    b.AddOutput("out", 4, {in});
    // Replaces the 3 that AddInput recorded. No input has the binding id 5, so the lookup during
    // the load has to fail.
    b.m_InputIds = {5};
    b.m_ExplicitIds = true;
    try
    {
        reader->CreateNetworkFromBinary(b.Finish());
        FAIL() << "no exception";
    }
    catch (const ParseException& e)
    {
        // Compares the whole message, so this one must come without the function and source suffix
        // that the failed name lookup above carries.
        EXPECT_STREQ(e.what(), "Input layer with given layerBindingId not found");
    }
}

// The two outputs of the switch have different shapes, {2, 2} and {2, 3}; a reader that took slot
// 0 for every consumer would report {2, 2} for "true".
TEST(DeserializerBindings, OutputBindingOfSecondSlotTakesThatSlotsInfo)
{
    GraphBuilder b;
    const uint32_t data = b.AddInput("data", 0, b.Tensor({2, 2}));
    const uint32_t pred = b.AddInput("pred", 1, b.Tensor({1}, ns::DataType::Boolean));
    auto base = b.Base("switch", {{data}, {pred}}, {b.Tensor({2, 2}), b.Tensor({2, 3})});
    const uint32_t sw = b.Add(ns::Layer::SwitchLayer, ns::CreateSwitchLayer(b.m_Fbb, base).Union());
    b.AddOutput("false", 2, {sw, 0});
    b.AddOutput("true", 3, {sw, 1});

    auto reader = IDeserializer::Create();
    auto network = reader->CreateNetworkFromBinary(b.Finish());
    EXPECT_EQ(Dims(reader->GetNetworkOutputBindingInfo(0, "true").m_TensorInfo.GetShape()),
              (std::vector<uint32_t>{2, 3}));
    const auto sws = RecordsOf(*network, LayerType::Switch);
    ASSERT_EQ(sws.size(), 1u);
    EXPECT_EQ(Dims(sws[0].m_Outputs[1].GetShape()), (std::vector<uint32_t>{2, 3}));
}

// The input is used three times: by both slots of the addition and by the output "copy". The
// reader must connect them all to one output slot and not move the connection to the last
// consumer.
TEST(DeserializerBindings, OneOutputFeedsEveryConsumer)
{
    GraphBuilder b;
    const uint32_t in = b.AddInput("in", 0, b.Tensor({4}));
    auto base = b.Base("add", {{in}, {in}}, {b.Tensor({4})});
    const uint32_t add = b.Add(ns::Layer::AdditionLayer, ns::CreateAdditionLayer(b.m_Fbb, base).Union());
    b.AddOutput("sum", 1, {add});
    b.AddOutput("copy", 2, {in});

    // The reader is a temporary that is destroyed at the end of this line, so the network must
    // stay usable without it.
    auto network = IDeserializer::Create()->CreateNetworkFromBinary(b.Finish());
    const auto records = Records(*network);
    const auto inputs = RecordsOf(*network, LayerType::Input);
    unsigned int fedByInput = 0;
    for (const auto& record : records)
    {
        for (const auto& [producer, slot] : record.m_Inputs)
        {
            // Dumps mark a slot without a producer with a negative index. The check comes before
            // the cast, which would turn that into a huge index.
            ASSERT_GE(producer, 0) << "unconnected slot on " << record.m_Name;
            fedByInput += records[static_cast<size_t>(producer)].m_Type == LayerType::Input ? 1 : 0;
        }
    }
    // Two from the addition and one from "copy"; the slot of "sum" is fed by the addition and
    // doesn't count.
    EXPECT_EQ(fedByInput, 3u);
}

// --- Enumerations whose stored numbering differs from the core's, and the decided readings

TEST(DeserializerConversions, StoredNumberingsMapToTheCoreValues)
{
    using norviDeserializer::ToActivationFunction;
    using norviDeserializer::ToDataLayout;
    using norviDeserializer::ToResizeMethod;
    using norviDeserializer::ToUnaryOperation;
    // The stored side is a plain int8_t, so the table can also hold numbers that a damaged or
    // newer file might carry. For 12 and -1 the result is Sigmoid, the same as for 0, and not an
    // exception.
    const struct
    {
        int8_t stored;
        norvi::ActivationFunction core;
    } activations[] = {{0, norvi::ActivationFunction::Sigmoid},   {5, norvi::ActivationFunction::SoftReLu},
                       {11, norvi::ActivationFunction::HardSwish}, {12, norvi::ActivationFunction::Sigmoid},
                       {-1, norvi::ActivationFunction::Sigmoid}};
    for (const auto& c : activations)
    {
        EXPECT_EQ(ToActivationFunction(static_cast<ns::ActivationFunction>(c.stored)), c.core) << int(c.stored);
    }
    // A plain cast would go wrong here: Rsqrt is stored as 1, but its core number is 3, as the
    // dump of the legacy rsqrt layer shows further down, while a stored 3 means Exp.
    const struct
    {
        int8_t stored;
        norvi::UnaryOperation core;
    } unary[] = {{0, norvi::UnaryOperation::Abs}, {1, norvi::UnaryOperation::Rsqrt}, {3, norvi::UnaryOperation::Exp},
                 {7, norvi::UnaryOperation::Sin}};
    for (const auto& c : unary)
    {
        EXPECT_EQ(ToUnaryOperation(static_cast<ns::UnaryOperation>(c.stored)), c.core) << int(c.stored);
    }
    // Named values are used on both sides, since the two enumerations don't have to number the
    // methods alike.
    EXPECT_EQ(ToResizeMethod(ns::ResizeMethod::NearestNeighbor), norvi::ResizeMethod::NearestNeighbor);
    EXPECT_EQ(ToResizeMethod(ns::ResizeMethod::Bilinear), norvi::ResizeMethod::Bilinear);
    // NHWC is stored as 0 but is 2 in the core, so the layouts need a mapping too. The numbers 4
    // and -1 fall back to NCHW.
    const struct
    {
        int8_t stored;
        norvi::DataLayout core;
    } layouts[] = {{0, norvi::DataLayout::NHWC},  {1, norvi::DataLayout::NCHW}, {2, norvi::DataLayout::NDHWC},
                   {3, norvi::DataLayout::NCDHW}, {4, norvi::DataLayout::NCHW}, {-1, norvi::DataLayout::NCHW}};
    for (const auto& c : layouts)
    {
        EXPECT_EQ(ToDataLayout(static_cast<ns::DataLayout>(c.stored)), c.core) << int(c.stored);
    }
}

// Converts three tensor tables directly, without a graph around them: a partly known shape,
// per-axis scales and a scalar.
TEST(DeserializerConversions, TensorDescriptionsKeepSpecificityScalarsAndPerAxisScales)
{
    fb::FlatBufferBuilder fbb;
    // The middle dimension has size 0 and specificity 0, which marks it as unknown; the reader
    // must not take it for a known dimension of size zero.
    std::vector<uint32_t> dims = {1, 0, 4};
    std::vector<uint8_t> specificity = {1, 0, 1};
    std::vector<float> scales = {0.5f, 0.25f, 2.f, 4.f};
    auto partial = ns::CreateTensorInfoDirect(fbb, &dims, ns::DataType::QuantisedAsymm8, 1.f, 0, nullptr, 0, 1,
                                              &specificity);
    std::vector<uint32_t> dims2 = {3, 4};
    // Four scales for dimension 1, which has size 4. The table also holds a single scale of 1 and
    // an offset of 7, and the list of scales must still come through complete.
    auto perAxis = ns::CreateTensorInfoDirect(fbb, &dims2, ns::DataType::QSymmS8, 1.f, 7, &scales, 1);
    // The last argument gives the dimensionality, and 2 stands for a scalar. It has to win over
    // the dimensions {3, 4} that are stored beside it.
    auto scalar = ns::CreateTensorInfoDirect(fbb, &dims2, ns::DataType::Signed64, 1.f, 0, nullptr, 0, 2);
    // Finishes the buffer with an empty root. The tensor infos are not reachable from it and are
    // read through their own offsets instead.
    fbb.Finish(ns::CreateUintVector(fbb));

    // The pointer goes into the builder's memory, which can move when it grows, so all tables are
    // created before the first read.
    auto read = [&](fb::Offset<ns::TensorInfo> offset) {
        return norviDeserializer::ToTensorInfo(
            fb::GetTemporaryPointer<ns::TensorInfo>(fbb, offset));
    };
    const auto p = read(partial);
    EXPECT_EQ(p.GetDataType(), norvi::DataType::QAsymmU8);
    EXPECT_TRUE(p.GetShape().GetDimensionSpecificity(0));
    EXPECT_FALSE(p.GetShape().GetDimensionSpecificity(1));
    const auto q = read(perAxis);
    EXPECT_EQ(q.GetQuantizationScales(), scales);
    EXPECT_EQ(q.GetQuantizationDim().value(), 1u);
    const auto s = read(scalar);
    EXPECT_EQ(s.GetShape().GetDimensionality(), norvi::Dimensionality::Scalar);
    EXPECT_EQ(s.GetDataType(), norvi::DataType::Signed64);
}

TEST(DeserializerConversions, ActivationFiveLoadsAsSoftReLu)
{
    // The cast sends the stored number 5 through a whole load, not only through the conversion
    // function; the 5 at the start of the dump is SoftReLu in the core.
    auto network = IDeserializer::Create()->CreateNetworkFromBinary(
        ActivationGraph(static_cast<ns::ActivationFunction>(5)));
    const auto act = RecordsOf(*network, LayerType::Activation);
    ASSERT_EQ(act.size(), 1u);
    EXPECT_EQ(act[0].m_Descriptor, "5;0.5;-2;");
}

// --- Legacy files

TEST(DeserializerLegacy, FullyConnectedWeightsInTheLayerTableBecomeConstantLayers)
{
    // Four combinations: with and without bias, each for a missing version table and for one that
    // stores 0. Both forms of the old file must give the same network.
    for (bool bias : {true, false})
    {
        for (bool versionsPresent : {false, true})
        {
            GraphBuilder b;
            const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 3}));
            auto weights = b.Constant<float>({2, 3}, ns::DataType::Float32, {1, 2, 3, 4, 5, 6});
            auto biases = b.Constant<float>({2}, ns::DataType::Float32, {7, 8});
            auto base = b.Base("fc", {{in}}, {b.Tensor({1, 2})});
            auto desc = ns::CreateFullyConnectedDescriptor(b.m_Fbb, bias, true);
            // The biases are written into the table even when the descriptor says that there are
            // none. The reader has to follow the descriptor and ignore them.
            const uint32_t fc = b.Add(ns::Layer::FullyConnectedLayer,
                                      ns::CreateFullyConnectedLayer(b.m_Fbb, base, desc, weights, biases).Union());
            b.AddOutput("out", 1, {fc});
            GraphBuilder::Versions legacy;
            // Only this version goes to 0. The others stay 1, so the id lists still hold binding
            // ids and the test covers the weights alone.
            legacy.m_ConstantsAsInputs = 0;
            auto network = IDeserializer::Create()->CreateNetworkFromBinary(
                b.Finish(versionsPresent ? std::optional(legacy) : std::nullopt));

            SCOPED_TRACE(testing::Message() << "bias " << bias << " versions " << versionsPresent);
            const auto records = Records(*network);
            const auto fcs = RecordsOf(*network, LayerType::FullyConnected);
            ASSERT_EQ(fcs.size(), 1u);
            // The first field follows the stored bias flag and the second is the stored true; the
            // third must be true in both cases.
            EXPECT_EQ(fcs[0].m_Descriptor, bias ? "true;true;true;" : "false;true;true;");
            // Slot 0 is the data, slot 1 the weights and slot 2 the bias if there is one.
            ASSERT_EQ(fcs[0].m_Inputs.size(), bias ? 3u : 2u);
            // Starts at 1 to skip the data input. The weights are 6 floats, or 24 bytes, and the
            // bias is 2 floats, or 8 bytes; the constant layers made by the reader have an empty
            // name.
            for (size_t slot = 1; slot < fcs[0].m_Inputs.size(); ++slot)
            {
                const auto& producer = records.at(static_cast<size_t>(fcs[0].m_Inputs[slot].first));
                EXPECT_EQ(producer.m_Type, LayerType::Constant);
                EXPECT_EQ(producer.m_Name, "");
                EXPECT_EQ(producer.m_Constants.at(0).size(), slot == 1 ? 24u : 8u);
            }
            // Counts the whole network, so a constant made for the ignored bias would be noticed
            // even if nothing were connected to it.
            EXPECT_EQ(RecordsOf(*network, LayerType::Constant).size(), bias ? 2u : 1u);
        }
    }
}

TEST(DeserializerLegacy, DepthwiseWeightsInTheOldLayoutAreRearranged)
{
    // [M, I, H, W] = [2, 3, 5, 7]; element (m, i, h, w) holds its linear index.
    const uint32_t M = 2, I = 3, H = 5, W = 7;
    std::vector<float> weights(M * I * H * W);
    // Each of the 210 weights is its own index, which a float holds exactly, so a value read back
    // tells where it came from.
    std::iota(weights.begin(), weights.end(), 0.f);

    for (bool versionsPresent : {false, true})
    {
        GraphBuilder b;
        const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 8, 8, I}));
        // The 5x7 kernel on an 8x8 input without padding at stride 1 gives 8 - 5 + 1 = 4 rows and
        // 8 - 7 + 1 = 2 columns, with 3 * 2 = 6 channels.
        auto base = b.Base("dw", {{in}}, {b.Tensor({1, 4, 2, I * M})});
        auto desc = ns::CreateDepthwiseConvolution2dDescriptor(b.m_Fbb, 0, 0, 0, 0, 1, 1, 1, 1, false,
                                                              ns::DataLayout::NHWC);
        auto w = b.Constant<float>({M, I, H, W}, ns::DataType::Float32, weights);
        const uint32_t dw = b.Add(ns::Layer::DepthwiseConvolution2dLayer,
                                  ns::CreateDepthwiseConvolution2dLayer(b.m_Fbb, base, desc, w).Union());
        b.AddOutput("out", 1, {dw});
        GraphBuilder::Versions legacy;
        // Marks only the weight layout as old; the missing table in the other pass must lead to
        // the same rearranging.
        legacy.m_WeightsLayout = 0;
        auto network = IDeserializer::Create()->CreateNetworkFromBinary(
            b.Finish(versionsPresent ? std::optional(legacy) : std::nullopt));

        const auto dws = RecordsOf(*network, LayerType::DepthwiseConvolution2d);
        ASSERT_EQ(dws.size(), 1u);
        EXPECT_EQ(Dims(dws[0].m_ConstantInfos.at(0).GetShape()), (std::vector<uint32_t>{1, H, W, I * M}));
        std::vector<float> read(weights.size());
        // The constant is held as raw bytes, 4 for each weight, so its size is checked before the
        // copy below reads 840 of them.
        ASSERT_EQ(dws[0].m_Constants[0].size(), read.size() * 4);
        std::memcpy(read.data(), dws[0].m_Constants[0].data(), read.size() * 4);
        for (uint32_t m = 0; m < M; ++m)
            for (uint32_t i = 0; i < I; ++i)
                for (uint32_t h = 0; h < H; ++h)
                    for (uint32_t x = 0; x < W; ++x)
                    {
                        const uint32_t src = ((m * I + i) * H + h) * W + x;
                        // The multipliers of one input channel lie next to each other. For m = 1,
                        // i = 2, h = 3, x = 4 the source is ((1 * 3 + 2) * 5 + 3) * 7 + 4 = 200,
                        // and the target is (3 * 7 + 4) * 6 + 2 * 2 + 1 = 155.
                        const uint32_t dst = (h * W + x) * (I * M) + i * M + m;
                        ASSERT_EQ(read[dst], float(src)) << m << i << h << x;
                    }
    }
}

// The counterpart of the test above: with the current version the weights are already [1, H, W, I
// * M], here a 2x2 kernel with 3 * 2 channels, and rearranging them again would scramble them.
TEST(DeserializerLegacy, CurrentDepthwiseLayoutPassesUnchanged)
{
    std::vector<float> weights(1 * 2 * 2 * 6);
    std::iota(weights.begin(), weights.end(), 0.f);
    GraphBuilder b;
    const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 3, 3, 3}));
    auto base = b.Base("dw", {{in}}, {b.Tensor({1, 2, 2, 6})});
    auto desc = ns::CreateDepthwiseConvolution2dDescriptor(b.m_Fbb, 0, 0, 0, 0, 1, 1, 1, 1, false,
                                                          ns::DataLayout::NHWC);
    auto w = b.Constant<float>({1, 2, 2, 6}, ns::DataType::Float32, weights);
    const uint32_t dw = b.Add(ns::Layer::DepthwiseConvolution2dLayer,
                              ns::CreateDepthwiseConvolution2dLayer(b.m_Fbb, base, desc, w).Union());
    b.AddOutput("out", 1, {dw});
    auto network = IDeserializer::Create()->CreateNetworkFromBinary(b.Finish());
    const auto dws = RecordsOf(*network, LayerType::DepthwiseConvolution2d);
    ASSERT_EQ(dws.size(), 1u);
    std::vector<float> read(weights.size());
    std::memcpy(read.data(), dws[0].m_Constants.at(0).data(), read.size() * 4);
    // The values are their own indexes again, so equality shows that not a single weight was
    // moved.
    EXPECT_EQ(read, weights);
}

// Old files have separate tables for operations that are now one layer with an operation field.
// The tables don't store that field, so the reader has to supply it from the union tag.
TEST(DeserializerLegacy, LegacyLayerTablesLoadAsTheirCurrentKinds)
{
    GraphBuilder b;
    const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 2, 2, 1}));
    const uint32_t y = b.AddInput("y", 1, b.Tensor({1, 2, 2, 1}));
    // Comparisons give Boolean tensors, unlike the other layers of this graph.
    auto boolOut = [&] { return b.Tensor({1, 2, 2, 1}, ns::DataType::Boolean); };
    const uint32_t eq = b.Add(ns::Layer::EqualLayer,
                              ns::CreateEqualLayer(b.m_Fbb, b.Base("eq", {{x}, {y}}, {boolOut()})).Union());
    const uint32_t gt = b.Add(ns::Layer::GreaterLayer,
                              ns::CreateGreaterLayer(b.m_Fbb, b.Base("gt", {{x}, {y}}, {boolOut()})).Union());
    const uint32_t abs = b.Add(ns::Layer::AbsLayer,
                               ns::CreateAbsLayer(b.m_Fbb, b.Base("abs", {{x}}, {b.Tensor({1, 2, 2, 1})})).Union());
    const uint32_t rsq = b.Add(
        ns::Layer::RsqrtLayer, ns::CreateRsqrtLayer(b.m_Fbb, b.Base("rsqrt", {{x}}, {b.Tensor({1, 2, 2, 1})})).Union());
    // The stored output is NHWC with height 3 and width 5, while the descriptor below takes the
    // width first; two different numbers show up a swap.
    auto resizeBase = b.Base("resize", {{x}}, {b.Tensor({1, 3, 5, 1})});
    const uint32_t rs = b.Add(
        ns::Layer::ResizeBilinearLayer,
        ns::CreateResizeBilinearLayer(b.m_Fbb, resizeBase,
                                      ns::CreateResizeBilinearDescriptor(b.m_Fbb, 5, 3, ns::DataLayout::NHWC, true))
            .Union());
    // Both inputs have one channel, so the second starts at channel 1 and the result has two.
    std::vector<uint32_t> o0 = {0, 0, 0, 0}, o1 = {0, 0, 0, 1};
    std::vector<fb::Offset<ns::UintVector>> origins = {ns::CreateUintVectorDirect(b.m_Fbb, &o0),
                                                       ns::CreateUintVectorDirect(b.m_Fbb, &o1)};
    auto mergerBase = b.Base("merger", {{x}, {y}}, {b.Tensor({1, 2, 2, 2})});
    const uint32_t mg = b.Add(
        ns::Layer::MergerLayer,
        ns::CreateMergerLayer(b.m_Fbb, mergerBase, ns::CreateOriginsDescriptorDirect(b.m_Fbb, 3, 2, 4, &origins))
            .Union());
    // Starts at 2 because the inputs have the binding ids 0 and 1; the six outputs get 2 to 7.
    int32_t id = 2;
    for (uint32_t layer : {eq, gt, abs, rsq, rs, mg})
    {
        b.AddOutput("out" + std::to_string(id), id, {layer});
        ++id;
    }
    auto network = IDeserializer::Create()->CreateNetworkFromBinary(b.Finish());

    // Looked up by layer name, so the checks don't depend on the order of the records. A missing
    // layer gives an empty string and fails its comparison instead of throwing.
    std::map<std::string, std::string> described;
    for (const auto& record : Records(*network))
    {
        described[record.m_Name] =
            std::string(norvi::GetLayerTypeAsCString(record.m_Type)) + " " + record.m_Descriptor;
    }
    // Equal and Greater become operations 0 and 1 of the same Comparison layer.
    EXPECT_EQ(described["eq"], "Comparison 0;");
    EXPECT_EQ(described["gt"], "Comparison 1;");
    EXPECT_EQ(described["abs"], "ElementwiseUnary 0;");
    // Rsqrt has to come out with its core number 3 and not with 1, the number under which the
    // unary layer table stores it.
    EXPECT_EQ(described["rsqrt"], "ElementwiseUnary 3;");
    // Width 5, height 3, bilinear (core 0), NHWC (core 2), align corners.
    EXPECT_EQ(described["resize"], "Resize 5;3;0;2;true;false;");
    // The merger is read as a concat, with the stored axis and both origins unchanged.
    EXPECT_EQ(described["merger"], "Concat axis=3 views=(0,0,0,0)(0,0,0,1);");
}

TEST(DeserializerLegacy, AbsentDescriptorFieldsTakeTheFormatsDefaults)
{
    // Each descriptor table is stored empty: the reader gives the format's defaults, not the core's.
    GraphBuilder b;
    const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 4, 4, 2}));
    // A new tensor info for each layer; all the layers except argmin reuse the input's shape,
    // because this test looks only at the descriptors.
    auto out = [&] { return b.Tensor({1, 4, 4, 2}); };
    b.Add(ns::Layer::SoftmaxLayer,
          ns::CreateSoftmaxLayer(b.m_Fbb, b.Base("softmax", {{in}}, {out()}), ns::CreateSoftmaxDescriptor(b.m_Fbb))
              .Union());
    b.Add(ns::Layer::LogSoftmaxLayer,
          ns::CreateLogSoftmaxLayer(b.m_Fbb, b.Base("logsoftmax", {{in}}, {out()}),
                                    ns::CreateLogSoftmaxDescriptor(b.m_Fbb))
              .Union());
    b.Add(ns::Layer::Pooling2dLayer,
          ns::CreatePooling2dLayer(b.m_Fbb, b.Base("pool", {{in}}, {out()}), ns::CreatePooling2dDescriptor(b.m_Fbb))
              .Union());
    b.Add(ns::Layer::L2NormalizationLayer,
          ns::CreateL2NormalizationLayer(b.m_Fbb, b.Base("l2", {{in}}, {out()}),
                                         ns::CreateL2NormalizationDescriptor(b.m_Fbb))
              .Union());
    b.Add(ns::Layer::ArgMinMaxLayer,
          ns::CreateArgMinMaxLayer(b.m_Fbb, b.Base("argmin", {{in}}, {b.Tensor({1, 4, 4}, ns::DataType::Signed64)}),
                                   ns::CreateArgMinMaxDescriptor(b.m_Fbb))
              .Union());
    b.Add(ns::Layer::SpaceToDepthLayer,
          ns::CreateSpaceToDepthLayer(b.m_Fbb, b.Base("s2d", {{in}}, {out()}),
                                      ns::CreateSpaceToDepthDescriptor(b.m_Fbb))
              .Union());
    // Taken before the loop because AddOutput adds layers too: a condition that called b.Next()
    // each time would move ahead with i and never end. The value is 7, the input and six layers.
    const uint32_t numLayers = b.Next();
    // Starts at 1 to skip the input at position 0. The positions 1 to 6 serve as binding ids as
    // well, which keeps them apart from the input's 0.
    for (uint32_t i = 1; i < numLayers; ++i)
    {
        b.AddOutput("o" + std::to_string(i), static_cast<int32_t>(i), {i});
    }
    auto network = IDeserializer::Create()->CreateNetworkFromBinary(b.Finish());
    std::map<std::string, std::string> described;
    for (const auto& record : Records(*network))
    {
        described[record.m_Name] = record.m_Descriptor;
    }
    // Softmax starts with 0 and log softmax with 1, so one shared default for both would not pass;
    // the -1 is the same in both.
    EXPECT_EQ(described["softmax"], "0;-1;");
    EXPECT_EQ(described["logsoftmax"], "1;-1;");
    // Max, no pads/sizes/strides, Floor, IgnoreValue, NHWC.
    EXPECT_EQ(described["pool"], "0;0;0;0;0;0;0;0;0;0;0;2;");
    EXPECT_EQ(described["l2"], "1e-12;1;");
    // Min, axis 0, the output type from the stored output.
    EXPECT_EQ(described["argmin"], "0;0;9;");
    EXPECT_EQ(described["s2d"], "0;2;");
}

// The stored tensor must be {1, 6, 5, 1} although the usual formula gives (2 - 1) * 2 + 3 = 5 for
// both height and width. The 6 can therefore only come from the stored output and not from a
// calculation.
TEST(DeserializerLegacy, TransposeConvolutionTakesItsOutputShapeFromTheStoredOutput)
{
    GraphBuilder b;
    const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 2, 2, 1}));
    auto w = b.Constant<float>({1, 3, 3, 1}, ns::DataType::Float32, std::vector<float>(9, 1.f));
    // Four zero pads, stride 2 in both directions and no bias, which is why the layer below gets
    // weights only.
    auto desc = ns::CreateTransposeConvolution2dDescriptor(b.m_Fbb, 0, 0, 0, 0, 2, 2, false, ns::DataLayout::NHWC);
    const uint32_t tc = b.Add(
        ns::Layer::TransposeConvolution2dLayer,
        ns::CreateTransposeConvolution2dLayer(b.m_Fbb, b.Base("tc", {{in}}, {b.Tensor({1, 6, 5, 1})}), desc, w)
            .Union());
    b.AddOutput("out", 1, {tc});
    auto network = IDeserializer::Create()->CreateNetworkFromBinary(b.Finish());
    const auto tcs = RecordsOf(*network, LayerType::TransposeConvolution2d);
    ASSERT_EQ(tcs.size(), 1u);
    // The field before the shape has to be true, so the network carries the output shape
    // explicitly and later steps don't have to infer it.
    EXPECT_EQ(tcs[0].m_Descriptor, "0;0;0;0;2;2;false;2;true;{1,6,5,1};");
}

} // namespace
