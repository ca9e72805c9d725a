//
// The Caffe front end's graph build: the implicit input, in-place chains, the walk from the requested outputs,
// bindings and input shape overrides, on the text path and (same network) the binary paths.
//
#include "CaffeTestHelpers.hpp"

#include <norviCaffeParser/CaffeParser.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace caffetest;
using norviCaffeParser::ICaffeParser;

namespace
{

using Shapes = std::map<std::string, norvi::TensorShape>;

// data (implicit, 1x3x2x2) -> relu1 -> relu2 (both in place on data) -> prob
constexpr const char* InPlaceNet = R"(
name: "inplace"
input: "data"
input_dim: 1 input_dim: 3 input_dim: 2 input_dim: 2
layer { name: "relu1" type: "ReLU" bottom: "data" top: "data" }
layer { name: "relu2" type: "ReLU" bottom: "data" top: "data" relu_param { negative_slope: 0.25 } }
layer { name: "prob" type: "Softmax" bottom: "data" top: "prob" }
)";

// Builds with a parser that lives only for this call, so the returned network must stand on its
// own, and its binding ids can't be asked for afterwards. Tests that check bindings, or state
// carried between builds, keep their own parser instead.
norvi::INetworkPtr FromText(const std::string& text, const std::vector<std::string>& outputs, const Shapes& shapes = {})
{
    return ICaffeParser::Create()->CreateNetworkFromString(text.c_str(), shapes, outputs);
}

} // namespace

// Three layers name "data" as their bottom and two of them also write it, so the name alone does
// not say which value is meant. The test pins down how each reader is resolved, and what "data"
// means as an input and as an output.
TEST(CaffeGraph, InPlaceChainOnTheImplicitInput)
{
    auto parser = ICaffeParser::Create();
    // "data" is requested although it is also the network's input, and the order of the two names
    // matters for the ids checked below.
    norvi::INetworkPtr network = parser->CreateNetworkFromString(InPlaceNet, {}, {"prob", "data"});
    const NetworkView view(*network);

    // The chain data <- relu1 <- relu2 is explicit; a consumer of data outside the chain reads relu2.
    EXPECT_EQ(view["data"].m_Type, norvi::LayerType::Input);
    EXPECT_EQ(view["data"].m_OutputShapes[0], (std::vector<unsigned int>{1, 3, 2, 2}));
    EXPECT_EQ(view["relu1"].m_Inputs, (std::vector<std::string>{"data"}));
    // The net text says that relu2 reads "data", but the value at that point in the chain is
    // relu1's result. Linking it to the input layer would lose relu1.
    EXPECT_EQ(view["relu2"].m_Inputs, (std::vector<std::string>{"relu1"}));
    EXPECT_EQ(view["prob"].m_Inputs, (std::vector<std::string>{"relu2"}));
    EXPECT_EQ(DescriptorOf<norvi::ActivationDescriptor>(*network, "relu1").m_ActivationFunction,
              norvi::ActivationFunction::ReLu);
    const auto leaky = DescriptorOf<norvi::ActivationDescriptor>(*network, "relu2");
    EXPECT_EQ(leaky.m_ActivationFunction, norvi::ActivationFunction::LeakyReLu);
    EXPECT_FLOAT_EQ(leaky.m_A, 0.25f);
    // Axis 1 is the channel dimension of the 1x3x2x2 shape.
    EXPECT_EQ(DescriptorOf<norvi::SoftmaxDescriptor>(*network, "prob").m_Axis, 1);

    // Outputs are numbered in the caller's order; the output "data" is what relu2 writes.
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("prob").first, 0);
    // The id is the position in the requested list {"prob", "data"}, not the order of the layers
    // in the net, in which prob comes last.
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("data").first, 1);
    EXPECT_EQ(view["data"].m_Type, norvi::LayerType::Input);
    // The same name is valid on the input side as well, with an id of its own that starts at 0
    // again.
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("data").first, 0);
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("data").second.GetShape(), norvi::TensorShape({1, 3, 2, 2}));
}

// The network built from the string is the reference. The same net is then written as text and as
// binary, and each file must lead to an identical saved form.
TEST(CaffeGraph, EveryLoadPathBuildsTheSameNetwork)
{
    // Both files are made from one parsed message, so a difference in the results can come only
    // from the way they are loaded, not from the net.
    caffe::NetParameter net = NetFromText(InPlaceNet);
    const ScratchFile text(TextOf(net));
    const ScratchFile binary(net.SerializeAsString());
    const std::vector<std::string> outputs = {"prob"};

    const std::string expected = Saved(*FromText(InPlaceNet, outputs));
    auto parser = ICaffeParser::Create();
    EXPECT_EQ(Saved(*parser->CreateNetworkFromTextFile(text.Path(), {}, outputs)), expected);
    EXPECT_EQ(Saved(*parser->CreateNetworkFromBinaryFile(binary.Path(), {}, outputs)), expected);
    // This parser is constructed directly instead of through ICaffeParser::Create(), and reads the
    // same binary file as the one above.
    norviCaffeParser::CaffeParser wholeMessage;
    EXPECT_EQ(Saved(*wholeMessage.CreateNetworkFromBinaryFile(binary.Path(), {}, outputs)), expected);
}

// The two layer types leave no layer of their own behind; whoever reads one of their tops is
// connected to the layer that feeds them.
TEST(CaffeGraph, SplitAndDropoutPassTheirBottomThrough)
{
    constexpr const char* text = R"(
layer { name: "in" type: "Input" top: "in" input_param { shape { dim: 1 dim: 4 } } }
layer { name: "split" type: "Split" bottom: "in" top: "a" top: "b" top: "c" }
layer { name: "drop" type: "Dropout" bottom: "b" top: "d" }
layer { name: "r1" type: "ReLU" bottom: "a" top: "r1" }
layer { name: "r2" type: "ReLU" bottom: "d" top: "r2" }
)";
    // Requesting "c" covers a Split top that no layer reads, so that the output itself has to be
    // connected through the Split.
    norvi::INetworkPtr network = FromText(text, {"r1", "r2", "c"});
    const NetworkView view(*network);
    EXPECT_FALSE(view.Has("split"));
    EXPECT_FALSE(view.Has("drop"));
    EXPECT_EQ(view["r1"].m_Inputs, (std::vector<std::string>{"in"}));
    // Two steps are skipped here: r2 reads "d" from drop, which reads "b" from split, which reads
    // "in".
    EXPECT_EQ(view["r2"].m_Inputs, (std::vector<std::string>{"in"}));
    // The output layer, too, is fed by the input directly.
    EXPECT_EQ(view["out:c"].m_Inputs, (std::vector<std::string>{"in"}));
}

TEST(CaffeGraph, InputsAreNumberedInTheOrderTheWalkReachesThem)
{
    // "b" is listed first but reached second: the walk starts at the first bottom of the consumer.
    constexpr const char* text = R"(
layer { name: "b" type: "Input" top: "b" input_param { shape { dim: 1 dim: 2 } } }
layer { name: "a" type: "Input" top: "a" input_param { shape { dim: 1 dim: 2 } } }
layer { name: "ra" type: "ReLU" bottom: "a" top: "ra" }
layer { name: "rb" type: "ReLU" bottom: "b" top: "rb" }
layer { name: "unused" type: "NoSuchLayerType" bottom: "a" top: "unused" }
)";
    auto parser = ICaffeParser::Create();
    // "ra" comes first in the request, so its input "a" gets id 0 and "b" gets id 1, against their
    // order in the text. The layer "unused" has a type that would be refused, but no requested
    // output leads to it, so the build succeeds.
    parser->CreateNetworkFromString(text, {}, {"ra", "rb"});
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("a").first, 0);
    EXPECT_EQ(parser->GetNetworkInputBindingInfo("b").first, 1);
    // "ra" is a layer of this network but not an input, so asking for its input binding must throw
    // rather than return something.
    const std::string missing = MessageOf<InvalidArgumentException>([&] {
        parser->GetNetworkInputBindingInfo("ra");
    });
    EXPECT_TRUE(Contains(missing, "Unknown binding input for layer 'ra'.")) << missing;
    // The message also has to carry the source location it was thrown from.
    EXPECT_TRUE(Contains(missing, "src/norviCaffeParser/CaffeParser")) << missing;
}

// Each case combines a net, with or without a stored input shape, and a map of overrides keyed by
// input name. Either the resulting shape or the refusal is checked.
TEST(CaffeGraph, InputShapeOverrides)
{
    constexpr const char* stored = R"(
layer { name: "in" type: "Input" top: "in" input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }
layer { name: "r" type: "ReLU" bottom: "in" top: "r" }
)";
    constexpr const char* unshaped = R"(
layer { name: "in" type: "Input" top: "in" }
layer { name: "r" type: "ReLU" bottom: "in" top: "r" }
)";
    struct Case
    {
        const char* m_What;
        const char* m_Net;
        Shapes m_Shapes;
        std::vector<unsigned int> m_Expected; ///< empty: refused
        const char* m_Message;
    };
    // Where a shape is stored, an override may change only the batch: {4, 3, 8, 8} replaces {1, 3,
    // 8, 8}, but 9 rows or a missing dimension is refused. An entry for a name that the net does
    // not have is ignored. Without a stored shape the override is taken as it is, as long as no
    // size is 0.
    const Case cases[] = {
        {"stored shape", stored, {}, {1, 3, 8, 8}, ""},
        {"another batch", stored, {{"in", norvi::TensorShape({4, 3, 8, 8})}}, {4, 3, 8, 8}, ""},
        {"an override for another name", stored, {{"x", norvi::TensorShape({4, 3, 8, 8})}}, {1, 3, 8, 8}, ""},
        {"other sizes", stored, {{"in", norvi::TensorShape({1, 3, 9, 8})}}, {}, "is incompatible with the override"},
        {"another rank", stored, {{"in", norvi::TensorShape({1, 3, 8})}}, {}, "is incompatible with the override"},
        {"no stored shape", unshaped, {{"in", norvi::TensorShape({2, 5})}}, {2, 5}, ""},
        {"neither", unshaped, {}, {}, "No input descriptor given for 'in' and no input shape found in caffe model."},
        {"a size 0", unshaped, {{"in", norvi::TensorShape({2, 0})}}, {}, "has no size for dimension 1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        auto parser = ICaffeParser::Create();
        // An empty expectation marks a refused case, which ends here because there is no network
        // whose bindings could be checked.
        if (c.m_Expected.empty())
        {
            const std::string message = MessageOf<ParseException>([&] {
                parser->CreateNetworkFromString(c.m_Net, c.m_Shapes, {"r"});
            });
            EXPECT_TRUE(Contains(message, c.m_Message)) << message;
            continue;
        }
        norvi::INetworkPtr network = parser->CreateNetworkFromString(c.m_Net, c.m_Shapes, {"r"});
        EXPECT_EQ(parser->GetNetworkInputBindingInfo("in").second.GetShape().AsVector(), c.m_Expected);
        // The only layer after the input is a ReLU, which keeps the shape, so the output must show
        // the same sizes as the input.
        EXPECT_EQ(parser->GetNetworkOutputBindingInfo("r").second.GetShape().AsVector(), c.m_Expected);
    }
}

// Each row is a net that must fail with a ParseException whose message contains the given part, so
// that a row can't pass by failing for another reason.
TEST(CaffeGraph, RefusedGraphs)
{
    struct Case
    {
        const char* m_What;
        const char* m_Net;
        std::vector<std::string> m_Outputs;
        const char* m_Message;
    };
    // Outputs are looked up by top: layer "l" writes "t", so "l" is not found. In the duplicate
    // top row, c and r both write "c", so the earlier top is renamed to "c_top", which the Split
    // already writes; "w" is requested so that the walk reaches the Split. In the row that asks
    // for "prob" twice, the second request would take id 1 for a name that already has an output.
    const Case cases[] = {
        {"no requested output", InPlaceNet, {}, "requestedOutputs must have at least one entry"},
        {"an output that is a layer name, not a top",
         "layer { name: \"l\" type: \"Input\" top: \"t\" input_param { shape { dim: 1 } } }",
         {"l"},
         "Couldn't find requested output layer 'l' in graph"},
        {"a cycle",
         "layer { name: \"a\" type: \"ReLU\" bottom: \"b\" top: \"a\" }\n"
         "layer { name: \"b\" type: \"ReLU\" bottom: \"a\" top: \"b\" }",
         {"a"},
         "Cycle detected in graph. #nodes: "},
        {"a missing bottom",
         "layer { name: \"a\" type: \"ReLU\" bottom: \"nowhere\" top: \"a\" }",
         {"a"},
         "Can't find Caffe layer with top called 'nowhere', which is listed as an input of 'a'."},
        {"a second legacy input that gets no layer",
         "input: \"x\" input: \"y\" input_dim: 1 input_dim: 2\n"
         "layer { name: \"a\" type: \"ReLU\" bottom: \"y\" top: \"a\" }",
         {"a"},
         "Can't find Caffe layer with top called 'y'"},
        {"an unsupported type that is reached",
         "input: \"x\" input_dim: 1\nlayer { name: \"t\" type: \"TanH\" bottom: \"x\" top: \"t\" }",
         {"t"},
         "Unsupported layer type: 'TanH' for layer t"},
        {"a duplicate top: a layer writes the name the in-place resolution gave another",
         "layer { name: \"in\" type: \"Input\" top: \"in\" input_param { shape { dim: 1 } } }\n"
         "layer { name: \"d\" type: \"Split\" bottom: \"in\" top: \"c_top\" top: \"w\" }\n"
         "layer { name: \"c\" type: \"ReLU\" bottom: \"in\" top: \"c\" }\n"
         "layer { name: \"r\" type: \"ReLU\" bottom: \"c\" top: \"c\" }",
         {"c", "w"},
         "Attempting to add duplicate entry for Caffe top 'c_top'"},
        {"two writers of a top where the second does not read it",
         "input: \"x\" input_dim: 1\n"
         "layer { name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"y\" }\n"
         "layer { name: \"s\" type: \"ReLU\" bottom: \"x\" top: \"y\" }",
         {"y"},
         "Node 's' is an in-place layer but doesn't have exactly one bottom, or it doesn't match its top."},
        {"an in-place writer with two tops",
         "input: \"x\" input_dim: 1\n"
         "layer { name: \"s\" type: \"Split\" bottom: \"x\" top: \"x\" top: \"z\" }\n"
         "layer { name: \"r\" type: \"ReLU\" bottom: \"x\" top: \"x\" }",
         {"x"},
         "Node 's' is an in-place layer but doesn't have exactly one top. It has 2 instead."},
        {"a layer with the wrong number of bottoms",
         "input: \"x\" input_dim: 1\nlayer { name: \"r\" type: \"ReLU\" top: \"r\" }",
         {"r"},
         "Invalid number of inputs requested 1 for layer r while only 0 present."},
        {"an input dimension below 1",
         "input: \"x\" input_dim: 1 input_dim: -3\n",
         {"x"},
         "Blob shape dimension 1 is -3"},
        {"a requested output asked twice", InPlaceNet, {"prob", "prob"}, "Id 1 used by more than one prob layer"},
        {"an input of 6 dimensions",
         "input: \"x\" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1\n",
         {"x"},
         "Blob shape has 6 dimensions; at most 5 are supported"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        // The build runs inside the lambda, so the exception is caught for this row and the loop
        // goes on to the next one.
        const std::string message = MessageOf<ParseException>([&] {
            FromText(c.m_Net, c.m_Outputs);
        });
        EXPECT_TRUE(Contains(message, c.m_Message)) << message;
    }
}

TEST(CaffeGraph, FilesThatCannotBeOpened)
{
    auto parser = ICaffeParser::Create();
    const std::string text = MessageOf<FileNotFoundException>([&] {
        parser->CreateNetworkFromTextFile("/nonexistent/net.prototxt", {}, {"x"});
    });
    // Calling rfind with position 0 tests for a prefix: it returns 0 only if the message starts
    // with this text. What follows the function name is left open.
    EXPECT_EQ(
        text.rfind("Failed to open graph file: /nonexistent/net.prototxt  at function CreateNetworkFromTextFile", 0),
        0u)
        << text;
    const std::string binary = MessageOf<FileNotFoundException>([&] {
        parser->CreateNetworkFromBinaryFile("/nonexistent/net.caffemodel", {}, {"x"});
    });
    // The binary path has its own wording, and here the whole message is compared.
    EXPECT_EQ(binary, "Failed to open graph file '/nonexistent/net.caffemodel'");
    // A directory is no model file, on both paths.
    const std::string dir = std::filesystem::temp_directory_path().string();
    // On Linux a directory can be opened for reading, and only the read fails, so a check that the
    // open succeeded would not be enough to refuse it.
    MessageOf<FileNotFoundException>([&] {
        parser->CreateNetworkFromTextFile(dir.c_str(), {}, {"x"});
    });
    MessageOf<FileNotFoundException>([&] {
        parser->CreateNetworkFromBinaryFile(dir.c_str(), {}, {"x"});
    });

    // A FIFO without a writer would block a reader that opened it; it is refused at once.
    const std::string fifo = dir + "/orvantis-caffe-fifo-" + std::to_string(getpid());
    // The assertion ends the test if the FIFO can't be made, for instance because the name already
    // exists. If the parser did open the FIFO, the test would hang instead of failing, as nothing
    // ever writes to it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    MessageOf<FileNotFoundException>([&] {
        parser->CreateNetworkFromTextFile(fifo.c_str(), {}, {"x"});
    });
    MessageOf<FileNotFoundException>([&] {
        parser->CreateNetworkFromBinaryFile(fifo.c_str(), {}, {"x"});
    });
    std::remove(fifo.c_str());

    // This file exists and opens, so the failure must be reported as a ParseException and not as a
    // missing file.
    const ScratchFile garbage("layer { this is not prototxt");
    const std::string parse = MessageOf<ParseException>([&] {
        parser->CreateNetworkFromTextFile(garbage.Path(), {}, {"x"});
    });
    EXPECT_TRUE(Contains(parse, "Failed to parse graph file: ")) << parse;
}

TEST(CaffeGraph, EachBuildStartsFromCleanState)
{
    // A failed build leaves nothing that the next one could resolve against, and bindings belong to the last
    // build only.
    auto parser = ICaffeParser::Create();
    // This build succeeds and leaves "data" as a known top and a bound input, which the next two
    // checks must no longer find.
    parser->CreateNetworkFromString(InPlaceNet, {}, {"prob"});
    // The net has no "data" of its own, so it could be built only with what the previous build
    // left behind.
    MessageOf<ParseException>([&] {
        parser->CreateNetworkFromString("layer { name: \"a\" type: \"ReLU\" bottom: \"data\" top: \"a\" }", {}, {"a"});
    });
    // The failed build must also have dropped the bindings of the successful one before it.
    MessageOf<InvalidArgumentException>([&] {
        parser->GetNetworkInputBindingInfo("data");
    });

    const ScratchFile binary(NetFromText(InPlaceNet).SerializeAsString());
    // The same check for the binary path: the file is read, but the build fails on an output that
    // does not exist, after the parser has seen a layer that writes "data".
    MessageOf<ParseException>([&] {
        parser->CreateNetworkFromBinaryFile(binary.Path(), {}, {"nothing"});
    });
    const std::string message = MessageOf<ParseException>([&] {
        parser->CreateNetworkFromString("layer { name: \"b\" type: \"ReLU\" bottom: \"data\" top: \"b\" }", {}, {"b"});
    });
    EXPECT_TRUE(Contains(message, "Can't find Caffe layer with top called 'data'")) << message;
    // After these failures the same parser must still be able to build, with output ids that start
    // at 0 again.
    parser->CreateNetworkFromBinaryFile(binary.Path(), {}, {"prob"});
    EXPECT_EQ(parser->GetNetworkOutputBindingInfo("prob").first, 0);
}

TEST(CaffeGraph, FilesAreClosedOnEveryPath)
{
    // Counts the entries of /proc/self/fd, so the test needs Linux. The descriptor that the
    // listing itself holds open is counted in both calls and cancels out.
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const caffe::NetParameter net = NetFromText(InPlaceNet);
    const ScratchFile text(TextOf(net));
    const ScratchFile binary(net.SerializeAsString());
    const std::string bytes = net.SerializeAsString();
    // Without its last 2 bytes the final record is shorter than its stored length, so reading
    // fails near the end of the file, when most of it has been consumed.
    const ScratchFile truncated(bytes.substr(0, bytes.size() - 2));
    const ScratchFile garbage("layer { this is not prototxt");
    auto parser = ICaffeParser::Create();
    norviCaffeParser::CaffeParser wholeMessage;
    // The baseline is taken after the files and both parsers are made, so whatever they keep open
    // is part of it.
    const auto before = openDescriptors();
    // Each round goes through success and failure on the load paths, and with several rounds a
    // descriptor leaked on one of them adds up.
    for (int round = 0; round < 3; ++round)
    {
        parser->CreateNetworkFromTextFile(text.Path(), {}, {"prob"});
        parser->CreateNetworkFromBinaryFile(binary.Path(), {}, {"prob"});
        wholeMessage.CreateNetworkFromBinaryFile(binary.Path(), {}, {"prob"});
        MessageOf<ParseException>([&] {
            parser->CreateNetworkFromTextFile(garbage.Path(), {}, {"prob"});
        });
        // This file parses without error and the build fails only afterwards, on the unknown
        // output, whereas the garbage file above fails during parsing.
        MessageOf<ParseException>([&] {
            parser->CreateNetworkFromTextFile(text.Path(), {}, {"nothing"});
        });
        MessageOf<ParseException>([&] {
            parser->CreateNetworkFromBinaryFile(truncated.Path(), {}, {"prob"});
        });
        MessageOf<ParseException>([&] {
            parser->CreateNetworkFromBinaryFile(binary.Path(), {}, {"nothing"});
        });
        MessageOf<ParseException>([&] {
            wholeMessage.CreateNetworkFromBinaryFile(truncated.Path(), {}, {"prob"});
        });
    }
    EXPECT_EQ(openDescriptors(), before);
}
