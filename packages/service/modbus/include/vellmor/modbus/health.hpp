#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bridge_core/health.hpp"
#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/modbus/listener.hpp"
#include "vellmor/modbus/registers.hpp"
#include "vellmor/runtime/trigger.hpp"

// The container health probe of the bridge, and the pass that flags silent devices.
namespace vellmor::modbus {

inline constexpr std::uint16_t kHealthPort = 8080;
inline constexpr std::chrono::seconds kStalePassPeriod{60};

using bridge_core::bind_health_listener;
using bridge_core::health_reply;
using bridge_core::HealthState;
using bridge_core::serve_health;

// The shared probe's settings with this bridge's port and log target.
struct HealthSettings : bridge_core::HealthSettings {
  HealthSettings() {
    port = kHealthPort;
    log_target = "vellmor_modbus";
  }
};

inline boost::asio::awaitable<void> run_health_server(std::shared_ptr<const std::atomic<std::uint64_t>> last_data_time,
                                                      std::shared_ptr<runtime::Trigger> shutdown,
                                                      std::uint64_t health_timeout_secs,
                                                      HealthSettings settings = {},
                                                      UnixClock clock = system_unix_seconds) {
  return bridge_core::run_health_server(std::move(last_data_time), std::move(shutdown), health_timeout_secs,
                                        std::move(settings), std::move(clock));
}

// One stale pass: flags the stale devices of the table at the clock's time, then forgets the
// metrics of devices silent for more than kMetricsStaleAfterSecs. Returns the flagged names.
std::vector<std::string> stale_pass(RegisterTable& table, bridge_core::MetricsStore& metrics,
                                    const UnixClock& clock = system_unix_seconds);

}  // namespace vellmor::modbus
