#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vellmor/sensor_sync/manifest.hpp"

namespace vellmor::sensor_sync {

struct Merged {
  SyncManifest manifest;
};
// The earlier manifest unchanged, and one built from the download alone; the caller stores the
// earlier readings first.
struct Conflict {
  SyncManifest earlier;
  SyncManifest fresh;
};
using MergeOutcome = std::variant<Merged, Conflict>;

// Lines a new download (newest first) up with the readings an interrupted sync left, comparing
// measured values only, so that each logged point is kept once with one stable time. An
// ambiguous or missing overlap is a conflict, never a guess.
MergeOutcome update_sync_manifest(std::optional<SyncManifest> pending, std::int64_t serial_number,
                                  std::uint16_t interval, std::string firmware_version, std::uint32_t points_received,
                                  std::uint32_t total_points, std::vector<SensorReading> readings);

}  // namespace vellmor::sensor_sync
