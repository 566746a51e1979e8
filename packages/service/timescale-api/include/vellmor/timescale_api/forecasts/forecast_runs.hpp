#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/pg/pool.hpp"

// Forecasts obtained from the prediction engine: a single run answered in the request, and batch
// runs that forecast stored hourly series in the background and keep the results.
namespace vellmor::timescale_api {

struct AppState;

// One hourly value sent to the engine.
struct SeriesPoint {
  std::int64_t x = 0;  // bucket start, Unix milliseconds
  double y = 0;        // hourly average

  friend bool operator==(const SeriesPoint&, const SeriesPoint&) = default;
};

// Parameters forecast when a batch names none: "air_temp", "humidity", "vpd", "soil_vwc".
const std::vector<std::string>& default_forecast_parameters();

// The hourly aggregate column of a parameter (exact, case-sensitive), none for any other text.
std::optional<std::string_view> hourly_average_column(std::string_view parameter);

// The last 14 days of the parameter's hourly averages for one serial number, ascending; hours
// whose average is NULL or 0 are left out. "Unknown parameter: {}" for a parameter without a
// column, else the database's text.
boost::asio::awaitable<expected<std::vector<SeriesPoint>, std::string>> query_parameter_series(
    pg::Pool& pool, double serial_number, std::string parameter);

// {"serial_number":..,"parameter":..,"data":[{"x":..,"y":..},...]}
json::Value prediction_engine_request(double serial_number, std::string_view parameter,
                                      const std::vector<SeriesPoint>& series);

// The background task of one batch: every (serial, parameter) pair in serial-major order. Logs
// what fails and goes on; stores the forecasts of each reply.
boost::asio::awaitable<void> run_prediction_batch(std::shared_ptr<AppState> state, std::vector<double> serial_numbers,
                                                  std::vector<std::string> parameters);

// The one worker of the batch queue: runs the queued batches one after another, then ends.
boost::asio::awaitable<void> run_prediction_batches(std::shared_ptr<AppState> state);

// POST /api/v1/predictions/run
boost::asio::awaitable<http::Response> run_prediction(std::shared_ptr<AppState> state, http::Request request);
// POST /api/v1/predictions/run-batch: queues the batch; 503 when the queue is full.
boost::asio::awaitable<http::Response> queue_prediction_batch(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
