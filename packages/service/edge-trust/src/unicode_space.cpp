/*
 * Strips white space by decoding whole UTF-8 characters, first from the front, then from the back,
 * and returns a view into the caller's text.
 */
#include "unicode_space.hpp"

#include "vellmor/json/utf8.hpp"

namespace vellmor::edge_trust::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto first = json::decode_utf8(text, 0);
    if (first.length == 0 || !is_white_space(first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto last = json::decode_utf8(text, start);
    // The character must fill the tail exactly: for "A\x80" the scan back stops at 'A', whose
    // length 1 is not 2, so the stray byte stays.
    if (last.length != text.size() - start || !is_white_space(last.code_point)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace vellmor::edge_trust::detail
