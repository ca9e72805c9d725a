//
// Layer descriptors: the parameters of each layer kind, with the defaults that front ends rely on.
//
#pragma once

#include "Tensor.hpp"
#include "Types.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace norvi
{

// Holds the parameters that go with each kind of layer, as plain data that a caller fills in
// before use. Every descriptor derives from this base, whose virtual destructor allows deletion
// through a base pointer and whose IsNull tells NullDescriptor from those with parameters. Most
// are open structs that accept any value without checking it, so ranges and matching list lengths
// are up to whoever fills them. The concatenation and splitter descriptors instead keep their
// per-view tables private behind setters. Defaults differ between similar kinds, notably for
// strides and data layout, so they cannot be assumed to carry over.
struct BaseDescriptor
{
    virtual bool IsNull() const { return false; }
    virtual ~BaseDescriptor() = default;
};

/// The descriptor of kinds that have none.
struct NullDescriptor : BaseDescriptor
{
    bool IsNull() const override { return true; }
};

// Equality compares the function and both floats exactly, without a tolerance, so two descriptors
// whose parameters differ only by rounding are unequal, and a NaN parameter makes a descriptor
// unequal even to itself.
struct ActivationDescriptor : BaseDescriptor
{
    ActivationDescriptor() = default;
    ActivationDescriptor(ActivationFunction function, float a = 0, float b = 0)
        : m_ActivationFunction(function), m_A(a), m_B(b)
    {}
    bool operator==(const ActivationDescriptor& o) const
    {
        return m_ActivationFunction == o.m_ActivationFunction && m_A == o.m_A && m_B == o.m_B;
    }

    ActivationFunction m_ActivationFunction = ActivationFunction::Sigmoid;
    float m_A = 0;
    float m_B = 0;
};

struct ArgMinMaxDescriptor : BaseDescriptor
{
    ArgMinMaxFunction m_ArgMinMaxFunction = ArgMinMaxFunction::Min;
    // Signed because the default is negative, unlike the unsigned axis of ChannelShuffleDescriptor
    // or StackDescriptor.
    int m_Axis = -1;
    DataType m_OutputType = DataType::Signed32;
};

struct BatchNormalizationDescriptor : BaseDescriptor
{
    // Far larger than the 1e-12f that the instance and L2 normalizations start with, so a value
    // must not be taken over from one kind to another by default.
    float m_Eps = 0.0001f;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct BatchToSpaceNdDescriptor : BaseDescriptor
{
    // Two block dimensions of 1 with zero crops: the neutral setting, which leaves a tensor's
    // shape as it was. Block shape and crops run in parallel, one crop pair per block dimension,
    // and the other constructor does not check that their lengths agree.
    BatchToSpaceNdDescriptor() : m_BlockShape({1, 1}), m_Crops({{0, 0}, {0, 0}}) {}
    BatchToSpaceNdDescriptor(std::vector<unsigned int> blockShape,
                             std::vector<std::pair<unsigned int, unsigned int>> crops)
        : m_BlockShape(std::move(blockShape)), m_Crops(std::move(crops))
    {}

    std::vector<unsigned int> m_BlockShape;
    std::vector<std::pair<unsigned int, unsigned int>> m_Crops;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct ChannelShuffleDescriptor : BaseDescriptor
{
    ChannelShuffleDescriptor() = default;
    ChannelShuffleDescriptor(uint32_t numGroups, uint32_t axis) : m_NumGroups(numGroups), m_Axis(axis) {}

    // A channel count cannot be divided into 0 groups, so the default only marks the field as not
    // yet set.
    uint32_t m_NumGroups = 0;
    uint32_t m_Axis = 0;
};

struct ComparisonDescriptor : BaseDescriptor
{
    ComparisonDescriptor() = default;
    // Not explicit, so a bare ComparisonOperation can be passed where this descriptor is expected.
    ComparisonDescriptor(ComparisonOperation operation) : m_Operation(operation) {}

    ComparisonOperation m_Operation = ComparisonOperation::Equal;
};

// The defaults describe a dense convolution without padding. With them a width of 5 and a kernel
// of 3 give (5 - 3) / 1 + 1 = 3 columns; setting left and right padding to 1 gives (5 + 2 - 3) / 1
// + 1 = 5. The kernel size is not stored here, as it follows from the weights.
struct Convolution2dDescriptor : BaseDescriptor
{
    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    uint32_t m_DilationX = 1;
    uint32_t m_DilationY = 1;
    bool m_BiasEnabled = false;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

// Has the same fields and defaults as Convolution2dDescriptor but is an unrelated type, so a field
// added to one has to be added to the other by hand.
struct DepthwiseConvolution2dDescriptor : BaseDescriptor
{
    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    uint32_t m_DilationX = 1;
    uint32_t m_DilationY = 1;
    bool m_BiasEnabled = false;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct Convolution3dDescriptor : BaseDescriptor
{
    /// Data, weights and, with m_BiasEnabled, biases.
    uint32_t GetNumInputs() const { return m_BiasEnabled ? 3u : 2u; }

    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
    uint32_t m_PadFront = 0;
    uint32_t m_PadBack = 0;
    uint32_t m_StrideX = 1;
    uint32_t m_StrideY = 1;
    uint32_t m_StrideZ = 1;
    uint32_t m_DilationX = 1;
    uint32_t m_DilationY = 1;
    uint32_t m_DilationZ = 1;
    bool m_BiasEnabled = false;
    // Channels come last by default here, while the 2d convolutions default to NCHW and
    // Pooling3dDescriptor to NCDHW. Code that builds a 3d network from both kinds has to set the
    // layout explicitly on at least one of them.
    DataLayout m_DataLayout = DataLayout::NDHWC;
};

// The detection limit, class count, thresholds and box scales all start at 0, so a
// default-constructed descriptor describes no usable detection and these have to be filled in from
// the model.
struct DetectionPostProcessDescriptor : BaseDescriptor
{
    uint32_t m_MaxDetections = 0;
    uint32_t m_MaxClassesPerDetection = 1;
    uint32_t m_DetectionsPerClass = 1;
    float m_NmsScoreThreshold = 0;
    float m_NmsIouThreshold = 0;
    uint32_t m_NumClasses = 0;
    bool m_UseRegularNms = false;
    float m_ScaleX = 0;
    float m_ScaleY = 0;
    float m_ScaleW = 0;
    float m_ScaleH = 0;
};

struct ElementwiseUnaryDescriptor : BaseDescriptor
{
    ElementwiseUnaryDescriptor() = default;
    ElementwiseUnaryDescriptor(UnaryOperation operation) : m_Operation(operation) {}

    UnaryOperation m_Operation = UnaryOperation::Abs;
};

struct FillDescriptor : BaseDescriptor
{
    FillDescriptor() = default;
    // The value is a float whatever the tensor's type, so integers above 2^24 may lose precision:
    // 16777217 is stored as 16777216.
    FillDescriptor(float value) : m_Value(value) {}

    float m_Value = 0;
};

struct FullyConnectedDescriptor : BaseDescriptor
{
    /// Data, weights and, with m_BiasEnabled, biases.
    uint32_t GetNumInputs() const { return m_BiasEnabled ? 3u : 2u; }

    // The one flag that changes GetNumInputs: 2 without biases, 3 with them. m_ConstantWeights
    // does not lower the count, so constant weights are still counted as an input.
    bool m_BiasEnabled = false;
    bool m_TransposeWeightMatrix = false;
    bool m_ConstantWeights = true;
};

struct GatherDescriptor : BaseDescriptor
{
    GatherDescriptor() = default;
    GatherDescriptor(int32_t axis) : m_Axis(axis) {}

    int32_t m_Axis = 0;
};

struct InstanceNormalizationDescriptor : BaseDescriptor
{
    // A scale of 1 and an offset of 0 leave the normalized values as they are.
    float m_Gamma = 1.0f;
    float m_Beta = 0.0f;
    float m_Eps = 1e-12f;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct L2NormalizationDescriptor : BaseDescriptor
{
    float m_Eps = 1e-12f;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct LogicalBinaryDescriptor : BaseDescriptor
{
    LogicalBinaryDescriptor() = default;
    LogicalBinaryDescriptor(LogicalBinaryOperation operation) : m_Operation(operation) {}

    LogicalBinaryOperation m_Operation = LogicalBinaryOperation::LogicalAnd;
};

struct LstmDescriptor : BaseDescriptor
{
    /// A plain activation code: 0 none, 1 ReLu, 3 ReLu6, 4 TanH, 6 Sigmoid.
    uint32_t m_ActivationFunc = 1;
    float m_CellClip = 0;
    float m_ProjectionClip = 0;
    // On by default: the input gate is then derived from the forget gate, so the input gate's own
    // tensors in LstmInputParams are not needed. A model with a separate input gate must clear
    // this flag and supply them.
    bool m_CifgEnabled = true;
    bool m_PeepholeEnabled = false;
    bool m_ProjectionEnabled = false;
    bool m_LayerNormEnabled = false;
    bool m_TimeMajor = false;
};

struct MeanDescriptor : BaseDescriptor
{
    MeanDescriptor() = default;
    MeanDescriptor(const std::vector<unsigned int>& axis, bool keepDims) : m_Axis(axis), m_KeepDims(keepDims) {}

    // The dimensions to average over. For shape [2, 3, 4] and axis 1 the result is [2, 1, 4] with
    // m_KeepDims and [2, 4] without it.
    std::vector<unsigned int> m_Axis;
    bool m_KeepDims = false;
};

struct NormalizationDescriptor : BaseDescriptor
{
    NormalizationAlgorithmChannel m_ChannelType = NormalizationAlgorithmChannel::Across;
    NormalizationAlgorithmMethod m_MethodType = NormalizationAlgorithmMethod::LocalBrightness;
    // A window of 0 elements is no usable window; size, alpha, beta and K all need values from the
    // model.
    uint32_t m_NormSize = 0;
    float m_Alpha = 0;
    float m_Beta = 0;
    float m_K = 0;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct PadDescriptor : BaseDescriptor
{
    PadDescriptor() = default;
    PadDescriptor(const std::vector<std::pair<unsigned int, unsigned int>>& padList, float padValue = 0,
                  PaddingMode paddingMode = PaddingMode::Constant)
        : m_PadList(padList), m_PadValue(padValue), m_PaddingMode(paddingMode)
    {}

    // One pair per dimension, the amount added before and after it: a dimension of 4 with the pair
    // (1, 2) grows to 7. The list starts empty rather than with zero pairs for some assumed rank.
    std::vector<std::pair<unsigned int, unsigned int>> m_PadList;
    float m_PadValue = 0;
    PaddingMode m_PaddingMode = PaddingMode::Constant;
};

struct PermuteDescriptor : BaseDescriptor
{
    PermuteDescriptor() = default;
    PermuteDescriptor(const PermutationVector& dimMappings) : m_Permutation(dimMappings) {}

    PermutationVector m_Permutation;
};

struct Pooling2dDescriptor : BaseDescriptor
{
    PoolingAlgorithm m_PoolType = PoolingAlgorithm::Max;
    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
    // Pool size and strides start at 0, unlike the convolution strides, which start at 1. They
    // must be set, because the output size is found by dividing by the stride.
    uint32_t m_PoolWidth = 0;
    uint32_t m_PoolHeight = 0;
    uint32_t m_StrideX = 0;
    uint32_t m_StrideY = 0;
    // Matters when the stride does not divide evenly. For a width of 6, a pool of 3 and a stride
    // of 2, (6 - 3) / 2 is 1.5: Floor gives 1 + 1 = 2 columns, rounding up gives 2 + 1 = 3.
    OutputShapeRounding m_OutputShapeRounding = OutputShapeRounding::Floor;
    PaddingMethod m_PaddingMethod = PaddingMethod::Exclude;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

// The 2d pooling parameters with front and back padding, depth and a Z stride added. Sizes and
// strides again start at 0 and must be set.
struct Pooling3dDescriptor : BaseDescriptor
{
    PoolingAlgorithm m_PoolType = PoolingAlgorithm::Max;
    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
    uint32_t m_PadFront = 0;
    uint32_t m_PadBack = 0;
    uint32_t m_PoolWidth = 0;
    uint32_t m_PoolHeight = 0;
    uint32_t m_PoolDepth = 0;
    uint32_t m_StrideX = 0;
    uint32_t m_StrideY = 0;
    uint32_t m_StrideZ = 0;
    OutputShapeRounding m_OutputShapeRounding = OutputShapeRounding::Floor;
    PaddingMethod m_PaddingMethod = PaddingMethod::Exclude;
    DataLayout m_DataLayout = DataLayout::NCDHW;
};

/// Raises each element to a fixed power.
struct PowDescriptor : BaseDescriptor
{
    PowDescriptor() = default;
    PowDescriptor(float exponent) : m_Exponent(exponent) {}

    // An exponent of 1 returns each element unchanged.
    float m_Exponent = 1.0f;
};

struct QLstmDescriptor : BaseDescriptor
{
    float m_CellClip = 0;
    float m_ProjectionClip = 0;
    bool m_CifgEnabled = true;
    bool m_PeepholeEnabled = false;
    bool m_ProjectionEnabled = false;
    bool m_LayerNormEnabled = false;
    // Quantizing divides by the scale, so the 0 in this and the other scale fields means not set.
    // Each one in use needs a positive value.
    float m_InputIntermediateScale = 0;
    float m_ForgetIntermediateScale = 0;
    float m_CellIntermediateScale = 0;
    float m_OutputIntermediateScale = 0;
    int32_t m_HiddenStateZeroPoint = 0;
    float m_HiddenStateScale = 0;
};

// Similar to MeanDescriptor, but the operation is a parameter too. It has no constructor of its
// own, so the fields are set one by one, and the operation is a sum unless changed.
struct ReduceDescriptor : BaseDescriptor
{
    bool m_KeepDims = false;
    std::vector<uint32_t> m_Axis;
    ReduceOperation m_ReduceOperation = ReduceOperation::Sum;
};

struct ReshapeDescriptor : BaseDescriptor
{
    ReshapeDescriptor() = default;
    // Converts implicitly from a TensorShape. Whether the target has as many elements as the input
    // cannot be checked here, since the input shape is not known.
    ReshapeDescriptor(const TensorShape& shape) : m_TargetShape(shape) {}

    TensorShape m_TargetShape;
};

struct ResizeDescriptor : BaseDescriptor
{
    uint32_t m_TargetWidth = 0;
    uint32_t m_TargetHeight = 0;
    ResizeMethod m_Method = ResizeMethod::NearestNeighbor;
    DataLayout m_DataLayout = DataLayout::NCHW;
    // These two flags choose how output positions map to input positions. Resizing a width of 2 to
    // 4, the plain scale is 2 / 4 = 0.5; with aligned corners it is (2 - 1) / (4 - 1) = 1/3, so
    // the last columns coincide. Half-pixel centers map column 0 to (0 + 0.5) * 0.5 - 0.5 = -0.25.
    // The two conventions exclude each other.
    bool m_AlignCorners = false;
    bool m_HalfPixelCenters = false;
};

// Takes a start and a length per dimension, not a start and an end as StridedSliceDescriptor does:
// begin 2 with size 3 selects indices 2, 3 and 4. The two lists run in parallel, and the
// constructor does not compare their lengths.
struct SliceDescriptor : BaseDescriptor
{
    SliceDescriptor(const std::vector<unsigned int>& begin, const std::vector<unsigned int>& size)
        : m_Begin(begin), m_Size(size)
    {}
    SliceDescriptor() : SliceDescriptor({}, {}) {}

    std::vector<unsigned int> m_Begin;
    std::vector<unsigned int> m_Size;
};

// Beta multiplies the inputs before the exponential, so 1 gives the ordinary softmax.
// LogSoftmaxDescriptor is an alias of this type, not a new one, so overloads cannot tell the two
// apart.
struct SoftmaxDescriptor : BaseDescriptor
{
    float m_Beta = 1.0f;
    int m_Axis = -1;
};

using LogSoftmaxDescriptor = SoftmaxDescriptor;

struct SpaceToBatchNdDescriptor : BaseDescriptor
{
    // Neutral defaults for two block dimensions, mirroring BatchToSpaceNdDescriptor. Padding is
    // applied before the division into blocks: a size of 4 padded by (1, 1) becomes 6, and a block
    // of 2 then leaves 3. The padded size has to be a multiple of the block.
    SpaceToBatchNdDescriptor() : m_BlockShape({1, 1}), m_PadList({{0, 0}, {0, 0}}) {}
    SpaceToBatchNdDescriptor(const std::vector<unsigned int>& blockShape,
                             const std::vector<std::pair<unsigned int, unsigned int>>& padList)
        : m_BlockShape(blockShape), m_PadList(padList)
    {}

    std::vector<unsigned int> m_BlockShape;
    std::vector<std::pair<unsigned int, unsigned int>> m_PadList;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

// Moves blocks of spatial positions into channels: with a block of 2, NHWC shape [1, 4, 4, 1]
// becomes [1, 2, 2, 4]. The layout default is NHWC, unlike most descriptors here.
// DepthToSpaceDescriptor is the same type, so the direction has to come from the layer and not
// from the descriptor.
struct SpaceToDepthDescriptor : BaseDescriptor
{
    SpaceToDepthDescriptor() = default;
    SpaceToDepthDescriptor(unsigned int blockSize, DataLayout dataLayout)
        : m_BlockSize(blockSize), m_DataLayout(dataLayout)
    {}

    unsigned int m_BlockSize = 1u;
    DataLayout m_DataLayout = DataLayout::NHWC;
};

using DepthToSpaceDescriptor = SpaceToDepthDescriptor;

struct StackDescriptor : BaseDescriptor
{
    StackDescriptor() = default;
    StackDescriptor(uint32_t axis, uint32_t numInputs, const TensorShape& inputShape)
        : m_Axis(axis), m_NumInputs(numInputs), m_InputShape(inputShape)
    {}

    uint32_t m_Axis = 0;
    uint32_t m_NumInputs = 0;
    // The shape that all inputs share. The output has one dimension more: 3 inputs of [2, 4]
    // stacked on axis 1 give [2, 3, 4].
    TensorShape m_InputShape;
};

// Records only how many inputs and outputs the layer connects, nothing about the operation it
// stands for.
struct StandInDescriptor : BaseDescriptor
{
    StandInDescriptor() = default;
    StandInDescriptor(uint32_t numInputs, uint32_t numOutputs) : m_NumInputs(numInputs), m_NumOutputs(numOutputs) {}

    uint32_t m_NumInputs = 0;
    uint32_t m_NumOutputs = 0;
};

// Selects from begin towards end in steps of stride: begin 1, end 4 and stride 2 take indices 1
// and 3. The stop of an axis depends on its start, so GetStartForAxis is called first and its
// result is passed to GetStopForAxis.
struct StridedSliceDescriptor : BaseDescriptor
{
    StridedSliceDescriptor(const std::vector<int>& begin, const std::vector<int>& end, const std::vector<int>& stride)
        : m_Begin(begin), m_End(end), m_Stride(stride)
    {}
    StridedSliceDescriptor() : StridedSliceDescriptor({}, {}, {}) {}

    /// First index taken along an axis, after the begin and ellipsis masks, clamped to the dimension.
    /// The axis must be below the shape's rank and the lists must have an entry for it.
    int GetStartForAxis(const TensorShape& inputShape, unsigned int axis) const;
    /// One past the last index (or one before it, for a negative stride) along an axis.
    int GetStopForAxis(const TensorShape& inputShape, unsigned int axis, int startForAxis) const;

    std::vector<int> m_Begin;
    std::vector<int> m_End;
    std::vector<int> m_Stride;
    // In the masks bit i belongs to entry i of the lists: a begin mask of 5 (binary 101) ignores
    // the given begin for entries 0 and 2.
    int32_t m_BeginMask = 0;
    int32_t m_EndMask = 0;
    int32_t m_ShrinkAxisMask = 0;
    int32_t m_EllipsisMask = 0;
    int32_t m_NewAxisMask = 0;
    DataLayout m_DataLayout = DataLayout::NCHW;
};

struct TransposeConvolution2dDescriptor : BaseDescriptor
{
    uint32_t m_PadLeft = 0;
    uint32_t m_PadRight = 0;
    uint32_t m_PadTop = 0;
    uint32_t m_PadBottom = 0;
    // Starts at 0, where Convolution2dDescriptor starts at 1, so both strides must be set. There
    // are no dilation fields.
    uint32_t m_StrideX = 0;
    uint32_t m_StrideY = 0;
    bool m_BiasEnabled = false;
    DataLayout m_DataLayout = DataLayout::NCHW;
    // The input size alone may not settle the output size: a convolution with kernel 3 and stride
    // 2 turns both 5 and 6 columns into 2, so going back from 2 is ambiguous. With this flag set,
    // m_OutputShape states the wanted shape; without it the list carries no meaning.
    bool m_OutputShapeEnabled = false;
    std::vector<unsigned int> m_OutputShape;
};

struct TransposeDescriptor : BaseDescriptor
{
    TransposeDescriptor() = default;
    TransposeDescriptor(const PermutationVector& dimMappings) : m_Permutation(dimMappings) {}

    PermutationVector m_Permutation;
};

/// Where each input of a concatenation starts in the output. Setters check their indices
/// (InvalidArgumentException).
class OriginsDescriptor : public BaseDescriptor
{
public:
    OriginsDescriptor();
    // Not explicit, so a single integer converts to a descriptor with that many views of 4
    // dimensions.
    OriginsDescriptor(uint32_t numViews, uint32_t numDimensions = 4);
    OriginsDescriptor(const OriginsDescriptor& other);
    // Taking the argument by value makes the copy before the assignment begins, so an allocation
    // failure while copying leaves the target untouched.
    OriginsDescriptor& operator=(OriginsDescriptor other);
    ~OriginsDescriptor() override;

    void SetViewOriginCoord(uint32_t view, uint32_t coord, uint32_t value);
    uint32_t GetNumViews() const { return m_NumViews; }
    uint32_t GetNumDimensions() const { return m_NumDimensions; }
    /// The view's coordinates (GetNumDimensions of them); a view index out of range throws.
    const uint32_t* GetViewOrigin(uint32_t idx) const;
    // Lets the caller write coordinates directly, without the index checks of SetViewOriginCoord;
    // only GetNumDimensions() entries may be touched.
    uint32_t* GetViewOrigin(uint32_t idx);
    void SetConcatAxis(unsigned int concatAxis);
    unsigned int GetConcatAxis() const { return m_ConcatAxis; }
    // The array is passed as a bare pointer, so the caller must make sure it really holds
    // numNewOrdering entries.
    void ReorderOrigins(unsigned int* newOrdering, unsigned int numNewOrdering);

    bool operator==(const OriginsDescriptor& rhs) const;

    friend void swap(OriginsDescriptor& first, OriginsDescriptor& second);

private:
    unsigned int m_ConcatAxis = 1;
    uint32_t m_NumViews = 0;
    uint32_t m_NumDimensions = 0;
    // Indexed by view, then by dimension. Joining two tensors of [1, 2, 4, 4] on axis 1 needs the
    // origins {0, 0, 0, 0} and {0, 2, 0, 0}: the second starts where the first one's 2 channels
    // end.
    std::vector<std::vector<uint32_t>> m_ViewOrigins;
};

using ConcatDescriptor = OriginsDescriptor;

/// The origin and size of each output view of a splitter. Setters check their indices.
class ViewsDescriptor : public BaseDescriptor
{
public:
    ViewsDescriptor();
    ViewsDescriptor(uint32_t numViews, uint32_t numDimensions = 4);
    ViewsDescriptor(const ViewsDescriptor& other);
    ViewsDescriptor& operator=(ViewsDescriptor other);
    ~ViewsDescriptor() override;

    void SetViewOriginCoord(uint32_t view, uint32_t coord, uint32_t value);
    void SetViewSize(uint32_t view, uint32_t coord, uint32_t value);

    uint32_t GetNumViews() const { return m_Origins.GetNumViews(); }
    uint32_t GetNumDimensions() const { return m_Origins.GetNumDimensions(); }
    const uint32_t* GetViewOrigin(uint32_t idx) const { return m_Origins.GetViewOrigin(idx); }
    // Uses the same view index as GetViewOrigin; the two together describe one output.
    const uint32_t* GetViewSizes(uint32_t idx) const;
    const OriginsDescriptor& GetOrigins() const { return m_Origins; }

    bool operator==(const ViewsDescriptor& rhs) const;

    friend void swap(ViewsDescriptor& first, ViewsDescriptor& second);

private:
    // Reuses the concatenation table for the starting points and adds only sizes. Splitting 6
    // channels into 2 and 4 gives channel origins 0 and 2 with sizes 2 and 4. The inner
    // descriptor's concat axis cannot be set through this class.
    OriginsDescriptor m_Origins;
    std::vector<std::vector<uint32_t>> m_ViewSizes;
};

using SplitterDescriptor = ViewsDescriptor;

/// Weights and biases of the LSTM kinds; a null pointer is an absent tensor.
struct LstmInputParams
{
    // The struct only borrows its tensors: it never deletes them, and copying it copies the
    // pointers, so each tensor must outlive every use of the struct. With m_CifgEnabled the input
    // gate's weights and bias stay null.
    const ConstTensor* m_InputToInputWeights = nullptr;
    const ConstTensor* m_InputToForgetWeights = nullptr;
    const ConstTensor* m_InputToCellWeights = nullptr;
    const ConstTensor* m_InputToOutputWeights = nullptr;
    const ConstTensor* m_RecurrentToInputWeights = nullptr;
    const ConstTensor* m_RecurrentToForgetWeights = nullptr;
    const ConstTensor* m_RecurrentToCellWeights = nullptr;
    const ConstTensor* m_RecurrentToOutputWeights = nullptr;
    // The peephole weights, needed with m_PeepholeEnabled. They lead from the cell state to the
    // gates, which is why there is no cell-to-cell entry.
    const ConstTensor* m_CellToInputWeights = nullptr;
    const ConstTensor* m_CellToForgetWeights = nullptr;
    const ConstTensor* m_CellToOutputWeights = nullptr;
    const ConstTensor* m_InputGateBias = nullptr;
    const ConstTensor* m_ForgetGateBias = nullptr;
    const ConstTensor* m_CellBias = nullptr;
    const ConstTensor* m_OutputGateBias = nullptr;
    // Goes with m_ProjectionEnabled, as the four layer normalization weights below go with
    // m_LayerNormEnabled.
    const ConstTensor* m_ProjectionWeights = nullptr;
    const ConstTensor* m_ProjectionBias = nullptr;
    const ConstTensor* m_InputLayerNormWeights = nullptr;
    const ConstTensor* m_ForgetLayerNormWeights = nullptr;
    const ConstTensor* m_CellLayerNormWeights = nullptr;
    const ConstTensor* m_OutputLayerNormWeights = nullptr;
};

// The reduced set for the quantized kind: input weights, recurrent weights and biases for the four
// parts of the cell, with no place for peephole, projection or layer normalization tensors. The
// pointers are borrowed here too.
struct QuantizedLstmInputParams
{
    const ConstTensor* m_InputToInputWeights = nullptr;
    const ConstTensor* m_InputToForgetWeights = nullptr;
    const ConstTensor* m_InputToCellWeights = nullptr;
    const ConstTensor* m_InputToOutputWeights = nullptr;
    const ConstTensor* m_RecurrentToInputWeights = nullptr;
    const ConstTensor* m_RecurrentToForgetWeights = nullptr;
    const ConstTensor* m_RecurrentToCellWeights = nullptr;
    const ConstTensor* m_RecurrentToOutputWeights = nullptr;
    const ConstTensor* m_InputGateBias = nullptr;
    const ConstTensor* m_ForgetGateBias = nullptr;
    const ConstTensor* m_CellBias = nullptr;
    const ConstTensor* m_OutputGateBias = nullptr;
};

} // namespace norvi
