#pragma once

// The objects the bridge serves besides its Device object, the configuration lists that decide
// which exist, and the instance numbers assigned to their names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vellmor/bacnet_stack/config.hpp"
#include "vellmor/bacnet_stack/items.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

namespace object_type {
inline constexpr std::uint16_t kAnalogInput = 0;
inline constexpr std::uint16_t kAnalogOutput = 1;
inline constexpr std::uint16_t kAnalogValue = 2;
inline constexpr std::uint16_t kBinaryInput = 3;
inline constexpr std::uint16_t kBinaryOutput = 4;
inline constexpr std::uint16_t kDevice = 8;
}  // namespace object_type

// Instance numbers handed out lie in 1..=4194302; 4194303 means "uninitialised" to BACnet.
inline constexpr std::uint32_t kMaxAssignableInstance = 4194302;

using PriorityArray = PrioritySlots;

struct AnalogObject {  // AI and AV
  std::string name;
  std::string description;
  std::uint32_t instance = 0;
  float present_value = 0.0F;
  std::uint32_t units = 0;
  float cov_increment = 0.0F;
};

struct AnalogOutputObject {
  std::string name;
  std::string description;
  std::string kyz_device_id;
  std::uint8_t channel = 0;
  PriorityArray priority_array{};
  std::uint32_t instance = 0;
  float present_value = 0.0F;
  std::uint32_t units = 0;
  bool writable = false;
};

struct BinaryOutputObject {
  std::string name;
  std::string description;
  std::string kyz_device_id;
  std::uint8_t channel = 0;
  PriorityArray priority_array{};
  std::uint32_t instance = 0;
  bool present_value = false;
  bool writable = false;
};

struct StaleFlagObject {  // BI
  std::string name;
  std::string description;
  std::uint32_t instance = 0;
  bool present_value = false;
};

// An AI or AV object created or changed by one reading.
struct ObjectChange {
  std::uint32_t instance = 0;
  std::uint16_t object_type = 0;
  float value = 0.0F;
};

// What survives a restart.
struct PersistedState {
  std::unordered_map<std::string, std::uint32_t> assignments;
  std::uint32_t next_id = 1;
  std::unordered_map<std::string, PriorityArray> ao_priority_arrays;
  std::unordered_map<std::string, PriorityArray> bo_priority_arrays;
};

enum class RegistryError : std::uint8_t { InstancesExhausted };
std::string to_string(RegistryError error);

class ObjectRegistry {
 public:
  // `max_instance` narrows the space for tests; it never exceeds kMaxAssignableInstance.
  ObjectRegistry(std::string device_name, std::filesystem::path state_path, std::uint32_t device_instance,
                 PersistedState restored, std::uint32_t max_instance = kMaxAssignableInstance);

  std::string device_name;
  std::filesystem::path state_path;
  std::vector<ZoneConfig> zones;
  std::vector<DeviceProfile> device_profiles;
  std::vector<BacnetExportSet> export_sets;
  std::unordered_map<std::uint32_t, AnalogObject> analog_inputs;
  std::unordered_map<std::uint32_t, AnalogObject> analog_values;
  std::unordered_map<std::uint32_t, AnalogOutputObject> analog_outputs;
  std::unordered_map<std::uint32_t, StaleFlagObject> stale_flags;
  std::unordered_map<std::uint32_t, BinaryOutputObject> binary_outputs;
  std::unordered_map<std::string, PriorityArray> ao_priority_arrays;
  std::unordered_map<std::string, PriorityArray> bo_priority_arrays;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_seen;
  std::map<std::pair<std::string, std::string>, std::unordered_map<std::string, float>> zone_values;
  std::uint64_t stale_threshold_secs = 25200;
  std::size_t max_devices = 500;
  // Readings create no object past these (bacnet.max_objects_per_device, bacnet.max_objects);
  // the count per device is of the objects its readings created, and a refused device is warned
  // about once per window.
  std::size_t max_objects_per_device = kDefaultMaxObjectsPerDevice;
  std::size_t max_objects = kDefaultMaxObjects;
  std::chrono::steady_clock::duration object_limit_warn_window = std::chrono::minutes(5);
  std::unordered_map<std::string, std::size_t> device_object_count;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> object_limit_warned;
  std::uint32_t device_instance = 0;
  bool dirty = false;
  // Which device objects (AI objects and unzoned stale flags, by name) each device owns, and
  // the owners of each such name: eviction removes exactly a device's own objects, and a name two
  // devices share goes only with the last of them. Zone and output objects have no owner.
  std::unordered_map<std::string, std::unordered_set<std::string>> device_objects;
  std::unordered_map<std::string, std::unordered_set<std::string>> object_owners;
  // The zone abbreviation each device's averaged values were last filed under.
  std::unordered_map<std::string, std::string> device_zone;

  // Object name -> instance; changed only through the operations below, which keep the index
  // of numbers in use beside it.
  const std::unordered_map<std::string, std::uint32_t>& assignments() const { return assignments_; }
  std::uint32_t next_id() const { return next_id_; }

  // The name's number, or the next free sequential one (numbers taken by seeded names are
  // skipped; once the top is reached the lowest free number is used).
  expected<std::uint32_t, RegistryError> assign_instance(const std::string& key);
  // Without a seed as assign_instance; with one a number derived from the name's hash, probing
  // upwards past numbers in use. A name already assigned keeps its number whatever the seed.
  expected<std::uint32_t, RegistryError> assign_deterministic_instance(const std::string& key,
                                                                     std::optional<std::uint32_t> seed);
  // Frees a name's number (an evicted device's objects).
  void forget_assignment(const std::string& key);

  void apply_zones(std::vector<ZoneConfig> list);
  void apply_device_profiles(std::vector<DeviceProfile> list);
  // Replaces the export sets and rebuilds every output object from them.
  void apply_export_sets(std::vector<BacnetExportSet> list);

  // (8, device instance), then AI, AV, AO, BI and BO instances, each group ascending.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> build_object_list() const;

  // Whether any current output object accepts writes.
  bool has_writable_outputs() const;

 private:
  bool taken(std::uint32_t n) const { return taken_.count(n) != 0; }
  void record(const std::string& key, std::uint32_t n);

  std::unordered_map<std::string, std::uint32_t> assignments_;
  std::unordered_multiset<std::uint32_t> taken_;
  std::uint32_t next_id_ = 1;
  std::uint32_t max_instance_ = kMaxAssignableInstance;
};

// The enabled sets served over BACnet/IP, copied in order.
std::vector<BacnetExportSet> collect_export_sets(const std::vector<BacnetExportSet>& sets);
const ZoneConfig* zone_of_device(const std::vector<ZoneConfig>& zones, std::string_view device);
bool zone_matches_export(const ZoneConfig& zone, const std::vector<std::string>& export_zones);
bool export_includes_device(const std::vector<ZoneConfig>& zones, std::string_view device, const BacnetExportSet& set);
bool export_includes_field(std::string_view field, const std::vector<std::string>& fields);
const DeviceProfile* find_device_profile(const std::vector<DeviceProfile>& profiles, std::string_view device);

// Stores a written array under the name; an all-empty one removes the entry. Whether it changed.
bool set_priority_array(std::unordered_map<std::string, PriorityArray>& arrays, const std::string& name,
                        const PriorityArray& array);

// The value of the highest-priority slot that holds one.
std::optional<float> effective_value(const PriorityArray& array);

}  // namespace vellmor::bacnet
