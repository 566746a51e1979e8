/*
 * Performs one complete sync: choose the upload target, download the log over Bluetooth, save it
 * to disk, upload it and, for a complete log, erase it on the sensor. The order protects the
 * readings, since the erase comes only after storage has confirmed the full count. The manifest
 * store carries state between runs: a pending manifest is merged with the next download, a
 * confirmed one is dropped. The radio lease is held for the download and again for the erase, but
 * not during the upload. Failures up to the confirmed upload fail the run; later ones only leave
 * the log uncleared.
 */
#include "vellmor/sensor_sync/sync_run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/cloud_function.hpp"
#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/sensor_sync/log_erase.hpp"
#include "vellmor/sensor_sync/manifest_merge.hpp"
#include "vellmor/sensor_sync/origin.hpp"

namespace vellmor::sensor_sync {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view run_target = "vellmor_desktop_lib::ble_commands";

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

using Run = expected<SyncSummary, std::string>;

// The download phase's result: the download, or the run's error text.
asio::awaitable<expected<std::pair<SyncDownload, ble::DiscoveredDevice>, std::string>> download_phase(
    std::uint32_t serial, const SyncSettings& settings, SyncEnvironment& env) {
  const std::string serial_text = sync_serial_text(serial);
  // The lease is taken before the scan and given back after the disconnect, so that it covers the
  // whole exchange with the sensor.
  auto lease = co_await ble::acquire_radio_lease(env.timings.download_lease_wait, env.foreground_lock, env.lock_path);
  if (!lease) co_return tl::unexpected(lease.error());
  auto adapter = co_await ble::scanner_adapter(env.ble_timings);
  if (!adapter) co_return tl::unexpected("BLE adapter error: " + adapter.error().to_string());
  log::info(run_target, fmt::format("ble_sync_device: scanning for {}", serial_text));
  auto found =
      co_await ble::find_peripheral_by_serial(*adapter, serial, env.timings.scan_window, env.timings.scan_attempts);
  if (!found) co_return tl::unexpected(fmt::format("{} not found: {}", serial_text, found.error().to_string()));
  auto peripheral = co_await ble::peripheral_by_id(*adapter, found->peripheral_id);
  if (!peripheral) co_return tl::unexpected(fmt::format("{} resolve error: {}", serial_text, peripheral.error().to_string()));
  log::info(run_target, fmt::format("ble_sync_device: connecting to {}", serial_text));
  // A link left open by a client that died would refuse every connect as AlreadyConnected.
  co_await ble::disconnect_peripheral(*peripheral);
  auto connected = co_await ble::connect_peripheral(*peripheral, settings.connect_retries);
  if (!connected) {
    co_await ble::disconnect_peripheral(*peripheral);
    // Delivered only when crash reporting is on.
    crash_report::capture_message(crash_report::Level::Warning, "BLE connection failed: " + connected.error().to_string());
    co_return tl::unexpected("connection failed: " + connected.error().to_string());
  }

  SyncExchangeInput input;
  input.connection = *peripheral;
  input.serial_number = serial;
  input.fw_major = found->advertising.fw_major;
  input.fw_minor = found->advertising.fw_minor;
  input.source = settings.source;
  input.stall_secs = settings.sync_stall_secs;
  input.pauses = env.pauses;
  auto progress = env.progress;
  input.progress = [progress, serial](std::uint32_t received, std::uint32_t total) {
    if (progress) progress(serial, received, total);
  };
  // Counted from here, so the time spent on the lease, the scan and the connect does not use up
  // the bound of the exchange.
  input.deadline = Clock::now() + env.timings.exchange_bound;
  const auto deadline = *input.deadline;
  auto outcome = co_await download_sensor_log(std::move(input));
  co_await ble::disconnect_peripheral(*peripheral);
  // Given back before returning, so that the upload does not keep others from the radio.
  ble::release_radio_lease(std::move(*lease));
  // A failure after the deadline is reported as a timeout whatever its own text; a download that
  // succeeded is kept even if it ended late.
  if (!outcome && Clock::now() >= deadline) {
    co_return tl::unexpected(fmt::format("sync timed out after {} seconds",
                                         std::chrono::duration_cast<std::chrono::seconds>(env.timings.exchange_bound).count()));
  }
  if (!outcome) co_return tl::unexpected("sync failed: " + outcome.error().to_string());
  co_return std::pair{std::move(*outcome), std::move(*found)};
}

}  // namespace

std::string sync_serial_text(std::uint32_t serial) { return fmt::format("{:08X}", serial); }

// The token is checked first, since both kinds of target carry it. A Firebase project wins over an
// Edge server when both are configured, and a blank project id counts as none.
expected<UploadTarget, std::string> choose_upload_target(const std::string& access_token, const StorageSettings& storage,
                                                         const std::string& cloud_functions_domain) {
  if (trim(access_token).empty()) return tl::unexpected(std::string("authentication is required for BLE data ingestion"));
  UploadTarget t;
  t.access_token = access_token;
  if (!blank(storage.firebase_project_id)) {
    auto url = ble::cloud_function_url(trim(*storage.firebase_project_id), storage.firebase_region.value_or(""),
                                       cloud_function_name, cloud_functions_domain);
    if (!url) return tl::unexpected(std::move(url.error()));
    t.kind = UploadTarget::Kind::Cloud;
    t.url = std::move(*url);
    return t;
  }
  if (!storage.supabase_url) {
    return tl::unexpected(std::string("no storage target configured: sign in to Vellmor Cloud, or connect an Edge server"));
  }
  // The access token goes with the upload, so the proxy must have the same scheme, host and port
  // as the Supabase URL. A URL that does not parse is refused here as well.
  if (!urls_share_origin(storage.timescale_api_url, *storage.supabase_url)) {
    return tl::unexpected(std::string("Timescale proxy must share the authenticated Supabase origin"));
  }
  t.kind = UploadTarget::Kind::Edge;
  t.url = storage.timescale_api_url;
  return t;
}

// Brings the stored manifest and the new download together. A confirmed manifest is dropped first.
// Then an empty download only retries what is pending, a merge is saved and uploaded, and a
// conflict uploads the earlier readings and saves the new ones for the next run. A failed upload
// leaves the manifest on disk for a later try.
asio::awaitable<expected<StagedUpload, std::string>> stage_and_upload(const ManifestStore& store,
                                                                    const UploadTarget& upload_target,
                                                                    std::uint32_t serial, SyncDownload download,
                                                                    const UploadLimits& limits) {
  const std::string serial_text = sync_serial_text(serial);
  auto pending = store.load(serial);
  if (!pending) co_return tl::unexpected(pending.error().to_string());
  if (*pending && (*pending)->persistence == ManifestPersistence::Confirmed) {
    // Its readings are stored and the erase of their log was sent: the sensor's log may be a new
    // one whose values only look like them, so it is never merged into.
    if (auto cleared = store.clear(serial); !cleared) co_return tl::unexpected(cleared.error().to_string());
    log::info(run_target, fmt::format("ble_sync_device: removed the stored manifest of an erased log for {}", serial_text));
    pending->reset();
  }

  // There is nothing new to merge, so only the pending readings are sent, and the result does not
  // allow an erase.
  if (download.readings.empty()) {
    if (!*pending) co_return StagedUpload{};
    const auto& readings = (*pending)->readings;
    auto confirmed = co_await post_bulk_readings(upload_target, readings, serial, limits);
    if (!confirmed) {
      log::warn(run_target, fmt::format("ble_sync_device: pending storage recovery failed for {}: {}", serial_text,
                                    confirmed.error()));
      co_return tl::unexpected("pending sensor data could not be saved: " + confirmed.error());
    }
    // A partial count is an error and the manifest stays, so the next run can send its readings
    // again.
    if (*confirmed != readings.size()) {
      co_return tl::unexpected(
          fmt::format("pending sensor data confirmed {} of {} readings", *confirmed, readings.size()));
    }
    if (auto cleared = store.clear(serial); !cleared) co_return tl::unexpected(cleared.error().to_string());
    log::info(run_target, fmt::format("ble_sync_device: recovered {} pending readings for {}", readings.size(), serial_text));
    co_return StagedUpload{readings.size(), false, {}, {}};
  }

  // A total of 0 does not count as complete, so it cannot lead to an erase: 0 of 0 gives false,
  // 119 of 120 false and 120 of 120 true.
  const bool complete = download.total_points != 0 && download.points_received == download.total_points;
  // Taken before the readings are moved into the merge on the next line; the erase later checks
  // the sensor's log against it.
  const auto identity = downloaded_log(download);
  auto outcome = update_sync_manifest(std::move(*pending), serial, download.interval, download.firmware_version,
                                      download.points_received, download.total_points, std::move(download.readings));
  if (auto* merged = std::get_if<Merged>(&outcome)) {
    // Saved before the upload, so that the readings outlast a failed upload or a crash: the next
    // run loads this manifest and merges with it.
    if (auto persisted = store.persist(merged->manifest); !persisted) {
      co_return tl::unexpected(persisted.error().to_string());
    }
    const auto& readings = merged->manifest.readings;
    auto confirmed = co_await post_bulk_readings(upload_target, readings, serial, limits);
    if (!confirmed) {
      log::warn(run_target, fmt::format("ble_sync_device: storage write failed for {}: {}", serial_text, confirmed.error()));
      co_return tl::unexpected("sensor data downloaded but storage write failed: " + confirmed.error());
    }
    if (*confirmed != readings.size()) {
      co_return tl::unexpected(fmt::format("sensor data downloaded but storage confirmed {} of {} readings", *confirmed,
                                           readings.size()));
    }
    log::info(run_target,
              fmt::format("ble_sync_device: wrote {} stable readings to storage for {}", readings.size(), serial_text));
    // `readings` refers into the manifest, so its size is read before the move below. The manifest
    // is passed on only for a complete log, which is the case where the caller dereferences it.
    StagedUpload staged{readings.size(), complete, {}, identity};
    if (complete) staged.manifest = std::move(merged->manifest);
    co_return staged;
  }

  // The earlier readings must be confirmed before the new manifest is persisted, because `persist`
  // deletes the serial's other files. The run still ends with an error, since the new readings are
  // on disk but not uploaded; that is left to the next sync.
  auto& conflict = std::get<Conflict>(outcome);
  const auto& earlier = conflict.earlier.readings;
  auto confirmed = co_await post_bulk_readings(upload_target, earlier, serial, limits);
  if (!confirmed) {
    log::warn(run_target,
              fmt::format("ble_sync_device: pending storage recovery failed for {}: {}", serial_text, confirmed.error()));
    co_return tl::unexpected("pending sensor data could not be saved: " + confirmed.error());
  }
  if (*confirmed != earlier.size()) {
    co_return tl::unexpected(fmt::format("pending sensor data confirmed {} of {} readings", *confirmed, earlier.size()));
  }
  if (auto persisted = store.persist(conflict.fresh); !persisted) co_return tl::unexpected(persisted.error().to_string());
  co_return tl::unexpected(std::string(
      "A previous interrupted sync was saved, but the sensor log changed. Its current log was retained; sync once "
      "more to save it safely."));
}

// Tries to erase the log, with a rescan before each retry, and returns true only when an attempt
// reports it erased. Failed attempts and failed searches share one count: if the first erase fails
// and two searches then miss the sensor, attempts goes 1, 2, 3 and the loop gives up.
asio::awaitable<bool> erase_log_after_persist(ble::BleAdapter adapter, ble::PeripheralHandle peripheral,
                                              std::uint32_t serial, DownloadedLog downloaded,
                                              std::uint32_t connect_retries, const SyncTimings& timings,
                                              const DownloadPauses& pauses, BeforeErase before_erase) {
  const std::string serial_text = sync_serial_text(serial);
  const auto erase_start = Clock::now();
  const std::uint32_t max_attempts = std::max<std::uint32_t>(connect_retries, 3);
  std::uint32_t attempts = 0;
  bool have_peripheral = true;
  for (;;) {
    if (have_peripheral) {
      ++attempts;
      // The budget is checked between the steps (each has its own bound) rather than by
      // cancelling a step in flight.
      const auto deadline = std::max(Clock::now(), erase_start + timings.erase_budget);
      EraseSteps steps;
      steps.settle = timings.erase_settle;
      steps.prime = timings.erase_prime;
      steps.after_write = timings.erase_after_write;
      steps.before_description = pauses.before_description;
      steps.idle_poll = pauses.idle_poll;
      const auto attempt = co_await attempt_log_erase(peripheral, downloaded, max_attempts, steps, deadline, before_erase);
      using Outcome = EraseAttempt::Outcome;
      // Running out of time and an ordinary failure fall through to the retry check below. Grown
      // and Changed return at once, because the log no longer matches what was saved and a retry
      // would not alter that.
      const std::optional<Outcome> result =
          attempt.outcome == Outcome::OutOfTime ? std::nullopt : std::optional<Outcome>(attempt.outcome);
      const auto& failure = attempt.failure;
      const auto now_points = attempt.points_now;
      if (!result) {
        co_await ble::disconnect_peripheral(peripheral);
        log::warn(run_target, fmt::format("ble_sync_device: post-persist log erase ran out of time for {}", serial_text));
      } else if (*result == Outcome::Erased) {
        co_return true;
      } else if (*result == Outcome::Grown) {
        co_await ble::disconnect_peripheral(peripheral);
        log::warn(run_target, fmt::format("ble_sync_device: post-persist log erase skipped for {}: the log grew from {} to {} "
                                      "points since the download; the erase waits for the next sync",
                                      serial_text, downloaded.points, now_points));
        co_return false;
      } else if (*result == Outcome::Changed) {
        co_await ble::disconnect_peripheral(peripheral);
        // The same count with another newest record: a full log that overwrote its oldest.
        log::warn(run_target, fmt::format("ble_sync_device: post-persist log erase skipped for {}: the log changed since "
                                          "the download ({} points then, {} now); the erase waits for the next sync",
                                          serial_text, downloaded.points, now_points));
        co_return false;
      } else {
        co_await ble::disconnect_peripheral(peripheral);
        log::warn(run_target, fmt::format("ble_sync_device: post-persist log erase failed for {}: {}", serial_text, failure));
      }
    }
    // The margin keeps the last part of the budget free of new retries: with a budget of 60 s and
    // a margin of 15 s, none starts once more than 45 s have passed.
    if (attempts >= 3 || Clock::now() - erase_start + timings.erase_retry_margin > timings.erase_budget) co_return false;
    // Stays false until the rescan succeeds; a `continue` below then skips the erase and comes
    // straight back to the limit check.
    have_peripheral = false;
    auto found = co_await ble::find_peripheral_by_serial(adapter, serial, timings.scan_window, 1);
    if (!found) {
      log::warn(run_target, fmt::format("ble_sync_device: {} not found for an erase retry: {}", serial_text,
                                    found.error().to_string()));
      ++attempts;
      continue;
    }
    auto handle = co_await ble::peripheral_by_id(adapter, found->peripheral_id);
    if (!handle) {
      log::warn(run_target, fmt::format("ble_sync_device: {} not found for an erase retry: {}", serial_text,
                                    handle.error().to_string()));
      ++attempts;
      continue;
    }
    peripheral = std::move(*handle);
    have_peripheral = true;
  }
}

asio::awaitable<Run> run_ble_sync(std::string access_token, std::uint32_t serial, SyncSettings settings,
                                  StorageSettings storage, SyncEnvironment& env) {
  const std::string serial_text = sync_serial_text(serial);
  // Decided before the radio is used, so a missing sign-in or storage setting fails at once,
  // without a download that has nowhere to go.
  auto upload_target = choose_upload_target(access_token, storage, env.cloud_functions_domain);
  if (!upload_target) co_return tl::unexpected(upload_target.error());
  upload_target->pinned_client = env.pinned_client;
  if (upload_target->kind == UploadTarget::Kind::Edge) upload_target->api_key = env.edge_api_key;

  auto downloaded = co_await download_phase(serial, settings, env);
  if (!downloaded) co_return tl::unexpected(downloaded.error());
  // These are references into `downloaded`, so the summary has to be filled before `download` is
  // moved into stage_and_upload.
  auto& [download, device] = *downloaded;

  SyncSummary summary;
  summary.firmware_version = download.firmware_version;
  summary.points_synced = download.points_received;
  summary.total_points = download.total_points;
  // Unlike the check in stage_and_upload, this is true for 0 of 0 points, so an empty log counts
  // as fully downloaded without leading to an erase.
  summary.download_complete = download.points_received == download.total_points;

  auto staged = co_await stage_and_upload(env.store, *upload_target, serial, std::move(download), env.upload_limits);
  if (!staged) co_return tl::unexpected(staged.error());
  summary.points_persisted = staged->points_persisted;
  // An incomplete download ends here with its manifest still pending. Past this point
  // staged->manifest holds a value, as stage_and_upload fills it whenever it allows the erase.
  if (!staged->erase_allowed) co_return summary;

  // From here on a failure is only logged and the summary returned as a success, because the
  // readings are already stored; the log then stays on the sensor for a later run.
  auto lease = co_await ble::acquire_radio_lease(env.timings.erase_lease_wait, env.foreground_lock, env.lock_path);
  if (!lease) {
    log::warn(run_target, fmt::format("ble_sync_device: post-persist erase lease unavailable for {}: {}", serial_text,
                                  lease.error()));
    co_return summary;
  }
  auto adapter = co_await ble::scanner_adapter(env.ble_timings);
  if (!adapter) {
    log::warn(run_target, fmt::format("ble_sync_device: post-persist log erase failed for {}: {}", serial_text,
                                  adapter.error().to_string()));
    co_return summary;
  }
  auto peripheral = co_await ble::peripheral_by_id(*adapter, device.peripheral_id);
  if (!peripheral) {
    log::warn(run_target, fmt::format("ble_sync_device: post-persist log erase failed for {}: {}", serial_text,
                                  peripheral.error().to_string()));
    co_return summary;
  }
  // Marked confirmed on disk before "G": if the erase happens and this run never clears the
  // manifest, the next run knows its readings are stored and starts afresh.
  SyncManifest confirmed = std::move(*staged->manifest);
  confirmed.persistence = ManifestPersistence::Confirmed;
  const ManifestStore& store = env.store;
  // The callback refers to locals of this coroutine, which stay alive because the erase is awaited
  // here. It returns an error when the mark could not be written.
  BeforeErase mark = [&store, &confirmed]() -> asio::awaitable<expected<void, std::string>> {
    auto persisted = store.persist(confirmed);
    if (!persisted) co_return tl::unexpected(persisted.error().to_string());
    co_return expected<void, std::string>{};
  };
  summary.logs_cleared = co_await erase_log_after_persist(*adapter, *peripheral, serial, staged->log,
                                                          settings.connect_retries, env.timings, env.pauses, mark);
  if (summary.logs_cleared) {
    // A failed cleanup is only logged: the file left behind is marked Confirmed, so the next run
    // clears it before merging.
    if (auto cleared = env.store.clear(serial); !cleared) {
      log::warn(run_target, fmt::format("ble_sync_device: pending manifest cleanup failed for {}: {}", serial_text,
                                    cleared.error().to_string()));
    }
  }
  ble::release_radio_lease(std::move(*lease));
  co_return summary;
}

}  // namespace vellmor::sensor_sync
