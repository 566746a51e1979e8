#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

// A snapshot of one bay's conditions from the newest reading of the sensors it names.
namespace vellmor::timescale_api {

struct AppState;

// {"drybacks":[],"ecMovingAvg":[],"latestVwc":...,"latestEc":...,"temperatureC":...,"humidityPct":...}
// from the reading with the latest time (the last such row on a tie); four nulls without rows.
json::Value bay_context_from_readings(const std::vector<SensorRow>& rows);

// GET /vision/bay-context
boost::asio::awaitable<http::Response> get_bay_context(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
