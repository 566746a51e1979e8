/*
 * Hands out BACnet instance numbers by key and builds the analog and binary output objects from
 * the export sets. The restored PersistedState seeds the key-to-number map, the next number to try
 * and the saved priority arrays. A key already in the map keeps its number, so apply_export_sets
 * can clear and rebuild the outputs without renumbering them. Adding or forgetting an assignment
 * sets dirty, which save_persisted_state reads to decide whether to write. The free functions
 * filter export sets, match devices to zones and profiles, and resolve priority arrays.
 */
#include "vellmor/bacnet_stack/registry.hpp"

#include <algorithm>

#include "vellmor/bacnet_stack/naming.hpp"
#include "vellmor/bacnet_stack/siphash.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kRegistryTarget = "vellmor_bacnet_stack::objects";

// Ignores ASCII case, so "ao" and "Ao" both match. In apply_export_sets whatever fails this test
// becomes a binary output.
bool is_analog_output(std::string_view kind) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return kind.size() == 2 && upper(kind[0]) == 'A' && upper(kind[1]) == 'O';
}

template <class Map>
void append_sorted(std::vector<std::pair<std::uint16_t, std::uint32_t>>& out, std::uint16_t type, const Map& objects) {
  // The numbers are copied out and sorted so that the order does not depend on how the map
  // iterates.
  std::vector<std::uint32_t> instances;
  instances.reserve(objects.size());
  for (const auto& entry : objects) instances.push_back(entry.first);
  std::sort(instances.begin(), instances.end());
  for (const auto instance : instances) out.emplace_back(type, instance);
}

}  // namespace

std::string to_string(RegistryError error) {
  switch (error) {
    case RegistryError::InstancesExhausted: return "every BACnet instance number is in use";
  }
  return "unknown registry error";
}

ObjectRegistry::ObjectRegistry(std::string name, std::filesystem::path state, std::uint32_t device,
                               PersistedState restored, std::uint32_t max_instance)
    : device_name(std::move(name)),
      state_path(std::move(state)),
      ao_priority_arrays(std::move(restored.ao_priority_arrays)),
      bo_priority_arrays(std::move(restored.bo_priority_arrays)),
      device_instance(device),
      assignments_(std::move(restored.assignments)),
      next_id_(restored.next_id),
      max_instance_(std::min(max_instance, kMaxAssignableInstance)) {
  // taken_ is derived from the assignments and not saved itself, so it has to be rebuilt before
  // the first number is handed out.
  for (const auto& entry : assignments_) taken_.insert(entry.second);
}

// The caller must have checked that the key is absent: emplace leaves an existing entry alone, but
// n would still be marked as taken.
void ObjectRegistry::record(const std::string& key, std::uint32_t n) {
  assignments_.emplace(key, n);
  taken_.insert(n);
  dirty = true;
}

expected<std::uint32_t, RegistryError> ObjectRegistry::assign_instance(const std::string& key) {
  if (auto known = assignments_.find(key); known != assignments_.end()) return known->second;
  // Upwards from next_id first, so numbers keep rising while there is room.
  for (std::uint32_t n = std::max<std::uint32_t>(next_id_, 1); n <= max_instance_; ++n) {
    if (taken(n)) continue;
    // Moves past n, so later calls start above it. With next_id_ 5 and numbers 5 and 6 taken, the
    // result is 7 and next_id_ becomes 8.
    next_id_ = n + 1;
    record(key, n);
    return n;
  }
  // Second pass, over the free numbers below next_id_, such as those given up through
  // forget_assignment. With a maximum of 10, next_id_ at 11 and 3 free, the first loop does not
  // run and this one returns 3. next_id_ stays as it is.
  for (std::uint32_t n = 1; n <= max_instance_ && n < next_id_; ++n) {
    if (taken(n)) continue;
    record(key, n);
    return n;
  }
  return make_unexpected(RegistryError::InstancesExhausted);
}

// With a seed, the search starts at a place computed from key and seed, so the number does not
// depend on the order of assignment unless keys collide. Without one, the key gets the next rising
// number.
expected<std::uint32_t, RegistryError> ObjectRegistry::assign_deterministic_instance(const std::string& key,
                                                                                   std::optional<std::uint32_t> seed) {
  if (!seed) return assign_instance(key);
  if (auto known = assignments_.find(key); known != assignments_.end()) return known->second;
  const auto h = static_cast<std::uint32_t>(object_key_hash(key));
  // The sum may wrap at 32 bits; the mask then keeps the low 22 bits, 0 to 4194303. Seed 1000 and
  // a hash of 4194000 add up to 4195000, which becomes 696.
  std::uint32_t n = (*seed + h) & 0x3FFFFFU;
  if (n == 0 || n > max_instance_) n = 1;
  // Linear probing that wraps from the maximum to 1, so max_instance_ steps try each number once.
  // With a maximum of 5 and a start at 4 the order is 4, 5, 1, 2, 3. next_id_ is not moved;
  // assign_instance skips these numbers through taken.
  for (std::uint32_t probes = 0; probes < max_instance_; ++probes) {
    if (!taken(n)) {
      record(key, n);
      return n;
    }
    n = n >= max_instance_ ? 1 : n + 1;
  }
  return make_unexpected(RegistryError::InstancesExhausted);
}

void ObjectRegistry::forget_assignment(const std::string& key) {
  const auto found = assignments_.find(key);
  if (found == assignments_.end()) return;
  // The find must succeed, since erasing end() is undefined. It does because the constructor and
  // record put each assigned number into taken_.
  taken_.erase(taken_.find(found->second));
  assignments_.erase(found);
  dirty = true;
}

void ObjectRegistry::apply_zones(std::vector<ZoneConfig> list) { zones = std::move(list); }

void ObjectRegistry::apply_device_profiles(std::vector<DeviceProfile> list) { device_profiles = std::move(list); }

void ObjectRegistry::apply_export_sets(std::vector<BacnetExportSet> list) {
  export_sets = std::move(list);
  analog_outputs.clear();
  binary_outputs.clear();
  for (const auto& set : collect_export_sets(export_sets)) {
    for (const auto& output : set.kyz_outputs) {
      if (!output.enabled) continue;
      // The name is the key for both the instance number and the saved priority array, so a
      // renamed output gets a new assignment and no longer finds its old array.
      const std::string name = output_object_name(set.object_prefix, output);
      auto instance = assign_deterministic_instance(name, set.deterministic_instance_seed);
      if (!instance) {
        log::error(kRegistryTarget, "no instance number left for an output object; it is not served",
                   {{"object", name}, {"error", to_string(instance.error())}});
        // Running out of numbers drops this output only; later ones may already have an assignment
        // and still be served.
        continue;
      }
      const bool writable = output.writable && set.writable_policy == WritablePolicy::KyzOutputs;
      if (is_analog_output(output.kind)) {
        const auto saved = ao_priority_arrays.find(name);
        AnalogOutputObject object{name,     output_object_description(output), output.kyz_device_id, output.channel,
                                  {},       *instance,                         0.0F,                 output.unit,
                                  writable};
        if (saved != ao_priority_arrays.end()) object.priority_array = saved->second;
        // The present value is derived from the restored array, so a commanded output comes back
        // with its commanded value. With no slot set it is 0.
        object.present_value = effective_value(object.priority_array).value_or(0.0F);
        // Outputs of the same kind and name share one number, so the later one replaces the
        // earlier.
        analog_outputs.insert_or_assign(*instance, std::move(object));
      } else {
        const auto saved = bo_priority_arrays.find(name);
        BinaryOutputObject object{name, output_object_description(output), output.kyz_device_id, output.channel, {},
                                  *instance, false, writable};
        if (saved != bo_priority_arrays.end()) object.priority_array = saved->second;
        // Slots hold floats for binary outputs too: 1.0 reads as on, 0.0 or an empty array as off.
        object.present_value = effective_value(object.priority_array).value_or(0.0F) >= 0.5F;
        binary_outputs.insert_or_assign(*instance, std::move(object));
      }
    }
  }
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> ObjectRegistry::build_object_list() const {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  out.reserve(1 + analog_inputs.size() + analog_values.size() + analog_outputs.size() + stale_flags.size() +
              binary_outputs.size());
  out.emplace_back(object_type::kDevice, device_instance);
  append_sorted(out, object_type::kAnalogInput, analog_inputs);
  append_sorted(out, object_type::kAnalogValue, analog_values);
  append_sorted(out, object_type::kAnalogOutput, analog_outputs);
  // The stale flags are listed as binary inputs.
  append_sorted(out, object_type::kBinaryInput, stale_flags);
  append_sorted(out, object_type::kBinaryOutput, binary_outputs);
  return out;
}

bool ObjectRegistry::has_writable_outputs() const {
  return std::any_of(analog_outputs.begin(), analog_outputs.end(), [](const auto& e) { return e.second.writable; }) ||
         std::any_of(binary_outputs.begin(), binary_outputs.end(), [](const auto& e) { return e.second.writable; });
}

std::vector<BacnetExportSet> collect_export_sets(const std::vector<BacnetExportSet>& sets) {
  std::vector<BacnetExportSet> out;
  for (const auto& set : sets) {
    if (set.enabled && set.target == ExportTarget::EdgeIp) out.push_back(set);
  }
  return out;
}

// The first zone that lists the device wins. The pointer refers into the caller's vector and is
// valid only while that vector is unchanged.
const ZoneConfig* zone_of_device(const std::vector<ZoneConfig>& zones, std::string_view device) {
  for (const auto& zone : zones) {
    if (std::find(zone.device_names.begin(), zone.device_names.end(), device) != zone.device_names.end()) return &zone;
  }
  return nullptr;
}

bool zone_matches_export(const ZoneConfig& zone, const std::vector<std::string>& export_zones) {
  if (export_zones.empty()) return true;
  for (const auto& entry : export_zones) {
    // An entry may be a zone's name, its abbreviation or one of its devices; naming a device
    // selects its whole zone.
    if (entry == zone.name || entry == zone.abbreviation) return true;
    if (std::find(zone.device_names.begin(), zone.device_names.end(), entry) != zone.device_names.end()) return true;
  }
  return false;
}

bool export_includes_device(const std::vector<ZoneConfig>& zones, std::string_view device, const BacnetExportSet& set) {
  if (std::find(set.device_names.begin(), set.device_names.end(), device) != set.device_names.end()) return true;
  if (const ZoneConfig* zone = zone_of_device(zones, device)) return zone_matches_export(*zone, set.zones);
  // A device in no zone that is not listed by name gets in only when the set filters by neither
  // device nor zone.
  return set.device_names.empty() && set.zones.empty();
}

bool export_includes_field(std::string_view field, const std::vector<std::string>& fields) {
  return fields.empty() || std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The first match wins, so a narrow pattern has to stand before a wildcard that also covers it.
const DeviceProfile* find_device_profile(const std::vector<DeviceProfile>& profiles, std::string_view device) {
  for (const auto& profile : profiles) {
    const std::string_view pattern = profile.device_name_pattern;
    if (!pattern.empty() && pattern.back() == '*') {
      // Only a trailing star is a wildcard. "AHU-*" compares the first four characters, so
      // "AHU-12" matches and "AHU" does not; a lone "*" matches every device.
      if (device.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1)) return &profile;
    } else if (pattern == device) {
      return &profile;
    }
  }
  return nullptr;
}

// Returns whether the map changed. It does not touch the registry's dirty flag, so the caller has
// to act on the result. An array with no slot set is removed instead of stored.
bool set_priority_array(std::unordered_map<std::string, PriorityArray>& arrays, const std::string& name,
                        const PriorityArray& array) {
  const bool any = std::any_of(array.begin(), array.end(), [](const auto& slot) { return slot.has_value(); });
  const auto found = arrays.find(name);
  if (!any) {
    if (found == arrays.end()) return false;
    arrays.erase(found);
    return true;
  }
  if (found != arrays.end()) {
    bool same = true;
    for (std::size_t i = 0; i < array.size() && same; ++i) {
      const auto& a = found->second[i];
      const auto& b = array[i];
      same = a.has_value() == b.has_value() && (!a || *a == *b);  // NaN never equals
    }
    if (same) return false;
  }
  arrays.insert_or_assign(name, array);
  return true;
}

// The lowest index has the highest priority: with slot 0 empty, 5.0 in slot 1 and 3.0 in slot 2,
// the result is 5.0.
std::optional<float> effective_value(const PriorityArray& array) {
  for (const auto& slot : array) {
    if (slot) return *slot;
  }
  return std::nullopt;
}

}  // namespace vellmor::bacnet
