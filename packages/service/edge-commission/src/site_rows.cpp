/*
 * Converts between the site database's JSON and the structs used for users, sensor links and
 * inventory rows. Each reader parses the body strictly, checks the outer shape, and then takes its
 * fields through the required or optional text helper. The first problem found is returned as a
 * text and no partial result is handed out. Keys that a reader does not ask for are ignored.
 */
#include "vellmor/edge_commission/site_rows.hpp"

#include <nlohmann/json.hpp>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::edge {

namespace {

using Json = nlohmann::json;

expected<Json, std::string> parse(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return make_unexpected(value.error().to_string());
  return std::move(*value);
}

// Missing and wrongly typed fields get different texts. An empty string is accepted, so callers
// that need content must check for it.
expected<std::string, std::string> required_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return make_unexpected(std::string("missing field '") + key + "'");
  if (!it->is_string()) return make_unexpected(std::string("invalid type for '") + key + "': expected a string");
  return it->get<std::string>();
}

// An absent key and an explicit null both give an empty optional, which is a success here; only
// another type is an error.
expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return make_unexpected(std::string("invalid type for '") + key + "': expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// Runs before the field lookups, because find on a non-object just returns end() and an array
// would be reported as a missing field.
expected<void, std::string> require_object(const Json& value, const char* what) {
  if (!value.is_object()) return make_unexpected(std::string("expected ") + what + " as a JSON object");
  return {};
}

expected<ExistingInventoryRow, std::string> read_row(const Json& object) {
  if (auto ok = require_object(object, "an inventory row"); !ok) return make_unexpected(ok.error());
  ExistingInventoryRow row;
  auto device_id = required_text(object, "device_id");
  auto serial = required_text(object, "serial");
  auto dev_eui = optional_text(object, "lora_dev_eui");
  auto org = optional_text(object, "org_id");
  auto site = optional_text(object, "site_id");
  // The fields are read first and checked afterwards, required ones before optional ones. If
  // device_id is missing and site_id is a number, the error names device_id. Two loops are needed
  // because the result types differ.
  for (const auto* failed : {&device_id, &serial}) {
    if (!*failed) return make_unexpected(failed->error());
  }
  for (const auto* failed : {&dev_eui, &org, &site}) {
    if (!*failed) return make_unexpected(failed->error());
  }
  return ExistingInventoryRow{std::move(*device_id), std::move(*serial), std::move(*dev_eui), std::move(*org),
                              std::move(*site)};
}

}  // namespace

expected<EdgeUser, std::string> read_edge_user(std::string_view body) {
  auto value = parse(body);
  if (!value) return make_unexpected(value.error());
  if (auto ok = require_object(*value, "a user"); !ok) return make_unexpected(ok.error());
  auto id = required_text(*value, "id");
  if (!id) return make_unexpected(id.error());
  auto email = optional_text(*value, "email");
  if (!email) return make_unexpected(email.error());
  return EdgeUser{std::move(*id), std::move(*email)};
}

expected<EdgeSensorLink, std::string> read_edge_sensor_link(std::string_view body) {
  auto value = parse(body);
  if (!value) return make_unexpected(value.error());
  if (auto ok = require_object(*value, "a link result"); !ok) return make_unexpected(ok.error());
  auto status = required_text(*value, "status");
  if (!status) return make_unexpected(status.error());
  EdgeSensorLink link{std::move(*status), {}, {}, {}};
  // Pairs each key with the member it fills, so one loop handles them alike. The pointers refer to
  // the local link, which is returned only after the loop.
  const std::pair<const char*, std::optional<std::string>*> optional_fields[] = {
      {"name", &link.name}, {"owner_user_id", &link.owner_user_id}, {"organization_id", &link.organization_id}};
  for (const auto& [key, target] : optional_fields) {
    auto text = optional_text(*value, key);
    if (!text) return make_unexpected(text.error());
    *target = std::move(*text);
  }
  return link;
}

expected<std::vector<ExistingInventoryRow>, std::string> read_inventory_rows(std::string_view body) {
  auto value = parse(body);
  if (!value) return make_unexpected(value.error());
  if (!value->is_array()) return make_unexpected(std::string("expected a JSON array of rows"));
  std::vector<ExistingInventoryRow> rows;
  // One unreadable row fails the whole read, so a caller never works from a shortened list. An
  // empty array is valid and gives no rows.
  for (const auto& item : *value) {
    auto row = read_row(item);
    if (!row) return make_unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Builds the body of a new inventory row. The firmware version, hardware revision and mode are
// constants here; only the two identifiers and the DevEUI vary.
std::string inventory_body(std::string_view device_id, std::string_view serial, std::string_view lora_dev_eui) {
  nlohmann::ordered_json body;
  body["device_id"] = std::string(device_id);
  body["firmware_version"] = "0.0.0";
  body["hardware_rev"] = "RevA";
  body["lora_dev_eui"] = std::string(lora_dev_eui);
  body["mode"] = "unknown";
  body["serial"] = std::string(serial);
  // Invalid UTF-8 in an argument is replaced, since the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vellmor::edge
