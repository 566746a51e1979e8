/*
 * Models the commands sent to a controller as plain structs, gathered in one variant that
 * encode_control_frame turns into a fixed-size frame, and the controller's answer as
 * CommandResult, read by decode_command_result. A caller fills in a struct with a non-zero token,
 * sends the frame and matches the answer by that token. The structs check nothing themselves;
 * ranges are enforced when the frame is encoded.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/proto/wire_error.hpp"

namespace vellmor::protocol {

// One struct per control opcode. Every command carries the token that the controller
// echoes in its command result; a token of 0 is never sent.
namespace control {

enum class PulsePolarity : std::uint8_t { Open = 0, Close = 1 };
enum class PowerMode : std::uint8_t { Unknown = 0, Ac = 1, Dc = 2 };
enum class Rs485Role : std::uint8_t { ModbusMaster = 0, ModbusSlave = 1, BacnetMstp = 2, UsbApp = 3 };
enum class InputKind : std::uint8_t { Voltage = 0, Current4To20mA = 1, Pulse = 2, None = 3 };
enum class BleAdvPolicy : std::uint8_t { Button = 0, Always = 1 };

// First alternative of ControlCommand, so a default-constructed command is OutputOn for channel 0;
// its token of 0 keeps it from being encoded.
struct OutputOn {
  std::uint8_t channel = 0;  // 0..=3
  std::uint32_t token = 0;
};
struct OutputOff {
  std::uint8_t channel = 0;  // 0..=3
  std::uint32_t token = 0;
};
struct OutputPulse {
  std::uint8_t channel = 0;  // 0..=3
  // 16 bits limit a pulse to 65535 ms, a little over 65 seconds.
  std::uint16_t duration_ms = 0;
  PulsePolarity polarity = PulsePolarity::Open;
  std::uint32_t token = 0;
};
struct OutputLevel {
  std::uint8_t channel = 0;  // 0..=3
  std::uint8_t level = 0;    // 0..=100
  std::uint32_t token = 0;
};
struct ModeSet {
  PowerMode mode = PowerMode::Unknown;
  std::uint32_t token = 0;
};
struct Rs485RoleSet {
  Rs485Role role = Rs485Role::ModbusMaster;
  std::uint32_t token = 0;
};
struct LeakConfigSet {
  bool enabled = false;
  std::uint32_t token = 0;
};
struct SetTime {
  std::uint32_t epoch_seconds = 0;  // 0 is a valid epoch
  std::uint32_t token = 0;
};
struct InputConfigSet {
  std::uint8_t port = 0;  // 0..=3
  // InputKind::None is 3, not 0, so a command left at its defaults selects Voltage on port 0
  // rather than no input.
  InputKind kind = InputKind::Voltage;
  std::uint32_t token = 0;
};
struct OutletSwitch {
  bool on = false;
  std::uint8_t index = 0;  // 0..=7
  std::uint32_t token = 0;
};
struct OutletWrite {
  std::uint8_t index = 0;  // 0..=7
  std::uint8_t key = 0;
  // The vector accepts any length here; the limit applies when the frame is encoded.
  std::vector<std::uint8_t> data;  // at most 2 bytes
  std::uint32_t token = 0;
};
struct OutletRead {
  std::uint8_t index = 0;  // 0..=7
  std::uint32_t token = 0;
};
struct OutputBindSet {
  std::uint8_t channel = 0;  // 0..=3
  std::uint16_t point_id = 0;
  std::uint32_t token = 0;
};
struct BleAdvPolicySet {
  BleAdvPolicy policy = BleAdvPolicy::Button;
  std::uint32_t token = 0;
};
struct LocalAutoConfigSet {
  std::uint8_t channel = 0;  // 0..=3
  // Two separate ranges, so one lower and upper bound is not enough: 12 lies between 4 and 19 but
  // is out of range.
  std::uint8_t key = 0;      // 4..=10 or 16..=19
  std::uint16_t value = 0;
  std::uint32_t token = 0;
};

}  // namespace control

using ControlCommand =
    std::variant<control::OutputOn, control::OutputOff, control::OutputPulse, control::OutputLevel, control::ModeSet,
                 control::Rs485RoleSet, control::LeakConfigSet, control::SetTime, control::InputConfigSet,
                 control::OutletSwitch, control::OutletWrite, control::OutletRead, control::OutputBindSet,
                 control::BleAdvPolicySet, control::LocalAutoConfigSet>;

inline constexpr std::size_t kControlFrameSize = 9;
using ControlFrame = std::array<std::uint8_t, kControlFrameSize>;

// The 9-byte frame, or InvalidValue when a parameter is out of range or the token is 0.
expected<ControlFrame, proto::WireError> encode_control_frame(const ControlCommand& command);

// The controller's answer to a token-carrying command.
struct CommandResult {
  std::uint32_t token = 0;
  std::uint8_t op = 0;
  std::uint8_t channel = 0;
  // Signed so that -1 fits; a non-zero code is therefore not always a refusal, only a positive one
  // is.
  std::int8_t code = 0;  // -1 unknown, 0 success, 1..=31 a refusal

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// The same number as kControlFrameSize, so length alone cannot tell a command from its result.
inline constexpr std::size_t kCommandResultSize = 9;

// The result holds plain values and borrows nothing from `bytes`, so the buffer may be reused
// afterwards.
expected<CommandResult, proto::WireError> decode_command_result(std::span<const std::uint8_t> bytes);

}  // namespace vellmor::protocol
