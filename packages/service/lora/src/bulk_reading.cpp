/*
 * Builds the JSON body of a bulk post from readings and converts reading times to and from RFC
 * 3339 text. A time is whole UTC seconds plus a nanosecond part, and both directions rely on that
 * split. The parser's bounds keep its results within the four-digit years that the formatter's
 * layout expects. No state is kept between calls.
 */
#include "vellmor/lora/bulk_reading.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/stringify.hpp"

namespace vellmor::lora {
namespace {

using namespace std::chrono;

// JSON has no NaN or infinity, so these become null just like an absent value.
void append_number(std::string& out, const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) {
    out += "null";
    return;
  }
  out += json::double_text_form(*value);
}

// Reads exactly `count` ASCII digits, with no sign or space, and returns false instead of reading
// past the end. After a failure `value` may hold a partial number, so use it only when the result
// is true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

constexpr sys_days kFirstWritable = sys_days(year(0) / January / 1);
constexpr sys_days kPastLastWritable = sys_days(year(10000) / January / 1);

}  // namespace

// Rounding down keeps the remainder non-negative before 1970 too, as the unsigned field needs:
// 0.25 s before the epoch becomes second -1 with 750,000,000 ns.
ReadingTime ReadingTime::from(system_clock::time_point time) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole);
  return ReadingTime{whole, static_cast<std::uint32_t>(rest.count())};
}

std::string format_reading_time(ReadingTime time) {
  const sys_days day = floor<days>(time.seconds);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock_time(time.seconds - day);
  const std::uint32_t nanos = time.nanos;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock_time.hours().count(), clock_time.minutes().count(),
                                 clock_time.seconds().count());
  // Uses the shortest of three, six or nine digits that loses nothing: 500,000,000 ns gives
  // ".500", 250,000 ns gives ".000250" and 1,500 ns gives ".000001500".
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
  // The length test must come before the fixed separator positions are indexed, here and in the
  // checks below.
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
  // Refuses days missing from the calendar, such as 30 February, and also a leap second written as
  // 60.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    // Each digit is worth a tenth of the one before, so ".25" gives 200,000,000 + 50,000,000 ns.
    // After nine digits the scale is 0, and further digits are consumed but cut off without
    // rounding.
    std::uint32_t scale = 100'000'000;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
    }
    if (at == first) return std::nullopt;
  }

  minutes offset{0};
  if (at == text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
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

  // Local time minus its offset is UTC, so 01:30+02:00 is 23:30 on the day before. The shift can
  // cross a year's end, which is why the range is tested afterwards.
  const sys_seconds utc = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - offset;
  if (utc < kFirstWritable || utc >= kPastLastWritable) return std::nullopt;
  return ReadingTime{utc, nanos};
}

std::string bulk_body_json(std::span<const BulkReading> rows) {
  std::string out = "{\"readings\":[";
  bool first = true;
  for (const BulkReading& row : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"serial_number\":";
    out += std::to_string(row.serial_number);
    out += ",\"time\":\"";
    out += format_reading_time(row.time);
    out += "\",\"source\":";
    json::append_json_string(out, row.source);
    // The pointers refer to this row's own fields, so the table is valid for one iteration only.
    // Every key is written for every row, with null for a missing measurement.
    const std::pair<const char*, const std::optional<double>*> measurements[] = {
        {"air_temp", &row.air_temp},   {"humidity", &row.humidity},         {"vpd", &row.vpd},
        {"cal_vwc", &row.cal_vwc},     {"cal_ec", &row.cal_ec},             {"soil_vwc", &row.soil_vwc},
        {"bulk_ec", &row.bulk_ec},     {"pore_ec", &row.pore_ec},           {"soil_temp", &row.soil_temp},
        {"battery_level", &row.battery_level}, {"raw_vwc", &row.raw_vwc}, {"raw_ec", &row.raw_ec},
        {"rssi", &row.rssi},           {"snr", &row.snr},                   {"co2", &row.co2},
    };
    for (const auto& [key, value] : measurements) {
      out += ",\"";
      out += key;
      out += "\":";
      append_number(out, *value);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace vellmor::lora
