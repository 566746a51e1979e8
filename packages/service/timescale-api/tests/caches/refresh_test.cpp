// The refresh worker and its route against a real readings database over the TimescaleDB
// stand-in, whose refresh procedure really recomputes the aggregate tables.

#include "vellmor/timescale_api/caches/refresh.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace refresh_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set as the service's key in SetUp and sent as the x-api-key header by post, so the two have to
// stay the same.
constexpr const char* kKey = "refresh-test-master-key";
constexpr const char* kRoute = "/api/v1/data/cagg/refresh";
constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

std::int64_t may1(int hour, int minute = 0) { return kMay1 + hour * 3600 + minute * 60; }

pg::Timestamp at(std::int64_t unix_seconds) { return pg::Timestamp(std::chrono::seconds(unix_seconds)); }
std::string iso(std::int64_t unix_seconds) { return format_instant_millis(at(unix_seconds)); }
RefreshWindow window(std::int64_t from, std::int64_t to) { return RefreshWindow{at(from), at(to)}; }

// Writes the dates in the order given, even when the first is later, which lets a test send a
// window with its ends swapped. The doubled braces are literal braces to the formatter.
std::string refresh_body(std::int64_t from, std::int64_t to) {
  return fmt::format(R"({{"fromDate":"{}","toDate":"{}"}})", iso(from), iso(to));
}

// "serial@bucket=avg" entries, bucket as Unix seconds.
std::string entry(int serial, std::int64_t bucket, std::string_view avg) {
  // The average is passed as text because it is compared with what the database prints: 25 must be
  // written "25", not "25.0".
  return fmt::format("{}@{}={}", serial, bucket, avg);
}

// The reply when raw retention did not cut the route's own window. Windows that were cut or
// skipped get a different message, naming the limit.
constexpr const char* kOk = R"({"success":true,"message":"Continuous aggregates refreshed"})";

// Each test gets a fresh database, a state and a router built on it. Requests go through post,
// which drives the router in this process; the results are then read back from the aggregate
// tables and the captured log.
class RefreshDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::fresh_readings_database("refresh");
    state_ = testing::make_state(io_.executor(), url_, [](ApiSettings& s) { s.api_key = kKey; });
    router_ = build_router(state_);
  }
  // The worker works on the state and its database, so it has to end first. Then the router, which
  // was built from the state, is dropped before the fixture's own reference.
  void TearDown() override {
    wait_until_idle();
    router_ = nullptr;
    state_.reset();
  }

  // The reference holds only while state_ is set, and it takes no lock: callers lock the queue's
  // mutex around the fields they touch.
  RefreshQueue& queue() { return state_->refresh_queue; }

  // Until the worker task has ended.
  void wait_until_idle(std::chrono::seconds limit = 60s) {
    testing::wait_until_idle(*state_, "the refresh worker is still running", limit);
  }

  void sql(std::string statement) { testing::execute_sql(io_, state_, std::move(statement)); }

  std::string text(std::string query) { return testing::query_text(io_, state_, std::move(query)); }

  // For queries returning a single integer. An error is recorded as a test failure and gives 0,
  // and so does a null, so the caller continues with a value. State and query are parameters of
  // the coroutine, not captures, so its frame owns both.
  std::int64_t number(std::string query) {
    auto result = io_.run([](SharedState s, std::string q) -> asio::awaitable<expected<pg::Result, pg::Error>> {
      co_return co_await s->pool.query(std::move(q));
    }(state_, std::move(query)));
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return 0;
    return result->get<std::int64_t>(0, 0).value_or(0);
  }

  // Space-separated rows of an aggregate table.
  std::string rows(std::string_view table) {
    // string_agg over no rows is null, which coalesce turns into an empty string, so an empty
    // table compares equal to "". The ORDER BY inside the aggregate fixes the order of the entries
    // for exact comparison.
    return text(
        fmt::format("SELECT coalesce(string_agg(serial_number || '@' || extract(epoch FROM bucket)::bigint || '=' || "
                    "avg_air_temp, ' ' ORDER BY serial_number, bucket), '') FROM {}",
                    table));
  }

  // Writes to the raw table. Tests read its effect from the aggregates after a refresh, so the
  // time and source decide which buckets and which tables the reading reaches.
  void insert_reading(int serial, std::int64_t unix_seconds, std::string_view source, double air_temp) {
    sql(fmt::format(
        "INSERT INTO vellmor_data (serial_number, time, source, air_temp) VALUES ({}, to_timestamp({}), '{}', {})",
        serial, unix_seconds, source, air_temp));
  }

  // Calls the router directly, with no socket, and blocks until the response is complete. For an
  // accepted window this means after the refresh, so the tables can be read straight away.
  http::Response post(std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = kRoute;
    request.headers.add("content-type", "application/json");
    request.headers.add("x-api-key", kKey);
    request.body = std::move(body);
    return io_.run(router_(std::move(request)));
  }

  // With the flag set, queueing a window starts no worker and the window stays pending. It should
  // be used only once the previous worker has ended, since the flag is also the worker's own.
  void set_running(bool running) {
    std::lock_guard lock(queue().mutex);
    queue().running = running;
  }

  // Declared first, so it captures from before SetUp and, being destroyed last, outlives the
  // threads that log.
  fixtures::LogCapture log_;
  fixtures::IoThreads io_{4};
  std::string url_;
  SharedState state_;
  http::Handler router_;
};

// The window 10:05-11:00 aligns to 10:00-11:15 for the 15-minute tables and to 10:00-12:00 for the
// hourly one. The readings lie on both sides of these bounds, so a span wrong by one bucket
// changes an average.
TEST_F(RefreshDatabase, RouteRecomputesEveryAggregateOverTheAlignedSpans) {
  insert_reading(1, may1(9, 50), "mobile", 10);  // before the aligned start
  insert_reading(1, may1(10, 5), "lora", 20);
  insert_reading(1, may1(10, 10), "lora", 30);
  insert_reading(1, may1(10, 20), "mobile", 22);
  insert_reading(1, may1(11, 0), "lora", 40);  // the window ends here: its 15-minute bucket is refreshed
  insert_reading(1, may1(11, 20), "web", 50);  // past the 15-minute span, inside the hourly one
  insert_reading(1, may1(12, 0), "web", 60);   // past every span
  // A stale row inside the span goes, one outside it stays.
  sql(
      fmt::format("INSERT INTO cagg_vellmor_data_15min (serial_number, bucket, avg_air_temp) VALUES "
                  "(9, to_timestamp({}), 99), (9, to_timestamp({}), 98)",
                  may1(10, 30), may1(12)));

  // toDate before fromDate: the ends are swapped.
  const auto reply = post(refresh_body(may1(11), may1(10, 5)));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kOk);

  // The 10:00 bucket averages 20 and 30 to 25. The reading at 11:20 falls in the bucket starting
  // at 11:15, where the span ends, so that bucket is missing. Of the two rows for serial 9, the
  // one at 10:30 has no readings behind it and is removed, while 12:00 is outside the span.
  EXPECT_EQ(rows("cagg_vellmor_data_15min"),
            fmt::format("{} {} {} {}", entry(1, may1(10), "25"), entry(1, may1(10, 15), "22"), entry(1, may1(11), "40"),
                        entry(9, may1(12), "98")));
  // The hour from 10:00 averages 20, 30 and 22 to 24, and the hour from 11:00 averages 40 and 50
  // to 45.
  EXPECT_EQ(rows("cagg_vellmor_data_1hour"), fmt::format("{} {}", entry(1, may1(10), "24"), entry(1, may1(11), "45")));
  // The source tables see their own readings only: the mobile 22 is missing here, and the web
  // readings reach neither the lora nor the mobile table.
  EXPECT_EQ(rows("cagg_vellmor_data_15min_lora"),
            fmt::format("{} {}", entry(1, may1(10), "25"), entry(1, may1(11), "40")));
  EXPECT_EQ(rows("cagg_vellmor_data_15min_mobile"), entry(1, may1(10, 15), "22"));
  EXPECT_TRUE(log_.events("aggregate refresh failed").empty());
}

TEST_F(RefreshDatabase, RawRetentionLimitsTheSpanAndChoosesTheMessage) {
  sql("SELECT add_retention_policy('vellmor_data', interval '7 days')");
  // The start of the hour seven days ago, plus one day. Being a whole hour, it is a bucket start
  // for both widths, so a reading placed exactly on it opens a new bucket.
  const char* limit_sql = "(date_trunc('hour', now() - interval '7 days') + interval '1 day')";
  const std::int64_t limit = number(fmt::format("SELECT extract(epoch FROM {})::bigint", limit_sql));
  // The same instant in the form the reply messages print it, in UTC and without fractions.
  const std::string shown =
      text(fmt::format("SELECT to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')", limit_sql));
  // One reading before the limit, one on it and two after it, with different values, so the
  // table's content shows exactly how far a refresh reached.
  insert_reading(1, limit - 2 * 3600, "lora", 1);
  insert_reading(1, limit, "lora", 3);
  insert_reading(1, limit + 3600, "lora", 2);
  insert_reading(1, limit + 4 * 3600, "lora", 4);

  const std::string nothing = R"({"success":true,"message":"Nothing refreshed: the window ends before )" + shown +
                              R"(, the limit of raw retention"})";
  const std::string from_limit = R"({"success":true,"message":"Continuous aggregates refreshed from )" + shown +
                                 R"(; older buckets are past raw retention and were left as they are"})";

  // Ends before the limit: no refresh statement at all.
  auto reply = post(refresh_body(limit - 5 * 3600, limit - 3600));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, nothing);
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), "");
  // A skipped window still answers with success, so the log event and the message are what tell it
  // from a real refresh.
  const auto skipped = log_.events("refresh window is past raw retention; nothing refreshed");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["target"], "vellmor_timescale_api::db");
  EXPECT_EQ(skipped[0]["level"], "INFO");

  // Ends exactly on the limit: refreshed from the limit.
  reply = post(refresh_body(limit - 3 * 3600, limit));
  EXPECT_EQ(reply.body, from_limit);
  // The bucket holding the window's end is included, so a window ending on the limit still covers
  // the bucket that starts there. The reading two hours earlier, inside the requested window,
  // stays out.
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), entry(1, limit, "3"));

  // Reaches over the limit: the older reading stays out.
  reply = post(refresh_body(limit - 3 * 3600, limit + 2 * 3600));
  EXPECT_EQ(reply.body, from_limit);
  // The span ends fifteen minutes after limit + 2 h, so the reading at limit + 4 h is not
  // aggregated yet. Its later appearance shows that the merged window was used.
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), fmt::format("{} {}", entry(1, limit, "3"), entry(1, limit + 3600, "2")));

  // Merged with a larger pending window: the whole merged span is refreshed, the message
  // follows the route's own window.
  wait_until_idle();
  // Holding the flag makes the call only add to pending. Once it is cleared, the post finds no
  // worker running and starts one, which takes both windows in a single pass.
  set_running(true);
  queue_cagg_refresh(state_, window(limit - 3 * 3600, limit + 5 * 3600));
  set_running(false);
  reply = post(refresh_body(limit + 3600, limit + 2 * 3600));
  // The merged span begins before the limit, but the route's own window starts an hour after it,
  // so the reply does not mention retention.
  EXPECT_EQ(reply.body, kOk);
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), fmt::format("{} {} {}", entry(1, limit, "3"), entry(1, limit + 3600, "2"),
                                                         entry(1, limit + 4 * 3600, "4")));
  EXPECT_EQ(log_.events("refresh window is past raw retention; nothing refreshed").size(), 1u);
}

// The lora and mobile tables are optional: when one is missing, the refresh logs it at INFO and
// goes on, and the route still reports success.
TEST_F(RefreshDatabase, AbsentOptionalAggregatesAreSkipped) {
  sql("DROP TABLE cagg_vellmor_data_15min_lora");
  sql("DROP TABLE cagg_vellmor_data_15min_mobile");
  insert_reading(1, may1(10, 5), "lora", 20);

  const auto reply = post(refresh_body(may1(10), may1(11)));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), entry(1, may1(10), "20"));
  EXPECT_EQ(rows("cagg_vellmor_data_1hour"), entry(1, may1(10), "20"));

  const auto absent = log_.events("continuous aggregate absent; refresh skipped");
  // The order of the events follows the order in which the targets are refreshed: lora before
  // mobile.
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_EQ(absent[0]["fields"]["cagg"], "cagg_vellmor_data_15min_lora");
  EXPECT_EQ(absent[1]["fields"]["cagg"], "cagg_vellmor_data_15min_mobile");
  EXPECT_EQ(absent[0]["target"], "vellmor_timescale_api::db");
  EXPECT_EQ(absent[0]["level"], "INFO");
  EXPECT_TRUE(log_.events("continuous aggregate refresh failed").empty());
}

TEST_F(RefreshDatabase, AFailingOptionalAggregateDoesNotStopTheOthers) {
  // The table stays and only its catalogue entry goes, so it is not treated as absent: the refresh
  // is attempted and the procedure raises an error.
  sql("DELETE FROM _timescaledb_config.continuous_aggregate WHERE aggregate = "
      "'cagg_vellmor_data_15min_lora'::regclass");
  insert_reading(1, may1(10, 5), "mobile", 20);

  const auto reply = post(refresh_body(may1(10), may1(11)));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kOk);
  // Mobile is refreshed after lora, so a filled table shows that the loop continued past the
  // failure.
  EXPECT_EQ(rows("cagg_vellmor_data_15min_mobile"), entry(1, may1(10), "20"));

  const auto failed = log_.events("continuous aggregate refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[0]["target"], "vellmor_timescale_api::db");
  EXPECT_EQ(failed[0]["fields"]["cagg"], "cagg_vellmor_data_15min_lora");
  EXPECT_EQ(failed[0]["fields"]["error"], R"(relation "cagg_vellmor_data_15min_lora" is not a continuous aggregate)");
  // This event belongs to a whole window, while the one checked above belongs to a single
  // aggregate. A failing optional target logs only the latter.
  EXPECT_TRUE(log_.events("aggregate refresh failed").empty());
}

// A required target ends the window at its first error, and the database's message becomes the
// reply's error text. The hourly table is second in order, which makes both the work before it and
// the work skipped after it visible.
TEST_F(RefreshDatabase, AFailingRequiredAggregateFailsTheWindow) {
  sql("DROP TABLE cagg_vellmor_data_1hour");
  insert_reading(1, may1(10, 5), "lora", 20);
  const std::string message = R"(relation "cagg_vellmor_data_1hour" does not exist)";

  const auto reply = post(refresh_body(may1(10), may1(11)));
  EXPECT_EQ(reply.status, 500u);
  // The quotes in the database message are escaped in the JSON body, while the log fields below
  // hold the plain text.
  EXPECT_EQ(reply.body, R"({"success":false,"error":"relation \"cagg_vellmor_data_1hour\" does not exist"})");
  // The first target ran; the optional ones after the failure did not.
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), entry(1, may1(10), "20"));
  EXPECT_EQ(rows("cagg_vellmor_data_15min_lora"), "");

  const auto failed = log_.events("continuous aggregate refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["cagg"], "cagg_vellmor_data_1hour");
  EXPECT_EQ(failed[0]["fields"]["error"], message);
  // The same error is logged twice at different levels of the work: the first event names the
  // aggregate, and this one gives the number of callers waiting on the window.
  const auto window_failed = log_.events("aggregate refresh failed");
  ASSERT_EQ(window_failed.size(), 1u);
  EXPECT_EQ(window_failed[0]["level"], "WARN");
  EXPECT_EQ(window_failed[0]["target"], "vellmor_timescale_api::app");
  EXPECT_EQ(window_failed[0]["fields"]["error"], message);
  EXPECT_EQ(window_failed[0]["fields"]["waiters"], 1);
}

TEST_F(RefreshDatabase, PendingWindowsWaitForTheIntervalAndARouteRequestCutsItShort) {
  {
    std::lock_guard lock(queue().mutex);
    // Set under the mutex before anything is queued, since the worker uses it to space its passes.
    queue().min_interval = 2s;
  }
  // The first pass after start runs at once.
  insert_reading(1, may1(10, 5), "lora", 20);
  queue_cagg_refresh(state_, window(may1(10), may1(10, 30)));
  wait_until_idle();
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), entry(1, may1(10), "20"));
  Clock::time_point first_pass;
  {
    std::lock_guard lock(queue().mutex);
    // The value is read only after this check, since it is empty until a pass has run. It marks
    // the start of a pass, not its end.
    ASSERT_TRUE(queue().last_run.has_value());
    first_pass = *queue().last_run;
    EXPECT_FALSE(queue().running);
  }

  // A new worker within the interval waits until it has passed since the previous pass start.
  insert_reading(1, may1(14, 5), "lora", 30);
  queue_cagg_refresh(state_, window(may1(14), may1(14, 30)));
  wait_until_idle();
  EXPECT_EQ(rows("cagg_vellmor_data_15min"), fmt::format("{} {}", entry(1, may1(10), "20"), entry(1, may1(14), "30")));
  Clock::time_point second_pass;
  {
    std::lock_guard lock(queue().mutex);
    second_pass = *queue().last_run;
    // Raised only after the second worker has ended, so that the next one, started by the 18:00
    // window, meets the long interval.
    queue().min_interval = 600s;
  }
  // Holds without any tolerance because both values are pass starts and the interval is counted
  // from one start to the next.
  EXPECT_GE(second_pass - first_pass, 2s);

  // Now the wait would be ten minutes; a request with a reply ends it and the pass covers both.
  insert_reading(1, may1(18, 5), "lora", 40);
  insert_reading(1, may1(22, 5), "lora", 50);
  queue_cagg_refresh(state_, window(may1(18), may1(18, 30)));
  // Gives a worker that ignored the interval time to refresh the 18:00 bucket, which the next
  // check would then find.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rows("cagg_vellmor_data_15min").find(entry(1, may1(18), "40")), std::string::npos) << "did not wait";
  const auto asked = Clock::now();
  const auto reply = post(refresh_body(may1(22), may1(22, 30)));
  // Far below the 600 s interval, so the request must have cut the wait short.
  EXPECT_LT(Clock::now() - asked, 30s);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_EQ(rows("cagg_vellmor_data_15min"),
            fmt::format("{} {} {} {}", entry(1, may1(10), "20"), entry(1, may1(14), "30"), entry(1, may1(18), "40"),
                        entry(1, may1(22), "50")));
  wait_until_idle();
}

TEST_F(RefreshDatabase, APassPastItsBoundFailsItsRemainingWindows) {
  {
    std::lock_guard lock(queue().mutex);
    // Short enough for the test to wait out. The failure text below repeats this value, so the two
    // have to change together.
    queue().pass_bound = 2s;
  }
  // Another session holds the aggregate, so the refresh blocks.
  auto options = pg::ConnectOptions::parse(url_);
  ASSERT_TRUE(options);
  // A pool of its own gives the lock to a session separate from the one the worker uses; within
  // the same transaction the lock would not block.
  pg::Pool blocker(io_.executor(), *options);
  // The open transaction is returned to the test, so the table lock lasts beyond the coroutine.
  // ACCESS EXCLUSIVE conflicts with every other lock mode, so the refresh waits until the
  // rollback.
  auto locked = io_.run([](pg::Pool& pool) -> asio::awaitable<expected<pg::Transaction, pg::Error>> {
    auto tx = co_await pool.begin();
    if (!tx) co_return tx;
    auto done = co_await tx->execute("LOCK TABLE cagg_vellmor_data_15min IN ACCESS EXCLUSIVE MODE");
    if (!done) co_return make_unexpected(done.error());
    co_return tx;
  }(blocker));
  ASSERT_TRUE(locked) << locked.error().to_string();

  // Two disjoint windows with replies in one pass.
  auto [first, first_reply] = make_refresh_reply_channel(io_.executor());
  auto [second, second_reply] = make_refresh_reply_channel(io_.executor());
  const auto started = Clock::now();
  {
    // Both waiters are put in place by hand, and the worker is spawned afterwards. Queueing them
    // through queue_cagg_refresh would start a worker at the first one, which might take it alone.
    // The windows are six hours apart, so they do not merge and each needs its own reply.
    std::lock_guard lock(queue().mutex);
    queue().waiters.push_back({window(may1(1), may1(2)), std::move(first)});
    queue().waiters.push_back({window(may1(8), may1(9)), std::move(second)});
    queue().running = true;
  }
  state_->background_tasks.spawn(run_cagg_refresh_worker(state_));
  const auto a = io_.run(first_reply.receive());
  const auto b = io_.run(second_reply.receive());
  const auto took = Clock::now() - started;
  // One bound for the whole pass: the second window does not get a bound of its own.
  EXPECT_GE(took, 2s);
  // Two windows with 2 s each would take at least 4 s, so staying under 3.5 s proves that the
  // bound is shared.
  EXPECT_LT(took, 3500ms);
  for (const auto* reply : {&a, &b}) {
    ASSERT_TRUE(reply->has_value());
    ASSERT_TRUE(std::holds_alternative<RefreshFailed>(**reply));
    EXPECT_EQ(std::get<RefreshFailed>(**reply).text, "refresh timed out after 2 seconds");
  }
  const auto failed = log_.events("aggregate refresh failed");
  // One event per window, since the two were not merged; each counts a single waiter.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["fields"]["error"], "refresh timed out after 2 seconds");
  EXPECT_EQ(failed[1]["fields"]["waiters"], 1);
  // The abandoned refresh logs no failure of its own.
  EXPECT_TRUE(log_.events("continuous aggregate refresh failed").empty());

  // Ends the transaction and with it the table lock, so nothing is left blocked when the test
  // waits for the worker to finish.
  auto rolled_back = io_.run(locked->rollback());
  EXPECT_TRUE(rolled_back);
  wait_until_idle();
}

// Two kinds of refusal are told apart. A body that is not an object, or a date that is missing,
// null, false, 0 or empty, counts as not given; a date that is present but cannot be read as a
// timestamp gets the syntax error.
TEST_F(RefreshDatabase, RouteRefusesBadInputWithoutQueueing) {
  struct Case {
    const char* body;
    const char* error;
  };
  const char* required = "fromDate and toDate required";
  const char* unreadable = "invalid input syntax for type timestamp";
  const std::vector<Case> cases = {
      {R"([{"fromDate":"2024-05-01","toDate":"2024-05-02"}])", required},
      {"{}", required},
      {R"({"fromDate":"2024-05-01"})", required},
      {R"({"fromDate":null,"toDate":"2024-05-02"})", required},
      {R"({"fromDate":"2024-05-01","toDate":false})", required},
      {R"({"fromDate":0,"toDate":"2024-05-02"})", required},
      {R"({"fromDate":"2024-05-01","toDate":""})", required},
      {R"({"fromDate":"2024-05-01","toDate":"next tuesday"})", unreadable},
      {R"({"fromDate":{},"toDate":"2024-05-02"})", unreadable},
      {R"({"fromDate":"2024-05-01","toDate":9e15})", unreadable},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, fmt::format(R"({{"success":false,"error":"{}"}})", c.error)) << c.body;
  }
  // The last-run time is checked as well as the flag, because a worker that had started and
  // already finished would leave the flag false and the lists empty.
  std::lock_guard lock(queue().mutex);
  EXPECT_FALSE(queue().running);
  EXPECT_TRUE(queue().pending.empty());
  EXPECT_TRUE(queue().waiters.empty());
  EXPECT_FALSE(queue().last_run.has_value());
}

TEST_F(RefreshDatabase, AnUnreachableDatabaseFailsTheWaiterWithTheErrorText) {
  // A pool on a closed port: acquiring fails, and so does the window.
  pg::PoolOptions pool_options;
  // Short limits keep the test quick: the worker gives up on getting a connection instead of
  // holding the waiter for long.
  pool_options.acquire_timeout = 2s;
  pool_options.connect_timeout = 1s;
  // A second state with its own queue and worker, apart from the fixture's, which keeps its
  // working database.
  auto offline = testing::make_state(io_.executor(), "postgresql://postgres@127.0.0.1:1/none", {}, pool_options);
  auto [sender, receiver] = make_refresh_reply_channel(io_.executor());
  queue_cagg_refresh(offline, window(may1(1), may1(2)), std::move(sender));
  const auto reply = io_.run(receiver.receive());
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(std::holds_alternative<RefreshFailed>(*reply));
  // The exact wording comes from the connection failure, so the test asks only that there is some
  // text and, below, that the log carries the same.
  EXPECT_FALSE(std::get<RefreshFailed>(*reply).text.empty());
  const auto failed = log_.events("aggregate refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["error"], std::get<RefreshFailed>(*reply).text);
  // TearDown waits for the fixture's own state only, so this worker has to be waited for here,
  // before the offline state goes out of scope.
  const auto give_up = Clock::now() + 30s;
  while (offline->background_tasks.running() > 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(offline->background_tasks.running(), 0u);
}

#ifdef VELLMOR_TIMESCALE_API_BIN
TEST_F(RefreshDatabase, StartUpRefreshesFromThirtyDaysToOneHourAgo) {
  // Of the three readings only the one from two days ago lies in the refreshed span. The 15-minute
  // span ends at most 15 minutes after the window's end an hour ago, so the reading ten minutes
  // old stays out. The hourly span may reach further, which is why only 15-minute tables are
  // checked.
  sql("INSERT INTO vellmor_data (serial_number, time, source, air_temp) VALUES "
      "(1, now() - interval '31 days', 'lora', 1), (1, now() - interval '2 days', 'lora', 2), "
      "(1, now() - interval '10 minutes', 'lora', 3)");
  // The service runs as a separate process on the test's database. The fixture's own queue is left
  // unused, so the rows found below come from the service.
  const auto port = fixtures::pick_free_port();
  auto process = fixtures::ServiceProcess::start(
      {VELLMOR_TIMESCALE_API_BIN,
       {},
       {{"DATABASE_URL", url_}, {"PORT", std::to_string(port)}, {"REDIS_URL", "not a url"}, {"API_KEY", kKey}}});
  ASSERT_TRUE(process) << process.error();
  // Nobody asks for it: the service refreshes on its own right after start. The lora aggregate
  // comes after the two required ones.
  const auto rows_of = [this](std::string_view table) {
    return text(fmt::format("SELECT coalesce(string_agg(avg_air_temp::text, ' ' ORDER BY bucket), '') FROM {}", table));
  };
  std::string seen;
  const auto give_up = Clock::now() + 60s;
  // The lora table is polled because it is filled after the required ones: once it has rows, the
  // plain 15-minute table is ready too. On a timeout the text stays empty and the next check fails
  // with the service's output.
  while (Clock::now() < give_up && (seen = rows_of("cagg_vellmor_data_15min_lora")).empty()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "2") << (*process)->out();
  EXPECT_EQ(rows_of("cagg_vellmor_data_15min"), "2");
  (*process)->signal(SIGTERM);
  // The service must end on SIGTERM within 15 s with code 0; a process killed by the signal would
  // not report a normal exit.
  EXPECT_EQ((*process)->wait_exit(15s), 0);
  EXPECT_EQ((*process)->out().find("aggregate refresh failed"), std::string::npos) << (*process)->out();
}
#endif

}  // namespace refresh_test
}  // namespace vellmor::timescale_api
