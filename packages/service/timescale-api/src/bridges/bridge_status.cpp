/*
 * Keeps the latest status report of the BACnet and Modbus bridges, each in row 1 of its own table,
 * and serves it back as JSON. A POST body goes through validate_status_report, which gathers the
 * field errors, then report_params, which turns it into statement parameters, and then an upsert.
 * A GET selects the row and rebuilds the reply by column name, or answers defaults when there is
 * no row. The order in which report_params binds values must match the numbered placeholders of
 * the two store statements. Database and conversion failures go through status_failed, which logs
 * the detail and gives the client a fixed text.
 */
#include "vellmor/timescale_api/bridges/bridge_status.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/readings/columns.hpp"
#include "vellmor/timescale_api/readings/delete_readings.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kBridgeStatusTarget = "vellmor_timescale_api::app";
constexpr std::string_view kStatusUpdateFailed = "Failed to update status";
constexpr std::string_view kStatusFetchFailed = "Failed to fetch status";

// Sets the order in which count errors are listed: a body with a bad bi_count and a bad bo_count
// reports bo_count first.
constexpr std::array<std::string_view, 6> kBacnetCounts{"object_count", "ai_count", "av_count",
                                                        "ao_count",     "bo_count", "bi_count"};
// The order of the statement's parameters, which is not the order of validation.
constexpr std::array<std::string_view, 6> kBacnetColumns{"object_count", "ai_count", "av_count",
                                                         "ao_count",     "bi_count", "bo_count"};
// Used for validation, for binding and for the defaults, so its order must stay that of $1 and $2
// in kStoreModbus.
constexpr std::array<std::string_view, 2> kModbusCounts{"register_count", "device_count"};

// Row 1 is created by the first report when it is missing, so a report is never answered as
// stored without being stored.
constexpr std::string_view kStoreBacnet =
    "INSERT INTO bacnet_status (id,object_count,ai_count,av_count,ao_count,bi_count,bo_count,stale_devices,"
    "uptime_secs,last_heartbeat) VALUES (1,$1,$2,$3,$4,$5,$6,$7::text[],$8,NOW()) ON CONFLICT (id) DO UPDATE SET "
    "object_count=EXCLUDED.object_count,ai_count=EXCLUDED.ai_count,av_count=EXCLUDED.av_count,"
    "ao_count=EXCLUDED.ao_count,bi_count=EXCLUDED.bi_count,bo_count=EXCLUDED.bo_count,"
    "stale_devices=EXCLUDED.stale_devices,uptime_secs=EXCLUDED.uptime_secs,last_heartbeat=NOW()";
// The map version is $5, after the uptime in $4, because report_params appends it last.
constexpr std::string_view kStoreModbus =
    "INSERT INTO modbus_status (id,register_count,device_count,stale_devices,uptime_secs,map_version,"
    "last_heartbeat) VALUES (1,$1,$2,$3::text[],$4,$5,NOW()) ON CONFLICT (id) DO UPDATE SET "
    "register_count=EXCLUDED.register_count,device_count=EXCLUDED.device_count,"
    "stale_devices=EXCLUDED.stale_devices,uptime_secs=EXCLUDED.uptime_secs,map_version=EXCLUDED.map_version,"
    "last_heartbeat=NOW()";
// The column names become the JSON keys in status_from_row. A column added here under a new name
// would fall to its integer branch.
constexpr std::string_view kSelectBacnet =
    "SELECT object_count,ai_count,av_count,ao_count,bi_count,bo_count,stale_devices,uptime_secs,last_heartbeat "
    "FROM bacnet_status WHERE id=1";
constexpr std::string_view kSelectModbus =
    "SELECT register_count,device_count,stale_devices,uptime_secs,map_version,last_heartbeat FROM modbus_status "
    "WHERE id=1";

// Judges the number that js_to_number yields, not the JSON type. The isfinite test is needed
// because trunc(infinity) equals infinity and would otherwise pass. 3.0 is accepted, 2.5 is not,
// as trunc gives 2. There is no upper limit here: 3000000000 passes and is left to json_to_i32 in
// report_params.
bool non_negative_integer(const json::Value& value) {
  const double number = js_to_number(value);
  return std::isfinite(number) && number >= 0 && number == std::trunc(number);
}

std::vector<std::string> stale_list(const json::Value& body) {
  const json::Value* devices = body.find("stale_devices");
  // A missing list and a value that is not an array both give an empty list, so the statement
  // stores an empty array rather than NULL.
  if (devices == nullptr || !devices->is_array()) return {};
  return json_string_items(devices->as_array());
}

// The statement's parameters: the counts, the stale list, the uptime and, for Modbus, the map
// version. Converted uptime first, then the counts; the first failing value decides.
expected<pg::Params, std::string> report_params(const json::Value& body, std::span<const std::string_view> counts,
                                                bool with_map_version) {
  auto seconds = json_to_i64_strict(body.find("uptime_secs"), 0);
  if (!seconds) return make_unexpected(seconds.error().message);
  // Placeholders are filled in the order of the calls below. For BACnet the six counts are $1 to
  // $6, the stale list $7 and the uptime $8; for Modbus the two counts are $1 and $2, the list $3,
  // the uptime $4 and the map version $5. The uptime is converted first but must be bound after
  // the list.
  pg::Params params;
  for (const std::string_view key : counts) {
    auto count = json_to_i32(body.find(key), 0);
    if (!count) return make_unexpected(count.error().message);
    params.int4(*count);
  }
  // Sent as text and cast by the server: a text-format parameter is read up to a NUL byte.
  params.text(pg_text_array_literal(stale_list(body))).int8(*seconds);
  if (with_map_version) {
    auto version = json_to_i32(body.find("map_version"), 1);
    if (!version) return make_unexpected(version.error().message);
    params.int4(*version);
  }
  return params;
}

// A refused request is the caller's mistake (WARN); only our own failures are errors.
http::Response status_failed(std::string_view message, const std::string& error, unsigned status, std::string_view reply) {
  if (status < 500) {
    log::warn(kBridgeStatusTarget, message, {{"error", error}});
  } else {
    log::error(kBridgeStatusTarget, message, {{"error", error}});
  }
  return error_response(status, reply);
}

// A value that does not convert is the client's fault: 400 with the route's own text.
awaitable<http::Response> store_report(AppState& state, const json::Value& body,
                                       std::span<const std::string_view> counts, bool with_map_version,
                                       std::string_view statement, std::string_view failure) {
  auto params = report_params(body, counts, with_map_version);
  // The statement has not run yet, so a 400 leaves the stored row as it was.
  if (!params) co_return status_failed(failure, params.error(), 400, kStatusUpdateFailed);
  auto stored = co_await execute_statement(state.pool, std::string(statement), std::move(*params));
  if (!stored) co_return status_failed(failure, stored.error().to_string(), 500, kStatusUpdateFailed);
  co_return success_response();
}

// A null body becomes an empty object. It then passes validation, since absent keys are not errors
// there, and reaches report_params with every field missing.
json::Value take_body(http::Request& request) {
  json::Value body = take_parsed_json(request);
  return body.is_null() ? json::Value::object() : body;
}

// The counts, stale list, uptime and heartbeat of a status row, keys in column order.
expected<json::Value, std::string> status_from_row(const pg::Result& result) {
  json::Value data = json::Value::object();
  // Reads row 0 without checking that it exists; fetch_status tests row_count first. Branching on
  // the name rather than the position lets the two select statements differ in columns and order.
  for (int column = 0; column < result.column_count(); ++column) {
    const std::string key(result.column_name(column));
    if (key == "stale_devices") {
      // Stays empty for a NULL column, which keeps NULL apart from an array with no items when it
      // reaches put_stale_devices.
      std::optional<std::vector<std::string>> devices;
      if (!result.is_null(0, column)) {
        // decode_text_array reads the binary layout; a text-format value such as {"a"} would have
        // its characters taken for header numbers.
        if (result.column_format(column) != pg::Format::Binary) return make_unexpected(key + ": not in binary format");
        auto items = decode_text_array(result.raw(0, column));
        if (!items) return make_unexpected(key + ": " + items.error());
        devices = std::move(*items);
      }
      put_stale_devices(data, devices);
    } else if (key == "uptime_secs") {
      auto seconds = result.get_optional<std::int64_t>(0, column);
      if (!seconds) return make_unexpected(seconds.error().to_string());
      put_uptime_secs(data, *seconds);
    } else if (key == "last_heartbeat") {
      auto heartbeat = result.get_optional<pg::Timestamp>(0, column);
      if (!heartbeat) return make_unexpected(heartbeat.error().to_string());
      put_last_heartbeat(data, *heartbeat);
    } else {
      // A NULL count is no error: it arrives as an empty optional and is passed on as such.
      auto count = decode_optional_i32_column(result, 0, column);
      if (!count) return make_unexpected(key + ": " + count.error().to_string());
      put_optional_i32_entry(data, key, *count);
    }
  }
  return data;
}

// The answer when no row exists: every count 0 (map_version 1) and uptime the number 0.
json::Value default_status(std::span<const std::string_view> counts, bool with_map_version) {
  json::Value data = json::Value::object();
  // Keys are set in the order of the select's columns, so the callers must pass the counts in
  // column order, as kBacnetColumns has them.
  for (const std::string_view key : counts) put_i32_entry(data, std::string(key), 0);
  put_optional_stale_devices(data, {});
  put_i32_entry(data, "uptime_secs", 0);
  if (with_map_version) put_i32_entry(data, "map_version", 1);
  put_last_heartbeat(data, std::nullopt);
  return data;
}

// The fallback serves only for an empty result. A failed query or a row that cannot be decoded
// ends as a 500, so a damaged value is not hidden behind defaults.
awaitable<http::Response> fetch_status(pg::Pool& pool, std::string_view statement, std::string_view failure,
                                       json::Value fallback) {
  auto rows = co_await pool.query(std::string(statement));
  if (!rows) co_return status_failed(failure, rows.error().to_string(), 500, kStatusFetchFailed);
  if (rows->row_count() == 0) co_return data_response(200, true, std::move(fallback));
  auto data = status_from_row(*rows);
  if (!data) co_return status_failed(failure, data.error(), 500, kStatusFetchFailed);
  co_return data_response(200, true, std::move(*data));
}

// Reads four bytes, highest first: 00 00 01 02 gives 258. The cast to unsigned char matters where
// char is signed, as a byte of 0xFF would otherwise widen to all ones and overwrite the higher
// bits. The caller must make sure that at + 4 does not pass the end.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

// Collects errors instead of stopping at the first: counts in the given order, then the extra key,
// then the stale list. Absent keys pass. uptime_secs is not checked here, so a bad uptime shows up
// only when report_params converts it.
std::vector<FieldError> validate_status_report(const json::Value& body, std::span<const std::string_view> count_keys,
                                               std::optional<std::string_view> extra_key) {
  std::vector<FieldError> errors;
  // A body that is not an object yields no field errors, so the handler goes on with it to the
  // conversion step.
  if (!body.is_object()) return errors;
  const auto check = [&](std::string_view key) {
    const json::Value* value = body.find(key);
    if (value != nullptr && !non_negative_integer(*value)) {
      errors.push_back({std::string(key), "must be a non-negative integer"});
    }
  };
  for (const std::string_view key : count_keys) check(key);
  if (extra_key) check(*extra_key);
  if (const json::Value* devices = body.find("stale_devices")) {
    bool strings = devices->is_array();
    if (strings) {
      // An empty array keeps the flag true; one item that is not a string turns it false for the
      // rest of the loop.
      for (const auto& item : devices->as_array()) strings = strings && item.is_string();
    }
    if (!strings) errors.push_back({"stale_devices", "must be an array of strings"});
  }
  return errors;
}

// Builds a PostgreSQL array literal. Quoting each item keeps commas, braces, spaces and the word
// NULL as plain text, and a backslash goes before quotes and backslashes. The items a,b and x"y
// become {"a,b","x\"y"}, and an empty list becomes {}.
std::string pg_text_array_literal(std::span<const std::string> items) {
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) literal += ',';
    literal += '"';
    for (const char c : items[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

// Decodes PostgreSQL's binary array form: a 12-byte header of dimension count, null flag and
// element type, then 8 bytes of length and lower bound per dimension, then each item behind its
// 4-byte length. An array holding just "ab" therefore takes 20 + 4 + 2 = 26 bytes.
expected<std::vector<std::string>, std::string> decode_text_array(std::string_view bytes) {
  if (bytes.size() < 12) return make_unexpected(std::string("array header too short"));
  const std::uint32_t dimensions = read_u32(bytes, 0);
  // An empty array has no dimensions and ends after 12 bytes, so this test must come before the
  // one for 20.
  if (dimensions == 0) return std::vector<std::string>{};
  if (dimensions != 1) return make_unexpected(fmt::format("array of {} dimensions, expected 1", dimensions));
  if (bytes.size() < 20) return make_unexpected(std::string("array header too short"));
  const std::uint32_t count = read_u32(bytes, 12);
  std::vector<std::string> items;
  std::size_t at = 20;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The position never exceeds the size, so this unsigned subtraction cannot wrap. A count
    // larger than the data holds ends here or at the second length check.
    if (bytes.size() - at < 4) return make_unexpected(std::string("array item truncated"));
    const auto length = static_cast<std::int32_t>(read_u32(bytes, at));
    at += 4;
    // A NULL item has length -1. It must be caught before the cast to size_t, which would turn it
    // into a huge number.
    if (length < 0) return make_unexpected(std::string("NULL array item"));
    if (bytes.size() - at < static_cast<std::size_t>(length)) {
      return make_unexpected(std::string("array item truncated"));
    }
    items.emplace_back(bytes.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  // Leftover bytes mean that count and content disagree, so the whole value is refused rather than
  // returned in part.
  if (at != bytes.size()) return make_unexpected(std::string("bytes after the last array item"));
  return items;
}

awaitable<http::Response> post_bacnet_status(std::shared_ptr<AppState> state, http::Request request) {
  constexpr std::string_view kFailure = "bacnet status update failed";
  const json::Value body = take_body(request);
  if (auto errors = validate_status_report(body, kBacnetCounts, std::nullopt); !errors.empty()) {
    co_return field_errors_response(errors);
  }
  // Comes after validation, so a refused body costs no database work, and before the upsert, which
  // is not tried if this step fails.
  auto columns = co_await ensure_bacnet_columns(*state);
  if (!columns) co_return status_failed(kFailure, columns.error(), 500, kStatusUpdateFailed);

  // kBacnetColumns is needed here, not kBacnetCounts: with the latter the value of bo_count would
  // be bound to $5, which the statement stores as bi_count.
  co_return co_await store_report(*state, body, kBacnetColumns, false, kStoreBacnet, kFailure);
}

awaitable<http::Response> post_modbus_status(std::shared_ptr<AppState> state, http::Request request) {
  constexpr std::string_view kFailure = "modbus status update failed";
  const json::Value body = take_body(request);
  if (auto errors = validate_status_report(body, kModbusCounts, "map_version"); !errors.empty()) {
    co_return field_errors_response(errors);
  }
  co_return co_await store_report(*state, body, kModbusCounts, true, kStoreModbus, kFailure);
}

awaitable<http::Response> get_bacnet_status(std::shared_ptr<AppState> state, http::Request) {
  constexpr std::string_view kFailure = "bacnet status fetch failed";
  auto columns = co_await ensure_bacnet_columns(*state);
  if (!columns) co_return status_failed(kFailure, columns.error(), 500, kStatusFetchFailed);
  co_return co_await fetch_status(state->pool, kSelectBacnet, kFailure, default_status(kBacnetColumns, false));
}

awaitable<http::Response> get_modbus_status(std::shared_ptr<AppState> state, http::Request) {
  co_return co_await fetch_status(state->pool, kSelectModbus, "modbus status fetch failed",
                                  default_status(kModbusCounts, true));
}

}  // namespace vellmor::timescale_api
