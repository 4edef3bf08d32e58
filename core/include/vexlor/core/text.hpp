#pragma once
// The one small text formatter of the core. Messages are templates with "{}"
// placeholders filled in order; numbers are laid out by the rules below so that
// every message is the same on every platform. Also the UTF-8 decoding and
// the \u{hex} escape that messages quoting outside text share.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vexlor::core {

// Shortest decimal digits that read back as the same double, in positional
// notation (never an exponent), without a trailing ".0" for whole values.
// Negative values (negative zero included) get a leading "-"; NaN is "NaN",
// the infinities "inf" and "-inf". 1e-10 -> "0.0000000001", 1e23 ->
// "100000000000000000000000", 0.05 -> "0.05".
std::string format_shortest(double x);

// Exactly `decimals` digits after the point, rounded to nearest (ties to even)
// from the exact binary value, as C's printf("%.*f") does. NaN is "NaN", the
// infinities "inf" and "-inf". format_fixed(0.5, 3) -> "0.500".
std::string format_fixed(double x, int decimals);

// Unsigned count in decimal, no grouping.
std::string format_count(std::uint64_t n);

// Replaces each "{}" of `tmpl`, left to right, by the next argument. Surplus
// placeholders stay as they are; surplus arguments are ignored.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Decodes the UTF-8 sequence at s[i] (i < s.size()): its length, with the code
// point in cp, or 0 when the bytes there are not well-formed (overlong form,
// surrogate, above U+10FFFF, bad or missing continuation byte).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// Appends "\u{" v "}" with v in lowercase hex, without leading zeros.
void append_hex_escape(std::string& out, std::uint32_t v);

}  // namespace vexlor::core
