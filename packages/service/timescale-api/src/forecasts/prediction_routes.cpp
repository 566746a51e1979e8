/*
 * Handles the HTTP requests that store predictions and that read back the unexpired ones. A write
 * goes from the parsed JSON body through conversion to typed rows and then to the upsert; a read
 * goes from the query string to a list of serial numbers, an array literal and the select. Input
 * problems are answered with 400 before the database is touched, while database errors are logged
 * and answered with 500.
 */
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/forecasts/predictions.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::string_view kPredictionRoutesTarget = "vellmor_timescale_api::app";

// Every ","-separated piece that reads as a number by the script text rule ("" reads as 0);
// a fraction or an infinity is kept, and the array cast refuses it later.
std::vector<double> numbers_of_comma_list(std::string_view text) {
  // "12,,x" gives 12 and 0: the empty piece counts as 0 and "x" is dropped as not a number.
  std::vector<double> out;
  while (true) {
    const auto comma = text.find(',');
    const double number = js_text_to_number(text.substr(0, comma));
    if (!std::isnan(number)) out.push_back(number);
    // The break comes after the last piece is handled, so a text without commas still gives its
    // one number.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Wall-clock time, because it is compared with the stored expires_at values.
std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

boost::asio::awaitable<http::Response> post_predictions(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value body = take_parsed_json(request);
  const json::Value* items = body.find("predictions");
  // items points into body, so body has to stay alive until the conversion below is done.
  if (items == nullptr || !items->is_array() || items->as_array().empty()) {
    co_return error_response(400, "predictions array required");
  }
  // Every item is converted before anything is written, so a bad item stores nothing.
  auto rows = prediction_params_from_json(items->as_array());
  if (!rows) co_return error_response_or_default(400, rows.error().message, "Upsert failed");

  // The coroutine holds its own shared_ptr, which keeps the pool's owner alive while it is
  // suspended here.
  auto written = co_await upsert_prediction_rows(state->pool, std::move(*rows));
  if (!written) {
    const std::string text = db_error_text(AppError(std::move(written.error())));
    log::error(kPredictionRoutesTarget, "prediction upsert failed", {{"error", text}});
    co_return error_response_or_default(500, text, "Upsert failed");
  }
  // The count is the number of items sent, so two items with the same id count as two.
  co_return count_response(*written);
}

boost::asio::awaitable<http::Response> get_predictions(std::shared_ptr<AppState> state, http::Request request) {
  const QueryMap params = parse_query_string(request.target);
  const auto it = params.find("serialNumbers");
  std::vector<double> serials;
  if (it != params.end()) serials = numbers_of_comma_list(it->second);
  // This covers both a missing parameter and a list in which no piece was a number.
  if (serials.empty()) co_return error_response(400, "serialNumbers required");

  auto rows = co_await query_unexpired_predictions(state->pool, pg_bigint_array_literal(serials), unix_millis_now());
  if (!rows) {
    const std::string text = db_error_text(AppError(std::move(rows.error())));
    log::error(kPredictionRoutesTarget, "prediction query failed", {{"error", text}});
    co_return error_response_or_default(500, text, "Query failed");
  }
  json::Value data = json::Value::array();
  for (const auto& row : *rows) data.push_back(prediction_row_to_json(row));
  co_return data_response(200, true, std::move(data));
}

}  // namespace vellmor::timescale_api
