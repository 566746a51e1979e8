/*
 * Checks the route that answers the newest reading of each requested serial number: which rows a
 * look-back admits, how answers are cached and what is refused. The fixture stores rows dated
 * relative to the database's NOW(), and most tests then call the handler with a query string. The
 * look-back is reduced to a day count that both selects the rows and forms part of the cache key.
 * Cache expiry follows a clock the test advances by hand, while the age of rows follows the
 * database. A derived fixture adds Redis, whose current text takes precedence over the local copy.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_test_support.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;
using testing::keys_of;
using Json = nlohmann::ordered_json;

class LatestReadingsTest : public testing::QueryRouteTest {
 protected:
  void SetUp() override {
    QueryRouteTest::SetUp();
    // Serial 20 has two readings, so picking the newest matters. Serial 10 lies within the default
    // seven days, 30 outside them and 40 in the future.
    sql("INSERT INTO vellmor_data (serial_number, time, source, air_temp, humidity, co2) VALUES "
        "(20, NOW() - interval '1 hour', 'lora', 21.5, 40, 'NaN'),"
        "(20, NOW() - interval '2 hours', 'lora', 19, 41, NULL),"
        "(10, NOW() - interval '3 days', 'mobile', 18, NULL, NULL),"
        "(30, NOW() - interval '10 days', 'lora', 17, NULL, NULL),"
        "(40, NOW() + interval '2 days', 'ble', 16, NULL, NULL)");
  }

  // The query is appended as it stands, so callers write escapes such as %20 or + themselves.
  http::Response latest(const std::string& query) { return call(&get_latest, "/api/v1/data/latest?" + query); }

  static std::vector<std::string> serials_of(const http::Response& reply) {
    std::vector<std::string> serials;
    const Json parsed = body(reply);
    // The conversion throws if the value is not a JSON string, so this also checks that serials
    // are answered as text.
    for (const auto& row : parsed["data"]) serials.push_back(row["serial_number"]);
    return serials;
  }
};

TEST_F(LatestReadingsTest, AnswersTheNewestReadingPerSerialInSerialOrder) {
  const auto reply = latest("serialNumbers=30,20,10");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json parsed = body(reply);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"success", "data"}));
  // Serial 30 was asked for but its reading is ten days old. It is simply absent, with no
  // placeholder.
  EXPECT_EQ(serials_of(reply), (std::vector<std::string>{"10", "20"}));

  const Json& row = parsed["data"][1];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"serial_number", "time", "source", "air_temp", "humidity", "vpd",
                                                    "cal_vwc", "cal_ec", "raw_vwc", "raw_ec", "battery_level",
                                                    "soil_vwc", "bulk_ec", "pore_ec", "soil_temp", "rssi", "snr",
                                                    "co2"}));
  EXPECT_EQ(row["source"], "lora");
  EXPECT_EQ(row["air_temp"], 21.5);  // the newer of serial 20's two readings
  // The stored value is NaN, which JSON cannot express, so it is answered as null.
  EXPECT_TRUE(row["co2"].is_null());
  EXPECT_TRUE(row["vpd"].is_null());
  const std::string time = row["time"];
  // The length of a time such as 2024-05-01T12:00:00.123Z, with milliseconds.
  EXPECT_EQ(time.size(), 24u);
  EXPECT_EQ(time.back(), 'Z');

  // Eleven days reach back to the ten-day-old reading of serial 30.
  EXPECT_EQ(serials_of(latest("serialNumbers=30,20,10&lookbackDays=11")), (std::vector<std::string>{"10", "20", "30"}));
}

TEST_F(LatestReadingsTest, LookbackDaysRules) {
  // With -1 the cut-off lies a day ahead, so only the reading two days in the future passes. In
  // "4+days" the plus decodes to a blank and the number in front counts. The source does not
  // filter: serial 10 is answered although its reading came from 'mobile'.
  const struct {
    const char* query;
    std::vector<std::string> serials;
  } cases[] = {
      {"serialNumbers=10,20,30", {"10", "20"}},                   // seven days
      {"serialNumbers=10,20,30&lookbackDays=", {"10", "20"}},     // empty: seven days
      {"serialNumbers=10,20,30&lookbackDays=2.5", {"20"}},        // two days
      {"serialNumbers=10,20,30&lookbackDays=0", {}},              // from now on
      {"serialNumbers=10,40&lookbackDays=-1", {"40"}},            // into the future
      {"serialNumbers=10,20&lookbackDays=4+days&source=lora", {"10", "20"}},
  };
  for (const auto& c : cases) {
    const auto reply = latest(c.query);
    ASSERT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
    EXPECT_EQ(serials_of(reply), c.serials) << c.query;
  }
  // Finding no rows is a success with an empty array, not an error.
  EXPECT_EQ(latest("serialNumbers=10&lookbackDays=0").body, R"({"success":true,"data":[]})");
}

TEST_F(LatestReadingsTest, EquivalentLookbacksShareOneCacheEntry) {
  const auto first = latest("serialNumbers=20,10&lookbackDays=2.5");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(stats().misses, 1u);
  // Source and serial order are not part of the key; the look-back text is.
  const auto second = latest("lookbackDays=2&serialNumbers=10,20&source=lora");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(stats().hits, 1u);
  EXPECT_EQ(stats().keys, 1u);
  // The serials are sorted and 2.5 is cut to 2, which is why the second request hits the entry of
  // the first.
  EXPECT_TRUE(local_cache_lookup(state_->cache, "latest:10,20:lookbackDays=2"));

  // The default is written into the key as 7, so leaving the parameter out and asking for 7 share
  // an entry.
  latest("serialNumbers=10,20");
  EXPECT_TRUE(local_cache_lookup(state_->cache, "latest:10,20:lookbackDays=7"));
}

TEST_F(LatestReadingsTest, ServesTheCachedAnswerUntilItExpires) {
  const auto first = latest("serialNumbers=20");
  ASSERT_EQ(first.status, 200u);
  // A newer reading that the cached answer cannot know about; seeing it in a reply means the
  // database was asked again.
  sql("INSERT INTO vellmor_data (serial_number, time, source, air_temp) VALUES (20, NOW(), 'lora', 30)");

  clock_.advance(29s);
  EXPECT_EQ(latest("serialNumbers=20").body, first.body);

  // Together with the 29 seconds this makes 30, at which the entry has already expired.
  clock_.advance(1s);
  const auto fresh = latest("serialNumbers=20");
  ASSERT_EQ(fresh.status, 200u);
  EXPECT_EQ(body(fresh)["data"][0]["air_temp"], 30.0);
}

TEST_F(LatestReadingsTest, RefusesBadInputWithoutTouchingTheCache) {
  const struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"", "serialNumbers required"},
      {"serialNumbers=abc", "serialNumbers required"},
      {"serialNumbers=abc&lookbackDays=abc", "serialNumbers required"},
      {"serialNumbers=10&lookbackDays=abc", "invalid input syntax for type interval"},
      {"serialNumbers=10&lookbackDays=%20%20", "invalid input syntax for type interval"},
  };
  for (const auto& c : cases) {
    const auto reply = latest(c.query);
    EXPECT_EQ(reply.status, 400u) << c.query;
    EXPECT_EQ(body(reply), failure(c.error)) << c.query;
  }
  // All counters are still zero: a refused request does not even look into the cache, so it adds
  // no miss.
  EXPECT_EQ(stats(), (LocalCacheStats{}));
}

TEST_F(LatestReadingsTest, DatabaseRefusalsAnswer500AndAreNotCached) {
  // Twenty nines come back as 1 followed by twenty zeros, which is what rounding to a double
  // gives. The value still exceeds bigint, and the database refuses it.
  const auto reply = latest("serialNumbers=99999999999999999999");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(body(reply), failure("value \"100000000000000000000\" is out of range for type bigint"));

  const auto huge = latest("serialNumbers=10&lookbackDays=1000000000000000000000");
  EXPECT_EQ(huge.status, 500u) << huge.body;
  // From 10^21 on the day count is written in exponent form, which the database cannot read.
  EXPECT_EQ(body(huge), failure("invalid input syntax for type interval: \"1e+21 days\""));
  // Failed queries leave no entry behind, so the next request would ask the database again.
  EXPECT_EQ(stats().keys, 0u);
}

TEST_F(LatestReadingsTest, QueryLatestReadingsReturnsRowsInSerialOrder) {
  // Calls the query below the handler and its cache. The serials go in as a PostgreSQL array
  // literal in no particular order, the days as text.
  auto rows = io_.run(query_latest_readings(state_->pool, "{30,20,10}", "7"));
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].serial_number, 10);
  EXPECT_EQ((*rows)[0].source, "mobile");
  EXPECT_EQ((*rows)[1].serial_number, 20);
  // values[0] is air_temp and values[1] humidity, the order in which the reply lists them after
  // source.
  EXPECT_EQ((*rows)[1].values[0], 21.5);
  EXPECT_EQ((*rows)[1].values[1], 40.0);
}

TEST_F(LatestReadingsTest, RoutesThroughTheRouter) {
  const auto reply = route("/api/v1/data/latest?serialNumbers=10");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(body(reply)["data"][0]["serial_number"], "10");
}

// The same route with the shared tier: a Redis server of each test's own.
class LatestRedisTest : public LatestReadingsTest {
 protected:
  // The server has to run before the shared tier can be connected by its URL. GoogleTest reports a
  // thrown exception as a failure of the test.
  void SetUp() override {
    auto server = fixtures::RedisServer::start();
    if (!server) throw std::runtime_error(server.error().to_string());
    redis_ = std::move(*server);
    LatestReadingsTest::SetUp();
    connect_shared_tier(redis_->url());
  }

  // Writes to Redis behind the service's back, under the key form the service uses, so the local
  // copy is not updated.
  void put(const std::string& key, const std::string& text) {
    auto stored = io_.run(redis_cache_set(*state_->cache.redis(), redis_cache_key(key), text, 60s));
    if (!stored) throw std::runtime_error(stored.error().to_string());
  }

  std::unique_ptr<fixtures::RedisServer> redis_;
};

// However often a text was answered before, each hit answers what Redis holds at that moment.
// Each text is asked several times so that some thread of the pool sees it again.
TEST_F(LatestRedisTest, EachRedisHitAnswersTheTextRedisHoldsNow) {
  // Has to match the key the service forms for a request without a look-back, hence the 7.
  const std::string key = "latest:20:lookbackDays=7";
  const auto miss = latest("serialNumbers=20");
  ASSERT_EQ(miss.status, 200u) << miss.body;
  const auto stored = redis_value(key);
  ASSERT_TRUE(stored);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(latest("serialNumbers=20").body, miss.body);

  // The same length, another value.
  std::string changed = *stored;
  const auto at = changed.find("21.5");
  ASSERT_NE(at, std::string::npos) << changed;
  // Four characters replace four, so a comparison by length alone could not tell the texts apart.
  changed.replace(at, 4, "22.5");
  const struct {
    const char* name;
    std::string text;
    double air_temp;
  } cases[] = {{"changed", changed, 22.5}, {"back", *stored, 21.5}, {"changed again", changed, 22.5}};
  // The middle case returns to a text already answered before, so remembering only that a text was
  // seen is not enough; its rows must match too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(key, c.text);
    auto rows = read_sensor_rows_json(c.text);
    ASSERT_TRUE(rows);
    // Built from the text with the service's own reader and writer, for a comparison of the whole
    // body. The air_temp check below does not depend on them.
    const std::string expected = latest_rows_response(*rows).body;
    for (int i = 0; i < 6; ++i) {
      const auto reply = latest("serialNumbers=20");
      ASSERT_EQ(reply.status, 200u) << reply.body;
      EXPECT_EQ(reply.body, expected);
      EXPECT_EQ(body(reply)["data"][0]["air_temp"], c.air_temp);
    }
  }

  // A text the reader refuses is passed over; the local copy of the last hit answers.
  put(key, std::string(changed.size(), ' '));
  EXPECT_EQ(body(latest("serialNumbers=20"))["data"][0]["air_temp"], 22.5);
  // The 4 + 3 * 6 = 22 answers from Redis are not counted as local hits; only this last fallback
  // is.
  EXPECT_EQ(stats().hits, 1u);
}

}  // namespace
}  // namespace vellmor::timescale_api
