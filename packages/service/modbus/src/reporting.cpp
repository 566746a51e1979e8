/*
 * Reports this service's state upstream by filling in the callbacks of a shared reporting loop and
 * handing that loop back to the caller. Each heartbeat reads counts and stale devices from the
 * register table and turns them into a JSON body plus a one-line summary. Each config reply is
 * parsed, and only its version marker is kept, in state that lives as long as the callback.
 */
#include "vellmor/modbus/reporting.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vellmor_modbus::reporting";
}  // namespace

std::string status_report_body(std::uint64_t register_count, std::uint64_t device_count,
                               const std::vector<std::string>& stale_devices, std::uint64_t uptime_secs) {
  nlohmann::ordered_json body;
  body["register_count"] = register_count;
  body["device_count"] = device_count;
  // Set up front so that an empty list is sent as [] instead of the key being absent.
  body["stale_devices"] = nlohmann::ordered_json::array();
  for (const auto& name : stale_devices) body["stale_devices"].push_back(name);
  body["uptime_secs"] = uptime_secs;
  body["map_version"] = kMapVersion;
  // Device names come off the network; one that is not UTF-8 must not end the heartbeat.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Returns true when the marker differs from the last one taken. A missing updated_at counts as an
// empty marker, so the first such reply is new and a second in a row is not. Failed replies and
// replies without data leave the stored marker alone.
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
  // This function is no coroutine: its locals and parameters are gone once it returns the loop's
  // awaitable, so the callbacks must capture by value.
  bridge_core::ReportingBridge bridge;
  bridge.log_target = std::string(kTarget);
  bridge.route_prefix = "/api/v1/modbus";
  bridge.heartbeat = [table, started_at, wall_clock = options.wall_clock, monotonic_clock = options.monotonic_clock] {
    // Each figure takes the table's lock on its own; none is held across the request.
    const auto registers = table->register_count();
    const auto devices = table->device_count();
    const auto stale = table->stale_devices(wall_clock());
    // Cut to whole seconds; a start time ahead of the clock gives 0 below, since -1 as unsigned
    // would become an enormous uptime.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(monotonic_clock() - started_at);
    return bridge_core::HeartbeatReport{
        status_report_body(registers, devices, stale, uptime.count() < 0 ? 0 : uptime.count()),
        fmt::format("{} devices, {} registers", devices, registers)};
  };
  // Shared, so that copies of the callback still compare against one marker.
  auto last_updated_at = std::make_shared<std::optional<std::string>>();
  // The assignments stay the bridge's own; only the version is followed.
  bridge.apply_config = [last_updated_at](std::string_view body) {
    if (auto reply = parse_config_response(body)) take_config_reply(*last_updated_at, *reply);
  };
  bridge_core::ReportingSettings settings{std::move(config.timescale_api_url), std::move(config.api_key),
                                          config.interval_secs};
  return bridge_core::run_reporting_loop(std::move(bridge), std::move(settings),
                                         static_cast<bridge_core::ReportingTimings&&>(options));
}

}  // namespace vellmor::modbus
