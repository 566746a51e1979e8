#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

// POST /api/v1/data/lora-uplink: one raw network-server uplink event stored as a reading.
namespace vellmor::timescale_api {

struct AppState;

// The base64 characters of `data` before the first "=", URL-safe ones included.
std::string filter_base64_text(std::string_view data);
// The lenient base64 reading of `data`; empty when it does not decode.
std::vector<std::uint8_t> lenient_base64_decode(std::string_view data);

// This route's deficit: NaN for a NaN temperature, 0.0 outside 50..115 F, otherwise
// (1 - RH/100) x P(floor T) in kPa written with two decimals (ties to even) and read back.
double vpd_from_fahrenheit(double air_temp, double humidity);

// The reading an uplink event stands for, or nothing when it is not a decodable uplink. `now`
// stamps an event without a readable time.
std::optional<SensorRow> lora_uplink_row(const json::Value& event, pg::Timestamp now);

boost::asio::awaitable<http::Response> decode_lora_uplink(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
