#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bridge_core/reporting_loop.hpp"
#include "vellmor/bridge_core/reporting_policy.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/modbus/config.hpp"
#include "vellmor/modbus/registers.hpp"

// The heartbeat to the time-series API and the poll of the bridge configuration it stores.
namespace vellmor::modbus {

using bridge_core::kDegradedAfterFailures;
using bridge_core::kDegradedIntervalFactor;
using bridge_core::kStopAfterFailures;
using bridge_core::permanent_failure_status;
using bridge_core::reporting_base_url;
using bridge_core::reporting_wait;
using bridge_core::status_line;
using bridge_core::success_status;

// The heartbeat body, compact, keys in the order the API documents.
std::string status_report_body(std::uint64_t register_count, std::uint64_t device_count,
                               const std::vector<std::string>& stale_devices, std::uint64_t uptime_secs);

// Counts one failed heartbeat and logs; true when reporting must stop.
inline bool record_reporting_failure(std::uint32_t& consecutive_failures, bool permanent) {
  return bridge_core::record_reporting_failure(consecutive_failures, permanent, "vellmor_modbus::reporting");
}

// Takes a configuration reply unless it repeats the version seen last; true when taken.
bool take_config_reply(std::optional<std::string>& last_updated_at, const ConfigResponse& reply);

struct ReportingOptions : bridge_core::ReportingTimings {
  UnixClock wall_clock = system_unix_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock = std::chrono::steady_clock::now;
};

using bridge_core::ReportingError;

// Runs until reporting is off at start or the failure policy stops it; the caller races it
// against the shutdown signal. Fails only when the HTTP client cannot be built.
boost::asio::awaitable<expected<void, ReportingError>> run_reporting(ReportingConfig config,
                                                                     std::shared_ptr<const RegisterTable> table,
                                                                     std::chrono::steady_clock::time_point started_at,
                                                                     ReportingOptions options = {});

}  // namespace vellmor::modbus
