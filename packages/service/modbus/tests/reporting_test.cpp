/*
 * Drives the reporting coroutine against a stub HTTP API and checks which requests go out, how
 * long it waits between cycles, when it gives up and what it logs. The fixture replaces the sleep
 * with a recorder that returns at once, so hours of intervals pass without real waiting. After a
 * set number of waits the recorder fires a trigger and parks, and race() reports whether the
 * coroutine or the trigger ended the run. A test scripts the stub's answers first, calls run(),
 * then reads the recorded waits, the stub's requests and the captured log. Tests without the
 * fixture call helper functions directly.
 */
#include "vellmor/modbus/reporting.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api_stub.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::modbus {
namespace reporting_test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::ApiStub;
using testing::StubAnswer;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kKey = "k3y-Th4t-must-n0t-leak";

// Stands in for the wait between cycles: records each wait and the requests sent before it,
// returns at once, and after `max_waits` waits ends the run.
struct Schedule {
  struct Wait {
    std::chrono::seconds duration;
    std::size_t requests_before;
  };
  std::mutex mutex;
  std::vector<Wait> waits;
  // Waits that return at once. The one after them is recorded too, so a run stopped by the trigger
  // leaves max_waits + 1 entries: 12 gives 13.
  std::size_t max_waits = 3;
  const ApiStub* stub = nullptr;
  std::shared_ptr<runtime::Trigger> done = std::make_shared<runtime::Trigger>();

  std::vector<Wait> recorded() {
    std::lock_guard lock(mutex);
    return waits;
  }
  std::vector<std::chrono::seconds> durations() {
    std::vector<std::chrono::seconds> out;
    for (const auto& wait : recorded()) out.push_back(wait.duration);
    return out;
  }
};

// Takes the schedule by value: the coroutine frame then owns a share and keeps the mutex and
// trigger alive while it is suspended.
asio::awaitable<void> scheduled_sleep(std::shared_ptr<Schedule> schedule, std::chrono::seconds duration) {
  bool last = false;
  {
    // The lock's scope ends before the co_await further down. A mutex held across a suspension
    // could be unlocked on another thread, since the executor may resume the coroutine there.
    std::lock_guard lock(schedule->mutex);
    schedule->waits.push_back({duration, schedule->stub != nullptr ? schedule->stub->requests().size() : 0});
    // Compared after the push: with max_waits = 1 the first wait gives 1 > 1, false, and returns;
    // the second gives 2 > 1 and ends the run. One full cycle of requests lies between them.
    last = schedule->waits.size() > schedule->max_waits;
  }
  if (!last) co_return;
  schedule->done->fire();
  // Parks the reporter instead of returning, or it would start another cycle and send requests the
  // test does not expect. The 24 hours are not waited out: once the trigger wins, the race cancels
  // this branch.
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await forever.async_wait(asio::use_awaitable);
}

struct Outcome {
  bool ended_by_itself = false;
  expected<void, ReportingError> result;
};

asio::awaitable<Outcome> race(ReportingConfig config, std::shared_ptr<const RegisterTable> table,
                              std::chrono::steady_clock::time_point started_at, ReportingOptions options,
                              std::shared_ptr<runtime::Trigger> done) {
  // The || operator completes with the first side to succeed, cancels the other and waits for it
  // to finish, so the reporter is no longer running when the Outcome comes back. The variant's
  // index tells the winner: 0 for the reporter, 1 for the trigger.
  auto ended = co_await (run_reporting(std::move(config), std::move(table), started_at, std::move(options)) ||
                         done->wait());
  if (ended.index() == 1) co_return Outcome{false, {}};
  co_return Outcome{true, std::get<0>(std::move(ended))};
}

std::shared_ptr<RegisterTable> make_table(PersistedState restored = {}) {
  RegisterSettings settings;
  settings.state_path = "/nonexistent/state.json";
  return std::make_shared<RegisterTable>(settings, std::move(restored), [] { return kNow; });
}

class Reporting : public ::testing::Test {
 protected:
  ReportingConfig config(std::string suffix = "") {
    ReportingConfig reporting;
    reporting.timescale_api_url = stub_.url(suffix);
    reporting.api_key = std::string(kKey);
    reporting.interval_secs = 300;
    return reporting;
  }

  Outcome run(ReportingConfig reporting, std::size_t max_waits, std::shared_ptr<const RegisterTable> table = nullptr,
              ReportingOptions options = {}) {
    // Schedule and trigger last as long as the fixture, so call run() once per test: a fired
    // trigger or old waits would carry over into a second run.
    schedule_->max_waits = max_waits;
    schedule_->stub = &stub_;
    // Overwrites a sleep set by the caller, while the other options are kept; the wall clock and
    // the table are filled in only where the caller gave none.
    options.sleep = [schedule = schedule_](std::chrono::seconds duration) {
      return scheduled_sleep(schedule, duration);
    };
    if (!options.wall_clock) options.wall_clock = [] { return kNow; };
    if (!table) table = make_table();
    fixtures::IoThreads io(2);
    return io.run(race(std::move(reporting), std::move(table), started_at_, std::move(options), schedule_->done),
                  std::chrono::seconds(60));
  }

  std::size_t status_requests() const { return stub_.requests(ApiStub::kStatusPath).size(); }
  std::size_t config_requests() const { return stub_.requests(ApiStub::kConfigPath).size(); }

  fixtures::LogCapture logs_;
  ApiStub stub_;
  std::shared_ptr<Schedule> schedule_ = std::make_shared<Schedule>();
  const std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
};

TEST_F(Reporting, WithoutUrlSendsNothingAndEndsAtOnce) {
  auto reporting = config();
  reporting.timescale_api_url.clear();
  const auto outcome = run(reporting, 3);
  EXPECT_TRUE(outcome.ended_by_itself);
  EXPECT_TRUE(outcome.result.has_value());
  EXPECT_TRUE(schedule_->recorded().empty());
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_EQ(logs_.events("reporting disabled (no timescale_api_url configured)").size(), 1U);
}

TEST_F(Reporting, HeartbeatCarriesTheTableFiguresThenThePollFollows) {
  PersistedState restored;
  restored.next_block = 2;
  // Both devices hold a block, but only the second gets a reading below, so the first is the stale
  // one. The quotes in its name check that the body is escaped as JSON.
  restored.assignments = {{"silent \"one\"", 0}, {"fresh", 1}};
  auto table = make_table(restored);
  bridge_core::SensorReading reading;
  reading.device_name = "fresh";
  table->apply_reading(reading);

  ReportingOptions options;
  // 42.9 s after the start must be sent as 42: uptime is cut to whole seconds, not rounded.
  options.monotonic_clock = [start = started_at_] { return start + 42s + 900ms; };
  const auto outcome = run(config("//"), 1, table, options);
  EXPECT_FALSE(outcome.ended_by_itself);

  const auto waits = schedule_->recorded();
  ASSERT_EQ(waits.size(), 2U);
  EXPECT_EQ(waits[0].duration, 300s);
  EXPECT_EQ(waits[0].requests_before, 0U) << "the first heartbeat waits one interval";

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/modbus/status");
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.get("x-api-key"), kKey);
  EXPECT_EQ(requests[0].body,
            R"({"register_count":2148,"device_count":2,"stale_devices":["silent \"one\""],"uptime_secs":42,)"
            R"("map_version":1})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/v1/modbus/config");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_EQ(requests[1].headers.get("x-api-key"), kKey);
  EXPECT_EQ(logs_.events(fmt::format("reporting to {} every 300s", stub_.url())).size(), 1U);
  EXPECT_EQ(logs_.events("heartbeat sent: 2 devices, 2148 registers").size(), 1U);
}

TEST_F(Reporting, EmptyKeySendsNoKeyHeader) {
  auto reporting = config();
  reporting.api_key.clear();
  run(reporting, 1);
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& request : requests) EXPECT_FALSE(request.headers.contains("x-api-key")) << request.target;
}

TEST(ReportingBody, EmptyStaleListIsAnEmptyArray) {
  EXPECT_EQ(status_report_body(10, 0, {}, 0),
            R"({"register_count":10,"device_count":0,"stale_devices":[],"uptime_secs":0,"map_version":1})");
}

TEST_F(Reporting, ServerErrorsBackOffFromTheFifthAndStopAtTheTwentieth) {
  stub_.script(ApiStub::kStatusPath, {StubAnswer{500, "{}", {}, false}});
  const auto outcome = run(config(), 100);
  EXPECT_TRUE(outcome.ended_by_itself);
  EXPECT_EQ(status_requests(), 20U);
  EXPECT_EQ(config_requests(), 19U) << "no poll after the heartbeat that stops reporting";
  // Twenty heartbeats make twenty waits: one before the first and one after each of failures 1 to
  // 4 at 300 s, then 15 of 1500 s after failures 5 to 19. Failure 20 ends the run without a wait.
  std::vector<std::chrono::seconds> expected(5, 300s);
  expected.resize(20, 1500s);
  EXPECT_EQ(schedule_->durations(), expected);
  EXPECT_EQ(logs_.events("heartbeat failed: HTTP 500 Internal Server Error").size(), 20U);
  EXPECT_EQ(logs_.count_containing("consecutive failures, backing off"), 15U);
  EXPECT_EQ(logs_.events("reporting degraded: 5 consecutive failures, backing off").size(), 1U);
  EXPECT_EQ(logs_.events("reporting circuit breaker tripped after 20 consecutive failures, stopping").size(), 1U);
}

TEST_F(Reporting, OneSuccessResetsTheCount) {
  const StubAnswer failure{503, "{}", {}, false};
  // Four failures, a success, four more failures and another success, so the count stops at 4
  // twice. Without the reset the sixth heartbeat would be failure 5 and the next wait 1500 s. The
  // 204 shows that a success need not be a 200.
  stub_.script(ApiStub::kStatusPath, {failure, failure, failure, failure, StubAnswer{200, "{}", {}, false}, failure,
                                      failure, failure, failure, StubAnswer{204, "", {}, false}});
  run(config(), 12);
  EXPECT_EQ(schedule_->durations(), std::vector<std::chrono::seconds>(13, 300s));
  EXPECT_EQ(logs_.count_containing("backing off"), 0U);
}

struct StatusCase {
  std::string name;
  unsigned status;
  bool stops;
  std::string line;
};

class HeartbeatStatus : public Reporting, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HeartbeatStatus, ClientErrorsStopAtOnceOthersAreCountedAndRetried) {
  const auto& c = GetParam();
  stub_.script(ApiStub::kStatusPath, {StubAnswer{c.status, "{}", {}, false}});
  const auto outcome = run(config(), 2);
  EXPECT_EQ(logs_.events("heartbeat failed: HTTP " + c.line).size(), c.stops ? 1U : 2U);
  if (c.stops) {
    EXPECT_TRUE(outcome.ended_by_itself);
    EXPECT_EQ(status_requests(), 1U);
    EXPECT_EQ(config_requests(), 0U);
    EXPECT_EQ(logs_.events("permanent error (4xx), stopping reporting after 1 failures").size(), 1U);
  } else {
    EXPECT_FALSE(outcome.ended_by_itself);
    EXPECT_EQ(status_requests(), 2U);
    EXPECT_EQ(config_requests(), 2U);
    EXPECT_EQ(logs_.count_containing("permanent error"), 0U);
  }
}

// 408 and 429 are 4xx codes but pass with time, so they are retried like server errors. 499 and
// 599 have no standard name and show that the class is taken from the number, not from a list of
// known codes.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HeartbeatStatus,
    ::testing::Values(StatusCase{"unauthorized", 401, true, "401 Unauthorized"},
                      StatusCase{"forbidden", 403, true, "403 Forbidden"},
                      StatusCase{"not_found", 404, true, "404 Not Found"},
                      StatusCase{"unknown_4xx", 499, true, "499 <unknown status code>"},
                      StatusCase{"request_timeout", 408, false, "408 Request Timeout"},
                      StatusCase{"too_many", 429, false, "429 Too Many Requests"},
                      StatusCase{"bad_gateway", 502, false, "502 Bad Gateway"},
                      StatusCase{"unknown_5xx", 599, false, "599 <unknown status code>"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Reporting, RedirectsAreNotFollowedSoTheKeyStaysWithTheHost) {
  ApiStub elsewhere;
  // A 307 asks the client to repeat the same POST at the new address, and a client that did so
  // would send the x-api-key header there. Instead the answer counts as an ordinary failure and
  // the run goes on.
  stub_.script(ApiStub::kStatusPath,
               {StubAnswer{307, "", {{"location", elsewhere.url("/api/v1/modbus/status")}}, false}});
  const auto outcome = run(config(), 1);
  EXPECT_FALSE(outcome.ended_by_itself);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(logs_.events("heartbeat failed: HTTP 307 Temporary Redirect").size(), 1U);
}

TEST_F(Reporting, FollowsTheConfigVersionWithoutTouchingTheTable) {
  auto answer = [](std::string body) { return StubAnswer{200, std::move(body), {}, false}; };
  // Replies are compared with the last updated_at taken, for difference and not for order: t0
  // after t1 is taken. A reply that does not parse, says success false or has no data leaves the
  // remembered value alone. A missing or null updated_at counts as the empty string, so the second
  // such reply is a repeat.
  stub_.script(ApiStub::kConfigPath,
               {
                   answer(R"({"success":true,"data":{"device_assignments":{"x":5},"updated_at":"t1"}})"),  // taken
                   answer(R"({"success":true,"data":{"device_assignments":{"x":5},"updated_at":"t1"}})"),
                   answer(R"({"success":true,"data":{"device_assignments":{"x":5},"updated_at":"t0"}})"),  // taken
                   answer("not json"),
                   answer(R"({"success":false,"data":{"device_assignments":{},"updated_at":"t9"}})"),
                   answer(R"({"success":true})"),
                   answer(R"({"success":true,"data":{"updated_at":"t2"}})"),  // taken, nothing to log
                   answer(R"({"success":true,"data":{"device_assignments":{"y":1},"updated_at":"t2"}})"),
                   answer(R"({"success":true,"data":{"device_assignments":{"y":1}}})"),  // taken as ""
                   answer(R"({"success":true,"data":{"device_assignments":{"y":1},"updated_at":null}})"),
                   StubAnswer{500, "{}", {}, false},
               });
  PersistedState restored;
  restored.next_block = 1;
  restored.assignments = {{"mine", 0}};
  auto table = make_table(restored);
  run(config(), 11, table);
  EXPECT_EQ(config_requests(), 11U);
  // Four replies are taken, but t2 came without assignments and is not logged.
  EXPECT_EQ(logs_.events("received config update from cloud").size(), 3U);
  EXPECT_EQ(logs_.events("config poll: HTTP 500 Internal Server Error").size(), 1U);
  // Poll failures are never counted.
  EXPECT_EQ(schedule_->durations(), std::vector<std::chrono::seconds>(12, 300s));
  EXPECT_EQ(table->device_count(), 1U);
  EXPECT_EQ(table->block_of("x"), std::nullopt);
  EXPECT_FALSE(table->dirty());
}

TEST(ConfigVersion, RepliesWithoutUpdatedAtAreTakenOnce) {
  // No value and an empty string are different here: nothing taken yet differs from "", so the
  // first reply without updated_at is taken and the second is not.
  std::optional<std::string> last;
  ConfigResponse reply{true, ConfigData{}};
  EXPECT_TRUE(take_config_reply(last, reply));
  EXPECT_EQ(last, "");
  EXPECT_FALSE(take_config_reply(last, reply));
  reply.data->updated_at = "2026-12-15T00:00:00Z";
  EXPECT_TRUE(take_config_reply(last, reply));
  EXPECT_FALSE(take_config_reply(last, ConfigResponse{true, std::nullopt}));
  EXPECT_EQ(last, "2026-12-15T00:00:00Z");
}

TEST_F(Reporting, AHungApiTimesOutAndReportingGoesOn) {
  stub_.script(ApiStub::kStatusPath, {StubAnswer{201, "{}", {}, true}});
  stub_.script(ApiStub::kConfigPath, {StubAnswer{200, "{}", {}, true}});
  ReportingOptions options;
  // Two cycles of two hung requests cost about 4 x 300 ms = 1.2 s, well inside the 10 s checked
  // below.
  options.request_timeout = 300ms;
  const auto before = std::chrono::steady_clock::now();
  run(config(), 2, nullptr, options);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(status_requests(), 2U);
  EXPECT_EQ(logs_.count_containing("heartbeat error: "), 2U);
  EXPECT_EQ(logs_.count_containing("config poll error: "), 2U);
  // Two failed heartbeats stay below the five that lengthen the wait, and the timed-out polls do
  // not add to the count.
  EXPECT_EQ(schedule_->durations(), (std::vector<std::chrono::seconds>{300s, 300s, 300s}));
}

TEST_F(Reporting, AnUnansweredConnectTimesOut) {
  // A listener with a full backlog leaves further connection attempts unanswered.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  silent.open(loopback.protocol());
  silent.bind(loopback);
  silent.listen(0);
  const auto port = silent.local_endpoint().port();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Attempts that do not wait for their outcome fill the queue; once one stays pending, so does
  // the reporter's. How many fit depends on the kernel, so keep adding until one hangs.
  std::vector<int> fillers;
  bool hanging = false;
  for (int i = 0; i < 16 && !hanging; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_GE(fillers.back(), 0);
    (void)::connect(fillers.back(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    pollfd pending{fillers.back(), POLLOUT, 0};
    // Zero means 300 ms passed with neither a connection nor an error, so the queue is full.
    hanging = ::poll(&pending, 1, 300) == 0;
  }
  ASSERT_TRUE(hanging) << "the listen queue never filled";

  auto reporting = config();
  reporting.timescale_api_url = fmt::format("http://127.0.0.1:{}", port);
  ReportingOptions options;
  options.connect_timeout = 300ms;
  // Far longer than the test may take, so only the connect time-out can end the attempts.
  options.request_timeout = 20s;
  const auto before = std::chrono::steady_clock::now();
  run(reporting, 1, nullptr, options);
  // Heartbeat and poll may each spend 300 ms connecting, about 0.6 s together; a connect that ran
  // on to the request time-out would take 20 s and break the 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(logs_.count_containing("heartbeat error: "), 1U);
  for (int fd : fillers) ::close(fd);
}

TEST_F(Reporting, TheKeyAndUrlCredentialsNeverReachTheLog) {
  stub_.script(ApiStub::kStatusPath, {StubAnswer{500, "{}", {}, false}, StubAnswer{201, "{}", {}, true}});
  auto reporting = config();
  reporting.timescale_api_url = "http://operator:pa55word@" + stub_.url().substr(std::string_view("http://").size());
  ReportingOptions options;
  options.request_timeout = 300ms;
  run(reporting, 3, nullptr, options);
  // These two minimums keep the loop below from passing merely because there was little or nothing
  // to search.
  EXPECT_GE(status_requests(), 3U);
  EXPECT_GE(logs_.lines().size(), 4U);
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
  }
}

TEST(ReportingWait, FiveIntervalsWhenDegradedWithoutOverflow) {
  EXPECT_EQ(reporting_wait(300, 0), 300s);
  EXPECT_EQ(reporting_wait(300, 4), 300s);
  EXPECT_EQ(reporting_wait(300, 5), 1500s);
  EXPECT_EQ(reporting_wait(300, 19), 1500s);
  // Five times the largest 64-bit value does not fit, and neither does the value itself in signed
  // seconds. A wrapped result would be negative or short, so the wait must be longer than a year
  // and no shorter than the undegraded one.
  const auto huge = reporting_wait(std::numeric_limits<std::uint64_t>::max(), 5);
  EXPECT_GT(huge, std::chrono::hours(24 * 365));
  EXPECT_GE(huge, reporting_wait(std::numeric_limits<std::uint64_t>::max(), 0));
}

TEST(ReportingUrl, TrailingSlashesAreAllRemoved) {
  EXPECT_EQ(reporting_base_url("http://api:3000///"), "http://api:3000");
  EXPECT_EQ(reporting_base_url("http://api:3000"), "http://api:3000");
  EXPECT_EQ(reporting_base_url("http://api:3000/v/"), "http://api:3000/v");
}

}  // namespace reporting_test
}  // namespace vellmor::modbus
