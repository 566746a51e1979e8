#include "vellmor/json/text.hpp"

#include "vellmor/json/utf8.hpp"

namespace vellmor::json {

std::string_view trim_unicode_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const auto [code_point, length] = decode_utf8(text, 0);
    if (length == 0 || !is_unicode_white_space(code_point)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  text = trim_unicode_white_space_start(text);
  while (!text.empty()) {
    // Step back over at most three continuation bytes to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [code_point, length] = decode_utf8(text, start);
    if (length == 0 || start + length != text.size() || !is_unicode_white_space(code_point)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace vellmor::json
