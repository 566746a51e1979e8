#pragma once

// What a controller tells the desktop of itself over BLE, decoded: its live status (the status
// characteristic) and its channel configuration (the configuration snapshot of the
// config-transfer characteristic). Numbers pass through as the controller sent them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

inline constexpr std::size_t kyz_status_size = 21;

struct KyzChannelStatus {
  std::uint8_t state = 0;
  std::uint8_t fault = 0;
  std::uint8_t level_pct = 0;
  std::uint16_t current_ma = 0;
  friend bool operator==(const KyzChannelStatus&, const KyzChannelStatus&) = default;
};

struct KyzStatusSnapshot {
  std::int64_t serial = 0;
  std::uint8_t device_fault = 0;
  std::array<KyzChannelStatus, 4> channels{};
  std::int64_t read_at = 0;  // Unix ms of the decoding; 0 before 1970
  friend bool operator==(const KyzStatusSnapshot&, const KyzStatusSnapshot&) = default;
};

// The first 21 bytes of the value, "readAt" from the wall clock; a shorter value gives
// "Controller status read returned {n} bytes; the snapshot is 21 bytes".
expected<KyzStatusSnapshot, std::string> parse_kyz_status(std::int64_t serial, std::span<const std::uint8_t> value);

// {"serialNumber", "deviceFault", "channels": [{"state", "fault", "levelPct", "currentMa"} x4], "readAt"}
std::string kyz_status_json(const KyzStatusSnapshot& snapshot);

struct KyzChannelConfig {
  std::uint8_t device_type_code = 0;
  std::optional<std::string_view> device_type;  // none for a code without a name
  std::uint8_t valve_type = 0;
  std::uint8_t accessory_type = 0;
  std::uint8_t rs485_address = 0;
  std::uint8_t rs485_profile = 0;
  std::uint8_t flags = 0;
  std::uint8_t load_kind = 0;
  std::uint8_t stroke_ds = 0;
  std::uint32_t value = 0;
  friend bool operator==(const KyzChannelConfig&, const KyzChannelConfig&) = default;
};

struct KyzTrailingRecord {
  std::uint32_t a = 0;
  std::uint8_t b = 0;
  bool flag = false;
  std::uint16_t c = 0;
  std::uint32_t d = 0;
  friend bool operator==(const KyzTrailingRecord&, const KyzTrailingRecord&) = default;
};

struct KyzConfigSnapshot {
  std::array<KyzChannelConfig, 4> channels{};
  std::uint8_t device_flags = 0;
  std::uint32_t value = 0;
  std::vector<KyzTrailingRecord> trailing;
  friend bool operator==(const KyzConfigSnapshot&, const KyzConfigSnapshot&) = default;
};

inline constexpr std::size_t config_snapshot_min_size = 57;
inline constexpr std::size_t config_snapshot_max_trailing = 16;

// "unconfigured", "dc_pulse_valve", ... "light" for 0 to 6; none for any other code.
std::optional<std::string_view> device_type_name(std::uint8_t code);

// An invalid-packet error carrying "config snapshot did not decode: {wire error's structured form}".
expected<KyzConfigSnapshot, ble::BleError> parse_config_snapshot(std::span<const std::uint8_t> value);

// {"serialNumber", "channels": [{"ch", "deviceType", "deviceTypeCode", ...} x4], "deviceFlags"}
std::string kyz_config_json(std::int64_t serial, const KyzConfigSnapshot& snapshot);

}  // namespace vellmor::desktop
