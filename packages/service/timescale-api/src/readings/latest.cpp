#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vellmor/json/number_text.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"
#include "vellmor/timescale_api/caches/response_cache.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::string_view kLatestStatement =
    "SELECT DISTINCT ON (serial_number) serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,"
    "raw_ec,battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2 FROM vellmor_data WHERE serial_number = "
    "ANY($1::text::bigint[]) AND time >= NOW() - $2::text::interval ORDER BY serial_number, time DESC";

using SensorRows = std::vector<SensorRow>;

RowCodec<SensorRows> sensor_rows_codec() {
  return RowCodec<SensorRows>{
      [](std::string_view text) -> std::optional<SensorRows> {
        auto rows = read_sensor_rows_json(text);
        if (!rows) return std::nullopt;
        return std::move(*rows);
      },
      [](const SensorRows& rows) -> std::optional<std::string> { return sensor_rows_json(rows); }};
}

}  // namespace

std::optional<std::string> lookback_days_text(const QueryMap& params) {
  const auto it = params.find("lookbackDays");
  if (it == params.end() || it->second.empty()) return std::string("7");
  const double days = js_string_to_number(it->second);
  if (std::isnan(days)) return std::nullopt;
  return js_number_to_string(days);
}

boost::asio::awaitable<expected<std::vector<SensorRow>, pg::Error>> query_latest_readings(
    pg::Pool& pool, std::string serial_array_literal, std::string lookback_days) {
  pg::Params params;
  params.text(serial_array_literal).text(lookback_days + " days");
  auto result = co_await pool.query(std::string(kLatestStatement), std::move(params));
  if (!result) co_return make_unexpected(std::move(result.error()));
  co_return sensor_rows_from_result(*result);
}

// Written straight from the rows, byte for byte what data_response makes of their JSON objects:
// a cache hit builds no tree of values.
http::Response latest_rows_response(const std::vector<SensorRow>& rows) {
  std::string body;
  body.reserve(32 + rows.size() * 400);
  body += R"({"success":true,"data":[)";
  bool first = true;
  for (const auto& row : rows) {
    if (!first) body += ',';
    first = false;
    body += R"({"serial_number":)";
    json::append_json_string(body, std::to_string(row.serial_number));
    body += R"(,"time":)";
    json::append_json_string(body, format_instant_millis(row.time));
    body += R"(,"source":)";
    json::append_json_string(body, row.source);
    for (std::size_t i = 0; i < kMeasurementCount; ++i) {
      body += ',';
      json::append_json_string(body, kMeasurementKeys[i]);
      body += ':';
      const auto& value = row.values[i];
      body += value && std::isfinite(*value) ? json::ecmascript_number_text(*value) : std::string("null");
    }
    body += '}';
  }
  body += "]}";
  return http::Response(200, "application/json", std::move(body));
}

boost::asio::awaitable<http::Response> get_latest(std::shared_ptr<AppState> state, http::Request request) {
  const QueryMap params = parse_query_string(request.target);
  std::vector<double> serials = serial_numbers_from_query(request.target);
  if (serials.empty()) co_return error_response(400, "serialNumbers required");
  // A caller's unreadable day count is its own fault: 400, so that writers do not resend it.
  auto lookback = lookback_days_text(params);
  if (!lookback) co_return error_response(400, "invalid input syntax for type interval");

  std::string literal = pg_bigint_array_literal(serials);
  pg::Pool& pool = state->pool;
  auto fetch = [&pool, literal, days = *lookback]() { return query_latest_readings(pool, literal, days); };
  std::vector<CacheParam> key_params;
  key_params.push_back(CacheParam{std::string("lookbackDays"), *lookback});
  auto outcome = co_await read_through<SensorRows, pg::Error>(state->cache, CacheKind::Latest, std::move(serials),
                                                              std::move(key_params), sensor_rows_codec(),
                                                              std::move(fetch));
  if (!outcome) {
    if (const auto* failure = std::get_if<0>(&outcome.error())) {
      co_return error_response_or_default(500, db_error_text(AppError(*failure)), "Query failed");
    }
    co_return error_response(500, CacheSerializationFailed::text);
  }
  co_return latest_rows_response(outcome->rows);
}

}  // namespace vellmor::timescale_api
