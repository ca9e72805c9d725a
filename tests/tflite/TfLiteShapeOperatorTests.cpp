//
// Handlers of the unary, comparison, reduction, shape, gather, concatenation, pack, transpose, space/batch,
// reshape, squeeze, expand-dims, padding, slicing and splitting operators.
//
#include "TfLiteModels.hpp"
#include "TfLiteTestHelpers.hpp"

#include <norviTfLiteParser/TfLiteParser.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace tflitetest;
using ::testing::HasSubstr;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::TensorType;
using norviTfLiteParser::TfLiteParserImpl;

namespace
{

/// input -> op(input, constant INT32 operands...) -> output, with optional builtin options.
template <typename OptionsT = std::nullptr_t>
std::vector<uint8_t> OpWithConstants(BuiltinOperator code, const std::vector<int32_t>& inputShape,
                                     const std::vector<int32_t>& outputShape,
                                     const std::vector<std::vector<int32_t>>& constants, OptionsT options = nullptr,
                                     TensorType outputType = TensorType::FLOAT32)
{
    // The model holds a single operator. Only `input` is listed as a subgraph input; the constants
    // carry their own data and therefore appear as operator inputs but not in SetInputs.
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", inputShape);
    const int32_t out = b.AddTensor("output", outputShape, outputType);
    std::vector<int32_t> inputs = {in};
    // Constants take operator inputs 1, 2 and so on in list order, so {{2, 2}, {0, 0, 0, 1}} makes
    // c0 the second operand and c1 the third. An empty list leaves the operator with its data
    // input alone, which the tests use both for operators without operands and to provoke input
    // count errors.
    for (size_t i = 0; i < constants.size(); ++i)
    {
        inputs.push_back(b.AddInt32Tensor("c" + std::to_string(i), constants[i]));
    }
    tflite::OperatorT& op = b.AddOperator(code, inputs, {out});
    // This must be a compile-time branch: with the default argument OptionsT is std::nullptr_t,
    // and an ordinary `if` would still instantiate Set for that type. A caller that needs a later
    // parameter, such as the output type, passes nullptr explicitly and ends up with no options in
    // the same way.
    if constexpr (!std::is_same<OptionsT, std::nullptr_t>::value)
    {
        op.builtin_options.Set(options);
    }
    b.SetInputs({in});
    b.SetOutputs({out});
    return b.Build();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Unary, comparison, reduction, arg-min/max.

TEST(TfLiteUnary, OperationsAndNames)
{
    // Ties a builtin code to the layer name and the unary operation it must become. The name is
    // also the lookup key, so a wrong name makes the lookup of the descriptor fail rather than a
    // comparison of strings.
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::UnaryOperation m_Operation;
    };
    const Case cases[] = {
        {BuiltinOperator::ABS, "Abs:0:0", norvi::UnaryOperation::Abs},
        {BuiltinOperator::EXP, "Exp:0:0", norvi::UnaryOperation::Exp},
        {BuiltinOperator::RSQRT, "Rsqrt:0:0", norvi::UnaryOperation::Rsqrt},
        {BuiltinOperator::NEG, "Neg:0:0", norvi::UnaryOperation::Neg},
        {BuiltinOperator::LOGICAL_NOT, "LogicalNot:0:0", norvi::UnaryOperation::LogicalNot},
    };
    for (const Case& c : cases)
    {
        // The output keeps the helper's FLOAT32 default even for LOGICAL_NOT, so this checks the
        // mapping of codes to names and operations and says nothing about accepted data types.
        ParsedNetwork parsed = ParseModel(OpWithConstants(c.m_Code, {2, 3}, {2, 3}, {}));
        EXPECT_EQ(parsed.Desc<norvi::ElementwiseUnaryDescriptor>(c.m_Name).m_Operation, c.m_Operation);
    }
}

TEST(TfLiteComparison, OperationsNamesAndQuantization)
{
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        norvi::ComparisonOperation m_Operation;
    };
    // Layer names follow the spelling of the norvi operation and not that of the builtin code:
    // GREATER_EQUAL becomes GreaterOrEqual and LESS_EQUAL becomes LessOrEqual.
    const Case cases[] = {
        {BuiltinOperator::EQUAL, "Equal:0:0", norvi::ComparisonOperation::Equal},
        {BuiltinOperator::NOT_EQUAL, "NotEqual:0:0", norvi::ComparisonOperation::NotEqual},
        {BuiltinOperator::GREATER, "Greater:0:0", norvi::ComparisonOperation::Greater},
        {BuiltinOperator::GREATER_EQUAL, "GreaterOrEqual:0:0", norvi::ComparisonOperation::GreaterOrEqual},
        {BuiltinOperator::LESS, "Less:0:0", norvi::ComparisonOperation::Less},
        {BuiltinOperator::LESS_EQUAL, "LessOrEqual:0:0", norvi::ComparisonOperation::LessOrEqual},
    };
    // The two quantizations share the scale 0.5 and differ only in the zero point, 1 against 2. A
    // check that compared scales alone would let the mismatched pair through.
    const Quantization q1{{0.5f}, {1}, 0};
    const Quantization q2{{0.5f}, {2}, 0};
    for (const Case& c : cases)
    {
        // Every comparison is run with matching and with mismatched inputs, so an operator that
        // skipped the quantization check would be noticed individually.
        for (bool sameQuantization : {true, false})
        {
            ModelBuilder b;
            const int32_t x = b.AddTensor("x", {4}, TensorType::UINT8, &q1);
            const int32_t y = b.AddTensor("y", {4}, TensorType::UINT8, sameQuantization ? &q1 : &q2);
            const int32_t out = b.AddTensor("output", {4}, TensorType::BOOL);
            b.AddOperator(c.m_Code, {x, y}, {out});
            b.SetInputs({x, y});
            b.SetOutputs({out});
            if (!sameQuantization)
            {
                // This refusal is read through InvalidArgumentError, not through the ParseError
                // helper that serves the axis, shape and option checks of the later tests. The
                // layer name must lead the message so that the offending operator can be found.
                EXPECT_THAT(InvalidArgumentError(b.Build()),
                            HasSubstr(std::string(c.m_Name) + ": Input 0 and Input 1 must have the same quantization"));
                continue;
            }
            ParsedNetwork parsed = ParseModel(b.Build());
            EXPECT_EQ(parsed.Desc<norvi::ComparisonDescriptor>(c.m_Name).m_Operation, c.m_Operation);
            // The slot of the second operand matters because Greater and Less are not symmetric:
            // swapped inputs would still give a valid network but the opposite answer.
            EXPECT_EQ(parsed.InputOf(c.m_Name, 1), "y");
        }
    }
}

TEST(TfLiteReduce, AxesAreWrappedSortedAndChecked)
{
    // An empty m_Expected marks a refused axis list, so a case that reduces over no axes cannot be
    // expressed in this table.
    struct Case
    {
        BuiltinOperator m_Code;
        std::vector<int32_t> m_Axes;
        norvi::ReduceOperation m_Operation;
        std::vector<uint32_t> m_Expected; // empty: refused
    };
    // The input has four dimensions, so valid axes lie in [-4, 4). {3, 0, -4} wraps to {3, 0, 0},
    // then sorting and dropping the duplicate gives {0, 3}; likewise {2, 2} collapses to {2}. The
    // refused values 4 and -5 are the first ones past either end.
    const Case cases[] = {
        {BuiltinOperator::SUM, {-1}, norvi::ReduceOperation::Sum, {3}},
        {BuiltinOperator::REDUCE_MAX, {3, 0, -4}, norvi::ReduceOperation::Max, {0, 3}},
        {BuiltinOperator::REDUCE_MIN, {1}, norvi::ReduceOperation::Min, {1}},
        {BuiltinOperator::REDUCE_PROD, {2, 2}, norvi::ReduceOperation::Prod, {2}},
        {BuiltinOperator::SUM, {4}, norvi::ReduceOperation::Sum, {}},
        {BuiltinOperator::REDUCE_MAX, {-5}, norvi::ReduceOperation::Max, {}},
    };
    for (const Case& c : cases)
    {
        tflite::ReducerOptionsT options;
        options.keep_dims = true;
        // The declared output {1, 3, 4, 1} is the result of reducing axes 0 and 3. The other cases
        // reuse it, so what they establish comes from the descriptor and not from the output
        // shape.
        const auto model = OpWithConstants(c.m_Code, {2, 3, 4, 5}, {1, 3, 4, 1}, {c.m_Axes}, options);
        if (c.m_Expected.empty())
        {
            EXPECT_THAT(ParseError(model), HasSubstr("Axis must be in range [-n, n)  at function ParseReduce"));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        const auto& desc = parsed.Desc<norvi::ReduceDescriptor>("Reduce:0:0");
        EXPECT_EQ(desc.m_Axis, c.m_Expected);
        EXPECT_EQ(desc.m_ReduceOperation, c.m_Operation);
        EXPECT_TRUE(desc.m_KeepDims);
        // The axes end up inside the descriptor, so no Constant layer may be left behind for the
        // axis tensor.
        EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), 0u);
    }

    // The axes must be constant.
    ModelBuilder b;
    // Here the axis is a model input without data. It therefore refers to buffer 0, by TensorFlow
    // Lite convention the empty one, and the attempt to read the axes reports that buffer's 0
    // bytes.
    const int32_t in = b.AddTensor("input", {2, 3});
    const int32_t axis = b.AddTensor("axis", {1}, TensorType::INT32);
    const int32_t out = b.AddTensor("output", {2});
    b.AddOperator(BuiltinOperator::SUM, {in, axis}, {out}, tflite::ReducerOptionsT());
    b.SetInputs({in, axis});
    b.SetOutputs({out});
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("Buffer #0 has 0 bytes."));
}

// MEAN is built without reducer options, so keeping dimensions has to be deduced from the shapes:
// an output of rank 4 for the rank 4 input means the reduced dimensions were kept, while {1, 64}
// means they were dropped.
TEST(TfLiteReduce, MeanAxesAndKeepDims)
{
    struct Case
    {
        std::vector<int32_t> m_Axes;
        std::vector<int32_t> m_OutputShape;
        std::vector<unsigned int> m_Expected; // empty: refused
        bool m_KeepDims;
    };
    // Negative axes are wrapped, -1 becoming 3 for four dimensions, but the order is left alone:
    // {2, 1} stays {2, 1}, whereas the reductions in the previous test come out sorted. Axis 4 is
    // the first one beyond the range.
    const Case cases[] = {
        {{1, 2}, {1, 1, 1, 64}, {1, 2}, true},
        {{1, 2}, {1, 64}, {1, 2}, false},
        {{2, 1}, {1, 64}, {2, 1}, false},
        {{-1}, {1, 7, 7, 1}, {3}, true},
        {{4}, {1, 7, 7, 1}, {}, true},
    };
    for (const Case& c : cases)
    {
        const auto model = OpWithConstants(BuiltinOperator::MEAN, {1, 7, 7, 64}, c.m_OutputShape, {c.m_Axes});
        if (c.m_Expected.empty())
        {
            EXPECT_THAT(ParseError(model), HasSubstr("Operation has invalid axis: 4. Axis must be in range [-n, n)"));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        const auto& desc = parsed.Desc<norvi::MeanDescriptor>("Mean:0:0");
        EXPECT_EQ(desc.m_Axis, c.m_Expected);
        EXPECT_EQ(desc.m_KeepDims, c.m_KeepDims);
    }
    // With no constants the operator has one input, and the count check must refuse it before
    // anything tries to read a second one.
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::MEAN, {1, 7}, {1}, {})),
                HasSubstr("inputs.size() = 1 is not valid, not in {2}.  at function ParseMean"));
}

TEST(TfLiteReduce, ArgMinMax)
{
    struct Case
    {
        BuiltinOperator m_Code;
        const char* m_Name;
        int32_t m_Axis;
        TensorType m_OutputType;
        std::string m_Message; // empty: accepted
    };
    // Both ends of the range for four dimensions are covered: 3 and -4 are accepted, 4 and -5
    // refused. The two type cases use the valid axis 0, so the output type is the only reason left
    // for their refusal.
    const Case cases[] = {
        {BuiltinOperator::ARG_MAX, "ArgMax:0:0", 3, TensorType::INT64, ""},
        {BuiltinOperator::ARG_MIN, "ArgMin:0:0", -4, TensorType::INT32, ""},
        {BuiltinOperator::ARG_MAX, "ArgMax:0:0", 4, TensorType::INT32,
         "Operation has invalid axis: 4. Axis must be in range [-n, n)  at function ParseArgMinMax"},
        {BuiltinOperator::ARG_MIN, "ArgMin:0:0", -5, TensorType::INT32, "Operation has invalid axis: -5."},
        {BuiltinOperator::ARG_MIN, "ArgMin:0:0", 0, TensorType::FLOAT32,
         "Output tensor data type is not supported. (Supported types: Signed32 & Signed64)  at function "
         "ParseArgMinMax"},
        {BuiltinOperator::ARG_MAX, "ArgMax:0:0", 0, TensorType::BOOL, "Output tensor data type is not supported."},
    };
    for (const Case& c : cases)
    {
        // The explicit nullptr stands for "no builtin options" and is there so that the output
        // type after it can be given.
        const auto model =
            OpWithConstants(c.m_Code, {1, 2, 3, 4}, {1, 2, 3}, {{c.m_Axis}}, nullptr, c.m_OutputType);
        if (!c.m_Message.empty())
        {
            EXPECT_THAT(ParseError(model), HasSubstr(c.m_Message));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        const auto& desc = parsed.Desc<norvi::ArgMinMaxDescriptor>(c.m_Name);
        // The axis is stored as written in the model, so -4 stays -4. This differs from the
        // reductions and MEAN, whose negative axes are wrapped by the parser.
        EXPECT_EQ(desc.m_Axis, c.m_Axis);
        EXPECT_EQ(desc.m_OutputType,
                  c.m_OutputType == TensorType::INT64 ? norvi::DataType::Signed64 : norvi::DataType::Signed32);
        // The result type is recorded twice, in the descriptor and in the tensor info of the
        // output slot, and the two must agree.
        EXPECT_EQ(parsed.OutputInfo(c.m_Name).GetDataType(), desc.m_OutputType);
    }

    // An axis supplied at run time cannot be stored in the descriptor. ArgMax reports this with a
    // message of its own, unlike SUM, where the same kind of model surfaces the buffer error.
    ModelBuilder b;
    const int32_t in = b.AddTensor("input", {2, 3});
    const int32_t axis = b.AddTensor("axis", {1}, TensorType::INT32);
    const int32_t out = b.AddTensor("output", {2}, TensorType::INT32);
    b.AddOperator(BuiltinOperator::ARG_MAX, {in, axis}, {out});
    b.SetInputs({in, axis});
    b.SetOutputs({out});
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("Operation has invalid inputs. Failed to read axis.  at function "
                                                 "ParseArgMinMax"));
}

// ---------------------------------------------------------------------------------------------------------------
// Shape, gather, concatenation, pack, transpose.

TEST(TfLiteShapeOps, ShapeOutputType)
{
    // The result of SHAPE has one value per input dimension, hence the output {2} for a
    // two-dimensional input. The type must be passed because the helper's FLOAT32 default is
    // precisely what the second check expects to be refused.
    ParsedNetwork parsed = ParseModel(OpWithConstants(BuiltinOperator::SHAPE, {2, 3}, {2}, {}, nullptr, TensorType::INT32));
    EXPECT_EQ(parsed.Find("Shape:0:0")->m_Type, norvi::LayerType::Shape);
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::SHAPE, {2, 3}, {2}, {})),
                HasSubstr("Output tensor data type is not supported. (Supported types: Signed32 & Signed64)  at "
                          "function ParseShape"));
}

TEST(TfLiteShapeOps, GatherAxisAndOutputRank)
{
    struct Case
    {
        int32_t m_Axis;
        std::vector<int32_t> m_Indices;
        std::vector<int32_t> m_Output;
        std::string m_Message;
    };
    // The gathered dimension of {4, 3, 4} is replaced by the indices' shape: two indices on axis
    // -3, which is dimension 0, give {2, 3, 4}, and on axis 2 they give {2, 3, 2}. For indices {2,
    // 2} the output needs 3 + 2 - 1 = 4 dimensions, so the three declared ones are refused.
    const Case cases[] = {
        {-3, {2}, {2, 3, 4}, ""},
        {2, {2}, {2, 3, 2}, ""},
        {-1, {2}, {2, 3, 2}, ""},
        {3, {2}, {2, 3, 4}, "Operation has invalid axis: 3 It is out of bounds [ -3, 3 )  at function ParseGather"},
        {-4, {2}, {2, 3, 4}, "Operation has invalid axis: -4 It is out of bounds [ -3, 3 )"},
        {0, {2, 2}, {2, 2, 3}, "Operation has invalid output dimensions: 3 Output must be an (3 + 2 - 1) -D tensor"},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t params = b.AddTensor("params", {4, 3, 4});
        const int32_t indices = b.AddTensor("indices", c.m_Indices, TensorType::INT32);
        const int32_t out = b.AddTensor("output", c.m_Output);
        tflite::GatherOptionsT options;
        options.axis = c.m_Axis;
        b.AddOperator(BuiltinOperator::GATHER, {params, indices}, {out}, options);
        b.SetInputs({params, indices});
        b.SetOutputs({out});
        if (!c.m_Message.empty())
        {
            EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message));
            continue;
        }
        ParsedNetwork parsed = ParseModel(b.Build());
        // A negative axis is range checked but kept as given, so -3 and -1 reach the descriptor
        // unwrapped.
        EXPECT_EQ(parsed.Desc<norvi::GatherDescriptor>("Gather:0:0").m_Axis, c.m_Axis);
        // The indices are real data for the layer and stay connected to slot 1, unlike axis
        // operands, which are folded into descriptors.
        EXPECT_EQ(parsed.InputOf("Gather:0:0", 1), "indices");
    }
}

TEST(TfLiteShapeOps, ConcatenationViewsAndActivation)
{
    // Axis 3 and axis -1 name the same dimension of a rank 4 tensor, so both runs must produce an
    // identical descriptor.
    for (int32_t axis : {3, -1})
    {
        ModelBuilder b;
        const int32_t a = b.AddTensor("a", {1, 2, 2, 3});
        const int32_t c = b.AddTensor("c", {1, 2, 2, 5});
        const int32_t d = b.AddTensor("d", {1, 2, 2, 1});
        // The last dimension is the sum of those of the inputs: 3 + 5 + 1 = 9.
        const int32_t out = b.AddTensor("output", {1, 2, 2, 9});
        tflite::ConcatenationOptionsT options;
        options.axis = axis;
        options.fused_activation_function = ActivationFunctionType::RELU;
        b.AddOperator(BuiltinOperator::CONCATENATION, {a, c, d}, {out}, options);
        b.SetInputs({a, c, d});
        b.SetOutputs({out});
        ParsedNetwork parsed = ParseModel(b.Build());
        const auto& desc = parsed.Desc<norvi::OriginsDescriptor>("Concatenation:0:0");
        EXPECT_EQ(desc.GetConcatAxis(), 3u);
        ASSERT_EQ(desc.GetNumViews(), 3u);
        // Each view starts where the previous ones end along the concatenation axis: 0 for a, 3
        // for c and 3 + 5 = 8 for d. In the other dimensions the origin stays 0.
        EXPECT_EQ(desc.GetViewOrigin(1)[3], 3u);
        EXPECT_EQ(desc.GetViewOrigin(2)[3], 8u);
        EXPECT_EQ(desc.GetViewOrigin(2)[0], 0u);
        EXPECT_EQ(parsed.InputOf("Concatenation:0:0", 2), "d");
        // The fused activation becomes a layer of its own behind the concatenation, so the output
        // must be fed by that layer; were it fed by the concatenation directly, the RELU would be
        // lost.
        EXPECT_EQ(parsed.InputOf("output"), "Concatenation:0:0:RELU");
    }

    struct Case
    {
        const char* m_Name;
        std::vector<std::vector<int32_t>> m_Shapes;
        int32_t m_Axis;
        ActivationFunctionType m_Activation;
        std::string m_Message;
    };
    // The rank of the first input sets the expected number of dimensions, here 2, and the second
    // input is measured against it. Axis -3 is one below the lowest valid value -2. The empty
    // shape list builds an operator without inputs, where there is no first input to take a rank
    // from.
    const Case cases[] = {
        {"ranks differ", {{2, 3}, {2, 3, 1}}, 1, ActivationFunctionType::NONE,
         "The number of dimensions: 3 for input tensors of the concatenation op should be 2"},
        {"unsupported activation", {{2, 3}, {2, 3}}, 1, ActivationFunctionType::RELU_N1_TO_1,
         "fused activation: 2/RELU_N1_TO_1 in ParseConcatenation"},
        {"axis out of range", {{2, 3}, {2, 3}}, -3, ActivationFunctionType::NONE,
         "Operation has invalid axis: -3. Axis must be in range [-n, n)"},
        {"no inputs", {}, 0, ActivationFunctionType::NONE, "Concatenation must have at least one input"},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        std::vector<int32_t> inputs;
        for (const auto& shape : c.m_Shapes)
        {
            // The size is read before the push takes place, so the names run in0, in1 and so on.
            inputs.push_back(b.AddTensor("in" + std::to_string(inputs.size()), shape));
        }
        // {2, 6} is the correct result of joining two {2, 3} tensors along axis 1, which leaves
        // the activation as the only obstacle in the unsupported activation case.
        const int32_t out = b.AddTensor("output", {2, 6});
        tflite::ConcatenationOptionsT options;
        options.axis = c.m_Axis;
        options.fused_activation_function = c.m_Activation;
        b.AddOperator(BuiltinOperator::CONCATENATION, inputs, {out}, options);
        b.SetInputs(inputs);
        b.SetOutputs({out});
        EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message)) << c.m_Name;
    }
}

TEST(TfLiteShapeOps, PackAxisIsCheckedAndWrapped)
{
    struct Case
    {
        int32_t m_Axis;
        int32_t m_Expected; // -1: refused
    };
    // Stacking adds a dimension, so the axis refers to the three output dimensions and not to the
    // two of the inputs: the range is [-3, 2], -1 becomes 3 - 1 = 2 and -3 becomes 0. Wrapping
    // with the input rank would put -1 at 1 instead. 3 and -4 are the nearest values outside.
    for (const Case& c : {Case{1, 1}, Case{-1, 2}, Case{-3, 0}, Case{2, 2}, Case{3, -1}, Case{-4, -1}})
    {
        ModelBuilder b;
        std::vector<int32_t> inputs;
        for (int i = 0; i < 4; ++i)
        {
            inputs.push_back(b.AddTensor("in" + std::to_string(i), {3, 5}));
        }
        // Four {3, 5} tensors stacked along axis 1 give {3, 4, 5}, with the new dimension as long
        // as the number of inputs.
        const int32_t out = b.AddTensor("output", {3, 4, 5});
        tflite::PackOptionsT options;
        options.axis = c.m_Axis;
        options.values_count = 4;
        b.AddOperator(BuiltinOperator::PACK, inputs, {out}, options);
        b.SetInputs(inputs);
        b.SetOutputs({out});
        if (c.m_Expected < 0)
        {
            EXPECT_THAT(ParseError(b.Build()), HasSubstr("Pack axis " + std::to_string(c.m_Axis) +
                                                         " is out of range [-3, 2] for inputs of 2 dimensions"));
            continue;
        }
        ParsedNetwork parsed = ParseModel(b.Build());
        const auto& desc = parsed.Desc<norvi::StackDescriptor>("Pack:0:0");
        // The cast cannot hit the -1 marker, since refused cases have left the loop body by this
        // point.
        EXPECT_EQ(desc.m_Axis, static_cast<uint32_t>(c.m_Expected)) << c.m_Axis;
        EXPECT_EQ(desc.m_NumInputs, 4u);
        // The descriptor records the shape of one input, without the added dimension.
        EXPECT_EQ(desc.m_InputShape, norvi::TensorShape({3, 5}));
        EXPECT_EQ(parsed.InputOf("Pack:0:0", 3), "in3");
    }

    // A pack without inputs has nothing to take an input shape from, so it must be refused up
    // front. SetInputs is left out because the model has no input tensor.
    ModelBuilder b;
    const int32_t out = b.AddTensor("output", {1});
    b.AddOperator(BuiltinOperator::PACK, {}, {out}, tflite::PackOptionsT());
    b.SetOutputs({out});
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("error: Pack must have at least one input.\n"));
}

TEST(TfLiteShapeOps, TransposePermutation)
{
    // Entry i of the permutation names the input dimension that becomes output dimension i: {1, 2,
    // 3, 4} read at 0, 3, 1, 2 gives {1, 4, 2, 3}. The list is stored in that same order, without
    // being inverted.
    ParsedNetwork parsed = ParseModel(OpWithConstants(BuiltinOperator::TRANSPOSE, {1, 2, 3, 4}, {1, 4, 2, 3}, {{0, 3, 1, 2}}));
    const auto& desc = parsed.Desc<norvi::TransposeDescriptor>("Transpose:0:0");
    EXPECT_EQ(desc.m_Permutation, norvi::PermutationVector({0, 3, 1, 2}));
    EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), 0u);

    // Without a permutation operand the descriptor keeps an empty permutation. The parser does not
    // write out {1, 0}, although that is what the output {3, 2} corresponds to, so an empty list
    // is a valid state for readers of the descriptor.
    ParsedNetwork single = ParseModel(OpWithConstants(BuiltinOperator::TRANSPOSE, {2, 3}, {3, 2}, {}));
    EXPECT_EQ(single.Desc<norvi::TransposeDescriptor>("Transpose:0:0").m_Permutation.GetSize(), 0u);

    // The three refusals cover the operand count, the length and the sign. A permutation needs
    // exactly one entry per input dimension, and its entries are not wrapped the way axes are, so
    // -1 is an error and not the last dimension.
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::TRANSPOSE, {2, 3}, {3, 2}, {{1, 0}, {1, 0}})),
                HasSubstr("inputs.size() = 3 is not valid, not in {1, 2}."));
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::TRANSPOSE, {2, 3}, {3, 2}, {{1, 0, 2}})),
                HasSubstr("Transpose permutation has 3 entries for an input of 2 dimensions"));
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::TRANSPOSE, {2, 3}, {3, 2}, {{1, -1}})),
                HasSubstr("Transpose permutation entry -1 is negative"));
}

// ---------------------------------------------------------------------------------------------------------------
// Batch-to-space, space-to-batch, depth-to-space.

TEST(TfLiteSpaceBatch, BlockShapesAndPairs)
{
    {
        // Blocks of 2 by 2 consume the batch, 4 / (2 * 2) = 1, and enlarge both sides: the height
        // is 2 * 2 = 4 and the width 2 * 2 less the crop of 1, giving 3. The flat crop list is
        // read in pairs of front and back, one pair per block dimension.
        ParsedNetwork parsed = ParseModel(OpWithConstants(BuiltinOperator::BATCH_TO_SPACE_ND, {4, 2, 2, 1},
                                                          {1, 4, 3, 1}, {{2, 2}, {0, 0, 0, 1}}));
        const auto& desc = parsed.Desc<norvi::BatchToSpaceNdDescriptor>("BatchToSpaceND:0:0");
        EXPECT_EQ(desc.m_BlockShape, (std::vector<unsigned int>{2, 2}));
        EXPECT_EQ(desc.m_Crops, (std::vector<std::pair<unsigned int, unsigned int>>{{0, 0}, {0, 1}}));
        EXPECT_EQ(desc.m_DataLayout, norvi::DataLayout::NHWC);
    }
    {
        // A rank 3 input has a single spatial dimension, so one block size and one pair suffice.
        // Length 3 padded by 1 + 2 is 6, which splits into 6 / 3 = 2 positions while the batch
        // grows to 1 * 3 = 3.
        ParsedNetwork parsed =
            ParseModel(OpWithConstants(BuiltinOperator::SPACE_TO_BATCH_ND, {1, 3, 2}, {3, 2, 2}, {{3}, {1, 2}}));
        const auto& desc = parsed.Desc<norvi::SpaceToBatchNdDescriptor>("SpaceToBatchND:0:0");
        EXPECT_EQ(desc.m_BlockShape, (std::vector<unsigned int>{3}));
        EXPECT_EQ(desc.m_PadList, (std::vector<std::pair<unsigned int, unsigned int>>{{1, 2}}));
    }

    struct Case
    {
        BuiltinOperator m_Code;
        std::vector<std::vector<int32_t>> m_Constants;
        std::string m_Message;
    };
    // Two block sizes need four crop or pad values, so three do not fit. Four block sizes are too
    // many for a rank 4 input, whose first dimension is the batch. The block size 0 and the
    // negative pad are refused for their values, and the last case lacks the third operand
    // altogether.
    const Case cases[] = {
        {BuiltinOperator::BATCH_TO_SPACE_ND, {{2, 2}, {0, 0, 0}}, "and 3 crop/pad value(s) do not fit"},
        {BuiltinOperator::BATCH_TO_SPACE_ND, {{2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0}}, "Block shape of 4 value(s)"},
        {BuiltinOperator::SPACE_TO_BATCH_ND, {{0, 2}, {0, 0, 0, 0}}, "Block size 0 is invalid"},
        {BuiltinOperator::SPACE_TO_BATCH_ND, {{2, 2}, {0, -1, 0, 0}}, "Crop/pad values must be non-negative"},
        {BuiltinOperator::BATCH_TO_SPACE_ND, {{2, 2}}, "inputs.size() = 2 is not valid, not in {3}."},
    };
    for (const Case& c : cases)
    {
        EXPECT_THAT(ParseError(OpWithConstants(c.m_Code, {4, 2, 2, 1}, {1, 4, 4, 1}, c.m_Constants)),
                    HasSubstr(c.m_Message));
    }
}

TEST(TfLiteSpaceBatch, DepthToSpaceBlockSize)
{
    // 2 is the smallest block size accepted. 1 is refused although it would leave the data
    // unchanged, and 0 and -2 must be caught while the value is still signed.
    for (int32_t blockSize : {2, 1, 0, -2})
    {
        tflite::DepthToSpaceOptionsT options;
        options.block_size = blockSize;
        // Depth 4 is spread over blocks of 2 by 2, leaving 4 / (2 * 2) = 1 channel and doubling
        // both sides from 2 to 4.
        const auto model = OpWithConstants(BuiltinOperator::DEPTH_TO_SPACE, {1, 2, 2, 4}, {1, 4, 4, 1}, {}, options);
        if (blockSize < 2)
        {
            EXPECT_THAT(ParseError(model), HasSubstr("Operation has invalid block size: " + std::to_string(blockSize) +
                                                     " Block size should be >= 2"));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        EXPECT_EQ(parsed.Desc<norvi::DepthToSpaceDescriptor>("DepthToSpace:0:0").m_BlockSize, 2u);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reshape, squeeze, expand-dims.

TEST(TfLiteReshape, OutputShapeOfReshape)
{
    // The 24 elements of this input are the basis for the numbers below. Its type and quantization
    // are unusual on purpose, so that losing them on the way to the result would show.
    const norvi::TensorInfo input(norvi::TensorShape({2, 3, 4}), norvi::DataType::QAsymmU8, 0.5f, 3);
    // The -1 entry is inferred from the others: 24 / (2 * 3) = 4. Reshaping changes no values, so
    // the data type and the quantization must pass through unchanged.
    const norvi::TensorInfo reshaped = TfLiteParserImpl::OutputShapeOfReshape(input, {2, -1, 3});
    EXPECT_EQ(reshaped.GetShape(), norvi::TensorShape({2, 4, 3}));
    EXPECT_EQ(reshaped.GetDataType(), norvi::DataType::QAsymmU8);
    EXPECT_EQ(reshaped.GetQuantizationOffset(), 3);
    EXPECT_EQ(TfLiteParserImpl::OutputShapeOfReshape(input, {24}).GetShape(), norvi::TensorShape({24}));

    // 24 leaves a remainder of 4 when divided by 5, so nothing can be inferred. {0, -1} makes the
    // known product 0, which must be caught before it is used as a divisor. -1 is the only
    // negative entry with a meaning, so -2 is invalid in its own right.
    const std::pair<std::vector<int32_t>, std::string> refused[] = {
        {{-1, -1}, "At most one component of shape can be -1  at function OutputShapeOfReshape"},
        {{5, -1}, "Reshape cannot infer the -1 entry: 24 input elements are not a multiple of 5"},
        {{2, 2}, "Reshape target shape has 4 elements but the input has 24"},
        {{0, -1}, "Reshape cannot infer the -1 entry"},
        {{-2, 12}, "Reshape target entry -2 is invalid"},
    };
    for (const auto& c : refused)
    {
        // The function is called without a model, so the exception is caught here. ADD_FAILURE is
        // reached only when nothing was thrown, and an exception of another type passes this
        // handler and fails the test through the framework.
        try
        {
            TfLiteParserImpl::OutputShapeOfReshape(input, c.first);
            ADD_FAILURE() << "accepted " << c.second;
        }
        catch (const ParseException& e)
        {
            EXPECT_THAT(e.what(), HasSubstr(c.second));
        }
    }
}

TEST(TfLiteReshape, TargetFromOptionsOrShapeInput)
{
    {
        // With one input, the options are the only source of the target shape.
        tflite::ReshapeOptionsT options;
        options.new_shape = {6, 2};
        ParsedNetwork parsed = ParseModel(OpWithConstants(BuiltinOperator::RESHAPE, {2, 6}, {6, 2}, {}, options));
        EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("Reshape:0:0").m_TargetShape, norvi::TensorShape({6, 2}));
    }
    {
        // The shape comes from a constant operand and no options are set. The -1 resolves to 12 /
        // 3 = 4, both the descriptor and the output slot carry the resolved shape, and the operand
        // leaves no Constant layer.
        ParsedNetwork parsed = ParseModel(OpWithConstants(BuiltinOperator::RESHAPE, {2, 6}, {3, 4}, {{3, -1}}));
        EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("Reshape:0:0").m_TargetShape, norvi::TensorShape({3, 4}));
        EXPECT_EQ(parsed.OutputInfo("Reshape:0:0").GetShape(), norvi::TensorShape({3, 4}));
        EXPECT_EQ(parsed.Count(norvi::LayerType::Constant), 0u);
    }
    // {3, -1} resolves to {3, 4}, which has 12 elements just like the declared {4, 3}. An element
    // count would not tell them apart, so the resolved target has to be compared with the output
    // dimension by dimension.
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::RESHAPE, {2, 6}, {4, 3}, {{3, -1}})),
                HasSubstr("New shape defined in reshape parameters [3,4] does not equal output shape [4,3]:  at "
                          "function ParseReshape"));
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::RESHAPE, {2, 6}, {3, 4}, {})),
                HasSubstr("Target shape not defined in reshape parameters or input tensor. At least one method "
                          "required:  at function ParseReshape"));
}

TEST(TfLiteReshape, ShapeInputWithoutData)
{
    // m_ShapeShape is the shape of the shape tensor itself, so {2} stands for a target of two
    // entries and not for a target of size 2. m_Output is both the declared output and, in
    // accepted cases, the expected target.
    struct Case
    {
        std::vector<int32_t> m_ShapeShape;
        TensorType m_Type;
        bool m_Variable;
        std::vector<int32_t> m_Output;
        std::string m_Message; // empty: accepted with the output shape as target
    };
    // Without data the target falls back to the declared output when the shape tensor has 1 or 2
    // entries; with 3 it is refused even though the output also has 3 dimensions. The variable {2,
    // 2} tensor breaks two rules at once and must report being non-constant, which fixes the
    // order: that check comes before the one for a 1D tensor.
    const Case cases[] = {
        {{2}, TensorType::INT32, false, {4, 6}, ""},
        {{1}, TensorType::INT32, false, {24}, ""},
        {{3}, TensorType::INT32, false, {4, 3, 2},
         "Failed attempt to infer during runtime the target shape input for Reshape operation. Reshape operator target "
         "shape input buffer data is null. Invalid input shape '3' in Reshape layer 'Reshape:0:0'  at function "
         "ParseReshape"},
        {{2}, TensorType::INT32, true, {4, 6}, "Target shapes defined in non-const input tensors is not supported: "},
        {{2, 2}, TensorType::INT32, true, {4, 6}, "Target shapes defined in non-const input tensors is not supported"},
        {{2, 2}, TensorType::INT32, false, {4, 6}, "Target 'shape' input is not a 1D tensor: "},
        {{2}, TensorType::INT64, false, {4, 6}, "Target 'shape' input is not an int32 type: "},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {4, 3, 2});
        // No buffer is given, so the tensor has no data to read the target from.
        const int32_t shape = b.AddTensor("shape", c.m_ShapeShape, c.m_Type);
        b.Tensor(shape).is_variable = c.m_Variable;
        const int32_t out = b.AddTensor("output", c.m_Output);
        // No reshape options are set, because a shape found there would be another source for the
        // target and would hide the fallback under test.
        b.AddOperator(BuiltinOperator::RESHAPE, {in, shape}, {out});
        b.SetInputs({in, shape});
        b.SetOutputs({out});
        if (!c.m_Message.empty())
        {
            EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message));
            continue;
        }
        // The shape input stays unconnected; only the data feeds the layer.
        ParsedNetwork parsed = ParseModel(b.Build());
        std::vector<unsigned int> expected(c.m_Output.begin(), c.m_Output.end());
        EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("Reshape:0:0").m_TargetShape, norvi::TensorShape(expected));
    }
}

TEST(TfLiteReshape, Squeeze)
{
    struct Case
    {
        std::vector<int32_t> m_Dims;
        std::vector<unsigned int> m_Expected; // empty: refused with m_Message
        std::string m_Message;
    };
    // The input is {1, 3, 1, 2}. An empty list removes each dimension of size 1, giving {3, 2}.
    // Naming dimension 1, whose size is 3, removes nothing and is not an error. -2 wraps to 2, so
    // {0, -2} drops both ones. Five entries exceed the rank of 4 and are refused even though one
    // is a repeat.
    const Case cases[] = {
        {{}, {3, 2}, ""},
        {{2}, {1, 3, 2}, ""},
        {{1}, {1, 3, 1, 2}, ""},
        {{-2}, {1, 3, 2}, ""},
        {{0, -2}, {3, 2}, ""},
        {{-6}, {}, "Operation has invalid axis: -6. Axis must be in range [-n, n)  at function ParseSqueeze"},
        {{4}, {}, "Operation has invalid axis: 4."},
        {{0, 1, 2, 3, 0}, {}, "squeezeDims.size() = 5 is not valid, not in {0, 1, 2, 3, 4}."},
    };
    for (const Case& c : cases)
    {
        tflite::SqueezeOptionsT options;
        options.squeeze_dims = c.m_Dims;
        const auto model = OpWithConstants(BuiltinOperator::SQUEEZE, {1, 3, 1, 2}, {3, 2}, {}, options);
        if (c.m_Expected.empty())
        {
            EXPECT_THAT(ParseError(model), HasSubstr(c.m_Message));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("Squeeze:0:0").m_TargetShape, norvi::TensorShape(c.m_Expected));
        // The declared output is {3, 2} in all cases, yet the slot must carry the computed shape:
        // squeezing dimension 2 gives {1, 3, 2}. The computed shape replaces the declared one.
        EXPECT_EQ(parsed.OutputInfo("Squeeze:0:0").GetShape(), norvi::TensorShape(c.m_Expected));
    }

    // Default options name no dimensions, so the refusal comes from the input rank of 5 alone. It
    // is raised in the shape helper, as the function name in the message shows.
    tflite::SqueezeOptionsT options;
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::SQUEEZE, {1, 3, 1, 2, 1}, {3, 2}, {}, options)),
                HasSubstr("Input tensor has unexpected number of dimensions:5 shape:[1,3,1,2,1]  at function "
                          "OutputShapeOfSqueeze"));
}

TEST(TfLiteReshape, ExpandDims)
{
    struct Case
    {
        int32_t m_Axis;
        std::vector<unsigned int> m_Expected; // empty: refused
    };
    // The axis counts positions in the result, which has one dimension more than the input: for
    // {2, 3} the range is [-3, 2]. -1 therefore appends at position 2, giving {2, 3, 1}, and -3
    // inserts at the front.
    const Case cases[] = {{0, {1, 2, 3}}, {1, {2, 1, 3}},  {2, {2, 3, 1}}, {-1, {2, 3, 1}},
                          {-3, {1, 2, 3}}, {3, {}}, {-4, {}}};
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {2, 3});
        const int32_t axis = b.AddInt32Tensor("axis", {c.m_Axis});
        // A signature of another length than the shape leaves the output's dimensions unspecified.
        const int32_t out = b.AddTensor("output", {6});
        // This forces the parser to work out the target from the axis. With a usable output shape
        // the axis would not matter, as the check after the loop shows.
        b.Tensor(out).shape_signature = {-1, -1, -1};
        b.AddOperator(BuiltinOperator::EXPAND_DIMS, {in, axis}, {out});
        b.SetInputs({in});
        b.SetOutputs({out});
        if (c.m_Expected.empty())
        {
            EXPECT_THAT(ParseError(b.Build()), HasSubstr("error: axis must be in range [0 - (inputDimSize + 1), "
                                                         "inputDimSize] inclusive\n"));
            continue;
        }
        ParsedNetwork parsed = ParseModel(b.Build());
        EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("ExpandDims:0:0").m_TargetShape,
                  norvi::TensorShape(c.m_Expected))
            << c.m_Axis;
    }

    // A fully specified output is the target whatever the axis says.
    ParsedNetwork parsed = ParseModel(OpWithConstants(BuiltinOperator::EXPAND_DIMS, {2, 3}, {2, 1, 3}, {{7}}));
    // Axis 7 lies far outside the range [-3, 2] enforced above, so acceptance shows that the range
    // check belongs to the path that computes the shape.
    EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("ExpandDims:0:0").m_TargetShape, norvi::TensorShape({2, 1, 3}));
}

// ---------------------------------------------------------------------------------------------------------------
// Padding.

TEST(TfLitePad, PaddingsAndPadValues)
{
    // Signed32 and Signed64 paddings give the same list.
    for (TensorType type : {TensorType::INT32, TensorType::INT64})
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {1, 2, 2, 1});
        // The values form one pair of front and back per dimension. Height 2 grows by 1 + 1 and
        // width 2 by 2 + 0, so both become 4. The unequal pair {2, 0} would expose swapped front
        // and back values.
        const std::vector<int32_t> values = {0, 0, 1, 1, 2, 0, 0, 0};
        // The element width of the data has to match the declared type, so the values are widened
        // to 64 bits before they are stored for the INT64 tensor.
        const int32_t pads = type == TensorType::INT32
                                 ? b.AddConstTensor("pads", {4, 2}, type, values)
                                 : b.AddConstTensor("pads", {4, 2}, type, std::vector<int64_t>(values.begin(), values.end()));
        const int32_t out = b.AddTensor("output", {1, 4, 4, 1});
        b.AddOperator(BuiltinOperator::PAD, {in, pads}, {out});
        b.SetInputs({in});
        b.SetOutputs({out});
        ParsedNetwork parsed = ParseModel(b.Build());
        const auto& desc = parsed.Desc<norvi::PadDescriptor>("Pad:0:0");
        EXPECT_EQ(desc.m_PadList, (std::vector<std::pair<unsigned int, unsigned int>>{{0, 0}, {1, 1}, {2, 0}, {0, 0}}));
        EXPECT_EQ(desc.m_PadValue, 0.0f);
        EXPECT_EQ(desc.m_PaddingMode, norvi::PaddingMode::Constant);
    }

    // The pad value is a real value: PAD of quantized data pads with 0.0, PADV2 with its dequantized value.
    const Quantization dataQ{{0.5f}, {128}, 0};
    // The m_Value columns describe the third operand of PADV2 and are ignored for PAD, which has
    // no such operand. m_ValueBytes is the raw buffer content, and leaving it empty means the
    // value is not constant.
    struct Case
    {
        BuiltinOperator m_Code;
        TensorType m_ValueType;
        std::vector<uint8_t> m_ValueBytes;
        const Quantization* m_ValueQ;
        int32_t m_ValueElements;
        float m_Expected;
        std::string m_Message;
    };
    const Quantization valueQ{{0.5f}, {128}, 0};
    const float minusOneAndHalf = -1.5f;
    // Buffers hold bytes, so the float is copied in as its object representation; memcpy does this
    // without breaking aliasing rules.
    std::vector<uint8_t> floatBytes(4);
    std::memcpy(floatBytes.data(), &minusOneAndHalf, 4);
    // Quantized values are turned back into real ones as scale * (value - zero point): 0.5 * (130
    // - 128) = 1.0. The byte 0xFE in an INT8 tensor is -2, giving 0.5 * (-2 - 128) = -65; read as
    // unsigned 254 it would give 63. Two values are refused because the descriptor holds a single
    // one.
    const Case cases[] = {
        {BuiltinOperator::PAD, TensorType::UINT8, {}, nullptr, 1, 0.0f, ""},
        {BuiltinOperator::PADV2, TensorType::UINT8, {130}, &valueQ, 1, 1.0f, ""},
        {BuiltinOperator::PADV2, TensorType::INT8, {0xFE}, &valueQ, 1, -65.0f, ""},
        {BuiltinOperator::PADV2, TensorType::FLOAT32, floatBytes, nullptr, 1, -1.5f, ""},
        {BuiltinOperator::PADV2, TensorType::INT32, {1, 0, 0, 0}, nullptr, 1, 0, "Unsupported DataType:  at function "
                                                                                  "ParsePad"},
        {BuiltinOperator::PADV2, TensorType::UINT8, {1, 2}, &valueQ, 2, 0,
         "Multiple padding values are not supported in PADV2:  at function ParsePad"},
        {BuiltinOperator::PADV2, TensorType::UINT8, {}, &valueQ, 1, 0, "PADV2 padding value 'value' must be constant"},
    };
    for (const Case& c : cases)
    {
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {1, 2}, TensorType::UINT8, &dataQ);
        const int32_t pads = b.AddConstTensor("pads", {2, 2}, TensorType::INT32, std::vector<int32_t>{0, 0, 1, 1});
        const int32_t out = b.AddTensor("output", {1, 4}, TensorType::UINT8, &dataQ);
        std::vector<int32_t> inputs = {in, pads};
        if (c.m_Code == BuiltinOperator::PADV2)
        {
            // Buffer index 0 stands for a tensor without data. It is what turns the last case into
            // a value that is not constant.
            inputs.push_back(b.AddTensor("value", {c.m_ValueElements}, c.m_ValueType, c.m_ValueQ,
                                         c.m_ValueBytes.empty() ? 0 : b.AddBuffer(c.m_ValueBytes)));
        }
        b.AddOperator(c.m_Code, inputs, {out});
        b.SetInputs({in});
        b.SetOutputs({out});
        if (!c.m_Message.empty())
        {
            EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message));
            continue;
        }
        ParsedNetwork parsed = ParseModel(b.Build());
        // The two operators share a descriptor type but name their layers differently.
        const char* name = c.m_Code == BuiltinOperator::PAD ? "Pad:0:0" : "PadV2:0:0";
        EXPECT_FLOAT_EQ(parsed.Desc<norvi::PadDescriptor>(name).m_PadValue, c.m_Expected) << name;
    }
}

TEST(TfLitePad, PaddingsMustBeConstantNonNegativeAndOfShapeRankByTwo)
{
    struct Case
    {
        std::vector<int32_t> m_Shape;
        std::vector<int32_t> m_Values; // empty: no data
        TensorType m_Type;
        std::string m_Message;
    };
    // The paddings must have one row per input dimension and two columns, {2, 2} for this input.
    // The {3, 2} tensor is well formed but belongs to a rank 3 input. In the negative case the
    // message quotes the whole pair of dimension 1, so the valid 1 appears next to the -1.
    const Case cases[] = {
        {{5}, {0, 0, 1, 1, 0}, TensorType::INT32, "has shape [5]; it must be [2,2]"},
        {{3, 2}, {0, 0, 1, 1, 0, 0}, TensorType::INT32, "has shape [3,2]; it must be [2,2]"},
        {{2, 2}, {0, 0, -1, 1}, TensorType::INT32, "Paddings must be non-negative, received -1 and 1 for dimension 1"},
        {{2, 2}, {}, TensorType::INT32, "Paddings input 'pads' must be constant"},
        {{2, 2}, {0, 0, 1, 1}, TensorType::FLOAT32, "must be of type INT32 or INT64, it is Float32"},
    };
    // PAD and MIRROR_PAD must apply the same checks with the same wording, so one table serves
    // both. A message changed for one operator alone makes this test fail.
    for (BuiltinOperator code : {BuiltinOperator::PAD, BuiltinOperator::MIRROR_PAD})
    {
        for (const Case& c : cases)
        {
            ModelBuilder b;
            const int32_t in = b.AddTensor("input", {3, 3});
            // The values are always stored as 32-bit integers. FLOAT32 elements have the same
            // width, so in the last case the buffer size is right and the declared type is the
            // only problem.
            const int32_t pads = b.AddTensor("pads", c.m_Shape, c.m_Type, nullptr,
                                             c.m_Values.empty() ? 0 : b.AddBuffer(ModelBuilder::Bytes(c.m_Values)));
            const int32_t out = b.AddTensor("output", {3, 5});
            tflite::OperatorT& op = b.AddOperator(code, {in, pads}, {out});
            if (code == BuiltinOperator::MIRROR_PAD)
            {
                // MIRROR_PAD takes its mode from these options. The default mode is a valid one,
                // so the paddings remain the only reason for a refusal.
                op.builtin_options.Set(tflite::MirrorPadOptionsT());
            }
            b.SetInputs({in});
            b.SetOutputs({out});
            EXPECT_THAT(ParseError(b.Build()), HasSubstr(c.m_Message)) << tflite::EnumNameBuiltinOperator(code);
        }
    }
}

TEST(TfLitePad, MirrorPadModesAndLimits)
{
    struct Case
    {
        tflite::MirrorPadMode m_Mode;
        int32_t m_Front, m_Back;
        bool m_Accepted;
    };
    // The padded dimension has size 3. REFLECT does not repeat the edge element and so has 2
    // elements to mirror, while SYMMETRIC repeats it and has 3. Each side is checked on its own:
    // {3, 0} and {0, 4} fail although the other side is 0. The cast 2 is a mode outside both
    // enumerators and is refused even with no padding.
    const Case cases[] = {
        {tflite::MirrorPadMode::REFLECT, 2, 2, true},   {tflite::MirrorPadMode::REFLECT, 3, 0, false},
        {tflite::MirrorPadMode::SYMMETRIC, 3, 3, true}, {tflite::MirrorPadMode::SYMMETRIC, 0, 4, false},
        {static_cast<tflite::MirrorPadMode>(2), 0, 0, false},
    };
    for (const Case& c : cases)
    {
        tflite::MirrorPadOptionsT options;
        options.mode = c.m_Mode;
        ModelBuilder b;
        const int32_t in = b.AddTensor("input", {1, 3});
        // Dimension 0 has size 1 and gets no padding, which satisfies even the strict REFLECT
        // limit, since 0 is less than 1. The outcome therefore depends on dimension 1.
        const int32_t pads =
            b.AddConstTensor("pads", {2, 2}, TensorType::INT32, std::vector<int32_t>{0, 0, c.m_Front, c.m_Back});
        const int32_t out = b.AddTensor("output", {1, 3 + c.m_Front + c.m_Back});
        b.AddOperator(BuiltinOperator::MIRROR_PAD, {in, pads}, {out}, options);
        b.SetInputs({in});
        b.SetOutputs({out});
        const auto model = b.Build();
        if (!c.m_Accepted)
        {
            // The invalid mode has its own message; the other refused cases share the one about
            // the padding limits.
            EXPECT_THAT(ParseError(model), HasSubstr(static_cast<int>(c.m_Mode) == 2
                                                         ? "PaddingMode must be either REFLECT or SYMMETRIC:  at"
                                                         : "Padding values must be less (Reflect) or equal "
                                                           "(Symmetric) to the dimension size.:  at function "
                                                           "ParseMirrorPad"));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        const auto& desc = parsed.Desc<norvi::PadDescriptor>("MirrorPad:0:0");
        EXPECT_EQ(desc.m_PaddingMode, c.m_Mode == tflite::MirrorPadMode::REFLECT ? norvi::PaddingMode::Reflect
                                                                                 : norvi::PaddingMode::Symmetric);
        EXPECT_EQ(desc.m_PadValue, 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Slicing.

TEST(TfLiteSlice, BeginAndSize)
{
    struct Case
    {
        std::vector<int32_t> m_Begin;
        std::vector<int32_t> m_Size;
        std::vector<unsigned int> m_Expected; // empty: refused with m_Message
        std::string m_Message;
    };
    // For the input {4, 5} and begin {1, 2}, size -1 means everything that is left: 5 - 2 = 3. The
    // size 3 in dimension 0 is the largest possible, 4 - 1, and 4 is one too many. The begin of 7
    // is combined with size -1, so it has to be refused before 4 - 7 is used as a remaining
    // length.
    const Case cases[] = {
        {{1, 2}, {2, -1}, {2, 3}, ""},
        {{1, 2}, {3, 3}, {3, 3}, ""},
        {{1, 2}, {4, 3}, {}, "Invalid value for size 4 size must be in range [-1, inputDimSize - begin] [-1, 3] "
                             "inclusive  at function ParseSlice"},
        {{1, 2}, {-2, 1}, {}, "Invalid value for size -2"},
        {{7, 0}, {-1, 1}, {}, "Invalid value for begin 7: it must be in range [0, 4]"},
        {{1}, {2, 3}, {}, "Slice begin (1 values) and size (2 values) must have one value per input dimension (2)"},
    };
    for (const Case& c : cases)
    {
        const auto model = OpWithConstants(BuiltinOperator::SLICE, {4, 5}, {2, 3}, {c.m_Begin, c.m_Size});
        if (c.m_Expected.empty())
        {
            EXPECT_THAT(ParseError(model), HasSubstr(c.m_Message));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        const auto& desc = parsed.Desc<norvi::SliceDescriptor>("Slice:0:0");
        // The begin is written out because all accepted cases share {1, 2}. An accepted case with
        // another begin would need this line to compare with m_Begin.
        EXPECT_EQ(desc.m_Begin, (std::vector<unsigned int>{1, 2}));
        EXPECT_EQ(desc.m_Size, c.m_Expected);
    }
}

TEST(TfLiteSlice, StridedSliceCopiesListsAndMasks)
{
    // In each mask, bit i belongs to dimension i: begin_mask 1 concerns dimension 0 and end_mask 2
    // concerns dimension 1.
    tflite::StridedSliceOptionsT options;
    options.begin_mask = 1;
    options.end_mask = 2;
    options.shrink_axis_mask = 1;
    ParsedNetwork parsed = ParseModel(
        OpWithConstants(BuiltinOperator::STRIDED_SLICE, {3, 4}, {1}, {{0, 1}, {2, -1}, {1, 2}}, options));
    const auto& desc = parsed.Desc<norvi::StridedSliceDescriptor>("StridedSlice:0:0");
    // The lists and masks are copied as they stand. The end value -1 is neither wrapped to 3 nor
    // replaced because of its mask bit, so whoever reads the descriptor has to resolve both.
    EXPECT_EQ(desc.m_Begin, (std::vector<int>{0, 1}));
    EXPECT_EQ(desc.m_End, (std::vector<int>{2, -1}));
    EXPECT_EQ(desc.m_Stride, (std::vector<int>{1, 2}));
    EXPECT_EQ(desc.m_BeginMask, 1);
    EXPECT_EQ(desc.m_EndMask, 2);
    EXPECT_EQ(desc.m_ShrinkAxisMask, 1);
    // The options leave the ellipsis mask unset, so it must arrive as 0.
    EXPECT_EQ(desc.m_EllipsisMask, 0);
    EXPECT_EQ(desc.m_DataLayout, norvi::DataLayout::NHWC);

    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::STRIDED_SLICE, {3, 4}, {1}, {{0, 1}, {2}, {1, 2}}, options)),
                HasSubstr("StridedSlice begin, end and strides (2, 1 and 2 values) must have one value per input "
                          "dimension (2)"));
    // All three lists have one value here, so they agree with each other but not with the two
    // input dimensions. Comparing the lists among themselves would not be enough.
    EXPECT_THAT(ParseError(OpWithConstants(BuiltinOperator::STRIDED_SLICE, {3, 4}, {1}, {{0}, {2}, {1}}, options)),
                HasSubstr("StridedSlice begin, end and strides (1, 1 and 1 values)"));
}

// ---------------------------------------------------------------------------------------------------------------
// Split, split-v, unpack.

namespace
{
// Builds a model with one SPLIT or SPLIT_V operator. `sizeSplits` and `withOptions` take effect
// for SPLIT_V only. The output shapes are used as given and need not fit the split, which lets the
// callers build contradictory models.
std::vector<uint8_t> SplitModel(BuiltinOperator code, const std::vector<int32_t>& dataShape,
                                const std::vector<std::vector<int32_t>>& outputShapes, int32_t axis,
                                const std::vector<int32_t>& sizeSplits, int32_t numSplits, bool withOptions = true)
{
    ModelBuilder b;
    const int32_t data = b.AddTensor("data", dataShape);
    const int32_t axisTensor = b.AddInt32Tensor("axis", {axis});
    std::vector<int32_t> outputs;
    for (const auto& shape : outputShapes)
    {
        outputs.push_back(b.AddTensor("out" + std::to_string(outputs.size()), shape));
    }
    if (code == BuiltinOperator::SPLIT)
    {
        tflite::SplitOptionsT options;
        options.num_splits = numSplits;
        // The operand order differs between the two operators: SPLIT takes the axis first and the
        // data second, whereas SPLIT_V takes the data, the sizes and then the axis.
        b.AddOperator(code, {axisTensor, data}, outputs, options);
    }
    else
    {
        const int32_t sizes = b.AddInt32Tensor("sizes", sizeSplits);
        tflite::OperatorT& op = b.AddOperator(code, {data, sizes, axisTensor}, outputs);
        // Leaving the options out gives a SPLIT_V model that states no number of splits, so the
        // parser has to obtain it elsewhere.
        if (withOptions)
        {
            tflite::SplitVOptionsT options;
            options.num_splits = numSplits;
            op.builtin_options.Set(options);
        }
    }
    b.SetInputs({data});
    b.SetOutputs(outputs);
    return b.Build();
}
} // namespace

TEST(TfLiteSplit, SplitViews)
{
    // Axis -1 is dimension 1 of {2, 6}, and 6 / 3 = 2 columns go to each view. The origins along
    // that axis are then 0, 2 and 4, and each view covers both rows.
    ParsedNetwork parsed = ParseModel(SplitModel(BuiltinOperator::SPLIT, {2, 6}, {{2, 2}, {2, 2}, {2, 2}}, -1, {}, 3));
    const auto& desc = parsed.Desc<norvi::ViewsDescriptor>("Split:0:0");
    ASSERT_EQ(desc.GetNumViews(), 3u);
    for (unsigned int j = 0; j < 3; ++j)
    {
        EXPECT_EQ(desc.GetViewSizes(j)[0], 2u);
        EXPECT_EQ(desc.GetViewSizes(j)[1], 2u);
        EXPECT_EQ(desc.GetViewOrigin(j)[1], 2u * j);
    }
    EXPECT_EQ(parsed.InputOf("Split:0:0"), "data");
    EXPECT_EQ(parsed.InputOf("out2"), "Split:0:0");

    // 6 is not a multiple of 4, and 0 splits must be caught before the division. Axes 2 and -3 lie
    // just outside [-2, 2). In the last case dimension 0 divides evenly, 2 / 2, so the single
    // output for two splits is the only mismatch.
    const std::pair<std::vector<uint8_t>, std::string> refused[] = {
        {SplitModel(BuiltinOperator::SPLIT, {2, 6}, {{2, 1}, {2, 1}, {2, 1}, {2, 1}}, 1, {}, 4),
         "Number of splits must evenly divide the dimension"},
        {SplitModel(BuiltinOperator::SPLIT, {2, 6}, {{2, 6}}, 1, {}, 0), "Number to splits must greater than zero."},
        {SplitModel(BuiltinOperator::SPLIT, {2, 6}, {{1, 6}, {1, 6}}, 2, {}, 2),
         "Operation has invalid axis: 2. Axis must be in range [-n, n)  at function ParseSplit"},
        {SplitModel(BuiltinOperator::SPLIT, {2, 6}, {{1, 6}, {1, 6}}, -3, {}, 2), "Operation has invalid axis: -3."},
        {SplitModel(BuiltinOperator::SPLIT, {2, 6}, {{1, 6}}, 0, {}, 2), "outputs.size() = 1 is not valid, not in "
                                                                         "{numSplits}."},
    };
    for (const auto& c : refused)
    {
        EXPECT_THAT(ParseError(c.first), HasSubstr(c.second));
    }
}

TEST(TfLiteSplit, SplitVSizes)
{
    struct Case
    {
        std::vector<int32_t> m_Sizes;
        bool m_WithOptions;
        std::vector<unsigned int> m_Expected; // empty: refused
        std::string m_Message;
    };
    // The sizes must add up to 7. One -1 is inferred as 7 - 1 - 2 = 4, but two of them are
    // ambiguous. In {1, 7, -1} the known sizes already reach 8, so the inferred one would be
    // negative. {3, 4} has the right sum but only two sizes for three splits.
    const Case cases[] = {
        {{1, -1, 2}, true, {1, 4, 2}, ""},
        {{1, 4, 2}, false, {1, 4, 2}, ""},
        {{1, 2, 2}, true, {}, "SplitV split_sizes does not sum to the dimension of value along split_dim."},
        {{-1, -1, 5}, true, {}, "Cannot infer split size for more than one split"},
        {{1, 7, -1}, true, {}, "SplitV split_sizes does not sum to the dimension of value along split_dim."},
        {{3, 4}, true, {}, "SplitV has 2 split sizes for 3 splits"},
    };
    for (const Case& c : cases)
    {
        const auto model = SplitModel(BuiltinOperator::SPLIT_V, {2, 7}, {{2, 1}, {2, 4}, {2, 2}}, 1, c.m_Sizes, 3,
                                      c.m_WithOptions);
        if (c.m_Expected.empty())
        {
            EXPECT_THAT(ParseError(model), HasSubstr(c.m_Message));
            continue;
        }
        ParsedNetwork parsed = ParseModel(model);
        const auto& desc = parsed.Desc<norvi::ViewsDescriptor>("SplitV:0:0");
        // Running sum of the sizes seen so far. For {1, 4, 2} the views must start at 0, 1 and 5,
        // without gaps or overlaps.
        unsigned int origin = 0;
        for (unsigned int j = 0; j < 3; ++j)
        {
            EXPECT_EQ(desc.GetViewSizes(j)[1], c.m_Expected[j]);
            EXPECT_EQ(desc.GetViewSizes(j)[0], 2u);
            EXPECT_EQ(desc.GetViewOrigin(j)[1], origin);
            origin += c.m_Expected[j];
        }
    }

    // size_splits of two dimensions.
    ModelBuilder b;
    // The sizes 3 + 4 = 7 and the two outputs are consistent, so the rank of the sizes tensor is
    // the only fault. AddConstTensor is used because its shape, {1, 2}, has to be stated
    // separately from the values.
    const int32_t data = b.AddTensor("data", {2, 7});
    const int32_t sizes = b.AddConstTensor("sizes", {1, 2}, TensorType::INT32, std::vector<int32_t>{3, 4});
    const int32_t axis = b.AddInt32Tensor("axis", {1});
    const int32_t o0 = b.AddTensor("o0", {2, 3});
    const int32_t o1 = b.AddTensor("o1", {2, 4});
    b.AddOperator(BuiltinOperator::SPLIT_V, {data, sizes, axis}, {o0, o1});
    b.SetInputs({data});
    b.SetOutputs({o0, o1});
    EXPECT_THAT(ParseError(b.Build()), HasSubstr("splitsInfo.GetNumDimensions() = 2 is not valid, not in {1}."));
}

TEST(TfLiteSplit, UnpackPiecesAreReshaped)
{
    ModelBuilder b;
    const int32_t data = b.AddTensor("data", {3, 4});
    std::vector<int32_t> outputs;
    for (int i = 0; i < 3; ++i)
    {
        outputs.push_back(b.AddTensor("out" + std::to_string(i), {4}));
    }
    tflite::UnpackOptionsT options;
    // With num left at 0, the number of pieces comes from the length of the unpacked dimension,
    // here 3.
    options.num = 0;
    options.axis = 0;
    b.AddOperator(BuiltinOperator::UNPACK, {data}, outputs, options);
    b.SetInputs({data});
    b.SetOutputs(outputs);
    ParsedNetwork parsed = ParseModel(b.Build());

    const auto& desc = parsed.Desc<norvi::ViewsDescriptor>("Unpack:0:0");
    ASSERT_EQ(desc.GetNumViews(), 3u);
    // Piece k starts at position k along the unpacked axis, and each piece is 1 long there and
    // complete in the other dimension.
    EXPECT_EQ(desc.GetViewOrigin(2)[0], 2u);
    EXPECT_EQ(desc.GetViewSizes(1)[0], 1u);
    EXPECT_EQ(desc.GetViewSizes(1)[1], 4u);
    // A split keeps the unpacked dimension with length 1, so its pieces are {1, 4} while the
    // outputs are {4}. Each output therefore needs a reshape of its own to drop that dimension.
    EXPECT_EQ(parsed.Count(norvi::LayerType::Reshape), 3u);
    for (unsigned int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(parsed.OutputInfo("Unpack:0:0", k).GetShape(), norvi::TensorShape({1, 4}));
        // All the reshape layers carry the same name. A lookup by name cannot tell them apart,
        // which is why their number is checked by layer type above.
        EXPECT_EQ(parsed.InputOf("out" + std::to_string(k)), "Reshape_for:Unpack:0:0");
    }
    EXPECT_EQ(parsed.Desc<norvi::ReshapeDescriptor>("Reshape_for:Unpack:0:0").m_TargetShape, norvi::TensorShape({4}));

    struct Case
    {
        int32_t m_Axis, m_Num;
        std::string m_Message;
    };
    // Dimension 1 has length 4, which contradicts num 3. Axis 2 equals the rank and is out of
    // range, and a negative axis is refused outright and not wrapped as in the split operators.
    // num may be 0, as above, but not negative.
    const Case cases[] = {
        {1, 3, "Number to unpack must be the same as length of the dimension to unpack along."},
        {2, 3, "The unpack axis: 2 cannot be greater than or equal to the number of input dimension 2"},
        {-1, 3, "'options->axis' must be non-negative, received: -1"},
        {0, -1, "'options->num' must be non-negative, received: -1"},
    };
    for (const Case& c : cases)
    {
        ModelBuilder m;
        const int32_t in = m.AddTensor("data", {3, 4});
        std::vector<int32_t> outs;
        for (int i = 0; i < 3; ++i)
        {
            outs.push_back(m.AddTensor("out" + std::to_string(i), {4}));
        }
        tflite::UnpackOptionsT o;
        o.num = c.m_Num;
        o.axis = c.m_Axis;
        m.AddOperator(BuiltinOperator::UNPACK, {in}, outs, o);
        m.SetInputs({in});
        m.SetOutputs(outs);
        EXPECT_THAT(ParseError(m.Build()), HasSubstr(c.m_Message));
    }
}
