#pragma once

// UTF-8 as RFC 3629 defines it: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF. Shared by the readers, the log's JSON lines and the services' text checks.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellmor::json {

namespace detail {
constexpr bool in_range(unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; }
}  // namespace detail

// Length of the well-formed UTF-8 sequence starting at text[at] (1 for ASCII), or 0 when the
// bytes there are not one (also when `at` is at or past the end).
constexpr std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  using detail::in_range;
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100U;
  };
  const auto cont = [&](std::size_t k) { return in_range(byte(k), 0x80, 0xBF); };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (in_range(lead, 0xC2, 0xDF)) return cont(1) ? 2 : 0;
  if (lead == 0xE0) return in_range(byte(1), 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) return cont(1) && cont(2) ? 3 : 0;
  if (lead == 0xED) return in_range(byte(1), 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (lead == 0xF0) return in_range(byte(1), 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (in_range(lead, 0xF1, 0xF3)) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (lead == 0xF4) return in_range(byte(1), 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

constexpr bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// One code point and the bytes it took; length 0 (and code point 0) where the text at that
// position is not well-formed UTF-8.
struct DecodedCodePoint {
  char32_t code_point = 0;
  std::size_t length = 0;
};

constexpr DecodedCodePoint decode_utf8(std::string_view text, std::size_t at) {
  const std::size_t length = utf8_sequence_length(text, at);
  if (length == 0) return {};
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3FU);
  }
  return {code_point, length};
}

// Appends a Unicode scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text with every byte that does not begin a well-formed sequence replaced by U+FFFD (so a
// text clipped inside a sequence ends in U+FFFD); for showing outside bytes in logs and errors.
inline std::string replace_invalid_utf8_bytes(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  return clean;
}

// How much of an outside value an error sentence quotes: its first `characters` characters,
// followed by "…" when there were more. Never cut inside a well-formed sequence; a byte that
// begins none counts as one character.
inline constexpr std::size_t kQuotedCharacters = 100;
inline std::string quoted_excerpt(std::string_view text, std::size_t characters = kQuotedCharacters) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size(); ++count) {
    if (count == characters) return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
    const std::size_t length = utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;
  }
  return std::string(text);
}

// UTF-16 surrogates, as \u escapes and UTF-16 text carry code points above U+FFFF.
constexpr bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr char32_t combine_surrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace vellmor::json
