#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/result.hpp"
#include "vellmor/pg/types.hpp"

// The rows of the readings table and its aggregates as they travel inside the service: read
// from request bodies and result rows, written as JSON for replies and for the response cache.
namespace vellmor::timescale_api {

inline constexpr std::size_t kMeasurementCount = 15;

// The measurement order: the order of the columns in every statement and of the keys in every row.
inline constexpr std::array<std::string_view, kMeasurementCount> kMeasurementKeys = {
    "air_temp", "humidity", "vpd",     "cal_vwc",   "cal_ec", "raw_vwc", "raw_ec", "battery_level",
    "soil_vwc", "bulk_ec",  "pore_ec", "soil_temp", "rssi",   "snr",     "co2"};

// The order of an aggregate row's values: battery_level and soil_temp follow cal_ec.
inline constexpr std::array<std::string_view, kMeasurementCount> kCaggValueKeys = {
    "air_temp", "humidity", "vpd",      "cal_vwc", "cal_ec",  "battery_level", "soil_temp", "raw_vwc",
    "raw_ec",   "soil_vwc", "bulk_ec",  "pore_ec", "rssi",    "snr",           "co2"};

using Measurements = std::array<std::optional<double>, kMeasurementCount>;

// One raw reading; `values` in the measurement order.
struct SensorRow {
  std::int64_t serial_number = 0;
  pg::Timestamp time{};
  std::string source;
  Measurements values{};

  friend bool operator==(const SensorRow&, const SensorRow&) = default;
};

// One aggregate bucket; `values` in the order of kCaggValueKeys.
struct CaggRow {
  std::int64_t serial_number = 0;
  pg::Timestamp bucket{};
  Measurements values{};

  friend bool operator==(const CaggRow&, const CaggRow&) = default;
};

// One bucket averaged on request; `values` in the measurement order.
struct TimeBucketRow {
  std::int64_t serial_number = 0;
  pg::Timestamp bucket{};
  std::optional<std::string> source;
  Measurements values{};

  friend bool operator==(const TimeBucketRow&, const TimeBucketRow&) = default;
};

// One point of an hourly series: x the bucket start in ms since 1970, y its average.
struct SeriesPointRow {
  std::int64_t x = 0;
  double y = 0;

  friend bool operator==(const SeriesPointRow&, const SeriesPointRow&) = default;
};

// Why a reading object, a cached text or a result row could not be read.
struct RowError {
  std::string message;

  const std::string& to_string() const { return message; }
  friend bool operator==(const RowError&, const RowError&) = default;
};

// The columns "serial_number,time,source,<measurements>" of the statements that read SensorRow by
// position (the RETURNING list of the single insert and the latest-readings select).
inline constexpr std::string_view kSensorRowColumns =
    "serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,battery_level,soil_vwc,"
    "bulk_ec,pore_ec,soil_temp,rssi,snr,co2";

// One reading object of a request body. The first failing check gives one of the texts
// "sensor reading must be an object", "serial_number cannot be null", "value is not a valid bigint",
// "time cannot be null", "value is not a valid date", "source is not a valid string",
// "value is not a valid double". A non-finite measurement (1e400) is kept as absent.
expected<SensorRow, RowError> sensor_row_from_json(const json::Value& value);

// The keys of a reading object: serial_number, time, source, then the measurements in order.
inline constexpr std::array<std::string_view, 3 + kMeasurementCount> kReadingKeys = [] {
  std::array<std::string_view, 3 + kMeasurementCount> keys{"serial_number", "time", "source"};
  for (std::size_t i = 0; i < kMeasurementCount; ++i) keys[3 + i] = kMeasurementKeys[i];
  return keys;
}();

// The members of one reading object in the order of kReadingKeys; nullptr where a key is absent.
using ReadingFields = std::array<const json::Value*, kReadingKeys.size()>;

// sensor_row_from_json of an object with these members (the object check aside).
expected<SensorRow, RowError> sensor_row_from_fields(const ReadingFields& fields);

// The first part of sensor_row_from_fields: serial_number, time and source with their refusals;
// the measurements are left unmeasured. For readers that take the measurements themselves.
expected<SensorRow, RowError> sensor_row_identity(const ReadingFields& fields);

// The JSON form of a row: serial_number as a decimal text, time/bucket as
// YYYY-MM-DDTHH:MM:SS.mmmZ, source as text (left out of a TimeBucketRow without one), each
// measurement a number or null (absent or not finite).
json::Value sensor_row_to_json(const SensorRow& row);
json::Value cagg_row_to_json(const CaggRow& row);
json::Value time_bucket_row_to_json(const TimeBucketRow& row);

// The compact JSON array text of rows, as the response cache stores it (an integral value keeps
// one decimal: 21.0).
std::string sensor_rows_json(std::span<const SensorRow> rows);
std::string cagg_rows_json(std::span<const CaggRow> rows);

// A cached text back into rows: one JSON array whose elements are objects in the JSON form or
// arrays of the field values in field order. Times are RFC 3339 with any offset (and the signed
// six-digit years the writers give years outside 0000..9999), kept to the microsecond. Any fault
// fails the whole text: a key given twice, a missing serial_number/time/bucket/source, an array
// of the wrong length, a value of the wrong JSON type.
expected<std::vector<SensorRow>, RowError> read_sensor_rows_json(std::string_view text);
expected<std::vector<CaggRow>, RowError> read_cagg_rows_json(std::string_view text);

// A cached serial number: a decimal text, or an integral number within 64 bits
// ("integer is outside i64 range"); anything else "expected bigint string".
expected<std::int64_t, RowError> deserialize_bigint_field(const json::Value& value);

// Reads one JSON string value (after white space) from `text`, escapes resolved; `consumed`
// receives the bytes read. A value of another type ("invalid type: ...") or the end of the text
// ("EOF while parsing a value") is an error.
expected<std::string, RowError> deserialize_text_field(std::string_view text, std::size_t* consumed = nullptr);

// Result rows. SensorRow by position (kSensorRowColumns); the others by column name. Any row
// that fails fails the whole result.
expected<std::vector<SensorRow>, pg::Error> sensor_rows_from_result(const pg::Result& result);
expected<CaggRow, pg::Error> decode_cagg_row(const pg::Result& result, int row);
expected<TimeBucketRow, pg::Error> decode_time_bucket_row(const pg::Result& result, int row);
expected<SeriesPointRow, pg::Error> decode_series_point_row(const pg::Result& result, int row);
expected<std::vector<CaggRow>, pg::Error> cagg_rows_from_result(const pg::Result& result);
expected<std::vector<TimeBucketRow>, pg::Error> time_bucket_rows_from_result(const pg::Result& result);

}  // namespace vellmor::timescale_api
