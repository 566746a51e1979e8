#include "vellmor/controller_link/telemetry.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace vellmor::controller_link {
namespace {

// Shared by every link of the process.
std::atomic<std::int64_t> last_sequence{0};

std::int64_t next_sequence(std::int64_t now_us) {
  std::int64_t last = last_sequence.load();
  for (;;) {
    std::int64_t candidate = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
    if (now_us > candidate) candidate = now_us;
    if (candidate < 0) candidate = 0;
    if (last_sequence.compare_exchange_weak(last, candidate)) return candidate;
  }
}

const char* state_name(std::uint16_t code) {
  static constexpr std::array<const char*, 5> kNames = {"unknown", "off", "on", "open", "closed"};
  return code < kNames.size() ? kNames[code] : "unknown";
}

const char* mode_name(std::optional<std::uint16_t> code) {
  if (code == 1) return "ac";
  if (code == 2) return "dc";
  return "unknown";
}

const char* fault_name(std::uint16_t code) {
  static constexpr std::array<const char*, 16> kNames = {
      "none",       "overcurrent",   "stuck_valve",      "ac_loss",       "dc_rail_fault",  "harness_mismatch",
      "thermal_limit", "rtc_fault",  "flash_fault",      "comms_loss",    "brownout",       "leak_detected",
      "mode_mismatch", "output_bus_fault", "no_coil_current", "no_load_current"};
  return code < kNames.size() ? kNames[code] : "none";
}

nlohmann::json optional_number(const std::optional<std::uint16_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

UtcTime system_wall_clock() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

TelemetrySnapshot new_telemetry_snapshot(std::string device_id, std::string transport, const WallClock& clock) {
  TelemetrySnapshot snapshot;
  snapshot.device_id = std::move(device_id);
  snapshot.transport = std::move(transport);
  snapshot.ts = clock();
  const auto micros = std::chrono::floor<std::chrono::microseconds>(snapshot.ts.time_since_epoch()).count();
  snapshot.seq = next_sequence(micros);
  return snapshot;
}

std::string format_utc_timestamp(UtcTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(time - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "Z";
}

nlohmann::json build_telemetry_document(const TelemetrySnapshot& s) {
  // nlohmann::json keeps object keys in a std::map: ascending byte order, nested objects too.
  nlohmann::json channels = nlohmann::json::array();
  for (const auto& c : s.channels) {
    channels.push_back({{"device_type", "unconfigured"},
                        {"fault", fault_name(c.fault)},
                        {"i_ma", c.i_ma},
                        {"id", c.id},
                        {"level_pct", c.level_pct},
                        {"state", state_name(c.state)}});
  }
  nlohmann::json faults = nlohmann::json::array();
  if (s.fault && std::string_view(fault_name(*s.fault)) != "none") faults.push_back(fault_name(*s.fault));
  const bool known_bits = s.mode_detected && *s.mode_detected <= 3;
  nlohmann::json points = nlohmann::json::object();
  for (const auto& [key, value] : s.points) points[key] = value;

  nlohmann::json doc = nlohmann::json::object();
  doc["board_temp_c"] =
      s.board_temp_c && std::isfinite(*s.board_temp_c) ? nlohmann::json(*s.board_temp_c) : nlohmann::json(nullptr);
  doc["channels"] = std::move(channels);
  doc["device_id"] = s.device_id;
  doc["faults"] = std::move(faults);
  doc["harness_ids"] = nlohmann::json::array();
  doc["mode"] = mode_name(s.mode);
  doc["rail"] = {{"ac_present", known_bits && (*s.mode_detected & 1) != 0},
                 {"dc_present", known_bits && (*s.mode_detected & 2) != 0},
                 {"vboost", optional_number(s.vboost)},
                 {"vbus", optional_number(s.vbus)}};
  doc["raw_payload"] = {{"fw_version", optional_number(s.fw_version)},
                        {"mode_detected", optional_number(s.mode_detected)},
                        {"points", std::move(points)},
                        {"source", s.transport}};
  doc["schedule_active"] = s.schedule_active.value_or(false);
  doc["seq"] = s.seq;
  doc["transport"] = s.transport.rfind("bacnet", 0) == 0 ? "bacnet" : "modbus";
  doc["ts"] = format_utc_timestamp(s.ts);
  return doc;
}

}  // namespace vellmor::controller_link
