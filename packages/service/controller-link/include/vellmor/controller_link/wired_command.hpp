#pragma once

// A queued command's JSON payload as the command a wired controller carries out, and the register
// writes that program one schedule slot over Modbus.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vellmor/edge_config/link_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::controller_link {

using edge::LinkError;

// Schedule actions by code.
enum class ScheduleAction : std::uint8_t { On = 0, Off = 1, Pulse = 2, Level = 3, PulseInterval = 4 };

// One schedule slot as the controller stores it. The last three fields are 0 unless the action
// is PulseInterval.
struct KyzScheduleWireEntry {
  std::uint8_t ch = 0;
  std::uint8_t days_mask = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t action = 0;
  std::uint16_t duration_s = 0;
  std::uint8_t level = 0;
  std::uint16_t interval_min = 0;
  std::uint8_t end_hour = 0;
  std::uint8_t end_minute = 0;

  friend bool operator==(const KyzScheduleWireEntry&, const KyzScheduleWireEntry&) = default;
};

struct OnCommand {
  std::uint8_t channel = 0;
  friend bool operator==(const OnCommand&, const OnCommand&) = default;
};
struct OffCommand {
  std::uint8_t channel = 0;
  friend bool operator==(const OffCommand&, const OffCommand&) = default;
};
struct LevelCommand {
  std::uint8_t channel = 0;
  std::uint8_t value = 0;
  friend bool operator==(const LevelCommand&, const LevelCommand&) = default;
};
struct PulseCommand {
  std::uint8_t channel = 0;
  std::uint16_t duration_ms = 0;
  bool close = false;
  friend bool operator==(const PulseCommand&, const PulseCommand&) = default;
};
struct ScheduleBeginCommand {
  std::uint16_t version = 0;
  std::uint8_t count = 0;
  friend bool operator==(const ScheduleBeginCommand&, const ScheduleBeginCommand&) = default;
};
struct ScheduleEntryCommand {
  std::uint8_t index = 0;
  KyzScheduleWireEntry entry;
  friend bool operator==(const ScheduleEntryCommand&, const ScheduleEntryCommand&) = default;
};
struct ScheduleCommitCommand {
  std::uint16_t version = 0;
  friend bool operator==(const ScheduleCommitCommand&, const ScheduleCommitCommand&) = default;
};

using WiredCommand = std::variant<OnCommand, OffCommand, LevelCommand, PulseCommand, ScheduleBeginCommand,
                                  ScheduleEntryCommand, ScheduleCommitCommand>;

// For logs: "Level { channel: 1, value: 40 }".
std::string debug_string(const WiredCommand& command);

// {"type": ..., "payload": {...}}. Every refusal is UnsupportedCommand with the reason.
expected<WiredCommand, LinkError> parse_command_payload(const nlohmann::json& payload);

// The Write Single Register pairs (address, value), in order, that program `slot` with `entry`,
// or clear it without one.
std::vector<std::pair<std::uint16_t, std::uint16_t>> schedule_register_writes(
    std::uint8_t slot, const std::optional<KyzScheduleWireEntry>& entry);

}  // namespace vellmor::controller_link
