/*
 * Checks single values and throws ParseException for those out of range, otherwise returning
 * normally or giving the value in its new type. The header's macros supply the expression text and
 * location, so a message points at the call site.
 */
#include "VerificationHelpers.hpp"

#include <fmt/format.h>

namespace norviUtils
{

void CheckValidSize(std::initializer_list<size_t> validInputCounts, size_t actualValue, const char* validExpr,
                    const char* actualExpr, const CheckLocation& location)
{
    for (size_t valid : validInputCounts)
    {
        if (valid == actualValue)
        {
            return;
        }
    }
    // The outer braces are printed literally: CHECK_VALID_SIZE(n, 1, 2) with n = 3 reports "n = 3
    // is not valid, not in {1, 2}."
    throw ParseException(fmt::format("{} = {} is not valid, not in {{{}}}. {}", actualExpr, actualValue, validExpr,
                                     location.AsString()));
}

uint32_t NonNegative(const char* expr, int32_t value, const CheckLocation& location)
{
    if (value < 0)
    {
        throw ParseException(
            fmt::format("'{}' must be non-negative, received: {} at {}", expr, value, location.AsString()));
    }
    return static_cast<uint32_t>(value);
}

int32_t VerifyInt32(const char* expr, int64_t value, const CheckLocation& location)
{
    // Compared in 64 bits, before narrowing could change the value; both limits themselves pass.
    if (value < INT32_MIN || value > INT32_MAX)
    {
        throw ParseException(
            fmt::format("'{}' must should fit into a int32 (Norvi don't support int64), received: {} at {}", expr,
                        value, location.AsString()));
    }
    return static_cast<int32_t>(value);
}

} // namespace norviUtils
