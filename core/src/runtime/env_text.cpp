/*
 * Reads environment variables as raw bytes, checks them as UTF-8 and renders them as escaped,
 * quoted text for messages. Both is_valid_utf8 and quote_value step through the bytes with
 * decode_utf8, treating a length of 0 as a byte that starts no well-formed sequence. quote_value
 * keeps printable characters as their original bytes and escapes everything else with
 * append_hex_escape.
 */
#include "runtime/env_text.hpp"

#include <cstdint>
#include <cstdlib>

#include "vexlor/core/text.hpp"

namespace vexlor::core::detail {
namespace {

// Characters that would be invisible or misleading inside quotes: controls,
// format characters, separators other than the ASCII space, private use and
// noncharacters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xA0 || c == 0xAD || c == 0x061C || c == 0x1680 || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xFFF0 && c <= 0xFFFB) return false;
  // Catches the last two code points of every plane: 0xFFFE and 0xFFFF, 0x1FFFE and 0x1FFFF, and
  // so on up the planes.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

}  // namespace

std::optional<std::string_view> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The view points into the environment's own storage, so it lasts only as long as that variable
  // is left unchanged.
  return std::string_view(v);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string quote_value(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(bytes, i, cp);
    // An undecodable byte is escaped alone and decoding resumes at the next byte, so one bad byte
    // does not hide the valid text after it.
    if (len == 0) {
      append_hex_escape(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          // Copies the character's original bytes rather than re-encoding cp.
          out.append(bytes.substr(i, len));
        } else {
          append_hex_escape(out, static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vexlor::core::detail
