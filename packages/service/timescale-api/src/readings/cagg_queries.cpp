/*
 * Answers the 15-minute and the 1-hour aggregate routes through one shared coroutine,
 * query_cagg_rows. It checks the query string, then turns it into bound parameters for the
 * statement and into a cache key, and hands both to read_through with a codec and a fetch closure.
 * Rows arrive as CaggRow values either from cached text or from the database, and only the last
 * step makes JSON of them, so both paths end in the same reply. Bad input ends with 400 before the
 * cache or the pool is touched; later failures give 500.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The text ends in "FROM " because the view's name is appended straight after it. Five
// measurements are selected as typed NULLs, which keeps their column names in the result with a
// float8 type.
constexpr std::string_view kCaggSelect =
    "SELECT serial_number,bucket,avg_air_temp air_temp,avg_humidity humidity,avg_vpd vpd,avg_cal_vwc cal_vwc,"
    "avg_cal_ec cal_ec,avg_battery_level battery_level,avg_soil_temp soil_temp,NULL::double precision raw_vwc,"
    "NULL::double precision raw_ec,NULL::double precision soil_vwc,NULL::double precision bulk_ec,"
    "NULL::double precision pore_ec,avg_rssi rssi,avg_snr snr,avg_co2 co2 FROM ";
// Both time bounds are inclusive. The limit covers the whole result rather than each serial: with
// a limit of 100 and two serials of 80 buckets each, the reply holds all 80 of the lower serial
// and the newest 20 of the other.
constexpr std::string_view kCaggWhere =
    " WHERE serial_number=ANY($1::text::bigint[]) AND bucket >= $2 AND bucket <= $3 ORDER BY serial_number,bucket "
    "DESC LIMIT $4";

// An identifier cannot be bound as a parameter, so these names are joined into the SQL text. They
// must stay constants and never come from a request.
constexpr std::string_view kView15min = "cagg_vellmor_data_15min";
constexpr std::string_view kView1hour = "cagg_vellmor_data_1hour";

using CaggRows = std::vector<CaggRow>;

RowCodec<CaggRows> cagg_rows_codec() {
  return RowCodec<CaggRows>{
      [](std::string_view text) -> std::optional<CaggRows> {
        // An empty optional means the text could not be read, which keeps that case apart from a
        // readable list without rows.
        auto rows = read_cagg_rows_json(text);
        if (!rows) return std::nullopt;
        return std::move(*rows);
      },
      [](const CaggRows& rows) -> std::optional<std::string> { return cagg_rows_json(rows); }};
}

// A missing parameter and an unparsable one both come back empty, so the caller answers them with
// the same 400.
std::optional<Instant> date_param(const QueryMap& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return parse_date_time_text(it->second);
}

// The statement and its parameters are taken by value so that the coroutine's frame owns them
// while it is suspended. The pool is only referenced and must outlive the call.
boost::asio::awaitable<expected<CaggRows, pg::Error>> fetch_cagg_rows(pg::Pool& pool, std::string sql,
                                                                       pg::Params params) {
  auto result = co_await pool.query(std::move(sql), std::move(params));
  if (!result) co_return make_unexpected(std::move(result.error()));
  co_return cagg_rows_from_result(*result);
}

}  // namespace

http::Response cagg_rows_response(const std::vector<CaggRow>& rows) {
  json::Value data = json::Value::array();
  for (const auto& row : rows) data.push_back(cagg_row_to_json(row));
  return data_response(200, true, std::move(data));
}

// The view is not among the key parameters, so kind is what has to tell the two views' entries
// apart. A caller must pass a view together with its own kind, as the two routes below do.
boost::asio::awaitable<http::Response> query_cagg_rows(std::shared_ptr<AppState> state, std::string uri,
                                                       std::string_view view, CacheKind kind) {
  const QueryMap params = parse_query_string(uri);
  std::vector<double> serials = serial_numbers_from_query(uri);
  if (serials.empty()) co_return error_response(400, "serialNumbers required");
  const auto from = date_param(params, "fromDate");
  if (!from) co_return error_response(400, "Valid fromDate and toDate required");
  const auto to = date_param(params, "toDate");
  if (!to) co_return error_response(400, "Valid fromDate and toDate required");

  std::string sql(kCaggSelect);
  sql += view;
  sql += kCaggWhere;
  pg::Params bound;
  // The calls fill $1 to $4 in order, so they must follow the numbering in kCaggWhere. The serials
  // are read here, before they are moved into read_through.
  bound.text(pg_bigint_array_literal(serials))
      .timestamptz(pg::Timestamp(*from))
      .timestamptz(pg::Timestamp(*to))
      .int8(state->settings.query_row_limit);

  // The key takes the parsed instants in one format instead of the request's text, so two
  // spellings of the same instant give the same key text.
  std::vector<CacheParam> key_params;
  key_params.push_back(CacheParam{std::string("fromDate"), format_instant_millis(*from)});
  key_params.push_back(CacheParam{std::string("toDate"), format_instant_millis(*to)});
  pg::Pool& pool = state->pool;
  // The closure's call operator is const, so each call copies sql and bound instead of emptying
  // them.
  auto fetch = [&pool, sql = std::move(sql), bound = std::move(bound)]() { return fetch_cagg_rows(pool, sql, bound); };
  auto outcome = co_await read_through<CaggRows, pg::Error>(state->cache, kind, std::move(serials),
                                                            std::move(key_params), cagg_rows_codec(), std::move(fetch));
  if (!outcome) {
    // Alternative 0 of the error is the database failure; what remains is a result that could not
    // be turned into cache text.
    if (const auto* failure = std::get_if<0>(&outcome.error())) {
      co_return error_response_or_default(500, db_error_text(AppError(*failure)), "Query failed");
    }
    co_return error_response(500, CacheSerializationFailed::text);
  }
  co_return cagg_rows_response(outcome->rows);
}

boost::asio::awaitable<http::Response> get_cagg_15min(std::shared_ptr<AppState> state, http::Request request) {
  co_return co_await query_cagg_rows(std::move(state), std::move(request.target), kView15min, CacheKind::Cagg15);
}

boost::asio::awaitable<http::Response> get_cagg_1hour(std::shared_ptr<AppState> state, http::Request request) {
  co_return co_await query_cagg_rows(std::move(state), std::move(request.target), kView1hour, CacheKind::Cagg1h);
}

}  // namespace vellmor::timescale_api
