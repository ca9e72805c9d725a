//
// The table of layer kinds and the output-shape rule of each kind.
//
#include "LayerKinds.hpp"

#include "Layer.hpp"

#include <norvi/Exceptions.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>
#include <norvi/utils/DataLayoutIndexed.hpp>
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace norvi
{

namespace
{

using Shapes = std::vector<TensorShape>;

// The shape rules report errors through this function without naming a layer;
// Layer::InferOutputShapes catches the exception type thrown here and puts the layer's description
// in front. Because it does not return, code after a failed check can rely on the checked
// condition.
[[noreturn]] void Fail(const std::string& message)
{
    throw InvalidArgumentException(message);
}

// Narrows a size that was computed in 64 bits. 4294967295 passes and 4294967296 throws, so an
// oversized dimension is reported instead of wrapping to a small one. The text in `what` names the
// quantity in the message.
unsigned int ToDim(uint64_t value, const char* what)
{
    if (value > std::numeric_limits<uint32_t>::max())
    {
        Fail(fmt::format("{} ({}) does not fit 32 bits", what, value));
    }
    return static_cast<unsigned int>(value);
}

uint64_t NumElements(const TensorShape& shape)
{
    return shape.GetNumElements64();
}

// Rules call this before they read fixed positions such as shape[3]; a shape of lower rank would
// otherwise be indexed past its dimensions.
void RequireRank(const TensorShape& shape, unsigned int rank, const char* what)
{
    if (shape.GetNumDimensions() != rank)
    {
        Fail(fmt::format("{} must have {} dimensions, not {} ({})", what, rank, shape.GetNumDimensions(),
                         ShapeToString(shape)));
    }
}

// Protects values that are later used as divisors, multipliers or sizes. The message prints a
// literal 0 because that is the one unsigned value that can fail the test.
void RequireAtLeastOne(uint32_t value, const char* what)
{
    if (value < 1)
    {
        Fail(fmt::format("{} 0; it must be at least 1", what));
    }
}

// Common exit for rules that collect their sizes in a vector. An empty vector becomes a Scalar
// shape, so a rule that wants [1] in that case has to push the 1 itself, as InferArgMinMax and
// ReducedShape do.
TensorShape MakeShape(const std::vector<unsigned int>& sizes)
{
    if (sizes.size() > MaxTensorDimensions)
    {
        Fail(fmt::format("the output would have {} dimensions; at most {} are supported", sizes.size(),
                         MaxTensorDimensions));
    }
    if (sizes.empty())
    {
        return TensorShape(Dimensionality::Scalar);
    }
    return TensorShape(static_cast<unsigned int>(sizes.size()), sizes.data());
}

// Treats a Scalar, a specified shape of rank 0 and [1] alike, as the shape of a single value;
// [1,1] does not qualify. The rank tests stand before shape[0] so that a missing dimension is not
// read.
bool IsScalarLike(const TensorShape& shape)
{
    return shape.GetDimensionality() == Dimensionality::Scalar ||
           (shape.GetDimensionality() == Dimensionality::Specified &&
            (shape.GetNumDimensions() == 0 || (shape.GetNumDimensions() == 1 && shape[0] == 1)));
}

/// Output size along one spatial axis of a convolution or pooling window.
unsigned int WindowOutputSize(unsigned int input, uint32_t padBefore, uint32_t padAfter, uint32_t kernel,
                              uint32_t stride, uint32_t dilation, bool ceiling, const char* axis)
{
    // Without this check, kernel - 1 below would wrap to a huge 64-bit value.
    if (kernel == 0)
    {
        Fail(fmt::format("kernel size 0 on {}", axis));
    }
    // The number of input cells the window spans, gaps included: a kernel of 3 with dilation 2
    // covers (3 - 1) * 2 + 1 = 5 cells.
    const uint64_t effective = (static_cast<uint64_t>(kernel) - 1) * dilation + 1;
    const uint64_t padded = static_cast<uint64_t>(input) + padBefore + padAfter;
    if (padded < effective)
    {
        Fail(fmt::format("the window ({} with dilation) is larger than the padded input ({}) on {}", effective,
                         padded, axis));
    }
    // How far the window can travel; it cannot wrap after the check above. The division that
    // follows needs a stride of at least 1, which callers establish through CheckStrides2d or
    // CheckStrides3d. Input 6, kernel 3 and stride 2 without padding give a span of 3: rounding
    // down yields 3 / 2 + 1 = 2 outputs, ceiling yields (3 + 1) / 2 + 1 = 3.
    const uint64_t span = padded - effective;
    // Ceiling rounding keeps a last window that starts in the trailing padding, as the front ends count it.
    const uint64_t out = (ceiling ? (span + stride - 1) / stride : span / stride) + 1;
    return ToDim(out, "output size");
}

// ---- slot counts ------------------------------------------------------------------------------------------

template <unsigned int N>
unsigned int Fixed(const BaseDescriptor&)
{
    // The descriptor is ignored; sharing the signature of the functions below lets a constant
    // count stand in the table beside computed ones.
    return N;
}

// The count functions run inside the Layer constructor, before the layer has slots. Their
// static_cast is not checked at run time: it relies on the layer carrying the descriptor type of
// its kind.
unsigned int StandInInputs(const BaseDescriptor& d)
{
    return static_cast<const StandInDescriptor&>(d).m_NumInputs;
}
unsigned int StandInOutputs(const BaseDescriptor& d)
{
    return static_cast<const StandInDescriptor&>(d).m_NumOutputs;
}
unsigned int StackInputs(const BaseDescriptor& d)
{
    return static_cast<const StackDescriptor&>(d).m_NumInputs;
}
// One input slot per view, which is what lets InferConcat use a view number as an index into its
// input shapes.
unsigned int ConcatInputs(const BaseDescriptor& d)
{
    return static_cast<const OriginsDescriptor&>(d).GetNumViews();
}
// One output slot per view; InferSplitter returns its shapes in the same order, so output v
// belongs to view v.
unsigned int SplitterOutputs(const BaseDescriptor& d)
{
    return static_cast<const ViewsDescriptor&>(d).GetNumViews();
}
unsigned int FullyConnectedInputs(const BaseDescriptor& d)
{
    return static_cast<const FullyConnectedDescriptor&>(d).GetNumInputs();
}
unsigned int Convolution3dInputs(const BaseDescriptor& d)
{
    return static_cast<const Convolution3dDescriptor&>(d).GetNumInputs();
}

// ---- output element types ---------------------------------------------------------------------------------

DataType BooleanOutput(const Layer&, unsigned int, const std::vector<TensorInfo>&)
{
    return DataType::Boolean;
}
DataType Signed32Output(const Layer&, unsigned int, const std::vector<TensorInfo>&)
{
    return DataType::Signed32;
}
// Passes on the type the descriptor asks for. The restriction to Signed32 and Signed64 is enforced
// in InferArgMinMax, not here.
DataType ArgMinMaxOutput(const Layer& layer, unsigned int, const std::vector<TensorInfo>&)
{
    return layer.GetDescriptor<ArgMinMaxDescriptor>().m_OutputType;
}
// A Constant layer has no inputs to derive a type from, so the type is that of the stored tensor,
// constant 0.
DataType ConstantOutput(const Layer& layer, unsigned int, const std::vector<TensorInfo>&)
{
    return layer.GetConstants().at(0)->m_Info.GetDataType();
}
DataType DetectionOutput(const Layer&, unsigned int, const std::vector<TensorInfo>&)
{
    return DataType::Float32;
}

// ---- shape rules ------------------------------------------------------------------------------------------

Shapes SameAsInput(const Layer&, const Shapes& in)
{
    return {in[0]};
}

// Output layers have no output slots, so an empty list is the complete answer.
Shapes NoOutputs(const Layer&, const Shapes&)
{
    return {};
}

// An Input layer has nothing to infer from, so it echoes the shape that SetTensorInfo stored on
// its own output slot. Until then the result is NotSpecified rather than an error; a layer that is
// handed such a shape as its input is refused by Layer::InferOutputShapes.
Shapes InferInput(const Layer& layer, const Shapes&)
{
    const OutputSlot& slot = layer.GetOutput(0);
    return {slot.IsTensorInfoSet() ? slot.GetTensorInfo().GetShape() : TensorShape(Dimensionality::NotSpecified)};
}

Shapes InferConstant(const Layer& layer, const Shapes&)
{
    return {layer.GetConstants().at(0)->m_Info.GetShape()};
}

// Used where the output sizes cannot be told from the input shapes. It returns one NotSpecified
// shape per output slot, so the list still has the right length for the caller.
Shapes InferDataDependent(const Layer& layer, const Shapes&)
{
    return Shapes(layer.GetNumOutputSlots(), TensorShape(Dimensionality::NotSpecified));
}

Shapes InferBroadcast(const Layer&, const Shapes& in)
{
    return {BroadcastShapes(in[0], in[1])};
}

// Requires matching inputs and does not broadcast: [1,4] and [3,4] are refused. ShapesMatch
// accepts a Scalar beside [1], and in that case the form of the first input is returned.
Shapes InferMerge(const Layer&, const Shapes& in)
{
    if (!ShapesMatch(in[0], in[1]))
    {
        Fail(fmt::format("its inputs differ in shape ({} and {})", ShapeToString(in[0]), ShapeToString(in[1])));
    }
    return {in[0]};
}

// Both outputs take the shape of input 0; input 1 has no influence on the result.
Shapes InferSwitch(const Layer&, const Shapes& in)
{
    return {in[0], in[0]};
}

Shapes InferRank(const Layer&, const Shapes&)
{
    return {TensorShape(Dimensionality::Scalar)};
}

// The result has one dimension, whose size is the rank of the input: [2,3,4] gives [3].
Shapes InferShapeOf(const Layer&, const Shapes& in)
{
    return {TensorShape({in[0].GetNumDimensions()})};
}

// The shape passes through unchanged, so the axis is only validated. It may count from the end:
// for an input of rank 4 the values -4 to 3 are accepted.
Shapes InferSoftmax(const Layer& layer, const Shapes& in)
{
    const int axis = layer.GetDescriptor<SoftmaxDescriptor>().m_Axis;
    // Made signed so that -rank is a negative number; in unsigned arithmetic the lower bound would
    // wrap and reject valid axes.
    const int rank = static_cast<int>(in[0].GetNumDimensions());
    if (axis < -rank || axis >= rank)
    {
        Fail(fmt::format("axis {} is outside [-{}, {}) for an input of rank {}", axis, rank, rank, rank));
    }
    return {in[0]};
}

Shapes InferNormalization(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<NormalizationDescriptor>();
    RequireRank(in[0], 4, "the input");
    RequireAtLeastOne(d.m_NormSize, "normalization size");
    return {in[0]};
}

// The order of the checks matters: the group count is a divisor in the last one, and the axis has
// to be in range before it indexes the shape. With 3 groups a dimension of 12 passes and one of 10
// fails. The shape itself does not change.
Shapes InferChannelShuffle(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<ChannelShuffleDescriptor>();
    RequireAtLeastOne(d.m_NumGroups, "number of groups");
    if (d.m_Axis >= in[0].GetNumDimensions())
    {
        Fail(fmt::format("axis {} is outside an input of rank {}", d.m_Axis, in[0].GetNumDimensions()));
    }
    if (in[0][d.m_Axis] % d.m_NumGroups != 0)
    {
        Fail(fmt::format("dimension {} ({}) is not a multiple of the {} groups", d.m_Axis, in[0][d.m_Axis],
                         d.m_NumGroups));
    }
    return {in[0]};
}

// Removes the searched axis and keeps the other dimensions in order. For an input [2,5,7], axis -2
// resolves to 1 and the output is [2,7].
Shapes InferArgMinMax(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<ArgMinMaxDescriptor>();
    const int rank = static_cast<int>(in[0].GetNumDimensions());
    if (d.m_Axis < -rank || d.m_Axis >= rank)
    {
        Fail(fmt::format("axis {} is outside [-{}, {}) for an input of rank {}", d.m_Axis, rank, rank, rank));
    }
    if (d.m_OutputType != DataType::Signed32 && d.m_OutputType != DataType::Signed64)
    {
        Fail(fmt::format("output type {} is not an index type (Signed32 or Signed64)",
                         GetDataTypeName(d.m_OutputType)));
    }
    const unsigned int axis = static_cast<unsigned int>(d.m_Axis < 0 ? d.m_Axis + rank : d.m_Axis);
    std::vector<unsigned int> sizes;
    for (unsigned int i = 0; i < in[0].GetNumDimensions(); ++i)
    {
        if (i != axis)
        {
            sizes.push_back(in[0][i]);
        }
    }
    // An input of one dimension has nothing left at this point. The result is then [1]; without
    // the push, MakeShape would turn the empty list into a Scalar.
    if (sizes.empty())
    {
        sizes.push_back(1);
    }
    return {MakeShape(sizes)};
}

// Replaces the gathered axis of the data by the whole shape of the indices. Data [4,5,6] with axis
// 1 and indices [2,3] give [4,2,3,6]. The rank can therefore grow beyond that of either input, and
// MakeShape refuses it once it exceeds MaxTensorDimensions.
Shapes InferGather(const Layer& layer, const Shapes& in)
{
    const int axis = layer.GetDescriptor<GatherDescriptor>().m_Axis;
    const TensorShape& params = in[0];
    const TensorShape& indices = in[1];
    const int rank = static_cast<int>(params.GetNumDimensions());
    if (axis < -rank || axis >= rank)
    {
        Fail(fmt::format("axis {} is outside [-{}, {}) for data of rank {}", axis, rank, rank, rank));
    }
    const unsigned int a = static_cast<unsigned int>(axis < 0 ? axis + rank : axis);
    std::vector<unsigned int> sizes;
    for (unsigned int i = 0; i < a; ++i)
    {
        sizes.push_back(params[i]);
    }
    // Scalar indices pick a single position and add no dimension: data [4,5,6] with axis 1 then
    // gives [4,6].
    if (indices.GetDimensionality() != Dimensionality::Scalar)
    {
        for (unsigned int i = 0; i < indices.GetNumDimensions(); ++i)
        {
            sizes.push_back(indices[i]);
        }
    }
    for (unsigned int i = a + 1; i < params.GetNumDimensions(); ++i)
    {
        sizes.push_back(params[i]);
    }
    return {MakeShape(sizes)};
}

// Moves squares of spatial cells into the depth: an NHWC input [1,4,4,3] with block size 2 becomes
// [1,2,2,12]. The number of elements stays the same, which is why height and width must divide
// evenly.
Shapes InferSpaceToDepth(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<SpaceToDepthDescriptor>();
    RequireRank(in[0], 4, "the input");
    RequireAtLeastOne(d.m_BlockSize, "block size");
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    // Starting from a copy of the input carries the batch over. The other three sizes are replaced
    // through the layout's indices, so NHWC and NCHW share this code.
    TensorShape out = in[0];
    const unsigned int h = in[0][layout.GetHeightIndex()];
    const unsigned int w = in[0][layout.GetWidthIndex()];
    if (h % d.m_BlockSize != 0 || w % d.m_BlockSize != 0)
    {
        Fail(fmt::format("height {} and width {} must be multiples of the block size {}", h, w, d.m_BlockSize));
    }
    out[layout.GetHeightIndex()] = h / d.m_BlockSize;
    out[layout.GetWidthIndex()] = w / d.m_BlockSize;
    out[layout.GetChannelsIndex()] = ToDim(static_cast<uint64_t>(in[0][layout.GetChannelsIndex()]) * d.m_BlockSize *
                                               d.m_BlockSize,
                                           "output depth");
    return {out};
}

// Undoes the shape change of InferSpaceToDepth: an NHWC input [1,2,2,12] with block size 2 becomes
// [1,4,4,3].
Shapes InferDepthToSpace(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<DepthToSpaceDescriptor>();
    RequireRank(in[0], 4, "the input");
    RequireAtLeastOne(d.m_BlockSize, "block size");
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    TensorShape out = in[0];
    // Squared in 64 bits on purpose. A block size of 65536 gives 4294967296, which would wrap to 0
    // in 32 bits and make the remainder below divide by zero.
    const uint64_t block2 = static_cast<uint64_t>(d.m_BlockSize) * d.m_BlockSize;
    const unsigned int c = in[0][layout.GetChannelsIndex()];
    if (c % block2 != 0)
    {
        Fail(fmt::format("depth {} must be a multiple of the squared block size {}", c, block2));
    }
    // A plain cast is enough because the quotient cannot exceed c, which already fits 32 bits.
    out[layout.GetChannelsIndex()] = static_cast<unsigned int>(c / block2);
    out[layout.GetHeightIndex()] =
        ToDim(static_cast<uint64_t>(in[0][layout.GetHeightIndex()]) * d.m_BlockSize, "output height");
    out[layout.GetWidthIndex()] =
        ToDim(static_cast<uint64_t>(in[0][layout.GetWidthIndex()]) * d.m_BlockSize, "output width");
    return {out};
}

// Runs before the permutation helpers so that entries and dimensions pair up one to one.
void RequirePermutationRank(const PermutationVector& p, const TensorShape& shape)
{
    if (p.GetSize() != shape.GetNumDimensions())
    {
        Fail(fmt::format("the permutation has {} entries but the input has {} dimensions", p.GetSize(),
                         shape.GetNumDimensions()));
    }
}

Shapes InferPermute(const Layer& layer, const Shapes& in)
{
    const auto& p = layer.GetDescriptor<PermuteDescriptor>().m_Permutation;
    RequirePermutationRank(p, in[0]);
    return {norviUtils::Permuted(in[0], p)};
}

Shapes InferTranspose(const Layer& layer, const Shapes& in)
{
    const auto& p = layer.GetDescriptor<TransposeDescriptor>().m_Permutation;
    RequirePermutationRank(p, in[0]);
    return {norviUtils::TransposeTensorShape(in[0], p)};
}

// Height and width come straight from the descriptor, while batch and channels carry over from the
// input. The two sampling flags do not affect the shape; their contradictory combination is
// refused here all the same.
Shapes InferResize(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<ResizeDescriptor>();
    RequireRank(in[0], 4, "the input");
    RequireAtLeastOne(d.m_TargetWidth, "target width");
    RequireAtLeastOne(d.m_TargetHeight, "target height");
    if (d.m_AlignCorners && d.m_HalfPixelCenters)
    {
        Fail("align corners and half-pixel centres cannot both be set");
    }
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    TensorShape out = in[0];
    out[layout.GetHeightIndex()] = d.m_TargetHeight;
    out[layout.GetWidthIndex()] = d.m_TargetWidth;
    return {out};
}

// The target has to be complete, as no dimension is worked out from the element count. An input
// [2,6] can become [3,4], since both hold 12 elements, but not [3,5].
Shapes InferReshape(const Layer& layer, const Shapes& in)
{
    const TensorShape& target = layer.GetDescriptor<ReshapeDescriptor>().m_TargetShape;
    if (target.GetDimensionality() == Dimensionality::NotSpecified || !target.AreAllDimensionsSpecified())
    {
        Fail("the target shape is not fully specified");
    }
    if (NumElements(target) != NumElements(in[0]))
    {
        Fail(fmt::format("the target shape {} holds {} elements but the input {} holds {}", ShapeToString(target),
                         NumElements(target), ShapeToString(in[0]), NumElements(in[0])));
    }
    return {target};
}

// Each dimension grows by its own pair of pads, batch and channels included: a size of 5 with the
// pads (1, 2) becomes 8. That is why the list needs exactly as many entries as the input has
// dimensions.
Shapes InferPad(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<PadDescriptor>();
    const unsigned int rank = in[0].GetNumDimensions();
    if (d.m_PadList.size() != rank)
    {
        Fail(fmt::format("the pad list has {} entries but the input has {} dimensions", d.m_PadList.size(), rank));
    }
    TensorShape out = in[0];
    for (unsigned int i = 0; i < rank; ++i)
    {
        const auto& pad = d.m_PadList[i];
        const unsigned int dim = in[0][i];
        // Reflect mirrors without the edge element, Symmetric with it: the pad cannot exceed what exists.
        const unsigned int limit = d.m_PaddingMode == PaddingMode::Reflect
                                       ? (dim > 0 ? dim - 1 : 0)
                                       : (d.m_PaddingMode == PaddingMode::Symmetric ? dim : UINT32_MAX);
        // Each side is tested on its own. For a size of 3, Reflect allows up to 2 per side and
        // Symmetric up to 3. A size of 0 allows no padding in either mode; the test on dim above
        // keeps 0 - 1 from wrapping.
        if (pad.first > limit || pad.second > limit)
        {
            Fail(fmt::format("padding ({}, {}) of dimension {} is larger than {} allows for a size of {}",
                             pad.first, pad.second, i,
                             d.m_PaddingMode == PaddingMode::Reflect ? "Reflect" : "Symmetric", dim));
        }
        out[i] = ToDim(static_cast<uint64_t>(dim) + pad.first + pad.second, "padded size");
    }
    return {out};
}

/// Positions of the spatial dimensions of an N-d block layout: after the batch for NHWC, after the channels for
/// NCHW.
unsigned int FirstSpatialDim(DataLayout layout)
{
    // The block entries apply to consecutive dimensions from this one on. With two entries that
    // means dimensions 1 and 2 for NHWC, and 2 and 3 for NCHW.
    return layout == DataLayout::NCHW ? 2u : 1u;
}

// Shared by the two block rules. The input needs blocks + 2 dimensions: batch, channels and one
// per block entry. This also guarantees that the dimension indices those rules compute from
// FirstSpatialDim exist.
void CheckBlockLists(size_t blocks, size_t pads, const TensorShape& in, const char* padName)
{
    if (blocks == 0)
    {
        Fail("the block shape is empty");
    }
    if (pads != blocks)
    {
        Fail(fmt::format("the block shape has {} entries but the {} list has {}", blocks, padName, pads));
    }
    if (in.GetNumDimensions() != blocks + 2)
    {
        Fail(fmt::format("a block shape of {} entries needs an input of {} dimensions, not {}", blocks, blocks + 2,
                         in.GetNumDimensions()));
    }
}

// Spatial sizes shrink by their block while the batch grows by the product of the blocks. An NHWC
// input [1,4,6,3] with blocks (2, 2) and no padding gives [4,2,3,3].
Shapes InferSpaceToBatchNd(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<SpaceToBatchNdDescriptor>();
    CheckBlockLists(d.m_BlockShape.size(), d.m_PadList.size(), in[0], "pad");
    const unsigned int first = FirstSpatialDim(d.m_DataLayout);
    TensorShape out = in[0];
    uint64_t batch = in[0][0];
    for (size_t i = 0; i < d.m_BlockShape.size(); ++i)
    {
        const unsigned int block = d.m_BlockShape[i];
        RequireAtLeastOne(block, "block size");
        const unsigned int dimIndex = first + static_cast<unsigned int>(i);
        const uint64_t padded = static_cast<uint64_t>(in[0][dimIndex]) + d.m_PadList[i].first + d.m_PadList[i].second;
        // Divisibility is tested on the padded size: a dimension of 5 with block size 2 passes
        // once the pads add 1, and yields 3.
        if (padded % block != 0)
        {
            Fail(fmt::format("padded dimension {} ({}) is not a multiple of the block size {}", dimIndex, padded,
                             block));
        }
        out[dimIndex] = ToDim(padded / block, "output size");
        // Checked at each step because a product of several blocks could exceed 64 bits before
        // ToDim sees it after the loop.
        if (!CheckedMul(batch, block, batch))
        {
            Fail("the output batch is too large");
        }
    }
    out[0] = ToDim(batch, "output batch");
    return {out};
}

// The reverse of InferSpaceToBatchNd: [4,2,3,3] in NHWC with blocks (2, 2) and no crops gives
// [1,4,6,3]. The batch is handled after the loop because it has to be divided by the product of
// all the blocks.
Shapes InferBatchToSpaceNd(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<BatchToSpaceNdDescriptor>();
    CheckBlockLists(d.m_BlockShape.size(), d.m_Crops.size(), in[0], "crops");
    const unsigned int first = FirstSpatialDim(d.m_DataLayout);
    TensorShape out = in[0];
    uint64_t blocks = 1;
    for (size_t i = 0; i < d.m_BlockShape.size(); ++i)
    {
        const unsigned int block = d.m_BlockShape[i];
        RequireAtLeastOne(block, "block size");
        if (!CheckedMul(blocks, block, blocks))
        {
            Fail("the block volume is too large");
        }
        const unsigned int dimIndex = first + static_cast<unsigned int>(i);
        const uint64_t full = static_cast<uint64_t>(in[0][dimIndex]) * block;
        const uint64_t crops = static_cast<uint64_t>(d.m_Crops[i].first) + d.m_Crops[i].second;
        // Compared before the subtraction, which would wrap otherwise. Crops that equal the full
        // size are accepted and leave a dimension of 0.
        if (crops > full)
        {
            Fail(fmt::format("crops ({}, {}) of dimension {} exceed its size {}", d.m_Crops[i].first,
                             d.m_Crops[i].second, dimIndex, full));
        }
        out[dimIndex] = ToDim(full - crops, "output size");
    }
    // The divisor is at least 1, since each factor has passed RequireAtLeastOne and the
    // multiplication was checked for overflow.
    if (in[0][0] % blocks != 0)
    {
        Fail(fmt::format("the batch {} is not a multiple of the block volume {}", in[0][0], blocks));
    }
    out[0] = static_cast<unsigned int>(in[0][0] / blocks);
    return {out};
}

// The sizes in the descriptor become the output shape as they stand; the begin positions matter
// only for whether each range stays inside its dimension. For a dimension of 10, begin 4 with size
// 6 ends exactly at the edge, while size 7 leaves it.
Shapes InferSlice(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<SliceDescriptor>();
    const unsigned int rank = in[0].GetNumDimensions();
    if (d.m_Begin.size() != rank || d.m_Size.size() != rank)
    {
        Fail(fmt::format("begin ({} entries) and size ({} entries) must have one entry per input dimension ({})",
                         d.m_Begin.size(), d.m_Size.size(), rank));
    }
    for (unsigned int i = 0; i < rank; ++i)
    {
        if (!RangeFits(d.m_Begin[i], d.m_Size[i], in[0][i]))
        {
            Fail(fmt::format("begin {} and size {} leave dimension {} of size {}", d.m_Begin[i], d.m_Size[i], i,
                             in[0][i]));
        }
    }
    return {MakeShape(d.m_Size)};
}

// The range arithmetic lives in ResolveStridedSlice. This rule keeps the output shape and drops
// the resolved starts, strides and counts.
Shapes InferStridedSlice(const Layer& layer, const Shapes& in)
{
    return {ResolveStridedSlice(layer.GetDescriptor<StridedSliceDescriptor>(), in[0]).m_OutputShape};
}

// Collecting into a set removes repeats, so the axes {1, 1} reduce dimension 1 once. An empty list
// selects every dimension. Axes are unsigned positions, so counting from the end is not available
// here.
std::set<unsigned int> ReductionAxes(const std::vector<unsigned int>& axes, unsigned int rank)
{
    std::set<unsigned int> result;
    for (unsigned int axis : axes)
    {
        if (axis >= rank)
        {
            Fail(fmt::format("axis {} is outside an input of rank {}", axis, rank));
        }
        result.insert(axis);
    }
    if (axes.empty())
    {
        for (unsigned int i = 0; i < rank; ++i)
        {
            result.insert(i);
        }
    }
    return result;
}

// Common to Mean and Reduce. Reducing [2,3,4] over axis 1 gives [2,1,4] with keepDims and [2,4]
// without.
TensorShape ReducedShape(const TensorShape& in, const std::vector<unsigned int>& axes, bool keepDims)
{
    const std::set<unsigned int> reduced = ReductionAxes(axes, in.GetNumDimensions());
    std::vector<unsigned int> sizes;
    for (unsigned int i = 0; i < in.GetNumDimensions(); ++i)
    {
        if (reduced.count(i) == 0)
        {
            sizes.push_back(in[i]);
        }
        else if (keepDims)
        {
            sizes.push_back(1);
        }
    }
    // Reached when every dimension is reduced and none is kept. The result is [1]; an empty list
    // would become a Scalar in MakeShape.
    if (sizes.empty())
    {
        sizes.push_back(1);
    }
    return MakeShape(sizes);
}

Shapes InferMean(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<MeanDescriptor>();
    return {ReducedShape(in[0], d.m_Axis, d.m_KeepDims)};
}

Shapes InferReduce(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<ReduceDescriptor>();
    return {ReducedShape(in[0], d.m_Axis, d.m_KeepDims)};
}

// The inputs must all match the shape stated in the descriptor, and a new dimension as large as
// the number of inputs is inserted at the axis. Three inputs [4,5] with axis 1 give [4,3,5].
Shapes InferStack(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<StackDescriptor>();
    if (d.m_NumInputs < 1)
    {
        Fail("it has no inputs");
    }
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (!ShapesMatch(in[i], d.m_InputShape))
        {
            Fail(fmt::format("input {} has shape {} but the descriptor says {}", i, ShapeToString(in[i]),
                             ShapeToString(d.m_InputShape)));
        }
    }
    const unsigned int rank = d.m_InputShape.GetNumDimensions();
    // An axis equal to the rank is valid and appends the new dimension: three inputs [4,5] with
    // axis 2 give [4,5,3].
    if (d.m_Axis > rank)
    {
        Fail(fmt::format("axis {} is beyond the {} dimensions of the inputs", d.m_Axis, rank));
    }
    std::vector<unsigned int> sizes = d.m_InputShape.AsVector();
    sizes.insert(sizes.begin() + d.m_Axis, d.m_NumInputs);
    return {MakeShape(sizes)};
}

// Places each input at the origin of its view, takes the bounding box as the output and then
// verifies that the views fill it. Inputs [2,3] at (0, 0) and [2,5] at (0, 3) give extents 2 and
// 8; their volumes 6 + 10 equal the 16 output elements. The concatenation axis is checked for
// range, but the sizes follow from the origins.
Shapes InferConcat(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<OriginsDescriptor>();
    const unsigned int rank = d.GetNumDimensions();
    if (d.GetNumViews() < 1)
    {
        Fail("it has no views");
    }
    if (d.GetConcatAxis() >= rank)
    {
        Fail(fmt::format("concatenation axis {} is outside the {} dimensions", d.GetConcatAxis(), rank));
    }
    // Kept in 64 bits because an origin plus a size can exceed 32 bits; ToDim narrows the result
    // further down.
    std::vector<uint64_t> extent(rank, 0);
    uint64_t volume = 0;
    for (uint32_t v = 0; v < d.GetNumViews(); ++v)
    {
        // Has to precede the loop below, which reads `rank` sizes from this input and `rank`
        // entries from the view's origin.
        if (in[v].GetNumDimensions() != rank)
        {
            Fail(fmt::format("input {} has {} dimensions, the views have {}", v, in[v].GetNumDimensions(), rank));
        }
        const uint32_t* origin = d.GetViewOrigin(v);
        for (unsigned int i = 0; i < rank; ++i)
        {
            extent[i] = std::max(extent[i], static_cast<uint64_t>(origin[i]) + in[v][i]);
        }
        volume += NumElements(in[v]);
    }
    std::vector<unsigned int> sizes;
    uint64_t outVolume = 1;
    for (unsigned int i = 0; i < rank; ++i)
    {
        sizes.push_back(ToDim(extent[i], "output size"));
        // The product must be exact, since it is compared with the sum of the view volumes at the
        // end; a wrapped value could make an incomplete tiling look complete.
        if (!CheckedMul(outVolume, extent[i], outVolume))
        {
            Fail("the output is too large");
        }
    }
    // The views must tile the output exactly: no overlap and no gap.
    for (uint32_t a = 0; a < d.GetNumViews(); ++a)
    {
        for (uint32_t b = a + 1; b < d.GetNumViews(); ++b)
        {
            // A view without elements covers nothing and is left out. The range test below would
            // otherwise report an overlap for an empty view that lies inside another one.
            bool overlap = NumElements(in[a]) > 0 && NumElements(in[b]) > 0;
            for (unsigned int i = 0; i < rank && overlap; ++i)
            {
                const uint64_t a0 = d.GetViewOrigin(a)[i], a1 = a0 + in[a][i];
                const uint64_t b0 = d.GetViewOrigin(b)[i], b1 = b0 + in[b][i];
                // The ranges are half-open, so views that merely touch, such as [0, 3) and [3, 8),
                // do not overlap. Two boxes overlap only if their ranges meet on every axis, hence
                // the loop stops at the first axis that separates them.
                overlap = a0 < b1 && b0 < a1;
            }
            if (overlap)
            {
                Fail(fmt::format("views {} and {} overlap", a, b));
            }
        }
    }
    // With overlaps ruled out and each view inside the bounding box, equal volumes mean there is
    // no gap. Two [2,2] inputs at (0, 0) and (2, 2) cover 8 of 16 elements and fail here.
    if (volume != outVolume)
    {
        Fail(fmt::format("the views cover {} of the {} output elements", volume, outVolume));
    }
    return {MakeShape(sizes)};
}

// Each view cuts a box out of the input, given by origin and size, and its size becomes the shape
// of one output. The boxes must lie inside the input. Unlike in InferConcat, they are not required
// to cover it.
Shapes InferSplitter(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<ViewsDescriptor>();
    const unsigned int rank = in[0].GetNumDimensions();
    if (d.GetNumDimensions() != rank)
    {
        Fail(fmt::format("the views have {} dimensions but the input has {}", d.GetNumDimensions(), rank));
    }
    Shapes out;
    for (uint32_t v = 0; v < d.GetNumViews(); ++v)
    {
        const uint32_t* origin = d.GetViewOrigin(v);
        const uint32_t* size = d.GetViewSizes(v);
        for (unsigned int i = 0; i < rank; ++i)
        {
            if (!RangeFits(origin[i], size[i], in[0][i]))
            {
                Fail(fmt::format("view {} (origin {}, size {}) leaves dimension {} of size {}", v, origin[i], size[i],
                                 i, in[0][i]));
            }
        }
        out.push_back(MakeShape(std::vector<unsigned int>(size, size + rank)));
    }
    return out;
}

// Looks up a constant by position and turns a missing one into an error that names it. The
// returned reference points into the layer's own constant, so it lasts as long as the layer holds
// that constant.
const TensorShape& ConstantShape(const Layer& layer, size_t index, const char* what)
{
    if (index >= layer.GetConstants().size())
    {
        Fail(fmt::format("it has no {}", what));
    }
    return layer.GetConstants()[index]->m_Info.GetShape();
}

// For kinds that store weights as constant 0 and biases as constant 1. The element count alone
// decides, so [32] and [1,1,1,32] both suit 32 output channels. With biases disabled, constant 1
// is not looked up.
void CheckBias(const Layer& layer, bool enabled, unsigned int outputChannels)
{
    if (!enabled)
    {
        return;
    }
    const TensorShape& bias = ConstantShape(layer, 1, "biases");
    if (NumElements(bias) != outputChannels)
    {
        Fail(fmt::format("the biases {} must hold one value per output channel ({})", ShapeToString(bias),
                         outputChannels));
    }
}

// Must run before WindowOutputSize, which divides by the stride. If both strides are 0, the
// message names the width.
template <typename Descriptor>
void CheckStrides2d(const Descriptor& d)
{
    if (d.m_StrideX < 1 || d.m_StrideY < 1)
    {
        Fail(fmt::format("stride 0 on {}; strides must be at least 1", d.m_StrideX < 1 ? "width" : "height"));
    }
}

// Three-axis counterpart of CheckStrides2d, needed for the same division. The 3-D rules call it
// before they compute a size.
template <typename Descriptor>
void CheckStrides3d(const Descriptor& d)
{
    if (d.m_StrideX < 1 || d.m_StrideY < 1 || d.m_StrideZ < 1)
    {
        Fail("stride 0; strides must be at least 1");
    }
}

/// Height and width of a window's output, from the descriptor's pads and strides.
template <typename Descriptor>
void SetWindowOutput2d(TensorShape& out, const TensorShape& input, const norviUtils::DataLayoutIndexed& layout,
                       const Descriptor& d, uint32_t kernelHeight, uint32_t kernelWidth, uint32_t dilationY,
                       uint32_t dilationX, bool ceiling)
{
    // Writes the two spatial sizes of `out` and nothing else; batch and channels are the caller's
    // business. Pads and strides come from the descriptor, while kernel and dilation are
    // parameters because the kinds obtain them from different places.
    out[layout.GetHeightIndex()] = WindowOutputSize(input[layout.GetHeightIndex()], d.m_PadTop, d.m_PadBottom,
                                                    kernelHeight, d.m_StrideY, dilationY, ceiling, "height");
    out[layout.GetWidthIndex()] = WindowOutputSize(input[layout.GetWidthIndex()], d.m_PadLeft, d.m_PadRight,
                                                   kernelWidth, d.m_StrideX, dilationX, ceiling, "width");
}

/// Depth, height and width of a window's output.
template <typename Descriptor>
void SetWindowOutput3d(TensorShape& out, const TensorShape& input, const norviUtils::DataLayoutIndexed& layout,
                       const Descriptor& d, uint32_t kernelDepth, uint32_t kernelHeight, uint32_t kernelWidth,
                       uint32_t dilationZ, uint32_t dilationY, uint32_t dilationX, bool ceiling)
{
    // Handles the depth itself and leaves height and width to the 2-D version, so the three axes
    // follow one formula.
    out[layout.GetDepthIndex()] = WindowOutputSize(input[layout.GetDepthIndex()], d.m_PadFront, d.m_PadBack,
                                                   kernelDepth, d.m_StrideZ, dilationZ, ceiling, "depth");
    SetWindowOutput2d(out, input, layout, d, kernelHeight, kernelWidth, dilationY, dilationX, ceiling);
}

/// The 4-D input and 4-D constant weights of a 2-D convolution kind.
const TensorShape& ImageKernelWeights(const Layer& layer, const TensorShape& input)
{
    // Both ranks are settled here, so callers can index the input and the weights through a
    // four-dimensional layout without further checks.
    RequireRank(input, 4, "the input");
    const TensorShape& weights = ConstantShape(layer, 0, "weights");
    RequireRank(weights, 4, "the weights");
    return weights;
}

/// Weights [O, H, W, I] for NHWC and [O, I, H, W] for NCHW (the data layout with O in place of N) must take
/// the input's channels.
void CheckWeightInputChannels(const TensorShape& weights, const TensorShape& input,
                              const norviUtils::DataLayoutIndexed& layout)
{
    // Applying the layout's channel index to the weights works because O takes the place of N and
    // the other positions coincide. NHWC weights [32,3,3,16] therefore need an input with 16
    // channels.
    const unsigned int inChannels = input[layout.GetChannelsIndex()];
    if (weights[layout.GetChannelsIndex()] != inChannels)
    {
        Fail(fmt::format("the weights {} expect {} input channels, the input {} has {}", ShapeToString(weights),
                         weights[layout.GetChannelsIndex()], ShapeToString(input), inChannels));
    }
}

// A dilation of 0 would shrink any kernel to a single cell in WindowOutputSize, as (kernel - 1) *
// 0 + 1 is 1, so it is refused together with zero strides.
template <typename Descriptor>
void CheckConvSteps(const Descriptor& d)
{
    CheckStrides2d(d);
    if (d.m_DilationX < 1 || d.m_DilationY < 1)
    {
        Fail(fmt::format("dilation 0 on {}; dilations must be at least 1", d.m_DilationX < 1 ? "width" : "height"));
    }
}

// Output channels come from weights[0] and the spatial sizes from the window formula. NHWC input
// [1,224,224,3] with weights [32,3,3,3], stride 2 and pads (0, 1) on both axes: 225 - 3 = 222,
// then 222 / 2 + 1 = 112, so the output is [1,112,112,32].
Shapes InferConvolution2d(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<Convolution2dDescriptor>();
    CheckConvSteps(d);
    const TensorShape& weights = ImageKernelWeights(layer, in[0]);
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    CheckWeightInputChannels(weights, in[0], layout);
    TensorShape out = in[0];
    out[layout.GetChannelsIndex()] = weights[0];
    // The kernel size is read from the weights with the input's layout, as both keep height and
    // width at the same positions. The final false selects rounding down.
    SetWindowOutput2d(out, in[0], layout, d, weights[layout.GetHeightIndex()], weights[layout.GetWidthIndex()],
                      d.m_DilationY, d.m_DilationX, false);
    CheckBias(layer, d.m_BiasEnabled, weights[0]);
    return {out};
}

// The weights are [1, H, W, I*M] in both data layouts, so they are read at fixed positions while
// the input goes through the layout. An input of 8 channels with weights [1,3,3,16] means a
// multiplier of 2 and 16 output channels.
Shapes InferDepthwiseConvolution2d(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<DepthwiseConvolution2dDescriptor>();
    CheckConvSteps(d);
    const TensorShape& weights = ImageKernelWeights(layer, in[0]);
    if (weights[0] != 1)
    {
        Fail(fmt::format("the weights {} must be [1, H, W, I*M]", ShapeToString(weights)));
    }
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    const unsigned int inChannels = in[0][layout.GetChannelsIndex()];
    const unsigned int outChannels = weights[3];
    // The zero test stands first because the remainder divides by the number of input channels.
    if (inChannels == 0 || outChannels % inChannels != 0)
    {
        Fail(fmt::format("the weights {} hold {} channels, not a multiple of the {} input channels",
                         ShapeToString(weights), outChannels, inChannels));
    }
    TensorShape out = in[0];
    out[layout.GetChannelsIndex()] = outChannels;
    SetWindowOutput2d(out, in[0], layout, d, weights[1], weights[2], d.m_DilationY, d.m_DilationX, false);
    CheckBias(layer, d.m_BiasEnabled, outChannels);
    return {out};
}

// Runs the convolution size formula backwards: input 4, stride 2, kernel 3 and pads (1, 0) give 2
// * 3 + 3 = 9, less 1 is 8. An input of 0 counts as zero steps, so that input - 1 does not wrap.
unsigned int TransposeConvSize(unsigned int input, uint32_t stride, unsigned int kernel, uint32_t padBefore,
                               uint32_t padAfter, const char* axis)
{
    const uint64_t full = static_cast<uint64_t>(stride) * (input > 0 ? input - 1 : 0) + kernel;
    const uint64_t pads = static_cast<uint64_t>(padBefore) + padAfter;
    // Equality fails as well, so at least one output element remains and the subtraction below
    // cannot wrap.
    if (pads >= full)
    {
        Fail(fmt::format("padding {} removes the whole output ({}) on {}", pads, full, axis));
    }
    return ToDim(full - pads, "output size");
}

// Takes the output size from the descriptor if one is given, and from TransposeConvSize otherwise.
// An explicit shape is useful because a strided convolution maps several sizes to one: with kernel
// 3 and stride 2, inputs of 7 and 8 both shrink to 3, so going back is ambiguous.
Shapes InferTransposeConvolution2d(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<TransposeConvolution2dDescriptor>();
    CheckStrides2d(d);
    const TensorShape& weights = ImageKernelWeights(layer, in[0]);
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    CheckWeightInputChannels(weights, in[0], layout);
    CheckBias(layer, d.m_BiasEnabled, weights[0]);
    if (d.m_OutputShapeEnabled)
    {
        if (d.m_OutputShape.size() != 4)
        {
            Fail(fmt::format("the explicit output shape has {} entries, not 4", d.m_OutputShape.size()));
        }
        TensorShape out = MakeShape(d.m_OutputShape);
        // Batch and channels are already determined by the input and the weights, so the explicit
        // shape has to agree with them. Its height and width are taken as given.
        if (out[0] != in[0][0] || out[layout.GetChannelsIndex()] != weights[0])
        {
            Fail(fmt::format("the explicit output shape {} does not fit the batch {} and the {} output channels",
                             ShapeToString(out), in[0][0], weights[0]));
        }
        return {out};
    }
    TensorShape out = in[0];
    out[layout.GetChannelsIndex()] = weights[0];
    out[layout.GetHeightIndex()] = TransposeConvSize(in[0][layout.GetHeightIndex()], d.m_StrideY,
                                                     weights[layout.GetHeightIndex()], d.m_PadTop, d.m_PadBottom,
                                                     "height");
    out[layout.GetWidthIndex()] = TransposeConvSize(in[0][layout.GetWidthIndex()], d.m_StrideX,
                                                    weights[layout.GetWidthIndex()], d.m_PadLeft, d.m_PadRight,
                                                    "width");
    return {out};
}

// Here the weights are input 1 and the biases input 2, not constants of the layer, so
// ConstantShape and CheckBias do not apply. The channels sit at fixed positions of the weights:
// [3,3,3,16,32] takes 16 channels and produces 32.
Shapes InferConvolution3d(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<Convolution3dDescriptor>();
    CheckStrides3d(d);
    if (d.m_DilationX < 1 || d.m_DilationY < 1 || d.m_DilationZ < 1)
    {
        Fail("dilation 0; dilations must be at least 1");
    }
    RequireRank(in[0], 5, "the input");
    const TensorShape& weights = in[1];
    // Weights [D, H, W, I, O] in both layouts.
    RequireRank(weights, 5, "the weights");
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    const unsigned int inChannels = in[0][layout.GetChannelsIndex()];
    if (weights[3] != inChannels)
    {
        Fail(fmt::format("the weights {} expect {} input channels, the input {} has {}", ShapeToString(weights),
                         weights[3], ShapeToString(in[0]), inChannels));
    }
    // The flag is tested first so that in[2] is not read when biases are disabled.
    if (d.m_BiasEnabled && NumElements(in[2]) != weights[4])
    {
        Fail(fmt::format("the biases {} must hold one value per output channel ({})", ShapeToString(in[2]),
                         weights[4]));
    }
    TensorShape out = in[0];
    out[layout.GetChannelsIndex()] = weights[4];
    out[layout.GetDepthIndex()] = WindowOutputSize(in[0][layout.GetDepthIndex()], d.m_PadFront, d.m_PadBack,
                                                   weights[0], d.m_StrideZ, d.m_DilationZ, false, "depth");
    SetWindowOutput2d(out, in[0], layout, d, weights[1], weights[2], d.m_DilationY, d.m_DilationX, false);
    return {out};
}

// The pool size plays the part of the kernel, with a dilation of 1, and the channels stay as they
// are. The rounding mode comes from the descriptor, whereas the convolutions round down.
Shapes InferPooling2d(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<Pooling2dDescriptor>();
    RequireAtLeastOne(d.m_PoolWidth, "pool width");
    RequireAtLeastOne(d.m_PoolHeight, "pool height");
    CheckStrides2d(d);
    RequireRank(in[0], 4, "the input");
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    TensorShape out = in[0];
    SetWindowOutput2d(out, in[0], layout, d, d.m_PoolHeight, d.m_PoolWidth, 1, 1,
                      d.m_OutputShapeRounding == OutputShapeRounding::Ceiling);
    return {out};
}

Shapes InferPooling3d(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<Pooling3dDescriptor>();
    RequireAtLeastOne(d.m_PoolWidth, "pool width");
    RequireAtLeastOne(d.m_PoolHeight, "pool height");
    RequireAtLeastOne(d.m_PoolDepth, "pool depth");
    CheckStrides3d(d);
    RequireRank(in[0], 5, "the input");
    const norviUtils::DataLayoutIndexed layout(d.m_DataLayout);
    TensorShape out = in[0];
    // The pool sizes go in as depth, height and width; the three 1s after them are the dilations
    // in the same order.
    SetWindowOutput3d(out, in[0], layout, d, d.m_PoolDepth, d.m_PoolHeight, d.m_PoolWidth, 1, 1, 1,
                      d.m_OutputShapeRounding == OutputShapeRounding::Ceiling);
    return {out};
}

// Regards the input as rows that are as long as the input size of the weights, whatever its own
// dimensions are. Input [2,3,4] holds 24 elements, so weights [12,10] see 2 rows and the output is
// [2,10].
Shapes InferFullyConnected(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<FullyConnectedDescriptor>();
    const TensorShape& weights = in[1];
    RequireRank(weights, 2, "the weights");
    // Weights are [inputs, outputs], or [outputs, inputs] when transposed.
    const unsigned int inputSize = d.m_TransposeWeightMatrix ? weights[1] : weights[0];
    const unsigned int outputSize = d.m_TransposeWeightMatrix ? weights[0] : weights[1];
    const uint64_t elements = NumElements(in[0]);
    // The zero test protects the remainder here and the division in the return statement.
    if (inputSize == 0 || elements % inputSize != 0)
    {
        Fail(fmt::format("the input {} does not split into rows of the {} inputs of the weights {}",
                         ShapeToString(in[0]), inputSize, ShapeToString(weights)));
    }
    // As in InferConvolution3d, the flag comes first so that in[2] is read only if biases are
    // enabled.
    if (d.m_BiasEnabled && NumElements(in[2]) != outputSize)
    {
        Fail(fmt::format("the biases {} must hold one value per output ({})", ShapeToString(in[2]), outputSize));
    }
    return {TensorShape({ToDim(elements / inputSize, "batch size"), outputSize})};
}

// The shape passes through; the work lies in checking constants 0 to 3, which must be stored in
// the order of the names below. The count of values decides, not the rank of each constant.
Shapes InferBatchNormalization(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<BatchNormalizationDescriptor>();
    const unsigned int rank = in[0].GetNumDimensions();
    if (rank < 2)
    {
        Fail(fmt::format("the input {} has no channel dimension", ShapeToString(in[0])));
    }
    // For NHWC the channels are the last dimension at any rank, otherwise they are dimension 1.
    // Both positions need the rank of at least 2 tested above.
    const unsigned int channels = d.m_DataLayout == DataLayout::NHWC ? in[0][rank - 1] : in[0][1];
    static const char* const names[] = {"mean", "variance", "beta", "gamma"};
    for (size_t i = 0; i < 4; ++i)
    {
        const TensorShape& shape = ConstantShape(layer, i, names[i]);
        if (NumElements(shape) != channels)
        {
            Fail(fmt::format("the {} {} must hold one value per channel ({})", names[i], ShapeToString(shape),
                             channels));
        }
    }
    return {in[0]};
}

// The output sizes follow from the descriptor, not from the number of anchors: 10 detections with
// 3 classes each give 30 entries and the shapes [1,30,4], [1,30], [1,30] and [1].
Shapes InferDetectionPostProcess(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<DetectionPostProcessDescriptor>();
    RequireAtLeastOne(d.m_MaxDetections, "maximum number of detections");
    RequireAtLeastOne(d.m_MaxClassesPerDetection, "maximum number of classes per detection");
    RequireAtLeastOne(d.m_NumClasses, "number of classes");
    const TensorShape& boxes = in[0];
    const TensorShape& scores = in[1];
    const TensorShape& anchors = ConstantShape(layer, 0, "anchors");
    RequireRank(boxes, 3, "the box encodings");
    RequireRank(scores, 3, "the scores");
    RequireRank(anchors, 2, "the anchors");
    if (boxes[2] != 4 || anchors[1] != 4)
    {
        Fail(fmt::format("box encodings {} and anchors {} must hold 4 values per box", ShapeToString(boxes),
                         ShapeToString(anchors)));
    }
    // The anchors set the count that the other two must share: anchors [100,4] need 100 as the
    // middle dimension of both the box encodings and the scores.
    if (boxes[1] != anchors[0] || scores[1] != anchors[0])
    {
        Fail(fmt::format("box encodings {}, scores {} and anchors {} disagree on the number of anchors",
                         ShapeToString(boxes), ShapeToString(scores), ShapeToString(anchors)));
    }
    // More score columns than classes are accepted; fewer are not.
    if (scores[2] < d.m_NumClasses)
    {
        Fail(fmt::format("the scores {} hold fewer than the {} classes", ShapeToString(scores), d.m_NumClasses));
    }
    const unsigned int detected =
        ToDim(static_cast<uint64_t>(d.m_MaxDetections) * d.m_MaxClassesPerDetection, "number of detections");
    return {TensorShape({1, detected, 4}), TensorShape({1, detected}), TensorShape({1, detected}), TensorShape({1})};
}

/// The sizes of a recurrent layer from its weights: units from input-to-forget [units, inputs], output size from
/// recurrent-to-forget [units, outputs].
struct LstmSizes
{
    unsigned int m_Units;
    unsigned int m_Output;
    unsigned int m_Input;
};

// Picks the two weights by position, so an LSTM kind that uses this function must store
// input-to-forget as constant 0 and recurrent-to-forget as constant 3. Weights [20,8] and [20,16]
// mean 20 units, 8 inputs and 16 outputs.
LstmSizes GetLstmSizes(const Layer& layer)
{
    const TensorShape& inputToForget = ConstantShape(layer, 0, "input-to-forget weights");
    const TensorShape& recurrentToForget = ConstantShape(layer, 3, "recurrent-to-forget weights");
    RequireRank(inputToForget, 2, "the input-to-forget weights");
    RequireRank(recurrentToForget, 2, "the recurrent-to-forget weights");
    // The values follow the member order: units, output, input. Both units and output are
    // unsigned, so the compiler would not notice a swap.
    return {inputToForget[0], recurrentToForget[1], inputToForget[1]};
}

// Input 1 is the output state and input 2 the cell state. They differ in width if the output size
// is not the number of units, so their order matters.
void CheckLstmState(const Shapes& in, unsigned int batch, const LstmSizes& s)
{
    RequireRank(in[1], 2, "the output state");
    RequireRank(in[2], 2, "the cell state");
    if (in[1][0] != batch || in[1][1] != s.m_Output)
    {
        Fail(fmt::format("the output state {} must be [{}, {}]", ShapeToString(in[1]), batch, s.m_Output));
    }
    if (in[2][0] != batch || in[2][1] != s.m_Units)
    {
        Fail(fmt::format("the cell state {} must be [{}, {}]", ShapeToString(in[2]), batch, s.m_Units));
    }
}

// Returns four shapes in slot order: scratch space, output state, cell state and output. With
// batch 2, 20 units and 16 outputs, and CIFG off, they are [2,80], [2,16], [2,20] and [2,16].
Shapes InferLstm(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<LstmDescriptor>();
    const LstmSizes s = GetLstmSizes(layer);
    RequireRank(in[0], 2, "the input");
    if (in[0][1] != s.m_Input)
    {
        Fail(fmt::format("the input {} does not have the {} inputs of the weights", ShapeToString(in[0]), s.m_Input));
    }
    const unsigned int batch = in[0][0];
    CheckLstmState(in, batch, s);
    // With CIFG the input gate is coupled to the forget gate and needs no scratch space of its
    // own: 20 units take 60 values instead of 80.
    const unsigned int gates = d.m_CifgEnabled ? 3u : 4u;
    return {TensorShape({batch, ToDim(static_cast<uint64_t>(s.m_Units) * gates, "scratch size")}),
            TensorShape({batch, s.m_Output}), TensorShape({batch, s.m_Units}), TensorShape({batch, s.m_Output})};
}

// The input is [time, batch, inputs] when time-major and [batch, time, inputs] otherwise. The flag
// matters for finding the batch that the states must match; the output keeps the first two
// dimensions in the order they came in.
Shapes InferUnidirectionalSequenceLstm(const Layer& layer, const Shapes& in)
{
    const auto& d = layer.GetDescriptor<LstmDescriptor>();
    const LstmSizes s = GetLstmSizes(layer);
    RequireRank(in[0], 3, "the input");
    if (in[0][2] != s.m_Input)
    {
        Fail(fmt::format("the input {} does not have the {} inputs of the weights", ShapeToString(in[0]), s.m_Input));
    }
    const unsigned int batch = d.m_TimeMajor ? in[0][1] : in[0][0];
    CheckLstmState(in, batch, s);
    return {TensorShape({in[0][0], in[0][1], s.m_Output})};
}

// Follows InferLstm except that there is no scratch output: the three shapes are output state,
// cell state and output.
Shapes InferQLstm(const Layer& layer, const Shapes& in)
{
    const LstmSizes s = GetLstmSizes(layer);
    RequireRank(in[0], 2, "the input");
    if (in[0][1] != s.m_Input)
    {
        Fail(fmt::format("the input {} does not have the {} inputs of the weights", ShapeToString(in[0]), s.m_Input));
    }
    const unsigned int batch = in[0][0];
    CheckLstmState(in, batch, s);
    return {TensorShape({batch, s.m_Output}), TensorShape({batch, s.m_Units}), TensorShape({batch, s.m_Output})};
}

Shapes InferQuantizedLstm(const Layer& layer, const Shapes& in)
{
    // Input [batch, inputs]; cell state in and output state in, both [batch, outputs].
    const TensorShape& inputToInput = ConstantShape(layer, 0, "input-to-input weights");
    RequireRank(inputToInput, 2, "the input-to-input weights");
    RequireRank(in[0], 2, "the input");
    // This kind has its own constant order, so GetLstmSizes does not fit. The number of outputs is
    // also the width of the cell state, which is why one loop can check both state inputs against
    // the same size.
    const unsigned int outputs = inputToInput[0];
    if (in[0][1] != inputToInput[1])
    {
        Fail(fmt::format("the input {} does not have the {} inputs of the weights", ShapeToString(in[0]),
                         inputToInput[1]));
    }
    const unsigned int batch = in[0][0];
    for (unsigned int i = 1; i < 3; ++i)
    {
        RequireRank(in[i], 2, "a state input");
        if (in[i][0] != batch || in[i][1] != outputs)
        {
            Fail(fmt::format("state input {} {} must be [{}, {}]", i, ShapeToString(in[i]), batch, outputs));
        }
    }
    return {TensorShape({batch, outputs}), TensorShape({batch, outputs})};
}

Shapes InferL2Normalization(const Layer&, const Shapes& in)
{
    if (in[0].GetNumDimensions() < 1)
    {
        Fail("the input has no dimensions");
    }
    return {in[0]};
}

Shapes InferInstanceNormalization(const Layer&, const Shapes& in)
{
    RequireRank(in[0], 4, "the input");
    return {in[0]};
}

// The input holds the dimensions of the result as values, and a shape rule sees shapes alone. The
// output therefore stays NotSpecified, and only the rank of the input can be checked.
Shapes InferFill(const Layer& layer, const Shapes& in)
{
    RequireRank(in[0], 1, "the shape input");
    return InferDataDependent(layer, in);
}

// ---- the table --------------------------------------------------------------------------------------------

#define NORVI_KIND(kind, inputs, outputs, infer, outputType, flattened)                                            \
    LayerKind                                                                                                      \
    {                                                                                                              \
        LayerType::kind, #kind, inputs, outputs, infer, outputType, flattened                                      \
    }

// One row per kind: slot counts, shape rule, output type function or null, and a flag. The
// functions in a row must suit one another: a rule that reads in[1] needs two inputs, and one that
// calls GetDescriptor needs that kind's descriptor type. The order of rows is free, as lookups go
// through KindIndex.
const std::vector<LayerKind>& KindTable()
{
    static const std::vector<LayerKind> table = {
        NORVI_KIND(Activation, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
        NORVI_KIND(Addition, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(ArgMinMax, Fixed<1>, Fixed<1>, InferArgMinMax, ArgMinMaxOutput, false),
        NORVI_KIND(BatchNormalization, Fixed<1>, Fixed<1>, InferBatchNormalization, nullptr, false),
        NORVI_KIND(BatchToSpaceNd, Fixed<1>, Fixed<1>, InferBatchToSpaceNd, nullptr, false),
        NORVI_KIND(Comparison, Fixed<2>, Fixed<1>, InferBroadcast, BooleanOutput, false),
        NORVI_KIND(Concat, ConcatInputs, Fixed<1>, InferConcat, nullptr, false),
        NORVI_KIND(Constant, Fixed<0>, Fixed<1>, InferConstant, ConstantOutput, false),
        NORVI_KIND(Convolution2d, Fixed<1>, Fixed<1>, InferConvolution2d, nullptr, false),
        NORVI_KIND(DepthToSpace, Fixed<1>, Fixed<1>, InferDepthToSpace, nullptr, false),
        NORVI_KIND(DepthwiseConvolution2d, Fixed<1>, Fixed<1>, InferDepthwiseConvolution2d, nullptr, false),
        NORVI_KIND(Dequantize, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
        NORVI_KIND(DetectionPostProcess, Fixed<2>, Fixed<4>, InferDetectionPostProcess, DetectionOutput, false),
        NORVI_KIND(Division, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(ElementwiseUnary, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
        NORVI_KIND(Fill, Fixed<1>, Fixed<1>, InferFill, nullptr, false),
        NORVI_KIND(Floor, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
        NORVI_KIND(FullyConnected, FullyConnectedInputs, Fixed<1>, InferFullyConnected, nullptr, true),
        NORVI_KIND(Gather, Fixed<2>, Fixed<1>, InferGather, nullptr, false),
        NORVI_KIND(Input, Fixed<0>, Fixed<1>, InferInput, nullptr, false),
        NORVI_KIND(InstanceNormalization, Fixed<1>, Fixed<1>, InferInstanceNormalization, nullptr, false),
        NORVI_KIND(L2Normalization, Fixed<1>, Fixed<1>, InferL2Normalization, nullptr, false),
        NORVI_KIND(LogicalBinary, Fixed<2>, Fixed<1>, InferBroadcast, BooleanOutput, false),
        NORVI_KIND(LogSoftmax, Fixed<1>, Fixed<1>, InferSoftmax, nullptr, false),
        NORVI_KIND(Lstm, Fixed<3>, Fixed<4>, InferLstm, nullptr, false),
        NORVI_KIND(QLstm, Fixed<3>, Fixed<3>, InferQLstm, nullptr, false),
        NORVI_KIND(Maximum, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(Mean, Fixed<1>, Fixed<1>, InferMean, nullptr, true),
        NORVI_KIND(Merge, Fixed<2>, Fixed<1>, InferMerge, nullptr, false),
        NORVI_KIND(Minimum, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(Multiplication, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(Normalization, Fixed<1>, Fixed<1>, InferNormalization, nullptr, false),
        NORVI_KIND(Output, Fixed<1>, Fixed<0>, NoOutputs, nullptr, false),
        NORVI_KIND(Pad, Fixed<1>, Fixed<1>, InferPad, nullptr, false),
        NORVI_KIND(Permute, Fixed<1>, Fixed<1>, InferPermute, nullptr, false),
        NORVI_KIND(Pooling2d, Fixed<1>, Fixed<1>, InferPooling2d, nullptr, false),
        NORVI_KIND(Prelu, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(Quantize, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
        NORVI_KIND(QuantizedLstm, Fixed<3>, Fixed<2>, InferQuantizedLstm, nullptr, false),
        NORVI_KIND(Reshape, Fixed<1>, Fixed<1>, InferReshape, nullptr, false),
        NORVI_KIND(Rank, Fixed<1>, Fixed<1>, InferRank, Signed32Output, false),
        NORVI_KIND(Resize, Fixed<1>, Fixed<1>, InferResize, nullptr, false),
        NORVI_KIND(Reduce, Fixed<1>, Fixed<1>, InferReduce, nullptr, true),
        NORVI_KIND(Slice, Fixed<1>, Fixed<1>, InferSlice, nullptr, false),
        NORVI_KIND(Softmax, Fixed<1>, Fixed<1>, InferSoftmax, nullptr, false),
        NORVI_KIND(SpaceToBatchNd, Fixed<1>, Fixed<1>, InferSpaceToBatchNd, nullptr, false),
        NORVI_KIND(SpaceToDepth, Fixed<1>, Fixed<1>, InferSpaceToDepth, nullptr, false),
        NORVI_KIND(Splitter, Fixed<1>, SplitterOutputs, InferSplitter, nullptr, false),
        NORVI_KIND(Stack, StackInputs, Fixed<1>, InferStack, nullptr, false),
        NORVI_KIND(StandIn, StandInInputs, StandInOutputs, InferDataDependent, nullptr, false),
        NORVI_KIND(StridedSlice, Fixed<1>, Fixed<1>, InferStridedSlice, nullptr, false),
        NORVI_KIND(Subtraction, Fixed<2>, Fixed<1>, InferBroadcast, nullptr, false),
        NORVI_KIND(Switch, Fixed<2>, Fixed<2>, InferSwitch, nullptr, false),
        NORVI_KIND(Transpose, Fixed<1>, Fixed<1>, InferTranspose, nullptr, false),
        NORVI_KIND(TransposeConvolution2d, Fixed<1>, Fixed<1>, InferTransposeConvolution2d, nullptr, false),
        NORVI_KIND(Cast, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
        NORVI_KIND(Shape, Fixed<1>, Fixed<1>, InferShapeOf, Signed32Output, false),
        NORVI_KIND(UnidirectionalSequenceLstm, Fixed<3>, Fixed<1>, InferUnidirectionalSequenceLstm, nullptr, false),
        NORVI_KIND(ChannelShuffle, Fixed<1>, Fixed<1>, InferChannelShuffle, nullptr, false),
        NORVI_KIND(Convolution3d, Convolution3dInputs, Fixed<1>, InferConvolution3d, nullptr, false),
        NORVI_KIND(Pooling3d, Fixed<1>, Fixed<1>, InferPooling3d, nullptr, false),
        NORVI_KIND(Pow, Fixed<1>, Fixed<1>, SameAsInput, nullptr, false),
    };
    return table;
}

#undef NORVI_KIND

// LastLayer is itself a valid code, hence the + 1.
constexpr size_t NumLayerTypeCodes = static_cast<size_t>(LayerType::LastLayer) + 1;

// Maps an enum code to its table row, so a lookup needs no search. The pointers stay valid because
// the table is a static const vector that is not resized. Codes without a row stay null, which
// both users of this index test for. If a kind had two rows, the later one would win.
const std::array<const LayerKind*, NumLayerTypeCodes>& KindIndex()
{
    static const std::array<const LayerKind*, NumLayerTypeCodes> index = [] {
        std::array<const LayerKind*, NumLayerTypeCodes> result{};
        for (const LayerKind& kind : KindTable())
        {
            result[static_cast<size_t>(kind.m_Type)] = &kind;
        }
        return result;
    }();
    return index;
}

} // namespace

// The range test stands before the array access, and the null test catches codes inside the range
// that have no row. The Layer constructor calls this first, so an unknown type throws before the
// descriptor is used. The reference stays valid for the rest of the program.
const LayerKind& GetLayerKind(LayerType type)
{
    const size_t code = static_cast<size_t>(type);
    if (code >= NumLayerTypeCodes || KindIndex()[code] == nullptr)
    {
        throw InvalidArgumentException(fmt::format("{} is not a layer kind", static_cast<int>(type)));
    }
    return *KindIndex()[code];
}

// Built once from the index, so the kinds come in the order of their enum codes and not in that of
// the table.
const std::vector<const LayerKind*>& GetAllLayerKinds()
{
    static const std::vector<const LayerKind*> all = [] {
        std::vector<const LayerKind*> result;
        for (const LayerKind* kind : KindIndex())
        {
            if (kind != nullptr)
            {
                result.push_back(kind);
            }
        }
        return result;
    }();
    return all;
}

// Renders shapes for messages, including incomplete ones: a shape with sizes 2 and 3 and an open
// last dimension reads [2,3,?]. A Scalar reads [] and a shape of unknown rank [unknown].
std::string ShapeToString(const TensorShape& shape)
{
    if (shape.GetDimensionality() == Dimensionality::NotSpecified)
    {
        return "[unknown]";
    }
    if (shape.GetDimensionality() == Dimensionality::Scalar)
    {
        return "[]";
    }
    std::string text = "[";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        if (i > 0)
        {
            text += ",";
        }
        // The specificity is asked first because an open dimension has no size to print.
        text += shape.GetDimensionSpecificity(i) ? std::to_string(shape[i]) : std::string("?");
    }
    return text + "]";
}

// The single-value test comes first so that a Scalar equals [1]. After it both shapes must be
// Specified with the same rank and sizes; a NotSpecified shape therefore matches nothing, not even
// another one.
bool ShapesMatch(const TensorShape& a, const TensorShape& b)
{
    if (IsScalarLike(a) && IsScalarLike(b))
    {
        return true;
    }
    if (a.GetDimensionality() != Dimensionality::Specified || b.GetDimensionality() != Dimensionality::Specified ||
        a.GetNumDimensions() != b.GetNumDimensions())
    {
        return false;
    }
    for (unsigned int i = 0; i < a.GetNumDimensions(); ++i)
    {
        if (a[i] != b[i])
        {
            return false;
        }
    }
    return true;
}

// Aligns the two shapes at their last dimension and stretches sizes of 1: [8,1,6] with [7,1] gives
// [8,7,6], while [3] with [4] fails. A Scalar counts as rank 0, so beside another shape it leaves
// that shape unchanged.
TensorShape BroadcastShapes(const TensorShape& a, const TensorShape& b)
{
    const unsigned int rankA = a.GetDimensionality() == Dimensionality::Scalar ? 0 : a.GetNumDimensions();
    const unsigned int rankB = b.GetDimensionality() == Dimensionality::Scalar ? 0 : b.GetNumDimensions();
    const unsigned int rank = std::max(rankA, rankB);
    if (rank == 0)
    {
        return TensorShape(Dimensionality::Scalar);
    }
    std::vector<unsigned int> sizes(rank);
    for (unsigned int i = 0; i < rank; ++i)
    {
        // Aligned from the last dimension; a missing dimension counts as 1.
        const unsigned int da = i < rank - rankA ? 1 : a[i - (rank - rankA)];
        const unsigned int db = i < rank - rankB ? 1 : b[i - (rank - rankB)];
        if (da != db && da != 1 && db != 1)
        {
            Fail(fmt::format("shapes {} and {} do not broadcast", ShapeToString(a), ShapeToString(b)));
        }
        // Takes the other size when one of them is 1, where a maximum would be wrong for empty
        // tensors: 1 beside 0 must give 0.
        sizes[i] = da == 1 ? db : da;
    }
    return MakeShape(sizes);
}

// Resolves one slice entry against a dimension of the given size. Positions are made absolute and
// clamped, so an end beyond the dimension shortens the range instead of failing. The work is done
// in signed 64 bits because a backward range ends at -1.
StridedSliceRange ResolveStridedSliceRange(int64_t size, int64_t begin, int64_t end, int64_t stride, bool beginMasked,
                                           bool endMasked, bool shrink)
{
    const bool forward = stride > 0;
    // Going forward, positions run from 0 to size, one past the last element. Going backward, they
    // run from size - 1 to -1, one before the first. The bounds are thus valid stops as well as
    // limits for the clamping.
    const int64_t lo = forward ? 0 : -1;
    const int64_t hi = forward ? size : size - 1;
    const auto canonical = [&](int64_t position) {
        // A negative position counts from the end and is shifted once: in a size of 10, -2 becomes
        // 8, while -15 becomes -5 and is then clamped to 0 in a forward range.
        if (position < 0)
        {
            position += size;
        }
        return std::max(lo, std::min(position, hi));
    };
    StridedSliceRange range;
    range.m_Start = beginMasked ? (forward ? lo : hi) : canonical(begin);
    // A shrunk entry selects one element, so end and stride play no part and the stride keeps its
    // default. The start has been clamped by now, so the caller has to test the original index
    // itself.
    if (shrink)
    {
        range.m_Stop = range.m_Start + 1;
        range.m_Count = 1;
        return range;
    }
    // A masked end must not go through `canonical`: the backward limit -1 would be taken for a
    // position counted from the end and become the last element.
    range.m_Stop = endMasked ? (forward ? hi : lo) : canonical(end);
    range.m_Stride = stride;
    if (stride != 0)
    {
        const int64_t span = forward ? range.m_Stop - range.m_Start : range.m_Start - range.m_Stop;
        const int64_t step = forward ? stride : -stride;
        // Rounds up so that a partial last step still counts. Size 10, begin 1, end 8, stride 3:
        // the span 7 gives (7 + 2) / 3 = 3 elements, at 1, 4 and 7. Size 5 with both ends masked
        // and stride -2 runs from 4 to -1: (5 + 1) / 2 = 3 elements, at 4, 2 and 0. A span of 0 or
        // less is an empty range.
        range.m_Count = span <= 0 ? 0 : static_cast<uint64_t>((span + step - 1) / step);
    }
    return range;
}

// Works in two passes. The first finds the ellipsis and counts new axes, which tells how many
// dimensions the ellipsis stands for; the second walks entries and input dimensions together.
// Start, stride and count have one element per input dimension, while outSizes follows the output,
// so their lengths differ once axes are added or shrunk.
ResolvedStridedSlice ResolveStridedSlice(const StridedSliceDescriptor& d, const TensorShape& inputShape)
{
    const size_t sparse = d.m_Begin.size();
    if (d.m_End.size() != sparse || d.m_Stride.size() != sparse)
    {
        Fail(fmt::format("begin, end and stride have {}, {} and {} entries; they must agree", d.m_Begin.size(),
                         d.m_End.size(), d.m_Stride.size()));
    }
    // The masks are 32-bit sets: one bit per entry.
    if (sparse > 32)
    {
        Fail(fmt::format("{} slice entries; masks cover at most 32", sparse));
    }
    // Cast to unsigned before the shift so that bit 31 of a negative mask is treated like the
    // others.
    const auto bit = [](int32_t mask, size_t i) { return ((static_cast<uint32_t>(mask) >> i) & 1u) != 0; };
    const unsigned int rank = inputShape.GetNumDimensions();

    int ellipsisAt = -1;
    unsigned int newAxes = 0;
    for (size_t i = 0; i < sparse; ++i)
    {
        // The ellipsis wins over a new axis if an entry has both bits. The second pass tests them
        // in the same order, which it must, or the number of consumed dimensions would not fit the
        // walk.
        if (bit(d.m_EllipsisMask, i))
        {
            if (ellipsisAt >= 0)
            {
                Fail("more than one ellipsis");
            }
            ellipsisAt = static_cast<int>(i);
        }
        else if (bit(d.m_NewAxisMask, i))
        {
            ++newAxes;
        }
    }
    // Entries that consume an input dimension (not the ellipsis, not new axes).
    const size_t consuming = sparse - newAxes - (ellipsisAt >= 0 ? 1 : 0);
    // Also keeps rank - consuming from wrapping further down, and `dim` from running past the
    // input.
    if (consuming > rank)
    {
        Fail(fmt::format("{} slice entries for an input of {} dimensions", consuming, rank));
    }

    ResolvedStridedSlice result;
    // The initial values describe a dimension taken whole: start 0, stride 1 and, after the loop,
    // its full size as count. Dimensions covered by the ellipsis or lying after the last entry
    // keep them.
    result.m_Start.assign(rank, 0);
    result.m_Stride.assign(rank, 1);
    result.m_Count.assign(rank, 0);
    for (unsigned int i = 0; i < rank; ++i)
    {
        result.m_Count[i] = inputShape[i];
    }
    std::vector<unsigned int> outSizes;

    unsigned int dim = 0;
    // Copies sizes to the output and moves `dim` along with them, so the next entry applies to the
    // first dimension not yet covered.
    const auto takeWhole = [&](unsigned int count) {
        for (unsigned int k = 0; k < count; ++k, ++dim)
        {
            outSizes.push_back(inputShape[dim]);
        }
    };
    for (size_t i = 0; i < sparse; ++i)
    {
        if (static_cast<int>(i) == ellipsisAt)
        {
            // For an input [2,3,4,5] and three entries with the ellipsis in the middle, two
            // entries consume dimensions, so the ellipsis takes 4 - 2 = 2 of them, the sizes 3 and
            // 4. It may also stand for none.
            takeWhole(static_cast<unsigned int>(rank - consuming));
            continue;
        }
        if (bit(d.m_NewAxisMask, i))
        {
            // Adds a size of 1 to the output without consuming an input dimension, so `dim` stays
            // where it is.
            outSizes.push_back(1);
            continue;
        }
        const bool shrink = bit(d.m_ShrinkAxisMask, i);
        const bool beginMasked = bit(d.m_BeginMask, i);
        const int64_t size = inputShape[dim];
        // A shrunk entry does not use its stride, so 0 is tolerated there.
        if (d.m_Stride[i] == 0 && !shrink)
        {
            Fail(fmt::format("stride 0 on entry {}; strides must not be 0", i));
        }
        const StridedSliceRange range = ResolveStridedSliceRange(size, d.m_Begin[i], d.m_End[i], d.m_Stride[i],
                                                                 beginMasked, bit(d.m_EndMask, i), shrink);
        if (shrink)
        {
            // Checked before clamping: clamping would move an index outside the dimension back into it.
            const int64_t index = beginMasked ? range.m_Start : (d.m_Begin[i] < 0 ? d.m_Begin[i] + size : d.m_Begin[i]);
            // For a size of 5 the indices -5 to 4 are valid. An index of 5 would have been clamped
            // in `range`, so testing m_Start would not reveal it. A dimension of size 0 has no
            // valid index.
            if (index < 0 || index >= size)
            {
                Fail(fmt::format("index {} of shrunk dimension {} is outside its size {}", d.m_Begin[i], dim, size));
            }
        }
        else
        {
            result.m_Stride[dim] = static_cast<int>(range.m_Stride);
            outSizes.push_back(static_cast<unsigned int>(range.m_Count));
        }
        // Recorded for shrunk dimensions as well, with a count of 1 and the initial stride of 1:
        // the input side still has to know which element is taken, although the output has no
        // dimension for it.
        result.m_Start[dim] = static_cast<int>(range.m_Start);
        result.m_Count[dim] = static_cast<unsigned int>(range.m_Count);
        ++dim;
    }
    // Dimensions after the last entry are taken whole.
    takeWhole(rank - dim);
    result.m_OutputShape = MakeShape(outSizes);
    if (outSizes.size() == 0)
    {
        result.m_OutputShape = TensorShape(Dimensionality::Scalar);
    }
    return result;
}

} // namespace norvi
