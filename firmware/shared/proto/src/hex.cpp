/*
 * Renders bytes as hex text and reduces text to its hex digits, each in one pass.
 */
#include "vellmor/proto/hex.hpp"

namespace vellmor::proto {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xA5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string filter_hex_digits(std::string_view text) {
  std::string out;
  // The result cannot be longer than the input.
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out.push_back(c);
  }
  return out;
}

}  // namespace vellmor::proto
