#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::proto {

inline constexpr std::size_t kOutputChannels = 4;
inline constexpr std::size_t kOutputBindRecordSize = 36;
inline constexpr std::uint8_t kOutputBindVersion = 2;

// Protocol codes of an output target slot.
enum class OutputProtocol : std::uint8_t { None = 0, Modbus = 1, Bacnet = 2, CanopenSdo = 3, CanopenRpdo = 4 };

// One channel's binding as the controller stores it: a protocol code and three words whose meaning
// depends on the protocol. `protocol` is a raw byte so that a record with an unknown code can be refused.
struct OutputTarget {
  std::uint8_t protocol = 0;
  std::uint16_t w1 = 0;
  std::uint16_t w2 = 0;
  std::uint16_t w3 = 0;

  friend bool operator==(const OutputTarget&, const OutputTarget&) = default;
};

using OutputTargets = std::array<OutputTarget, kOutputChannels>;

// Codes shared with the controller's reader of the record; the encoder produces the first and the last.
enum class OutputBindError : std::uint8_t {
  BufferTooSmall = 0,
  BadLength = 1,
  BadMagic = 2,
  BadVersion = 3,
  BadCount = 4,
  BadCrc = 5,
  BadProto = 6,
};

// The error's name, e.g. "BadProto".
std::string_view to_string(OutputBindError error);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no reflection, no final XOR.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data);

// Writes the 36-byte record ("KOBD", version, slot count, four 7-byte slots, CRC low byte first) and
// returns its length. Nothing is written when `out` is too small or a slot's protocol is above 4.
expected<std::size_t, OutputBindError> encode_output_bind_record(const OutputTargets& slots,
                                                                 std::span<std::uint8_t> out);

}  // namespace vellmor::proto
