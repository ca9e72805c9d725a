//
// Core network -> serializer -> reader, for every layer kind the format holds: the loaded network must hold the
// same kinds, names, descriptors, wiring, tensor descriptions, constant bytes and bindings.
//
#include "NetworkDump.hpp"

#include <norviDeserializer/IDeserializer.hpp>
#include <norviSerializer/ISerializer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <sstream>

using namespace norvi;
using namespace deserializerTests;

namespace
{

TensorInfo F32(std::vector<unsigned int> dims) { return TensorInfo(TensorShape(dims), DataType::Float32); }

// With scale and offset left out, both are passed as 0, which the unquantized types here use.
TensorInfo Typed(std::vector<unsigned int> dims, DataType type, float scale = 0.0f, int32_t offset = 0)
{
    return TensorInfo(TensorShape(dims), type, scale, offset);
}

/// Constant data of a description: bytes counting up from a seed, so every tensor differs.
struct ConstantData
{
    TensorInfo m_Info;
    std::vector<uint8_t> m_Bytes;

    // The byte count comes from shape and type: F32 {2,3} has 24 bytes, so seed 200 fills 200 to
    // 223. Past 255 the uint8_t counter would wrap to 0. The info is marked constant because it
    // describes the tensor handed out below.
    ConstantData(TensorInfo info, uint8_t seed = 1) : m_Info(std::move(info))
    {
        m_Info.SetConstant();
        m_Bytes.resize(m_Info.GetNumBytes());
        std::iota(m_Bytes.begin(), m_Bytes.end(), seed);
    }
    // The tensor is given the address of m_Bytes, so this object has to stay alive and unchanged
    // while the tensor is in use.
    ConstTensor Tensor() const { return ConstTensor(m_Info, m_Bytes.data()); }
};

// One test case. m_Add only adds the layer under test and returns it. BuildCase then makes an
// input layer for each entry of m_Inputs and an output layer for each entry of m_Outputs, so the
// list lengths must match the slots left for wiring.
struct KindCase
{
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest requires.
    std::string m_Name;
    std::vector<TensorInfo> m_Inputs;
    std::function<IConnectableLayer*(INetwork&)> m_Add;
    std::vector<TensorInfo> m_Outputs;
};

// The common input of the helpers below: batch 1, height 4, width 4 and 2 channels, which makes 32
// elements.
const TensorInfo kNhwc = F32({1, 4, 4, 2});

// One input of the common shape and one output, which has the same description unless the case
// gives another.
KindCase Unary(std::string name, std::function<IConnectableLayer*(INetwork&)> add, TensorInfo out = kNhwc)
{
    return {std::move(name), {kNhwc}, std::move(add), {out}};
}

// Like Unary, but with two equal inputs. Their layers have different names and binding ids, so
// swapped operands still show in the dump.
KindCase Binary(std::string name, std::function<IConnectableLayer*(INetwork&)> add, TensorInfo out = kNhwc)
{
    return {std::move(name), {kNhwc, kNhwc}, std::move(add), {out}};
}

/// The parameter record over views of the tensors; views must hold room for all 21 so that no address moves.
LstmInputParams LstmParams(const std::vector<ConstantData>& t, std::vector<ConstTensor>& views, bool cifg,
                           bool peephole, bool projection, bool layerNorm)
{
    // The 21 are 9 tensors that are always present, 3 without CIFG, 1 more for its peephole, 2 for
    // projection, 2 for the other peepholes and 4 for layer normalization. Room is reserved up
    // front because growth would invalidate the pointers already stored in p.
    views.reserve(21);
    // The number of views made so far is the index of the next tensor, so views must arrive empty.
    // The calls below must follow the order in which LstmTensors adds its tensors. If the list is
    // shorter than the switches ask for, at() throws.
    auto take = [&]() {
        views.push_back(t.at(views.size()).Tensor());
        return &views.back();
    };
    LstmInputParams p;
    p.m_InputToForgetWeights = take();
    p.m_InputToCellWeights = take();
    p.m_InputToOutputWeights = take();
    p.m_RecurrentToForgetWeights = take();
    p.m_RecurrentToCellWeights = take();
    p.m_RecurrentToOutputWeights = take();
    p.m_ForgetGateBias = take();
    p.m_CellBias = take();
    p.m_OutputGateBias = take();
    // With CIFG the input gate has no tensors of its own, so its weights, bias and peephole are
    // passed over.
    if (!cifg)
    {
        p.m_InputToInputWeights = take();
        p.m_RecurrentToInputWeights = take();
        p.m_InputGateBias = take();
        // This peephole belongs to the input gate and is taken here, before the projection, while
        // the other two follow after it. LstmTensors adds them in the same split order.
        if (peephole)
        {
            p.m_CellToInputWeights = take();
        }
    }
    if (projection)
    {
        p.m_ProjectionWeights = take();
        p.m_ProjectionBias = take();
    }
    if (peephole)
    {
        p.m_CellToForgetWeights = take();
        p.m_CellToOutputWeights = take();
    }
    if (layerNorm)
    {
        // The input gate's layer normalization comes first of the four and drops out with CIFG,
        // leaving three.
        if (!cifg)
        {
            p.m_InputLayerNormWeights = take();
        }
        p.m_ForgetLayerNormWeights = take();
        p.m_CellLayerNormWeights = take();
        p.m_OutputLayerNormWeights = take();
    }
    // The result points into views, and those tensors point at the bytes in t, so both must
    // outlive its use.
    return p;
}

/// Tensors of an LSTM of 2 inputs, 3 units and 3 outputs, as many as the switches need.
std::vector<ConstantData> LstmTensors(DataType weights, DataType bias, bool cifg, bool peephole, bool projection,
                                      bool layerNorm)
{
    // The order in which tensors are added here is the contract with LstmParams, which takes them
    // by position and not by name.
    std::vector<ConstantData> t;
    uint8_t seed = 1;
    // Each tensor starts one byte value higher than the last, so two tensors of the same shape
    // still differ and a swap shows in the dump. The scale of 0.5 is given to every type.
    auto add = [&](std::vector<unsigned int> dims, DataType type) { t.emplace_back(Typed(dims, type, 0.5f), seed++); };
    // Forget, cell and output gates in turn: input weights of 3 units by 2 inputs, then recurrent
    // weights of 3 units by 3 outputs, then biases of 3 units.
    for (int i = 0; i < 3; ++i) add({3, 2}, weights);
    for (int i = 0; i < 3; ++i) add({3, 3}, weights);
    for (int i = 0; i < 3; ++i) add({3}, bias);
    if (!cifg)
    {
        add({3, 2}, weights);
        add({3, 3}, weights);
        add({3}, bias);
        if (peephole) add({3}, weights);
    }
    if (projection)
    {
        // Projection weights map 3 units to 3 outputs, and the bias has one value per output.
        add({3, 3}, weights);
        add({3}, bias);
    }
    if (peephole)
    {
        add({3}, weights);
        add({3}, weights);
    }
    if (layerNorm)
    {
        // One tensor per gate, where CIFG leaves three of the four.
        for (int i = 0; i < (cifg ? 3 : 4); ++i) add({3}, weights);
    }
    return t;
}

// Lists the parameters of the test suite. The lambdas run later, inside BuildCase, so anything
// they take from this function must be captured by value. The output shapes are written by hand,
// and BuildCase sets them on the layer.
std::vector<KindCase> KindCases()
{
    std::vector<KindCase> cases;

    // Both parameters are set, and one is negative, so the sign has to survive. The descriptor
    // text ends in "6;-1.5;".
    cases.push_back(Unary("Activation", [](INetwork& n) {
        return n.AddActivationLayer(ActivationDescriptor(ActivationFunction::BoundedReLu, 6.f, -1.5f), "act");
    }));
    // Gives only the function, which covers the parameters at their default values.
    cases.push_back(Unary("ActivationSoftReLu", [](INetwork& n) {
        return n.AddActivationLayer(ActivationDescriptor(ActivationFunction::SoftReLu), "soft");
    }));
    cases.push_back(Binary("Addition", [](INetwork& n) { return n.AddAdditionLayer("add"); }));
    cases.push_back(Binary("Subtraction", [](INetwork& n) { return n.AddSubtractionLayer("sub"); }));
    cases.push_back(Binary("Multiplication", [](INetwork& n) { return n.AddMultiplicationLayer("mul"); }));
    cases.push_back(Binary("Division", [](INetwork& n) { return n.AddDivisionLayer("div"); }));
    cases.push_back(Binary("Maximum", [](INetwork& n) { return n.AddMaximumLayer("max"); }));
    cases.push_back(Binary("Minimum", [](INetwork& n) { return n.AddMinimumLayer("min"); }));
    cases.push_back(Binary("Prelu", [](INetwork& n) { return n.AddPreluLayer("prelu"); }));
    cases.push_back(Binary("Merge", [](INetwork& n) { return n.AddMergeLayer("merge"); }));
    // The output type differs from the inputs, so the default of Binary is replaced.
    cases.push_back(Binary(
        "Comparison",
        [](INetwork& n) { return n.AddComparisonLayer(ComparisonDescriptor(ComparisonOperation::LessOrEqual), "cmp"); },
        Typed({1, 4, 4, 2}, DataType::Boolean)));
    // Written out in full because Binary would supply Float32 inputs.
    cases.push_back({"LogicalBinary",
                     {Typed({1, 4}, DataType::Boolean), Typed({1, 4}, DataType::Boolean)},
                     [](INetwork& n) {
                         return n.AddLogicalBinaryLayer(LogicalBinaryDescriptor(LogicalBinaryOperation::LogicalOr),
                                                        "or");
                     },
                     {Typed({1, 4}, DataType::Boolean)}});
    // One case per operation. The operation's name becomes part of the test name and keeps the
    // cases apart.
    for (UnaryOperation op : {UnaryOperation::Abs, UnaryOperation::Exp, UnaryOperation::Sqrt, UnaryOperation::Rsqrt,
                              UnaryOperation::Neg, UnaryOperation::Log, UnaryOperation::Sin})
    {
        // The operation is captured by value, as the loop variable is gone when the lambda runs.
        cases.push_back(Unary(std::string("ElementwiseUnary") + GetUnaryOperationName(op), [op](INetwork& n) {
            return n.AddElementwiseUnaryLayer(ElementwiseUnaryDescriptor(op), "unary");
        }));
    }
    cases.push_back(Unary("Floor", [](INetwork& n) { return n.AddFloorLayer("floor"); }));
    // A nonzero scale and a negative offset make the quantization part of the output description
    // count.
    cases.push_back(Unary("Quantize", [](INetwork& n) { return n.AddQuantizeLayer("q"); },
                          Typed({1, 4, 4, 2}, DataType::QAsymmS8, 0.25f, -3)));
    // Here the quantized description sits on the input, so it also has to come back through the
    // reader's input binding.
    cases.push_back({"Dequantize",
                     {Typed({1, 4}, DataType::QAsymmU8, 0.5f, 10)},
                     [](INetwork& n) { return n.AddDequantizeLayer("dq"); },
                     {F32({1, 4})}});
    cases.push_back(
        Unary("Cast", [](INetwork& n) { return n.AddCastLayer("cast"); }, Typed({1, 4, 4, 2}, DataType::Signed32)));
    // The output is described by its dimensionality and not by a list of sizes, which exercises
    // that part of a stored shape.
    cases.push_back(Unary("Rank", [](INetwork& n) { return n.AddRankLayer("rank"); },
                          TensorInfo(TensorShape(Dimensionality::Scalar), DataType::Signed32)));
    // Four elements, one for each dimension of the input.
    cases.push_back(
        Unary("Shape", [](INetwork& n) { return n.AddShapeLayer("shape"); }, Typed({4}, DataType::Signed32)));
    // Two inputs of different types and two equal outputs. The outputs differ by slot number,
    // which the dump prints after each producer.
    cases.push_back({"Switch",
                     {kNhwc, Typed({1}, DataType::Boolean)},
                     [](INetwork& n) { return n.AddSwitchLayer("switch"); },
                     {kNhwc, kNhwc}});

    // Axis 3 is the channel axis, and it is gone from the output: {1,4,4,2} becomes {1,4,4}.
    cases.push_back(Unary("ArgMinMax", [](INetwork& n) {
        ArgMinMaxDescriptor d;
        d.m_ArgMinMaxFunction = ArgMinMaxFunction::Max;
        d.m_Axis = 3;
        return n.AddArgMinMaxLayer(d, "argmax");
    }, Typed({1, 4, 4}, DataType::Signed32)));
    // On a four-dimensional input, axis -1 means the same axis as 3 above. The dump prints the
    // field as stored, so a reader that rewrote it would fail. The descriptor's output type and
    // the declared output are both Signed64.
    cases.push_back(Unary("ArgMinMaxSigned64", [](INetwork& n) {
        ArgMinMaxDescriptor d;
        d.m_Axis = -1;
        d.m_OutputType = DataType::Signed64;
        return n.AddArgMinMaxLayer(d, "argmin");
    }, Typed({1, 4, 4}, DataType::Signed64)));
    cases.push_back(Unary("Softmax", [](INetwork& n) {
        SoftmaxDescriptor d;
        d.m_Beta = 0.75f;
        d.m_Axis = 2;
        return n.AddSoftmaxLayer(d, "softmax");
    }));
    // Sets a beta other than the one in the Softmax case and leaves the axis at its default.
    cases.push_back(Unary("LogSoftmax", [](INetwork& n) {
        LogSoftmaxDescriptor d;
        d.m_Beta = 2.f;
        return n.AddLogSoftmaxLayer(d, "logsoftmax");
    }));
    // Axis -2 of a {5,3} input is axis 0, so two indices select two rows and give {2,3}.
    cases.push_back({"Gather",
                     {F32({5, 3}), Typed({2}, DataType::Signed32)},
                     [](INetwork& n) { return n.AddGatherLayer(GatherDescriptor(-2), "gather"); },
                     {F32({2, 3})}});
    // The input holds the wanted dimensions, so its two elements stand for an output of rank 2.
    cases.push_back({"Fill",
                     {Typed({2}, DataType::Signed32)},
                     [](INetwork& n) { return n.AddFillLayer(FillDescriptor(2.5f), "fill"); },
                     {F32({2, 3})}});
    // Splits the 2 channels on axis 3 into 2 groups.
    cases.push_back(Unary("ChannelShuffle", [](INetwork& n) {
        return n.AddChannelShuffleLayer(ChannelShuffleDescriptor(2, 3), "shuffle");
    }));
    // With block size 2 the height and width halve, and the channels grow by 2 * 2: {1,4,4,2}
    // becomes {1,2,2,8}.
    cases.push_back(Unary("SpaceToDepth", [](INetwork& n) {
        return n.AddSpaceToDepthLayer(SpaceToDepthDescriptor(2, DataLayout::NHWC), "s2d");
    }, F32({1, 2, 2, 8})));
    cases.push_back(Unary("DepthToSpace", [](INetwork& n) {
        return n.AddDepthToSpaceLayer(DepthToSpaceDescriptor(2, DataLayout::NCHW), "d2s");
    }, F32({1, 1, 8, 8})));
    // The vector tells where each source dimension goes: 0 to 0, 1 to 3, 2 to 1 and 3 to 2, so
    // {1,4,4,2} becomes {1,4,2,4}.
    cases.push_back(Unary("Permute", [](INetwork& n) {
        return n.AddPermuteLayer(PermuteDescriptor(PermutationVector({0, 3, 1, 2})), "permute");
    }, F32({1, 4, 2, 4})));
    // Here the vector tells which source dimension each output dimension comes from. It is the
    // inverse of the one above, so both cases end in the shape {1,4,2,4}.
    cases.push_back(Unary("Transpose", [](INetwork& n) {
        return n.AddTransposeLayer(TransposeDescriptor(PermutationVector({0, 2, 3, 1})), "transpose");
    }, F32({1, 4, 2, 4})));
    // Width and height differ so that a swap of the two would show. In NHWC order the height of 6
    // comes before the width of 8.
    cases.push_back(Unary("Resize", [](INetwork& n) {
        ResizeDescriptor d;
        d.m_TargetWidth = 8;
        d.m_TargetHeight = 6;
        d.m_Method = ResizeMethod::Bilinear;
        d.m_DataLayout = DataLayout::NHWC;
        d.m_HalfPixelCenters = true;
        return n.AddResizeLayer(d, "resize");
    }, F32({1, 6, 8, 2})));
    // The descriptor's counts of 3 inputs and 2 outputs must match the lists around it. The
    // outputs have different shapes, so mixed-up slots would show.
    cases.push_back({"StandIn",
                     {kNhwc, kNhwc, kNhwc},
                     [](INetwork& n) { return n.AddStandInLayer(StandInDescriptor(3, 2), "standin"); },
                     {kNhwc, F32({2})}});

    // The target keeps the 32 elements of the input, as 4 * 8.
    cases.push_back(Unary("Reshape", [](INetwork& n) {
        return n.AddReshapeLayer(ReshapeDescriptor(TensorShape({4, 8})), "reshape");
    }, F32({4, 8})));
    // The pads before and after differ and are mirrored between height and width: 1 + 4 + 2 and 2
    // + 4 + 1 both give 7. Value and mode are set too, so all three fields of the entry are
    // covered.
    cases.push_back(Unary("Pad", [](INetwork& n) {
        return n.AddPadLayer(PadDescriptor({{0, 0}, {1, 2}, {2, 1}, {0, 0}}, 0.5f, PaddingMode::Reflect), "pad");
    }, F32({1, 7, 7, 2})));
    // Blocks of 2 by 2 with no padding turn one 4 by 4 image into four of 2 by 2.
    cases.push_back(Unary("SpaceToBatchNd", [](INetwork& n) {
        SpaceToBatchNdDescriptor d({2, 2}, {{0, 0}, {0, 0}});
        d.m_DataLayout = DataLayout::NHWC;
        return n.AddSpaceToBatchNdLayer(d, "s2b");
    }, F32({4, 2, 2, 2})));
    // Four batches of 2 by 2 join into one 4 by 4 image, and cropping one row at the end and one
    // column at the start leaves 3 by 3.
    cases.push_back({"BatchToSpaceNd",
                     {F32({4, 2, 2, 2})},
                     [](INetwork& n) {
                         BatchToSpaceNdDescriptor d({2, 2}, {{0, 1}, {1, 0}});
                         d.m_DataLayout = DataLayout::NHWC;
                         return n.AddBatchToSpaceNdLayer(d, "b2s");
                     },
                     {F32({1, 3, 3, 2})}});
    // The second list is the size and not the end, so it equals the output shape.
    cases.push_back(Unary("Slice", [](INetwork& n) {
        return n.AddSliceLayer(SliceDescriptor({0, 1, 1, 0}, {1, 2, 3, 2}), "slice");
    }, F32({1, 2, 3, 2})));
    // Different masks are set so that a mix-up shows. Bit 0 of the shrink mask drops the first
    // axis. Axis 1 runs from 0 to 4 in steps of 2 and gives 2, axis 2 runs from 1 to 4 and gives
    // 3, and axis 3 keeps 2.
    cases.push_back(Unary("StridedSlice", [](INetwork& n) {
        StridedSliceDescriptor d({0, 0, 1, 0}, {1, 4, 4, 2}, {1, 2, 1, 1});
        d.m_BeginMask = 1;
        d.m_EndMask = 2;
        d.m_ShrinkAxisMask = 1;
        d.m_EllipsisMask = 0;
        d.m_NewAxisMask = 0;
        d.m_DataLayout = DataLayout::NHWC;
        return n.AddStridedSliceLayer(d, "strided");
    }, F32({2, 3, 2})));
    // Stacking two {2,3} inputs on a new axis 1 gives {2,2,3}. The descriptor repeats the input
    // count and shape, which must agree with m_Inputs.
    cases.push_back({"Stack",
                     {F32({2, 3}), F32({2, 3})},
                     [](INetwork& n) { return n.AddStackLayer(StackDescriptor(1, 2, TensorShape({2, 3})), "stack"); },
                     {F32({2, 2, 3})}});
    // The views cover columns 0 to 1 and 2 to 5 of the six. Their unequal widths let a swapped
    // view show.
    cases.push_back({"Splitter",
                     {F32({1, 6})},
                     [](INetwork& n) {
                         ViewsDescriptor d(2, 2);
                         d.SetViewSize(0, 0, 1);
                         d.SetViewSize(0, 1, 2);
                         d.SetViewSize(1, 0, 1);
                         d.SetViewSize(1, 1, 4);
                         d.SetViewOriginCoord(1, 1, 2);
                         return n.AddSplitterLayer(d, "split");
                     },
                     {F32({1, 2}), F32({1, 4})}});
    // The reverse of the split above: the second input starts at column 2, right after the two
    // columns of the first.
    cases.push_back({"Concat",
                     {F32({1, 2}), F32({1, 4})},
                     [](INetwork& n) {
                         OriginsDescriptor d(2, 2);
                         d.SetViewOriginCoord(1, 1, 2);
                         d.SetConcatAxis(1);
                         return n.AddConcatLayer(d, "concat");
                     },
                     {F32({1, 6})}});
    // Reduces height and width and keeps them with size 1, hence {1,1,1,2}.
    cases.push_back(Unary("Mean", [](INetwork& n) { return n.AddMeanLayer(MeanDescriptor({1, 2}, true), "mean"); },
                          F32({1, 1, 1, 2})));
    // The declared output drops the reduced axis 3, in contrast to the Mean case.
    cases.push_back(Unary("Reduce", [](INetwork& n) {
        ReduceDescriptor d;
        d.m_Axis = {3};
        d.m_ReduceOperation = ReduceOperation::Prod;
        return n.AddReduceLayer(d, "reduce");
    }, F32({1, 4, 4})));

    // Four different pads and unequal strides expose any mix-up of fields. Height: (4 + 3 + 4 - 2)
    // / 3 + 1 = 4. Width: dilation 2 stretches the 2-wide kernel to 3, so (4 + 1 + 2 - 3) / 2 + 1
    // = 3. The 3 filters give the 3 output channels.
    cases.push_back(Unary("Convolution2d", [](INetwork& n) {
        Convolution2dDescriptor d;
        d.m_PadLeft = 1;
        d.m_PadRight = 2;
        d.m_PadTop = 3;
        d.m_PadBottom = 4;
        d.m_StrideX = 2;
        d.m_StrideY = 3;
        d.m_DilationX = 2;
        d.m_BiasEnabled = true;
        d.m_DataLayout = DataLayout::NHWC;
        // These objects end with the lambda while the network is saved later, so the test relies
        // on the bytes having been taken over when the call returns. The other cases with
        // constants do too.
        ConstantData w(F32({3, 2, 2, 2}), 7), b(F32({3}), 90);
        return n.AddConvolution2dLayer(d, w.Tensor(), Optional<ConstTensor>(b.Tensor()), "conv");
    }, F32({1, 4, 3, 3})));
    cases.push_back(Unary("Convolution2dPerAxisNoBias", [](INetwork& n) {
        Convolution2dDescriptor d;
        d.m_DataLayout = DataLayout::NHWC;
        // One scale for each of the 3 filters along dimension 0, so the weights go through the
        // per-axis form of the description.
        TensorInfo wi(TensorShape({3, 1, 1, 2}), DataType::QSymmS8, std::vector<float>{0.5f, 0.25f, 0.125f}, 0);
        ConstantData w(wi, 3);
        // The bias is passed as an empty optional, which covers the form of the layer with a
        // single constant.
        return n.AddConvolution2dLayer(d, w.Tensor(), EmptyOptional(), "qconv");
    }, F32({1, 4, 4, 3})));
    // Dilation 2 stretches the kernel height to 3, so the height becomes 4 - 3 + 1 = 2 and the
    // width 4 - 2 + 1 = 3. The 4 output channels are 2 for each input channel.
    cases.push_back(Unary("DepthwiseConvolution2d", [](INetwork& n) {
        DepthwiseConvolution2dDescriptor d;
        d.m_StrideX = 1;
        d.m_StrideY = 1;
        d.m_DilationY = 2;
        d.m_BiasEnabled = true;
        d.m_DataLayout = DataLayout::NHWC;
        ConstantData w(F32({1, 2, 2, 4}), 11), b(F32({4}), 40);
        return n.AddDepthwiseConvolution2dLayer(d, w.Tensor(), Optional<ConstTensor>(b.Tensor()), "dw");
    }, F32({1, 2, 3, 4})));
    // The output shape is part of the descriptor here, and it must match the one declared for the
    // slot.
    cases.push_back(Unary("TransposeConvolution2d", [](INetwork& n) {
        TransposeConvolution2dDescriptor d;
        d.m_StrideX = 2;
        d.m_StrideY = 2;
        d.m_PadLeft = 1;
        d.m_BiasEnabled = true;
        d.m_DataLayout = DataLayout::NHWC;
        d.m_OutputShapeEnabled = true;
        d.m_OutputShape = {1, 8, 7, 3};
        ConstantData w(F32({3, 3, 3, 2}), 5), b(F32({3}), 60);
        return n.AddTransposeConvolution2dLayer(d, w.Tensor(), Optional<ConstTensor>(b.Tensor()), "tconv");
    }, F32({1, 8, 7, 3})));
    // Weights and bias arrive as ordinary inputs on slots 1 and 2, so the bias has to be enabled
    // for the third input to have a slot. In depth, (3 + 1 - 2) / 2 + 1 = 2.
    cases.push_back({"Convolution3d",
                     {F32({1, 3, 3, 3, 2}), F32({2, 2, 2, 2, 4}), F32({4})},
                     [](INetwork& n) {
                         Convolution3dDescriptor d;
                         d.m_PadFront = 1;
                         d.m_StrideZ = 2;
                         d.m_DilationZ = 1;
                         d.m_BiasEnabled = true;
                         return n.AddConvolution3dLayer(d, "conv3d");
                     },
                     {F32({1, 2, 2, 2, 4})}});
    // Rounding matters for the width: (4 + 1 - 2) / 2 is 1.5, which the ceiling turns into 2, so
    // the width is 3. The height is 4 + 1 - 3 + 1 = 3.
    cases.push_back(Unary("Pooling2d", [](INetwork& n) {
        Pooling2dDescriptor d;
        d.m_PoolType = PoolingAlgorithm::L2;
        d.m_PadLeft = 1;
        d.m_PadBottom = 1;
        d.m_PoolWidth = 2;
        d.m_PoolHeight = 3;
        d.m_StrideX = 2;
        d.m_StrideY = 1;
        d.m_OutputShapeRounding = OutputShapeRounding::Ceiling;
        d.m_PaddingMethod = PaddingMethod::IgnoreValue;
        d.m_DataLayout = DataLayout::NHWC;
        return n.AddPooling2dLayer(d, "pool");
    }, F32({1, 3, 3, 2})));
    // In depth, (2 + 1 - 2) / 2 is rounded down to 0, which leaves one step. Height and width give
    // (4 - 2) / 2 + 1 = 2 each.
    cases.push_back({"Pooling3d",
                     {F32({1, 2, 4, 4, 4})},
                     [](INetwork& n) {
                         Pooling3dDescriptor d;
                         d.m_PoolType = PoolingAlgorithm::Average;
                         d.m_PoolWidth = d.m_PoolHeight = d.m_PoolDepth = 2;
                         d.m_StrideX = d.m_StrideY = d.m_StrideZ = 2;
                         d.m_PadFront = 1;
                         d.m_PaddingMethod = PaddingMethod::Exclude;
                         d.m_DataLayout = DataLayout::NDHWC;
                         return n.AddPooling3dLayer(d, "pool3d");
                     },
                     {F32({1, 1, 2, 2, 4})}});
    // Alpha, beta and K all differ, so an exchange of two of them would show.
    cases.push_back(Unary("Normalization", [](INetwork& n) {
        NormalizationDescriptor d;
        d.m_ChannelType = NormalizationAlgorithmChannel::Within;
        d.m_MethodType = NormalizationAlgorithmMethod::LocalContrast;
        d.m_NormSize = 3;
        d.m_Alpha = 0.1f;
        d.m_Beta = 0.75f;
        d.m_K = 2.f;
        d.m_DataLayout = DataLayout::NHWC;
        return n.AddNormalizationLayer(d, "norm");
    }));
    cases.push_back(Unary("InstanceNormalization", [](INetwork& n) {
        InstanceNormalizationDescriptor d;
        d.m_Gamma = 2.f;
        d.m_Beta = 0.5f;
        d.m_Eps = 0.001f;
        d.m_DataLayout = DataLayout::NHWC;
        return n.AddInstanceNormalizationLayer(d, "inorm");
    }));
    cases.push_back(Unary("L2Normalization", [](INetwork& n) {
        L2NormalizationDescriptor d;
        d.m_Eps = 1e-6f;
        d.m_DataLayout = DataLayout::NHWC;
        return n.AddL2NormalizationLayer(d, "l2");
    }));
    // The four tensors have the same shape and 8 bytes each. Their seeds lie far enough apart that
    // the contents do not overlap (1 to 8, 20 to 27, 40 to 47 and 60 to 67), so a wrong order on
    // loading is caught.
    cases.push_back(Unary("BatchNormalization", [](INetwork& n) {
        BatchNormalizationDescriptor d;
        d.m_Eps = 0.01f;
        d.m_DataLayout = DataLayout::NHWC;
        ConstantData m(F32({2}), 1), v(F32({2}), 20), b(F32({2}), 40), g(F32({2}), 60);
        return n.AddBatchNormalizationLayer(d, m.Tensor(), v.Tensor(), b.Tensor(), g.Tensor(), "bn");
    }));

    // Constants of every element width.
    struct ConstantKind
    {
        const char* name;
        TensorInfo info;
    };
    // Several of these have an odd number of elements, so byte counts such as the 10 of five
    // Float16 values are not multiples of four.
    for (const ConstantKind& c : {ConstantKind{"ConstantFloat32", F32({2, 3})},
                                  ConstantKind{"ConstantFloat16", Typed({5}, DataType::Float16)},
                                  ConstantKind{"ConstantQAsymmU8", Typed({2, 2}, DataType::QAsymmU8, 0.1f, 128)},
                                  ConstantKind{"ConstantQAsymmS8", Typed({3}, DataType::QAsymmS8, 0.2f, -1)},
                                  ConstantKind{"ConstantQSymmS16", Typed({3}, DataType::QSymmS16, 0.5f)},
                                  ConstantKind{"ConstantSigned32", Typed({4}, DataType::Signed32)},
                                  ConstantKind{"ConstantSigned64", Typed({2}, DataType::Signed64)},
                                  ConstantKind{"ConstantBoolean", Typed({7}, DataType::Boolean)}})
    {
        // The copy is what the lambda captures. The reference c would no longer be valid when the
        // case is built.
        const TensorInfo info = c.info;
        // No inputs at all. The temporary ConstantData lives until the end of the full expression,
        // which covers the call that adds the layer.
        cases.push_back({c.name,
                         {},
                         [info](INetwork& n) { return n.AddConstantLayer(ConstantData(info, 200).Tensor(), "k"); },
                         {info}});
    }

    // Everything comes in through slots. The weights are transposed, with 4 units by 3 inputs, so
    // {2,3} becomes {2,4}.
    cases.push_back({"FullyConnected",
                     {F32({2, 3}), F32({4, 3}), F32({4})},
                     [](INetwork& n) {
                         FullyConnectedDescriptor d;
                         d.m_BiasEnabled = true;
                         d.m_TransposeWeightMatrix = true;
                         d.m_ConstantWeights = false;
                         return n.AddFullyConnectedLayer(d, "fc");
                     },
                     {F32({2, 4})}});
    // Only the data is listed as an input, since weights and bias are handed to the call. The
    // weights are 3 inputs by 4 units here, the other way round from the case above.
    cases.push_back({"FullyConnectedWithConstants",
                     {F32({2, 3})},
                     [](INetwork& n) {
                         FullyConnectedDescriptor d;
                         d.m_BiasEnabled = true;
                         ConstantData w(F32({3, 4}), 9), b(F32({4}), 70);
                         return n.AddFullyConnectedLayer(d, w.Tensor(), Optional<ConstTensor>(b.Tensor()), "fcc");
                     },
                     {F32({2, 4})}});
    // The 3 in the outputs is m_MaxDetections, and the anchors hold one row of 4 for each of the 6
    // boxes. It is the case with the most outputs, four in all.
    cases.push_back({"DetectionPostProcess",
                     {F32({1, 6, 4}), F32({1, 6, 3})},
                     [](INetwork& n) {
                         DetectionPostProcessDescriptor d;
                         d.m_MaxDetections = 3;
                         d.m_MaxClassesPerDetection = 1;
                         d.m_DetectionsPerClass = 2;
                         d.m_NmsScoreThreshold = 0.5f;
                         d.m_NmsIouThreshold = 0.6f;
                         d.m_NumClasses = 2;
                         d.m_UseRegularNms = true;
                         d.m_ScaleX = d.m_ScaleY = 10.f;
                         d.m_ScaleW = d.m_ScaleH = 5.f;
                         ConstantData anchors(F32({6, 4}), 3);
                         return n.AddDetectionPostProcessLayer(d, anchors.Tensor(), "detect");
                     },
                     {F32({1, 3, 4}), F32({1, 3}), F32({1, 3}), F32({1})}});

    // The members are filled by position below, so their order matters.
    struct LstmSwitches
    {
        const char* name;
        bool cifg, peephole, projection, layerNorm;
    };
    // These need 9, 21 and 12 tensors in turn. The second fills every place that LstmParams knows,
    // and the third covers layer normalization without an input gate.
    for (const LstmSwitches& s : {LstmSwitches{"CifgOnly", true, false, false, false},
                                  LstmSwitches{"Everything", false, true, true, true},
                                  LstmSwitches{"CifgWithLayerNorm", true, false, false, true}})
    {
        // The first output has 3 units times 3 with CIFG and times 4 without it, hence 9 or 12.
        cases.push_back({std::string("Lstm") + s.name,
                         {F32({1, 2}), F32({1, 3}), F32({1, 3})},
                         [s](INetwork& n) {
                             LstmDescriptor d;
                             d.m_ActivationFunc = 4;
                             d.m_CellClip = 3.f;
                             d.m_ProjectionClip = s.projection ? 2.f : 0.f;
                             d.m_CifgEnabled = s.cifg;
                             d.m_PeepholeEnabled = s.peephole;
                             d.m_ProjectionEnabled = s.projection;
                             d.m_LayerNormEnabled = s.layerNorm;
                             // The same four switches must go to both helpers and to the
                             // descriptor, or the tensors would be taken for the wrong parameters.
                             auto tensors = LstmTensors(DataType::Float32, DataType::Float32, s.cifg, s.peephole,
                                                        s.projection, s.layerNorm);
                             // Starts empty because LstmParams counts from its size, and is
                             // declared here so that it outlives p.
                             std::vector<ConstTensor> views;
                             const LstmInputParams p =
                                 LstmParams(tensors, views, s.cifg, s.peephole, s.projection, s.layerNorm);
                             return n.AddLstmLayer(d, p, "lstm");
                         },
                         {F32({1, s.cifg ? 9u : 12u}), F32({1, 3}), F32({1, 3}), F32({1, 3})}});
    }
    // Time comes first, so the input is 2 steps, batch 1 and 2 features, and the output keeps the
    // steps with 3 features. Peephole without CIFG needs 15 tensors.
    cases.push_back({"UnidirectionalSequenceLstm",
                     {F32({2, 1, 2}), F32({1, 3}), F32({1, 3})},
                     [](INetwork& n) {
                         LstmDescriptor d;
                         d.m_ActivationFunc = 4;
                         d.m_CifgEnabled = false;
                         d.m_PeepholeEnabled = true;
                         d.m_TimeMajor = true;
                         auto tensors = LstmTensors(DataType::Float32, DataType::Float32, false, true, false, false);
                         std::vector<ConstTensor> views;
                         const LstmInputParams p = LstmParams(tensors, views, false, true, false, false);
                         return n.AddUnidirectionalSequenceLstmLayer(d, p, "uslstm");
                     },
                     {F32({2, 1, 3})}});
    // Weights and biases have different types here, QSymmS8 and Signed32. Projection and layer
    // normalization without CIFG or peephole need 18 tensors. Of the four intermediate scales only
    // the first is set, so the others travel as defaults.
    cases.push_back({"QLstm",
                     {Typed({1, 2}, DataType::QAsymmS8, 0.1f), Typed({1, 3}, DataType::QAsymmS8, 0.1f),
                      Typed({1, 3}, DataType::QSymmS16, 0.1f)},
                     [](INetwork& n) {
                         QLstmDescriptor d;
                         d.m_CifgEnabled = false;
                         d.m_ProjectionEnabled = true;
                         d.m_LayerNormEnabled = true;
                         d.m_CellClip = 1.f;
                         d.m_InputIntermediateScale = 0.25f;
                         d.m_HiddenStateZeroPoint = 3;
                         d.m_HiddenStateScale = 0.5f;
                         auto tensors = LstmTensors(DataType::QSymmS8, DataType::Signed32, false, false, true, true);
                         std::vector<ConstTensor> views;
                         const LstmInputParams p = LstmParams(tensors, views, false, false, true, true);
                         return n.AddQLstmLayer(d, p, "qlstm");
                     },
                     {Typed({1, 3}, DataType::QAsymmS8, 0.1f), Typed({1, 3}, DataType::QSymmS16, 0.1f),
                      Typed({1, 3}, DataType::QAsymmS8, 0.1f)}});
    cases.push_back({"QuantizedLstm",
                     {Typed({1, 2}, DataType::QAsymmU8, 0.1f), Typed({1, 3}, DataType::QSymmS16, 0.1f),
                      Typed({1, 3}, DataType::QAsymmU8, 0.1f)},
                     [](INetwork& n) {
                         // Twelve tensors in three groups of four: input weights, recurrent
                         // weights and biases. Inside each group the order is input, forget, cell
                         // and output, which the indices below depend on.
                         std::vector<ConstantData> t;
                         uint8_t seed = 1;
                         for (int i = 0; i < 4; ++i) t.emplace_back(Typed({3, 2}, DataType::QAsymmU8, 0.1f), seed++);
                         for (int i = 0; i < 4; ++i) t.emplace_back(Typed({3, 3}, DataType::QAsymmU8, 0.1f), seed++);
                         for (int i = 0; i < 4; ++i) t.emplace_back(Typed({3}, DataType::Signed32, 0.01f), seed++);
                         std::vector<ConstTensor> c;
                         // All tensors are pushed before any address is taken, so growth of c
                         // cannot invalidate a pointer and no reserve is needed.
                         for (auto& d : t) c.push_back(d.Tensor());
                         QuantizedLstmInputParams p;
                         p.m_InputToInputWeights = &c[0];
                         p.m_InputToForgetWeights = &c[1];
                         p.m_InputToCellWeights = &c[2];
                         p.m_InputToOutputWeights = &c[3];
                         p.m_RecurrentToInputWeights = &c[4];
                         p.m_RecurrentToForgetWeights = &c[5];
                         p.m_RecurrentToCellWeights = &c[6];
                         p.m_RecurrentToOutputWeights = &c[7];
                         p.m_InputGateBias = &c[8];
                         p.m_ForgetGateBias = &c[9];
                         p.m_CellBias = &c[10];
                         p.m_OutputGateBias = &c[11];
                         return n.AddQuantizedLstmLayer(p, "qulstm");
                     },
                     {Typed({1, 3}, DataType::QSymmS16, 0.1f), Typed({1, 3}, DataType::QAsymmU8, 0.1f)}});
    return cases;
}

// Builds a complete network around the layer of one case. Inputs are named "in0", "in1" and so on
// with ids from 0, outputs "out0" and so on with ids from 100. The test looks the bindings up by
// the same names and ids. The layer pointers are used only while the network is alive here.
INetworkPtr BuildCase(const KindCase& c)
{
    INetworkPtr network = INetwork::Create();
    // The layer under test is added before its inputs, so the order of adding differs from the
    // order of the data flow.
    IConnectableLayer* layer = c.m_Add(*network);
    for (unsigned int i = 0; i < c.m_Inputs.size(); ++i)
    {
        IConnectableLayer* input = network->AddInputLayer(static_cast<LayerBindingId>(i), ("in" + std::to_string(i)).c_str());
        input->GetOutputSlot(0).SetTensorInfo(c.m_Inputs[i]);
        input->GetOutputSlot(0).Connect(layer->GetInputSlot(i));
    }
    // The form of fully connected with constants has its weights on slots 1 and 2 already.
    for (unsigned int i = static_cast<unsigned int>(c.m_Inputs.size()); i < layer->GetNumInputSlots(); ++i)
    {
        // Checks that every slot not fed from m_Inputs was wired by the add call itself, which
        // also catches a case that lists too few inputs. An EXPECT is used because a fatal
        // assertion cannot return from a function that returns a value.
        EXPECT_NE(layer->GetInputSlot(i).GetConnection(), nullptr) << c.m_Name << " slot " << i;
    }
    for (unsigned int j = 0; j < c.m_Outputs.size(); ++j)
    {
        layer->GetOutputSlot(j).SetTensorInfo(c.m_Outputs[j]);
        // Counting from 100 keeps output ids apart from input ids, so an exchange of the two would
        // show.
        IConnectableLayer* output = network->AddOutputLayer(static_cast<LayerBindingId>(100 + j),
                                                            ("out" + std::to_string(j)).c_str());
        layer->GetOutputSlot(j).Connect(output->GetInputSlot(0));
    }
    return network;
}

// Serializes into memory. A failed write is reported as a test failure, but the bytes written so
// far are still returned.
std::vector<uint8_t> Save(const INetwork& network)
{
    auto serializer = norviSerializer::ISerializer::Create();
    serializer->Serialize(network);
    std::stringstream stream;
    EXPECT_TRUE(serializer->SaveSerializedToStream(stream));
    // Kept in a variable because begin and end must come from the same string, and str() returns a
    // new one on each call. Zero bytes inside the data are kept.
    const std::string bytes = stream.str();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

class RoundTrip : public testing::TestWithParam<KindCase>
{};

// Compares in three ways: the text of both networks, the bindings the reader reports, and the
// bytes of a second save.
TEST_P(RoundTrip, LoadsBackTheSameNetwork)
{
    const KindCase& c = GetParam();
    INetworkPtr original = BuildCase(c);
    const std::vector<uint8_t> bytes = Save(*original);

    auto reader = norviDeserializer::IDeserializer::Create();
    INetworkPtr loaded = reader->CreateNetworkFromBinary(bytes);
    // Fatal, because the lines below dereference the loaded network.
    ASSERT_TRUE(loaded);

    const auto expected = CanonicalDump(*original);
    const auto actual = CanonicalDump(*loaded);
    EXPECT_EQ(actual, expected);

    // The reader can answer these lookups only after it has loaded the network. They check its own
    // tables, which the dump does not touch.
    for (unsigned int i = 0; i < c.m_Inputs.size(); ++i)
    {
        const auto binding = reader->GetNetworkInputBindingInfo(0, "in" + std::to_string(i));
        EXPECT_EQ(binding.m_BindingId, static_cast<LayerBindingId>(i));
        // Compares shape, type, quantization and constant flag in one text, so a failure prints
        // both descriptions.
        EXPECT_EQ(TensorText(binding.m_TensorInfo), TensorText(c.m_Inputs[i]));
    }
    for (unsigned int j = 0; j < c.m_Outputs.size(); ++j)
    {
        // The info of an output binding is expected to be that of the slot feeding it, as
        // BuildCase sets no description on the output layer itself.
        const auto binding = reader->GetNetworkOutputBindingInfo(0, "out" + std::to_string(j));
        EXPECT_EQ(binding.m_BindingId, static_cast<LayerBindingId>(100 + j));
        EXPECT_EQ(TensorText(binding.m_TensorInfo), TensorText(c.m_Outputs[j]));
    }

    // Saving the loaded network again gives the same bytes: nothing was lost or reordered.
    EXPECT_EQ(Save(*loaded), bytes);
}

// Names each test after its case, so a failure reads as a layer kind and not as an index.
INSTANTIATE_TEST_SUITE_P(Deserializer, RoundTrip, testing::ValuesIn(KindCases()),
                         [](const testing::TestParamInfo<KindCase>& info) { return info.param.m_Name; });

} // namespace
