//
// Quantization of one value: round to nearest (ties away from zero), then saturate to the type's range.
//
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstdint>
#include <limits>

namespace norvi
{

// Maps real values to integers and back through a scale and an offset; Quantize computes in double
// and clamps before the cast, so Dequantize recovers a value only up to rounding and saturation.
template <typename QuantizedType>
QuantizedType Quantize(float value, float scale, int32_t offset)
{
    static_assert(std::is_integral<QuantizedType>::value, "Quantize needs an integer type");
    constexpr double maxValue = static_cast<double>(std::numeric_limits<QuantizedType>::max());
    constexpr double minValue = static_cast<double>(std::numeric_limits<QuantizedType>::lowest());
    // A zero scale cannot divide and NaN cannot be cast, so either yields the clamped offset.
    if (!(scale != 0.0f) || std::isnan(value))
    {
        return static_cast<QuantizedType>(std::min(std::max(static_cast<double>(offset), minValue), maxValue));
    }
    // For int8_t, scale 0.5 and offset 10, value 1.25 gives 3 + 10 = 13, and value 100 gives 210,
    // which saturates to 127.
    double q = std::round(static_cast<double>(value) / static_cast<double>(scale)) + static_cast<double>(offset);
    if (q > maxValue)
    {
        q = maxValue;
    }
    if (q < minValue)
    {
        q = minValue;
    }
    return static_cast<QuantizedType>(q);
}

template <typename QuantizedType>
float Dequantize(QuantizedType value, float scale, int32_t offset)
{
    return (static_cast<float>(value) - static_cast<float>(offset)) * scale;
}

} // namespace norvi
