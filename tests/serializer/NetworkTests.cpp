//
// Networks built through INetwork, serialized, and read back field by field through the generated accessors.
//
#include "SerializerTestHelpers.hpp"

#include <norvi/INetwork.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <type_traits>

using namespace serializerTest;
using testing::HasSubstr;

namespace
{

// Checks what the serializer puts into its FlatBuffers output: which fields are present, which are
// dropped because they equal the table's default, and which enum numbers and field positions must
// hold. A typical test adds a layer named "L", lets Wire complete the graph, turns the network
// into bytes and finds the layer again by name. Pointers read back lead into the byte buffer, so
// the buffer has to stay alive while they are used. Constant data comes from MakeConst, and
// refusals are turned into text by SerializeFailure. FloatInfo describes slots whose shape and
// type do not matter to the test.
const norvi::TensorInfo FloatInfo({1, 2, 2, 3}, norvi::DataType::Float32);

/// Feeds every input slot of the layer from an Input layer of its own (binding ids 0, 1, ...) and every output
/// slot to an Output layer, all described by the given tensor.
void Wire(norvi::INetwork& network, norvi::IConnectableLayer* layer, const norvi::TensorInfo& info = FloatInfo)
{
    // The slot count comes from the layer itself, so one helper serves kinds with one, two or
    // three inputs. A layer whose extra inputs are already connected cannot use it, because this
    // loop connects every input slot to a new Input layer.
    for (unsigned int i = 0; i < layer->GetNumInputSlots(); ++i)
    {
        // Names and binding ids restart at 0 on each call. When two layers are wired into the same
        // network, "in0", "out0" and binding id 0 occur twice, so a test should look up the wired
        // layer by its own name and not by these.
        auto* input = network.AddInputLayer(static_cast<norvi::LayerBindingId>(i), ("in" + std::to_string(i)).c_str());
        input->GetOutputSlot(0).SetTensorInfo(info);
        input->GetOutputSlot(0).Connect(layer->GetInputSlot(i));
    }
    for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
    {
        // The description is set on the producing slot, because tensor descriptions belong to
        // output slots. Input slots just refer to their producer.
        layer->GetOutputSlot(i).SetTensorInfo(info);
        auto* output = network.AddOutputLayer(static_cast<norvi::LayerBindingId>(i), ("out" + std::to_string(i)).c_str());
        layer->GetOutputSlot(i).Connect(output->GetInputSlot(0));
    }
}

using AddLayer = std::function<norvi::IConnectableLayer*(norvi::INetwork&)>;

/// Serializes a network of one layer named "L" (wired as above) and returns the buffer.
std::vector<uint8_t> SerializeOne(const AddLayer& add)
{
    auto network = norvi::INetwork::Create();
    // The callback must give its layer the name "L", since the tests look for that name in the
    // buffer. The network dies when this function returns, so callers work from the returned bytes
    // alone.
    Wire(*network, add(*network));
    return SerializeToBytes(*network);
}

// Returns the text of the exception that Serialize throws, so a test can match it against the
// expected message. Just InvalidArgumentException is caught; an exception of another type leaves
// this function and fails the test in GoogleTest, which is why the empty-optional case has its own
// try block.
std::string SerializeFailure(const norvi::INetwork& network)
{
    auto serializer = norviSerializer::ISerializer::Create();
    try
    {
        serializer->Serialize(network);
    }
    catch (const InvalidArgumentException& e)
    {
        // A refusal also has to leave the serializer with nothing to save, so each refusal row
        // tests two things: the message, and that the following save returns false without writing
        // a byte.
        std::ostringstream stream;
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a string. After a mismatch here the message is still returned and
        // compared.
        EXPECT_FALSE(serializer->SaveSerializedToStream(stream)) << "a failed serialization must not be saved";
        EXPECT_TRUE(stream.str().empty());
        return e.what();
    }
    // Reached when Serialize did not throw. The marker matches none of the expected messages, so
    // the caller's comparison fails and prints that the network was accepted.
    return "<accepted>";
}

/// A constant of one element per value, marked constant as ConstTensor requires.
template <typename T>
norvi::ConstTensor MakeConst(const std::vector<T>& values, norvi::DataType type, std::vector<unsigned int> shape = {})
{
    // Without a shape the tensor is one-dimensional: three values give shape {3}. With a shape,
    // its product has to equal the number of values, as in {1, 1, 2, 2} for four weights or {3, 2}
    // for six; nothing here compares the two.
    if (shape.empty())
    {
        shape = {static_cast<unsigned int>(values.size())};
    }
    // Scale 0 and offset 0 stand for "not quantized" even when the type is a quantized one,
    // because these tests compare raw elements and not real values. The final true is the constant
    // flag.
    norvi::TensorInfo info(norvi::TensorShape(shape), type, 0.0f, 0, true);
    // What is handed over is a pointer into the caller's vector. Callers therefore keep the values
    // in a named vector that outlives the use of the tensor; a temporary vector would leave the
    // pointer dangling.
    return norvi::ConstTensor(info, values.data());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The root, ids, connections and binding ids

TEST(SerializerGraph, EmptyNetworkStoresEmptyListsAndTheFeatureVersions)
{
    // A network without layers is still a complete root table. The size() calls below go through
    // the list pointers, so the lists must be present and empty, not left out.
    auto network = norvi::INetwork::Create();
    const auto buffer = SerializeToBytes(*network);
    const auto* graph = ReadBack(buffer);
    EXPECT_EQ(graph->layers()->size(), 0u);
    EXPECT_EQ(graph->inputIds()->size(), 0u);
    EXPECT_EQ(graph->outputIds()->size(), 0u);
    // Readers choose how to interpret a file by these three numbers. They are expected to be 1
    // even when there is no layer they could apply to.
    EXPECT_EQ(graph->featureVersions()->bindingIdsScheme(), 1u);
    EXPECT_EQ(graph->featureVersions()->weightsLayoutScheme(), 1u);
    EXPECT_EQ(graph->featureVersions()->constantTensorsAsInputs(), 1u);
    // No file identifier: bytes 4 to 7 are not an identifier but part of the buffer's first table or vtable.
    EXPECT_FALSE(flatbuffers::BufferHasIdentifier(buffer.data(), "NRVI"));
}

// Three layers in a chain give indexes 0, 1 and 2 in the order input, relu, output. The index is
// also the layer's position in the stored list, which lets a connection name its producer by
// number.
TEST(SerializerGraph, IdsFollowTheVisitOrderAndConnectionsNameProducers)
{
    auto network = norvi::INetwork::Create();
    auto* input = network->AddInputLayer(0, "input");
    norvi::ActivationDescriptor relu(norvi::ActivationFunction::ReLu);
    auto* activation = network->AddActivationLayer(relu, "relu");
    auto* output = network->AddOutputLayer(0, "output");
    input->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    activation->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    input->GetOutputSlot(0).Connect(activation->GetInputSlot(0));
    activation->GetOutputSlot(0).Connect(output->GetInputSlot(0));

    const auto buffer = SerializeToBytes(*network);
    const auto* graph = ReadBack(buffer);
    // Fatal on purpose: the loop below reads positions 0 to 2 and would run past the end of a
    // shorter list.
    ASSERT_EQ(graph->layers()->size(), 3u);
    const char* names[] = {"input", "relu", "output"};
    for (uint32_t k = 0; k < 3; ++k)
    {
        EXPECT_EQ(GetBase(graph->layers()->Get(k))->layerName()->str(), names[k]);
    }
    const auto* reluBase = GetBase(graph->layers()->Get(1));
    EXPECT_EQ(reluBase->layerType(), fb::LayerType::Activation);
    ASSERT_EQ(reluBase->inputSlots()->size(), 1u);
    // The relu's input comes from layer 0, slot 0. Both numbers can be read back although they are
    // zero, because a connection is a fixed-size struct, and FlatBuffers leaves out default values
    // in tables but not in structs.
    EXPECT_EQ(reluBase->inputSlots()->Get(0)->connection()->sourceLayerIndex(), 0u);
    EXPECT_EQ(reluBase->inputSlots()->Get(0)->connection()->outputSlotIndex(), 0u);
    // The first layer's index and slot 0's index are left out as defaults.
    EXPECT_FALSE(IsStored(GetBase(graph->layers()->Get(0)), fb::LayerBase::VT_INDEX));
    // Index 1 differs from the default 0, so here the field has to be in the table. Together with
    // the check above it shows that omission depends on the value and not on the field.
    EXPECT_TRUE(IsStored(reluBase, fb::LayerBase::VT_INDEX));
    // An input with binding id 0 stores no layerBindingId, yet its 0 is listed.
    const auto* inputBase = graph->layers()->Get(0)->layer_as_InputLayer()->base();
    EXPECT_FALSE(IsStored(inputBase, fb::BindableLayerBase::VT_LAYERBINDINGID));
    // Elements of a vector are written whatever their value, so binding id 0 shows up here even
    // though the layer's own table omits it.
    EXPECT_EQ(ToVector(graph->inputIds()), std::vector<int32_t>{0});
}

// An empty string and a null pointer as name must give the same result: a stored string of length
// zero. Readers can then call str() on the name without a null check.
TEST(SerializerGraph, LayersWithoutANameStoreAnEmptyName)
{
    auto network = norvi::INetwork::Create();
    auto* input = network->AddInputLayer(0, "");
    input->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    auto* output = network->AddOutputLayer(0, nullptr);
    input->GetOutputSlot(0).Connect(output->GetInputSlot(0));
    const auto buffer = SerializeToBytes(*network);
    const auto* graph = ReadBack(buffer);
    ASSERT_EQ(graph->layers()->size(), 2u);
    for (const fb::AnyLayer* anyLayer : *graph->layers())
    {
        // The presence check is fatal because the next statement dereferences the pointer.
        ASSERT_NE(GetBase(anyLayer)->layerName(), nullptr);
        EXPECT_EQ(GetBase(anyLayer)->layerName()->str(), "");
    }
}

// Uses a two-output Switch so that a connection to slot 1 can be told from one to slot 0, and
// binding ids 5 and 3, which are not in ascending order, so that listing by layer order can be
// told from sorting when "a" is visited first.
TEST(SerializerGraph, BindingIdsAreListedInLayerOrderAndSecondOutputSlotsAreNamed)
{
    auto network = norvi::INetwork::Create();
    auto* a = network->AddInputLayer(5, "a");
    auto* b = network->AddInputLayer(3, "b");
    auto* split = network->AddSwitchLayer("switch");
    auto* o1 = network->AddOutputLayer(-7, "o1");
    auto* o2 = network->AddOutputLayer(9, "o2");
    // Every slot that produces a tensor gets its description here, including both outputs of the
    // Switch. The Output layers have no output slot to describe.
    a->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    b->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    split->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    split->GetOutputSlot(1).SetTensorInfo(FloatInfo);
    a->GetOutputSlot(0).Connect(split->GetInputSlot(0));
    b->GetOutputSlot(0).Connect(split->GetInputSlot(1));
    split->GetOutputSlot(0).Connect(o1->GetInputSlot(0));
    split->GetOutputSlot(1).Connect(o2->GetInputSlot(0));

    const auto buffer = SerializeToBytes(*network);
    const auto* graph = ReadBack(buffer);
    const auto* layerA = FindLayer(graph, "a");
    const auto* layerB = FindLayer(graph, "b");
    ASSERT_TRUE(layerA && layerB);
    const uint32_t indexA = GetBase(layerA)->index();
    const uint32_t indexB = GetBase(layerB)->index();
    // The test does not fix which input is visited first. It reads both stored indexes and derives
    // the list from them: if "a" (id 5) precedes "b" (id 3), the list must be {5, 3}, otherwise
    // {3, 5}.
    const std::vector<int32_t> expectedIds = indexA < indexB ? std::vector<int32_t>{5, 3} : std::vector<int32_t>{3, 5};
    EXPECT_EQ(ToVector(graph->inputIds()), expectedIds);
    EXPECT_EQ(layerA->layer_as_InputLayer()->base()->layerBindingId(), 5);

    const auto* o2Layer = FindLayer(graph, "o2");
    ASSERT_NE(o2Layer, nullptr);
    const auto* connection = GetBase(o2Layer)->inputSlots()->Get(0)->connection();
    // The producer is compared with the Switch's stored index and not with a literal, so this
    // check also stands if the visit order changes.
    EXPECT_EQ(connection->sourceLayerIndex(), GetBase(FindLayer(graph, "switch"))->index());
    // "o2" hangs on the Switch's second output, hence 1. A serializer that dropped the slot number
    // would give 0 here.
    EXPECT_EQ(connection->outputSlotIndex(), 1u);
    EXPECT_EQ(o2Layer->layer_as_OutputLayer()->base()->layerBindingId(), 9);
}

// Puts each tensor description on the output slot of an Input layer and compares the stored table
// field by field, including whether defaulted fields are absent. The source rows cover unspecified
// dimensions, scalars, shapes without a rank, and quantization per tensor and per axis.
TEST(SerializerGraph, TensorDescriptionsKeepShapeSpecificityAndQuantization)
{
    // The first two members are the case name and the description given to the network; the rest
    // is what the stored table must read back as. An empty scales list means that the stored list
    // must be absent.
    struct Row
    {
        const char* name;
        norvi::TensorInfo info;
        std::vector<uint32_t> dimensions;
        std::vector<uint8_t> specificity;
        fb::DataType dataType;
        uint32_t dimensionality;
        float scale;
        int32_t offset;
        std::vector<float> scales;
        uint32_t quantizationDim;
    };
    // The middle size 7 is marked as not specified. It has to come back as dimensions {2, 0, 4}
    // with specificity {1, 0, 1}, so the 7 must not reach the file.
    const unsigned int sizes[] = {2, 7, 4};
    const bool specified[] = {true, false, true};
    // Expected numbers that are easy to get wrong: an unquantized tensor has scale 0, which
    // differs from the table default of 1 and is therefore stored. A per-axis tensor reports its
    // first scale as the single scale, for example 0.5 for {0.5, 0.25}. Dimensionality is 0 for
    // not specified, 1 for an ordinary shape and 2 for a scalar, and a scalar still lists one
    // dimension of size 1.
    const Row rows[] = {
        {"unspecified dimension", norvi::TensorInfo(norvi::TensorShape(3, sizes, specified), norvi::DataType::Float32),
         {2, 0, 4}, {1, 0, 1}, fb::DataType::Float32, 1, 0.0f, 0, {}, 0},
        {"quantized", norvi::TensorInfo({1, 3}, norvi::DataType::QAsymmU8, 0.5f, 12),
         {1, 3}, {1, 1}, fb::DataType::QAsymmU8, 1, 0.5f, 12, {}, 0},
        {"scale one left out", norvi::TensorInfo({3}, norvi::DataType::QAsymmS8, 1.0f, -3),
         {3}, {1}, fb::DataType::QAsymmS8, 1, 1.0f, -3, {}, 0},
        {"per axis", norvi::TensorInfo({2, 3}, norvi::DataType::QSymmS8, std::vector<float>{0.5f, 0.25f}, 0),
         {2, 3}, {1, 1}, fb::DataType::QSymmS8, 1, 0.5f, 0, {0.5f, 0.25f}, 0},
        {"per axis along 1", norvi::TensorInfo({2, 3}, norvi::DataType::QSymmS8, {0.1f, 0.2f, 0.3f}, 1),
         {2, 3}, {1, 1}, fb::DataType::QSymmS8, 1, 0.1f, 0, {0.1f, 0.2f, 0.3f}, 1},
        {"scalar", norvi::TensorInfo(norvi::TensorShape(norvi::Dimensionality::Scalar), norvi::DataType::Signed32),
         {1}, {1}, fb::DataType::Signed32, 2, 0.0f, 0, {}, 0},
        {"not specified", norvi::TensorInfo(norvi::TensorShape(norvi::Dimensionality::NotSpecified),
                                            norvi::DataType::Float16),
         {}, {}, fb::DataType::Float16, 0, 0.0f, 0, {}, 0},
        {"symmetric 16", norvi::TensorInfo({4}, norvi::DataType::QSymmS16, 0.125f), {4}, {1}, fb::DataType::QSymmS16,
         1, 0.125f, 0, {}, 0},
        {"signed 64", norvi::TensorInfo({4}, norvi::DataType::Signed64), {4}, {1}, fb::DataType::Signed64, 1, 0.0f, 0,
         {}, 0},
        {"boolean", norvi::TensorInfo({4}, norvi::DataType::Boolean), {4}, {1}, fb::DataType::Boolean, 1, 0.0f, 0,
         {}, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto network = norvi::INetwork::Create();
        auto* input = network->AddInputLayer(0, "L");
        input->GetOutputSlot(0).SetTensorInfo(row.info);
        auto* output = network->AddOutputLayer(0, "out");
        input->GetOutputSlot(0).Connect(output->GetInputSlot(0));
        const auto buffer = SerializeToBytes(*network);
        const auto* graph = ReadBack(buffer);
        // The description is read from the producing layer's output slot; that is where the file
        // keeps it.
        const auto* info = GetBase(FindLayer(graph, "L"))->outputSlots()->Get(0)->tensorInfo();
        EXPECT_EQ(ToVector(info->dimensions()), row.dimensions);
        EXPECT_EQ(ToVector(info->dimensionSpecificity()), row.specificity);
        EXPECT_EQ(info->dataType(), row.dataType);
        EXPECT_EQ(info->dimensionality(), row.dimensionality);
        // The table's default is 1, an ordinary shape. The field must be present just for the
        // scalar row (2) and the row without a rank (0).
        EXPECT_EQ(IsStored(info, fb::TensorInfo::VT_DIMENSIONALITY), row.dimensionality != 1);
        EXPECT_FLOAT_EQ(info->quantizationScale(), row.scale);
        // The default scale is 1, so the row with scale 1.0 must leave the field out, while the
        // unquantized rows must store their 0. Exact float comparison is fine because the values
        // are literals that are not computed on.
        EXPECT_EQ(IsStored(info, fb::TensorInfo::VT_QUANTIZATIONSCALE), row.scale != 1.0f);
        EXPECT_EQ(info->quantizationOffset(), row.offset);
        EXPECT_EQ(ToVector(info->quantizationScales()), row.scales);
        // Absence is checked separately because the comparison above cannot tell a missing list
        // from an empty one.
        EXPECT_EQ(info->quantizationScales() != nullptr, !row.scales.empty());
        // A quantization dimension of 0 reads the same whether it was stored or defaulted, so it
        // is the row along dimension 1 that proves the value is carried over.
        EXPECT_EQ(info->quantizationDim(), row.quantizationDim);
        EXPECT_FALSE(info->isConstant());
    }
}

// ---------------------------------------------------------------------------------------------------------
// Every kind: tag, stored kind and descriptor fields

namespace
{

// One case of the per-kind tables. A stored layer states its kind twice, as the tag of the union
// and as the layer type in its base table, so a row carries both and a mismatch between them is
// caught. The callbacks build the layer and inspect its descriptor.
struct KindRow
{
    const char* name;
    AddLayer add;
    fb::Layer tag;
    fb::LayerType layerType;
    std::function<void(const fb::AnyLayer*)> check;
};

// Runs each row on a network of its own: build, serialize, find the layer named "L", compare both
// statements of its kind, then hand the layer to the row's check.
void RunKindRows(const std::vector<KindRow>& rows)
{
    for (const KindRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The buffer is kept in a local for the whole iteration, because graph and anyLayer point
        // into it.
        const auto buffer = SerializeOne(row.add);
        const auto* graph = ReadBack(buffer);
        const auto* anyLayer = FindLayer(graph, "L");
        // A fatal failure here returns from RunKindRows and skips the remaining rows. A fatal
        // failure inside a row's check just leaves that callback, so the rows after it still run.
        ASSERT_NE(anyLayer, nullptr);
        EXPECT_EQ(anyLayer->layer_type(), row.tag);
        EXPECT_EQ(GetBase(anyLayer)->layerType(), row.layerType);
        // Rows without a check pass {}, which makes an empty std::function. Calling it would throw
        // std::bad_function_call.
        if (row.check)
        {
            row.check(anyLayer);
        }
    }
}

} // namespace

// For kinds with no descriptor it is enough to compare the union tag and the base's layer type, so
// most rows have an empty check. The Switch row also counts its outputs, because two slots must be
// stored there.
TEST(SerializerKinds, KindsWithoutParametersStoreOnlyTheirBase)
{
    using N = norvi::INetwork;
    const std::vector<KindRow> rows = {
        {"addition", [](N& n) { return n.AddAdditionLayer("L"); }, fb::Layer::AdditionLayer, fb::LayerType::Addition, {}},
        {"subtraction", [](N& n) { return n.AddSubtractionLayer("L"); }, fb::Layer::SubtractionLayer,
         fb::LayerType::Subtraction, {}},
        {"multiplication", [](N& n) { return n.AddMultiplicationLayer("L"); }, fb::Layer::MultiplicationLayer,
         fb::LayerType::Multiplication, {}},
        {"division", [](N& n) { return n.AddDivisionLayer("L"); }, fb::Layer::DivisionLayer, fb::LayerType::Division, {}},
        {"maximum", [](N& n) { return n.AddMaximumLayer("L"); }, fb::Layer::MaximumLayer, fb::LayerType::Maximum, {}},
        {"minimum", [](N& n) { return n.AddMinimumLayer("L"); }, fb::Layer::MinimumLayer, fb::LayerType::Minimum, {}},
        {"floor", [](N& n) { return n.AddFloorLayer("L"); }, fb::Layer::FloorLayer, fb::LayerType::Floor, {}},
        {"quantize", [](N& n) { return n.AddQuantizeLayer("L"); }, fb::Layer::QuantizeLayer, fb::LayerType::Quantize, {}},
        {"dequantize", [](N& n) { return n.AddDequantizeLayer("L"); }, fb::Layer::DequantizeLayer,
         fb::LayerType::Dequantize, {}},
        {"cast", [](N& n) { return n.AddCastLayer("L"); }, fb::Layer::CastLayer, fb::LayerType::Cast, {}},
        {"rank", [](N& n) { return n.AddRankLayer("L"); }, fb::Layer::RankLayer, fb::LayerType::Rank, {}},
        {"shape", [](N& n) { return n.AddShapeLayer("L"); }, fb::Layer::ShapeLayer, fb::LayerType::Shape, {}},
        {"merge", [](N& n) { return n.AddMergeLayer("L"); }, fb::Layer::MergeLayer, fb::LayerType::Merge, {}},
        {"prelu", [](N& n) { return n.AddPreluLayer("L"); }, fb::Layer::PreluLayer, fb::LayerType::Prelu, {}},
        {"switch", [](N& n) { return n.AddSwitchLayer("L"); }, fb::Layer::SwitchLayer, fb::LayerType::Switch,
         [](const fb::AnyLayer* l) { EXPECT_EQ(GetBase(l)->outputSlots()->size(), 2u); }},
    };
    RunKindRows(rows);
}

// Each row sets descriptor fields, serializes and reads them back. Where fields could be mistaken
// for one another, the rows tend to give them different values so that a swap shows. IsStored
// checks tell a value that was written from one the accessor supplies as a default, which matters
// because defaults differ between tables.
TEST(SerializerKinds, DescriptorFieldsAreStoredAndDefaultsLeftOut)
{
    using N = norvi::INetwork;
    const std::vector<KindRow> rows = {
        {"activation",
         [](N& n) { return n.AddActivationLayer(norvi::ActivationDescriptor(norvi::ActivationFunction::BoundedReLu, 6.0f, -1.0f), "L"); },
         fb::Layer::ActivationLayer, fb::LayerType::Activation,
         [](const fb::AnyLayer* l) {
             // The upper bound 6 and lower bound -1 go to a and b in that order; exchanging the
             // two would fail both comparisons.
             const auto* d = l->layer_as_ActivationLayer()->descriptor();
             EXPECT_EQ(d->activationFunction(), fb::ActivationFunction::BoundedReLu);
             EXPECT_FLOAT_EQ(d->a(), 6.0f);
             EXPECT_FLOAT_EQ(d->b(), -1.0f);
         }},
        {"soft relu keeps its own value",
         [](N& n) { return n.AddActivationLayer(norvi::ActivationDescriptor(norvi::ActivationFunction::SoftReLu), "L"); },
         fb::Layer::ActivationLayer, fb::LayerType::Activation,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ActivationLayer()->descriptor();
             // The number itself is compared and not the enumerator, so renumbering the stored
             // enum fails here even if the names still match. Saved files contain the number.
             EXPECT_EQ(static_cast<int>(d->activationFunction()), 5);
             // The activation was built without an a, and the value it gets then equals the table
             // default, so nothing is written.
             EXPECT_FALSE(IsStored(d, fb::ActivationDescriptor::VT_A));
         }},
        {"arg max",
         [](N& n) {
             norvi::ArgMinMaxDescriptor d;
             d.m_ArgMinMaxFunction = norvi::ArgMinMaxFunction::Max;
             d.m_Axis = 2;
             d.m_OutputType = norvi::DataType::Signed64;
             return n.AddArgMinMaxLayer(d, "L");
         },
         fb::Layer::ArgMinMaxLayer, fb::LayerType::ArgMinMax,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ArgMinMaxLayer()->descriptor();
             EXPECT_EQ(d->argMinMaxFunction(), fb::ArgMinMaxFunction::Max);
             EXPECT_EQ(d->axis(), 2);
         }},
        {"batch to space",
         [](N& n) {
             // Crops are pairs in the descriptor and a flat list in the file: {{0, 0}, {0, 1}}
             // becomes 0, 0, 0, 1. A reader has to take the numbers two at a time.
             norvi::BatchToSpaceNdDescriptor d({2, 2}, {{0, 0}, {0, 1}});
             d.m_DataLayout = norvi::DataLayout::NHWC;
             return n.AddBatchToSpaceNdLayer(d, "L");
         },
         fb::Layer::BatchToSpaceNdLayer, fb::LayerType::BatchToSpaceNd,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_BatchToSpaceNdLayer()->descriptor();
             EXPECT_EQ(ToVector(d->blockShape()), (std::vector<uint32_t>{2, 2}));
             EXPECT_EQ(ToVector(d->crops()), (std::vector<uint32_t>{0, 0, 0, 1}));
             // NHWC is the default layout of this table. A reader that assumed a different default
             // would misread the absent field.
             EXPECT_FALSE(IsStored(d, fb::BatchToSpaceNdDescriptor::VT_DATALAYOUT));
         }},
        {"channel shuffle", [](N& n) { return n.AddChannelShuffleLayer(norvi::ChannelShuffleDescriptor(3, 1), "L"); },
         fb::Layer::ChannelShuffleLayer, fb::LayerType::ChannelShuffle,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ChannelShuffleLayer()->descriptor();
             EXPECT_EQ(d->axis(), 1u);
             EXPECT_EQ(d->numGroups(), 3u);
         }},
        {"comparison", [](N& n) { return n.AddComparisonLayer(norvi::ComparisonOperation::Less, "L"); },
         fb::Layer::ComparisonLayer, fb::LayerType::Comparison,
         [](const fb::AnyLayer* l) {
             EXPECT_EQ(l->layer_as_ComparisonLayer()->descriptor()->operation(), fb::ComparisonOperation::Less);
         }},
        {"concat",
         [](N& n) {
             // Two views of four dimensions. The second view begins at 3 along axis 3; the first
             // is not touched, and its origin must come back as four zeros.
             norvi::OriginsDescriptor d(2, 4);
             d.SetConcatAxis(3);
             d.SetViewOriginCoord(1, 3, 3);
             return n.AddConcatLayer(d, "L");
         },
         fb::Layer::ConcatLayer, fb::LayerType::Concat,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ConcatLayer()->descriptor();
             EXPECT_EQ(d->concatAxis(), 3u);
             EXPECT_EQ(d->numViews(), 2u);
             EXPECT_EQ(d->numDimensions(), 4u);
             // The number of origin lists is checked fatally before entries 0 and 1 are taken from
             // the list.
             ASSERT_EQ(d->viewOrigins()->size(), 2u);
             EXPECT_EQ(ToVector(d->viewOrigins()->Get(0)->data()), (std::vector<uint32_t>{0, 0, 0, 0}));
             EXPECT_EQ(ToVector(d->viewOrigins()->Get(1)->data()), (std::vector<uint32_t>{0, 0, 0, 3}));
         }},
        {"convolution 3d",
         [](N& n) {
             norvi::Convolution3dDescriptor d;
             // The six paddings are all different, and so are the three strides and the three
             // dilations, so reading one field in place of a sibling gives a wrong number.
             d.m_PadLeft = 1; d.m_PadRight = 2; d.m_PadTop = 3; d.m_PadBottom = 4; d.m_PadFront = 5; d.m_PadBack = 6;
             d.m_StrideX = 2; d.m_StrideY = 3; d.m_StrideZ = 4;
             d.m_DilationX = 1; d.m_DilationY = 2; d.m_DilationZ = 3;
             d.m_BiasEnabled = true;
             d.m_DataLayout = norvi::DataLayout::NCDHW;
             return n.AddConvolution3dLayer(d, "L");
         },
         fb::Layer::Convolution3dLayer, fb::LayerType::Convolution3d,
         [](const fb::AnyLayer* l) {
             // Weights and bias arrive through slots for this kind: data, weights and, with the
             // bias switched on, a third for the bias.
             EXPECT_EQ(GetBase(l)->inputSlots()->size(), 3u);
             const auto* d = l->layer_as_Convolution3dLayer()->descriptor();
             EXPECT_EQ(d->padLeft(), 1u); EXPECT_EQ(d->padRight(), 2u); EXPECT_EQ(d->padTop(), 3u);
             EXPECT_EQ(d->padBottom(), 4u); EXPECT_EQ(d->padFront(), 5u); EXPECT_EQ(d->padBack(), 6u);
             EXPECT_EQ(d->strideX(), 2u); EXPECT_EQ(d->strideY(), 3u); EXPECT_EQ(d->strideZ(), 4u);
             // A dilation of 1 is the default and stays out of the table, while 2 and 3 along the
             // other axes must be read back as set.
             EXPECT_FALSE(IsStored(d, fb::Convolution3dDescriptor::VT_DILATIONX));
             EXPECT_EQ(d->dilationY(), 2u); EXPECT_EQ(d->dilationZ(), 3u);
             EXPECT_TRUE(d->biasEnabled());
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NCDHW);
         }},
        {"depth to space nchw",
         [](N& n) { return n.AddDepthToSpaceLayer(norvi::DepthToSpaceDescriptor(2, norvi::DataLayout::NCHW), "L"); },
         fb::Layer::DepthToSpaceLayer, fb::LayerType::DepthToSpace,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_DepthToSpaceLayer()->descriptor();
             EXPECT_EQ(d->blockSize(), 2u);
             // NCHW is not the default of this table, so it has to be stored. The next row gives
             // the same layer NHWC and expects the field to be absent.
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NCHW);
         }},
        {"depth to space nhwc",
         [](N& n) { return n.AddDepthToSpaceLayer(norvi::DepthToSpaceDescriptor(2, norvi::DataLayout::NHWC), "L"); },
         fb::Layer::DepthToSpaceLayer, fb::LayerType::DepthToSpace,
         [](const fb::AnyLayer* l) {
             // The counterpart of the row above. Layout defaults are set per table: NHWC is
             // omitted here, whereas the L2 normalization and normalization rows below expect NHWC
             // to be written.
             EXPECT_FALSE(IsStored(l->layer_as_DepthToSpaceLayer()->descriptor(), fb::DepthToSpaceDescriptor::VT_DATALAYOUT));
         }},
        {"unary exp", [](N& n) { return n.AddElementwiseUnaryLayer(norvi::UnaryOperation::Exp, "L"); },
         fb::Layer::ElementwiseUnaryLayer, fb::LayerType::ElementwiseUnary,
         [](const fb::AnyLayer* l) {
             // Exp must be stored as 3 and, in the next row, Rsqrt as 1. Comparing plain numbers
             // ties the test to the file format and not to the names in the generated header.
             EXPECT_EQ(static_cast<int>(l->layer_as_ElementwiseUnaryLayer()->descriptor()->operation()), 3);
         }},
        {"unary rsqrt", [](N& n) { return n.AddElementwiseUnaryLayer(norvi::UnaryOperation::Rsqrt, "L"); },
         fb::Layer::ElementwiseUnaryLayer, fb::LayerType::ElementwiseUnary,
         [](const fb::AnyLayer* l) {
             EXPECT_EQ(static_cast<int>(l->layer_as_ElementwiseUnaryLayer()->descriptor()->operation()), 1);
         }},
        {"fill", [](N& n) { return n.AddFillLayer(norvi::FillDescriptor(2.5f), "L"); }, fb::Layer::FillLayer,
         fb::LayerType::Fill,
         [](const fb::AnyLayer* l) { EXPECT_FLOAT_EQ(l->layer_as_FillLayer()->descriptor()->value(), 2.5f); }},
        {"fully connected",
         [](N& n) {
             norvi::FullyConnectedDescriptor d;
             d.m_BiasEnabled = true;
             d.m_TransposeWeightMatrix = true;
             // Constant weights are switched off and no tensors are passed in, so weights and bias
             // become ordinary inputs that Wire feeds from Input layers.
             d.m_ConstantWeights = false;
             return n.AddFullyConnectedLayer(d, "L");
         },
         fb::Layer::FullyConnectedLayer, fb::LayerType::FullyConnected,
         [](const fb::AnyLayer* l) {
             const auto* table = l->layer_as_FullyConnectedLayer();
             // Data, weights and bias: the third slot exists because the bias is enabled.
             EXPECT_EQ(GetBase(l)->inputSlots()->size(), 3u);
             EXPECT_TRUE(table->descriptor()->biasEnabled());
             EXPECT_TRUE(table->descriptor()->transposeWeightMatrix());
             // False has to be present in the table because the default is true. If it were
             // dropped, a reader would take the weights for constant.
             EXPECT_TRUE(IsStored(table->descriptor(), fb::FullyConnectedDescriptor::VT_CONSTANTWEIGHTS));
             EXPECT_FALSE(table->descriptor()->constantWeights());
             // The table has fields for weights and biases, but they stay null: the tensors are
             // reached through the input slots instead.
             EXPECT_EQ(table->weights(), nullptr);
             EXPECT_EQ(table->biases(), nullptr);
         }},
        {"gather", [](N& n) { return n.AddGatherLayer(norvi::GatherDescriptor(-1), "L"); }, fb::Layer::GatherLayer,
         fb::LayerType::Gather,
         [](const fb::AnyLayer* l) { EXPECT_EQ(l->layer_as_GatherLayer()->descriptor()->axis(), -1); }},
        {"instance normalization",
         [](N& n) {
             norvi::InstanceNormalizationDescriptor d;
             d.m_Gamma = 2.0f; d.m_Beta = 0.5f; d.m_Eps = 0.001f; d.m_DataLayout = norvi::DataLayout::NHWC;
             return n.AddInstanceNormalizationLayer(d, "L");
         },
         fb::Layer::InstanceNormalizationLayer, fb::LayerType::InstanceNormalization,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_InstanceNormalizationLayer()->descriptor();
             // Gamma, beta and epsilon are three different numbers, so each comparison identifies
             // its own field.
             EXPECT_FLOAT_EQ(d->gamma(), 2.0f);
             EXPECT_FLOAT_EQ(d->beta(), 0.5f);
             EXPECT_FLOAT_EQ(d->eps(), 0.001f);
             EXPECT_FALSE(IsStored(d, fb::InstanceNormalizationDescriptor::VT_DATALAYOUT));
         }},
        {"l2 normalization defaults",
         [](N& n) { return n.AddL2NormalizationLayer(norvi::L2NormalizationDescriptor(), "L"); },
         fb::Layer::L2NormalizationLayer, fb::LayerType::L2Normalization,
         [](const fb::AnyLayer* l) {
             // Epsilon 1e-12 and NCHW are both the table's defaults: nothing is stored.
             const auto* d = l->layer_as_L2NormalizationLayer()->descriptor();
             EXPECT_FALSE(IsStored(d, fb::L2NormalizationDescriptor::VT_EPS));
             EXPECT_FALSE(IsStored(d, fb::L2NormalizationDescriptor::VT_DATALAYOUT));
             EXPECT_FLOAT_EQ(d->eps(), 1e-12f);
         }},
        {"l2 normalization",
         [](N& n) {
             norvi::L2NormalizationDescriptor d;
             d.m_Eps = 1e-5f;
             d.m_DataLayout = norvi::DataLayout::NHWC;
             return n.AddL2NormalizationLayer(d, "L");
         },
         fb::Layer::L2NormalizationLayer, fb::LayerType::L2Normalization,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_L2NormalizationLayer()->descriptor();
             // The reverse of many other tables: NCHW is the default here, so NHWC must be written
             // out.
             EXPECT_TRUE(IsStored(d, fb::L2NormalizationDescriptor::VT_DATALAYOUT));
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NHWC);
             EXPECT_FLOAT_EQ(d->eps(), 1e-5f);
         }},
        {"logical or", [](N& n) { return n.AddLogicalBinaryLayer(norvi::LogicalBinaryOperation::LogicalOr, "L"); },
         fb::Layer::LogicalBinaryLayer, fb::LayerType::LogicalBinary,
         [](const fb::AnyLayer* l) {
             EXPECT_EQ(l->layer_as_LogicalBinaryLayer()->descriptor()->operation(), fb::LogicalBinaryOperation::LogicalOr);
         }},
        {"log softmax", [](N& n) { return n.AddLogSoftmaxLayer(norvi::LogSoftmaxDescriptor(), "L"); },
         fb::Layer::LogSoftmaxLayer, fb::LayerType::LogSoftmax,
         [](const fb::AnyLayer* l) {
             // Beta 1.0 and axis -1 are this table's defaults.
             const auto* d = l->layer_as_LogSoftmaxLayer()->descriptor();
             EXPECT_FALSE(IsStored(d, fb::LogSoftmaxDescriptor::VT_BETA));
             EXPECT_FALSE(IsStored(d, fb::LogSoftmaxDescriptor::VT_AXIS));
         }},
        {"softmax", [](N& n) { return n.AddSoftmaxLayer(norvi::SoftmaxDescriptor(), "L"); }, fb::Layer::SoftmaxLayer,
         fb::LayerType::Softmax,
         [](const fb::AnyLayer* l) {
             // The softmax table's beta defaults to 0, so 1.0 must be stored.
             const auto* d = l->layer_as_SoftmaxLayer()->descriptor();
             EXPECT_TRUE(IsStored(d, fb::SoftmaxDescriptor::VT_BETA));
             EXPECT_FLOAT_EQ(d->beta(), 1.0f);
             EXPECT_FALSE(IsStored(d, fb::SoftmaxDescriptor::VT_AXIS));
             EXPECT_EQ(d->axis(), -1);
         }},
        {"mean", [](N& n) { return n.AddMeanLayer(norvi::MeanDescriptor({1, 2}, true), "L"); }, fb::Layer::MeanLayer,
         fb::LayerType::Mean,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_MeanLayer()->descriptor();
             // The axes are compared in order as well as in content, since the list is read back
             // into a vector and matched as a whole.
             EXPECT_EQ(ToVector(d->axis()), (std::vector<uint32_t>{1, 2}));
             EXPECT_TRUE(d->keepDims());
         }},
        {"normalization",
         [](N& n) {
             norvi::NormalizationDescriptor d;
             d.m_ChannelType = norvi::NormalizationAlgorithmChannel::Within;
             d.m_MethodType = norvi::NormalizationAlgorithmMethod::LocalContrast;
             d.m_NormSize = 5; d.m_Alpha = 0.1f; d.m_Beta = 0.75f; d.m_K = 2.0f;
             d.m_DataLayout = norvi::DataLayout::NHWC;
             return n.AddNormalizationLayer(d, "L");
         },
         fb::Layer::NormalizationLayer, fb::LayerType::Normalization,
         [](const fb::AnyLayer* l) {
             // Channel and method are set to Within and LocalContrast, and the numeric fields to
             // values that differ from one another, so each comparison can fail for one field
             // alone.
             const auto* d = l->layer_as_NormalizationLayer()->descriptor();
             EXPECT_EQ(d->channelType(), fb::NormalizationAlgorithmChannel::Within);
             EXPECT_EQ(d->methodType(), fb::NormalizationAlgorithmMethod::LocalContrast);
             EXPECT_EQ(d->normSize(), 5u);
             EXPECT_FLOAT_EQ(d->alpha(), 0.1f); EXPECT_FLOAT_EQ(d->beta(), 0.75f); EXPECT_FLOAT_EQ(d->k(), 2.0f);
             // NHWC has to be present, as in the L2 normalization table and unlike most of the
             // layout checks nearby.
             EXPECT_TRUE(IsStored(d, fb::NormalizationDescriptor::VT_DATALAYOUT));
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NHWC);
         }},
        {"pad",
         [](N& n) { return n.AddPadLayer(norvi::PadDescriptor({{1, 2}, {3, 4}}, 0.5f, norvi::PaddingMode::Reflect), "L"); },
         fb::Layer::PadLayer, fb::LayerType::Pad,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_PadLayer()->descriptor();
             // Pairs of padding before and after are flattened in order, so {{1, 2}, {3, 4}} must
             // read 1, 2, 3, 4.
             EXPECT_EQ(ToVector(d->padList()), (std::vector<uint32_t>{1, 2, 3, 4}));
             EXPECT_FLOAT_EQ(d->padValue(), 0.5f);
             EXPECT_EQ(d->paddingMode(), fb::PaddingMode::Reflect);
         }},
        {"empty pad list", [](N& n) { return n.AddPadLayer(norvi::PadDescriptor(), "L"); }, fb::Layer::PadLayer,
         fb::LayerType::Pad,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_PadLayer()->descriptor();
             // An empty pad list is written as a list of length zero. Readers get a valid pointer,
             // and a missing list stays distinguishable from an empty one.
             ASSERT_NE(d->padList(), nullptr);
             EXPECT_EQ(d->padList()->size(), 0u);
         }},
        {"permute", [](N& n) { return n.AddPermuteLayer(norvi::PermuteDescriptor({0, 3, 1, 2}), "L"); },
         fb::Layer::PermuteLayer, fb::LayerType::Permute,
         [](const fb::AnyLayer* l) {
             EXPECT_EQ(ToVector(l->layer_as_PermuteLayer()->descriptor()->permutation()),
                       (std::vector<uint32_t>{0, 3, 1, 2}));
         }},
        {"pooling 2d",
         [](N& n) {
             norvi::Pooling2dDescriptor d;
             d.m_PoolType = norvi::PoolingAlgorithm::Average;
             // Paddings run from 1 to 4, pool width differs from height and stride X from stride
             // Y, so mixing up two sides or two axes shows.
             d.m_PadLeft = 1; d.m_PadRight = 2; d.m_PadTop = 3; d.m_PadBottom = 4;
             d.m_PoolWidth = 3; d.m_PoolHeight = 2; d.m_StrideX = 2; d.m_StrideY = 1;
             d.m_OutputShapeRounding = norvi::OutputShapeRounding::Ceiling;
             d.m_PaddingMethod = norvi::PaddingMethod::IgnoreValue;
             d.m_DataLayout = norvi::DataLayout::NHWC;
             return n.AddPooling2dLayer(d, "L");
         },
         fb::Layer::Pooling2dLayer, fb::LayerType::Pooling2d,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_Pooling2dLayer()->descriptor();
             EXPECT_EQ(d->poolType(), fb::PoolingAlgorithm::Average);
             EXPECT_EQ(d->padLeft(), 1u); EXPECT_EQ(d->padRight(), 2u); EXPECT_EQ(d->padTop(), 3u);
             EXPECT_EQ(d->padBottom(), 4u); EXPECT_EQ(d->poolWidth(), 3u); EXPECT_EQ(d->poolHeight(), 2u);
             EXPECT_EQ(d->strideX(), 2u); EXPECT_EQ(d->strideY(), 1u);
             EXPECT_EQ(d->outputShapeRounding(), fb::OutputShapeRounding::Ceiling);
             // IgnoreValue and NHWC are this table's defaults and must be absent. The next row
             // covers the opposite choices, Exclude and NCHW.
             EXPECT_FALSE(IsStored(d, fb::Pooling2dDescriptor::VT_PADDINGMETHOD));
             EXPECT_FALSE(IsStored(d, fb::Pooling2dDescriptor::VT_DATALAYOUT));
         }},
        {"pooling 2d exclude nchw",
         [](N& n) {
             norvi::Pooling2dDescriptor d; // Max, Exclude, NCHW
             return n.AddPooling2dLayer(d, "L");
         },
         fb::Layer::Pooling2dLayer, fb::LayerType::Pooling2d,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_Pooling2dLayer()->descriptor();
             // Exclude and NCHW both differ from the defaults, so reading them back shows they
             // were written. Max is the default pool type and is left out.
             EXPECT_EQ(d->paddingMethod(), fb::PaddingMethod::Exclude);
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NCHW);
             EXPECT_FALSE(IsStored(d, fb::Pooling2dDescriptor::VT_POOLTYPE));
         }},
        {"pooling 3d",
         [](N& n) {
             norvi::Pooling3dDescriptor d;
             d.m_PoolType = norvi::PoolingAlgorithm::L2;
             d.m_PadLeft = 1; d.m_PadRight = 2; d.m_PadTop = 3; d.m_PadBottom = 4; d.m_PadFront = 5; d.m_PadBack = 6;
             // Width, height and depth are 2, 3 and 4 and the strides 1, 2 and 3, so no two axes
             // share a value within either group.
             d.m_PoolWidth = 2; d.m_PoolHeight = 3; d.m_PoolDepth = 4; d.m_StrideX = 1; d.m_StrideY = 2; d.m_StrideZ = 3;
             d.m_DataLayout = norvi::DataLayout::NDHWC;
             return n.AddPooling3dLayer(d, "L");
         },
         fb::Layer::Pooling3dLayer, fb::LayerType::Pooling3d,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_Pooling3dLayer()->descriptor();
             EXPECT_EQ(d->poolType(), fb::PoolingAlgorithm::L2);
             EXPECT_EQ(d->padFront(), 5u); EXPECT_EQ(d->padBack(), 6u);
             EXPECT_EQ(d->poolWidth(), 2u); EXPECT_EQ(d->poolHeight(), 3u); EXPECT_EQ(d->poolDepth(), 4u);
             EXPECT_EQ(d->strideX(), 1u); EXPECT_EQ(d->strideY(), 2u); EXPECT_EQ(d->strideZ(), 3u);
             // The padding method was not set above: Exclude is what the descriptor starts with,
             // and it must survive the trip.
             EXPECT_EQ(d->paddingMethod(), fb::PaddingMethod::Exclude);
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NDHWC);
         }},
        {"reduce",
         [](N& n) {
             norvi::ReduceDescriptor d;
             d.m_KeepDims = true; d.m_Axis = {0, 2}; d.m_ReduceOperation = norvi::ReduceOperation::Prod;
             return n.AddReduceLayer(d, "L");
         },
         fb::Layer::ReduceLayer, fb::LayerType::Reduce,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ReduceLayer()->descriptor();
             EXPECT_TRUE(d->keepDims());
             EXPECT_EQ(ToVector(d->axis()), (std::vector<uint32_t>{0, 2}));
             EXPECT_EQ(d->reduceOperation(), fb::ReduceOperation::Prod);
         }},
        {"reshape", [](N& n) { return n.AddReshapeLayer(norvi::ReshapeDescriptor(norvi::TensorShape({1, 1000})), "L"); },
         fb::Layer::ReshapeLayer, fb::LayerType::Reshape,
         [](const fb::AnyLayer* l) {
             EXPECT_EQ(ToVector(l->layer_as_ReshapeLayer()->descriptor()->targetShape()), (std::vector<uint32_t>{1, 1000}));
         }},
        {"resize",
         [](N& n) {
             norvi::ResizeDescriptor d;
             d.m_TargetWidth = 640; d.m_TargetHeight = 480; d.m_Method = norvi::ResizeMethod::Bilinear;
             d.m_DataLayout = norvi::DataLayout::NHWC; d.m_AlignCorners = true;
             return n.AddResizeLayer(d, "L");
         },
         fb::Layer::ResizeLayer, fb::LayerType::Resize,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ResizeLayer()->descriptor();
             // The read bypasses the generated accessor to check the position in the table itself.
             // The cast is a reinterpret_cast because generated tables inherit privately from
             // flatbuffers::Table, so an ordinary conversion is not accessible outside them.
             const auto* table = reinterpret_cast<const flatbuffers::Table*>(d);
             // Height is the table's first field.
             EXPECT_EQ(table->GetField<uint32_t>(4, 0), 480u);
             // Width and height are adjacent fields of the same type. With 640 and 480 a swap of
             // the two in the schema or the serializer is caught.
             EXPECT_EQ(d->targetWidth(), 640u);
             EXPECT_EQ(d->method(), fb::ResizeMethod::Bilinear);
             EXPECT_FALSE(IsStored(d, fb::ResizeDescriptor::VT_DATALAYOUT));
             EXPECT_TRUE(d->alignCorners());
             // Half-pixel centers was left at false, the default, and is therefore absent, while
             // align corners was set and reads true.
             EXPECT_FALSE(IsStored(d, fb::ResizeDescriptor::VT_HALFPIXELCENTERS));
         }},
        {"resize nearest",
         [](N& n) {
             norvi::ResizeDescriptor d;
             d.m_Method = norvi::ResizeMethod::NearestNeighbor;
             return n.AddResizeLayer(d, "L");
         },
         fb::Layer::ResizeLayer, fb::LayerType::Resize,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_ResizeLayer()->descriptor();
             // Nearest neighbour is the default method and is omitted. The layout was not set in
             // this row; it comes from the descriptor's initial NCHW, which is not the table's
             // default and must be read back.
             EXPECT_FALSE(IsStored(d, fb::ResizeDescriptor::VT_METHOD));
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NCHW);
         }},
        {"slice", [](N& n) { return n.AddSliceLayer(norvi::SliceDescriptor({0, 1}, {2, 3}), "L"); },
         fb::Layer::SliceLayer, fb::LayerType::Slice,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_SliceLayer()->descriptor();
             EXPECT_EQ(ToVector(d->begin()), (std::vector<uint32_t>{0, 1}));
             EXPECT_EQ(ToVector(d->size()), (std::vector<uint32_t>{2, 3}));
         }},
        {"space to batch",
         [](N& n) { return n.AddSpaceToBatchNdLayer(norvi::SpaceToBatchNdDescriptor({2, 3}, {{1, 0}, {0, 2}}), "L"); },
         fb::Layer::SpaceToBatchNdLayer, fb::LayerType::SpaceToBatchNd,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_SpaceToBatchNdLayer()->descriptor();
             EXPECT_EQ(ToVector(d->blockShape()), (std::vector<uint32_t>{2, 3}));
             // The pairs {1, 0} and {0, 2} become 1, 0, 0, 2. The asymmetric values would expose
             // an exchange of the two sides of a pair.
             EXPECT_EQ(ToVector(d->padList()), (std::vector<uint32_t>{1, 0, 0, 2}));
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NCHW);
         }},
        {"space to depth",
         [](N& n) { return n.AddSpaceToDepthLayer(norvi::SpaceToDepthDescriptor(4, norvi::DataLayout::NCHW), "L"); },
         fb::Layer::SpaceToDepthLayer, fb::LayerType::SpaceToDepth,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_SpaceToDepthLayer()->descriptor();
             EXPECT_EQ(d->blockSize(), 4u);
             EXPECT_EQ(d->dataLayout(), fb::DataLayout::NCHW);
         }},
        {"splitter",
         [](N& n) {
             norvi::ViewsDescriptor d(3, 2);
             for (uint32_t v = 0; v < 3; ++v)
             {
                 // View v starts at (0, 2v) and measures 4 by 2. The three views begin at 0, 2 and
                 // 4 along the second dimension and sit side by side without overlap.
                 d.SetViewOriginCoord(v, 1, v * 2);
                 d.SetViewSize(v, 0, 4);
                 d.SetViewSize(v, 1, 2);
             }
             return n.AddSplitterLayer(d, "L");
         },
         fb::Layer::SplitterLayer, fb::LayerType::Splitter,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_SplitterLayer()->descriptor();
             // The number of views decides the number of output slots, so three views must give
             // three stored slots.
             EXPECT_EQ(GetBase(l)->outputSlots()->size(), 3u);
             ASSERT_NE(d->origins(), nullptr);
             EXPECT_EQ(d->origins()->numViews(), 3u);
             EXPECT_EQ(d->origins()->numDimensions(), 2u);
             // Both lists are measured fatally first, because the loop takes entries 0 to 2 from
             // each.
             ASSERT_EQ(d->origins()->viewOrigins()->size(), 3u);
             ASSERT_EQ(d->viewSizes()->size(), 3u);
             for (uint32_t v = 0; v < 3; ++v)
             {
                 // For v = 2 this expects origin {0, 4} and size {4, 2}. Coordinates that were not
                 // set, here the first one, must be written as 0.
                 EXPECT_EQ(ToVector(d->origins()->viewOrigins()->Get(v)->data()), (std::vector<uint32_t>{0, v * 2}));
                 EXPECT_EQ(ToVector(d->viewSizes()->Get(v)->data()), (std::vector<uint32_t>{4, 2}));
             }
         }},
        {"stack",
         [](N& n) { return n.AddStackLayer(norvi::StackDescriptor(1, 2, norvi::TensorShape({3, 4})), "L"); },
         fb::Layer::StackLayer, fb::LayerType::Stack,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_StackLayer()->descriptor();
             // The descriptor's input count is what creates the slots, so the stored slots and
             // numInputs must agree.
             EXPECT_EQ(GetBase(l)->inputSlots()->size(), 2u);
             EXPECT_EQ(d->axis(), 1u);
             EXPECT_EQ(d->numInputs(), 2u);
             EXPECT_EQ(ToVector(d->inputShape()), (std::vector<uint32_t>{3, 4}));
         }},
        {"stand in", [](N& n) { return n.AddStandInLayer(norvi::StandInDescriptor(2, 3), "L"); },
         fb::Layer::StandInLayer, fb::LayerType::StandIn,
         [](const fb::AnyLayer* l) {
             // Two inputs and three outputs: unequal counts, so swapping the fields would fail.
             const auto* d = l->layer_as_StandInLayer()->descriptor();
             EXPECT_EQ(d->numInputs(), 2u);
             EXPECT_EQ(d->numOutputs(), 3u);
             EXPECT_EQ(GetBase(l)->outputSlots()->size(), 3u);
         }},
        {"strided slice",
         [](N& n) {
             // Begin, end and stride contain negative numbers, which have to survive as signed
             // values; the lists are read back as int32_t and not as unsigned.
             norvi::StridedSliceDescriptor d({-1, 0}, {0, -1}, {1, -2});
             // The five masks are 1 to 5, so each one can be recognised. They are set in a
             // different order from the comparisons below, which go by name.
             d.m_BeginMask = 1; d.m_EndMask = 2; d.m_ShrinkAxisMask = 3; d.m_EllipsisMask = 4; d.m_NewAxisMask = 5;
             d.m_DataLayout = norvi::DataLayout::NHWC;
             return n.AddStridedSliceLayer(d, "L");
         },
         fb::Layer::StridedSliceLayer, fb::LayerType::StridedSlice,
         [](const fb::AnyLayer* l) {
             const auto* d = l->layer_as_StridedSliceLayer()->descriptor();
             EXPECT_EQ(ToVector(d->begin()), (std::vector<int32_t>{-1, 0}));
             EXPECT_EQ(ToVector(d->end()), (std::vector<int32_t>{0, -1}));
             EXPECT_EQ(ToVector(d->stride()), (std::vector<int32_t>{1, -2}));
             EXPECT_EQ(d->beginMask(), 1); EXPECT_EQ(d->endMask(), 2); EXPECT_EQ(d->shrinkAxisMask(), 3);
             EXPECT_EQ(d->ellipsisMask(), 4); EXPECT_EQ(d->newAxisMask(), 5);
             EXPECT_FALSE(IsStored(d, fb::StridedSliceDescriptor::VT_DATALAYOUT));
         }},
        {"transpose", [](N& n) { return n.AddTransposeLayer(norvi::TransposeDescriptor({1, 0, 2}), "L"); },
         fb::Layer::TransposeLayer, fb::LayerType::Transpose,
         [](const fb::AnyLayer* l) {
             EXPECT_EQ(ToVector(l->layer_as_TransposeLayer()->descriptor()->permutation()),
                       (std::vector<uint32_t>{1, 0, 2}));
         }},
    };
    RunKindRows(rows);
}

// The value 9 lies outside the comparison enum, yet the network is not refused: the operation
// falls back to NotEqual. Unknown logical and unary operations are treated differently and make
// Serialize throw, as the refusal rows show.
TEST(SerializerKinds, ComparisonOutsideTheEnumerationIsStoredAsNotEqual)
{
    const auto buffer = SerializeOne([](norvi::INetwork& n) {
        return n.AddComparisonLayer(static_cast<norvi::ComparisonOperation>(9), "L");
    });
    const auto* graph = ReadBack(buffer);
    EXPECT_EQ(FindLayer(graph, "L")->layer_as_ComparisonLayer()->descriptor()->operation(),
              fb::ComparisonOperation::NotEqual);
}

// ---------------------------------------------------------------------------------------------------------
// Constant tensors

TEST(SerializerConstants, ElementsKeepTheirBitsInAMemberOfTheirWidth)
{
    // A tensor, the union member its elements must be stored in, its stored type and the elements
    // as that member returns them. The member depends on element width alone: one byte, two, four
    // or eight.
    struct Row
    {
        const char* name;
        norvi::ConstTensor tensor;
        fb::ConstTensorData member;
        fb::DataType dataType;
        std::vector<int64_t> expected; // the stored elements, widened
    };
    const std::vector<float> floats = {1.0f, -2.0f};
    // 200 does not fit a signed byte. The byte member is signed, so the same bits read back as 200
    // - 256 = -56.
    const std::vector<uint8_t> u8 = {200, 7, 0};
    const std::vector<int8_t> s8 = {-128, 5};
    // Bytes are used for the booleans because std::vector<bool> packs its elements and has no
    // data() to point at.
    const std::vector<uint8_t> booleans = {1, 0, 1};
    const std::vector<int16_t> s16 = {-300, 12};
    const std::vector<uint16_t> halves = {0x3C00, 0xC000}; // 1.0 and -2.0
    // 70000 needs more than 16 bits, and the 64-bit list uses 5000000000, which needs more than
    // 32. A member that is too narrow would cut the value.
    const std::vector<int32_t> s32 = {-5, 70000};
    const std::vector<int64_t> s64 = {-1, 5000000000LL};
    // Elements are compared as integers so that the bits are tested and not a rounded value. 1.0f
    // has the bits 0x3F800000, which is 1065353216, and -2.0f has 0xC0000000, which is -1073741824
    // as a signed 32-bit number. The half float 0xC000 reads as -16384.
    const Row rows[] = {
        {"float32", MakeConst(floats, norvi::DataType::Float32), fb::ConstTensorData::IntData, fb::DataType::Float32,
         {1065353216, -1073741824}},
        {"qasymmu8", MakeConst(u8, norvi::DataType::QAsymmU8), fb::ConstTensorData::ByteData, fb::DataType::QAsymmU8,
         {-56, 7, 0}},
        {"qasymms8", MakeConst(s8, norvi::DataType::QAsymmS8), fb::ConstTensorData::ByteData, fb::DataType::QAsymmS8,
         {-128, 5}},
        {"qsymms8", MakeConst(s8, norvi::DataType::QSymmS8), fb::ConstTensorData::ByteData, fb::DataType::QSymmS8,
         {-128, 5}},
        {"boolean", MakeConst(booleans, norvi::DataType::Boolean), fb::ConstTensorData::ByteData,
         fb::DataType::Boolean, {1, 0, 1}},
        {"qsymms16", MakeConst(s16, norvi::DataType::QSymmS16), fb::ConstTensorData::ShortData,
         fb::DataType::QSymmS16, {-300, 12}},
        {"float16", MakeConst(halves, norvi::DataType::Float16), fb::ConstTensorData::ShortData,
         fb::DataType::Float16, {0x3C00, static_cast<int16_t>(0xC000)}},
        {"signed32", MakeConst(s32, norvi::DataType::Signed32), fb::ConstTensorData::IntData, fb::DataType::Signed32,
         {-5, 70000}},
        {"signed64", MakeConst(s64, norvi::DataType::Signed64), fb::ConstTensorData::LongData, fb::DataType::Signed64,
         {-1, 5000000000LL}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto network = norvi::INetwork::Create();
        auto* constant = network->AddConstantLayer(row.tensor, "L");
        norvi::TensorInfo outInfo = row.tensor.GetInfo();
        // The output slot takes over the tensor's shape and type with the constant flag cleared,
        // so the flag of the constant and that of the slot differ when the network is serialized.
        outInfo.SetConstant(false);
        constant->GetOutputSlot(0).SetTensorInfo(outInfo);
        auto* output = network->AddOutputLayer(0, "out");
        constant->GetOutputSlot(0).Connect(output->GetInputSlot(0));

        const auto buffer = SerializeToBytes(*network);
        const auto* graph = ReadBack(buffer);
        const auto* anyLayer = FindLayer(graph, "L");
        // Fatal because the typed accessor used next returns null when the union holds another
        // kind.
        ASSERT_EQ(anyLayer->layer_type(), fb::Layer::ConstantLayer);
        EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::Constant);
        const auto* tensor = anyLayer->layer_as_ConstantLayer()->input();
        ASSERT_NE(tensor, nullptr);
        CheckConstTensor(tensor, row.name);
        EXPECT_EQ(tensor->data_type(), row.member);
        EXPECT_EQ(tensor->info()->dataType(), row.dataType);
        // MakeConst sets the constant flag on the tensor, yet the description stored with the data
        // must read false.
        EXPECT_FALSE(tensor->info()->isConstant());
        EXPECT_EQ(ToVector(tensor->info()->dimensions()), (std::vector<uint32_t>{static_cast<uint32_t>(row.expected.size())}));
        // Each member has its own element type. Widening to int64_t lets one comparison serve the
        // whole table; negative numbers keep their value because the elements are signed.
        std::vector<int64_t> stored;
        switch (tensor->data_type())
        {
            case fb::ConstTensorData::ByteData:
                for (int8_t v : *tensor->data_as_ByteData()->data()) stored.push_back(v);
                break;
            case fb::ConstTensorData::ShortData:
                for (int16_t v : *tensor->data_as_ShortData()->data()) stored.push_back(v);
                break;
            case fb::ConstTensorData::IntData:
                for (int32_t v : *tensor->data_as_IntData()->data()) stored.push_back(v);
                break;
            case fb::ConstTensorData::LongData:
                for (int64_t v : *tensor->data_as_LongData()->data()) stored.push_back(v);
                break;
            default:
                // Non-fatal: the stored list stays empty, so the comparison after the switch fails
                // as well and prints the elements that were expected.
                ADD_FAILURE() << "no data member";
        }
        EXPECT_EQ(stored, row.expected);
    }
}

namespace
{

// Builds one convolution of the given kind, with or without a bias tensor, and returns its stored
// layer. The result points into the buffer the caller passes in, so it is valid just as long as
// that vector is alive and unchanged.
const fb::AnyLayer* SerializeConvolution(std::vector<uint8_t>& buffer, norvi::LayerType kind, bool withBias,
                                         bool biasEnabled)
{
    // Static storage keeps the values in place for the life of the program, so the tensors made
    // from them below never point at freed memory. Four weights fill the shape {1, 1, 2, 2}.
    static const std::vector<float> weights = {1, 2, 3, 4};
    static const std::vector<float> bias = {0.5f};
    const norvi::ConstTensor weightTensor = MakeConst(weights, norvi::DataType::Float32, {1, 1, 2, 2});
    const norvi::ConstTensor biasTensor = MakeConst(bias, norvi::DataType::Float32);
    // An empty Optional means that no bias tensor is given. It is separate from the descriptor's
    // biasEnabled, so the caller has to pass the two in agreement.
    const norvi::Optional<norvi::ConstTensor> biases =
        withBias ? norvi::Optional<norvi::ConstTensor>(biasTensor) : norvi::Optional<norvi::ConstTensor>();
    auto network = norvi::INetwork::Create();
    norvi::IConnectableLayer* layer = nullptr;
    if (kind == norvi::LayerType::Convolution2d)
    {
        norvi::Convolution2dDescriptor d;
        // The settings match across the three kinds wherever the descriptors share them, which
        // lets a single check function compare them all. Dilation X is 2 and dilation Y is 1, one
        // value that must be stored and one that is the default.
        d.m_PadLeft = 1; d.m_PadRight = 2; d.m_PadTop = 3; d.m_PadBottom = 4; d.m_StrideX = 2; d.m_StrideY = 3;
        d.m_DilationX = 2; d.m_DilationY = 1; d.m_BiasEnabled = biasEnabled; d.m_DataLayout = norvi::DataLayout::NHWC;
        layer = network->AddConvolution2dLayer(d, weightTensor, biases, "L");
    }
    else if (kind == norvi::LayerType::DepthwiseConvolution2d)
    {
        norvi::DepthwiseConvolution2dDescriptor d;
        d.m_PadLeft = 1; d.m_PadRight = 2; d.m_PadTop = 3; d.m_PadBottom = 4; d.m_StrideX = 2; d.m_StrideY = 3;
        d.m_DilationX = 2; d.m_DilationY = 1; d.m_BiasEnabled = biasEnabled; d.m_DataLayout = norvi::DataLayout::NHWC;
        layer = network->AddDepthwiseConvolution2dLayer(d, weightTensor, biases, "L");
    }
    else
    {
        // Any other kind ends up here, so callers should pass one of the three convolution kinds.
        // The output shape is specific to this one.
        norvi::TransposeConvolution2dDescriptor d;
        d.m_PadLeft = 1; d.m_PadRight = 2; d.m_PadTop = 3; d.m_PadBottom = 4; d.m_StrideX = 2; d.m_StrideY = 3;
        d.m_BiasEnabled = biasEnabled; d.m_DataLayout = norvi::DataLayout::NHWC;
        d.m_OutputShapeEnabled = true; d.m_OutputShape = {1, 5, 5, 1};
        layer = network->AddTransposeConvolution2dLayer(d, weightTensor, biases, "L");
    }
    Wire(*network, layer);
    // The bytes must be in the caller's vector before the lookup, since ReadBack works on that
    // vector and the returned pointer refers to it.
    buffer = SerializeToBytes(*network);
    return FindLayer(ReadBack(buffer), "L");
}

// A template because the three generated tables have no common base, although their accessors
// share names. It checks what the kinds have in common; dilation and the layer type are left to
// the caller.
template <typename Table>
void CheckConvolutionTable(const Table* table, bool withBias, bool biasEnabled)
{
    // Null here means the union holds a different kind than the caller asked for, since the
    // generated layer_as accessors return null on a tag mismatch.
    ASSERT_NE(table, nullptr);
    const auto* d = table->descriptor();
    EXPECT_EQ(d->padLeft(), 1u); EXPECT_EQ(d->padRight(), 2u); EXPECT_EQ(d->padTop(), 3u);
    EXPECT_EQ(d->padBottom(), 4u); EXPECT_EQ(d->strideX(), 2u); EXPECT_EQ(d->strideY(), 3u);
    EXPECT_EQ(d->biasEnabled(), biasEnabled);
    using Descriptor = std::remove_cv_t<std::remove_pointer_t<decltype(d)>>;
    // Descriptor is the type behind the pointer with const removed, needed to reach VT_DATALAYOUT
    // for whichever table was passed. NHWC has to be written because it is not the default in
    // these tables.
    EXPECT_TRUE(IsStored(d, Descriptor::VT_DATALAYOUT));
    EXPECT_EQ(d->dataLayout(), fb::DataLayout::NHWC);
    ASSERT_NE(table->weights(), nullptr);
    CheckConstTensor(table->weights(), "weights");
    EXPECT_EQ(ToVector(table->weights()->info()->dimensions()), (std::vector<uint32_t>{1, 1, 2, 2}));
    // The field must be null without a bias and present with one, so both directions are tested.
    EXPECT_EQ(table->biases() != nullptr, withBias);
    if (withBias)
    {
        // Floats are stored as their 32-bit patterns: 0.5f is 0x3F000000.
        EXPECT_EQ(ToVector(table->biases()->data_as_IntData()->data()), (std::vector<int32_t>{0x3F000000}));
    }
}

} // namespace

// Runs the three convolution kinds with and without a bias. In these layers weights and bias stay
// inside the layer's own table, unlike fully connected weights, which are saved as separate
// Constant layers.
TEST(SerializerConstants, ConvolutionsStoreWeightsAndTheBiasTheyHold)
{
    // withBias decides whether a tensor is supplied and biasEnabled sets the descriptor; the rows
    // keep them equal.
    struct Row
    {
        norvi::LayerType kind;
        bool withBias;
        bool biasEnabled;
    };
    const Row rows[] = {
        {norvi::LayerType::Convolution2d, false, false},           {norvi::LayerType::Convolution2d, true, true},
        {norvi::LayerType::DepthwiseConvolution2d, false, false},  {norvi::LayerType::DepthwiseConvolution2d, true, true},
        {norvi::LayerType::TransposeConvolution2d, false, false},  {norvi::LayerType::TransposeConvolution2d, true, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(norvi::GetLayerTypeAsCString(row.kind)) + (row.withBias ? " with bias" : " without bias"));
        // Declared here and not inside the helper, because anyLayer points into it until the end
        // of the iteration.
        std::vector<uint8_t> buffer;
        const auto* anyLayer = SerializeConvolution(buffer, row.kind, row.withBias, row.biasEnabled);
        ASSERT_NE(anyLayer, nullptr);
        switch (row.kind)
        {
            case norvi::LayerType::Convolution2d:
                EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::Convolution2d);
                CheckConvolutionTable(anyLayer->layer_as_Convolution2dLayer(), row.withBias, row.biasEnabled);
                EXPECT_EQ(anyLayer->layer_as_Convolution2dLayer()->descriptor()->dilationX(), 2u);
                // Dilation Y was set to 1, the default, so the field must be absent, whereas
                // dilation X is read back as 2.
                EXPECT_FALSE(IsStored(anyLayer->layer_as_Convolution2dLayer()->descriptor(),
                                      fb::Convolution2dDescriptor::VT_DILATIONY));
                break;
            case norvi::LayerType::DepthwiseConvolution2d:
                EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::DepthwiseConvolution2d);
                CheckConvolutionTable(anyLayer->layer_as_DepthwiseConvolution2dLayer(), row.withBias, row.biasEnabled);
                break;
            // The remaining rows are transpose convolutions, as in the helper's final branch.
            default:
                EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::TransposeConvolution2d);
                CheckConvolutionTable(anyLayer->layer_as_TransposeConvolution2dLayer(), row.withBias, row.biasEnabled);
                break;
        }
    }
}

TEST(SerializerConstants, BatchNormalizationAndDetectionKeepEachTensorInItsField)
{
    // Four one-element tensors holding 1, 2, 3 and 4. The value read from a field tells which
    // tensor ended up there, so an exchange of, say, beta and gamma is noticed.
    const std::vector<float> mean = {1}, variance = {2}, beta = {3}, gamma = {4};
    const std::vector<float> anchors = {0.5f, 0.5f, 1.0f, 1.0f};
    auto network = norvi::INetwork::Create();
    norvi::BatchNormalizationDescriptor bn;
    bn.m_Eps = 0.001f;
    bn.m_DataLayout = norvi::DataLayout::NHWC;
    // The tensors go in as mean, variance, beta, gamma; the field comparisons further down rely on
    // this order.
    Wire(*network, network->AddBatchNormalizationLayer(bn, MakeConst(mean, norvi::DataType::Float32),
                                                       MakeConst(variance, norvi::DataType::Float32),
                                                       MakeConst(beta, norvi::DataType::Float32),
                                                       MakeConst(gamma, norvi::DataType::Float32), "bn"));
    norvi::DetectionPostProcessDescriptor dp;
    dp.m_MaxDetections = 10; dp.m_MaxClassesPerDetection = 2; dp.m_DetectionsPerClass = 3;
    dp.m_NmsScoreThreshold = 0.25f; dp.m_NmsIouThreshold = 0.5f; dp.m_NumClasses = 4; dp.m_UseRegularNms = true;
    dp.m_ScaleX = 10; dp.m_ScaleY = 11; dp.m_ScaleW = 5; dp.m_ScaleH = 6;
    // A second Wire on the same network repeats the helper layers' names and binding ids. The two
    // layers under test have names of their own, "bn" and "dpp", and are found by those.
    Wire(*network, network->AddDetectionPostProcessLayer(dp, MakeConst(anchors, norvi::DataType::Float32, {1, 4}), "dpp"));

    const auto buffer = SerializeToBytes(*network);
    const auto* graph = ReadBack(buffer);
    const auto* bnLayer = FindLayer(graph, "bn");
    ASSERT_EQ(bnLayer->layer_type(), fb::Layer::BatchNormalizationLayer);
    EXPECT_EQ(GetBase(bnLayer)->layerType(), fb::LayerType::BatchNormalization);
    const auto* bnTable = bnLayer->layer_as_BatchNormalizationLayer();
    EXPECT_FLOAT_EQ(bnTable->descriptor()->eps(), 0.001f);
    EXPECT_FALSE(IsStored(bnTable->descriptor(), fb::BatchNormalizationDescriptor::VT_DATALAYOUT));
    // Floats are kept as integers in the file. memcpy turns the 32 bits back into a float without
    // breaking the aliasing rules, which a pointer cast would do.
    auto first = [](const fb::ConstTensor* t) {
        float value = 0;
        const int32_t bits = t->data_as_IntData()->data()->Get(0);
        std::memcpy(&value, &bits, sizeof(value));
        return value;
    };
    EXPECT_FLOAT_EQ(first(bnTable->mean()), 1.0f);
    EXPECT_FLOAT_EQ(first(bnTable->variance()), 2.0f);
    EXPECT_FLOAT_EQ(first(bnTable->beta()), 3.0f);
    EXPECT_FLOAT_EQ(first(bnTable->gamma()), 4.0f);

    const auto* dppLayer = FindLayer(graph, "dpp");
    ASSERT_EQ(dppLayer->layer_type(), fb::Layer::DetectionPostProcessLayer);
    EXPECT_EQ(GetBase(dppLayer)->layerType(), fb::LayerType::DetectionPostProcess);
    // Detection has four outputs, and Wire gave each one an Output layer.
    EXPECT_EQ(GetBase(dppLayer)->outputSlots()->size(), 4u);
    const auto* d = dppLayer->layer_as_DetectionPostProcessLayer()->descriptor();
    EXPECT_EQ(d->maxDetections(), 10u); EXPECT_EQ(d->maxClassesPerDetection(), 2u);
    EXPECT_EQ(d->detectionsPerClass(), 3u); EXPECT_FLOAT_EQ(d->nmsScoreThreshold(), 0.25f);
    EXPECT_FLOAT_EQ(d->nmsIouThreshold(), 0.5f); EXPECT_EQ(d->numClasses(), 4u); EXPECT_TRUE(d->useRegularNms());
    // The four scales are 10, 11, 5 and 6, so X, Y, W and H cannot be confused unnoticed.
    EXPECT_FLOAT_EQ(d->scaleX(), 10); EXPECT_FLOAT_EQ(d->scaleY(), 11); EXPECT_FLOAT_EQ(d->scaleW(), 5);
    EXPECT_FLOAT_EQ(d->scaleH(), 6);
    const auto* anchorTensor = dppLayer->layer_as_DetectionPostProcessLayer()->anchors();
    ASSERT_NE(anchorTensor, nullptr);
    // Shape {1, 4} makes four floats, stored as four 32-bit elements.
    EXPECT_EQ(anchorTensor->data_as_IntData()->data()->size(), 4u);
}

// Weights passed when the layer is added do not land in the layer's own table. They are saved as
// Constant layers connected to slots 1 and 2, so the test follows the stored connections to find
// them.
TEST(SerializerConstants, FullyConnectedWeightsAreSavedAsConstantLayersOnItsInputs)
{
    const std::vector<float> weights = {1, 2, 3, 4, 5, 6};
    const std::vector<float> bias = {7, 8};
    auto network = norvi::INetwork::Create();
    norvi::FullyConnectedDescriptor d;
    d.m_BiasEnabled = true;
    // Wired by hand and not through Wire: slots 1 and 2 already belong to the constants, so just
    // slot 0 needs an Input layer. The shapes also differ, {1, 3} times {3, 2} giving {1, 2}.
    auto* fc = network->AddFullyConnectedLayer(d, MakeConst(weights, norvi::DataType::Float32, {3, 2}),
                                               norvi::Optional<norvi::ConstTensor>(MakeConst(bias, norvi::DataType::Float32)),
                                               "fc");
    auto* input = network->AddInputLayer(0, "in");
    input->GetOutputSlot(0).SetTensorInfo(norvi::TensorInfo({1, 3}, norvi::DataType::Float32));
    input->GetOutputSlot(0).Connect(fc->GetInputSlot(0));
    fc->GetOutputSlot(0).SetTensorInfo(norvi::TensorInfo({1, 2}, norvi::DataType::Float32));
    auto* output = network->AddOutputLayer(0, "out");
    fc->GetOutputSlot(0).Connect(output->GetInputSlot(0));

    const auto buffer = SerializeToBytes(*network);
    const auto* graph = ReadBack(buffer);
    const auto* fcLayer = FindLayer(graph, "fc");
    ASSERT_NE(fcLayer, nullptr);
    const auto* table = fcLayer->layer_as_FullyConnectedLayer();
    // Both fields have to be null, otherwise the data would be in the file twice.
    EXPECT_EQ(table->weights(), nullptr);
    EXPECT_EQ(table->biases(), nullptr);
    const auto* slots = GetBase(fcLayer)->inputSlots();
    ASSERT_EQ(slots->size(), 3u);
    // Indexed by slot number. Entry 0 is a filler for the data input, whose producer is an Input
    // layer and is not checked.
    const std::vector<uint32_t> expectedDims[] = {{}, {3, 2}, {2}};
    for (uint32_t s = 1; s < 3; ++s)
    {
        // Uses the producer's index as a position in the layer list, which works because layers
        // are stored in index order.
        const auto* producer = graph->layers()->Get(slots->Get(s)->connection()->sourceLayerIndex());
        ASSERT_EQ(producer->layer_type(), fb::Layer::ConstantLayer) << "slot " << s;
        const auto* tensor = producer->layer_as_ConstantLayer()->input();
        EXPECT_EQ(ToVector(tensor->info()->dimensions()), expectedDims[s]);
        // Two dimensions mean the weights, with 3 * 2 = 6 elements; one dimension means the bias,
        // with 2.
        EXPECT_EQ(tensor->data_as_IntData()->data()->size(), expectedDims[s].size() == 2 ? 6u : 2u);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Recurrent layers

namespace
{

/// One role of the recurrent tensors: where the core takes it from, and where each table stores it.
struct Role
{
    const char* name;
    // A pointer to member, so one loop can fill whichever parameter the role names in the layer's
    // input parameters.
    const norvi::ConstTensor* norvi::LstmInputParams::*param;
    // Lstm and UnidirectionalSequenceLstm share one stored parameter table and QLstm has another.
    // These are unrelated generated types, so a role needs an accessor for each.
    std::function<const fb::ConstTensor*(const fb::LstmInputParams*)> lstmField;
    std::function<const fb::ConstTensor*(const fb::QLstmInputParams*)> qlstmField;
    /// Which switches this role needs: 0 always, else the group.
    enum Group { Always, InputGate, PeepholeInput, Peephole, Projection, NormInput, Norm } group;
};

// The field name is used three times: as text for failure messages and as accessor in both tables.
// Members are filled in declaration order, so a change to Role has to be repeated here. The macro
// is undefined again right after the list.
#define ROLE(field, member, group)                                                                              \
    Role{#field, &norvi::LstmInputParams::member,                                                               \
         [](const fb::LstmInputParams* p) { return p->field(); },                                               \
         [](const fb::QLstmInputParams* p) { return p->field(); }, Role::group}

// The list of 21 roles, whose order gives each role its number: inputToForgetWeights is 0,
// inputToInputWeights is 9 and outputLayerNormWeights is 20. The tests use that number as the
// tensor's content. The list is built on the first call and the same object is returned
// afterwards.
const std::vector<Role>& Roles()
{
    static const std::vector<Role> roles = {
        ROLE(inputToForgetWeights, m_InputToForgetWeights, Always),
        ROLE(inputToCellWeights, m_InputToCellWeights, Always),
        ROLE(inputToOutputWeights, m_InputToOutputWeights, Always),
        ROLE(recurrentToForgetWeights, m_RecurrentToForgetWeights, Always),
        ROLE(recurrentToCellWeights, m_RecurrentToCellWeights, Always),
        ROLE(recurrentToOutputWeights, m_RecurrentToOutputWeights, Always),
        ROLE(forgetGateBias, m_ForgetGateBias, Always),
        ROLE(cellBias, m_CellBias, Always),
        ROLE(outputGateBias, m_OutputGateBias, Always),
        ROLE(inputToInputWeights, m_InputToInputWeights, InputGate),
        ROLE(recurrentToInputWeights, m_RecurrentToInputWeights, InputGate),
        ROLE(inputGateBias, m_InputGateBias, InputGate),
        ROLE(cellToInputWeights, m_CellToInputWeights, PeepholeInput),
        ROLE(cellToForgetWeights, m_CellToForgetWeights, Peephole),
        ROLE(cellToOutputWeights, m_CellToOutputWeights, Peephole),
        ROLE(projectionWeights, m_ProjectionWeights, Projection),
        ROLE(projectionBias, m_ProjectionBias, Projection),
        ROLE(inputLayerNormWeights, m_InputLayerNormWeights, NormInput),
        ROLE(forgetLayerNormWeights, m_ForgetLayerNormWeights, Norm),
        ROLE(cellLayerNormWeights, m_CellLayerNormWeights, Norm),
        ROLE(outputLayerNormWeights, m_OutputLayerNormWeights, Norm),
    };
    return roles;
}
#undef ROLE

// One combination of the four optional features of a recurrent layer, together with the rule that
// says which roles it needs.
struct Switches
{
    bool cifg, peephole, projection, layerNorm;

    // Coupling the input gate (cifg) removes the gate's own tensors, also within the peephole and
    // layer norm groups. With cifg, projection and layer norm on, 9 + 2 + 3 = 14 tensors are
    // needed; with cifg off and the rest on, all 21 are.
    bool Has(Role::Group group) const
    {
        switch (group)
        {
            case Role::Always: return true;
            case Role::InputGate: return !cifg;
            // The peephole weight of the input gate needs both conditions: peephole on and an
            // input gate to attach to. The layer norm weight of that gate follows the same
            // pattern.
            case Role::PeepholeInput: return peephole && !cifg;
            case Role::Peephole: return peephole;
            case Role::Projection: return projection;
            case Role::NormInput: return layerNorm && !cifg;
            case Role::Norm: return layerNorm;
        }
        // Not reached for a named group, since each of them returns inside the switch. It covers a
        // value outside the enum.
        return false;
    }
};

/// Each role's tensor holds one Signed32 element: its position in Roles(), so the field it lands in tells.
int32_t StoredRole(const fb::ConstTensor* tensor)
{
    // Reads the first element of the 32-bit member, so it fits just tensors of Signed32 data such
    // as those the recurrent tests create.
    return tensor->data_as_IntData()->data()->Get(0);
}

} // namespace

// Combines six switch settings with three recurrent kinds, 18 networks in total. Needed tensors
// must be stored in the right field and unneeded ones must be absent; the number inside a tensor
// reveals a mix-up.
TEST(SerializerRecurrent, SwitchesDecideWhichTensorsAreStoredAndWhere)
{
    // The order is cifg, peephole, projection, layer norm. The number of tensors needed runs 9,
    // 12, 11, 19, 21, 14, from the bare minimum to the complete set.
    const Switches combinations[] = {
        {true, false, false, false}, {false, false, false, false}, {true, true, false, false},
        {false, true, false, true},  {false, true, true, true},    {true, false, true, true},
    };
    // Sized once and not resized afterwards, because the tensors point into these inner vectors.
    // Both vectors live outside the loops and are reused for each combination.
    std::vector<std::vector<int32_t>> values(Roles().size());
    std::vector<norvi::ConstTensor> tensors;
    tensors.reserve(Roles().size());
    for (size_t r = 0; r < Roles().size(); ++r)
    {
        values[r] = {static_cast<int32_t>(r)};
        tensors.push_back(MakeConst(values[r], norvi::DataType::Signed32));
    }

    for (const Switches& s : combinations)
    {
        for (norvi::LayerType kind : {norvi::LayerType::Lstm, norvi::LayerType::UnidirectionalSequenceLstm,
                                      norvi::LayerType::QLstm})
        {
            SCOPED_TRACE(fmt::format("{} cifg {} peephole {} projection {} layer norm {}",
                                     norvi::GetLayerTypeAsCString(kind), s.cifg, s.peephole, s.projection,
                                     s.layerNorm));
            norvi::LstmInputParams params;
            for (size_t r = 0; r < Roles().size(); ++r)
            {
                // Parameters are filled just for roles that the switches call for. The same test
                // decides below whether a stored field is expected, so the two sides cannot drift
                // apart.
                if (s.Has(Roles()[r].group))
                {
                    params.*(Roles()[r].param) = &tensors[r];
                }
            }
            auto network = norvi::INetwork::Create();
            norvi::IConnectableLayer* layer = nullptr;
            if (kind == norvi::LayerType::QLstm)
            {
                norvi::QLstmDescriptor d;
                d.m_CifgEnabled = s.cifg; d.m_PeepholeEnabled = s.peephole;
                d.m_ProjectionEnabled = s.projection; d.m_LayerNormEnabled = s.layerNorm;
                // The clips, the four intermediate scales and the hidden state scale are different
                // numbers, so each of the comparisons in the QLstm branch identifies one field.
                d.m_CellClip = 0.5f; d.m_ProjectionClip = 0.25f; d.m_InputIntermediateScale = 1.5f;
                d.m_ForgetIntermediateScale = 2.5f; d.m_CellIntermediateScale = 3.5f;
                d.m_OutputIntermediateScale = 4.5f; d.m_HiddenStateZeroPoint = -3; d.m_HiddenStateScale = 0.125f;
                layer = network->AddQLstmLayer(d, params, "L");
            }
            else
            {
                norvi::LstmDescriptor d;
                d.m_ActivationFunc = 4; d.m_CellClip = 0.5f; d.m_ProjectionClip = 0.25f;
                d.m_CifgEnabled = s.cifg; d.m_PeepholeEnabled = s.peephole;
                d.m_ProjectionEnabled = s.projection; d.m_LayerNormEnabled = s.layerNorm;
                d.m_TimeMajor = true;
                // The two kinds take the same descriptor and parameters; the call alone decides
                // which one is built. Time major is read back in the branch for the sequence kind.
                layer = kind == norvi::LayerType::Lstm ? network->AddLstmLayer(d, params, "L")
                                                       : network->AddUnidirectionalSequenceLstmLayer(d, params, "L");
            }
            Wire(*network, layer);
            const auto buffer = SerializeToBytes(*network);
            const auto* graph = ReadBack(buffer);
            const auto* anyLayer = FindLayer(graph, "L");
            ASSERT_NE(anyLayer, nullptr);

            // Hides which of the two parameter tables the layer has, so that one loop can compare
            // the roles for all three kinds. Each branch assigns it, and the captured pointer
            // stays valid because buffer lives until the end of the iteration.
            std::function<const fb::ConstTensor*(const Role&)> field;
            if (kind == norvi::LayerType::QLstm)
            {
                ASSERT_EQ(anyLayer->layer_type(), fb::Layer::QLstmLayer);
                EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::QLstm);
                const auto* table = anyLayer->layer_as_QLstmLayer();
                const auto* d = table->descriptor();
                EXPECT_EQ(d->cifgEnabled(), s.cifg);
                // In this table cifg defaults to true, so the field is present exactly when the
                // switch is off. For the other switches just the value is compared.
                EXPECT_EQ(IsStored(d, fb::QLstmDescriptor::VT_CIFGENABLED), !s.cifg);
                EXPECT_EQ(d->peepholeEnabled(), s.peephole);
                EXPECT_EQ(d->projectionEnabled(), s.projection);
                EXPECT_EQ(d->layerNormEnabled(), s.layerNorm);
                EXPECT_FLOAT_EQ(d->cellClip(), 0.5f); EXPECT_FLOAT_EQ(d->projectionClip(), 0.25f);
                EXPECT_FLOAT_EQ(d->inputIntermediateScale(), 1.5f); EXPECT_FLOAT_EQ(d->forgetIntermediateScale(), 2.5f);
                EXPECT_FLOAT_EQ(d->cellIntermediateScale(), 3.5f); EXPECT_FLOAT_EQ(d->outputIntermediateScale(), 4.5f);
                EXPECT_EQ(d->hiddenStateZeroPoint(), -3); EXPECT_FLOAT_EQ(d->hiddenStateScale(), 0.125f);
                const auto* p = table->inputParams();
                // Must hold before the pointer is captured, because the accessors dereference it
                // later.
                ASSERT_NE(p, nullptr);
                field = [p](const Role& role) { return role.qlstmField(p); };
            }
            else if (kind == norvi::LayerType::Lstm)
            {
                ASSERT_EQ(anyLayer->layer_type(), fb::Layer::LstmLayer);
                EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::Lstm);
                const auto* table = anyLayer->layer_as_LstmLayer();
                const auto* d = table->descriptor();
                EXPECT_EQ(d->activationFunc(), 4u);
                EXPECT_FLOAT_EQ(d->cellClip(), 0.5f); EXPECT_FLOAT_EQ(d->projectionClip(), 0.25f);
                EXPECT_EQ(d->cifgEnabled(), s.cifg); EXPECT_EQ(d->peepholeEnabled(), s.peephole);
                EXPECT_EQ(d->projectionEnabled(), s.projection); EXPECT_EQ(d->layerNormEnabled(), s.layerNorm);
                const auto* p = table->inputParams();
                ASSERT_NE(p, nullptr);
                field = [p](const Role& role) { return role.lstmField(p); };
            }
            else
            {
                ASSERT_EQ(anyLayer->layer_type(), fb::Layer::UnidirectionalSequenceLstmLayer);
                EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::UnidirectionalSequenceLstm);
                const auto* table = anyLayer->layer_as_UnidirectionalSequenceLstmLayer();
                // Set to true in the descriptor above, so the layout of the sequence is seen to
                // reach the file.
                EXPECT_TRUE(table->descriptor()->timeMajor());
                EXPECT_EQ(table->descriptor()->cifgEnabled(), s.cifg);
                const auto* p = table->inputParams();
                ASSERT_NE(p, nullptr);
                field = [p](const Role& role) { return role.lstmField(p); };
            }
            for (size_t r = 0; r < Roles().size(); ++r)
            {
                const Role& role = Roles()[r];
                const fb::ConstTensor* stored = field(role);
                if (!s.Has(role.group))
                {
                    // An absent role has to be a null field, not an empty tensor, since readers
                    // recognise it by the pointer.
                    EXPECT_EQ(stored, nullptr) << role.name << " must be absent";
                    continue;
                }
                ASSERT_NE(stored, nullptr) << role.name << " must be present";
                CheckConstTensor(stored, role.name);
                // The content equals the role's position in the list. If cellBias (7) held 6, for
                // instance, it would have received the tensor of forgetGateBias.
                EXPECT_EQ(StoredRole(stored), static_cast<int32_t>(r)) << role.name << " holds another tensor";
            }
        }
    }
}

// This kind has no switches: its twelve tensors are mandatory. Numbers 100 to 111 mark them, and
// each must come back from its own field.
TEST(SerializerRecurrent, QuantizedLstmStoresItsTwelveTensorsInFieldOrder)
{
    std::vector<std::vector<int32_t>> values(12);
    std::vector<norvi::ConstTensor> t;
    t.reserve(12);
    for (int32_t i = 0; i < 12; ++i)
    {
        // Assigned before the tensor is made, because the tensor points at this vector's element.
        // The outer vector already has its final size and does not move.
        values[i] = {100 + i};
        t.push_back(MakeConst(values[i], norvi::DataType::Signed32));
    }
    norvi::QuantizedLstmInputParams params;
    // Addresses are taken now that t is complete; a later push_back beyond its capacity would
    // invalidate them.
    params.m_InputToInputWeights = &t[0]; params.m_InputToForgetWeights = &t[1];
    params.m_InputToCellWeights = &t[2]; params.m_InputToOutputWeights = &t[3];
    params.m_RecurrentToInputWeights = &t[4]; params.m_RecurrentToForgetWeights = &t[5];
    params.m_RecurrentToCellWeights = &t[6]; params.m_RecurrentToOutputWeights = &t[7];
    params.m_InputGateBias = &t[8]; params.m_ForgetGateBias = &t[9]; params.m_CellBias = &t[10];
    params.m_OutputGateBias = &t[11];
    auto network = norvi::INetwork::Create();
    Wire(*network, network->AddQuantizedLstmLayer(params, "L"));
    const auto buffer = SerializeToBytes(*network);
    const auto* anyLayer = FindLayer(ReadBack(buffer), "L");
    ASSERT_EQ(anyLayer->layer_type(), fb::Layer::QuantizedLstmLayer);
    EXPECT_EQ(GetBase(anyLayer)->layerType(), fb::LayerType::QuantizedLstm);
    const auto* p = anyLayer->layer_as_QuantizedLstmLayer()->inputParams();
    ASSERT_NE(p, nullptr);
    // Listed in the same order as the parameters above, so entry i must hold 100 + i. Reordering
    // one list without the other breaks the comparison.
    const fb::ConstTensor* fields[] = {p->inputToInputWeights(), p->inputToForgetWeights(), p->inputToCellWeights(),
                                       p->inputToOutputWeights(), p->recurrentToInputWeights(),
                                       p->recurrentToForgetWeights(), p->recurrentToCellWeights(),
                                       p->recurrentToOutputWeights(), p->inputGateBias(), p->forgetGateBias(),
                                       p->cellBias(), p->outputGateBias()};
    for (int32_t i = 0; i < 12; ++i)
    {
        ASSERT_NE(fields[i], nullptr) << "field " << i;
        EXPECT_EQ(StoredRole(fields[i]), 100 + i) << "field " << i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Refusals

TEST(SerializerRefusals, NetworksThatCannotBeStoredAreRefusedWithTheLayerNamed)
{
    // One BFloat16 element, the bits of 1.0. It is declared before the rows because the lambda
    // that uses it captures it by reference.
    const std::vector<uint16_t> bf16 = {0x3F80};
    // build fills an empty network with something the serializer has to refuse; expected is a part
    // of the message it must give.
    struct Row
    {
        const char* name;
        std::function<void(norvi::INetwork&)> build;
        std::string expected;
    };
    // Each network has one intended reason for refusal. Most messages carry the layer's name, so
    // users can find the layer in their own model; the two for unknown operations do not.
    const Row rows[] = {
        {"unconnected input slot",
         [](norvi::INetwork& n) {
             auto* in = n.AddInputLayer(0, "in");
             in->GetOutputSlot(0).SetTensorInfo(FloatInfo);
             // An addition has two inputs and just slot 0 is connected, so the message must speak
             // of slot 1.
             auto* add = n.AddAdditionLayer("add");
             in->GetOutputSlot(0).Connect(add->GetInputSlot(0));
             add->GetOutputSlot(0).SetTensorInfo(FloatInfo);
         },
         "Cannot serialize layer 'add' (Addition): input slot 1 is not connected"},
        {"bfloat16 output",
         [](norvi::INetwork& n) {
             n.AddInputLayer(0, "in")->GetOutputSlot(0).SetTensorInfo(
                 norvi::TensorInfo({2}, norvi::DataType::BFloat16));
         },
         "Cannot serialize layer 'in' (Input): BFloat16 tensors cannot be stored"},
        {"bfloat16 constant",
         [&bf16](norvi::INetwork& n) {
             auto* c = n.AddConstantLayer(MakeConst(bf16, norvi::DataType::BFloat16), "c");
             // The slot is described as Float32 on purpose. The refusal can then come from the
             // constant's own BFloat16 data and not from the output description.
             c->GetOutputSlot(0).SetTensorInfo(FloatInfo);
         },
         "Cannot serialize layer 'c' (Constant): BFloat16 tensors cannot be stored"},
        {"per-axis quantization without scales",
         [](norvi::INetwork& n) {
             // The dimension is given but the list of scales is empty, which is different from a
             // tensor without per-axis quantization.
             norvi::TensorInfo info({2, 2}, norvi::DataType::QSymmS8, std::vector<float>{}, 1);
             n.AddInputLayer(0, "q")->GetOutputSlot(0).SetTensorInfo(info);
         },
         "Cannot serialize layer 'q' (Input): a tensor has per-axis quantization without scales"},
        {"kind the format has no table for",
         [](norvi::INetwork& n) {
             auto* in = n.AddInputLayer(0, "in");
             in->GetOutputSlot(0).SetTensorInfo(FloatInfo);
             // A kind the library can build but the file format has no table for. Its name "power"
             // must appear in the message.
             auto* pow = n.AddPowLayer(norvi::PowDescriptor(2.0f), "power");
             in->GetOutputSlot(0).Connect(pow->GetInputSlot(0));
         },
         "A layer of unknown type was given to the serializer. Layer name: power; Layer Id: 0"},
        {"unknown logical operation",
         [](norvi::INetwork& n) {
             // The value 2 is outside the logical enum. The layer is fully wired so that a missing
             // connection cannot be what is reported; the unary row does the same with 8.
             Wire(n, n.AddLogicalBinaryLayer(static_cast<norvi::LogicalBinaryOperation>(2), "L"));
         },
         "Logical Binary operation unknown"},
        {"unknown unary operation",
         [](norvi::INetwork& n) { Wire(n, n.AddElementwiseUnaryLayer(static_cast<norvi::UnaryOperation>(8), "L")); },
         "Unary operation unknown"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto network = norvi::INetwork::Create();
        row.build(*network);
        // A substring match, so the exception text may contain more than the expected part. An
        // accepted network gives "<accepted>" and fails here.
        EXPECT_THAT(SerializeFailure(*network), HasSubstr(row.expected));
    }
}

// The mirror image of the refusal for missing scales: two scales but no dimension. It surfaces as
// BadOptionalAccessException, which SerializeFailure does not catch, hence the separate try block.
TEST(SerializerRefusals, PerAxisScalesWithoutDimensionFailAsAnEmptyOptional)
{
    auto network = norvi::INetwork::Create();
    norvi::TensorInfo info({2, 2}, norvi::DataType::QSymmS8);
    // Setting the scales alone leaves the quantization dimension without a value, and reading that
    // value is what throws.
    info.SetQuantizationScales({0.5f, 0.25f});
    network->AddInputLayer(0, "q")->GetOutputSlot(0).SetTensorInfo(info);
    auto serializer = norviSerializer::ISerializer::Create();
    try
    {
        serializer->Serialize(*network);
        // FAIL records the failure and returns from the test. It does not throw, so the catch
        // clause below cannot swallow it.
        FAIL() << "no exception";
    }
    catch (const BadOptionalAccessException& e)
    {
        EXPECT_STREQ(e.what(), "Optional has no value");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The exported interface and its stream handling

namespace
{

// A three-layer chain that differs between calls by the activation's name alone, which is enough
// to tell two serialized networks apart. The caller owns the returned network; a temporary in a
// call expression lives until that full expression ends.
norvi::INetworkPtr SmallNetwork(const char* activationName)
{
    auto network = norvi::INetwork::Create();
    auto* input = network->AddInputLayer(1, "input");
    auto* activation = network->AddActivationLayer(norvi::ActivationDescriptor(norvi::ActivationFunction::TanH),
                                                   activationName);
    auto* output = network->AddOutputLayer(2, "output");
    input->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    activation->GetOutputSlot(0).SetTensorInfo(FloatInfo);
    input->GetOutputSlot(0).Connect(activation->GetInputSlot(0));
    activation->GetOutputSlot(0).Connect(output->GetInputSlot(0));
    return network;
}

} // namespace

// Saving must not use up the buffer, so a second save gives the same bytes. The output is also the
// same from a different serializer, so it depends on the network alone.
TEST(SerializerStream, SavingWritesTheSameBytesEveryTime)
{
    auto network = SmallNetwork("tanh");
    auto serializer = norviSerializer::ISerializer::Create();
    serializer->Serialize(*network);
    std::ostringstream first;
    std::ostringstream second;
    ASSERT_TRUE(serializer->SaveSerializedToStream(first));
    ASSERT_TRUE(serializer->SaveSerializedToStream(second));
    EXPECT_FALSE(first.str().empty());
    EXPECT_EQ(first.str(), second.str());
    // Another serializer of the same network writes the same file.
    const auto again = SerializeToBytes(*network);
    // Strings are built from the byte range and not from a C string, because the data contains
    // zero bytes at which a C string would end.
    EXPECT_EQ(std::string(again.begin(), again.end()), first.str());
}

// Saving returns false in three situations: before the first Serialize, on a file stream that
// could not be opened, and on a stream already marked as bad. Callers need the return value, as no
// exception is expected.
TEST(SerializerStream, NothingIsSavedBeforeSerializeOrOnAFailedStream)
{
    auto serializer = norviSerializer::ISerializer::Create();
    std::ostringstream empty;
    EXPECT_FALSE(serializer->SaveSerializedToStream(empty));
    EXPECT_TRUE(empty.str().empty());

    // From here on there is something to save, so a false result can come just from the stream.
    serializer->Serialize(*SmallNetwork("tanh"));
    std::ofstream unopened("/nonexistent-directory/model.norvi", std::ios::binary);
    // Confirms the precondition. If the path could be opened after all, the next check would be
    // meaningless, so the test stops.
    ASSERT_FALSE(unopened.good());
    EXPECT_FALSE(serializer->SaveSerializedToStream(unopened));

    std::ostringstream badStream;
    // Setting badbit does not throw, since stream exceptions are off by default. The stream itself
    // is otherwise usable, so it is the state flag that must be honoured.
    badStream.setstate(std::ios::badbit);
    EXPECT_FALSE(serializer->SaveSerializedToStream(badStream));
}

// One serializer is used for two networks in a row, then for one that is refused. The result must
// depend on the latest call alone.
TEST(SerializerStream, ASecondSerializeStartsAFreshBuffer)
{
    auto serializer = norviSerializer::ISerializer::Create();
    serializer->Serialize(*SmallNetwork("first"));
    serializer->Serialize(*SmallNetwork("second"));
    std::ostringstream stream;
    ASSERT_TRUE(serializer->SaveSerializedToStream(stream));
    // A fresh serializer provides the reference. Leftovers of the first network in the reused one
    // would make the two outputs differ.
    const auto fresh = SerializeToBytes(*SmallNetwork("second"));
    EXPECT_EQ(stream.str(), std::string(fresh.begin(), fresh.end()));

    // A failed serialization leaves nothing to save, even after an earlier success.
    auto broken = norvi::INetwork::Create();
    // An addition without any connected input is enough to make Serialize throw.
    broken->AddAdditionLayer("open");
    EXPECT_THROW(serializer->Serialize(*broken), InvalidArgumentException);
    std::ostringstream afterFailure;
    // The bytes of "second" were available before the failed call. They must not be offered any
    // more, or a caller who missed the exception would save the wrong network.
    EXPECT_FALSE(serializer->SaveSerializedToStream(afterFailure));
}

// Pins numbers of the generated header, with no network involved. Renaming a field leaves these
// values alone, but inserting or reordering fields ahead of a listed one changes them.
TEST(SerializerFormat, FieldPositionsAreFixed)
{
    // A few fields whose vtable offsets readers rely on; a schema edit that moves them breaks every saved file.
    struct Row
    {
        const char* field;
        flatbuffers::voffset_t actual;
        flatbuffers::voffset_t expected;
    };
    // In FlatBuffers the first field of a table has vtable offset 4 and each further one adds 2,
    // so offset 10 is the fourth field: (10 - 4) / 2 = 3 fields come before it. A union takes two
    // places, first its type and then its value. The same name can sit at different offsets:
    // inputGateBias is at 28 in one parameter table and 26 in the other.
    const Row rows[] = {
        {"SerializedGraph.featureVersions", fb::SerializedGraph::VT_FEATUREVERSIONS, 10},
        {"LayerBase.outputSlots", fb::LayerBase::VT_OUTPUTSLOTS, 12},
        {"TensorInfo.isConstant", fb::TensorInfo::VT_ISCONSTANT, 20},
        {"ConstTensor.data", fb::ConstTensor::VT_DATA, 8},
        {"LstmInputParams.inputGateBias", fb::LstmInputParams::VT_INPUTGATEBIAS, 28},
        {"QLstmInputParams.inputGateBias", fb::QLstmInputParams::VT_INPUTGATEBIAS, 26},
        {"QLstmInputParams.cellToInputWeights", fb::QLstmInputParams::VT_CELLTOINPUTWEIGHTS, 32},
        {"Convolution3dDescriptor.dataLayout", fb::Convolution3dDescriptor::VT_DATALAYOUT, 30},
        {"Pooling3dDescriptor.dataLayout", fb::Pooling3dDescriptor::VT_DATALAYOUT, 34},
        {"L2NormalizationDescriptor.eps", fb::L2NormalizationDescriptor::VT_EPS, 6},
        {"UnidirectionalSequenceLstmDescriptor.timeMajor", fb::UnidirectionalSequenceLstmDescriptor::VT_TIMEMAJOR, 18},
        {"QuantizedLstmLayer.inputParams", fb::QuantizedLstmLayer::VT_INPUTPARAMS, 6},
        {"ConstantLayer.input", fb::ConstantLayer::VT_INPUT, 6},
    };
    for (const Row& row : rows)
    {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    // MAX is the highest tag of the layer union. Adding a kind at the end raises it and this
    // number has to follow; inserting one in the middle would also shift the tags that saved files
    // already use.
    EXPECT_EQ(static_cast<int>(fb::Layer::MAX), 67);
    // A connection is stored inline as a struct of two 32-bit indexes, so its size is part of the
    // format. Structs have no vtable, and a field added to one would make old files unreadable.
    EXPECT_EQ(sizeof(fb::Connection), 8u);
}
