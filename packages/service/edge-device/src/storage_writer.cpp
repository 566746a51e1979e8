/*
 * Posts readings to the storage API in batches, one after another, and returns how many it
 * confirmed. Each batch must get a 2xx answer that confirms exactly the rows sent; the first one
 * that doesn't ends the upload with an error. insert_readings puts one deadline around the whole
 * run.
 */
#include "vellmor/edge_device/storage_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vellmor/http/client.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/with_timeout.hpp"
#include "vellmor/sensor_sync/bulk_route.hpp"
#include "vellmor/sensor_sync/origin.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
constexpr std::string_view storage_writer_target = "vellmor_core::storage::writer";

using Upload = expected<std::uint64_t, BleError>;

}  // namespace

// The deadline covers all batches together, not each request. `rows` is only a view, so its owner
// must outlive the upload.
asio::awaitable<Upload> insert_readings(const StorageWriter& writer, std::span<const SensorReading> rows,
                                        std::chrono::steady_clock::duration deadline) {
  co_return co_await bulk_insert_with_timeout(bulk_insert_readings(writer, rows), deadline);
}

// Empty `rows` sends nothing and returns 0. Were the batch size 500, 1200 rows would go as 500,
// 500 and 200.
asio::awaitable<Upload> bulk_insert_readings(const StorageWriter& writer, std::span<const SensorReading> rows) {
  std::uint64_t total = 0;
  std::size_t number = 0;
  for (std::size_t start = 0; start < rows.size(); start += sensor_sync::bulk_batch_rows) {
    ++number;
    const auto batch = rows.subspan(start, std::min(sensor_sync::bulk_batch_rows, rows.size() - start));
    std::string url = writer.base_url + "/api/v1/data/bulk";
    // Checked before the bearer token is added and anything is sent.
    if (!sensor_sync::parse_url_origin(url)) {
      co_return tl::unexpected(BleError::storage("invalid storage URL: not an absolute http or https URL"));
    }
    sensor_sync::BulkBatch request{std::move(url), {}, writer.api_key.value_or("")};
    if (writer.bearer_token) {
      // The query names the serials of this batch only, so it is built anew for each request.
      request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + sensor_sync::bulk_serial_query(batch);
      request.bearer_token = *writer.bearer_token;
    }
    log::debug(storage_writer_target, "posting bulk readings", {{"count", batch.size()}, {"first_serial", batch.front().serial_number}});

    auto answer = co_await writer.client->request(sensor_sync::bulk_batch_request(request, batch));
    // Returning here drops `total`, though earlier batches were already confirmed. The caller
    // learns only that the upload failed, and a retry of the manifest sends all its rows again.
    if (!answer) co_return tl::unexpected(BleError::http(answer.error()));
    if (answer->status < 200 || answer->status > 299) {
      // The log line, the error and every stream client's sync_failed carry it: only its start.
      const auto body = http::cut_error_body(answer->body);
      log::warn(storage_writer_target, "bulk insert failed", {{"status", answer->status}, {"body", body}});
      co_return tl::unexpected(BleError::storage(fmt::format("bulk insert returned {}: {}", answer->status, body)));
    }
    auto confirmed = sensor_sync::read_bulk_confirmation(answer->body);
    if (!confirmed) co_return tl::unexpected(std::move(confirmed.error()));
    // Compared per batch so that the error can name the batch, counted from 1.
    if (*confirmed != batch.size()) {
      log::warn(storage_writer_target, "bulk insert confirmed fewer readings than were sent",
                {{"count", *confirmed}, {"sent", batch.size()}});
      co_return tl::unexpected(BleError::storage(
          fmt::format("bulk insert batch {} confirmed {} of {} readings", number, *confirmed, batch.size())));
    }
    log::info(storage_writer_target, "bulk insert successful", {{"count", *confirmed}});
    total += *confirmed;
  }
  co_return total;
}

asio::awaitable<Upload> bulk_insert_with_timeout(asio::awaitable<Upload> upload,
                                                 std::chrono::steady_clock::duration deadline) {
  // Two layers: the outer result says whether the deadline passed, the inner one is the upload's
  // own result or error.
  auto done = co_await runtime::with_timeout(std::move(upload), deadline);
  if (!done) {
    // The cast cuts fractions: a deadline of 1500 ms is reported as 1 second.
    co_return tl::unexpected(BleError::storage(fmt::format(
        "bulk insert timed out after {} seconds", std::chrono::duration_cast<std::chrono::seconds>(deadline).count())));
  }
  co_return std::move(*done);
}

// Any difference is an error, too many as well as too few: 90 or 110 confirmed of 100 both fail.
expected<void, BleError> check_confirmed_count(std::uint64_t confirmed, std::uint64_t expected) {
  if (confirmed == expected) return {};
  return tl::unexpected(BleError::storage(fmt::format("bulk insert confirmed {} of {} readings", confirmed, expected)));
}

}  // namespace vellmor::edge
