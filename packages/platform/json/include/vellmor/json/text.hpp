#pragma once

#include <cstddef>
#include <string_view>

namespace vellmor::json {

// Unicode White_Space: ASCII tab to carriage return and space, NEL, no-break space, and the
// wider spaces and separators.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// JSON's white space between tokens: space, tab, line feed, carriage return.
constexpr bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters; other bytes must match exactly.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// UTF-8 text without its leading (and, for the second, trailing) Unicode white space. Bytes
// that are not well-formed UTF-8 are never white space, so trimming stops at them.
std::string_view trim_unicode_white_space_start(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vellmor::json
