#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/log/filter.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/task_tracker.hpp"
#include "vellmor/runtime/trigger.hpp"

// The process shape both bridges share: where the configuration comes from, the logger, the
// periodic passes and the metrics task.
namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vellmor::bridge_core {

// "--config <path>" from the arguments (program name first), else `env_variable` (taken even
// when empty), else the first existing of `system_path` and "./config.toml", else "config.toml".
std::string resolve_config_path(const std::vector<std::string>& args, std::string_view env_variable,
                                const std::string& system_path, const config::EnvReader& env = config::process_env());

// The standard log filter VELLMOR_LOG when it is set, UTF-8 and valid throughout (set but empty
// logs nothing); otherwise `logging_level` read leniently, its unusable directives reported in
// `ignored`, and only errors when none is usable. Text lines on standard output, coloured unless
// NO_COLOR is set to a non-empty value.
log::Options bridge_log_options(std::string_view logging_level, const config::EnvReader& env,
                                std::vector<log::FilterError>* ignored = nullptr);

// Holds what is logged before the logger is set up (the configuration's warnings), so that it
// goes through the final filter and format once there is one, and nowhere when start-up fails.
class HeldLog {
 public:
  HeldLog();
  ~HeldLog();
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  // Logs the held events again through the logger installed now, in their order.
  void replay();

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;
};

// "failed to load config from <path>: <error>" on standard error, before any logger exists; the
// exit status of that case (1).
int config_load_failure(const std::string& path, std::string_view error);

// bridge_log_options installed as the process logger: unusable directives are reported on
// standard error, "<program> v<version> starting" is the first line, then the held lines follow.
void install_bridge_logger(std::string_view logging_level, std::string_view program, std::string_view version,
                           std::string_view log_target, HeldLog& held);

// A listener port from `name` (decimal 1..=65535 with an optional "+"); anything else keeps
// `port` with a warning.
void override_port(const config::EnvReader& env, std::string_view name, std::uint16_t& port,
                   std::string_view log_target);
// A listener address from `name` when it is an IP address; anything else keeps `address` with a
// warning.
void override_bind_address(const config::EnvReader& env, std::string_view name, std::string& address,
                           std::string_view log_target);

// Runs `main` on `io` with one thread per core and gives its exit status (1 when it failed);
// the runtime is stopped and its threads joined before the return, dropping tasks that outlived
// the stop.
int run_bridge_runtime(boost::asio::io_context& io, std::function<boost::asio::awaitable<int>()> main,
                       std::string_view program);

// Descriptors 0 to 2 that are not open would otherwise be taken by the first socket or file,
// and log lines would land in it.
void open_standard_streams();

// The start of a bridge process: open_standard_streams, SIGPIPE ignored (a write to a peer that
// has gone fails instead of ending the process); the arguments, program name first.
std::vector<std::string> begin_bridge_process(int argc, const char* const* argv);

// Logs "shutdown signal received, stopping tasks...", fires `shutdown` and waits for the tasks
// at most `limit` ("some tasks did not stop within 5s, forcing exit" when they did not), then
// makes the final write of the state between "flushing state..." and "shutdown complete".
// Whether every task ended in time.
boost::asio::awaitable<bool> stop_bridge_tasks(runtime::Trigger& shutdown, runtime::TaskTracker& tasks,
                                               std::chrono::steady_clock::duration limit, std::string_view log_target,
                                               std::function<void()> final_write);

// Waits one period or for the shutdown, then runs the pass; the shutdown is watched only while
// waiting, so a pass that has begun runs to its end.
boost::asio::awaitable<void> run_periodically(std::chrono::steady_clock::duration period,
                                              std::shared_ptr<runtime::Trigger> shutdown, std::function<void()> pass);

// serve_metrics until the shutdown; a listener that cannot be set up goes to standard error and
// the bridge runs on without metrics.
boost::asio::awaitable<void> metrics_task(std::shared_ptr<const MetricsStore> metrics, std::uint16_t port,
                                          std::string address, std::shared_ptr<runtime::Trigger> shutdown);

}  // namespace vellmor::bridge_core
