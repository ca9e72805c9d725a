//
// The handlers of the operation table: output descriptions, descriptors, fusions and refusals.
//
#include "TfTestHelpers.hpp"

#include "onnx/OnnxTestHelpers.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>

using namespace tftest;
using norvi::LayerType;
using norvi::TensorShape;
using onnxtest::Dims;
using onnxtest::NetworkRecorder;
using onnxtest::Record;

namespace
{

using Build = std::function<void(GraphBuilder&)>;
using Check = std::function<void(const NetworkRecorder&)>;

// One graph and what must come of it. A case with a non-empty expectedStart must be refused with
// that message, and then outputDims and check are not looked at; with an empty one the graph must
// build and both come into play.
struct Case
{
    const char* name;
    std::vector<unsigned int> inputDims; // of the Placeholder "x"
    Build build;                         // must define node "y"
    std::string expectedStart;           // "" when it builds
    // The default suits refusals, which have no output. A case that should build has to give its
    // dimensions, since they are compared whenever parsing succeeds.
    std::vector<unsigned int> outputDims = {};
    // Optional look at the layers that were built, run after the dimensions have been compared.
    Check check = nullptr;
};

// Runs each case through a new parser: it adds the placeholder, lets the case add its nodes,
// parses the text form and compares either the error or the resulting network. No backend takes
// part; the checks work on the recorded layers and their descriptors.
void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        g.Placeholder("x");
        c.build(g);
        auto parser = norviTfParser::ITfParser::Create();
        // Declared empty ahead of the try block, because the network is created inside it and read
        // after it. The deleter does nothing, as there is no network to release until the
        // assignment.
        norvi::INetworkPtr network(nullptr, [](norvi::INetwork*) {});
        std::string error;
        try
        {
            // The shape of x is given here rather than in the graph, so the same kind of builder
            // can serve cases of different ranks. Asking for y is what obliges each case to define
            // a node of that name.
            network = parser->CreateNetworkFromString(g.Text().c_str(), {{"x", TensorShape(c.inputDims)}}, {"y"});
        }
        catch (const Exception& e)
        {
            // A refusal is kept as text and judged below. On success the string stays empty, and
            // that is how the two outcomes are told apart.
            error = e.what();
        }
        if (!c.expectedStart.empty())
        {
            // Only the start is compared, so a case can leave off the end of a long message. A
            // graph that parses although it should be refused leaves an empty error, which cannot
            // start with the expected text, and so fails here too.
            EXPECT_TRUE(StartsWith(error, c.expectedStart)) << error;
            continue;
        }
        // An unexpected refusal leaves this function, so the remaining cases of the table do not
        // run. Going on would read a network that was never created.
        ASSERT_EQ(error, "");
        EXPECT_EQ(Dims(parser->GetNetworkOutputBindingInfo("y").second), c.outputDims);
        if (c.check)
        {
            c.check(Record(*network));
        }
    }
}

/// The one layer of that name that is not an output layer (an output layer takes its node's name), or null.
const onnxtest::LayerRecord* Named(const NetworkRecorder& r, const std::string& name)
{
    const onnxtest::LayerRecord* found = nullptr;
    for (const auto* layer : r.Find(name))
    {
        if (layer->m_Type != LayerType::Output)
        {
            // A second match returns null as well, so a test that expects one layer fails instead
            // of looking at whichever came first.
            if (found != nullptr)
            {
                return nullptr;
            }
            found = layer;
        }
    }
    return found;
}

// Gives null when the layer is absent or not unique. The pointer still belongs to the recorder, so
// it must not be used after the recorder is gone.
const norvi::BaseDescriptor* Descriptor(const NetworkRecorder& r, const std::string& name)
{
    const auto* layer = Named(r, name);
    return layer != nullptr ? layer->m_Descriptor.get() : nullptr;
}

// The descriptor of the named layer as type D. The cast is not checked, so the caller has to name
// the type that matches the layer.
template <typename D>
const D& Desc(const NetworkRecorder& r, const std::string& name)
{
    // Static so that the returned reference stays valid after a failed lookup. The failure is
    // recorded by the expectation, and the caller then compares against default values instead of
    // reading through null.
    static const D none;
    const auto* d = Descriptor(r, name);
    EXPECT_NE(d, nullptr) << name;
    return d != nullptr ? *static_cast<const D*>(d) : none;
}

// Adds the filter "w" and a convolution "y" that reads x. The filter is in TensorFlow's [height,
// width, in, out] order, or [height, width, in, multiplier] when depthwise, while strides and
// dilations follow the data format.
NodeBuilder Conv(GraphBuilder& g, const std::vector<int64_t>& filter, const char* padding, const char* format,
                 const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations = {},
                 bool depthwise = false)
{
    uint64_t count = 1;
    for (int64_t d : filter)
    {
        count *= static_cast<uint64_t>(d);
    }
    // A TensorFlow tensor may list fewer values than its shape implies, so one number is enough
    // here. These cases look at shapes and descriptors, for which the weight values do not matter.
    g.Const("w", FloatTensor(filter, {0.5f}));
    NodeBuilder n = g.Op(depthwise ? "DepthwiseConv2dNative" : "Conv2D", "y", {"x", "w"})
                        .String("padding", padding)
                        .String("data_format", format)
                        .Ints("strides", strides);
    // With no dilations the attribute is left out altogether, which is a different input from an
    // attribute with an empty list. The "empty dilations" case adds that empty list itself.
    if (!dilations.empty())
    {
        n.Ints("dilations", dilations);
    }
    return n;
}

// Checks the left and right padding alone, which is enough for its cases because they have height
// 1 and a kernel of height 1. The numbers are captured by copy, as the lambda runs after this
// function has returned.
Check ConvPads(unsigned left, unsigned right)
{
    return [=](const NetworkRecorder& r)
    {
        const auto& d = Desc<norvi::Convolution2dDescriptor>(r, "y");
        EXPECT_EQ(d.m_PadLeft, left);
        EXPECT_EQ(d.m_PadRight, right);
    };
}

// Expects exactly one constant on layer y, the weights, and compares their dimensions after the
// parser has rearranged them. A failed assertion leaves just the lambda, not the loop over the
// cases.
Check WeightDims(std::vector<unsigned int> dims)
{
    return [=](const NetworkRecorder& r)
    {
        const auto* layer = Named(r, "y");
        ASSERT_NE(layer, nullptr);
        ASSERT_EQ(layer->m_ConstantInfos.size(), 1u);
        EXPECT_EQ(Dims(layer->m_ConstantInfos[0]), dims);
    };
}

// Adds a pooling node "y" over x. The window and the strides have one entry per dimension in the
// order of the format, which is NHWC unless given.
NodeBuilder Pool(GraphBuilder& g, const char* op, const char* padding, const std::vector<int64_t>& ksize,
                 const std::vector<int64_t>& strides, const char* format = "NHWC")
{
    return g.Op(op, "y", {"x"})
        .String("padding", padding)
        .String("data_format", format)
        .Ints("ksize", ksize)
        .Ints("strides", strides);
}

} // namespace

// Sizes are chosen so that the padding comes out even, odd and zero, then the weight layouts for
// both formats are compared, and the refusals follow. The same window arithmetic is checked for
// pooling at the end.
TEST(TfOperators, ConvolutionAndPooling)
{
    RunCases({
        // Width: SAME padding with strides and dilations, the odd unit behind.
        {"SAME 5 by 3, stride 2",
         {1, 1, 5, 1},
         [](GraphBuilder& g) {
             // Rounding 5 / 2 up gives 3 outputs. They span (3 - 1) * 2 + 3 = 7 cells, 2 more than
             // the input has, so one goes on each side.
             Conv(g, {1, 3, 1, 1}, "SAME", "NHWC", {1, 1, 2, 1});
         },
         "",
         {1, 1, 3, 1},
         ConvPads(1, 1)},
        {"SAME 4 by 3, stride 2",
         {1, 1, 4, 1},
         [](GraphBuilder& g) {
             // Two outputs span 2 + 3 = 5 cells over an input of 4. The single missing cell goes
             // on the right.
             Conv(g, {1, 3, 1, 1}, "SAME", "NHWC", {1, 1, 2, 1});
         },
         "",
         {1, 1, 2, 1},
         ConvPads(0, 1)},
        {"SAME 5 by 1, stride 2",
         {1, 1, 5, 1},
         [](GraphBuilder& g) {
             // Three windows of one cell at stride 2 span exactly 5 cells, so SAME needs no
             // padding here.
             Conv(g, {1, 1, 1, 1}, "SAME", "NHWC", {1, 1, 2, 1});
         },
         "",
         {1, 1, 3, 1},
         ConvPads(0, 0)},
        {"SAME 6 by 3, dilation 2",
         {1, 1, 6, 1},
         [](GraphBuilder& g) {
             // Dilation 2 spreads a kernel of 3 over 5 cells. Keeping 6 outputs then needs 5 + 5 -
             // 6 = 4 cells of padding, 2 on each side; without the dilation it would be 1 and 1.
             Conv(g, {1, 3, 1, 1}, "SAME", "NHWC", {1, 1, 1, 1}, {1, 1, 2, 1});
         },
         "",
         {1, 1, 6, 1},
         ConvPads(2, 2)},
        {"SAME 224 by 7, stride 2",
         {1, 1, 224, 1},
         [](GraphBuilder& g) {
             // 112 outputs span 111 * 2 + 7 = 229 cells, 5 more than 224, which splits into 2 in
             // front and 3 behind.
             Conv(g, {1, 7, 1, 1}, "SAME", "NHWC", {1, 1, 2, 1});
         },
         "",
         {1, 1, 112, 1},
         ConvPads(2, 3)},
        {"VALID 5 by 3, stride 2",
         {1, 1, 5, 1},
         [](GraphBuilder& g) {
             Conv(g, {1, 3, 1, 1}, "VALID", "NHWC", {1, 1, 2, 1});
         },
         "",
         {1, 1, 2, 1},
         ConvPads(0, 0)},
        {"VALID 7 by 3, dilation 2",
         {1, 1, 7, 1},
         [](GraphBuilder& g) {
             // The dilated kernel covers 5 cells, so 7 - 5 + 1 = 3 positions fit. Using the bare
             // kernel size of 3 would give 5.
             Conv(g, {1, 3, 1, 1}, "VALID", "NHWC", {1, 1, 1, 1}, {1, 1, 2, 1});
         },
         "",
         {1, 1, 3, 1}},
        {"empty dilations",
         {1, 1, 5, 1},
         [](GraphBuilder& g) {
             // An empty list must count as no dilation: the output of 5 - 3 + 1 = 3 is that of a
             // plain kernel. Reading entries from the list by position would fail here.
             Conv(g, {1, 3, 1, 1}, "VALID", "NHWC", {1, 1, 1, 1}).Ints("dilations", {});
         },
         "",
         {1, 1, 3, 1}},
        // Weight layouts handed to the core (which keeps depthwise weights [M, H, W, I] as [1, H, W, I * M]).
        {"NHWC weights",
         {1, 28, 28, 16},
         [](GraphBuilder& g) {
             // The filter [3, 3, 16, 32] has to arrive with the output channels first, and the
             // input channels stay last to match NHWC data.
             Conv(g, {3, 3, 16, 32}, "SAME", "NHWC", {1, 1, 1, 1});
         },
         "",
         {1, 28, 28, 32},
         WeightDims({32, 3, 3, 16})},
        {"NCHW weights",
         {1, 16, 28, 28},
         [](GraphBuilder& g) {
             // The same filter as above, but for NCHW data the input channels move in front of
             // height and width. Without padding, 28 - 3 + 1 = 26 positions remain.
             Conv(g, {3, 3, 16, 32}, "VALID", "NCHW", {1, 1, 1, 1});
         },
         "",
         {1, 32, 26, 26},
         WeightDims({32, 16, 3, 3})},
        {"depthwise, multiplier 2",
         {1, 8, 8, 8},
         [](GraphBuilder& g) {
             // Eight input channels with multiplier 2 give 16 output channels, and the last weight
             // dimension is the same product.
             Conv(g, {3, 3, 8, 2}, "SAME", "NHWC", {1, 1, 1, 1}, {}, true);
         },
         "",
         {1, 8, 8, 16},
         WeightDims({1, 3, 3, 16})},
        {"depthwise NCHW",
         {1, 8, 8, 8},
         [](GraphBuilder& g) {
             // The depthwise weights keep the same dimensions as in the NHWC case; here only the
             // input and output tensors change their order.
             Conv(g, {3, 3, 8, 2}, "VALID", "NCHW", {1, 1, 1, 1}, {}, true);
         },
         "",
         {1, 16, 6, 6},
         WeightDims({1, 3, 3, 16})},
        // Refusals.
        {"variable weights",
         {1, 4, 4, 1},
         [](GraphBuilder& g)
         {
             // Uses the placeholder as its own filter, so the weights have no value at parse time.
             g.Op("Conv2D", "y", {"x", "x"})
                 .String("padding", "SAME")
                 .String("data_format", "NHWC")
                 .Ints("strides", {1, 1, 1, 1});
         },
         "Norvi only supports Convolution layers with constant weights for y, input x"},
        {"stride 0",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             // Just the height stride is 0. The message gives both values, which also shows that
             // entries 1 and 2 are read as height and width in NHWC.
             Conv(g, {1, 1, 1, 1}, "SAME", "NHWC", {1, 0, 1, 1});
         },
         "Attribute strides of node y is 0 on height and 1 on width; both must be at least 1"},
        {"dilation 0",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Conv(g, {1, 1, 1, 1}, "SAME", "NHWC", {1, 1, 1, 1}, {1, 1, 0, 1});
         },
         "Attribute dilations of node y is 1 on height and 0 on width"},
        {"strides of 2 entries",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Conv(g, {1, 1, 1, 1}, "SAME", "NHWC", {1, 1});
         },
         "Attribute strides of node y needs 4 entries, one per dimension of the input, but has 2"},
        {"strides as one integer",
         {1, 4, 4, 1},
         [](GraphBuilder& g)
         {
             // A single integer is stored under another value case than a list, so the reader must
             // refuse it instead of using it for both directions.
             g.Const("w", FloatTensor({1, 1, 1, 1}, {1}));
             g.Op("Conv2D", "y", {"x", "w"}).String("padding", "SAME").String("data_format", "NHWC").Int("strides", 1);
         },
         "Attribute strides of node y expected to have 1 as tensorflow::AttrValue::ValueCase, but found 3 instead"},
        {"no padding",
         {1, 4, 4, 1},
         [](GraphBuilder& g)
         {
             g.Const("w", FloatTensor({1, 1, 1, 1}, {1}));
             g.Op("Conv2D", "y", {"x", "w"}).String("data_format", "NHWC").Ints("strides", {1, 1, 1, 1});
         },
         "Could not find required attribute padding in node y"},
        {"kernel of 0",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             // A kernel height of 0 makes the filter hold 0 elements while one value is listed.
             // The refusal therefore comes from the constant and names w, not from a check in the
             // convolution.
             Conv(g, {0, 1, 1, 1}, "VALID", "NHWC", {1, 1, 1, 1});
         },
         "Number of elements (1) should be less than or equal to the number of elements implied by the shape argument "
         "(0) for Const node - w"},
        {"window above the input",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             // Height 5 over an input of 4 with no padding. Computing the output size in unsigned
             // numbers without this refusal would wrap around.
             Conv(g, {5, 1, 1, 1}, "VALID", "NHWC", {1, 1, 1, 1});
         },
         "Node y: a window of 5 does not fit the padded input of 4"},
        {"padding EXPLICIT",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Conv(g, {1, 1, 1, 1}, "EXPLICIT", "NHWC", {1, 1, 1, 1});
         },
         "Only 'SAME' and 'VALID' padding supported. Got EXPLICIT for y"},
        {"format NDHWC",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Conv(g, {1, 1, 1, 1}, "SAME", "NDHWC", {1, 1, 1, 1});
         },
         "Unsupported data format NDHWC passed for Conv2D node y. Only NHWC and NCHW supported"},
        {"3-D input",
         {4, 4, 1},
         [](GraphBuilder& g) {
             Conv(g, {1, 1, 1, 1}, "SAME", "NHWC", {1, 1, 1, 1});
         },
         "The input of node y must have 4 dimensions, not 3"},
        // Pooling.
        {"MaxPool SAME 5, window 2, stride 2",
         {1, 5, 5, 3},
         [](GraphBuilder& g) {
             // Three windows of 2 at stride 2 span 6 cells over 5, so the one padded cell goes
             // behind: left 0, right 1.
             Pool(g, "MaxPool", "SAME", {1, 2, 2, 1}, {1, 2, 2, 1});
         },
         "",
         {1, 3, 3, 3},
         [](const NetworkRecorder& r)
         {
             const auto& d = Desc<norvi::Pooling2dDescriptor>(r, "y");
             EXPECT_EQ(d.m_PadLeft, 0u);
             EXPECT_EQ(d.m_PadRight, 1u);
             EXPECT_EQ(d.m_PoolType, norvi::PoolingAlgorithm::Max);
         }},
        {"MaxPool SAME 112, window 3, stride 2",
         {1, 112, 112, 1},
         [](GraphBuilder& g) {
             // The output is 112 / 2 = 56; the windows span 55 * 2 + 3 = 113 cells, so this also
             // needs a single padded cell.
             Pool(g, "MaxPool", "SAME", {1, 3, 3, 1}, {1, 2, 2, 1});
         },
         "",
         {1, 56, 56, 1}},
        {"AvgPool VALID 5, window 2, stride 2",
         {1, 5, 5, 1},
         [](GraphBuilder& g) {
             // (5 - 2) / 2 + 1 = 2, rounding down, so the fifth row and column are not covered by
             // any window.
             Pool(g, "AvgPool", "VALID", {1, 2, 2, 1}, {1, 2, 2, 1});
         },
         "",
         {1, 2, 2, 1}},
        {"AvgPool VALID 6, window 3, stride 2",
         {1, 6, 6, 1},
         [](GraphBuilder& g) {
             Pool(g, "AvgPool", "VALID", {1, 3, 3, 1}, {1, 2, 2, 1});
         },
         "",
         {1, 2, 2, 1}},
        {"AvgPool VALID 7, window 2, stride 3, NCHW",
         {1, 4, 7, 7},
         [](GraphBuilder& g) {
             // The window and strides sit at positions 2 and 3 for NCHW. (7 - 2) / 3 + 1 = 2 in
             // each direction, and the 4 channels stay in place.
             Pool(g, "AvgPool", "VALID", {1, 1, 2, 2}, {1, 1, 3, 3}, "NCHW");
         },
         "",
         {1, 4, 2, 2},
         [](const NetworkRecorder& r)
         { EXPECT_EQ(Desc<norvi::Pooling2dDescriptor>(r, "y").m_PoolType, norvi::PoolingAlgorithm::Average); }},
        {"window 0",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Pool(g, "MaxPool", "VALID", {1, 0, 2, 1}, {1, 1, 1, 1});
         },
         "Attribute ksize of node y is 0 on height and 2 on width"},
        {"window above the input",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Pool(g, "MaxPool", "VALID", {1, 5, 2, 1}, {1, 1, 1, 1});
         },
         "Node y: a window of 5 does not fit the padded input of 4"},
        {"pool format",
         {1, 4, 4, 1},
         [](GraphBuilder& g) {
             Pool(g, "MaxPool", "VALID", {1, 2, 2, 1}, {1, 1, 1, 1}, "NCDHW");
         },
         "Unsupported data format NCDHW passed for Pooling2D node y"},
    });
}

TEST(TfOperators, NormalizationResizeAndActivations)
{
    // Makes a builder for a batch normalisation over 3 channels. A null format leaves data_format
    // out, and constantMean false connects x where the mean belongs, to provoke the refusal of a
    // variable input.
    auto batchNorm = [](const char* format, bool constantMean = true)
    {
        // Captures by copy because the returned builder runs inside RunCases, after the arguments
        // of the outer lambda are gone.
        return [=](GraphBuilder& g)
        {
            for (const char* n : {"scale", "offset", "variance"})
            {
                g.Const(n, FloatTensor({3}, {1}));
            }
            if (constantMean)
            {
                g.Const("mean", FloatTensor({3}, {0}));
            }
            NodeBuilder b =
                g.Op("FusedBatchNorm", "y", {"x", "scale", "offset", constantMean ? "mean" : "x", "variance"})
                    .Float("epsilon", 0.01f);
            if (format != nullptr)
            {
                b.String("data_format", format);
            }
        };
    };
    // The length of the size constant follows the vector passed in, so a list of one value can be
    // given as well as a proper height and width pair.
    auto resize = [](std::vector<int32_t> size, bool alignCorners)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("size", {static_cast<int64_t>(size.size())}, size);
            g.Op("ResizeBilinear", "y", {"x", "size"}).Bool("align_corners", alignCorners);
        };
    };
    RunCases({
        {"batch norm without data_format",
         {1, 2, 2, 3},
         batchNorm(nullptr),
         "",
         {1, 2, 2, 3},
         [](const NetworkRecorder& r)
         {
             // Without the attribute the layout must come out as NHWC, TensorFlow's default.
             const auto& d = Desc<norvi::BatchNormalizationDescriptor>(r, "y");
             EXPECT_EQ(d.m_DataLayout, norvi::DataLayout::NHWC);
             EXPECT_FLOAT_EQ(d.m_Eps, 0.01f);
         }},
        {"batch norm NCHW",
         {1, 3, 2, 2},
         batchNorm("NCHW"),
         "",
         {1, 3, 2, 2},
         [](const NetworkRecorder& r)
         { EXPECT_EQ(Desc<norvi::BatchNormalizationDescriptor>(r, "y").m_DataLayout, norvi::DataLayout::NCHW); }},
        {"batch norm NCDHW",
         {1, 3, 2, 2},
         batchNorm("NCDHW"),
         "Unsupported data format NCDHW passed for FusedBatchNorm node y"},
        {"batch norm variable mean",
         {1, 2, 2, 3},
         batchNorm("NHWC", false),
         "Norvi only supports FusedBatchNormalization layers with constant mean. Input x. Node y"},
        {"batch mean asked for",
         {1, 2, 2, 3},
         [&](GraphBuilder& g)
         {
             batchNorm(nullptr)(g);
             // The helper names its node "y", but here y has to be a reader of its second output.
             // The batch normalisation is the last node added, so rbegin finds it; an extra node
             // added after it in the helper would be renamed instead.
             g.Graph().mutable_node()->rbegin()->set_name("bn");
             g.Op("Relu", "y", {"bn:1"});
         },
         "The requested output slot #1 for bn does not exist"},
        {"LRN",
         {1, 2, 2, 8},
         [](GraphBuilder& g) {
             g.Op("LRN", "y", {"x"})
                 .Int("depth_radius", 2)
                 .Float("alpha", 0.5f)
                 .Float("beta", 0.75f)
                 .Float("bias", 1.f);
         },
         "",
         {1, 2, 2, 8},
         [](const NetworkRecorder& r)
         {
             const auto* l = Named(r, "y");
             ASSERT_NE(l, nullptr);
             EXPECT_EQ(l->m_Type, LayerType::Normalization);
         }},
        {"LRN without beta",
         {1, 2, 2, 8},
         [](GraphBuilder& g)
         { g.Op("LRN", "y", {"x"}).Int("depth_radius", 2).Float("alpha", 0.5f).Float("bias", 1.f); },
         "Could not find required attribute beta in node y"},
        {"resize", {1, 16, 16, 3}, resize({32, 64}, false), "", {1, 32, 64, 3}},
        {"resize align_corners",
         {1, 16, 16, 3},
         resize({32, 64}, true),
         "Norvi only supports ResizeBilinear layers with align_corners set to false. Node y"},
        {"resize of one size", {1, 16, 16, 3}, resize({32}, false), "The size of node y must hold 2 values, not 1"},
        {"resize to 0", {1, 16, 16, 3}, resize({0, 4}, false), "The size of node y must be positive, not [0, 4]"},
        {"resize variable size",
         {1, 16, 16, 3},
         [](GraphBuilder& g) {
             g.Op("ResizeBilinear", "y", {"x", "x"});
         },
         "Norvi only supports ResizeBilinear layers with constant sizes. Input x. Node y"},
        {"Relu6",
         {2, 3},
         [](GraphBuilder& g) { g.Op("Relu6", "y", {"x"}); },
         "",
         {2, 3},
         [](const NetworkRecorder& r)
         {
             // Relu6 is expected as a bounded ReLU with upper limit 6 and lower limit 0. The
             // comparison covers the whole descriptor, so a swapped pair of limits would fail.
             EXPECT_EQ(Desc<norvi::ActivationDescriptor>(r, "y"),
                       norvi::ActivationDescriptor(norvi::ActivationFunction::BoundedReLu, 6.f, 0.f));
         }},
        {"Tanh",
         {2, 3},
         [](GraphBuilder& g) { g.Op("Tanh", "y", {"x"}); },
         "",
         {2, 3},
         [](const NetworkRecorder& r)
         {
             EXPECT_EQ(Desc<norvi::ActivationDescriptor>(r, "y"),
                       norvi::ActivationDescriptor(norvi::ActivationFunction::TanH, 1.f, 1.f));
         }},
    });
}

// Checks how operands of lower rank are brought to the rank of the other one, then the places
// where two nodes become one layer: MatMul with Add, and Mul with Maximum. For each fusion there
// are also graphs that must stay unfused or be refused.
TEST(TfOperators, ElementwiseBroadcastAndFusions)
{
    // Puts a constant of the given dimensions in second place, next to the placeholder. Its value
    // does not matter to these cases, which compare shapes and layers.
    auto binary = [](const char* op, std::vector<int64_t> dims)
    {
        return [=](GraphBuilder& g)
        {
            g.Const("c", FloatTensor(dims, {2}));
            g.Op(op, "y", {"x", "c"});
        };
    };
    auto reshapeTo = [](std::vector<unsigned int> dims)
    {
        return [=](const NetworkRecorder& r)
        {
            // The operand of lower rank is expected to pass through a reshape layer named after
            // the node that reads it. Its output shows on which side the sizes of 1 were added.
            const auto* reshape = Named(r, "reshape_for-y");
            ASSERT_NE(reshape, nullptr);
            EXPECT_EQ(Dims(reshape->m_OutputInfos[0]), dims);
        };
    };
    // Operands of equal rank must be connected directly, even where sizes of 1 are stretched.
    auto noReshape = [](const NetworkRecorder& r) { EXPECT_EQ(r.Count(LayerType::Reshape), 0u); };
    // Makes x times w plus b, with 3 inputs and 5 outputs. With transposeB the weights are stored
    // as [5, 3], so the result is [2, 5] either way.
    auto matMulAdd = [](bool transposeB, bool secondConsumer)
    {
        return [=](GraphBuilder& g)
        {
            g.Const("w", FloatTensor(transposeB ? std::vector<int64_t>{5, 3} : std::vector<int64_t>{3, 5}, {1}));
            g.Const("b", FloatTensor({5}, {1}));
            g.Op("MatMul", "mm", {"x", "w"}).Bool("transpose_b", transposeB);
            // The bias comes first, so the fusion has to find the MatMul among either operand.
            // With a second consumer the sum needs a name of its own, because y is then the final
            // addition.
            g.Op("Add", secondConsumer ? "sum" : "y", {"b", "mm"});
            if (secondConsumer)
            {
                // Reads the product before the bias is added. The MatMul therefore cannot vanish
                // into the fused layer and must be built as a layer of its own as well.
                g.Op("Relu", "r", {"mm"});
                g.Op("Add", "y", {"sum", "r"});
            }
        };
    };
    // The count is 1 when the Add absorbs the MatMul, and 2 when the product is also read
    // elsewhere: one layer with bias under the name of the Add, and one without under the name of
    // the MatMul.
    auto fullyConnected = [](size_t count, bool transposeB)
    {
        return [=](const NetworkRecorder& r)
        {
            EXPECT_EQ(r.Count(LayerType::FullyConnected), count);
            const auto* fused = Named(r, count == 1 ? "y" : "sum");
            ASSERT_NE(fused, nullptr);
            EXPECT_EQ(fused->m_Type, LayerType::FullyConnected);
            const auto& d = fused->Desc<norvi::FullyConnectedDescriptor>();
            EXPECT_TRUE(d.m_BiasEnabled);
            EXPECT_EQ(d.m_TransposeWeightMatrix, transposeB);
            // The separate layer must have no bias; otherwise the Relu that reads it would receive
            // the sum instead of the product.
            if (count == 2)
            {
                const auto* own = Named(r, "mm");
                ASSERT_NE(own, nullptr);
                EXPECT_FALSE(own->Desc<norvi::FullyConnectedDescriptor>().m_BiasEnabled);
            }
        };
    };
    // Builds the maximum of some operand and alpha times x. The Identity stands between x and the
    // Mul, so the fusion must recognise that both sides lead back to the same tensor. Passing
    // "other" makes them differ.
    auto leaky = [](float alpha, const char* other)
    {
        return [=](GraphBuilder& g)
        {
            g.Op("Identity", "x2", {"x"});
            g.Op("Relu", "other", {"x"});
            g.Const("alpha", FloatTensor({}, {alpha}));
            g.Op("Mul", "scaled", {"alpha", "x2"});
            g.Op("Maximum", "y", {other, "scaled"});
        };
    };
    // When fused, y is an activation and no multiplication is left in the network. When not, both
    // the Mul and the Maximum remain as layers.
    auto isLeaky = [](bool fused)
    {
        return [=](const NetworkRecorder& r)
        {
            const auto* y = Named(r, "y");
            ASSERT_NE(y, nullptr);
            EXPECT_EQ(y->m_Type, fused ? LayerType::Activation : LayerType::Maximum);
            EXPECT_EQ(r.Count(LayerType::Multiplication), fused ? 0u : 1u);
            if (fused)
            {
                // The activation must read x itself, with neither the Identity nor the Mul in
                // between.
                EXPECT_EQ(y->m_Inputs[0].first, "x");
                EXPECT_FLOAT_EQ(y->Desc<norvi::ActivationDescriptor>().m_A, 0.2f);
            }
        };
    };
    auto addN = [](int n)
    {
        return [=](GraphBuilder& g)
        {
            std::vector<std::string> inputs(static_cast<size_t>(n), "x");
            g.Op("AddN", "y", inputs).Int("N", n);
        };
    };
    // Adding n tensors in pairs takes n - 1 layers, so the number of names is also the expected
    // number of additions. AddN of 4 gives y_addN_1, y_addN_2 and y, the last one keeping the name
    // of the node.
    auto layerNames = [](std::vector<std::string> names)
    {
        return [=](const NetworkRecorder& r)
        {
            EXPECT_EQ(r.Count(LayerType::Addition), names.size());
            for (const auto& name : names)
            {
                EXPECT_NE(Named(r, name), nullptr) << name;
            }
        };
    };
    RunCases({
        {"BiasAdd NHWC",
         {1, 8, 8, 16},
         [](GraphBuilder& g)
         {
             // In NHWC the channels are the last dimension, so the vector of 16 becomes [1, 1, 1,
             // 16].
             g.Const("b", FloatTensor({16}, {1}));
             g.Op("BiasAdd", "y", {"x", "b"}).String("data_format", "NHWC");
         },
         "",
         {1, 8, 8, 16},
         reshapeTo({1, 1, 1, 16})},
        {"BiasAdd NCHW",
         {1, 16, 8, 8},
         [](GraphBuilder& g)
         {
             // The same vector must line up with dimension 1 here. Adding the sizes of 1 in front,
             // as for NHWC, would set its 16 values against the width of 8.
             g.Const("b", FloatTensor({16}, {1}));
             g.Op("BiasAdd", "y", {"x", "b"}).String("data_format", "NCHW");
         },
         "",
         {1, 16, 8, 8},
         reshapeTo({1, 16, 1, 1})},
        {"BiasAdd NCHW of 2-D",
         {2, 16},
         [](GraphBuilder& g)
         {
             // With two dimensions there is no height or width to tell apart from the channels,
             // and this layout is refused.
             g.Const("b", FloatTensor({16}, {1}));
             g.Op("BiasAdd", "y", {"x", "b"}).String("data_format", "NCHW");
         },
         "Node y: a vector cannot be broadcast against a tensor of 2 dimensions in the NCHW layout"},
        {"BiasAdd 2-D bias",
         {1, 8, 8, 16},
         [](GraphBuilder& g)
         {
             g.Const("b", FloatTensor({1, 16}, {1}));
             g.Op("BiasAdd", "y", {"x", "b"}).String("data_format", "NHWC");
         },
         "Unsupported bias for BiasAdd. It should be a 1D vector. Got 2 dimensions for input b. Node y"},
        {"Add of equal ranks", {1, 4, 4, 3}, binary("Add", {1, 1, 1, 3}), "", {1, 4, 4, 3}, noReshape},
        {"Add of a vector", {1, 4, 4, 3}, binary("Add", {3}), "", {1, 4, 4, 3}, reshapeTo({1, 1, 1, 3})},
        {"Mul of a 2-D operand: padded in front",
         {1, 4, 4, 3},
         binary("Mul", {4, 3}),
         "",
         {1, 4, 4, 3},
         reshapeTo({1, 1, 4, 3})},
        {"Sub growing the output", {1, 1, 4, 3}, binary("Sub", {2, 1, 1, 3}), "", {2, 1, 4, 3}},
        {"RealDiv", {2, 3}, binary("RealDiv", {3}), "", {2, 3}},
        {"sizes that do not broadcast",
         {1, 4, 4, 3},
         binary("Sub", {4, 2}),
         "Unsupported broadcast configuration for y operation y: sizes 3 and 2 in dimension 3"},
        {"Minimum of a vector", {1, 2, 2, 1}, binary("Minimum", {1}), "", {1, 2, 2, 1}},
        {"Equal of a vector",
         {1, 2, 2, 1},
         binary("Equal", {1}),
         "",
         {1, 2, 2, 1},
         [](const NetworkRecorder& r)
         { EXPECT_EQ(Named(r, "y")->m_OutputInfos[0].GetDataType(), norvi::DataType::Boolean); }},
        {"Equal of ranks 2 and 3",
         {2, 2},
         binary("Equal", {1, 2, 2}),
         "Unsupported broadcast configuration for Equal operation y"},
        {"Greater of ranks 3 and 2",
         {1, 2, 2},
         binary("Greater", {2, 2}),
         "Unsupported broadcast configuration for Greater operation y"},
        {"MatMul + Add", {2, 3}, matMulAdd(false, false), "", {2, 5}, fullyConnected(1, false)},
        {"MatMul + Add, transpose_b", {2, 3}, matMulAdd(true, false), "", {2, 5}, fullyConnected(1, true)},
        {"MatMul read twice", {2, 3}, matMulAdd(false, true), "", {2, 5}, fullyConnected(2, false)},
        {"MatMul of a variable",
         {2, 3},
         [](GraphBuilder& g) {
             g.Op("MatMul", "y", {"x", "x"});
         },
         "Norvi only supports fully connected layers with constant weights. Inputs x and x. MatMulNode y"},
        {"MatMul with weights first",
         {3, 2},
         [](GraphBuilder& g)
         {
             // The shapes fit as a product, 2 by 3 times 3 by 2, so what is refused is the
             // position of the constant and not its size.
             g.Const("w", FloatTensor({2, 3}, {1}));
             g.Op("MatMul", "y", {"w", "x"});
         },
         "Norvi only supports fully connected layers with constant weights. Inputs w and x"},
        {"MatMul of two constants",
         {3, 2},
         [](GraphBuilder& g)
         {
             g.Const("w", FloatTensor({2, 3}, {1}));
             g.Op("MatMul", "y", {"w", "w"});
         },
         "Norvi only supports MatMul of a variable first input"},
        {"MatMul transpose_a",
         {3, 2},
         [](GraphBuilder& g)
         {
             // The weights are given as [3, 3], which fits x once it is transposed. The refusal
             // therefore comes from the attribute and not from a size mismatch.
             g.Const("w", FloatTensor({3, 3}, {1}));
             g.Op("MatMul", "y", {"x", "w"}).Bool("transpose_a", true);
         },
         "Norvi only supports MatMul of a variable first input"},
        {"MatMul of 3-D weights",
         {2, 3},
         [](GraphBuilder& g)
         {
             g.Const("w", FloatTensor({3, 5, 1}, {1}));
             g.Op("MatMul", "y", {"x", "w"});
         },
         "The weights of node y must have 2 dimensions, not 3"},
        {"MatMul bias of another size",
         {2, 3},
         [](GraphBuilder& g)
         {
             // The product has 5 columns and the bias 4 values, so the fused layer cannot be
             // built. The message names both the Add and the MatMul.
             g.Const("w", FloatTensor({3, 5}, {1}));
             g.Const("b", FloatTensor({4}, {1}));
             g.Op("MatMul", "mm", {"x", "w"});
             g.Op("Add", "y", {"mm", "b"});
         },
         "Shape of matmul weights and bias do not match. AddNode y. MatMulNode mm"},
        {"leaky ReLU at 0.2", {1, 2, 2, 3}, leaky(0.2f, "x"), "", {1, 2, 2, 3}, isLeaky(true)},
        {"no leaky ReLU at 2", {1, 2, 2, 3}, leaky(2.f, "x"), "", {1, 2, 2, 3}, isLeaky(false)},
        {"no leaky ReLU of another operand", {1, 2, 2, 3}, leaky(0.2f, "other"), "", {1, 2, 2, 3}, isLeaky(false)},
        {"AddN of 3", {1, 2, 2, 3}, addN(3), "", {1, 2, 2, 3}, layerNames({"y_addN_1", "y"})},
        {"AddN of 4", {1, 2, 2, 3}, addN(4), "", {1, 2, 2, 3}, layerNames({"y_addN_1", "y_addN_2", "y"})},
        {"AddN of 6",
         {1, 2, 2, 3},
         addN(6),
         "",
         {1, 2, 2, 3},
         layerNames({"y_addN_1", "y_addN_2", "y_addN_3", "y_addN_4", "y"})},
        {"AddN of 1", {1, 2, 2, 3}, addN(1), "AddN Node with name 'y' has less than two (1) inputs"},
    });
}

// Output shapes worked out from constants in the graph: -1 in a Reshape, negative axes, pads,
// permutations and slices, each next to the values that must be refused. The end covers Shape,
// which becomes a constant.
TEST(TfOperators, ShapeOperations)
{
    // Most of these operations take their parameters from a constant integer tensor in second
    // place, so one helper serves them. The dimensions are given apart from the values, to allow
    // tensors of the wrong shape.
    auto withInt = [](const char* op, std::vector<int64_t> dims, std::vector<int32_t> values)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("c", dims, values);
            g.Op(op, "y", {"x", "c"});
        };
    };
    // With set false the attribute is left out, and each dimension of size 1 must go. With a list,
    // just the named ones are candidates, and a named dimension of size 7 is expected to stay as
    // it is.
    auto squeeze = [](std::vector<int64_t> dims, bool set)
    {
        return [=](GraphBuilder& g)
        {
            NodeBuilder n = g.Op("Squeeze", "y", {"x"});
            if (set)
            {
                n.Ints("squeeze_dims", dims);
            }
        };
    };
    // Gives the axis as an attribute. Negative values count from the end of the output, which has
    // one dimension more than the input: for rank 2, -1 adds behind, -3 adds in front and -4 is
    // out of range.
    auto expandDims = [](int axis)
    { return [=](GraphBuilder& g) { g.Op("ExpandDims", "y", {"x"}).Int("Tdim", axis); }; };
    // The three lists may differ in length from the input rank. Masks are bit fields by dimension:
    // beginMask 1 ignores the begin of dimension 0, and shrinkMask 2 takes a single index in
    // dimension 1 and drops that dimension, which turns [4, 6] into [3] in the case with masks.
    auto slice = [](std::vector<int32_t> begin, std::vector<int32_t> end, std::vector<int32_t> strides, int beginMask,
                    int endMask, int shrinkMask)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("b", {static_cast<int64_t>(begin.size())}, begin);
            g.IntConst("e", {static_cast<int64_t>(end.size())}, end);
            g.IntConst("s", {static_cast<int64_t>(strides.size())}, strides);
            g.Op("StridedSlice", "y", {"x", "b", "e", "s"})
                .Int("begin_mask", beginMask)
                .Int("end_mask", endMask)
                .Int("ellipsis_mask", 0)
                .Int("new_axis_mask", 0)
                .Int("shrink_axis_mask", shrinkMask);
        };
    };
    // The Reshape input has 24 elements, and -1 takes what is left of them: [-1, 4] gives 24 / 4 =
    // 6 and [4, -1, 3] gives 24 / 12 = 2. With [-1, 5] the division leaves a remainder, so there
    // is no answer.
    RunCases({
        {"Reshape [-1, 4]", {2, 3, 4}, withInt("Reshape", {2}, {-1, 4}), "", {6, 4}},
        {"Reshape [4, -1, 3]", {2, 3, 4}, withInt("Reshape", {3}, {4, -1, 3}), "", {4, 2, 3}},
        {"Reshape [-1, -1]", {2, 3, 4}, withInt("Reshape", {2}, {-1, -1}), "At most one component of shape can be -1"},
        {"Reshape [3, 3]",
         {2, 3, 4},
         withInt("Reshape", {2}, {3, 3}),
         "Reshape node y: the target shape has 9 elements, the input 24"},
        {"Reshape [-1, 5]",
         {2, 3, 4},
         withInt("Reshape", {2}, {-1, 5}),
         "Reshape node y: the other sizes (5 elements) do not divide the 24"},
        {"Reshape [-1, 0]",
         {2, 3, 4},
         withInt("Reshape", {2}, {-1, 0}),
         "Reshape node y: the other sizes (0 elements)"},
        {"Reshape [-2, 12]",
         {2, 3, 4},
         withInt("Reshape", {2}, {-2, 12}),
         "Reshape node y: the size -2 is neither -1 nor a size"},
        {"Reshape by a variable",
         {2, 3, 4},
         [](GraphBuilder& g) {
             g.Op("Reshape", "y", {"x", "x"});
         },
         "Norvi only supports Reshape layers with constant shapes. Input x Node y"},
        {"Squeeze everything", {1, 7, 1, 3}, squeeze({}, false), "", {7, 3}},
        {"Squeeze [2]", {1, 7, 1, 3}, squeeze({2}, true), "", {1, 7, 3}},
        {"Squeeze [1] of size 7", {1, 7, 1, 3}, squeeze({1}, true), "", {1, 7, 1, 3}},
        {"Squeeze of int64",
         {1, 7},
         [](GraphBuilder& g) { g.Node("Squeeze", "y", {"x"}).Type("T", tensorflow::DT_INT64); },
         "Currently only FLOAT and INT32 are supported"},
        {"Squeeze of 5-D",
         {1, 1, 1, 1, 1},
         squeeze({}, false),
         "Unsupported number of dimensions: 5 for input shape for Squeeze y"},
        {"ExpandDims 0", {3, 4}, expandDims(0), "", {1, 3, 4}},
        {"ExpandDims 2", {3, 4}, expandDims(2), "", {3, 4, 1}},
        {"ExpandDims -1", {3, 4}, expandDims(-1), "", {3, 4, 1}},
        {"ExpandDims -3", {3, 4}, expandDims(-3), "", {1, 3, 4}},
        {"ExpandDims 3", {3, 4}, expandDims(3), "Cannot expand dimension 3 in input tensor with 2 dimension"},
        {"ExpandDims -4", {3, 4}, expandDims(-4), "Cannot expand dimension -4"},
        {"ExpandDims of 4-D",
         {1, 2, 3, 4},
         expandDims(0),
         "Unsupported number of dimensions: 5 for output shape for ExpandDims y"},
        {"ExpandDims by a constant",
         {3, 4},
         withInt("ExpandDims", {1}, {1}),
         "",
         {3, 1, 4},
         [](const NetworkRecorder& r)
         {
             // The axis is read from the constant while parsing, yet the constant is still
             // expected as a layer of the network.
             const auto* c = Named(r, "c");
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->m_Type, LayerType::Constant);
         }},
        {"ExpandDims by two values",
         {3, 4},
         withInt("ExpandDims", {2}, {1, 2}),
         "The axis parameter of ExpandDims operation given as second input is not allowed to hold more than one value. "
         "Input c Node y"},
        {"Pad",
         {1, 4, 4, 3},
         withInt("Pad", {4, 2}, {0, 0, 1, 2, 1, 2, 0, 0}),
         "",
         {1, 7, 7, 3},
         [](const NetworkRecorder& r) { EXPECT_EQ(Named(r, "y")->m_Type, LayerType::Pad); }},
        {"Pad of rank 3",
         {1, 4, 4, 3},
         withInt("Pad", {3, 2}, {0, 0, 1, 1, 1, 1}),
         "Expected the padding tensor to be of rank 4 not 3 on Node y"},
        {"Pad of 3 columns",
         {1, 4, 4, 3},
         withInt("Pad", {4, 3}, {0}),
         "Expected the padding tensor to be of dimensions [4, 2] not [4, 3] on Node y"},
        {"Pad of one dimension",
         {1, 4, 4, 3},
         withInt("Pad", {8}, {0}),
         "Expected the padding tensor of Node y to have 2 dimensions, not 1"},
        {"Pad by -1",
         {1, 4, 4, 3},
         withInt("Pad", {4, 2}, {0, 0, 0, 0, 0, -1, 0, 0}),
         "Negative amount -1 specified at [2, 1] of padding tensor on Node y"},
        {"Transpose", {1, 2, 3, 4}, withInt("Transpose", {4}, {0, 3, 1, 2}), "", {1, 4, 2, 3}},
        {"Transpose repeating",
         {1, 2, 3, 4},
         withInt("Transpose", {4}, {0, 3, 3, 2}),
         "Transpose node y: the permutation [0, 3, 3, 2] is not one of 0 to 3"},
        {"Transpose too short",
         {1, 2, 3, 4},
         withInt("Transpose", {3}, {0, 1, 2}),
         "Transpose node y: the permutation [0, 1, 2] is not one of 0 to 3"},
        {"Transpose beyond the rank",
         {1, 2, 3, 4},
         withInt("Transpose", {4}, {0, 1, 2, 4}),
         "Transpose node y: the permutation"},
        {"StridedSlice", {4, 6}, slice({1, 0}, {3, 6}, {1, 2}, 0, 0, 0), "", {2, 3}},
        {"StridedSlice with masks", {4, 6}, slice({1, 1}, {3, 6}, {1, 1}, 1, 0, 2), "", {3}},
        {"StridedSlice stride 0",
         {4, 6},
         slice({0, 0}, {4, 6}, {1, 0}, 0, 0, 0),
         "The stride of dimension 1 of a strided slice must not be 0"},
        {"StridedSlice short lists",
         {4, 6},
         slice({0}, {4}, {1}, 0, 0, 0),
         "The begin, end and stride lists of a strided slice need 2 entries each"},
        {"Shape folded",
         {1, 224, 224, 3},
         [](GraphBuilder& g) { g.Op("Shape", "y", {"x"}).Type("out_type", tensorflow::DT_INT32); },
         "",
         {4},
         [](const NetworkRecorder& r)
         {
             const auto* c = Named(r, "y");
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->m_Type, LayerType::Constant);
             // The input shape is known when parsing, so the node turns into its four sizes as
             // integers, with the values checked as well as the shape.
             EXPECT_EQ(c->m_ConstantInts[0], (std::vector<int32_t>{1, 224, 224, 3}));
             // Three layers leave room for the input, the constant and the output, and none that
             // would work out a shape at run time.
             EXPECT_EQ(r.m_Layers.size(), 3u);
         }},
        {"Shape as int64",
         {1, 2},
         [](GraphBuilder& g) { g.Op("Shape", "y", {"x"}).Type("out_type", tensorflow::DT_INT64); },
         "Norvi only supports DT_INT32 as out_type. Got DT_INT64 for Node y"},
        {"Reshape to a folded Shape",
         {2, 3},
         [](GraphBuilder& g)
         {
             // The target shape comes from a folded node instead of a Const, so the Reshape must
             // accept the value that the Shape handler produced. The Relu in between gives the
             // Reshape data other than the tensor whose shape is taken.
             g.Op("Shape", "s", {"x"}).Type("out_type", tensorflow::DT_INT32);
             g.Op("Relu", "r", {"x"});
             g.Op("Reshape", "y", {"r", "s"});
         },
         "",
         {2, 3}},
    });
}

// Operations that join, cut or reduce along an axis. For each one the accepted axes are followed
// by those that are unsupported and those outside the rank, since the two kinds of refusal carry
// different messages.
TEST(TfOperators, ConcatSplitStackGatherMean)
{
    // The Relu gives a second tensor of the same shape, so the size along the axis doubles. The
    // axis is the last input, as ConcatV2 expects.
    auto concat = [](int axis)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("axis", {}, {axis});
            g.Op("Relu", "r", {"x"});
            g.Op("ConcatV2", "y", {"x", "r", "axis"});
        };
    };
    // For Split the axis comes first and the data second. The Relu reads slot 2, the third piece,
    // so a case that is meant to build needs at least 3 splits.
    auto split = [](int numSplit, int axis)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("axis", {}, {axis});
            g.Op("Split", "s", {"axis", "x"}).Int("num_split", numSplit);
            g.Op("Relu", "y", {"s:2"});
        };
    };
    // Stacks x with itself, so the new dimension has size 2 and its place shows where the axis
    // landed: [2, 3] becomes [2, 2, 3] on axis 0 and [2, 3, 2] on axis 2 or -1.
    auto pack = [](int axis) { return [=](GraphBuilder& g) { g.Op("Pack", "y", {"x", "x"}).Int("axis", axis); }; };
    // The first argument is the shape of the index tensor, not the indices, whose one given value
    // is 0. That shape replaces the axis: [5, 4] with indices of shape [2, 3] becomes [2, 3, 4] on
    // axis 0 and [5, 2, 3] on axis 1.
    auto gather = [](std::vector<int64_t> indices, int axis)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("i", indices, {0});
            g.Op("Gather", "y", {"x", "i"}).Int("axis", axis);
        };
    };
    // Repeated axes must count once: [2, 1, 2] reduces height and width and gives [1, 1, 1, 3]
    // when kept. Reducing everything without keeping dimensions leaves one dimension of size 1.
    auto mean = [](std::vector<int32_t> axes, bool keepDims)
    {
        return [=](GraphBuilder& g)
        {
            g.IntConst("a", {static_cast<int64_t>(axes.size())}, axes);
            g.Op("Mean", "y", {"x", "a"}).Bool("keep_dims", keepDims);
        };
    };
    RunCases({
        {"ConcatV2 on axis 3",
         {1, 4, 4, 3},
         concat(3),
         "",
         {1, 4, 4, 6},
         [](const NetworkRecorder& r)
         {
             const auto& d = Desc<norvi::OriginsDescriptor>(r, "y");
             ASSERT_EQ(d.GetNumViews(), 2u);
             // The second input starts where the first one's 3 channels end, and at 0 in height,
             // so the views lie side by side along the channels.
             EXPECT_EQ(d.GetViewOrigin(1)[3], 3u);
             EXPECT_EQ(d.GetViewOrigin(1)[1], 0u);
         }},
        {"ConcatV2 on axis 1", {1, 2, 4, 3}, concat(1), "", {1, 4, 4, 3}},
        {"ConcatV2 on axis 0",
         {1, 2, 4, 3},
         concat(0),
         "Dimension 0 for concatenation is not supported by Norvi. Node y"},
        {"ConcatV2 on axis 2",
         {1, 2, 4, 3},
         concat(2),
         "Dimension 2 for concatenation is not supported by Norvi. Node y"},
        {"ConcatV2 on axis -1",
         {1, 2, 4, 3},
         concat(-1),
         "The concatenation axis -1 of node y is outside the 4 dimensions"},
        {"ConcatV2 on axis 4",
         {1, 2, 4, 3},
         concat(4),
         "The concatenation axis 4 of node y is outside the 4 dimensions"},
        {"ConcatV2 of 3-D",
         {2, 4, 3},
         concat(1),
         "The number of dimensions: 3 for input tensors of the concatenation op should be 4"},
        {"ConcatV2 without a constant axis",
         {1, 2, 4, 3},
         [](GraphBuilder& g) {
             // With no axis among the inputs, the last one is taken for it, and that is the
             // placeholder, which has no constant value.
             g.Op("ConcatV2", "y", {"x", "x"});
         },
         "Norvi only supports operators with constant axis."},
        {"Split in 3",
         {1, 4, 4, 6},
         split(3, 3),
         "",
         {1, 4, 4, 2},
         [](const NetworkRecorder& r)
         {
             const auto* y = Named(r, "y");
             ASSERT_NE(y, nullptr);
             // Checks the slot number as well as the layer, because all three pieces have the same
             // shape and a wrong slot would not show in the output dimensions.
             EXPECT_EQ(y->m_Inputs[0], std::make_pair(std::string("s"), 2));
         }},
        {"Split in 4", {1, 4, 4, 6}, split(4, 3), "Number of splits must evenly divide the dimension"},
        {"Split in 0", {1, 4, 4, 6}, split(0, 3), "Attribute num_split of node s must be at least 1"},
        {"Split on axis 2", {1, 4, 4, 6}, split(2, 2), "Dimension 2 for split is not supported by Norvi. Node s"},
        {"Split on axis 5", {1, 4, 4, 6}, split(2, 5), "The split axis 5 of node s is outside the 4 dimensions"},
        {"Split of 3-D",
         {4, 4, 6},
         split(3, 1),
         "The number of dimensions: 3 for input tensors of the split op should be 4"},
        {"Pack on axis 0", {2, 3}, pack(0), "", {2, 2, 3}},
        {"Pack on axis 2", {2, 3}, pack(2), "", {2, 3, 2}},
        {"Pack on axis -1", {2, 3}, pack(-1), "", {2, 3, 2}},
        {"Pack on axis 3", {2, 3}, pack(3), "Axis index is not in range. Got 3 for Node y"},
        {"Pack on axis -4", {2, 3}, pack(-4), "Axis index is not in range. Got -4 for Node y"},
        {"Pack of 4-D",
         {1, 2, 2, 3},
         pack(0),
         "The number of dimensions: 4 for input tensors of the Pack/Stack op. Number of dimensions should be less than "
         "4"},
        {"Pack of nothing",
         {2, 3},
         [](GraphBuilder& g) { g.Op("Pack", "y", {}).Int("axis", 0); },
         "Pack/Stack expects at least one input. Got 0 for Node y"},
        {"Gather [3]", {5, 4}, gather({3}, 0), "", {3, 4}},
        {"Gather [2, 3]", {5, 4}, gather({2, 3}, 0), "", {2, 3, 4}},
        {"Gather on axis 1", {5, 4}, gather({2, 3}, 1), "", {5, 2, 3}},
        {"Gather on axis -1", {5, 4}, gather({3}, -1), "", {5, 3}},
        {"Gather on axis 2", {5, 4}, gather({3}, 2), "Gather node y: axis 2 is outside the 2 dimensions of the params"},
        {"Mean over [1, 2]", {1, 4, 4, 3}, mean({1, 2}, false), "", {1, 3}},
        {"Mean over [-1], kept", {1, 4, 4, 3}, mean({-1}, true), "", {1, 4, 4, 1}},
        {"Mean over [2, 1, 2]", {1, 4, 4, 3}, mean({2, 1, 2}, true), "", {1, 1, 1, 3}},
        {"Mean over everything", {1, 4, 4, 3}, mean({0, 1, 2, 3}, false), "", {1}},
        {"Mean over [4]",
         {1, 4, 4, 3},
         mean({4}, false),
         "Mean node y: axis 4 is outside the 4 dimensions of the input"},
        {"Mean over [-5]", {1, 4, 4, 3}, mean({-5}, false), "Mean node y: axis -5 is outside the 4 dimensions"},
        {"Mean over a variable",
         {1, 4, 4, 3},
         [](GraphBuilder& g) {
             g.Op("Mean", "y", {"x", "x"}).Bool("keep_dims", true);
         },
         "Norvi only supports Mean with constant axes. Input x. Node y"},
    });
}

// Each attribute reader with its two messages: the attribute missing, and present with another value case.
TEST(TfOperators, AttributeReaders)
{
    // Makes a convolution with valid inputs and hands its builder to the case, which sets the
    // attributes. An error then comes from the attribute left out or given with the wrong type.
    auto conv = [](const std::function<void(NodeBuilder&)>& attributes)
    {
        return [=](GraphBuilder& g)
        {
            g.Const("w", FloatTensor({1, 1, 1, 1}, {1}));
            NodeBuilder n = g.Op("Conv2D", "y", {"x", "w"});
            attributes(n);
        };
    };
    auto batchNorm = [](const std::function<void(NodeBuilder&)>& attributes)
    {
        return [=](GraphBuilder& g)
        {
            // One constant serves as scale, offset, mean and variance, which the single channel of
            // the input allows.
            g.Const("c", FloatTensor({1}, {1}));
            NodeBuilder n = g.Op("FusedBatchNorm", "y", {"x", "c", "c", "c", "c"});
            attributes(n);
        };
    };
    // These end the expected messages with the function that raised them. The comparison thus also
    // shows whether the attribute was read as a mandatory or as an optional one.
    const std::string mandatory = "  at function ReadMandatoryNodeAttributeImpl";
    const std::string optional = "  at function ReadOptionalNodeAttributeImpl";
    auto missing = [&](const char* name)
    { return std::string("Could not find required attribute ") + name + " in node y" + mandatory; };
    // The numbers are the field numbers of TensorFlow's attribute value: 1 list, 2 string, 3
    // integer, 4 float, 5 bool, 6 type, and 0 when nothing is set.
    auto wrongCase = [](const char* name, int expected, int found, const std::string& where)
    {
        return fmt::format("Attribute {} of node y expected to have {} as tensorflow::AttrValue::ValueCase, but "
                           "found {} instead{}",
                           name, expected, found, where);
    };
    RunCases({
        {"uint32 missing",
         {1, 2},
         [](GraphBuilder& g) {
             g.Op("AddN", "y", {"x", "x"});
         },
         missing("N")},
        {"uint32 as a float",
         {1, 2},
         [](GraphBuilder& g) {
             g.Op("AddN", "y", {"x", "x"}).Float("N", 2.f);
         },
         wrongCase("N", 3, 4, mandatory)},
        {"uint32 cut to 32 bits",
         {1, 2},
         [](GraphBuilder& g) {
             // The value is 2^32 + 2, so its low 32 bits are 2. That equals the number of inputs,
             // and the graph builds.
             g.Op("AddN", "y", {"x", "x"}).Int("N", 4294967298);
         },
         "",
         {1, 2}},
        {"int32 missing", {1, 2}, [](GraphBuilder& g) { g.Op("Pack", "y", {"x"}); }, missing("axis")},
        {"int32 as a string",
         {1, 2},
         [](GraphBuilder& g) { g.Op("Pack", "y", {"x"}).String("axis", "0"); },
         wrongCase("axis", 3, 2, mandatory)},
        {"float missing", {1, 1, 1, 1}, batchNorm([](NodeBuilder&) {}), missing("epsilon")},
        {"float as an integer",
         {1, 1, 1, 1},
         batchNorm([](NodeBuilder& n) { n.Int("epsilon", 1); }),
         wrongCase("epsilon", 4, 3, mandatory)},
        {"optional string as an integer",
         {1, 1, 1, 1},
         batchNorm([](NodeBuilder& n) { n.Float("epsilon", 0.1f).Int("data_format", 1); }),
         wrongCase("data_format", 2, 3, optional)},
        {"bool missing",
         {1, 2},
         [](GraphBuilder& g)
         {
             g.IntConst("a", {1}, {0});
             g.Op("Mean", "y", {"x", "a"});
         },
         missing("keep_dims")},
        {"bool without a value",
         {1, 2},
         [](GraphBuilder& g)
         {
             // The attribute is there but carries no value, which must be told apart from a
             // missing one: it is reported as value case 0.
             g.IntConst("a", {1}, {0});
             g.Op("Mean", "y", {"x", "a"}).Empty("keep_dims");
         },
         wrongCase("keep_dims", 5, 0, mandatory)},
        {"type missing", {1, 2}, [](GraphBuilder& g) { g.Op("Shape", "y", {"x"}); }, missing("out_type")},
        {"type as a list",
         {1, 2},
         [](GraphBuilder& g) { g.Op("Shape", "y", {"x"}).Ints("out_type", {3}); },
         wrongCase("out_type", 6, 1, mandatory)},
        {"string missing",
         {1, 1, 1, 1},
         conv(
             [](NodeBuilder& n) {
                 n.String("data_format", "NHWC").Ints("strides", {1, 1, 1, 1});
             }),
         missing("padding")},
        {"string as an integer",
         {1, 1, 1, 1},
         conv(
             [](NodeBuilder& n) {
                 n.Int("padding", 1).String("data_format", "NHWC").Ints("strides", {1, 1, 1, 1});
             }),
         wrongCase("padding", 2, 3, mandatory)},
        {"list missing",
         {1, 1, 1, 1},
         conv([](NodeBuilder& n) { n.String("padding", "SAME").String("data_format", "NHWC"); }),
         missing("strides")},
        {"optional list as an integer",
         {1, 1, 1, 1},
         conv(
             [](NodeBuilder& n) {
                 // An optional attribute may be absent, but once present it must have the right
                 // type. Falling back to a default here would silently ignore the dilation.
                 n.String("padding", "SAME")
                     .String("data_format", "NHWC")
                     .Ints("strides", {1, 1, 1, 1})
                     .Int("dilations", 1);
             }),
         wrongCase("dilations", 1, 3, optional)},
        {"optional bool as an integer",
         {1, 2, 2, 1},
         [](GraphBuilder& g)
         {
             g.IntConst("s", {2}, {4, 4});
             // The integer 0 would mean false if it were converted, yet it must be refused,
             // because the reader goes by the stored type and not by the value.
             g.Op("ResizeBilinear", "y", {"x", "s"}).Int("align_corners", 0);
         },
         wrongCase("align_corners", 5, 3, optional)},
    });
}
