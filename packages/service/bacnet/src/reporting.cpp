#include "vellmor/bacnet/reporting.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/bacnet/objects.hpp"
#include "vellmor/bridge_core/reporting_policy.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"

namespace vellmor::bacnet {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vellmor_bacnet::reporting";

struct Reporter {
  http::HttpClient client;
  std::shared_ptr<SharedRegistry> registry;
  MonotonicTime started_at;
  ReportingOptions options;
  std::string status_url;
  std::string config_url;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_updated_at;

  // False when reporting must stop.
  asio::awaitable<bool> heartbeat() {
    const MonotonicTime now = options.monotonic_clock();
    StatusSnapshot snapshot;
    {
      std::lock_guard lock(registry->mutex);
      snapshot = take_status_snapshot(registry->registry, now);
    }
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
    http::ClientRequest request;
    request.method = "POST";
    request.url = status_url;
    request.headers.set("content-type", "application/json");
    request.body = status_report_body(snapshot, uptime < 0 ? 0 : static_cast<std::uint64_t>(uptime));
    auto answer = co_await client.request(std::move(request));
    if (!answer) {
      log::warn(kTarget, fmt::format("heartbeat error: {}", answer.error().to_string()));
      co_return !bridge_core::record_reporting_failure(consecutive_failures, false, kTarget);
    }
    if (bridge_core::success_status(answer->status)) {
      log::debug(kTarget, fmt::format("heartbeat sent: {} objects", snapshot.object_count()));
      consecutive_failures = 0;
      co_return true;
    }
    log::warn(kTarget, fmt::format("heartbeat failed: HTTP {}", bridge_core::status_line(answer->status)));
    co_return !bridge_core::record_reporting_failure(consecutive_failures,
                                                     bridge_core::permanent_failure_status(answer->status), kTarget);
  }

  asio::awaitable<void> poll_config() {
    http::ClientRequest request;
    request.url = config_url;
    auto answer = co_await client.request(std::move(request));
    if (!answer) {
      log::debug(kTarget, fmt::format("config poll error: {}", answer.error().to_string()));
      co_return;
    }
    if (!bridge_core::success_status(answer->status)) {
      log::debug(kTarget, fmt::format("config poll: HTTP {}", bridge_core::status_line(answer->status)));
      co_return;
    }
    auto reply = parse_config_response(answer->body);
    if (!reply) co_return;
    apply_config_reply(*registry, last_updated_at, *reply);
  }
};

}  // namespace

StatusSnapshot take_status_snapshot(const ObjectRegistry& registry, MonotonicTime now) {
  StatusSnapshot snapshot;
  snapshot.ai_count = registry.analog_inputs.size();
  snapshot.av_count = registry.analog_values.size();
  snapshot.ao_count = registry.analog_outputs.size();
  snapshot.bi_count = registry.stale_flags.size();
  snapshot.bo_count = registry.binary_outputs.size();
  snapshot.stale_devices = stale_device_names(registry, now);
  return snapshot;
}

std::string status_report_body(const StatusSnapshot& snapshot, std::uint64_t uptime_secs) {
  nlohmann::ordered_json body;
  body["object_count"] = snapshot.object_count();
  body["ai_count"] = snapshot.ai_count;
  body["av_count"] = snapshot.av_count;
  body["ao_count"] = snapshot.ao_count;
  body["bi_count"] = snapshot.bi_count;
  body["bo_count"] = snapshot.bo_count;
  body["stale_devices"] = nlohmann::ordered_json::array();
  for (const auto& name : snapshot.stale_devices) body["stale_devices"].push_back(name);
  body["uptime_secs"] = uptime_secs;
  // Device names come off the network; one that is not UTF-8 must not end the heartbeat.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AppliedConfig apply_config_reply(SharedRegistry& registry, std::optional<std::string>& last_updated_at,
                                 const ConfigResponse& reply) {
  AppliedConfig applied;
  // Without `updated_at` the API serves its defaults, not a stored configuration: taking its
  // empty lists would wipe the zones of the configuration file.
  if (!reply.success || !reply.data || !reply.data->updated_at) return applied;
  const std::string& marker = *reply.data->updated_at;
  if (last_updated_at && *last_updated_at == marker) return applied;
  auto zones = convert_zones(reply.data->zones);
  auto profiles = convert_device_profiles(reply.data->device_profiles);
  auto exports = convert_export_sets(reply.data->exports);
  std::lock_guard lock(registry.mutex);
  if (zones) {
    registry.registry.apply_zones(std::move(*zones));
    log::info(kTarget, "updated zone config from cloud");
    applied.zones = true;
  }
  if (profiles) {
    registry.registry.apply_device_profiles(std::move(*profiles));
    log::info(kTarget, "updated device profiles from cloud");
    applied.device_profiles = true;
  }
  if (exports) {
    registry.registry.apply_export_sets(std::move(*exports));
    log::info(kTarget, "updated BACnet export sets from cloud");
    applied.export_sets = true;
  }
  last_updated_at = marker;
  return applied;
}

asio::awaitable<expected<void, std::string>> run_reporting(ReportingConfig config,
                                                           std::shared_ptr<SharedRegistry> registry,
                                                           MonotonicTime started_at, ReportingOptions options) {
  if (config.timescale_api_url.empty()) {
    log::info(kTarget, "reporting disabled (no timescale_api_url configured)");
    co_return expected<void, std::string>{};
  }
  auto client = bridge_core::make_reporting_client(config.api_key, options.connect_timeout, options.request_timeout);
  if (!client) co_return make_unexpected("failed to build HTTP client: " + client.error().to_string());
  if (!options.sleep) options.sleep = bridge_core::steady_sleep;

  const std::string base_url = bridge_core::reporting_base_url(config.timescale_api_url);
  Reporter reporter{std::move(*client),
                    std::move(registry),
                    started_at,
                    std::move(options),
                    base_url + "/api/v1/bacnet/status",
                    base_url + "/api/v1/bacnet/config",
                    0,
                    std::nullopt};
  log::info(kTarget, fmt::format("reporting to {} every {}s", log::redact_url_userinfo(base_url), config.interval_secs));

  for (;;) {
    co_await reporter.options.sleep(bridge_core::reporting_wait(config.interval_secs, reporter.consecutive_failures));
    if (!co_await reporter.heartbeat()) co_return expected<void, std::string>{};
    co_await reporter.poll_config();
  }
}

}  // namespace vellmor::bacnet
