/*
 * Turns the body of a commission request into a CommissionRequest, or into the plain-text refusal
 * to send back. The body is parsed strictly first, then each field is read by key, and the first
 * problem ends the reading. Broken JSON yields 400, and JSON of the wrong shape yields 422. Only
 * types and the 64-bit range are checked here; the values themselves are left to
 * commission_device_handler.
 */
#include <nlohmann/json.hpp>

#include "vellmor/edge_commission/routes.hpp"
#include "vellmor/json/strict_reader.hpp"

namespace vellmor::edge {

namespace {

constexpr const char* kSyntaxText = "Failed to parse the request body as JSON";
constexpr const char* kDataText = "Failed to deserialize the JSON body into the target type";

BodyRefusal refusal(unsigned status, const char* what, const std::string& detail) {
  return BodyRefusal{status, std::string(what) + ": " + detail};
}

using Json = nlohmann::json;

expected<std::string, std::string> read_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return make_unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return make_unexpected(std::string("`") + key + "`: invalid type, expected a string");
  return it->get<std::string>();
}

expected<std::optional<std::string>, std::string> read_optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return make_unexpected(std::string("`") + key + "`: invalid type, expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

expected<CommissionRequest, BodyRefusal> read_commission_request(std::string_view body) {
  // Only the request's own keys must be unique; a repeated one is a data error, not bad JSON.
  json::StrictOptions options;
  // The empty pointer is the outermost object. Two "name" keys there are refused, while a repeated
  // key inside a nested, ignored value such as {"x":{"a":1,"a":2}} is let through.
  options.refuse_duplicates_in = [](std::string_view pointer) { return pointer.empty(); };
  auto parsed = json::parse_strict(body, options);
  if (!parsed) {
    const auto& error = parsed.error();
    // The kind of error is told only by the start of the reader's message, so a change to that
    // wording would turn repeated keys from 422 into 400.
    const bool duplicate = error.message.rfind("duplicate key", 0) == 0;
    return make_unexpected(refusal(duplicate ? 422 : 400, duplicate ? kDataText : kSyntaxText, error.to_string()));
  }
  const Json& object = *parsed;
  auto data_error = [](const std::string& detail) { return make_unexpected(refusal(422, kDataText, detail)); };
  // A body such as [] or 5 is valid JSON and gets past the parser, so this is a 422.
  if (!object.is_object()) return data_error("invalid type, expected a JSON object");

  CommissionRequest request;
  const auto serial = object.find("serial_number");
  if (serial == object.end()) return data_error("missing field `serial_number`");
  // Exactly a signed 64-bit integer: not a float, not a text, nothing above the range.
  if (!serial->is_number_integer() ||
      (serial->is_number_unsigned() && serial->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    // The parser keeps non-negative integers as unsigned, hence the separate upper limit:
    // 9223372036854775807 is accepted, while 9223372036854775808 would turn negative when read as
    // signed.
    return data_error("`serial_number`: invalid type or value, expected a signed 64-bit integer");
  }
  // Zero and negative numbers pass here; the handler refuses them with 400.
  request.serial_number = serial->get<std::int64_t>();

  auto dev_eui = read_text(object, "dev_eui");
  if (!dev_eui) return data_error(dev_eui.error());
  request.dev_eui = std::move(*dev_eui);

  // Ties each key to the field it fills, so that one loop reads all four. Missing and null both
  // leave the field absent, and a blank text is kept as sent.
  struct OptionalKey {
    const char* key;
    std::optional<std::string>* into;
  };
  for (const OptionalKey& key : {OptionalKey{"app_key", &request.app_key}, OptionalKey{"name", &request.name},
                                 OptionalKey{"device_profile_name", &request.device_profile_name},
                                 OptionalKey{"link_access_token", &request.link_access_token}}) {
    auto value = read_optional_text(object, key.key);
    if (!value) return data_error(value.error());
    *key.into = std::move(*value);
  }

  // Unlike the optional texts, an explicit null is refused here; only a missing key leaves the
  // default false.
  if (const auto rotate = object.find("force_rotate"); rotate != object.end()) {
    if (!rotate->is_boolean()) return data_error("`force_rotate`: invalid type, expected a boolean");
    request.force_rotate = rotate->get<bool>();
  }
  return request;
}

}  // namespace vellmor::edge
