#include "vexlor/core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vexlor::core {

std::string format_shortest(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  // The sign is taken from signbit, so -0.0 prints as "-0".
  if (std::signbit(x)) {
    out.push_back('-');
    x = -x;
  }
  if (x == 0.0) return out + "0";
  // Shortest round-trip digits come from to_chars in scientific form; the
  // positional layout is done here, since to_chars' own fixed form would print
  // 1e23 with the digits of the exact binary value.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string digits;
  // Drops the decimal point, leaving only the mantissa digits; "1.2345e+02" gives "12345".
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  // atoi accepts the signed exponent as written, so "+02" gives 2 and "-03" gives -3.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Value = 0.d1d2d3... * 10^(exp10 + 1): the point sits after `point` digits.
  long point = static_cast<long>(exp10) + 1;
  long nd = static_cast<long>(digits.size());
  // Three layouts follow. For 0.0015, digits are "15" and point is -2, giving "0.0015". For 1e23,
  // digits are "1" and point is 24, so 23 zeros are appended. For 123.45, point is 3, giving
  // "123.45".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Large enough for 309 integer digits, a sign, a point and the decimals.
  std::string buf(static_cast<std::size_t>(330 + (decimals > 0 ? decimals : 0)), '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                           decimals);
  // Trims the buffer to the characters to_chars wrote, dropping the unused zero-filled tail.
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::string format_count(std::uint64_t n) { return std::to_string(n); }

// Replaces each "{}" with the next argument, in order. Once the arguments run out, the remaining
// "{}" stay as written, so ("{} of {}", {"3"}) gives "3 of {}". Surplus arguments are ignored, and
// argument text is never scanned for placeholders.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto it = args.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (it != args.end() && tmpl.compare(i, 2, "{}") == 0) {
      out += *it++;
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

// Requires i < s.size(). Returns the byte length of the code point at i and stores it in cp, or
// returns 0 for a bad lead byte, a truncated sequence, a bad continuation byte, an overlong form,
// a surrogate or a value above U+10FFFF.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: the bytes C0 80 decode to 0, which is below 0x80, so they
  // give 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_hex_escape(std::string& out, std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  // The do-while loop makes 0 yield one digit. Digits are collected least significant first, then
  // written in reverse.
  do {
    buf[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace vexlor::core
