//
// Damaged and hostile buffers: each is refused with an exception of the family and a message that says why,
// before the core sees anything out of range.
//
#include "GraphBuilder.hpp"

#include <norviDeserializer/IDeserializer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

using namespace deserializerTests;
using norviDeserializer::IDeserializer;

namespace
{

// Selects the exact exception class a case demands. The test maps Parse to ParseException,
// InvalidArgument to InvalidArgumentException and anything else to plain Exception, then compares
// with typeid, so a related class in the same hierarchy does not satisfy the check.
enum class Family
{
    Parse,
    InvalidArgument,
    Base
};

// One row of the table. The buffer is kept as a callable rather than as bytes, so static
// initialisation only stores the recipe and the graph is built inside the test that uses it.
struct MalformedCase
{
    // Becomes the last part of the googletest name, so it has to be unique in the table and made
    // of letters, digits and underscores.
    const char* m_Name;
    std::function<std::vector<uint8_t>()> m_Build;
    Family m_Family;
    const char* m_Message; ///< a part of the message
};

using Layers = std::function<uint32_t(GraphBuilder&, uint32_t input)>;

/// input [1, 4] -> whatever the case adds -> output.
std::vector<uint8_t> Around(const Layers& middle, std::vector<uint32_t> inputDims = {1, 4})
{
    // The input is added first and so is layer 0, which is why so many expected messages speak of
    // layer 1: that is the first layer the middle part adds. The output is fed by whatever index
    // the middle returns, so a case may also add a damaged layer and return the input, leaving the
    // damaged one unconsumed.
    GraphBuilder b;
    const uint32_t in = b.AddInput("in", 0, b.Tensor(inputDims));
    const uint32_t last = middle(b, in);
    b.AddOutput("out", 1, {last});
    return b.Finish();
}

// Takes a finished base so that a case can damage slots, ids or tensor descriptions while the
// descriptor stays present. FlatBuffers forbids nested table building; the descriptor is an
// argument and is therefore complete before the layer table is started.
uint32_t Activation(GraphBuilder& b, uint32_t in, fb::Offset<ns::LayerBase> base)
{
    return b.Add(ns::Layer::ActivationLayer,
                 ns::CreateActivationLayer(b.m_Fbb, base, ns::CreateActivationDescriptor(b.m_Fbb)).Union());
}

// The target goes into the descriptor and the stored shape into the output slot, so a case can
// make the two disagree or agree on a wrong shape. A target component of 0xFFFFFFFF is the
// unsigned form of -1, the size to be inferred from the input.
uint32_t Reshape(GraphBuilder& b, uint32_t in, std::vector<uint32_t> target, std::vector<uint32_t> stored)
{
    auto base = b.Base("reshape", {{in}}, {b.Tensor(stored)});
    return b.Add(ns::Layer::ReshapeLayer,
                 ns::CreateReshapeLayer(b.m_Fbb, base, ns::CreateReshapeDescriptorDirect(b.m_Fbb, &target)).Union());
}

// The constant carries its own tensor description and the output slot carries another, built from
// the stored dimensions, so the two can be made to differ. The layer has no inputs; inside Around
// it replaces the graph's input as the producer of the output.
template <typename T>
uint32_t ConstantLayer(GraphBuilder& b, fb::Offset<ns::ConstTensor> tensor, std::vector<uint32_t> storedDims,
                       ns::DataType storedType = ns::DataType::Float32)
{
    auto base = b.Base("const", {}, {b.Tensor(storedDims, storedType)});
    return b.Add(ns::Layer::ConstantLayer, ns::CreateConstantLayer(b.m_Fbb, base, tensor).Union());
}

// Wires the same producer into two input slots, so the real input count is always two. The
// declared view count, the declared dimensions and the list of origins are independent arguments,
// which lets a case break one relation and keep the others. The stored [1,8] is two [1,4] inputs
// joined along the second dimension.
uint32_t ConcatOf(GraphBuilder& b, uint32_t in, uint32_t numViews, uint32_t numDimensions,
                  std::vector<std::vector<uint32_t>> views)
{
    std::vector<fb::Offset<ns::UintVector>> origins;
    for (auto& view : views)
    {
        // Each origin has to be a finished table before the descriptor can hold a vector of their
        // offsets. Its length is whatever the case passed, not the declared number of dimensions.
        origins.push_back(ns::CreateUintVectorDirect(b.m_Fbb, &view));
    }
    auto base = b.Base("concat", {{in}, {in}}, {b.Tensor({1, 8})});
    auto desc = ns::CreateOriginsDescriptorDirect(b.m_Fbb, 1, numViews, numDimensions, &origins);
    return b.Add(ns::Layer::ConcatLayer, ns::CreateConcatLayer(b.m_Fbb, base, desc).Union());
}

/// A raw tensor description for the cases whose damage lies in it.
fb::Offset<ns::TensorInfo> RawTensor(GraphBuilder& b, std::vector<uint32_t> dims, std::vector<uint8_t>* specificity)
{
    // The flags are passed through as given, so their count need not match the dimensions.
    // FlatBuffers copies both vectors during this call, so they only have to live until it
    // returns.
    return ns::CreateTensorInfoDirect(b.m_Fbb, &dims, ns::DataType::Float32, 1.f, 0, nullptr, 0, 1, specificity);
}

// Each row damages one thing and keeps its surroundings plausible, so that the intended check is
// the one that fires. The message is searched for as a substring; it may stop early, but should
// hold enough, such as an index, a shape or a function name, to tell this refusal from its
// neighbours.
const MalformedCase kCases[] = {
    {"EmptyBuffer", [] { return std::vector<uint8_t>(); }, Family::InvalidArgument, "Invalid (null) binary content"},
    {"FourBytes", [] { return std::vector<uint8_t>{4, 0, 0, 0}; }, Family::Parse,
     "Buffer doesn't conform to the expected Norvi flatbuffers format. size:4  at function LoadGraphFromBinary"},
    {"RootOffsetPastTheEnd", [] { return std::vector<uint8_t>{0xF0, 0, 0, 0, 0, 0, 0, 0}; }, Family::Parse,
     "Buffer doesn't conform to the expected Norvi flatbuffers format. size:8"},
    {"EmptyLayerList",
     [] {
         // Nothing is added before finishing, which gives a readable buffer with no layers. It
         // therefore gets past the format check and is refused while the input layers are set up.
         GraphBuilder b;
         return b.Finish();
     },
     Family::Parse, "SetupInputLayers was called with an invalid layers index. layers:0 at  [src/norviDeserializer/"},
    {"LayerTagZero",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The table behind the tag is a real one, so only the tag is wrong. The input is
             // returned as the producer of the output, so the bad layer is refused although
             // nothing consumes it.
             b.Add(ns::Layer::NONE, ns::CreateAdditionLayer(b.m_Fbb, b.Base("x", {{in}, {in}}, {})).Union());
             return in;
         });
     },
     Family::Parse, "Layer type 0 not recognized"},
    {"LayerTagBeyondTheUnion",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The cast forces a tag that names no layer type into the buffer. The message must
             // repeat the number, as there is no name to print.
             b.Add(static_cast<ns::Layer>(70), ns::CreateAdditionLayer(b.m_Fbb, b.Base("x", {}, {})).Union());
             return in;
         });
     },
     Family::Parse, "Layer type 70 not recognized"},
    {"NullLayerTable",
     [] {
         // An offset of 0 is a null reference in FlatBuffers: the tag says activation, but no
         // table follows it.
         return Around([](GraphBuilder& b, uint32_t in) { return b.Add(ns::Layer::ActivationLayer, 0); });
     },
     Family::Parse, "Layer 1 has no layer table"},
    {"NullBase",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // One step further than NullLayerTable: the layer table exists, but its base is left
             // out.
             return b.Add(ns::Layer::ActivationLayer, ns::CreateActivationLayer(b.m_Fbb).Union());
         });
     },
     Family::Parse, "Layer 1 has no base"},
    {"MissingDescriptor",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("act", {{in}}, {b.Tensor({1, 4})});
             // The base is complete with one input and one output, so the layer gets as far as its
             // own parser, which the message names, and fails there on the absent descriptor.
             return b.Add(ns::Layer::ActivationLayer, ns::CreateActivationLayer(b.m_Fbb, base).Union());
         });
     },
     Family::Parse, "Layer 1 has no descriptor at function ParseActivation"},
    {"WrongInputCount",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // Addition takes two inputs and only one is wired here.
             auto base = b.Base("add", {{in}}, {b.Tensor({1, 4})});
             return b.Add(ns::Layer::AdditionLayer, ns::CreateAdditionLayer(b.m_Fbb, base).Union());
         });
     },
     Family::Parse, "inputs.size() = 1 is not valid, not in {2}.  at function ParseAdd"},
    {"InputSlotNumberBeyondTheSlots",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             ns::Connection connection(in, 0);
             // The slots are built by hand so that a slot's number can differ from its place in
             // the list: the only slot, at position 0, calls itself 1.
             std::vector<fb::Offset<ns::InputSlot>> inputs = {ns::CreateInputSlot(b.m_Fbb, 1, &connection)};
             std::vector<fb::Offset<ns::OutputSlot>> outputs = {ns::CreateOutputSlot(b.m_Fbb, 0, b.Tensor({1, 4}))};
             auto base = ns::CreateLayerBaseDirect(b.m_Fbb, b.Next(), "act", ns::LayerType::Activation, &inputs,
                                                   &outputs);
             return Activation(b, in, base);
         });
     },
     Family::Parse, "Input slot 0 of layer index:1 is numbered 1"},
    {"RepeatedInputSlotNumbers",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             ns::Connection connection(in, 0);
             // Two slots satisfy the input count of an addition, so the refusal must come from the
             // numbering: position 1 repeats the number 0, which would leave no slot numbered 1.
             std::vector<fb::Offset<ns::InputSlot>> inputs = {ns::CreateInputSlot(b.m_Fbb, 0, &connection),
                                                              ns::CreateInputSlot(b.m_Fbb, 0, &connection)};
             std::vector<fb::Offset<ns::OutputSlot>> outputs = {ns::CreateOutputSlot(b.m_Fbb, 0, b.Tensor({1, 4}))};
             auto base = ns::CreateLayerBaseDirect(b.m_Fbb, b.Next(), "add", ns::LayerType::Addition, &inputs,
                                                   &outputs);
             return b.Add(ns::Layer::AdditionLayer, ns::CreateAdditionLayer(b.m_Fbb, base).Union());
         });
     },
     Family::Parse, "Input slot 1 of layer index:1 is numbered 0"},
    {"OutputSlotNumberBeyondTheSlots",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             ns::Connection connection(in, 0);
             std::vector<fb::Offset<ns::InputSlot>> inputs = {ns::CreateInputSlot(b.m_Fbb, 0, &connection)};
             // The single output slot, at position 0, is numbered 3. The input side is left
             // correct so that the output check is the one reached.
             std::vector<fb::Offset<ns::OutputSlot>> outputs = {ns::CreateOutputSlot(b.m_Fbb, 3, b.Tensor({1, 4}))};
             auto base = ns::CreateLayerBaseDirect(b.m_Fbb, b.Next(), "act", ns::LayerType::Activation, &inputs,
                                                   &outputs);
             return Activation(b, in, base);
         });
     },
     Family::Parse, "Output slot 0 of layer index: 1 is numbered 3"},
    {"ProducerIsNotEarlier",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // Next() is read before the layer is added, so it yields the layer's own index and
             // the activation feeds itself. A producer must have a lower index than its consumer.
             return Activation(b, in, b.Base("act", {{b.Next()}}, {b.Tensor({1, 4})}));
         });
     },
     Family::Parse, "Input slot 0 of layer 1 is fed by layer 1, which does not come before it"},
    {"RepeatedLayerIds",
     [] {
         // Two activations carry the id 1; the output, which names its producer by id, would be wired to the
         // first of them and the second dropped.
         return Around([](GraphBuilder& b, uint32_t in) {
             const uint32_t first = Activation(b, in, b.Base("act1", {{in}}, {b.Tensor({1, 4})}));
             // The last argument overrides the id: this layer stands at index 2 but carries id 1,
             // like the one before it. The message therefore names positions 1 and 2 and the
             // shared id.
             Activation(b, first, b.Base("act2", {{first}}, {b.Tensor({1, 4})}, first));
             return first;
         });
     },
     Family::Parse, "Layers 1 and 2 both carry the id 1; layer ids must be unique"},
    {"ProducerBeyondTheLayers",
     [] {
         // The graph holds layers 0 to 2, so producer 40 lies far outside the list.
         return Around(
             [](GraphBuilder& b, uint32_t in) { return Activation(b, in, b.Base("act", {{40}}, {b.Tensor({1, 4})})); });
     },
     Family::Parse, "GetInputs was called with an invalid layer index. layers:0 layer:40"},
    {"ProducerIdFrom2To31",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // 0x80000000 is 2147483648, one more than the largest int32_t. Converted to a signed
             // index it would turn negative, so it is refused at the conversion and not as an
             // ordinary index that is too large.
             return Activation(b, in, b.Base("act", {{0x80000000u}}, {b.Tensor({1, 4})}));
         });
     },
     Family::Parse, "'static_cast<int32_t> (layer->inputSlots()->Get(i)->connection()->sourceLayerIndex())' must be"},
    {"ProducerSlotBeyondItsSlots",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The second value of a connection is the producer's output slot. Layer 0 has one
             // slot, so only 0 is valid, and 2 is refused although the layer itself exists.
             return Activation(b, in, b.Base("act", {{in, 2}}, {b.Tensor({1, 4})}));
         });
     },
     Family::Parse, "Input slot 0 of layer 1 is fed by output slot 2 of layer 0, which has 1 output slots"},
    {"ProducerSlotNeverRegistered",
     [] {
         // The input layer registers under id 9 while its consumer names id 0.
         GraphBuilder b;
         auto base = ns::CreateBindableLayerBase(b.m_Fbb, b.Base("in", {}, {b.Tensor({1, 4})}, 9), 0);
         b.Add(ns::Layer::InputLayer, ns::CreateInputLayer(b.m_Fbb, base).Union());
         // Both this list and the activation's connection say 0 while the layer carries id 9.
         // Nothing is then provided for the activation's input, which is the one slot counted in
         // the message.
         b.m_InputIds = {0};
         b.m_ExplicitIds = true;
         const uint32_t act = Activation(b, 0, b.Base("act", {{0}}, {b.Tensor({1, 4})}));
         b.AddOutput("out", 1, {act});
         b.m_OutputIds = {1};
         return b.Finish();
     },
     Family::Parse, "1 input slot(s) are fed by output slot 0 of layer 0, which the graph does not provide"},
    {"InputLayerMissingFromInputIds",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 4}));
         b.AddInput("y", 5, b.Tensor({1, 4}));
         b.AddOutput("out", 1, {x});
         // Layer 0 is listed and layer 1, 'y', is left out. Nothing consumes 'y', so without this
         // check its absence would not show up in the wiring.
         b.m_InputIds = {0};
         b.m_ExplicitIds = true;
         return b.Finish();
     },
     Family::Parse, "Input layer 'y' (layer 1) is not listed in inputIds"},
    {"OutputLayerMissingFromOutputIds",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 4}));
         b.AddOutput("out", 1, {x});
         b.AddOutput("dropped", 2, {x});
         // 'out' is layer 1 and 'dropped' is layer 2. Both are wired correctly; only the list
         // omits the second.
         b.m_OutputIds = {1};
         b.m_ExplicitIds = true;
         return b.Finish();
     },
     Family::Parse, "Output layer 'dropped' (layer 2) is not listed in outputIds"},
    {"InputIdsNameANonInputLayer",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 4}));
         const uint32_t act = Activation(b, x, b.Base("act", {{x}}, {b.Tensor({1, 4})}));
         b.AddOutput("out", 1, {act});
         // Index 1 exists and is a sound activation, so a range check alone would accept it; the
         // kind of the layer has to be checked as well.
         b.m_InputIds = {static_cast<int32_t>(act)};
         b.m_ExplicitIds = true;
         return b.Finish(GraphBuilder::Versions{0, 1, 1});
     },
     Family::Parse, "inputIds names layer 1, which is not an input layer"},
    {"DuplicateInputId",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 4}));
         b.AddOutput("out", 1, {x});
         // Listing layer 0 twice would set up the same input twice and register its output slot a
         // second time.
         b.m_InputIds = {0, 0};
         b.m_ExplicitIds = true;
         return b.Finish();
     },
     Family::Parse, "Same output slot index processed twice"},
    {"MissingInputIds",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 4}));
         b.AddOutput("out", 1, {x});
         // The graph table is written directly because the list itself has to be absent: a null
         // vector pointer leaves the field out, which differs from storing an empty list.
         auto graph = ns::CreateSerializedGraphDirect(b.m_Fbb, &b.m_Layers, nullptr, &b.m_OutputIds,
                                                      ns::CreateFeatureCompatibilityVersions(b.m_Fbb, 1, 1, 1));
         b.m_Fbb.Finish(graph);
         // The bytes belong to the builder, which dies with this scope, so they are copied out.
         // The pointer may only be asked for after the builder has been finished.
         return std::vector<uint8_t>(b.m_Fbb.GetBufferPointer(), b.m_Fbb.GetBufferPointer() + b.m_Fbb.GetSize());
     },
     Family::Parse, "has no inputIds list"},
    {"OutputLayerWithoutConnection",
     [] {
         GraphBuilder b;
         b.AddInput("x", 0, b.Tensor({1, 4}));
         // A null connection leaves the field out of the slot table, so the slot exists, is
         // numbered correctly and has no producer.
         std::vector<fb::Offset<ns::InputSlot>> inputs = {ns::CreateInputSlot(b.m_Fbb, 0, nullptr)};
         auto base = ns::CreateBindableLayerBase(
             b.m_Fbb, ns::CreateLayerBaseDirect(b.m_Fbb, 1, "out", ns::LayerType::Output, &inputs, nullptr), 1);
         b.Add(ns::Layer::OutputLayer, ns::CreateOutputLayer(b.m_Fbb, base).Union());
         b.m_OutputIds = {1};
         return b.Finish();
     },
     Family::Parse, "has no connection on an input slot"},
    {"ConstantWidthDiffersFromItsType",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // Four int8_t values for four elements: the count agrees, but they fill 4 bytes where
             // Float32 needs 16. Comparing element counts alone would let the reader run past the
             // data.
             auto tensor = b.Constant<int8_t>({1, 4}, ns::DataType::Float32, {1, 2, 3, 4});
             return ConstantLayer<int8_t>(b, tensor, {1, 4});
         });
     },
     Family::Parse, "Constant tensor of Float32 (4 bytes per element) stored as ByteData (1 bytes per element)"},
    {"ConstantDataShorterThanItsShape",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The width is right this time, but the shape [2,3] needs 6 elements and 5 are
             // stored.
             auto tensor = b.Constant<float>({2, 3}, ns::DataType::Float32, {1, 2, 3, 4, 5});
             return ConstantLayer<float>(b, tensor, {2, 3});
         });
     },
     Family::Parse, "ToConstTensor wrong number of components supplied to tensor. at: [src/norviDeserializer/"},
    {"ConstantWithoutData",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The tensor description is present while the data union is left empty, so there is
             // no stored type to read the elements by.
             auto tensor = ns::CreateConstTensor(b.m_Fbb, b.Tensor({1, 4}), ns::ConstTensorData::NONE);
             return ConstantLayer<float>(b, tensor, {1, 4});
         });
     },
     Family::Parse, "Unsupported data type 0 = NONE."},
    {"ConstantMemberTableAbsent",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // Unlike ConstantWithoutData, the tag names a kind of data, but the table it refers
             // to is missing.
             auto tensor = ns::CreateConstTensor(b.m_Fbb, b.Tensor({1, 4}), ns::ConstTensorData::IntData);
             return ConstantLayer<float>(b, tensor, {1, 4});
         });
     },
     Family::Parse, "Constant tensor of IntData without data"},
    {"ConstantOutputDiffersFromItsConstant",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto tensor = b.Constant<float>({1, 4}, ns::DataType::Float32, {1, 2, 3, 4});
             // [1,4] and [4,1] both hold four elements, so comparing counts is not enough; the
             // shapes themselves must match.
             return ConstantLayer<float>(b, tensor, {4, 1});
         });
     },
     Family::Parse, "Constant layer 1 stores an output of shape [4,1] (Float32) for a constant of shape [1,4]"},
    {"SixDimensions",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // Five leading or inner sizes of 1 keep the element count at 4, so the number of
             // dimensions is the only thing wrong.
             return Activation(b, in, b.Base("act", {{in}}, {b.Tensor({1, 1, 1, 1, 1, 4})}));
         });
     },
     Family::Parse, "Tensor description of 6 dimensions; at most 5 are supported"},
    {"SpecificityFlagsDisagreeWithDimensions",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             std::vector<uint8_t> flags = {1, 1, 1, 1, 1, 1};
             // Six flags accompany two dimensions. Six is also above the supported five, so
             // copying the flags by their own count would go beyond what a valid shape can need.
             return Activation(b, in, b.Base("act", {{in}}, {RawTensor(b, {1, 4}, &flags)}));
         });
     },
     Family::Parse, "Tensor description of 2 dimensions with 6 specificity flags"},
    {"ElementCountOverflows",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // In 32-bit arithmetic this product wraps to 3, since 0xFFFFFFFF acts as -1 twice;
             // even 64 bits cannot hold the true value. The count must be checked while
             // multiplying, or a huge tensor would look tiny.
             return Activation(b, in, b.Base("act", {{in}}, {b.Tensor({0xFFFFFFFFu, 0xFFFFFFFFu, 3})}));
         });
     },
     Family::Parse, "Tensor description [4294967295,4294967295,3] of Float32 is too large"},
    {"DataTypeOutOfRange",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The cast stores a data type without a name, which is why the expected text has
             // nothing between the equals sign and the full stop.
             return Activation(b, in, b.Base("act", {{in}}, {b.Tensor({1, 4}, static_cast<ns::DataType>(11))}));
         });
     },
     Family::Parse, "Unsupported data type 11 = . "},
    {"PermutationThatIsNotOne",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // The length 2 fits the input, but target 0 occurs twice and 1 not at all. Only a
             // check for repeats can find this.
             std::vector<uint32_t> permutation = {0, 0};
             auto base = b.Base("perm", {{in}}, {b.Tensor({1, 4})});
             return b.Add(ns::Layer::PermuteLayer,
                          ns::CreatePermuteLayer(b.m_Fbb, base, ns::CreatePermuteDescriptorDirect(b.m_Fbb, &permutation))
                              .Union());
         });
     },
     Family::Parse, "Layer 1: [0,0] is not a permutation of at most 5 dimensions"},
    {"ConcatOriginsFewerThanViews",
     [] {
         // Two views are declared and two inputs wired, but only one origin is stored, so reading
         // the second would leave the list.
         return Around([](GraphBuilder& b, uint32_t in) { return ConcatOf(b, in, 2, 2, {{0, 0}}); });
     },
     Family::Parse, "Layer 1: viewOrigins holds 1 views, the descriptor 2"},
    {"ConcatOriginShorterThanItsDimensions",
     [] {
         // The number of origins is right; the second one holds a single coordinate where the
         // descriptor promises two.
         return Around([](GraphBuilder& b, uint32_t in) { return ConcatOf(b, in, 2, 2, {{0, 0}, {0}}); });
     },
     Family::Parse, "Layer 1: view 1 of viewOrigins holds 1 coordinates, the descriptor 2"},
    {"ConcatViewsBeyondItsInputs",
     [] {
         // The descriptor and its three origins agree with each other, but only two inputs exist,
         // so the count must also be compared with the slots.
         return Around([](GraphBuilder& b, uint32_t in) { return ConcatOf(b, in, 3, 2, {{0, 0}, {0, 4}, {0, 8}}); });
     },
     Family::Parse, "inputs.size() = 2 is not valid, not in {numViews}."},
    {"SplitterViewsBeyondItsOutputs",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             std::vector<fb::Offset<ns::UintVector>> none;
             // The view count is 2147483647 and no origins are stored. The expected message is
             // about output slots, so the count has to be compared with the one real slot before
             // it is used to size or walk anything.
             auto origins = ns::CreateOriginsDescriptorDirect(b.m_Fbb, 0, 0x7FFFFFFF, 4, &none);
             auto desc = ns::CreateViewsDescriptorDirect(b.m_Fbb, origins, &none);
             auto base = b.Base("split", {{in}}, {b.Tensor({1, 4})});
             return b.Add(ns::Layer::SplitterLayer, ns::CreateSplitterLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::Parse, "The number of outputslots (1) does not match the number expected (2147483647)"},
    {"StackCountBeyondItsInputs",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             std::vector<uint32_t> shape = {1, 4};
             auto base = b.Base("stack", {{in}}, {b.Tensor({1, 1, 4})});
             // A thousand million inputs are declared and one is wired. The input shape [1,4] is
             // correct, so the count is the only disagreement.
             auto desc = ns::CreateStackDescriptorDirect(b.m_Fbb, 0, 1000000000, &shape);
             return b.Add(ns::Layer::StackLayer, ns::CreateStackLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::Parse, "inputs.size() = 1 is not valid, not in {numInputs}."},
    {"StandInCountsBeyondItsSlots",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("standin", {{in}}, {b.Tensor({1, 4})});
             // The single input agrees with the descriptor, so the input check passes and the
             // output count, 4294967295 against 1, is what gets refused.
             auto desc = ns::CreateStandInDescriptor(b.m_Fbb, 1, 0xFFFFFFFFu);
             return b.Add(ns::Layer::StandInLayer, ns::CreateStandInLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::Parse, "outputs.size() = 1 is not valid, not in {descriptor.m_NumOutputs}."},
    {"ReshapeLosesElements",
     [] { return Around([](GraphBuilder& b, uint32_t in) { return Reshape(b, in, {5, 5}, {5, 5}); }); },
     Family::Parse, "Reshape target [5,5] does not keep the 4 elements of an input of shape [1,4]"},
    {"ReshapeInfersFromAZeroProduct",
     [] {
         // The known sizes multiply to 0, so inferring the other one would mean dividing the 4
         // input elements by zero.
         return Around([](GraphBuilder& b, uint32_t in) { return Reshape(b, in, {0xFFFFFFFFu, 0}, {0, 0}); });
     },
     Family::Parse, "Reshape target [4294967295,0] cannot be inferred from an input of shape [1,4]"},
    {"ReshapeInferredSizeDoesNotDivide",
     [] {
         // Four elements cannot be shared out over a size of 3: the division leaves a remainder of
         // 1, so no whole number fits.
         return Around([](GraphBuilder& b, uint32_t in) { return Reshape(b, in, {0xFFFFFFFFu, 3}, {1, 3}); });
     },
     Family::Parse, "cannot be inferred"},
    {"ReshapeProductOverflows",
     [] {
         return Around(
             [](GraphBuilder& b, uint32_t in) { return Reshape(b, in, {0xFFFFFFFFu, 65536, 65536}, {1, 1, 1}); });
     },
     Family::Parse, "holds too many elements"},
    {"ReshapeTwoInferredSizes",
     [] {
         return Around(
             [](GraphBuilder& b, uint32_t in) { return Reshape(b, in, {0xFFFFFFFFu, 0xFFFFFFFFu}, {2, 2}); });
     },
     Family::Parse, "At most one component of shape can be -1"},
    {"ReshapeDiffersFromItsStoredOutput",
     [] { return Around([](GraphBuilder& b, uint32_t in) { return Reshape(b, in, {2, 2}, {4, 1}); }); },
     Family::Parse, "New shape defined in reshape parameters [2,2] does not equal output shape [4,1]: "},
    {"UnknownUnaryOperation",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("unary", {{in}}, {b.Tensor({1, 4})});
             // The slots and shapes are in order, so the layer gets as far as the translation of
             // the operation. That step throws InvalidArgumentException, not ParseException, and
             // the expected family differs accordingly.
             auto desc = ns::CreateElementwiseUnaryDescriptor(b.m_Fbb, static_cast<ns::UnaryOperation>(8));
             return b.Add(ns::Layer::ElementwiseUnaryLayer,
                          ns::CreateElementwiseUnaryLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::InvalidArgument, "Unary operation unknown"},
    {"UnknownLogicalBinaryOperation",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("logical", {{in}, {in}}, {b.Tensor({1, 4}, ns::DataType::Boolean)});
             // Refused in the same way as the unknown unary operation, with the invalid argument
             // family. The output is Boolean so that its type gives no other reason to refuse.
             auto desc = ns::CreateLogicalBinaryDescriptor(b.m_Fbb, static_cast<ns::LogicalBinaryOperation>(2));
             return b.Add(ns::Layer::LogicalBinaryLayer, ns::CreateLogicalBinaryLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::InvalidArgument, "Logical Binary operation unknown"},
    {"StackInputOfAnotherShape",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({2, 3}));
         // Both inputs hold 6 elements, so only comparing shapes can tell them apart. The case
         // builds its own graph because Around offers a single input; the mismatch is on the
         // second one, hence index 1 in the message.
         const uint32_t y = b.AddInput("y", 1, b.Tensor({3, 2}));
         std::vector<uint32_t> shape = {2, 3};
         auto base = b.Base("stack", {{x}, {y}}, {b.Tensor({2, 2, 3})});
         const uint32_t st = b.Add(
             ns::Layer::StackLayer,
             ns::CreateStackLayer(b.m_Fbb, base, ns::CreateStackDescriptorDirect(b.m_Fbb, 0, 2, &shape)).Union());
         b.AddOutput("out", 2, {st});
         return b.Finish();
     },
     Family::Parse, "Shape of input  1 [3,2] does not equal defined input shape [2,3]:  at function ParseStack"},
    {"Convolution3dInputsDisagreeWithItsBias",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("conv3d", {{in}, {in}}, {b.Tensor({1, 4})});
             // The final true switches the bias on, which raises the number of inputs the parser
             // expects above the two that are wired.
             auto desc = ns::CreateConvolution3dDescriptor(b.m_Fbb, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, true);
             return b.Add(ns::Layer::Convolution3dLayer, ns::CreateConvolution3dLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::Parse, "inputs.size() = 2 is not valid, not in {numInputs}.  at function ParseConvolution3d"},
    {"FullyConnectedInputsDisagreeWithItsBias",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("fc", {{in}, {in}}, {b.Tensor({1, 4})});
             // The same disagreement as for the 3D convolution: the descriptor asks for a bias,
             // but only two inputs are connected.
             auto desc = ns::CreateFullyConnectedDescriptor(b.m_Fbb, true);
             return b.Add(ns::Layer::FullyConnectedLayer, ns::CreateFullyConnectedLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::Parse, "inputs.size() = 2 is not valid, not in {numInputs}.  at function ParseFullyConnected"},
    {"DetectionWithThreeOutputs",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             // Three of the four required outputs are given. The anchors are supplied below so
             // that a missing constant cannot be the reason for the refusal.
             auto base = b.Base("detect", {{in}, {in}}, {b.Tensor({1, 4}), b.Tensor({1}), b.Tensor({1})});
             auto anchors = b.Constant<float>({1, 4}, ns::DataType::Float32, {1, 2, 3, 4});
             auto desc = ns::CreateDetectionPostProcessDescriptor(b.m_Fbb);
             return b.Add(ns::Layer::DetectionPostProcessLayer,
                          ns::CreateDetectionPostProcessLayer(b.m_Fbb, base, desc, anchors).Union());
         });
     },
     Family::Parse, "outputs.size() = 3 is not valid, not in {4}."},
    {"LstmPeepholeWithoutCellToInputWeights",
     [] {
         GraphBuilder b;
         const uint32_t x = b.AddInput("x", 0, b.Tensor({1, 1}));
         // Each call writes a new tensor, so no two parameters point at the same storage, which is
         // a ground for refusal of its own in SharedConstantStorage.
         auto w = [&] { return b.Constant<float>({1, 1}, ns::DataType::Float32, {0.5f}); };
         auto i1 = w(), i2 = w(), i3 = w(), r1 = w(), r2 = w(), r3 = w(), b1 = w(), b2 = w(), b3 = w();
         auto ii = w(), ri = w(), ib = w(), cf = w(), co = w();
         // The parameters are positional. The 0 between ri and ib leaves the cell-to-input weights
         // null while cf and co, the other two peephole weights, are present; the descriptor's
         // closing false and true make all three necessary.
         auto params = ns::CreateLstmInputParams(b.m_Fbb, i1, i2, i3, r1, r2, r3, b1, b2, b3, ii, ri, 0, ib, 0, 0,
                                                 cf, co);
         auto base = b.Base("lstm", {{x}, {x}, {x}},
                            {b.Tensor({1, 4}), b.Tensor({1, 1}), b.Tensor({1, 1}), b.Tensor({1, 1})});
         auto desc = ns::CreateLstmDescriptor(b.m_Fbb, 4, 0, 0, false, true);
         const uint32_t l = b.Add(ns::Layer::LstmLayer, ns::CreateLstmLayer(b.m_Fbb, base, desc, params).Union());
         // The output is fed by slot 3, the last of the four outputs, so the connection itself is
         // valid.
         b.AddOutput("out", 1, {l, 3});
         return b.Finish();
     },
     Family::Parse, "ToConstTensor was called with a null const tensor pointer."},
    {"MissingWeights",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("conv", {{in}}, {b.Tensor({1, 4})});
             auto desc = ns::CreateConvolution2dDescriptor(b.m_Fbb);
             // The base and the descriptor are present and the weights argument is left at its
             // null default, so the failure comes from reading the constant.
             return b.Add(ns::Layer::Convolution2dLayer, ns::CreateConvolution2dLayer(b.m_Fbb, base, desc).Union());
         });
     },
     Family::Parse, "ToConstTensor was called with a null const tensor pointer. at  [src/norviDeserializer/"},
    {"MissingPadList",
     [] {
         return Around([](GraphBuilder& b, uint32_t in) {
             auto base = b.Base("pad", {{in}}, {b.Tensor({1, 4})});
             return b.Add(ns::Layer::PadLayer,
                          ns::CreatePadLayer(b.m_Fbb, base, ns::CreatePadDescriptor(b.m_Fbb)).Union());
         });
     },
     Family::Parse, "Layer 1 has no padList at function ParsePad"},
    {"LegacyDepthwiseWeightsOfThreeDimensions",
     [] {
         GraphBuilder b;
         const uint32_t in = b.AddInput("in", 0, b.Tensor({1, 4, 4, 1}));
         auto base = b.Base("dw", {{in}}, {b.Tensor({1, 4, 4, 1})});
         // Nine values fill [1,3,3] exactly, so the element count is right and only the number of
         // dimensions is wrong.
         auto w = b.Constant<float>({1, 3, 3}, ns::DataType::Float32, std::vector<float>(9));
         const uint32_t dw = b.Add(ns::Layer::DepthwiseConvolution2dLayer,
                                   ns::CreateDepthwiseConvolution2dLayer(
                                       b.m_Fbb, base, ns::CreateDepthwiseConvolution2dDescriptor(b.m_Fbb), w)
                                       .Union());
         b.AddOutput("out", 1, {dw});
         // Finishing without feature versions marks the graph as one with the legacy weight
         // layout, the path whose message is expected here.
         return b.Finish(std::nullopt);
     },
     Family::Parse, "Depthwise convolution weights in the legacy layout need 4 dimensions"},
    // 400 layers copying one 48 KB constant: a 79 KB file asking for 19 MB.
    {"SharedConstantStorage",
     [] {
         GraphBuilder b;
         // Written once, outside the loop; every layer then stores only an offset to it. Each
         // layer is valid taken alone, so the excess shows only when the constants are considered
         // together.
         auto k = b.Constant<float>({12000}, ns::DataType::Float32, std::vector<float>(12000, 1.0f));
         uint32_t last = 0;
         for (int i = 0; i < 400; ++i)
         {
             last = b.Add(ns::Layer::ConstantLayer,
                          ns::CreateConstantLayer(b.m_Fbb, b.Base("k", {}, {b.Tensor({12000})}), k).Union());
         }
         b.AddOutput("out", 0, {last});
         return b.Finish();
     },
     Family::Parse, "Constant tensors share storage"},
};

// Adds no state; it only fixes the parameter type that TEST_P and the instantiation share.
class MalformedBuffer : public testing::TestWithParam<MalformedCase>
{};

TEST_P(MalformedBuffer, IsRefusedWithItsReason)
{
    const MalformedCase& c = GetParam();
    // Built before the try block, so an exception thrown while making the graph cannot pass for a
    // refusal by the reader.
    const std::vector<uint8_t> bytes = c.m_Build();
    auto reader = IDeserializer::Create();
    try
    {
        reader->CreateNetworkFromBinary(bytes);
        // Reached only if nothing was thrown. An exception from outside the Exception hierarchy is
        // not caught below, and googletest reports it as a failure.
        FAIL() << "the buffer was accepted";
    }
    catch (const Exception& e)
    {
        // The result of typeid is an object that lives until the program ends and cannot be
        // copied, so the choice is held by reference.
        const std::type_info& expected = c.m_Family == Family::Parse             ? typeid(ParseException)
                                         : c.m_Family == Family::InvalidArgument ? typeid(InvalidArgumentException)
                                                                                 : typeid(Exception);
        // Applied to a reference to a polymorphic object, typeid yields the type actually thrown,
        // not the type named in the catch clause.
        EXPECT_EQ(typeid(e), expected) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.m_Message), std::string::npos) << e.what();
    }
}

// The table is defined earlier in the same source file and is therefore initialised before
// ValuesIn copies it. The lambda puts the case name in place of a running index, so a failure can
// be picked out and rerun by name.
INSTANTIATE_TEST_SUITE_P(Deserializer, MalformedBuffer, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.m_Name; });

} // namespace
