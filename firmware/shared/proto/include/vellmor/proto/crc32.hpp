#pragma once

#include <cstdint>
#include <span>

namespace vellmor::proto {

// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final complement.
std::uint32_t crc32_ieee(std::span<const std::uint8_t> data);

// Streaming form: start with crc32_init(), feed chunks, finish with crc32_final().
constexpr std::uint32_t crc32_init() { return 0xFFFFFFFFu; }
std::uint32_t crc32_update(std::uint32_t state, std::span<const std::uint8_t> data);
constexpr std::uint32_t crc32_final(std::uint32_t state) { return ~state; }

}  // namespace vellmor::proto
