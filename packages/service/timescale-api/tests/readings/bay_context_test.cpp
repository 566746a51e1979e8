// The bay context route over seeded readings in a real PostgreSQL readings database.
#include "vellmor/timescale_api/readings/bay_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace {

// Checks how the newest reading of a group of sensors becomes the bay context answer: first with
// the plain function over rows built in memory, then with the route handler over seeded rows, and
// last through the router, where the key is checked. Expected bodies are exact JSON text, made by
// context or, when no reading qualifies, taken from kAllNull. The seed uses times relative to
// now(), since the route ignores readings that are too old, such as the one from 8 days ago.
constexpr std::string_view kAllNull =
    R"({"drybacks":[],"ecMovingAvg":[],"latestVwc":null,"latestEc":null,"temperatureC":null,"humidityPct":null})";

// The arguments are pasted in as raw JSON, so "null" gives a JSON null and "31.5" a number. The
// two lists are empty in each expected body.
std::string context(std::string_view vwc, std::string_view ec, std::string_view temperature,
                    std::string_view humidity) {
  return fmt::format(
      R"({{"drybacks":[],"ecMovingAvg":[],"latestVwc":{},"latestEc":{},"temperatureC":{},"humidityPct":{}}})", vwc,
      ec, temperature, humidity);
}

// A reading with the named measurements set; the rest absent.
SensorRow reading(std::int64_t serial, std::int64_t seconds, std::vector<std::pair<std::string_view, double>> values) {
  SensorRow row;
  row.serial_number = serial;
  row.time = pg::Timestamp(std::chrono::seconds(seconds));
  row.source = "lora";
  // Finds the slot by name, because row.values is indexed in the order of kMeasurementKeys. A name
  // that is not in that table sets nothing and raises no error, so a typing mistake here would
  // look like an absent measurement.
  for (const auto& [key, value] : values) {
    for (std::size_t i = 0; i < kMeasurementKeys.size(); ++i) {
      if (kMeasurementKeys[i] == key) row.values[i] = value;
    }
  }
  return row;
}

TEST(BayContextFromReadings, TakesEachValueFromTheFirstFilledColumnOfTheNewestReading) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    std::vector<SensorRow> rows;
    std::string expected;
  };
  // Water content is taken from soil_vwc, then cal_vwc, then raw_vwc; conductivity from pore_ec,
  // then cal_ec, bulk_ec and raw_ec. A column that is present ends the search even if it is
  // infinite: soil_vwc = inf with cal_vwc = 31.5 gives null, not 31.5. The newest row is chosen
  // before its columns are looked at, so a gap in it is not filled from an older row.
  const Case cases[] = {
      {"no rows", {}, std::string(kAllNull)},
      {"soil_vwc and pore_ec first",
       {reading(1, 10, {{"soil_vwc", 40}, {"cal_vwc", 31.5}, {"raw_vwc", 20}, {"pore_ec", 2.5}, {"cal_ec", 1.1},
                        {"bulk_ec", 1.2}, {"raw_ec", 0.9}, {"air_temp", 21.5}, {"humidity", 55}})},
       context("40", "2.5", "21.5", "55")},
      {"cal_vwc and cal_ec next",
       {reading(1, 10, {{"cal_vwc", 31.5}, {"raw_vwc", 20}, {"cal_ec", 1.1}, {"bulk_ec", 1.2}})},
       context("31.5", "1.1", "null", "null")},
      {"raw_vwc and bulk_ec next", {reading(1, 10, {{"raw_vwc", 20}, {"bulk_ec", 1.2}, {"raw_ec", 0.9}})},
       context("20", "1.2", "null", "null")},
      {"raw_ec last", {reading(1, 10, {{"raw_ec", 0.9}})}, context("null", "0.9", "null", "null")},
      {"a non-finite value is null and stops the search",
       {reading(1, 10, {{"soil_vwc", inf}, {"cal_vwc", 31.5}, {"air_temp", -inf}})},
       context("null", "null", "null", "null")},
      {"the newest reading wins, not the last row",
       {reading(1, 20, {{"soil_vwc", 11}}), reading(2, 10, {{"soil_vwc", 22}, {"pore_ec", 3}})},
       context("11", "null", "null", "null")},
      {"values never mix readings",
       {reading(1, 10, {{"pore_ec", 3}}), reading(2, 20, {{"soil_vwc", 22}})},
       context("22", "null", "null", "null")},
      {"on a tie the last row wins",
       {reading(1, 20, {{"soil_vwc", 11}}), reading(2, 20, {{"soil_vwc", 22}}), reading(3, 5, {{"soil_vwc", 33}})},
       context("22", "null", "null", "null")},
  };
  for (const auto& c : cases) {
    // Comparing the serialised text also pins the order of the keys and the way numbers are
    // printed, for example 40 and not 40.0.
    EXPECT_EQ(json::json_stringify(bay_context_from_readings(c.rows)), c.expected) << c.label;
  }
}

// Sensor 11: a recent reading with soil_vwc and pore_ec NULL, and an older one. Sensor 12: only a
// reading of 8 days ago. Sensors 13 and 14: readings of one and the same recent time.
constexpr std::string_view kSeed =
    "TRUNCATE vellmor_data; INSERT INTO vellmor_data (serial_number, time, source, soil_vwc, cal_vwc, raw_vwc, "
    "pore_ec, cal_ec, bulk_ec, raw_ec, air_temp, humidity) VALUES "
    "(11, now() - interval '1 hour', 'lora', NULL, 31.5, 12, NULL, NULL, 1.2, 0.4, 22.5, 61), "
    "(11, now() - interval '2 hours', 'lora', 50, 50, 50, 5, 5, 5, 5, 5, 5), "
    "(12, now() - interval '8 days', 'lora', 40, 40, 40, 4, 4, 4, 4, 4, 4), "
    "(13, date_trunc('second', now()) - interval '30 minutes', 'lora', 13, NULL, NULL, 1.3, NULL, NULL, NULL, 13, 13), "
    "(14, date_trunc('second', now()) - interval '30 minutes', 'mobile', 14, NULL, NULL, 1.4, NULL, NULL, NULL, 14, "
    "14)";

class BayContextRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seeding runs after the members are built, when the database exists. The ASSERT stops a test
    // whose seed failed, so it does not go on to compare answers from an empty table.
    auto seeded = testing::shared_pg().sql(kSeed, database_);
    ASSERT_TRUE(seeded) << seeded.error().to_string();
  }

  http::Response get(std::string_view query) {
    http::Request request;
    request.method = "GET";
    request.target = fmt::format("/vision/bay-context{}", query);
    return io_.run(get_bay_context(state_, std::move(request)));
  }

  // The initialisers run in this order: the URL supplies the database name and the state, and the
  // state also needs the executor of io_, so io_ comes first and is destroyed last.
  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("bay_context");
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = testing::make_state(io_.executor(), url_, [](ApiSettings& s) {
    s.api_key = "bay-test-key";
    s.scoped_keys = {{"functions-key", ApiScope::Functions}};
  });
};

TEST_F(BayContextRouteTest, AnswersFromTheNewestRecentReadingOfTheNamedSensors) {
  struct Case {
    std::string query;
    std::string expected;
  };
  // Sensor 11's newest row has no soil_vwc, pore_ec or cal_ec, so the answer falls back to cal_vwc
  // 31.5 and bulk_ec 1.2 and ignores the complete but older row. With "11,13", sensor 13 wins
  // because its reading is 30 minutes old against one hour. Sensors 13 and 14 share one time,
  // since now() is constant within the seeding statement, and 14 wins whichever is named first.
  const Case cases[] = {
      {"?bay=11", context("31.5", "1.2", "22.5", "61")},
      {"?bay=%20%2011%20,12", context("31.5", "1.2", "22.5", "61")},
      {"?bay=12", std::string(kAllNull)},      // only a reading older than 7 days
      {"?bay=999,1000", std::string(kAllNull)},  // no readings at all
      {"?bay=13,14", context("14", "1.4", "14", "14")},
      {"?bay=14,13", context("14", "1.4", "14", "14")},  // row order, not request order, breaks the tie
      {"?bay=11,13", context("13", "1.3", "13", "13")},
      {"?bay=13abc,x,-", context("13", "1.3", "13", "13")},  // leading digits count, items without are skipped
      {"?bay=abc", std::string(kAllNull)},
      {"?bay=,,", std::string(kAllNull)},
  };
  for (const auto& c : cases) {
    const auto reply = get(c.query);
    EXPECT_EQ(reply.status, 200u) << c.query;
    EXPECT_EQ(reply.headers.get("content-type"), "application/json") << c.query;
    EXPECT_EQ(reply.body, c.expected) << c.query;
  }
}

TEST_F(BayContextRouteTest, AMissingOrBlankBayIs400) {
  // %20, %09 and %0A are space, tab and newline, so a value of whitespace alone counts as missing.
  // Text without digits, such as "abc", is not blank and gets a 200 with nulls instead.
  for (const auto* query : {"", "?bay=", "?bay=%20%20%20", "?bay=%09%0A", "?other=11"}) {
    const auto reply = get(query);
    EXPECT_EQ(reply.status, 400u) << query;
    EXPECT_EQ(reply.body, R"({"success":false,"error":"bay required"})") << query;
  }
}

TEST_F(BayContextRouteTest, ASerialBeyondBigintIs500WithTheServerMessage) {
  const auto reply = get("?bay=99999999999999999999");
  EXPECT_EQ(reply.status, 500u);
  // The message shows 100000000000000000000 where twenty nines were sent, because the number
  // passes through a double and the nearest one is 10^20. The value then fails as a bigint, so the
  // reply is 500 and not 400.
  EXPECT_EQ(reply.body, R"({"success":false,"error":"value \"100000000000000000000\" is out of range for type bigint"})");
}

TEST_F(BayContextRouteTest, OnlyTheMasterKeyReachesTheRoute) {
  const auto handler = build_router(state_);
  // Goes through the built router, unlike get above, so the key in the header decides whether the
  // handler is reached.
  const auto send = [&](std::string_view key) {
    http::Request request;
    request.method = "GET";
    request.target = "/vision/bay-context?bay=11";
    request.headers.add("x-api-key", std::string(key));
    return io_.run(handler(std::move(request)));
  };
  // The functions key is a valid key with a scope, yet this route is not open to it, so the answer
  // is 403. The same request with the master key gives the normal body.
  EXPECT_EQ(send("functions-key").status, 403u);
  const auto reply = send("bay-test-key");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, context("31.5", "1.2", "22.5", "61"));
}

TEST(BayContextRouteFailure, ADatabaseWithoutTheReadingsTableIs500) {
  const std::string url = testing::fresh_empty_database("bay_context_empty");
  fixtures::IoThreads io;
  {
    // The state lives in an inner block, so it is gone before the io object whose executor it
    // uses.
    const auto state = testing::make_state(io.executor(), url);
    http::Request request;
    request.method = "GET";
    request.target = "/vision/bay-context?bay=11";
    const auto reply = io.run(get_bay_context(state, std::move(request)));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"success":false,"error":"relation \"vellmor_data\" does not exist"})");
    // No serial number: no query runs, so no failure either.
    http::Request letters;
    letters.method = "GET";
    letters.target = "/vision/bay-context?bay=abc";
    EXPECT_EQ(io.run(get_bay_context(state, std::move(letters))).body, kAllNull);
  }
}

}  // namespace
}  // namespace vellmor::timescale_api
