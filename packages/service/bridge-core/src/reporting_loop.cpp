/*
 * Runs a bridge's periodic reporting: wait, post a heartbeat, then fetch configuration, and repeat
 * until a heartbeat says to stop. Data flows from the bridge into the heartbeat body, and from the
 * config answer back into the bridge. The failure counter ties the rounds together: heartbeats
 * raise or clear it, and the next wait is computed from it. Config polls leave it alone. A second
 * coroutine races this loop against a shutdown trigger and logs the error if the loop ended with
 * one.
 */
#include "vellmor/bridge_core/reporting_loop.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "vellmor/bridge_core/reporting_policy.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"
#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::bridge_core {
namespace {

namespace asio = boost::asio;

// Built by aggregate initialisation in run_reporting_loop, so the order of the fields must match
// the order of the values there.
struct Reporter {
  http::HttpClient client;
  ReportingBridge bridge;
  std::string status_url;
  std::string config_url;
  std::uint32_t consecutive_failures = 0;

  // False when reporting must stop.
  asio::awaitable<bool> heartbeat() {
    HeartbeatReport report = bridge.heartbeat();
    http::ClientRequest request;
    request.method = "POST";
    request.url = status_url;
    request.headers.set("content-type", "application/json");
    // Only the body is moved out; report.summary stays usable for the log line after the answer
    // arrives.
    request.body = std::move(report.body);
    auto answer = co_await client.request(std::move(request));
    const std::string_view target = bridge.log_target;
    if (!answer) {
      log::warn(target, fmt::format("heartbeat error: {}", answer.error().to_string()));
      // A transport error is passed as not permanent, so it stops reporting only once the count
      // reaches the limit.
      co_return !record_reporting_failure(consecutive_failures, false, target);
    }
    if (success_status(answer->status)) {
      log::debug(target, fmt::format("heartbeat sent: {}", report.summary));
      // Any success clears the count, so scattered failures never add up to a stop.
      consecutive_failures = 0;
      co_return true;
    }
    log::warn(target, fmt::format("heartbeat failed: HTTP {}", status_line(answer->status)));
    co_return !record_reporting_failure(consecutive_failures, permanent_failure_status(answer->status), target);
  }

  // A failed poll is logged at debug level and otherwise dropped: the bridge keeps its current
  // configuration and the failure counter does not move.
  asio::awaitable<void> poll_config() {
    http::ClientRequest request;
    request.url = config_url;
    auto answer = co_await client.request(std::move(request));
    const std::string_view target = bridge.log_target;
    if (!answer) {
      log::debug(target, fmt::format("config poll error: {}", answer.error().to_string()));
      co_return;
    }
    if (!success_status(answer->status)) {
      log::debug(target, fmt::format("config poll: HTTP {}", status_line(answer->status)));
      co_return;
    }
    bridge.apply_config(answer->body);
  }
};

}  // namespace

asio::awaitable<expected<void, ReportingError>> run_reporting_loop(ReportingBridge bridge, ReportingSettings settings,
                                                                   ReportingTimings timings) {
  // No URL means reporting is switched off, which ends as success, so report_until_shutdown logs
  // no error for it.
  if (settings.timescale_api_url.empty()) {
    log::info(bridge.log_target, "reporting disabled (no timescale_api_url configured)");
    co_return expected<void, ReportingError>{};
  }
  auto client = make_reporting_client(settings.api_key, timings.connect_timeout, timings.request_timeout);
  if (!client) {
    co_return make_unexpected(ReportingError{"failed to build HTTP client: " + client.error().to_string()});
  }
  if (!timings.sleep) timings.sleep = steady_sleep;

  const std::string base_url = reporting_base_url(settings.timescale_api_url);
  // Both paths are built from the route prefix here, before the bridge is moved into the reporter
  // below.
  const std::string prefix = base_url + bridge.route_prefix;
  log::info(bridge.log_target,
            fmt::format("reporting to {} every {}s", log::redact_url_userinfo(base_url), settings.interval_secs));
  Reporter reporter{std::move(*client), std::move(bridge), prefix + "/status", prefix + "/config", 0};

  for (;;) {
    // The wait comes first, so the first heartbeat goes out one interval after the start. A failed
    // heartbeat that does not stop the loop lengthens the next wait once the degraded threshold is
    // reached.
    co_await timings.sleep(reporting_wait(settings.interval_secs, reporter.consecutive_failures));
    if (!co_await reporter.heartbeat()) co_return expected<void, ReportingError>{};
    co_await reporter.poll_config();
  }
}

asio::awaitable<void> report_until_shutdown(asio::awaitable<expected<void, ReportingError>> reporting,
                                            std::shared_ptr<runtime::Trigger> shutdown, std::string log_target) {
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other, and the variant's index tells which it was: 0 for
  // the reporting loop, 1 for shutdown. The shutdown parameter keeps the trigger alive during the
  // wait.
  auto ended = co_await runtime::on_own_strand(std::move(reporting) || shutdown->wait());
  if (ended.index() == 0 && !std::get<0>(ended)) log::error(log_target, std::get<0>(ended).error().to_string());
}

}  // namespace vellmor::bridge_core
