#include "vellmor/modbus/reporting.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vellmor_modbus::reporting";
struct Reporter {
  http::HttpClient client;
  std::shared_ptr<const RegisterTable> table;
  std::chrono::steady_clock::time_point started_at;
  ReportingOptions options;
  std::string status_url;
  std::string config_url;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_updated_at;

  // False when reporting must stop.
  asio::awaitable<bool> heartbeat() {
    // Each figure takes the table's lock on its own; none is held across the request.
    const auto registers = table->register_count();
    const auto devices = table->device_count();
    const auto stale = table->stale_devices(options.wall_clock());
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(options.monotonic_clock() - started_at);
    http::ClientRequest request;
    request.method = "POST";
    request.url = status_url;
    request.headers.set("content-type", "application/json");
    request.body = status_report_body(registers, devices, stale, uptime.count() < 0 ? 0 : uptime.count());
    auto answer = co_await client.request(std::move(request));
    if (!answer) {
      log::warn(kTarget, fmt::format("heartbeat error: {}", answer.error().to_string()));
      co_return !record_reporting_failure(consecutive_failures, false);
    }
    if (success_status(answer->status)) {
      log::debug(kTarget, fmt::format("heartbeat sent: {} devices, {} registers", devices, registers));
      consecutive_failures = 0;
      co_return true;
    }
    log::warn(kTarget, fmt::format("heartbeat failed: HTTP {}", status_line(answer->status)));
    co_return !record_reporting_failure(consecutive_failures, permanent_failure_status(answer->status));
  }

  asio::awaitable<void> poll_config() {
    http::ClientRequest request;
    request.url = config_url;
    auto answer = co_await client.request(std::move(request));
    if (!answer) {
      log::debug(kTarget, fmt::format("config poll error: {}", answer.error().to_string()));
      co_return;
    }
    if (!success_status(answer->status)) {
      log::debug(kTarget, fmt::format("config poll: HTTP {}", status_line(answer->status)));
      co_return;
    }
    auto reply = parse_config_response(answer->body);
    if (!reply) co_return;
    // The assignments stay the bridge's own; only the version is followed.
    take_config_reply(last_updated_at, *reply);
  }
};

}  // namespace

std::string status_report_body(std::uint64_t register_count, std::uint64_t device_count,
                               const std::vector<std::string>& stale_devices, std::uint64_t uptime_secs) {
  nlohmann::ordered_json body;
  body["register_count"] = register_count;
  body["device_count"] = device_count;
  body["stale_devices"] = nlohmann::ordered_json::array();
  for (const auto& name : stale_devices) body["stale_devices"].push_back(name);
  body["uptime_secs"] = uptime_secs;
  body["map_version"] = kMapVersion;
  // Device names come off the network; one that is not UTF-8 must not end the heartbeat.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool take_config_reply(std::optional<std::string>& last_updated_at, const ConfigResponse& reply) {
  if (!reply.success || !reply.data) return false;
  std::string marker = reply.data->updated_at.value_or(std::string());
  if (last_updated_at && *last_updated_at == marker) return false;
  if (reply.data->device_assignments) log::debug(kTarget, "received config update from cloud");
  last_updated_at = std::move(marker);
  return true;
}

asio::awaitable<expected<void, ReportingError>> run_reporting(ReportingConfig config,
                                                              std::shared_ptr<const RegisterTable> table,
                                                              std::chrono::steady_clock::time_point started_at,
                                                              ReportingOptions options) {
  if (config.timescale_api_url.empty()) {
    log::info(kTarget, "reporting disabled (no timescale_api_url configured)");
    co_return expected<void, ReportingError>{};
  }
  auto client = bridge_core::make_reporting_client(config.api_key, options.connect_timeout, options.request_timeout);
  if (!client) {
    co_return make_unexpected(ReportingError{"failed to build HTTP client: " + client.error().to_string()});
  }
  if (!options.sleep) options.sleep = bridge_core::steady_sleep;

  const std::string base_url = reporting_base_url(config.timescale_api_url);
  Reporter reporter{std::move(*client),
                    std::move(table),
                    started_at,
                    std::move(options),
                    base_url + "/api/v1/modbus/status",
                    base_url + "/api/v1/modbus/config",
                    0,
                    std::nullopt};
  log::info(kTarget, fmt::format("reporting to {} every {}s", log::redact_url_userinfo(base_url), config.interval_secs));

  for (;;) {
    co_await reporter.options.sleep(reporting_wait(config.interval_secs, reporter.consecutive_failures));
    if (!co_await reporter.heartbeat()) co_return expected<void, ReportingError>{};
    co_await reporter.poll_config();
  }
}

}  // namespace vellmor::modbus
