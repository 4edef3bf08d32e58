#pragma once
// Reading environment variables as text, and showing their values in messages.

#include <optional>
#include <string>
#include <string_view>

namespace vexlor::core::detail {

// The variable's bytes, or none when unset.
std::optional<std::string_view> read_env(const char* name);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The value as a double-quoted literal: \" \\ \t \r \n \0 escaped with a
// backslash, other control and invisible characters as \u{hex}, and each byte
// that is not part of a well-formed UTF-8 sequence as \u{hex} of the byte.
std::string quote_value(std::string_view bytes);

}  // namespace vexlor::core::detail
