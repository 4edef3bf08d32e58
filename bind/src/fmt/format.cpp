#include "vexlor/bind/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vexlor::bind {

namespace {

// Trailing zeros after a point, then the point itself.
void strip_fraction_zeros(std::string& s) {
  if (s.find('.') == std::string::npos) return;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
}

}  // namespace

// std::to_chars rounds the exact binary value to nearest, ties to even, like
// glibc's printf and Python, and never looks at the locale (a front end may
// have set a decimal comma).
std::string format_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";

  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 3);
  std::string scientific(buf, sci.ptr);
  std::size_t epos = scientific.find('e');
  int exponent = std::atoi(scientific.c_str() + epos + 1);

  if (exponent >= -4 && exponent <= 3) {
    auto fix = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 3 - exponent);
    std::string fixed(buf, fix.ptr);
    strip_fraction_zeros(fixed);
    return fixed;
  }
  std::string mantissa = scientific.substr(0, epos);
  strip_fraction_zeros(mantissa);
  unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  std::string digits = (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
  return mantissa + "e" + (exponent < 0 ? "-" : "+") + digits;
}

std::string format_allowed_list(std::span<const std::string_view> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    out.append(names[i]);
    out += '\'';
  }
  out += ']';
  return out;
}

std::string format_allowed_list(std::initializer_list<std::string_view> names) {
  return format_allowed_list(std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace vexlor::bind
