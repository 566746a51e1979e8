// daemon_main with doubles of its tasks: what ends the daemon, with which status and lines, and
// how long the stop may take.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "harness.hpp"
#include "vellmor/edge_daemon/daemon.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Scratch;

// Two wired links plus both Supabase settings, so that the link supervisor is started and gets a
// back end named "supabase". Tests that want no link task write a shorter [storage] table instead.
constexpr const char* linked_config =
    "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\nsupabase_url = \"http://127.0.0.1:8000\"\n"
    "supabase_service_role_key = \"service-role\"\n"
    "[[kyz_links]]\ndevice_id = \"ctl-1\"\ntransport = \"modbus-tcp\"\nhost = \"127.0.0.1\"\n"
    "[[kyz_links]]\ndevice_id = \"ctl-2\"\ntransport = \"modbus-tcp\"\nhost = \"127.0.0.2\"\n";

// Suspends the calling coroutine without blocking its thread, so other tasks on the same workers
// go on. The timer lives in the coroutine's frame and therefore lasts until the wait is over.
asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// A device service double: ends when told, with the result it is given.
struct ServiceScript {
  // Atomic because run() may execute on a worker thread while the test reads the count from its
  // own.
  std::atomic<int> runs{0};
  std::optional<std::string> fail_with;        // returns this error at once
  std::chrono::milliseconds after_flag{0};     // then keeps running this long after the flag
  bool ignores_flag = false;
};

class ScriptedService : public DeviceService {
 public:
  // The script is held by reference and belongs to the fixture, so it has to outlive the service.
  ScriptedService(DeviceServiceInputs inputs, ServiceScript& script) : inputs_(std::move(inputs)), script_(script) {}
  asio::awaitable<expected<void, std::string>> run() override {
    ++script_.runs;
    // Returns before the first suspension, so the error arrives without the flag having been
    // fired.
    if (script_.fail_with) co_return make_unexpected(*script_.fail_with);
    // Sixty seconds is far beyond the 300 ms stop limit and the 5 s bound of the test that uses
    // it, so the service counts as stuck for the whole run.
    if (script_.ignores_flag) co_await sleep_for(60s);
    co_await inputs_.shutdown->wait();
    co_await sleep_for(script_.after_flag);
    co_return expected<void, std::string>();
  }

 private:
  DeviceServiceInputs inputs_;
  ServiceScript& script_;
};

// What a run leaves behind: the daemon's result, the text written to its error output, and the
// time from spawning daemon_main until its result was there.
struct Outcome {
  expected<int, DaemonError> result;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

class Supervision : public ::testing::Test {
 protected:
  // Starts from the default parts and replaces those that would reach outside the test: logging
  // set-up, environment, both outputs and the BLE service. The callbacks capture the fixture, so
  // the parts must not be used after it is gone. A test may replace further parts before it passes
  // them to run().
  DaemonParts parts() {
    DaemonParts parts = default_daemon_parts();
    parts.install_logging = false;
    // Every variable reads as unset, so settings on the test machine cannot change a run.
    parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    parts.write_out = [this](std::string_view text) { out_ += text; };
    parts.write_err = [this](std::string_view text) { err_ += text; };
    parts.device_service = [this](DeviceServiceInputs inputs) -> std::unique_ptr<DeviceService> {
      return std::make_unique<ScriptedService>(std::move(inputs), script_);
    };
    return parts;
  }

  // Writes the configuration into the scratch folder and runs daemon_main to its end. This thread
  // drives the main context in slices of at most 100 ms, while the daemon is handed the executor
  // of three separate worker threads for its tasks.
  Outcome run(const std::string& config_text, DaemonParts parts) {
    const auto config = dir_.write("config.toml", config_text);
    // Declared first, so destroyed last: a task still ending on the workers completes into it,
    // as in the program, which joins its workers before its main context goes.
    asio::io_context main;
    fixtures::IoThreads workers(3);
    const auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(main, daemon_main(Cli{config, false, dir_.path() / "state", std::nullopt, false},
                                                   std::move(parts), workers.executor()),
                                 asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) main.run_one_for(100ms);
    // get() comes first in the braces, so the error text is copied only after the daemon has
    // finished. An exception that left daemon_main would be thrown again here and fail the test.
    return Outcome{future.get(), err_, std::chrono::steady_clock::now() - start};
  }

  // The contexts are locals of run(), so these members outlast the tasks that refer to them
  // through the parts.
  Scratch dir_;
  ServiceScript script_;
  std::string out_;
  std::string err_;
  fixtures::LogCapture log_;
};

// The supervisor returns after 50 ms though nobody asked for a stop. The daemon must then fire the
// flag itself, which releases the waiting service, let it finish its last 100 ms, and return an
// error naming the task that ended.
TEST_F(Supervision, ALinkSupervisorThatEndsStopsTheDaemonWithItsName) {
  auto p = parts();
  std::atomic<bool> flag_seen{false};
  p.link_supervisor = [&flag_seen](std::shared_ptr<ControllerLinkBackend> backend, std::vector<KyzLinkConfig> links,
                                   ShutdownFlag shutdown) -> asio::awaitable<void> {
    EXPECT_EQ(backend->name(), "supabase");
    EXPECT_EQ(links.size(), 2U);
    co_await sleep_for(50ms);
    // Read just before the supervisor returns: false shows that it ended of its own accord and not
    // because of a stop.
    flag_seen = shutdown->fired();
  };
  script_.after_flag = 100ms;  // the service finishes its work after the flag
  const auto outcome = run(linked_config, std::move(p));
  EXPECT_FALSE(flag_seen);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().chain,
            std::vector<std::string>{"Controller wired links stopped while the daemon was running"});
  const auto starting = log_.events("starting Controller wired links");
  ASSERT_EQ(starting.size(), 1U);
  EXPECT_EQ(starting[0]["fields"]["backend"], "supabase");
  EXPECT_EQ(starting[0]["fields"]["links"], 2);
  const auto critical = log_.events("critical task stopped; exiting so the supervisor restarts the daemon");
  ASSERT_EQ(critical.size(), 1U);
  EXPECT_EQ(critical[0]["level"], "ERROR");
  EXPECT_EQ(critical[0]["fields"]["task"], "Controller wired links");
  // This line marks an orderly end, so it must be missing when a critical task brought the daemon
  // down.
  EXPECT_TRUE(log_.events("vellmor-edge-daemon stopped").empty());
}

TEST_F(Supervision, ServiceErrorIsLoggedAndReturned) {
  script_.fail_with = "adapter vanished";
  // Without links the service is the task that ends the run, so its error text must come back
  // unchanged as the whole chain.
  const auto outcome = run("[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\n", parts());
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().chain, std::vector<std::string>{"adapter vanished"});
  const auto logged = log_.events("service exited with error");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["fields"]["error"], "adapter vanished");
  EXPECT_EQ(log_.events("no [[kyz_links]] configured, wired Controller polling disabled").size(), 1U);
}

TEST_F(Supervision, APanickingSupervisorIsReportedAtTheJoin) {
  auto p = parts();
  p.link_supervisor = [](std::shared_ptr<ControllerLinkBackend>, std::vector<KyzLinkConfig>,
                         ShutdownFlag) -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    // An exception leaves the coroutine instead of a normal return. The daemon's error still
    // begins with the same text as for a plain early end; the exception's own message goes to a
    // separate log line.
    throw std::runtime_error("link state corrupt");
  };
  const auto outcome = run(linked_config, std::move(p));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().chain.at(0), "Controller wired links stopped while the daemon was running");
  const auto panicked = log_.events("controller link task panicked");
  ASSERT_EQ(panicked.size(), 1U);
  EXPECT_EQ(panicked[0]["fields"]["error"], "link state corrupt");
}

TEST_F(Supervision, TasksThatEndBecauseOfTheStopAreNotCritical) {
  auto p = parts();
  p.link_supervisor = [](std::shared_ptr<ControllerLinkBackend>, std::vector<KyzLinkConfig>,
                         ShutdownFlag shutdown) -> asio::awaitable<void> { co_await shutdown->wait(); };
  // The service itself ends the run (as SIGTERM would, through the flag) after a moment.
  script_.fail_with.reset();
  // A service of its own is needed here, because ScriptedService waits for the flag but does not
  // fire it.
  p.device_service = [](DeviceServiceInputs inputs) -> std::unique_ptr<DeviceService> {
    struct Stopper : DeviceService {
      explicit Stopper(DeviceServiceInputs i) : inputs(std::move(i)) {}
      asio::awaitable<expected<void, std::string>> run() override {
        co_await sleep_for(50ms);
        inputs.shutdown->fire();
        // Keeps the service running while the supervisor, released by the flag, ends first. That
        // is the order in which a missing check of the flag would report the link task as
        // critical.
        co_await sleep_for(50ms);
        co_return expected<void, std::string>();
      }
      DeviceServiceInputs inputs;
    };
    return std::make_unique<Stopper>(std::move(inputs));
  };
  const auto outcome = run(linked_config, std::move(p));
  ASSERT_TRUE(outcome.result) << outcome.result.error().chain.at(0);
  EXPECT_EQ(*outcome.result, 0);
  EXPECT_TRUE(log_.events("critical task stopped; exiting so the supervisor restarts the daemon").empty());
  EXPECT_EQ(log_.events("vellmor-edge-daemon stopped").size(), 1U);
}

TEST_F(Supervision, AStopThatTakesTooLongEndsWithWhatDidNotStop) {
  auto p = parts();
  // The supervisor ends after 10 ms and so starts the stop; the service sleeps for 60 s and
  // ignores it. The limit should therefore run out about 310 ms into the run, well below the 5 s
  // allowed further down.
  p.stop_limit = 300ms;
  p.link_supervisor = [](std::shared_ptr<ControllerLinkBackend>, std::vector<KyzLinkConfig>,
                         ShutdownFlag) -> asio::awaitable<void> { co_await sleep_for(10ms); };
  script_.ignores_flag = true;
  const auto outcome = run(linked_config, std::move(p));
  ASSERT_FALSE(outcome.result);
  // Tells the caller that a task is still running, so it must not wait for it. The supervisor has
  // already ended, which is why the chain names the BLE service alone.
  EXPECT_TRUE(outcome.result.error().abandon_tasks);
  EXPECT_EQ(outcome.result.error().chain,
            (std::vector<std::string>{"shutdown did not complete within 300 ms", "still running: BLE device service"}));
  EXPECT_LT(outcome.took, 5s);
  const auto unstopped = log_.events("task did not stop in time");
  ASSERT_EQ(unstopped.size(), 1U);
  EXPECT_EQ(unstopped[0]["fields"]["task"], "BLE device service");
}

TEST_F(Supervision, InvalidConfigurationStartsNothing) {
  // An empty [storage] table is refused before any task starts. The outcome is an exit status and
  // not a DaemonError, and the reason goes to the error output while the log stays empty.
  const auto outcome = run("[storage]\n", parts());
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(*outcome.result, exit_config_invalid);
  EXPECT_EQ(script_.runs, 0);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_NE(outcome.err.find("vellmor-edge-daemon configuration is invalid; service remains stopped: "),
            std::string::npos);
}

TEST_F(Supervision, TheApiTaskGetsItsSettingsAndTheInventoryIsCheckedOnlyWithApi) {
  struct Case {
    std::string storage_extra;
    bool api;
    std::optional<InventorySettings> inventory;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"supabase_url = \" http://127.0.0.1:8000/ \"\nsupabase_service_role_key = \" role \"\n", true,
       InventorySettings{"http://127.0.0.1:8000", "role"}, false},
      {"supabase_url = \"http://127.0.0.1:8000\"\n", true, std::nullopt, true},
      {"", true, std::nullopt, false},
      {"supabase_url = \"http://127.0.0.1:8000\"\n", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's warning out of the next one's count.
    fixtures::LogCapture capture;
    auto p = parts();
    // What the task was handed, without its channel ends (they must not outlive the runtime).
    struct Seen {
      ApiConfig api;
      std::optional<ChirpStackConfig> chirpstack;
      std::optional<InventorySettings> inventory;
    };
    std::optional<Seen> seen;
    p.api_server = [&seen](ApiServerInputs inputs) -> asio::awaitable<void> {
      seen.emplace(Seen{inputs.api, inputs.chirpstack, inputs.inventory});
      co_await inputs.shutdown->wait();
    };
    script_.after_flag = 0ms;
    p.device_service = [](DeviceServiceInputs inputs) -> std::unique_ptr<DeviceService> {
      struct Brief : DeviceService {
        explicit Brief(DeviceServiceInputs i) : inputs(std::move(i)) {}
        asio::awaitable<expected<void, std::string>> run() override {
          // The pause gives the API task time to start and record its inputs before the flag ends
          // the run.
          co_await sleep_for(100ms);
          inputs.shutdown->fire();
          co_return expected<void, std::string>();
        }
        DeviceServiceInputs inputs;
      };
      return std::make_unique<Brief>(std::move(inputs));
    };
    std::string text = "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\n" + c.storage_extra;
    if (c.api) {
      // The double opens no socket, so the address is only compared. The blanks around the token
      // must survive, unlike those around the Supabase key.
      text += "[api]\nbind = \"127.0.0.1:9\"\ntoken = \" spaced token \"\n[chirpstack]\napi_url = \"http://cs\"\n"
              "api_token = \"t\"\napplication_id = \"a\"\n";
    }
    const auto outcome = run(text, std::move(p));
    ASSERT_TRUE(outcome.result) << outcome.result.error().chain.at(0);
    EXPECT_EQ(seen.has_value(), c.api) << c.storage_extra;
    EXPECT_EQ(capture.events("Controller factory inventory is misconfigured; Controller commissioning will fail closed")
                  .size(),
              c.warned ? 1U : 0U)
        << c.storage_extra;
    // Without [api] the task never ran, so there is nothing more to compare.
    if (!seen) continue;
    EXPECT_EQ(seen->api.token, " spaced token ");
    EXPECT_EQ(seen->api.bind, "127.0.0.1:9");
    ASSERT_TRUE(seen->chirpstack);
    EXPECT_EQ(seen->chirpstack->application_id, "a");
    EXPECT_EQ(seen->inventory, c.inventory) << c.storage_extra;
  }
}

TEST(ErrorReport, CausesFollowOnePerLine) {
  EXPECT_EQ(format_error_report(DaemonError{{"outer"}, false}), "Error: outer\n");
  // The first entry is the error itself. The "Caused by" block, set off by a blank line and
  // indented by four spaces, appears only when further entries follow.
  EXPECT_EQ(format_error_report(DaemonError{{"outer", "middle", "inner"}, false}),
            "Error: outer\n\nCaused by:\n    middle\n    inner\n");
}

}  // namespace
}  // namespace vellmor::edge
