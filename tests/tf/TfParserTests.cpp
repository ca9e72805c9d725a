//
// The TensorFlow front end: loading, the graph walk, bindings, constants and the type gate.
//
#include "TfTestHelpers.hpp"

#include "onnx/OnnxTestHelpers.hpp"

#include <norvi/Exceptions.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace tftest;
using norvi::DataType;
using norvi::LayerType;
using norvi::TensorShape;
using onnxtest::Dims;
using onnxtest::Record;

namespace
{

/// A scratch file, removed at the end.
class TempFile
{
public:
    // The stream is a local of the constructor, so it is flushed and closed before any caller can
    // ask for the path. A test can hand Path() to the parser straight away.
    explicit TempFile(const std::string& content, const std::string& suffix = ".pb")
    {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps files within one process apart. The third file of process 812 with the default
        // suffix is orvantis-tf-812-2.pb when the count starts at 0.
        m_Path = (std::filesystem::temp_directory_path() /
                  ("orvantis-tf-" + std::to_string(getpid()) + "-" + std::to_string(s_Counter++) + suffix))
                     .string();
        // Binary mode writes the bytes as given, which a serialized graph needs because it may
        // contain newline or zero bytes.
        std::ofstream file(m_Path, std::ios::binary);
        file << content;
    }
    ~TempFile() { std::remove(m_Path.c_str()); }
    const char* Path() const { return m_Path.c_str(); }

private:
    // Shared by all instances and raised once per constructed file, so two TempFiles alive in the
    // same test get different names.
    static inline int s_Counter = 0;
    std::string m_Path;
};

/// Runs f on a thread of a 1 MiB stack (the process's main thread has 8 MiB).
void RunOnSmallStack(const std::function<void()>& f)
{
    pthread_attr_t attributes;
    // The attributes object has to be initialised before the stack size can be set on it, and the
    // size takes effect only for a thread created with that object.
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1u << 20);
    pthread_t thread;
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // pthread_create takes. The callable travels through the void pointer argument instead.
    auto run = [](void* argument) -> void* {
        try
        {
            (*static_cast<const std::function<void()>*>(argument))();
        }
        catch (const std::exception& e)
        {
            // An exception leaving a thread's start function would end the whole process, so it is
            // turned into an ordinary test failure here.
            ADD_FAILURE() << e.what();
        }
        return nullptr;
    };
    // The const is cast away because the argument is a void pointer; the thread casts it back to a
    // const function before calling. A failed ASSERT returns from this helper only, not from the
    // test that called it.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&f)), 0);
    // Joining before the return keeps f, and whatever it captured by reference, alive while the
    // thread runs. It also makes results written by f readable to the caller afterwards.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

/// b and a, each through its own Relu: the walk reaches b first when relu_b is requested first.
GraphBuilder TwoInputGraph()
{
    GraphBuilder g;
    g.Placeholder("a");
    g.Placeholder("b");
    // The two branches share no node, so the order in which they are visited depends on the order
    // of the requested outputs alone, not on a dependency between them.
    g.Op("Relu", "relu_a", {"a"});
    g.Op("Relu", "relu_b", {"b"});
    return g;
}

} // namespace

// Builds three times successfully on one parser, with one failed build in between, to show that
// the bindings describe the latest build and that nothing is carried over from earlier ones.
TEST(TfParserBindings, IdsFollowTheWalkAndStartAgainOnEveryBuild)
{
    auto parser = norviTfParser::ITfParser::Create();
    const GraphBuilder first = TwoInputGraph();
    // The shapes differ in their last dimension, 2 for a and 3 for b, so swapped bindings would
    // show up in the dimensions as well as in the ids. Requesting relu_b first reverses the order
    // in which the nodes were added.
    norvi::INetworkPtr network = parser->CreateNetworkFromString(
        first.Text().c_str(), {{"a", TensorShape({1, 2})}, {"b", TensorShape({1, 3})}}, {"relu_b", "relu_a"});
    ASSERT_NE(network, nullptr);

    struct Case
    {
        bool input;
        const char* name;
        // Inputs and outputs are numbered separately, each from 0, so b and relu_b both expect id
        // 0 while a and relu_a both expect 1.
        int id;
        std::vector<unsigned int> dims;
    };
    const Case cases[] = {
        {true, "b", 0, {1, 3}},       {true, "a", 1, {1, 2}},        {false, "relu_b", 0, {1, 3}},
        {false, "relu_a", 1, {1, 2}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto info = c.input ? parser->GetNetworkInputBindingInfo(c.name)
                                  : parser->GetNetworkOutputBindingInfo(c.name);
        // The first member of the pair is the binding id and the second is the tensor info. A Relu
        // keeps its input's shape, which is why relu_b expects the dimensions {1, 3} given for b.
        EXPECT_EQ(info.first, c.id);
        EXPECT_EQ(Dims(info.second), c.dims);
        EXPECT_EQ(info.second.GetDataType(), DataType::Float32);
    }
    // A node of the graph that is no binding, in both queries.
    EXPECT_THROW(parser->GetNetworkInputBindingInfo("relu_a"), InvalidArgumentException);
    // Written out as try and catch, unlike the check before it, because the message is examined
    // too. ADD_FAILURE covers the case in which the query returns normally.
    try
    {
        parser->GetNetworkOutputBindingInfo("a");
        ADD_FAILURE() << "no exception";
    }
    catch (const InvalidArgumentException& e)
    {
        // The expected text stops right after the colon that follows the source file name, so the
        // test does not depend on the line from which the exception is thrown.
        EXPECT_TRUE(StartsWith(e.what(), "Unknown output 'a'  at function GetBindingInfo [src/norviTfParser/TfParser:"))
            << e.what();
    }

    // A second build on the same object answers for the second graph only, from id 0 again.
    GraphBuilder second;
    second.Placeholder("x");
    second.Op("Sigmoid", "y", {"x"});
    // Assigning to network releases the first one, while the parser object stays the same. Its
    // bindings must now come from this graph.
    network = parser->CreateNetworkFromString(second.Text().c_str(), {{"x", TensorShape({4})}}, {"y"});
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("x").first, 0);
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("y").first, 0);
    // Both names were valid bindings after the first build, so they would still be found if the
    // old bindings survived.
    EXPECT_THROW(parser->GetNetworkInputBindingInfo("b"), InvalidArgumentException);
    EXPECT_THROW(parser->GetNetworkOutputBindingInfo("relu_b"), InvalidArgumentException);

    // A build that fails leaves nothing that the next build could trip over.
    EXPECT_NE(BuildError(*parser, first.Text(), {{"a", TensorShape({1})}}, {"relu_b"}), "");
    // The failed build before this gave no shape for b, which relu_b depends on. This one supplies
    // both shapes and succeeds; an empty string stands for success. Naming relu_a twice is
    // accepted and yields a single binding with id 0.
    EXPECT_EQ(BuildError(*parser, first.Text(), {{"a", TensorShape({1})}, {"b", TensorShape({2})}},
                         {"relu_a", "relu_a"}),
              "");
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("a").first, 0);
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("relu_a").first, 0);
    EXPECT_THROW(parser->GetNetworkOutputBindingInfo("relu_b"), InvalidArgumentException);
}

TEST(TfParserLoading, FilesStringsAndTheirFailures)
{
    GraphBuilder g;
    g.Placeholder("x");
    g.Op("Relu", "y", {"x"});
    const TempFile text(g.Text(), ".pbtxt");
    const TempFile binary(g.Binary());
    // Cutting three bytes off the end leaves the last record shorter than its length prefix
    // announces, so the binary parse must fail instead of returning a partial graph.
    const TempFile damaged(g.Binary().substr(0, g.Binary().size() - 3));
    // Zero bytes are a valid encoding of a protobuf message without fields. The parse therefore
    // succeeds with an empty graph, and the refusal comes later, when the input x named in the
    // shapes is looked up.
    const TempFile empty("");
    // The protobuf text format rejects field names that the message does not define, so one
    // misspelt field fails the whole file.
    const TempFile unknownField("node { name: \"x\" op: \"Placeholder\" colour: 3 }", ".pbtxt");
    // Derived from the name of a file that this process created, which makes it very unlikely that
    // something exists under it.
    const std::string missing = std::string(text.Path()) + ".missing";
    // A directory exists but is not a graph file. The table expects it to be reported as failing
    // to open, not as an empty or damaged graph.
    const std::string directory = std::filesystem::temp_directory_path().string();
    const ShapeMap shapes = {{"x", TensorShape({2})}};

    enum Kind
    {
        Text,
        Binary
    };
    struct Case
    {
        const char* name;
        Kind kind;
        std::string path;
        std::vector<std::string> outputs;
        // Compared as a prefix, so a case may stop early, for instance before the function name or
        // the source location.
        std::string expectedStart; // "" when it builds
        // Tells the two exception types apart: true expects FileNotFoundException, and false
        // covers a ParseException as well as a successful build.
        bool fileNotFound;
    };
    const Case cases[] = {
        {"text file", Text, text.Path(), {"y"}, "", false},
        {"binary file", Binary, binary.Path(), {"y"}, "", false},
        {"missing text file", Text, missing, {"y"}, "Graph file " + missing + " failed to open  at function "
                                                                              "CreateNetworkFromTextFile", true},
        {"missing binary file", Binary, missing, {"y"}, "Graph file " + missing + " failed to open  at function "
                                                                                  "CreateNetworkFromBinaryFile",
         true},
        {"a directory", Binary, directory, {"y"}, "Graph file " + directory + " failed to open ", true},
        {"binary read as text", Text, binary.Path(), {"y"}, "Failed to parse graph file  at function", false},
        {"text read as binary", Binary, text.Path(), {"y"}, std::string("Failed to parse protobuf file ") +
                                                                text.Path() + "  at function",
         false},
        {"truncated binary", Binary, damaged.Path(), {"y"}, std::string("Failed to parse protobuf file ") +
                                                                damaged.Path(),
         false},
        {"unknown field name", Text, unknownField.Path(), {"y"}, "Failed to parse graph file", false},
        {"empty binary file", Binary, empty.Path(), {"y"}, "Couldn't find requested input node 'x' in graph", false},
        {"no outputs", Binary, binary.Path(), {}, "requestedOutputs must have at least one entry  at function "
                                                  "CreateNetworkFromGraphDef",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh parser for each case, so the binding query after a successful build cannot be
        // answered from an earlier case.
        auto parser = norviTfParser::ITfParser::Create();
        std::string message;
        bool fileNotFound = false;
        // Just the two expected exception types are caught. Another type leaves the test body and
        // is reported by the framework as a failure, so a wrong type cannot pass with the right
        // message.
        try
        {
            norvi::INetworkPtr network = c.kind == Text
                                             ? parser->CreateNetworkFromTextFile(c.path.c_str(), shapes, c.outputs)
                                             : parser->CreateNetworkFromBinaryFile(c.path.c_str(), shapes, c.outputs);
            EXPECT_NE(network, nullptr);
        }
        catch (const FileNotFoundException& e)
        {
            message = e.what();
            fileNotFound = true;
        }
        catch (const ParseException& e)
        {
            message = e.what();
        }
        // Checked for each case, including those that build, where the flag has to remain false.
        EXPECT_EQ(fileNotFound, c.fileNotFound);
        if (c.expectedStart.empty())
        {
            EXPECT_EQ(message, "");
            EXPECT_EQ(parser->GetNetworkOutputBindingInfo("y").first, 0);
        }
        else
        {
            EXPECT_TRUE(StartsWith(message, c.expectedStart)) << message;
        }
    }

    auto parser = norviTfParser::ITfParser::Create();
    // Null pointers belong to a third category, InvalidArgumentException: the caller misused the
    // interface, and no file or graph was at fault.
    EXPECT_THROW(parser->CreateNetworkFromString(nullptr, shapes, {"y"}), InvalidArgumentException);
    EXPECT_THROW(parser->CreateNetworkFromTextFile(nullptr, shapes, {"y"}), InvalidArgumentException);
    EXPECT_THROW(parser->CreateNetworkFromBinaryFile(nullptr, shapes, {"y"}), InvalidArgumentException);
}

TEST(TfParserLoading, DeepNestingIsRefusedByTheParserLimit)
{
    // Attribute values nested through function attributes, 150 deep: past the parser's limit of 100.
    std::string text = "node { name: \"x\" op: \"Placeholder\" ";
    const int depth = 150;
    for (int i = 0; i < depth; ++i)
    {
        // Each round opens three messages, attr, value and func, and leaves them open for the next
        // round to nest inside. With 150 rounds that gives 450 levels below the node, closed again
        // by three braces per round in the second loop.
        text += "attr { key: \"a\" value { func { name: \"f\" ";
    }
    for (int i = 0; i < depth; ++i)
    {
        text += "} } } ";
    }
    text += "}";
    auto parser = norviTfParser::ITfParser::Create();
    // On failure just the length of the text is printed, since the nested text itself would flood
    // the log.
    EXPECT_TRUE(StartsWith(BuildError(*parser, text, {}, {"x"}), "Failed to parse graph file")) << text.size();
}

// Feeds one input string at a time to a Relu and checks how its name and output index are split. A
// number can fail in two places: the range check refuses 101, while 100 passes it and is then
// refused because s has no such slot.
TEST(TfParserWalk, OutputIdsAndInputResolution)
{
    struct Case
    {
        const char* input;
        std::string expectedStart; // "" when it builds
    };
    // The twenty-digit index exceeds 64 bits (2^64 is about 1.8 * 10^19) and must still count as
    // out of range, not as something that is no number. For a missing node the message repeats the
    // input as written, so t:0 keeps its suffix.
    const Case cases[] = {
        {"s", ""},
        {"s:0", ""},
        {"s:1", "The requested output slot #1 for s does not exist"},
        {"s:100", "The requested output slot #100 for s does not exist"},
        {"s:101", "Output tensor id is out of range for s:101  at function ParseOutputId"},
        {"s:-1", "Output tensor id is out of range for s:-1"},
        {"s:99999999999999999999", "Output tensor id is out of range for s:99999999999999999999"},
        {"s:x", "Output tensor id is not a number for s:x"},
        {"s:", "Output tensor id is not a number for s:"},
        {"s:1x", "Output tensor id is not a number for s:1x"},
        {"t", "Can't find node 't', which is listed as an input of 'r'"},
        {"t:0", "Can't find node 't:0', which is listed as an input of 'r'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        GraphBuilder g;
        g.Placeholder("s");
        g.Op("Relu", "r", {c.input});
        const std::string error = BuildError(g, {{"s", TensorShape({2})}}, {"r"});
        if (c.expectedStart.empty())
        {
            EXPECT_EQ(error, "");
        }
        else
        {
            EXPECT_TRUE(StartsWith(error, c.expectedStart)) << error;
        }
    }
}

// Each case builds a small graph with its own function and gives the shapes and outputs to
// request. The walk starts at the requested outputs and follows inputs backwards, which explains
// why an unsupported node matters in one case and not in another.
TEST(TfParserWalk, GraphShapes)
{
    struct Case
    {
        const char* name;
        std::function<void(GraphBuilder&)> build;
        ShapeMap shapes;
        std::vector<std::string> outputs;
        std::string expectedStart; // "" when it builds
    };
    const ShapeMap s = {{"s", TensorShape({2})}};
    const Case cases[] = {
        {"control input of a missing node is ignored",
         [](GraphBuilder& g) {
             g.Placeholder("s");
             // The leading ^ marks a control input, which orders execution in TensorFlow and
             // carries no data. The name behind it is not looked up, so the node may be absent,
             // and it does not add to the Relu's input count.
             g.Op("Relu", "r", {"s", "^missing"});
         },
         s, {"r"}, ""},
        {"an Assert as control input is ignored",
         [](GraphBuilder& g) {
             g.Placeholder("s");
             g.Node("Assert", "check", {"s"});
             g.Op("Relu", "r", {"s", "^check"});
         },
         s, {"r"}, ""},
        {"an Assert read as data is never parsed",
         [](GraphBuilder& g) {
             g.Placeholder("s");
             g.Node("Assert", "check", {"s"});
             // Here check is an ordinary input, so the Relu needs a tensor from it. The Assert is
             // passed over without producing one, and the error arises when the Relu asks for its
             // result.
             g.Op("Relu", "r", {"check"});
         },
         s, {"r"}, "Node with name 'check' has not been parsed"},
        {"an unsupported node nobody reads",
         [](GraphBuilder& g) {
             g.Placeholder("s");
             g.Op("Relu", "r", {"s"});
             // Nothing on the path from r back to s reads f, so the walk does not reach it and its
             // unknown operation does no harm.
             g.Op("Frobnicate", "f", {"s"});
         },
         s, {"r"}, ""},
        {"an unsupported node that is read",
         [](GraphBuilder& g) {
             g.Placeholder("s");
             g.Op("Frobnicate", "f", {"s"});
             g.Op("Relu", "r", {"f"});
         },
         s, {"r"}, "Unsupported operation Frobnicate in tensorflow::GraphDef  at function LoadNodeDef"},
        {"a cycle",
         [](GraphBuilder& g) {
             // Neither node can be finished before the other, so the walk has to notice that it
             // has come back to a node still in progress. No shapes are needed, as the graph has
             // no Placeholder.
             g.Op("Relu", "a", {"b"});
             g.Op("Relu", "b", {"a"});
         },
         {}, {"a"}, "Cycle detected in graph  at function LoadGraphDef"},
        {"a node reading itself",
         [](GraphBuilder& g) { g.Op("Relu", "a", {"a"}); }, {}, {"a"}, "Cycle detected in graph"},
        {"a requested output with an index",
         [](GraphBuilder& g) {
             // Requested outputs are matched as whole node names. An index suffix that is valid in
             // a node's input list, such as s:0, is not split off here.
             g.Placeholder("s");
             g.Op("Relu", "r", {"s"});
         },
         s, {"r:0"}, "Couldn't find requested output node 'r:0' in graph"},
        {"an input shape for no node",
         [](GraphBuilder& g) {
             // A shape must name a node that exists in the graph, even though r could be built
             // from s alone.
             g.Placeholder("s");
             g.Op("Relu", "r", {"s"});
         },
         {{"s", TensorShape({2})}, {"zz", TensorShape({2})}}, {"r"}, "Couldn't find requested input node 'zz'"},
        {"a Placeholder without a shape",
         [](GraphBuilder& g) {
             g.Placeholder("s");
             g.Op("Relu", "r", {"s"});
         },
         {}, {"r"}, "Missing input shape for Placeholder 's'  at function ParsePlaceholder"},
        {"a shape for a node that is not reached",
         [](GraphBuilder& g) {
             // The counterpart of the zz case: the node named by the extra shape exists, and that
             // is enough even though no requested output depends on it.
             g.Placeholder("s");
             g.Placeholder("unused");
             g.Op("Relu", "r", {"s"});
         },
         {{"s", TensorShape({2})}, {"unused", TensorShape({2})}}, {"r"}, ""},
        {"two inputs for a Relu",
         [](GraphBuilder& g) {
             // The same tensor listed twice counts as two inputs; duplicates are not merged before
             // the count is checked.
             g.Placeholder("s");
             g.Op("Relu", "r", {"s", "s"});
         },
         s, {"r"}, "Unexpected number of inputs for node r. Expected 1, found 2"},
        {"an Identity of a second output",
         [](GraphBuilder& g) {
             // An Identity passes its source through, so the slot it asks for must exist on that
             // source. The message names s, not i.
             g.Placeholder("s");
             g.Op("Identity", "i", {"s:1"});
             g.Op("Relu", "r", {"i"});
         },
         s, {"r"}, "The requested output slot #1 for s does not exist"},
        {"a second output of an Identity",
         [](GraphBuilder& g) {
             // The reverse case: the Identity has a single output of its own, slot 0, and the
             // message names i because the lookup fails there.
             g.Placeholder("s");
             g.Op("Identity", "i", {"s"});
             g.Op("Relu", "r", {"i:1"});
         },
         s, {"r"}, "The requested output slot #1 for i does not exist"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        c.build(g);
        const std::string error = BuildError(g, c.shapes, c.outputs);
        if (c.expectedStart.empty())
        {
            EXPECT_EQ(error, "");
        }
        else
        {
            EXPECT_TRUE(StartsWith(error, c.expectedStart)) << error;
        }
    }
}

// Chains Identity nodes before and after a Tanh and requests two of them, to show that they
// resolve to the tensor behind them even when they are outputs themselves.
TEST(TfParserWalk, IdentityChainsAddNoLayers)
{
    GraphBuilder g;
    g.Placeholder("s");
    g.Op("Identity", "i1", {"s"});
    g.Op("Identity", "i2", {"i1"});
    g.Op("Tanh", "t", {"i2"});
    g.Op("Identity", "i3", {"t"});
    auto parser = norviTfParser::ITfParser::Create();
    norvi::INetworkPtr network =
        parser->CreateNetworkFromString(g.Text().c_str(), {{"s", TensorShape({1, 5})}}, {"i3", "i2", "i3"});
    const auto recorded = Record(*network);
    // s, t and one output layer per distinct requested name.
    ASSERT_EQ(recorded.m_Layers.size(), 4u);
    const auto tanhLayers = recorded.Find("t");
    // A fatal check, because the next lines index the first element.
    ASSERT_EQ(tanhLayers.size(), 1u);
    EXPECT_EQ(tanhLayers[0]->m_Inputs[0].first, "s");
    EXPECT_EQ(tanhLayers[0]->Desc<norvi::ActivationDescriptor>().m_ActivationFunction,
              norvi::ActivationFunction::TanH);
    // Each pair holds a requested Identity and the layer that must feed its output layer directly.
    // From i3 the chain leads back to t, and from i2 through i1 to s.
    for (const auto& output : {std::make_pair("i3", "t"), std::make_pair("i2", "s")})
    {
        const auto layers = recorded.Find(output.first);
        ASSERT_EQ(layers.size(), 1u) << output.first;
        EXPECT_EQ(layers[0]->m_Type, LayerType::Output);
        EXPECT_EQ(layers[0]->m_Inputs[0].first, output.second);
        EXPECT_EQ(Dims(parser->GetNetworkOutputBindingInfo(output.first).second), (std::vector<unsigned>{1, 5}));
    }
    // Ids follow the walk, not the request list. Although i3 is requested first, it depends on t,
    // which depends on i2, so i2 is completed first and takes 0. The repeated i3 takes no further
    // id.
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("i3").first, 1);
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("i2").first, 0);
}

// Varies the type attributes on a single Relu and checks which of them stop the build. The message
// shows the type that was consulted, which makes the precedence between T and dtype visible.
TEST(TfParserWalk, TypeGate)
{
    struct Case
    {
        const char* name;
        std::function<void(NodeBuilder&)> setType;
        std::string expectedStart;
    };
    const Case cases[] = {
        {"float", [](NodeBuilder& n) { n.Type("T", tensorflow::DT_FLOAT); }, ""},
        {"int32", [](NodeBuilder& n) { n.Type("T", tensorflow::DT_INT32); }, ""},
        {"no type at all", [](NodeBuilder&) {}, ""},
        {"int64", [](NodeBuilder& n) { n.Type("T", tensorflow::DT_INT64); },
         "Currently only FLOAT and INT32 are supported for tensorflow nodes (apart from Const). Got DT_INT64 for "
         "Node r  at function LoadNodeDef"},
        {"dtype when there is no T", [](NodeBuilder& n) { n.Type("dtype", tensorflow::DT_HALF); },
         "Currently only FLOAT and INT32 are supported for tensorflow nodes (apart from Const). Got DT_HALF"},
        {"T wins over dtype",
         [](NodeBuilder& n) {
             // dtype is set to a refused type and T to an accepted one, so the build can succeed
             // only if T is the attribute that decides.
             n.Type("dtype", tensorflow::DT_HALF);
             n.Type("T", tensorflow::DT_FLOAT);
         },
         ""},
        {"a value outside the enumeration", [](NodeBuilder& n) { n.Type("T", 77); },
         "Currently only FLOAT and INT32 are supported for tensorflow nodes (apart from Const). Got 77 for Node r"},
        {"a list of types", [](NodeBuilder& n) { n.Attr("T").mutable_list()->add_type(tensorflow::DT_FLOAT); },
         "Currently only FLOAT and INT32 are supported for tensorflow nodes (apart from Const). Got DT_INVALID"},
        {"the type gate runs before the table lookup",
         [](NodeBuilder& n) {
             // This operation name has no handler, so the node is wrong in two ways. The expected
             // message is the one about the type, which fixes the order of the two checks.
             n->set_op("Frobnicate");
             n.Type("T", tensorflow::DT_STRING);
         },
         "Currently only FLOAT and INT32 are supported for tensorflow nodes (apart from Const). Got DT_STRING"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        g.Placeholder("s");
        // Held in a named variable so the case can go on editing the node after it was added. The
        // graph must not be serialized before setType has run.
        NodeBuilder r = g.Node("Relu", "r", {"s"});
        c.setType(r);
        // Binary, so that a value outside the enumeration reaches the front end unchanged.
        const TempFile file(g.Binary());
        auto parser = norviTfParser::ITfParser::Create();
        std::string error;
        try
        {
            parser->CreateNetworkFromBinaryFile(file.Path(), {{"s", TensorShape({2})}}, {"r"});
        }
        catch (const ParseException& e)
        {
            error = e.what();
        }
        EXPECT_TRUE(c.expectedStart.empty() ? error.empty() : StartsWith(error, c.expectedStart)) << error;
    }
}

TEST(TfParserConst, ValuesShapesAndRefusals)
{
    using tensorflow::TensorProto;
    // Makes a float tensor with a given shape and a raw content of a chosen size. The bytes are
    // zero because these cases are about the size: 8 bytes hold two floats, while shape {3} needs
    // 12 bytes and shape {1} needs 4.
    auto withContent = [](std::vector<int64_t> dims, size_t bytes) {
        TensorProto t = FloatTensor(dims, {});
        t.set_tensor_content(std::string(bytes, '\0'));
        return t;
    };
    struct Case
    {
        const char* name;
        std::function<void(GraphBuilder&)> build;
        std::string expectedStart;
        std::vector<unsigned int> dims;
        // Expected values by type. A successful case fills one of floats and ints and leaves the
        // other empty, and which one is filled also decides the expected data type.
        std::vector<float> floats;
        std::vector<int32_t> ints;
    };
    // The size cases probe different limits. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits,
    // and three dimensions of 2^30 give 2^90, beyond 64 bits. 2^28 floats stay below the element
    // limit but need 2^30 bytes, so the byte limit refuses them.
    const Case cases[] = {
        {"one listed value fills the shape", [](GraphBuilder& g) { g.Const("c", FloatTensor({2, 2}, {5})); }, "",
         {2, 2}, {5, 5, 5, 5}, {}},
        {"the last listed value fills the rest", [](GraphBuilder& g) { g.Const("c", FloatTensor({4}, {1, 2})); }, "",
         {4}, {1, 2, 2, 2}, {}},
        {"tensor_content", [](GraphBuilder& g) { g.Const("c", {3}, {1.5f, -2.f, 4.f}); }, "", {3}, {1.5f, -2.f, 4.f},
         {}},
        {"a scalar int", [](GraphBuilder& g) { g.Const("c", IntTensor({}, {7})); }, "", {1}, {}, {7}},
        {"a list without a shape", [](GraphBuilder& g) { g.Const("c", IntTensor({}, {7, 8, 9})); }, "", {3}, {},
         {7, 8, 9}},
        {"more values than the shape",
         [](GraphBuilder& g) { g.Const("c", FloatTensor({2}, {1, 2, 3})); },
         "Number of elements (3) should be less than or equal to the number of elements implied by the shape "
         "argument (2) for Const node - c  at function",
         {}, {}, {}},
        {"values with a zero dimension", [](GraphBuilder& g) { g.Const("c", FloatTensor({0}, {1})); },
         "Number of elements (1) should be less than or equal to the number of elements implied by the shape "
         "argument (0)",
         {}, {}, {}},
        {"tensor_content without a shape", [&](GraphBuilder& g) { g.Const("c", withContent({}, 8)); },
         "No tensor shape found for Const node - c", {}, {}, {}},
        {"tensor_content too short", [&](GraphBuilder& g) { g.Const("c", withContent({3}, 8)); },
         "Const node - c holds 8 bytes of tensor_content, but its shape needs 3 elements of 4 bytes", {}, {}, {}},
        {"tensor_content too long", [&](GraphBuilder& g) { g.Const("c", withContent({1}, 8)); },
         "Const node - c holds 8 bytes of tensor_content, but its shape needs 1 elements of 4 bytes", {}, {}, {}},
        {"no values", [](GraphBuilder& g) { g.Const("c", FloatTensor({2}, {})); },
         "No tensor data found for Const node - c", {}, {}, {}},
        {"int values for a float constant",
         [](GraphBuilder& g) {
             // The dtype selects which list of values is read. The tensor now claims floats while
             // its numbers sit in the integer list, so the list that is read turns out empty.
             TensorProto t = IntTensor({2}, {1, 2});
             t.set_dtype(tensorflow::DT_FLOAT);
             g.Const("c", t);
         },
         "No tensor data found for Const node - c", {}, {}, {}},
        {"a negative dimension", [](GraphBuilder& g) { g.Const("c", FloatTensor({2, -1}, {1})); },
         "Const node - c has the negative dimension -1", {}, {}, {}},
        {"a dimension beyond 32 bits", [](GraphBuilder& g) { g.Const("c", FloatTensor({int64_t{1} << 32}, {1})); },
         "Const node - c has more than 2147483648 elements", {}, {}, {}},
        {"2^32 elements", [](GraphBuilder& g) { g.Const("c", FloatTensor({65536, 65536}, {1})); },
         "Const node - c has more than 2147483648 elements", {}, {}, {}},
        {"a product beyond 64 bits",
         [](GraphBuilder& g) { g.Const("c", FloatTensor({1 << 30, 1 << 30, 1 << 30}, {1})); },
         "Const node - c has more than 2147483648 elements", {}, {}, {}},
        {"a fill of a gigabyte from one value", [](GraphBuilder& g) { g.Const("c", FloatTensor({1 << 28}, {1})); },
         "Const node - c holds 1073741824 bytes of values, more than the constants of this graph may take", {}, {},
         {}},
        {"six dimensions", [](GraphBuilder& g) { g.Const("c", FloatTensor({1, 1, 1, 1, 1, 1}, {1})); },
         "Const node - c has 6 dimensions; at most 5 are supported", {}, {}, {}},
        {"no value attribute", [](GraphBuilder& g) { g.Node("Const", "c").Type("dtype", tensorflow::DT_FLOAT); },
         "Value not found for Const node - c  at function ParseConst", {}, {}, {}},
        {"a value attribute that holds no tensor",
         [](GraphBuilder& g) { g.Node("Const", "c").Type("dtype", tensorflow::DT_FLOAT).Int("value", 3); },
         "No tensor data found for Const node - c", {}, {}, {}},
        {"no dtype", [](GraphBuilder& g) { g.Node("Const", "c").Tensor("value", FloatTensor({1}, {1})); },
         "Could not find required attribute dtype in node c  at function ReadMandatoryNodeAttributeImpl", {}, {},
         {}},
        {"dtype as an integer",
         [](GraphBuilder& g) { g.Node("Const", "c").Int("dtype", 1).Tensor("value", FloatTensor({1}, {1})); },
         "Attribute dtype of node c expected to have 6 as tensorflow::AttrValue::ValueCase, but found 3 instead  at "
         "function ReadMandatoryNodeAttributeImpl",
         {}, {}, {}},
        {"dtype without a value",
         [](GraphBuilder& g) { g.Node("Const", "c").Empty("dtype").Tensor("value", FloatTensor({1}, {1})); },
         "Attribute dtype of node c expected to have 6 as tensorflow::AttrValue::ValueCase, but found 0 instead", {},
         {}, {}},
        {"dtype int64",
         [](GraphBuilder& g) {
             // The values are well formed, so the refusal is due to the type alone. Const has its
             // own type check, with a different message from the one for other nodes.
             TensorProto t = IntTensor({1}, {1});
             t.set_dtype(tensorflow::DT_INT64);
             g.Const("c", t);
         },
         "Unknown DataType DT_INT64 for node c  at function ConvertTfTensorDataType", {}, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        c.build(g);
        auto parser = norviTfParser::ITfParser::Create();
        std::string error;
        // Declared outside the try so the layers can be examined after it. The null start value
        // comes with a deleter that has nothing to do.
        norvi::INetworkPtr network(nullptr, [](norvi::INetwork*) {});
        try
        {
            network = parser->CreateNetworkFromString(g.Text().c_str(), {}, {"c"});
        }
        catch (const ParseException& e)
        {
            error = e.what();
        }
        if (!c.expectedStart.empty())
        {
            EXPECT_TRUE(StartsWith(error, c.expectedStart)) << error;
            // A refused constant leaves no network to examine, so the layer checks below apply to
            // successful cases only.
            continue;
        }
        ASSERT_EQ(error, "");
        // A requested constant becomes a constant layer named after the node, feeding the output layer.
        const auto recorded = Record(*network);
        // One constant layer and one output layer. A constant that nobody requested or read would
        // have no such output layer, which is why c is named as the output in every case.
        ASSERT_EQ(recorded.m_Layers.size(), 2u);
        const auto* constant = &recorded.m_Layers[0];
        EXPECT_EQ(constant->m_Type, LayerType::Constant);
        EXPECT_EQ(constant->m_Name, "c");
        ASSERT_EQ(constant->m_ConstantInfos.size(), 1u);
        EXPECT_EQ(Dims(constant->m_ConstantInfos[0]), c.dims);
        EXPECT_EQ(constant->m_ConstantFloats[0], c.floats);
        // Both lists are compared in each successful case, so the check also shows that the values
        // did not end up under the other type.
        EXPECT_EQ(constant->m_ConstantInts[0], c.ints);
        EXPECT_EQ(Dims(parser->GetNetworkOutputBindingInfo("c").second), c.dims);
        EXPECT_EQ(parser->GetNetworkOutputBindingInfo("c").second.GetDataType(),
                  c.ints.empty() ? DataType::Float32 : DataType::Signed32);
    }
}

TEST(TfParserWalk, LongChainsNeitherRecurseNorRepeat)
{
    // 20000 nodes deep: each op kind that defers its layer (Mul), adds it at once (Relu) or adds none
    // (Identity). The walk and the creation of deferred layers must not go as deep as the graph.
    struct Case
    {
        const char* op;
        LayerType type;
    };
    // The type to count for each operation. An Identity leaves no layer of its own, so its case
    // counts input layers and expects just the one for n0.
    const Case cases[] = {{"Mul", LayerType::Multiplication}, {"Relu", LayerType::Activation},
                          {"Identity", LayerType::Input}};
    const int length = 20000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.op);
        GraphBuilder g;
        g.Placeholder("n0");
        // The scalar second operand of every Mul. The other two chains contain it as well, but
        // nothing reads it there.
        g.Const("k", FloatTensor({}, {1.0f}));
        // Makes n1 to n20000, each reading the node before it, so requesting the last one forces
        // the walk through the whole chain.
        for (int i = 1; i <= length; ++i)
        {
            std::vector<std::string> inputs = {"n" + std::to_string(i - 1)};
            if (std::string(c.op) == "Mul")
            {
                inputs.push_back("k");
            }
            g.Op(c.op, "n" + std::to_string(i), inputs);
        }
        // Serialized before the thread starts, so the small stack is spent on the parser and on
        // recording the network, not on producing the text.
        const std::string text = g.Text();
        size_t count = 0;
        // On a 1 MiB stack, where a recursion of 20000 levels through the handlers does not fit.
        RunOnSmallStack([&]() {
            // Parser and network are both local to the callable, so they are destroyed on the
            // small stack too. At 20000 levels, 1 MiB leaves about 52 bytes per level, less than
            // ordinary nested calls need.
            auto parser = norviTfParser::ITfParser::Create();
            norvi::INetworkPtr network = parser->CreateNetworkFromString(
                text.c_str(), {{"n0", TensorShape({1, 2})}}, {"n" + std::to_string(length)});
            count = Record(*network).Count(c.type);
        });
        // The exact number matters in both directions: fewer would mean lost nodes, and more would
        // mean that a deferred layer was created again for a later reader. If the callable throws,
        // count is still 0 and this check fails as well.
        EXPECT_EQ(count, c.type == LayerType::Input ? 1u : static_cast<size_t>(length));
    }
}
