/*
 * Answers a request for the current context of a bay with the latest moisture, EC, temperature and
 * humidity values. The handler turns the "bay" parameter into serial numbers, fetches their latest
 * readings and passes them to bay_context_from_readings, which picks one row and builds the JSON
 * from it. The same builder, given no rows, supplies the answer when no serial numbers are found.
 */
#include "vellmor/timescale_api/readings/bay_context.hpp"

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::string_view kBayContextTarget = "vellmor_timescale_api::app";

// The callers store the result in constexpr variables, so a misspelt key stops the build instead
// of failing at run time.
constexpr std::size_t measurement_index(std::string_view key) {
  for (std::size_t i = 0; i < kMeasurementKeys.size(); ++i) {
    if (kMeasurementKeys[i] == key) return i;
  }
  throw "unknown measurement";  // only reached at compile time
}

// The first of the columns, in order, that holds a value; non-finite values go out as null.
json::Value first_present(const SensorRow* row, std::initializer_list<std::size_t> columns) {
  if (row == nullptr) return nullptr;
  for (const std::size_t column : columns) {
    // The first column that is present settles the answer even if it holds NaN: the result is then
    // null and later columns are not tried.
    if (const auto& value = row->values[column]) {
      return std::isfinite(*value) ? json::Value::number(*value) : json::Value();
    }
  }
  return nullptr;
}

}  // namespace

json::Value bay_context_from_readings(const std::vector<SensorRow>& rows) {
  constexpr std::size_t kSoilVwc = measurement_index("soil_vwc");
  constexpr std::size_t kCalVwc = measurement_index("cal_vwc");
  constexpr std::size_t kRawVwc = measurement_index("raw_vwc");
  constexpr std::size_t kPoreEc = measurement_index("pore_ec");
  constexpr std::size_t kCalEc = measurement_index("cal_ec");
  constexpr std::size_t kBulkEc = measurement_index("bulk_ec");
  constexpr std::size_t kRawEc = measurement_index("raw_ec");
  constexpr std::size_t kAirTemp = measurement_index("air_temp");
  constexpr std::size_t kHumidity = measurement_index("humidity");

  // ">=" so that, among readings of the same time, the last row (highest serial) wins.
  const SensorRow* chosen = nullptr;
  // Times 10, 20 and 20 choose the third row. The tie rule relies on rows arriving in ascending
  // serial order. All values below come from this one row, so readings of different sensors are
  // never mixed.
  for (const auto& row : rows) {
    if (chosen == nullptr || row.time >= chosen->time) chosen = &row;
  }

  json::Value out = json::Value::object();
  out.set("drybacks", json::Value::array());
  out.set("ecMovingAvg", json::Value::array());
  // The order of the columns is the order of preference: raw_vwc is used only when soil_vwc and
  // cal_vwc are both absent.
  out.set("latestVwc", first_present(chosen, {kSoilVwc, kCalVwc, kRawVwc}));
  out.set("latestEc", first_present(chosen, {kPoreEc, kCalEc, kBulkEc, kRawEc}));
  out.set("temperatureC", first_present(chosen, {kAirTemp}));
  out.set("humidityPct", first_present(chosen, {kHumidity}));
  return out;
}

boost::asio::awaitable<http::Response> get_bay_context(std::shared_ptr<AppState> state, http::Request request) {
  const QueryMap params = parse_query_string(request.target);
  const auto it = params.find("bay");
  // A missing parameter and one of only white space both end up empty here. The view may point
  // into params, which therefore has to stay alive while bay is used.
  const std::string_view bay = it == params.end() ? std::string_view() : json::trim_unicode_white_space(it->second);
  if (bay.empty()) co_return error_response(400, "bay required");

  const std::vector<double> serials = parse_serial_list(bay);
  // Text that yields no serial numbers is not an error: the answer is 200 with null readings, and
  // the database is not asked.
  if (serials.empty()) co_return json_response(200, bay_context_from_readings({}));

  auto rows = co_await query_latest_readings(state->pool, pg_bigint_array_literal(serials), "7");
  if (!rows) {
    const std::string text = db_error_text(AppError(std::move(rows.error())));
    log::error(kBayContextTarget, "bay context query failed", {{"error", text}});
    co_return error_response_or_default(500, text, "Query failed");
  }
  co_return json_response(200, bay_context_from_readings(*rows));
}

}  // namespace vellmor::timescale_api
