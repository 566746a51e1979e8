#pragma once

// What one reading does to the registry: analog inputs, zone averages, device tracking with
// eviction beyond the device limit, and the stale flags.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vellmor/bacnet_stack/registry.hpp"

namespace vellmor::bacnet {

using MonotonicTime = std::chrono::steady_clock::time_point;

// One reading as the objects task hands it over: the standard fields of a sensor reading (in
// the metrics' order) or the members of a generic one.
struct ReadingUpdate {
  std::string device;
  std::vector<std::pair<std::string, double>> fields;
  bool standard = true;
};

inline constexpr float kChangeThreshold = 1.1920929e-7F;

// The whole reading, in the order that decides sequential numbers; the changes of AI and AV
// objects it made. `now` is the reading's monotonic time.
std::vector<ObjectChange> apply_reading(ObjectRegistry& registry, const ReadingUpdate& reading, MonotonicTime now);

// Last values per (object type, instance), for the server's change queue.
std::vector<ObjectChange> merge_changes(const std::vector<ObjectChange>& changes);

// One AI object. `owner` is the device that alone owns the name (none for a zone's shared name).
void upsert_analog_input(ObjectRegistry& registry, const std::string& name, const std::string& description,
                         std::uint32_t units, std::optional<std::uint32_t> seed, float value,
                         const std::optional<std::string>& owner, std::vector<ObjectChange>& changes);

void update_zone_average(ObjectRegistry& registry, const BacnetExportSet& set, const std::string& device,
                         const std::string& field, float value, std::uint32_t units, std::vector<ObjectChange>& changes);

void update_device_tracking(ObjectRegistry& registry, const std::string& device, MonotonicTime now,
                            std::vector<ObjectChange>& changes);

// Raises the flags of devices silent for more than the threshold; their averaged values leave
// the zone averages (the changes of those averages are returned).
std::vector<ObjectChange> mark_stale_devices(ObjectRegistry& registry, MonotonicTime now);

}  // namespace vellmor::bacnet
