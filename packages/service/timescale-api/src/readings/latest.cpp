/*
 * Answers the route for the newest reading of each requested serial, carrying a finished reply
 * body through the cache instead of rows. On a miss the rows are fetched and the body is written
 * from them at once; on a hit the stored text is looked up among recently written bodies and
 * parsed only if it is not there. Both ways use latest_rows_body, so they give the same bytes. The
 * remembered bodies belong to a thread and are shared by the requests it serves.
 */
#include <array>
#include <cmath>
#include <memory>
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

// DISTINCT ON keeps the first row of each serial in sort order, so the ordering must start with
// serial_number, and time DESC makes that row the newest. A serial without a reading in the
// lookback period is simply absent from the result.
constexpr std::string_view kLatestStatement =
    "SELECT DISTINCT ON (serial_number) serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,"
    "raw_ec,battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2 FROM vellmor_data WHERE serial_number = "
    "ANY($1::text::bigint[]) AND time >= NOW() - $2::text::interval ORDER BY serial_number, time DESC";

using SensorRows = std::vector<SensorRow>;
using Body = std::shared_ptr<const std::string>;

std::string latest_rows_body(const std::vector<SensorRow>& rows);

// Reply bodies already written from stored texts, a few per thread. A hot key's text comes back
// from the cache unchanged on request after request, and reading and writing it again gives the
// same bytes; matching the whole text is far cheaper.
class RenderedTexts {
 public:
  Body find(std::string_view text) const {
    for (const auto& slot : slots_) {
      // A null body marks an unused slot, so an empty text cannot match one. The returned pointer
      // shares ownership, so the body survives if its slot is overwritten later.
      if (slot.body && slot.text == text) return slot.body;
    }
    return nullptr;
  }

  // Slots are refilled in a ring, so the ninth text kept replaces the first. Larger texts are
  // skipped, which bounds the stored texts to 8 × 256 KiB = 2 MiB a thread, the bodies not
  // included.
  void remember(std::string_view text, Body body) {
    if (text.size() > kMaxText) return;
    Slot& slot = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    slot.text.assign(text);
    slot.body = std::move(body);
  }

 private:
  static constexpr std::size_t kMaxText = 256 * 1024;
  struct Slot {
    std::string text;
    Body body;
  };
  std::array<Slot, 8> slots_;
  std::size_t next_ = 0;
};

// One instance per thread needs no lock. A coroutine may resume on another thread, so use it only
// from code that does not suspend, like the codec's two functions.
thread_local RenderedTexts rendered_texts;

// What the read-through carries for this route: the reply body, and the rows it was written
// from when they were fetched (the stored text is made of those).
struct LatestAnswer {
  Body body;
  // Empty when the answer came from cached text. The encoder reads this field, so it must only be
  // given answers made by fetch_latest_answer; any other would be stored as a list without rows.
  SensorRows fetched;
};

RowCodec<LatestAnswer> latest_answer_codec() {
  return RowCodec<LatestAnswer>{
      [](std::string_view text) -> std::optional<LatestAnswer> {
        if (Body known = rendered_texts.find(text)) return LatestAnswer{std::move(known), {}};
        auto rows = read_sensor_rows_json(text);
        if (!rows) return std::nullopt;
        auto body = std::make_shared<const std::string>(latest_rows_body(*rows));
        rendered_texts.remember(text, body);
        return LatestAnswer{std::move(body), {}};
      },
      [](const LatestAnswer& answer) -> std::optional<std::string> {
        std::string text = sensor_rows_json(answer.fetched);
        // The body already exists at this point, so if this thread later gets the same text from
        // the cache, it needs no parsing.
        rendered_texts.remember(text, answer.body);
        return text;
      }};
}

boost::asio::awaitable<expected<LatestAnswer, pg::Error>> fetch_latest_answer(pg::Pool& pool, std::string literal,
                                                                                std::string lookback_days) {
  auto rows = co_await query_latest_readings(pool, std::move(literal), std::move(lookback_days));
  if (!rows) co_return make_unexpected(std::move(rows.error()));
  // The body has to be written before the next line moves the rows away.
  auto body = std::make_shared<const std::string>(latest_rows_body(*rows));
  co_return LatestAnswer{std::move(body), std::move(*rows)};
}

// Written straight from the rows, byte for byte what data_response makes of their JSON objects:
// a cache hit builds no tree of values.
std::string latest_rows_body(const std::vector<SensorRow>& rows) {
  std::string body;
  // The row size is only a guess to avoid regrowing; the string still grows if rows are longer.
  body.reserve(32 + rows.size() * 400);
  body += R"({"success":true,"data":[)";
  bool first = true;
  for (const auto& row : rows) {
    if (!first) body += ',';
    first = false;
    body += R"({"serial_number":)";
    // The serial is written as a quoted string, so a client that reads numbers as doubles does not
    // lose digits above 2^53.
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
      // JSON has no form for NaN or infinity, so both become null, the same as a missing
      // measurement.
      body += value && std::isfinite(*value) ? json::ecmascript_number_text(*value) : std::string("null");
    }
    body += '}';
  }
  body += "]}";
  return body;
}

}  // namespace

// A missing or empty parameter means 7 days, and text that is not a number gives an empty
// optional. Other values are rewritten from the parsed number, so "7.0" becomes "7" and gets the
// same cache key as the default.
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
  // The unit is added here, so "7" reaches the interval cast as "7 days".
  params.text(serial_array_literal).text(lookback_days + " days");
  auto result = co_await pool.query(std::string(kLatestStatement), std::move(params));
  if (!result) co_return make_unexpected(std::move(result.error()));
  co_return sensor_rows_from_result(*result);
}

http::Response latest_rows_response(const std::vector<SensorRow>& rows) {
  return http::Response(200, "application/json", latest_rows_body(rows));
}

boost::asio::awaitable<http::Response> get_latest(std::shared_ptr<AppState> state, http::Request request) {
  const QueryMap params = parse_query_string(request.target);
  std::vector<double> serials = serial_numbers_from_query(request.target);
  if (serials.empty()) co_return error_response(400, "serialNumbers required");
  // A caller's unreadable day count is its own fault: 400, so that writers do not resend it.
  auto lookback = lookback_days_text(params);
  if (!lookback) co_return error_response(400, "invalid input syntax for type interval");

  pg::Pool& pool = state->pool;
  // The statement's parameters are only built on a miss.
  auto fetch = [&pool, &serials, days = *lookback]() {
    return fetch_latest_answer(pool, pg_bigint_array_literal(serials), days);
  };
  std::vector<CacheParam> key_params;
  key_params.push_back(CacheParam{std::string("lookbackDays"), *lookback});
  auto outcome = co_await read_through<LatestAnswer, pg::Error>(state->cache, CacheKind::Latest, serials,
                                                                std::move(key_params), latest_answer_codec(),
                                                                std::move(fetch));
  if (!outcome) {
    if (const auto* failure = std::get_if<0>(&outcome.error())) {
      co_return error_response_or_default(500, db_error_text(AppError(*failure)), "Query failed");
    }
    co_return error_response(500, CacheSerializationFailed::text);
  }
  // The body is copied because the shared string is const and may still be held in a slot for
  // later requests.
  co_return http::Response(200, "application/json", std::string(*outcome->rows.body));
}

}  // namespace vellmor::timescale_api
