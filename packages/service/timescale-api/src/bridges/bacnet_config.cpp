#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/runtime/trigger.hpp"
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

constexpr std::string_view kBacnetConfigTarget = "vellmor_timescale_api::app";

constexpr std::string_view kAddExports =
    "ALTER TABLE bacnet_config ADD COLUMN IF NOT EXISTS exports JSONB NOT NULL DEFAULT '[]'";
constexpr std::string_view kAddCounters =
    "ALTER TABLE bacnet_status ADD COLUMN IF NOT EXISTS av_count INTEGER DEFAULT 0, ADD COLUMN IF NOT EXISTS "
    "ao_count INTEGER DEFAULT 0, ADD COLUMN IF NOT EXISTS bo_count INTEGER DEFAULT 0";
constexpr std::string_view kSelectBacnetConfig =
    "SELECT zones,device_profiles,exports,device_name,device_id,updated_at FROM bacnet_config WHERE id=1";

constexpr std::string_view kDefaultDeviceName = "Vellmor-BACnet";
constexpr std::int32_t kDefaultDeviceId = 3145729;
constexpr double kMaxDeviceInstance = 4194303;

constexpr std::array<ConfigColumn, 5> kBacnetConfigColumns{{
    {"zones", "'[]'"},
    {"device_profiles", "'[]'"},
    {"exports", "'[]'"},
    {"device_name", "'Vellmor-BACnet'"},
    {"device_id", "3145729"},
}};

constexpr std::string_view kConfigFetchFailed = "Failed to fetch config";
constexpr std::string_view kConfigUpdateFailed = "Failed to update config";

// Code points above U+FFFF take two UTF-16 units, as the front end counts them.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool non_empty_string(const json::Value* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

bool array_of_strings(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return false;
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Null, booleans, arrays and blank texts would be stored as NULL, and the row could not be read
// back, so only numbers and texts that read as a whole instance number pass.
bool valid_device_id(const json::Value& value) {
  if (value.is_string()) {
    if (json::trim_unicode_white_space(value.as_string()).empty()) return false;
  } else if (!value.is_number()) {
    return false;
  }
  const double number = js_to_number(value);
  return std::isfinite(number) && number == std::trunc(number) && number >= 0 && number <= kMaxDeviceInstance;
}

bool valid_device_name(const json::Value& value) {
  if (value.is_null()) return false;
  const std::size_t length = utf16_length(js_string_of(value));
  return length >= 1 && length <= 64;
}

void check_zones(const json::Array& zones, std::vector<FieldError>& errors) {
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const json::Value& zone = zones[i];
    if (!non_empty_string(zone.find("name"))) {
      errors.push_back({fmt::format("zones[{}].name", i), "must be a non-empty string"});
    }
    if (!non_empty_string(zone.find("abbreviation"))) {
      errors.push_back({fmt::format("zones[{}].abbreviation", i), "must be a non-empty string"});
    }
    if (!array_of_strings(zone.find("device_names"))) {
      errors.push_back({fmt::format("zones[{}].device_names", i), "must be an array of strings"});
    }
  }
}

void check_exports(const json::Array& exports, std::vector<FieldError>& errors) {
  for (std::size_t i = 0; i < exports.size(); ++i) {
    const json::Value& set = exports[i];
    if (!non_empty_string(set.find("id"))) {
      errors.push_back({fmt::format("exports[{}].id", i), "must be a non-empty string"});
    }
    if (!non_empty_string(set.find("name"))) {
      errors.push_back({fmt::format("exports[{}].name", i), "must be a non-empty string"});
    }
    if (!set.is_object()) continue;
    if (const json::Value* target = set.find("target")) {
      if (!target->is_string() || (target->as_string() != "edge_ip" && target->as_string() != "native_mstp")) {
        errors.push_back({fmt::format("exports[{}].target", i), "must be edge_ip or native_mstp"});
      }
    }
    for (const std::string_view key : {"fields", "device_names", "zones"}) {
      const json::Value* member = set.find(key);
      if (member != nullptr && !member->is_array()) {
        errors.push_back({fmt::format("exports[{}].{}", i, key), "must be an array"});
      }
    }
  }
}

// A text, null, or an array of one item that is either.
expected<std::optional<std::string>, std::string> device_name_text(const json::Value& value) {
  const json::Value* text = &value;
  if (value.is_array() && value.as_array().size() == 1) text = &value.as_array().front();
  if (text->is_string()) return std::optional<std::string>(text->as_string());
  if (text->is_null()) return std::optional<std::string>{};
  return make_unexpected(std::string("invalid text replacement"));
}

json::Value default_bacnet_document() {
  json::Value data = json::Value::object();
  data.set("zones", json::Value::array());
  data.set("device_profiles", json::Value::array());
  data.set("exports", json::Value::array());
  data.set("device_name", kDefaultDeviceName);
  put_i32_entry(data, "device_id", kDefaultDeviceId);
  put_updated_at(data, std::nullopt);
  return data;
}

expected<json::Value, std::string> bacnet_document_from_row(const pg::Result& result) {
  json::Value data = json::Value::object();
  for (int column = 0; column < 3; ++column) {
    auto value = json_column(result, 0, column);
    if (!value) return make_unexpected(std::move(value.error()));
    data.set(std::string(result.column_name(column)), std::move(*value));
  }
  auto name = result.get<std::string>(0, 3);
  if (!name) return make_unexpected(name.error().to_string());
  data.set("device_name", std::move(*name));
  auto id = decode_optional_i32_column(result, 0, 4);
  if (!id) return make_unexpected(fmt::format("device_id: {}", id.error().to_string()));
  if (!*id) return make_unexpected(std::string("device_id: unexpected NULL"));
  put_i32_entry(data, "device_id", **id);
  auto updated = result.get_optional<pg::Timestamp>(0, 5);
  if (!updated) return make_unexpected(updated.error().to_string());
  put_updated_at(data, *updated);
  return data;
}

// A refused request is the caller's mistake (WARN); only our own failures are errors.
http::Response config_failed(std::string_view message, const std::string& error, unsigned status, std::string_view reply) {
  if (status < 500) {
    log::warn(kBacnetConfigTarget, message, {{"error", error}});
  } else {
    log::error(kBacnetConfigTarget, message, {{"error", error}});
  }
  return error_response(status, reply);
}

}  // namespace

struct BacnetColumns::State {
  mutable std::mutex mutex;
  bool done = false;
  // Fired when the attempt in progress ends, whatever its outcome.
  std::shared_ptr<runtime::Trigger> attempt;
};

BacnetColumns::BacnetColumns() : state_(std::make_shared<State>()) {}
BacnetColumns::~BacnetColumns() = default;

bool BacnetColumns::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

awaitable<expected<void, std::string>> BacnetColumns::ensure(pg::Pool& pool) {
  std::shared_ptr<runtime::Trigger> mine;
  while (!mine) {
    std::shared_ptr<runtime::Trigger> running;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) co_return expected<void, std::string>{};
      if (state_->attempt) {
        running = state_->attempt;
      } else {
        mine = state_->attempt = std::make_shared<runtime::Trigger>();
      }
    }
    if (running) co_await running->wait();
  }
  // Also runs when the request is abandoned mid-attempt, so the next caller starts afresh.
  struct EndAttempt {
    State& state;
    std::shared_ptr<runtime::Trigger> trigger;
    ~EndAttempt() {
      {
        std::lock_guard lock(state.mutex);
        state.attempt.reset();
      }
      trigger->fire();
    }
  } end{*state_, mine};

  for (const std::string_view statement : {kAddExports, kAddCounters}) {
    auto altered = co_await execute_statement(pool, std::string(statement), {});
    if (!altered) co_return make_unexpected(altered.error().to_string());
  }
  std::lock_guard lock(state_->mutex);
  state_->done = true;
  co_return expected<void, std::string>{};
}

awaitable<expected<void, std::string>> ensure_bacnet_columns(AppState& state) {
  co_return co_await state.bacnet_columns.ensure(state.pool);
}

http::Response success_response() {
  json::Value body = json::Value::object();
  body.set("success", true);
  return json_response(200, body);
}

std::string config_upsert_statement(std::string_view table, std::span<const ConfigColumn> columns,
                                    const std::vector<bool>& given) {
  std::string names = "id";
  std::string values = "1";
  std::string updates;
  int placeholder = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ConfigColumn& column = columns[i];
    names += fmt::format(", {}", column.name);
    if (i < given.size() && given[i]) {
      values += fmt::format(", ${}", ++placeholder);
      updates += fmt::format("{} = EXCLUDED.{}, ", column.name, column.name);
    } else {
      values += fmt::format(", {}", column.initial);
    }
  }
  return fmt::format("INSERT INTO {} ({}, updated_at) VALUES ({}, NOW()) ON CONFLICT (id) DO UPDATE SET {}updated_at = NOW()",
                     table, names, values, updates);
}

expected<json::Value, std::string> json_column(const pg::Result& result, int row, int column) {
  auto text = result.get_optional<std::string>(row, column);
  if (!text) return make_unexpected(text.error().to_string());
  if (!*text) return json::Value();
  auto value = json::parse_lenient(**text);
  if (!value) return make_unexpected(fmt::format("{}: {}", result.column_name(column), value.error().to_string()));
  return std::move(*value);
}

std::vector<FieldError> validate_bacnet_config(const json::Value& body) {
  std::vector<FieldError> errors;
  if (!body.is_object()) return errors;
  if (const json::Value* id = body.find("device_id"); id != nullptr && !valid_device_id(*id)) {
    errors.push_back({"device_id", "must be an integer in range 0-4194303"});
  }
  if (const json::Value* name = body.find("device_name"); name != nullptr && !valid_device_name(*name)) {
    errors.push_back({"device_name", "must be 1-64 characters"});
  }
  if (const json::Value* zones = body.find("zones")) {
    if (zones->is_array()) {
      check_zones(zones->as_array(), errors);
    } else {
      errors.push_back({"zones", "must be an array"});
    }
  }
  if (const json::Value* profiles = body.find("device_profiles"); profiles != nullptr && !profiles->is_array()) {
    errors.push_back({"device_profiles", "must be an array"});
  }
  if (const json::Value* exports = body.find("exports")) {
    if (exports->is_array()) {
      check_exports(exports->as_array(), errors);
    } else {
      errors.push_back({"exports", "must be an array"});
    }
  }
  return errors;
}

awaitable<http::Response> get_bacnet_config(std::shared_ptr<AppState> state, http::Request) {
  constexpr std::string_view kFailure = "bacnet config fetch failed";
  auto columns = co_await ensure_bacnet_columns(*state);
  if (!columns) co_return config_failed(kFailure, columns.error(), 500, kConfigFetchFailed);
  auto rows = co_await state->pool.query(std::string(kSelectBacnetConfig));
  if (!rows) co_return config_failed(kFailure, rows.error().to_string(), 500, kConfigFetchFailed);
  if (rows->row_count() == 0) co_return data_response(200, true, default_bacnet_document());
  auto document = bacnet_document_from_row(*rows);
  if (!document) co_return config_failed(kFailure, document.error(), 500, kConfigFetchFailed);
  co_return data_response(200, true, std::move(*document));
}

awaitable<http::Response> put_bacnet_config(std::shared_ptr<AppState> state, http::Request request) {
  constexpr std::string_view kFailure = "bacnet config update failed";
  json::Value body = take_parsed_json(request);
  if (body.is_null()) body = json::Value::object();
  if (auto errors = validate_bacnet_config(body); !errors.empty()) co_return field_errors_response(errors);

  std::vector<bool> given;
  for (const auto& column : kBacnetConfigColumns) given.push_back(body.find(column.name) != nullptr);
  if (!body.is_object() || std::find(given.begin(), given.end(), true) == given.end()) {
    co_return error_response(400, "No fields to update");
  }

  auto columns = co_await ensure_bacnet_columns(*state);
  if (!columns) co_return config_failed(kFailure, columns.error(), 500, kConfigUpdateFailed);

  pg::Params params;
  for (const std::string_view key : {"zones", "device_profiles", "exports"}) {
    if (const json::Value* value = body.find(key)) params.jsonb(json::json_stringify(*value));
  }
  if (const json::Value* name = body.find("device_name")) {
    auto text = device_name_text(*name);
    // The client sent a name that is no text: its fault, so 400 with the route's own text.
    if (!text) co_return config_failed(kFailure, text.error(), 400, kConfigUpdateFailed);
    if (*text) {
      params.text(**text);
    } else {
      params.null(pg::oid::Text);
    }
  }
  // Validation let through only whole numbers of the instance range.
  if (const json::Value* id = body.find("device_id")) params.int8(static_cast<std::int64_t>(js_to_number(*id)));

  auto stored =
      co_await execute_statement(state->pool, config_upsert_statement("bacnet_config", kBacnetConfigColumns, given), std::move(params));
  if (!stored) co_return config_failed(kFailure, stored.error().to_string(), 500, kConfigUpdateFailed);
  co_return success_response();
}

}  // namespace vellmor::timescale_api
