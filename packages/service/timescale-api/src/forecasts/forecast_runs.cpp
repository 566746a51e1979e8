/*
 * Sends hourly sensor averages to the prediction engine and stores the forecasts that come back.
 * One handler forwards a single request and waits for its answer; the other checks a batch, queues
 * it and replies at once. The push that finds no worker running spawns one, which drains the queue
 * batch by batch. For each pair of serial number and parameter it reads the series, calls the
 * engine and upserts the rows.
 */
#include "vellmor/timescale_api/forecasts/forecast_runs.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/forecasts/prediction_engine.hpp"
#include "vellmor/timescale_api/forecasts/predictions.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr const char* kForecastRunsTarget = "vellmor_timescale_api::app";

struct ParameterColumn {
  std::string_view parameter;
  std::string_view column;
};
// Doubles as the list of accepted parameters: a name without a row here is refused before any SQL
// is built.
constexpr std::array<ParameterColumn, 4> kParameterColumns{{
    {"soil_vwc", "avg_soil_vwc"},
    {"vpd", "avg_vpd"},
    {"humidity", "avg_humidity"},
    {"air_temp", "avg_air_temp"},
}};

// A serial number as the bigint column holds it; none for a double that equals no bigint
// (a fraction, an infinity, beyond the range), which matches no row.
std::optional<std::int64_t> serial_as_bigint(double serial) {
  // The bounds differ because 2^63 is exact as a double while the largest bigint, 2^63 - 1, is
  // not. So -2^63 passes and 2^63 does not, which also keeps the cast below defined.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(serial) || std::trunc(serial) != serial || serial < -kTwoTo63 || serial >= kTwoTo63) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(serial);
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow without causing it: for a = 2 the limit is 2^63 - 1, so b =
  // 2^63 gives the maximum. The zero test prevents a division by zero.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The forecasts of one engine reply, or none when the reply is not {"predictions":[...]} or an
// item does not convert: such a reply is dropped whole.
std::optional<std::vector<PredictionParams>> forecasts_of(const json::Value& reply) {
  const json::Value* predictions = reply.find("predictions");
  if (predictions == nullptr || !predictions->is_array()) return std::nullopt;
  auto rows = prediction_params_from_json(predictions->as_array());
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

}  // namespace

const std::vector<std::string>& default_forecast_parameters() {
  static const std::vector<std::string> parameters{"air_temp", "humidity", "vpd", "soil_vwc"};
  return parameters;
}

std::optional<std::string_view> hourly_average_column(std::string_view parameter) {
  for (const auto& entry : kParameterColumns) {
    if (entry.parameter == parameter) return entry.column;
  }
  return std::nullopt;
}

// An unknown parameter is an error, while a serial number that can match no row gives an empty
// series without a query. The pool is held by reference and must outlive the coroutine.
boost::asio::awaitable<expected<std::vector<SeriesPoint>, std::string>> query_parameter_series(
    pg::Pool& pool, double serial_number, std::string parameter) {
  const auto column = hourly_average_column(parameter);
  if (!column) co_return make_unexpected(fmt::format("Unknown parameter: {}", parameter));
  const auto serial = serial_as_bigint(serial_number);
  if (!serial) co_return std::vector<SeriesPoint>{};

  // The column name comes from the table above, never from the request. The serial number is
  // bound as bigint so that the aggregate's key serves the lookup.
  std::string sql = fmt::format(
      "SELECT EXTRACT(EPOCH FROM bucket)::bigint*1000 x,{0} y FROM cagg_vellmor_data_1hour "
      "WHERE serial_number=$1::bigint AND bucket>=NOW()-INTERVAL '14 days' AND {0} IS NOT NULL AND {0} != 0 "
      "ORDER BY bucket ASC",
      *column);
  pg::Params params;
  params.int8(*serial);
  auto result = co_await pool.query(std::move(sql), std::move(params));
  if (!result) co_return make_unexpected(std::move(result.error().message));

  std::vector<SeriesPoint> series;
  series.reserve(static_cast<std::size_t>(result->row_count()));
  for (int row = 0; row < result->row_count(); ++row) {
    // Bucket start in milliseconds since the epoch: one hour after it is 3600 seconds, so x is
    // 3600000. A cell that does not convert fails the whole series rather than leaving a gap.
    auto x = result->get<std::int64_t>(row, 0);
    if (!x) co_return make_unexpected(std::move(x.error().message));
    auto y = result->get<double>(row, 1);
    if (!y) co_return make_unexpected(std::move(y.error().message));
    series.push_back(SeriesPoint{*x, *y});
  }
  co_return series;
}

// Yields an object shaped like
// {"serial_number":7,"parameter":"vpd","data":[{"x":3600000,"y":1.2}]}, with the points in the
// order of the series.
json::Value prediction_engine_request(double serial_number, std::string_view parameter,
                                      const std::vector<SeriesPoint>& series) {
  json::Value data = json::Value::array();
  for (const auto& point : series) {
    json::Value item = json::Value::object();
    item.set("x", json::Value::number(point.x));
    put_f64_entry(item, "y", point.y);
    data.push_back(std::move(item));
  }
  json::Value request = json::Value::object();
  request.set("serial_number", json::Value::number(serial_number));
  request.set("parameter", parameter);
  request.set("data", std::move(data));
  return request;
}

// Works through the pairs one after another. A failed query, engine call or upsert is logged and
// costs only its own pair. The shared pointer keeps the state alive across the waits.
boost::asio::awaitable<void> run_prediction_batch(std::shared_ptr<AppState> state, std::vector<double> serial_numbers,
                                                  std::vector<std::string> parameters) {
  for (const double serial : serial_numbers) {
    for (const auto& parameter : parameters) {
      auto series = co_await query_parameter_series(state->pool, serial, parameter);
      if (!series) {
        log::warn(kForecastRunsTarget, "batch source query failed",
                  {{"error", series.error()}, {"serial", serial}, {"parameter", parameter}});
        continue;
      }
      if (series->empty()) continue;

      json::Value request;
      // Unlike the failures around it, an exception here ends the whole batch, not just this pair.
      try {
        request = prediction_engine_request(serial, parameter, *series);
      } catch (const std::exception& failure) {
        log::error(kForecastRunsTarget, "batch prediction worker failed", {{"error", failure.what()}});
        co_return;
      }

      auto reply = co_await call_prediction_engine(*state, request, EngineLane::Batch);
      if (!reply) {
        log::warn(kForecastRunsTarget, "batch prediction request failed",
                  {{"error", reply.error()}, {"serial", serial}, {"parameter", parameter}});
        continue;
      }
      auto rows = forecasts_of(*reply);
      // A reply of the wrong shape and one without forecasts are both passed over without a log
      // line.
      if (!rows || rows->empty()) continue;
      auto stored = co_await upsert_prediction_rows(state->pool, std::move(*rows));
      if (!stored) {
        log::warn(kForecastRunsTarget, "batch prediction upsert failed",
                  {{"error", stored.error().message}, {"serial", serial}, {"parameter", parameter}});
      }
    }
  }
}

// Runs until next() finds the queue empty, which also clears the running flag. Nothing may touch
// the queue after that, as a new push may already have started another worker.
boost::asio::awaitable<void> run_prediction_batches(std::shared_ptr<AppState> state) {
  while (auto batch = state->prediction_batches.next()) {
    if (state->background_tasks.closed()) {
      // Stopping: what has not started never will.
      const std::size_t dropped = 1 + state->prediction_batches.drop_waiting();
      log::warn(kForecastRunsTarget, "queued prediction batches dropped at shutdown", {{"batches", dropped}});
      // Going round again instead of returning lets next() see the empty queue and clear the
      // running flag.
      continue;
    }
    // An exception escaping the loop would leave the running flag set, and later pushes would be
    // answered Queued with no worker to take them.
    try {
      co_await run_prediction_batch(state, std::move(batch->serial_numbers), std::move(batch->parameters));
    } catch (const std::exception& failure) {
      // The worker must go on: the queue counts on it to take the batches behind.
      log::error(kForecastRunsTarget, "batch prediction worker failed", {{"error", failure.what()}});
    }
  }
}

boost::asio::awaitable<http::Response> run_prediction(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value body = take_parsed_json(request);
  auto reply = co_await call_prediction_engine(*state, body);
  if (!reply) {
    // The engine's failure or the caller's body, not ours.
    log::warn(kForecastRunsTarget, "prediction engine request failed", {{"error", reply.error()}});
    co_return error_response_or_default(502, reply.error(), "Prediction engine request failed");
  }
  co_return data_response(200, true, std::move(*reply));
}

// Answers before any forecast is made, so a 200 only means the batch was accepted. Later failures
// show up in the log alone.
boost::asio::awaitable<http::Response> queue_prediction_batch(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value body = take_parsed_json(request);
  const json::Value* serial_items = body.find("serialNumbers");
  if (serial_items == nullptr || !serial_items->is_array() || serial_items->as_array().empty()) {
    co_return error_response(400, "serialNumbers array required");
  }
  std::vector<double> serial_numbers;
  for (const auto& item : serial_items->as_array()) {
    const double serial = js_to_number(item);
    // Drops only what converts to NaN. Fractions and infinities stay and later give an empty
    // series.
    if (!std::isnan(serial)) serial_numbers.push_back(serial);
  }
  if (serial_numbers.empty()) co_return error_response(400, "No valid serial numbers provided");

  std::vector<std::string> parameters;
  const json::Value* parameter_items = body.find("parameters");
  // A missing, non-array or empty list selects the defaults. Names given by the caller are not
  // checked here; an unknown one fails in the worker.
  if (parameter_items != nullptr && parameter_items->is_array() && !parameter_items->as_array().empty()) {
    parameters = js_strings_of_array(parameter_items->as_array());
  } else {
    parameters = default_forecast_parameters();
  }

  // Counts pairs, so three serial numbers with the four default parameters report 12. It must be
  // computed before the push, which moves both vectors away.
  const std::uint64_t queued = saturating_product(serial_numbers.size(), parameters.size());
  switch (state->prediction_batches.push(PredictionBatch{std::move(serial_numbers), std::move(parameters)})) {
    case PredictionBatchQueue::Pushed::Refused:
      log::warn(kForecastRunsTarget, "prediction batch refused: queue full", {{"waiting", kPredictionBatchQueueCapacity}});
      co_return error_response(503, "Prediction batch queue is full");
    case PredictionBatchQueue::Pushed::StartWorker:
      // Spawned only when no worker is running, which keeps batches from being processed side by
      // side.
      state->background_tasks.spawn(run_prediction_batches(state), "prediction batches");
      break;
    case PredictionBatchQueue::Pushed::Queued:
      break;
  }
  json::Value reply = json::Value::object();
  reply.set("success", true);
  put_count_entry(reply, "queued", queued);
  co_return json_response(200, reply);
}

}  // namespace vellmor::timescale_api
