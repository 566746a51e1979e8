/*
 * Builds the text of one batch's request and reads its answer without doing any I/O: the caller
 * joins the trimmed base URL and the serial query into the batch's URL, sends the request, and
 * checks the status before passing the body back.
 */
#include "vellmor/sensor_sync/bulk_route.hpp"

#include <algorithm>
#include <vector>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/protocol/sensor_reading.hpp"

namespace vellmor::sensor_sync {

// A text of nothing but slashes comes back empty.
std::string bulk_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string bulk_serial_query(std::span<const ble::SensorReading> rows) {
  std::vector<std::string> serials;
  serials.reserve(rows.size());
  for (const auto& row : rows) serials.push_back(std::to_string(row.serial_number));
  // Sorting must come first, as unique drops only adjacent repeats: rows 9, 10, 9 sort as text to
  // 10, 9, 9 and give "10%2C9". No rows leave the value empty.
  std::stable_sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  std::string value;
  for (const auto& s : serials) {
    if (!value.empty()) value += "%2C";
    value += s;
  }
  return "serialNumbers=" + value;
}

http::ClientRequest bulk_batch_request(const BulkBatch& batch, std::span<const ble::SensorReading> rows) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = batch.url;
  request.headers.set("Content-Type", "application/json");
  // The two credentials are independent, so a batch with both sends both headers.
  if (!batch.bearer_token.empty()) request.headers.set("Authorization", "Bearer " + batch.bearer_token);
  if (!batch.api_key.empty()) request.headers.set("x-api-key", batch.api_key);
  request.body = protocol::bulk_body_json(rows);
  return request;
}

expected<std::uint64_t, ble::BleError> read_bulk_confirmation(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) {
    return tl::unexpected(ble::BleError::http(http::ClientError{http::ClientError::Kind::Transfer, parsed.error().to_string()}));
  }
  const auto& doc = *parsed;
  // The contains test guards the lookup, since [] on a const object needs an existing key. The
  // string "true" or the number 1 does not pass.
  if (!doc.is_object() || !doc.contains("success") || doc["success"] != true) {
    return tl::unexpected(ble::BleError::storage("bulk insert response did not confirm success"));
  }
  const auto count = doc.find("count");
  // Only signed values get the sign test: an unsigned 9223372036854775808 read as int64 would look
  // negative. Zero passes, 5.0 does not.
  if (count == doc.end() || !count->is_number_integer() ||
      (!count->is_number_unsigned() && count->get<std::int64_t>() < 0)) {
    return tl::unexpected(ble::BleError::storage("bulk insert response did not include a valid count"));
  }
  // Not compared with the rows sent; that is left to the caller.
  return count->get<std::uint64_t>();
}

}  // namespace vellmor::sensor_sync
