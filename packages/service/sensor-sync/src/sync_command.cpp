/*
 * Runs a manual sensor sync as a user command: ask for confirmation, copy the configuration, claim
 * the serial, run the sync, free the serial and report the result. The set of serials held by the
 * running service is what stops two syncs of one sensor. Progress and the final state go to the
 * shell as JSON events, and the caller receives the summary as JSON or an error text.
 */
#include "vellmor/sensor_sync/sync_command.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vellmor/json/stringify.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::sensor_sync {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view command_target = "vellmor_desktop_lib::ble_commands";

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string json_text(std::string_view s) {
  std::string out;
  json::append_json_string(out, s);
  return out;
}

// Takes the serial into the running set; false when it is there already or no service runs.
enum class Claim { Claimed, NotRunning, AlreadySyncing };
// Takes service_mutex before the service's own mutex, the same order as `release`; the reverse
// order in one of them could deadlock. The insert tests and claims in one step.
Claim claim(SyncCommandState& state, std::uint32_t serial) {
  std::lock_guard service(state.service_mutex);
  if (!state.ble_service) return Claim::NotRunning;
  std::lock_guard running(state.ble_service->mutex);
  return state.ble_service->serials.insert(serial).second ? Claim::Claimed : Claim::AlreadySyncing;
}

void release(SyncCommandState& state, std::uint32_t serial) {
  std::lock_guard service(state.service_mutex);
  // The service may have stopped during the sync, and then there is no set left to correct.
  if (!state.ble_service) return;
  std::lock_guard running(state.ble_service->mutex);
  state.ble_service->serials.erase(serial);
}

}  // namespace

std::string sync_summary_json(const SyncSummary& s) {
  // Doubled braces are literal braces to fmt, and bools print as true or false. The version stands
  // unquoted in the template because json_text supplies the whole JSON string.
  return fmt::format(
      R"({{"pointsSynced":{},"pointsPersisted":{},"totalPoints":{},"firmwareVersion":{},"downloadComplete":{},"logsCleared":{}}})",
      s.points_synced, s.points_persisted, s.total_points, json_text(s.firmware_version), s.download_complete,
      s.logs_cleared);
}

asio::awaitable<expected<std::string, std::string>> ble_sync_device(SyncCommandShell& shell, SyncCommandState& state,
                                                                  std::uint32_t serial, std::string access_token,
                                                                  SyncEnvironment env) {
  const std::string serial_text = sync_serial_text(serial);
  log::info(command_target, fmt::format("ble_sync_device: starting manual sync for {}", serial_text));
  const auto started = Clock::now();
  auto confirmed = co_await shell.confirm(
      "Sync Vellmor sensor history",
      fmt::format("Save the readings stored on sensor {} to your account? The sensor log is cleared only after every "
                  "reading is saved.",
                  serial_text),
      "Sync data");
  if (!confirmed) {
    log::warn(command_target, fmt::format("manual sync not started: serial={} confirm_wait_ms={} reason={}", serial_text,
                                  ms_since(started), confirmed.error()));
    co_return tl::unexpected(confirmed.error());
  }
  const auto confirmed_at = Clock::now();
  log::warn(command_target, fmt::format("manual sync started: serial={} confirm_wait_ms={}", serial_text, ms_since(started)));

  SyncServiceConfig config;
  {
    // The copy is made under the lock, and the lock is gone before the next co_await, so a
    // configuration change during the sync does not affect this run.
    std::lock_guard lock(state.config_mutex);
    if (!state.service_config) co_return tl::unexpected(std::string("service not configured"));
    config = *state.service_config;
  }
  const SyncSettings settings = config.ble.value_or(SyncSettings{});
  // The claim comes after the confirmation, so an open dialog does not hold the serial. Once
  // claimed, the serial has to reach `release`, or the sensor stays marked as syncing.
  switch (claim(state, serial)) {
    case Claim::NotRunning:
      co_return tl::unexpected(std::string("service not running"));
    case Claim::AlreadySyncing:
      co_return tl::unexpected(std::string("device is already syncing"));
    case Claim::Claimed:
      break;
  }

  shell.emit("sync-started", fmt::format(R"({{"serialNumber":{}}})", serial));
  env.progress = [&shell](std::uint32_t s, std::uint32_t received, std::uint32_t total) {
    shell.emit("sync-progress", fmt::format(R"({{"received":{},"serialNumber":{},"total":{}}})", received, s, total));
  };
  // `env` is passed by reference and lives in this coroutine's frame, which outlasts the awaited
  // run.
  auto run = run_ble_sync(std::move(access_token), serial, settings, config.storage, env);
  auto outcome = co_await std::move(run);
  if (outcome) {
    log::warn(command_target, fmt::format("manual sync finished: serial={} elapsed_ms={} points={}/{} saved={} complete={} "
                                  "cleared={}",
                                  serial_text, ms_since(confirmed_at), outcome->points_synced, outcome->total_points,
                                  outcome->points_persisted, outcome->download_complete, outcome->logs_cleared));
  } else {
    log::warn(command_target, fmt::format("manual sync failed: serial={} elapsed_ms={} error={}", serial_text,
                                  ms_since(confirmed_at), outcome.error()));
  }
  // Freed before the closing event, so a listener that answers it with another sync is not refused
  // as already syncing.
  release(state, serial);
  if (!outcome) {
    shell.emit("sync-failed", fmt::format(R"({{"error":{},"serialNumber":{}}})", json_text(outcome.error()), serial));
    co_return tl::unexpected(outcome.error());
  }
  shell.emit("sync-complete",
             fmt::format(R"({{"pointsSynced":{},"serialNumber":{}}})", outcome->points_synced, serial));
  co_return sync_summary_json(*outcome);
}

}  // namespace vellmor::sensor_sync
