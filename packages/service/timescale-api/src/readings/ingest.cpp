#include "vellmor/timescale_api/readings/ingest.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/caches/refresh.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"
#include "vellmor/timescale_api/readings/insert_failures.hpp"
#include "vellmor/timescale_api/readings/plain_bulk.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kInsertOne =
    "INSERT INTO vellmor_data (serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,"
    "battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18) RETURNING serial_number,time,source,"
    "air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,"
    "snr,co2";

// A chunk goes in as one array per column, unnested into rows: the statement text and its 18
// parameters stay the same whatever the chunk's size, so the server parses and plans little, and
// every row still meets the conflict clause as in a multi-row VALUES list.
constexpr std::string_view kBulkUpsert =
    "INSERT INTO vellmor_data (serial_number,time,source,air_temp,humidity,vpd,cal_vwc,cal_ec,raw_vwc,raw_ec,"
    "battery_level,soil_vwc,bulk_ec,pore_ec,soil_temp,rssi,snr,co2) SELECT * FROM unnest($1::bigint[],"
    "$2::timestamptz[],$3::text[],$4::float8[],$5::float8[],$6::float8[],$7::float8[],$8::float8[],$9::float8[],"
    "$10::float8[],$11::float8[],$12::float8[],$13::float8[],$14::float8[],$15::float8[],$16::float8[],"
    "$17::float8[],$18::float8[])"
    " ON CONFLICT (serial_number,time) DO UPDATE SET source=EXCLUDED.source,air_temp=EXCLUDED.air_temp,"
    "humidity=EXCLUDED.humidity,vpd=EXCLUDED.vpd,cal_vwc=EXCLUDED.cal_vwc,cal_ec=EXCLUDED.cal_ec,"
    "raw_vwc=EXCLUDED.raw_vwc,raw_ec=EXCLUDED.raw_ec,battery_level=EXCLUDED.battery_level,"
    "soil_vwc=EXCLUDED.soil_vwc,bulk_ec=EXCLUDED.bulk_ec,pore_ec=EXCLUDED.pore_ec,soil_temp=EXCLUDED.soil_temp,"
    "rssi=EXCLUDED.rssi,snr=EXCLUDED.snr,co2=EXCLUDED.co2";

constexpr std::size_t kColumnsPerRow = 3 + kMeasurementCount;

constexpr std::string_view kBulkCode = "BULK_INSERT_FAILED";
constexpr std::string_view kRepeatedPair = "ON CONFLICT DO UPDATE command cannot affect row a second time";
constexpr std::string_view kUnauthorizedSerial = "bulk payload contains an unauthorized serial number";

constexpr std::size_t kMaxAuthorizedSerials = 200;
constexpr std::size_t kMaxSerialDigits = 20;
constexpr std::chrono::seconds kBackfillHorizon{2'592'000};  // 30 days
constexpr std::int64_t kBackfillMinAgeSeconds = 3599;

// The chunk's columns as the statement's array parameters.
pg::Params chunk_params(std::span<const SensorRow> chunk) {
  std::vector<pg::ArrayParam> columns;
  columns.reserve(kColumnsPerRow);
  columns.emplace_back(pg::oid::Int8).reserve(chunk.size(), chunk.size() * 8);
  columns.emplace_back(pg::oid::Timestamptz).reserve(chunk.size(), chunk.size() * 8);
  columns.emplace_back(pg::oid::Text).reserve(chunk.size(), chunk.size() * 16);
  for (std::size_t m = 0; m < kMeasurementCount; ++m) {
    columns.emplace_back(pg::oid::Float8).reserve(chunk.size(), chunk.size() * 8);
  }
  for (const auto& row : chunk) {
    columns[0].int8(row.serial_number);
    columns[1].timestamptz(row.time);
    columns[2].text(row.source);
    for (std::size_t m = 0; m < kMeasurementCount; ++m) columns[3 + m].float8(row.values[m]);
  }
  pg::Params params;
  std::size_t bytes = 0;
  for (const auto& column : columns) bytes += 20 + column.size() * 12;
  params.reserve(kColumnsPerRow, bytes + chunk.size() * 16);
  for (const auto& column : columns) params.array(column);
  return params;
}

void bind_row(pg::Params& params, const SensorRow& row) {
  params.int8(row.serial_number).timestamptz(row.time).text(row.source);
  for (const auto& value : row.values) params.float8(value);
}

http::Response bulk_failure(unsigned status, std::string_view text) {
  return json_response(status, ErrorBody{std::string(text), std::string(kBulkCode)}.to_json());
}

// The reply's text of a failed insert, which is logged too.
std::string insert_failure_text(const SharedState& state, pg::Error error) {
  note_insert_failure(state, error);
  return db_error_text(AppError(std::move(error)));
}

// ---- user-ingest check ----

bool is_visible_or_tab(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The decimal texts (leading zeros dropped) of the serials header, or none when it is unreadable.
std::optional<std::unordered_set<std::string>> authorized_serials(std::string_view header) {
  if (!is_visible_or_tab(header)) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= header.size()) {
    const auto comma = header.find(',', start);
    const auto end = comma == std::string_view::npos ? header.size() : comma;
    if (end > start) {
      if (pieces.size() == kMaxAuthorizedSerials) return std::nullopt;
      pieces.push_back(header.substr(start, end - start));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.empty()) return std::nullopt;
  std::unordered_set<std::string> serials;
  serials.reserve(pieces.size());
  for (const auto raw : pieces) {
    std::string_view piece = trim_blanks(raw);
    if (piece.empty() || piece.size() > kMaxSerialDigits) return std::nullopt;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
    serials.emplace(piece);
  }
  return serials;
}

// Neither header: not a user-ingest upload. Otherwise both must be there and name every row's serial.
bool user_ingest_allows(const http::Headers& headers, std::span<const SensorRow> rows) {
  const auto mode = headers.get("x-vellmor-auth-mode");
  const auto serials_header = headers.get("x-vellmor-authorized-serials");
  if (!mode && !serials_header) return true;
  if (!mode || !serials_header) return false;
  if (*mode != "user-ingest") return false;
  const auto serials = authorized_serials(*serials_header);
  if (!serials) return false;
  for (const auto& row : rows) {
    if (!serials->contains(std::to_string(row.serial_number))) return false;
  }
  return true;
}

// ---- duplicate check ----

bool has_repeated_pair(std::span<const SensorRow> rows) {
  // Sorted in one block rather than hashed node by node: a bulk body has thousands of rows.
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) pairs.emplace_back(row.serial_number, row.time.time_since_epoch().count());
  std::sort(pairs.begin(), pairs.end());
  return std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end();
}

// ---- back-fill rule ----

// The span of the rows stored within the last 30 days, when the earliest of them is an hour old or more.
std::optional<RefreshWindow> backfill_window(std::span<const SensorRow> rows,
                                             std::chrono::system_clock::time_point now) {
  using std::chrono::microseconds;
  const auto now_ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  const auto from_ns = now_ns - kBackfillHorizon;
  // Row times are whole microseconds: t >= from (in ns) iff t >= ceil(from), t <= now iff t <= floor(now).
  // Comparing in microseconds avoids turning far-off row times into nanoseconds, which would overflow.
  const auto lowest = std::chrono::ceil<microseconds>(from_ns);
  const auto highest = std::chrono::floor<microseconds>(now_ns);
  std::optional<pg::Timestamp> earliest;
  std::optional<pg::Timestamp> latest;
  for (const auto& row : rows) {
    if (row.time < lowest || row.time > highest) continue;
    if (!earliest || row.time < *earliest) earliest = row.time;
    if (!latest || row.time > *latest) latest = row.time;
  }
  if (!earliest) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_ns - *earliest).count();
  if (age <= kBackfillMinAgeSeconds) return std::nullopt;
  return RefreshWindow{*earliest, *latest};
}

// Stores the rows in one transaction, a statement per chunk of at most kBulkChunkRows; the failure's
// text when it was rolled back.
awaitable<std::optional<std::string>> store_rows(const SharedState& state, std::span<const SensorRow> rows) {
  auto transaction = co_await state->pool.begin();
  if (!transaction) co_return insert_failure_text(state, std::move(transaction.error()));
  for (std::size_t start = 0; start < rows.size(); start += kBulkChunkRows) {
    const auto chunk = rows.subspan(start, std::min(kBulkChunkRows, rows.size() - start));
    auto stored = co_await transaction->execute(std::string(kBulkUpsert), chunk_params(chunk));
    if (!stored) {
      // A failed rollback leaves the connection to be closed by the transaction; the statement's error counts.
      (void)co_await transaction->rollback();
      co_return insert_failure_text(state, std::move(stored.error()));
    }
  }
  auto committed = co_await transaction->commit();
  if (!committed) co_return insert_failure_text(state, std::move(committed.error()));
  co_return std::nullopt;
}

// The returned row's keys: first those the body also had, in the body's order, then the rest in field order.
json::Value reorder_like_body(json::Value row, const json::Value& body) {
  auto& fields = row.as_object();
  std::vector<bool> taken(fields.size(), false);
  json::Object ordered;
  ordered.reserve(fields.size());
  if (body.is_object()) {
    for (const auto& [key, value] : body.as_object()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!taken[i] && fields[i].first == key) {
          taken[i] = true;
          ordered.push_back(std::move(fields[i]));
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!taken[i]) ordered.push_back(std::move(fields[i]));
  }
  return json::Value(std::move(ordered));
}

}  // namespace

awaitable<http::Response> insert_reading(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value body = take_parsed_json(request);
  auto row = sensor_row_from_json(body);
  if (!row) co_return error_response_or_default(400, row.error().message, "Insert failed");

  pg::Params params;
  bind_row(params, *row);
  auto result = co_await state->pool.query(std::string(kInsertOne), std::move(params));
  if (!result) {
    co_return error_response_or_default(500, insert_failure_text(state, std::move(result.error())), "Insert failed");
  }
  auto stored = sensor_rows_from_result(*result);
  if (!stored) {
    co_return error_response_or_default(500, insert_failure_text(state, std::move(stored.error())), "Insert failed");
  }
  if (stored->size() != 1) co_return error_response(500, "Insert failed");

  co_return data_response(201, true, reorder_like_body(sensor_row_to_json(stored->front()), body));
}

awaitable<http::Response> bulk_ingest(std::shared_ptr<AppState> state, http::Request request) {
  std::vector<SensorRow> rows;
  if (auto plain = request.extensions.take<PlainBulkRows>()) {
    rows = std::move(plain->rows);
  } else {
    const json::Value body = take_parsed_json(request);
    const json::Value* readings = body.find("readings");
    if (readings == nullptr || !readings->is_array()) co_return error_response(400, "readings must be an array");
    const auto& items = readings->as_array();
    if (items.empty()) co_return error_response(400, "readings array is empty");
    rows.reserve(items.size());
    for (const auto& item : items) {
      auto row = sensor_row_from_json(item);
      if (!row) co_return bulk_failure(400, row.error().message);
      rows.push_back(std::move(*row));
    }
  }

  if (!user_ingest_allows(request.headers, rows)) co_return error_response(403, kUnauthorizedSerial);
  if (has_repeated_pair(rows)) co_return bulk_failure(400, kRepeatedPair);

  if (auto failure = co_await store_rows(state, rows)) co_return classify_db_error(*failure);

  if (const auto window = backfill_window(rows, std::chrono::system_clock::now())) {
    queue_cagg_refresh(state, *window);
  }
  co_return count_response(rows.size());
}

}  // namespace vellmor::timescale_api
