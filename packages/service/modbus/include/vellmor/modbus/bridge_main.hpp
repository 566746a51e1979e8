#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/bridge_core/bridge_process.hpp"
#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/log/filter.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/modbus/config.hpp"
#include "vellmor/modbus/registers.hpp"
#include "vellmor/runtime/task_tracker.hpp"
#include "vellmor/runtime/trigger.hpp"

// The vellmor-modbus process: settles the configuration, starts the bridge's tasks, and stops
// them in order on SIGTERM or SIGINT with a final save of the block assignments.
namespace vellmor::modbus {

inline constexpr std::string_view kProgramName = "vellmor-modbus";
inline constexpr std::string_view kProgramVersion = "5.5.2";
inline constexpr std::chrono::seconds kStatusPeriod{60};
inline constexpr std::chrono::seconds kStateFlushPeriod{30};
inline constexpr std::chrono::seconds kStopLimit{5};

// What the configuration file does not set. The health and metrics ports keep their fixed
// defaults unless MODBUS_HEALTH_PORT / MODBUS_METRICS_PORT say otherwise, so that two bridges
// (or a test and a running stack) can share one host.
struct BridgeOptions {
  std::uint16_t health_port = 8080;
  std::uint16_t metrics_port = bridge_core::kMetricsPort;
  // The address of the Modbus, health and metrics listeners.
  std::string bind_address = "0.0.0.0";
  std::chrono::steady_clock::duration stop_limit = kStopLimit;
  // Threads that serve the Modbus connections.
  unsigned connection_threads = 2;
};

// MODBUS_HEALTH_PORT and MODBUS_METRICS_PORT: decimal 1..=65535 with an optional "+";
// MODBUS_BIND_ADDRESS: an IP address. Anything else keeps the default with a warning.
BridgeOptions bridge_options_from_env(const config::EnvReader& env = config::process_env());

using bridge_core::bridge_log_options;
using bridge_core::HeldLog;

// Writes the status registers once per `period` until `shutdown` fires; the first pass comes
// one period after the start.
boost::asio::awaitable<void> update_status_registers(std::chrono::steady_clock::time_point started_at,
                                                     std::shared_ptr<runtime::Trigger> shutdown,
                                                     std::shared_ptr<const std::atomic<std::uint64_t>> last_data_time,
                                                     std::shared_ptr<RegisterTable> table,
                                                     std::uint64_t health_timeout_secs,
                                                     std::chrono::steady_clock::duration period = kStatusPeriod,
                                                     UnixClock clock = system_unix_seconds);

// Saves the table's block assignments once per `period` until `shutdown` fires; the stop makes
// the last save, not this task.
boost::asio::awaitable<void> state_flush_task(std::shared_ptr<RegisterTable> table,
                                              std::shared_ptr<runtime::Trigger> shutdown,
                                              std::chrono::steady_clock::duration period = kStateFlushPeriod);

// The shared objects and the nine long-running tasks of one bridge.
class Bridge {
 public:
  // Restores the state file, builds the register table and the intake, and starts the tasks on
  // `executor` (which should be run by several threads). A state file that is there but cannot
  // be read starts nothing: the error is its message.
  static expected<std::unique_ptr<Bridge>, std::string> start(const boost::asio::any_io_executor& executor,
                                                              const Config& config, BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Cancels the tasks, waits for them at most the stop limit, then saves the state. True when
  // every task had ended in time. Call once.
  boost::asio::awaitable<bool> stop();

  const std::shared_ptr<RegisterTable>& table() const { return table_; }
  std::size_t running_tasks() const { return tasks_.running(); }

 private:
  Bridge(const boost::asio::any_io_executor& executor, BridgeOptions options);

  BridgeOptions options_;
  std::shared_ptr<runtime::Trigger> shutdown_;
  std::shared_ptr<RegisterTable> table_;
  runtime::TaskTracker tasks_;
};

// The whole process from the command line to the exit status: 1 when the configuration or the
// state file cannot be read, 0 after the orderly stop.
int bridge_main(int argc, const char* const* argv);

}  // namespace vellmor::modbus
