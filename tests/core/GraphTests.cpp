//
// Building networks: slots, names, ids, constants and the visit order.
//
#include "CoreTestHelpers.hpp"

#include <norvi/INetwork.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

using namespace norvi;
using coretest::Constant;
using coretest::Info;

namespace
{

/// Records what the visitor is handed.
class Recorder : public IStrategy
{
public:
    // One call of the visitor. The constants are copied out, so a record does not depend on the
    // memory behind the tensors it was handed.
    struct Visit
    {
        const IConnectableLayer* m_Layer;
        LayerType m_Type;
        std::string m_Name;
        LayerBindingId m_Id;
        std::vector<std::vector<float>> m_Constants;
        std::vector<TensorShape> m_ConstantShapes;
    };

    // Appends one Visit per call, so the order of m_Visits is the visiting order. The name goes
    // straight into a std::string and must not be null, even for layers added without one.
    void ExecuteStrategy(const IConnectableLayer* layer, const BaseDescriptor&, const std::vector<ConstTensor>& constants,
                         const char* name, const LayerBindingId id) override
    {
        Visit visit{layer, layer->GetType(), name, id, {}, {}};
        for (const ConstTensor& c : constants)
        {
            // The bytes are read as floats without looking at the data type, so networks visited
            // by this recorder must have Float32 constants only.
            const float* values = static_cast<const float*>(c.GetMemoryArea());
            // A tensor without elements gives an empty vector and still takes its place in the
            // list, so indices match the order of the constants.
            visit.m_Constants.emplace_back(values, values + c.GetNumElements());
            visit.m_ConstantShapes.push_back(c.GetShape());
        }
        m_Visits.push_back(visit);
    }
    void FinishStrategy() override { ++m_Finished; }

    std::vector<Visit> m_Visits;
    // A counter and not a flag, so that the tests can tell one call from several.
    int m_Finished = 0;
};

// Returns SIZE_MAX for a layer that was not visited. In EXPECT_LT(a, b) a missing `a` fails, but a
// missing `b` would pass, so the number of visits has to be checked as well.
size_t PositionOf(const Recorder& recorder, const IConnectableLayer* layer)
{
    for (size_t i = 0; i < recorder.m_Visits.size(); ++i)
    {
        if (recorder.m_Visits[i].m_Layer == layer)
        {
            return i;
        }
    }
    return SIZE_MAX;
}

} // namespace

TEST(CoreGraph, SlotAccessIsCheckedAndStable)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* add = net->AddAdditionLayer("add");
    // Asking twice must give the same address, since tests and callers keep references to slots.
    EXPECT_EQ(&add->GetInputSlot(1), &add->GetInputSlot(1));
    EXPECT_EQ(add->GetInputSlot(1).GetSlotIndex(), 1u);
    EXPECT_EQ(&add->GetInputSlot(0).GetOwningIConnectableLayer(), add);
    // An addition has two inputs and one output, so 2 and 1 are the first indices out of range.
    EXPECT_THROW(add->GetInputSlot(2), InvalidArgumentException);
    EXPECT_THROW(add->GetOutputSlot(1), InvalidArgumentException);
    // Nothing is connected yet, so even connection 0 does not exist.
    EXPECT_THROW(add->GetOutputSlot(0).GetConnection(0), InvalidArgumentException);
}

TEST(CoreGraph, AnInputSlotTakesOneConnectionAndAnOutputFeedsMany)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* a = net->AddInputLayer(0, "a");
    IConnectableLayer* b = net->AddInputLayer(1, "b");
    IConnectableLayer* add = net->AddAdditionLayer("add");
    EXPECT_EQ(a->GetOutputSlot(0).Connect(add->GetInputSlot(0)), 0);
    // Connect returns 0 again although this is the second connection of the output, so the return
    // value is not the index of the connection.
    EXPECT_EQ(a->GetOutputSlot(0).Connect(add->GetInputSlot(1)), 0);
    EXPECT_EQ(a->GetOutputSlot(0).GetNumConnections(), 2u);
    // Slot 1 already has a source. The attempt must fail and leave the existing connection alone,
    // which the next line checks.
    EXPECT_THROW(b->GetOutputSlot(0).Connect(add->GetInputSlot(1)), InvalidArgumentException);
    EXPECT_EQ(add->GetInputSlot(1).GetConnection(), &a->GetOutputSlot(0));
    EXPECT_EQ(a->GetOutputSlot(0).GetOwningLayerGuid(), a->GetGuid());

    a->GetOutputSlot(0).Disconnect(add->GetInputSlot(1));
    EXPECT_EQ(add->GetInputSlot(1).GetConnection(), nullptr);
    // The same call that was refused above works once the slot is free again.
    EXPECT_NO_THROW(b->GetOutputSlot(0).Connect(add->GetInputSlot(1)));
    // Slot 1 now belongs to `b`, so `a` may not disconnect it.
    EXPECT_THROW(a->GetOutputSlot(0).Disconnect(add->GetInputSlot(1)), InvalidArgumentException);

    INetworkPtr other = INetwork::Create();
    // The foreign slot is unconnected, so the refusal can only come from its belonging to another
    // network.
    IConnectableLayer* foreign = other->AddOutputLayer(0, "out");
    EXPECT_THROW(a->GetOutputSlot(0).Connect(foreign->GetInputSlot(0)), InvalidArgumentException);
}

TEST(CoreGraph, NamesAreCopiedAndNullBecomesEmpty)
{
    INetworkPtr net = INetwork::Create();
    char name[] = "relu";
    IConnectableLayer* named = net->AddActivationLayer(ActivationDescriptor(ActivationFunction::ReLu), name);
    // "gone" has the same length as "relu" and fits the array. If the layer had kept the pointer,
    // its name would change with it.
    std::strcpy(name, "gone");
    EXPECT_STREQ(named->GetName(), "relu");
    // Readers of names, such as the Recorder above, build strings from them and rely on never
    // getting null.
    IConnectableLayer* unnamed = net->AddFloorLayer(nullptr);
    ASSERT_NE(unnamed->GetName(), nullptr);
    EXPECT_STREQ(unnamed->GetName(), "");
}

TEST(CoreGraph, GuidsAreUniqueAcrossNetworks)
{
    std::set<LayerGuid> guids;
    INetworkPtr first = INetwork::Create();
    INetworkPtr second = INetwork::Create();
    // The two networks take turns, so a counter per network would hand out the same ids on both
    // sides and leave 50 of them instead of 100.
    for (int i = 0; i < 50; ++i)
    {
        guids.insert(first->AddFloorLayer()->GetGuid());
        guids.insert(second->AddFloorLayer()->GetGuid());
    }
    EXPECT_EQ(guids.size(), 100u);
}

TEST(CoreGraph, SlotCountsPerKind)
{
    struct Case
    {
        // Names the row in failure messages.
        const char* m_Kind;
        std::function<IConnectableLayer*(INetwork&)> m_Add;
        unsigned int m_Inputs;
        unsigned int m_Outputs;
    };
    Constant weights({2, 1, 1, 2});
    Constant bias({2});
    Constant anchors({4, 4});
    Constant lstmWeights({2, 2});
    Constant lstmBias({2});
    LstmInputParams lstm;
    // The parameter structs hold pointers to tensors, so `w` and `b` are named variables that
    // outlive every call in the table below.
    const ConstTensor w = lstmWeights.Tensor();
    const ConstTensor b = lstmBias.Tensor();
    // One tensor serves for all weights because only the slot counts are checked. The input gate
    // tensors stay null, which the default descriptor, with CIFG on, allows.
    lstm.m_InputToForgetWeights = lstm.m_InputToCellWeights = lstm.m_InputToOutputWeights = &w;
    lstm.m_RecurrentToForgetWeights = lstm.m_RecurrentToCellWeights = lstm.m_RecurrentToOutputWeights = &w;
    lstm.m_ForgetGateBias = lstm.m_CellBias = lstm.m_OutputGateBias = &b;
    QuantizedLstmInputParams qlstm;
    // This layer's descriptor has no switches to leave tensors out, so all eight weights are set,
    // by looping over the addresses of the pointer fields.
    for (const ConstTensor** p : {&qlstm.m_InputToInputWeights, &qlstm.m_InputToForgetWeights,
                                  &qlstm.m_InputToCellWeights, &qlstm.m_InputToOutputWeights,
                                  &qlstm.m_RecurrentToInputWeights, &qlstm.m_RecurrentToForgetWeights,
                                  &qlstm.m_RecurrentToCellWeights, &qlstm.m_RecurrentToOutputWeights})
    {
        *p = &w;
    }
    qlstm.m_InputGateBias = qlstm.m_ForgetGateBias = qlstm.m_CellBias = qlstm.m_OutputGateBias = &b;
    // Together with the overload that takes no constants, this makes weights and bias inputs of
    // the layer: 1 + 2 slots instead of 1 + 1.
    FullyConnectedDescriptor fcBias;
    fcBias.m_BiasEnabled = true;
    Convolution3dDescriptor conv3dBias;
    conv3dBias.m_BiasEnabled = true;

    // Where the count can vary it comes from the descriptor: StandIn(3, 2) gives 3 inputs and 2
    // outputs, and a splitter with 5 views gives 5 outputs. Elsewhere the kind fixes it. The
    // lambdas refer to the locals above and must not outlive this function.
    const std::vector<Case> cases = {
        {"Input", [](INetwork& n) { return n.AddInputLayer(0); }, 0, 1},
        {"Output", [](INetwork& n) { return n.AddOutputLayer(0); }, 1, 0},
        {"Constant", [&](INetwork& n) { return n.AddConstantLayer(bias.Tensor()); }, 0, 1},
        {"Addition", [](INetwork& n) { return n.AddAdditionLayer(); }, 2, 1},
        {"Maximum", [](INetwork& n) { return n.AddMaximumLayer(); }, 2, 1},
        {"Comparison", [](INetwork& n) { return n.AddComparisonLayer(ComparisonDescriptor()); }, 2, 1},
        {"Cast", [](INetwork& n) { return n.AddCastLayer(); }, 1, 1},
        {"Merge", [](INetwork& n) { return n.AddMergeLayer(); }, 2, 1},
        {"Prelu", [](INetwork& n) { return n.AddPreluLayer(); }, 2, 1},
        {"Switch", [](INetwork& n) { return n.AddSwitchLayer(); }, 2, 2},
        {"Gather", [](INetwork& n) { return n.AddGatherLayer(GatherDescriptor()); }, 2, 1},
        {"StandIn", [](INetwork& n) { return n.AddStandInLayer(StandInDescriptor(3, 2)); }, 3, 2},
        {"Stack", [](INetwork& n) { return n.AddStackLayer(StackDescriptor(0, 4, TensorShape({2}))); }, 4, 1},
        {"Concat", [](INetwork& n) { return n.AddConcatLayer(OriginsDescriptor(3, 2)); }, 3, 1},
        {"Splitter", [](INetwork& n) { return n.AddSplitterLayer(ViewsDescriptor(5, 2)); }, 1, 5},
        {"Convolution2d",
         [&](INetwork& n) {
             // These weights become constants of the layer itself, so only the data slot remains.
             // Convolution3d below takes its weights through a second slot.
             return n.AddConvolution2dLayer(Convolution2dDescriptor(), weights.Tensor(), EmptyOptional());
         },
         1, 1},
        {"Convolution3d", [](INetwork& n) { return n.AddConvolution3dLayer(Convolution3dDescriptor()); }, 2, 1},
        {"Convolution3d with bias", [&](INetwork& n) { return n.AddConvolution3dLayer(conv3dBias); }, 3, 1},
        {"FullyConnected", [](INetwork& n) { return n.AddFullyConnectedLayer(FullyConnectedDescriptor()); }, 2, 1},
        {"FullyConnected with bias", [&](INetwork& n) { return n.AddFullyConnectedLayer(fcBias); }, 3, 1},
        {"DetectionPostProcess",
         [&](INetwork& n) { return n.AddDetectionPostProcessLayer(DetectionPostProcessDescriptor(), anchors.Tensor()); },
         2, 4},
        {"Lstm", [&](INetwork& n) { return n.AddLstmLayer(LstmDescriptor(), lstm); }, 3, 4},
        {"UnidirectionalSequenceLstm",
         [&](INetwork& n) { return n.AddUnidirectionalSequenceLstmLayer(LstmDescriptor(), lstm); }, 3, 1},
        {"QLstm", [&](INetwork& n) { return n.AddQLstmLayer(QLstmDescriptor(), lstm); }, 3, 3},
        {"QuantizedLstm", [&](INetwork& n) { return n.AddQuantizedLstmLayer(qlstm); }, 3, 2},
    };
    for (const Case& c : cases)
    {
        // A fresh network per row keeps the kinds apart: layers that bring further constant layers
        // with them cannot affect the next row.
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* layer = c.m_Add(*net);
        ASSERT_NE(layer, nullptr) << c.m_Kind;
        EXPECT_EQ(layer->GetNumInputSlots(), c.m_Inputs) << c.m_Kind;
        EXPECT_EQ(layer->GetNumOutputSlots(), c.m_Outputs) << c.m_Kind;
    }
}

TEST(CoreGraph, ConstantsAreDeepCopiesHandedOutInKindOrder)
{
    INetworkPtr net = INetwork::Create();
    // The helper fills a tensor with 0, 1, 2 and so on. Overwriting the first element with 10, 20
    // and 30 makes the four tensors distinguishable.
    Constant mean({3}), variance({3}), beta({3}), gamma({3});
    reinterpret_cast<float*>(variance.m_Bytes.data())[0] = 10;
    reinterpret_cast<float*>(beta.m_Bytes.data())[0] = 20;
    reinterpret_cast<float*>(gamma.m_Bytes.data())[0] = 30;
    net->AddBatchNormalizationLayer(BatchNormalizationDescriptor(), mean.Tensor(), variance.Tensor(), beta.Tensor(),
                                    gamma.Tensor(), "bn");
    // A second layer shows that constants are handed out per layer and not collected over the
    // whole network.
    Constant weights({1, 1, 1, 1}), bias({1});
    reinterpret_cast<float*>(weights.m_Bytes.data())[0] = 5;
    reinterpret_cast<float*>(bias.m_Bytes.data())[0] = 6;
    Convolution2dDescriptor conv;
    conv.m_BiasEnabled = true;
    net->AddConvolution2dLayer(conv, weights.Tensor(), Optional<ConstTensor>(bias.Tensor()), "conv");
    // The caller's buffers may go away right after the call.
    std::fill(mean.m_Bytes.begin(), mean.m_Bytes.end(), 0xff);
    // Four bytes of 0xff form a NaN, which compares unequal to everything. A layer still pointing
    // at the caller's buffer would therefore fail the comparison below.
    std::fill(weights.m_Bytes.begin(), weights.m_Bytes.end(), 0xff);

    Recorder recorder;
    net->ExecuteStrategy(recorder);
    ASSERT_EQ(recorder.m_Visits.size(), 2u);
    // The order is mean, variance, beta, gamma, the same as in the call.
    EXPECT_EQ(recorder.m_Visits[0].m_Constants,
              (std::vector<std::vector<float>>{{0, 1, 2}, {10, 1, 2}, {20, 1, 2}, {30, 1, 2}}));
    EXPECT_EQ(recorder.m_Visits[1].m_Constants, (std::vector<std::vector<float>>{{5}, {6}}));
    EXPECT_EQ(recorder.m_Finished, 1);
}

TEST(CoreGraph, ConvolutionBiasIsRequiredWhenEnabled)
{
    INetworkPtr net = INetwork::Create();
    Constant weights({1, 1, 1, 1});
    Convolution2dDescriptor conv;
    conv.m_BiasEnabled = true;
    EXPECT_THROW(net->AddConvolution2dLayer(conv, weights.Tensor(), EmptyOptional(), "conv"),
                 InvalidArgumentException);
    FullyConnectedDescriptor fc;
    fc.m_BiasEnabled = true;
    EXPECT_THROW(net->AddFullyConnectedLayer(fc, weights.Tensor(), EmptyOptional(), "fc"), InvalidArgumentException);
    // Neither failed call may leave anything behind, neither the layer itself nor a constant layer
    // already made for its weights.
    EXPECT_EQ(net->GetNumLayers(), 0u);
}

TEST(CoreGraph, FullyConnectedWithConstantsGetsConstantLayersOnItsInputs)
{
    for (bool withBias : {false, true})
    {
        INetworkPtr net = INetwork::Create();
        Constant weights({3, 2}), bias({2});
        FullyConnectedDescriptor fc;
        fc.m_BiasEnabled = withBias;
        IConnectableLayer* layer = net->AddFullyConnectedLayer(
            fc, weights.Tensor(), withBias ? Optional<ConstTensor>(bias.Tensor()) : EmptyOptional(), "fc");
        // Data and weights make two slots, and the bias adds a third. The network has as many
        // layers: the fully connected one plus one constant per tensor.
        ASSERT_EQ(layer->GetNumInputSlots(), withBias ? 3u : 2u);
        EXPECT_EQ(net->GetNumLayers(), withBias ? 3u : 2u);
        // Slot 0 is left for the caller's data.
        EXPECT_EQ(layer->GetInputSlot(0).GetConnection(), nullptr);
        for (unsigned int slot = 1; slot < layer->GetNumInputSlots(); ++slot)
        {
            const IOutputSlot* source = layer->GetInputSlot(slot).GetConnection();
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(source->GetOwningIConnectableLayer().GetType(), LayerType::Constant);
            // The constant layers must come with their tensor info set, since the caller never
            // sees them and could not describe them.
            ASSERT_TRUE(source->IsTensorInfoSet());
            EXPECT_EQ(source->GetTensorInfo().GetShape(), slot == 1 ? TensorShape({3, 2}) : TensorShape({2}));
        }
    }
}

TEST(CoreGraph, DepthwiseWeightsOfMultipliersFirstAreRearranged)
{
    // [M=2, H=1, W=2, I=3] becomes [1, 1, 2, 6] with channel i*M + m holding multiplier m of input i.
    INetworkPtr net = INetwork::Create();
    // Twelve elements holding 0 to 11, so every value is also its own source index.
    Constant weights({2, 1, 2, 3});
    net->AddDepthwiseConvolution2dLayer(DepthwiseConvolution2dDescriptor(), weights.Tensor(), EmptyOptional(), "dw");
    // The first dimension is 1, so these weights already have the final form and must pass through
    // unchanged.
    Constant already({1, 1, 2, 6});
    net->AddDepthwiseConvolution2dLayer(DepthwiseConvolution2dDescriptor(), already.Tensor(), EmptyOptional(), "dw1");
    Recorder recorder;
    net->ExecuteStrategy(recorder);
    ASSERT_EQ(recorder.m_Visits.size(), 2u);
    EXPECT_EQ(recorder.m_Visits[0].m_ConstantShapes[0], TensorShape({1, 1, 2, 6}));
    // Source index ((m*H + h)*W + w)*I + i; w = 0 then 1.
    EXPECT_EQ(recorder.m_Visits[0].m_Constants[0],
              (std::vector<float>{0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}));
    EXPECT_EQ(recorder.m_Visits[1].m_Constants[0], (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(CoreGraph, DepthwiseWeightsWithoutElementsAreNotWalked)
{
    // Zero input channels: rearranging would walk 65535^3 empty positions.
    INetworkPtr net = INetwork::Create();
    // The product of the dimensions is 0, so no memory is needed, while loops over the first three
    // would run about 2.8 * 10^14 times.
    Constant weights({65535, 65535, 65535, 0});
    net->AddDepthwiseConvolution2dLayer(DepthwiseConvolution2dDescriptor(), weights.Tensor(), EmptyOptional(), "dw");
    Recorder recorder;
    net->ExecuteStrategy(recorder);
    ASSERT_EQ(recorder.m_Visits.size(), 1u);
    // The layer is still added and keeps its weights entry, only without values.
    EXPECT_TRUE(recorder.m_Visits[0].m_Constants[0].empty());
}

TEST(CoreGraph, RecurrentConstantsFollowTheSwitches)
{
    // Each tensor holds its own tag so that the order can be read back.
    std::vector<Constant> storage;
    // Reserved up front, so adding more tensors does not move the earlier ones, to whose bytes the
    // entries of `tensors` point.
    storage.reserve(21);
    std::vector<ConstTensor> tensors;
    tensors.reserve(21);
    for (int i = 0; i < 21; ++i)
    {
        storage.emplace_back(std::initializer_list<unsigned int>{2, 2});
        // Only the first element carries the tag. The offset of 100 keeps it apart from the values
        // the helper fills in.
        reinterpret_cast<float*>(storage.back().m_Bytes.data())[0] = static_cast<float>(100 + i);
        tensors.push_back(storage.back().Tensor());
    }
    // Tags by LstmInputParams field order.
    LstmInputParams p;
    // The position in this array is the tag: 0, 4, 8 and 11 are the input gate's tensors, 15 and
    // 16 the projection and 17 to 20 the layer norm weights.
    const ConstTensor** fields[] = {&p.m_InputToInputWeights,    &p.m_InputToForgetWeights,
                                    &p.m_InputToCellWeights,     &p.m_InputToOutputWeights,
                                    &p.m_RecurrentToInputWeights, &p.m_RecurrentToForgetWeights,
                                    &p.m_RecurrentToCellWeights, &p.m_RecurrentToOutputWeights,
                                    &p.m_CellToInputWeights,     &p.m_CellToForgetWeights,
                                    &p.m_CellToOutputWeights,    &p.m_InputGateBias,
                                    &p.m_ForgetGateBias,         &p.m_CellBias,
                                    &p.m_OutputGateBias,         &p.m_ProjectionWeights,
                                    &p.m_ProjectionBias,         &p.m_InputLayerNormWeights,
                                    &p.m_ForgetLayerNormWeights, &p.m_CellLayerNormWeights,
                                    &p.m_OutputLayerNormWeights};
    // Every field is set in every case. A tensor missing from the visit is thus left out because
    // of a switch and not because its pointer is null.
    for (int i = 0; i < 21; ++i)
    {
        *fields[i] = &tensors[i];
    }
    const auto tagsOf = [](const Recorder::Visit& visit) {
        std::vector<int> tags;
        for (const auto& values : visit.m_Constants)
        {
            tags.push_back(static_cast<int>(values[0]) - 100);
        }
        return tags;
    };
    struct Case
    {
        bool m_Cifg, m_Peephole, m_Projection, m_LayerNorm;
        std::vector<int> m_Tags;
    };
    // The forget, cell and output parts: input weights 1 to 3, recurrent weights 5 to 7 and gate
    // biases 12 to 14. They come first whatever the switches say.
    const std::vector<int> always = {1, 2, 3, 5, 6, 7, 12, 13, 14};
    // Appends the optional tensors after the fixed ones, in the order in which the layers must
    // hand them out.
    const auto with = [&](std::vector<int> more) {
        std::vector<int> tags = always;
        tags.insert(tags.end(), more.begin(), more.end());
        return tags;
    };
    // CIFG off adds 0, 4 and 11; peephole adds 9 and 10; projection adds 15 and 16; layer norm
    // adds 18 to 20. Tags 8 and 17 belong to the input gate and need CIFG off as well as their own
    // switch. In the third row CIFG is on, so both are missing although peephole and layer norm
    // are enabled.
    const std::vector<Case> cases = {
        {true, false, false, false, always},
        {false, true, false, true, with({0, 4, 11, 8, 9, 10, 17, 18, 19, 20})},
        {true, true, true, true, with({9, 10, 15, 16, 18, 19, 20})},
        {false, false, true, false, with({0, 4, 11, 15, 16})},
    };
    for (const Case& c : cases)
    {
        INetworkPtr net = INetwork::Create();
        LstmDescriptor lstm;
        lstm.m_CifgEnabled = c.m_Cifg;
        lstm.m_PeepholeEnabled = c.m_Peephole;
        lstm.m_ProjectionEnabled = c.m_Projection;
        lstm.m_LayerNormEnabled = c.m_LayerNorm;
        // QLstm has a descriptor type of its own with the same four switches, so they are set a
        // second time.
        QLstmDescriptor qlstm;
        qlstm.m_CifgEnabled = c.m_Cifg;
        qlstm.m_PeepholeEnabled = c.m_Peephole;
        qlstm.m_ProjectionEnabled = c.m_Projection;
        qlstm.m_LayerNormEnabled = c.m_LayerNorm;
        // All three kinds take the same parameters and must hand them out in the same order, so
        // one expected list serves for each visit.
        net->AddLstmLayer(lstm, p, "lstm");
        net->AddUnidirectionalSequenceLstmLayer(lstm, p, "seq");
        net->AddQLstmLayer(qlstm, p, "qlstm");
        Recorder recorder;
        net->ExecuteStrategy(recorder);
        ASSERT_EQ(recorder.m_Visits.size(), 3u);
        for (const auto& visit : recorder.m_Visits)
        {
            EXPECT_EQ(tagsOf(visit), c.m_Tags) << visit.m_Name << " cifg " << c.m_Cifg << " peephole "
                                               << c.m_Peephole << " projection " << c.m_Projection << " norm "
                                               << c.m_LayerNorm;
        }
    }
}

TEST(CoreGraph, RecurrentLayersRefuseMissingTensorsAndFillAnAbsentProjectionBias)
{
    Constant weights({2, 2}), projection({3, 2}), bias({2});
    const ConstTensor w = weights.Tensor(), pw = projection.Tensor(), b = bias.Tensor();
    LstmInputParams p;
    p.m_InputToForgetWeights = p.m_InputToCellWeights = p.m_InputToOutputWeights = &w;
    p.m_RecurrentToForgetWeights = p.m_RecurrentToCellWeights = p.m_RecurrentToOutputWeights = &w;
    // The output gate bias is still missing, which alone must make the first call throw.
    p.m_ForgetGateBias = p.m_CellBias = &b;
    INetworkPtr net = INetwork::Create();
    EXPECT_THROW(net->AddLstmLayer(LstmDescriptor(), p, "lstm"), InvalidArgumentException);
    p.m_OutputGateBias = &b;
    // CIFG is on by default. Switching it off asks for the input gate tensors, none of which are
    // set here.
    LstmDescriptor noCifg;
    noCifg.m_CifgEnabled = false;
    EXPECT_THROW(net->AddLstmLayer(noCifg, p, "lstm"), InvalidArgumentException);
    // A refused layer must not remain in the network.
    EXPECT_EQ(net->GetNumLayers(), 0u);

    LstmDescriptor projected;
    // The projection weights are given but their bias is not. That is accepted, unlike a missing
    // gate bias.
    projected.m_ProjectionEnabled = true;
    p.m_ProjectionWeights = &pw;
    net->AddLstmLayer(projected, p, "lstm");
    Recorder recorder;
    net->ExecuteStrategy(recorder);
    // Nine fixed tensors plus projection weights and bias make 11, so index 10 is the bias that
    // was filled in. Its length is the first dimension of the {3, 2} weights: three zeros.
    ASSERT_EQ(recorder.m_Visits.at(0).m_Constants.size(), 11u);
    EXPECT_EQ(recorder.m_Visits[0].m_Constants[10], (std::vector<float>{0, 0, 0}));
}

TEST(CoreGraph, VisitGoesProducersFirstOncePerLayerWithBindingIds)
{
    // Added consumers first: the visit must still see producers first.
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* out = net->AddOutputLayer(7, "out");
    IConnectableLayer* add = net->AddAdditionLayer("add");
    IConnectableLayer* floor = net->AddFloorLayer("floor");
    IConnectableLayer* in1 = net->AddInputLayer(3, "in1");
    IConnectableLayer* in0 = net->AddInputLayer(2, "in0");
    // Reached neither from an input nor from an output, so a visit that only followed connections
    // would miss it.
    IConnectableLayer* lonely = net->AddSubtractionLayer("lonely"); // unconnected slots
    in0->GetOutputSlot(0).Connect(floor->GetInputSlot(0));
    floor->GetOutputSlot(0).Connect(add->GetInputSlot(0));
    in1->GetOutputSlot(0).Connect(add->GetInputSlot(1));
    add->GetOutputSlot(0).Connect(out->GetInputSlot(0));

    Recorder recorder;
    net->ExecuteStrategy(recorder);
    // Six visits for six layers. As each one is also found by its position below, none is missing
    // and none comes twice.
    ASSERT_EQ(recorder.m_Visits.size(), 6u);
    EXPECT_LT(PositionOf(recorder, in0), PositionOf(recorder, floor));
    EXPECT_LT(PositionOf(recorder, floor), PositionOf(recorder, add));
    EXPECT_LT(PositionOf(recorder, in1), PositionOf(recorder, add));
    EXPECT_LT(PositionOf(recorder, add), PositionOf(recorder, out));
    EXPECT_NE(PositionOf(recorder, lonely), SIZE_MAX);
    EXPECT_EQ(recorder.m_Visits[PositionOf(recorder, in0)].m_Id, 2);
    EXPECT_EQ(recorder.m_Visits[PositionOf(recorder, in1)].m_Id, 3);
    EXPECT_EQ(recorder.m_Visits[PositionOf(recorder, out)].m_Id, 7);
    // Layers other than inputs and outputs have no binding id and report 0. The real ids above are
    // all nonzero, so the two cannot be confused.
    EXPECT_EQ(recorder.m_Visits[PositionOf(recorder, add)].m_Id, 0);
    EXPECT_EQ(recorder.m_Finished, 1);
}

TEST(CoreGraph, VisitOfAVeryDeepChainNeedsNoRecursion)
{
    // Deep enough that one nested call per layer would risk exhausting an ordinary thread stack.
    constexpr int Depth = 100000;
    INetworkPtr net = INetwork::Create();
    std::vector<IConnectableLayer*> chain;
    chain.reserve(Depth);
    // Added from the end of the chain to its start.
    for (int i = 0; i < Depth; ++i)
    {
        chain.push_back(net->AddFloorLayer());
    }
    // Each layer feeds the one added just before it, so the last one added is the start of the
    // chain and the first one added its end.
    for (int i = Depth - 1; i > 0; --i)
    {
        chain[i]->GetOutputSlot(0).Connect(chain[i - 1]->GetInputSlot(0));
    }
    Recorder recorder;
    net->ExecuteStrategy(recorder);
    ASSERT_EQ(recorder.m_Visits.size(), static_cast<size_t>(Depth));
    // The visiting order is the exact reverse of the order of adding, so falling back on the
    // latter would fail at both ends.
    EXPECT_EQ(recorder.m_Visits.front().m_Layer, chain.back());
    EXPECT_EQ(recorder.m_Visits.back().m_Layer, chain.front());
}

TEST(CoreGraph, LayersKeepTheirOwnCopyOfTheDescriptor)
{
    INetworkPtr net = INetwork::Create();
    SoftmaxDescriptor softmax;
    softmax.m_Beta = 2.5f;
    IConnectableLayer* layer = net->AddSoftmaxLayer(softmax, "softmax");
    // Changed after the layer was added; a layer that kept a reference would now report 9.
    softmax.m_Beta = 9.0f;
    // GetParameters returns the base type, so the cast is valid only because this layer was added
    // with a SoftmaxDescriptor.
    const auto& kept = static_cast<const SoftmaxDescriptor&>(layer->GetParameters());
    EXPECT_EQ(kept.m_Beta, 2.5f);
    EXPECT_NE(&kept, &softmax);
    EXPECT_FALSE(kept.IsNull());
    // A kind without parameters still returns a descriptor, one whose IsNull() is true, so callers
    // should ask that before casting.
    EXPECT_TRUE(net->AddAdditionLayer()->GetParameters().IsNull());
}
