/*
 * Checks the two routes that average readings into time buckets: a plain form that mixes all
 * sources, and a form that keeps one row per source. The fixture stores seven readings, and most
 * tests call a handler directly and compare the parsed reply with averages worked out from those
 * rows. Rows come back by ascending serial number and, within a serial, newest bucket first. The
 * last test sends the same queries through the router and expects the same answers.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "query_test_support.hpp"

namespace vellmor::timescale_api {
namespace {

using testing::keys_of;
using Json = nlohmann::ordered_json;

// Covers 1 May, which leaves out the reading of 3 May. It has no leading or trailing "&", so
// callers add their own.
constexpr const char* kDay = "fromDate=2024-05-01T00:00:00Z&toDate=2024-05-02T00:00:00Z";

class TimeBucketsTest : public testing::QueryRouteTest {
 protected:
  void SetUp() override {
    QueryRouteTest::SetUp();
    // For serial 100 the 10 o'clock values 20, 22 and 30 average 24, and with the 10 from 11:10
    // the day averages 82/4 = 20.5. The 99 on 3 May would upset these figures if the date range
    // were ignored. Infinity and NaN stand alone in their bucket, so the averages become
    // non-finite too.
    sql("INSERT INTO vellmor_data (serial_number, time, source, air_temp, vpd, co2) VALUES "
        "(100, '2024-05-01T10:05:00Z', 'lora', 20, NULL, NULL),"
        "(100, '2024-05-01T10:20:00Z', 'lora', 22, NULL, NULL),"
        "(100, '2024-05-01T10:40:00Z', 'mobile', 30, NULL, NULL),"
        "(100, '2024-05-01T11:10:00Z', 'ble', 10, 'Infinity', 'NaN'),"
        "(200, '2024-05-01T10:10:00Z', 'lora', 5, NULL, NULL),"
        "(200, '2024-05-01T12:10:00Z', 'lora', 7, NULL, NULL),"
        "(100, '2024-05-03T10:00:00Z', 'lora', 99, NULL, NULL)");
  }

  http::Response timeseries(const std::string& query) { return call(&get_timeseries, "/api/v1/data/timeseries?" + query); }
  http::Response source_aware(const std::string& query) {
    return call(&get_source_aware, "/api/v1/data/source-aware?" + query);
  }

  // (serial, bucket, source or "-") of every row of a reply.
  static std::vector<std::tuple<std::string, std::string, std::string>> row_ids(const http::Response& reply) {
    std::vector<std::tuple<std::string, std::string, std::string>> ids;
    const Json parsed = body(reply);
    // Iterates over the named local, which keeps the parsed document alive for the whole loop.
    for (const auto& row : parsed["data"]) {
      // "-" marks a row without a source member, so one helper serves both forms.
      ids.emplace_back(row["serial_number"], row["bucket"], row.contains("source") ? row["source"] : Json("-"));
    }
    return ids;
  }
};

// The serials are requested in descending order but answered in ascending order, and 300, which
// has no readings, adds no row.
TEST_F(TimeBucketsTest, PlainFormAveragesHourlyWithoutSource) {
  const auto reply = timeseries(std::string("serialNumbers=300,200,100&") + kDay);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const Json parsed = body(reply);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"success", "data"}));
  EXPECT_EQ(row_ids(reply), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                {"100", "2024-05-01T11:00:00.000Z", "-"},
                                {"100", "2024-05-01T10:00:00.000Z", "-"},
                                {"200", "2024-05-01T12:00:00.000Z", "-"},
                                {"200", "2024-05-01T10:00:00.000Z", "-"}}));

  const Json& eleven = parsed["data"][0];
  // The ordered JSON type keeps members as they were written, so this checks their sequence as
  // well as their names.
  EXPECT_EQ(keys_of(eleven), (std::vector<std::string>{"serial_number", "bucket", "air_temp", "humidity", "vpd",
                                                       "cal_vwc", "cal_ec", "raw_vwc", "raw_ec", "battery_level",
                                                       "soil_vwc", "bulk_ec", "pore_ec", "soil_temp", "rssi", "snr",
                                                       "co2"}));
  EXPECT_EQ(eleven["air_temp"], 10.0);
  // An infinite and a NaN average, and averages over NULLs only, are all null.
  EXPECT_TRUE(eleven["vpd"].is_null());
  EXPECT_TRUE(eleven["co2"].is_null());
  EXPECT_TRUE(eleven["humidity"].is_null());
  // (20 + 22 + 30) / 3, across lora and mobile readings alike.
  EXPECT_EQ(parsed["data"][1]["air_temp"], 24.0);
}

// Without an interval this form uses finer buckets than the plain one: 10:05, 10:20 and 10:40 fall
// into 10:00, 10:15 and 10:30.
TEST_F(TimeBucketsTest, GroupedFormAppliesOnlyTheTwoSourceFilters) {
  using Ids = std::vector<std::tuple<std::string, std::string, std::string>>;
  const Ids all = {{"100", "2024-05-01T11:00:00.000Z", "ble"},    {"100", "2024-05-01T10:30:00.000Z", "mobile"},
                   {"100", "2024-05-01T10:15:00.000Z", "lora"},   {"100", "2024-05-01T10:00:00.000Z", "lora"},
                   {"200", "2024-05-01T12:00:00.000Z", "lora"},   {"200", "2024-05-01T10:00:00.000Z", "lora"}};
  const Ids lora = {all[2], all[3], all[4], all[5]};
  const Ids mobile = {all[1]};
  // Only the exact values lora and mobile filter. Anything else, including ble, which has a
  // reading, another letter case or a repeated parameter, returns all rows instead of an error or
  // an empty list.
  const struct {
    const char* source;
    Ids expected;
  } cases[] = {
      {"", all},
      {"&source=all", all},
      {"&source=lora", lora},
      {"&source=mobile", mobile},
      {"&source=LORA", all},
      {"&source=ble", all},
      {"&source=", all},
      {"&source=lora&source=mobile", all},
  };
  for (const auto& c : cases) {
    const auto reply = source_aware(std::string("serialNumbers=100,200&") + kDay + c.source);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(row_ids(reply), c.expected) << c.source;
  }
}

// The interval reaches the database as text, with the space written either as %20 or as +.
TEST_F(TimeBucketsTest, UsesTheIntervalTextUnchanged) {
  const auto day = timeseries(std::string("serialNumbers=100&bucketInterval=1%20day&") + kDay);
  ASSERT_EQ(day.status, 200u) << day.body;
  ASSERT_EQ(body(day)["data"].size(), 1u);
  EXPECT_EQ(body(day)["data"][0]["bucket"], "2024-05-01T00:00:00.000Z");
  EXPECT_EQ(body(day)["data"][0]["air_temp"], 20.5);

  const auto seconds = source_aware(std::string("serialNumbers=100,200&bucketInterval=90+seconds&") + kDay);
  ASSERT_EQ(seconds.status, 200u) << seconds.body;
  EXPECT_EQ(body(seconds)["data"].size(), 6u);
  // Buckets of 90 seconds fall on multiples of 90 from midnight: 11:10:00 is second 40200, and 446
  // * 90 = 40140 is 11:09:00.
  EXPECT_EQ(body(seconds)["data"][0]["bucket"], "2024-05-01T11:09:00.000Z");

  // An empty interval is not treated as a missing one: it does not fall back to the default but
  // fails in the database like any other bad text.
  const struct {
    const char* interval;
    const char* message;
  } bad[] = {
      {"abc", "invalid input syntax for type interval: \"abc\""},
      {"", "invalid input syntax for type interval: \"\""},
  };
  for (const auto& c : bad) {
    const auto reply = timeseries(std::string("serialNumbers=100&") + kDay + "&bucketInterval=" + c.interval);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(body(reply), testing::QueryRouteTest::failure(c.message)) << reply.body;
  }
}

TEST_F(TimeBucketsTest, RefusesMissingSerialsBeforeDates) {
  // The second case has both a bad serial and a bad date, which fixes the order of the two checks.
  const struct {
    const char* query;
    const char* error;
  } cases[] = {
      {"", "serialNumbers required"},
      {"serialNumbers=abc&fromDate=nope", "serialNumbers required"},
      {"serialNumbers=100&fromDate=nope&toDate=2024-05-02", "Valid fromDate and toDate required"},
      {"serialNumbers=100&toDate=2024-05-02", "Valid fromDate and toDate required"},
      {"serialNumbers=100&fromDate=2024-05-01", "Valid fromDate and toDate required"},
      {"serialNumbers=100&fromDate=2024-05-01&toDate=", "Valid fromDate and toDate required"},
  };
  for (const auto& c : cases) {
    for (const auto handler : {&get_timeseries, &get_source_aware}) {
      // The handler is passed in directly, so the timeseries path serves for both.
      const auto reply = call(handler, std::string("/api/v1/data/timeseries?") + c.query);
      EXPECT_EQ(reply.status, 400u) << c.query;
      EXPECT_EQ(body(reply), failure(c.error)) << c.query;
    }
  }
}

// A range that ends before it starts is not an error. The exact body shows that data is an empty
// array, not null or missing.
TEST_F(TimeBucketsTest, EmptyRangesAndUnknownSerialsGiveAnEmptyArray) {
  for (const std::string& query : {std::string("serialNumbers=100&fromDate=2024-05-02&toDate=2024-05-01"),
                                  std::string("serialNumbers=300&") + kDay}) {
    const auto reply = timeseries(query);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"success":true,"data":[]})") << query;
  }
}

TEST_F(TimeBucketsTest, DatabaseRefusalsAnswer500WithTheServerMessage) {
  // The serial is too large for bigint. The message shows 1 followed by twenty zeros rather than
  // the twenty nines sent, the value that a double rounds them to.
  const auto reply = timeseries(std::string("serialNumbers=99999999999999999999&") + kDay);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(body(reply), failure("value \"100000000000000000000\" is out of range for type bigint")) << reply.body;
}

TEST_F(TimeBucketsTest, TheRowLimitCountsRowsOverAllSerials) {
  // Without the limit there would be four rows. A limit per serial would keep all four, since
  // neither serial has more than two; a limit over the whole result cuts the last row of 200.
  rebuild_state([](ApiSettings& settings) { settings.query_row_limit = 3; });
  const auto reply = timeseries(std::string("serialNumbers=200,100&") + kDay);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(row_ids(reply), (std::vector<std::tuple<std::string, std::string, std::string>>{
                                {"100", "2024-05-01T11:00:00.000Z", "-"},
                                {"100", "2024-05-01T10:00:00.000Z", "-"},
                                {"200", "2024-05-01T12:00:00.000Z", "-"}}));
}

TEST_F(TimeBucketsTest, RoutesThroughTheRouter) {
  const std::string query = std::string("?serialNumbers=100&") + kDay + "&source=lora";
  const auto plain = route("/api/v1/data/timeseries" + query);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // substr(1) drops the leading "?", because the helpers add one themselves.
  EXPECT_EQ(body(plain), body(timeseries(query.substr(1))));
  const auto grouped = route("/api/v1/data/source-aware" + query);
  ASSERT_EQ(grouped.status, 200u) << grouped.body;
  EXPECT_EQ(body(grouped), body(source_aware(query.substr(1))));
  EXPECT_EQ(body(grouped)["data"][0]["source"], "lora");
}

}  // namespace
}  // namespace vellmor::timescale_api
