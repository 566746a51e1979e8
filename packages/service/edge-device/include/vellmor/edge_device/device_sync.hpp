#pragma once

// One sync run of one sensor: the radio, the log download, the durable store and upload, and
// the erase of the sensor's log once its readings are confirmed and marked so on disk.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_device/retry_state.hpp"
#include "vellmor/edge_device/service_loop.hpp"
#include "vellmor/edge_device/service_state.hpp"
#include "vellmor/edge_device/storage_writer.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/sensor_sync/log_download.hpp"
#include "vellmor/sensor_sync/log_erase.hpp"

namespace vellmor::edge {

// The sensor's own pauses and the erase's radio wait; the defaults are the product's, tests
// shorten them.
struct DeviceSyncTimings {
  sensor_sync::DownloadPauses download{};
  sensor_sync::EraseSteps erase{.prime_by_subscription = true};
  std::chrono::steady_clock::duration erase_lease_wait = std::chrono::seconds(15);
};

// What the loop lends a run; everything must outlive it.
struct DeviceSyncRun {
  ServiceState& state;
  const ble::BleAdapter& adapter;
  const BleConfig& ble;
  const StorageWriter& writer;
  const std::optional<SyncRetryStore>& retry_store;  // none: uploads without durable staging
  const DeviceSyncTimings& timings;
};

// The body: the points received from the sensor in this run, or the run's error.
boost::asio::awaitable<expected<std::uint32_t, ble::BleError>> sync_device_task(const DeviceSyncRun& run,
                                                                                const DiscoveredDevice& device);

// The entry: refuses a serial already syncing (no event, no counter), then announces the run,
// runs the body and counts and publishes its end. The status is left for the loop to reset.
boost::asio::awaitable<void> run_device_sync(const DeviceSyncRun& run, const DiscoveredDevice& device);

// The loop's sync chain: the writer from [storage], the retry store in the sync state directory
// (prefix "sync"), and run_device_sync for every device it is handed.
DeviceSyncerFactory device_syncer_factory(DeviceSyncTimings timings = {});

}  // namespace vellmor::edge
