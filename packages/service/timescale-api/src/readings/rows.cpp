/*
 * Converts readings between JSON and row structs, in both directions. Incoming values become a
 * ReadingFields array of pointers, from which sensor_row_identity takes serial number, time and
 * source and sensor_row_from_fields adds the measurements; the first failing field ends the work
 * with a RowError. Outgoing rows take one of two routes, a json::Value per row or one text for a
 * whole list. Both pair keys with values by index, so key arrays and Measurements must keep the
 * same order.
 */
#include "vellmor/timescale_api/readings/rows.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {

namespace {

RowError row_error(std::string message) { return RowError{std::move(message)}; }

// JSON has no form for NaN or infinity, so they are written as null, like an unset value.
json::Value measurement_to_json(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return json::Value::number(*value);
}

void put_measurements(json::Value& object, const std::array<std::string_view, kMeasurementCount>& keys,
                      const Measurements& values) {
  for (std::size_t i = 0; i < kMeasurementCount; ++i) {
    object.set(std::string(keys[i]), measurement_to_json(values[i]));
  }
}

// `,"key":` for each value key, built once: the cache writers run on every store.
template <const std::array<std::string_view, kMeasurementCount>& Keys>
const std::array<std::string, kMeasurementCount>& key_prefixes() {
  // Each key array gets its own static, filled on first use under the language's thread-safe
  // initialization, so the returned reference stays valid.
  static const std::array<std::string, kMeasurementCount> prefixes = [] {
    std::array<std::string, kMeasurementCount> out;
    // "co2" becomes `,"co2":`. The leading comma means a member must already stand before the
    // first measurement.
    for (std::size_t i = 0; i < kMeasurementCount; ++i) out[i] = ",\"" + std::string(Keys[i]) + "\":";
    return out;
  }();
  return prefixes;
}

void append_measurements(std::string& out, const std::array<std::string, kMeasurementCount>& prefixes,
                         const Measurements& values) {
  for (std::size_t i = 0; i < kMeasurementCount; ++i) {
    out += prefixes[i];
    const auto& value = values[i];
    if (value && std::isfinite(*value)) {
      out += json::double_text_form(*value);
    } else {
      out += "null";
    }
  }
}

}  // namespace

expected<SensorRow, RowError> sensor_row_from_json(const json::Value& value) {
  if (!value.is_object()) return make_unexpected(row_error("sensor reading must be an object"));
  ReadingFields fields;
  // A missing key leaves a null pointer, which the identity checks refuse for the first three
  // fields.
  for (std::size_t i = 0; i < kReadingKeys.size(); ++i) fields[i] = value.find(kReadingKeys[i]);
  return sensor_row_from_fields(fields);
}

expected<SensorRow, RowError> sensor_row_from_fields(const ReadingFields& fields) {
  // Identity is checked first, so its error is the one reported when a measurement is wrong too.
  auto row = sensor_row_identity(fields);
  if (!row) return row;
  for (std::size_t i = 0; i < kMeasurementCount; ++i) {
    // The first three fields are the identity, so measurement i sits at 3 + i; the plain bulk
    // reader uses the same offset.
    auto measurement = json_to_optional_f64(fields[3 + i]);
    if (!measurement) return make_unexpected(row_error(measurement.error().message));
    // 1e400, "inf" and "NaN" would poison averages: such a value is stored as not measured.
    if (*measurement && !std::isfinite(**measurement)) measurement->reset();
    row->values[i] = *measurement;
  }
  return row;
}

// Leaves row.values to the caller: sensor_row_from_fields fills them from JSON, the plain bulk
// reader from numbers it has already parsed. Checks run in the order serial number, time, source,
// and that decides which message a reading with several faults gets.
expected<SensorRow, RowError> sensor_row_identity(const ReadingFields& fields) {
  SensorRow row;

  const json::Value* serial = fields[0];
  if (serial == nullptr) return make_unexpected(row_error("serial_number cannot be null"));
  auto serial_number = json_to_bigint(*serial);
  if (!serial_number) return make_unexpected(row_error(serial_number.error().message));
  row.serial_number = *serial_number;

  const json::Value* time = fields[1];
  if (time == nullptr) return make_unexpected(row_error("time cannot be null"));
  // Refused before the conversion because JavaScript's date rules would accept a boolean, taking
  // true as one millisecond after the epoch.
  if (time->is_bool()) return make_unexpected(row_error("value is not a valid date"));
  const auto instant = js_date_from_value(*time);
  if (!instant) return make_unexpected(row_error("value is not a valid date"));
  row.time = *instant;

  const json::Value* source = fields[2];
  // An absent source, a JSON null and a number all get the same message; an empty string passes.
  if (source == nullptr || !source->is_string()) return make_unexpected(row_error("source is not a valid string"));
  row.source = source->as_string();
  return row;
}

json::Value sensor_row_to_json(const SensorRow& row) {
  json::Value object = json::Value::object();
  // Written as text because readers that hold numbers as doubles lose digits above 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  object.set("serial_number", std::to_string(row.serial_number));
  object.set("time", format_instant_millis(row.time));
  object.set("source", row.source);
  put_measurements(object, kMeasurementKeys, row.values);
  return object;
}

json::Value cagg_row_to_json(const CaggRow& row) {
  json::Value object = json::Value::object();
  object.set("serial_number", std::to_string(row.serial_number));
  object.set("bucket", format_instant_millis(row.bucket));
  put_measurements(object, kCaggValueKeys, row.values);
  return object;
}

json::Value time_bucket_row_to_json(const TimeBucketRow& row) {
  json::Value object = json::Value::object();
  object.set("serial_number", std::to_string(row.serial_number));
  object.set("bucket", format_instant_millis(row.bucket));
  // The key is left out when there is no source, unlike a missing measurement, which appears as
  // null.
  if (row.source) object.set("source", *row.source);
  put_measurements(object, kMeasurementKeys, row.values);
  return object;
}

// Writes the members of sensor_row_to_json in the same order but straight into one string, without
// a json::Value per row. A change to the shape of one has to be made in the other.
std::string sensor_rows_json(std::span<const SensorRow> rows) {
  const auto& prefixes = key_prefixes<kMeasurementKeys>();
  std::string out;
  // An estimate of the space per row that saves reallocations; longer rows still fit because the
  // string grows.
  out.reserve(2 + rows.size() * 420);
  out += '[';
  bool first = true;
  for (const SensorRow& row : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"serial_number\":\"";
    out += std::to_string(row.serial_number);
    out += "\",\"time\":\"";
    out += format_instant_millis(row.time);
    out += "\",\"source\":";
    // Source is free text and needs escaping, while the digits of the serial number can go between
    // quotes as they are.
    json::append_json_string(out, row.source);
    append_measurements(out, prefixes, row.values);
    out += '}';
  }
  out += ']';
  return out;
}

// The list counterpart of cagg_row_to_json, to be kept in step with it; no rows give "[]".
std::string cagg_rows_json(std::span<const CaggRow> rows) {
  const auto& prefixes = key_prefixes<kCaggValueKeys>();
  std::string out;
  out.reserve(2 + rows.size() * 400);
  out += '[';
  bool first = true;
  for (const CaggRow& row : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"serial_number\":\"";
    out += std::to_string(row.serial_number);
    out += "\",\"bucket\":\"";
    out += format_instant_millis(row.bucket);
    out += '"';
    // Follows the closed bucket value, since each prefix begins with a comma.
    append_measurements(out, prefixes, row.values);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace vellmor::timescale_api
