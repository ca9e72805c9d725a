/*
 * Turns a LayerType into readable text through one switch whose cases are generated by a local
 * macro. Because the macro builds both the case label and the returned text from the same word,
 * the text matches the enumerator's spelling. Values without a case come back as "Unknown".
 */
#include <norvi/Types.hpp>

namespace norvi
{

// The result points to a string literal: it is never null, lives for the whole program and must
// not be freed.
const char* GetLayerTypeAsCString(LayerType type)
{
    switch (type)
    {
// #kind turns the argument into text, so NORVI_LAYER_NAME(Concat) becomes case LayerType::Concat:
// return "Concat"; and a misspelt or repeated kind does not compile.
#define NORVI_LAYER_NAME(kind) \
    case LayerType::kind: return #kind;
        // The order of the entries has no effect. A new layer kind needs its own line here; the
        // default case keeps compilers from giving their usual warning about an unhandled
        // enumerator, so a forgotten one just reads "Unknown".
        NORVI_LAYER_NAME(Activation)
        NORVI_LAYER_NAME(Addition)
        NORVI_LAYER_NAME(ArgMinMax)
        NORVI_LAYER_NAME(BatchNormalization)
        NORVI_LAYER_NAME(BatchToSpaceNd)
        NORVI_LAYER_NAME(Comparison)
        NORVI_LAYER_NAME(Concat)
        NORVI_LAYER_NAME(Constant)
        NORVI_LAYER_NAME(Convolution2d)
        NORVI_LAYER_NAME(DepthToSpace)
        NORVI_LAYER_NAME(DepthwiseConvolution2d)
        NORVI_LAYER_NAME(Dequantize)
        NORVI_LAYER_NAME(DetectionPostProcess)
        NORVI_LAYER_NAME(Division)
        NORVI_LAYER_NAME(ElementwiseUnary)
        NORVI_LAYER_NAME(Fill)
        NORVI_LAYER_NAME(Floor)
        NORVI_LAYER_NAME(FullyConnected)
        NORVI_LAYER_NAME(Gather)
        NORVI_LAYER_NAME(Input)
        NORVI_LAYER_NAME(InstanceNormalization)
        NORVI_LAYER_NAME(L2Normalization)
        NORVI_LAYER_NAME(LogicalBinary)
        NORVI_LAYER_NAME(LogSoftmax)
        NORVI_LAYER_NAME(Lstm)
        NORVI_LAYER_NAME(QLstm)
        NORVI_LAYER_NAME(Maximum)
        NORVI_LAYER_NAME(Mean)
        NORVI_LAYER_NAME(Merge)
        NORVI_LAYER_NAME(Minimum)
        NORVI_LAYER_NAME(Multiplication)
        NORVI_LAYER_NAME(Normalization)
        NORVI_LAYER_NAME(Output)
        NORVI_LAYER_NAME(Pad)
        NORVI_LAYER_NAME(Permute)
        NORVI_LAYER_NAME(Pooling2d)
        NORVI_LAYER_NAME(Prelu)
        NORVI_LAYER_NAME(Quantize)
        NORVI_LAYER_NAME(QuantizedLstm)
        NORVI_LAYER_NAME(Reshape)
        NORVI_LAYER_NAME(Rank)
        NORVI_LAYER_NAME(Resize)
        NORVI_LAYER_NAME(Reduce)
        NORVI_LAYER_NAME(Slice)
        NORVI_LAYER_NAME(Softmax)
        NORVI_LAYER_NAME(SpaceToBatchNd)
        NORVI_LAYER_NAME(SpaceToDepth)
        NORVI_LAYER_NAME(Splitter)
        NORVI_LAYER_NAME(Stack)
        NORVI_LAYER_NAME(StandIn)
        NORVI_LAYER_NAME(StridedSlice)
        NORVI_LAYER_NAME(Subtraction)
        NORVI_LAYER_NAME(Switch)
        NORVI_LAYER_NAME(Transpose)
        NORVI_LAYER_NAME(TransposeConvolution2d)
        NORVI_LAYER_NAME(Cast)
        NORVI_LAYER_NAME(Shape)
        NORVI_LAYER_NAME(UnidirectionalSequenceLstm)
        NORVI_LAYER_NAME(ChannelShuffle)
        NORVI_LAYER_NAME(Convolution3d)
        NORVI_LAYER_NAME(Pooling3d)
        NORVI_LAYER_NAME(Pow)
#undef NORVI_LAYER_NAME
        default: return "Unknown";
    }
}

} // namespace norvi
