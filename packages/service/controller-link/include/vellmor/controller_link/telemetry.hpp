#pragma once

// One status poll of a wired controller as a record, and the JSON document the back ends store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellmor::controller_link {

struct ChannelStatus {
  std::uint8_t id = 0;
  std::uint16_t state = 0;
  std::uint16_t fault = 0;
  std::uint16_t level_pct = 0;
  std::uint16_t i_ma = 0;

  friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TelemetrySnapshot {
  std::string device_id;
  std::string transport;  // "modbus-tcp", "rtu-over-tcp" or "bacnet-ip"
  UtcTime ts{};
  std::int64_t seq = 0;
  std::vector<ChannelStatus> channels;
  std::optional<std::uint16_t> mode;
  std::optional<std::uint16_t> mode_detected;
  std::optional<std::uint16_t> fault;
  std::optional<std::uint16_t> vboost;
  std::optional<std::uint16_t> vbus;
  std::optional<double> board_temp_c;
  std::optional<bool> schedule_active;
  std::optional<std::uint16_t> fw_version;
  std::map<std::string, nlohmann::json> points;
};

// The wall clock a snapshot reads once; tests step it.
using WallClock = std::function<UtcTime()>;
UtcTime system_wall_clock();

// `ts` from the clock; `seq` from the process-wide counter: the clock in microseconds while it
// moves forward, one more than the last number when it stands still or steps back.
TelemetrySnapshot new_telemetry_snapshot(std::string device_id, std::string transport,
                                         const WallClock& clock = system_wall_clock);

// The document as sent, its keys in ascending byte order at every level, as nlohmann's dump()
// writes them. Text of the snapshot that is not UTF-8 is refused with json::type_error.
std::string telemetry_document_text(const TelemetrySnapshot& snapshot);

// That document as a value, for a body that carries it inside another.
nlohmann::json build_telemetry_document(const TelemetrySnapshot& snapshot);

// RFC 3339 UTC: no fraction for whole seconds, else 3, 6 or 9 digits, then "Z".
std::string format_utc_timestamp(UtcTime time);

}  // namespace vellmor::controller_link
