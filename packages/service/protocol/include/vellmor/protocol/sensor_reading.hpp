#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vellmor/expected.hpp"

// The reading row that every program posts to the time-series API's bulk route and that the
// BLE sync stages on disk: one definition, one writer, one reader.
namespace vellmor::protocol {

// An instant in UTC to the nanosecond, over the whole range of years (a nanosecond count alone
// ends in 2262). Nanoseconds of 1'000'000'000 or more mark a leap second.
struct ReadingTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;

  static ReadingTime from(std::chrono::sys_time<std::chrono::nanoseconds> time);
  // The same instant moved by whole seconds (a leap second mark is kept).
  ReadingTime plus(std::chrono::seconds delta) const { return ReadingTime{this->seconds + delta, nanos}; }
  friend bool operator==(const ReadingTime&, const ReadingTime&) = default;
  friend auto operator<=>(const ReadingTime&, const ReadingTime&) = default;
};

// One measurement of one sensor at one instant; members in the order they are written.
struct SensorReading {
  std::int64_t serial_number = 0;
  ReadingTime time{};
  std::string source;
  std::optional<double> air_temp;
  std::optional<double> humidity;
  std::optional<double> vpd;
  std::optional<double> cal_vwc;
  std::optional<double> cal_ec;
  std::optional<double> soil_vwc;
  std::optional<double> bulk_ec;
  std::optional<double> pore_ec;
  std::optional<double> soil_temp;
  std::optional<double> battery_level;
  std::optional<double> raw_vwc;
  std::optional<double> raw_ec;
  std::optional<double> rssi;
  std::optional<double> snr;
  std::optional<double> co2;

  friend bool operator==(const SensorReading&, const SensorReading&) = default;
};

// RFC 3339 in UTC with "T" and "Z": no fraction for whole seconds, else 3, 6 or 9 digits, the
// fewest that are exact; a leap second as second 60; years outside 0000..9999 with a sign and
// at least four digits.
std::string format_reading_time(ReadingTime time);

// An RFC 3339 date-time: "T", "t" or a space between date and time, an optional fraction of
// any length (nanoseconds kept, further digits dropped), and "Z", "z" or ±HH:MM; converted to
// UTC. Nothing for any other text, for dates that do not exist, for a leap second and for an
// instant whose UTC year falls outside 0000..9999.
std::optional<ReadingTime> parse_reading_time(std::string_view text);

// Appends the compact JSON object of the reading: every key, in member order; numbers in their
// shortest round-trip text with a decimal point kept (72.0); absent and non-finite values as null.
void serialize_sensor_reading(const SensorReading& reading, std::string& out);

// {"readings":[{…},…]} without white space.
std::string bulk_body_json(std::span<const SensorReading> rows);

struct ReadingsError {
  std::string message;  // names the element and the member
  std::string to_string() const { return message; }
};

// An array of reading objects as the strict JSON reader gives it (duplicate keys already
// refused there): members in any order, unknown keys skipped, serial_number an integer in the
// signed 64-bit range, time an RFC 3339 text, source a text, measurements numbers or null.
expected<std::vector<SensorReading>, ReadingsError> read_sensor_readings(const nlohmann::json& value);

}  // namespace vellmor::protocol
