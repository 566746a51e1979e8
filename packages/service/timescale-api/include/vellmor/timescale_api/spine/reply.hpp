#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/pg/types.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"

namespace vellmor::timescale_api {

// The path (without the query, "/" when empty) and the method exactly as the client sent them,
// kept by the access checks when they fold the path or turn HEAD into GET.
struct OriginalRequest {
  std::string path;
  std::string method;
};

// The failure envelope: {"success":false,"error":...} and, when set, "errorCode".
struct ErrorBody {
  std::string error;
  std::optional<std::string> error_code;

  json::Value to_json() const;
};

// The one JSON reply writer: the single header content-type "application/json" and the value
// written by json_stringify.
http::Response json_response(unsigned status, const json::Value& body);

// {"success":false,"error":text}
http::Response error_response(unsigned status, std::string_view text);
// error_response with `text`, or with `fallback` when `text` is empty.
http::Response error_response_or_default(unsigned status, std::string_view text, std::string_view fallback);
// 500 {"success":false,"error":...,"errorCode":...}
http::Response internal_error_response(const ErrorBody& body);
// The reply to a request the HTTP server refuses itself (a malformed request, a head or body
// over its limit): {"success":false,"error":"Payload Too Large"} with the status's standard
// phrase, given the server headers and finished.
http::Response transport_error_response(unsigned status);
// {"error":text}, without "success": the key checks' replies.
http::Response auth_error_response(unsigned status, std::string_view text);
// {"success":flag,"data":value}
http::Response data_response(unsigned status, bool success, json::Value data);
// 201 {"success":true,"count":n}
http::Response count_response(std::uint64_t count);

// "DUPLICATE_KEY", "TIMEOUT", "CONNECTION_ERROR", "CONSTRAINT_VIOLATION" or "BULK_INSERT_FAILED",
// by the words the message contains (ASCII case ignored).
std::string_view db_error_code(std::string_view message);
// 500 {"success":false,"error":message,"errorCode":db_error_code(message)}, message unchanged.
http::Response classify_db_error(std::string_view message);

// The server's message for an error the database server reported, else the display text.
std::string db_error_text(const AppError& error);

// The HTML 404 page "Cannot METHOD path", from the request's OriginalRequest when it has one.
http::Response not_found_page(const http::Request& request);

// x-powered-by "Express" and vary "Accept-Encoding", replacing any value there.
void add_server_headers(http::Response& reply);

// Gives every reply except a 204 its content-length and, for JSON, the charset and a weak ETag.
void finalize_response(http::Response& reply);

// W/"<length in hex>-<base64 of the SHA-1 digest, without padding>"
std::string weak_etag(std::string_view bytes);

// Row-value writers: each sets one key of the object being built. 64-bit integers travel as
// decimal texts (a double cannot hold them) and instants as UTC texts with milliseconds.

json::Value optional_bigint_to_json(std::optional<std::int64_t> value);
json::Value bigints_to_strings(std::span<const std::int64_t> values);
json::Value strings_to_json_array(std::span<const std::string> values);
// YYYY-MM-DDTHH:MM:SS.mmmZ, the milliseconds truncated; years outside 0..9999 are written as a
// sign and six digits, as script engines write them.
std::string format_instant_millis(pg::Timestamp instant);
json::Value optional_time_to_json(std::optional<pg::Timestamp> instant);

void put_generated_at(json::Value& object, std::int64_t value);
void put_expires_at(json::Value& object, std::int64_t value);
void put_uptime_secs(json::Value& object, std::optional<std::int64_t> value);
void put_i32_entry(json::Value& object, std::string key, std::int32_t value);
void put_optional_i32_entry(json::Value& object, std::string key, std::optional<std::int32_t> value);
void put_u64_entry(json::Value& object, std::string key, std::uint64_t value);
void put_count_entry(json::Value& object, std::string key, std::uint64_t value);
// NaN and the infinities become null.
void put_f64_entry(json::Value& object, std::string key, double value);
void put_updated_at(json::Value& object, std::optional<pg::Timestamp> value);
void put_last_heartbeat(json::Value& object, std::optional<pg::Timestamp> value);
// null when absent.
void put_stale_devices(json::Value& object, const std::optional<std::vector<std::string>>& devices);
// Always an array.
void put_optional_stale_devices(json::Value& object, std::span<const std::string> devices);
void put_json_array_entry(json::Value& object, std::string key, std::vector<json::Value> values);
void put_threshold_times(json::Value& object, std::optional<json::Value> value);

}  // namespace vellmor::timescale_api
