//
// Conversion of tensor data of any element type to float and back.
//
// Quantized values decode as (q - offset) * scale, with one scale per slice of the quantization dimension for
// per-axis tensors; floats encode with round to nearest (ties away from zero) and saturation to the type's range.
// Integer and boolean types decode to their value (true is 1) and encode by rounding and saturating.
//
#pragma once

#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace norvi
{

float HalfToFloat(uint16_t half);
/// Round to nearest even; overflow gives infinity, NaN stays NaN.
uint16_t FloatToHalf(float value);

/// Decodes and encodes one tensor description; every constant it needs is worked out on construction.
class TensorCodec
{
public:
    TensorCodec() = default;
    /// Throws InvalidArgumentException for BFloat16, for a per-axis description whose scale count does not
    /// match the size of its quantization dimension, and for a shape that is not fully known.
    explicit TensorCodec(const TensorInfo& info);

    /// Whether the description can be decoded at all; when not, why.
    static bool CanCode(const TensorInfo& info, std::string& reason);

    DataType GetDataType() const { return m_DataType; }
    uint64_t GetNumElements() const { return m_NumElements; }

    /// Every element of src into dst (GetNumElements() floats).
    void Decode(const void* src, float* dst) const;
    /// Every element of src (GetNumElements() floats) into dst.
    void Encode(const float* src, void* dst) const;

    /// Elements [first, first + count) of the tensor; the per-axis scale follows the element's position.
    void Decode(const void* src, float* dst, uint64_t first, uint64_t count) const;
    void Encode(const float* src, void* dst, uint64_t first, uint64_t count) const;

    /// Integer types (and Boolean, QAsymm*, QSymm* as their raw stored values) as int64 and back, saturating.
    void DecodeRaw(const void* src, int64_t* dst) const;
    void EncodeRaw(const int64_t* src, void* dst) const;

private:
    float ScaleAt(uint64_t index) const;
    /// Calls fn(index, done, run, scale) for each run of elements [first, first + count) that share a scale.
    template <typename Fn>
    void ForEachScaleRun(uint64_t first, uint64_t count, Fn&& fn) const;

    DataType m_DataType = DataType::Float32;
    uint64_t m_NumElements = 0;
    float m_Scale = 1.0f;
    int32_t m_Offset = 0;
    // Per-axis: scale of element i is m_Scales[(i / m_AxisInner) % m_Scales.size()].
    std::vector<float> m_Scales;
    uint64_t m_AxisInner = 1;
};

/// Whole-tensor conveniences.
void DecodeTensor(const TensorInfo& info, const void* src, float* dst);
void EncodeTensor(const TensorInfo& info, const float* src, void* dst);
/// The first `count` elements only.
void DecodeTensor(const TensorInfo& info, const void* src, float* dst, uint64_t count);
void EncodeTensor(const TensorInfo& info, const float* src, void* dst, uint64_t count);
std::vector<float> DecodeConstant(const ConstTensor& tensor);

} // namespace norvi
