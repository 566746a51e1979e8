/*
 * Turns device readings into changes of the served objects. apply_reading writes analog inputs and
 * zone averages, chosen by the export sets or, without any, by legacy names, and then calls
 * update_device_tracking, which notes the time, may evict another device and clears the stale
 * flag. mark_stale_devices is the counterpart for silence: it takes quiet devices out of the
 * averages and sets their flags. Both work on the shared ObjectRegistry and return the analog
 * changes, which merge_changes can reduce to one per object. No lock is taken here, so calls on
 * one registry must not overlap.
 */
#include "vellmor/bacnet_stack/reading_updates.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "vellmor/bacnet_stack/naming.hpp"
#include "vellmor/bacnet_stack/units.hpp"
#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kReadingUpdatesTarget = "vellmor_bacnet_stack::objects";
constexpr std::string_view kStaleDescription = "Data Stale Indicator";

// A difference equal to the threshold doesn't count as a change.
bool changed(float old_value, float value) { return std::fabs(old_value - value) > kChangeThreshold; }

std::string spaced(std::string text) {
  for (auto& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

std::string description_of(const std::string& field, bool standard) {
  if (!standard) return spaced(field);
  // Standard fields use the help text of their metric, or the bare field name when there is no
  // descriptor.
  const auto descriptor = bridge_core::find_metric_descriptor(field);
  return descriptor ? std::string(descriptor->help) : field;
}

// Standard fields use the fixed table. For others the unit set in the device's profile wins over
// the guess from the field name.
std::uint32_t units_of(const ObjectRegistry& registry, const std::string& device, const std::string& field,
                       bool standard) {
  if (standard) return bacnet_unit_for_field(field);
  if (const DeviceProfile* profile = find_device_profile(registry.device_profiles, device)) {
    const auto unit = profile->unit_map.find(field);
    if (unit != profile->unit_map.end()) return unit->second;
  }
  return bacnet_unit_for_generic_field(field);
}

// The two maps mirror each other and must be updated together: evict walks device_objects to find
// the names and asks object_owners whether another device still needs them.
void own(ObjectRegistry& registry, const std::string& device, const std::string& name) {
  registry.device_objects[device].insert(name);
  registry.object_owners[name].insert(device);
}

// Recomputes one zone average after its inner map changed; the object keeps its last value
// when no device is left in it.
void refresh_average(ObjectRegistry& registry, const std::pair<std::string, std::string>& key,
                     std::vector<ObjectChange>& changes) {
  const auto values = registry.zone_values.find(key);
  if (values == registry.zone_values.end() || values->second.empty()) return;
  // Summed anew from the remaining values. With 20 and 22 the average is 21, and once the second
  // device leaves it is 20.
  float sum = 0.0F;
  for (const auto& entry : values->second) sum += entry.second;
  const float average = sum / static_cast<float>(values->second.size());
  // Every export set that averages this zone's field has its own object.
  for (auto& [instance, object] : registry.analog_values) {
    (void)instance;
    for (const auto& set : collect_export_sets(registry.export_sets)) {
      if (!set.include_zone_averages) continue;
      // The key holds zone abbreviation and field, but objects are stored by instance number, so
      // the name is rebuilt for each set and compared.
      if (object.name != zone_average_object_name(set.object_prefix, key.first, key.second)) continue;
      if (changed(object.present_value, average)) {
        // Stored only when the step is large enough, so small steps add up against the last stored
        // value. If two sets share a prefix, the second finds no difference left and adds no
        // second change.
        object.present_value = average;
        changes.push_back(ObjectChange{object.instance, object_type::kAnalogValue, average});
      }
    }
  }
}

// Takes the device's values out of every zone average (eviction, stale, a change of zone).
void leave_zone_averages(ObjectRegistry& registry, const std::string& device, std::vector<ObjectChange>& changes) {
  // Collects the zone and field pairs that really held a value, so other averages are not
  // recomputed.
  std::vector<std::pair<std::string, std::string>> touched;
  for (auto& [key, values] : registry.zone_values) {
    if (values.erase(device) != 0) touched.push_back(key);
  }
  for (const auto& key : touched) refresh_average(registry, key, changes);
  // The device now belongs to no zone, so its next reading joins one without leaving an old one
  // first.
  registry.device_zone.erase(device);
}

// Counts outputs and stale flags too, so they use up part of max_objects.
std::size_t object_count(const ObjectRegistry& registry) {
  return registry.analog_inputs.size() + registry.analog_values.size() + registry.analog_outputs.size() +
         registry.stale_flags.size() + registry.binary_outputs.size();
}

// Whether a reading of `device` may write the object `name` of `objects`: one that exists always
// takes the value; a new one only below both caps, else the reading's value for it is dropped.
bool admit_object(ObjectRegistry& registry, const std::unordered_map<std::uint32_t, AnalogObject>& objects,
                  const std::string& name, const std::string& device, MonotonicTime now) {
  if (const auto assigned = registry.assignments().find(name); assigned != registry.assignments().end()) {
    const auto found = objects.find(assigned->second);
    // An assigned number alone is not enough: the name may hold one while no object exists, and
    // creating that object must still pass the caps.
    if (found != objects.end() && found->second.name == name) return true;
  }
  // A device seen for the first time starts at 0 here.
  std::size_t& created = registry.device_object_count[device];
  const bool device_full = created >= registry.max_objects_per_device;
  if (!device_full && object_count(registry) < registry.max_objects) {
    // Counted before the object is made, so callers must go on to create it. A shared object
    // counts for the device whose reading created it.
    ++created;
    return true;
  }
  const auto warned = registry.object_limit_warned.find(device);
  // One warning per device and window; refusals in between are silent and don't extend the window.
  if (warned == registry.object_limit_warned.end() || now - warned->second >= registry.object_limit_warn_window) {
    log::warn(kReadingUpdatesTarget,
              device_full ? fmt::format("object limit reached, new objects refused (max_objects_per_device={})",
                                        registry.max_objects_per_device)
                          : fmt::format("object limit reached, new objects refused (max_objects={})", registry.max_objects),
              {{"device", device}, {"object", name}});
    registry.object_limit_warned[device] = now;
  }
  return false;
}

void evict(ObjectRegistry& registry, const std::string& victim, std::vector<ObjectChange>& changes) {
  log::warn(kReadingUpdatesTarget, fmt::format("evicting least-recently-seen device (max_devices={})", registry.max_devices),
            {{"device", victim}});
  // Dropping the counters gives the device a fresh allowance if it reports again.
  registry.last_seen.erase(victim);
  registry.device_object_count.erase(victim);
  registry.object_limit_warned.erase(victim);
  leave_zone_averages(registry, victim, changes);
  const auto owned = registry.device_objects.find(victim);
  // A device that owns nothing skips the loop, as with zoned devices under legacy names; their
  // shared objects stay.
  if (owned != registry.device_objects.end()) {
    for (const auto& name : owned->second) {
      auto owners = registry.object_owners.find(name);
      if (owners != registry.object_owners.end()) {
        // Owners are removed one at a time, and the object goes with its last owner.
        owners->second.erase(victim);
        if (!owners->second.empty()) continue;  // another device still reports under this name
        registry.object_owners.erase(owners);
      }
      const auto assigned = registry.assignments().find(name);
      if (assigned == registry.assignments().end()) continue;
      const std::uint32_t instance = assigned->second;
      // Only the device's own kinds: analog inputs and stale flags.
      const auto ai = registry.analog_inputs.find(instance);
      // The same number can be in use by an object of another kind, so the name is compared before
      // anything is erased.
      if (ai != registry.analog_inputs.end() && ai->second.name == name) registry.analog_inputs.erase(ai);
      const auto bi = registry.stale_flags.find(instance);
      if (bi != registry.stale_flags.end() && bi->second.name == name) registry.stale_flags.erase(bi);
      registry.forget_assignment(name);
    }
    registry.device_objects.erase(owned);
  }
  registry.dirty = true;
}

}  // namespace

void upsert_analog_input(ObjectRegistry& registry, const std::string& name, const std::string& description,
                         std::uint32_t units, std::optional<std::uint32_t> seed, float value,
                         const std::optional<std::string>& owner, std::vector<ObjectChange>& changes) {
  // The number depends on the name and the optional seed, so later readings reach the same object.
  auto instance = registry.assign_deterministic_instance(name, seed);
  if (!instance) {
    log::error(kReadingUpdatesTarget, "no instance number left for an analog input; it is not served",
               {{"object", name}, {"error", to_string(instance.error())}});
    return;
  }
  // Done after the number is assigned, so a failed assignment leaves no owner entry. Without an
  // owner, the object gains no link that evict could follow.
  if (owner) own(registry, *owner, name);
  auto found = registry.analog_inputs.find(*instance);
  // A new object is always reported, whatever its value.
  bool record = true;
  if (found != registry.analog_inputs.end()) {
    record = changed(found->second.present_value, value);
    found->second.name = name;
    found->second.description = description;
    found->second.units = units;
    // The stored value follows each reading, while a change is reported when the step from the
    // previous value exceeds the threshold.
    found->second.present_value = value;
  } else {
    registry.analog_inputs.emplace(*instance, AnalogObject{name, description, *instance, value, units, 0.0F});
  }
  if (record) changes.push_back(ObjectChange{*instance, object_type::kAnalogInput, value});
}

void update_zone_average(ObjectRegistry& registry, const BacnetExportSet& set, const std::string& device,
                         const std::string& field, float value, std::uint32_t units, std::vector<ObjectChange>& changes) {
  const ZoneConfig* zone = zone_of_device(registry.zones, device);
  // No zone, or a zone that the set doesn't cover: nothing is stored and nothing is reported.
  if (zone == nullptr || !zone_matches_export(*zone, set.zones)) return;
  // A device that moved to another zone leaves its old zone's averages first.
  const auto previous = registry.device_zone.find(device);
  if (previous != registry.device_zone.end() && previous->second != zone->abbreviation) {
    // This call erases the device's entry in device_zone, so `previous` must not be used after it;
    // the next assignment creates the entry again.
    leave_zone_averages(registry, device, changes);
  }
  registry.device_zone[device] = zone->abbreviation;
  // The key has no export set in it. When several sets average the same field, each writes the
  // same value to the same place, and the device still counts once.
  auto& values = registry.zone_values[{zone->abbreviation, field}];
  values[device] = value;
  // The sum already includes the new value. With A at 20 and B at 22, a reading of 24 from A gives
  // 23.
  float sum = 0.0F;
  for (const auto& entry : values) sum += entry.second;
  const float average = sum / static_cast<float>(values.size());

  const std::string name = zone_average_object_name(set.object_prefix, zone->abbreviation, field);
  // Each set has its own name and seed, and so its own object for the same average.
  auto instance = registry.assign_deterministic_instance(name, set.deterministic_instance_seed);
  if (!instance) {
    log::error(kReadingUpdatesTarget, "no instance number left for a zone average; it is not served",
               {{"object", name}, {"error", to_string(instance.error())}});
    return;
  }
  const std::string description = zone_average_description(zone->name, field);
  auto found = registry.analog_values.find(*instance);
  bool record = true;
  if (found != registry.analog_values.end()) {
    record = changed(found->second.present_value, average);
    found->second.name = name;
    found->second.description = description;
    found->second.units = units;
    found->second.present_value = average;
  } else {
    registry.analog_values.emplace(*instance, AnalogObject{name, description, *instance, average, units, 0.0F});
  }
  // Reported under the analog value type, which keeps it apart from an analog input with the same
  // number.
  if (record) changes.push_back(ObjectChange{*instance, object_type::kAnalogValue, average});
}

void update_device_tracking(ObjectRegistry& registry, const std::string& device, MonotonicTime now,
                            std::vector<ObjectChange>& changes) {
  // Stamped before the limit is checked, so a new device counts toward it.
  registry.last_seen[device] = now;
  // A reading adds at most one device, so removing one is enough to get back to the limit.
  if (registry.last_seen.size() > registry.max_devices) {
    const std::string* victim = nullptr;
    MonotonicTime oldest{};
    for (const auto& [name, seen] : registry.last_seen) {
      // The reporting device is never the victim, even with max_devices at 0; it is then the only
      // entry and nothing is evicted.
      if (name == device) continue;
      // The strict comparison keeps the first of several devices with the same time.
      if (victim == nullptr || seen < oldest) {
        victim = &name;
        oldest = seen;
      }
    }
    // Passed as a copy, because evict erases the last_seen entry whose key `victim` points to and
    // goes on using the name afterwards.
    if (victim != nullptr) evict(registry, std::string(*victim), changes);
  }

  // The flag doesn't go through admit_object, so a device at its cap still gets one.
  const std::string name = stale_flag_object_name(registry.zones, device);
  auto instance = registry.assign_instance(name);
  if (!instance) {
    log::error(kReadingUpdatesTarget, "no instance number left for a stale flag; it is not served",
               {{"object", name}, {"error", to_string(instance.error())}});
    return;
  }
  // A zone's flag is the zone's; an unzoned device's flag is its own.
  if (zone_of_device(registry.zones, device) == nullptr) own(registry, device, name);
  auto found = registry.stale_flags.find(*instance);
  if (found != registry.stale_flags.end()) {
    // In a zone the flag is shared, so a reading from any of its devices clears it. The object
    // alone is updated; no ObjectChange is added.
    found->second.present_value = false;
  } else {
    registry.stale_flags.emplace(*instance, StaleFlagObject{name, std::string(kStaleDescription), *instance, false});
  }
}

std::vector<ObjectChange> apply_reading(ObjectRegistry& registry, const ReadingUpdate& reading, MonotonicTime now) {
  std::vector<ObjectChange> changes;
  const auto active = collect_export_sets(registry.export_sets);
  const bool zoned = zone_of_device(registry.zones, reading.device) != nullptr;
  if (!active.empty()) {
    for (const auto& set : active) {
      // Skips sets that don't include this device. A reading without fields changes no values but
      // still reaches the tracking at the end.
      if (!export_includes_device(registry.zones, reading.device, set) || reading.fields.empty()) continue;
      for (const auto& [field, wide] : reading.fields) {
        if (!export_includes_field(field, set.fields)) continue;
        const auto value = static_cast<float>(wide);
        const std::uint32_t units = units_of(registry, reading.device, field, reading.standard);
        if (set.include_individual_sensors) {
          const std::string name = build_object_name(registry, set.object_prefix, reading.device, field, reading.standard);
          // A refusal drops this one value; the zone average and the remaining fields are still
          // handled.
          if (admit_object(registry, registry.analog_inputs, name, reading.device, now)) {
            upsert_analog_input(registry, name, description_of(field, reading.standard), units,
                                set.deterministic_instance_seed, value, reading.device, changes);
          }
        }
        const ZoneConfig* zone = set.include_zone_averages ? zone_of_device(registry.zones, reading.device) : nullptr;
        // update_zone_average tests the zone again, but the test must also come before
        // admit_object, which would otherwise count an object that is never created.
        if (zone != nullptr && zone_matches_export(*zone, set.zones) &&
            admit_object(registry, registry.analog_values,
                         zone_average_object_name(set.object_prefix, zone->abbreviation, field), reading.device, now)) {
          update_zone_average(registry, set, reading.device, field, value, units, changes);
        }
      }
    }
  } else {
    // Without export sets a zone's devices share the zone's objects, which no device owns.
    const std::optional<std::string> owner = zoned ? std::nullopt : std::optional<std::string>(reading.device);
    for (const auto& [field, wide] : reading.fields) {
      const std::string name = legacy_object_name(registry, reading.device, field, reading.standard);
      // The reading goes on with the next field, since later names may already have their objects.
      if (!admit_object(registry, registry.analog_inputs, name, reading.device, now)) continue;
      upsert_analog_input(registry, name, description_of(field, reading.standard),
                          units_of(registry, reading.device, field, reading.standard), std::nullopt,
                          static_cast<float>(wide), owner, changes);
    }
  }
  // Runs after the values and for each reading, even one that changed nothing, so a device that
  // keeps reporting the same numbers doesn't go stale.
  update_device_tracking(registry, reading.device, now, changes);
  return changes;
}

// Keeps the last value for each object and sorts by type and then instance, not by arrival. If
// analog input 5 goes to 20 and then 22, one change to 22 is left.
std::vector<ObjectChange> merge_changes(const std::vector<ObjectChange>& changes) {
  std::map<std::pair<std::uint16_t, std::uint32_t>, float> last;
  for (const auto& change : changes) last[{change.object_type, change.instance}] = change.value;
  std::vector<ObjectChange> out;
  out.reserve(last.size());
  for (const auto& [key, value] : last) out.push_back(ObjectChange{key.second, key.first, value});
  return out;
}

std::vector<ObjectChange> mark_stale_devices(ObjectRegistry& registry, MonotonicTime now) {
  std::vector<ObjectChange> changes;
  std::vector<std::string> stale;
  for (const auto& [device, seen] : registry.last_seen) {
    // Whole seconds, rounded down: with a threshold of 300, a silence of 300.9 seconds is not
    // stale yet, but 301 is.
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - seen).count();
    // The test for a positive value comes first because a time in the future would give a negative
    // number, which turns into a huge one when cast to unsigned.
    if (silent > 0 && static_cast<std::uint64_t>(silent) > registry.stale_threshold_secs) stale.push_back(device);
  }
  for (const auto& device : stale) {
    // Repeated on each pass while the device stays silent, but after the first there is nothing
    // left to remove, so no more changes follow. Its analog inputs keep their last values.
    leave_zone_averages(registry, device, changes);
    const std::string name = stale_flag_object_name(registry.zones, device);
    const auto assigned = registry.assignments().find(name);
    if (assigned == registry.assignments().end()) continue;
    auto flag = registry.stale_flags.find(assigned->second);
    // A flag that is already set is skipped, so the warning appears once until a reading clears
    // it. In a zone, the first silent device sets the flag for all.
    if (flag == registry.stale_flags.end() || flag->second.present_value) continue;
    log::warn(kReadingUpdatesTarget, "marking device as stale", {{"device", device}});
    flag->second.present_value = true;
  }
  return changes;
}

}  // namespace vellmor::bacnet
