#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/timescale_api/spine/field_errors.hpp"

// The bridges' heartbeats: the latest report of each, one row in bacnet_status or modbus_status.
namespace vellmor::timescale_api {

struct AppState;

// The entries of a report body: each count key in the given order, then `extra_key`, must be a
// non-negative integer by the script number rule; stale_devices an array of texts.
std::vector<FieldError> validate_status_report(const json::Value& body, std::span<const std::string_view> count_keys,
                                               std::optional<std::string_view> extra_key);

// A PostgreSQL text[] literal holding each text quoted, for a parameter cast with ::text[].
std::string pg_text_array_literal(std::span<const std::string> items);
// A one-dimensional text[] value in the binary result format; NULL items are refused.
expected<std::vector<std::string>, std::string> decode_text_array(std::string_view bytes);

// POST /api/v1/bacnet/status
boost::asio::awaitable<http::Response> post_bacnet_status(std::shared_ptr<AppState> state, http::Request request);
// POST /api/v1/modbus/status
boost::asio::awaitable<http::Response> post_modbus_status(std::shared_ptr<AppState> state, http::Request request);
// GET /api/v1/bacnet/status
boost::asio::awaitable<http::Response> get_bacnet_status(std::shared_ptr<AppState> state, http::Request request);
// GET /api/v1/modbus/status
boost::asio::awaitable<http::Response> get_modbus_status(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
