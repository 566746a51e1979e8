#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellmor::proto {

// Two lower-case hex digits per byte, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The device code calls the same rendering by this name.
inline std::string hex_encode_bytes(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

// Keeps only the ASCII hex digits of the input, in their order and case.
std::string filter_hex_digits(std::string_view text);

}  // namespace vellmor::proto
