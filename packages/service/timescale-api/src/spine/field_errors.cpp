/*
 * Turns a list of field errors into a 400 JSON reply with "success" false and one "field" and
 * "message" object per error, in the order given. An empty list still gives a 400.
 */
#include "vellmor/timescale_api/spine/field_errors.hpp"

#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {

http::Response field_errors_response(const std::vector<FieldError>& errors) {
  json::Value list = json::Value::array();
  for (const auto& e : errors) {
    json::Value entry = json::Value::object();
    entry.set("field", e.field);
    entry.set("message", e.message);
    list.push_back(std::move(entry));
  }
  json::Value body = json::Value::object();
  body.set("success", false);
  body.set("errors", std::move(list));
  return json_response(400, body);
}

}  // namespace vellmor::timescale_api
