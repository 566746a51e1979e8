#pragma once

// The uploads of the storage writer: the one path by which the daemon stores readings, the
// time-series API's bulk route with every row confirmed by the API's count. Shared by the
// device service and the controller link; the writer itself (URL, key, client) is built by
// new_storage_writer from the [storage] settings.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/edge_config/storage_writer.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

using ble::BleError;
using ble::SensorReading;

// One whole upload, all its batches together.
inline constexpr std::chrono::seconds bulk_insert_deadline{30};

// The public upload: bulk_insert_readings under the deadline (tests shorten it). Returns the
// rows the API confirmed. The writer and the rows must stay alive until the upload ends. Any
// number of uploads may share one writer at once.
boost::asio::awaitable<expected<std::uint64_t, BleError>> insert_readings(
    const StorageWriter& writer, std::span<const SensorReading> rows,
    std::chrono::steady_clock::duration deadline = bulk_insert_deadline);

// Batches of at most 1000 rows, one after the other; each must be confirmed whole. Batches
// confirmed before a failure stay stored: nothing is retried here.
boost::asio::awaitable<expected<std::uint64_t, BleError>> bulk_insert_readings(const StorageWriter& writer,
                                                                               std::span<const SensorReading> rows);

// One upload raced against a deadline counted from this call; an expired deadline abandons the
// request in flight: "bulk insert timed out after {} seconds".
boost::asio::awaitable<expected<std::uint64_t, BleError>> bulk_insert_with_timeout(
    boost::asio::awaitable<expected<std::uint64_t, BleError>> upload,
    std::chrono::steady_clock::duration deadline = bulk_insert_deadline);

// "bulk insert confirmed {} of {} readings" unless the numbers are equal.
expected<void, BleError> check_confirmed_count(std::uint64_t confirmed, std::uint64_t expected);

}  // namespace vellmor::edge
