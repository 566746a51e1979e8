/*
 * Serves and updates the Modbus configuration, held as two JSON columns and a timestamp in row 1
 * of modbus_config. A GET turns the row into a document, or answers an empty default when there is
 * none. A PUT checks the outer type of the two fields and upserts with only those the body holds.
 * kModbusConfigColumns links the steps, since its names are both body keys and column names and
 * its order is that of the bound parameters.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/json/stringify.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"
#include "vellmor/timescale_api/readings/delete_readings.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kModbusConfigTarget = "vellmor_timescale_api::app";
// Column order counts: modbus_document_from_row reads positions 0 and 1 as JSON and position 2 as
// the timestamp.
constexpr std::string_view kSelectModbusConfig =
    "SELECT device_assignments,device_profiles,updated_at FROM modbus_config WHERE id=1";

// The second member is an SQL literal with its quotes. Both literals match the empty object and
// empty array of default_modbus_document and should change together with it.
constexpr std::array<ConfigColumn, 2> kModbusConfigColumns{{
    {"device_assignments", "'{}'"},
    {"device_profiles", "'[]'"},
}};

expected<json::Value, std::string> modbus_document_from_row(const pg::Result& result) {
  json::Value data = json::Value::object();
  for (int column = 0; column < 2; ++column) {
    auto value = json_column(result, 0, column);
    if (!value) return make_unexpected(std::move(value.error()));
    // The bridge reads both as always there.
    if (value->is_null()) return make_unexpected(std::string(result.column_name(column)) + ": unexpected NULL");
    data.set(std::string(result.column_name(column)), std::move(*value));
  }
  auto updated = result.get_optional<pg::Timestamp>(0, 2);
  if (!updated) return make_unexpected(updated.error().to_string());
  put_updated_at(data, *updated);
  return data;
}

json::Value default_modbus_document() {
  json::Value data = json::Value::object();
  data.set("device_assignments", json::Value::object());
  data.set("device_profiles", json::Value::array());
  put_updated_at(data, std::nullopt);
  return data;
}

}  // namespace

// Only the outer type is checked, not the entries inside. Absent fields pass, but an explicit null
// is refused because it is neither an object nor an array.
std::vector<FieldError> validate_modbus_config(const json::Value& body) {
  std::vector<FieldError> errors;
  if (const json::Value* assignments = body.find("device_assignments");
      assignments != nullptr && !assignments->is_object()) {
    errors.push_back({"device_assignments", "must be an object mapping device names to block indices"});
  }
  if (const json::Value* profiles = body.find("device_profiles"); profiles != nullptr && !profiles->is_array()) {
    errors.push_back({"device_profiles", "must be an array"});
  }
  return errors;
}

awaitable<http::Response> get_modbus_config(std::shared_ptr<AppState> state, http::Request) {
  auto rows = co_await state->pool.query(std::string(kSelectModbusConfig));
  // Starts as the default and is replaced by an error or by the row's content. An empty result
  // leaves the default in place, and both kinds of failure meet in the one check below.
  expected<json::Value, std::string> document = default_modbus_document();
  if (!rows) {
    document = make_unexpected(rows.error().to_string());
  } else if (rows->row_count() > 0) {
    document = modbus_document_from_row(*rows);
  }
  if (!document) {
    log::error(kModbusConfigTarget, "modbus config fetch failed", {{"error", document.error()}});
    co_return error_response(500, "Failed to fetch config");
  }
  co_return data_response(200, true, std::move(*document));
}

awaitable<http::Response> put_modbus_config(std::shared_ptr<AppState> state, http::Request request) {
  json::Value body = take_parsed_json(request);
  // An empty object passes validation and then ends at the "No fields to update" answer.
  if (body.is_null()) body = json::Value::object();
  if (auto errors = validate_modbus_config(body); !errors.empty()) co_return field_errors_response(errors);

  // Holds one flag per column, while params holds a value only for the fields present. A body with
  // device_profiles alone gives the flags false, true and a single parameter, so the statement
  // must number its placeholders over the true flags in the same order.
  std::vector<bool> given;
  pg::Params params;
  for (const auto& column : kModbusConfigColumns) {
    const json::Value* value = body.find(column.name);
    given.push_back(value != nullptr);
    if (value != nullptr) params.jsonb(json::json_stringify(*value));
  }
  // With no flag set there is nothing to store, so the request ends before any database work.
  if (std::find(given.begin(), given.end(), true) == given.end()) co_return error_response(400, "No fields to update");

  auto stored =
      co_await execute_statement(state->pool, config_upsert_statement("modbus_config", kModbusConfigColumns, given), std::move(params));
  if (!stored) {
    log::error(kModbusConfigTarget, "modbus config update failed", {{"error", stored.error().to_string()}});
    co_return error_response(500, "Failed to update config");
  }
  co_return success_response();
}

}  // namespace vellmor::timescale_api
