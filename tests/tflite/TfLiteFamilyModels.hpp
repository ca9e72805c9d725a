//
// One small float model per operator family, with its inputs and the outputs computed by hand, for the
// end-to-end tests and the fuzz seeds.
//
#pragma once

#include "TfLiteModelBuilder.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tflitetest
{

using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::TensorType;

// Supplies single-purpose operator models together with their inputs and expected outputs.
// FamilyCases returns the list, and in each case a callback adds the operators while plain vectors
// hold the data. BuildFamilyModel creates the input tensors first, hands their ids to the
// callback, marks the returned ids as the model's outputs and serializes the result. Shapes and
// inputs are matched by position, and so are expected values and returned ids, so reordering one
// list means reordering its partner.
struct FamilyCase
{
    const char* m_Name;
    /// Adds the operator and its constants; gets the input tensor ids, returns the output tensor ids.
    std::function<std::vector<int32_t>(ModelBuilder&, const std::vector<int32_t>&)> m_Build;
    // The number of shapes decides how many inputs the model gets, so m_Inputs needs one vector
    // per shape, holding as many values as the shape's dimensions multiply to.
    std::vector<std::vector<int32_t>> m_InputShapes;
    std::vector<std::vector<float>> m_Inputs;
    // One flat vector per id returned by m_Build, in the same order. The end-to-end test also
    // sizes its output buffers from these vectors.
    std::vector<std::vector<float>> m_Expected;
    std::vector<TensorType> m_OutputTypes = {}; // FLOAT32 unless given
};

inline std::vector<float> Iota(size_t count, float start = 0.0f, float step = 1.0f)
{
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i)
    {
        // Each value is computed from its index and not by repeated addition, so rounding errors
        // do not build up. Iota(4) gives 0, 1, 2, 3.
        values[i] = start + step * static_cast<float>(i);
    }
    return values;
}

// The name given here is what BuildFamilyModel reports as the output name if the callback returns
// this id; the same helper also declares intermediate tensors.
inline int32_t Out(ModelBuilder& b, const std::string& name, const std::vector<int32_t>& shape,
            TensorType type = TensorType::FLOAT32)
{
    return b.AddTensor(name, shape, type);
}

// Makes the m_Build callback for a model of one operator that reads the first input. Passing
// nullptr as options leaves the operator's builtin options unset.
template <typename OptionsT>
std::function<std::vector<int32_t>(ModelBuilder&, const std::vector<int32_t>&)>
Unary(BuiltinOperator code, const std::vector<int32_t>& outShape, OptionsT options)
{
    // Captures by value, because the callback runs long after the arguments of this call are gone.
    return [=](ModelBuilder& b, const std::vector<int32_t>& in) {
        const int32_t out = Out(b, "out0", outShape);
        tflite::OperatorT& op = b.AddOperator(code, {in[0]}, {out});
        // The check must happen at compile time: with OptionsT deduced as nullptr_t, the branch is
        // discarded and Set is not instantiated for a type that is no options table.
        if constexpr (!std::is_same<OptionsT, std::nullptr_t>::value)
        {
            // The captured options are const inside the lambda, so a copy is moved into the
            // operator. The callback can therefore build the model more than once.
            OptionsT copy = options;
            op.builtin_options.Set(std::move(copy));
        }
        return std::vector<int32_t>{out};
    };
}

inline std::vector<float> Map(const std::vector<float>& in, const std::function<float(float)>& f)
{
    std::vector<float> out;
    for (float v : in)
    {
        out.push_back(f(v));
    }
    return out;
}

// Builds a fresh list on each call. Callers select a case by its index, so the order has to be the
// same from one call to the next, and nothing here may depend on changing state.
inline std::vector<FamilyCase> FamilyCases()
{
    // The values cover the branches of the activations: negatives on both sides of -1, small
    // positives and one value above 6.
    const std::vector<float> six = {-3.0f, -1.5f, -0.25f, 0.5f, 2.0f, 7.0f};
    std::vector<FamilyCase> cases;

    // Elementwise binary with a broadcast constant and a fused RELU6.
    cases.push_back({"add_relu6",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The constant of shape {2} is broadcast along the last dimension, adding
                         // 1 and -2 in turn. So -3 + 1 = -2 is cut to 0, -0.25 + 1 stays 0.75 and
                         // 7 - 2 gives 5.
                         const int32_t k = b.AddConstTensor("k", {2}, TensorType::FLOAT32, std::vector<float>{1, -2});
                         const int32_t out = Out(b, "out0", {1, 3, 2});
                         tflite::AddOptionsT o;
                         o.fused_activation_function = ActivationFunctionType::RELU6;
                         b.AddOperator(BuiltinOperator::ADD, {in[0], k}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{1, 3, 2}},
                     {six},
                     {{0.0f, 0.0f, 0.75f, 0.0f, 3.0f, 5.0f}}});
    // Chains five operators through intermediate tensors. Multiplying by y and dividing by it
    // again cancels, which leaves x - y for the maximum. With x = 3 and y = 2 the steps give 1, 2,
    // 1, then max(1, 3) = 3 and min(3, 2) = 2.
    cases.push_back({"sub_mul_div_max_min",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t t1 = Out(b, "t1", {2, 3});
                         const int32_t t2 = Out(b, "t2", {2, 3});
                         const int32_t t3 = Out(b, "t3", {2, 3});
                         const int32_t t4 = Out(b, "t4", {2, 3});
                         const int32_t out = Out(b, "out0", {2, 3});
                         b.AddOperator(BuiltinOperator::SUB, {in[0], in[1]}, {t1}, tflite::SubOptionsT());
                         b.AddOperator(BuiltinOperator::MUL, {t1, in[1]}, {t2}, tflite::MulOptionsT());
                         b.AddOperator(BuiltinOperator::DIV, {t2, in[1]}, {t3}, tflite::DivOptionsT());
                         b.AddOperator(BuiltinOperator::MAXIMUM, {t3, in[0]}, {t4});
                         b.AddOperator(BuiltinOperator::MINIMUM, {t4, in[1]}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}, {2, 3}},
                     {{1, 2, 3, 4, 5, 6}, {2, 2, 2, 8, 8, 8}},
                     // max(x - y, x) then min with y.
                     {{1, 2, 2, 4, 5, 6}}});

    // Activations.
    tflite::LeakyReluOptionsT leaky;
    // Must equal the factor in the expected values of the leaky_relu case below, where -3 becomes
    // -0.3.
    leaky.alpha = 0.1f;
    cases.push_back({"logistic", Unary(BuiltinOperator::LOGISTIC, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return 1.0f / (1.0f + std::exp(-v)); })}});
    cases.push_back({"tanh", Unary(BuiltinOperator::TANH, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::tanh(v); })}});
    // Both limits are reached: -3 becomes 0 and 7 becomes 6.
    cases.push_back({"relu6", Unary(BuiltinOperator::RELU6, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::min(6.0f, std::max(0.0f, v)); })}});
    cases.push_back({"leaky_relu", Unary(BuiltinOperator::LEAKY_RELU, {6}, leaky), {{6}}, {six},
                     {Map(six, [](float v) { return v > 0 ? v : 0.1f * v; })}});
    // The expected formula uses a factor of 1 on the negative side, so large negative inputs
    // approach -1.
    cases.push_back({"elu", Unary(BuiltinOperator::ELU, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return v > 0 ? v : std::exp(v) - 1.0f; })}});
    // Covers the three ranges: -3 gives 0, -1.5 gives -1.5 * 1.5 / 6 = -0.375, and 7 passes
    // unchanged because the clamped factor 6 cancels the division.
    cases.push_back({"hard_swish", Unary(BuiltinOperator::HARD_SWISH, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return v * std::min(6.0f, std::max(0.0f, v + 3.0f)) / 6.0f; })}});

    // Unary.
    cases.push_back({"abs", Unary(BuiltinOperator::ABS, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::fabs(v); })}});
    cases.push_back({"neg", Unary(BuiltinOperator::NEG, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return -v; })}});
    cases.push_back({"exp", Unary(BuiltinOperator::EXP, {6}, nullptr), {{6}}, {six},
                     {Map(six, [](float v) { return std::exp(v); })}});
    // Does not use the shared values, since the reciprocal square root has no real result for
    // negative input. 0.25 gives 1 / 0.5 = 2.
    cases.push_back({"rsqrt", Unary(BuiltinOperator::RSQRT, {3}, nullptr), {{3}}, {{1.0f, 4.0f, 0.25f}},
                     {{1.0f, 0.5f, 2.0f}}});

    // Comparison: Boolean output.
    cases.push_back({"greater",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The output tensor is BOOL, so the case also lists BOOL in its output
                         // types. The equal pair 3 and 3 expects 0, which separates GREATER from a
                         // comparison that includes equality.
                         const int32_t out = Out(b, "out0", {4}, TensorType::BOOL);
                         b.AddOperator(BuiltinOperator::GREATER, {in[0], in[1]}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{4}, {4}},
                     {{1, 5, 3, -1}, {2, 4, 3, -2}},
                     {{0, 1, 0, 1}},
                     {TensorType::BOOL}});

    // Reductions and arg-max.
    const std::vector<float> x234 = Iota(24);
    cases.push_back({"sum_keep_dims",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The axis counts from the end: -2 of three dimensions is dimension 1.
                         // The first sum is 0 + 4 + 8 = 12, and the first of the second block is
                         // 12 + 16 + 20 = 48.
                         const int32_t axis = b.AddInt32Tensor("axis", {-2});
                         const int32_t out = Out(b, "out0", {2, 1, 4});
                         tflite::ReducerOptionsT o;
                         // Keeps the reduced dimension with size 1, which is why the output shape
                         // is {2, 1, 4} and not {2, 4}.
                         o.keep_dims = true;
                         b.AddOperator(BuiltinOperator::SUM, {in[0], axis}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3, 4}},
                     {x234},
                     {{12, 15, 18, 21, 48, 51, 54, 57}}});
    cases.push_back({"reduce_max",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The axes are deliberately not in ascending order. Dimension 1 remains,
                         // and its first entry is the maximum of 0..3 and 12..15, which is 15.
                         const int32_t axis = b.AddInt32Tensor("axis", {2, 0});
                         const int32_t out = Out(b, "out0", {3});
                         b.AddOperator(BuiltinOperator::REDUCE_MAX, {in[0], axis}, {out}, tflite::ReducerOptionsT());
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3, 4}},
                     {x234},
                     {{15, 19, 23}}});
    cases.push_back({"mean",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // Averages over height and width, leaving one value per channel: channel
                         // 0 holds 0, 2, 4, 6 with mean 3, and channel 1 holds 1, 3, 5, 7 with
                         // mean 4.
                         const int32_t axis = b.AddInt32Tensor("axis", {1, 2});
                         const int32_t out = Out(b, "out0", {1, 2});
                         b.AddOperator(BuiltinOperator::MEAN, {in[0], axis}, {out}, tflite::ReducerOptionsT());
                         return std::vector<int32_t>{out};
                     },
                     {{1, 2, 2, 2}},
                     {Iota(8)},
                     {{3, 4}}});
    cases.push_back({"arg_max",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t axis = b.AddInt32Tensor("axis", {-1});
                         const int32_t out = Out(b, "out0", {2}, TensorType::INT32);
                         tflite::ArgMaxOptionsT o;
                         // The index type has to agree in three places: this option, the output
                         // tensor above and the output types of the case.
                         o.output_type = TensorType::INT32;
                         b.AddOperator(BuiltinOperator::ARG_MAX, {in[0], axis}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}},
                     {{1, 9, 3, 7, 2, 5}},
                     {{1, 0}},
                     {TensorType::INT32}});

    // Shape, gather, concatenation, pack, transpose.
    cases.push_back({"gather",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The indices are out of order, so the rows must be picked by index: row
                         // 2 gives 5, 6 and then row 0 gives 1, 2.
                         const int32_t idx = b.AddInt32Tensor("idx", {2, 0});
                         const int32_t out = Out(b, "out0", {2, 2});
                         tflite::GatherOptionsT o;
                         o.axis = 0;
                         b.AddOperator(BuiltinOperator::GATHER, {in[0], idx}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{3, 2}},
                     {{1, 2, 3, 4, 5, 6}},
                     {{5, 6, 1, 2}}});
    cases.push_back({"concatenation",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t out = Out(b, "out0", {2, 3});
                         tflite::ConcatenationOptionsT o;
                         // Joins along the last dimension, where the inputs have the different
                         // sizes 1 and 2. Row 0 becomes 1 followed by 3, 4, and row 1 becomes 2
                         // followed by 5, 6.
                         o.axis = -1;
                         b.AddOperator(BuiltinOperator::CONCATENATION, {in[0], in[1]}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2, 1}, {2, 2}},
                     {{1, 2}, {3, 4, 5, 6}},
                     {{1, 3, 4, 2, 5, 6}}});
    cases.push_back({"pack",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t out = Out(b, "out0", {2, 2});
                         tflite::PackOptionsT o;
                         // The axis refers to the output, which has one more dimension than the
                         // inputs, so -1 means dimension 1. The inputs are interleaved as 1, 3, 2,
                         // 4; axis 0 would leave 1, 2, 3, 4.
                         o.axis = -1;
                         o.values_count = 2;
                         b.AddOperator(BuiltinOperator::PACK, {in[0], in[1]}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{2}, {2}},
                     {{1, 2}, {3, 4}},
                     {{1, 3, 2, 4}}});
    cases.push_back({"transpose",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // Output dimension 0 comes from input dimension 1 and the reverse, so the
                         // 2x3 rows 1, 2, 3 and 4, 5, 6 become the pairs 1, 4 and 2, 5 and 3, 6.
                         const int32_t perm = b.AddInt32Tensor("perm", {1, 0});
                         const int32_t out = Out(b, "out0", {3, 2});
                         b.AddOperator(BuiltinOperator::TRANSPOSE, {in[0], perm}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}},
                     {{1, 2, 3, 4, 5, 6}},
                     {{1, 4, 2, 5, 3, 6}}});

    // Reshape family.
    cases.push_back({"reshape_squeeze_expand",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The -1 is worked out from the element count: 6 / (1 * 3) = 2.
                         const int32_t shape = b.AddInt32Tensor("shape", {1, 3, -1});
                         const int32_t t1 = Out(b, "t1", {1, 3, 2});
                         const int32_t t2 = Out(b, "t2", {3, 2});
                         const int32_t axis = b.AddInt32Tensor("axis", {1});
                         const int32_t out = Out(b, "out0", {3, 1, 2});
                         // The target shape comes from the second input, as the operator carries
                         // no options here.
                         b.AddOperator(BuiltinOperator::RESHAPE, {in[0], shape}, {t1});
                         tflite::SqueezeOptionsT sq;
                         sq.squeeze_dims = {0};
                         b.AddOperator(BuiltinOperator::SQUEEZE, {t1}, {t2}, sq);
                         // Inserts a dimension of size 1 at position 1, turning {3, 2} into {3, 1,
                         // 2}. None of the three operators moves data, so the expected values
                         // equal the input.
                         b.AddOperator(BuiltinOperator::EXPAND_DIMS, {t2, axis}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 3}},
                     {{1, 2, 3, 4, 5, 6}},
                     {{1, 2, 3, 4, 5, 6}}});

    // Padding.
    cases.push_back({"pad",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // Holds one before and after pair per dimension: no row above and one
                         // below, one column on the left and none on the right. The result is 0 1
                         // 2, then 0 3 4, then a row of zeros.
                         const int32_t pads = b.AddConstTensor("pads", {2, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{0, 1, 1, 0});
                         const int32_t out = Out(b, "out0", {3, 3});
                         b.AddOperator(BuiltinOperator::PAD, {in[0], pads}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2, 2}},
                     {{1, 2, 3, 4}},
                     {{0, 1, 2, 0, 3, 4, 0, 0, 0}}});
    cases.push_back({"padv2",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // One element goes before the data and two after it, filled with the
                         // constant tensor's -1.5 instead of zero.
                         const int32_t pads = b.AddConstTensor("pads", {1, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{1, 2});
                         const int32_t value =
                             b.AddConstTensor("value", {1}, TensorType::FLOAT32, std::vector<float>{-1.5f});
                         const int32_t out = Out(b, "out0", {5});
                         b.AddOperator(BuiltinOperator::PADV2, {in[0], pads, value}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{2}},
                     {{7, 8}},
                     {{-1.5f, 7, 8, -1.5f, -1.5f}}});
    cases.push_back({"mirror_pad_reflect",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // Reflection does not repeat the edge element: two before 1, 2, 3 are 3,
                         // 2 and one after is 2. A pad of 2 is the largest this mode allows for 3
                         // elements.
                         const int32_t pads = b.AddConstTensor("pads", {1, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{2, 1});
                         const int32_t out = Out(b, "out0", {6});
                         tflite::MirrorPadOptionsT o;
                         o.mode = tflite::MirrorPadMode::REFLECT;
                         b.AddOperator(BuiltinOperator::MIRROR_PAD, {in[0], pads}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{3}},
                     {{1, 2, 3}},
                     {{3, 2, 1, 2, 3, 2}}});

    // Slicing.
    cases.push_back({"slice",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // Starts at row 1, column 1. A size of -1 means up to the end of the
                         // dimension, so one row and two columns remain: 4 and 5.
                         const int32_t begin = b.AddInt32Tensor("begin", {1, 1});
                         const int32_t size = b.AddInt32Tensor("size", {1, -1});
                         const int32_t out = Out(b, "out0", {1, 2});
                         b.AddOperator(BuiltinOperator::SLICE, {in[0], begin, size}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{3, 3}},
                     {Iota(9)},
                     {{4, 5}}});
    cases.push_back({"strided_slice",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The ends are exclusive. Stride 2 takes rows 0 and 2, stride 3 takes
                         // columns 0 and 3, which picks 0, 3, 8 and 11.
                         const int32_t begin = b.AddInt32Tensor("begin", {0, 0});
                         const int32_t end = b.AddInt32Tensor("end", {3, 4});
                         const int32_t strides = b.AddInt32Tensor("strides", {2, 3});
                         const int32_t out = Out(b, "out0", {2, 2});
                         b.AddOperator(BuiltinOperator::STRIDED_SLICE, {in[0], begin, end, strides}, {out},
                                       tflite::StridedSliceOptionsT());
                         return std::vector<int32_t>{out};
                     },
                     {{3, 4}},
                     {Iota(12)},
                     {{0, 3, 8, 11}}});

    // Split family: several outputs.
    cases.push_back({"split",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // SPLIT takes the axis as its first input, before the data, whereas
                         // SPLIT_V below takes it last. Splitting on dimension 1 yields the
                         // columns 1, 3 and 2, 4.
                         const int32_t axis = b.AddInt32Tensor("axis", {1});
                         const int32_t o0 = Out(b, "out0", {2, 1});
                         const int32_t o1 = Out(b, "out1", {2, 1});
                         tflite::SplitOptionsT o;
                         o.num_splits = 2;
                         b.AddOperator(BuiltinOperator::SPLIT, {axis, in[0]}, {o0, o1}, o);
                         return std::vector<int32_t>{o0, o1};
                     },
                     {{2, 2}},
                     {{1, 2, 3, 4}},
                     {{1, 3}, {2, 4}}});
    cases.push_back({"split_v",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The -1 stands for what the other sizes leave: 4 - 1 = 3 elements for
                         // the second output.
                         const int32_t sizes = b.AddInt32Tensor("sizes", {1, -1});
                         const int32_t axis = b.AddInt32Tensor("axis", {0});
                         const int32_t o0 = Out(b, "out0", {1});
                         const int32_t o1 = Out(b, "out1", {3});
                         b.AddOperator(BuiltinOperator::SPLIT_V, {in[0], sizes, axis}, {o0, o1});
                         return std::vector<int32_t>{o0, o1};
                     },
                     {{4}},
                     {{1, 2, 3, 4}},
                     {{1}, {2, 3, 4}}});
    cases.push_back({"unpack",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         const int32_t o0 = Out(b, "out0", {2});
                         const int32_t o1 = Out(b, "out1", {2});
                         // The operator's output count must match num. Unlike a split, unpacking
                         // drops the axis, so the columns come out with shape {2} and not {2, 1}.
                         tflite::UnpackOptionsT o;
                         o.num = 2;
                         o.axis = 1;
                         b.AddOperator(BuiltinOperator::UNPACK, {in[0]}, {o0, o1}, o);
                         return std::vector<int32_t>{o0, o1};
                     },
                     {{2, 2}},
                     {{1, 2, 3, 4}},
                     {{1, 3}, {2, 4}}});

    // Space, batch and depth moves, resize.
    cases.push_back({"space_to_batch",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // A 2x2 block on a 2x2 image gives each pixel a batch of its own, in row
                         // order, so the flat values stay the same while the shape changes.
                         const int32_t block = b.AddInt32Tensor("block", {2, 2});
                         const int32_t pads = b.AddConstTensor("pads", {2, 2}, TensorType::INT32,
                                                               std::vector<int32_t>{0, 0, 0, 0});
                         const int32_t out = Out(b, "out0", {4, 1, 1, 1});
                         b.AddOperator(BuiltinOperator::SPACE_TO_BATCH_ND, {in[0], block, pads}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{1, 2, 2, 1}},
                     {{1, 2, 3, 4}},
                     {{1, 2, 3, 4}}});
    cases.push_back({"batch_to_space",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The inverse of the case above: four batches of one pixel are put back
                         // into a 2x2 image, without cropping.
                         const int32_t block = b.AddInt32Tensor("block", {2, 2});
                         const int32_t crops = b.AddConstTensor("crops", {2, 2}, TensorType::INT32,
                                                                std::vector<int32_t>{0, 0, 0, 0});
                         const int32_t out = Out(b, "out0", {1, 2, 2, 1});
                         b.AddOperator(BuiltinOperator::BATCH_TO_SPACE_ND, {in[0], block, crops}, {out});
                         return std::vector<int32_t>{out};
                     },
                     {{4, 1, 1, 1}},
                     {{1, 2, 3, 4}},
                     {{1, 2, 3, 4}}});
    tflite::DepthToSpaceOptionsT d2s;
    // Four channels with a block of 2 become a 2x2 square of one channel, filled row by row. The
    // output shape in the next statement depends on this value.
    d2s.block_size = 2;
    cases.push_back({"depth_to_space", Unary(BuiltinOperator::DEPTH_TO_SPACE, {1, 2, 2, 1}, d2s), {{1, 1, 1, 4}},
                     {{1, 2, 3, 4}}, {{1, 2, 3, 4}}});
    cases.push_back({"resize_nearest_half_pixel",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // The size is height, then width. With half-pixel centres, output i reads
                         // floor((i + 0.5) * 2 / 3), which is 0, 1, 1 and gives 1, 2, 2. Without
                         // them the indices would be 0, 0, 1.
                         const int32_t size = b.AddInt32Tensor("size", {1, 3});
                         const int32_t out = Out(b, "out0", {1, 1, 3, 1});
                         tflite::ResizeNearestNeighborOptionsT o;
                         o.half_pixel_centers = true;
                         b.AddOperator(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {in[0], size}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{1, 1, 2, 1}},
                     {{1, 2}},
                     {{1, 2, 2}}});
    cases.push_back({"resize_bilinear_align_corners",
                     [](ModelBuilder& b, const std::vector<int32_t>& in) {
                         // Aligned corners map the first and last output onto the first and last
                         // input, so the step is (2 - 1) / (3 - 1) = 0.5. The positions 0, 0.5 and
                         // 1 give 1, 2 and 3.
                         const int32_t size = b.AddInt32Tensor("size", {1, 3});
                         const int32_t out = Out(b, "out0", {1, 1, 3, 1});
                         tflite::ResizeBilinearOptionsT o;
                         o.align_corners = true;
                         b.AddOperator(BuiltinOperator::RESIZE_BILINEAR, {in[0], size}, {out}, o);
                         return std::vector<int32_t>{out};
                     },
                     {{1, 1, 2, 1}},
                     {{1, 3}},
                     {{1, 2, 3}}});
    return cases;
}

/// The family's model: inputs named in0, in1, ... of the case's shapes; its outputs as the case builds them.
inline std::vector<uint8_t> BuildFamilyModel(const FamilyCase& c, std::vector<std::string>& inputNames,
                                             std::vector<std::string>& outputNames)
{
    // Names are appended to the caller's vectors, so these should be empty on entry. Otherwise
    // they no longer line up with the model's inputs and outputs.
    ModelBuilder b;
    std::vector<int32_t> inputs;
    for (size_t i = 0; i < c.m_InputShapes.size(); ++i)
    {
        inputNames.push_back("in" + std::to_string(i));
        inputs.push_back(b.AddTensor(inputNames.back(), c.m_InputShapes[i]));
    }
    // The input tensors must exist by now, because the callback wires its operators to their ids.
    const std::vector<int32_t> outputs = c.m_Build(b, inputs);
    b.SetInputs(inputs);
    b.SetOutputs(outputs);
    for (int32_t output : outputs)
    {
        // Output names are read back from the tensors, so a callback is free to name them as it
        // likes. Their order is that of the returned ids, which m_Expected follows.
        outputNames.push_back(b.Tensor(output).name);
    }
    return b.Build();
}

} // namespace tflitetest
