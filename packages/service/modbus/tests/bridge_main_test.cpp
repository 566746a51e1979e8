/*
 * Tests the Modbus bridge's start-up code in three layers: the functions that turn configuration
 * and environment into log and listener options, the two periodic coroutines on their own, and a
 * whole bridge run in this process against a Mosquitto broker. The coroutines run on the fixtures'
 * I/O threads while the test thread polls registers, files or captured log lines through a waiting
 * helper. The task tests end by firing the shared shutdown trigger and waiting on the futures. The
 * bridge tests must fill in config and options before they start the bridge, and stop it before
 * they read its saved state.
 */
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/mosquitto_server.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/modbus/bridge_main.hpp"

namespace vellmor::modbus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsEmpty;

// The predicate runs before the clock is looked at, so it is tried at least once even with a zero
// limit, and a condition that turns true during the last sleep still counts. The steady clock
// keeps a change of system time from stretching or cutting the wait.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vellmor-modbus-main-XXXXXX").string();
    // mkdtemp writes the final characters of the name into the string itself, so it needs
    // pattern's mutable buffer. If it fails, path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // Clean-up errors land here instead of being thrown, because an exception leaving a destructor
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Only the name is filled in. That is enough for the table to assign a block, which is what the
// callers are after.
bridge_core::SensorReading reading(std::string device) {
  bridge_core::SensorReading sensor;
  sensor.device_name = std::move(device);
  return sensor;
}

// A file that cannot be opened reads as an empty string, so a caller that polls for some text just
// sees no match and tries again.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- log set-up ----

struct FilterCase {
  const char* name;
  std::map<std::string, std::string, std::less<>> env;
  // Stands for logging.level in the configuration, which counts only when VELLMOR_LOG is absent or
  // does not parse.
  std::string logging_level;
  // Level and target together are the event the finished filter is asked about; enabled is the
  // answer it must give.
  Level level;
  std::string target;
  bool enabled;
  // How many directives must be reported as rejected. It stays 0 when a bad variable is dropped,
  // since only logging.level reports its bad parts.
  std::size_t ignored;
};

class LogFilterCase : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterCase, PicksTheFilter) {
  const auto& c = GetParam();
  std::vector<log::FilterError> ignored;
  const auto options = bridge_log_options(c.logging_level, config::fixed_env(c.env), &ignored);
  EXPECT_EQ(options.filter.enabled(c.level, c.target), c.enabled);
  EXPECT_EQ(ignored.size(), c.ignored);
  EXPECT_EQ(options.stream, log::Stream::Stdout);
  EXPECT_EQ(options.format, log::Format::Text);
}

// The same text is treated differently by source. "info,vellmor_modbus=loud" in the variable is
// discarded as a whole, so logging.level "debug" decides and Debug passes. In logging.level only
// the bad part goes: "info" stays, Info passes, Debug does not, and one directive is reported.
// Empty text differs too: an empty variable silences even Error, while an empty level still lets
// errors through. A variable naming one target leaves other targets off at any level, as the Error
// case for mqtt shows.
INSTANTIATE_TEST_SUITE_P(
    Bridge, LogFilterCase,
    ::testing::Values(
        FilterCase{"VariableDebug", {{"VELLMOR_LOG", "debug"}}, "error", Level::Debug, "vellmor_bridge_core::mqtt", true, 0},
        FilterCase{"VariableTargetWarnAdmitsWarn", {{"VELLMOR_LOG", "vellmor_modbus=warn"}}, "info", Level::Warn,
                   "vellmor_modbus::server", true, 0},
        FilterCase{"VariableTargetWarnDropsInfo", {{"VELLMOR_LOG", "vellmor_modbus=warn"}}, "info", Level::Info,
                   "vellmor_modbus", false, 0},
        FilterCase{"VariableTargetWarnDropsOthers", {{"VELLMOR_LOG", "vellmor_modbus=warn"}}, "info", Level::Error,
                   "vellmor_bridge_core::mqtt", false, 0},
        // An unusable variable gives way to logging.level, silently.
        FilterCase{"VariableUnparsable", {{"VELLMOR_LOG", "info,vellmor_modbus=loud"}}, "debug", Level::Debug,
                   "vellmor_modbus", true, 0},
        FilterCase{"VariableEmptyLogsNothing", {{"VELLMOR_LOG", ""}}, "info", Level::Error, "vellmor_modbus", false, 0},
        FilterCase{"LevelWithBadDirective", {}, "info,vellmor_modbus=loud", Level::Info, "vellmor_modbus", true, 1},
        FilterCase{"LevelWithBadDirectiveNoDebug", {}, "info,vellmor_modbus=loud", Level::Debug, "vellmor_modbus", false, 1},
        FilterCase{"EmptyLevelOnlyErrors", {}, "", Level::Warn, "vellmor_modbus", false, 0},
        FilterCase{"EmptyLevelErrorsPass", {}, "", Level::Error, "vellmor_modbus", true, 0},
        FilterCase{"OnlyBadDirectivesOnlyErrors", {}, "vellmor_modbus=loud", Level::Error, "vellmor_modbus::server", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeLog, ColourUnlessNoColorIsSetAndNotEmpty) {
  using Env = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(bridge_log_options("info", config::fixed_env(Env{})).color, log::ColorMode::Always);
  EXPECT_EQ(bridge_log_options("info", config::fixed_env(Env{{"NO_COLOR", ""}})).color, log::ColorMode::Always);
  EXPECT_EQ(bridge_log_options("info", config::fixed_env(Env{{"NO_COLOR", "1"}})).color, log::ColorMode::Never);
}

TEST(BridgeLog, TheReasonOfAnIgnoredDirectiveNamesIt) {
  std::vector<log::FilterError> ignored;
  bridge_log_options("info,vellmor_modbus=loud", config::fixed_env({}), &ignored);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].directive, "vellmor_modbus=loud");
  EXPECT_FALSE(ignored[0].reason.empty());
}

// The order of construction matters: the events must be logged while HeldLog is in place and
// before LogCapture installs its logger. Of the two events only the warning may arrive, as the
// capture admits Info and above.
TEST(BridgeLog, HeldEventsGoThroughTheLoggerInstalledLater) {
  HeldLog held;
  log::warn("vellmor_modbus::config", "config file not found at x.toml, using defaults",
            {{"path", "x.toml"}, {"count", 3}, {"ratio", 0.5}, {"flag", true}});
  log::debug("vellmor_modbus::config", "held but filtered out");
  fixtures::LogCapture logs(log::LevelFilter::Info);
  // Installing a logger does not deliver the held events by itself; that takes the call to
  // replay().
  EXPECT_THAT(logs.lines(), IsEmpty());
  held.replay();
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["target"], "vellmor_modbus::config");
  EXPECT_EQ(events[0]["fields"]["message"], "config file not found at x.toml, using defaults");
  // The fields must keep their types through the hold, so a string, an integer, a fraction and a
  // flag are each compared as such.
  EXPECT_EQ(events[0]["fields"]["path"], "x.toml");
  EXPECT_EQ(events[0]["fields"]["count"], 3);
  EXPECT_EQ(events[0]["fields"]["ratio"], 0.5);
  EXPECT_EQ(events[0]["fields"]["flag"], true);
  held.replay();  // nothing twice
  EXPECT_EQ(logs.lines().size(), 1u);
}

// ---- listener ports ----

TEST(BridgeOptions, PortsFromTheEnvironment) {
  using Env = std::map<std::string, std::string, std::less<>>;
  fixtures::LogCapture logs;
  const auto defaults = bridge_options_from_env(config::fixed_env(Env{}));
  EXPECT_EQ(defaults.health_port, 8080);
  EXPECT_EQ(defaults.metrics_port, 9090);
  EXPECT_THAT(logs.lines(), IsEmpty());

  // A leading plus sign is accepted, so "+18080" gives 18080.
  const auto set = bridge_options_from_env(
      config::fixed_env(Env{{"MODBUS_HEALTH_PORT", "+18080"}, {"MODBUS_METRICS_PORT", "19090"}}));
  EXPECT_EQ(set.health_port, 18080);
  EXPECT_EQ(set.metrics_port, 19090);

  // 0 and 65536 lie just outside the usable range 1 to 65535. The leading space shows that the
  // text is not trimmed, and an empty variable is treated as a bad value, not as an absent one.
  for (const char* bad : {"0", "65536", "port", " 1", ""}) {
    const auto kept = bridge_options_from_env(config::fixed_env(Env{{"MODBUS_HEALTH_PORT", bad}}));
    EXPECT_EQ(kept.health_port, 8080) << bad;
  }
  // One warning for each of the five bad values; the valid settings above must have added none.
  EXPECT_EQ(logs.events("MODBUS_HEALTH_PORT is not a valid port number, keeping current value").size(), 5u);
}

TEST(BridgeOptions, BindAddressFromTheEnvironment) {
  using Env = std::map<std::string, std::string, std::less<>>;
  fixtures::LogCapture logs;
  EXPECT_EQ(bridge_options_from_env(config::fixed_env(Env{})).bind_address, "0.0.0.0");
  for (const char* good : {"127.0.0.1", "::1", "10.1.2.3"}) {
    EXPECT_EQ(bridge_options_from_env(config::fixed_env(Env{{"MODBUS_BIND_ADDRESS", good}})).bind_address, good);
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
  // Only literal addresses are taken: a host name is not looked up, 256 does not fit an IPv4
  // octet, and neither a leading space nor an empty text is forgiven.
  for (const char* bad : {"localhost", "127.0.0.256", " 127.0.0.1", ""}) {
    EXPECT_EQ(bridge_options_from_env(config::fixed_env(Env{{"MODBUS_BIND_ADDRESS", bad}})).bind_address, "0.0.0.0")
        << bad;
  }
  EXPECT_EQ(logs.events("MODBUS_BIND_ADDRESS is not a valid IP address, keeping current value").size(), 4u);
}

// ---- periodic tasks ----

class PeriodicTask : public ::testing::Test {
 protected:
  // Gives each task a strand of its own, so two spawned tasks can run at the same time on the two
  // I/O threads. The future becomes ready when the coroutine ends, which is how the tests see that
  // a shutdown was obeyed.
  template <class Task>
  std::future<void> spawn(Task task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io.executor()), std::move(task), boost::asio::use_future);
  }
  std::uint16_t word(std::uint16_t address) const { return table->read_registers(address, 1)[0]; }

  // Declared first and so destroyed last, after the table and the I/O threads that use files
  // inside it.
  TempFolder folder;
  fixtures::IoThreads io{2};
  std::shared_ptr<runtime::Trigger> shutdown = std::make_shared<runtime::Trigger>();
  std::shared_ptr<std::atomic<std::uint64_t>> last_data_time = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The "state" subfolder does not exist yet, so the first save has to create it. The table's
  // clock is pinned to a fixed time.
  std::shared_ptr<RegisterTable> table = std::make_shared<RegisterTable>(
      RegisterSettings{(folder.path() / "state" / "state.json").string()}, PersistedState{},
      [] { return std::int64_t{0x12345678}; });
};

// The current time is fixed so that its halves can be told apart: 0x12345678 must appear as 0x1234
// in word 4 and 0x5678 in word 5. With a time-out of 25200 seconds, a reading 25201 seconds old
// counts as stale.
TEST_F(PeriodicTask, StatusRegistersCarryStalenessUptimeAndTime) {
  constexpr std::int64_t now = 0x12345678;
  last_data_time->store(now - 25201);
  table->apply_reading(reading("soil-1"));
  // 2 h 59 min must be reported as 2, which shows that the uptime is cut down and not rounded.
  const auto started_at = std::chrono::steady_clock::now() - (2h + 59min);
  auto done = spawn(update_status_registers(started_at, shutdown, last_data_time, table, 25200, 20ms, [] { return now; }));
  // Word 5 is zero until the first pass has run, so it serves as the sign that there is something
  // to check.
  ASSERT_TRUE(eventually([&] { return word(5) != 0; }));
  EXPECT_EQ(word(1), 1);
  EXPECT_EQ(word(2), 1);  // the latest reading is older than the health time-out
  EXPECT_EQ(word(3), 2);  // whole hours
  EXPECT_EQ(word(4), 0x1234);
  EXPECT_EQ(word(5), 0x5678);

  // Exactly 25200 seconds old is still fresh: the flag is set only beyond the time-out. The same
  // running task has to clear it on a later pass.
  last_data_time->store(now - 25200);
  ASSERT_TRUE(eventually([&] { return word(2) == 0; }));
  shutdown->fire();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(PeriodicTask, NoPassBeforeTheFirstPeriodAndNoneAfterTheShutdown) {
  // With a period of one hour no pass can fall due within the test. A start time five hours back
  // makes a wrongly run pass visible, as word 3 would then read 5.
  auto status = spawn(update_status_registers(std::chrono::steady_clock::now() - 5h, shutdown, last_data_time, table,
                                              25200, 1h));
  table->apply_reading(reading("soil-1"));
  auto flush = spawn(state_flush_task(table, shutdown, 1h));
  std::this_thread::sleep_for(50ms);
  // Both tasks are now in the middle of an hour's wait, so they finish within five seconds only if
  // the trigger wakes them.
  shutdown->fire();
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(flush.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(word(3), 0);
  EXPECT_EQ(word(5), 0);
  // The flush task does not save on its way out: the change made above is still unsaved and the
  // table stays dirty.
  EXPECT_FALSE(fs::exists(table->state_path()));
  EXPECT_TRUE(table->dirty());
}

TEST_F(PeriodicTask, StateFlushWritesTheAssignmentsOnceChanged) {
  auto done = spawn(state_flush_task(table, shutdown, 20ms));
  table->apply_reading(reading("soil-1"));
  ASSERT_TRUE(eventually([&] { return fs::exists(table->state_path()); }));
  // A wait of its own, because the file may show up before the dirty flag has been cleared.
  ASSERT_TRUE(eventually([&] { return !table->dirty(); }));
  auto state = parse_persisted_state(read_text(table->state_path()));
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->next_block, 1);
  EXPECT_EQ(state->assignments.at("soil-1"), 0);

  // A second change after the first save shows that the task goes on running. The file exists by
  // now, so the wait has to look for the new name in it.
  table->apply_generic_reading("soil-2", {{"flow", 1.0}});
  ASSERT_TRUE(eventually([&] { return read_text(table->state_path()).find("soil-2") != std::string::npos; }));
  state = parse_persisted_state(read_text(table->state_path()));
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->assignments.at("soil-2"), 1);
  // The first 14 words of a block belong to the fixed sensor fields, so the first generic field
  // lands at offset 14.
  EXPECT_EQ(state->generic_field_maps.at("soil-2").at("flow"), 14u);
  shutdown->fire();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// ---- the bridge as a whole, in this process ----

class BridgeInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = fixtures::MosquittoServer::shared();
    ASSERT_TRUE(broker.has_value()) << broker.error().to_string();
    config.mqtt.host = "127.0.0.1";
    config.mqtt.port = (*broker)->port();
    config.modbus.port = fixtures::pick_free_port();
    config.state.file = (folder.path() / "state.json").string();
    options.health_port = fixtures::pick_free_port();
    options.metrics_port = fixtures::pick_free_port();
    // Nothing answers there; the first heartbeat would only come after an interval anyway.
    config.reporting.timescale_api_url = "http://127.0.0.1:1";
    config.reporting.interval_secs = 30;
  }
  std::unique_ptr<Bridge> start() {
    // The captured this lives in the lambda object, not in the coroutine frame, so the lambda must
    // outlast the coroutine. It does, because the temporary exists until run() has handed back the
    // coroutine's result.
    return io.run([this]() -> boost::asio::awaitable<std::unique_ptr<Bridge>> {
      auto started = Bridge::start(co_await boost::asio::this_coro::executor, config, options);
      // EXPECT and not ASSERT, since ASSERT leaves by a plain return, which a coroutine may not
      // contain. The error text is evaluated only when the check fails; the caller then gets a
      // null pointer.
      EXPECT_TRUE(started.has_value()) << started.error();
      co_return started ? std::move(*started) : nullptr;
    }());
  }
  bool stop(Bridge& bridge) {
    return io.run([&]() -> boost::asio::awaitable<bool> { co_return co_await bridge.stop(); }());
  }

  TempFolder folder;
  // Set up before the I/O threads and torn down after them, so that log lines from the bridge's
  // tasks find the capture in place.
  fixtures::LogCapture logs{log::LevelFilter::Info};
  fixtures::IoThreads io{4};
  Config config;
  BridgeOptions options;
};

TEST_F(BridgeInProcess, StartsNineTasksOverAFreshTableAndStopsThemAll) {
  auto bridge = start();
  EXPECT_EQ(bridge->running_tasks(), 9u);
  const auto& table = *bridge->table();
  // Follows from the default configuration: blocks start at 100, and 64 devices with 32 words each
  // add 2048, giving 2148.
  EXPECT_EQ(table.register_count(), 2148u);
  const auto words = table.read_registers(0, 125);
  EXPECT_EQ(words[0], 1);
  EXPECT_TRUE(std::all_of(words.begin() + 1, words.end(), [](auto word) { return word == 0; }));
  // Stopping only after the server listens makes this a shutdown of running tasks and not of tasks
  // that have yet to begin.
  ASSERT_TRUE(eventually([&] { return logs.count_containing("Modbus TCP server listening on") == 1; }));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop(*bridge));
  // A stop that needed the forced exit would take the full five seconds, so the time is checked as
  // well as the result.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(bridge->running_tasks(), 0u);
  // Nothing was handed out, so nothing is written.
  EXPECT_FALSE(fs::exists(config.state.file));
  std::vector<std::string> messages;
  for (const auto& event : logs.target_events("vellmor_modbus")) messages.push_back(event["fields"]["message"]);
  EXPECT_THAT(messages, testing::IsSupersetOf({"shutdown signal received, stopping tasks...", "flushing state...",
                                               "shutdown complete"}));
  EXPECT_THAT(logs.events("register update channel closed, drain task exiting"), testing::SizeIs(1));
  EXPECT_THAT(logs.events("some tasks did not stop within 5s, forcing exit"), IsEmpty());
}

TEST_F(BridgeInProcess, RestoresTheBlocksOfTheStateFileWithoutWritingTheirRegisters) {
  {
    // The inner scope closes the stream, so the text is on disk before the bridge reads it.
    std::ofstream out(config.state.file);
    out << R"({"next_block":2,"assignments":{"soil-a":0,"soil-b":1},"generic_field_maps":{}})";
  }
  auto bridge = start();
  EXPECT_EQ(bridge->table()->block_of("soil-b"), 1);
  EXPECT_EQ(bridge->table()->device_count(), 2u);
  // Block 1 starts at 100 + 32 = 132. The file restores who owns the block but no values, so its
  // 14 fixed words are zero until a reading comes in.
  EXPECT_EQ(bridge->table()->read_registers(132, 14), std::vector<std::uint16_t>(14, 0));
  EXPECT_EQ(logs.events("loaded 2 device assignments from " + config.state.file).size(), 1u);
  bridge->table()->apply_reading(reading("soil-c"));
  EXPECT_TRUE(stop(*bridge));
  // The final save has the new device after the restored ones.
  auto state = parse_persisted_state(read_text(config.state.file));
  ASSERT_TRUE(state.has_value()) << state.error();
  // The file said next_block 2, so soil-c received block 2 and the counter moved on to 3.
  EXPECT_EQ(state->next_block, 3);
  EXPECT_EQ(state->assignments.at("soil-c"), 2);
  EXPECT_EQ(state->assignments.at("soil-a"), 0);
}

TEST_F(BridgeInProcess, APortInUseEndsOnlyItsOwnTask) {
  // Port 0 lets the system choose a free port. The acceptor stays open for the whole test, so the
  // bridge cannot bind that port.
  boost::asio::ip::tcp::acceptor taken(io.context(), {boost::asio::ip::make_address("0.0.0.0"), 0});
  config.modbus.port = taken.local_endpoint().port();
  auto bridge = start();
  ASSERT_TRUE(eventually([&] { return logs.count_containing("failed to bind Modbus TCP to 0.0.0.0:") == 1; }));
  // The Modbus task alone ends, leaving eight of the nine.
  EXPECT_TRUE(eventually([&] { return bridge->running_tasks() == 8; }));
  // The health task binds its port when it first runs, which on a loaded machine can come after
  // the Modbus task has already failed.
  const std::string health_listening = "health check listening on :" + std::to_string(options.health_port) + " ";
  // The space at the end of the searched text closes the port number; without it, port 1808 would
  // also match a line about 18080.
  ASSERT_TRUE(eventually([&] { return logs.count_containing(health_listening) == 1; }));
  fixtures::HttpCall probe;
  probe.url = "http://127.0.0.1:" + std::to_string(options.health_port) + "/";
  auto health = fixtures::http_call(probe);
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(stop(*bridge));
}

}  // namespace
}  // namespace vellmor::modbus
