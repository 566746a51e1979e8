/*
 * Checks how an ObjectRegistry hands out instance numbers, builds output objects from export sets
 * and lists what it serves, along with the rules that select devices, fields and profiles. The
 * object name is the key throughout: a name keeps its number once assigned, and priority arrays
 * are stored under it. A registry built from saved assignments, counter and arrays therefore comes
 * back with the same outputs, which the tests use to imitate a restart.
 */
#include "vellmor/bacnet_stack/registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vellmor/bacnet_stack/naming.hpp"
#include "vellmor/bacnet_stack/siphash.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

// A low max_instance shrinks the number space so that a few names can exhaust it.
ObjectRegistry fresh(PersistedState state = {}, std::uint32_t max_instance = kMaxAssignableInstance) {
  return ObjectRegistry("Vellmor-BACnet", "/tmp/state.json", 3145729, std::move(state), max_instance);
}

// Without a seed the outputs get sequential numbers; with one, their numbers come from the hash of
// their names.
BacnetExportSet set_of(std::vector<KyzOutputConfig> outputs, std::optional<std::uint32_t> seed = std::nullopt) {
  BacnetExportSet set;
  set.id = "e";
  set.name = "n";
  set.object_prefix = "gh";
  set.writable_policy = WritablePolicy::KyzOutputs;
  set.deterministic_instance_seed = seed;
  set.kyz_outputs = std::move(outputs);
  return set;
}

// The empty string is the configured name, so objects are named from device id and channel, as in
// GH_K_1_CH_1. The last value ends up as the units of an analog output.
KyzOutputConfig output(std::string id, std::uint8_t channel, std::string kind, bool writable = true) {
  return KyzOutputConfig{std::move(id), channel, std::move(kind), "", true, writable, 98};
}

// Works out separately where the probe starts: seed plus the low 32 bits of the hash, wrapping,
// cut to 22 bits, with 0 and anything above the maximum turned into 1. The assigned number equals
// this only while it is free.
std::uint32_t hashed(const std::string& key, std::uint32_t seed) {
  std::uint32_t n = (seed + static_cast<std::uint32_t>(object_key_hash(key))) & 0x3FFFFFU;
  return n == 0 || n > kMaxAssignableInstance ? 1 : n;
}

TEST(Assignment, SequentialNumbersKeepTheirNameAndSkipNumbersInUse) {
  auto registry = fresh();
  EXPECT_FALSE(registry.dirty);
  EXPECT_EQ(registry.assign_instance("a"), 1U);
  EXPECT_TRUE(registry.dirty);
  EXPECT_EQ(registry.assign_deterministic_instance("h", 0U), hashed("h", 0));
  EXPECT_EQ(registry.assign_instance("a"), 1U);
  // The seeded name did not move the sequential counter, and asking again for "a" did not either.
  EXPECT_EQ(registry.next_id(), 2U);

  // A seeded name took 3: the sequence passes over it.
  PersistedState state;
  state.assignments = {{"x", 1}, {"seeded", 3}};
  // b takes 2; c finds 3 in use and takes 4, which leaves the counter at 5.
  state.next_id = 2;
  auto restored = fresh(state);
  EXPECT_EQ(restored.assign_instance("b"), 2U);
  EXPECT_EQ(restored.assign_instance("c"), 4U);
  EXPECT_EQ(restored.next_id(), 5U);
  EXPECT_EQ(restored.assign_instance("x"), 1U);
}

TEST(Assignment, SeededNumbersProbePastNumbersInUseAndWrapBelowTheTop) {
  const std::string key = "GH_K_7_CH_2";
  const std::uint32_t h = static_cast<std::uint32_t>(object_key_hash(key));
  // A seed that puts the hash at the top of the space: 4194302 is used, 1 comes next.
  const std::uint32_t to_top = kMaxAssignableInstance - (h & 0x3FFFFFU);
  PersistedState state;
  // The top number is occupied, so the probe wraps round to 1.
  state.assignments = {{"top", kMaxAssignableInstance}};
  auto registry = fresh(state);
  EXPECT_EQ(registry.assign_deterministic_instance(key, to_top), 1U);

  // 4194303 is never handed out, and neither is 0 (both start the probe at 1).
  auto other = fresh();
  EXPECT_EQ(other.assign_deterministic_instance(key, to_top + 1), 1U);
  const std::string second = key + "x";
  // Hash and seed cancel out to 0, which starts the probe at 1. The first name already holds 1, so
  // this one gets 2.
  const std::uint32_t to_zero = 0U - static_cast<std::uint32_t>(object_key_hash(second));
  EXPECT_EQ(other.assign_deterministic_instance(second, to_zero), 2U);

  // Taken numbers are passed over, sequential ones too.
  auto probe = fresh();
  const std::uint32_t first = hashed(key, 5);
  // Leaves room for two steps up, so that wrapping plays no part in this case.
  ASSERT_LT(first + 2, kMaxAssignableInstance);
  PersistedState busy;
  busy.assignments = {{"s1", first}, {"s2", first + 1}};
  auto crowded = fresh(busy);
  EXPECT_EQ(crowded.assign_deterministic_instance(key, 5U), first + 2);
  EXPECT_EQ(probe.assign_deterministic_instance(key, 5U), first);

  // A known name keeps its number whatever the seed, and without one.
  EXPECT_EQ(crowded.assign_deterministic_instance(key, 99U), first + 2);
  EXPECT_EQ(crowded.assign_deterministic_instance(key, std::nullopt), first + 2);
  // Seed 0 is a seed.
  auto zero = fresh();
  EXPECT_EQ(zero.assign_deterministic_instance("k", 0U), hashed("k", 0));
}

TEST(Assignment, ExhaustionIsAnErrorAndFreedNumbersAreReused) {
  auto registry = fresh({}, 3);
  EXPECT_EQ(registry.assign_instance("a"), 1U);
  EXPECT_EQ(registry.assign_instance("b"), 2U);
  // With 1 and 2 taken, 3 is the one free number, so the result does not depend on the hash.
  EXPECT_EQ(registry.assign_deterministic_instance("c", 7U), 3U);
  auto full = registry.assign_instance("d");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), RegistryError::InstancesExhausted);
  EXPECT_FALSE(registry.assign_deterministic_instance("e", 1U));
  // A failed assignment leaves the counter alone.
  EXPECT_EQ(registry.next_id(), 3U);

  registry.forget_assignment("a");
  // The search starts at 3, finds it in use, and wraps to the freed 1.
  EXPECT_EQ(registry.assign_instance("d"), 1U);
  EXPECT_EQ(registry.next_id(), 3U);  // never decreases

  // A restored next_id beyond the space does not wrap the counter.
  PersistedState state;
  // Adding one to this value would wrap to 0. The search starts over at 1 instead, and the counter
  // keeps its value even after numbers are assigned.
  state.next_id = std::numeric_limits<std::uint32_t>::max();
  auto high = fresh(state, 2);
  EXPECT_EQ(high.assign_instance("a"), 1U);
  EXPECT_EQ(high.assign_instance("b"), 2U);
  EXPECT_FALSE(high.assign_instance("c"));
  EXPECT_EQ(high.next_id(), std::numeric_limits<std::uint32_t>::max());
}

TEST(Outputs, KindsWritabilityAndRestoredArrays) {
  PriorityArray analog{};
  // The filled slot with the lowest index wins, so 42 at index 3 outranks 7 at index 9 and becomes
  // the present value.
  analog[3] = 42.0F;
  analog[9] = 7.0F;
  PriorityArray binary{};
  binary[5] = 0.4F;
  PersistedState state;
  // Saved arrays are found by object name, so these keys must equal the names the export sets
  // below produce.
  state.ao_priority_arrays = {{"GH_K_1_CH_1", analog}};
  state.bo_priority_arrays = {{"GH_K_1_CH_2", binary}};
  auto registry = fresh(state);

  BacnetExportSet readonly = set_of({output("k-9", 1, "AO")});
  readonly.id = "ro";
  readonly.object_prefix = "ro";
  // The policy overrides the output's own flag: k-9 asks to be writable but is served locked.
  readonly.writable_policy = WritablePolicy::None;
  BacnetExportSet disabled = set_of({output("k-8", 1, "AO")});
  disabled.enabled = false;
  BacnetExportSet mstp = set_of({output("k-8", 2, "AO")});
  mstp.target = ExportTarget::NativeMstp;
  registry.apply_export_sets({
      set_of({output("k-1", 1, "ao"), output("k-1", 2, "BO"), output("k-1", 3, ""), output("k-1", 4, "A"),
              output("k-1", 5, "AOX"), output("k-1", 6, "bo", false), KyzOutputConfig{"k-1", 7, "AO", "", false, true, 0}}),
      readonly, disabled, mstp,
  });
  // All four sets are kept, though the disabled one and the NativeMstp one add no objects.
  EXPECT_EQ(registry.export_sets.size(), 4U);
  ASSERT_EQ(registry.analog_outputs.size(), 2U);
  // "AO" in either case makes an analog output; the empty kind, "A" and "AOX" fall through to
  // binary. That gives channels 2 to 6, as channel 7 is disabled. The two analog outputs are
  // channel 1 of k-1 and of k-9.
  ASSERT_EQ(registry.binary_outputs.size(), 5U);

  const auto find_ao = [&](const std::string& name) -> const AnalogOutputObject* {
    for (const auto& [instance, object] : registry.analog_outputs)
      if (object.name == name) return &object;
    return nullptr;
  };
  const auto* valve = find_ao("GH_K_1_CH_1");
  ASSERT_NE(valve, nullptr);
  EXPECT_EQ(valve->present_value, 42.0F);
  EXPECT_EQ(valve->priority_array, analog);
  EXPECT_TRUE(valve->writable);
  EXPECT_EQ(valve->units, 98U);
  EXPECT_EQ(valve->kyz_device_id, "k-1");
  EXPECT_EQ(valve->description, "Kyz k-1 channel 1");
  EXPECT_EQ(registry.analog_outputs.at(valve->instance).instance, valve->instance);
  const auto* locked = find_ao("RO_K_9_CH_1");
  ASSERT_NE(locked, nullptr);
  EXPECT_FALSE(locked->writable);

  for (const auto& [instance, object] : registry.binary_outputs) {
    EXPECT_EQ(instance, object.instance);
    EXPECT_FALSE(object.present_value) << object.name;  // 0.4 is inactive
    EXPECT_EQ(object.writable, object.channel != 6) << object.name;
  }
  EXPECT_TRUE(registry.has_writable_outputs());
}

TEST(Outputs, ReapplyingKeepsInstancesNamesAndArrays) {
  const std::vector<BacnetExportSet> sets = {set_of({output("k-1", 1, "AO"), output("k-1", 2, "BO")}),
                                             set_of({output("k-2", 1, "BO")}, 1234U)};
  auto registry = fresh();
  registry.apply_export_sets(sets);
  auto first_list = registry.build_object_list();
  const auto first_assignments = registry.assignments();

  PriorityArray written{};
  written[7] = 55.0F;
  const auto ao_instance = registry.analog_outputs.begin()->first;
  // The array is written to the store and not to the object, so the present value follows only
  // when the sets are applied again.
  ASSERT_TRUE(set_priority_array(registry.ao_priority_arrays, registry.analog_outputs.begin()->second.name, written));
  registry.apply_export_sets(sets);
  EXPECT_EQ(registry.build_object_list(), first_list);
  EXPECT_EQ(registry.assignments(), first_assignments);
  EXPECT_EQ(registry.analog_outputs.at(ao_instance).present_value, 55.0F);

  // A rebuild from the saved state, and one from nothing, give the same numbers.
  PersistedState saved{registry.assignments(), registry.next_id(), registry.ao_priority_arrays, registry.bo_priority_arrays};
  auto restarted = fresh(saved);
  restarted.apply_export_sets(sets);
  EXPECT_EQ(restarted.build_object_list(), first_list);
  EXPECT_EQ(restarted.analog_outputs.at(ao_instance).present_value, 55.0F);
  // Each name was found with its number, so there is nothing new to save.
  EXPECT_FALSE(restarted.dirty);
  auto from_scratch = fresh();
  from_scratch.apply_export_sets(sets);
  // Sequential numbers come out the same because the sets and outputs arrive in the same order;
  // the seeded one depends on its name and seed.
  EXPECT_EQ(from_scratch.assignments(), first_assignments);
  EXPECT_EQ(from_scratch.binary_outputs.count(hashed("GH_K_2_CH_1", 1234)), 1U);
}

TEST(Outputs, ExhaustedSpaceLeavesTheOutputOutWithAnError) {
  fixtures::LogCapture capture;
  auto registry = fresh({}, 1);
  registry.apply_export_sets({set_of({output("k-1", 1, "AO"), output("k-1", 2, "AO")})});
  // The first output takes the only number and stays served; running out affects just the second.
  EXPECT_EQ(registry.analog_outputs.size(), 1U);
  const auto events = capture.events("no instance number left for an output object; it is not served");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["fields"]["object"], "GH_K_1_CH_2");
}

TEST(ObjectList, DeviceFirstThenEachTypeAscending) {
  auto registry = fresh();
  EXPECT_EQ(registry.build_object_list(), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{8, 3145729}}));
  // Filled out of order on purpose, since the list must come out ascending.
  registry.analog_inputs[9] = AnalogObject{"a9", "", 9};
  registry.analog_inputs[2] = AnalogObject{"a2", "", 2};
  registry.analog_values[5] = AnalogObject{"v5", "", 5};
  registry.analog_outputs[7] = AnalogOutputObject{};
  registry.stale_flags[1] = StaleFlagObject{"s", "Data Stale Indicator", 1};
  registry.binary_outputs[4] = BinaryOutputObject{};
  registry.binary_outputs[3] = BinaryOutputObject{};
  // The types are not in numeric order: 0 and 2 come before 1. The numbers are the map keys, as
  // the two identical binary outputs are listed as 3 and 4.
  EXPECT_EQ(registry.build_object_list(), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                                              {8, 3145729}, {0, 2}, {0, 9}, {2, 5}, {1, 7}, {3, 1}, {4, 3}, {4, 4}}));
}

TEST(Selection, ZonesDevicesFieldsAndProfiles) {
  const std::vector<ZoneConfig> zones = {{"Bay 1", "b1", {"s-1", "s-2"}}, {"Bay 2", "b2", {"s-1", "s-3"}}};
  // s-1 belongs to both zones, and the first in the list is returned. Matching is case-sensitive.
  EXPECT_EQ(zone_of_device(zones, "s-1"), &zones[0]);
  EXPECT_EQ(zone_of_device(zones, "s-3"), &zones[1]);
  EXPECT_EQ(zone_of_device(zones, "S-1"), nullptr);

  BacnetExportSet set;
  // With no zones listed, a device in some zone passes, while one without a zone has to be named,
  // unless the name list is empty too.
  set.device_names = {"s-9"};
  EXPECT_TRUE(export_includes_device(zones, "s-1", set));   // zoned, set's zones empty
  EXPECT_TRUE(export_includes_device(zones, "s-9", set));   // named
  EXPECT_FALSE(export_includes_device(zones, "s-8", set));  // unzoned, not named
  set.device_names.clear();
  EXPECT_TRUE(export_includes_device(zones, "s-8", set));   // both lists empty
  // An entry can match a zone by either of its names or by a device in it: "s-2" lets in s-1
  // because both are in Bay 1.
  for (const char* entry : {"Bay 1", "b1", "s-2"}) {
    set.zones = {entry};
    EXPECT_TRUE(export_includes_device(zones, "s-1", set)) << entry;
  }
  set.zones = {"b2"};
  EXPECT_FALSE(export_includes_device(zones, "s-1", set));  // the first zone decides
  // Once a zone is listed, an unzoned device no longer gets in by both lists being empty.
  EXPECT_FALSE(export_includes_device(zones, "s-8", set));

  // An empty field list lets the field through.
  EXPECT_TRUE(export_includes_field("co2", {}));
  EXPECT_TRUE(export_includes_field("co2", {"vpd", "co2"}));
  EXPECT_FALSE(export_includes_field("CO2", {"co2"}));

  const std::vector<DeviceProfile> profiles = {{"QUAVO-E*", {}, {}}, {"QUAVO-E-0001", {}, {}}, {"*", {}, {}}};
  // The first match in list order wins, even over a later exact entry, so the order of the
  // profiles matters.
  EXPECT_EQ(find_device_profile(profiles, "QUAVO-E-0001"), &profiles[0]);
  // The star also matches nothing at all.
  EXPECT_EQ(find_device_profile(profiles, "QUAVO-E"), &profiles[0]);
  EXPECT_EQ(find_device_profile(profiles, "quavo-e-1"), &profiles[2]);
  const std::vector<DeviceProfile> exact = {{"QUAVO-E-0001", {}, {}}};
  // Without a star the whole name has to match, not just its beginning.
  EXPECT_EQ(find_device_profile(exact, "QUAVO-E-00011"), nullptr);
}

TEST(PriorityArrays, StoredOnlyWhenChangedAndNeverAllEmpty) {
  std::unordered_map<std::string, PriorityArray> arrays;
  PriorityArray empty{};
  // The result tells whether the store changed, and an absent entry already counts as empty.
  EXPECT_FALSE(set_priority_array(arrays, "x", empty));
  EXPECT_TRUE(arrays.empty());
  PriorityArray one{};
  one[7] = 1.0F;
  EXPECT_TRUE(set_priority_array(arrays, "x", one));
  EXPECT_FALSE(set_priority_array(arrays, "x", one));
  PriorityArray nan{};
  nan[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(set_priority_array(arrays, "y", nan));
  EXPECT_TRUE(set_priority_array(arrays, "y", nan));  // NaN never equals itself
  // Writing an all-empty array removes the entry, which counts as a change.
  EXPECT_TRUE(set_priority_array(arrays, "x", empty));
  EXPECT_EQ(arrays.count("x"), 0U);
  // An all-empty array read from a state file goes on the next write of nothing.
  arrays["z"] = empty;
  EXPECT_TRUE(set_priority_array(arrays, "z", empty));
  EXPECT_EQ(arrays.count("z"), 0U);
}

}  // namespace
}  // namespace vellmor::bacnet
