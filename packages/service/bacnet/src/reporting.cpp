/*
 * Supplies the two bridge-specific parts of the common reporting loop: a heartbeat body built from
 * the registry, and a handler that applies the polled configuration. Both run against the registry
 * shared with the other tasks and hold its lock only while they read or change it. The version
 * marker of the last configuration taken is kept between polls, so an unchanged reply does no
 * work.
 */
#include "vellmor/bacnet/reporting.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/bacnet/objects.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kReportingTarget = "vellmor_bacnet::reporting";

}  // namespace

// Takes no lock itself. The caller must hold the registry's lock, so that the counts and the stale
// names belong to the same moment.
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
  // The ordered type keeps keys as inserted; the plain JSON type would sort them by name.
  nlohmann::ordered_json body;
  body["object_count"] = snapshot.object_count();
  body["ai_count"] = snapshot.ai_count;
  body["av_count"] = snapshot.av_count;
  body["ao_count"] = snapshot.ao_count;
  body["bi_count"] = snapshot.bi_count;
  body["bo_count"] = snapshot.bo_count;
  // Set before the loop so that no stale devices gives `[]`; without it the key would be missing.
  body["stale_devices"] = nlohmann::ordered_json::array();
  for (const auto& name : snapshot.stale_devices) body["stale_devices"].push_back(name);
  body["uptime_secs"] = uptime_secs;
  // Device names come off the network; one that is not UTF-8 must not end the heartbeat.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AppliedConfig apply_config_reply(SharedRegistry& registry, std::optional<std::string>& last_updated_at,
                                 const ConfigResponse& reply, const std::vector<CidrEntry>& allowed_sources) {
  AppliedConfig applied;
  // Without `updated_at` the API serves its defaults, not a stored configuration: taking its
  // empty lists would wipe the zones of the configuration file.
  if (!reply.success || !reply.data || !reply.data->updated_at) return applied;
  const std::string& marker = *reply.data->updated_at;
  // Markers are compared for equality, not by age, so a configuration with an earlier time than
  // the last one is still applied.
  if (last_updated_at && *last_updated_at == marker) return applied;
  // Conversion needs no registry access, so it is done before the lock is taken. A list that is
  // present but empty does convert, and it replaces the registry's list with nothing.
  auto zones = convert_zones(reply.data->zones);
  auto profiles = convert_device_profiles(reply.data->device_profiles);
  auto exports = convert_export_sets(reply.data->exports);
  std::lock_guard lock(registry.mutex);
  if (zones) {
    registry.registry.apply_zones(std::move(*zones));
    log::info(kReportingTarget, "updated zone config from cloud");
    applied.zones = true;
  }
  if (profiles) {
    registry.registry.apply_device_profiles(std::move(*profiles));
    log::info(kReportingTarget, "updated device profiles from cloud");
    applied.device_profiles = true;
  }
  if (exports) {
    // Must be read before the new sets are applied, or the change from read-only to writable could
    // not be seen.
    const bool writable_before = registry.registry.has_writable_outputs();
    registry.registry.apply_export_sets(std::move(*exports));
    log::info(kReportingTarget, "updated BACnet export sets from cloud");
    applied.export_sets = true;
    // Once per change from no writable output to some, as the start does for the file's sets.
    if (!writable_before) warn_if_writes_denied(allowed_sources, registry.registry.has_writable_outputs());
  }
  // The version counts as taken even if a list did not convert. The same reply is not tried again
  // until its `updated_at` changes.
  last_updated_at = marker;
  return applied;
}

asio::awaitable<expected<void, bridge_core::ReportingError>> run_reporting(ReportingConfig config,
                                                                           std::shared_ptr<SharedRegistry> registry,
                                                                           MonotonicTime started_at,
                                                                           ReportingOptions options) {
  bridge_core::ReportingBridge bridge;
  bridge.log_target = std::string(kReportingTarget);
  bridge.route_prefix = "/api/v1/bacnet";
  bridge.heartbeat = [registry, started_at, clock = options.monotonic_clock] {
    // The time is read before the lock, so a reading applied while waiting can be newer than
    // `now`; stale_device_names skips such devices. The body is built after the lock is released,
    // from the snapshot alone.
    const MonotonicTime now = clock();
    StatusSnapshot snapshot;
    {
      std::lock_guard lock(registry->mutex);
      snapshot = take_status_snapshot(registry->registry, now);
    }
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
    // A start time later than the clock's reading gives 0 and not a wrapped number.
    return bridge_core::HeartbeatReport{
        status_report_body(snapshot, uptime < 0 ? 0 : static_cast<std::uint64_t>(uptime)),
        fmt::format("{} objects", snapshot.object_count())};
  };
  // On the heap because the handler outlives this function and a copy of it must still see the
  // same marker. It starts empty, so the first stored configuration is always taken.
  auto last_updated_at = std::make_shared<std::optional<std::string>>();
  bridge.apply_config = [registry, last_updated_at, allowed_sources = options.allowed_sources](std::string_view body) {
    // A reply that cannot be parsed is ignored, and the registry keeps its present configuration.
    if (auto reply = parse_config_response(body)) apply_config_reply(*registry, *last_updated_at, *reply, allowed_sources);
  };
  bridge_core::ReportingSettings settings{std::move(config.timescale_api_url), std::move(config.api_key),
                                          config.interval_secs};
  // This is a plain function that returns the loop's awaitable, so all it needs is copied or moved
  // out of the parameters before it returns. Only the timings part of the options goes on; the
  // clock and the allow-list were already copied into the lambdas above.
  return bridge_core::run_reporting_loop(std::move(bridge), std::move(settings),
                                         static_cast<bridge_core::ReportingTimings&&>(options));
}

}  // namespace vellmor::bacnet
