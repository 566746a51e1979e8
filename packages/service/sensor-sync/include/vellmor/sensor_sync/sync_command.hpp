#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/sensor_sync/sync_run.hpp"

namespace vellmor::sensor_sync {

// What the sync command needs of the window shell.
class SyncCommandShell {
 public:
  virtual ~SyncCommandShell() = default;
  // The native yes/no dialog: success when confirmed, else its error text.
  virtual boost::asio::awaitable<expected<void, std::string>> confirm(std::string title, std::string message,
                                                                      std::string confirm_label) = 0;
  // A window event to the whole application; a failed emit is the shell's to drop.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The serial numbers whose sync is running.
struct RunningSyncs {
  std::mutex mutex;
  std::set<std::uint32_t> serials;
};

struct SyncServiceConfig {
  StorageSettings storage;
  std::optional<SyncSettings> ble;  // absent: the defaults
};

// The parts of the application's managed state that the command reads. Lock order:
// service_mutex before the running set's own mutex; config_mutex alone.
struct SyncCommandState {
  std::mutex config_mutex;
  std::optional<SyncServiceConfig> service_config;
  std::mutex service_mutex;
  std::shared_ptr<RunningSyncs> ble_service;  // empty until the BLE service runs
};

// {"pointsSynced":…,"pointsPersisted":…,"totalPoints":…,"firmwareVersion":…,"downloadComplete":…,"logsCleared":…}
std::string sync_summary_json(const SyncSummary& summary);

// The manual sync of one sensor: confirmation, guards, "sync-started", the run with its
// "sync-progress" events, then "sync-complete" or "sync-failed". Answers with the summary's JSON
// or one error text. `env` is the run's environment; its progress callback is the command's.
boost::asio::awaitable<expected<std::string, std::string>> ble_sync_device(SyncCommandShell& shell,
                                                                         SyncCommandState& state,
                                                                         std::uint32_t serial_number,
                                                                         std::string access_token,
                                                                         SyncEnvironment env);

}  // namespace vellmor::sensor_sync
