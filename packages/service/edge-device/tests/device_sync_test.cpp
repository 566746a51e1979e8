// Sync runs against scripted sensors on the fake BlueZ and the real time-series API over
// PostgreSQL: the events and counters the service publishes, the rows in PostgreSQL, the
// sensor's log and the retry state on disk.
#include "vellmor/edge_device/device_sync.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/readings_api.hpp"

namespace vellmor::edge {
namespace device_sync_test {

using namespace std::chrono_literals;
using nlohmann::json;
using sensor_sync::testing::log_sensor;
constexpr const char* kKey = "device-sync-key";
constexpr const char* kAddress = "AA:00:00:00:00:41";
constexpr std::uint32_t kSerial = 0xA1000041;

DeviceSyncTimings quick_timings() {
  DeviceSyncTimings t;
  t.download = sensor_sync::testing::quick_pauses();
  t.erase.settle = 50ms;
  t.erase.prime = 20ms;
  t.erase.after_write = 50ms;
  t.erase.before_description = 10ms;
  t.erase_lease_wait = 500ms;
  return t;
}

// The events of one run in a short form: "status Syncing", "started", "progress 0/300",
// "stored 300", "completed 300", "failed <text>".
std::string brief(const ServiceEvent& e) {
  if (auto* s = std::get_if<event::StatusChanged>(&e)) return "status " + to_display(s->status);
  if (std::holds_alternative<event::SyncStarted>(e)) return "started";
  if (auto* p = std::get_if<event::SyncProgress>(&e)) return fmt::format("progress {}/{}", p->received, p->total);
  if (auto* w = std::get_if<event::StorageWriteCompleted>(&e)) return fmt::format("stored {}", w->count);
  if (auto* c = std::get_if<event::SyncCompleted>(&e)) return fmt::format("completed {}", c->points);
  if (auto* f = std::get_if<event::SyncFailed>(&e)) return "failed " + f->error;
  return "other";
}

class DeviceSyncTest : public ble::testing::FakeBluezTest {
 protected:
  void SetUp() override {
    auto readings = fixtures::ReadingsApi::start(VELLMOR_TIMESCALE_API_BIN, fmt::format("device_sync_{}", ++databases_), kKey);
    ASSERT_TRUE(readings.has_value()) << readings.error();
    api_ = std::move(*readings);
    ble.source = "ble-daemon";
    ble.sync_stall_secs = 1;
    storage.timescale_api_url = api_->url() + "/";
    storage.timescale_api_key = kKey;
  }
  void TearDown() override {
    syncer.reset();
    ble::clear_scanner_adapter();
    fake.reset();
    api_.reset();
  }
  void start_api() { ASSERT_TRUE(api_->restart().has_value()); }
  void stop_api() { ASSERT_TRUE(api_->stop().has_value()); }

  // A fresh fake bus with this sensor, the adapter on it, the sensor's table entry from one
  // scan, and the loop's sync chain.
  void sensor(json log, std::uint8_t fw_major = 4) {
    syncer.reset();
    ble::clear_scanner_adapter();
    fake.reset();
    start({{"devices", {log_sensor(kAddress, kSerial, std::move(log), fw_major)}}});
    auto adapter = io.run(ble::scanner_adapter(ble::testing::fast_timings()));
    ASSERT_TRUE(adapter) << adapter.error().to_string();
    auto seen = io.run(ble::scan_for_devices(300ms, *adapter));
    ASSERT_TRUE(seen && seen->size() == 1u);
    device = seen->front();
    // Each sensor starts without retry state.
    state_dir = tmp.path() / fmt::format("state-{}", ++sensors_);
    auto made = device_syncer_factory(timings)(DeviceSyncerInputs{state, *adapter, ble, storage, state_dir});
    ASSERT_TRUE(made);
    syncer = std::move(*made);
  }
  // One run, and the events it published.
  std::vector<std::string> sync() {
    auto receiver = events.subscribe(io.executor());
    io.run(syncer->sync(device));
    std::vector<std::string> out;
    while (auto got = receiver.try_receive()) {
      if (auto* e = std::get_if<ServiceEvent>(&*got)) out.push_back(brief(*e));
    }
    return out;
  }
  // Runs `then` on a thread of its own as soon as the download has delivered its last record,
  // while the run goes on; joined by the returned guard.
  std::jthread after_download(std::function<void(std::stop_token)> then) {
    return std::jthread([then = std::move(then), receiver = events.subscribe(io.executor())](
                            std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        auto got = receiver.try_receive();
        auto* e = got ? std::get_if<ServiceEvent>(&*got) : nullptr;
        auto* p = e ? std::get_if<event::SyncProgress>(e) : nullptr;
        if (p && p->total > 0 && p->received == p->total) return then(stop);
        if (!got) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::string sql(const std::string& statement) {
    auto result = api_->sql(statement);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result.value_or("");
  }
  // Rows of the sensor in PostgreSQL and how many distinct points they hold (point i: vpd i/1000).
  std::string stored() {
    return sql(fmt::format("SELECT count(*) || ' rows, ' || count(DISTINCT vpd) || ' points' FROM vellmor_data "
                           "WHERE serial_number = {} AND source = 'ble-daemon'",
                           kSerial));
  }
  static std::string rows(int n) { return fmt::format("{} rows, {} points", n, n); }
  // The sensor's side: points in its log, and erases so far.
  std::pair<int, int> sensor_log() {
    auto s = fake->command({{"op", "log"}, {"address", kAddress}});
    EXPECT_TRUE(s) << s.error();
    return {(*s)["points"].get<int>(), (*s)["erases"].get<int>()};
  }
  // The retry state: "-" none, else the readings it holds and P (pending) or C (confirmed).
  std::string retry_state() {
    auto m = io.run(load_retry_manifest(SyncRetryStore{state_dir, "sync"}, kSerial));
    EXPECT_TRUE(m) << m.error().to_string();
    if (!m || !*m) return "-";
    return fmt::format("{} {}", (*m)->readings.size(),
                       (*m)->persistence == sensor_sync::ManifestPersistence::Pending ? "P" : "C");
  }

  static inline int databases_ = 0;
  std::unique_ptr<fixtures::ReadingsApi> api_;
  ble::testing::TempDir tmp;
  std::filesystem::path state_dir;
  int sensors_ = 0;
  BleConfig ble;
  StorageConfig storage;
  DeviceSyncTimings timings = quick_timings();
  ServiceEventSender events{100'000};
  ServiceState state{std::make_shared<ServiceShared>(), events, tmp.path() / "ble-radio.lock"};
  DiscoveredDevice device;
  std::unique_ptr<DeviceSyncer> syncer;
};

const std::string kSyncing = fmt::format("status Syncing {{ serial_number: {} }}", kSerial);

TEST_F(DeviceSyncTest, RunsOfOneSensor) {
  struct Case {
    std::string name;
    json log;
    std::uint8_t fw_major;
    std::vector<std::string> first_events, last_events;
    int stored;
    std::pair<int, int> sensor;
    std::string retry;
    bool completed;
  };
  const Case cases[] = {
      {"complete log", {{"points", 300}, {"multi", 8}}, 4, {kSyncing, "started", "progress 0/300"},
       {"stored 300", "completed 300"}, 300, {0, 1}, "300 C", true},
      {"short of its declared total", {{"points", 120}, {"missing_records", 180}}, 3, {kSyncing, "started", "progress 0/300"},
       {"stored 120", "completed 120"}, 120, {120, 0}, "120 C", true},
      {"empty log", {{"points", 0}}, 4, {kSyncing, "started", "progress 0/0"}, {"progress 0/0", "completed 0"}, 0,
       {0, 0}, "-", true},
      {"stalled", {{"points", 8}, {"multi", 4}, {"stall_after_records", 4}}, 4, {kSyncing, "started", "progress 0/8"},
       {"progress 4/8", "failed BLE sync stalled after 1s"}, 0, {8, 0}, "-", false},
      {"above the point limit", {{"points", 50001}, {"multi", 12}}, 4, {kSyncing, "started", "progress 0/50001"},
       {"progress 0/50001",
        "failed invalid packet: historical sync declared 50001 points, above the 50000 point safety limit"},
       0, {50001, 0}, "-", false},
  };
  std::uint64_t completed = 0, failed = 0, points = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM vellmor_data");
    sensor(c.log, c.fw_major);
    const auto seen = sync();
    ASSERT_GE(seen.size(), std::max(c.first_events.size(), c.last_events.size()));
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + c.first_events.size()), c.first_events);
    EXPECT_EQ(std::vector<std::string>(seen.end() - c.last_events.size(), seen.end()), c.last_events);
    EXPECT_EQ(stored(), rows(c.stored));
    EXPECT_EQ(sensor_log(), c.sensor);
    EXPECT_EQ(retry_state(), c.retry);
    (c.completed ? completed : failed) += 1;
    if (c.completed) points += static_cast<std::uint64_t>(c.stored);
    const auto stats = state.stats();
    EXPECT_EQ(stats.total_syncs_completed, completed);
    EXPECT_EQ(stats.total_syncs_failed, failed);
    EXPECT_EQ(stats.total_points_synced, points);
    EXPECT_TRUE(state.syncing().empty());
    EXPECT_EQ(state.status(), (ServiceStatus{ServiceStatus::State::Syncing, kSerial})) << "the loop resets it";
  }
}

TEST_F(DeviceSyncTest, ARunForASerialStillSyncingDoesNothing) {
  sensor({{"points", 3}});
  auto mark = state.begin_syncing(kSerial);
  ASSERT_TRUE(mark);
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_EQ(state.stats().total_syncs_failed + state.stats().total_syncs_completed, 0u);
  mark.reset();
  EXPECT_EQ(sync().back(), "completed 3");
}

TEST_F(DeviceSyncTest, APeripheralNoLongerListedOrRefusingConnectionsFailsTheRun) {
  sensor({{"points", 3}});
  ASSERT_TRUE(fake->command({{"op", "set"}, {"address", kAddress}, {"key", "connect"}, {"value", "refuse"}}));
  EXPECT_EQ(sync().back(),
            "failed BLE connection failed after 3 attempts: BLE error: connect failed: org.bluez.Error.Failed: "
            "le-connection-abort-by-local");
  ASSERT_TRUE(fake->command({{"op", "set"}, {"address", kAddress}, {"key", "connect"}, {"value", "ok"}}));
  device.peripheral_id = "/org/bluez/hci0/dev_AA_00_00_00_00_99";
  EXPECT_EQ(sync().back(), "failed BLE error: peripheral /org/bluez/hci0/dev_AA_00_00_00_00_99 no longer available");
  EXPECT_EQ(state.stats().total_syncs_failed, 2u);
  EXPECT_EQ(sensor_log(), (std::pair{3, 0}));
}

TEST_F(DeviceSyncTest, ALinkLeftOpenByAKilledClientIsDroppedFirst) {
  sensor({{"points", 4}, {"multi", 4}});
  ASSERT_TRUE(fake->command({{"op", "connect"}, {"address", kAddress}}));
  EXPECT_EQ(sync().back(), "completed 4");
  EXPECT_EQ(stored(), rows(4));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
}

// The API stopped during a sync: nothing is erased, the staged readings wait on disk and go up
// at the next run, once.
TEST_F(DeviceSyncTest, TheApiDownKeepsTheLogAndThePendingManifest) {
  sensor({{"points", 25}, {"multi", 12}});
  stop_api();
  const auto down = sync();
  EXPECT_EQ(down.back().rfind("failed HTTP request failed: ", 0), 0u) << down.back();
  EXPECT_EQ(sensor_log(), (std::pair{25, 0}));
  EXPECT_EQ(retry_state(), "25 P");
  start_api();
  EXPECT_EQ(stored(), rows(0));

  // The sensor logged two more points meanwhile: the next sync merges and stores all 27 once.
  ASSERT_TRUE(fake->command({{"op", "log_add"}, {"address", kAddress}, {"count", 2}}));
  const auto up = sync();
  EXPECT_EQ(std::vector<std::string>(up.end() - 2, up.end()), (std::vector<std::string>{"stored 27", "completed 27"}));
  EXPECT_EQ(stored(), rows(27));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  EXPECT_EQ(retry_state(), "27 C");

  // The empty log afterwards uploads nothing more.
  EXPECT_EQ(sync().back(), "completed 0");
  EXPECT_EQ(stored(), rows(27));
}

TEST_F(DeviceSyncTest, ALogThatGrowsDuringTheSyncIsNotErased) {
  fixtures::LogCapture logs;
  sensor({{"points", 40}, {"multi", 4}, {"grow_after_reads", 3}, {"grow_by", 5}});
  EXPECT_EQ(sync().back(), "completed 40");
  EXPECT_EQ(stored(), rows(40));
  EXPECT_EQ(sensor_log(), (std::pair{45, 0}));
  const auto skipped = logs.events("post-persist log erase skipped: the log grew since the download");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["points"], 45);
  EXPECT_EQ(logs.events("post-persist erase command accepted").size(), 0u);

  EXPECT_EQ(sync().back(), "completed 45");
  EXPECT_EQ(stored(), rows(45));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  const auto accepted = logs.events("post-persist erase command accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["target"], "vellmor_core");
  EXPECT_EQ(accepted[0]["fields"]["serial"], kSerial);
}

// Another program takes the radio right after the download and keeps it past the erase's wait:
// the readings are stored, the erase is skipped with its line, and the run still completes.
TEST_F(DeviceSyncTest, ARadioBusyAfterTheUploadSkipsTheErase) {
  fixtures::LogCapture logs;
  sensor({{"points", 10}, {"multi", 5}});
  const auto lock_path = tmp.path() / "ble-radio.lock";
  std::atomic<bool> holding{false};
  auto other = after_download([&](std::stop_token stop) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    // Blocks until the run gives the radio back after its download.
    if (::flock(fd, LOCK_EX) == 0) holding = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    ::close(fd);
  });
  const auto seen = sync();
  other.request_stop();
  other.join();
  EXPECT_TRUE(holding);
  EXPECT_EQ(seen.back(), "completed 10");
  EXPECT_EQ(stored(), rows(10));
  EXPECT_EQ(sensor_log(), (std::pair{10, 0}));
  EXPECT_EQ(retry_state(), "10 C");
  const auto skipped = logs.events("post-persist log erase skipped while BLE radio remained busy");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "WARN");
}

// A sensor that stops taking connections once its log is downloaded: the erase fails with its
// line, the run still completes, and the next run erases what is stored by then.
TEST_F(DeviceSyncTest, AFailedEraseIsOnlyLogged) {
  fixtures::LogCapture logs;
  sensor({{"points", 8}, {"multi", 4}});
  {
    auto refuse = after_download([&](std::stop_token) {
      (void)fake->command({{"op", "set"}, {"address", kAddress}, {"key", "connect"}, {"value", "refuse"}});
    });
    EXPECT_EQ(sync().back(), "completed 8");
  }
  const auto failed = logs.events("post-persist log erase failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["serial"], kSerial);
  EXPECT_EQ(failed[0]["fields"]["error"].get<std::string>().rfind("BLE connection failed after 3 attempts: ", 0), 0u);
  EXPECT_EQ(sensor_log(), (std::pair{8, 0}));
  EXPECT_EQ(retry_state(), "8 C");

  ASSERT_TRUE(fake->command({{"op", "set"}, {"address", kAddress}, {"key", "connect"}, {"value", "ok"}}));
  EXPECT_EQ(sync().back(), "completed 8");
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  EXPECT_EQ(stored(), rows(8));
}

// After the run's own erase the sensor's next log is new: it is stored as it is, with no retry
// anchor, also when the erase's acknowledgement was lost and the new points repeat the values of
// the stored ones (a stable room).
TEST_F(DeviceSyncTest, TheLogAfterAnEraseStartsAfresh) {
  sensor({{"points", 30}, {"multi", 6}});
  EXPECT_EQ(sync().back(), "completed 30");
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  auto fake_log = [&](json command) {
    command["address"] = kAddress;
    ASSERT_TRUE(fake->command(command));
  };

  fake_log({{"op", "log_add"}, {"count", 5}});
  EXPECT_EQ(sync().back(), "completed 5");
  EXPECT_EQ(stored(), rows(35));
  EXPECT_EQ(sensor_log(), (std::pair{0, 2}));

  // The sensor erases on "G" but its acknowledgement never comes back.
  fake_log({{"op", "log_set"}, {"key", "erase_reply"}, {"value", "error"}});
  fake_log({{"op", "log_add"}, {"count", 4}});
  EXPECT_EQ(sync().back(), "completed 4");
  EXPECT_EQ(sensor_log(), (std::pair{0, 3}));
  fake_log({{"op", "log_set"}, {"key", "erase_reply"}, {"value", "ok"}});
  fake_log({{"op", "log_add"}, {"ids", {37, 38, 39}}});
  EXPECT_EQ(sync().back(), "completed 3");
  EXPECT_EQ(stored(), "42 rows, 39 points") << "the three new points under their own times";
  EXPECT_EQ(sensor_log(), (std::pair{0, 4}));
  EXPECT_EQ(state.stats().total_syncs_failed, 0u);
  EXPECT_EQ(state.stats().total_syncs_completed, 4u);
}

// A run killed after staging while the API answers nothing: a run in another process, once the
// API is back, uploads the staged readings once and only then erases.
TEST_F(DeviceSyncTest, ARunKilledAfterStagingResumesFromItsRetryState) {
  sensor({{"points", 20}, {"multi", 12}});
  api_->process().signal(SIGSTOP);
  auto probe = fixtures::ServiceProcess::start({VELLMOR_DEVICE_SYNC_PROBE_BIN,
                                                {std::to_string(kSerial), api_->url(), kKey, state_dir.string(), ble.source},
                                                {{"DBUS_SYSTEM_BUS_ADDRESS", fake->address()}}});
  ASSERT_TRUE(probe) << probe.error();
  bool staged = false;
  for (int i = 0; i < 300 && !staged; ++i) {
    staged = retry_state() == "20 P";
    if (!staged) std::this_thread::sleep_for(100ms);
  }
  (*probe)->signal(SIGKILL);
  EXPECT_EQ((*probe)->wait_exit(10s), 128 + SIGKILL);
  api_->process().signal(SIGCONT);
  ASSERT_TRUE(staged) << (*probe)->out() << (*probe)->err();
  // The request the killed run left in the stopped API's socket may still be stored now; what
  // matters is that the sensor kept its log and the next run stores every point once.
  EXPECT_EQ(sensor_log(), (std::pair{20, 0}));

  const auto seen = sync();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"stored 20", "completed 20"}));
  EXPECT_EQ(stored(), rows(20));
  EXPECT_EQ(sensor_log(), (std::pair{0, 1}));
  EXPECT_EQ(retry_state(), "20 C");
}

}  // namespace device_sync_test
}  // namespace vellmor::edge
