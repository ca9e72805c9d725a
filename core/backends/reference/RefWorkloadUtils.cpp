//
// What the reference kernels share.
//
#include "RefWorkloadUtils.hpp"

#include <algorithm>

namespace norvi
{
namespace reference
{

// Has the signature that CheckTypes expects of its predicate, so CheckFloatComputed can pass its
// address.
bool IsFloatComputed(DataType type)
{
    return type == DataType::Float32 || type == DataType::Float16 || IsQuantizedType(type);
}

bool IsIntegerType(DataType type)
{
    return type == DataType::Signed32 || type == DataType::Signed64;
}

bool TypeIn(DataType type, std::initializer_list<DataType> types)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::string TypeText(DataType type)
{
    return GetDataTypeName(type);
}

std::string KindName(const WorkloadInfo& info)
{
    return std::string(GetLayerTypeAsCString(info.m_Type)) + " '" + info.m_Name + "'";
}

// The constant false lets a check set the reason and fail in one statement, "return Refuse(...)".
// The checks here write reason only through this call, so it keeps its old text when they pass.
bool Refuse(const WorkloadInfo& info, std::string& reason, const std::string& why)
{
    reason = KindName(info) + ": " + why;
    return false;
}

// Sizes are separated by commas, so 2 by 3 gives "[2, 3]" and a shape of no dimensions gives "[]".
std::string ShapeText(const TensorShape& shape)
{
    std::string text = "[";
    for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
    {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

namespace
{

// Words an inclusive range for a refusal: 2 and 2 give "2", 1 and 3 give "1 to 3", 1 and
// AnySlotCount give "at least 1".
std::string CountText(size_t low, size_t high)
{
    if (low == high)
    {
        return std::to_string(low);
    }
    return high == AnySlotCount ? "at least " + std::to_string(low)
                                : std::to_string(low) + " to " + std::to_string(high);
}

// Both bounds are inclusive. Inputs are tested before outputs, so a layer wrong on both sides is
// refused for its inputs.
bool CheckSlotCounts(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t maxInputs,
                     size_t minOutputs, size_t maxOutputs)
{
    const size_t inputs = info.m_InputInfos.size();
    if (inputs < minInputs || inputs > maxInputs)
    {
        return Refuse(info, reason, std::to_string(inputs) + " inputs; the kernel takes " +
                                        CountText(minInputs, maxInputs));
    }
    const size_t outputs = info.m_OutputInfos.size();
    if (outputs < minOutputs || outputs > maxOutputs)
    {
        return Refuse(info, reason, std::to_string(outputs) + " outputs; the kernel makes " +
                                        CountText(minOutputs, maxOutputs));
    }
    return true;
}

} // namespace

bool CheckSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t maxInputs, size_t outputs)
{
    // The output count serves as both bounds, which makes it exact and lets CountText print a
    // single number.
    return CheckSlotCounts(info, reason, minInputs, maxInputs, outputs, outputs);
}

bool CheckReadableSlots(const WorkloadInfo& info, std::string& reason, size_t minInputs, size_t minOutputs)
{
    if (!CheckSlotCounts(info, reason, minInputs, AnySlotCount, minOutputs, AnySlotCount))
    {
        return false;
    }
    // Only the presence of a descriptor is tested here, not which kind it is.
    if (info.m_Descriptor == nullptr)
    {
        return Refuse(info, reason, "has no descriptor");
    }
    // Pointers to the two vectors let one loop cover both sides without copying any TensorInfo.
    for (const auto* infos : {&info.m_InputInfos, &info.m_OutputInfos})
    {
        for (const TensorInfo& t : *infos)
        {
            std::string why;
            if (!TensorCodec::CanCode(t, why))
            {
                return Refuse(info, reason, why);
            }
        }
    }
    return true;
}

// Slot counts are not tested here: a layer with no slots passes, so a kernel that indexes slots
// also needs CheckSlots or CheckReadableSlots.
bool CheckTypes(const WorkloadInfo& info, std::string& reason, bool (*accepts)(DataType), const char* accepted)
{
    auto check = [&](const TensorInfo& tensor, const char* side, size_t slot) {
        std::string why;
        // Decodability comes before the predicate, so a tensor failing both tests is refused with
        // the codec's reason.
        if (!TensorCodec::CanCode(tensor, why))
        {
            return Refuse(info, reason, std::string(side) + " " + std::to_string(slot) + ": " + why);
        }
        if (!accepts(tensor.GetDataType()))
        {
            return Refuse(info, reason, std::string(side) + " " + std::to_string(slot) + " is " +
                                            GetDataTypeName(tensor.GetDataType()) + "; the kernel takes " +
                                            accepted);
        }
        return true;
    };
    for (size_t i = 0; i < info.m_InputInfos.size(); ++i)
    {
        if (!check(info.m_InputInfos[i], "input", i))
        {
            return false;
        }
    }
    for (size_t i = 0; i < info.m_OutputInfos.size(); ++i)
    {
        if (!check(info.m_OutputInfos[i], "output", i))
        {
            return false;
        }
    }
    return true;
}

bool CheckFloatComputed(const WorkloadInfo& info, std::string& reason)
{
    return CheckTypes(info, reason, &IsFloatComputed, "float or quantized types");
}

bool CheckSameType(const WorkloadInfo& info, std::string& reason, const TensorInfo& in, const TensorInfo& out)
{
    // Testing the input alone is enough, because the next test requires the output to have the
    // same type. Quantization is not compared: a move between different scales passes here and is
    // left to Requantizer.
    if (in.GetDataType() == DataType::BFloat16 || GetDataTypeSize(in.GetDataType()) == 0)
    {
        return Refuse(info, reason, "element type " + TypeText(in.GetDataType()) + " is not supported");
    }
    if (in.GetDataType() != out.GetDataType())
    {
        return Refuse(info, reason, "input type " + TypeText(in.GetDataType()) + " differs from output type " +
                                        TypeText(out.GetDataType()));
    }
    return true;
}

bool CheckConstants(const WorkloadInfo& info, std::string& reason, size_t count)
{
    // Extra constants are accepted, but only the first count of them are examined below.
    if (info.m_Constants.size() < count)
    {
        return Refuse(info, reason, "needs " + std::to_string(count) + " constant tensors, has " +
                                        std::to_string(info.m_Constants.size()));
    }
    for (size_t i = 0; i < count; ++i)
    {
        std::string why;
        if (!TensorCodec::CanCode(info.m_Constants[i].GetInfo(), why))
        {
            return Refuse(info, reason, "constant " + std::to_string(i) + ": " + why);
        }
        // An empty tensor may have a null pointer, since no element of it is read.
        if (info.m_Constants[i].GetMemoryArea() == nullptr && info.m_Constants[i].GetInfo().GetNumElements() != 0)
        {
            return Refuse(info, reason, "constant " + std::to_string(i) + " has no data");
        }
    }
    return true;
}

bool CheckElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& tensor, uint64_t expected,
                       const char* what)
{
    // Only the totals are compared, so [2, 3] and [6] both pass when 6 elements are expected.
    if (NumElements(tensor) != expected)
    {
        return Refuse(info, reason, std::string(what) + " of shape " + ShapeText(tensor.GetShape()) + " holds " +
                                        std::to_string(NumElements(tensor)) + " elements, " +
                                        std::to_string(expected) + " expected");
    }
    return true;
}

bool CheckSameElementCount(const WorkloadInfo& info, std::string& reason, const TensorInfo& a, const TensorInfo& b,
                           const char* what)
{
    // The count of b becomes the expected one, so a refusal prints the shape of a and only the
    // element count of b.
    return CheckElementCount(info, reason, a, NumElements(b), what);
}

bool CheckShape(const WorkloadInfo& info, std::string& reason, const TensorShape& actual,
                const TensorShape& expected, const std::string& what)
{
    // The ranks must agree before any size is read: the loop condition tests same first, which
    // keeps expected from being indexed beyond its own rank.
    bool same = actual.GetNumDimensions() == expected.GetNumDimensions();
    for (unsigned int i = 0; same && i < actual.GetNumDimensions(); ++i)
    {
        same = actual[i] == expected[i];
    }
    if (!same)
    {
        return Refuse(info, reason, what + " has shape " + ShapeText(actual) + ", expected " + ShapeText(expected));
    }
    return true;
}

FloatInput::FloatInput(const TensorInfo& info, const void* constant)
    : m_Codec(info), m_Direct(info.GetDataType() == DataType::Float32)
{
    // Float32 needs no buffer, and a constant passed for it is ignored: Get returns whatever
    // pointer it is given.
    if (!m_Direct)
    {
        m_Scratch.resize(m_Codec.GetNumElements());
        if (constant != nullptr)
        {
            m_Codec.Decode(constant, m_Scratch.data());
            // From here on Get ignores its argument for this input, so the constant's data need
            // not be read again.
            m_Decoded = true;
        }
    }
}

// The result points either into the caller's data or into m_Scratch. In the second case it lasts
// no longer than this object, and the next Get on a non-constant input overwrites the floats.
const float* FloatInput::Get(const void* data)
{
    if (m_Direct)
    {
        return static_cast<const float*>(data);
    }
    if (!m_Decoded)
    {
        m_Codec.Decode(data, m_Scratch.data());
    }
    return m_Scratch.data();
}

FloatOutput::FloatOutput(const TensorInfo& info) : m_Codec(info), m_Direct(info.GetDataType() == DataType::Float32)
{
    if (!m_Direct)
    {
        m_Scratch.resize(m_Codec.GetNumElements());
    }
}

// For types other than Float32 the buffer is neither cleared nor loaded from data, so it still
// holds the previous run's values. A kernel must write every element, and one that accumulates
// must first set its starting values.
float* FloatOutput::Get(void* data)
{
    return m_Direct ? static_cast<float*>(data) : m_Scratch.data();
}

// Must follow the kernel's last write and receive the same pointer as Get. Without it, an output
// that is not Float32 never gets its results.
void FloatOutput::Finish(void* data)
{
    if (!m_Direct)
    {
        m_Codec.Encode(m_Scratch.data(), data);
    }
}

// Works from the last dimension backwards: [2, 3, 4] gives 12, 4, 1. Entries past the rank stay 0,
// and a shape of no dimensions gives all zeros.
std::array<uint64_t, MaxTensorDimensions> Strides(const TensorShape& shape)
{
    std::array<uint64_t, MaxTensorDimensions> strides{};
    uint64_t stride = 1;
    // The counter is signed so that it can fall below 0 and end the loop.
    for (int d = static_cast<int>(shape.GetNumDimensions()) - 1; d >= 0; --d)
    {
        strides[d] = stride;
        stride *= shape[d];
    }
    return strides;
}

// Input [3, 1] against output [2, 3, 4] gives strides 0, 1, 0: the missing first dimension and the
// size-1 last one repeat, while the middle one steps through the three elements. After a false
// answer, result may be partly filled.
bool MakeBroadcastStrides(const TensorShape& input, const TensorShape& output, BroadcastStrides& result)
{
    const unsigned int outRank = output.GetNumDimensions();
    const unsigned int inRank = input.GetNumDimensions();
    // Clears strides left from an earlier use, so entries past the output's rank are 0.
    result = BroadcastStrides();
    // A shape of no dimensions that is not a scalar holds no element: there is nothing to broadcast from.
    if (input.GetNumElements64() == 0 && output.GetNumElements64() != 0)
    {
        return false;
    }
    // An input [1, 1, 5] fits output [5] because both surplus dimensions are 1, whereas [2, 1, 5]
    // is refused.
    if (inRank > outRank)
    {
        // Leading ones may be dropped.
        for (unsigned int i = 0; i < inRank - outRank; ++i)
        {
            if (input[i] != 1)
            {
                return false;
            }
        }
    }
    uint64_t stride = 1;
    for (int o = static_cast<int>(outRank) - 1; o >= 0; --o)
    {
        // Right alignment: with output rank 3 and input rank 2, output dimension 2 maps to input
        // dimension 1, and output dimension 0 maps to -1. A negative index means the input lacks
        // that dimension, which then counts as size 1.
        const int i = o - static_cast<int>(outRank) + static_cast<int>(inRank);
        const unsigned int inSize = i >= 0 ? input[static_cast<unsigned int>(i)] : 1u;
        if (inSize == output[static_cast<unsigned int>(o)])
        {
            result.m_Strides[o] = inSize == 1 ? 0 : stride;
        }
        else if (inSize == 1)
        {
            result.m_Strides[o] = 0;
        }
        else
        {
            return false;
        }
        // Grows by the input's size, not the output's, because the strides address the input's own
        // elements.
        stride *= inSize;
    }
    return true;
}

// Reads inputs 0 and 1 and output 0 without testing that they exist, so the slot counts must be
// checked first.
bool CheckBroadcast(const WorkloadInfo& info, std::string& reason, std::array<BroadcastStrides, 2>& strides)
{
    const TensorShape& out = info.m_OutputInfos[0].GetShape();
    for (size_t i = 0; i < 2; ++i)
    {
        if (!MakeBroadcastStrides(info.m_InputInfos[i].GetShape(), out, strides[i]))
        {
            return Refuse(info, reason, "input " + std::to_string(i) + " of shape " +
                                            ShapeText(info.m_InputInfos[i].GetShape()) +
                                            " does not broadcast to the output shape " + ShapeText(out));
        }
    }
    return true;
}

// Shape [2, 3, 4, 5] at axis 2 gives outer 6, axis size 4 and inner 5. An outer or inner side
// without dimensions stays 1.
AxisSplit SplitAtAxis(const TensorShape& shape, unsigned int axis)
{
    AxisSplit split;
    for (unsigned int d = 0; d < shape.GetNumDimensions(); ++d)
    {
        if (d < axis)
        {
            split.m_Outer *= shape[d];
        }
        else if (d == axis)
        {
            split.m_AxisSize = shape[d];
        }
        else
        {
            split.m_Inner *= shape[d];
        }
    }
    return split;
}

bool SplitAtAxis(const WorkloadInfo& info, std::string& reason, const TensorShape& shape, int axis,
                 const char* whose, AxisSplit& split)
{
    const int rank = static_cast<int>(shape.GetNumDimensions());
    // The rank is held as a signed int so that it can be negated. For rank 4 the accepted axes run
    // from -4 to 3, and a shape of no dimensions has none.
    if (rank == 0 || axis < -rank || axis >= rank)
    {
        return Refuse(info, reason, "axis " + std::to_string(axis) + " is outside the " + whose + " " +
                                        std::to_string(rank) + " dimensions");
    }
    // Axis -1 of rank 4 becomes 3. On a refusal split is left as the caller passed it.
    split = SplitAtAxis(shape, static_cast<unsigned int>(axis < 0 ? axis + rank : axis));
    return true;
}

// Sizes and strides are picked by meaning, so Index works alike for both layouts. NHWC [1, 2, 3,
// 4] gives height, width and channel strides 12, 4, 1; the same image as NCHW [1, 4, 2, 3] gives
// 3, 1, 6.
bool MakeImageGeometry(const TensorShape& shape, DataLayout layout, ImageGeometry& geometry)
{
    if (shape.GetNumDimensions() != 4 || (layout != DataLayout::NHWC && layout != DataLayout::NCHW))
    {
        return false;
    }
    const auto strides = Strides(shape);
    const bool nhwc = layout == DataLayout::NHWC;
    const unsigned int h = nhwc ? 1 : 2;
    const unsigned int w = nhwc ? 2 : 3;
    const unsigned int c = nhwc ? 3 : 1;
    geometry.m_Batch = shape[0];
    geometry.m_Height = shape[h];
    geometry.m_Width = shape[w];
    geometry.m_Channels = shape[c];
    geometry.m_BatchStride = strides[0];
    geometry.m_HeightStride = strides[h];
    geometry.m_WidthStride = strides[w];
    geometry.m_ChannelStride = strides[c];
    return true;
}

ImageGeometry MakeImageGeometry(const TensorShape& shape, DataLayout layout)
{
    ImageGeometry geometry;
    // The answer is dropped, so a shape or layout that does not qualify yields a geometry of all
    // zeros.
    MakeImageGeometry(shape, layout, geometry);
    return geometry;
}

std::vector<float> WeightScales(const TensorInfo& weights)
{
    if (weights.HasMultipleQuantizationScales())
    {
        return weights.GetQuantizationScales();
    }
    return {weights.GetQuantizationScale()};
}

BiasDecoder::BiasDecoder(const TensorInfo& bias, const TensorInfo& input, const TensorInfo& weights, uint64_t count)
    : m_Codec(bias), m_Count(count)
{
    // A scale of exactly 0 is read as the bias having none of its own. Input scale 0.5 with weight
    // scales 0.1 and 0.2 then gives 0.05 and 0.1. In the other cases m_Scales stays empty, which
    // sends Decode through the codec.
    if (bias.GetDataType() == DataType::Signed32 && bias.GetQuantizationScale() == 0.0f && weights.IsQuantized())
    {
        const float inputScale = input.IsQuantized() ? input.GetQuantizationScale() : 1.0f;
        for (float weightScale : WeightScales(weights))
        {
            m_Scales.push_back(inputScale * weightScale);
        }
    }
}

void BiasDecoder::Decode(const void* data, float* out) const
{
    if (m_Scales.empty())
    {
        m_Codec.Decode(data, out, 0, m_Count);
        return;
    }
    const int32_t* values = static_cast<const int32_t*>(data);
    for (uint64_t i = 0; i < m_Count; ++i)
    {
        // A single scale serves all elements; otherwise element i takes scale i, starting over
        // when there are more elements than scales. With scales 0.05 and 0.1, stored values 200
        // and 200 decode to about 10 and 20.
        out[i] = static_cast<float>(values[i]) * m_Scales[m_Scales.size() == 1 ? 0 : i % m_Scales.size()];
    }
}

std::vector<float> BiasDecoder::Decode(const void* data) const
{
    std::vector<float> values(m_Count);
    Decode(data, values.data());
    return values;
}

BiasInput::BiasInput(const WorkloadInfo& info, size_t slot, const TensorInfo& input, const TensorInfo& weights,
                     uint64_t count)
    : m_Decoder(info.m_InputInfos[slot], input, weights, count), m_Values(count)
{
    // The decoder is already built by the initializer list, so a constant bias can be decoded
    // here, once, and Get then ignores its argument.
    if (const void* constant = info.GetConstantInput(slot))
    {
        m_Decoder.Decode(constant, m_Values.data());
        m_Constant = true;
    }
}

const float* BiasInput::Get(const void* data)
{
    if (!m_Constant)
    {
        m_Decoder.Decode(data, m_Values.data());
    }
    return m_Values.data();
}

std::vector<uint8_t> ZeroElement(const TensorInfo& info)
{
    std::vector<uint8_t> bytes(GetDataTypeSize(info.GetDataType()), 0);
    const float zero = 0.0f;
    TensorInfo one = info;
    one.SetShape(TensorShape({1}));
    // Only one element is encoded, so the copy gets a one-element shape and loses its quantization
    // dimension, which per-axis scales could not match.
    one.SetQuantizationDim(EmptyOptional());
    if (info.HasPerAxisQuantization())
    {
        // Zero divided by any channel's scale is still zero, so the first scale can stand for them
        // all.
        one.SetQuantizationScale(info.GetQuantizationScales()[0]);
    }
    EncodeTensor(one, &zero, bytes.data(), 1);
    return bytes;
}

// Looks at input and output slots only; m_Constants plays no part in the answer.
bool DecodesQuantized(const WorkloadInfo& info)
{
    const auto quantized = [](const TensorInfo& t) { return IsQuantizedType(t.GetDataType()); };
    return std::any_of(info.m_InputInfos.begin(), info.m_InputInfos.end(), quantized) ||
           std::any_of(info.m_OutputInfos.begin(), info.m_OutputInfos.end(), quantized);
}

// Scales are compared exactly, so even a tiny difference makes Requantizer rewrite a quantized
// output.
bool SameQuantization(const TensorInfo& a, const TensorInfo& b)
{
    return a.GetDataType() == b.GetDataType() && a.GetQuantizationScales() == b.GetQuantizationScales() &&
           a.GetQuantizationOffset() == b.GetQuantizationOffset();
}

// Expects both sides to share one element type, as CheckSameType requires, because the moved bytes
// are read as the output's type.
Requantizer::Requantizer(const TensorInfo& inInfo, const TensorInfo& outInfo)
    : m_Needed(!SameQuantization(inInfo, outInfo) && IsQuantizedType(outInfo.GetDataType()))
{
    if (!m_Needed)
    {
        return;
    }
    // Per-axis scales on either side rule out the single integer rescale, and Apply then goes
    // through float.
    m_Integer = IsPerTensorQuantized(inInfo) && IsPerTensorQuantized(outInfo);
    m_Type = outInfo.GetDataType();
    m_Rescale = Rescale(inInfo, outInfo);
    // The moved bytes: the output's shape and type, the input's quantization.
    TensorInfo asInput = outInfo;
    asInput.SetQuantizationScales(inInfo.GetQuantizationScales());
    asInput.SetQuantizationOffset(inInfo.GetQuantizationOffset());
    asInput.SetQuantizationDim(inInfo.GetQuantizationDim());
    m_AsInput = TensorCodec(asInput);
    m_Output = TensorCodec(outInfo);
    // Needed on the integer path too, where the floats go unused but the buffer's size is the
    // element count.
    m_Scratch.resize(NumElements(outInfo));
}

// Call it once after each move: a second call would take values already in the output's
// quantization for the input's and rescale them again.
void Requantizer::Apply(void* dst)
{
    if (m_Needed && m_Integer)
    {
        // The moved elements are stored in the output's type, with the input's scale and zero point.
        for (uint64_t i = 0; i < m_Scratch.size(); ++i)
        {
            StoreQuantized(m_Type, dst, i, m_Rescale(LoadQuantized(m_Type, dst, i)), m_Rescale.m_Min, m_Rescale.m_Max);
        }
    }
    else if (m_Needed)
    {
        // Everything is decoded before anything is encoded, so working in place is fine. With
        // input scale 0.5 and offset 0, a stored 20 decodes to 10.0; output scale 0.25 and offset
        // 10 then store it as 50.
        m_AsInput.Decode(dst, m_Scratch.data(), 0, m_Scratch.size());
        m_Output.Encode(m_Scratch.data(), dst, 0, m_Scratch.size());
    }
}

bool WindowOutputSize(uint32_t input, uint32_t padBefore, uint32_t padAfter, uint32_t kernel, uint32_t stride,
                      uint32_t dilation, bool ceiling, uint32_t& output)
{
    // A kernel of 0 would wrap kernel - 1, and a stride of 0 would divide by zero.
    if (kernel == 0 || stride == 0 || dilation == 0)
    {
        return false;
    }
    // Widened to 64 bits because the sum of three 32-bit values can exceed 32 bits.
    const uint64_t padded = static_cast<uint64_t>(input) + padBefore + padAfter;
    // The span from the first to the last element the kernel touches: kernel 3 with dilation 2
    // covers 5.
    const uint64_t extent = static_cast<uint64_t>(kernel - 1) * dilation + 1;
    // Also keeps the unsigned subtraction below from wrapping.
    if (padded < extent)
    {
        return false;
    }
    // Counts the moves after the first position. Padded size 6, extent 3 and stride 2 give 1 move
    // rounding down and 2 rounding up, so output sizes 2 and 3.
    const uint64_t steps = ceiling ? (padded - extent + stride - 1) / stride : (padded - extent) / stride;
    // The size must fit the 32-bit output, which is written only on success.
    if (steps + 1 > 0xFFFFFFFFull)
    {
        return false;
    }
    output = static_cast<uint32_t>(steps + 1);
    return true;
}

} // namespace reference
} // namespace norvi
