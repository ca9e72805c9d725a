//
// Loading, dispatch, network construction, bindings and tensor conversion of the TensorFlow Lite front end.
//
#include "TfLiteModels.hpp"
#include "TfLiteTestHelpers.hpp"

#include <norviTfLiteParser/TfLiteParser.hpp>

#include <norvi/Logging.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

using namespace tflitetest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tflite::BuiltinOperator;
using tflite::TensorType;

namespace
{

/// input -> RELU -> output.
std::vector<uint8_t> ReluModel(const std::vector<int32_t>& shape = {1, 4})
{
    // RELU keeps the shape, so one shape serves both tensors. The builder refers to tensors by
    // index, which is what m_Input and m_Output are passed as.
    SingleOpModel m(shape, shape);
    m.m_Builder.AddOperator(BuiltinOperator::RELU, {m.m_Input}, {m.m_Output});
    return m.m_Builder.Build();
}

/// A model whose only operator has the given builtin code, one input and one output.
std::vector<uint8_t> SingleCodeModel(BuiltinOperator code, const std::string& customCode = "")
{
    // The tensors stay fixed at {1, 4} while the code varies, so a difference in outcome between
    // two callers comes from the operator code or custom code alone.
    SingleOpModel m({1, 4}, {1, 4});
    m.m_Builder.AddCustomOperator(code, {m.m_Input}, {m.m_Output}, customCode);
    return m.m_Builder.Build();
}

// Builds the path without creating anything. A test that writes to it removes the file itself.
std::string TempPath(const std::string& name)
{
    return ::testing::TempDir() + "/" + name;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Loading.

TEST(TfLiteLoading, NullAndMalformedBuffersAreRefused)
{
    // The parser is called directly because the exception type is what counts here: an empty
    // vector is reported as a bad argument, before any format check.
    auto parser = norviTfLiteParser::ITfLiteParser::Create();
    EXPECT_THROW(parser->CreateNetworkFromBinary({}), InvalidArgumentException);

    // A flatbuffer starts with a little-endian 32-bit offset to its root table. The first buffer
    // holds an offset of 0 and nothing else, the second an offset of 0xFFFFFFFF, far past its 64
    // bytes, and the third an offset of 8 in a buffer of 6 bytes.
    const std::vector<std::vector<uint8_t>> bad = {{0, 0, 0, 0}, std::vector<uint8_t>(64, 0xFF), {8, 0, 0, 0, 1, 2}};
    for (const auto& bytes : bad)
    {
        // The text includes the byte count (4, 64 and 6 here) and the two blanks before "at
        // function", so a change in the message layout fails this test too.
        EXPECT_THAT(ParseError(bytes),
                    HasSubstr("Buffer doesn't conform to the expected Tensorflow Lite flatbuffers format. size:" +
                              std::to_string(bytes.size()) + "  at function LoadModelFromBinary"));
    }
}

// Each kind of bad path has its own outcome: null is an invalid argument, a missing file is
// FileNotFoundException, and a path that exists but yields no bytes gets as far as the format
// check and fails there with size:0.
TEST(TfLiteLoading, FilesThatAreMissingEmptyOrNull)
{
    auto parser = norviTfLiteParser::ITfLiteParser::Create();
    EXPECT_THROW(parser->CreateNetworkFromBinaryFile(nullptr), InvalidArgumentException);

    const std::string missing = TempPath("no_such_model.tflite");
    // EXPECT_THROW would not give access to the text, hence the try block. FAIL covers the case of
    // no exception, and an exception of another type escapes the catch and fails the test as well.
    try
    {
        parser->CreateNetworkFromBinaryFile(missing.c_str());
        FAIL() << "a missing file was accepted";
    }
    catch (const FileNotFoundException& e)
    {
        // "system:0" is how a std::error_code without an error prints: the lookup itself worked
        // and found nothing.
        EXPECT_THAT(e.what(), HasSubstr("Cannot find the file (" + missing + ") errorCode: system:0"));
    }

    // A directory and an endless device read as no bytes.
    for (const char* special : {"/tmp", "/dev/zero"})
    {
        try
        {
            // A ParseException here means that the path got past the existence check. Reading
            // /dev/zero up to its end would never return, so the loader must not depend on
            // reaching an end of file.
            parser->CreateNetworkFromBinaryFile(special);
            FAIL() << special << " was accepted";
        }
        catch (const ParseException& e)
        {
            EXPECT_THAT(e.what(), HasSubstr("size:0")) << special;
        }
    }

    const std::string empty = TempPath("empty.tflite");
    // Opening the stream creates the file and close() leaves it at zero length. Unlike the empty
    // vector given to CreateNetworkFromBinary, which is an invalid argument, the empty file is
    // reported as a ParseException.
    std::ofstream(empty, std::ios::binary).close();
    try
    {
        parser->CreateNetworkFromBinaryFile(empty.c_str());
        FAIL() << "an empty file was accepted";
    }
    catch (const ParseException& e)
    {
        EXPECT_THAT(e.what(), HasSubstr("size:0"));
    }
    std::remove(empty.c_str());
}

TEST(TfLiteLoading, FileAndAnyIdentifierLoad)
{
    std::vector<uint8_t> bytes = ReluModel();
    // The identifier sits in bytes 4 to 7; the front end does not insist on "TFL3".
    std::memcpy(bytes.data() + 4, "XXXX", 4);
    EXPECT_NO_THROW(ParseModel(bytes));

    const std::string path = TempPath("relu.tflite");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the parser opens it below.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parser = norviTfLiteParser::ITfLiteParser::Create();
    norvi::INetworkPtr network = parser->CreateNetworkFromBinaryFile(path.c_str());
    // The three layers are the input, the RELU activation and the output.
    EXPECT_EQ(network->GetNumLayers(), 3u);
    std::remove(path.c_str());
}

TEST(TfLiteLoading, MisalignedZeroPointsAreRefused)
{
    // Zero points are 8-byte values: a builder aligns them, and the verifier only checks the length field.
    const Quantization twoZeroPoints{{0.5f}, {0, 0}, 0};
    // The model needs no operator: one tensor that is both input and output is enough to have its
    // quantization read.
    ModelBuilder b;
    const int32_t in = b.AddTensor("x", {2}, TensorType::UINT8, &twoZeroPoints);
    b.SetInputs({in});
    b.SetOutputs({in});
    std::vector<uint8_t> bytes = b.Build();
    // This first parse is the baseline. The untouched bytes pass the format check and fail later,
    // on the number of zero points, so the different error at the end of the test must come from
    // the patch.
    EXPECT_THAT(ParseError(bytes), HasSubstr("zero_point.size() = 2 is not valid"));

    // Point the vector 4 bytes further on, where a length of 1 is followed by a misaligned element.
    const tflite::Model* model = tflite::GetModel(bytes.data());
    // The accessors return pointers into the byte vector itself. They and the offsets derived from
    // them hold only as long as the vector is not resized, so the patch overwrites bytes in place.
    const tflite::QuantizationParameters* quantization = model->subgraphs()->Get(0)->tensors()->Get(0)->quantization();
    // A flatbuffers vector begins with its 32-bit length, and the elements follow directly. The
    // address of the vector is therefore the address of its length field.
    const uint8_t* lengthField = reinterpret_cast<const uint8_t*>(quantization->zero_point());
    const size_t lengthAt = static_cast<size_t>(lengthField - bytes.data());
    // The table's offset to the vector is the field that holds (vector - field).
    const uint8_t* table = reinterpret_cast<const uint8_t*>(quantization);
    // A table starts with a signed 32-bit distance that is subtracted from the table's address to
    // reach its vtable. The vtable holds 16-bit offsets, counted from the start of the table, and
    // VT_ZERO_POINT is the byte position of this field's entry in it.
    int32_t vtable = 0;
    std::memcpy(&vtable, table, 4);
    const uint8_t* vt = table - vtable;
    uint16_t fieldOffset = 0;
    std::memcpy(&fieldOffset, vt + tflite::QuantizationParameters::VT_ZERO_POINT, 2);
    const size_t fieldAt = static_cast<size_t>(table - bytes.data()) + fieldOffset;
    uint32_t relative = 0;
    std::memcpy(&relative, bytes.data() + fieldAt, 4);
    // Checks the hand-made offset arithmetic before anything is written. If it were off, the patch
    // would damage some other part of the buffer and the last expectation could pass for the wrong
    // reason.
    ASSERT_EQ(fieldAt + relative, lengthAt);
    // With the length at L, the elements originally start at L+4, which is a multiple of 8. After
    // the shift the length is read at L+4, over the first half of the old element 0, and the
    // single element starts at L+8, which is 4 past a multiple of 8. The second old zero point
    // keeps that element inside the buffer.
    relative += 4;
    std::memcpy(bytes.data() + fieldAt, &relative, 4);
    const uint32_t one = 1;
    std::memcpy(bytes.data() + lengthAt + 4, &one, 4);
    // The patched vector has an acceptable length of 1 and lies within the buffer, so the position
    // of its element is what is left to refuse. The error is now the format error, raised before
    // the zero points are counted.
    EXPECT_THAT(ParseError(bytes), HasSubstr("Buffer doesn't conform to the expected Tensorflow Lite flatbuffers "
                                             "format"));
}

TEST(TfLiteLoading, VersionText)
{
    EXPECT_EQ(norviTfLiteParser::TfLiteParserImpl::GetVersion(), "24.4.0");
}

// ---------------------------------------------------------------------------------------------------------------
// Dispatch.

TEST(TfLiteDispatch, OperatorsWithoutHandlerAreRefusedWithTheirName)
{
    // The text is the numeric value of the code and its enum name, joined as the message prints
    // them.
    const std::vector<std::pair<BuiltinOperator, std::string>> codes = {
        {BuiltinOperator::EMBEDDING_LOOKUP, "7 / EMBEDDING_LOOKUP"},
        {BuiltinOperator::FLOOR, "8 / FLOOR"},
        {BuiltinOperator::RELU_N1_TO_1, "20 / RELU_N1_TO_1"},
        {BuiltinOperator::SQRT, "75 / SQRT"},
        {BuiltinOperator::BATCH_MATMUL, "126 / BATCH_MATMUL"},
    };
    for (const auto& code : codes)
    {
        const std::string message = ParseError(SingleCodeModel(code.first));
        // StartsWith pins the outer prefix, which names the operator and the subgraph, as well as
        // the inner error. Each model has one operator and one operator code, so the indices are
        // all 0.
        EXPECT_THAT(message, StartsWith("Failed to parse operator #0 within subgraph #0 error: Operator not "
                                        "supported. subgraph:0 operator:0 opcode_index:0 opcode:" +
                                        code.second + "  at function ParseUnsupportedOperator"));
        // The message ends in a newline. FailureIsLoggedOnceAtErrorSeverity relies on this when it
        // cuts off the last character.
        EXPECT_EQ(message.back(), '\n');
    }
}

TEST(TfLiteDispatch, StandInReplacesUnsupportedOperatorsWhenAsked)
{
    ParserOptions options;
    options.m_UseStandInForUnsupported = true;

    SingleOpModel m({1, 4}, {1, 4});
    const int32_t absent = -1;
    m.m_Builder.AddOperator(BuiltinOperator::EMBEDDING_LOOKUP, {m.m_Input, absent}, {m.m_Output});
    ParsedNetwork parsed = ParseModel(m.m_Builder.Build(), options);

    // The layer name is made of the subgraph index, the operator index and the builtin code: 0, 0
    // and 7 for EMBEDDING_LOOKUP.
    const auto& standIn = parsed.Desc<norvi::StandInDescriptor>("StandIn:0:0:7");
    EXPECT_EQ(standIn.m_NumInputs, 1u);
    EXPECT_EQ(standIn.m_NumOutputs, 1u);
    EXPECT_EQ(parsed.OutputInfo("StandIn:0:0:7").GetShape(), norvi::TensorShape({1, 4}));
    EXPECT_EQ(parsed.InputOf("StandIn:0:0:7"), "input");

    // A custom code without handler, even one differing only in case, goes the same way.
    ParsedNetwork custom =
        ParseModel(SingleCodeModel(BuiltinOperator::CUSTOM, "tflite_detection_postprocess"), options);
    // The name carries 32, the builtin code shared by custom operators, and not the custom code
    // string.
    EXPECT_NE(custom.Find("StandIn:0:0:32"), nullptr);
    // Without the option, a custom operator that has no handler is refused like a builtin one.
    EXPECT_THAT(ParseError(SingleCodeModel(BuiltinOperator::CUSTOM, "MyOp")), HasSubstr("opcode:32 / CUSTOM"));
}

TEST(TfLiteDispatch, EmptyOptionsEqualOptionsWithBothFlagsFalse)
{
    ParsedNetwork a = ParseModel(ReluModel());
    ParsedNetwork b = ParseModel(ReluModel(), ParserOptions());
    // Comparing the layer names catches an option default that would add, drop or rename a layer.
    EXPECT_EQ(a.Names(), b.Names());
}

TEST(TfLiteDispatch, OperatorCodesOutsideTheTableAreRefused)
{
    // The two codes sit just outside either end of the range 0-126. 127 is also the largest value
    // an int8_t can hold.
    struct Case
    {
        int8_t m_Code;
        std::string m_Text;
    };
    for (const Case& c : {Case{-1, "Operator code -1 is out of range 0-126. subgraph:0 operator idx:0."},
                          Case{127, "Operator code 127 is out of range 0-126. subgraph:0 operator idx:0."}})
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {1});
        const int32_t out = b.AddTensor("output", {1});
        b.AddOperator(BuiltinOperator::RELU, {in}, {out});
        // AddOperator has entered RELU as the first operator code. It is overwritten in the object
        // tree, which has to happen before Build() serializes it.
        b.Model().operator_codes[0]->builtin_code = static_cast<BuiltinOperator>(c.m_Code);
        b.SetInputs({in});
        b.SetOutputs({out});
        EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Text));
    }
}

TEST(TfLiteDispatch, OpcodeIndexOutsideTheCodeTableIsRefused)
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {1});
    const int32_t out = b.AddTensor("output", {1});
    // AddOperator returns a reference to the stored operator, so its index can be changed
    // afterwards. The code table still has one entry, which makes 0 the sole valid index.
    b.AddOperator(BuiltinOperator::RELU, {in}, {out}).opcode_index = 5;
    b.SetInputs({in});
    b.SetOutputs({out});
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("Operator opcode_index 5 is out of range: the model has 1 operator "
                                                 "codes"));
}

TEST(TfLiteDispatch, OptionsOfAnotherKindAreRefused)
{
    SingleOpModel m({1, 2, 2, 1}, {1, 2, 2, 1});
    const int32_t weights = m.m_Builder.AddConstTensor("w", {1, 1, 1, 1}, TensorType::FLOAT32, std::vector<float>{1});
    // The code says CONV_2D while the options table is that of a pooling operator. Input, weights
    // and output are plausible for a 1x1 convolution, so the options are what the handler objects
    // to.
    m.m_Builder.AddOperator(BuiltinOperator::CONV_2D, {m.m_Input, weights}, {m.m_Output}, tflite::Pool2DOptionsT());
    EXPECT_THAT(ParseError(m.m_Builder.Build()),
                HasSubstr("Operator carries builtin options of type 5 ('Pool2DOptions') where Conv2DOptions are "
                          "expected  at function ParseConv2D"));
}

// ---------------------------------------------------------------------------------------------------------------
// Network construction.

TEST(TfLiteConstruction, OnlyOneSubgraphIsSupported)
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {1});
    b.SetInputs({in});
    b.SetOutputs({in});
    // The vector holds owning pointers, so it takes over the new subgraph. That subgraph is empty
    // and the first one is valid by itself, which leaves the count as the reason for the refusal.
    b.Model().subgraphs.emplace_back(new tflite::SubGraphT());
    const std::string message = ParseError(b.Build());
    // The message starts directly with the error, without the "Failed to parse operator" prefix,
    // because the count is checked before any operator is parsed.
    EXPECT_THAT(message, StartsWith("Current TfLite parser only supports 1 subgraph. Current one has: 2  at function "
                                    "CreateNetworkFromModel [src/norviTfLiteParser/TfLiteParser:"));
}

TEST(TfLiteConstruction, OperatorsInAnyOrderAreWired)
{
    ModelBuilder b;
    const int32_t a = b.AddTensor("a", {1, 3});
    const int32_t mid = b.AddTensor("mid", {1, 3});
    const int32_t c = b.AddTensor("c", {1, 3});
    // Operator 0 reads "mid" before operator 1 produces it. The connections can therefore not be
    // made while the operators are being parsed; they need the producers of all of them.
    b.AddOperator(BuiltinOperator::TANH, {mid}, {c});
    b.AddOperator(BuiltinOperator::RELU, {a}, {mid});
    b.SetInputs({a});
    b.SetOutputs({c});
    ParsedNetwork parsed = ParseModel(b.Build());
    // The last number in a layer name is the operator's position in the model, not its place in
    // the data flow, so RELU is 1 and TANH is 0. Input and output layers bear the name of their
    // tensor.
    EXPECT_EQ(parsed.InputOf("Activation:RELU:0:1"), "a");
    EXPECT_EQ(parsed.InputOf("Activation:TANH:0:0"), "Activation:RELU:0:1");
    EXPECT_EQ(parsed.InputOf("c"), "Activation:TANH:0:0");
}

TEST(TfLiteConstruction, SharedConstantGetsOneLayer)
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {1, 2});
    const int32_t k = b.AddConstTensor("k", {2}, TensorType::FLOAT32, std::vector<float>{1, 2});
    const int32_t mid = b.AddTensor("mid", {1, 2});
    const int32_t out = b.AddTensor("output", {1, 2});
    // Both operators use "k" as second operand, and its shape {2} has one dimension fewer than {1,
    // 2}. The checks below show the constant connected directly to both, with no layer in between.
    b.AddOperator(BuiltinOperator::ADD, {in, k}, {mid}, tflite::AddOptionsT());
    b.AddOperator(BuiltinOperator::MUL, {mid, k}, {out}, tflite::MulOptionsT());
    b.SetInputs({in});
    b.SetOutputs({out});
    ParsedNetwork parsed = ParseModel(b.Build());
    // One constant layer per use would give a count of 2.
    EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), 1u);
    EXPECT_EQ(parsed.InputOf("Add:0:0", 1), "Constant:k");
    EXPECT_EQ(parsed.InputOf("Mul:0:1", 1), "Constant:k");
    EXPECT_TRUE(parsed.OutputInfo("Constant:k").IsConstant());
    ASSERT_EQ(parsed.Find("Constant:k")->m_Constants.size(), 1u);
    // Reads the second of the stored values {1, 2}, so both the contents and their order have
    // survived the conversion.
    EXPECT_EQ(static_cast<const float*>(parsed.Find("Constant:k")->m_Constants[0].GetMemoryArea())[1], 2.0f);
}

TEST(TfLiteConstruction, NetworkOutputThatIsAnInputConnectsDirectly)
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("x", {2, 2});
    b.SetInputs({in});
    b.SetOutputs({in});
    ParsedNetwork parsed = ParseModel(b.Build());
    // A model without operators gives just the input and the output layer. The count is asserted
    // first because the next lines index into the list.
    ASSERT_EQ(parsed.m_Layers.size(), 2u);
    ASSERT_EQ(parsed.m_Layers[1].m_Type, norvi::LayerType::Output);
    // Input and output layer are both named after the tensor "x", so a lookup by name could not
    // tell them apart. The connection is followed through the slot instead.
    const norvi::IOutputSlot* connection = parsed.m_Layers[1].m_Layer->GetInputSlot(0).GetConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GetOwningIConnectableLayer().GetType(), norvi::LayerType::Input);
}

TEST(TfLiteConstruction, FailuresOfTheWiring)
{
    // A case adds just the operators and extra tensors that cause its failure. The loop below
    // supplies the frame, with "input" as tensor 0 and "output" as tensor 1, and some messages
    // depend on these numbers.
    struct Case
    {
        const char* m_Name;
        std::function<void(ModelBuilder&, int32_t in, int32_t out)> m_Build;
        std::string m_Message;
    };
    // The operator number in the first two messages equals the number of operators (#1 for one, #2
    // for two), one past the last index, because these failures arise after all operators have
    // been parsed. Further down, -2 shows that -1 is the one negative input index accepted, and an
    // output may not even be -1.
    const std::vector<Case> cases = {
        {"operand neither produced nor constant",
         [](ModelBuilder& b, int32_t in, int32_t out) {
             // The tensor gets no buffer contents and no operator writes it, so there is nothing
             // to build a constant layer from.
             const int32_t loose = b.AddTensor("loose", {1, 2});
             b.AddOperator(BuiltinOperator::ADD, {in, loose}, {out}, tflite::AddOptionsT());
         },
         "Failed to parse operator #1 within subgraph #0 error: Invalid Tensor: Tensor should be constant.  at "
         "function SetupConstantLayers"},
        {"network input produced by an operator",
         [](ModelBuilder& b, int32_t in, int32_t out) {
             // The two operators form a loop. The first one registers as the producer of tensor 0,
             // the network input, and the input layer collides with it when it is set up after the
             // operators.
             b.AddOperator(BuiltinOperator::RELU, {out}, {in});
             b.AddOperator(BuiltinOperator::RELU, {in}, {out});
         },
         "Failed to parse operator #2 within subgraph #0 error: Another layer has already registered itself as the "
         "producer of subgraph:0 tensor:0"},
        {"operand index past the tensors",
         [](ModelBuilder& b, int32_t, int32_t out) { b.AddOperator(BuiltinOperator::RELU, {42}, {out}); },
         "GetInputs was called with an invalid tensor index. subgraph:0 tensor:42 at  "
         "[src/norviTfLiteParser/TfLiteParser:"},
        {"negative operand other than -1",
         [](ModelBuilder& b, int32_t, int32_t out) { b.AddOperator(BuiltinOperator::RELU, {-2}, {out}); },
         "'operatorPtr->inputs[i]' must be non-negative, received: -2"},
        {"absent output",
         [](ModelBuilder& b, int32_t in, int32_t) { b.AddOperator(BuiltinOperator::RELU, {in}, {-1}); },
         "'operatorPtr->outputs[i]' must be non-negative, received: -1"},
        {"constant too short",
         [](ModelBuilder& b, int32_t in, int32_t out) {
             // Six floats need 6 * 4 = 24 bytes, and the buffer holds 20, one float too few.
             const int32_t k = b.AddTensor("k", {6}, TensorType::FLOAT32, nullptr, b.AddBuffer(std::vector<uint8_t>(20)));
             b.AddOperator(BuiltinOperator::ADD, {in, k}, {out}, tflite::AddOptionsT());
         },
         "Buffer #1 has 20 bytes. For tensor: [6] expecting: 24 bytes and 6 elements.  at function "
         "CreateConstTensorNonPermuted"},
        {"buffer index past the buffers",
         [](ModelBuilder& b, int32_t in, int32_t out) {
             // The last argument is the buffer index. 9 is passed as it is, without adding such a
             // buffer.
             const int32_t k = b.AddTensor("k", {6}, TensorType::FLOAT32, nullptr, 9);
             b.AddOperator(BuiltinOperator::ADD, {in, k}, {out}, tflite::AddOptionsT());
         },
         "GetBuffer was called with an invalid buffer index. buffer index:9 at "},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {1, 6});
        const int32_t out = b.AddTensor("output", {1, 6});
        b.SetInputs({in});
        b.SetOutputs({out});
        // Runs after both tensors exist and before Build(), so a case can use their indices and
        // its changes end up in the serialized model.
        c.m_Build(b, in, out);
        EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message)) << c.m_Name;
    }
}

TEST(TfLiteConstruction, LongerConstantPasses)
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {1, 6});
    const int32_t out = b.AddTensor("output", {1, 6});
    // The buffer has 28 bytes, room for 7 floats, where the shape needs 24. Together with the
    // 20-byte case above, this shows that the size check is a lower bound and not an exact match.
    const int32_t k = b.AddTensor("k", {6}, TensorType::FLOAT32, nullptr, b.AddBuffer(std::vector<uint8_t>(28)));
    b.AddOperator(BuiltinOperator::ADD, {in, k}, {out}, tflite::AddOptionsT());
    b.SetInputs({in});
    b.SetOutputs({out});
    EXPECT_NO_THROW(ParseModel(b.Build()));
}

TEST(TfLiteConstruction, FailureIsLoggedOnceAtErrorSeverity)
{
    struct Sink : norvi::LogSink
    {
        void WriteRecord(const std::string& text) override { m_Records.push_back(text); }
        std::vector<std::string> m_Records;
    };
    // Ownership is shared with the logger, so the records can still be read after RemoveAllSinks
    // has dropped the logger's reference.
    auto sink = std::make_shared<Sink>();
    auto& logger = norvi::SimpleLogger<norvi::LogSeverity::Error>::Get();
    // The logger is shared by everything that runs in this process. Its enabled state is kept here
    // and put back after the parse, so that later tests find it unchanged.
    const bool wasEnabled = logger.Enabled();
    logger.Enable(true);
    logger.AddSink(sink);
    const std::string message = ParseError(SingleCodeModel(BuiltinOperator::FLOOR));
    logger.RemoveAllSinks();
    logger.Enable(wasEnabled);

    // The error passes through an inner function and the outer operator prefix, yet it must be
    // logged once and not at each stage.
    ASSERT_EQ(sink->m_Records.size(), 1u);
    // The last character of the message is its newline, which the log record lacks: the record
    // ends in the ']' that closes the source location, as the next line checks.
    EXPECT_THAT(sink->m_Records[0], HasSubstr(message.substr(0, message.size() - 1)));
    EXPECT_EQ(sink->m_Records[0].back(), ']');
}

// ---------------------------------------------------------------------------------------------------------------
// Bindings.

TEST(TfLiteBindings, IdsDescriptionsAndNames)
{
    ModelBuilder b;
    // The unused tensors push "input" to index 1 and "output" to index 3, so that the ids below
    // reflect tensor indices and not positions in the input and output lists.
    b.AddTensor("unused", {1});
    const int32_t in = b.AddTensor("input", {1, 3});
    b.AddTensor("unused2", {1});
    const int32_t out = b.AddTensor("output", {1, 3});
    b.AddOperator(BuiltinOperator::RELU, {in}, {out});
    b.SetInputs({in});
    b.SetOutputs({out});
    ParsedNetwork parsed = ParseModel(b.Build());

    const auto input = parsed.m_Parser->GetNetworkInputBindingInfo(0, "input");
    const auto output = parsed.m_Parser->GetNetworkOutputBindingInfo(0, "output");
    // In subgraph 0 the binding id is the tensor index times 256: 1 * 256 = 256 for the input and
    // 3 * 256 = 768 for the output.
    EXPECT_EQ(input.first, 256);
    EXPECT_EQ(output.first, 768);
    // The input's binding is marked constant although its data comes from the caller; the output's
    // is not.
    EXPECT_TRUE(input.second.IsConstant());
    EXPECT_FALSE(output.second.IsConstant());
    EXPECT_EQ(input.second.GetShape(), norvi::TensorShape({1, 3}));
    // The layers carry the same ids as the bindings, so a binding id identifies its layer.
    EXPECT_EQ(parsed.Find("input")->m_Id, 256);
    EXPECT_EQ(parsed.Find("output")->m_Id, 768);

    EXPECT_EQ(parsed.m_Parser->GetSubgraphCount(), 1u);
    EXPECT_EQ(parsed.m_Parser->GetSubgraphInputTensorNames(0), std::vector<std::string>{"input"});
    EXPECT_EQ(parsed.m_Parser->GetSubgraphOutputTensorNames(0), std::vector<std::string>{"output"});

    try
    {
        // Names are matched exactly. The message lists the known names, each in quotes and
        // followed by a blank, which explains the gap before the closing bracket.
        parsed.m_Parser->GetNetworkInputBindingInfo(0, "Input");
        FAIL() << "a name differing in case was found";
    }
    catch (const ParseException& e)
    {
        EXPECT_THAT(e.what(), StartsWith("No input binding found for subgraph:0 and name:Input. Possible inputs are: "
                                         "['input' ]  at function GetNetworkInputBindingInfo"));
    }
    // Inputs and outputs are looked up separately: "input" is a valid name, but not among the
    // outputs. On the next line, subgraph 1 is one past the single subgraph.
    EXPECT_THROW(parsed.m_Parser->GetNetworkOutputBindingInfo(0, "input"), ParseException);
    EXPECT_THROW(parsed.m_Parser->GetSubgraphInputTensorNames(1), ParseException);
}

TEST(TfLiteBindings, QueriesBeforeAnyModelAreRefused)
{
    // A new parser holds no model, and queries must report that with an exception instead of
    // returning a count of zero or an empty binding.
    auto parser = norviTfLiteParser::ITfLiteParser::Create();
    EXPECT_THROW(parser->GetSubgraphCount(), ParseException);
    EXPECT_THROW(parser->GetNetworkInputBindingInfo(0, "input"), ParseException);
}

// ---------------------------------------------------------------------------------------------------------------
// Tensor conversion.

namespace
{
/// The input binding's description of a model whose only tensor is both input and output.
norvi::TensorInfo InputInfoOf(TensorType type, const Quantization* quantization,
                              const std::vector<int32_t>& shape = {2, 3})
{
    ModelBuilder b;
    const int32_t in = b.AddTensor("x", shape, type, quantization);
    b.SetInputs({in});
    b.SetOutputs({in});
    ParsedNetwork parsed = ParseModel(b.Build());
    // The description is returned by value, so it remains usable after the parser inside "parsed"
    // is gone.
    return parsed.m_Parser->GetNetworkInputBindingInfo(0, "x").second;
}
} // namespace

TEST(TfLiteTensors, ElementTypes)
{
    // The members are the scales, the zero points and the quantized dimension, in that order.
    const Quantization oneZeroPoint{{0.5f}, {-3}, 0};
    const Quantization noZeroPoint{{0.5f}, {}, 0};
    struct Case
    {
        TensorType m_Type;
        const Quantization* m_Quantization;
        norvi::DataType m_Expected;
    };
    // INT8 is the one type here whose result depends on the quantization: a zero point makes it
    // asymmetric, while an empty list or no quantization at all makes it symmetric. UINT8 is
    // asymmetric even without quantization.
    const Case cases[] = {
        {TensorType::FLOAT32, nullptr, norvi::DataType::Float32},
        {TensorType::INT32, nullptr, norvi::DataType::Signed32},
        {TensorType::UINT8, nullptr, norvi::DataType::QAsymmU8},
        {TensorType::INT64, nullptr, norvi::DataType::Signed64},
        {TensorType::BOOL, nullptr, norvi::DataType::Boolean},
        {TensorType::INT16, nullptr, norvi::DataType::QSymmS16},
        {TensorType::INT8, &oneZeroPoint, norvi::DataType::QAsymmS8},
        {TensorType::INT8, &noZeroPoint, norvi::DataType::QSymmS8},
        {TensorType::INT8, nullptr, norvi::DataType::QSymmS8},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(InputInfoOf(c.m_Type, c.m_Quantization).GetDataType(), c.m_Expected)
            << tflite::EnumNameTensorType(c.m_Type);
    }

    const norvi::TensorInfo asymm = InputInfoOf(TensorType::INT8, &oneZeroPoint);
    EXPECT_FLOAT_EQ(asymm.GetQuantizationScale(), 0.5f);
    EXPECT_EQ(asymm.GetQuantizationOffset(), -3);
    // A tensor without quantization reports a scale of 0, not 1.
    EXPECT_EQ(InputInfoOf(TensorType::INT8, nullptr).GetQuantizationScale(), 0.0f);

    for (TensorType unsupported : {TensorType::FLOAT16, TensorType::STRING, TensorType::FLOAT64})
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("x", {2}, unsupported);
        b.SetInputs({in});
        b.SetOutputs({in});
        EXPECT_THAT(ParseError(b.Build()),
                    HasSubstr(fmt::format("Unsupported data type {} = {} for tensor: x.  at function ToTensorInfo",
                                          static_cast<int>(unsupported), tflite::EnumNameTensorType(unsupported))));
    }
}

TEST(TfLiteTensors, PerAxisQuantizationMustFitItsDimension)
{
    // Two scales along dimension 0 fit because that dimension of {2, 3} has length 2.
    const Quantization perAxis{{0.5f, 0.25f}, {0, 0}, 0};
    const norvi::TensorInfo info = InputInfoOf(TensorType::UINT8, &perAxis, {2, 3});
    EXPECT_TRUE(info.HasPerAxisQuantization());
    EXPECT_EQ(info.GetQuantizationScales(), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(info.GetQuantizationDim().value(), 0u);

    // The three break the rule in different ways: dimension 2 does not exist in a shape of rank 2,
    // three scales do not fit a length of 2, and -1 is not counted from the end as a wrapped index
    // would be.
    const Quantization badDimension{{0.5f, 0.25f}, {0, 0}, 2};
    const Quantization badCount{{0.5f, 0.25f, 1.0f}, {0, 0, 0}, 0};
    const Quantization negativeDimension{{0.5f, 0.25f}, {0, 0}, -1};
    for (const Quantization* q : {&badDimension, &badCount, &negativeDimension})
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("x", {2, 3}, TensorType::UINT8, q);
        b.SetInputs({in});
        b.SetOutputs({in});
        EXPECT_THAT(ParseError(b.Build()), HasSubstr("quantization scales along dimension"));
    }

    // Two zero points are accepted above next to two scales. With a single scale, at most one is
    // allowed.
    const Quantization twoZeroPoints{{0.5f}, {1, 2}, 0};
    ModelBuilder b;
    const int32_t in = b.AddTensor("x", {2, 3}, TensorType::UINT8, &twoZeroPoints);
    b.SetInputs({in});
    b.SetOutputs({in});
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("tensorPtr->quantization->zero_point.size() = 2 is not valid, not "
                                                 "in {0, 1}. "));
}

TEST(TfLiteTensors, ShapesOfInputsAndOutputs)
{
    // An empty shape on a network input means a scalar and becomes {1}. On an operator's output it
    // stands for an unknown size instead, as the first case below shows.
    EXPECT_EQ(InputInfoOf(TensorType::FLOAT32, nullptr, {}).GetShape(), norvi::TensorShape({1}));
    // A dimension of -1 takes no place; -2 is refused.
    EXPECT_EQ(InputInfoOf(TensorType::FLOAT32, nullptr, {2, -1, 3}).GetShape(), norvi::TensorShape({2, 3}));
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("x", {2, -2});
        b.SetInputs({in});
        b.SetOutputs({in});
        EXPECT_THAT(ParseError(b.Build()), HasSubstr("'i' must be non-negative, received: -2 at  at function "
                                                     "AsUnsignedVector"));
    }

    struct Case
    {
        std::vector<int32_t> m_Shape;
        std::vector<int32_t> m_Signature;
        std::vector<unsigned int> m_Dims;
        std::vector<bool> m_Specified;
    };
    // In the second case shape and signature have equal rank and the shape's 1 is kept despite the
    // -1. In the third the ranks differ, so the signature's two dimensions are used and its -1
    // becomes unspecified. The 0 entries in m_Dims are placeholders that are not compared.
    const Case cases[] = {
        {{}, {}, {0}, {false}},
        {{1, 10}, {-1, 10}, {1, 10}, {true, true}},
        {{10}, {-1, 10}, {0, 10}, {false, true}},
        {{2, 3}, {}, {2, 3}, {true, true}},
    };
    for (const Case& c : cases)
    {
        SingleOpModel m({1}, c.m_Shape);
        // The signature is set on the finished output tensor, before Build() serializes it. An
        // empty one leaves the shape to decide.
        m.m_Builder.Tensor(m.m_Output).shape_signature = c.m_Signature;
        m.m_Builder.AddOperator(BuiltinOperator::RELU, {m.m_Input}, {m.m_Output});
        ParsedNetwork parsed = ParseModel(m.m_Builder.Build());
        const norvi::TensorShape& shape = parsed.OutputInfo("Activation:RELU:0:0").GetShape();
        // The rank is asserted first because the loop indexes the shape with the positions of
        // m_Dims.
        ASSERT_EQ(shape.GetNumDimensions(), c.m_Dims.size());
        for (unsigned int i = 0; i < c.m_Dims.size(); ++i)
        {
            EXPECT_EQ(shape.GetDimensionSpecificity(i), c.m_Specified[i]) << i;
            if (c.m_Specified[i])
            {
                EXPECT_EQ(shape[i], c.m_Dims[i]) << i;
            }
        }
    }
}

TEST(TfLiteTensors, WrappedIndex)
{
    // A negative index counts from the end: -1 + 4 = 3, and -4 + 4 = 0 is the lowest that still
    // fits. A non-negative index such as 2 is returned as it is.
    EXPECT_EQ(norviTfLiteParser::ComputeWrappedIndex(-1, 4), 3u);
    EXPECT_EQ(norviTfLiteParser::ComputeWrappedIndex(2, 4), 2u);
    EXPECT_EQ(norviTfLiteParser::ComputeWrappedIndex(-4, 4), 0u);
}
