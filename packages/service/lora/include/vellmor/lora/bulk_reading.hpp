#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellmor::lora {

// An instant in UTC to the nanosecond, over the whole range of RFC 3339 years (a nanosecond
// count alone ends in 2262).
struct ReadingTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static ReadingTime from(std::chrono::system_clock::time_point time);
  friend bool operator==(const ReadingTime&, const ReadingTime&) = default;
};

// One row of the time-series API's bulk body, members in the order they are written.
struct BulkReading {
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

  friend bool operator==(const BulkReading&, const BulkReading&) = default;
};

// {"readings":[{…},…]} without white space: numbers in their shortest round-trip text with a
// decimal point kept (72.0), absent and non-finite values as null, the time as
// format_reading_time writes it.
std::string bulk_body_json(std::span<const BulkReading> rows);

// RFC 3339 in UTC with "T" and "Z": no fraction for whole seconds, else 3, 6 or 9 digits, the
// fewest that are exact. Years outside 0000..9999 cannot be written and must not reach here.
std::string format_reading_time(ReadingTime time);

// An RFC 3339 date-time: "T", "t" or a space between date and time, an optional fraction of
// any length (nanoseconds kept, further digits dropped), and "Z", "z" or ±HH:MM; converted to
// UTC. Nothing for any other text, for dates that do not exist, for a leap second and for an
// instant whose UTC year falls outside 0000..9999.
std::optional<ReadingTime> parse_reading_time(std::string_view text);

}  // namespace vellmor::lora
