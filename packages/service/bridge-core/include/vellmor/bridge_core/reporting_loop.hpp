#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/runtime/trigger.hpp"

// The reporting task of a bridge: wait, heartbeat, configuration poll, over and over, with the
// failure policy of reporting_policy.hpp. Each bridge says what it sends and what it takes.
namespace vellmor::bridge_core {

struct ReportingError {
  std::string text;
  const std::string& to_string() const { return text; }
};

struct HeartbeatReport {
  std::string body;
  // Ends the debug line "heartbeat sent: ..." once the API has taken the report.
  std::string summary;
};

// What one bridge's reporting is made of.
struct ReportingBridge {
  std::string log_target;
  // "/api/v1/modbus": the heartbeat goes to <prefix>/status, the poll to <prefix>/config.
  std::string route_prefix;
  // Called once a cycle; holds no lock across the request that follows.
  std::function<HeartbeatReport()> heartbeat;
  // A poll answered with a 2xx status hands its body here.
  std::function<void(std::string_view body)> apply_config;
};

struct ReportingSettings {
  std::string timescale_api_url;  // empty: reporting is off
  std::string api_key;
  std::uint64_t interval_secs = 300;
};

struct ReportingTimings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The wait between cycles; tests put their own in its place. Empty: a steady timer.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// Runs until reporting is off at start or the failure policy stops it; the caller races it
// against the shutdown signal. Fails only when the HTTP client cannot be built.
boost::asio::awaitable<expected<void, ReportingError>> run_reporting_loop(ReportingBridge bridge,
                                                                          ReportingSettings settings,
                                                                          ReportingTimings timings);

// A bridge's reporting task: `reporting` until it ends or `shutdown` fires; a failure is logged
// as an error under `log_target`.
boost::asio::awaitable<void> report_until_shutdown(boost::asio::awaitable<expected<void, ReportingError>> reporting,
                                                   std::shared_ptr<runtime::Trigger> shutdown, std::string log_target);

}  // namespace vellmor::bridge_core
