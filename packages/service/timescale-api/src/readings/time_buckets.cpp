/*
 * Serves sensor readings averaged over time buckets. Both handlers pass the request target to
 * query_time_buckets, which checks the parameters, binds them, runs one statement and turns its
 * rows into a JSON array. The source argument alone decides the shape of the SQL, while serials,
 * dates and interval travel as bound parameters. Missing or unusable serials and dates give 400
 * before any database work; a failed query or an unreadable row gives 500.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellmor/json/value.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::string_view kSelectHead = "SELECT serial_number,time_bucket($4::interval,time) AS bucket";
constexpr std::string_view kAverages =
    ",AVG(air_temp) air_temp,AVG(humidity) humidity,AVG(vpd) vpd,AVG(cal_vwc) cal_vwc,AVG(cal_ec) cal_ec,"
    "AVG(raw_vwc) raw_vwc,AVG(raw_ec) raw_ec,AVG(battery_level) battery_level,AVG(soil_vwc) soil_vwc,"
    "AVG(bulk_ec) bulk_ec,AVG(pore_ec) pore_ec,AVG(soil_temp) soil_temp,AVG(rssi) rssi,AVG(snr) snr,"
    "AVG(co2) co2 FROM vellmor_data WHERE serial_number=ANY($1::text::bigint[]) AND time >= $2 AND time <= $3";
constexpr std::string_view kGroupBy = " GROUP BY serial_number,bucket";
// The limit counts the rows of all serial numbers together. Since serial_number sorts first, a
// result that reaches it loses rows from the last serial, oldest buckets first.
constexpr std::string_view kOrderBy = " ORDER BY serial_number,bucket DESC LIMIT $5";

// Only these two fixed filters ever reach the statement; any other source text selects all.
std::string_view source_filter(const std::optional<std::string>& source) {
  if (!source) return {};
  if (*source == "mobile") return " AND source = 'mobile'";
  if (*source == "lora") return " AND source = 'lora'";
  return {};
}

// The source column has to enter both the SELECT list and the GROUP BY, because PostgreSQL rejects
// a plain column that is not grouped. Grouping depends on source being present, so "all" adds the
// column without adding a filter.
std::string time_bucket_statement(const std::optional<std::string>& source) {
  const bool grouped = source.has_value();
  std::string sql(kSelectHead);
  if (grouped) sql += ", source";
  sql += kAverages;
  sql += source_filter(source);
  sql += kGroupBy;
  if (grouped) sql += ", source";
  sql += kOrderBy;
  return sql;
}

std::optional<Instant> bucket_date_param(const QueryMap& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return parse_date_time_text(it->second);
}

}  // namespace

boost::asio::awaitable<http::Response> query_time_buckets(std::shared_ptr<AppState> state, std::string uri,
                                                          std::optional<std::string> source) {
  const QueryMap params = parse_query_string(uri);
  const std::vector<double> serials = serial_numbers_from_query(uri);
  if (serials.empty()) co_return error_response(400, "serialNumbers required");
  const auto from = bucket_date_param(params, "fromDate");
  if (!from) co_return error_response(400, "Valid fromDate and toDate required");
  const auto to = bucket_date_param(params, "toDate");
  if (!to) co_return error_response(400, "Valid fromDate and toDate required");

  // The default width follows the presence of source and not its value; bucketInterval overrides
  // it either way.
  std::string interval = source ? "15 minutes" : "1 hour";
  if (const auto it = params.find("bucketInterval"); it != params.end()) interval = it->second;

  pg::Params bound;
  // The calls must keep this order: it makes the serials $1, the start $2, the end $3, the
  // interval $4 and the row limit $5 in the constants above.
  bound.text(pg_bigint_array_literal(serials))
      .timestamptz(pg::Timestamp(*from))
      .timestamptz(pg::Timestamp(*to))
      .text(interval)
      .int8(state->settings.query_row_limit);
  auto result = co_await state->pool.query(time_bucket_statement(source), std::move(bound));
  if (!result) co_return error_response_or_default(500, db_error_text(AppError(std::move(result.error()))), "Query failed");
  auto rows = time_bucket_rows_from_result(*result);
  if (!rows) co_return error_response_or_default(500, db_error_text(AppError(std::move(rows.error()))), "Query failed");

  json::Value data = json::Value::array();
  for (const auto& row : *rows) data.push_back(time_bucket_row_to_json(row));
  co_return data_response(200, true, std::move(data));
}

boost::asio::awaitable<http::Response> get_timeseries(std::shared_ptr<AppState> state, http::Request request) {
  co_return co_await query_time_buckets(std::move(state), std::move(request.target), std::nullopt);
}

boost::asio::awaitable<http::Response> get_source_aware(std::shared_ptr<AppState> state, http::Request request) {
  const QueryMap params = parse_query_string(request.target);
  const auto it = params.find("source");
  // A missing source becomes "all" and not nullopt, so this route still splits the averages by
  // source and defaults to 15 minutes.
  std::string source = it == params.end() ? std::string("all") : it->second;
  co_return co_await query_time_buckets(std::move(state), std::move(request.target), std::move(source));
}

}  // namespace vellmor::timescale_api
