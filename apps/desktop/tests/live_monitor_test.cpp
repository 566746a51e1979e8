// The live monitor through the dispatcher, on the recording shell and the fake BlueZ's scripted
// sensor: its readings and its end as window events, the radio it holds, and each way it ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "sensor_test_support.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/desktop/live_monitor.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace live_monitor_test {

using namespace testing;
using nlohmann::json;

// Texts show it in two forms: the log lines and event payloads in decimal, 1578281791, and the
// not-found answer in hex, 5E12AB3F.
constexpr std::uint32_t kSerial = 0x5E12AB3F;
// This is 18446744073709551600, which a double cannot hold exactly either, so a payload that took
// it through a floating point number would no longer match.
constexpr std::uint64_t kSession = 0xFFFFFFFFFFFFFFF0;  // beyond the signed range
constexpr const char* kAddress = "AA:00:00:00:00:61";
// Narrows reads() to the live characteristic, so reads of other characteristics do not disturb the
// counts.
const std::string live_uuid = "90adacf8-9a89-4629-acee-8db50da3544d";
const CommandAnswer null_answer = std::string("null");
const std::string busy_text = "Bluetooth is busy with another operation; try again shortly";

// The scripted sensor with `device`'s keys over its own (a connection fault, say).
json sensor(std::uint32_t serial, json device = json::object()) {
  // update replaces whole top-level keys and does not merge nested objects, so an override of a
  // nested key must give that object complete.
  auto out = scripted_sensor(serial, json::object(), kAddress);
  out.update(device);
  return out;
}

// The session comes first because most callers vary only that. The values keep their unsigned
// types in the JSON, which the large session id depends on.
json start_args(std::uint64_t session = kSession, std::uint32_t serial = kSerial) {
  return {{"serialNumber", serial}, {"sessionId", session}};
}

// Wall-clock time, because it is compared with the epoch timestamps in the readings. It is cut to
// whole milliseconds, so two stamps from the same millisecond compare equal.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unexpected success becomes "answered ..." and so cannot equal the expected error text; the
// failed comparison then shows what came back.
std::string error_of(const CommandAnswer& answer) { return answer ? "answered " + *answer : answer.error(); }

// Polls about every 10 ms on the steady clock. The condition is tested before the deadline, so it
// is tried at least once even with a zero limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Dispatches on `app` without waiting for the answer.
std::future<CommandAnswer> dispatch(const DesktopApp& app, std::string command, json args) {
  // The callback shares ownership of the promise, which therefore outlives this function. If the
  // callback is destroyed without being called, the promise goes with it and get() throws instead
  // of blocking.
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto future = answer->get_future();
  CommandCall c{std::move(command), std::move(args), false, [answer](CommandAnswer a) { answer->set_value(std::move(a)); }};
  EXPECT_TRUE(dispatch_command(app, std::move(c)));
  return future;
}

// The bounded wait turns a command that never answers into an ordinary error the test can compare.
// A ready future is consumed by get(), so ask it once only.
CommandAnswer answer_of(std::future<CommandAnswer>& pending) {
  if (pending.wait_for(60s) != std::future_status::ready) return make_unexpected(std::string("no answer"));
  return pending.get();
}

using Slot = Locked<std::shared_ptr<LiveMonitorSession>>;

// Notes, whenever the stopped event goes out, whether the monitor slot was already empty.
class SlotProbeShell : public desktop_testing::RecordingShell {
 public:
  // Shares the very slot the application uses, so the probe sees what a new start would find at
  // that moment.
  explicit SlotProbeShell(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void emit_window_event(std::string_view name, std::string payload_json) override {
    // Counted before the event is recorded: a test that has waited for the event in the recording
    // shell then finds the counter already up to date.
    if (name == "ble-live-stopped") ++(slot_->copy() ? stopped_with_slot_held : stopped_with_slot_empty);
    RecordingShell::emit_window_event(name, std::move(payload_json));
  }
  // Atomic because events can be emitted on another thread than the one on which the test reads
  // the counts.
  std::atomic<int> stopped_with_slot_empty{0};
  std::atomic<int> stopped_with_slot_held{0};

 private:
  std::shared_ptr<Slot> slot_;
};

class LiveMonitor : public DesktopTest {
 protected:
  LiveMonitor() {
    app.settings.live_monitor.scan_window = 400ms;
    app.settings.live_monitor.pause = 50ms;
    // Long enough that a stop which fails to cut a step short shows as this wait running out.
    app.settings.live_monitor.stop_wait = 20s;
    // The service itself is put in the idle state, so a "busy" status in these tests comes from
    // the running monitor.
    auto handles = BleServiceHandles::create(app.executor);
    handles.status->replace(edge::ServiceStatus{edge::ServiceStatus::State::Idle, 0});
    app.state.ble_service->replace(std::move(handles));
  }

  void start_sensor(json device = json::object(), std::uint32_t serial = kSerial) {
    // The old bus first: it gives back the bus address it found when it started.
    fake.reset();
    // Each call makes a new fake, so its call counts and list of received operations start from
    // nothing. Events recorded by the shell are not cleared.
    start_bluez({{"devices", json::array({sensor(serial, std::move(device))})}});
  }
  // With no command this only fetches the report; with one, such as a fault, it changes the
  // scripted sensor first.
  json peripheral(json command = json::object()) { return peripheral_report(*fake, std::move(command), kAddress); }
  // Armed before the start: the monitor's reads are counted from 1.
  void arm(json fault) { peripheral({{"fault", std::move(fault)}}); }
  // Counts the read requests that reached the sensor, including those it refused or left
  // unanswered, so it can exceed the number of reading events.
  std::size_t reads() {
    std::size_t n = 0;
    // The report is held in a local because the loop refers into it; looping directly over a
    // member of the temporary would leave a dangling reference.
    const auto state = peripheral();
    for (const auto& r : state["received"]) n += r["op"] == "read" && r["uuid"] == live_uuid ? 1 : 0;
    return n;
  }
  // A failed command yields its error text, which then shows up in the comparison in place of a
  // status.
  std::string status() {
    auto answer = call("get_ble_status");
    return answer ? json::parse(*answer)["status"].get<std::string>() : answer.error();
  }
  // Returns a shared copy, so the session object stays valid for the caller even if the monitor
  // empties the slot meanwhile.
  std::shared_ptr<LiveMonitorSession> slot() { return app.state.live_monitor->copy(); }
  std::vector<json> payloads(std::string_view event) {
    std::vector<json> out;
    for (const auto& e : shell.window_events(event)) out.push_back(json::parse(e.payload));
    return out;
  }
  // Compared as text, so key order counts too. stopped(1, "stopped") gives
  // {"sessionId":1,"serialNumber":1578281791,"reason":"stopped"}. The serial is fixed, so it only
  // suits monitors started for kSerial.
  std::string stopped(std::uint64_t session, const char* reason) {
    return fmt::format(R"({{"sessionId":{},"serialNumber":{},"reason":"{}"}})", session, kSerial, reason);
  }
  std::vector<std::string> stopped_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.window_events("ble-live-stopped")) out.push_back(e.payload);
    return out;
  }
  // A new bus with this sensor, a new adapter for it and, when asked, the radio held by the test.
  std::optional<ble::RadioLease> fresh_sensor(json device, std::uint32_t advertised, bool hold_radio) {
    // Cleared before the bus is replaced, since an adapter kept from an earlier case would belong
    // to the bus that start_sensor tears down.
    ble::clear_scanner_adapter();
    start_sensor(std::move(device), advertised);
    if (!hold_radio) return std::nullopt;
    // Taken through the same lock and lock path as the commands use, so they find the radio busy.
    // The lease lasts as long as the returned object: the caller must keep it, and resetting it
    // frees the radio.
    auto lease = io.run(ble::acquire_radio_lease(2s, app.state.foreground_lock, app.settings.ble.lock_path));
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves with no lease.
    EXPECT_TRUE(lease) << lease.error();
    if (!lease) return std::nullopt;
    return std::move(*lease);
  }
};

// After the stop nothing is polled: the stopped event, the empty slot, the disconnect and the free
// radio are checked directly, so the stop may answer only once all four are done.
TEST_F(LiveMonitor, ReadingsFlowWhileTheRadioIsBusyAndTheStopFreesItAtOnce) {
  start_sensor();
  // Created before the start, because the first expected log line is written at the very beginning
  // of that command.
  fixtures::LogCapture logs;
  EXPECT_EQ(status(), "idle");
  // Taken before the start, it is the lower bound for each reading's timestamp; the upper bound is
  // the time of the check.
  const auto before = now_ms();
  ASSERT_EQ(call("ble_start_live_monitor", start_args()), null_answer);
  EXPECT_EQ(status(), "busy");
  ASSERT_TRUE(shell.wait_for_window_events("ble-live-reading", 3, 20s));
  EXPECT_EQ(status(), "busy");

  for (const auto& event : shell.window_events("ble-live-reading")) {
    // The ordered parser keeps the payload's key order, which the plain json type would sort. The
    // order can then be checked through the dumped text.
    auto reading = nlohmann::ordered_json::parse(event.payload);
    const auto stamp = reading["timestamp"].get<std::int64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_ms());
    // The only value that differs from run to run; it has been checked against its bounds and is
    // removed so the rest can be compared exactly.
    reading.erase("timestamp");
    // Comparing text also pins the number types: a battery level sent as 100.0 would be dumped
    // that way and not match 100.
    EXPECT_EQ(reading.dump(),
              fmt::format(R"({{"sessionId":{},"serialNumber":{},"batteryLevel":100,"airTemp":23,"humidity":55,)"
                          R"("vpd":1.232,"calVwc":300,"calEc":500,"soilTemp":21,"soilVwc":30,"bulkEc":1.23,)"
                          R"("rawVwc":10000,"rawEc":20000,"co2":300}})",
                          kSession, kSerial));
  }
  EXPECT_TRUE(stopped_events().empty());

  ASSERT_EQ(call("ble_stop_live_monitor", {{"sessionId", kSession}}), null_answer);
  // By the stop's answer the monitor has ended and given everything back.
  EXPECT_EQ(stopped_events(), std::vector<std::string>{stopped(kSession, "stopped")});
  EXPECT_EQ(slot(), nullptr);
  EXPECT_FALSE(app.state.foreground_lock->held());
  // Three or more readings came over a single connection, so the monitor does not reconnect for
  // each read.
  EXPECT_EQ(fake->count_calls("Connect"), 1u);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  EXPECT_EQ(status(), "idle");
  // No wait left for the radio: only a free one is taken.
  app.settings.ble.lease_wait = 0ms;
  auto verified = call("ble_verify_device", {{"serialNumber", kSerial}});
  EXPECT_TRUE(verified) << verified.error();

  std::vector<std::string> lines;
  for (const auto& event : logs.target_events("vellmor_desktop_lib::ble_commands")) {
    const auto message = event["fields"]["message"].get<std::string>();
    // Both monitor commands log with this ending in their prefix. The filter drops messages of the
    // verify command, which ran while the same capture was open.
    if (message.find("_live_monitor: ") != std::string::npos) lines.push_back(message);
  }
  const auto serial = std::to_string(kSerial);
  // The order matters: the request to stop is logged before the disconnect, which the monitor
  // performs itself under the start command's prefix.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ble_start_live_monitor: starting for serial " + serial,
                       "ble_start_live_monitor: scanning for device " + serial,
                       "ble_start_live_monitor: connecting to device",
                       "ble_start_live_monitor: polling loop started for serial " + serial,
                       "ble_stop_live_monitor: requesting stop",
                       "ble_start_live_monitor: disconnecting serial " + serial,
                       "ble_start_live_monitor: polling loop ended for serial " + serial,
                   }));
}

// Whichever way it ends, the slot is empty when the page hears of it, so a start at once works.
TEST_F(LiveMonitor, TheSlotIsFreeBeforeTheStoppedEventGoesOut) {
  start_sensor();
  SlotProbeShell probe(app.state.live_monitor);
  // Differs from app only in its shell. Monitors started here report to the probe, while call()
  // still goes through app and reaches the same slot, so it can stop them.
  DesktopApp probed{probe, app.state, app.executor, app.settings, app.stopping, app.blocking};

  auto first = dispatch(probed, "ble_start_live_monitor", start_args(1));
  ASSERT_EQ(answer_of(first), null_answer);
  ASSERT_TRUE(probe.wait_for_window_events("ble-live-reading", 1, 20s));
  ASSERT_EQ(call("ble_stop_live_monitor"), null_answer);

  // Refuses the reads from the first one after this point, so the second session ends by itself
  // with too_many_failures instead of through a stop.
  arm({{"refuse_reads_from", 1}});
  auto second = dispatch(probed, "ble_start_live_monitor", start_args(2));
  ASSERT_EQ(answer_of(second), null_answer);
  ASSERT_TRUE(probe.wait_for_window_events("ble-live-stopped", 2, 20s));
  // Sent as soon as the second end is seen, with no polling of the slot. Were the slot still
  // filled, this would be answered with "live monitor is already running".
  auto third = dispatch(probed, "ble_start_live_monitor", start_args(3));
  EXPECT_EQ(answer_of(third), null_answer);
  // The fault is still armed, so this stop has to arrive before five refused reads end the third
  // run with the other reason.
  EXPECT_EQ(call("ble_stop_live_monitor", {{"sessionId", 3}}), null_answer);

  EXPECT_EQ(probe.stopped_with_slot_held.load(), 0);
  // One for each session, covering both an end by request and an end by failure.
  EXPECT_EQ(probe.stopped_with_slot_empty.load(), 3);
  std::vector<std::string> ends;
  for (const auto& e : probe.window_events("ble-live-stopped")) ends.push_back(e.payload);
  EXPECT_EQ(ends, (std::vector<std::string>{stopped(1, "stopped"), stopped(2, "too_many_failures"),
                                            stopped(3, "stopped")}));
}

TEST_F(LiveMonitor, OnlyItsOwnSessionOrNoneStopsTheRunningMonitor) {
  start_sensor();
  ASSERT_EQ(call("ble_start_live_monitor", start_args()), null_answer);
  ASSERT_TRUE(shell.wait_for_window_events("ble-live-reading", 1, 20s));

  // A second start is refused whether it names another sensor and session or, as in the next line,
  // repeats the running one: starting is not idempotent.
  EXPECT_EQ(error_of(call("ble_start_live_monitor", start_args(7, 0x7700AA01))), "live monitor is already running");
  EXPECT_EQ(error_of(call("ble_start_live_monitor", start_args())), "live monitor is already running");
  // A stop for a session that is not the running one is answered like a success but leaves the
  // monitor alone, so a late stop from an old session cannot end a newer one.
  EXPECT_EQ(call("ble_stop_live_monitor", {{"sessionId", 7}}), null_answer);
  // Still running: more readings come and the slot keeps its session.
  const auto seen = shell.window_events("ble-live-reading").size();
  // Two more, because one reading may already have been on its way when the stop was called; the
  // second shows that polling went on.
  EXPECT_TRUE(shell.wait_for_window_events("ble-live-reading", seen + 2, 20s));
  EXPECT_TRUE(stopped_events().empty());
  ASSERT_NE(slot(), nullptr);
  EXPECT_EQ(slot()->session_id, kSession);

  EXPECT_EQ(call("ble_stop_live_monitor"), null_answer);
  EXPECT_EQ(stopped_events(), std::vector<std::string>{stopped(kSession, "stopped")});
  // The refused start for session 7 left no trace: the readings carry the first session's id, and
  // the connection count below stays at one.
  for (const auto& reading : payloads("ble-live-reading")) EXPECT_EQ(reading["sessionId"], kSession);
  EXPECT_EQ(fake->count_calls("Connect"), 1u);
  // Once the monitor has ended, even a stop without a session is an error, unlike the stop with a
  // foreign session while one was running.
  EXPECT_EQ(call("ble_stop_live_monitor"), CommandAnswer(make_unexpected(std::string("no live monitor is running"))));
}

// A stop while the start still waits for a step cuts that step short; the monitor never runs.
TEST_F(LiveMonitor, AStopDuringTheStartCancelsIt) {
  struct Case {
    std::string name;
    json device;
    std::uint32_t advertised;
    bool hold_radio;
    // Tells from the bus calls that the start has reached the step to be interrupted. The radio
    // wait makes no such call, so there the filled slot alone is the sign.
    std::function<bool(bluez_testing::FakeBluez&)> step_running;
  };
  // Each case blocks a different step: the test holds the radio, the sensor advertises another
  // serial so the scan does not find it, or the connection request is left unanswered.
  const Case cases[] = {
      {"radio wait", json::object(), kSerial, true, [](auto&) { return true; }},
      {"scan", json::object(), 0x7700AA01, false, [](auto& f) { return f.count_calls("StartDiscovery") >= 1; }},
      {"connection", {{"connect", "never"}}, kSerial, false, [](auto& f) { return f.count_calls("Connect") >= 1; }},
  };
  // The lease wait and the connection attempt, 60 s each, outlast the fixture's 20 s stop wait, so
  // a stop that failed to interrupt them would run into its own limit first.
  app.settings.ble.lease_wait = 60s;
  app.settings.live_monitor.scan_window = 3s;
  app.settings.ble.timings.connect_attempt = 60s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = fresh_sensor(c.device, c.advertised, c.hold_radio);
    auto start = dispatch(app, "ble_start_live_monitor", start_args());
    // The slot is filled while the start is still under way, which is what lets a stop find the
    // session. Stopping before that would be answered with "no live monitor is running".
    ASSERT_TRUE(eventually([&] { return slot() != nullptr && c.step_running(*fake); }));
    EXPECT_EQ(call("ble_stop_live_monitor", {{"sessionId", kSession}}), null_answer);
    // Both commands get an answer: the stop succeeds, and the pending start fails with its own
    // text.
    EXPECT_EQ(error_of(answer_of(start)), "live monitor start was cancelled");
    EXPECT_EQ(slot(), nullptr);
    // In the first case the test's own lease still holds the lock, so it is released before
    // checking that the cancelled start left nothing held.
    held.reset();
    EXPECT_FALSE(app.state.foreground_lock->held());
    EXPECT_LT(fake->count_calls("StartDiscovery"), 3u);
    // The connection cut short was never made: nothing to close.
    EXPECT_EQ(fake->count_calls("Disconnect"), 0u);
    EXPECT_TRUE(shell.window_events("ble-live-reading").empty());
  }
  // The page learns of a cancelled start from the command's answer; a stopped event belongs to a
  // monitor that has actually run.
  EXPECT_TRUE(stopped_events().empty());
}

TEST_F(LiveMonitor, ABrokenRunOfFailedReadsKeepsItRunning) {
  start_sensor();
  // The failure count reaches 4, read 5 resets it, reads 6 to 9 bring it to 4 again and read 10
  // succeeds. If successes did not reset it, read 6 would be the fifth failure and end the
  // monitor.
  arm({{"refuse_reads", {1, 2, 3, 4, 6, 7, 8, 9}}});
  fixtures::LogCapture logs;
  ASSERT_EQ(call("ble_start_live_monitor", start_args()), null_answer);
  // Reads 5 and 10 succeed.
  ASSERT_TRUE(shell.wait_for_window_events("ble-live-reading", 2, 30s));
  // Nothing is refused after read 10, so these counts are final although the monitor is still
  // polling.
  EXPECT_EQ(logs.count_containing("ble_start_live_monitor: read error (1/5): BLE error: read failed: "), 2u);
  EXPECT_EQ(logs.count_containing("ble_start_live_monitor: read error (4/5): "), 2u);
  EXPECT_EQ(logs.count_containing("read error (5/5)"), 0u);
  EXPECT_TRUE(stopped_events().empty());
  EXPECT_NE(slot(), nullptr);
  EXPECT_EQ(call("ble_stop_live_monitor"), null_answer);
  EXPECT_EQ(stopped_events(), std::vector<std::string>{stopped(kSession, "stopped")});
}

TEST_F(LiveMonitor, FiveFailedReadsInARowEndIt) {
  start_sensor();
  arm({{"refuse_reads_from", 1}});
  fixtures::LogCapture logs;
  ASSERT_EQ(call("ble_start_live_monitor", start_args()), null_answer);
  ASSERT_TRUE(shell.wait_for_window_events("ble-live-stopped", 1, 30s));
  EXPECT_EQ(stopped_events(), std::vector<std::string>{stopped(kSession, "too_many_failures")});
  // The fifth failure ends the run without a sixth read.
  EXPECT_EQ(reads(), 5u);
  EXPECT_EQ(logs.count_containing("ble_start_live_monitor: read error (5/5): "), 1u);
  EXPECT_EQ(logs.count_containing(
                fmt::format("ble_start_live_monitor: too many failures, disconnecting serial {}", kSerial)),
            1u);
  EXPECT_TRUE(shell.window_events("ble-live-reading").empty());
  // The slot is already empty when the stopped event goes out, but the radio may be given back a
  // little later, so its release is polled before the disconnects are counted.
  EXPECT_TRUE(eventually([&] { return !app.state.foreground_lock->held(); }));
  EXPECT_EQ(slot(), nullptr);
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
  // Having ended by itself, the monitor is gone for its own session too.
  EXPECT_EQ(error_of(call("ble_stop_live_monitor", {{"sessionId", kSession}})), "no live monitor is running");
}

// A stop while the monitor waits, between reads or on a read that is never answered, ends it at
// once: either wait outlasts the stop's own.
TEST_F(LiveMonitor, AStopDuringAWaitEndsTheMonitorAtOnce) {
  struct Case {
    std::string name;
    json fault;
    // Reading events the run gives before it settles into the wait: one ahead of the pause, none
    // when the first read goes unanswered.
    std::size_t readings;
  };
  const Case cases[] = {{"pause", json::object(), 1}, {"unanswered read", {{"stall", true}}, 0}};
  // An hour is far beyond the 20 s stop wait, so the monitor can only end in time if the stop
  // interrupts the wait.
  app.settings.live_monitor.pause = 1h;
  app.settings.ble.timings.read = 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_sensor(json::object(), kSerial, false);
    arm(c.fault);
    // The bus is new in each case but the shell is not, so events are compared with the counts
    // from before the start.
    const auto readings_before = shell.window_events("ble-live-reading").size();
    const auto stops_before = stopped_events().size();
    ASSERT_EQ(call("ble_start_live_monitor", start_args()), null_answer);
    // For the unanswered read this is the only outward sign that the monitor has begun to wait, as
    // no event follows.
    ASSERT_TRUE(eventually([&] { return reads() == 1; }));
    ASSERT_TRUE(shell.wait_for_window_events("ble-live-reading", readings_before + c.readings, 20s));
    EXPECT_EQ(call("ble_stop_live_monitor"), null_answer);
    EXPECT_EQ(shell.window_events("ble-live-reading").size(), readings_before + c.readings);
    ASSERT_EQ(stopped_events().size(), stops_before + 1);
    EXPECT_EQ(stopped_events().back(), stopped(kSession, "stopped"));
    EXPECT_EQ(reads(), 1u);
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
}

TEST_F(LiveMonitor, TheApplicationEndingEndsTheMonitor) {
  start_sensor();
  ASSERT_EQ(call("ble_start_live_monitor", start_args()), null_answer);
  ASSERT_TRUE(shell.wait_for_window_events("ble-live-reading", 1, 20s));
  // Nobody asks for a stop here. The monitor watches this signal itself and gives the same reason,
  // "stopped", as for a requested one.
  app.stopping->fire();
  ASSERT_TRUE(shell.wait_for_window_events("ble-live-stopped", 1, 20s));
  EXPECT_EQ(stopped_events(), std::vector<std::string>{stopped(kSession, "stopped")});
  EXPECT_EQ(slot(), nullptr);
  EXPECT_TRUE(eventually([&] { return !app.state.foreground_lock->held(); }));
  EXPECT_EQ(fake->count_calls("Disconnect"), 1u);
}

TEST_F(LiveMonitor, StartFailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    json device;
    std::uint32_t advertised;
    bool hold_radio;
    std::string answer;  // its beginning
  };
  // An expected answer that ends in a space is only a beginning, because the bus error text
  // follows it; the others are complete. The loop tells them apart by that last character.
  const Case cases[] = {
      {"radio busy", json::object(), kSerial, true, busy_text},
      {"not found", json::object(), 0x7700AA01, false, "device not found: BLE device not found: serial 5E12AB3F"},
      {"connection refused", {{"connect", "refuse"}}, kSerial, false,
       "connection failed: BLE connection failed after 3 attempts: "},
  };
  // Short, so that the busy case gives up after 300 ms while the test still holds the lease.
  app.settings.ble.lease_wait = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = fresh_sensor(c.device, c.advertised, c.hold_radio);
    const auto answer = error_of(call("ble_start_live_monitor", start_args()));
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    if (c.answer.back() != ' ') {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(slot(), nullptr);
    held.reset();
    EXPECT_FALSE(app.state.foreground_lock->held());
    EXPECT_EQ(error_of(call("ble_stop_live_monitor")), "no live monitor is running");
  }
  // A failed start is reported through its answer alone, without events.
  EXPECT_TRUE(stopped_events().empty());
  EXPECT_TRUE(shell.window_events("ble-live-reading").empty());
}

TEST_F(LiveMonitor, BadArgumentsAreRefusedBeforeAnythingElse) {
  start_sensor();
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  const std::string start = "ble_start_live_monitor";
  const std::string stop = "ble_stop_live_monitor";
  // The two numbers have different types: the serial is read as i64, the session as u64, which is
  // why -1 is an invalid value for it and 1.5 an invalid type.
  const Case cases[] = {
      {start, {{"sessionId", 1}},
       "invalid args `serialNumber` for command `ble_start_live_monitor`: command ble_start_live_monitor missing "
       "required key serialNumber"},
      {start, {{"serialNumber", kSerial}},
       "invalid args `sessionId` for command `ble_start_live_monitor`: command ble_start_live_monitor missing required "
       "key sessionId"},
      {start, {{"serialNumber", kSerial}, {"sessionId", -1}},
       "invalid args `sessionId` for command `ble_start_live_monitor`: invalid value: integer `-1`, expected u64"},
      {start, {{"serialNumber", kSerial}, {"sessionId", nullptr}},
       "invalid args `sessionId` for command `ble_start_live_monitor`: invalid type: null, expected u64"},
      {start, {{"serialNumber", "5E12AB3F"}, {"sessionId", 1}},
       "invalid args `serialNumber` for command `ble_start_live_monitor`: invalid type: string \"5E12AB3F\", expected "
       "i64"},
      {stop, {{"sessionId", 1.5}},
       "invalid args `sessionId` for command `ble_stop_live_monitor`: invalid type: floating point `1.5`, expected u64"},
      // Missing or null: no session named, and none runs.
      {stop, {{"sessionId", nullptr}}, "no live monitor is running"},
      {stop, json::array(), "no live monitor is running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(c.command, c.args)), c.answer) << c.args.dump();
    EXPECT_EQ(slot(), nullptr);
  }
  // The third field marks a bytes payload. A JSON call may leave out the session, yet a bytes
  // payload is refused even though the key is optional for this command.
  CommandCall bytes{stop, json(), true, {}};
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto future = answer->get_future();
  bytes.resolve = [answer](CommandAnswer a) { answer->set_value(std::move(a)); };
  ASSERT_TRUE(dispatch_command(app, std::move(bytes)));
  EXPECT_EQ(error_of(answer_of(future)),
            "invalid args `sessionId` for command `ble_stop_live_monitor`: command ble_stop_live_monitor expected a "
            "value for key sessionId but the IPC call used a bytes payload");
  // With a sensor present on the bus, no scan was begun, so the refusals came before the radio was
  // used.
  EXPECT_EQ(fake->count_calls("StartDiscovery"), 0u);
  EXPECT_FALSE(app.state.foreground_lock->held());
}

// A monitor that ended without setting its done signal, and one that does not end in time.
TEST_F(LiveMonitor, TheStopReportsAMonitorThatEndedSilentlyOrHangs) {
  // The second case waits this limit out in full, so it is kept short.
  app.settings.live_monitor.stop_wait = 300ms;
  for (const bool ends_silently : {true, false}) {
    SCOPED_TRACE(ends_silently ? "ended silently" : "hangs");
    auto stop = runtime::make_watch(false);
    auto done = runtime::make_watch(false);
    // Moved, not copied, so this is the one sender left; destroying it closes the channel without
    // a true value ever being sent.
    std::optional<runtime::WatchSender<bool>> done_sender(std::move(done.first));
    // The test plays the monitor's part: it keeps the receiver of the stop signal and the sender
    // of the done signal, while the slot gets the opposite ends.
    auto session = std::make_shared<LiveMonitorSession>(LiveMonitorSession{kSession, stop.first, done.second});
    app.state.live_monitor->replace(session);
    if (ends_silently) done_sender.reset();

    const auto answer = error_of(call("ble_stop_live_monitor", {{"sessionId", kSession}}));
    // The monitor was asked to stop either way.
    EXPECT_TRUE(stop.second.latest());
    if (ends_silently) {
      EXPECT_EQ(answer, "live monitor ended unexpectedly; Bluetooth is ready to retry");
      // The dead session is cleared away, so the next start is not refused as already running.
      EXPECT_EQ(slot(), nullptr);
    } else {
      // The 30 seconds are fixed wording, not taken from stop_wait, which is 300 ms here.
      EXPECT_EQ(answer, "live monitor did not stop within 30 seconds");
      // Left for the monitor to clean up by itself.
      EXPECT_EQ(slot(), session);
      // No real monitor exists to empty the slot, so the test does it.
      app.state.live_monitor->replace(nullptr);
    }
  }
}

}  // namespace live_monitor_test
}  // namespace vellmor::desktop
