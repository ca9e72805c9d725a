//
// The table of layer kinds: one row per kind with its name, slot counts, output-shape rule (which also checks
// the descriptor against the input shapes) and the element type of an output whose description is left to
// the network.
//
#pragma once

#include <norvi/Descriptors.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace norvi
{

class Layer;

struct LayerKind
{
    using SlotCountFunction = unsigned int (*)(const BaseDescriptor& descriptor);
    /// Output shapes from input shapes (all known). Throws InvalidArgumentException with a sentence saying what
    /// does not fit; the caller prefixes the layer. A shape of Dimensionality NotSpecified means "depends on the
    /// data" (Fill): the description the network gives is taken as it is.
    using InferFunction = std::vector<TensorShape> (*)(const Layer& layer, const std::vector<TensorShape>& inputs);
    /// Element type of output slot `index` when the network leaves it to inference; null: that of input 0.
    using OutputTypeFunction = DataType (*)(const Layer& layer, unsigned int index,
                                            const std::vector<TensorInfo>& inputs);

    LayerType m_Type;
    const char* m_Name;
    SlotCountFunction m_NumInputs;
    SlotCountFunction m_NumOutputs;
    InferFunction m_Infer;
    OutputTypeFunction m_OutputType;
    /// A described output may differ from the inferred one in rank as long as the element count is the same
    /// (reductions without kept dimensions, a fully connected output kept in the data's rank: the data is laid
    /// out identically).
    bool m_AcceptsFlattenedOutput;
};

/// The row of a kind; throws InvalidArgumentException for a value that is no kind.
const LayerKind& GetLayerKind(LayerType type);

/// Every kind in the table, in LayerType order.
const std::vector<const LayerKind*>& GetAllLayerKinds();

/// "[1,2,3]" (unspecified dimensions as "?", a scalar as "[]", an unspecified shape as "[unknown]").
std::string ShapeToString(const TensorShape& shape);

/// True when two fully known shapes describe the same thing (a scalar, a rank-0 shape and [1] are one).
bool ShapesMatch(const TensorShape& a, const TensorShape& b);

/// Numpy broadcasting of two shapes; throws InvalidArgumentException when they do not broadcast.
TensorShape BroadcastShapes(const TensorShape& a, const TensorShape& b);

/// One dimension of a strided slice: the first index taken, the position the walk stops before, the step and
/// the number of elements taken.
struct StridedSliceRange
{
    int64_t m_Start = 0;
    int64_t m_Stop = 0;
    int64_t m_Stride = 1;
    uint64_t m_Count = 0;
};

/// The rule for one dimension of `size` elements, as TensorFlow Lite defines it: a masked begin (end) is the end
/// the stride walks away from (towards); a negative position counts from the end; positions are clamped to
/// [0, size] for a positive stride and [-1, size - 1] for a negative one. A shrunk dimension takes the one
/// element at its start, whatever the stride (and the begin mask applies to it too: begin-masked, it is element
/// 0 for a positive stride). A zero stride takes nothing.
StridedSliceRange ResolveStridedSliceRange(int64_t size, int64_t begin, int64_t end, int64_t stride, bool beginMasked,
                                           bool endMasked, bool shrink);

/// A strided slice resolved against an input shape: per input dimension the first index, the step and the
/// number of elements taken, and the output shape with new axes and without shrunk dimensions.
struct ResolvedStridedSlice
{
    std::vector<int> m_Start;
    std::vector<int> m_Stride;
    std::vector<unsigned int> m_Count;
    TensorShape m_OutputShape;
};

/// Applies begin, end, stride and the five masks (TensorFlow meaning) to the input shape, each dimension by
/// ResolveStridedSliceRange; throws InvalidArgumentException for a descriptor that does not fit it (zero stride,
/// list lengths, two ellipses, a shrunk index out of range, more than five output dimensions). Shape inference,
/// the descriptor's per-axis functions and the kernels all take their ranges from here.
ResolvedStridedSlice ResolveStridedSlice(const StridedSliceDescriptor& descriptor, const TensorShape& inputShape);

} // namespace norvi
