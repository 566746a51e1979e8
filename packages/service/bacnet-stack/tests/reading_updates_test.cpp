/*
 * Feeds sensor readings to an ObjectRegistry at chosen times and checks the analog inputs, zone
 * averages and stale flags that follow. apply_reading creates or updates objects, notes when the
 * device was last seen, evicts a device when the limit is passed, and returns the value changes.
 * mark_stale_devices then judges silence from those times. Time is passed in as an offset from t0,
 * so the order of the calls and their offsets decide which device is oldest or stale.
 */
#include "vellmor/bacnet_stack/reading_updates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vellmor/bacnet_stack/naming.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

using std::chrono::seconds;

const MonotonicTime t0{seconds(1000)};

ObjectRegistry registry_with(std::vector<BacnetExportSet> sets, std::vector<ZoneConfig> zones = {}) {
  ObjectRegistry registry("d", "/tmp/unused.json", 1, {});
  registry.apply_zones(std::move(zones));
  registry.apply_export_sets(std::move(sets));
  return registry;
}

// Zones and device names stay empty, which covers zoned and unzoned devices alike; the prefix is
// left unset, so names start with VM.
BacnetExportSet averaging_set() {
  BacnetExportSet set;
  set.id = "e";
  set.name = "n";
  set.include_zone_averages = true;
  return set;
}

// The pointer refers into the registry, so the registry must outlive it; a null result means that
// no object has this name.
const AnalogObject* ai_named(const ObjectRegistry& registry, const std::string& name) {
  for (const auto& [instance, object] : registry.analog_inputs)
    if (object.name == name) return &object;
  return nullptr;
}
const AnalogObject* av_named(const ObjectRegistry& registry, const std::string& name) {
  for (const auto& [instance, object] : registry.analog_values)
    if (object.name == name) return &object;
  return nullptr;
}

TEST(Readings, AnalogInputsAreCreatedAndChangedBeyondTheFloatEpsilon) {
  auto registry = registry_with({averaging_set()});
  auto first = apply_reading(registry, {"s-1", {{"soil_vwc", 21.5}}, true}, t0);
  const auto* object = ai_named(registry, "VM_S_1_WATER_CONTENT");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->description, "Soil Volumetric Water Content");
  EXPECT_EQ(object->units, 98U);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].object_type, object_type::kAnalogInput);
  EXPECT_EQ(first[0].value, 21.5F);

  EXPECT_TRUE(apply_reading(registry, {"s-1", {{"soil_vwc", 21.5}}, true}, t0).empty());
  // Floats near 21.5 lie about 1.9e-6 apart, so 21.500001 rounds to the next one up. That step
  // exceeds the float epsilon of about 1.2e-7 and counts as a change.
  EXPECT_EQ(apply_reading(registry, {"s-1", {{"soil_vwc", 21.500001}}, true}, t0).size(), 1U);

  // Generic fields: spaced description, the generic unit rule.
  apply_reading(registry, {"s-1", {{"leaf_temp", 3.0}}, false}, t0);
  const auto* generic = ai_named(registry, "VM_S_1_LEAF_TEMP");
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->description, "leaf temp");
  EXPECT_EQ(generic->units, 62U);
}

TEST(Readings, ZoneAveragesFollowTheLatestValueOfEachDevice) {
  auto registry = registry_with({averaging_set()}, {{"Bay 1", "b1", {"s-1", "s-2"}}});
  apply_reading(registry, {"s-1", {{"air_temp", 20.0}}, true}, t0);
  auto changes = apply_reading(registry, {"s-2", {{"air_temp", 22.0}}, true}, t0);
  const auto* average = av_named(registry, "VM_B1_AVG_AIR_TEMP");
  ASSERT_NE(average, nullptr);
  EXPECT_EQ(average->present_value, 21.0F);
  EXPECT_EQ(average->description, "Bay 1 average air temp");
  EXPECT_EQ(average->units, 64U);
  // The second reading touches two objects: the analog input of s-2 and the zone average, (20 +
  // 22) / 2 = 21.
  EXPECT_EQ(merge_changes(changes).size(), 2U);
  apply_reading(registry, {"s-1", {{"air_temp", 24.0}}, true}, t0);
  // Read through the pointer taken before this reading, so the average has to be updated in place:
  // (24 + 22) / 2 = 23.
  EXPECT_EQ(average->present_value, 23.0F);
}

TEST(Readings, AnUncoveredDeviceOnlyGetsTracked) {
  BacnetExportSet set = averaging_set();
  // The device "other" has no zone and is not named here, so it gets no analog input, but its
  // last-seen time and stale flag are still kept.
  set.device_names = {"s-1"};
  auto registry = registry_with({set});
  EXPECT_TRUE(apply_reading(registry, {"other", {{"co2", 400.0}}, true}, t0).empty());
  EXPECT_TRUE(registry.analog_inputs.empty());
  EXPECT_EQ(registry.last_seen.count("other"), 1U);
  ASSERT_EQ(registry.stale_flags.size(), 1U);
  EXPECT_EQ(registry.stale_flags.begin()->second.name, "other_DATA_STALE");
  EXPECT_EQ(registry.stale_flags.begin()->second.description, "Data Stale Indicator");
}

TEST(Readings, WithoutExportSetsLegacyNamesAndSequentialNumbers) {
  auto registry = registry_with({}, {{"Bay 1", "b1", {"s-1", "s-2"}}});
  apply_reading(registry, {"s-1", {{"soil_vwc", 10.0}, {"humidity", 50.0}}, true}, t0);
  // Numbers follow the order of the fields in the reading, and the stale flag comes after them.
  EXPECT_EQ(registry.assignments().at("VM_b1_WATER_CONTENT"), 1U);
  EXPECT_EQ(registry.assignments().at("VM_b1_REL_HUMIDITY"), 2U);
  EXPECT_EQ(registry.assignments().at("VM_b1_DATA_STALE"), 3U);
  apply_reading(registry, {"s-2", {{"soil_vwc", 30.0}}, true}, t0);
  // Legacy names carry the zone instead of the device, so s-2 writes to the object s-1 created: 30
  // replaces 10, with no averaging and no third object.
  EXPECT_EQ(registry.analog_inputs.size(), 2U);
  EXPECT_EQ(registry.analog_inputs.at(1).present_value, 30.0F);
  EXPECT_TRUE(registry.analog_values.empty());
}

TEST(Eviction, RemovesExactlyTheVictimsOwnObjects) {
  fixtures::LogCapture capture;
  auto registry = registry_with({averaging_set()}, {{"Bay 1", "b1", {"z-1", "z-2"}}});
  // The fourth device to report pushes out the one seen longest ago.
  registry.max_devices = 3;
  // "s" and "s-x": a name prefix "s_" of the first would also cover the second's objects.
  apply_reading(registry, {"s", {{"co2", 400.0}}, true}, t0);
  apply_reading(registry, {"s-x", {{"co2", 500.0}}, true}, t0 + seconds(1));
  apply_reading(registry, {"z-1", {{"air_temp", 20.0}}, true}, t0 + seconds(2));
  apply_reading(registry, {"z-2", {{"air_temp", 30.0}}, true}, t0 + seconds(3));  // evicts "s"
  ASSERT_EQ(capture.count_containing("evicting least-recently-seen device (max_devices=3)"), 1U);
  EXPECT_EQ(capture.events()[0]["fields"]["device"], "s");
  EXPECT_EQ(registry.last_seen.count("s"), 0U);
  EXPECT_EQ(ai_named(registry, "VM_S_CO2"), nullptr);
  EXPECT_EQ(registry.assignments().count("VM_S_CO2"), 0U);
  EXPECT_EQ(registry.assignments().count("s_DATA_STALE"), 0U);
  EXPECT_NE(ai_named(registry, "VM_S_X_CO2"), nullptr);
  EXPECT_EQ(registry.assignments().count("s_x_DATA_STALE"), 1U);
  EXPECT_TRUE(registry.dirty);

  // A zoned victim takes its own objects and its zone-average value, not the zone's objects.
  apply_reading(registry, {"s-x", {{"co2", 500.0}}, true}, t0 + seconds(4));
  // s-x reported again at 4 s, which leaves z-1, last seen at 2 s, as the oldest.
  auto changes = apply_reading(registry, {"new", {{"co2", 1.0}}, true}, t0 + seconds(5));  // evicts z-1
  EXPECT_EQ(registry.last_seen.count("z-1"), 0U);
  EXPECT_EQ(ai_named(registry, "VM_B1_Z_1_AIR_TEMP"), nullptr);
  EXPECT_NE(ai_named(registry, "VM_B1_Z_2_AIR_TEMP"), nullptr);
  const auto* average = av_named(registry, "VM_B1_AVG_AIR_TEMP");
  ASSERT_NE(average, nullptr);
  // The average was (20 + 30) / 2 = 25; without z-1 the value of z-2 remains.
  EXPECT_EQ(average->present_value, 30.0F);
  // The flag is named after the zone, and z-2 still uses it.
  EXPECT_EQ(registry.assignments().count("VM_b1_DATA_STALE"), 1U);
  // The new device has no zone, so an analog value among the changes can come only from the
  // eviction.
  bool average_changed = false;
  for (const auto& change : changes) average_changed |= change.object_type == object_type::kAnalogValue;
  EXPECT_TRUE(average_changed);
}

TEST(Eviction, ANameTwoDevicesShareGoesWithTheLastOfThem) {
  auto registry = registry_with({averaging_set()});
  registry.max_devices = 2;
  apply_reading(registry, {"s-1", {{"co2", 1.0}}, true}, t0);
  apply_reading(registry, {"s_1", {{"co2", 2.0}}, true}, t0 + seconds(1));  // the same sanitized name
  apply_reading(registry, {"other", {{"co2", 3.0}}, true}, t0 + seconds(2));  // evicts s-1
  // Both devices write to this one object, and s_1 is still tracked, so evicting s-1 must not
  // remove it.
  EXPECT_NE(ai_named(registry, "VM_S_1_CO2"), nullptr);
}

TEST(Stale, FlagsRiseAfterTheThresholdOnceAndReadingsClearThem) {
  fixtures::LogCapture capture;
  auto registry = registry_with({averaging_set()}, {{"Bay 1", "b1", {"s-1", "s-2"}}});
  apply_reading(registry, {"s-1", {{"air_temp", 20.0}}, true}, t0);
  apply_reading(registry, {"s-2", {{"air_temp", 22.0}}, true}, t0 + seconds(100));
  // Both devices share this flag because its name comes from their zone.
  const std::uint32_t flag = registry.assignments().at("VM_b1_DATA_STALE");

  // Silence must exceed 25200 s: s-1 is exactly that old here and not yet stale. One second later
  // it is, while s-2, seen at 100 s, is not.
  EXPECT_TRUE(mark_stale_devices(registry, t0 + seconds(25200)).empty());
  EXPECT_FALSE(registry.stale_flags.at(flag).present_value);
  auto changes = mark_stale_devices(registry, t0 + seconds(25201));
  EXPECT_TRUE(registry.stale_flags.at(flag).present_value);
  EXPECT_EQ(capture.count_containing("marking device as stale"), 1U);
  // The silent device's value left the average.
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].value, 22.0F);
  mark_stale_devices(registry, t0 + seconds(25301));  // s-2 is stale now too, the flag already set
  EXPECT_EQ(capture.count_containing("marking device as stale"), 1U);

  // One fresh reading clears the shared flag although s-2 is still silent. The average is 21 from
  // s-1 alone, since the value of s-2 was dropped when it went stale.
  apply_reading(registry, {"s-1", {{"air_temp", 21.0}}, true}, t0 + seconds(26000));
  EXPECT_FALSE(registry.stale_flags.at(flag).present_value);
  EXPECT_EQ(av_named(registry, "VM_B1_AVG_AIR_TEMP")->present_value, 21.0F);
}

TEST(Zones, ADeviceThatMovesLeavesItsOldZonesAverage) {
  auto registry = registry_with({averaging_set()}, {{"Bay 1", "b1", {"s-1", "s-2"}}});
  apply_reading(registry, {"s-1", {{"air_temp", 20.0}}, true}, t0);
  apply_reading(registry, {"s-2", {{"air_temp", 30.0}}, true}, t0);
  registry.apply_zones({{"Bay 1", "b1", {"s-2"}}, {"Bay 2", "b2", {"s-1"}}});
  // s-1 repeats its old value after the move. That reading takes it out of Bay 1, leaving 30 from
  // s-2, and gives Bay 2 its 20.
  apply_reading(registry, {"s-1", {{"air_temp", 20.0}}, true}, t0);
  EXPECT_EQ(av_named(registry, "VM_B1_AVG_AIR_TEMP")->present_value, 30.0F);
  EXPECT_EQ(av_named(registry, "VM_B2_AVG_AIR_TEMP")->present_value, 20.0F);
}

TEST(Changes, MergedByObjectKeepingTheLastValue) {
  // The fields are instance, object type and value. The result is ordered by instance, then type:
  // (3, 0), (5, 0) with the later 2.0, (5, 2).
  const auto merged = merge_changes({{5, 0, 1.0F}, {5, 2, 7.0F}, {5, 0, 2.0F}, {3, 0, 4.0F}});
  ASSERT_EQ(merged.size(), 3U);
  EXPECT_EQ(merged[0].instance, 3U);
  EXPECT_EQ(merged[1].value, 2.0F);
  EXPECT_EQ(merged[2].object_type, 2U);
}

}  // namespace
}  // namespace vellmor::bacnet
