/*
 * Turns typed control commands into fixed-layout wire frames and reads command results back from
 * bytes. encode_control_frame visits the command variant, refuses a zero token, lets the matching
 * fields_of overload check ranges and pick the opcode, and has frame_of lay the bytes out; SetTime
 * bypasses the last two and fills its own layout. decode_command_result accepts one exact length
 * and one version. Nothing is kept between calls, and a refused input yields a WireError rather
 * than a partial value.
 */
#include "vellmor/protocol/control_frame.hpp"

#include <optional>
#include <type_traits>

#include "vellmor/proto/byte_cursor.hpp"

namespace vellmor::protocol {

namespace {

using proto::WireError;

// The common layout: opcode, one byte, a u16, one byte, then the token.
struct Fields {
  std::uint8_t op;
  std::uint8_t byte1;
  std::uint16_t word;
  std::uint8_t byte4;
};

constexpr bool valid_channel(std::uint8_t channel) { return channel <= 3; }
constexpr bool valid_outlet(std::uint8_t index) { return index <= 7; }
// Two separate ranges are open: 10 and 16 pass, while 11 to 15 are refused. local_auto_config_set
// in managed_command.cpp tests the same ranges on the wider JSON number, so a new key must be
// added in both places.
constexpr bool valid_local_auto_key(std::uint8_t key) { return (key >= 4 && key <= 10) || (key >= 16 && key <= 19); }

// The enum's numeric value goes straight onto the wire, so renumbering an enumerator changes the
// frames.
template <class E>
constexpr std::uint8_t raw(E value) {
  return static_cast<std::uint8_t>(value);
}

// Offsets are 0 for the opcode, 1 for byte1, 2-3 for the word, 4 for byte4 and 5-8 for the token,
// with the low byte first in both wider fields. A 500 ms pulse (0x01F4) on channel 2 with polarity
// code 1 starts 02 02 F4 01 01.
ControlFrame frame_of(const Fields& f, std::uint32_t token) {
  ControlFrame out{};
  out[0] = f.op;
  out[1] = f.byte1;
  proto::put_u16_le(&out[2], f.word);
  out[4] = f.byte4;
  proto::put_u32_le(&out[5], token);
  return out;
}

// Each overload returns the fields, or nothing when a parameter is out of range.
std::optional<Fields> fields_of(const control::OutputOn& c) {
  if (!valid_channel(c.channel)) return std::nullopt;
  return Fields{0x00, c.channel, 0, 0};
}
std::optional<Fields> fields_of(const control::OutputOff& c) {
  if (!valid_channel(c.channel)) return std::nullopt;
  return Fields{0x01, c.channel, 0, 0};
}
std::optional<Fields> fields_of(const control::OutputPulse& c) {
  if (!valid_channel(c.channel)) return std::nullopt;
  return Fields{0x02, c.channel, c.duration_ms, raw(c.polarity)};
}
std::optional<Fields> fields_of(const control::OutputLevel& c) {
  if (!valid_channel(c.channel) || c.level > 100) return std::nullopt;
  return Fields{0x03, c.channel, 0, c.level};
}
std::optional<Fields> fields_of(const control::ModeSet& c) { return Fields{0x04, 0, 0, raw(c.mode)}; }
std::optional<Fields> fields_of(const control::Rs485RoleSet& c) { return Fields{0x0E, raw(c.role), 0, 0}; }
std::optional<Fields> fields_of(const control::LeakConfigSet& c) {
  return Fields{0x0F, static_cast<std::uint8_t>(c.enabled ? 1 : 0), 0, 0};
}
std::optional<Fields> fields_of(const control::InputConfigSet& c) {
  // Port and kind share one byte; an out-of-range part would silently alias another port.
  if (c.port > 3 || raw(c.kind) > 3) return std::nullopt;
  // Four kinds per port keep each pair distinct: port 2 with kind 1 gives 2 * 4 + 1 = 9.
  return Fields{0x1A, static_cast<std::uint8_t>(c.port * 4 + raw(c.kind)), 0, 0};
}
std::optional<Fields> fields_of(const control::OutletSwitch& c) {
  if (!valid_outlet(c.index)) return std::nullopt;
  // The index sits in the low byte of the u16 field.
  return Fields{0x1B, static_cast<std::uint8_t>(c.on ? 1 : 0), c.index, 0};
}
std::optional<Fields> fields_of(const control::OutletWrite& c) {
  if (!valid_outlet(c.index) || c.data.size() > 2) return std::nullopt;
  const std::uint8_t first = c.data.size() > 0 ? c.data[0] : 0;
  const std::uint8_t second = c.data.size() > 1 ? c.data[1] : 0;
  // The outlet index fills the high nibble and the data length the low one, so index 5 with two
  // bytes gives 0x52. The length has to travel because absent data bytes are sent as zero and
  // would otherwise look like real zeros.
  const auto byte1 = static_cast<std::uint8_t>((c.index << 4) | c.data.size());
  // With the word stored low byte first, the key, first and second data bytes end up in that order
  // at offsets 2, 3 and 4. Key 0x10 and first byte 0xAB make the word 0xAB10, sent as 10 AB.
  return Fields{0x1C, byte1, static_cast<std::uint16_t>(c.key | (first << 8)), second};
}
std::optional<Fields> fields_of(const control::OutletRead& c) {
  if (!valid_outlet(c.index)) return std::nullopt;
  return Fields{0x1D, c.index, 0, 0};
}
std::optional<Fields> fields_of(const control::OutputBindSet& c) {
  if (!valid_channel(c.channel)) return std::nullopt;
  return Fields{0x1E, c.channel, c.point_id, 0};
}
std::optional<Fields> fields_of(const control::BleAdvPolicySet& c) { return Fields{0x1F, raw(c.policy), 0, 0}; }
std::optional<Fields> fields_of(const control::LocalAutoConfigSet& c) {
  if (!valid_channel(c.channel) || !valid_local_auto_key(c.key)) return std::nullopt;
  return Fields{0x28, c.channel, c.value, c.key};
}

}  // namespace

expected<ControlFrame, WireError> encode_control_frame(const ControlCommand& command) {
  return std::visit(
      [](const auto& c) -> expected<ControlFrame, WireError> {
        using T = std::decay_t<decltype(c)>;
        // This check covers each command type, SetTime included, so callers may leave a zero token
        // to be caught here.
        if (c.token == 0) return make_unexpected(WireError::invalid_value());
        if constexpr (std::is_same_v<T, control::SetTime>) {
          // The epoch takes the place of the channel and the 16-bit parameter.
          ControlFrame out{};
          out[0] = 0x13;
          proto::put_u32_le(&out[1], c.epoch_seconds);
          // The token stays at offset 5, the same place frame_of puts it.
          proto::put_u32_le(&out[5], c.token);
          return out;
        } else {
          const auto fields = fields_of(c);
          if (!fields) return make_unexpected(WireError::invalid_value());
          return frame_of(*fields, c.token);
        }
      },
      command);
}

// Reads, in order, version, little-endian token, opcode, channel, code and a reserved byte, nine
// bytes in all. The opcode and channel are passed on unchecked; comparing them and the token with
// the command sent is up to the caller.
expected<CommandResult, WireError> decode_command_result(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCommandResultSize)
    return make_unexpected(WireError::bad_length(kCommandResultSize, bytes.size()));
  proto::ByteCursor cursor(bytes);
  CommandResult result;

  auto version = cursor.read_u8();
  if (!version) return make_unexpected(version.error());
  if (*version != 1) return make_unexpected(WireError::invalid_value());

  auto token = cursor.read_u32_le();
  if (!token) return make_unexpected(token.error());
  result.token = *token;

  auto op = cursor.read_u8();
  if (!op) return make_unexpected(op.error());
  result.op = *op;
  auto channel = cursor.read_u8();
  if (!channel) return make_unexpected(channel.error());
  result.channel = *channel;

  auto code = cursor.read_u8();
  if (!code) return make_unexpected(code.error());
  // The code byte is two's complement: 0xFF becomes -1 and is accepted, 0x1F is the top value 31,
  // while 0x20 (32) and 0x80 (-128) are refused.
  const auto signed_code = static_cast<std::int8_t>(*code);
  if (signed_code < -1 || signed_code > 31) return make_unexpected(WireError::invalid_value());
  result.code = signed_code;

  auto reserved = cursor.read_u8();
  if (!reserved) return make_unexpected(reserved.error());
  if (*reserved != 0) return make_unexpected(WireError::invalid_value());

  if (auto done = cursor.finish(); !done) return make_unexpected(done.error());
  return result;
}

}  // namespace vellmor::protocol
