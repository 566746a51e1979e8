/*
 * Converts sensor readings to JSON for a bulk request and reads them back. Writing builds the text
 * directly, row by row; reading walks an already parsed JSON array and stops at the first bad
 * element with an error that gives its index. Both directions share one table of measurement
 * names, so they cannot drift apart. Times are held as whole UTC seconds plus nanoseconds, and a
 * nanosecond part of a full second or more stands for a leap second when written.
 */
#include "vellmor/protocol/sensor_reading.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/stringify.hpp"

namespace vellmor::protocol {
namespace {

using namespace std::chrono;

// JSON has no form for NaN or infinity, so they are written like an absent value and come back as
// absent.
void append_number(std::string& out, const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) {
    out += "null";
    return;
  }
  out += json::double_text_form(*value);
}

// Exactly `count` characters must be digits; signs and blanks fail. The bounds are checked first,
// so callers may probe near the end of the text. On failure `value` may hold a partial number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Years 0000 to 9999 are the ones that fit four digits. The upper bound is exclusive.
constexpr sys_days kFirstWritable = sys_days(year(0) / January / 1);
constexpr sys_days kPastLastWritable = sys_days(year(10000) / January / 1);

struct Measurement {
  const char* key;
  std::optional<double> SensorReading::*member;
};

// The order here is the order of the fields in the output. A new measurement added to this table
// is both written and read without further changes.
constexpr Measurement kMeasurements[] = {
    {"air_temp", &SensorReading::air_temp},   {"humidity", &SensorReading::humidity},
    {"vpd", &SensorReading::vpd},             {"cal_vwc", &SensorReading::cal_vwc},
    {"cal_ec", &SensorReading::cal_ec},       {"soil_vwc", &SensorReading::soil_vwc},
    {"bulk_ec", &SensorReading::bulk_ec},     {"pore_ec", &SensorReading::pore_ec},
    {"soil_temp", &SensorReading::soil_temp}, {"battery_level", &SensorReading::battery_level},
    {"raw_vwc", &SensorReading::raw_vwc},     {"raw_ec", &SensorReading::raw_ec},
    {"rssi", &SensorReading::rssi},           {"snr", &SensorReading::snr},
    {"co2", &SensorReading::co2},
};

const Measurement* measurement_named(std::string_view key) {
  for (const auto& m : kMeasurements) {
    if (key == m.key) return &m;
  }
  return nullptr;
}

ReadingsError element_error(std::size_t index, std::string_view what) {
  return ReadingsError{fmt::format("readings[{}]: {}", index, what)};
}

}  // namespace

ReadingTime ReadingTime::from(sys_time<nanoseconds> time) {
  // floor rounds down before 1970 too, which keeps the remainder non-negative: half a second
  // before the epoch becomes second -1 with 500,000,000 ns. Truncation would leave a negative
  // remainder that wraps in the unsigned field.
  const auto whole = floor<std::chrono::seconds>(time);
  return ReadingTime{whole, static_cast<std::uint32_t>((time - whole).count())};
}

std::string format_reading_time(ReadingTime time) {
  std::uint32_t nanos = time.nanos;
  int second_shift = 0;
  // Example: 23:59:59 with 1,500,000,000 ns is written as 23:59:60.500. The shift is added to the
  // printed seconds only, so minute, hour and date do not roll over.
  if (nanos >= 1'000'000'000) {
    // The second that a leap second repeats is shown as :60.
    nanos -= 1'000'000'000;
    second_shift = 1;
  }
  const sys_days day = floor<days>(time.seconds);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock_time(time.seconds - day);
  const int y = static_cast<int>(date.year());
  // Years outside four digits carry a sign, such as +10000 or -0001.
  std::string text = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
  text += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), clock_time.hours().count(), clock_time.minutes().count(),
                      clock_time.seconds().count() + second_shift);
  // Picks the shortest of three, six or nine digits that loses nothing: 500,000,000 ns gives .500
  // and 1,500,000 ns gives .001500. A whole second gets no fraction.
  if (nanos != 0 && nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos != 0 && nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    text += fmt::format(".{:09}", nanos);
  }
  text += 'Z';
  return text;
}

std::optional<ReadingTime> parse_reading_time(std::string_view text) {
  // YYYY-MM-DD?HH:MM:SS
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test must stand before text[4], since it covers every fixed position up to the
  // seconds that is indexed directly from here on.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
      !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // date.ok() refuses days such as 30 February. A second of 60 is refused as well, so the
  // leap-second form is accepted in output only.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    // Each digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000. After
    // nine digits the scale is 0, so further digits are read over and cut off without rounding.
    std::uint32_t scale = 100'000'000;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
    }
    // A point needs at least one digit after it.
    if (at == first) return std::nullopt;
  }

  minutes offset{0};
  // The zone is mandatory; this test also protects the access to text[at] that follows.
  if (at == text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
    // The first digits call only proves that two characters follow the sign, so the position of
    // the colon needs its own bounds check.
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z. The range can only be judged
  // afterwards, since 0000-01-01T00:00:00+01:00 falls into the year before and is refused.
  const sys_seconds utc = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - offset;
  if (utc < kFirstWritable || utc >= kPastLastWritable) return std::nullopt;
  return ReadingTime{utc, nanos};
}

void serialize_sensor_reading(const SensorReading& row, std::string& out) {
  out += "{\"serial_number\":";
  out += std::to_string(row.serial_number);
  out += ",\"time\":\"";
  out += format_reading_time(row.time);
  out += "\",\"source\":";
  json::append_json_string(out, row.source);
  // Every measurement is written for every row, with null for absent ones, so all rows have the
  // same keys.
  for (const auto& m : kMeasurements) {
    out += ",\"";
    out += m.key;
    out += "\":";
    append_number(out, row.*m.member);
  }
  out += '}';
}

// No rows give {"readings":[]}, which is still valid JSON.
std::string bulk_body_json(std::span<const SensorReading> rows) {
  std::string out = "{\"readings\":[";
  bool first = true;
  for (const SensorReading& row : rows) {
    if (!first) out += ',';
    first = false;
    serialize_sensor_reading(row, out);
  }
  out += "]}";
  return out;
}

expected<std::vector<SensorReading>, ReadingsError> read_sensor_readings(const nlohmann::json& value) {
  if (!value.is_array()) return tl::unexpected(ReadingsError{"readings: expected an array"});
  std::vector<SensorReading> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const nlohmann::json& item = value[i];
    if (!item.is_object()) return tl::unexpected(element_error(i, "expected an object"));
    // A fresh reading per element keeps values from leaking over from the one before; measurements
    // without a key stay at their defaults.
    SensorReading reading;
    bool have_serial = false, have_time = false, have_source = false;
    for (auto member = item.begin(); member != item.end(); ++member) {
      const std::string& key = member.key();
      const nlohmann::json& v = member.value();
      if (key == "serial_number") {
        // is_number_integer is also true for unsigned values, so they are excluded here and get a
        // range check of their own. Without it, 2^63 would wrap to a negative serial number. A
        // floating 5.0 is refused.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
          reading.serial_number = v.get<std::int64_t>();
        } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 9'223'372'036'854'775'807ULL) {
          reading.serial_number = static_cast<std::int64_t>(v.get<std::uint64_t>());
        } else {
          return tl::unexpected(element_error(i, "serial_number must be a signed 64-bit integer"));
        }
        have_serial = true;
      } else if (key == "time") {
        if (!v.is_string()) return tl::unexpected(element_error(i, "time must be a string"));
        const auto parsed = parse_reading_time(v.get_ref<const std::string&>());
        if (!parsed) return tl::unexpected(element_error(i, "time is not an RFC 3339 date-time"));
        reading.time = *parsed;
        have_time = true;
      } else if (key == "source") {
        if (!v.is_string()) return tl::unexpected(element_error(i, "source must be a string"));
        reading.source = v.get<std::string>();
        // A key that matches nothing is skipped without an error, so extra fields do no harm.
        have_source = true;
      } else if (const Measurement* m = measurement_named(key)) {
        if (v.is_null()) {
          reading.*m->member = std::nullopt;
        } else if (v.is_number()) {
          reading.*m->member = v.get<double>();
        } else {
          return tl::unexpected(element_error(i, fmt::format("{} must be a number or null", key)));
        }
      }
    }
    // Checked after the loop because keys may come in any order.
    if (!have_serial) return tl::unexpected(element_error(i, "missing field serial_number"));
    if (!have_time) return tl::unexpected(element_error(i, "missing field time"));
    if (!have_source) return tl::unexpected(element_error(i, "missing field source"));
    out.push_back(std::move(reading));
  }
  return out;
}

}  // namespace vellmor::protocol
