#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/pg/result.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"

// Forecasts kept in the `predictions` table: the conversion of a forecast object into one row's
// values, the row upsert shared with the batch runs, and the two /api/v1/predictions routes.
namespace vellmor::timescale_api {

struct AppState;

// The fifteen values of one `predictions` row, in column order.
struct PredictionParams {
  std::string id;
  std::optional<std::int64_t> serial_number;
  std::string parameter;
  std::optional<std::string> zone_id;
  bool is_zone_average = false;
  std::vector<std::int64_t> timestamps;  // Unix milliseconds
  std::vector<double> mean;
  std::vector<double> ci_lower;
  std::vector<double> ci_upper;
  json::Value model_params = json::Value::object();
  std::optional<double> dryback_rate;
  std::optional<json::Value> threshold_times;
  std::int64_t generated_at = 0;  // Unix milliseconds
  std::int64_t expires_at = 0;    // Unix milliseconds
  std::int32_t horizon_hours = 0;

  friend bool operator==(const PredictionParams&, const PredictionParams&) = default;
};

// A stored row read back holds the same values.
using PredictionRow = PredictionParams;

// One forecast object; the first failing member gives the message ("prediction must be an
// object", "invalid replacement: id", "value is not a valid bigint", ...).
expected<PredictionParams, CoercionError> prediction_params_from_json(const json::Value& value);
// Every item in order, all or nothing: the first failing item's message.
expected<std::vector<PredictionParams>, CoercionError> prediction_params_from_json(const json::Array& items);

// One INSERT ... ON CONFLICT (id) DO UPDATE per row, in order, each on its own (no transaction):
// the number of rows given, or the first database error (rows before it stay written). On a
// conflict serial_number, parameter, zone_id and is_zone_average keep their stored values.
boost::asio::awaitable<expected<std::uint64_t, pg::Error>> upsert_prediction_rows(pg::Pool& pool,
                                                                                 std::vector<PredictionParams> rows);

// The rows of the serial numbers in `serial_array_literal` ("{101,102}") whose expires_at is
// later than `now_ms`, ordered by serial number and parameter.
boost::asio::awaitable<expected<std::vector<PredictionRow>, pg::Error>> query_unexpired_predictions(
    pg::Pool& pool, std::string serial_array_literal, std::int64_t now_ms);

// Result rows of the predictions select, columns in table order.
expected<std::vector<PredictionRow>, pg::Error> prediction_rows_from_result(const pg::Result& result);

// The answer form of a row: 64-bit integers as decimal texts, non-finite doubles as null.
json::Value prediction_row_to_json(const PredictionRow& row);

// POST /api/v1/predictions
boost::asio::awaitable<http::Response> post_predictions(std::shared_ptr<AppState> state, http::Request request);
// GET /api/v1/predictions
boost::asio::awaitable<http::Response> get_predictions(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
