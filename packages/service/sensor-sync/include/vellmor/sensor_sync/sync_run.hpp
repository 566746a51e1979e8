#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/foreground_lock.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/sensor_sync/bulk_upload.hpp"
#include "vellmor/sensor_sync/log_download.hpp"
#include "vellmor/sensor_sync/log_erase.hpp"
#include "vellmor/sensor_sync/manifest_store.hpp"

namespace vellmor::sensor_sync {

// The sync settings of the [ble] table.
struct SyncSettings {
  std::string source = "ble-desktop";
  std::uint64_t sync_stall_secs = 8;
  std::uint32_t connect_retries = 3;
};

// Where synced readings go: the [storage] table's fields that the sync reads.
struct StorageSettings {
  std::string timescale_api_url = "http://localhost:3001";
  std::optional<std::string> supabase_url;
  std::optional<std::string> firebase_project_id;
  std::optional<std::string> firebase_region;
};

// The run's bounds; the defaults are the product's.
struct SyncTimings {
  std::chrono::milliseconds download_lease_wait{30'000};
  std::chrono::milliseconds erase_lease_wait{15'000};
  std::chrono::milliseconds exchange_bound{120'000};
  std::chrono::milliseconds erase_budget{60'000};
  std::chrono::milliseconds erase_retry_margin{25'000};
  std::chrono::milliseconds erase_settle{800};
  std::chrono::milliseconds erase_prime{400};
  std::chrono::milliseconds erase_after_write{800};
  std::chrono::milliseconds scan_window{5'000};
  std::uint32_t scan_attempts = 3;
};

// What the run needs from the program that hosts it.
struct SyncEnvironment {
  std::shared_ptr<ble::ForegroundLock> foreground_lock;
  ble::LockPathSource lock_path = ble::desktop_lock_path();
  ble::BleTimings ble_timings{};
  ManifestStore store{""};
  // Called with (serial, received, total) during the download.
  std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)> progress;
  PinnedClientSource pinned_client;
  // The Edge target's x-api-key: the daemon's writer sets one, the desktop never does.
  std::string edge_api_key;
  std::string cloud_functions_domain = "cloudfunctions.net";
  SyncTimings timings{};
  DownloadPauses pauses{};
  UploadLimits upload_limits{};
};

struct SyncSummary {
  std::string firmware_version;
  std::uint64_t points_persisted = 0;
  std::uint32_t points_synced = 0;
  std::uint32_t total_points = 0;
  bool download_complete = false;
  bool logs_cleared = false;
  friend bool operator==(const SyncSummary&, const SyncSummary&) = default;
};

inline constexpr const char* cloud_function_name = "QuintelK9BrightMossLark57392846";

// The Edge Server sharing the signed-in origin, or the cloud function; decided before the
// radio is touched.
expected<UploadTarget, std::string> choose_upload_target(const std::string& access_token,
                                                         const StorageSettings& storage,
                                                         const std::string& cloud_functions_domain);

// Eight upper-case hexadecimal digits.
std::string sync_serial_text(std::uint32_t serial);

// One sync of one sensor: target, download (radio held), stage, upload, and the erase of the
// sensor's log only after every reading of a complete download was confirmed.
boost::asio::awaitable<expected<SyncSummary, std::string>> run_ble_sync(std::string access_token,
                                                                        std::uint32_t serial_number,
                                                                        SyncSettings settings, StorageSettings storage,
                                                                        SyncEnvironment& env);

// The stage-and-upload step on a finished download: drop a manifest whose log was erased, merge
// with a pending one, persist, upload. Returns the readings confirmed and whether the download
// was complete and confirmed (the condition for the erase), with the stored manifest and the
// downloaded log's identity for the erase.
struct StagedUpload {
  std::uint64_t points_persisted = 0;
  bool erase_allowed = false;
  std::optional<SyncManifest> manifest;  // when the erase is allowed
  DownloadedLog log;
};
boost::asio::awaitable<expected<StagedUpload, std::string>> stage_and_upload(const ManifestStore& store,
                                                                           const UploadTarget& target,
                                                                           std::uint32_t serial_number,
                                                                           SyncDownload download,
                                                                           const UploadLimits& limits);

// The erase after persistence, with its attempts, on a radio lease the caller holds. Before
// the erase the sensor's log is read again: one that is not the downloaded log (another count or
// newest record) is kept (and erased at a later sync). `before_erase` runs right before each
// erase command. True when the log was erased.
boost::asio::awaitable<bool> erase_log_after_persist(ble::BleAdapter adapter, ble::PeripheralHandle peripheral,
                                                     std::uint32_t serial_number, DownloadedLog downloaded,
                                                     std::uint32_t connect_retries, const SyncTimings& timings,
                                                     const DownloadPauses& pauses, BeforeErase before_erase = {});

}  // namespace vellmor::sensor_sync
