//
// Elementwise kinds of quantized data in integers: Addition and Subtraction (both inputs rescaled to twice the
// larger input scale with 20 bits of headroom, summed, rescaled to the output), Multiplication (the product of
// zero-point-free values rescaled once) and the clamping activations ReLu and BoundedReLu.
//
#include "RefQuantizedKernels.hpp"

namespace norvi
{
namespace reference
{

namespace
{

// IsPerTensorQuantized admits three 8-bit types and QSymmS16, so excluding the latter leaves the
// bytes. The addition arithmetic depends on this: a byte minus its zero point is at most 255 in
// magnitude, and 255 * 2^20 = 267386880 fits in int32, while a 16-bit value shifted left by 20
// would not.
bool IsEightBit(const TensorInfo& info)
{
    return IsPerTensorQuantized(info) && info.GetDataType() != DataType::QSymmS16;
}

} // namespace

// Expects a layer that passed IsIntegerElementwise, because positive, finite scales are what make
// the divisions below meaningful.
BinaryQuantization MakeBinaryQuantization(const WorkloadInfo& info)
{
    const TensorInfo& in0 = info.m_InputInfos[0];
    const TensorInfo& in1 = info.m_InputInfos[1];
    const TensorInfo& out = info.m_OutputInfos[0];
    BinaryQuantization q;
    q.m_Type = info.m_Type;
    q.m_In0 = in0.GetDataType();
    q.m_In1 = in1.GetDataType();
    q.m_Out = out.GetDataType();
    q.m_Offset0 = in0.GetQuantizationOffset();
    q.m_Offset1 = in1.GetQuantizationOffset();
    q.m_OutputOffset = out.GetQuantizationOffset();
    q.m_Min = QuantizedMin(q.m_Out);
    q.m_Max = QuantizedMax(q.m_Out);
    const float s0 = in0.GetQuantizationScale();
    const float s1 = in1.GetQuantizationScale();
    const float so = out.GetQuantizationScale();
    if (info.m_Type == LayerType::Multiplication)
    {
        // In float, then widened: the runtime these results must equal does the same.
        q.m_OutputMultiplier = QuantizeMultiplier(static_cast<double>(s0 * s1 / so));
        // The two input multipliers stay zero here; BinaryQuantization does not read them for a
        // product.
        return q;
    }
    // Dividing by twice the larger scale keeps both input multipliers at or below one half, so two
    // shifted terms add up without leaving int32. With scales 0.5 and 0.25 and output scale 0.5,
    // twiceMax is 1 and the multipliers are 0.5 and 0.25. Zero-point-free inputs 10 and 4 become 5
    // * 2^20 and 1 * 2^20; their sum times 2^-19 is 12, which is 6.0 at the output scale.
    const double twiceMax = 2.0 * static_cast<double>(std::max(s0, s1));
    q.m_Multiplier0 = QuantizeMultiplier(static_cast<double>(s0) / twiceMax);
    q.m_Multiplier1 = QuantizeMultiplier(static_cast<double>(s1) / twiceMax);
    // The 1 << 20 undoes the left shift in BinaryQuantization::operator(), so the two constants
    // must change together.
    q.m_OutputMultiplier = QuantizeMultiplier(twiceMax / (static_cast<double>(1 << 20) * static_cast<double>(so)));
    return q;
}

bool IsIntegerElementwise(const WorkloadInfo& info)
{
    const bool kind = info.m_Type == LayerType::Addition || info.m_Type == LayerType::Subtraction ||
                      info.m_Type == LayerType::Multiplication;
    // The size test comes before the accesses to slot 1, and short-circuiting keeps a layer with
    // fewer inputs from reaching them.
    return kind && info.m_InputInfos.size() == 2 && IsEightBit(info.m_InputInfos[0]) &&
           IsEightBit(info.m_InputInfos[1]) && IsEightBit(info.m_OutputInfos[0]);
}

// Everything derived from info is worked out here once and captured by value, so a run only reads
// its buffers.
IWorkloadPtr CreateIntegerElementwise(const WorkloadInfo& info)
{
    const BinaryQuantization q = MakeBinaryQuantization(info);
    const TensorShape shape = info.m_OutputInfos[0].GetShape();
    std::array<BroadcastStrides, 2> strides;
    std::string unused;
    // Called for the strides, which ForEachBroadcast later uses to turn each output position into
    // an offset in either input.
    CheckBroadcast(info, unused, strides);
    const bool sameShapes = info.m_InputInfos[0].GetShape() == shape && info.m_InputInfos[1].GetShape() == shape;
    if (sameShapes && q.m_In0 == DataType::QAsymmU8 && q.m_In1 == DataType::QAsymmU8 && q.m_Out == DataType::QAsymmU8)
    {
        // The residual additions of uint8 networks: no broadcast, one type, a plain loop.
        const uint64_t count = shape.GetNumElements64();
        return MakeWorkload([q, count](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) {
            const uint8_t* a = static_cast<const uint8_t*>(inputs[0]);
            const uint8_t* b = static_cast<const uint8_t*>(inputs[1]);
            uint8_t* out = static_cast<uint8_t*>(outputs[0]);
            for (uint64_t i = 0; i < count; ++i)
            {
                // Stored has already saturated to 0..255, so the cast loses nothing, and the
                // general path below gives the same bytes for such inputs.
                out[i] = static_cast<uint8_t>(q.Stored(a[i], b[i]));
            }
        });
    }
    return MakeWorkload([q, shape, strides](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) {
        ForEachBroadcast(shape, strides, [&](uint64_t o, const std::array<uint64_t, 2>& off) {
            const int32_t value =
                q.Stored(LoadQuantized(q.m_In0, inputs[0], off[0]), LoadQuantized(q.m_In1, inputs[1], off[1]));
            StoreQuantized(q.m_Out, outputs[0], o, value, q.m_Min, q.m_Max);
        });
    });
}

void ActivationRange(const ActivationDescriptor& desc, const TensorInfo& output, int32_t& min, int32_t& max)
{
    const float scale = output.GetQuantizationScale();
    const int32_t offset = output.GetQuantizationOffset();
    const auto quantize = [&](float value) {
        // The zero point is added after rounding. For scale 0.0625 and offset 10, a bound of 6
        // becomes 96 + 10 = 106.
        const float q = std::round(value / scale) + static_cast<float>(offset);
        // Limited while still a float, since converting an out-of-range float to int32_t is
        // undefined; 2147483520 is the largest float below 2^31.
        return static_cast<int32_t>(std::min(std::max(q, -2147483648.0f), 2147483520.0f));
    };
    min = QuantizedMin(output.GetDataType());
    max = QuantizedMax(output.GetDataType());
    if (desc.m_ActivationFunction == ActivationFunction::ReLu)
    {
        // Real zero is stored as the zero point, so that is the lower bound; the upper one stays
        // the type's own.
        min = std::max(min, offset);
    }
    else
    {
        // min(a, max(b, x)), a alone when b > a. Both bounds saturate to the type: a range wholly above or below
        // what the type holds clamps everything to its nearest end (such bounds, cast to the type, wrapped).
        const int32_t lower = quantize(desc.m_B);
        const int32_t upper = quantize(desc.m_A);
        const int32_t typeMin = min;
        // max is settled first because min is then held to it. On uint8 data, bounds quantized to
        // 300 and 400 both end at 255, and -50 and -20 both end at 0. If lower exceeds upper, as
        // with 200 and 100, both become 100 and every value maps there.
        max = std::min(std::max(upper, typeMin), max);
        min = lower > upper ? max : std::min(std::max(lower, typeMin), max);
    }
}

// min and max must fit in T with min <= max, as ActivationRange leaves them; a bound outside T
// would change value in the casts.
template <typename T>
void ClampStored(const T* input, T* output, uint64_t count, int32_t min, int32_t max)
{
    const T low = static_cast<T>(min);
    const T high = static_cast<T>(max);
    for (uint64_t i = 0; i < count; ++i)
    {
        output[i] = std::min(std::max(input[i], low), high);
    }
}

// 16-bit data is accepted here, unlike in the elementwise kinds, because Rescale subtracts the
// zero point without adding 20 bits of headroom.
bool IsIntegerActivation(const WorkloadInfo& info)
{
    const ActivationFunction function = info.GetDescriptor<ActivationDescriptor>().m_ActivationFunction;
    return (function == ActivationFunction::ReLu || function == ActivationFunction::BoundedReLu) &&
           IsPerTensorQuantized(info.m_InputInfos[0]) && IsPerTensorQuantized(info.m_OutputInfos[0]);
}

IWorkloadPtr CreateIntegerActivation(const WorkloadInfo& info)
{
    const TensorInfo& in = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    int32_t min = 0;
    int32_t max = 0;
    ActivationRange(info.GetDescriptor<ActivationDescriptor>(), out, min, max);
    // Between equal quantizations the rescale would return its input unchanged, so it is skipped.
    // QSymmS16 takes the general path because the loops here handle bytes only.
    if (SameQuantization(in, out) && in.GetDataType() != DataType::QSymmS16)
    {
        // One quantization in and out (what a fused ReLU6 becomes): a plain clamp of the stored values.
        const uint64_t count = NumElements(in);
        if (in.GetDataType() == DataType::QAsymmU8)
        {
            return MakeWorkload([count, min, max](const std::vector<const void*>& inputs,
                                                  const std::vector<void*>& outputs) {
                ClampStored(static_cast<const uint8_t*>(inputs[0]), static_cast<uint8_t*>(outputs[0]), count, min, max);
            });
        }
        // The types left at this point are both signed bytes.
        return MakeWorkload([count, min, max](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) {
            ClampStored(static_cast<const int8_t*>(inputs[0]), static_cast<int8_t*>(outputs[0]), count, min, max);
        });
    }
    const Rescale rescale(in, out);
    const DataType inType = in.GetDataType();
    const DataType outType = out.GetDataType();
    const uint64_t count = NumElements(in);
    return MakeWorkload([rescale, inType, outType, count, min, max](const std::vector<const void*>& inputs,
                                                                    const std::vector<void*>& outputs) {
        for (uint64_t i = 0; i < count; ++i)
        {
            // Rescale saturates to the output type first; since [min, max] lies inside that range,
            // the second clamp gives the same result as a single one.
            StoreQuantized(outType, outputs[0], i, rescale(LoadQuantized(inType, inputs[0], i)), min, max);
        }
    });
}

QuantizedMove::QuantizedMove(const TensorInfo& in, const TensorInfo& out, bool concatenation)
    : m_Rescale(in, out), m_Concatenation(concatenation), m_In(in.GetDataType()), m_Out(out.GetDataType())
{
    // Multiplying by the reciprocal can round differently from a direct division, so the form of
    // this expression affects the output bytes. With scales 0.5 and 0.25 and input zero point 10,
    // m_Scale is 2 and m_Bias is -20, so a stored 15 becomes 10 before the output zero point is
    // added.
    m_Scale = in.GetQuantizationScale() * (1.0f / out.GetQuantizationScale());
    m_Bias = static_cast<float>(-in.GetQuantizationOffset()) * m_Scale;
}

bool QuantizedMove::Applies(const TensorInfo& in, const TensorInfo& out)
{
    return IsPerTensorQuantized(in) && IsPerTensorQuantized(out);
}

// Each element is loaded before its result is stored, so working in place holds as long as an
// output element is no wider than an input one.
void QuantizedMove::Apply(const void* src, void* dst, uint64_t count) const
{
    const int32_t low = QuantizedMin(m_Out);
    const int32_t high = QuantizedMax(m_Out);
    const int32_t offset = m_Rescale.m_OutputOffset;
    for (uint64_t i = 0; i < count; ++i)
    {
        const int32_t q = LoadQuantized(m_In, src, i);
        int32_t value = 0;
        if (m_Concatenation)
        {
            const float rescaled = std::round(static_cast<float>(q) * m_Scale + m_Bias);
            value = static_cast<int32_t>(std::min(std::max(rescaled, -2147483648.0f), 2147483520.0f)) + offset;
        }
        else
        {
            // Rescale adds the output zero point itself, so offset serves only the concatenation
            // branch.
            value = m_Rescale(q);
        }
        // This clamp brings the concatenation result into the output type's range; the Rescale
        // result is already inside it.
        StoreQuantized(m_Out, dst, i, value, low, high);
    }
}

} // namespace reference
} // namespace norvi
