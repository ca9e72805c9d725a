//
// The one checked-arithmetic helper for shape products and byte counts read from model files:
// 64-bit multiply and add that report overflow instead of wrapping, in release builds too.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace norvi
{

/// a * b into out; false on overflow (out untouched).
inline bool CheckedMul(uint64_t a, uint64_t b, uint64_t& out)
{
    uint64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result))
    {
        return false;
    }
    out = result;
    return true;
}

/// a + b into out; false on overflow (out untouched).
inline bool CheckedAdd(uint64_t a, uint64_t b, uint64_t& out)
{
    uint64_t result = 0;
    if (__builtin_add_overflow(a, b, &result))
    {
        return false;
    }
    out = result;
    return true;
}

/// Product of a list of sizes; false on overflow.
template <typename Iterator>
bool CheckedProduct(Iterator begin, Iterator end, uint64_t& out)
{
    uint64_t product = 1;
    for (Iterator it = begin; it != end; ++it)
    {
        if (!CheckedMul(product, static_cast<uint64_t>(*it), product))
        {
            return false;
        }
    }
    out = product;
    return true;
}

/// True when [offset, offset + size) lies within a buffer of length len.
inline bool RangeFits(uint64_t offset, uint64_t size, uint64_t len)
{
    return size <= len && offset <= len - size;
}

} // namespace norvi
