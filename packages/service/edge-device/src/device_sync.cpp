/*
 * Runs one sensor's sync from radio to storage and, when all is stored, erases the sensor's log. A
 * run marks the serial as syncing, downloads the log under a radio lease, gives the radio back,
 * stores the readings and takes a second lease for the erase. The order protects the data: a
 * failed download or store returns before the erase is reached. Errors up to the store fail the
 * run, whereas erase problems are only logged. The syncer class owns the adapter, settings and
 * writer that each run borrows.
 */
#include "vellmor/edge_device/device_sync.hpp"

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
using ble::BleError;
using Outcome = expected<std::uint32_t, BleError>;
constexpr std::string_view device_sync_target = "vellmor_core";

// Without retry state the readings go straight to the API.
asio::awaitable<expected<void, BleError>> upload_directly(const StorageWriter& writer, sensor_sync::SyncDownload download,
                                                          const StoredReadings& stored) {
  auto confirmed = co_await insert_readings(writer, download.readings);
  if (!confirmed) co_return tl::unexpected(std::move(confirmed.error()));
  // An upload that returns without an error may still have confirmed too few rows. With 999 of
  // 1000 confirmed the run fails here, before the caller can reach the erase.
  if (auto all = check_confirmed_count(*confirmed, download.readings.size()); !all) {
    co_return tl::unexpected(std::move(all.error()));
  }
  stored(*confirmed);
  co_return expected<void, BleError>{};
}

// Runs on a radio lease the caller holds; every failure is only logged.
asio::awaitable<void> erase_after_persist(const DeviceSyncRun& run, const ble::PeripheralHandle& peripheral,
                                          std::uint32_t serial, sensor_sync::DownloadedLog downloaded) {
  using Erase = sensor_sync::EraseAttempt::Outcome;
  // On disk before "G", so that the next sync starts the new log afresh even when this run
  // never learns whether the erase happened.
  sensor_sync::BeforeErase mark;
  // Without a retry store the mark stays empty, as there is no manifest to record the erase on.
  // The lambda's coroutine reads its captures from the lambda object, which this frame keeps alive
  // during the attempt.
  if (run.retry_store) {
    mark = [&store = *run.retry_store, serial]() -> asio::awaitable<expected<void, std::string>> {
      auto marked = co_await mark_erase_requested(store, serial);
      if (!marked) co_return tl::unexpected(marked.error().to_string());
      co_return expected<void, std::string>{};
    };
  }
  const auto attempt = co_await sensor_sync::attempt_log_erase(peripheral, downloaded, run.ble.connect_retries,
                                                               run.timings.erase, std::nullopt, mark);
  if (attempt.outcome == Erase::Erased) {
    log::info(device_sync_target, "post-persist erase command accepted", {{"serial", serial}});
    co_return;
  }
  // The outcomes below leave the log in place or unconfirmed as erased, so the link is dropped
  // before the reason is logged. None of them reaches the caller, and the sync still counts as
  // completed.
  co_await ble::disconnect_peripheral(peripheral);
  if (attempt.outcome == Erase::Grown) {
    // Points logged since the download would go with the erase; the next sync stores them first.
    log::warn(device_sync_target, "post-persist log erase skipped: the log grew since the download",
              {{"serial", serial}, {"downloaded", downloaded.points}, {"points", attempt.points_now}});
    co_return;
  }
  if (attempt.outcome == Erase::Changed) {
    log::warn(device_sync_target, "post-persist log erase skipped: the log is not the one downloaded",
              {{"serial", serial}, {"downloaded", downloaded.points}, {"points", attempt.points_now}});
    co_return;
  }
  log::warn(device_sync_target, "post-persist log erase failed", {{"serial", serial}, {"error", attempt.failure}});
}

// Lives for one run of the service loop. It owns what the runs use except the service state, which
// it only refers to and which must outlive it.
class Syncer : public DeviceSyncer {
 public:
  Syncer(DeviceSyncerInputs inputs, DeviceSyncTimings timings)
      : state_(inputs.state),
        adapter_(std::move(inputs.adapter)),
        ble_(std::move(inputs.ble)),
        writer_(new_storage_writer(inputs.storage.timescale_api_url, inputs.storage.timescale_api_key)),
        retry_store_(SyncRetryStore{std::move(inputs.sync_state_dir), "sync"}),
        timings_(std::move(timings)) {}

  asio::awaitable<void> sync(const DiscoveredDevice& device) override {
    // The temporary run lives until this co_await has finished, so the references held by the
    // coroutines below it stay valid.
    co_await run_device_sync(DeviceSyncRun{state_, adapter_, ble_, writer_, retry_store_, timings_}, device);
  }
  asio::awaitable<expected<bool, BleError>> retry_pending(std::uint32_t serial) override {
    // The constructor always fills the store, which is why it is used without a check.
    co_return co_await has_pending_retry(*retry_store_, serial);
  }

 private:
  ServiceState& state_;
  ble::BleAdapter adapter_;
  BleConfig ble_;
  StorageWriter writer_;
  std::optional<SyncRetryStore> retry_store_;
  DeviceSyncTimings timings_;
};

}  // namespace

// Returns the points received from the sensor, not the rows stored. A value therefore also covers
// runs whose erase was skipped or failed.
asio::awaitable<Outcome> sync_device_task(const DeviceSyncRun& run, const DiscoveredDevice& device) {
  const auto serial = device.advertising.serial_number;
  auto lease = co_await run.state.acquire_radio_lease();
  if (!lease) co_return tl::unexpected(std::move(lease.error()));
  auto peripheral = co_await ble::peripheral_by_id(run.adapter, device.peripheral_id);
  if (!peripheral) co_return tl::unexpected(std::move(peripheral.error()));
  // A link left open by a client that died would refuse every connect as AlreadyConnected.
  co_await ble::disconnect_peripheral(*peripheral);
  if (auto connected = co_await ble::connect_peripheral(*peripheral, run.ble.connect_retries); !connected) {
    // A failed connect may still leave a link behind, which would get in the way of the next
    // attempt.
    co_await ble::disconnect_peripheral(*peripheral);
    co_return tl::unexpected(std::move(connected.error()));
  }

  sensor_sync::SyncExchangeInput input;
  input.connection = *peripheral;
  input.serial_number = serial;
  input.fw_major = device.advertising.fw_major;
  input.fw_minor = device.advertising.fw_minor;
  input.source = run.ble.source;
  input.stall_secs = run.ble.sync_stall_secs;
  input.pauses = run.timings.download;
  ServiceState& state = run.state;
  // Captures the service state rather than the run, along with a copy of the serial, since the
  // callback is handed over to the download.
  input.progress = [&state, serial](std::uint32_t received, std::uint32_t total) {
    state.send(event::SyncProgress{serial, received, total});
  };
  auto download = co_await sensor_sync::download_sensor_log(std::move(input));
  // Done before the result is looked at, so a failed download also ends with the link closed, and
  // before the lease is given up, while the radio is still ours.
  co_await ble::disconnect_peripheral(*peripheral);
  // The radio is free for the loop and other programs while the readings are stored.
  ble::release_radio_lease(std::move(*lease));
  if (!download) co_return tl::unexpected(std::move(download.error()));

  // These three values are taken now because the download is moved into the store step below, and
  // the erase decision needs them afterwards.
  const std::uint32_t received = download->points_received;
  const std::uint32_t total = download->total_points;
  const auto downloaded = sensor_sync::downloaded_log(*download);
  StoredReadings stored = [&state, serial](std::uint64_t count) {
    state.send(event::StorageWriteCompleted{serial, count});
  };
  if (download->readings.empty()) {
    // Only a log that is really empty finishes an earlier pending upload. If the sensor reported
    // 40 points and none arrived, the stored manifest is left alone.
    if (received == 0 && total == 0 && run.retry_store) {
      if (auto finished = co_await finish_pending_retry(*run.retry_store, run.writer, serial, stored); !finished) {
        co_return tl::unexpected(std::move(finished.error()));
      }
    }
    co_return received;
  }
  expected<void, BleError> saved;
  if (run.retry_store) {
    saved = co_await store_downloaded_readings(*run.retry_store, run.writer, serial, std::move(*download), stored);
  } else {
    saved = co_await upload_directly(run.writer, std::move(*download), stored);
  }
  // The guard for the erase: past this line the readings are confirmed by the API and, with a
  // retry store, the manifest is marked so on disk.
  if (!saved) co_return tl::unexpected(std::move(saved.error()));

  // Only a complete download may be erased: a short one keeps the rest on the sensor.
  if (total == 0 || received != total) co_return received;
  // Unlike the first lease, this wait is limited. The readings are already stored, so giving up
  // only leaves the log on the sensor. The lease stays in scope until the erase attempt has
  // returned.
  auto erase_lease = co_await run.state.acquire_radio_lease(run.timings.erase_lease_wait);
  if (!erase_lease) {
    if (radio_busy(erase_lease.error())) {
      log::warn(device_sync_target, "post-persist log erase skipped while BLE radio remained busy", {{"serial", serial}});
    } else {
      log::warn(device_sync_target, "post-persist log erase lease unavailable",
                {{"serial", serial}, {"error", erase_lease.error().to_string()}});
    }
    co_return received;
  }
  co_await erase_after_persist(run, *peripheral, serial, downloaded);
  co_return received;
}

// Wraps the sync with everything that clients see of it: the syncing set, status, counters and
// events. The outcome ends here as a counter and an event and is not returned.
asio::awaitable<void> run_device_sync(const DeviceSyncRun& run, const DiscoveredDevice& device) {
  const auto serial = device.advertising.serial_number;
  auto mark = run.state.begin_syncing(serial);
  // Another run for this serial is under way, so this one leaves without touching status, counters
  // or events.
  if (!mark) co_return;
  run.state.set_status(ServiceStatus{ServiceStatus::State::Syncing, serial});
  run.state.send(event::SyncStarted{serial});
  auto outcome = co_await sync_device_task(run, device);
  // Taken out of the set before the final event, and the counters are updated before it too. A
  // client that asks for the status on sync_completed then finds the serial gone and the run
  // counted.
  mark.reset();
  if (outcome) {
    run.state.count_sync_completed(*outcome);
    run.state.send(event::SyncCompleted{serial, *outcome});
  } else {
    run.state.count_sync_failed();
    run.state.send(event::SyncFailed{serial, outcome.error().to_string()});
  }
}

DeviceSyncerFactory device_syncer_factory(DeviceSyncTimings timings) {
  // The timings are captured by value, so the factory can be called again for each run of the
  // loop.
  return [timings](DeviceSyncerInputs inputs) -> expected<std::unique_ptr<DeviceSyncer>, BleError> {
    return std::make_unique<Syncer>(std::move(inputs), timings);
  };
}

}  // namespace vellmor::edge
