//
// Small graphs that load: the seeds of the fuzz targets and of the replay test. Each reads the float
// Placeholder "x" of shape [1, 4, 4, 2] and gives its result as node "y" (the fuzz targets use the same names).
//
#pragma once

#include "TfTestHelpers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tftest
{

inline const ShapeMap& SeedInputShapes()
{
    // The static map is built on the first call and lives until the program ends, so callers may
    // hold the reference. The convolution, elementwise and joining seeds have constants or axes
    // sized for this shape, so a change here means reworking them.
    static const ShapeMap shapes = {{"x", norvi::TensorShape({1, 4, 4, 2})}};
    return shapes;
}

// Builds the whole list afresh on each call, pairing a seed name with its graph. Each graph sits
// in its own block, so node names such as "w" or "axis" can recur with different contents.
inline std::vector<std::pair<std::string, GraphBuilder>> SeedGraphs()
{
    std::vector<std::pair<std::string, GraphBuilder>> seeds;
    {
        GraphBuilder g;
        g.Placeholder("x");
        // "^x" is a control dependency: it orders execution but carries no data, so Identity still
        // has one data input.
        g.Op("Identity", "i", {"x", "^x"});
        g.Op("Relu6", "r", {"i"});
        g.Op("Softmax", "y", {"r"});
        seeds.emplace_back("activations", g);
    }
    {
        GraphBuilder g;
        g.Placeholder("x");
        g.Op("Sigmoid", "s", {"x"});
        // "s:0" names output 0 explicitly, the same tensor as plain "s". The order of the chain
        // matters too: Sigmoid and Tanh keep values at or above 0, so Softplus gives at least ln
        // 2, about 0.69, and Rsqrt never sees zero or a negative number.
        g.Op("Tanh", "t", {"s:0"});
        g.Op("Softplus", "p", {"t"});
        g.Op("Rsqrt", "y", {"p"});
        seeds.emplace_back("unary", g);
    }
    {
        GraphBuilder g;
        // The result is the constant itself, [2, 3], and no node consumes "x".
        g.Const("y", FloatTensor({2, 3}, {1, 2, 3, 4, 5, 6}, true));
        g.Placeholder("x");
        seeds.emplace_back("const", g);
    }
    {
        // Convolution family: conv + bias + batch norm + ReLU6, depthwise, both poolings, LRN and resize.
        GraphBuilder g;
        g.Placeholder("x");
        // One value is listed for 3*3*2*4 = 72 elements; TensorFlow's tensor format repeats the
        // last value given.
        g.Const("w", FloatTensor({3, 3, 2, 4}, {0.25f}));
        g.Const("b", FloatTensor({4}, {0.5f}));
        g.Const("one", FloatTensor({4}, {1.f}));
        g.Const("zero", FloatTensor({4}, {0.f}));
        g.Const("dw", FloatTensor({3, 3, 4, 2}, {0.125f}));
        g.IntConst("size", {2}, {8, 8});
        g.Op("Conv2D", "conv", {"x", "w"})
            .String("padding", "SAME")
            .String("data_format", "NHWC")
            .Ints("strides", {1, 1, 1, 1})
            .Ints("dilations", {1, 1, 1, 1});
        g.Op("BiasAdd", "bias", {"conv", "b"}).String("data_format", "NHWC");
        // The inputs after the data are scale, offset, mean and variance, one value for each of
        // the 4 channels.
        g.Op("FusedBatchNorm", "bn", {"bias", "one", "zero", "zero", "one"})
            .Float("epsilon", 0.001f)
            .String("data_format", "NHWC");
        g.Op("Relu6", "relu", {"bn"});
        // VALID with a 3x3 kernel cuts 4x4 to 2x2, and multiplier 2 turns 4 channels into 8,
        // giving [1, 2, 2, 8].
        g.Op("DepthwiseConv2dNative", "dwconv", {"relu", "dw"})
            .String("padding", "VALID")
            .String("data_format", "NHWC")
            .Ints("strides", {1, 1, 1, 1});
        g.Op("MaxPool", "max", {"dwconv"})
            .String("padding", "SAME")
            .String("data_format", "NHWC")
            .Ints("ksize", {1, 2, 2, 1})
            .Ints("strides", {1, 1, 1, 1});
        g.Op("AvgPool", "avg", {"max"})
            .String("padding", "VALID")
            .String("data_format", "NHWC")
            .Ints("ksize", {1, 1, 1, 1})
            .Ints("strides", {1, 1, 1, 1});
        g.Op("LRN", "lrn", {"avg"})
            .Int("depth_radius", 2)
            .Float("alpha", 1e-4f)
            .Float("beta", 0.75f)
            .Float("bias", 1.f);
        // Both poolings keep 2x2, so the resize yields [1, 8, 8, 8].
        g.Op("ResizeBilinear", "y", {"lrn", "size"}).Bool("align_corners", false);
        seeds.emplace_back("convolution", g);
    }
    {
        // Elementwise family: broadcasts, Leaky ReLU, AddN, comparisons, and a MatMul + Add head.
        GraphBuilder g;
        g.Placeholder("x");
        g.Const("alpha", FloatTensor({}, {0.2f}));
        g.Const("c", FloatTensor({2}, {1.f, 2.f}));
        g.IntConst("flat", {2}, {1, -1});
        g.Const("w", FloatTensor({32, 3}, {0.5f}));
        g.Const("b", FloatTensor({3}, {0.1f}));
        g.Op("Mul", "scaled", {"x", "alpha"});
        // max(0.2x, x) is Leaky ReLU: -5 gives -1, while 5 stays 5.
        g.Op("Maximum", "leaky", {"scaled", "x"});
        g.Op("Sub", "sub", {"leaky", "c"});
        g.Op("RealDiv", "div", {"sub", "c"});
        g.Op("Minimum", "min", {"div", "c"});
        // N must equal the number of inputs, and AddN does not broadcast, so all three are [1, 4,
        // 4, 2].
        g.Op("AddN", "sum", {"min", "div", "sub"}).Int("N", 3);
        // A side branch: no node reads this boolean result.
        g.Op("Greater", "greater", {"sum", "c"});
        // The -1 resolves to 4*4*2 = 32, which must match the 32 rows of "w"; the head then gives
        // [1, 3].
        g.Op("Reshape", "flatten", {"sum", "flat"});
        g.Op("MatMul", "mm", {"flatten", "w"});
        g.Op("Add", "y", {"mm", "b"});
        seeds.emplace_back("elementwise", g);
    }
    {
        // Shape family: Shape, Reshape, Squeeze, ExpandDims, Pad, Transpose, StridedSlice.
        GraphBuilder g;
        g.Placeholder("x");
        g.IntConst("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
        g.IntConst("perm", {4}, {0, 3, 1, 2});
        g.IntConst("begin", {4}, {0, 0, 1, 1});
        g.IntConst("end", {4}, {1, 2, 5, 5});
        g.IntConst("strides", {4}, {1, 1, 2, 2});
        g.IntConst("axis", {}, {0});
        g.Op("Shape", "shape", {"x"}).Type("out_type", tensorflow::DT_INT32);
        g.Op("Reshape", "same", {"x", "shape"});
        // Rows are before/after pairs per dimension, so only height and width grow: [1, 6, 6, 2],
        // then [1, 2, 6, 6] after the transpose.
        g.Op("Pad", "pad", {"same", "paddings"});
        g.Op("Transpose", "t", {"pad", "perm"});
        // The last two dimensions take indices 1 and 3. Bit 0 of the shrink mask drops the first
        // dimension, leaving [2, 2, 2].
        g.Op("StridedSlice", "slice", {"t", "begin", "end", "strides"})
            .Int("begin_mask", 0)
            .Int("end_mask", 0)
            .Int("ellipsis_mask", 0)
            .Int("new_axis_mask", 0)
            .Int("shrink_axis_mask", 1);
        g.Op("ExpandDims", "expand", {"slice", "axis"});
        // Removes the dimension ExpandDims just added, so "y" is [2, 2, 2] again.
        g.Op("Squeeze", "y", {"expand"}).Ints("squeeze_dims", {0});
        seeds.emplace_back("shape", g);
    }
    {
        // Joining family: Split, ConcatV2, Pack, Gather, Mean.
        GraphBuilder g;
        g.Placeholder("x");
        g.IntConst("axis", {}, {3});
        g.IntConst("axes", {2}, {1, 2});
        g.IntConst("indices", {2}, {1, 0});
        // Split takes its axis first, ConcatV2 takes it last; both share one constant.
        g.Op("Split", "split", {"axis", "x"}).Int("num_split", 2);
        // Joining the halves in reverse swaps the two channels, which exercises a non-zero output
        // index.
        g.Op("ConcatV2", "concat", {"split:1", "split:0", "axis"}).Int("N", 2);
        g.Op("Mean", "mean", {"concat", "axes"}).Bool("keep_dims", false);
        g.Op("Pack", "pack", {"mean", "mean"}).Int("axis", 0);
        // "mean" is [1, 2], so "pack" is [2, 1, 2]. Its two slices are equal, so swapping them
        // leaves the values unchanged.
        g.Op("Gather", "y", {"pack", "indices"}).Int("axis", 0);
        seeds.emplace_back("joining", g);
    }
    return seeds;
}

} // namespace tftest
