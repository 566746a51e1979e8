/*
 * Runs the 15-minute and hourly aggregate read handlers against a test database and checks their
 * replies, their cache keys and their failures. The base fixture seeds the 15-minute table; a test
 * then sends a request to a handler or through the router and compares the reply with the seeded
 * rows, the local cache counters and the text stored under the exact key. Rows must be in place
 * before the first request for a key, because later requests are answered from the cache until the
 * entry expires. The Redis fixture repeats the setup with a second cache tier behind the local
 * one.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_test_support.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/redis_server.hpp"

namespace vellmor::timescale_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::keys_of;
using Json = nlohmann::ordered_json;

// The end bound is inclusive: the seeded 5678 row at exactly 2024-05-02T00:00:00Z is expected in
// replies, while the 1234 row fifteen minutes later is not.
constexpr const char* kRange = "fromDate=2024-05-01T00:00:00Z&toDate=2024-05-02T00:00:00Z";
// The normalised form of a request for both serials over kRange: serials in ascending order, dates
// in UTC with milliseconds, whatever spelling the request used. Tests look entries up by this
// text, so a change to the key format must be made here too.
constexpr const char* kKey15 = "cagg15:1234,5678:fromDate=2024-05-01T00:00:00.000Z&toDate=2024-05-02T00:00:00.000Z";

class CaggQueriesTest : public testing::QueryRouteTest {
 protected:
  void SetUp() override {
    QueryRouteTest::SetUp();
    seed("cagg_vellmor_data_15min");
  }

  // Works for either view name because both take plain inserts here. The first row holds ten
  // different values, so a swapped column shows up in the comparison. The second holds Infinity
  // and NaN for the non-finite case, the fourth lies exactly on the end bound of kRange, and the
  // last lies beyond it and must stay out of replies.
  void seed(const std::string& view) {
    sql("INSERT INTO " + view +
        " (serial_number, bucket, avg_air_temp, avg_humidity, avg_vpd, avg_cal_vwc, avg_cal_ec, avg_battery_level,"
        " avg_soil_temp, avg_rssi, avg_snr, avg_co2) VALUES "
        "(1234, '2024-05-01T10:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),"
        "(1234, '2024-05-01T10:15:00Z', 11, NULL, 'Infinity', NULL, NULL, NULL, NULL, NULL, NULL, 'NaN'),"
        "(5678, '2024-05-01T09:00:00Z', 21, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        "(5678, '2024-05-02T00:00:00Z', 22, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        "(1234, '2024-05-02T00:15:00Z', 99, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  }

  // The handler is chosen by the function pointer here, not by the path; RoutesThroughTheRouter
  // covers the choice by path.
  http::Response cagg15(const std::string& query) { return call(&get_cagg_15min, "/api/v1/data/cagg/15min?" + query); }
  http::Response cagg1h(const std::string& query) { return call(&get_cagg_1hour, "/api/v1/data/cagg/1hour?" + query); }

  // Keeps the order of the reply, so comparing the result checks sorting as well as membership.
  // The conversion to std::string throws on a JSON number, so serial_number has to arrive as a
  // string.
  static std::vector<std::pair<std::string, std::string>> row_ids(const http::Response& reply) {
    std::vector<std::pair<std::string, std::string>> ids;
    const Json parsed = body(reply);
    for (const auto& row : parsed["data"]) ids.emplace_back(row["serial_number"], row["bucket"]);
    return ids;
  }

  using Ids = std::vector<std::pair<std::string, std::string>>;
  // Serials ascending, and within a serial the newest bucket first. Tests pick from it by index: 0
  // and 1 are the rows of 1234, 2 and 3 those of 5678.
  const Ids all_ids_ = {{"1234", "2024-05-01T10:15:00.000Z"},
                        {"1234", "2024-05-01T10:00:00.000Z"},
                        {"5678", "2024-05-02T00:00:00.000Z"},
                        {"5678", "2024-05-01T09:00:00.000Z"}};
};

// The request names 5678 first, so the expected order cannot come from simply following the
// request.
TEST_F(CaggQueriesTest, AnswersTheViewRowsInSerialAndNewestFirstOrder) {
  const auto reply = cagg15(std::string("serialNumbers=5678,1234&") + kRange);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json parsed = body(reply);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"success", "data"}));
  EXPECT_EQ(row_ids(reply), all_ids_);

  // Index 1 is the 10:00 row of serial 1234, the one seeded with 1 to 10; the newer 10:15 row
  // comes before it.
  const Json& row = parsed["data"][1];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"serial_number", "bucket", "air_temp", "humidity", "vpd",
                                                    "cal_vwc", "cal_ec", "battery_level", "soil_temp", "raw_vwc",
                                                    "raw_ec", "soil_vwc", "bulk_ec", "pore_ec", "rssi", "snr",
                                                    "co2"}));
  // The five raw, soil, bulk and pore fields have no column in the seed insert, yet they must be
  // present as null. The avg_ prefix of the view's columns is dropped in the reply.
  const Json expected_values = {{"air_temp", 1.0}, {"humidity", 2.0},    {"vpd", 3.0},      {"cal_vwc", 4.0},
                                {"cal_ec", 5.0},   {"battery_level", 6.0}, {"soil_temp", 7.0}, {"raw_vwc", nullptr},
                                {"raw_ec", nullptr}, {"soil_vwc", nullptr}, {"bulk_ec", nullptr},
                                {"pore_ec", nullptr}, {"rssi", 8.0},      {"snr", 9.0},      {"co2", 10.0}};
  for (const auto& item : expected_values.items()) EXPECT_EQ(row[item.key()], item.value()) << item.key();
  // Non-finite averages are written as null.
  EXPECT_TRUE(parsed["data"][0]["vpd"].is_null());
  EXPECT_TRUE(parsed["data"][0]["co2"].is_null());
}

TEST_F(CaggQueriesTest, SerialOrderAndTimeSpellingDoNotSplitTheKey) {
  const auto miss = cagg15(std::string("serialNumbers=5678,1234&") + kRange);
  ASSERT_EQ(miss.status, 200u);
  // The fields are keys, hits, misses and the hit rate in percent. One miss has stored one key;
  // after the second request, one hit in two lookups gives 50.
  EXPECT_EQ(stats(), (LocalCacheStats{1, 0, 1, 0}));

  // Spells the same request differently: a repeated parameter instead of a comma list, the other
  // serial order, 02:00 at offset +02:00, which is 00:00 UTC, and explicit milliseconds. The plus
  // sign is sent as %2B because a bare plus in a query string can be read as a space.
  const auto hit =
      cagg15("serialNumbers=1234&serialNumbers=5678&fromDate=2024-05-01T02:00:00%2B02:00&toDate=2024-05-02T00:00:00.000Z");
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(stats(), (LocalCacheStats{1, 1, 1, 50}));

  const auto stored = local_cache_lookup(state_->cache, kKey15);
  ASSERT_TRUE(stored);
  // The cache holds just the data array; the success envelope is put around it when answering.
  EXPECT_EQ(Json::parse(*stored), body(miss)["data"]);
}

TEST_F(CaggQueriesTest, EntriesLiveForTheirKindsTimeToLive) {
  // SetUp fills just the 15-minute table, so the hourly case needs its own rows.
  seed("cagg_vellmor_data_1hour");
  const struct {
    testing::RouteHandler handler;
    const char* view;
    std::chrono::seconds ttl;
  } cases[] = {
      {&get_cagg_15min, "cagg_vellmor_data_15min", 300s},
      {&get_cagg_1hour, "cagg_vellmor_data_1hour", 600s},
  };
  for (const auto& c : cases) {
    const std::string query = std::string("/api/v1/data/cagg?serialNumbers=1234&") + kRange;
    const auto first = call(c.handler, query);
    ASSERT_EQ(first.status, 200u) << first.body;
    // This bucket is later than the other rows of 1234 within the range, so a fresh read puts it
    // at index 0. Until then the cached body hides it, which is how the test tells a cached answer
    // from a new one.
    sql(std::string("INSERT INTO ") + c.view + " (serial_number, bucket, avg_air_temp) VALUES (1234, '2024-05-01T12:00:00Z', 50)");

    // For the 300 second kind this checks 299 seconds, still served from the cache, and then 300,
    // already expired. The clock is not reset between the cases; that does no harm because the two
    // kinds use different key prefixes.
    clock_.advance(c.ttl - 1s);
    EXPECT_EQ(call(c.handler, query).body, first.body) << c.view;
    clock_.advance(1s);
    const auto fresh = call(c.handler, query);
    ASSERT_EQ(fresh.status, 200u);
    EXPECT_EQ(body(fresh)["data"][0]["bucket"], "2024-05-01T12:00:00.000Z") << c.view;
  }
}

TEST_F(CaggQueriesTest, RefusesBadRequestsBeforeAnyCacheAccess) {
  const struct {
    const char* query;
    // Serials are checked before dates: "serialNumbers=x" lacks dates as well but gets the serial
    // message. A serial list with nothing numeric in it counts as absent.
    const char* error;
  } cases[] = {
      {"fromDate=2024-05-01&toDate=2024-05-02", "serialNumbers required"},
      {"serialNumbers=x", "serialNumbers required"},
      {"serialNumbers=1234", "Valid fromDate and toDate required"},
      {"serialNumbers=1234&fromDate=someday&toDate=2024-05-02", "Valid fromDate and toDate required"},
      {"serialNumbers=1234&fromDate=2024-05-01", "Valid fromDate and toDate required"},
      {"serialNumbers=1234&fromDate=2024-05-01&toDate=later", "Valid fromDate and toDate required"},
  };
  for (const auto& c : cases) {
    for (const auto handler : {&get_cagg_15min, &get_cagg_1hour}) {
      const auto reply = call(handler, std::string("/api/v1/data/cagg/15min?") + c.query);
      EXPECT_EQ(reply.status, 400u) << c.query;
      EXPECT_EQ(body(reply), failure(c.error)) << c.query;
    }
  }
  // A lookup would have counted at least a miss, so untouched counters show that validation runs
  // first.
  EXPECT_EQ(stats(), (LocalCacheStats{}));
}

TEST_F(CaggQueriesTest, EmptyAnswersAreCachedToo) {
  const auto none = cagg15(std::string("serialNumbers=999&") + kRange);
  EXPECT_EQ(none.body, R"({"success":true,"data":[]})");
  EXPECT_EQ(local_cache_lookup(state_->cache,
                               "cagg15:999:fromDate=2024-05-01T00:00:00.000Z&toDate=2024-05-02T00:00:00.000Z"),
            "[]");

  // A start after the end is not refused; it is a valid request that matches no row, and its empty
  // list is cached like another answer.
  const std::string reversed = "serialNumbers=1234&fromDate=2024-05-02&toDate=2024-05-01";
  EXPECT_EQ(cagg15(reversed).body, R"({"success":true,"data":[]})");
  const auto before = stats().hits;
  EXPECT_EQ(cagg15(reversed).body, R"({"success":true,"data":[]})");
  EXPECT_EQ(stats().hits, before + 1);
}

TEST_F(CaggQueriesTest, DatabaseFailuresAnswer500AndStoreNothing) {
  // Twenty nines exceed the bigint range of about 9.2e18. The message quotes 1 followed by twenty
  // zeros instead of the digits sent, which is what rounding the serial to a double gives.
  const auto reply = cagg15(std::string("serialNumbers=99999999999999999999&") + kRange);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(body(reply), failure("value \"100000000000000000000\" is out of range for type bigint"));

  sql("DROP TABLE cagg_vellmor_data_1hour CASCADE");
  const auto missing = cagg1h(std::string("serialNumbers=1234&") + kRange);
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(body(missing), failure("relation \"cagg_vellmor_data_1hour\" does not exist"));
  // Neither failed request may leave an entry, or the failure would outlast its cause.
  EXPECT_EQ(stats().keys, 0u);
}

TEST_F(CaggQueriesTest, TheRowLimitCountsRowsOverAllSerials) {
  // Four rows match. A limit of 2 per serial would return them all; a limit over the sorted result
  // leaves the two rows of 1234 and none of 5678.
  rebuild_state([](ApiSettings& settings) { settings.query_row_limit = 2; });
  const auto reply = cagg15(std::string("serialNumbers=5678,1234&") + kRange);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(row_ids(reply), (Ids{all_ids_[0], all_ids_[1]}));
}

TEST_F(CaggQueriesTest, AFullLocalTierStillAnswersTheRows) {
  rebuild_state([](ApiSettings& settings) { settings.cache_max_keys = 1; });
  // This answer takes the single slot. The next request has a different key, so it meets a full
  // cache and must still return its rows from the database.
  ASSERT_EQ(cagg15(std::string("serialNumbers=1234&") + kRange).status, 200u);
  const auto other = cagg15(std::string("serialNumbers=5678&") + kRange);
  ASSERT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(row_ids(other), (Ids{all_ids_[2], all_ids_[3]}));
  EXPECT_EQ(stats().keys, 1u);
}

TEST_F(CaggQueriesTest, ReadsTheHourlyAggregateTheStandInRefreshed) {
  // Both readings fall in the 08:00 hour and merge into one row despite their different sources.
  // The average of 10 and 20 is 15, and the NULL humidity is skipped, so that average stays 50
  // instead of dropping to 25. The refresh has to run after the insert and before the request.
  sql("INSERT INTO vellmor_data (serial_number, time, source, air_temp, humidity) VALUES "
      "(4321, '2024-05-01T08:10:00Z', 'lora', 10, 50), (4321, '2024-05-01T08:50:00Z', 'mobile', 20, NULL)");
  sql("CALL refresh_continuous_aggregate('cagg_vellmor_data_1hour', '2024-05-01T00:00:00Z', '2024-05-02T00:00:00Z')");
  const auto reply = cagg1h(std::string("serialNumbers=4321&") + kRange);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json parsed = body(reply);
  ASSERT_EQ(parsed["data"].size(), 1u);
  EXPECT_EQ(parsed["data"][0]["bucket"], "2024-05-01T08:00:00.000Z");
  EXPECT_EQ(parsed["data"][0]["air_temp"], 15.0);
  EXPECT_EQ(parsed["data"][0]["humidity"], 50.0);
  EXPECT_TRUE(local_cache_lookup(state_->cache,
                                 "cagg1h:4321:fromDate=2024-05-01T00:00:00.000Z&toDate=2024-05-02T00:00:00.000Z"));
}

TEST_F(CaggQueriesTest, RoutesThroughTheRouter) {
  const std::string query = std::string("?serialNumbers=1234,5678&") + kRange;
  const auto quarter = route("/api/v1/data/cagg/15min" + query);
  ASSERT_EQ(quarter.status, 200u) << quarter.body;
  EXPECT_EQ(row_ids(quarter), all_ids_);
  seed("cagg_vellmor_data_1hour");
  const auto hour = route("/api/v1/data/cagg/1hour" + query);
  ASSERT_EQ(hour.status, 200u) << hour.body;
  EXPECT_EQ(row_ids(hour), all_ids_);
  // The same query on the two routes gives two entries, so an hourly answer cannot be served for a
  // 15-minute request.
  EXPECT_EQ(stats().keys, 2u);
}

// The same routes with the shared tier: a Redis server of each test's own.
class CaggRedisTest : public CaggQueriesTest {
 protected:
  // The server starts first because connect_cache needs its URL, and the base setup runs before
  // connect_cache. A failed start throws, so redis_ is not dereferenced while empty.
  void SetUp() override {
    auto server = fixtures::RedisServer::start();
    if (!server) throw std::runtime_error(server.error().to_string());
    redis_ = std::move(*server);
    CaggQueriesTest::SetUp();
    connect_cache();
  }

  // A fresh local tier over the test's Redis.
  void connect_cache() { connect_shared_tier(redis_->url()); }

  std::unique_ptr<fixtures::RedisServer> redis_;
};

TEST_F(CaggRedisTest, AMissFillsBothTiersAndARedisHitAnswersTheSameBody) {
  const auto miss = cagg15(std::string("serialNumbers=1234,5678&") + kRange);
  ASSERT_EQ(miss.status, 200u);
  const auto shared = redis_value(kKey15);
  ASSERT_TRUE(shared);
  // Both tiers hold identical text under the same logical key, so either can supply the body.
  EXPECT_EQ(local_cache_lookup(state_->cache, kKey15), shared);

  // Another instance of the service: its local tier is empty, Redis still answers.
  connect_cache();
  // Makes the database differ from the cached answer: a reply read from it would contain the 12:00
  // row, so an equal body proves that Redis answered.
  sql("INSERT INTO cagg_vellmor_data_15min (serial_number, bucket, avg_air_temp) VALUES (1234, '2024-05-01T12:00:00Z', 50)");
  const auto hit = cagg15(std::string("serialNumbers=5678,1234&") + kRange);
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(stats(), (LocalCacheStats{1, 0, 0, 0}));  // the Redis hit was copied to the local tier, uncounted
}

TEST_F(CaggRedisTest, AnUnreadableRedisValueFallsThroughToTheDatabase) {
  // Valid JSON, but an object instead of an array of rows. It is written straight to Redis, so the
  // local tier is still empty and the request has to read it.
  ASSERT_TRUE(io_.run(redis_cache_set(*state_->cache.redis(), redis_cache_key(kKey15), "{\"not\":\"rows\"}", 300s)));
  const auto reply = cagg15(std::string("serialNumbers=1234,5678&") + kRange);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(row_ids(reply), all_ids_);
  // A value that cannot be used counts as a miss, unlike a good Redis hit, which leaves the
  // counters alone.
  EXPECT_EQ(stats().misses, 1u);
  // The bad text must be overwritten; otherwise other instances would keep falling through to the
  // database until it expired.
  const auto replaced = redis_value(kKey15);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Json::parse(*replaced), body(reply)["data"]);
}

TEST_F(CaggRedisTest, ALostRedisLeavesTheLocalTierServing) {
  // Has to exist before the requests below, since the test counts the events they log.
  fixtures::LogCapture log;
  ASSERT_TRUE(redis_->stop());
  const auto miss = cagg15(std::string("serialNumbers=1234,5678&") + kRange);
  ASSERT_EQ(miss.status, 200u) << miss.body;
  EXPECT_EQ(row_ids(miss), all_ids_);
  const auto hit = cagg15(std::string("serialNumbers=1234,5678&") + kRange);
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(stats().hits, 1u);
  // The counts are exact, so adding or removing a Redis access on this path changes them. The
  // single write failure belongs to the request that read the database; the local hit stores
  // nothing.
  EXPECT_EQ(log.events("Redis cache read failed").size(), 2u);
  EXPECT_EQ(log.events("Redis cache write failed").size(), 1u);
}

}  // namespace
}  // namespace vellmor::timescale_api
