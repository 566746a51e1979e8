#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellmor::http {

// 0-15 for a hexadecimal digit in either case, -1 otherwise.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (and "+" as a space when asked, as in a query); none when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace vellmor::http
