/*
 * Turns hex text into bytes and builds runs of consecutive byte values for the crypto tests.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vellmor::crypto::test {

// Test vectors are written as the RFCs print them.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  // Expects hex digits only: whatever is not 0-9 or a-f is computed as an upper-case digit.
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::vector<std::uint8_t> out;
  // Comparing i + 1 handles empty text without underflow; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::vector<std::uint8_t> range_bytes(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace vellmor::crypto::test
