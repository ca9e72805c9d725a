//
// The ONNX front end on small models built in code: loading, bindings, the graph walk, and every handler's
// descriptors, wiring and refusals.
//
#include "OnnxTestHelpers.hpp"

#include <norviOnnxParser/IOnnxParser.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <random>
#include <unistd.h>

using namespace onnxtest;
using norvi::LayerType;
using norviOnnxParser::IOnnxParser;

namespace
{

// The elem_type field of an ONNX tensor type is an int32, so both enum values are held as plain
// ints that can go straight into set_elem_type and into the type argument of Input and Output.
constexpr int FLOAT = onnx::TensorProto::FLOAT;
constexpr int INT64 = onnx::TensorProto::INT64;

// Holds a file on disk for exactly as long as the object lives: the constructor creates and fills
// it, the destructor removes it. A test must therefore keep the object in scope until the parser
// has read the path, and must not copy it, since both copies would remove the same file.
struct TempFile
{
    // The contents may be serialized protobuf with zero bytes inside, which is why the write goes
    // by the string's size and not up to a terminator.
    explicit TempFile(const std::string& contents)
    {
        // mkstemp overwrites the six X characters in place with the name it picked, so this has to
        // be a writable array and not a pointer to a literal. m_Path can only be taken from it
        // after the call.
        char pattern[] = "/tmp/onnx_test_XXXXXX";
        int fd = mkstemp(pattern);
        m_Path = pattern;
        ssize_t written = write(fd, contents.data(), contents.size());
        (void)written;
        // The descriptor is closed here because the parser opens the file again by its path; only
        // m_Path is needed from now on.
        close(fd);
    }
    ~TempFile() { std::remove(m_Path.c_str()); }
    std::string m_Path;
};

// Sends the model through the text loader and records the resulting network. The caller supplies
// the parser, so it can still ask that parser for binding information after the build, which the
// overload below does not allow.
NetworkRecorder Build(const ModelBuilder& model, IOnnxParser& parser)
{
    auto network = parser.CreateNetworkFromString(model.Text());
    // The recorder is returned by value, so tests look at what Record noted down and do not need
    // the network to outlive this function.
    return Record(*network);
}

// For tests that look at the layers alone: the parser is local and gone on return, so its bindings
// cannot be queried afterwards. Tests that need them create a parser and use the other overload.
NetworkRecorder Build(const ModelBuilder& model)
{
    auto parser = IOnnxParser::Create();
    return Build(model, *parser);
}

/// The text of the ParseException the build gives; "" when it succeeds.
std::string ParseError(const ModelBuilder& model)
{
    // A fresh parser for each model keeps one refusal from influencing the next. Only
    // ParseException is caught below; an exception of another type leaves this function and fails
    // the calling test, so the type of the refusal is checked along with its text.
    auto parser = IOnnxParser::Create();
    try
    {
        parser->CreateNetworkFromString(model.Text());
    }
    catch (const ParseException& e)
    {
        return e.what();
    }
    return "";
}

// Kept as a macro so that a failure is reported at the line of the test that used it. MODEL is
// evaluated once, and the do/while wrapper makes the whole a single statement that works in an
// unbraced if. FRAGMENT must hold text: searching for an empty fragment succeeds even when the
// model builds and no message exists, so the check would prove nothing.
#define EXPECT_REFUSED(MODEL, FRAGMENT)                                                            \
    do                                                                                             \
    {                                                                                              \
        const std::string error_ = ParseError(MODEL);                                              \
        EXPECT_NE(error_.find(FRAGMENT), std::string::npos) << "message: '" << error_ << "'";      \
    } while (0)

// Gives n consecutive values, for example Iota(3, 0.5f) is 0.5, 1.5, 2.5. As the values all differ
// at the sizes used here, a weight that lands in the wrong place after a reordering shows up in a
// comparison.
std::vector<float> Iota(size_t n, float start = 0.0f)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
    {
        v[i] = start + static_cast<float>(i);
    }
    return v;
}

/// Input x, one node "n" of the given type reading {x, extra...} into y, and the initializers the caller adds.
ModelBuilder OneNode(const std::string& op, const std::vector<int64_t>& xDims, const std::vector<std::string>& extra = {},
                     const std::vector<int64_t>& yDims = {})
{
    ModelBuilder m;
    m.Input("x", xDims);
    // Empty yDims means "shape not declared", not a scalar. The output then gets an element type
    // and one symbolic dimension, so the parser has no usable declared shape and must infer it
    // from the node. Tests of shape inference rely on this, while tests of declared shapes pass
    // yDims.
    if (yDims.empty())
    {
        m.Graph()->add_output()->set_name("y");
        m.Graph()->mutable_output(0)->mutable_type()->mutable_tensor_type()->set_elem_type(FLOAT);
        m.Graph()->mutable_output(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_param(
            "n");
    }
    else
    {
        m.Output("y", yDims);
    }
    // x stays input 0 whatever the caller adds. An empty string in extra keeps its place in the
    // list, which is how a test leaves out an optional input in the middle, as the Clip cases do.
    std::vector<std::string> inputs = {"x"};
    inputs.insert(inputs.end(), extra.begin(), extra.end());
    m.Node(op, inputs, {"y"}, "n");
    return m;
}

// Points into the model's own graph, so edits through it change m itself, and the pointer is good
// only while m lives. The graph must already hold a node: with none the index would be -1.
onnx::NodeProto* LastNode(ModelBuilder& m)
{
    return m.Graph()->mutable_node(m.Graph()->node_size() - 1);
}

// Reopens the last added node for more attributes. The builder wraps a pointer into m, so
// attributes set on it are part of the model without being handed back; OneNode followed by
// Attr(m) is the usual pair in this suite.
NodeBuilder Attr(ModelBuilder& m)
{
    return NodeBuilder(LastNode(m));
}

// Finds the first layer of the given type and does not check that it is the sole one; tests that
// care about the number call Count as well. The result refers into r, so the recorder has to
// outlive it. Passing a temporary, as in Only(Build(m), type), is valid only when the value is
// used up within the same full expression.
const LayerRecord& Only(const NetworkRecorder& r, LayerType type)
{
    for (const auto& l : r.m_Layers)
    {
        if (l.m_Type == type)
        {
            return l;
        }
    }
    static LayerRecord none{};
    ADD_FAILURE() << "no layer of type " << static_cast<int>(type);
    return none;
}

// Flattens a recorded network to text, one line per layer in recorded order: type number, name,
// inputs, output shapes, constant floats. Two networks with the same text agree in all of those,
// which the loading test uses as its equality; elsewhere the text is appended to failure messages.
// Integer constants are not part of it, so networks that differ only there compare equal.
std::string Describe(const NetworkRecorder& r)
{
    std::string text;
    for (const auto& l : r.m_Layers)
    {
        text += std::to_string(static_cast<int>(l.m_Type)) + " '" + l.m_Name + "' <-";
        for (const auto& i : l.m_Inputs)
        {
            text += " " + i.first + ":" + std::to_string(i.second);
        }
        for (const auto& o : l.m_OutputInfos)
        {
            text += " [";
            // Every dimension is followed by a comma, so a shape of 1, 3, 3, 3 reads "[1,3,3,3,]"
            // and a shape without dimensions reads "[]".
            for (unsigned int d : Dims(o))
            {
                text += std::to_string(d) + ",";
            }
            text += "]";
        }
        for (const auto& c : l.m_ConstantFloats)
        {
            for (float f : c)
            {
                text += " " + std::to_string(f);
            }
        }
        text += "\n";
    }
    return text;
}

// A convolution followed by a Relu, used both as the reference for the loaders and as a seed for
// the damaged models. With a 2x2 kernel, stride 1 and no padding, the 4x4 input gives 4 - 2 + 1 =
// 3 rows and columns, hence the declared [1, 3, 3, 3]. The intermediate tensor c is not declared,
// so its shape has to be inferred.
ModelBuilder SmallConvNet()
{
    ModelBuilder m;
    m.Input("x", {1, 2, 4, 4}).Output("y", {1, 3, 3, 3});
    // 3 * 2 * 2 * 2 = 24 weights, which must equal the length of the data or the parser refuses
    // the tensor.
    m.Initializer("w", {3, 2, 2, 2}, Iota(24, 0.5f));
    // The last argument stores the bias as raw bytes while the weights use the float list, so one
    // model takes both storage forms through each loader.
    m.Initializer("b", {3}, {1.0f, 2.0f, 3.0f}, true);
    m.Node("Conv", {"x", "w", "b"}, {"c"}, "conv");
    m.Node("Relu", {"c"}, {"y"}, "relu");
    return m;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Loading.

TEST(OnnxLoading, BinaryTextAndStringBuildTheSameNetwork)
{
    // The same model is offered as bytes, as text in a file and as text in memory. The three
    // loaders share one parser, so the comparison also fails if anything from an earlier build
    // leaks into a later one.
    ModelBuilder m = SmallConvNet();
    TempFile binary(m.Binary());
    TempFile text(m.Text());
    auto parser = IOnnxParser::Create();

    const std::string fromString = Describe(Record(*parser->CreateNetworkFromString(m.Text())));
    const std::string fromBinary = Describe(Record(*parser->CreateNetworkFromBinaryFile(binary.m_Path.c_str())));
    const std::string fromText = Describe(Record(*parser->CreateNetworkFromTextFile(text.m_Path.c_str())));

    EXPECT_EQ(fromBinary, fromString);
    EXPECT_EQ(fromText, fromString);
    // Without this check three equally empty descriptions would satisfy the comparisons above.
    EXPECT_NE(fromString.find("'conv'"), std::string::npos) << fromString;
}

// Separates the kinds of loading failure by exception type: a path that cannot be opened gives
// FileNotFoundException, an empty string InvalidArgumentException, and content that does not parse
// ParseException.
TEST(OnnxLoading, FilesThatCannotBeOpenedAndBadContent)
{
    auto parser = IOnnxParser::Create();
    const char* missing = "/nonexistent/model.onnx";
    struct Case
    {
        std::function<void()> m_Call;
        const char* m_Function;
    };
    // A null pointer and a path that does not exist are expected to give the same message,
    // "Invalid (null) filename". The function name in the text then tells which of the two file
    // loaders refused.
    const Case cases[] = {
        {[&] { parser->CreateNetworkFromBinaryFile(missing); }, "LoadModelFromBinaryFile"},
        {[&] { parser->CreateNetworkFromTextFile(missing); }, "LoadModelFromTextFile"},
        {[&] { parser->CreateNetworkFromBinaryFile(nullptr); }, "LoadModelFromBinaryFile"},
        {[&] { parser->CreateNetworkFromTextFile(nullptr); }, "LoadModelFromTextFile"},
    };
    for (const auto& c : cases)
    {
        try
        {
            c.m_Call();
            // ADD_FAILURE records and returns instead of throwing, so reaching this line fails the
            // test and the loop still goes on to the remaining cases.
            ADD_FAILURE() << "no exception for " << c.m_Function;
        }
        catch (const FileNotFoundException& e)
        {
            EXPECT_NE(std::string(e.what()).find("Invalid (null) filename  at function"), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.m_Function), std::string::npos) << e.what();
            // The location in the message has to name the source by its path within the project.
            EXPECT_NE(std::string(e.what()).find("src/norviOnnxParser/OnnxParser:"), std::string::npos) << e.what();
        }
    }

    // An empty string is refused as a bad argument before any parsing, unlike the broken text that
    // follows.
    EXPECT_THROW(parser->CreateNetworkFromString(""), InvalidArgumentException);
    try
    {
        parser->CreateNetworkFromString("graph { node { op_type: ");
        ADD_FAILURE();
    }
    catch (const ParseException& e)
    {
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // message starts with the phrase and not merely that it occurs.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse graph file  at function LoadModelFromString", 0), 0u)
            << e.what();
    }
    // This file exists and opens, so the refusal has to come from parsing its bytes; that is why
    // ParseException is expected here and not FileNotFoundException.
    TempFile garbage(std::string("\x0a\xff\xff\xff\xff\x0f", 6));
    EXPECT_THROW(parser->CreateNetworkFromBinaryFile(garbage.m_Path.c_str()), ParseException);
}

// Checks both sides of the limit for both encodings: ten nested graphs must parse and be refused
// later for their operator, while 120 must already fail in the parse.
TEST(OnnxLoading, NestingDeeperThanTheRecursionLimitIsRefused)
{
    // A node whose graph attribute holds a node whose graph attribute ... depth times.
    auto nested = [](int depth) {
        // Each level opens three messages (node, attribute, graph), so depth 10 nests about 30
        // deep and depth 120 about 360, far past protobuf's default limit of 100. The declared
        // output matters for the shallow model: a graph without one is refused for that reason
        // before its nodes count.
        std::string text =
            "graph { output { name: \"y\" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } } } } } ";
        std::string tail;
        for (int i = 0; i < depth; ++i)
        {
            text += "node { op_type: \"If\" attribute { name: \"g\" type: GRAPH g { ";
            tail += "} } } ";
        }
        return text + tail + "}";
    };
    auto parser = IOnnxParser::Create();
    for (const bool binary : {false, true})
    {
        onnx::ModelProto shallow;
        // The text is parsed once here to obtain a message that can be serialized for the binary
        // round. The assertion stops the test if the generated text itself were malformed, which
        // would otherwise look like a refusal by the loader.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(nested(10), &shallow));
        try
        {
            if (binary)
            {
                TempFile file(shallow.SerializeAsString());
                parser->CreateNetworkFromBinaryFile(file.m_Path.c_str());
            }
            else
            {
                parser->CreateNetworkFromString(nested(10));
            }
            ADD_FAILURE();
        }
        catch (const ParseException& e)
        {
            // Being refused for the unknown operator proves that the nesting itself was accepted
            // and that the build got as far as the graph walk.
            EXPECT_NE(std::string(e.what()).find("Unsupported operation If"), std::string::npos) << e.what();
        }

        // Written without a limit, read with one.
        if (binary)
        {
            // This model is assembled through the message API, since producing it from text would
            // need the very parse that depth 120 is meant to fail.
            onnx::ModelProto deep;
            onnx::GraphProto* graph = deep.mutable_graph();
            for (int i = 0; i < 120; ++i)
            {
                auto* node = graph->add_node();
                node->set_op_type("If");
                auto* attr = node->add_attribute();
                attr->set_name("g");
                attr->set_type(onnx::AttributeProto::GRAPH);
                // Descends into the graph just created, so the next round adds its node inside
                // this one and not beside it.
                graph = attr->mutable_g();
            }
            TempFile file(deep.SerializeAsString());
            EXPECT_THROW(parser->CreateNetworkFromBinaryFile(file.m_Path.c_str()), ParseException);
        }
        else
        {
            EXPECT_THROW(parser->CreateNetworkFromString(nested(120)), ParseException);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Bindings and build state.

TEST(OnnxBindings, InitializerAmongInputsKeepsThePositions)
{
    // The initializer w is also listed among the graph inputs, as ONNX allows, and sits between
    // the two real inputs. That position is what makes the difference between counting and
    // skipping it visible.
    ModelBuilder m;
    m.Input("x", {2}).Input("w", {2}).Input("z", {2}).Output("y", {2});
    m.Initializer("w", {2}, {1.0f, 2.0f});
    m.Node("Add", {"x", "z"}, {"y"}, "add");
    auto parser = IOnnxParser::Create();
    Build(m, *parser);

    EXPECT_EQ(parser->GetNetworkInputBindingInfo("x").first, 0);
    // Binding ids are positions in the model's input list. The initializer w takes up position 1
    // although it gets no binding, so z is 2 and not 1.
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("z").first, 2);
    EXPECT_EQ(Dims(parser->GetNetworkInputBindingInfo("z").second), (std::vector<unsigned int>{2}));
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("y").first, 0);
    try
    {
        // w holds constant data, so asking for it as a network input has to fail even though the
        // model lists it as one.
        parser->GetNetworkInputBindingInfo("w");
        ADD_FAILURE();
    }
    catch (const InvalidArgumentException& e)
    {
        EXPECT_NE(std::string(e.what()).find("The input layer 'w' does not exist"), std::string::npos);
    }
    try
    {
        parser->GetNetworkOutputBindingInfo("nope");
        ADD_FAILURE();
    }
    catch (const InvalidArgumentException& e)
    {
        EXPECT_NE(std::string(e.what()).find("The output layer 'nope' does not exist"), std::string::npos);
    }
}

// Reuses one parser for a good build, a failing one and another good one. Binding queries have to
// reflect the latest model, and nothing registered by an abandoned build may show up in the next.
TEST(OnnxBindings, EveryBuildStartsCleanAndAnswersForItsOwnModel)
{
    auto parser = IOnnxParser::Create();
    // Before any build there are no bindings, and the query throws instead of returning a default.
    EXPECT_THROW(parser->GetNetworkInputBindingInfo("a"), InvalidArgumentException);

    ModelBuilder first;
    first.Input("a", {3}).Output("r", {3});
    first.Node("Relu", {"a"}, {"r"}, "relu");
    Build(first, *parser);
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("a").first, 0);

    // Fails after registering layers and slots for names that the next model uses too.
    ModelBuilder failing;
    failing.Input("b", {3}).Output("r", {3});
    failing.Node("Relu", {"b"}, {"t"}, "relu");
    failing.Node("Sigmoid", {"t"}, {"u"}, "sig");
    // The unknown operator comes third on purpose, so Relu and Sigmoid have been handled by the
    // time the build is abandoned.
    failing.Node("NoSuchOp", {"u"}, {"r"}, "bad");
    EXPECT_THROW(parser->CreateNetworkFromString(failing.Text()), ParseException);

    ModelBuilder second;
    second.Input("b", {3}).Output("r", {3});
    second.Node("Relu", {"b"}, {"t"}, "relu");
    second.Node("Sigmoid", {"t"}, {"r"}, "sig");
    NetworkRecorder rec = Build(second, *parser);

    // Input, Relu, Sigmoid and Output make four. Remains of the failed build would raise the
    // number, or would make the names b, t and r clash with producers already registered.
    EXPECT_EQ(rec.m_Layers.size(), 4u) << Describe(rec);
    EXPECT_EQ(rec.UnconnectedInputs(), 0u);
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("b").first, 0);
    // a belonged to the first model. Finding it now would mean that its binding had survived two
    // later builds.
    EXPECT_THROW(parser->GetNetworkInputBindingInfo("a"), InvalidArgumentException);
}

// ---------------------------------------------------------------------------------------------------------------
// The graph walk and the tensor registry.

TEST(OnnxGraph, ModelLevelRefusals)
{
    // Models are stored as functions and built when their case is run, inside the trace scope, so
    // a failure during construction is labelled with the case too.
    struct Case
    {
        const char* m_What;
        std::function<ModelBuilder()> m_Model;
        const char* m_Fragment;
    };
    const Case cases[] = {
        {"operator names are case-sensitive",
         [] { return OneNode("relu", {2}); }, "Unsupported operation relu for node 'n'  at function LoadGraph"},
        {"no outputs",
         [] {
             ModelBuilder m;
             m.Input("x", {2});
             return m;
         },
         "The given model does not have any outputs"},
        {"no graph at all",
         [] {
             ModelBuilder m;
             // Removes the graph message altogether. It has to be reported like a graph that lacks
             // outputs, not as an error of its own.
             m.Model().clear_graph();
             return m;
         },
         "The given model does not have any outputs"},
        {"symbolic input dimension",
         [] {
             ModelBuilder m = OneNode("Relu", {2});
             // In the ONNX schema a dimension holds either a value or a symbolic name, so setting
             // the name discards the 2 given by OneNode.
             m.Graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)
                 ->set_dim_param("batch");
             return m;
         },
         "The parser does not support dynamic tensor, please specify input shape for x."},
        {"input without a shape field is not a scalar",
         [] {
             ModelBuilder m = OneNode("Relu", {2});
             // Dropping the shape field differs from a shape with zero dimensions: the former says
             // nothing about the tensor, the latter declares a scalar. The parser must ask for a
             // shape here and not treat x as a scalar.
             m.Graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
             return m;
         },
         "please specify input shape for x"},
        {"unread DOUBLE initializer",
         [] {
             ModelBuilder m = OneNode("Relu", {2}, {}, {2});
             // No node reads d, yet the unsupported type has to be refused: initializers are
             // checked when they are registered and not when they are first used.
             onnx::TensorProto t = FloatTensor("d", {1}, {1.0f});
             t.set_data_type(onnx::TensorProto::DOUBLE);
             m.Initializer(t);
             return m;
         },
         "'DOUBLE' is not a currently supported datatype for tensor d. Supported dataTypes are FLOAT, INT32 and "
         "INT64.   at function ToTensorInfo"},
        {"UINT8 input",
         [] {
             ModelBuilder m = OneNode("Relu", {2});
             m.Graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::UINT8);
             return m;
         },
         "'UINT8' is not a currently supported datatype for tensor x"},
        {"two inputs of one name",
         [] {
             ModelBuilder m = OneNode("Relu", {2}, {}, {2});
             // OneNode has already declared x, so this second declaration makes two producers for
             // one tensor name.
             m.Input("x", {2});
             return m;
         },
         "Another layer has already registered itself as the producer of tensor:x"},
        {"negative dimension",
         [] { return OneNode("Relu", {-3}, {}, {3}); }, "must be non-negative, received: -3"},
        {"dimension beyond int32",
         [] { return OneNode("Relu", {int64_t{1} << 33}, {}, {3}); }, "onnxShape.dim(i).dim_value()"},
        {"external data",
         [] {
             ModelBuilder m = OneNode("Add", {2}, {"w"}, {2});
             onnx::TensorProto t = FloatTensor("w", {2}, {});
             // The tensor carries no values of its own and says they are stored outside the model.
             // The refusal must name that reason and not just report a count of zero values.
             t.set_data_location(onnx::TensorProto::EXTERNAL);
             auto* e = t.add_external_data();
             e->set_key("location");
             e->set_value("weights.bin");
             m.Initializer(t);
             return m;
         },
         "external"},
    };
    for (const auto& c : cases)
    {
        // SCOPED_TRACE adds the label to failures raised until the end of this iteration, without
        // which a failing row of the table could not be identified.
        SCOPED_TRACE(c.m_What);
        EXPECT_REFUSED(c.m_Model(), c.m_Fragment);
    }
}

// Shapes passed by the caller are used where the model leaves an input's shape open, and are
// ignored where the model states it in full.
TEST(OnnxGraph, RequestedShapesFillOnlyUnspecifiedInputs)
{
    ModelBuilder m;
    // The 0 in the shape of x is a placeholder that the symbolic name replaces on the next
    // statement, leaving [n, 4].
    m.Input("x", {0, 4}).Input("z", {2, 2}).Output("y", {2, 3, 4}).Output("w", {2, 2});
    m.Graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param(
        "n");
    m.Node("Relu", {"x"}, {"y"}, "r1");
    m.Node("Relu", {"z"}, {"w"}, "r2");

    auto parser = IOnnxParser::Create();
    // The requested shape of x has three dimensions although the model declares two, so it
    // replaces the declaration as a whole and does not merely fill in n. The entry for z
    // contradicts a fully specified [2, 2] and must have no effect.
    std::map<std::string, norvi::TensorShape> shapes = {{"x", norvi::TensorShape({2, 3, 4})},
                                                         {"z", norvi::TensorShape({7})}};
    parser->CreateNetworkFromString(m.Text(), shapes);
    EXPECT_EQ(Dims(parser->GetNetworkInputBindingInfo("x").second), (std::vector<unsigned int>{2, 3, 4}));
    EXPECT_EQ(Dims(parser->GetNetworkInputBindingInfo("z").second), (std::vector<unsigned int>{2, 2}));

    // The shapes of one build are not kept for the next.
    EXPECT_THROW(parser->CreateNetworkFromString(m.Text()), ParseException);
}

// Three sources disagree about y: the output list says [6], value_info says [3, 2], and inference
// from the Sigmoid's input would give [2, 3]. The value_info entry has to win for both the layer's
// output and the binding. Each shape holds six elements, so a mismatch in element count cannot be
// what decides.
TEST(OnnxGraph, DeclaredDescriptionsWinOverInferenceAndLastListWins)
{
    ModelBuilder m;
    m.Input("x", {2, 3}).Output("y", {6});
    m.ValueInfo("y", {3, 2});
    m.ValueInfo("t", {2, 3});
    m.Node("Relu", {"x"}, {"t"}, "r1");
    m.Node("Sigmoid", {"t"}, {"y"}, "s1");
    auto parser = IOnnxParser::Create();
    NetworkRecorder rec = Build(m, *parser);
    EXPECT_EQ(Dims(rec.One("s1")->m_OutputInfos[0]), (std::vector<unsigned int>{3, 2}));
    EXPECT_EQ(Dims(parser->GetNetworkOutputBindingInfo("y").second), (std::vector<unsigned int>{3, 2}));
}

// There are no nodes here. The output layers must be attached directly to the input layer of x and
// to a constant layer for c.
TEST(OnnxGraph, OutputsFedByInputsAndByInitializers)
{
    ModelBuilder m;
    m.Input("x", {2}).Output("x", {2}).Output("c", {2});
    m.Initializer("c", {2}, {4.0f, 5.0f});
    NetworkRecorder rec = Build(m);
    EXPECT_EQ(rec.UnconnectedInputs(), 0u) << Describe(rec);
    ASSERT_EQ(rec.Count(LayerType::Output), 2u);
    for (const auto& l : rec.m_Layers)
    {
        if (l.m_Type == LayerType::Output && l.m_Name == "x")
        {
            // The producer's type is compared because input and output are both named x, so the
            // name alone would not tell them apart.
            EXPECT_EQ(l.m_InputTypes[0], LayerType::Input);
        }
        if (l.m_Type == LayerType::Output && l.m_Name == "c")
        {
            EXPECT_EQ(l.m_InputTypes[0], LayerType::Constant);
        }
    }
}

// The number of stored values must match the product of the dimensions exactly, both in the typed
// lists and in raw bytes.
TEST(OnnxGraph, ConstantDataMustMatchItsDescription)
{
    struct Case
    {
        const char* m_What;
        onnx::TensorProto m_Weights;
        const char* m_Fragment;
    };
    std::vector<float> eight = Iota(8);
    // The shape [2, 1, 2, 2] asks for 8 floats. Nine of them in raw form are 9 * 4 = 36 bytes, the
    // number the message must report; the seven of the short case are 28.
    onnx::TensorProto rawLong = FloatTensor("w", {2, 1, 2, 2}, Iota(9), true);
    const Case cases[] = {
        {"float_data one short", FloatTensor("w", {2, 1, 2, 2}, Iota(7)),
         "The number of data provided (7) does not match the tensor 'w' number of elements (8)"},
        {"float_data one long", FloatTensor("w", {2, 1, 2, 2}, Iota(9)),
         "The number of data provided (9) does not match the tensor 'w' number of elements (8)"},
        {"raw_data short", FloatTensor("w", {2, 1, 2, 2}, Iota(7), true), "raw data of tensor 'w' holds 28 bytes"},
        {"raw_data long", rawLong, "raw data of tensor 'w' holds 36 bytes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w"});
        m.Initializer(c.m_Weights);
        EXPECT_REFUSED(m, c.m_Fragment);
    }

    ModelBuilder intShort = OneNode("Reshape", {2, 3}, {"s"});
    // Two elements are declared and one is given. Shape inputs are read through the INT64 path, so
    // the rule is checked there separately from the float weights.
    intShort.Initializer(Int64Tensor("s", {2}, {6}));
    EXPECT_REFUSED(intShort, "The number of data provided (1) does not match the tensor 's' number of elements (2)");
    ModelBuilder rawShort = OneNode("Reshape", {2, 3}, {"s"});
    onnx::TensorProto s = Int64Tensor("s", {2}, {6, 1}, true);
    // Two INT64 values take 16 bytes. Cutting them to 12 leaves one value and a half, which has to
    // be refused and not rounded down to one.
    s.mutable_raw_data()->resize(12);
    rawShort.Initializer(s);
    EXPECT_REFUSED(rawShort, "raw data of tensor 's' holds 12 bytes");
}

// ---------------------------------------------------------------------------------------------------------------
// Attribute readers.

TEST(OnnxAttributes, RepeatedMistypedAndOutOfRange)
{
    // Most rows go through pooling operators because these read a mandatory list as well as
    // optional lists, integers and strings.
    struct Case
    {
        const char* m_What;
        std::function<void(NodeBuilder&)> m_Attributes;
        const char* m_Op;
        const char* m_Fragment;
    };
    // Messages quote the expression being converted, so the fragments contain pieces of source
    // text such as attrValue.ints().Get(attriNum). The count_include_pad row gives no
    // kernel_shape, so it also requires that attribute to be read before the missing kernel is
    // reported.
    const Case cases[] = {
        {"mistyped", [](NodeBuilder& n) { n.Int("kernel_shape", 2); }, "MaxPool",
         "Attribute kernel_shape of node n expected to have INTS as onnx::AttributeProto::AttributeType, but found "
         "INT instead  at function ReadMandatoryNodeAttributeImpl"},
        {"missing", [](NodeBuilder&) {}, "MaxPool", "Could not find required attribute kernel_shape in node n"},
        {"optional mistyped", [](NodeBuilder& n) { n.Ints("kernel_shape", {2, 2}).Float("strides", 1.0f); },
         "MaxPool", "Attribute strides of node n expected to have INTS"},
        {"negative list element", [](NodeBuilder& n) { n.Ints("kernel_shape", {2, -1}); }, "MaxPool",
         "'CHECKED_INT32(attrValue.ints().Get(attriNum))' must be non-negative, received: -1"},
        {"list element beyond int32", [](NodeBuilder& n) { n.Ints("kernel_shape", {2, int64_t{1} << 32}); },
         "MaxPool", "'attrValue.ints().Get(attriNum)' must should fit into a int32"},
        {"INT beyond int32", [](NodeBuilder& n) { n.Int("count_include_pad", int64_t{1} << 32); }, "AveragePool",
         "'(attrValue.i())' must should fit into a int32 (Norvi don't support int64), received: 4294967296"},
        {"optional list repeated is joined", [](NodeBuilder& n) {
             // Two strides attributes of two values each are joined to four, and the length check
             // then refuses the list. Had the last one replaced the first, the node would have
             // been accepted.
             n.Ints("kernel_shape", {2, 2}).Ints("strides", {1, 1}).Ints("strides", {1, 1});
         },
         "MaxPool", "Attribute strides of MaxPool node 'n' holds 4 values"},
        {"auto_pad in lower case", [](NodeBuilder& n) { n.Ints("kernel_shape", {2, 2}).String("auto_pad", "same_upper"); },
         "MaxPool",
         "Invalid auto_pad attribute for node n. Only SAME_UPPER, SAME_LOWER or VALID supported and found same_upper"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        ModelBuilder m = OneNode(c.m_Op, {1, 1, 4, 4});
        // The builder has to be a named variable, since the attribute functions take it by
        // non-const reference. It still writes into m.
        NodeBuilder n = Attr(m);
        c.m_Attributes(n);
        EXPECT_REFUSED(m, c.m_Fragment);
    }

    // The mandatory reader takes the first of a repeated list, the scalar readers the last value.
    ModelBuilder pool = OneNode("MaxPool", {1, 1, 4, 4});
    // Duplicate attributes with different values reveal which one is used: the first, giving a
    // pool of 2 and not 3.
    Attr(pool).Ints("kernel_shape", {2, 2}).Ints("kernel_shape", {3, 3});
    // The recorder is stored because p below refers into it; building inside the call to Only
    // would leave p dangling after the statement.
    const NetworkRecorder poolRec = Build(pool);
    const auto& p = Only(poolRec, LayerType::Pooling2d).Desc<norvi::Pooling2dDescriptor>();
    EXPECT_EQ(p.m_PoolWidth, 2u);
    ModelBuilder leaky = OneNode("LeakyRelu", {4});
    // Of two alpha values the later one counts, the opposite of what the mandatory list reader
    // does above.
    Attr(leaky).Float("alpha", 0.1f).Float("alpha", 0.3f);
    EXPECT_FLOAT_EQ(Only(Build(leaky), LayerType::Activation).Desc<norvi::ActivationDescriptor>().m_A, 0.3f);
}

// ---------------------------------------------------------------------------------------------------------------
// Convolution.

TEST(OnnxConv, Padding)
{
    // Each row gives the input and weight shapes, the attributes and the four paddings expected in
    // the descriptor. The weights have two spatial sizes of their own, so rows without
    // kernel_shape require the kernel to be taken from them.
    struct Case
    {
        const char* m_What;
        std::vector<int64_t> m_Input;
        std::vector<int64_t> m_Weights;
        std::function<void(NodeBuilder&)> m_Attributes;
        // Listed in the order of the ONNX pads attribute for two spatial axes, first both begins
        // and then both ends: pads {1, 2, 3, 4} is top 1, left 2, bottom 3, right 4.
        uint32_t m_Top, m_Left, m_Bottom, m_Right;
    };
    // For SAME the total per axis is (ceil(in / stride) - 1) * stride + dilated kernel - in, never
    // below zero. Input 5, kernel 2, stride 1 gives 4 + 2 - 5 = 1, placed at the end by SAME_UPPER
    // and at the front by SAME_LOWER. Kernel 3 with stride 2 gives 4 + 3 - 5 = 2, one per side;
    // with dilation 2 it spans 5, so 4 is split into 2 and 2. Kernel 1 with stride 3 gives 3 + 1 -
    // 5 = -1, clamped to 0.
    const Case cases[] = {
        {"explicit pads win over auto_pad", {1, 3, 5, 5}, {8, 3, 2, 2},
         [](NodeBuilder& n) { n.Ints("pads", {1, 2, 3, 4}).String("auto_pad", "BOGUS"); }, 1, 2, 3, 4},
        {"SAME_UPPER odd total at the end", {1, 3, 5, 5}, {8, 3, 2, 2},
         [](NodeBuilder& n) { n.String("auto_pad", "SAME_UPPER"); }, 0, 0, 1, 1},
        {"SAME_LOWER odd total at the front", {1, 3, 5, 5}, {8, 3, 2, 2},
         [](NodeBuilder& n) { n.String("auto_pad", "SAME_LOWER"); }, 1, 1, 0, 0},
        {"stride 2", {1, 1, 5, 5}, {1, 1, 3, 3},
         [](NodeBuilder& n) { n.String("auto_pad", "SAME_UPPER").Ints("strides", {2, 2}); }, 1, 1, 1, 1},
        {"dilation 2", {1, 1, 5, 5}, {1, 1, 3, 3},
         [](NodeBuilder& n) { n.String("auto_pad", "SAME_UPPER").Ints("dilations", {2, 2}); }, 2, 2, 2, 2},
        {"negative total", {1, 1, 5, 5}, {1, 1, 1, 1},
         [](NodeBuilder& n) { n.String("auto_pad", "SAME_UPPER").Ints("strides", {3, 3}); }, 0, 0, 0, 0},
        {"kernel from kernel_shape", {1, 1, 5, 6}, {1, 1, 3, 2},
         [](NodeBuilder& n) { n.String("auto_pad", "SAME_LOWER").Ints("kernel_shape", {3, 2}); }, 1, 1, 1, 0},
        {"VALID", {1, 1, 5, 5}, {1, 1, 3, 3}, [](NodeBuilder& n) { n.String("auto_pad", "VALID"); }, 0, 0, 0, 0},
        {"NOTSET", {1, 1, 5, 5}, {1, 1, 3, 3}, [](NodeBuilder& n) { n.String("auto_pad", "NOTSET"); }, 0, 0, 0, 0},
        {"absent", {1, 1, 5, 5}, {1, 1, 3, 3}, [](NodeBuilder&) {}, 0, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        ModelBuilder m = OneNode("Conv", c.m_Input, {"w"});
        // Works out how many weight values the shape needs, for example 8 * 3 * 2 * 2 = 96,
        // because the data must match the shape exactly.
        size_t n = 1;
        for (int64_t d : c.m_Weights)
        {
            n *= static_cast<size_t>(d);
        }
        m.Initializer("w", c.m_Weights, Iota(n));
        NodeBuilder node = Attr(m);
        c.m_Attributes(node);
        NetworkRecorder rec = Build(m);
        const auto& d = Only(rec, LayerType::Convolution2d).Desc<norvi::Convolution2dDescriptor>();
        EXPECT_EQ(d.m_PadTop, c.m_Top);
        EXPECT_EQ(d.m_PadLeft, c.m_Left);
        EXPECT_EQ(d.m_PadBottom, c.m_Bottom);
        EXPECT_EQ(d.m_PadRight, c.m_Right);
        EXPECT_EQ(d.m_DataLayout, norvi::DataLayout::NCHW);
        // The node has two inputs and no bias tensor, so the flag must stay off.
        EXPECT_FALSE(d.m_BiasEnabled);
    }
}

// The input has 4 channels. Group 0 and 1 give an ordinary convolution, group 4 equals the channel
// count and gives a depthwise one, and 2 and 8 are refused with different messages for "in
// between" and "more than the channels".
TEST(OnnxConv, GroupsSelectTheLayer)
{
    struct Case
    {
        int64_t m_Group;
        int64_t m_WeightChannels;
        // Has a meaning only for rows that build; the refused ones carry FirstLayer as a filler
        // that is not looked at.
        LayerType m_Type;
        const char* m_Fragment;
    };
    const Case cases[] = {
        {0, 4, LayerType::Convolution2d, ""},
        {1, 4, LayerType::Convolution2d, ""},
        {2, 2, LayerType::FirstLayer,
         "Error parsing Convolution node: n. The 'group'=2 parameter should be 1 or be equal to the channel of the "
         "input shape=4 (in NCHW format)."},
        {8, 1, LayerType::FirstLayer,
         "Error parsing Convolution node: n. The 'group'=8 parameter cannot be larger than the channel of the input "
         "shape=4 (in NCHW format)."},
        {4, 1, LayerType::DepthwiseConvolution2d, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Group);
        ModelBuilder m = OneNode("Conv", {1, 4, 3, 3}, {"w", "b"});
        // Four filters of 2x2 need 4 * 2 * 2 = 16 values per weight channel, so 16 * 4 = 64 for
        // the ordinary convolution and 16 for the depthwise one.
        m.Initializer("w", {4, c.m_WeightChannels, 2, 2}, Iota(static_cast<size_t>(16 * c.m_WeightChannels)));
        m.Initializer("b", {4}, {1, 2, 3, 4});
        // Dilations are listed height first, so {1, 2} must arrive as Y = 1 and X = 2. Unequal
        // values are used so that a swap would be noticed.
        Attr(m).Int("group", c.m_Group).Ints("dilations", {1, 2});
        // Rows that carry a message are expected to be refused and are done here; the others go on
        // to the descriptor checks.
        if (*c.m_Fragment)
        {
            EXPECT_REFUSED(m, c.m_Fragment);
            continue;
        }
        NetworkRecorder rec = Build(m);
        const LayerRecord& layer = Only(rec, c.m_Type);
        EXPECT_EQ(layer.m_Name, "n");
        ASSERT_EQ(layer.m_ConstantInfos.size(), 2u);
        // Constant 0 is the weights and constant 1 the bias. The bias keeps its order even where
        // the weights are rearranged.
        EXPECT_EQ(layer.m_ConstantFloats[1], (std::vector<float>{1, 2, 3, 4}));
        if (c.m_Type == LayerType::DepthwiseConvolution2d)
        {
            const auto& d = layer.Desc<norvi::DepthwiseConvolution2dDescriptor>();
            EXPECT_EQ(d.m_DilationX, 2u);
            EXPECT_EQ(d.m_DilationY, 1u);
            EXPECT_TRUE(d.m_BiasEnabled);
            // [O, 1, H, W] -> [1, H, W, O]: element (h, w, o) is source (o, h, w).
            EXPECT_EQ(Dims(layer.m_ConstantInfos[0]), (std::vector<unsigned int>{1, 2, 2, 4}));
            // The source holds consecutive numbers, so the value at (o, 0, h, x) is o * 4 + h * 2
            // + x. For h = 1, x = 0, o = 3 the permuted index is (1 * 2 + 0) * 4 + 3 = 11, and the
            // value found there must be 3 * 4 + 2 = 14.
            const auto& w = layer.m_ConstantFloats[0];
            for (int h = 0; h < 2; ++h)
                for (int x = 0; x < 2; ++x)
                    for (int o = 0; o < 4; ++o)
                        EXPECT_EQ(w[static_cast<size_t>((h * 2 + x) * 4 + o)], static_cast<float>(o * 4 + h * 2 + x));
        }
        else
        {
            const auto& d = layer.Desc<norvi::Convolution2dDescriptor>();
            EXPECT_TRUE(d.m_BiasEnabled);
            EXPECT_EQ(d.m_DilationX, 2u);
            // Height is undilated: 3 - 2 + 1 = 2. Across the width the 2-wide kernel with dilation
            // 2 spans 3 columns, leaving 3 - 3 + 1 = 1.
            EXPECT_EQ(Dims(layer.m_OutputInfos[0]), (std::vector<unsigned int>{1, 4, 2, 1}));
        }
    }
}

// Each model breaks one requirement, so the expected text can be traced to a single check.
TEST(OnnxConv, Refusals)
{
    struct Case
    {
        const char* m_What;
        std::function<ModelBuilder()> m_Model;
        const char* m_Fragment;
    };
    const Case cases[] = {
        {"3-D input",
         [] {
             ModelBuilder m = OneNode("Conv", {1, 3, 5}, {"w"});
             m.Initializer("w", {1, 3, 2}, Iota(6));
             return m;
         },
         "Norvi only supports 2D convolution and Conv layer 'n' input tensor 'x' contains FLOAT and has shape [1, 3, "
         "5]  at function ParseConv"},
        {"weights not constant",
         [] {
             ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w"});
             // Declaring w as a graph input with a fitting shape leaves it without data at build
             // time, which is the one thing wrong here.
             m.Input("w", {1, 1, 2, 2});
             return m;
         },
         "Weights 'w' should be constant in Conv layer 'n'"},
        {"bias with an empty name",
         [] {
             // A third input with an empty name still counts as an input. The convolution
             // therefore looks for a bias and refuses, and does not treat the node as one without
             // bias.
             ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w", ""});
             m.Initializer("w", {1, 1, 2, 2}, Iota(4));
             return m;
         },
         "Bias '' should be constant in Conv layer 'n'"},
        {"stride 0",
         [] {
             ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w"});
             m.Initializer("w", {1, 1, 2, 2}, Iota(4));
             // SAME padding divides the input size by the stride, so the zero has to be refused
             // before the padding is worked out; combining the two in one node checks that order.
             Attr(m).Ints("strides", {0, 1}).String("auto_pad", "SAME_UPPER");
             return m;
         },
         "every value must be at least 1"},
        {"one stride only",
         [] {
             ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w"});
             m.Initializer("w", {1, 1, 2, 2}, Iota(4));
             Attr(m).Ints("strides", {2});
             return m;
         },
         "Attribute strides of Conv node 'n' holds 1 values [2], 2 expected"},
        {"kernel_shape other than the weights",
         [] {
             ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w"});
             m.Initializer("w", {1, 1, 2, 2}, Iota(4));
             // The kernel size is stated twice, as 3x3 by the attribute and as 2x2 by the weights.
             // The disagreement is refused and neither is preferred.
             Attr(m).Ints("kernel_shape", {3, 3});
             return m;
         },
         "differs from the kernel of its weights"},
        {"integer input",
         [] {
             ModelBuilder m = OneNode("Conv", {1, 1, 3, 3}, {"w"});
             // Changes the element type of x alone; the weights stay FLOAT, so the message must
             // name x.
             m.Graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(INT64);
             m.Initializer("w", {1, 1, 2, 2}, Iota(4));
             return m;
         },
         "Datatype INT64 is not valid for tensor 'x' of node 'n', not in {onnx::TensorProto::FLOAT}."},
        {"one input",
         [] { return OneNode("Conv", {1, 1, 3, 3}); },
         "static_cast<size_t>(node.input_size()) = 1 is not valid, not in {2, 3}."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        EXPECT_REFUSED(c.m_Model(), c.m_Fragment);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Pooling.

TEST(OnnxPooling, Descriptors)
{
    ModelBuilder maxPool = OneNode("MaxPool", {1, 2, 5, 5});
    // kernel_shape is listed height first: {3, 2} is 3 high and 2 wide. Strides are left out and
    // have to default to 1 on both axes.
    Attr(maxPool).Ints("kernel_shape", {3, 2});
    const NetworkRecorder maxRec = Build(maxPool);
    const auto& max = Only(maxRec, LayerType::Pooling2d).Desc<norvi::Pooling2dDescriptor>();
    EXPECT_EQ(max.m_PoolType, norvi::PoolingAlgorithm::Max);
    EXPECT_EQ(max.m_PoolHeight, 3u);
    EXPECT_EQ(max.m_PoolWidth, 2u);
    EXPECT_EQ(max.m_StrideX, 1u);
    EXPECT_EQ(max.m_StrideY, 1u);

    // Runs the same average pool with count_include_pad off and on. Only the padding method may
    // change, from Exclude to IgnoreValue; strides and padding stay as they are.
    for (int includePad : {0, 1})
    {
        ModelBuilder avg = OneNode("AveragePool", {1, 2, 5, 5});
        Attr(avg).Ints("kernel_shape", {2, 2}).Ints("strides", {2, 1}).Int("count_include_pad", includePad)
            .String("auto_pad", "SAME_UPPER");
        NetworkRecorder rec = Build(avg);
        const auto& d = Only(rec, LayerType::Pooling2d).Desc<norvi::Pooling2dDescriptor>();
        EXPECT_EQ(d.m_PoolType, norvi::PoolingAlgorithm::Average);
        EXPECT_EQ(d.m_PaddingMethod, includePad ? norvi::PaddingMethod::IgnoreValue : norvi::PaddingMethod::Exclude);
        EXPECT_EQ(d.m_StrideY, 2u);
        EXPECT_EQ(d.m_StrideX, 1u);
        // Height: ceil(5 / 2) = 3 rows, so the padding is 2 * 2 + 2 - 5 = 1. Width: 5 columns at
        // stride 1 need 4 + 2 - 5 = 1. SAME_UPPER puts both at the end, so top is 0, and the
        // output is [1, 2, 3, 5].
        EXPECT_EQ(d.m_PadBottom, 1u);
        EXPECT_EQ(d.m_PadRight, 1u);
        EXPECT_EQ(d.m_PadTop, 0u);
        EXPECT_EQ(Dims(Only(rec, LayerType::Pooling2d).m_OutputInfos[0]), (std::vector<unsigned int>{1, 2, 3, 5}));
    }

    // A global pool has no kernel attribute. The window has to be the input's own height 7 and
    // width 5, which leaves one value per channel.
    ModelBuilder global = OneNode("GlobalAveragePool", {1, 8, 7, 5});
    NetworkRecorder rec = Build(global);
    const auto& g = Only(rec, LayerType::Pooling2d).Desc<norvi::Pooling2dDescriptor>();
    EXPECT_EQ(g.m_PoolType, norvi::PoolingAlgorithm::Average);
    EXPECT_EQ(g.m_PoolWidth, 5u);
    EXPECT_EQ(g.m_PoolHeight, 7u);
    EXPECT_EQ(Dims(Only(rec, LayerType::Pooling2d).m_OutputInfos[0]), (std::vector<unsigned int>{1, 8, 1, 1}));
}

// Attributes that the pooling descriptor cannot express must stop the build: ignoring them would
// give a network that computes something else without saying so.
TEST(OnnxPooling, ValuesTheLayerCannotHonourAreRefused)
{
    struct Case
    {
        const char* m_What;
        const char* m_Op;
        std::vector<int64_t> m_Input;
        std::function<void(NodeBuilder&)> m_Attributes;
        const char* m_Fragment;
    };
    // List lengths are checked against two spatial axes: a kernel needs 2 values and pads need 4.
    // The wrong-rank rows give kernels that match their own input's rank, so the rank of the input
    // is what gets reported.
    const Case cases[] = {
        {"ceil_mode", "MaxPool", {1, 1, 5, 5}, [](NodeBuilder& n) { n.Ints("kernel_shape", {2, 2}).Int("ceil_mode", 1); },
         "Attribute ceil_mode of MaxPool node 'n' has the value 1, which is not supported"},
        {"dilations", "MaxPool", {1, 1, 5, 5},
         [](NodeBuilder& n) { n.Ints("kernel_shape", {2, 2}).Ints("dilations", {2, 2}); },
         "Attribute dilations of MaxPool node 'n' has the value [2, 2]"},
        {"rank 3", "MaxPool", {1, 1, 5}, [](NodeBuilder& n) { n.Ints("kernel_shape", {2}); },
         "Norvi only supports 2D pooling and MaxPool layer 'n' input tensor 'x' contains FLOAT and has shape [1, 1, 5]"},
        {"rank 5", "AveragePool", {1, 1, 2, 2, 2}, [](NodeBuilder& n) { n.Ints("kernel_shape", {1, 1, 1}); },
         "Norvi only supports 2D pooling"},
        {"short kernel", "MaxPool", {1, 1, 5, 5}, [](NodeBuilder& n) { n.Ints("kernel_shape", {2}); },
         "Attribute kernel_shape of MaxPool node 'n' holds 1 values"},
        {"short pads", "AveragePool", {1, 1, 5, 5},
         [](NodeBuilder& n) { n.Ints("kernel_shape", {2, 2}).Ints("pads", {1, 1}); },
         "Attribute pads of AveragePool node 'n' holds 2 values"},
        {"zero kernel", "MaxPool", {1, 1, 5, 5}, [](NodeBuilder& n) { n.Ints("kernel_shape", {0, 2}); },
         "Attribute kernel_shape of MaxPool node 'n' is [0, 2]; every value must be at least 1"},
        {"global of rank 3", "GlobalAveragePool", {1, 2, 5}, [](NodeBuilder&) {}, "Norvi only supports 2D pooling"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        ModelBuilder m = OneNode(c.m_Op, c.m_Input);
        NodeBuilder node = Attr(m);
        c.m_Attributes(node);
        EXPECT_REFUSED(m, c.m_Fragment);
    }

    // With no inputs there is no tensor whose shape the window could be taken from, so the input
    // count has to be checked first.
    ModelBuilder noInput;
    noInput.Output("y", {1});
    noInput.Node("GlobalAveragePool", {}, {"y"}, "g");
    EXPECT_REFUSED(noInput, "static_cast<size_t>(node.input_size()) = 0 is not valid, not in {1}.");
    ModelBuilder argmax = OneNode("MaxPool", {1, 1, 4, 4});
    Attr(argmax).Ints("kernel_shape", {2, 2});
    // The second output of MaxPool would hold the positions of the maxima. The layer yields one
    // tensor, so a node that asks for both is refused.
    LastNode(argmax)->add_output("indices");
    EXPECT_REFUSED(argmax, "static_cast<size_t>(node.output_size()) = 2 is not valid, not in {1}.");
}

// ---------------------------------------------------------------------------------------------------------------
// Fully connected detection and fusion.

namespace
{

/// X [2, 4], W [4, 3], B [3] and the nodes the caller adds.
ModelBuilder DenseBase()
{
    // No output is declared, so each caller must add one before the model can build. The product
    // of X and W is [2, 3], which fits the three values of B, one per column.
    ModelBuilder m;
    m.Input("X", {2, 4});
    m.Initializer("W", {4, 3}, Iota(12));
    m.Initializer("B", {3}, {10, 20, 30});
    return m;
}

// Collects matches in recorded order. The pointers refer into r, so the recorder must stay alive
// and unchanged while they are used. An empty result is not reported as a failure, unlike in Only,
// because some cases expect no such layer.
std::vector<const LayerRecord*> Layers(const NetworkRecorder& r, LayerType type)
{
    std::vector<const LayerRecord*> found;
    for (const auto& l : r.m_Layers)
    {
        if (l.m_Type == type)
        {
            found.push_back(&l);
        }
    }
    return found;
}

} // namespace

// A MatMul followed by an Add of a constant can become one fully connected layer with a bias. The
// table counts layers with a bias, layers without, and Additions left over, which together show
// whether the pair was fused, kept apart or dropped.
TEST(OnnxFullyConnected, FusionCases)
{
    struct Case
    {
        const char* m_What;
        std::function<ModelBuilder()> m_Model;
        size_t m_WithBias;
        size_t m_WithoutBias;
        size_t m_Additions;
    };
    const Case cases[] = {
        {"MatMul then Add(Y, B)",
         [] {
             ModelBuilder m = DenseBase();
             m.Output("out", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"Y", "B"}, {"out"}, "add");
             return m;
         },
         1, 0, 0},
        {"MatMul then Add(B, Y)",
         [] {
             ModelBuilder m = DenseBase();
             m.Output("out", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"B", "Y"}, {"out"}, "add");
             return m;
         },
         1, 0, 0},
        {"MatMul output also a graph output",
         [] {
             ModelBuilder m = DenseBase();
             // Y is now wanted outside the graph too. The Add still gets its fused layer, and a
             // second layer without bias has to provide the plain product for the output Y.
             m.Output("out", {2, 3}).Output("Y", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"Y", "B"}, {"out"}, "add");
             return m;
         },
         1, 1, 0},
        {"one MatMul read by two Adds",
         [] {
             ModelBuilder m = DenseBase();
             // Each Add needs its own bias, so the single MatMul yields two fused layers. No plain
             // one remains, because nothing reads Y except the two Adds.
             m.Initializer("B2", {3}, {1, 2, 3});
             m.Output("out", {2, 3}).Output("out2", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"Y", "B"}, {"out"}, "add");
             m.Node("Add", {"B2", "Y"}, {"out2"}, "add2");
             return m;
         },
         2, 0, 0},
        {"Add of two MatMuls",
         [] {
             ModelBuilder m = DenseBase();
             m.Output("out", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             // Neither operand of the Add is a constant, so there is no bias to absorb: both
             // products and the Addition stay.
             m.Node("MatMul", {"X", "W"}, {"Z"}, "mm2");
             m.Node("Add", {"Y", "Z"}, {"out"}, "add");
             return m;
         },
         0, 2, 1},
        {"bias from a Constant node",
         [] {
             ModelBuilder m = DenseBase();
             m.Output("out", {2, 3});
             // The same values as a bias, but produced by a node and not stored as an initializer.
             // That is not fused, so the plain layer and the Addition both remain.
             m.Node("Constant", {}, {"C"}, "const").Tensor("value", FloatTensor("", {3}, {1, 2, 3}));
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"Y", "C"}, {"out"}, "add");
             return m;
         },
         0, 1, 1},
        {"Add before its MatMul",
         [] {
             ModelBuilder m = DenseBase();
             m.Output("out", {2, 3});
             // The Add is reached before the node that makes Y, so the shape of Y must be declared
             // up front. In this order no fusion takes place, and the connection to Y is completed
             // once the MatMul has been handled.
             m.ValueInfo("Y", {2, 3});
             m.Node("Add", {"Y", "B"}, {"out"}, "add");
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             return m;
         },
         0, 1, 1},
        {"MatMul read by nothing",
         [] {
             ModelBuilder m = DenseBase();
             // The output comes from the Relu alone. The product is read by nothing and must leave
             // no layer at all, fused or plain.
             m.Output("out", {2, 4});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Relu", {"X"}, {"out"}, "relu");
             return m;
         },
         0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        NetworkRecorder rec = Build(c.m_Model());
        size_t withBias = 0;
        size_t withoutBias = 0;
        for (const LayerRecord* fc : Layers(rec, LayerType::FullyConnected))
        {
            const auto& d = fc->Desc<norvi::FullyConnectedDescriptor>();
            // The name has to begin with "mm", which covers mm and mm2: a fused layer is named
            // after its MatMul and not after the Add it absorbed.
            EXPECT_EQ(fc->m_Name.rfind("mm", 0), 0u);
            EXPECT_FALSE(d.m_TransposeWeightMatrix);
            EXPECT_TRUE(d.m_ConstantWeights);
            // Slot 1 holds the weights and slot 2, present only with a bias, the bias. Both arrive
            // as connected constant layers and not as data inside the descriptor.
            EXPECT_EQ(fc->m_InputTypes[1], LayerType::Constant);
            EXPECT_EQ(Dims(fc->m_OutputInfos[0]), (std::vector<unsigned int>{2, 3}));
            (d.m_BiasEnabled ? withBias : withoutBias) += 1;
            if (d.m_BiasEnabled)
            {
                EXPECT_EQ(fc->m_InputTypes[2], LayerType::Constant);
            }
        }
        EXPECT_EQ(withBias, c.m_WithBias) << Describe(rec);
        EXPECT_EQ(withoutBias, c.m_WithoutBias) << Describe(rec);
        EXPECT_EQ(rec.Count(LayerType::Addition), c.m_Additions);
        // Catches a layer whose source was fused away or never registered, which the layer counts
        // alone would not show.
        EXPECT_EQ(rec.UnconnectedInputs(), 0u) << Describe(rec);
    }
}

TEST(OnnxFullyConnected, FusedLayerFeedsTheAddOutput)
{
    ModelBuilder m = DenseBase();
    m.Output("out", {2, 3});
    m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
    m.Node("Add", {"Y", "B"}, {"out"}, "add");
    NetworkRecorder rec = Build(m);
    // The loop keeps the last Output layer it meets; the model declares one output, so there is no
    // choice to make.
    const LayerRecord* output = nullptr;
    for (const auto& l : rec.m_Layers)
    {
        output = l.m_Type == LayerType::Output ? &l : output;
    }
    ASSERT_NE(output, nullptr);
    // out was the Add's output. Since the Add has disappeared, the layer named after the MatMul
    // has to stand in as its producer.
    EXPECT_EQ(output->m_Inputs[0].first, "mm");
    // The weights in the [inputs, outputs] layout of the MatMul's second operand; the bias as it was.
    size_t weights = 0;
    for (const auto& l : rec.m_Layers)
    {
        // The weights are recognized by their values, 0 to 11. The bias holds 10, 20, 30 and
        // cannot match, so the count below must be exactly one.
        if (l.m_Type == LayerType::Constant && l.m_ConstantFloats[0] == Iota(12))
        {
            EXPECT_EQ(Dims(l.m_ConstantInfos[0]), (std::vector<unsigned int>{4, 3}));
            ++weights;
        }
    }
    EXPECT_EQ(weights, 1u);
}

// Covers operands that a fully connected layer cannot take, and biases that do not fit the
// weights. The bias rows also show that once an Add qualifies for fusion, a bad bias refuses the
// model and does not fall back to a separate Addition.
TEST(OnnxFullyConnected, Refusals)
{
    struct Case
    {
        const char* m_What;
        std::function<ModelBuilder()> m_Model;
        const char* m_Fragment;
    };
    const Case cases[] = {
        {"constant first input (W·X)",
         [] {
             ModelBuilder m;
             m.Input("X", {3, 2}).Output("Y", {4, 2});
             // The constant is on the left: [4, 3] by [3, 2] is a valid product, but the layer
             // multiplies its input by the weights from the right, so this form is refused.
             m.Initializer("W", {4, 3}, Iota(12));
             m.Node("MatMul", {"W", "X"}, {"Y"}, "mm");
             return m;
         },
         "MatMul node 'mm' multiplies the constant 'W' by 'X' (W·X)"},
        {"no constant input",
         [] {
             ModelBuilder m;
             m.Input("X", {2, 4}).Input("W", {4, 3}).Output("Y", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             return m;
         },
         "One of the input tensors ('X' or 'W') should be constant in node 'mm'"},
        {"bias [3, 1]",
         [] {
             ModelBuilder m = DenseBase();
             // Three values, as many as there are outputs, but standing in a column. Only the last
             // dimension may differ from 1, so [3, 1] is not flattened while [1, 3] is, as the end
             // of this test shows.
             m.Initializer("B31", {3, 1}, {1, 2, 3});
             m.Output("out", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"Y", "B31"}, {"out"}, "add");
             return m;
         },
         "Only tensors with shape [1, ..., 1, X] can be converted to 1D and tensor 'B31' contains FLOAT and has shape "
         "[3, 1]"},
        {"bias of another length",
         [] {
             ModelBuilder m = DenseBase();
             // The bias [1, 4] is first flattened to [4], which is the shape the message reports,
             // and only then compared with the 3 outputs of W.
             m.Initializer("B4", {1, 4}, {1, 2, 3, 4});
             m.Output("out", {2, 3});
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             m.Node("Add", {"Y", "B4"}, {"out"}, "add");
             return m;
         },
         "Shape of weights 'W' and bias of following Add node 'add' do not match : tensor 'W' contains FLOAT and has "
         "shape [4, 3] and tensor 'B4' contains FLOAT and has shape [4] ( /!\\ bias should be a 1D tensor)"},
        {"3-D weights",
         [] {
             ModelBuilder m;
             m.Input("X", {2, 4}).Output("Y", {2, 3});
             m.Initializer("W", {1, 4, 3}, Iota(12));
             m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
             return m;
         },
         "The weights of MatMul node 'mm' must have 2 dimensions"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        EXPECT_REFUSED(c.m_Model(), c.m_Fragment);
    }

    // A bias [1, 3] is three values.
    ModelBuilder m = DenseBase();
    m.Initializer("B13", {1, 3}, {1, 2, 3});
    m.Output("out", {2, 3});
    m.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
    m.Node("Add", {"Y", "B13"}, {"out"}, "add");
    NetworkRecorder rec = Build(m);
    size_t biases = 0;
    for (const auto& l : rec.m_Layers)
    {
        // W is [4, 3] and does not match. The unused B of the base model is [3] as well, so a
        // count of one also shows that an initializer read by no node gets no layer.
        if (l.m_Type == LayerType::Constant && Dims(l.m_ConstantInfos[0]) == std::vector<unsigned int>{3})
        {
            ++biases;
        }
    }
    EXPECT_EQ(biases, 1u) << Describe(rec);
}

// ---------------------------------------------------------------------------------------------------------------
// Gemm.

namespace
{

/// A [2, 4] by B [4, 3] (or [3, 4] with transB), C [3]; B and C constant unless asked otherwise.
ModelBuilder GemmModel(bool constantB, bool constantC, std::vector<int64_t> cDims = {3}, bool transB = false)
{
    // A is [2, 4], and B times A in every variant must come out as the declared [2, 3].
    ModelBuilder m;
    m.Input("A", {2, 4}).Output("Y", {2, 3});
    // With transB the stored B is [3, 4], so that its transpose is again [4, 3] and the output
    // shape does not depend on the flag. Both layouts hold 12 values.
    std::vector<int64_t> bDims = transB ? std::vector<int64_t>{3, 4} : std::vector<int64_t>{4, 3};
    if (constantB)
    {
        m.Initializer("B", bDims, Iota(12));
    }
    else
    {
        m.Input("B", bDims);
    }
    if (constantC)
    {
        // Three values are stored whatever cDims says. A test that asks for a shape with another
        // number of elements must rewrite the data afterwards, or it would be refused for the
        // count and not for the rule it is after.
        m.Initializer("C", cDims, {1, 2, 3});
    }
    else
    {
        m.Input("C", cDims);
    }
    m.Node("Gemm", {"A", "B", "C"}, {"Y"}, "gemm");
    if (transB)
    {
        Attr(m).Int("transB", 1);
    }
    return m;
}

} // namespace

// Each block builds one form of Gemm and looks at what is placed in front of the fully connected
// layer: nothing, a transpose, or an activation that does the scaling.
TEST(OnnxGemm, Forms)
{
    {
        ModelBuilder m = GemmModel(true, true);
        NetworkRecorder rec = Build(m);
        const LayerRecord& fc = Only(rec, LayerType::FullyConnected);
        const auto& d = fc.Desc<norvi::FullyConnectedDescriptor>();
        EXPECT_TRUE(d.m_BiasEnabled);
        EXPECT_FALSE(d.m_TransposeWeightMatrix);
        EXPECT_TRUE(d.m_ConstantWeights);
        EXPECT_EQ(fc.m_InputTypes, (std::vector<LayerType>{LayerType::Input, LayerType::Constant, LayerType::Constant}));
        EXPECT_EQ(Dims(fc.m_OutputInfos[0]), (std::vector<unsigned int>{2, 3}));
        // alpha and beta default to 1, so no scaling layer may be inserted.
        EXPECT_EQ(rec.Count(LayerType::Activation), 0u);
    }
    {
        // transA: a transpose layer takes A; alpha scales the constant B through a Linear activation.
        ModelBuilder m;
        // A is stored as [4, 2] and is turned to [2, 4] by a transpose layer of its own, since the
        // fully connected descriptor has a transpose flag for the weights only.
        m.Input("A", {4, 2}).Output("Y", {2, 3});
        m.Initializer("B", {4, 3}, Iota(12));
        m.Node("Gemm", {"A", "B"}, {"Y"}, "gemm").Int("transA", 1).Float("alpha", 0.5f);
        NetworkRecorder rec = Build(m);
        const LayerRecord& fc = Only(rec, LayerType::FullyConnected);
        EXPECT_FALSE(fc.Desc<norvi::FullyConnectedDescriptor>().m_BiasEnabled);
        ASSERT_EQ(fc.m_Inputs.size(), 2u);
        EXPECT_EQ(fc.m_Inputs[0].first, "transpose_A");
        EXPECT_EQ(fc.m_Inputs[1].first, "activation_B");
        const LayerRecord* transpose = rec.One("transpose_A");
        ASSERT_NE(transpose, nullptr);
        EXPECT_EQ(transpose->m_InputTypes[0], LayerType::Input);
        EXPECT_EQ(Dims(transpose->m_OutputInfos[0]), (std::vector<unsigned int>{2, 4}));
        const LayerRecord* act = rec.One("activation_B");
        ASSERT_NE(act, nullptr);
        EXPECT_EQ(act->Desc<norvi::ActivationDescriptor>().m_ActivationFunction, norvi::ActivationFunction::Linear);
        EXPECT_FLOAT_EQ(act->Desc<norvi::ActivationDescriptor>().m_A, 0.5f);
        EXPECT_EQ(act->m_InputTypes[0], LayerType::Constant);
        // B is a constant in the model, but the weights now arrive from the activation layer, so
        // the descriptor must not call them constant.
        EXPECT_FALSE(fc.Desc<norvi::FullyConnectedDescriptor>().m_ConstantWeights);
    }
    {
        // Here the transposition of B is left to the layer through its flag, so no transpose layer
        // is expected, and the constant C of shape [1, 3] has to be flattened to [3].
        ModelBuilder m = GemmModel(true, true, {1, 3}, true);
        NetworkRecorder rec = Build(m);
        const LayerRecord& fc = Only(rec, LayerType::FullyConnected);
        EXPECT_TRUE(fc.Desc<norvi::FullyConnectedDescriptor>().m_TransposeWeightMatrix);
        EXPECT_EQ(Dims(fc.m_OutputInfos[0]), (std::vector<unsigned int>{2, 3}));
        bool biasIs1D = false;
        for (const auto& l : rec.m_Layers)
        {
            biasIs1D |= l.m_Type == LayerType::Constant && Dims(l.m_ConstantInfos[0]) == std::vector<unsigned int>{3};
        }
        EXPECT_TRUE(biasIs1D);
    }
    {
        // Weights that arrive at run time are not constant.
        ModelBuilder m = GemmModel(false, false);
        NetworkRecorder rec = Build(m);
        const LayerRecord& fc = Only(rec, LayerType::FullyConnected);
        EXPECT_FALSE(fc.Desc<norvi::FullyConnectedDescriptor>().m_ConstantWeights);
        // With A, B and C all declared as graph inputs, the three slots are fed by input layers
        // directly.
        EXPECT_EQ(fc.m_InputTypes, (std::vector<LayerType>{LayerType::Input, LayerType::Input, LayerType::Input}));
        EXPECT_EQ(rec.UnconnectedInputs(), 0u);
    }
    {
        // beta scales a run-time C.
        ModelBuilder m = GemmModel(true, false);
        // The activation has to sit between the input layer of C and slot 2, with the factor in
        // m_A.
        Attr(m).Float("beta", 2.0f);
        NetworkRecorder rec = Build(m);
        const LayerRecord* act = rec.One("activation_C");
        ASSERT_NE(act, nullptr);
        EXPECT_FLOAT_EQ(act->Desc<norvi::ActivationDescriptor>().m_A, 2.0f);
        EXPECT_EQ(act->m_InputTypes[0], LayerType::Input);
        EXPECT_EQ(Only(rec, LayerType::FullyConnected).m_Inputs[2].first, "activation_C");
    }

    // A constant [1, 3] was accepted above because its data can be restated as [3] while parsing.
    // The same shape arriving at run time is refused: there a C must have one dimension already.
    EXPECT_REFUSED(GemmModel(true, false, {1, 3}),
                   "The parser supports constant or non-constant with 1 dimension for Input C of Gemm. Input 'C' in "
                   "'gemm' is not supported ' at function ParseGemm");
    ModelBuilder emptyC = GemmModel(true, true);
    // The initializer C is still in the model, but the node no longer names it. The node keeps
    // three inputs, so the empty name is refused and not read as "no bias".
    LastNode(emptyC)->set_input(2, "");
    EXPECT_REFUSED(emptyC, "Input C of Gemm node 'gemm' has no name");
    ModelBuilder matrixC = GemmModel(true, true, {2, 3});
    // Initializer 0 is B and 1 is C. The helper's three values are replaced by the six that [2, 3]
    // needs, so the shape and not the data length causes the refusal.
    matrixC.Graph()->mutable_initializer(1)->clear_float_data();
    for (float v : Iota(6))
    {
        matrixC.Graph()->mutable_initializer(1)->add_float_data(v);
    }
    EXPECT_REFUSED(matrixC, "Only tensors with shape [1, ..., 1, X] can be converted to 1D");
    // One bias value for three outputs is not broadcast.
    ModelBuilder scalarC = GemmModel(true, true, {1});
    // Truncate keeps the first of the helper's three values, which makes the data fit the shape
    // [1].
    scalarC.Graph()->mutable_initializer(1)->mutable_float_data()->Truncate(1);
    EXPECT_REFUSED(scalarC, "Input C 'C' of Gemm node 'gemm' holds 1 values; the bias needs one per output (3)");
    // The length rule holds for a run-time C too: four values for three outputs.
    EXPECT_REFUSED(GemmModel(true, false, {4}), "Input C 'C' of Gemm node 'gemm' holds 4 values");
}

// ---------------------------------------------------------------------------------------------------------------
// Activations and batch normalization.

TEST(OnnxActivation, Descriptors)
{
    // The widest finite bounds, which a Clip falls back to on a side that is not given.
    const float largest = std::numeric_limits<float>::max();
    struct Case
    {
        const char* m_What;
        std::function<ModelBuilder()> m_Model;
        norvi::ActivationFunction m_Function;
        float m_A;
        float m_B;
    };
    // For Clip, m_A is the upper bound and m_B the lower, so min 0 and max 6 are expected as 6 and
    // 0. For Tanh both factors have to be 1, as 0 would flatten the result; LeakyRelu keeps its
    // slope in m_A, with ONNX's default of 0.01.
    const Case cases[] = {
        {"Clip with attributes",
         [] {
             ModelBuilder m = OneNode("Clip", {4});
             Attr(m).Float("min", 0.0f).Float("max", 6.0f);
             return m;
         },
         norvi::ActivationFunction::BoundedReLu, 6.0f, 0.0f},
        {"Clip without bounds", [] { return OneNode("Clip", {4}); }, norvi::ActivationFunction::BoundedReLu, largest,
         -largest},
        {"Clip with bound inputs",
         [] {
             // The empty name leaves out the minimum, so the lower bound falls back to the largest
             // negative float while the maximum is read from a scalar constant stored as raw
             // bytes.
             ModelBuilder m = OneNode("Clip", {4}, {"", "hi"});
             m.Initializer("hi", {}, {6.0f}, true);
             return m;
         },
         norvi::ActivationFunction::BoundedReLu, 6.0f, -largest},
        {"Relu", [] { return OneNode("Relu", {4}); }, norvi::ActivationFunction::ReLu, 0.0f, 0.0f},
        {"Sigmoid", [] { return OneNode("Sigmoid", {4}); }, norvi::ActivationFunction::Sigmoid, 0.0f, 0.0f},
        {"Tanh is 1 * tanh(1 * x)", [] { return OneNode("Tanh", {4}); }, norvi::ActivationFunction::TanH, 1.0f, 1.0f},
        {"LeakyRelu alpha",
         [] {
             ModelBuilder m = OneNode("LeakyRelu", {4});
             Attr(m).Float("alpha", 0.2f);
             return m;
         },
         norvi::ActivationFunction::LeakyReLu, 0.2f, 0.0f},
        {"LeakyRelu default slope", [] { return OneNode("LeakyRelu", {4}); }, norvi::ActivationFunction::LeakyReLu,
         0.01f, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        NetworkRecorder rec = Build(c.m_Model());
        const LayerRecord& layer = Only(rec, LayerType::Activation);
        const auto& d = layer.Desc<norvi::ActivationDescriptor>();
        EXPECT_EQ(d.m_ActivationFunction, c.m_Function);
        EXPECT_FLOAT_EQ(d.m_A, c.m_A);
        EXPECT_FLOAT_EQ(d.m_B, c.m_B);
        EXPECT_EQ(layer.m_Inputs.size(), 1u);
        EXPECT_EQ(rec.UnconnectedInputs(), 0u);
        // Bounds given as inputs are read into the descriptor at parse time, so they must become
        // neither a constant layer nor a second connection.
        EXPECT_EQ(rec.Count(LayerType::Constant), 0u);
    }

    // A Clip takes one input or three. A minimum alone has to be written with an empty third name,
    // as the models below do.
    ModelBuilder twoInputs = OneNode("Clip", {4}, {"lo"});
    twoInputs.Initializer("lo", {}, {0.0f});
    EXPECT_REFUSED(twoInputs, "static_cast<size_t>(node.input_size()) = 2 is not valid, not in {1, 3}.");
    EXPECT_REFUSED(OneNode("Relu", {4}, {"x"}), "static_cast<size_t>(node.input_size()) = 2 is not valid");
    ModelBuilder runtimeBound = OneNode("Clip", {4}, {"lo", ""});
    // The scalar bound arrives at run time, while the descriptor needs a number when the network
    // is built.
    runtimeBound.Input("lo", {});
    EXPECT_REFUSED(runtimeBound, "Input 'lo' of node 'n' should be a constant");
    ModelBuilder wideBound = OneNode("Clip", {4}, {"lo", ""});
    wideBound.Initializer("lo", {2}, {0.0f, 1.0f});
    EXPECT_REFUSED(wideBound, "Input 'lo' of node 'n' should hold exactly one value");
}

TEST(OnnxBatchNormalization, ConstantsAndAttributes)
{
    auto model = [](bool meanIsInput) {
        // The inputs are in ONNX order: scale, bias, mean, variance. All eight values differ, so
        // the later checks can tell exactly which tensor ended up in which place.
        ModelBuilder m = OneNode("BatchNormalization", {1, 2, 2, 2}, {"scale", "bias", "mean", "var"});
        m.Initializer("scale", {2}, {1, 2});
        m.Initializer("bias", {2}, {3, 4});
        if (meanIsInput)
        {
            m.Input("mean", {2});
        }
        else
        {
            m.Initializer("mean", {2}, {5, 6});
        }
        m.Initializer("var", {2}, {7, 8});
        return m;
    };
    NetworkRecorder rec = Build(model(false));
    const LayerRecord& bn = Only(rec, LayerType::BatchNormalization);
    // No epsilon attribute is set, so this is the default.
    EXPECT_FLOAT_EQ(bn.Desc<norvi::BatchNormalizationDescriptor>().m_Eps, 1e-5f);
    // mean, variance, beta, gamma
    ASSERT_EQ(bn.m_ConstantFloats.size(), 4u);
    // The layer's order is not the node's: node inputs 2 and 3 come first as mean and variance,
    // then input 1 as beta, and the scale, input 0, last as gamma.
    EXPECT_EQ(bn.m_ConstantFloats[0], (std::vector<float>{5, 6}));
    EXPECT_EQ(bn.m_ConstantFloats[1], (std::vector<float>{7, 8}));
    EXPECT_EQ(bn.m_ConstantFloats[2], (std::vector<float>{3, 4}));
    EXPECT_EQ(bn.m_ConstantFloats[3], (std::vector<float>{1, 2}));

    EXPECT_REFUSED(model(true), "Input tensor 'mean' should be constant in BatchNormalization node 'n'");
    ModelBuilder training = model(false);
    // In training mode the node would compute statistics from its batch, which a layer built on
    // four constants does not do, so it is refused.
    Attr(training).Int("training_mode", 1);
    EXPECT_REFUSED(training, "Attribute training_mode of BatchNormalization node 'n' has the value 1");
}

// ---------------------------------------------------------------------------------------------------------------
// Reshape, Flatten, Unsqueeze.

TEST(OnnxReshape, TargetShapes)
{
    // m_Raw chooses how the shape tensor stores its values, since the typed list and the raw bytes
    // are read by different code but must give the same target.
    struct Case
    {
        const char* m_What;
        std::vector<int64_t> m_Shape;
        bool m_Raw;
        std::vector<unsigned int> m_Expected;
        const char* m_Fragment;
    };
    // The input is [2, 3, 4], 24 elements. In {0, -1} the 0 copies dimension 0, which is 2, and -1
    // becomes 24 / 2 = 12. {5, -1} fails as 24 is not divisible by 5, {5, 5} as it holds 25, and
    // in {24, 1, 1, 0} the 0 stands at index 3, where an input of three dimensions has nothing to
    // copy.
    const Case cases[] = {
        {"0 copies, -1 takes the rest", {0, -1}, false, {2, 12}, ""},
        {"the same from raw data", {0, -1}, true, {2, 12}, ""},
        {"-1 alone", {-1}, false, {24}, ""},
        {"two -1", {-1, -1}, false, {},
         "Error during creation of reshaped tensor 'y'. At most one component of shape can be  -1 and here, shape is "
         "[ -1, -1 ]"},
        {"below -1", {-2, 12}, false, {}, "Component -2 is below -1"},
        {"inexact -1", {5, -1}, false, {}, "cannot be divided"},
        {"other element count", {5, 5}, false, {}, "The shape holds 25 elements, the input 24"},
        {"0 beyond the input's rank", {24, 1, 1, 0}, false, {}, "Component 3 is 0"},
        {"beyond int32", {int64_t{1} << 32}, false, {}, "must should fit into a int32"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        ModelBuilder m = OneNode("Reshape", {2, 3, 4}, {"s"});
        // The shape input is one-dimensional, and its single dimension is the number of target
        // components.
        m.Initializer(Int64Tensor("s", {static_cast<int64_t>(c.m_Shape.size())}, c.m_Shape, c.m_Raw));
        if (*c.m_Fragment)
        {
            EXPECT_REFUSED(m, c.m_Fragment);
            continue;
        }
        NetworkRecorder rec = Build(m);
        const LayerRecord& reshape = Only(rec, LayerType::Reshape);
        // The target shape stands both in the descriptor and in the layer's output information,
        // and the two have to agree.
        EXPECT_EQ(reshape.Desc<norvi::ReshapeDescriptor>().m_TargetShape.AsVector(), c.m_Expected);
        EXPECT_EQ(Dims(reshape.m_OutputInfos[0]), c.m_Expected);
    }

    ModelBuilder allowZero = OneNode("Reshape", {2, 3, 4}, {"s"});
    allowZero.Initializer(Int64Tensor("s", {2}, {0, -1}));
    // With allowzero set, a 0 means a dimension of size zero and no longer "copy from the input",
    // so the meaning assumed above would be wrong.
    Attr(allowZero).Int("allowzero", 1);
    EXPECT_REFUSED(allowZero, "Attribute allowzero of Reshape node 'n' has the value 1");
}

TEST(OnnxReshape, DeclaredOutputsAndRunTimeShapes)
{
    // A declared output wins over the shape input.
    ModelBuilder declared = OneNode("Reshape", {2, 3, 4}, {"s"}, {4, 6});
    // By itself -1 would resolve to [24]. The declared [4, 6] has the same 24 elements and takes
    // precedence.
    declared.Initializer(Int64Tensor("s", {1}, {-1}));
    EXPECT_EQ(Only(Build(declared), LayerType::Reshape).Desc<norvi::ReshapeDescriptor>().m_TargetShape.AsVector(),
              (std::vector<unsigned int>{4, 6}));

    // A shape computed at run time is taken only when the declared output confirms the guess from its length.
    ModelBuilder confirmed = OneNode("Reshape", {4, 3, 2}, {"s"}, {4, 6});
    // The shape is known here only by its length, 2. For the input [4, 3, 2] the guess is [4, 6],
    // the first dimension and the product of the others, and the declared output agrees.
    confirmed.Input("s", {2}, INT64);
    EXPECT_EQ(Only(Build(confirmed), LayerType::Reshape).Desc<norvi::ReshapeDescriptor>().m_TargetShape.AsVector(),
              (std::vector<unsigned int>{4, 6}));
    // [2, 12] would hold the right 24 elements, but it differs from the guess [4, 6], so the model
    // is refused.
    ModelBuilder contradicted = OneNode("Reshape", {4, 3, 2}, {"s"}, {2, 12});
    contradicted.Input("s", {2}, INT64);
    EXPECT_REFUSED(contradicted, "The shape input 's' of Reshape node 'n' is not a constant");
    ModelBuilder undeclared = OneNode("Reshape", {4, 3, 2}, {"s"});
    undeclared.Input("s", {2}, INT64);
    EXPECT_REFUSED(undeclared, "no declared output shape confirms");
    ModelBuilder longShape = OneNode("Reshape", {4, 3, 2}, {"s"}, {24});
    // From three shape values no guess is made, so a declared output does not help either.
    longShape.Input("s", {3}, INT64);
    EXPECT_REFUSED(longShape, "Invalid input shape 's' in Reshape layer 'n'");

    // A reshaped constant stays a constant: no reshape layer, one constant layer of the new shape.
    ModelBuilder constant;
    // There is no graph input at all; both operands are initializers, so the reshape can be
    // settled while parsing.
    constant.Output("y", {3, 2});
    constant.Initializer("c", {2, 3}, Iota(6));
    constant.Initializer(Int64Tensor("s", {2}, {3, 2}));
    constant.Node("Reshape", {"c", "s"}, {"y"}, "n");
    NetworkRecorder rec = Build(constant);
    EXPECT_EQ(rec.Count(LayerType::Reshape), 0u);
    ASSERT_EQ(rec.Count(LayerType::Constant), 1u);
    EXPECT_EQ(Dims(Only(rec, LayerType::Constant).m_ConstantInfos[0]), (std::vector<unsigned int>{3, 2}));
    EXPECT_EQ(rec.UnconnectedInputs(), 0u);
}

TEST(OnnxFlatten, Axis)
{
    // Flatten folds the dimensions before the axis into one and those from the axis on into
    // another.
    struct Case
    {
        int64_t m_Axis;
        std::vector<unsigned int> m_Expected;
    };
    // For [2, 3, 4, 5]: axis 2 gives 2 * 3 = 6 and 4 * 5 = 20. Axis 0 has nothing before it, which
    // counts as 1, leaving 120. Axis -1 becomes 4 - 1 = 3, giving 24 and 5.
    const Case cases[] = {{2, {6, 20}}, {0, {1, 120}}, {-1, {24, 5}}, {1, {2, 60}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Axis);
        // The declared output [7] is wrong on purpose. Unlike Reshape, Flatten has to go by its
        // axis and disregard the declaration.
        ModelBuilder m = OneNode("Flatten", {2, 3, 4, 5}, {}, {7});
        Attr(m).Int("axis", c.m_Axis);
        const NetworkRecorder rec = Build(m);
        const LayerRecord& reshape = Only(rec, LayerType::Reshape);
        EXPECT_EQ(reshape.Desc<norvi::ReshapeDescriptor>().m_TargetShape.AsVector(), c.m_Expected);
    }
    ModelBuilder bad = OneNode("Flatten", {2, 3, 4, 5});
    Attr(bad).Int("axis", 4);
    EXPECT_REFUSED(bad, "Axis '4' invalid. Tensor has '4' dimensions in FlattenLayer 'n'");
    ModelBuilder veryNegative = OneNode("Flatten", {2, 3, 4, 5});
    // The rank is added before the check, so -5 + 4 = -1 is the number shown in the message and
    // not the -5 of the model.
    Attr(veryNegative).Int("axis", -5);
    EXPECT_REFUSED(veryNegative, "Axis '-1' invalid. Tensor has '4' dimensions in FlattenLayer 'n'");
}

TEST(OnnxUnsqueeze, Axes)
{
    ModelBuilder attr = OneNode("Unsqueeze", {3, 4});
    // Axes are positions in the result and need not be sorted. On [3, 4], inserting at 0 and then
    // at 2 gives [1, 3, 1, 4]; taking them as listed, 2 first, would give [1, 3, 4, 1].
    Attr(attr).Ints("axes", {2, 0});
    EXPECT_EQ(Dims(Only(Build(attr), LayerType::Reshape).m_OutputInfos[0]), (std::vector<unsigned int>{1, 3, 1, 4}));

    // A scalar has no dimensions, and a single axis 0 turns it into [1].
    ModelBuilder scalar = OneNode("Unsqueeze", {});
    Attr(scalar).Ints("axes", {0});
    EXPECT_EQ(Dims(Only(Build(scalar), LayerType::Reshape).m_OutputInfos[0]), (std::vector<unsigned int>{1}));

    // Newer ONNX operator sets pass the axes as a second input and not as an attribute. That
    // constant has to be readable in both storage forms.
    for (bool raw : {false, true})
    {
        ModelBuilder input = OneNode("Unsqueeze", {3, 4}, {"axes"});
        input.Initializer(Int64Tensor("axes", {1}, {1}, raw));
        EXPECT_EQ(Dims(Only(Build(input), LayerType::Reshape).m_OutputInfos[0]), (std::vector<unsigned int>{3, 1, 4}));
    }

    ModelBuilder beyond = OneNode("Unsqueeze", {3, 4});
    Attr(beyond).Ints("axes", {5});
    EXPECT_REFUSED(beyond, "Axis 5 of Unsqueeze node 'n' lies beyond the 2 dimensions");
    ModelBuilder tooMany = OneNode("Unsqueeze", {3, 4});
    Attr(tooMany).Ints("axes", {0, 1, 2, 3});
    EXPECT_REFUSED(tooMany, "lies beyond");
    ModelBuilder negative = OneNode("Unsqueeze", {3, 4}, {"axes"});
    // A negative axis is refused here and not counted from the end, unlike in Flatten and Concat.
    negative.Initializer(Int64Tensor("axes", {1}, {-1}));
    EXPECT_REFUSED(negative, "'CHECKED_INT32(int64Axes[i])' must be non-negative, received: -1");
    ModelBuilder runtime = OneNode("Unsqueeze", {3, 4}, {"axes"});
    runtime.Input("axes", {1}, INT64);
    EXPECT_REFUSED(runtime, "should be constant");
}

// ---------------------------------------------------------------------------------------------------------------
// Concat, Add, Pow, Shape, Gather, Constant.

TEST(OnnxConcat, AxesAndInputs)
{
    // a and b differ only in dimension 1, 2 against 5, so they can be joined only there and give
    // the declared 7.
    auto model = [](int64_t axis) {
        ModelBuilder m;
        m.Input("a", {1, 2, 3}).Input("b", {1, 5, 3}).Output("y", {1, 7, 3});
        m.Node("Concat", {"a", "b"}, {"y"}, "cat").Int("axis", axis);
        return m;
    };
    NetworkRecorder rec = Build(model(-2));
    const LayerRecord& concat = Only(rec, LayerType::Concat);
    const auto& d = concat.Desc<norvi::OriginsDescriptor>();
    // Axis -2 of three dimensions is -2 + 3 = 1, and the descriptor holds the non-negative form.
    EXPECT_EQ(d.GetConcatAxis(), 1u);
    EXPECT_EQ(d.GetNumViews(), 2u);
    // The second view begins where the first ends: a fills indices 0 and 1 of the axis, so b
    // starts at 2 and at 0 in the other dimensions.
    EXPECT_EQ(d.GetViewOrigin(1)[1], 2u);
    EXPECT_EQ(d.GetViewOrigin(1)[0], 0u);

    // For rank 3 the valid axes run from -3 to 2, so 3 and -4 are the nearest values outside on
    // either side.
    EXPECT_REFUSED(model(3), "Axis 3 of Concat node 'cat' is out of range [-3, 2]");
    EXPECT_REFUSED(model(4), "Axis 4 of Concat node 'cat' is out of range");
    EXPECT_REFUSED(model(-4), "Axis -4 of Concat node 'cat' is out of range");

    ModelBuilder noInputs;
    noInputs.Output("y", {1});
    noInputs.Node("Concat", {}, {"y"}, "cat").Int("axis", 0);
    EXPECT_REFUSED(noInputs, "Concat node 'cat' has no inputs");

    ModelBuilder ranks;
    // The ranks differ, 3 against 2. Inputs of a Concat are not padded with leading ones as those
    // of an Add are.
    ranks.Input("a", {1, 2, 3}).Input("b", {2, 3}).Output("y", {1, 7, 3});
    ranks.Node("Concat", {"a", "b"}, {"y"}, "cat").Int("axis", 1);
    EXPECT_REFUSED(ranks, "The number of dimensions: 2 for input tensors of the concatenation op should be 3");

    // A constant input becomes a constant layer.
    ModelBuilder constant;
    constant.Input("a", {1, 2}).Output("y", {1, 5});
    constant.Initializer("c", {1, 3}, {1, 2, 3});
    constant.Node("Concat", {"a", "c"}, {"y"}, "cat").Int("axis", 1);
    NetworkRecorder withConstant = Build(constant);
    EXPECT_EQ(withConstant.UnconnectedInputs(), 0u) << Describe(withConstant);
    EXPECT_EQ(Only(withConstant, LayerType::Concat).m_InputTypes[1], LayerType::Constant);
}

// Operands of lower rank get leading dimensions of 1 to match the other side. How that is done
// depends on the operand: a constant is restated in the new shape, a run-time tensor goes through
// a reshape layer.
TEST(OnnxAdd, BroadcastAndConstants)
{
    {
        ModelBuilder m = OneNode("Add", {1, 4, 2, 2}, {"B"});
        // [4, 1, 1] against a rank of 4 becomes [1, 4, 1, 1]. The constant layer is created with
        // that shape at once, so no reshape is needed.
        m.Initializer("B", {4, 1, 1}, {1, 2, 3, 4});
        NetworkRecorder rec = Build(m);
        EXPECT_EQ(rec.Count(LayerType::Reshape), 0u);
        const LayerRecord* constant = rec.One("Add:constant_of_B");
        ASSERT_NE(constant, nullptr) << Describe(rec);
        EXPECT_EQ(Dims(constant->m_OutputInfos[0]), (std::vector<unsigned int>{1, 4, 1, 1}));
        EXPECT_EQ(Only(rec, LayerType::Addition).m_Inputs[1].first, "Add:constant_of_B");
        EXPECT_EQ(Dims(Only(rec, LayerType::Addition).m_OutputInfos[0]), (std::vector<unsigned int>{1, 4, 2, 2}));
    }
    {
        ModelBuilder m = OneNode("Add", {1, 4, 2, 2}, {"B"});
        // The same tensor as a graph input has no data to restate, so a reshape layer named after
        // the tensor has to stand between it and the Addition.
        m.Input("B", {4, 1, 1});
        NetworkRecorder rec = Build(m);
        const LayerRecord* reshape = rec.One("Add:reshapeOfB");
        ASSERT_NE(reshape, nullptr) << Describe(rec);
        EXPECT_EQ(reshape->Desc<norvi::ReshapeDescriptor>().m_TargetShape.AsVector(),
                  (std::vector<unsigned int>{1, 4, 1, 1}));
        EXPECT_EQ(rec.UnconnectedInputs(), 0u);
    }
    {
        // Two Adds reading one constant share its constant layer; two reading one low-rank input share the
        // reshape.
        ModelBuilder m;
        m.Input("x", {1, 4, 2, 2}).Input("v", {4, 1, 1}).Output("y", {1, 4, 2, 2}).Output("z", {1, 4, 2, 2});
        m.Output("p", {1, 4, 2, 2}).Output("q", {1, 4, 2, 2});
        // B already has four dimensions, so it needs no reshape and the two counts below stay
        // independent: the one Constant is B, the one Reshape is for v.
        m.Initializer("B", {1, 4, 1, 1}, {1, 2, 3, 4});
        m.Node("Add", {"x", "B"}, {"y"}, "a1");
        // The operands are swapped in a2 and a4, so sharing has to work on either side of the Add.
        m.Node("Add", {"B", "x"}, {"z"}, "a2");
        m.Node("Add", {"x", "v"}, {"p"}, "a3");
        m.Node("Add", {"v", "x"}, {"q"}, "a4");
        NetworkRecorder rec = Build(m);
        EXPECT_EQ(rec.Count(LayerType::Constant), 1u) << Describe(rec);
        EXPECT_EQ(rec.Count(LayerType::Reshape), 1u) << Describe(rec);
        EXPECT_EQ(rec.Count(LayerType::Addition), 4u);
        EXPECT_EQ(rec.UnconnectedInputs(), 0u);
    }

    ModelBuilder mismatch = OneNode("Add", {2, 3}, {"b"});
    // Equal rank, but 2 against 3 and 3 against 2: in neither position do the sizes match or is
    // one of them 1.
    mismatch.Input("b", {3, 2});
    EXPECT_REFUSED(mismatch, "Broadcast is only supported for scalar or 1D tensors in Add node 'n'. Input dimensions "
                             "should either match or one should be of size 1 and here, tensor 'x' contains FLOAT and "
                             "has shape [2, 3] and tensor 'b' contains FLOAT and has shape [3, 2]");
    ModelBuilder rows = OneNode("Add", {2, 3}, {"b"});
    // 1 against 2 in the first dimension is stretched, 3 against 3 matches, and the result is
    // inferred as [2, 3].
    rows.Input("b", {1, 3});
    EXPECT_EQ(Dims(Only(Build(rows), LayerType::Addition).m_OutputInfos[0]), (std::vector<unsigned int>{2, 3}));
}

TEST(OnnxPow, Exponent)
{
    // The exponent is taken from the constant into the descriptor, from either storage form, so
    // the layer is left with one input.
    for (bool raw : {false, true})
    {
        ModelBuilder m = OneNode("Pow", {3}, {"e"});
        m.Initializer("e", {1}, {2.0f}, raw);
        NetworkRecorder rec = Build(m);
        EXPECT_FLOAT_EQ(Only(rec, LayerType::Pow).Desc<norvi::PowDescriptor>().m_Exponent, 2.0f);
        EXPECT_EQ(Only(rec, LayerType::Pow).m_Inputs.size(), 1u);
    }
    ModelBuilder two = OneNode("Pow", {3}, {"e"});
    two.Initializer("e", {2}, {2.0f, 3.0f});
    EXPECT_REFUSED(two, "Pow node only support exponent be scalar");
    ModelBuilder runtime = OneNode("Pow", {3}, {"e"});
    runtime.Input("e", {1});
    EXPECT_REFUSED(runtime, "Input tensor 1 should be constant in Pow node 'n'");
    ModelBuilder empty = OneNode("Pow", {3}, {"e"});
    // The shape promises one value and the data holds none. The count check has to report this
    // before the exponent is read.
    empty.Initializer(FloatTensor("e", {1}, {}));
    EXPECT_REFUSED(empty, "The number of data provided (0)");
}

TEST(OnnxShape, StartAndEndMustCoverTheShape)
{
    // The layer gives the whole shape, so start and end are accepted only when, after clipping,
    // they still cover all dimensions.
    struct Case
    {
        const char* m_What;
        std::vector<std::pair<const char*, int64_t>> m_Attributes;
        const char* m_Fragment;
    };
    // For rank 3: start -10 becomes -7 and is clipped to 0, and end 10 is clipped to 3, so both
    // still cover everything. Start 1 would leave out the first dimension and end -1, which is 2,
    // the last.
    const Case cases[] = {
        {"defaults", {}, ""},
        {"start clipped to 0", {{"start", -10}}, ""},
        {"end clipped to the rank", {{"end", 10}}, ""},
        {"start 1", {{"start", 1}}, "Attribute start of Shape node 'n' has the value 1"},
        {"end -1", {{"end", -1}}, "Attribute end of Shape node 'n' has the value -1"},
    };
    ModelBuilder scalar;
    // The shape of a scalar is a list of zero entries, so there would be nothing for the layer to
    // give.
    scalar.Input("x", {}).Output("y", {0}, INT64);
    scalar.Node("Shape", {"x"}, {"y"}, "n");
    EXPECT_REFUSED(scalar, "Shape node 'n' reads the scalar 'x', whose shape is empty");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        ModelBuilder m;
        m.Input("x", {2, 3, 4}).Output("y", {3}, INT64);
        NodeBuilder node = m.Node("Shape", {"x"}, {"y"}, "n");
        for (const auto& a : c.m_Attributes)
        {
            node.Int(a.first, a.second);
        }
        if (*c.m_Fragment)
        {
            EXPECT_REFUSED(m, c.m_Fragment);
            continue;
        }
        NetworkRecorder rec = Build(m);
        const LayerRecord& shape = Only(rec, LayerType::Shape);
        // The model declares INT64, but the layer's output has to be 32-bit.
        EXPECT_EQ(shape.m_OutputInfos[0].GetDataType(), norvi::DataType::Signed32);
        EXPECT_EQ(Dims(shape.m_OutputInfos[0]), (std::vector<unsigned int>{3}));
    }
}

TEST(OnnxGather, AxisAndConstantData)
{
    ModelBuilder m;
    m.Input("idx", {2}, INT64).Output("y", {3, 2}).OutputNoShape("z");
    m.Initializer("data", {3, 4}, Iota(12));
    // Axis -1 picks columns: data [3, 4] with two indices gives [3, 2]. Node g2 uses the default
    // axis 0, picks rows, and has no declared shape, so [2, 4] must be inferred.
    m.Node("Gather", {"data", "idx"}, {"y"}, "g").Int("axis", -1);
    m.Node("Gather", {"data", "idx"}, {"z"}, "g2");
    NetworkRecorder rec = Build(m);
    // The axis is passed on as written and not turned into 1, unlike the axis of a Concat.
    EXPECT_EQ(rec.One("g")->Desc<norvi::GatherDescriptor>().m_Axis, -1);
    EXPECT_EQ(Dims(rec.One("g2")->m_OutputInfos[0]), (std::vector<unsigned int>{2, 4}));
    // Both Gathers read data, and they have to share one constant layer.
    EXPECT_EQ(rec.Count(LayerType::Constant), 1u);
    EXPECT_EQ(rec.One("g")->m_InputTypes[0], LayerType::Constant);
    EXPECT_EQ(rec.UnconnectedInputs(), 0u);

    // Integer constants read as data: INT64 narrowed to int32, INT32 as it is.
    ModelBuilder ints;
    ints.Input("data", {5}).Output("y", {2}).Output("z", {2});
    ints.Initializer(Int64Tensor("i64", {2}, {4, 1}));
    onnx::TensorProto i32;
    i32.set_name("i32");
    i32.set_data_type(onnx::TensorProto::INT32);
    i32.add_dims(2);
    i32.add_int32_data(3);
    i32.add_int32_data(0);
    ints.Initializer(i32);
    ints.Node("Gather", {"data", "i64"}, {"y"}, "g");
    ints.Node("Gather", {"data", "i32"}, {"z"}, "g2");
    NetworkRecorder intRec = Build(ints);
    std::vector<std::vector<int32_t>> values;
    for (const auto& l : intRec.m_Layers)
    {
        if (l.m_Type == LayerType::Constant)
        {
            EXPECT_EQ(l.m_ConstantInfos[0].GetDataType(), norvi::DataType::Signed32);
            values.push_back(l.m_ConstantInts[0]);
        }
    }
    // Sorting makes the comparison independent of the order in which the two constant layers were
    // created.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::vector<int32_t>>{{3, 0}, {4, 1}}));

    // Works on a copy of the model above, whose initializer 0 is i64. 2 to the power 40 does not
    // fit into 32 bits and must be refused, not cut off.
    ModelBuilder bigIndex = ints;
    bigIndex.Graph()->mutable_initializer(0)->set_int64_data(0, int64_t{1} << 40);
    EXPECT_REFUSED(bigIndex, "'srcData[i]' must should fit into a int32");
    ModelBuilder wideAxis = m;
    // Node 0 is g and its single attribute the axis, so this puts an axis beyond int32 into a
    // model that otherwise builds.
    wideAxis.Graph()->mutable_node(0)->mutable_attribute(0)->set_i(int64_t{1} << 40);
    EXPECT_REFUSED(wideAxis, "must should fit into a int32");
}

TEST(OnnxConstant, Types)
{
    // The value tensor has no name of its own. The node's output y is what readers refer to, and
    // the layer is named after the node, c.
    auto model = [](const onnx::TensorProto& value) {
        ModelBuilder m;
        m.Output("y", {2});
        m.Node("Constant", {}, {"y"}, "c").Tensor("value", value);
        return m;
    };
    NetworkRecorder rec = Build(model(FloatTensor("", {2}, {1.5f, 2.5f})));
    const LayerRecord* constant = rec.One("c");
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->m_ConstantFloats[0], (std::vector<float>{1.5f, 2.5f}));

    // The empty float list is harmless here because the type is switched to INT32 and the matching
    // values are added. The refusal is thus about the type: integer constants are read from
    // initializers, as the Gather test shows, but not from a Constant node.
    onnx::TensorProto int32 = FloatTensor("", {2}, {});
    int32.set_data_type(onnx::TensorProto::INT32);
    int32.add_int32_data(1);
    int32.add_int32_data(2);
    EXPECT_REFUSED(model(int32), "Data type not support for Constant node 'c'");
    onnx::TensorProto dbl = FloatTensor("", {2}, {});
    dbl.set_data_type(onnx::TensorProto::DOUBLE);
    EXPECT_REFUSED(model(dbl), "'DOUBLE' is not a currently supported datatype for tensor");

    ModelBuilder noTensor;
    noTensor.Output("y", {1});
    // A value given through value_float and not through the value tensor is reported as missing.
    noTensor.Node("Constant", {}, {"y"}, "c").Float("value_float", 1.0f);
    EXPECT_REFUSED(noTensor, "Value not found for Constant node 'c'");
}

// ---------------------------------------------------------------------------------------------------------------
// Damaged models: every failure is an exception of the family.

TEST(OnnxRobustness, TruncatedAndMutatedModelsGiveExceptionsOfTheFamily)
{
    // Feeds damaged forms of three working models to the parser. Any of them may build or be
    // refused; the one condition is that a refusal is thrown as Exception or a type derived from
    // it.
    ModelBuilder dense = DenseBase();
    dense.Output("out", {2, 3});
    dense.Node("MatMul", {"X", "W"}, {"Y"}, "mm");
    dense.Node("Add", {"Y", "B"}, {"out"}, "add");
    const std::vector<std::string> seeds = {SmallConvNet().Binary(), dense.Binary(), GemmModel(true, true).Binary()};

    // The fixed seed and the exactly specified output of mt19937 give the same damaged models on
    // each run, so a failure can be repeated.
    std::mt19937 random(1234);
    size_t built = 0;
    for (const std::string& seed : seeds)
    {
        // The undamaged bytes are the first variant, which gives the final check something that
        // should build.
        std::vector<std::string> variants = {seed};
        // Cuts at 1, 8, 15 and so on, so that the end falls at varying places within fields.
        for (size_t cut = 1; cut < seed.size(); cut += 7)
        {
            variants.push_back(seed.substr(0, cut));
        }
        for (int i = 0; i < 150; ++i)
        {
            std::string mutated = seed;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f)
            {
                // Replaces a whole byte with a random one. Positions may repeat and the new byte
                // may equal the old, so a variant can differ in fewer places than flips says.
                mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
            }
            variants.push_back(mutated);
        }
        for (const std::string& bytes : variants)
        {
            onnx::ModelProto model;
            if (!model.ParseFromString(bytes))
            {
                continue; // the loader refuses those before any build
            }
            std::string text;
            // The surviving model is handed over as text, which saves a file per variant. The
            // bytes have already parsed, so the damage that gets this far lies in the contents and
            // tests the graph handling.
            google::protobuf::TextFormat::PrintToString(model, &text);
            auto parser = IOnnxParser::Create();
            try
            {
                // A model with no fields set prints as an empty text, and that is refused as a bad
                // argument before the graph is looked at. A model holding just a version number
                // takes its place.
                parser->CreateNetworkFromString(text.empty() ? "ir_version: 1" : text);
                ++built;
            }
            catch (const Exception&)
            {
            }
            catch (const std::exception& e)
            {
                // Handlers are tried in order, so this one sees only what the family's handler did
                // not take, such as an exception from the standard library that escaped the
                // parser.
                ADD_FAILURE() << "not an exception of the family: " << e.what();
            }
        }
    }
    // If each variant failed to parse or was refused, the loops would pass without having tested a
    // complete build, so at least one success is required.
    EXPECT_GT(built, 0u);
}
