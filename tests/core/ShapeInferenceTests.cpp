//
// Output shapes of every kind, and the descriptors each kind refuses.
//
#include "CoreTestHelpers.hpp"

#include "graph/LayerKinds.hpp"

#include <norvi/INetwork.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace norvi;
using coretest::Constant;

namespace
{

using Adder = std::function<IConnectableLayer*(INetwork&)>;

// One layer with the shapes it is given and the shapes it must infer, one entry per slot on either
// side. A layer without inputs, such as Constant, has an empty m_Inputs.
struct ShapeCase
{
    const char* m_Name;
    // Adds the layer to a network supplied by the test. The network owns the returned layer, so
    // the pointer must not be used after the network is gone.
    Adder m_Add;
    std::vector<TensorShape> m_Inputs;
    std::vector<TensorShape> m_Outputs;
};

// One layer that can be added but must be refused when its shapes are inferred.
struct RefusalCase
{
    const char* m_Name;
    Adder m_Add;
    std::vector<TensorShape> m_Inputs;
    // A fragment that the exception's text must contain. Some cases give just the telling part,
    // others also the layer's kind and name.
    const char* m_Message;
};

// Makes a default descriptor, lets the callback change it and returns it, so that a descriptor can
// be filled within an expression. The descriptor type has to be named in the call, since it cannot
// be deduced; the callback's type is deduced. Members that the callback leaves alone keep their
// defaults, and several cases rely on those.
template <typename Descriptor, typename Function>
Descriptor Make(Function set)
{
    Descriptor d;
    set(d);
    return d;
}

// Uses one stride, one padding and one dilation for both axes. Different results for height and
// width therefore come from the input's shape alone.
Convolution2dDescriptor Conv(DataLayout layout, uint32_t stride, uint32_t pad, uint32_t dilation = 1)
{
    return Make<Convolution2dDescriptor>([&](Convolution2dDescriptor& d) {
        d.m_DataLayout = layout;
        d.m_StrideX = d.m_StrideY = stride;
        d.m_PadLeft = d.m_PadRight = d.m_PadTop = d.m_PadBottom = pad;
        d.m_DilationX = d.m_DilationY = dilation;
    });
}

// Pools are square and always NHWC, so case shapes read [N, H, W, C]. The rounding decides what
// happens to a partial last step: size 3 and stride 2 on 8 elements give (8 - 3) / 2 = 2.5 steps,
// hence 3 windows with Floor and 4 with Ceiling.
Pooling2dDescriptor Pool(uint32_t size, uint32_t stride, OutputShapeRounding rounding, uint32_t pad = 0)
{
    return Make<Pooling2dDescriptor>([&](Pooling2dDescriptor& d) {
        d.m_PoolWidth = d.m_PoolHeight = size;
        d.m_StrideX = d.m_StrideY = stride;
        d.m_OutputShapeRounding = rounding;
        // With size 2, stride 3 and padding 2 on 4 elements the steps are (4 + 4 - 2) / 3 = 2, so
        // there are 3 windows. The last starts at padded position 6, which lies in the trailing
        // padding, and the matching case expects it to be counted.
        d.m_PadLeft = d.m_PadRight = d.m_PadTop = d.m_PadBottom = pad;
        d.m_DataLayout = DataLayout::NHWC;
    });
}

// The masks are passed by position, in the order begin, end, shrink, ellipsis, new axis; bit i of
// a mask concerns entry i. For example, Slice({-1, 0}, {0, 3}, {1, 1}, 0, 0, 1) shrinks entry 0:
// on [5, 6] it takes row 4, drops that dimension and leaves [3].
StridedSliceDescriptor Slice(std::vector<int> begin, std::vector<int> end, std::vector<int> stride,
                             int32_t beginMask = 0, int32_t endMask = 0, int32_t shrink = 0, int32_t ellipsis = 0,
                             int32_t newAxis = 0)
{
    StridedSliceDescriptor d(begin, end, stride);
    d.m_BeginMask = beginMask;
    d.m_EndMask = endMask;
    d.m_ShrinkAxisMask = shrink;
    d.m_EllipsisMask = ellipsis;
    d.m_NewAxisMask = newAxis;
    return d;
}

// There must be at least one origin, and each needs as many coordinates as the first, which sets
// the rank. Only the positions are given here; how far a view reaches follows from the shape of
// its input.
OriginsDescriptor Origins(std::vector<std::vector<uint32_t>> origins, unsigned int axis)
{
    OriginsDescriptor d(static_cast<uint32_t>(origins.size()), static_cast<uint32_t>(origins[0].size()));
    for (uint32_t v = 0; v < origins.size(); ++v)
    {
        for (uint32_t i = 0; i < origins[v].size(); ++i)
        {
            d.SetViewOriginCoord(v, i, origins[v][i]);
        }
    }
    // Along axis 1, two [2, 2] inputs at columns 0 and 2 meet exactly. At columns 0 and 1 they
    // overlap. At 0 and 3 the output is 5 columns wide, so 4 + 4 = 8 of its 10 elements are
    // covered and the concat gap case expects a refusal.
    d.SetConcatAxis(axis);
    return d;
}

// Each pair is an origin followed by a size, not by an end. {{0, 1}, {2, 3}} on a [2, 4] input
// starts at column 1 and takes columns 1 to 3. The first view sets the rank, so the list must not
// be empty.
ViewsDescriptor Views(std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> views)
{
    ViewsDescriptor d(static_cast<uint32_t>(views.size()), static_cast<uint32_t>(views[0].first.size()));
    for (uint32_t v = 0; v < views.size(); ++v)
    {
        for (uint32_t i = 0; i < views[v].first.size(); ++i)
        {
            d.SetViewOriginCoord(v, i, views[v].first[i]);
            d.SetViewSize(v, i, views[v].second[i]);
        }
    }
    return d;
}

// The result holds the addresses of the three tensors, so it must not outlive them. The cases
// build it inside the call that adds the layer, where temporary tensors last until the call has
// returned.
LstmInputParams LstmParams(const ConstTensor& inputWeights, const ConstTensor& recurrentWeights,
                           const ConstTensor& bias)
{
    LstmInputParams p;
    // The forget, cell and output gates share one set of weights, as only shapes matter here. The
    // weights of the input gate are left unset.
    p.m_InputToForgetWeights = p.m_InputToCellWeights = p.m_InputToOutputWeights = &inputWeights;
    p.m_RecurrentToForgetWeights = p.m_RecurrentToCellWeights = p.m_RecurrentToOutputWeights = &recurrentWeights;
    p.m_ForgetGateBias = p.m_CellBias = p.m_OutputGateBias = &bias;
    return p;
}

// Weights shared by the cases; the network copies them.
const Constant g_ConvNhwc({8, 3, 3, 4});    // [O, H, W, I]
const Constant g_ConvNchw({8, 4, 3, 3});    // [O, I, H, W]
// With 4 input channels the last dimension of 8 means a multiplier of 2.
const Constant g_Depthwise({1, 3, 3, 8});   // [1, H, W, I*M]
const Constant g_Bias8({8});
// Six anchors of four values each. The box and score inputs must agree with that 6, which the
// detection anchors refusal case breaks by passing 5.
const Constant g_Anchors({6, 4});
const Constant g_LstmInput({5, 3});         // [units, inputs]
// Together with the input weights this fixes 3 inputs, 5 units and 2 outputs. The three numbers
// differ, so a mix-up between cell state and output state shows in the inferred shapes.
const Constant g_LstmRecurrent({5, 2});     // [units, outputs]
const Constant g_LstmBias({5});
const Constant g_QInput({4, 3});            // [outputs, inputs]
const Constant g_QBias({4});
const Constant g_Vector4({4});

// The list is built anew on each call. Its entries are callbacks that run later, so whatever they
// refer to has to outlive this function; the shared weights do, as they live at namespace scope.
std::vector<ShapeCase> ShapeCases()
{
    // Copies the descriptor but keeps a reference to the weights, so the weights must be one of
    // the constants above and never a temporary.
    const auto conv = [](Convolution2dDescriptor d, const Constant& w) {
        return [d, &w](INetwork& n) { return n.AddConvolution2dLayer(d, w.Tensor(), EmptyOptional()); };
    };
    // The stride 2 convolution gives (10 + 2 - 3) / 2 + 1 = 5 rows, rounding down, and (9 + 2 - 3)
    // / 2 + 1 = 5 columns. With dilation 2 a kernel of 3 spans 5 elements, so 7 and 8 become 3 and
    // 4. Fill expects an unspecified shape, because its input's values, not its shape, decide the
    // size of the output.
    return {
        {"Activation", [](INetwork& n) { return n.AddActivationLayer(ActivationDescriptor()); }, {{2, 3}}, {{2, 3}}},
        {"Addition broadcasts", [](INetwork& n) { return n.AddAdditionLayer(); }, {{2, 1, 4}, {3, 1}}, {{2, 3, 4}}},
        {"Comparison broadcasts a scalar", [](INetwork& n) { return n.AddComparisonLayer(ComparisonDescriptor()); },
         {{2, 3}, TensorShape(Dimensionality::Scalar)}, {{2, 3}}},
        {"ArgMinMax negative axis",
         [](INetwork& n) { return n.AddArgMinMaxLayer(Make<ArgMinMaxDescriptor>([](auto& d) { d.m_Axis = -1; })); },
         {{2, 3, 4}}, {{2, 3}}},
        {"BatchToSpaceNd NHWC",
         [](INetwork& n) {
             // Batch 8 / (2 * 2) = 2, height 2 * 2 - (0 + 1) = 3, width 3 * 2 - (1 + 0) = 5. The
             // uneven crops and sizes would reveal swapped axes.
             return n.AddBatchToSpaceNdLayer(Make<BatchToSpaceNdDescriptor>([](auto& d) {
                 d.m_BlockShape = {2, 2};
                 d.m_Crops = {{0, 1}, {1, 0}};
                 d.m_DataLayout = DataLayout::NHWC;
             }));
         },
         {{8, 2, 3, 1}}, {{2, 3, 5, 1}}},
        {"SpaceToBatchNd NCHW",
         [](INetwork& n) {
             // Batch 1 * 2 * 3 = 6, height (4 + 1 + 1) / 2 = 3, width 6 / 3 = 2. The layout is not
             // set, so this also checks that the default is NCHW.
             return n.AddSpaceToBatchNdLayer(Make<SpaceToBatchNdDescriptor>([](auto& d) {
                 d.m_BlockShape = {2, 3};
                 d.m_PadList = {{1, 1}, {0, 0}};
             }));
         },
         {{1, 2, 4, 6}}, {{6, 2, 3, 2}}},
        {"Concat along axis 1",
         [](INetwork& n) { return n.AddConcatLayer(Origins({{0, 0}, {0, 2}}, 1)); }, {{3, 2}, {3, 5}}, {{3, 7}}},
        {"Constant", [](INetwork& n) { return n.AddConstantLayer(g_Bias8.Tensor()); }, {}, {{8}}},
        {"Convolution2d NHWC stride 2 pad 1", conv(Conv(DataLayout::NHWC, 2, 1), g_ConvNhwc), {{1, 10, 9, 4}},
         {{1, 5, 5, 8}}},
        {"Convolution2d NCHW dilation 2", conv(Conv(DataLayout::NCHW, 1, 0, 2), g_ConvNchw), {{2, 4, 7, 8}},
         {{2, 8, 3, 4}}},
        {"DepthwiseConvolution2d multiplier 2",
         [](INetwork& n) {
             // Height and width are 5 - 3 + 1 = 3 with the default stride and padding. The 8
             // output channels are 4 input channels times the multiplier 2.
             return n.AddDepthwiseConvolution2dLayer(
                 Make<DepthwiseConvolution2dDescriptor>([](auto& d) { d.m_DataLayout = DataLayout::NHWC; }),
                 g_Depthwise.Tensor(), EmptyOptional());
         },
         {{1, 5, 5, 4}}, {{1, 3, 3, 8}}},
        {"TransposeConvolution2d stride 2",
         [](INetwork& n) {
             // Reverses the convolution formula: (4 - 1) * 2 + 3 - 1 = 8 and (5 - 1) * 2 + 3 - 1 =
             // 10. Only left and top are padded, so the padding is subtracted once per axis and
             // not twice.
             return n.AddTransposeConvolution2dLayer(Make<TransposeConvolution2dDescriptor>([](auto& d) {
                                                         d.m_StrideX = d.m_StrideY = 2;
                                                         d.m_PadLeft = d.m_PadTop = 1;
                                                         d.m_DataLayout = DataLayout::NHWC;
                                                     }),
                                                     g_ConvNhwc.Tensor(), EmptyOptional());
         },
         {{1, 4, 5, 4}}, {{1, 8, 10, 8}}},
        {"TransposeConvolution2d explicit output shape",
         [](INetwork& n) {
             // With the explicit shape switched on, the result is the given shape. It also equals
             // the unpadded formula: 3 * 2 + 3 = 9 and 4 * 2 + 3 = 11.
             return n.AddTransposeConvolution2dLayer(Make<TransposeConvolution2dDescriptor>([](auto& d) {
                                                         d.m_StrideX = d.m_StrideY = 2;
                                                         d.m_DataLayout = DataLayout::NHWC;
                                                         d.m_OutputShapeEnabled = true;
                                                         d.m_OutputShape = {1, 9, 11, 8};
                                                     }),
                                                     g_ConvNhwc.Tensor(), EmptyOptional());
         },
         {{1, 4, 5, 4}}, {{1, 9, 11, 8}}},
        {"Convolution3d NDHWC",
         [](INetwork& n) { return n.AddConvolution3dLayer(Convolution3dDescriptor()); },
         {{1, 4, 5, 6, 3}, {2, 3, 3, 3, 7}}, {{1, 3, 3, 4, 7}}},
        {"DepthToSpace NHWC",
         [](INetwork& n) { return n.AddDepthToSpaceLayer(DepthToSpaceDescriptor(2, DataLayout::NHWC)); },
         {{1, 2, 3, 8}}, {{1, 4, 6, 2}}},
        {"SpaceToDepth NCHW",
         [](INetwork& n) { return n.AddSpaceToDepthLayer(SpaceToDepthDescriptor(2, DataLayout::NCHW)); },
         {{1, 3, 4, 6}}, {{1, 12, 2, 3}}},
        {"DetectionPostProcess",
         [](INetwork& n) {
             // The outputs have room for 3 detections * 2 classes = 6 entries. The score input has
             // 3 columns, one more than m_NumClasses.
             return n.AddDetectionPostProcessLayer(Make<DetectionPostProcessDescriptor>([](auto& d) {
                                                       d.m_MaxDetections = 3;
                                                       d.m_MaxClassesPerDetection = 2;
                                                       d.m_NumClasses = 2;
                                                   }),
                                                   g_Anchors.Tensor());
         },
         {{1, 6, 4}, {1, 6, 3}}, {{1, 6, 4}, {1, 6}, {1, 6}, {1}}},
        {"Fill is data dependent", [](INetwork& n) { return n.AddFillLayer(FillDescriptor(1)); }, {{3}},
         {TensorShape(Dimensionality::NotSpecified)}},
        {"FullyConnected flattens its input",
         [](INetwork& n) { return n.AddFullyConnectedLayer(FullyConnectedDescriptor()); }, {{2, 3, 4}, {12, 5}},
         {{2, 5}}},
        {"FullyConnected transposed weights",
         [](INetwork& n) {
             // Transposed weights are read as [outputs, inputs], so [5, 6] takes rows of 6 and
             // gives 5 values. The case before uses the normal order, where [12, 5] takes the 3 *
             // 4 flattened elements and gives 5.
             return n.AddFullyConnectedLayer(Make<FullyConnectedDescriptor>([](auto& d) {
                 d.m_TransposeWeightMatrix = true;
                 d.m_BiasEnabled = true;
             }));
         },
         {{4, 6}, {5, 6}, {5}}, {{4, 5}}},
        {"Gather along axis 1",
         [](INetwork& n) { return n.AddGatherLayer(GatherDescriptor(1)); }, {{2, 5, 3}, {4, 2}}, {{2, 4, 2, 3}}},
        {"Gather with scalar indices",
         [](INetwork& n) { return n.AddGatherLayer(GatherDescriptor(0)); },
         {{5, 3}, TensorShape(Dimensionality::Scalar)}, {{3}}},
        {"Lstm",
         [](INetwork& n) {
             // The batch size of 7 comes from the inputs. The first output is 3 * 5 = 15 wide,
             // three times the number of units; the others have the widths of the output state,
             // the cell state and the output.
             return n.AddLstmLayer(LstmDescriptor(),
                                   LstmParams(g_LstmInput.Tensor(), g_LstmRecurrent.Tensor(), g_LstmBias.Tensor()));
         },
         {{7, 3}, {7, 2}, {7, 5}}, {{7, 15}, {7, 2}, {7, 5}, {7, 2}}},
        {"UnidirectionalSequenceLstm time major",
         [](INetwork& n) {
             // In time-major order the input is [time, batch, inputs], so the batch of 7 that the
             // states must match is the second dimension, and the 9 steps stay in front.
             LstmDescriptor d;
             d.m_TimeMajor = true;
             return n.AddUnidirectionalSequenceLstmLayer(
                 d, LstmParams(g_LstmInput.Tensor(), g_LstmRecurrent.Tensor(), g_LstmBias.Tensor()));
         },
         {{9, 7, 3}, {7, 2}, {7, 5}}, {{9, 7, 2}}},
        {"QLstm",
         [](INetwork& n) {
             // Takes the same weights as the Lstm case but has three outputs, without the wide
             // first one.
             return n.AddQLstmLayer(QLstmDescriptor(),
                                    LstmParams(g_LstmInput.Tensor(), g_LstmRecurrent.Tensor(), g_LstmBias.Tensor()));
         },
         {{7, 3}, {7, 2}, {7, 5}}, {{7, 2}, {7, 5}, {7, 2}}},
        {"QuantizedLstm",
         [](INetwork& n) {
             QuantizedLstmInputParams p;
             // The parameters hold pointers, so the tensors need an address that lasts through the
             // call. Being static, they are made on the first call and reused afterwards.
             static const ConstTensor w = g_QInput.Tensor(), b = g_QBias.Tensor();
             p.m_InputToInputWeights = p.m_InputToForgetWeights = p.m_InputToCellWeights =
                 p.m_InputToOutputWeights = &w;
             p.m_RecurrentToInputWeights = p.m_RecurrentToForgetWeights = p.m_RecurrentToCellWeights =
                 p.m_RecurrentToOutputWeights = &w;
             p.m_InputGateBias = p.m_ForgetGateBias = p.m_CellBias = p.m_OutputGateBias = &b;
             return n.AddQuantizedLstmLayer(p);
         },
         {{2, 3}, {2, 4}, {2, 4}}, {{2, 4}, {2, 4}}},
        {"Mean keeping dimensions",
         [](INetwork& n) { return n.AddMeanLayer(MeanDescriptor({1, 2}, true)); }, {{2, 3, 4, 5}}, {{2, 1, 1, 5}}},
        {"Reduce every axis",
         [](INetwork& n) { return n.AddReduceLayer(ReduceDescriptor()); }, {{2, 3}}, {{1}}},
        {"Pad", [](INetwork& n) { return n.AddPadLayer(PadDescriptor({{1, 2}, {0, 3}})); }, {{2, 3}}, {{5, 6}}},
        {"Permute", [](INetwork& n) { return n.AddPermuteLayer(PermuteDescriptor({0, 3, 1, 2})); }, {{1, 2, 3, 4}},
         {{1, 3, 4, 2}}},
        {"Transpose", [](INetwork& n) { return n.AddTransposeLayer(TransposeDescriptor({0, 3, 1, 2})); },
         {{1, 2, 3, 4}}, {{1, 4, 2, 3}}},
        {"Pooling2d floor", [](INetwork& n) { return n.AddPooling2dLayer(Pool(3, 2, OutputShapeRounding::Floor)); },
         {{1, 8, 8, 2}}, {{1, 3, 3, 2}}},
        {"Pooling2d ceiling",
         [](INetwork& n) { return n.AddPooling2dLayer(Pool(3, 2, OutputShapeRounding::Ceiling)); }, {{1, 8, 8, 2}},
         {{1, 4, 4, 2}}},
        {"Pooling2d ceiling keeps a last window starting in the padding",
         [](INetwork& n) { return n.AddPooling2dLayer(Pool(2, 3, OutputShapeRounding::Ceiling, 2)); },
         {{1, 4, 4, 1}}, {{1, 3, 3, 1}}},
        {"Pooling3d",
         [](INetwork& n) {
             // The default layout keeps the 3 channels in dimension 1. Depth, height and width are
             // halved: 4, 6, 8 become 2, 3, 4.
             return n.AddPooling3dLayer(Make<Pooling3dDescriptor>([](auto& d) {
                 d.m_PoolWidth = d.m_PoolHeight = d.m_PoolDepth = 2;
                 d.m_StrideX = d.m_StrideY = d.m_StrideZ = 2;
             }));
         },
         {{1, 3, 4, 6, 8}}, {{1, 3, 2, 3, 4}}},
        {"Rank", [](INetwork& n) { return n.AddRankLayer(); }, {{2, 3}}, {TensorShape(Dimensionality::Scalar)}},
        {"Shape", [](INetwork& n) { return n.AddShapeLayer(); }, {{2, 3, 4}}, {{3}}},
        {"Reshape", [](INetwork& n) { return n.AddReshapeLayer(ReshapeDescriptor(TensorShape({6, 2}))); },
         {{3, 4}}, {{6, 2}}},
        {"Resize NCHW",
         [](INetwork& n) {
             // The descriptor names the width first, but the shape has height before width, hence
             // [1, 3, 5, 7].
             return n.AddResizeLayer(Make<ResizeDescriptor>([](auto& d) {
                 d.m_TargetWidth = 7;
                 d.m_TargetHeight = 5;
             }));
         },
         {{1, 3, 2, 2}}, {{1, 3, 5, 7}}},
        {"Slice", [](INetwork& n) { return n.AddSliceLayer(SliceDescriptor({1, 0}, {2, 3})); }, {{3, 3}}, {{2, 3}}},
        {"Softmax", [](INetwork& n) { return n.AddSoftmaxLayer(SoftmaxDescriptor()); }, {{2, 3}}, {{2, 3}}},
        {"Splitter",
         [](INetwork& n) { return n.AddSplitterLayer(Views({{{0, 0}, {2, 1}}, {{0, 1}, {2, 3}}})); }, {{2, 4}},
         {{2, 1}, {2, 3}}},
        {"Stack", [](INetwork& n) { return n.AddStackLayer(StackDescriptor(1, 2, TensorShape({3, 4}))); },
         {{3, 4}, {3, 4}}, {{3, 2, 4}}},
        {"StridedSlice plain",
         [](INetwork& n) { return n.AddStridedSliceLayer(Slice({0, 1}, {4, 5}, {2, 2})); }, {{5, 6}}, {{2, 2}}},
        {"StridedSlice negative stride and masks",
         [](INetwork& n) { return n.AddStridedSliceLayer(Slice({0, 0}, {0, 0}, {-1, 1}, 3, 3)); }, {{5, 6}},
         {{5, 6}}},
        {"StridedSlice shrink",
         [](INetwork& n) { return n.AddStridedSliceLayer(Slice({-1, 0}, {0, 3}, {1, 1}, 0, 0, 1)); }, {{5, 6}},
         {{3}}},
        {"StridedSlice ellipsis and new axis",
         [](INetwork& n) {
             // Entry 0 is the ellipsis (mask 1) and keeps dimensions 2 and 3, entry 1 adds an axis
             // (mask 2), and entry 2 takes positions 1 and 2 of the last dimension. The result is
             // [2, 3, 1, 2].
             return n.AddStridedSliceLayer(Slice({0, 0, 1}, {0, 0, 3}, {1, 1, 1}, 0, 0, 0, 1, 2));
         },
         {{2, 3, 4}}, {{2, 3, 1, 2}}},
        {"Switch", [](INetwork& n) { return n.AddSwitchLayer(); }, {{2, 3}, {1}}, {{2, 3}, {2, 3}}},
        {"ChannelShuffle",
         [](INetwork& n) { return n.AddChannelShuffleLayer(ChannelShuffleDescriptor(2, 1)); }, {{1, 4, 3}},
         {{1, 4, 3}}},
        {"BatchNormalization",
         [](INetwork& n) {
             // One vector serves as all four parameters, since each needs one value per channel.
             // The 4 channels are in dimension 1 under the default layout.
             return n.AddBatchNormalizationLayer(BatchNormalizationDescriptor(), g_Vector4.Tensor(),
                                                 g_Vector4.Tensor(), g_Vector4.Tensor(), g_Vector4.Tensor());
         },
         {{1, 4, 2, 2}}, {{1, 4, 2, 2}}},
        {"Prelu", [](INetwork& n) { return n.AddPreluLayer(); }, {{1, 2, 3}, {3}}, {{1, 2, 3}}},
    };
}

// Each case spoils one thing and keeps the rest valid, so that the expected check is the one that
// answers. Fully connected: [2, 7] has 14 elements, which do not split into rows of 4. Slice: 2 +
// 2 reaches beyond size 3. The last two cases have no bad descriptor; they pass an unknown shape
// and too few shapes.
std::vector<RefusalCase> RefusalCases()
{
    return {
        {"zero stride",
         [](INetwork& n) {
             // A stride of 0 would be a divisor in the output size, so it must be caught before
             // that is computed. Both axes have it, and the message is expected to name the width.
             return n.AddConvolution2dLayer(Conv(DataLayout::NHWC, 0, 0), g_ConvNhwc.Tensor(), EmptyOptional(),
                                            "conv1");
         },
         {{1, 5, 5, 4}}, "Convolution2d 'conv1': stride 0 on width; strides must be at least 1"},
        {"conv channels",
         [](INetwork& n) {
             // The weights have 4 input channels in their last dimension, but the NHWC input has
             // 3.
             return n.AddConvolution2dLayer(Conv(DataLayout::NHWC, 1, 0), g_ConvNhwc.Tensor(), EmptyOptional(), "c");
         },
         {{1, 5, 5, 3}}, "expect 4 input channels"},
        {"kernel larger than input",
         [](INetwork& n) {
             // A kernel of height 3 does not fit into 2 unpadded rows. The width of 5 would fit,
             // so the message must name the height.
             return n.AddConvolution2dLayer(Conv(DataLayout::NHWC, 1, 0), g_ConvNhwc.Tensor(), EmptyOptional(), "c");
         },
         {{1, 2, 5, 4}}, "larger than the padded input (2) on height"},
        {"bias size",
         [](INetwork& n) {
             // The bias has to be enabled for its size to matter. It holds 4 values where the 8
             // filters need 8.
             Convolution2dDescriptor d = Conv(DataLayout::NHWC, 1, 0);
             d.m_BiasEnabled = true;
             return n.AddConvolution2dLayer(d, g_ConvNhwc.Tensor(), Optional<ConstTensor>(g_Vector4.Tensor()), "c");
         },
         {{1, 5, 5, 4}}, "one value per output channel (8)"},
        {"pool size 0",
         [](INetwork& n) { return n.AddPooling2dLayer(Pool(0, 1, OutputShapeRounding::Floor), "pool"); },
         {{1, 4, 4, 1}}, "Pooling2d 'pool': pool width 0; it must be at least 1"},
        {"pool stride 0",
         [](INetwork& n) { return n.AddPooling2dLayer(Pool(2, 0, OutputShapeRounding::Floor), "pool"); },
         {{1, 4, 4, 1}}, "stride 0 on width"},
        {"block size 0",
         [](INetwork& n) { return n.AddSpaceToDepthLayer(SpaceToDepthDescriptor(0, DataLayout::NHWC), "s2d"); },
         {{1, 4, 4, 1}}, "block size 0"},
        {"block does not divide",
         [](INetwork& n) { return n.AddSpaceToDepthLayer(SpaceToDepthDescriptor(3, DataLayout::NHWC), "s2d"); },
         {{1, 4, 4, 1}}, "multiples of the block size 3"},
        {"permutation rank",
         [](INetwork& n) { return n.AddPermuteLayer(PermuteDescriptor({1, 0}), "perm"); }, {{1, 2, 3}},
         "the permutation has 2 entries but the input has 3 dimensions"},
        {"softmax axis", [](INetwork& n) {
             // A rank of 2 allows axes -2 to 1, so 2 is the first one beyond the end.
             SoftmaxDescriptor d;
             d.m_Axis = 2;
             return n.AddSoftmaxLayer(d, "sm");
         },
         {{2, 3}}, "axis 2 is outside [-2, 2)"},
        {"gather axis", [](INetwork& n) { return n.AddGatherLayer(GatherDescriptor(-3), "g"); }, {{2, 3}, {1}},
         "axis -3 is outside"},
        {"mean axis", [](INetwork& n) { return n.AddMeanLayer(MeanDescriptor({4}, false), "m"); }, {{2, 3}},
         "axis 4 is outside an input of rank 2"},
        {"broadcast", [](INetwork& n) { return n.AddAdditionLayer("add"); }, {{2, 3}, {4, 3}},
         "shapes [2,3] and [4,3] do not broadcast"},
        {"reshape count",
         [](INetwork& n) { return n.AddReshapeLayer(ReshapeDescriptor(TensorShape({5})), "r"); }, {{2, 3}},
         "holds 5 elements but the input [2,3] holds 6"},
        {"reflect pad", [](INetwork& n) {
             // Reflection does not repeat the border element, so a dimension of 3 has 2 elements
             // to mirror and a padding of 3 is one too many.
             return n.AddPadLayer(PadDescriptor({{3, 0}}, 0, PaddingMode::Reflect), "pad");
         },
         {{3}}, "larger than Reflect allows"},
        {"pad list", [](INetwork& n) { return n.AddPadLayer(PadDescriptor({{1, 1}}), "pad"); }, {{2, 3}},
         "the pad list has 1 entries but the input has 2 dimensions"},
        {"slice range", [](INetwork& n) { return n.AddSliceLayer(SliceDescriptor({2}, {2}), "s"); }, {{3}},
         "begin 2 and size 2 leave dimension 0 of size 3"},
        {"strided slice zero stride",
         [](INetwork& n) { return n.AddStridedSliceLayer(Slice({0}, {1}, {0}), "ss"); }, {{3}}, "stride 0"},
        {"strided slice shrink out of range",
         [](INetwork& n) { return n.AddStridedSliceLayer(Slice({3}, {4}, {1}, 0, 0, 1), "ss"); }, {{3}},
         "outside its size 3"},
        {"strided slice two ellipses",
         [](INetwork& n) { return n.AddStridedSliceLayer(Slice({0, 0}, {1, 1}, {1, 1}, 0, 0, 0, 3), "ss"); },
         {{3, 3}}, "more than one ellipsis"},
        {"concat overlap",
         [](INetwork& n) { return n.AddConcatLayer(Origins({{0, 0}, {0, 1}}, 1), "cat"); }, {{2, 2}, {2, 2}},
         "views 0 and 1 overlap"},
        {"concat gap",
         [](INetwork& n) { return n.AddConcatLayer(Origins({{0, 0}, {0, 3}}, 1), "cat"); }, {{2, 2}, {2, 2}},
         "the views cover 8 of the 10 output elements"},
        {"concat axis",
         [](INetwork& n) { return n.AddConcatLayer(Origins({{0, 0}, {0, 2}}, 2), "cat"); }, {{2, 2}, {2, 2}},
         "concatenation axis 2 is outside the 2 dimensions"},
        {"splitter view beyond the input",
         [](INetwork& n) { return n.AddSplitterLayer(Views({{{0, 0}, {2, 2}}, {{0, 2}, {2, 3}}}), "split"); },
         {{2, 4}}, "view 1 (origin 2, size 3) leaves dimension 1 of size 4"},
        {"stack shapes",
         [](INetwork& n) { return n.AddStackLayer(StackDescriptor(0, 2, TensorShape({3})), "stack"); },
         {{3}, {4}}, "input 1 has shape [4] but the descriptor says [3]"},
        {"batch to space crops",
         [](INetwork& n) {
             // The default layout puts the height in dimension 2, where 2 rows times block size 2
             // make 4. Crops of 0 + 5 would remove more than that.
             return n.AddBatchToSpaceNdLayer(BatchToSpaceNdDescriptor({2, 2}, {{0, 5}, {0, 0}}), "b2s");
         },
         {{4, 1, 2, 2}}, "crops (0, 5) of dimension 2 exceed its size 4"},
        {"fully connected rows",
         [](INetwork& n) { return n.AddFullyConnectedLayer(FullyConnectedDescriptor(), "fc"); }, {{2, 7}, {4, 3}},
         "does not split into rows of the 4 inputs"},
        {"resize target", [](INetwork& n) { return n.AddResizeLayer(ResizeDescriptor(), "rs"); }, {{1, 1, 2, 2}},
         "target width 0"},
        {"channel shuffle groups",
         [](INetwork& n) { return n.AddChannelShuffleLayer(ChannelShuffleDescriptor(3, 1), "cs"); }, {{1, 4}},
         "not a multiple of the 3 groups"},
        {"lstm state",
         [](INetwork& n) {
             // The shared weights have 5 units, so a cell state of width 4 does not fit. Batch
             // size and output state are right.
             return n.AddLstmLayer(LstmDescriptor(),
                                   LstmParams(g_LstmInput.Tensor(), g_LstmRecurrent.Tensor(), g_LstmBias.Tensor()),
                                   "lstm");
         },
         {{7, 3}, {7, 2}, {7, 4}}, "the cell state [7,4] must be [7, 5]"},
        {"detection anchors",
         [](INetwork& n) {
             // Boxes and scores agree with each other on 5 anchors, but the anchor constant has 6.
             return n.AddDetectionPostProcessLayer(Make<DetectionPostProcessDescriptor>([](auto& d) {
                                                       d.m_MaxDetections = 3;
                                                       d.m_NumClasses = 2;
                                                   }),
                                                   g_Anchors.Tensor(), "dpp");
         },
         {{1, 5, 4}, {1, 5, 3}}, "disagree on the number of anchors"},
        {"unknown input shape", [](INetwork& n) { return n.AddFloorLayer("floor"); },
         {TensorShape(Dimensionality::NotSpecified)}, "Floor 'floor': the shape of input 0 is not known"},
        {"wrong number of shapes", [](INetwork& n) { return n.AddAdditionLayer("add"); }, {{2}},
         "Addition 'add': 1 input shapes given for 2 input slots"},
    };
}

} // namespace

// Calls shape inference on a lone layer with shapes passed in by hand. Nothing is connected,
// optimized or run, so a failure points at the inference of that kind.
TEST(CoreShapes, EveryKindInfersItsOutputs)
{
    for (const ShapeCase& c : ShapeCases())
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* layer = c.m_Add(*net);
        std::vector<TensorShape> outputs;
        try
        {
            outputs = layer->InferOutputShapes(c.m_Inputs);
        }
        catch (const std::exception& e)
        {
            // Turns an unexpected exception into a failure with the case's name and goes on, so
            // one broken kind does not hide the others.
            ADD_FAILURE() << c.m_Name << ": " << e.what();
            continue;
        }
        // Fatal, because the loop below indexes the expected shapes by the number of inferred
        // ones.
        ASSERT_EQ(outputs.size(), c.m_Outputs.size()) << c.m_Name;
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            EXPECT_EQ(outputs[i], c.m_Outputs[i]) << c.m_Name << " output " << i;
        }
    }
}

// The counterpart of the test above: inference must throw InvalidArgumentException and say what is
// wrong.
TEST(CoreShapes, DescriptorsThatDoNotFitTheInputsAreRefused)
{
    for (const RefusalCase& c : RefusalCases())
    {
        INetworkPtr net = INetwork::Create();
        // Stands outside the try block, so adding the layer has to succeed even with a bad
        // descriptor. The refusal is expected from InferOutputShapes.
        IConnectableLayer* layer = c.m_Add(*net);
        try
        {
            layer->InferOutputShapes(c.m_Inputs);
            // Reached only when nothing was thrown. The inferred shapes are dropped, as no result
            // would be right.
            ADD_FAILURE() << c.m_Name << ": accepted";
        }
        catch (const InvalidArgumentException& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.m_Message), std::string::npos)
                << c.m_Name << ": \"" << e.what() << "\" lacks \"" << c.m_Message << "\"";
        }
    }
}

// Two pieces of code work out the same ranges: ResolveStridedSlice for the whole descriptor, and
// the descriptor's own start and stop per axis. This keeps them in step where both apply.
TEST(CoreShapes, StridedSliceAgreesWithTheSimpleRangesWhenNoAxisIsAddedOrSkipped)
{
    // Without ellipsis and new axes the resolved ranges are the descriptor's start/stop per axis.
    const TensorShape input({7, 6, 5});
    // The rows mix negative and out-of-range positions, backward strides and masks. In the first,
    // axis 0 of size 7 runs from 1 to 6 in steps of 2 and takes 1, 3 and 5.
    const std::vector<StridedSliceDescriptor> descriptors = {
        Slice({1, -2, 0}, {-1, 6, 5}, {2, 1, 3}),
        Slice({6, 0, 4}, {0, 6, -6}, {-2, 4, -1}, 0b010, 0b001),
        Slice({-9, 2, 9}, {9, 3, -9}, {1, 1, -1}, 0, 0, 0b010),
    };
    for (const StridedSliceDescriptor& d : descriptors)
    {
        const ResolvedStridedSlice resolved = ResolveStridedSlice(d, input);
        for (unsigned int axis = 0; axis < 3; ++axis)
        {
            // A shrunk axis gives one element whatever its end says, so start and stop do not
            // describe its count.
            if (d.m_ShrinkAxisMask & (1 << axis))
            {
                continue;
            }
            // The start is worked out first because the call for the stop takes it as an argument.
            const int start = d.GetStartForAxis(input, axis);
            const int stop = d.GetStopForAxis(input, axis, start);
            EXPECT_EQ(resolved.m_Start[axis], start) << "axis " << axis;
            const int stride = d.m_Stride[axis];
            // Divides rounding up, since a last partial step still takes an element. From 0 to 5
            // by 3: (5 - 0 + 3 - 1) / 3 = 2. From 6 to -1 by -2: (6 + 1 + 2 - 1) / 2 = 4, namely
            // 6, 4, 2, 0. A range running against its stride comes out negative or zero and is
            // held at 0.
            const int count = std::max(0, stride > 0 ? (stop - start + stride - 1) / stride
                                                     : (start - stop - stride - 1) / -stride);
            EXPECT_EQ(static_cast<int>(resolved.m_Count[axis]), count) << "axis " << axis;
        }
    }
}
