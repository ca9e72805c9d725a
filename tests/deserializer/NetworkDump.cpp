/*
 * Turns a network into comparable text. Records and RecordsOf walk the network with a Recorder,
 * which copies what it needs from each layer and wires inputs to producers only after the walk
 * ends. DescriptorText picks a describer from a table keyed by layer type, and that describer
 * prints the listed fields through the Text overloads. CanonicalDump then renders each record on
 * its own, appends the rendered text of its direct producers and sorts the result, so neither
 * record indices nor visiting order show in the output.
 */
#include "NetworkDump.hpp"

#include <norvi/Descriptors.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <unordered_map>

using namespace norvi;

namespace deserializerTests
{

namespace
{

// The default format of fmt prints the shortest text that reads back as the same float, so two
// different values never look alike, as they could with the six fixed decimals of std::to_string.
std::string Text(float v) { return fmt::format("{}", v); }
// A bool is integral too, but a non-template exact match wins over the template below, so flags
// print as words and not as 0 or 1.
std::string Text(bool v) { return v ? "true" : "false"; }
// The constraint keeps this template out of overload resolution for shapes, vectors and pairs.
// Enums print as their number, so a changed enumerator shows up without a name table.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
std::string Text(T v)
{
    if constexpr (std::is_enum_v<T>)
    {
        return std::to_string(static_cast<int64_t>(v));
    }
    else
    {
        return std::to_string(v);
    }
}
// Dimensionality leads the text, so shapes that list the same sizes but differ in dimensionality
// stay distinct. A dimension whose size is not specified prints as "?" and its value is not read.
std::string Text(const TensorShape& shape)
{
    std::string text = fmt::format("d{}[", static_cast<int>(shape.GetDimensionality()));
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        text += (i ? "," : "") + (shape.GetDimensionSpecificity(i) ? std::to_string(shape[i]) : std::string("?"));
    }
    return text + "]";
}
// The mappings print in index order, so {0,3,1,2} gives "(0,3,1,2)".
std::string Text(const PermutationVector& p)
{
    std::string text = "(";
    for (unsigned int i = 0; i < p.GetSize(); ++i)
    {
        text += (i ? "," : "") + std::to_string(p[i]);
    }
    return text + ")";
}
// Must stay above the vector overload, which prints pad and crop lists through it: the pair {1,2}
// becomes "<1,2>".
template <typename A, typename B>
std::string Text(const std::pair<A, B>& p)
{
    return "<" + Text(p.first) + "," + Text(p.second) + ">";
}
// Recurses through the overloads declared above, so the pad list {{0,0},{1,2}} gives
// "{<0,0>,<1,2>}". An empty vector gives "{}".
template <typename T>
std::string Text(const std::vector<T>& values)
{
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i)
    {
        text += (i ? "," : "") + Text(values[i]);
    }
    return text + "}";
}
// Every coordinate of every view is printed. Two views at (0,0) and (0,2) joined on axis 1 give
// "axis=1 views=(0,0)(0,2)".
std::string Text(const OriginsDescriptor& d)
{
    std::string text = fmt::format("axis={} views=", d.GetConcatAxis());
    for (uint32_t v = 0; v < d.GetNumViews(); ++v)
    {
        text += "(";
        for (uint32_t j = 0; j < d.GetNumDimensions(); ++j)
        {
            text += (j ? "," : "") + std::to_string(d.GetViewOrigin(v)[j]);
        }
        text += ")";
    }
    return text;
}
// Reuses the text of the origins and appends the sizes in the same view order. Views of {1,2} and
// {1,4} add " sizes=(1,2)(1,4)".
std::string Text(const ViewsDescriptor& d)
{
    std::string text = Text(d.GetOrigins()) + " sizes=";
    for (uint32_t v = 0; v < d.GetNumViews(); ++v)
    {
        text += "(";
        for (uint32_t j = 0; j < d.GetNumDimensions(); ++j)
        {
            text += (j ? "," : "") + std::to_string(d.GetViewSizes(v)[j]);
        }
        text += ")";
    }
    return text;
}

// The comma fold runs left to right and ends each value with ";", so a field is known only by its
// position. Keep this below all Text overloads: for norvi and std types, argument-dependent lookup
// does not search this namespace, so an overload declared later would not be found.
template <typename... Fields>
std::string Join(const Fields&... fields)
{
    std::string text;
    ((text += Text(fields) + ";"), ...);
    return text;
}

using Describer = std::function<std::string(const BaseDescriptor&)>;

// Makes one table entry. The field list is variadic so that it can hold commas, and it refers to
// the local d of the lambda. The cast is to a reference, so a descriptor of another type throws
// std::bad_cast and is not misread.
#define DESCRIBE(KIND, TYPE, ...)                                     \
    {                                                                 \
        LayerType::KIND, [](const BaseDescriptor& base) {             \
            const auto& d = dynamic_cast<const TYPE&>(base);          \
            return Join(__VA_ARGS__);                                 \
        }                                                             \
    }

// The table is built on the first call and shared from then on. DepthToSpace is read through the
// descriptor type of SpaceToDepth, and LogSoftmax through that of Softmax.
const std::map<LayerType, Describer>& Describers()
{
    // A descriptor field takes part in a comparison only if it is listed here, so a new field has
    // to be added to its entry. Keys must be unique, because std::map keeps the first of two equal
    // keys and silently drops the other.
    static const std::map<LayerType, Describer> table = {
        DESCRIBE(Activation, ActivationDescriptor, d.m_ActivationFunction, d.m_A, d.m_B),
        DESCRIBE(ArgMinMax, ArgMinMaxDescriptor, d.m_ArgMinMaxFunction, d.m_Axis, d.m_OutputType),
        DESCRIBE(BatchNormalization, BatchNormalizationDescriptor, d.m_Eps, d.m_DataLayout),
        DESCRIBE(BatchToSpaceNd, BatchToSpaceNdDescriptor, d.m_BlockShape, d.m_Crops, d.m_DataLayout),
        DESCRIBE(ChannelShuffle, ChannelShuffleDescriptor, d.m_NumGroups, d.m_Axis),
        DESCRIBE(Comparison, ComparisonDescriptor, d.m_Operation),
        DESCRIBE(Concat, OriginsDescriptor, d),
        DESCRIBE(Convolution2d, Convolution2dDescriptor, d.m_PadLeft, d.m_PadRight, d.m_PadTop, d.m_PadBottom,
                 d.m_StrideX, d.m_StrideY, d.m_DilationX, d.m_DilationY, d.m_BiasEnabled, d.m_DataLayout),
        DESCRIBE(DepthwiseConvolution2d, DepthwiseConvolution2dDescriptor, d.m_PadLeft, d.m_PadRight, d.m_PadTop,
                 d.m_PadBottom, d.m_StrideX, d.m_StrideY, d.m_DilationX, d.m_DilationY, d.m_BiasEnabled,
                 d.m_DataLayout),
        DESCRIBE(Convolution3d, Convolution3dDescriptor, d.m_PadLeft, d.m_PadRight, d.m_PadTop, d.m_PadBottom,
                 d.m_PadFront, d.m_PadBack, d.m_StrideX, d.m_StrideY, d.m_StrideZ, d.m_DilationX, d.m_DilationY,
                 d.m_DilationZ, d.m_BiasEnabled, d.m_DataLayout),
        DESCRIBE(DepthToSpace, SpaceToDepthDescriptor, d.m_BlockSize, d.m_DataLayout),
        DESCRIBE(SpaceToDepth, SpaceToDepthDescriptor, d.m_BlockSize, d.m_DataLayout),
        DESCRIBE(DetectionPostProcess, DetectionPostProcessDescriptor, d.m_MaxDetections, d.m_MaxClassesPerDetection,
                 d.m_DetectionsPerClass, d.m_NmsScoreThreshold, d.m_NmsIouThreshold, d.m_NumClasses,
                 d.m_UseRegularNms, d.m_ScaleX, d.m_ScaleY, d.m_ScaleW, d.m_ScaleH),
        DESCRIBE(ElementwiseUnary, ElementwiseUnaryDescriptor, d.m_Operation),
        DESCRIBE(Fill, FillDescriptor, d.m_Value),
        DESCRIBE(FullyConnected, FullyConnectedDescriptor, d.m_BiasEnabled, d.m_TransposeWeightMatrix,
                 d.m_ConstantWeights),
        DESCRIBE(Gather, GatherDescriptor, d.m_Axis),
        DESCRIBE(InstanceNormalization, InstanceNormalizationDescriptor, d.m_Gamma, d.m_Beta, d.m_Eps,
                 d.m_DataLayout),
        DESCRIBE(L2Normalization, L2NormalizationDescriptor, d.m_Eps, d.m_DataLayout),
        DESCRIBE(LogicalBinary, LogicalBinaryDescriptor, d.m_Operation),
        DESCRIBE(LogSoftmax, SoftmaxDescriptor, d.m_Beta, d.m_Axis),
        DESCRIBE(Softmax, SoftmaxDescriptor, d.m_Beta, d.m_Axis),
        DESCRIBE(Lstm, LstmDescriptor, d.m_ActivationFunc, d.m_CellClip, d.m_ProjectionClip, d.m_CifgEnabled,
                 d.m_PeepholeEnabled, d.m_ProjectionEnabled, d.m_LayerNormEnabled, d.m_TimeMajor),
        DESCRIBE(UnidirectionalSequenceLstm, LstmDescriptor, d.m_ActivationFunc, d.m_CellClip, d.m_ProjectionClip,
                 d.m_CifgEnabled, d.m_PeepholeEnabled, d.m_ProjectionEnabled, d.m_LayerNormEnabled, d.m_TimeMajor),
        DESCRIBE(QLstm, QLstmDescriptor, d.m_CellClip, d.m_ProjectionClip, d.m_CifgEnabled, d.m_PeepholeEnabled,
                 d.m_ProjectionEnabled, d.m_LayerNormEnabled, d.m_InputIntermediateScale,
                 d.m_ForgetIntermediateScale, d.m_CellIntermediateScale, d.m_OutputIntermediateScale,
                 d.m_HiddenStateZeroPoint, d.m_HiddenStateScale),
        DESCRIBE(Mean, MeanDescriptor, d.m_Axis, d.m_KeepDims),
        DESCRIBE(Normalization, NormalizationDescriptor, d.m_ChannelType, d.m_MethodType, d.m_NormSize, d.m_Alpha,
                 d.m_Beta, d.m_K, d.m_DataLayout),
        DESCRIBE(Pad, PadDescriptor, d.m_PadList, d.m_PadValue, d.m_PaddingMode),
        DESCRIBE(Permute, PermuteDescriptor, d.m_Permutation),
        DESCRIBE(Transpose, TransposeDescriptor, d.m_Permutation),
        DESCRIBE(Pooling2d, Pooling2dDescriptor, d.m_PoolType, d.m_PadLeft, d.m_PadRight, d.m_PadTop, d.m_PadBottom,
                 d.m_PoolWidth, d.m_PoolHeight, d.m_StrideX, d.m_StrideY, d.m_OutputShapeRounding, d.m_PaddingMethod,
                 d.m_DataLayout),
        DESCRIBE(Pooling3d, Pooling3dDescriptor, d.m_PoolType, d.m_PadLeft, d.m_PadRight, d.m_PadTop, d.m_PadBottom,
                 d.m_PadFront, d.m_PadBack, d.m_PoolWidth, d.m_PoolHeight, d.m_PoolDepth, d.m_StrideX, d.m_StrideY,
                 d.m_StrideZ, d.m_OutputShapeRounding, d.m_PaddingMethod, d.m_DataLayout),
        DESCRIBE(Reduce, ReduceDescriptor, d.m_KeepDims, d.m_Axis, d.m_ReduceOperation),
        DESCRIBE(Reshape, ReshapeDescriptor, d.m_TargetShape),
        DESCRIBE(Resize, ResizeDescriptor, d.m_TargetWidth, d.m_TargetHeight, d.m_Method, d.m_DataLayout,
                 d.m_AlignCorners, d.m_HalfPixelCenters),
        DESCRIBE(Slice, SliceDescriptor, d.m_Begin, d.m_Size),
        DESCRIBE(SpaceToBatchNd, SpaceToBatchNdDescriptor, d.m_BlockShape, d.m_PadList, d.m_DataLayout),
        DESCRIBE(Splitter, ViewsDescriptor, d),
        DESCRIBE(Stack, StackDescriptor, d.m_Axis, d.m_NumInputs, d.m_InputShape),
        DESCRIBE(StandIn, StandInDescriptor, d.m_NumInputs, d.m_NumOutputs),
        DESCRIBE(StridedSlice, StridedSliceDescriptor, d.m_Begin, d.m_End, d.m_Stride, d.m_BeginMask, d.m_EndMask,
                 d.m_ShrinkAxisMask, d.m_EllipsisMask, d.m_NewAxisMask, d.m_DataLayout),
        DESCRIBE(TransposeConvolution2d, TransposeConvolution2dDescriptor, d.m_PadLeft, d.m_PadRight, d.m_PadTop,
                 d.m_PadBottom, d.m_StrideX, d.m_StrideY, d.m_BiasEnabled, d.m_DataLayout, d.m_OutputShapeEnabled,
                 d.m_OutputShape),
    };
    return table;
}

// Collects one record per visited layer. Finish must be called once, after the walk, because it
// fills in the inputs and then gives the records away.
class Recorder : public IStrategy
{
public:
    void ExecuteStrategy(const IConnectableLayer* layer, const BaseDescriptor& descriptor,
                         const std::vector<ConstTensor>& constants, const char* name, const LayerBindingId id) override
    {
        LayerRecord record;
        record.m_Type = layer->GetType();
        // Building a std::string from a null pointer is undefined, so a missing name becomes an
        // empty one.
        record.m_Name = name ? name : "";
        record.m_Descriptor = DescriptorText(layer->GetType(), descriptor);
        record.m_BindingId = id;
        for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
        {
            const IOutputSlot& slot = layer->GetOutputSlot(i);
            // An output without a description is recorded as a default TensorInfo, which keeps
            // m_Outputs aligned with the slot numbers.
            record.m_Outputs.push_back(slot.IsTensorInfoSet() ? slot.GetTensorInfo() : TensorInfo());
            // The record is not stored yet, so the current size is the index it is about to get.
            m_Index[&slot] = static_cast<int>(m_Records.size());
        }
        for (const ConstTensor& constant : constants)
        {
            // The bytes are copied, so the record does not depend on the memory behind the
            // constant.
            const auto* bytes = static_cast<const uint8_t*>(constant.GetMemoryArea());
            record.m_Constants.emplace_back(bytes, bytes + constant.GetNumBytes());
            record.m_ConstantInfos.push_back(constant.GetInfo());
        }
        for (unsigned int i = 0; i < layer->GetNumInputSlots(); ++i)
        {
            // Only the producer slot is noted here. Entries of one layer are added in slot order,
            // and Finish keeps that order in m_Inputs.
            m_PendingInputs.emplace_back(m_Records.size(), layer->GetInputSlot(i).GetConnection());
        }
        // This push comes last because the index entries and the pending inputs above both use the
        // size before it.
        m_Records.push_back(std::move(record));
    }

    std::vector<LayerRecord> Finish()
    {
        // Producers are visited first, yet resolve connections only once every slot is known.
        for (const auto& [recordIndex, producerSlot] : m_PendingInputs)
        {
            // A null connection and a producer slot that was not visited both end up as producer
            // -1.
            auto found = producerSlot ? m_Index.find(producerSlot) : m_Index.end();
            m_Records[recordIndex].m_Inputs.emplace_back(
                found == m_Index.end() ? -1 : found->second, producerSlot ? producerSlot->GetIndexOnOwningLayer() : 0);
        }
        // A member is not moved implicitly on return, so the move is spelled out. It leaves the
        // recorder without its records.
        return std::move(m_Records);
    }

private:
    std::vector<LayerRecord> m_Records;
    std::unordered_map<const IOutputSlot*, int> m_Index;
    std::vector<std::pair<size_t, const IOutputSlot*>> m_PendingInputs;
};

// Renders a record without its inputs, so that the same text can stand both for the layer and for
// a producer in the lines of its consumers.
std::string OwnLine(const LayerRecord& record)
{
    std::string line = fmt::format("{} '{}' [{}] id={} out=", GetLayerTypeAsCString(record.m_Type), record.m_Name,
                                   record.m_Descriptor, record.m_BindingId);
    for (const TensorInfo& info : record.m_Outputs)
    {
        // Slot descriptions keep no constant flag in the format (and nothing reads it from a slot).
        TensorInfo described = info;
        described.SetConstant(false);
        line += TensorText(described) + " ";
    }
    for (size_t i = 0; i < record.m_Constants.size(); ++i)
    {
        line += "const " + TensorText(record.m_ConstantInfos[i]) + " bytes=";
        for (uint8_t byte : record.m_Constants[i])
        {
            // Two digits per byte keep the text unambiguous: without padding, the bytes 1,16 and
            // 17,0 would both read "110".
            line += fmt::format("{:02x}", byte);
        }
        line += " ";
    }
    return line;
}

} // namespace

// A "c" after the shape marks a constant. Scales print as a list, so per-axis quantization is
// covered: scales 0.5 and 0.25 with offset 0 on dimension 0 end in "q{0.5,0.25}/0@0".
std::string TensorText(const TensorInfo& info)
{
    std::string text = fmt::format("{}{} {}", Text(info.GetShape()), info.IsConstant() ? "c" : "",
                                   GetDataTypeName(info.GetDataType()));
    text += " q" + Text(info.GetQuantizationScales()) + "/" + std::to_string(info.GetQuantizationOffset());
    if (info.GetQuantizationDim().has_value())
    {
        text += "@" + std::to_string(info.GetQuantizationDim().value());
    }
    return text;
}

// Kinds without a table entry, such as Addition, give an empty string, and their descriptor is not
// looked at.
std::string DescriptorText(LayerType type, const BaseDescriptor& descriptor)
{
    const auto& table = Describers();
    auto found = table.find(type);
    return found == table.end() ? std::string() : found->second(descriptor);
}

// The records hold copies and indices only, with no pointers into the network.
std::vector<LayerRecord> Records(const INetwork& network)
{
    Recorder recorder;
    network.ExecuteStrategy(recorder);
    return recorder.Finish();
}

// The producer indices in m_Inputs still count positions in the full list from Records, not in the
// filtered result.
std::vector<LayerRecord> RecordsOf(const INetwork& network, LayerType type)
{
    std::vector<LayerRecord> result;
    for (auto& record : Records(network))
    {
        if (record.m_Type == type)
        {
            result.push_back(std::move(record));
        }
    }
    return result;
}

// Works in two passes, since a layer's line needs the finished text of its producers.
std::vector<std::string> CanonicalDump(const INetwork& network)
{
    const std::vector<LayerRecord> records = Records(network);
    std::vector<std::string> own;
    own.reserve(records.size());
    for (const auto& record : records)
    {
        own.push_back(OwnLine(record));
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < records.size(); ++i)
    {
        std::string line = own[i];
        for (const auto& [producer, slot] : records[i].m_Inputs)
        {
            // A producer is named by its text because an index would depend on the visiting order.
            // An unconnected slot reads "<- (unconnected) #0".
            line += "\n    <- " + (producer < 0 ? std::string("(unconnected)") : own[static_cast<size_t>(producer)]) +
                    " #" + std::to_string(slot);
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace deserializerTests
