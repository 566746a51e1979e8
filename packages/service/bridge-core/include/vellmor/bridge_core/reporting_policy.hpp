#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

// What both bridges' reporting tasks share: the request URLs, the failure count of the
// heartbeats and the wait it gives.
namespace vellmor::bridge_core {

inline constexpr std::uint32_t kDegradedAfterFailures = 5;
inline constexpr std::uint32_t kStopAfterFailures = 20;
inline constexpr std::uint64_t kDegradedIntervalFactor = 5;

// The base URL without its trailing slashes.
std::string reporting_base_url(std::string_view timescale_api_url);

// "503 Service Unavailable"; "<unknown status code>" in place of a phrase the code has none of.
std::string status_line(unsigned status);

bool success_status(unsigned status);

// Counts one failed heartbeat and logs under `log_target`; true when reporting must stop.
bool record_reporting_failure(std::uint32_t& consecutive_failures, bool permanent, std::string_view log_target);

// A 4xx answer other than 408 and 429, which ask to come back later.
bool permanent_failure_status(unsigned status);

// The wait before the next cycle; saturates instead of overflowing for huge intervals.
std::chrono::seconds reporting_wait(std::uint64_t interval_secs, std::uint32_t consecutive_failures);

// The one client of a reporting task: both time-outs, no redirects (the key must not follow one
// to another host), one worker, and `x-api-key` on every request unless the key is empty.
expected<http::HttpClient, http::ClientError> make_reporting_client(const std::string& api_key,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds request_timeout);

// The wait between cycles on a steady timer of the awaiting coroutine's executor.
boost::asio::awaitable<void> steady_sleep(std::chrono::seconds duration);

}  // namespace vellmor::bridge_core
