#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::sensor_sync {

using ble::BleError;
using ble::SensorReading;

// Called with (points received so far, points declared), before the next wait.
using ProgressCallback = std::function<void(std::uint32_t received, std::uint32_t total)>;

// The sensor's own pauses between the steps of the exchange; tests may shorten them.
struct DownloadPauses {
  std::chrono::milliseconds settle{400};         // after the connection, before the priming read
  std::chrono::milliseconds after_request{100};  // after the multi-point request
  std::chrono::milliseconds before_description{1000};
  std::chrono::milliseconds before_records{1000};
  std::chrono::milliseconds after_records{1};
  std::chrono::milliseconds idle_poll{50};  // after an empty or short packet
};

struct SyncExchangeInput {
  ble::PeripheralHandle connection;  // connected, services discovered
  std::uint32_t serial_number = 0;
  std::uint8_t fw_major = 0;
  std::uint8_t fw_minor = 0;
  std::string source = "ble-desktop";
  std::uint64_t stall_secs = 8;
  ProgressCallback progress;
  DownloadPauses pauses{};
  // Past this instant the exchange gives up at its next step with BleSyncCancelled. Checked
  // between steps rather than by cancelling a step in flight: every step has its own bound.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct SyncDownload {
  std::vector<SensorReading> readings;  // newest first, as the records arrived
  // Every record that arrived, also past the declared total: such a download is not complete.
  std::uint32_t points_received = 0;
  std::uint32_t total_points = 0;
  std::uint16_t interval = 0;
  std::string firmware_version;
  // The log's first (newest) record as the sensor sent it: the erase checks it is still there.
  std::optional<ble::SensorLogRecord> newest_record;
};

// What identifies the downloaded log to the erase: its declared count and its newest record.
struct DownloadedLog {
  std::uint32_t points = 0;
  std::optional<ble::SensorLogRecord> newest;
};
inline DownloadedLog downloaded_log(const SyncDownload& d) { return {d.total_points, d.newest_record}; }

// "major.(minor & 15).(minor >> 4)"
std::string sensor_firmware_version(std::uint8_t fw_major, std::uint8_t fw_minor);

// Reads the sensor's whole history log over the open connection: prime, request, description,
// then the records until the declared count. Never erases. A download past its deadline keeps
// nothing. Disconnects on the stall, the refused point
// count, the empty log and the normal end; on a failed read or write it leaves that to the caller.
boost::asio::awaitable<expected<SyncDownload, BleError>> download_sensor_log(SyncExchangeInput input);

// Writes "S", reads the sync description and then the log's first record: the log the sensor
// holds now. `newest` is empty when the sensor ends the log before any record; a sensor that
// sends no record within `record_wait` is an error.
boost::asio::awaitable<expected<DownloadedLog, BleError>> read_log_head(const ble::PeripheralHandle& connection,
                                                                        std::chrono::milliseconds before_description,
                                                                        std::chrono::milliseconds idle_poll,
                                                                        std::chrono::milliseconds record_wait);

}  // namespace vellmor::sensor_sync
