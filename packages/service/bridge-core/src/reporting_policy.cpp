/*
 * Holds the rules the reporting loop follows: how the base URL is trimmed, which HTTP statuses
 * count as success or as permanent failure, when failures stop reporting, and how long to wait
 * between rounds. The caller owns the failure counter; record_reporting_failure raises it and
 * reporting_wait reads it. The HTTP client setup and the default timer-based sleep are here too.
 */
#include "vellmor/bridge_core/reporting_policy.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::bridge_core {
namespace {

// Far beyond any sensible interval, and far from the limits of the timer's clock.
constexpr std::uint64_t kMaxWaitSecs = 100ULL * 365 * 24 * 3600;

}  // namespace

// Drops all trailing slashes so that a route prefix can be appended: "host/api//" becomes
// "host/api", and a text of slashes alone becomes empty.
std::string reporting_base_url(std::string_view timescale_api_url) {
  const auto end = timescale_api_url.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? std::string_view() : timescale_api_url.substr(0, end + 1));
}

std::string status_line(unsigned status) {
  const auto phrase = http::standard_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

bool success_status(unsigned status) { return status >= 200 && status <= 299; }

// Returns true when reporting must stop: at once for a permanent failure, otherwise when the count
// reaches kStopAfterFailures.
bool record_reporting_failure(std::uint32_t& consecutive_failures, bool permanent, std::string_view log_target) {
  // The counter stays at its maximum, because wrapping to 0 would look like a recovery.
  if (consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
  if (permanent) {
    log::error(log_target,
               fmt::format("permanent error (4xx), stopping reporting after {} failures", consecutive_failures));
    return true;
  }
  if (consecutive_failures >= kStopAfterFailures) {
    log::error(log_target, fmt::format("reporting circuit breaker tripped after {} consecutive failures, stopping",
                                       consecutive_failures));
    return true;
  }
  if (consecutive_failures >= kDegradedAfterFailures) {
    log::warn(log_target,
              fmt::format("reporting degraded: {} consecutive failures, backing off", consecutive_failures));
  }
  return false;
}

// 408 (timeout) and 429 (too many requests) may pass on a later try, so they count as ordinary
// failures: 404 stops reporting, 429 does not.
bool permanent_failure_status(unsigned status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

std::chrono::seconds reporting_wait(std::uint64_t interval_secs, std::uint32_t consecutive_failures) {
  // Clamped before the multiplication as well as after it: an interval near the 64-bit limit would
  // wrap around and could give a very short wait.
  std::uint64_t secs = std::min(interval_secs, kMaxWaitSecs);
  if (consecutive_failures >= kDegradedAfterFailures) secs = std::min(secs * kDegradedIntervalFactor, kMaxWaitSecs);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

expected<http::HttpClient, http::ClientError> make_reporting_client(const std::string& api_key,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds request_timeout) {
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  options.request_timeout = request_timeout;
  // A redirect comes back as a 3xx answer, which is neither a success nor a permanent failure, so
  // it adds one to the failure count.
  options.follow_redirects = false;
  options.workers = 1;
  if (!api_key.empty()) options.default_headers.set("x-api-key", api_key);
  return http::HttpClient::create(std::move(options));
}

// The timer runs on the awaiting coroutine's executor, so no thread is blocked. Cancelling the
// coroutine ends the wait with an exception.
boost::asio::awaitable<void> steady_sleep(std::chrono::seconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace vellmor::bridge_core
