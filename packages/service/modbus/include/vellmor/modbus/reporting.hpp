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

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/modbus/config.hpp"
#include "vellmor/modbus/registers.hpp"

// The heartbeat to the time-series API and the poll of the bridge configuration it stores.
namespace vellmor::modbus {

inline constexpr std::uint32_t kDegradedAfterFailures = 5;
inline constexpr std::uint32_t kStopAfterFailures = 20;
inline constexpr std::uint64_t kDegradedIntervalFactor = 5;

// The base URL without its trailing slashes.
std::string reporting_base_url(std::string_view timescale_api_url);

// The heartbeat body, compact, keys in the order the API documents.
std::string status_report_body(std::uint64_t register_count, std::uint64_t device_count,
                               const std::vector<std::string>& stale_devices, std::uint64_t uptime_secs);

// Counts one failed heartbeat and logs; true when reporting must stop.
bool record_reporting_failure(std::uint32_t& consecutive_failures, bool permanent);

// A 4xx answer other than 408 and 429, which ask to come back later.
bool permanent_failure_status(unsigned status);

// The wait before the next cycle; saturates instead of overflowing for huge intervals.
std::chrono::seconds reporting_wait(std::uint64_t interval_secs, std::uint32_t consecutive_failures);

// Takes a configuration reply unless it repeats the version seen last; true when taken.
bool take_config_reply(std::optional<std::string>& last_updated_at, const ConfigResponse& reply);

struct ReportingOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The wait between cycles; tests put their own in its place.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  UnixClock wall_clock = system_unix_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock = std::chrono::steady_clock::now;
};

struct ReportingError {
  std::string text;
  const std::string& to_string() const { return text; }
};

// Runs until reporting is off at start or the failure policy stops it; the caller races it
// against the shutdown signal. Fails only when the HTTP client cannot be built.
boost::asio::awaitable<expected<void, ReportingError>> run_reporting(ReportingConfig config,
                                                                     std::shared_ptr<const RegisterTable> table,
                                                                     std::chrono::steady_clock::time_point started_at,
                                                                     ReportingOptions options = {});

}  // namespace vellmor::modbus
