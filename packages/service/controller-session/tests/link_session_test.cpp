// Sessions and link tasks end to end: pymodbus and @bacnet-js/client controllers, the Supabase
// back end over the site database's gateway on a real PostgreSQL.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "simulated_controllers.hpp"
#include "vellmor/controller_session/command_dispatch.hpp"
#include "vellmor/controller_session/link_supervisor.hpp"
#include "vellmor/controller_session/supabase_backend.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "site_gateway.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// The default sequence starts at 1 s, doubles and stays at 60 s, because 32 doubled is 64 and is
// cut to the maximum. Only reset() brings the delay back to 1 s.
TEST(LinkBackoff, DoublesUpToTheMaximumAndStartsOverAfterAReset) {
  Backoff backoff;
  std::vector<long> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(static_cast<long>(backoff.next_backoff().count() / 1000));
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(backoff.next_backoff(), 1s);
  // The first delay is one step above half of the largest representable value, so doubling it
  // would run past the end of the signed count. The second call has to see this before it
  // multiplies.
  Backoff huge{std::chrono::milliseconds::max() / 2 + std::chrono::milliseconds(1), std::chrono::milliseconds::max()};
  huge.next_backoff();
  EXPECT_EQ(huge.next_backoff(), std::chrono::milliseconds::max()) << "doubling that overflows gives the maximum";
}

// One gateway serves the whole suite, while tables, back end and threads are new for each test.
// Sessions run on the threads of io_ and the test body looks on from its own thread, so results
// are checked by polling the database, the log capture or the simulator.
class LinkSession : public testing::SiteGatewaySuite {
 protected:
  static void SetUpTestSuite() { start_gateway("controller_session_links"); }
  // Rows and commands left by an earlier test would upset the counts, so both device ids start
  // from clean tables.
  void SetUp() override {
    reset_tables("kyz-m", "kyz-b");
    // Sensor readings are not looked up in a table: the callback handed to the gateway settings
    // keeps their serial numbers in relayed_. It captures this, so the back end must not be used
    // after the fixture is gone.
    backend_ = std::make_shared<SupabaseLinkBackend>(
        gateway_settings([this](const std::vector<ble::SensorReading>& rows) -> asio::awaitable<expected<void, std::string>> {
          // The callback runs on an I/O thread while the test body reads the list. No co_await
          // follows the lock, so the coroutine cannot be suspended while holding it.
          std::lock_guard lock(mutex_);
          for (const auto& r : rows) relayed_.push_back(r.serial_number);
          co_return expected<void, std::string>{};
        }));
  }

  // A statement that yields no value counts as -1, so a wait for "at least n" rows goes on polling
  // instead of throwing.
  static int count(const std::string& statement) { return std::stoi(sql(statement).value_or("-1")); }

  // Waits up to `limit` for `done`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    // The steady clock keeps the limit right even if the wall clock is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // The last sleep can run past the limit, so a condition that came true during it still gets
    // one more check.
    return done();
  }

  // Every period is 1 s to let each step run several times within a test. The 500 ms timeout is
  // shorter than the period, so a silent controller is noticed before the next tick.
  static KyzLinkConfig modbus_link(std::uint16_t port) {
    KyzLinkConfig link;
    link.device_id = "kyz-m";
    link.host = "127.0.0.1";
    link.port = port;
    link.poll_interval_secs = 1;
    link.command_poll_secs = 1;
    link.clock_sync_secs = 1;
    link.timeout_ms = 500;
    edge::KyzSensorCentralConfig central;
    central.poll_interval_secs = 1;
    // The relay is optional in the link; tests that only need telemetry reset it.
    link.sensor_central = central;
    return link;
  }

  // Guards relayed_, which the I/O threads fill and the test body reads.
  std::mutex mutex_;
  std::vector<std::int64_t> relayed_;
  std::shared_ptr<SupabaseLinkBackend> backend_;
  // Members are destroyed in reverse order. Declared last, the threads go first, before the back
  // end, the list and the mutex they use.
  fixtures::IoThreads io_{3};
};

TEST_F(LinkSession, OneSessionPublishesRelaysSetsTheClockAndCarriesACommand) {
  testing::SimulatedModbus sim;
  // The seventh register, 215, is the board temperature in tenths of a degree and comes back from
  // the database as 21.5.
  sim.ir(0, {0x0102, 1, 3, 0, 12000, 24000, 215, 1});
  // The serial number is split over two registers, low word first: 0x0007 and 0x00A1 make
  // 0x00A10007. The eleventh register carries the valid bit.
  sim.ir(96, {0x0007, 0x00A1, 30, 0, 0, 300, 1200, 215, 280, 90, 1});  // one valid slot
  sim.ir(227, {1234, 5, 0});                                          // no clock
  // The command is queued before the session starts, so an early command poll can already claim
  // it.
  const auto id = queue("kyz-m", R"({"type":"output_level","payload":{"ch":2,"value":55}})");
  fixtures::LogCapture logs(log::LevelFilter::Info);
  auto shutdown = std::make_shared<runtime::Trigger>();
  const auto link = modbus_link(sim.port());
  // The context has three threads, so the strand keeps the steps of this session from running at
  // the same time. The lambda captures nothing and takes its arguments by value: they live in the
  // coroutine frame, whereas captures would vanish with the temporary lambda.
  auto session = asio::co_spawn(
      asio::make_strand(io_.context()),
      [](KyzLinkConfig link, std::shared_ptr<SupabaseLinkBackend> backend, ShutdownFlag shutdown) -> asio::awaitable<bool> {
        auto connection = co_await controller_link::connect_modbus(link.host, *link.port, link.timeout_ms, 1, false);
        // A failed connect gives false, which the check on the session result below reports.
        if (!connection) co_return false;
        // poll_session takes the connection by reference, so it is kept in this frame until the
        // session has ended.
        LinkConnection open{std::move(*connection)};
        co_return co_await poll_session(link, open, *backend, shutdown);
      }(link, backend_, shutdown),
      asio::use_future);

  // Two rows prove that polling repeats and is not a single read at the start.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM kyz_telemetry WHERE device_id = 'kyz-m'") >= 2; }));
  EXPECT_TRUE(eventually([&] { return sql("SELECT status FROM kyz_command_queue WHERE id = " + id) == "ack"; }));
  EXPECT_EQ(sql("SELECT result::text FROM kyz_command_queue WHERE id = " + id), R"({"transport": "modbus-tcp"})");
  // The level for channel 2 arrives in holding register 49 as the plain percentage from the
  // payload.
  EXPECT_EQ(sim.hr(49), 55);
  EXPECT_NE(sim.hr(228), 0) << "the missing clock was set";
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return !relayed_.empty();
  }));
  {
    // The session is still running and may add another row at this moment, so the lock is needed
    // here too.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(relayed_.front(), 0x00A10007);
  }
  EXPECT_EQ(sql("SELECT transport, board_temp_c FROM kyz_telemetry WHERE device_id = 'kyz-m' LIMIT 1"),
            "modbus|21.5");
  // The session has no other reason to end while the link works. The bounded wait comes before
  // get(), which would block for good if the shutdown were missed.
  shutdown->fire();
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(session.get());
  // The queue was polled every second, yet there is one dispatch: an acknowledged command is not
  // claimed again.
  EXPECT_EQ(logs.events("command dispatched").size(), 1u);
  // The simulator's input registers keep saying "no clock", so every tick sets it again.
  EXPECT_GE(logs.events("controller had no clock; set it from the host. Wall-clock schedules can now fire").size(), 1u);
}

// After a timeout nobody knows whether the write took effect. The command therefore returns to the
// queue with its error noted, and the attempt count limits how often it may be repeated.
TEST_F(LinkSession, ACommandWhoseOutcomeIsUnknownGoesBackAsPendingUntilItsFifthAttempt) {
  testing::SimulatedModbus sim;
  const auto id = queue("kyz-m", R"({"type":"output_on","payload":{"ch":0}})");
  // Answers come after 1500 ms, well past the link's timeout of 500 ms.
  sim.fault("late 1500");
  fixtures::LogCapture logs;
  auto link = modbus_link(sim.port());
  // Runs one command step on a connection of its own, as a link would after reconnecting. The
  // lambda writes to a local by reference, which works because on_modbus returns only when the
  // body has finished.
  const auto tick = [&] {
    StepResult result = StepResult::Continue;
    testing::on_modbus(io_, sim.port(), [&](LinkConnection& c) -> asio::awaitable<void> {
      result = co_await process_commands(link, c, *backend_);
    }, false, link.timeout_ms);
    return result;
  };
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // Every write times out, so the link reconnects each time.
    EXPECT_EQ(tick(), StepResult::Reconnect);
    EXPECT_EQ(sql("SELECT attempts FROM kyz_command_queue WHERE id = " + id), std::to_string(attempt));
    // Attempts 1 to 4 leave the command pending with the timeout as its last error. The fifth
    // closes it as nack, and the text changes to say that the outcome stays unknown.
    EXPECT_EQ(sql("SELECT status, last_error FROM kyz_command_queue WHERE id = " + id),
              attempt < 5 ? "pending|request timed out after 500 ms" : "nack|outcome unknown after 5 attempts");
    // The capture covers the whole test, so the number of events grows with the attempt number:
    // one per failed write.
    EXPECT_EQ(logs.events("command dispatch transport error").size(), static_cast<std::size_t>(attempt));
  }
  // Finished: nothing is claimed any more and the session goes on.
  EXPECT_EQ(tick(), StepResult::Continue);
  // The sixth step did not raise the count, so the finished command was not claimed.
  EXPECT_EQ(sql("SELECT attempts FROM kyz_command_queue WHERE id = " + id), "5");
  EXPECT_TRUE(logs.events("command dispatched").empty());
}

// Runs one Modbus and one BACnet link under a single supervisor, then takes the Modbus controller
// away and brings it back. The BACnet link has to carry on throughout.
TEST_F(LinkSession, TheSupervisorKeepsBothLinksAndReconnectsAStoppedController) {
  if (!testing::bacnet_peer_installed()) GTEST_SKIP() << "@bacnet-js/client is not installed";
  // Held by pointer so that the controller can be destroyed in the middle of the test and created
  // anew.
  auto modbus = std::make_unique<testing::SimulatedModbus>();
  // Remembered because the replacement must listen where the unchanged link configuration expects
  // it.
  const std::uint16_t modbus_port = modbus->port();
  testing::SimulatedBacnet bacnet;
  // The first argument is the BACnet object type: 0 is analog input and 4 is binary output. These
  // two objects are the ones the second link maps to telemetry and to channel 1.
  bacnet.set(0, 1, "real", "23.5");
  bacnet.set(4, 3, "enumerated", "0");
  // A valid clock 10 minutes behind the host's.
  const auto drifted = static_cast<std::uint32_t>(std::time(nullptr) - 600);
  bacnet.set_clock(drifted);
  const auto command = queue("kyz-b", R"({"type":"output_on","payload":{"ch":1}})");
  auto first = modbus_link(modbus_port);
  first.sensor_central.reset();
  KyzLinkConfig second;
  second.device_id = "kyz-b";
  second.transport = edge::KyzLinkTransport::BacnetIp;
  second.host = "127.0.0.1";
  second.port = bacnet.port();
  second.poll_interval_secs = 1;
  second.timeout_ms = 500;
  second.command_poll_secs = 1;
  // The last field ties an object to an output channel. Because binary output 3 carries 1 there,
  // the queued output_on for channel 1 ends up as a write to that object.
  second.bacnet_points = {{"analog-input", 1, "board_temp_c", std::nullopt}, {"binary-output", 3, "ch1_state", 1}};

  fixtures::LogCapture logs(log::LevelFilter::Info);
  auto shutdown = std::make_shared<runtime::Trigger>();
  auto supervisor = asio::co_spawn(io_.context(), controller_link_supervisor({first, second}, backend_, shutdown),
                                   asio::use_future);
  const auto rows = [](const char* device) {
    return count(std::string("SELECT count(*) FROM kyz_telemetry WHERE device_id = '") + device + "'");
  };
  EXPECT_TRUE(eventually([&] { return rows("kyz-m") >= 1 && rows("kyz-b") >= 1; }));
  EXPECT_EQ(sql("SELECT board_temp_c FROM kyz_telemetry WHERE device_id = 'kyz-b' LIMIT 1"), "23.5");
  EXPECT_TRUE(eventually([&] { return sql("SELECT status FROM kyz_command_queue WHERE id = " + command) == "ack"; }));
  EXPECT_EQ(bacnet.get(4, 3)["value"], 1) << "the command reached the controller";
  EXPECT_TRUE(eventually([&] { return !logs.events("corrected controller clock drift").empty(); }));
  const auto corrected = logs.events("corrected controller clock drift");
  // Stops the test before the first element of an empty list is touched.
  ASSERT_FALSE(corrected.empty());
  EXPECT_EQ(corrected[0]["fields"]["device"], "kyz-b");
  // The skew is positive when the controller is behind the host. It is 600 s or a little more,
  // since time passes between setting the clock and reading it.
  EXPECT_GE(corrected[0]["fields"]["skew_secs"].get<std::int64_t>(), 600);
  EXPECT_NEAR(static_cast<double>(bacnet.clock()), static_cast<double>(std::time(nullptr)), 5.0);

  modbus.reset();  // the controller goes away
  EXPECT_TRUE(eventually([&] { return !logs.events("Controller link connect failed").empty(); }));
  // Counted only after the first failed connect, so further rows must have been published while
  // the other link was retrying.
  const int bacnet_rows = rows("kyz-b");
  EXPECT_TRUE(eventually([&] { return rows("kyz-b") > bacnet_rows; })) << "the other link is not held up";
  modbus = std::make_unique<testing::SimulatedModbus>(false, 256, modbus_port);
  const int before = rows("kyz-m");
  // The delay doubles with each failed connect and a wait already begun may have to run out first,
  // hence the longer limit.
  EXPECT_TRUE(eventually([&] { return rows("kyz-m") > before; }, 40s)) << "telemetry resumes after the reconnect";
  const auto failed = logs.events("Controller link connect failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["fields"]["device"], "kyz-m");
  EXPECT_EQ(failed[0]["fields"]["retry_in_secs"], 2) << "the first wait after a session is 1 s, the next 2 s";
  // Two first connects and at least one reconnect of the Modbus link.
  EXPECT_GE(logs.events("Controller link connected").size(), 3u);

  const auto stop = std::chrono::steady_clock::now();
  shutdown->fire();
  ASSERT_EQ(supervisor.wait_for(5s), std::future_status::ready);
  // The supervisor has to stop both links promptly, without sitting out a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
  EXPECT_EQ(logs.events("all Controller wired links stopped").size(), 1u);
  const auto started = logs.events("starting Controller wired links");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["mode"], "supabase");
  EXPECT_EQ(started[0]["fields"]["link_count"], 2);
}

// A setting that cannot work gets the same treatment as an unreachable controller: the task stays
// alive, logs the failure and tries again later.
TEST_F(LinkSession, AConfigurationErrorIsRetriedWithAGrowingDelay) {
  auto link = modbus_link(1);
  // The unit id is refused before any connection is made, so the error names the setting and port
  // 1 plays no part.
  link.unit_id = 0;
  fixtures::LogCapture logs;
  auto shutdown = std::make_shared<runtime::Trigger>();
  auto task = asio::co_spawn(asio::make_strand(io_.context()), run_link(link, backend_, shutdown), asio::use_future);
  // The first failure comes at once and the second after a 1 s wait, well inside the limit of 6 s.
  EXPECT_TRUE(eventually([&] { return logs.events("Controller link connect failed").size() >= 2; }, 6s));
  // Fired just after the second failure, so the task is in its 2 s wait and has to leave it.
  shutdown->fire();
  ASSERT_EQ(task.wait_for(2s), std::future_status::ready);
  const auto failed = logs.events("Controller link connect failed");
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0]["fields"]["error"], "configuration error: Modbus unit id / RTU slave address must be 1-247, got 0");
  EXPECT_EQ(failed[0]["fields"]["retry_in_secs"], 1);
  EXPECT_EQ(failed[1]["fields"]["retry_in_secs"], 2);
}

// A back end whose telemetry call throws: the link task dies in the middle of a session.
class ThrowingBackend final : public controller_link::ControllerLinkBackend {
 public:
  std::string_view name() const override { return "supabase"; }
  Task<void> publish_telemetry(const controller_link::TelemetrySnapshot&) const override {
    throw std::runtime_error("telemetry store exploded");
    // Never reached, but co_return is what makes this function a coroutine. The exception is
    // therefore kept in the task and comes out where the session awaits it, not at the call.
    co_return expected<void, LinkError>{};
  }
  Task<void> publish_sensor_readings(const std::string&, const std::vector<ble::SensorReading>&) const override {
    co_return expected<void, LinkError>{};
  }
  // No commands and no errors, so telemetry is the only thing that can end the session.
  Task<std::vector<controller_link::LeasedCommand>> fetch_commands(const std::string&) const override {
    co_return std::vector<controller_link::LeasedCommand>{};
  }
  Task<void> complete_command(const std::string&, const std::string&, const std::optional<std::string>&,
                              controller_link::CommandOutcome) const override {
    co_return expected<void, LinkError>{};
  }
};

// An exception leaves the link task altogether and is not handled as a link error. The supervisor
// has to catch it, log its text at error level and start the task again.
TEST_F(LinkSession, ALinkTaskThatFailsIsLoggedAndStartedAgain) {
  testing::SimulatedModbus sim;
  auto link = modbus_link(sim.port());
  link.sensor_central.reset();
  fixtures::LogCapture logs(log::LevelFilter::Info);
  auto shutdown = std::make_shared<runtime::Trigger>();
  auto supervisor = asio::co_spawn(
      io_.context(), controller_link_supervisor({link}, std::make_shared<ThrowingBackend>(), shutdown), asio::use_future);
  // The exception ends the task soon after the first connect, so a second connect can only come
  // from a restart.
  EXPECT_TRUE(eventually([&] { return logs.events("Controller link connected").size() >= 2; }));
  shutdown->fire();
  ASSERT_EQ(supervisor.wait_for(5s), std::future_status::ready);
  const auto failed = logs.events("Controller link task failed; restarting");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["fields"]["device"], "kyz-m");
  EXPECT_EQ(failed[0]["fields"]["error"], "telemetry store exploded");
}

// Two failures of the same read are told apart. A refusal by the firmware switches the sensor step
// off for the session, while a timeout means the link is bad and leads to a reconnect.
TEST_F(LinkSession, TheSensorStepGoesOffForFirmwareWithoutTheBlockAndReconnectsOnATimeout) {
  testing::SimulatedModbus sim(false, 100);  // no sensor-central block
  auto link = modbus_link(sim.port());
  link.clock_sync_secs = 0;
  link.command_poll_secs = 0;
  link.poll_interval_secs = 0;  // every second
  // Queued only to show that it is left alone when command polling is off.
  const auto command = queue("kyz-m", R"({"type":"output_on","payload":{"ch":0}})");
  fixtures::LogCapture logs(log::LevelFilter::Info);
  auto shutdown = std::make_shared<runtime::Trigger>();
  auto task = asio::co_spawn(asio::make_strand(io_.context()), run_link(link, backend_, shutdown), asio::use_future);
  // Three publications give the sensor step several chances to repeat the refused read.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM kyz_telemetry") >= 3; }));
  EXPECT_EQ(logs.events("firmware does not expose the sensor-central surface; disabling sensor relay for this session")
                .size(),
            1u);
  const auto reads = sim.log();
  // An entry holds the kind of access, the first register and the count; 112 registers are seven
  // slots of 16. One such read in all proves that the step was not tried again.
  EXPECT_EQ(std::count(reads.begin(), reads.end(), json::array({"r", 96, 112})), 1) << reads.dump();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), json::array({"r", 227, 3})), 0) << "clock_sync_secs 0: no clock";
  EXPECT_EQ(sql("SELECT status FROM kyz_command_queue WHERE id = " + command), "pending") << "command_poll_secs 0";

  sim.fault("late 1500");
  EXPECT_TRUE(eventually([&] { return !logs.events("poll failed, reconnecting").empty(); }));
  const auto failed = logs.events("poll failed, reconnecting");
  EXPECT_EQ(failed[0]["fields"]["error"], "request timed out after 500 ms");
  // The fault must be lifted first, or the new session would time out as well.
  sim.fault("none");
  EXPECT_TRUE(eventually([&] { return logs.events("Controller link connected").size() >= 2; }));
  shutdown->fire();
  ASSERT_EQ(task.wait_for(3s), std::future_status::ready);
}

// Publishing takes 2.5 s, longer than the 1 s status period.
class SlowBackend final : public controller_link::ControllerLinkBackend {
 public:
  std::string_view name() const override { return "supabase"; }
  Task<void> publish_telemetry(const controller_link::TelemetrySnapshot&) const override {
    // The timer suspends only this coroutine and leaves the I/O thread free, so the session's own
    // timers keep expiring during the publication.
    asio::steady_timer slow(co_await asio::this_coro::executor, 2500ms);
    co_await slow.async_wait(asio::use_awaitable);
    co_return expected<void, LinkError>{};
  }
  Task<void> publish_sensor_readings(const std::string&, const std::vector<ble::SensorReading>&) const override {
    co_return expected<void, LinkError>{};
  }
  Task<std::vector<controller_link::LeasedCommand>> fetch_commands(const std::string&) const override {
    co_return std::vector<controller_link::LeasedCommand>{};
  }
  Task<void> complete_command(const std::string&, const std::string&, const std::optional<std::string>&,
                              controller_link::CommandOutcome) const override {
    co_return expected<void, LinkError>{};
  }
};

// Status ticks that fall due during a publication are merged into one. With 1 s ticks and 2.5 s of
// publishing, those at 1 s and 2 s lead to a single read at 2.5 s.
TEST(PollSessionTimers, ALateTickIsTakenOnceAndNotMadeUp) {
  fixtures::IoThreads io{2};
  testing::SimulatedModbus sim;
  KyzLinkConfig link;
  link.device_id = "kyz-slow";
  link.host = "127.0.0.1";
  link.poll_interval_secs = 1;
  // With commands, clock and sensor relay off, the simulator's log holds nothing but status reads.
  link.command_poll_secs = 0;
  link.clock_sync_secs = 0;
  auto shutdown = std::make_shared<runtime::Trigger>();
  auto backend = std::make_shared<SlowBackend>();
  auto session = asio::co_spawn(
      asio::make_strand(io.context()),
      [](KyzLinkConfig link, std::uint16_t port, std::shared_ptr<SlowBackend> backend,
         ShutdownFlag shutdown) -> asio::awaitable<bool> {
        auto connection = co_await controller_link::connect_modbus(link.host, port, 1000, 1, false);
        if (!connection) co_return false;
        LinkConnection open{std::move(*connection)};
        co_return co_await poll_session(link, open, *backend, shutdown);
      }(link, sim.port(), backend, shutdown),
      asio::use_future);
  // Reads at 0, 2.5 and 5 s; a burst of made-up ticks would add reads at 2.5 and 5 s.
  std::this_thread::sleep_for(5500ms);
  // Copied before the shutdown, because a tick chosen after it would add one more read.
  const auto reads = sim.log();
  // A status tick that is due may still be chosen before the shutdown (the choice is random).
  shutdown->fire();
  // A publication in progress is finished first, and each tick chosen in between adds another 2.5
  // s, so the limit is generous.
  ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(session.get()) << "the shutdown seen after the publication in progress";
  // Two reads are enough on a slow machine; more than three would mean that missed ticks were made
  // up.
  EXPECT_GE(reads.size(), 2u);
  EXPECT_LE(reads.size(), 3u) << reads.dump();
}

}  // namespace
}  // namespace vellmor::controller_session
