#pragma once

// The heartbeat to the time-series API and the poll of the bridge configuration it stores,
// whose zones, device profiles and export sets replace the registry's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/bacnet/cloud_config.hpp"
#include "vellmor/bacnet_stack/allow_list.hpp"
#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/bacnet_stack/server.hpp"
#include "vellmor/bridge_core/reporting_loop.hpp"

namespace vellmor::bacnet {

struct StatusSnapshot {
  std::uint64_t ai_count = 0;
  std::uint64_t av_count = 0;
  std::uint64_t ao_count = 0;
  std::uint64_t bi_count = 0;
  std::uint64_t bo_count = 0;
  std::vector<std::string> stale_devices;

  std::uint64_t object_count() const { return ai_count + av_count + ao_count + bi_count + bo_count; }
};

StatusSnapshot take_status_snapshot(const ObjectRegistry& registry, MonotonicTime now);

// The heartbeat body, compact, keys in the order the API documents.
std::string status_report_body(const StatusSnapshot& snapshot, std::uint64_t uptime_secs);

struct AppliedConfig {
  bool zones = false;
  bool device_profiles = false;
  bool export_sets = false;
};

// Applies a poll reply to the registry under one hold of its lock, unless it is not a success,
// carries no data, is the API's default (no `updated_at`) or repeats the version taken last.
// Lists that do not convert are left as they are. Export sets that make outputs writable while
// `allowed_sources` (the server's write allow-list) is empty get the same warning as at start.
AppliedConfig apply_config_reply(SharedRegistry& registry, std::optional<std::string>& last_updated_at,
                                 const ConfigResponse& reply, const std::vector<CidrEntry>& allowed_sources);

struct ReportingOptions : bridge_core::ReportingTimings {
  std::function<MonotonicTime()> monotonic_clock = std::chrono::steady_clock::now;
  std::vector<CidrEntry> allowed_sources;
};

// Runs until reporting is off at start or the failure policy stops it; the caller races it
// against the shutdown signal. Fails only when the HTTP client cannot be built.
boost::asio::awaitable<expected<void, bridge_core::ReportingError>> run_reporting(ReportingConfig config,
                                                                                 std::shared_ptr<SharedRegistry> registry,
                                                                                 MonotonicTime started_at,
                                                                                 ReportingOptions options = {});

}  // namespace vellmor::bacnet
