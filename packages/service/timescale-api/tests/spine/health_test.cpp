/*
 * Runs the health, readiness and cache statistics handlers directly on a small pool of I/O
 * threads, with no HTTP server in between, and compares their replies as exact JSON. The timestamp
 * is the one part that changes from run to run, so it is first checked against a pattern and then
 * replaced by a fixed mark. Cases that need PostgreSQL or Redis start a server of their own,
 * because they stop it or count what it holds. The fixture also captures the log, so a test can
 * require that a call wrote nothing, or exactly one warning. The last test feeds the parser of
 * Redis memory reports from a table of texts.
 */
#include "vellmor/timescale_api/spine/health.hpp"

#include <cstdio>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/manual_clock.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/pool.hpp"

namespace vellmor::timescale_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::IoThreads;
using fixtures::LogCapture;
using fixtures::ManualClock;

// The key and both quotes are part of the pattern, so a bare date elsewhere in the body does not
// match. Exactly three fraction digits and a final Z are required.
const std::regex kTimestamp(R"("timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z")");

// The body with its one timestamp replaced by "T", so the rest can be compared exactly.
std::string without_timestamp(const std::string& body) {
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void. If
  // nothing matches, the body comes back unchanged and the caller's exact comparison fails as
  // well.
  EXPECT_TRUE(std::regex_search(body, kTimestamp)) << body;
  return std::regex_replace(body, kTimestamp, R"("timestamp":"T")");
}

// The content type here has no charset and stands alone: the handlers are called without
// finalize_response, which is what adds the charset, the length and the ETag.
void expect_json_reply(const http::Response& reply, unsigned status) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.headers.size(), 1u);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
}

class HealthTest : public ::testing::Test {
 protected:
  LogCapture log_{log::LevelFilter::Info};  // what the service logs by default
  // Declared after log_, so it is destroyed before it: the log capture is still in place while the
  // I/O threads come to an end.
  IoThreads io_{2};
};

TEST_F(HealthTest, HealthIsAlwaysOkWithTheCurrentTime) {
  using namespace std::chrono;
  // The reply carries whole milliseconds. Without the floor, a start at .3456 s and a stamp of
  // .345 s would fail the lower bound. The upper bound needs no rounding, since cutting digits off
  // only makes the stamp earlier.
  const auto before = floor<milliseconds>(system_clock::now());
  const auto reply = io_.run(health_handler());
  const auto after = system_clock::now();
  expect_json_reply(reply, 200);
  EXPECT_EQ(without_timestamp(reply.body), R"({"status":"ok","timestamp":"T"})");

  // The time is now, in UTC.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  // The widths keep each number to its own digits, and the result counts the seven conversions.
  // The text after the last number does not affect that count; the exact comparison above has
  // already covered it.
  ASSERT_EQ(std::sscanf(reply.body.c_str(), R"({"status":"ok","timestamp":"%4d-%2d-%2dT%2d:%2d:%2d.%3dZ"})", &year,
                        &month, &day, &hour, &minute, &second, &milli),
            7);
  // sys_days counts days in UTC whatever the time zone of the machine, so a stamp written in local
  // time would miss the window wherever local time differs from UTC.
  const auto stamp = sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) +
                     seconds(second) + milliseconds(milli);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// One pool lives through all three phases. After the restart it must get past connections that
// died with the old server and open a working one, with no help from the caller.
TEST_F(HealthTest, ReadyFollowsTheDatabaseWithoutRestartingThePool) {
  auto server = fixtures::PgServer::start();
  ASSERT_TRUE(server) << server.error().to_string();
  auto options = pg::ConnectOptions::parse((*server)->url());
  ASSERT_TRUE(options) << options.error().to_string();
  pg::PoolOptions pool_options;
  // A refused connection fails at once; these only bound a connect on a loaded machine.
  pool_options.acquire_timeout = 15s;
  pool_options.connect_timeout = 10s;
  {
    // The block ends the pool's life before the log is examined, so whatever closing it might log
    // is included in that check. The server is declared outside and outlives the pool.
    pg::Pool pool(io_.context().get_executor(), *options, pool_options);
    const std::string ready = R"({"status":"ready","database":"connected"})";
    const std::string not_ready = R"({"status":"not ready","database":"disconnected"})";

    auto up = io_.run(ready_handler(pool));
    expect_json_reply(up, 200);
    EXPECT_EQ(up.body, ready);

    ASSERT_TRUE((*server)->stop());
    auto down = io_.run(ready_handler(pool));
    expect_json_reply(down, 503);
    EXPECT_EQ(down.body, not_ready);

    // The pool still uses the options parsed from the first URL, so the server has to come back at
    // the same address.
    ASSERT_TRUE((*server)->restart());
    auto back = io_.run(ready_handler(pool));
    expect_json_reply(back, 200);
    EXPECT_EQ(back.body, ready);
    pool.close();
  }
  EXPECT_TRUE(log_.events().empty());
}

// With no Redis configured, both connected and available are false. No lookup has happened yet,
// and the hit rate must then be 0 and not a division by zero.
TEST_F(HealthTest, CacheStatsWithoutRedisBeforeAnyQuery) {
  ResponseCache cache(200);
  const auto reply = io_.run(cache_stats(cache));
  expect_json_reply(reply, 200);
  EXPECT_EQ(without_timestamp(reply.body),
            R"({"redis":{"connected":false,"keyCount":0,"memoryUsed":"0","hitRate":0,"available":false},)"
            R"("local":{"keys":0,"hits":0,"misses":0,"hitRate":0},"timestamp":"T"})");
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(HealthTest, CacheStatsPurgesExpiredEntriesAndLeavesCountersAlone) {
  ManualClock clock;
  ResponseCache cache(200, std::nullopt, clock.function());
  ASSERT_TRUE(local_cache_insert(cache, "short", "1", 30s));
  ASSERT_TRUE(local_cache_insert(cache, "long", "2", 300s));
  EXPECT_EQ(local_cache_lookup(cache, "long"), "2");
  EXPECT_EQ(local_cache_lookup(cache, "none"), std::nullopt);
  EXPECT_EQ(local_cache_lookup(cache, "none"), std::nullopt);
  // The clock moves by exactly the lifetime of "short", and the expected key count is 1: an entry
  // whose age equals its lifetime is already expired. The hit rate is one hit in three lookups,
  // 33.3, written as 33.
  clock.advance(30s);

  const auto reply = io_.run(cache_stats(cache));
  EXPECT_EQ(without_timestamp(reply.body),
            R"({"redis":{"connected":false,"keyCount":0,"memoryUsed":"0","hitRate":0,"available":false},)"
            R"("local":{"keys":1,"hits":1,"misses":2,"hitRate":33},"timestamp":"T"})");
  // The statistics call counted no lookup.
  EXPECT_EQ(local_cache_stats(cache), (LocalCacheStats{1, 1, 2, 33}));
}

class CacheStatsRedisTest : public HealthTest {
 protected:
  // The helpers throw because they return a value and so cannot use ASSERT; GoogleTest reports the
  // exception as a failure of the running test.
  std::unique_ptr<fixtures::RedisServer> start_redis() {
    auto server = fixtures::RedisServer::start();
    if (!server) throw std::runtime_error(server.error().to_string());
    return std::move(*server);
  }

  ResponseCache connect(const std::string& url) {
    auto connection = io_.run(redis::Connection::connect(url));
    if (!connection) throw std::runtime_error(connection.error().to_string());
    return ResponseCache(200, *connection);
  }
};

TEST_F(CacheStatsRedisTest, ReportsDbsizeMemoryAndBothHitRates) {
  auto server = start_redis();
  auto cache = connect(server->url());
  // The server was started for this test and is empty, so these three keys are the whole keyCount.
  // On a shared server, other tests' keys would be counted too.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(io_.run(redis_cache_set(*cache.redis(), fmt::format("vellmor:tsdb:k{}", i), "[]", 60s)));
  }
  ASSERT_TRUE(local_cache_insert(cache, "k", "v", 30s));
  EXPECT_TRUE(local_cache_lookup(cache, "k"));
  EXPECT_FALSE(local_cache_lookup(cache, "x"));
  EXPECT_FALSE(local_cache_lookup(cache, "y"));

  const auto reply = io_.run(cache_stats(cache));
  expect_json_reply(reply, 200);
  // The memory figure depends on the server, so it is matched by shape. The test reads no key back
  // from Redis, yet the Redis object must also show 33, the same figure as the local one hit in
  // three lookups.
  const std::regex shape(
      R"(\{"redis":\{"connected":true,"keyCount":3,"memoryUsed":"[0-9.]+[BKMG]","hitRate":33,"available":true\},)"
      R"("local":\{"keys":1,"hits":1,"misses":2,"hitRate":33\},"timestamp":"T"\})");
  EXPECT_TRUE(std::regex_match(without_timestamp(reply.body), shape)) << reply.body;
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(CacheStatsRedisTest, UnreachableRedisIsOneWarningAndZeros) {
  auto server = start_redis();
  auto cache = connect(server->url());
  // Stopped after connecting, so the cache still holds a connection whose server is gone. That is
  // why connected and available stay true below while the numbers fall to zero, unlike the cache
  // built without Redis.
  ASSERT_TRUE(server->stop());
  ASSERT_TRUE(local_cache_insert(cache, "k", "v", 30s));
  EXPECT_TRUE(local_cache_lookup(cache, "k"));

  const auto reply = io_.run(cache_stats(cache));
  expect_json_reply(reply, 200);
  EXPECT_EQ(without_timestamp(reply.body),
            R"({"redis":{"connected":true,"keyCount":0,"memoryUsed":"0","hitRate":0,"available":true},)"
            R"("local":{"keys":1,"hits":1,"misses":0,"hitRate":100},"timestamp":"T"})");
  // The Redis layer reports the lost link under its own target.
  const auto events = log_.target_events("vellmor_timescale_api::cache");
  // ASSERT, because the lines below index the first event and must not run on an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["target"], "vellmor_timescale_api::cache");
  EXPECT_EQ(events[0]["fields"]["message"], "Redis stats request failed");
  // The error text depends on how the link broke, so it is only required to be present.
  EXPECT_FALSE(events[0]["fields"]["error"].get<std::string>().empty());
}

TEST(MemoryUsedTest, ReadsTheFirstUsedMemoryHumanLine) {
  // The key must stand at the very start of a line. Its value runs to the line feed or the end of
  // the text and loses surrounding blanks and the carriage return, so ": \t 2.00G \r\n" gives
  // "2.00G". Without such a line the answer is "0".
  const struct {
    const char* name;
    std::string_view info;
    std::string expected;
  } cases[] = {
      {"redis reply", "# Memory\r\nused_memory:1101520\r\nused_memory_human:1.05M\r\nused_memory_rss:1\r\n", "1.05M"},
      {"line feeds only", "used_memory_human:880.00K\nx:1", "880.00K"},
      {"trimmed", "used_memory_human: \t 2.00G \r\n", "2.00G"},
      {"first line wins", "used_memory_human:1B\r\nused_memory_human:2B\r\n", "1B"},
      {"last line without a line feed", "a:1\r\nused_memory_human:3K", "3K"},
      {"must begin the line", "# used_memory_human:9M\r\nxused_memory_human:8M\r\n", "0"},
      {"peak is another key", "used_memory_peak_human:5M\r\n", "0"},
      {"no such line", "# Memory\r\nused_memory:1\r\n", "0"},
      {"empty", "", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_used_from_info(c.info), c.expected) << c.name;
}

}  // namespace
}  // namespace vellmor::timescale_api
