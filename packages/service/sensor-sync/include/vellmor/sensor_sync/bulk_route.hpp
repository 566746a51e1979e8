#pragma once

// The time-series API's bulk route as every uploader of readings speaks it: the request of one
// batch and the reading of its answer. The uploaders differ only in their bounds, logs and texts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::sensor_sync {

inline constexpr std::size_t bulk_batch_rows = 1000;

// The base URL without its trailing "/" characters.
std::string bulk_base_url(std::string_view url);

// "serialNumbers=10%2C9": the batch's distinct serials as signed decimal text, in byte order.
std::string bulk_serial_query(std::span<const ble::SensorReading> rows);

struct BulkBatch {
  std::string url;           // the route's full URL, query included
  std::string bearer_token;  // sent when not empty
  std::string api_key;       // sent as x-api-key when not empty
};

// POST with the compact {"readings":[…]} body of the rows.
http::ClientRequest bulk_batch_request(const BulkBatch& batch, std::span<const ble::SensorReading> rows);

// The count a 2xx answer's body confirms: success must be true and count a non-negative JSON
// integer. A body that is not JSON is the Http error of the decoding; the other faults are the
// storage errors "bulk insert response did not confirm success" and "bulk insert response did
// not include a valid count".
expected<std::uint64_t, ble::BleError> read_bulk_confirmation(std::string_view body);

}  // namespace vellmor::sensor_sync
