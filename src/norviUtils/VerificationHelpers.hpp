//
// Argument checks shared by the front ends and the reader. Each failure is a ParseException whose message
// names the checked expression and ends with the caller's location.
//
#pragma once

#include <norvi/Exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace norviUtils
{

void CheckValidSize(std::initializer_list<size_t> validInputCounts, size_t actualValue, const char* validExpr,
                    const char* actualExpr, const CheckLocation& location);

uint32_t NonNegative(const char* expr, int32_t value, const CheckLocation& location);

int32_t VerifyInt32(const char* expr, int64_t value, const CheckLocation& location);

} // namespace norviUtils

#define CHECK_VALID_SIZE(ACTUAL, ...) \
    ::norviUtils::CheckValidSize({__VA_ARGS__}, ACTUAL, #__VA_ARGS__, #ACTUAL, CHECK_LOCATION())

#define CHECKED_NON_NEGATIVE(VALUE) ::norviUtils::NonNegative(#VALUE, VALUE, CHECK_LOCATION())

#define CHECKED_INT32(VALUE) ::norviUtils::VerifyInt32(#VALUE, VALUE, CHECK_LOCATION())
