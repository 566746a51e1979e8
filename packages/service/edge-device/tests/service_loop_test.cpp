/*
 * Runs the service loop on a fake BlueZ bus and checks its order of work through the events, log
 * lines, bus calls and shared state it leaves behind. The sync chain is a double that shares a
 * mutex-guarded script with the test, so a test can hold a sync open, fail a retry check, or see
 * whether a run finished or was dropped. A test first fills the script and starts the bus, then
 * starts the service, whose coroutine runs on the I/O threads while the test thread polls the
 * event receiver. Stopping fires the shutdown flag, collects the run's result and installs a new
 * script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "ble_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/edge_device/service_loop.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::edge {
namespace service_loop_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ble::testing::company_key;
using ble::testing::hex;
using ble::testing::json;
using ble::testing::sensor_device;
using ble::testing::sensor_payload;

// The advertised point count is what makes a sensor due for an automatic sync, so the default
// manufacturer data is replaced by a payload that carries `points`.
json sensor(const std::string& address, std::uint32_t serial, std::uint16_t points) {
  auto device = sensor_device(address, serial);
  device["manufacturer"] = {{company_key(ble::vellmor_company_id), hex(sensor_payload(serial, points))}};
  return device;
}

// What the sync chain was asked, and how the double answers.
struct SyncScript {
  // The syncer runs on the I/O threads while the test thread reads, so both sides take this lock
  // while a run is active. The tests fill `pending`, `broken` and `held` before the service
  // starts.
  std::mutex mutex;
  std::vector<std::string> calls;  // "sync 1", "retry 2"
  std::vector<std::uint32_t> finished;
  std::vector<std::uint32_t> abandoned;
  std::set<std::uint32_t> pending;  // retry_pending answers true
  std::set<std::uint32_t> broken;   // retry_pending fails
  std::set<std::uint32_t> held;     // sync waits for `release`
  runtime::Trigger release;

  // Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock. The prefix test leaves out the "retry N" entries, so a
  // test sees only the syncs, in the order they began.
  std::vector<std::string> syncs() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [](const auto& c) { return c.rfind("sync", 0) == 0; });
    return out;
  }
};

// Does what a sync run does to the shared state (syncing set, status) and nothing else.
class ScriptedSyncer : public DeviceSyncer {
 public:
  ScriptedSyncer(ServiceState& state, std::shared_ptr<SyncScript> script) : state_(state), script_(std::move(script)) {}

  // The call is recorded before anything can suspend, so a test sees a held sync as soon as it
  // begins. `mark` keeps the serial in the syncing set until the coroutine frame goes away,
  // whether the run returned or was dropped while waiting.
  asio::awaitable<void> sync(const DiscoveredDevice& device) override {
    const auto serial = device.advertising.serial_number;
    script_->add(fmt::format("sync {}", serial));
    auto mark = state_.begin_syncing(serial);
    state_.set_status({ServiceStatus::State::Syncing, serial});
    // Records a run that is dropped before its end.
    struct Ending {
      SyncScript& script;
      std::uint32_t serial;
      bool done = false;
      // Runs both on a normal return and when the suspended frame is destroyed. Only a run that
      // got past the wait has set `done`, so a dropped one lands in `abandoned`.
      ~Ending() {
        std::lock_guard lock(script.mutex);
        (done ? script.finished : script.abandoned).push_back(serial);
      }
    } ending{*script_, serial};
    bool hold = false;
    {
      // The answer is copied out and the lock released before the wait. Holding it across the
      // suspension would block the test's own reads, and the destructor of `ending`, which takes
      // the same mutex.
      std::lock_guard lock(script_->mutex);
      hold = script_->held.contains(serial);
    }
    if (hold) co_await script_->release.wait();
    ending.done = true;
  }

  asio::awaitable<expected<bool, ble::BleError>> retry_pending(std::uint32_t serial) override {
    // This must come before the lock below, because add() locks the same mutex.
    script_->add(fmt::format("retry {}", serial));
    std::lock_guard lock(script_->mutex);
    // A serial in both sets fails: `broken` is looked at before `pending`.
    if (script_->broken.contains(serial)) co_return make_unexpected(ble::BleError::storage("manifest unreadable"));
    co_return script_->pending.contains(serial);
  }

 private:
  ServiceState& state_;
  std::shared_ptr<SyncScript> script_;
};

// Turns an event into one line of text that tests compare whole. Event types without a branch
// become "other", so they still take a place in the list and shift the positions after them.
std::string describe(const ServiceEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::StatusChanged>) return "status " + to_display(v.status);
        if constexpr (std::is_same_v<T, event::ScanStarted>) return "scan_started";
        if constexpr (std::is_same_v<T, event::ScanCompleted>) return fmt::format("scan_completed {}", v.device_count);
        if constexpr (std::is_same_v<T, event::DeviceDiscovered>)
          return fmt::format("discovered {}", v.device.advertising.serial_number);
        if constexpr (std::is_same_v<T, event::SyncFailed>) return fmt::format("sync_failed {}: {}", v.serial_number, v.error);
        return "other";
      },
      e);
}

// The fixture does not start the bus by itself: a test calls start() with its sensors first, then
// start_service(). The one test of idle mode leaves the bus out.
class ServiceLoopTest : public ble::testing::FakeBluezTest {
 protected:
  void SetUp() override { ble::clear_scanner_adapter(); }
  void TearDown() override {
    // The service stops first, while the adapter and the bus it may still be using exist; the bus
    // goes last, in the base class.
    stop_service();
    ble::clear_scanner_adapter();
    FakeBluezTest::TearDown();
  }

  // Window and interval are in configured seconds, which start_service() shortens to 100 ms each:
  // settings(3, 50) scans for 300 ms and pauses for 5 s.
  static BleConfig settings(std::uint64_t window, std::uint64_t interval, bool auto_sync = true) {
    return BleConfig{window, interval, 3, 8, "ble-desktop", auto_sync};
  }

  // The service on the fake bus; `queued` waits in the channel before the loop starts.
  void start_service(std::optional<BleConfig> ble, std::vector<ServiceCommand> queued = {}) {
    // Ends an earlier run, which also replaces the script. On the first start there is no service,
    // so this does nothing and the script a test has filled stays in place.
    stop_service();
    // Each run needs its own flag, since the last one has been fired.
    shutdown = make_shutdown_flag();
    ServiceConfig config;
    config.ble = ble;
    auto [sender, receiver] = CommandChannel::make(io.executor(), 32);
    // Sent before the coroutine is spawned, so the loop finds these commands together as one
    // batch. The channel is made for 32, and a command that does not fit fails the test here.
    for (const auto& c : queued) EXPECT_TRUE(sender.try_send(c));
    commands.emplace(sender);
    // Subscribing before the run is spawned is what lets a test see "status Starting"; clearing
    // `seen` keeps the events of an earlier run out of the counts.
    receiver_.emplace(events.subscribe(io.executor()));
    seen.clear();
    DeviceServiceInputs inputs{config, dir.path(), lock_path, events, std::move(receiver), shared, shutdown};
    // The factory keeps its own reference to this run's script, so the syncer still has it after
    // stop_service() has put a new one in the member.
    auto factory = [script = script](DeviceSyncerInputs in) -> expected<std::unique_ptr<DeviceSyncer>, ble::BleError> {
      return std::make_unique<ScriptedSyncer>(in.state, script);
    };
    ServiceLoopOptions options;
    // One configured second lasts 100 ms here, so intervals of minutes fit in a test.
    options.second = 100ms;
    options.timings = ble::testing::fast_timings();
    service = std::make_unique<VellmorService>(std::move(inputs), factory, options);
    done = asio::co_spawn(asio::make_strand(io.executor()), service->run(), asio::use_future);
  }

  // Sets the flag and waits for the run's result.
  expected<void, std::string> stop_service(std::chrono::milliseconds limit = 5000ms) {
    // A test that took the result from `done` itself resets `service`, and TearDown then ends
    // here. A second get() on the same future would not be valid.
    if (!service) return {};
    // The flag is fired before the held syncs are released, so a forced sync that now finishes
    // returns to a loop that already sees the shutdown.
    shutdown->fire();
    script->release.fire();
    // A run over the limit is reported as a failure, but get() below still waits for it to end, so
    // the service is not destroyed under a running coroutine.
    EXPECT_EQ(done.wait_for(limit), std::future_status::ready);
    auto result = done.get();
    service.reset();
    // The next run begins with no recorded calls and nothing held; a test that wants other answers
    // sets them after this point.
    script = std::make_shared<SyncScript>();
    return result;
  }

  // Every event so far, described.
  const std::vector<std::string>& events_seen() {
    // Moves what has arrived since the last call into `seen` and returns that same vector, so a
    // reference kept by a test grows with later calls to any of the helpers below. Items that are
    // not a ServiceEvent are skipped.
    while (auto got = receiver_->try_receive()) {
      if (const auto* e = std::get_if<ServiceEvent>(&*got)) seen.push_back(describe(*e));
    }
    return seen;
  }
  std::size_t count_seen(const std::string& what) {
    const auto& all = events_seen();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
  }
  // Waits until `what` has been seen `times` times.
  bool wait_for(const std::string& what, std::size_t times = 1, std::chrono::milliseconds limit = 5000ms) {
    // `times` counts from the start of the run, not from this call. To wait for two more scans
    // after seeing five, a test asks for seven.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count_seen(what) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Returns the number of events when nothing matches, so an event that never came sorts after
  // those that did and fails an "is before" check. Passing one past the first hit as `from` finds
  // the second.
  std::size_t index_of(const std::string& what, std::size_t from = 0) {
    const auto& all = events_seen();
    auto it = std::find(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(), what);
    return static_cast<std::size_t>(it - all.begin());
  }
  bool eventually_calls(const std::string& call, std::size_t times) {
    // Polls for about 3 s, because a call can reach the bus after the event or the end of the run
    // that the test has already seen.
    for (int i = 0; i < 300; ++i) {
      if (fake->count_calls(call) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // flock(1) holds the radio's lock file until it is killed.
  std::unique_ptr<fixtures::ServiceProcess> hold_lock_elsewhere() {
    // With -o, flock closes the lock's descriptor in the command it starts, so the lock belongs to
    // the flock process alone. Killing that process frees the lock at once, even if the sleep
    // lives on.
    auto holder = fixtures::ServiceProcess::start(
        {"/usr/bin/flock", {"-o", lock_path.string(), "-c", "echo locked; exec sleep 60"}, {}});
    // "locked" is printed only once the lock is held, so on return the service is certain to find
    // the radio taken.
    if (!holder || !(*holder)->wait_for_output("locked", 5s)) return nullptr;
    return std::move(*holder);
  }
  // A set, because the order in which the scanner finds the sensors is not fixed.
  std::set<std::string> table() {
    std::set<std::string> out;
    std::lock_guard lock(shared->mutex);
    for (const auto& d : shared->devices) out.insert(fmt::format("{} {}", d.advertising.serial_number, d.peripheral_id));
    return out;
  }

  // `lock_path` is built from `dir`, so `dir` has to be declared before it.
  ble::testing::TempDir dir;
  std::filesystem::path lock_path = dir.path() / "ble-radio.lock";
  // Captures for the whole test, across service restarts; a test with several runs compares
  // against counts taken before each one.
  fixtures::LogCapture log;
  std::shared_ptr<ServiceShared> shared = std::make_shared<ServiceShared>();
  ServiceEventSender events{1024};
  ShutdownFlag shutdown = make_shutdown_flag();
  std::optional<CommandSender> commands;
  std::shared_ptr<SyncScript> script = std::make_shared<SyncScript>();
  std::unique_ptr<VellmorService> service;
  std::future<expected<void, std::string>> done;
  std::optional<ServiceEventReceiver> receiver_;
  std::vector<std::string> seen;
};

TEST_F(ServiceLoopTest, ACycleScansPublishesKeepsTheTableAndSyncsTheDueDevicesOnly) {
  // Sensors 2, 3 and 4 advertise no points, so only the retry check can make them due: 2 has
  // nothing pending, 3 has, and for 4 the check fails.
  script->pending = {3};
  script->broken = {4};
  start({{"devices",
          {sensor("AA:00:00:00:00:01", 1, 120), sensor("AA:00:00:00:00:02", 2, 0), sensor("AA:00:00:00:00:03", 3, 0),
           sensor("AA:00:00:00:00:04", 4, 0)}}});
  start_service(settings(3, 50));
  ASSERT_TRUE(wait_for("status Idle")) << fmt::format("{}", fmt::join(events_seen(), " | "));

  const auto& all = events_seen();
  ASSERT_GE(all.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
            (std::vector<std::string>{"status Starting", "status Scanning", "scan_started", "scan_completed 4"}));
  std::vector<std::string> discovered(all.begin() + 4, all.begin() + 8);
  std::sort(discovered.begin(), discovered.end());
  EXPECT_EQ(discovered, (std::vector<std::string>{"discovered 1", "discovered 2", "discovered 3", "discovered 4"}));
  // Due: points above 0, or a pending retry; synced in the scanner's order, one at a time.
  std::vector<std::string> expected_syncs;
  // The expected order is taken from the discovery events: if sensor 3 was found before 1, the
  // syncs must be "sync 3", then "sync 1". Sensor 4 is left out, as a failed retry check does not
  // make it due.
  for (std::size_t i = 4; i < 8; ++i) {
    if (all[i] == "discovered 1") expected_syncs.emplace_back("sync 1");
    if (all[i] == "discovered 3") expected_syncs.emplace_back("sync 3");
  }
  EXPECT_EQ(script->syncs(), expected_syncs);
  EXPECT_EQ(all.back(), "status Idle");
  EXPECT_TRUE(shared->syncing_devices.empty());

  EXPECT_EQ(table(), (std::set<std::string>{"1 AA:00:00:00:00:01", "2 AA:00:00:00:00:02", "3 AA:00:00:00:00:03",
                                            "4 AA:00:00:00:00:04"}));
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->stats.total_scans, 1u);
    EXPECT_EQ(shared->stats.total_devices_discovered, 4u);
    EXPECT_EQ(shared->status, (ServiceStatus{ServiceStatus::State::Idle}));
  }
  const auto starting = log.events("BLE service loop starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["target"], "vellmor_core");
  // The log shows the configured seconds, not the shortened ones of the test.
  EXPECT_EQ(starting[0]["fields"]["scan_window"], "3s");
  EXPECT_EQ(starting[0]["fields"]["scan_interval"], "50s");
  EXPECT_EQ(starting[0]["fields"]["device_ttl_secs"], 153);
  const auto broken = log.events("cannot inspect durable BLE retry state");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0]["fields"]["serial"], 4);
  EXPECT_EQ(broken[0]["fields"]["error"], "storage error: manifest unreadable");

  // The next cycle is 5 s away: no second scan meanwhile.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count_seen("scan_started"), 1u);
  EXPECT_TRUE(stop_service());
  EXPECT_EQ(events_seen().back(), "status Stopped");
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->status, (ServiceStatus{ServiceStatus::State::Idle}));  // Stopped is only announced
}

TEST_F(ServiceLoopTest, CyclesFollowTheIntervalCountedFromTheEndOfTheLastCycle) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 0)}}});
  start_service(settings(2, 5));  // 200 ms scans, 500 ms apart
  ASSERT_TRUE(wait_for("status Idle", 1));
  const auto first_end = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for("scan_started", 2));
  // The start time is taken when the poll notices Idle, slightly after the cycle really ended, so
  // the bound is a little below the full 500 ms pause.
  EXPECT_GE(std::chrono::steady_clock::now() - first_end, 450ms);
  ASSERT_TRUE(wait_for("scan_started", 3));
  std::lock_guard lock(shared->mutex);
  // The third scan has only started, so just two are certain to be counted. The service is still
  // running, and both counters are read under one lock; with a single sensor they must be equal.
  EXPECT_GE(shared->stats.total_scans, 2u);
  EXPECT_EQ(shared->stats.total_devices_discovered, shared->stats.total_scans);
}

// One batch of commands with the syncs, refusals and number of scans it must lead to. Syncs and
// refusals are compared in order.
struct BatchCase {
  std::string name;
  std::vector<ServiceCommand> commands;
  std::vector<std::string> syncs;
  std::vector<std::string> failures;
  std::size_t scans;  // cycles started soon after the first
};

TEST_F(ServiceLoopTest, ACommandBatchRunsItsSyncsFirstThenItsScan) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 120), sensor("AA:00:00:00:00:02", 2, 0)}}});
  const ServiceCommand scan = command::ScanNow{};
  // Takes 64 bits so that a case can ask for 4294967298, which is 2^32 + 2: cut to 32 bits it
  // would name sensor 2 on the bus.
  const auto sync = [](std::int64_t s) { return ServiceCommand(command::SyncDevice{s}); };
  const std::string missing = "device not currently discovered; run a scan first";
  const std::vector<BatchCase> cases = {
      // Beyond 32 bits no sensor matches, not even the one the low bits name.
      {"serials no sensor has", {sync(-5), sync(0x100000002)}, {}, {"sync_failed -5: " + missing, "sync_failed 4294967298: " + missing}, 1},
      {"two serials and a scan", {sync(2), scan, sync(99)}, {"sync 2"}, {"sync_failed 99: " + missing}, 2},
      {"repeats fold into one", {sync(1), sync(1), scan, scan}, {"sync 1"}, {}, 2},
      {"serials only", {sync(2), sync(1)}, {"sync 2", "sync 1"}, {}, 1},
      {"a scan only", {scan}, {}, {}, 2},
  };
  // Automatic syncs are off, so sensor 1 with its 120 points is synced only on command. The
  // interval of 600 lasts 60 s here, so a second scan within a case can only come from ScanNow.
  for (const auto& c : cases) {
    // The log capture outlives each case, so the counts so far are the baseline for this one.
    const auto scan_logs = log.count_containing("ScanNow received; starting scan cycle");
    const auto missing_logs = log.events("force sync: device not currently discovered").size();
    // Queued before the loop starts, they are one batch, taken at the end of the first cycle.
    start_service(settings(2, 600, false), c.commands);
    // The first cycle's Idle, then the batch's (or the requested cycle's).
    ASSERT_TRUE(wait_for("status Idle", 2)) << c.name;
    // Leaves time for a sync or scan too many to show up before the counts are compared.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(script->syncs(), c.syncs) << c.name;
    std::vector<std::string> failures;
    for (const auto& e : events_seen()) {
      if (e.rfind("sync_failed", 0) == 0) failures.push_back(e);
    }
    EXPECT_EQ(failures, c.failures) << c.name;
    EXPECT_EQ(count_seen("scan_started"), c.scans) << c.name;
    if (c.scans > 1) {
      // The requested scan comes after every sync of the batch and after its refusals.
      const auto second_scan = index_of("scan_started", index_of("scan_started") + 1);
      for (const auto& f : c.failures) EXPECT_LT(index_of(f), second_scan) << c.name;
      // One more line even for the case with two ScanNow commands, since the repeats become a
      // single cycle.
      EXPECT_EQ(log.count_containing("ScanNow received; starting scan cycle"), scan_logs + 1) << c.name;
    }
    EXPECT_EQ(log.events("force sync: device not currently discovered").size(), missing_logs + c.failures.size())
        << c.name;
    EXPECT_TRUE(stop_service()) << c.name;
  }
}

TEST_F(ServiceLoopTest, ACommandDuringAScanWaitsForTheEndOfThatCycle) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 120)}}});
  // The automatic sync of sensor 1 stays open, which keeps the first cycle from ending while the
  // command is sent.
  script->held = {1};
  start_service(settings(2, 600));
  ASSERT_TRUE(wait_for("status Syncing { serial_number: 1 }"));
  // The auto-sync is running: the command stays queued until the cycle is over.
  ASSERT_TRUE(commands->try_send(command::SyncDevice{77}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_seen("sync_failed 77: device not currently discovered; run a scan first"), 0u);
  script->release.fire();
  ASSERT_TRUE(wait_for("sync_failed 77: device not currently discovered; run a scan first"));
  // The refusal comes only after the Idle that closes the cycle, so the command was not handled
  // between the sync and the end of the cycle.
  EXPECT_LT(index_of("status Idle"), index_of("sync_failed 77: device not currently discovered; run a scan first"));
}

TEST_F(ServiceLoopTest, AnIntervalOfZeroStillCarriesOutQueuedCommands) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 0)}}});
  // With no pause between cycles the next scan is always due, so this checks that the queue still
  // gets its turn.
  start_service(settings(1, 0, false));
  ASSERT_TRUE(wait_for("scan_started", 2));
  ASSERT_TRUE(commands->try_send(command::SyncDevice{1}));
  ASSERT_TRUE(commands->try_send(command::SyncDevice{5}));
  // Serial 5 was sent last, so once it is refused the sync of serial 1 has already been recorded.
  ASSERT_TRUE(wait_for("sync_failed 5: device not currently discovered; run a scan first", 1, 3000ms));
  EXPECT_EQ(script->syncs(), (std::vector<std::string>{"sync 1"}));
  // And the cycles go on.
  const auto scans = count_seen("scan_started");
  EXPECT_TRUE(wait_for("scan_started", scans + 2));
}

TEST_F(ServiceLoopTest, AShutdownAbandonsAnAutoSyncAtOnce) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 120), sensor("AA:00:00:00:00:02", 2, 120)}}});
  // Both are held because the scanner may find either one first.
  script->held = {1, 2};
  start_service(settings(2, 600));
  ASSERT_TRUE(wait_for("scan_completed 2"));
  for (int i = 0; i < 300 && script->syncs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(script->syncs().size(), 1u);
  const auto first = script->syncs()[0];
  // The flag is fired directly, as stop_service() would also release the held sync and let it
  // finish, and would replace the script that is checked below.
  shutdown->fire();
  ASSERT_EQ(done.wait_for(1000ms), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // The result has been taken, so the service is reset here to make the stop in TearDown a no-op.
  service.reset();
  EXPECT_EQ(script->syncs(), std::vector<std::string>{first});  // the other device is dropped
  EXPECT_EQ(script->abandoned.size(), 1u);
  EXPECT_TRUE(script->finished.empty());
  EXPECT_TRUE(shared->syncing_devices.empty());
  EXPECT_EQ(events_seen().back(), "status Stopped");
}

TEST_F(ServiceLoopTest, AShutdownEndsALongScanWindowAtOnce) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 120)}}});
  start_service(settings(100, 600));  // a 10 s window
  ASSERT_TRUE(wait_for("scan_started"));
  std::this_thread::sleep_for(300ms);
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_service(2000ms));
  // Far less than the rest of the 10 s window, so the scan was cut short rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1500ms);
  EXPECT_EQ(events_seen().back(), "status Stopped");
  EXPECT_EQ(count_seen("scan_completed 1"), 0u);
  EXPECT_TRUE(script->calls.empty());
  // The abandoned window's scan is stopped on the adapter.
  EXPECT_TRUE(eventually_calls("StopDiscovery", 1));
}

TEST_F(ServiceLoopTest, AShutdownLetsAForcedSyncFinishFirst) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 120), sensor("AA:00:00:00:00:02", 2, 120)}}});
  script->held = {1};
  // Unlike the automatic sync above, a sync asked for by command is not dropped at shutdown.
  // Automatic syncs are off so that the held run is the forced one.
  start_service(settings(2, 600, false), {command::SyncDevice{1}, command::SyncDevice{2}});
  for (int i = 0; i < 500 && script->syncs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(script->syncs(), std::vector<std::string>{"sync 1"});
  shutdown->fire();
  // The run must still be waiting for the held sync half a second after the flag.
  EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout);
  script->release.fire();
  ASSERT_EQ(done.wait_for(2000ms), std::future_status::ready);
  EXPECT_TRUE(done.get());
  service.reset();
  // The rest of the batch is dropped once the flag is seen between serials.
  EXPECT_EQ(script->syncs(), std::vector<std::string>{"sync 1"});
  EXPECT_EQ(script->finished, std::vector<std::uint32_t>{1});
  EXPECT_EQ(events_seen().back(), "status Stopped");
}

TEST_F(ServiceLoopTest, WhileAnotherProcessHoldsTheRadioTheLoopWaitsAndReadsNoCommand) {
  start({{"devices", {sensor("AA:00:00:00:00:01", 1, 0)}}});
  auto holder = hold_lock_elsewhere();
  ASSERT_TRUE(holder);
  start_service(settings(1, 600), {command::SyncDevice{9}});
  std::this_thread::sleep_for(1000ms);
  // The loop announces Starting and then waits for the lock before it scans. The queued command
  // for serial 9 gets no answer in that time.
  EXPECT_EQ(events_seen(), std::vector<std::string>{"status Starting"});
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->status, ServiceStatus{});  // still Starting
  }
  // Frees the lock; the loop then does its first cycle and only afterwards takes the command.
  // Serial 9 is not on the bus, so it is refused.
  holder->signal(SIGKILL);
  ASSERT_TRUE(wait_for("scan_completed 1"));
  ASSERT_TRUE(wait_for("sync_failed 9: device not currently discovered; run a scan first"));
}

TEST_F(ServiceLoopTest, AShutdownEndsTheWaitForTheRadio) {
  start({{"devices", json::array()}});
  auto holder = hold_lock_elsewhere();
  ASSERT_TRUE(holder);
  start_service(settings(1, 600));
  std::this_thread::sleep_for(300ms);
  const auto stop = std::chrono::steady_clock::now();
  // The other process still holds the lock here, so only the flag can have ended the wait.
  EXPECT_TRUE(stop_service(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"status Starting", "status Stopped"}));
}

TEST_F(ServiceLoopTest, WithoutBleSettingsTheServiceIdlesAndRefusesCommands) {
  // No fake bus: idle mode never opens the adapter.
  start_service(std::nullopt, {command::ScanNow{}, command::SyncDevice{5}, command::ScanNow{}, command::SyncDevice{6}});
  // Serial 6 is the last command queued, so its refusal means the whole batch has been handled.
  ASSERT_TRUE(wait_for("sync_failed 6: BLE is disabled"));
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"status Starting", "status Idle", "sync_failed 5: BLE is disabled",
                                                     "sync_failed 6: BLE is disabled"}));
  EXPECT_EQ(log.events("BLE is disabled in config, service will idle").size(), 1u);
  // The two queued ScanNow commands give one line and no event, while each refused serial gets
  // both a line and an event.
  EXPECT_EQ(log.events("ScanNow ignored: BLE is disabled in config").size(), 1u);
  const auto ignored = log.events("SyncDevice ignored: BLE is disabled in config");
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0]["fields"]["serial"], 5);
  EXPECT_EQ(ignored[0]["level"], "WARN");
  // Commands sent later are refused as they come.
  ASSERT_TRUE(commands->try_send(command::SyncDevice{7}));
  ASSERT_TRUE(wait_for("sync_failed 7: BLE is disabled"));
  EXPECT_TRUE(script->calls.empty());
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->status, (ServiceStatus{ServiceStatus::State::Idle}));
  }
  // A second run finds the receiver gone.
  auto second = asio::co_spawn(asio::make_strand(io.executor()), service->run(), asio::use_future);
  // The refusal must come back while the first run is still going, as nothing has fired the flag
  // yet.
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "VellmorService::run may only be called once");
  const auto stop = std::chrono::steady_clock::now();
  // This is the result of the first run, held in `done`: the refused second call has not disturbed
  // it.
  EXPECT_TRUE(stop_service());
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
}

}  // namespace service_loop_test
}  // namespace vellmor::edge
