/*
 * Brings hex identifiers written in different styles to one form, lowercase digits without
 * separators, and checks their length and digits. Stripping comes first, so the length counts only
 * what is left.
 */
#include "vellmor/edge_commission/hex_field.hpp"

#include <fmt/format.h>

#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::edge {

// For example, "00-1A:2B 3c" becomes "001a2b3c". Nothing is refused here: other characters stay in
// the result for the caller's digit check.
std::string strip_hex_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = json::decode_utf8(text, i);
    if (decoded.length == 0) {
      // Not UTF-8: kept as it is, so the digit check refuses it.
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const char32_t c = decoded.code_point;
    if (!json::is_unicode_white_space(c) && c != U'-' && c != U':') {
      for (std::size_t k = 0; k < decoded.length; ++k) out.push_back(json::ascii_lower(text[i + k]));
    }
    i += decoded.length;
  }
  return out;
}

expected<std::string, std::string> normalize_hex_field(std::string_view text, std::size_t digits,
                                                       std::string_view field) {
  std::string stripped = strip_hex_separators(text);
  // The size is in bytes, so a stray two-byte character adds 2 to the count in the message.
  if (stripped.size() != digits) {
    return make_unexpected(fmt::format("{} must be {} hex characters (got {})", field, digits, stripped.size()));
  }
  for (const char c : stripped) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return make_unexpected(fmt::format("{} must be hexadecimal", field));
    }
  }
  return stripped;
}

}  // namespace vellmor::edge
