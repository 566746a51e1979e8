/*
 * Runs one staleness pass: flags the register blocks of devices that have gone quiet, logs how
 * many, drops metrics past a fixed age, and hands the stale names to the caller.
 */
#include "vellmor/modbus/health.hpp"

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::modbus {
namespace {

constexpr std::string_view kTarget = "vellmor_modbus";

}  // namespace

std::vector<std::string> stale_pass(RegisterTable& table, bridge_core::MetricsStore& metrics, const UnixClock& clock) {
  auto stale = table.mark_stale_devices(clock());
  if (!stale.empty()) {
    log::debug(kTarget, fmt::format("{} stale devices (threshold={}s)", stale.size(), table.stale_threshold_secs()));
  }
  metrics.prune_stale(clock() - bridge_core::kMetricsStaleAfterSecs);
  return stale;
}

}  // namespace vellmor::modbus
