#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/lora/liveness.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::lora {

// The shutdown flag: false until the first SIGTERM or SIGINT, then true for good. The MQTT loop
// reads it (fired()) and waits for it (wait()).
using ShutdownFlag = runtime::Trigger;

struct BackgroundTasks {
  std::shared_ptr<ShutdownFlag> shutdown;
  std::shared_ptr<Liveness> liveness;
};

struct LivenessSettings {
  std::filesystem::path heartbeat_file{std::string(kDefaultLivenessFile)};
  std::uint64_t exit_secs = kDefaultLivenessExitSecs;
};

// LIVENESS_FILE and LIVENESS_EXIT_SECS with their defaults.
LivenessSettings liveness_settings_from_env();

// Waits for SIGTERM or SIGINT, logs INFO "shutdown signal received" and sets the flag.
boost::asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownFlag> shutdown);

// Spawns the signal task and the liveness watchdog on `executor` and hands out what they share
// with the MQTT loop. Neither task is ever joined: they end with the process.
BackgroundTasks start_background_tasks(const boost::asio::any_io_executor& executor);
BackgroundTasks start_background_tasks(const boost::asio::any_io_executor& executor, const LivenessSettings& settings,
                                       ExitAction exit = exit_process, UnixClock clock = now_unix_secs);

}  // namespace vellmor::lora
