// The heartbeat and the configuration poll against a scripted time-series API, and what a poll
// reply does to the registry.
#include "vellmor/bacnet/reporting.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/scripted_api.hpp"

namespace vellmor::bacnet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using fixtures::StubAnswer;

// These serve both as the keys of the scripted answers and as the exact request targets expected.
constexpr std::string_view kStatusPath = "/api/v1/bacnet/status";
constexpr std::string_view kConfigPath = "/api/v1/bacnet/config";

std::shared_ptr<SharedRegistry> make_registry() {
  ObjectRegistry registry("Vellmor-BACnet", "/nonexistent/state.json", 3145729, PersistedState{});
  // A known starting zone lets the tests tell a list that was replaced or emptied from one that
  // was left alone.
  registry.apply_zones({ZoneConfig{"North", "N", {"soil-1"}}});
  return std::make_shared<SharedRegistry>(std::move(registry));
}

// Stands in for the wait between cycles: records each wait and how many requests came before
// it, and after `max_waits` waits ends the run.
struct Schedule {
  // Guards the list of waits, which is filled from a coroutine on a pool of two threads.
  std::mutex mutex;
  std::vector<std::pair<std::chrono::seconds, std::size_t>> waits;
  std::size_t max_waits = 3;
  // Not owned. It must be set before the first wait, because each wait asks it for the request
  // count; the fixture's run does so.
  const fixtures::ScriptedApi* api = nullptr;
  std::shared_ptr<runtime::Trigger> done = std::make_shared<runtime::Trigger>();
};

// Replaces real time: a wait within the limit returns at once, so cycles of 300 s run back to
// back.
asio::awaitable<void> scheduled_sleep(std::shared_ptr<Schedule> schedule, std::chrono::seconds duration) {
  bool last = false;
  {
    std::lock_guard lock(schedule->mutex);
    // The count is taken as the wait begins, so it covers the requests of the finished cycles: 0
    // at the first wait, 2 after one full cycle.
    schedule->waits.emplace_back(duration, schedule->api->requests().size());
    // The wait being recorded is already in the list. With max_waits = 2 the first two waits
    // return and the third ends the run, so two full cycles are made.
    last = schedule->waits.size() > schedule->max_waits;
  }
  if (!last) co_return;
  // Firing alone would let the reporting loop go on and send more requests before it is cancelled.
  // Parking on a long timer holds it here until the race cancels it.
  schedule->done->fire();
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await forever.async_wait(asio::use_awaitable);
}

// Whether the task ended by itself.
asio::awaitable<bool> race(ReportingConfig config, std::shared_ptr<SharedRegistry> registry, ReportingOptions options,
                           std::shared_ptr<runtime::Trigger> done) {
  // The operator finishes with whichever side completes first and cancels the other. Index 0 is
  // the reporting task, index 1 the trigger.
  auto ended = co_await (run_reporting(std::move(config), std::move(registry), std::chrono::steady_clock::now(),
                                       std::move(options)) ||
                         done->wait());
  co_return ended.index() == 0;
}

class Reporting : public ::testing::Test {
 protected:
  // The suffix goes onto the base URL, so a test can add trailing slashes; an empty key stands for
  // a configuration without one.
  ReportingConfig config(std::string suffix = "", std::string key = "rk-1") const {
    ReportingConfig reporting;
    reporting.timescale_api_url = api_.url(suffix);
    reporting.api_key = std::move(key);
    reporting.interval_secs = 300;
    return reporting;
  }

  // True means reporting stopped of its own accord, false that the schedule had to end it. Tests
  // check this to tell a permanent stop from a loop that would have gone on.
  bool run(ReportingConfig reporting, std::size_t max_waits) {
    schedule_->max_waits = max_waits;
    schedule_->api = &api_;
    ReportingOptions options;
    // The callback holds its own reference to the schedule, so it does not depend on the fixture's
    // member.
    options.sleep = [schedule = schedule_](std::chrono::seconds duration) { return scheduled_sleep(schedule, duration); };
    fixtures::IoThreads io(2);
    return io.run(race(std::move(reporting), registry_, std::move(options), schedule_->done), 60s);
  }

  fixtures::LogCapture logs_;
  // By default the heartbeat is accepted and the poll finds nothing stored, so a test scripts only
  // the path it cares about.
  fixtures::ScriptedApi api_{{{std::string(kStatusPath), StubAnswer{201, "{}", {}, false}},
                              {std::string(kConfigPath), StubAnswer{200, R"({"success":true,"data":null})", {}, false}}}};
  std::shared_ptr<SharedRegistry> registry_ = make_registry();
  std::shared_ptr<Schedule> schedule_ = std::make_shared<Schedule>();
};

TEST_F(Reporting, WithoutUrlSendsNothing) {
  ReportingConfig off = config();
  off.timescale_api_url.clear();
  // With no URL the task returns by itself, without sending a request.
  EXPECT_TRUE(run(off, 3));
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_EQ(logs_.events("reporting disabled (no timescale_api_url configured)").size(), 1U);
}

TEST_F(Reporting, EachCycleWaitsThenSendsTheHeartbeatThenPolls) {
  // Two fields give two analog inputs, and the device's stale flag adds one binary input. The
  // counts in the body below come from these three objects.
  apply_reading(registry_->registry, ReadingUpdate{"soil-1", {{"air_temp", 70.0}, {"humidity", 40.0}}, true},
                std::chrono::steady_clock::now());
  // Trailing slashes and an empty key together: the targets must still come out without doubled
  // slashes, and no key header may be sent.
  EXPECT_FALSE(run(config("///", ""), 2));
  ASSERT_GE(schedule_->waits.size(), 2U);
  // Nothing has been sent when the first wait starts, so the first heartbeat comes one interval
  // after the start.
  EXPECT_EQ(schedule_->waits[0], std::make_pair(std::chrono::seconds(300), std::size_t{0}));
  // One cycle is two requests, the heartbeat and the poll.
  EXPECT_EQ(schedule_->waits[1], std::make_pair(std::chrono::seconds(300), std::size_t{2}));
  const auto requests = api_.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kStatusPath);
  EXPECT_FALSE(requests[0].headers.contains("x-api-key"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, kConfigPath);
  // The ordered type keeps the keys as they were sent, which the comparison of their order needs.
  const auto body = nlohmann::ordered_json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"object_count", "ai_count", "av_count", "ao_count", "bi_count", "bo_count",
                                            "stale_devices", "uptime_secs"}));
  EXPECT_EQ(body["ai_count"], 2);
  EXPECT_EQ(body["bi_count"], 1);
  EXPECT_EQ(body["object_count"], 3);
  EXPECT_EQ(body["stale_devices"], nlohmann::ordered_json::array());
}

TEST_F(Reporting, ClientErrorsStopReportingBut408And429AreRetried) {
  // One answer per heartbeat: 429 and 408 let the loop continue, 401 ends it in the third cycle.
  api_.script(kStatusPath, {StubAnswer{429, "", {}, false}, StubAnswer{408, "", {}, false}, StubAnswer{401, "", {}, false}});
  // Ten waits are allowed but only three are needed, so the end comes from the task itself.
  EXPECT_TRUE(run(config(), 10));
  EXPECT_EQ(api_.requests(kStatusPath).size(), 3U);
  // Polls follow the two transient failures, none follows the 401.
  EXPECT_EQ(api_.requests(kConfigPath).size(), 2U);
  EXPECT_EQ(api_.requests(kStatusPath)[0].headers.get("x-api-key"), "rk-1");
  EXPECT_EQ(logs_.events("heartbeat failed: HTTP 429 Too Many Requests").size(), 1U);
  // The number counts all failures in a row, the two transient ones included: 429, 408 and 401
  // make 3.
  EXPECT_EQ(logs_.events("permanent error (4xx), stopping reporting after 3 failures").size(), 1U);
}

TEST_F(Reporting, ThePolledConfigurationReachesTheRegistry) {
  // The first document has no updated_at and changes nothing; the second has one and is applied.
  api_.script(kConfigPath,
              {StubAnswer{200, R"({"success":true,"data":{"zones":[],"device_name":"x"}})", {}, false},
               StubAnswer{200, R"({"success":true,"data":{"zones":[{"name":"South","abbreviation":"S","device_names":["soil-2"]}],"updated_at":"t1"}})", {}, false}});
  // Three waits give three polls, one more than it takes to reach the second document.
  EXPECT_FALSE(run(config(), 3));
  std::lock_guard lock(registry_->mutex);
  // The polled list replaces the zones instead of adding to them: "North" is gone.
  EXPECT_EQ(registry_->registry.zones, (std::vector<ZoneConfig>{ZoneConfig{"South", "S", {"soil-2"}}}));
  // The same version, polled again, is taken once.
  EXPECT_EQ(logs_.events("updated zone config from cloud").size(), 1U);
}

// The failure is recorded and an empty response returned, so a bad body never leads to reading an
// empty optional. An ASSERT would not compile here, because it needs a function returning void.
ConfigResponse reply(const std::string& body) {
  auto parsed = parse_config_response(body);
  EXPECT_TRUE(parsed) << body;
  return parsed.value_or(ConfigResponse{});
}

TEST(ConfigReply, AppliedOnlyWhenStoredAndNew) {
  // The same zone the registry starts with, so finding it afterwards means the zones were not
  // touched.
  const ZoneConfig north{"North", "N", {"soil-1"}};
  // A valid set with one analog output, so applying it shows up as exactly one object.
  const char* kSet =
      R"({"name":"all","id":"e1","kyz_outputs":[{"kyz_device_id":"ctrl-1","channel":1,"kind":"AO","writable":true}]})";
  // The three flags say which lists must be reported as applied; the zones are checked separately,
  // since an applied empty list and an ignored one differ only there.
  const struct {
    std::string body;
    bool zones, profiles, exports;
    // In the last case one entry lacks its abbreviation and devices. The whole zone list is then
    // rejected, the valid "S" included, and "North" stays.
    std::vector<ZoneConfig> zones_after;
  } cases[] = {
      // The API's default document (no updated_at) leaves the file's zones alone.
      {R"({"success":true,"data":{"zones":[],"device_profiles":[],"exports":[]}})", false, false, false, {north}},
      {R"({"success":true,"data":{"zones":[],"updated_at":null}})", false, false, false, {north}},
      {R"({"success":false,"data":{"zones":[],"updated_at":"t"}})", false, false, false, {north}},
      {R"({"success":true,"data":null})", false, false, false, {north}},
      {R"({"success":true,"data":{"zones":[],"updated_at":"t"}})", true, false, false, {}},
      // A list that does not convert is dropped alone.
      {std::string(R"({"success":true,"data":{"zones":{"name":"x"},"device_profiles":[{"device_name_pattern":"soil-*"}],"exports":[)") +
           kSet + R"(],"updated_at":"t"}})",
       false, true, true, {north}},
      {R"({"success":true,"data":{"zones":[{"name":"S","abbreviation":"S","device_names":["a"]},{"name":"bad"}],"updated_at":"t"}})",
       false, false, false, {north}},
  };
  for (const auto& c : cases) {
    // Each case gets a new registry and no remembered version. Otherwise the repeated "t" would
    // make later cases look already applied.
    auto registry = make_registry();
    std::optional<std::string> last;
    const auto applied = apply_config_reply(*registry, last, reply(c.body), {});
    EXPECT_EQ(applied.zones, c.zones) << c.body;
    EXPECT_EQ(applied.device_profiles, c.profiles) << c.body;
    EXPECT_EQ(applied.export_sets, c.exports) << c.body;
    EXPECT_EQ(registry->registry.zones, c.zones_after) << c.body;
    EXPECT_EQ(registry->registry.analog_outputs.size(), c.exports ? 1U : 0U) << c.body;
  }

  // An older time is a new version too: versions are compared as text only.
  auto registry = make_registry();
  std::optional<std::string> last;
  EXPECT_TRUE(apply_config_reply(*registry, last, reply(R"({"success":true,"data":{"zones":[],"updated_at":"t2"}})"), {}).zones);
  // The call before stored "t2" in last, so the same text is skipped even though the document is
  // otherwise valid.
  EXPECT_FALSE(apply_config_reply(*registry, last, reply(R"({"success":true,"data":{"zones":[],"updated_at":"t2"}})"), {}).zones);
  EXPECT_TRUE(apply_config_reply(*registry, last, reply(R"({"success":true,"data":{"zones":[],"updated_at":"t1"}})"), {}).zones);
}

// Outputs the poll makes writable while no source may write: the start's warning, once per change
// from no writable output to some.
TEST(ConfigReply, OutputsMadeWritableWhileNoSourceMayWriteAreWarnedAbout) {
  fixtures::LogCapture logs;
  // Doubled braces come out of fmt as single ones; only the exports list and the version are
  // filled in.
  const auto document = [](const char* exports, const char* version) {
    return reply(fmt::format(R"({{"success":true,"data":{{"exports":{},"updated_at":"{}"}}}})", exports, version));
  };
  const char* writable =
      R"([{"name":"all","id":"e1","writable_policy":"kyz_outputs","kyz_outputs":[{"kyz_device_id":"c","channel":1,"writable":true}]}])";
  // The output says writable but the set has no writable_policy, and without that the output does
  // not count as writable.
  const char* read_only = R"([{"name":"all","id":"e1","kyz_outputs":[{"kyz_device_id":"c","channel":1,"writable":true}]}])";
  // Counts from the start of the capture, so the expected numbers below are running totals.
  const auto warnings = [&] {
    return logs.events("writable controller outputs but bacnet.allowed_sources is empty: every BACnet write is denied").size();
  };
  auto registry = make_registry();
  std::optional<std::string> last;
  // From read-only to writable warns (1); writable again is no change (1); removing the set is
  // silent (1); writable once more is a new change and warns again (2).
  const struct {
    const char* exports;
    std::size_t warned;
  } steps[] = {{read_only, 0}, {writable, 1}, {writable, 1}, {"[]", 1}, {writable, 2}};
  // Each step needs a version of its own, or the repeated writable document would be skipped as
  // already taken and prove nothing about the warning.
  std::size_t version = 0;
  for (const auto& step : steps) {
    EXPECT_TRUE(apply_config_reply(*registry, last, document(step.exports, std::to_string(++version).c_str()), {})
                    .export_sets);
    EXPECT_EQ(warnings(), step.warned) << "after version " << version;
  }
  // A source that may write: nothing to warn about.
  auto allowed = make_registry();
  // Starts over together with the new registry, so its first document counts as new.
  last.reset();
  apply_config_reply(*allowed, last, document(writable, "1"), {CidrEntry{IpAddress::v4(127, 0, 0, 1), 32}});
  // Confirms that the outputs really did become writable, so the missing warning is due to the
  // allowed source and not to a document that was ignored.
  EXPECT_TRUE(allowed->registry.has_writable_outputs());
  EXPECT_EQ(warnings(), 2U);
}

TEST(ConfigReply, ReaderRules) {
  // The success member is required and must be a real boolean, while data may be absent or null.
  // An array is read by position, unknown members are ignored, and a repeated member or trailing
  // text makes the reply unreadable.
  const struct {
    const char* body;
    bool readable;
  } cases[] = {
      {R"({"success":true})", true},
      {R"({"success":true,"data":null,"extra":[1]})", true},
      {R"([true,{"zones":null,"device_profiles":null,"exports":null,"updated_at":"t"}])", true},
      {R"({"data":{"zones":[]}})", false},
      {R"({"success":null})", false},
      {R"({"success":"true"})", false},
      {R"({"success":true,"data":7})", false},
      {R"({"success":true,"data":{"updated_at":5}})", false},
      {R"({"success":true,"success":true})", false},
      {R"({"success":true} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config_response(c.body).has_value(), c.readable) << c.body;
}

TEST(StatusSnapshot, StaleDevicesAreThoseSilentForMoreThanTheThreshold) {
  auto registry = make_registry();
  const auto now = std::chrono::steady_clock::now();
  auto& r = registry->registry;
  // One second past the limit of 25200 s, so this device is listed.
  apply_reading(r, ReadingUpdate{"old", {{"co2", 400.0}}, true}, now - 25201s);
  // 25200.9 s counts as 25200 whole seconds, which is not more than the limit, so "edge" is not
  // listed.
  apply_reading(r, ReadingUpdate{"edge", {{"co2", 400.0}}, true}, now - 25200s - 900ms);
  // A reading without fields still makes the device known and gives it a stale flag. That is why
  // there are three binary inputs for only two analog ones.
  apply_reading(r, ReadingUpdate{"new", {}, true}, now);
  const auto snapshot = take_status_snapshot(r, now);
  EXPECT_EQ(snapshot.stale_devices, std::vector<std::string>{"old"});
  EXPECT_EQ(snapshot.object_count(), snapshot.ai_count + snapshot.av_count + snapshot.ao_count + snapshot.bi_count +
                                         snapshot.bo_count);
  EXPECT_EQ(snapshot.ai_count, 2U);
  EXPECT_EQ(snapshot.bi_count, 3U);
  // Compared as text, which fixes the order of the members and the absence of spaces too. The
  // total is 2 + 3 = 5, and the uptime is simply the 12 passed in.
  EXPECT_EQ(status_report_body(snapshot, 12),
            R"({"object_count":5,"ai_count":2,"av_count":0,"ao_count":0,"bi_count":3,"bo_count":0,"stale_devices":["old"],"uptime_secs":12})");
}

}  // namespace
}  // namespace vellmor::bacnet
