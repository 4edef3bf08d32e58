#pragma once
// The two number/list formats whose output is part of messages.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vexlor::bind {

// Four significant digits exactly as C's "%.4g" (and Python's '%.4g' % x):
// rounding to nearest, ties to even, on the exact binary value; "nan", "inf",
// "-inf", "-0"; exponent form "1.235e+04" outside 1e-4 <= |x| < 1e4 (after
// rounding), trailing zeros and point removed.
std::string format_float(double x);

// "['a', 'b']"; names are not escaped; an empty list gives "[]".
std::string format_allowed_list(std::span<const std::string_view> names);
std::string format_allowed_list(std::initializer_list<std::string_view> names);

}  // namespace vexlor::bind
