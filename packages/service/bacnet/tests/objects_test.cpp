// The reading sink, the objects task and the stale pass over a real registry.
#include "vellmor/bacnet/objects.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/bacnet_stack/state_file.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sink's clock and the fixed metrics clocks return this one value, so a recorded time can be
// compared for equality instead of within a tolerance.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets two of the values a reading can carry and leaves the rest at their defaults. Tests expect
// exactly these two fields in an update, so setting another here changes object counts further
// down.
bridge_core::SensorReading soil(std::string device) {
  bridge_core::SensorReading reading;
  reading.device_name = std::move(device);
  reading.air_temp = 71.5;
  reading.soil_vwc = 23.5;
  return reading;
}

struct Intake {
  // Declared first and so destroyed last: the queue is built on this executor.
  fixtures::IoThreads io{2};
  // A capacity of 2 lets the tests fill the queue with two readings and see the third refused.
  std::shared_ptr<UpdateQueue> queue = std::make_shared<UpdateQueue>(io.executor(), 2);
  std::shared_ptr<std::atomic<std::uint64_t>> last = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<bridge_core::MetricsStore> metrics = std::make_shared<bridge_core::MetricsStore>([] { return kNow; });
  // Held by pointer so that a test can destroy the sink before the fixture ends, which is how the
  // queue gets closed.
  std::unique_ptr<BacnetReadingSink> sink =
      std::make_unique<BacnetReadingSink>(queue, last, metrics, [] { return kNow; });
};

TEST(ReadingSink, StampsQueuesAndRecordsSensorReadingsOnly) {
  Intake intake;
  EXPECT_EQ(intake.last->load(), 0U);
  // A generic reading stamps the time and is queued, but leaves no trace in the metrics; the next
  // two checks tell these effects apart.
  intake.sink->on_generic_reading(bridge_core::GenericReading{"flow-1", {{"level", 3.5}, {"temp_c", 1.0}}, {}, {}});
  EXPECT_EQ(intake.last->load(), static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(intake.metrics->render().find("flow-1"), std::string::npos);
  intake.sink->on_reading(soil("soil-1"));
  EXPECT_NE(intake.metrics->render().find("soil-1"), std::string::npos);
  ASSERT_EQ(intake.queue->size(), 2U);

  // Updates come out in the order they went in. The pop is a coroutine, so it has to be run on the
  // fixture's threads.
  const auto first = intake.io.run(intake.queue->pop());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device, "flow-1");
  EXPECT_FALSE(first->standard);
  // Generic fields keep their names and their order from the reading.
  EXPECT_EQ(first->fields, (std::vector<std::pair<std::string, double>>{{"level", 3.5}, {"temp_c", 1.0}}));
  const auto second = intake.io.run(intake.queue->pop());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->standard);
  // The metrics' order, not the record's.
  EXPECT_EQ(second->fields, (std::vector<std::pair<std::string, double>>{{"soil_vwc", 23.5}, {"air_temp", 71.5}}));
}

TEST(ReadingSink, AFullQueueDropsTheReadingButNotItsTimeOrMetrics) {
  Intake intake;
  fixtures::LogCapture logs;
  intake.sink->on_reading(soil("a"));
  intake.sink->on_reading(soil("b"));
  intake.sink->on_reading(soil("dropped"));
  intake.sink->on_generic_reading(bridge_core::GenericReading{"dropped-too", {}, {}, {}});
  EXPECT_EQ(intake.queue->size(), 2U);
  // Only the sensor reading can account for this match, since generic readings are not recorded in
  // the metrics.
  EXPECT_NE(intake.metrics->render().find("dropped"), std::string::npos);
  // Each kind of reading has its own message, so one refusal of each kind gives one line under
  // each text.
  EXPECT_EQ(logs.events("registry update channel full, dropping reading").size(), 1U);
  EXPECT_EQ(logs.events("registry update channel full, dropping generic reading").size(), 1U);
  EXPECT_EQ(logs.events("registry update channel full, dropping reading")[0]["target"], "vellmor_bacnet::objects");
}

TEST(ObjectsTask, AppliesWhatWasQueuedBeforeTheSinkWentAwayThenEnds) {
  Intake intake;
  // The path cannot be written, which does no harm here because nothing flushes the state.
  auto registry = std::make_shared<SharedRegistry>(ObjectRegistry("d", "/nonexistent/s.json", 1, PersistedState{}));
  intake.sink->on_reading(soil("soil-1"));
  intake.sink->on_reading(soil("soil-1"));  // same values: no change to notify
  intake.sink.reset();                      // closes the queue
  std::atomic<int> notified{0};
  // The task returns only because the queue is closed; both updates queued before the close are
  // still applied first.
  intake.io.run(objects_task(intake.queue, registry, [&] { ++notified; }), 10s);
  EXPECT_EQ(notified.load(), 1);
  std::lock_guard lock(registry->mutex);
  const auto& r = registry->registry;
  ASSERT_EQ(r.analog_inputs.size(), 2U);
  // The assignment key is the device name with dashes turned into underscores, then the field in
  // upper case: "soil-1" and "air_temp" give "soil_1_AIR_TEMP". 71.5 is exact as a float, so plain
  // equality holds.
  EXPECT_EQ(r.analog_inputs.at(r.assignments().at("soil_1_AIR_TEMP")).present_value, 71.5F);
  EXPECT_TRUE(r.last_seen.count("soil-1"));
  // New objects leave state to be saved, which is what a later flush looks at.
  EXPECT_TRUE(r.dirty);
}

TEST(StalePass, FlagsSilentDevicesOnceAndPrunesTheirMetrics) {
  auto metrics = std::make_shared<bridge_core::MetricsStore>([] { return kNow; });
  auto registry = std::make_shared<SharedRegistry>(ObjectRegistry("d", "/nonexistent/s.json", 1, PersistedState{}));
  const auto now = std::chrono::steady_clock::now();
  // The limit is 25200 s and must be exceeded. At the first pass "quiet" is 25201 s old and stale,
  // while "edge" is exactly 25200 s old and is not.
  apply_reading(registry->registry, ReadingUpdate{"quiet", {{"co2", 500.0}}, true}, now - 25201s);
  apply_reading(registry->registry, ReadingUpdate{"edge", {{"co2", 500.0}}, true}, now - 25200s);
  fixtures::LogCapture logs;
  stale_pass(*registry, *metrics, now);
  // "edge" is now 25260 s old and gets its warning; "quiet" is still stale but is not reported
  // again.
  stale_pass(*registry, *metrics, now + 60s);
  const auto warnings = logs.events("marking device as stale");
  ASSERT_EQ(warnings.size(), 2U);  // "edge" crosses the threshold at the second pass
  EXPECT_EQ(warnings[0]["fields"]["device"], "quiet");
  EXPECT_EQ(warnings[1]["fields"]["device"], "edge");
  // Both devices are still silent, yet the count stays at 2: the warning marks the change to
  // stale, not the state.
  stale_pass(*registry, *metrics, now + 120s);
  EXPECT_EQ(logs.events("marking device as stale").size(), 2U);
  const auto& r = registry->registry;
  EXPECT_TRUE(r.stale_flags.at(r.assignments().at("quiet_DATA_STALE")).present_value);
}

TEST(StalePass, MetricsOfDevicesSilentPastTheLimitArePruned) {
  // The store reads this variable by reference, so adding to it moves the metrics' time without
  // waiting.
  std::int64_t clock = kNow;
  auto metrics = std::make_shared<bridge_core::MetricsStore>([&clock] { return clock; });
  SharedRegistry registry(ObjectRegistry("d", "/nonexistent/s.json", 1, PersistedState{}));
  const std::vector<std::pair<std::string, double>> values{{"co2", 500.0}};
  metrics->record_reading("gone", values);
  clock += 25200;
  metrics->record_reading("kept", values);
  // "gone" is exactly 25200 s old by the store's clock and survives. The registry holds no
  // devices, so only the metrics side of the pass matters here.
  stale_pass(registry, *metrics, std::chrono::steady_clock::now());
  EXPECT_NE(metrics->render().find("gone"), std::string::npos);
  clock += 1;
  // One second more makes "gone" 25201 s old and it is pruned, while "kept" is 1 s old. Only the
  // store's clock was moved, so that clock decides the pruning.
  stale_pass(registry, *metrics, std::chrono::steady_clock::now());
  EXPECT_EQ(metrics->render().find("gone"), std::string::npos);
  EXPECT_NE(metrics->render().find("kept"), std::string::npos);
}

TEST(StateFlush, WritesOnlyAfterAChange) {
  std::string pattern = (fs::temp_directory_path() / "bacnet-flush-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so the pattern must be a mutable string
  // and afterwards holds the real folder.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The "state" folder does not exist yet, so the flush has to create it.
  const fs::path file = fs::path(pattern) / "state" / "state.json";
  SharedRegistry registry(ObjectRegistry("d", file, 1, PersistedState{}));
  flush_state(registry);
  EXPECT_FALSE(fs::exists(file));
  apply_reading(registry.registry, ReadingUpdate{"soil-9", {{"co2", 1.0}}, true}, std::chrono::steady_clock::now());
  flush_state(registry);
  ASSERT_TRUE(fs::exists(file));
  const auto loaded = load_persisted_state(file);
  ASSERT_TRUE(loaded);
  // One reading with one field makes two assignments: the co2 input and the device's stale flag.
  EXPECT_EQ(loaded->assignments.size(), 2U);
  // With the file deleted, a needless second write would show up as the file coming back.
  fs::remove(file);
  flush_state(registry);
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(pattern);
}

// A device whose uplinks carry ever new member names: its objects and all objects are capped,
// with one warning per device and window.
TEST(ObjectCaps, NewObjectsPastACapAreRefusedWithOneWarningPerDeviceAndWindow) {
  fixtures::LogCapture logs;
  ObjectRegistry registry("GH", "/nonexistent/state.json", 3145729, {});
  registry.max_objects_per_device = 4;
  registry.max_objects = 10;
  // Builds fields for the half-open range, so (0, 6) gives f0 to f5. All share one value, which
  // lets a later call change existing objects.
  const auto generic = [](std::string device, int from, int to, double value = 1.0) {
    ReadingUpdate update{std::move(device), {}, false};
    for (int i = from; i < to; ++i) update.fields.emplace_back(fmt::format("f{}", i), value);
    return update;
  };
  const auto per_device = [&] {
    return logs.events("object limit reached, new objects refused (max_objects_per_device=4)").size();
  };
  const auto t0 = std::chrono::steady_clock::now();

  // f0 to f3 take the four places; f4 and f5 are both refused but share one warning.
  apply_reading(registry, generic("flow-1", 0, 6), t0);
  EXPECT_EQ(registry.analog_inputs.size(), 4U);
  EXPECT_EQ(per_device(), 1U);
  // The objects it has keep taking values; new names stay refused, without another line.
  const auto changes = apply_reading(registry, generic("flow-1", 1, 8, 2.0), t0 + 1s);
  EXPECT_EQ(changes.size(), 3U);  // f1..f3 changed value
  EXPECT_EQ(registry.analog_inputs.size(), 4U);
  EXPECT_EQ(per_device(), 1U);
  apply_reading(registry, generic("flow-1", 6, 7), t0 + 5min);
  EXPECT_EQ(per_device(), 2U);  // the next window

  // Another device has its own count; then all objects (4 + 4 inputs and 2 stale flags) are too many.
  apply_reading(registry, generic("flow-2", 0, 5), t0 + 5min);
  // f0 to f3 are added and f4 is refused. The stale flags do not use up a device's four places,
  // but they do count towards the overall ten.
  EXPECT_EQ(registry.analog_inputs.size(), 8U);
  EXPECT_EQ(per_device(), 3U);
  // The registry is at 4 + 4 + 2 = 10 objects, so even the first field of a new device is refused,
  // this time under the overall limit's message.
  apply_reading(registry, generic("flow-3", 0, 1), t0 + 5min);
  EXPECT_EQ(registry.analog_inputs.size(), 8U);
  const auto total = logs.events("object limit reached, new objects refused (max_objects=10)");
  ASSERT_EQ(total.size(), 1U);
  EXPECT_EQ(total[0]["fields"]["device"], "flow-3");
  EXPECT_EQ(total[0]["level"], "WARN");
  // rfind with position 0 is a prefix test. Object names use underscores, hence "flow_3" for
  // device "flow-3".
  for (const auto& [instance, object] : registry.analog_inputs) EXPECT_EQ(object.name.rfind("flow_3", 0), std::string::npos);
}

}  // namespace
}  // namespace vellmor::bacnet
