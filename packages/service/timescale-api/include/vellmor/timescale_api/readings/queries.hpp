#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/timescale_api/caches/response_cache.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

// The read routes: bucketed averages from the raw table, the latest reading per sensor and the
// continuous-aggregate rows, with the query-string helpers they share.
namespace vellmor::timescale_api {

struct AppState;

// Query-string name -> its values joined by "," in order of occurrence. `uri` is the request
// target (path and query).
using QueryMap = std::unordered_map<std::string, std::string>;
QueryMap parse_query_string(std::string_view uri);

// The decoded (name, value) pairs of the query in order, by the x-www-form-urlencoded rules:
// empty pieces skipped, a piece without "=" has an empty value, "+" is a space, percent escapes
// decoded, invalid UTF-8 replaced by U+FFFD.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs query_pairs(std::string_view uri);

// The readable values of "serialNumbers", in order, duplicates kept.
std::vector<double> serial_numbers_from_query(std::string_view uri);

// "{1234,5678}": bound as text, cast by "$1::text::bigint[]".
std::string pg_bigint_array_literal(const std::vector<double>& serial_numbers);

// GET /api/v1/data/timeseries and /source-aware. No source: the plain form; a source: grouped by
// source, filtered when it is exactly "lora" or "mobile".
boost::asio::awaitable<http::Response> query_time_buckets(std::shared_ptr<AppState> state, std::string uri,
                                                          std::optional<std::string> source);
boost::asio::awaitable<http::Response> get_timeseries(std::shared_ptr<AppState> state, http::Request request);
boost::asio::awaitable<http::Response> get_source_aware(std::shared_ptr<AppState> state, http::Request request);

// The look-back in days as the statement and the cache key use it: "7" when "lookbackDays" is
// absent or empty, else its leading integer in script-style number text ("2.5" -> "2"); nothing
// when a non-empty value holds no digit.
std::optional<std::string> lookback_days_text(const QueryMap& params);

// The newest reading of each serial number within `lookback_days` days, ordered by serial number.
boost::asio::awaitable<expected<std::vector<SensorRow>, pg::Error>> query_latest_readings(
    pg::Pool& pool, std::string serial_array_literal, std::string lookback_days);
http::Response latest_rows_response(const std::vector<SensorRow>& rows);
// GET /api/v1/data/latest
boost::asio::awaitable<http::Response> get_latest(std::shared_ptr<AppState> state, http::Request request);

// GET /api/v1/data/cagg/15min and /cagg/1hour. `view` is one of the two fixed view names (it
// becomes part of the statement text), never a request value.
boost::asio::awaitable<http::Response> query_cagg_rows(std::shared_ptr<AppState> state, std::string uri,
                                                       std::string_view view, CacheKind kind);
http::Response cagg_rows_response(const std::vector<CaggRow>& rows);
boost::asio::awaitable<http::Response> get_cagg_15min(std::shared_ptr<AppState> state, http::Request request);
boost::asio::awaitable<http::Response> get_cagg_1hour(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
