/*
 * Starts the tasks that wait for a shutdown signal and watch for missing progress, and returns the
 * two objects they share with the consumer. The signal task fires the shutdown flag, and the
 * watchdog reads the liveness record. Nothing awaits either task: each runs on the caller's
 * executor, and its end is seen only by the handler that logs failures. Both hold shared pointers,
 * so the flag and the record stay alive while a task still uses them.
 */
#include "vellmor/lora/background_tasks.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "vellmor/log/logger.hpp"
#include "vellmor/lora/env.hpp"
#include "vellmor/runtime/shutdown_signal.hpp"

namespace vellmor::lora {
namespace {

constexpr std::string_view kTasksTarget = "vellmor_lora";

// A background task never takes the process down by an exception; a failed one is logged.
auto log_failure(std::string_view task) {
  // The handler keeps only a view of the task name, so that text must outlive the task; the
  // callers pass string literals. A null exception pointer means the task returned normally.
  return [task](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log::error(kTasksTarget, "background task failed", {{"task", task}, {"error", error.what()}});
    } catch (...) {
      log::error(kTasksTarget, "background task failed", {{"task", task}});
    }
  };
}

}  // namespace

LivenessSettings liveness_settings_from_env() {
  LivenessSettings settings;
  settings.heartbeat_file = env_text_or("LIVENESS_FILE", kDefaultLivenessFile);
  settings.exit_secs = env_u64_or("LIVENESS_EXIT_SECS", kDefaultLivenessExitSecs);
  return settings;
}

boost::asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownFlag> shutdown) {
  co_await runtime::shutdown_signal(std::string(kTasksTarget));
  log::info(kTasksTarget, "shutdown signal received");
  shutdown->fire();
}

BackgroundTasks start_background_tasks(const boost::asio::any_io_executor& executor) {
  return start_background_tasks(executor, liveness_settings_from_env());
}

BackgroundTasks start_background_tasks(const boost::asio::any_io_executor& executor, const LivenessSettings& settings,
                                       ExitAction exit, UnixClock clock) {
  BackgroundTasks tasks{std::make_shared<ShutdownFlag>(),
                        std::make_shared<Liveness>(settings.heartbeat_file, std::move(clock))};
  boost::asio::co_spawn(executor, wait_for_shutdown_signal(tasks.shutdown), log_failure("shutdown signal"));
  boost::asio::co_spawn(executor, liveness_watchdog(settings.exit_secs, tasks.liveness, std::move(exit)),
                        log_failure("liveness watchdog"));
  return tasks;
}

}  // namespace vellmor::lora
