#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/mqtt/packet.hpp"

namespace vellmor::mqtt {

// The MQTT 3.1.1 wire format, without any I/O: a packet is a fixed header (type and flags in
// one byte, then the remaining length as a variable-length integer of 1 to 4 bytes) and a body
// of that many bytes.

inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;
inline constexpr std::size_t kMaxFixedHeaderSize = 5;

struct CodecError {
  std::string message;  // e.g. "malformed PUBLISH: topic name is empty"

  const std::string& to_string() const { return message; }
};

struct FixedHeader {
  PacketType type = PacketType::Connect;
  std::uint8_t flags = 0;  // the low four bits of the first byte
  std::uint32_t remaining_length = 0;
  std::size_t header_size = 0;  // 2 to 5 bytes

  std::size_t packet_size() const { return header_size + remaining_length; }
};

// The flags of a PUBLISH fixed header.
struct PublishFlags {
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  bool dup = false;
};

// Decodes the fixed header at the start of `bytes`; nothing when more bytes are needed. Refuses
// the reserved packet types, flags a packet type does not allow, and a remaining length whose
// fourth byte still has the continuation bit set.
expected<std::optional<FixedHeader>, CodecError> decode_fixed_header(std::span<const std::uint8_t> bytes);

// The flags of a PUBLISH header (QoS 3, and DUP on QoS 0, are refused).
expected<PublishFlags, CodecError> decode_publish_flags(std::uint8_t flags);

// Decodes a body of exactly header.remaining_length bytes.
expected<Packet, CodecError> decode_body(const FixedHeader& header, std::span<const std::uint8_t> body);

struct DecodedPacket {
  Packet packet;
  std::size_t size = 0;  // bytes taken from the input
};

// The first packet of `bytes`; nothing when it is not complete yet.
expected<std::optional<DecodedPacket>, CodecError> decode_packet(std::span<const std::uint8_t> bytes);

// Appends the variable-length integer; `value` must not exceed kMaxRemainingLength.
void append_remaining_length(std::vector<std::uint8_t>& out, std::uint32_t value);
std::size_t remaining_length_size(std::uint32_t value);

// The packet's bytes. Refuses what decoding would refuse: texts that are no MQTT strings,
// packet identifiers of 0 where one is needed (or a non-zero one on QoS 0), empty filter lists,
// and bodies longer than kMaxRemainingLength.
expected<std::vector<std::uint8_t>, CodecError> encode(const Packet& packet);

}  // namespace vellmor::mqtt
