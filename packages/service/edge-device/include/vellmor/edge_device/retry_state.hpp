#pragma once

// The durable retry state of the sync runs: per sensor one manifest on disk, written before any
// upload and marked confirmed only once the time-series API confirmed every reading, so that a
// failed upload, a crash or a restart never loses a reading the sensor may already have erased.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/sensor_sync/log_download.hpp"
#include "vellmor/sensor_sync/manifest.hpp"
#include "vellmor/sensor_sync/manifest_store.hpp"

namespace vellmor::edge {

struct StorageWriter;
using sensor_sync::SyncManifest;

// The sync state directory and the file-name prefix of its manifests.
struct SyncRetryStore {
  std::filesystem::path directory;
  std::string prefix = "sync";

  sensor_sync::ManifestStore manifests() const { return {directory, prefix}; }
};

inline constexpr const char* retry_anchor_text =
    "BLE history changed incompatibly with pending retry state; prior data was preserved and the current log was "
    "anchored for retry";

// The storage error a sync ends with when the sensor's log could not be combined with the stored
// manifest: both histories are on disk, the current log as the new pending manifest.
ble::BleError retry_anchor();

// The serial's current manifest, pending or confirmed; none without a file. Runs on the blocking
// pool; a failed task is "manifest task failed: {}".
boost::asio::awaitable<expected<std::optional<SyncManifest>, ble::BleError>> load_retry_manifest(SyncRetryStore store,
                                                                                                 std::int64_t serial);

// Makes the manifest its serial's only one, on the blocking pool.
boost::asio::awaitable<expected<void, ble::BleError>> persist_retry_manifest(SyncRetryStore store,
                                                                            SyncManifest manifest);

// Whether the serial has readings waiting for the API: a pending manifest. A confirmed one does
// not count, or a sensor with an empty log would be due for ever.
boost::asio::awaitable<expected<bool, ble::BleError>> has_pending_retry(SyncRetryStore store, std::int64_t serial);

// Told the number of readings after each upload that the API confirmed and that is marked
// confirmed on disk.
using StoredReadings = std::function<void(std::uint64_t count)>;

// After a download with readings: load, combine, persist, upload, mark confirmed, persist. A
// manifest whose log the sensor was asked to erase is no longer combined with: the log starts
// afresh. An incompatible log first finishes the prior manifest's upload when it is pending, then
// stores the log as the new pending manifest and ends with the retry anchor. Success leaves the
// serial's manifest confirmed on disk, the condition for any erase.
boost::asio::awaitable<expected<void, ble::BleError>> store_downloaded_readings(const SyncRetryStore& store,
                                                                               const StorageWriter& writer,
                                                                               std::int64_t serial,
                                                                               sensor_sync::SyncDownload download,
                                                                               const StoredReadings& stored);

// Records on the serial's manifest that its log is about to be erased; none: nothing to record.
boost::asio::awaitable<expected<void, ble::BleError>> mark_erase_requested(const SyncRetryStore& store,
                                                                          std::int64_t serial);

// After a download of an empty log: a pending manifest is uploaded and marked confirmed; none, or
// a confirmed one, leaves everything as it is.
boost::asio::awaitable<expected<void, ble::BleError>> finish_pending_retry(const SyncRetryStore& store,
                                                                          const StorageWriter& writer,
                                                                          std::int64_t serial,
                                                                          const StoredReadings& stored);

}  // namespace vellmor::edge
