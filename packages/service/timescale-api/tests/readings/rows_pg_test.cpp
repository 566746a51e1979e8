// Row decoding against real statements on the readings database.

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/timescale_api/readings/rows.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono;

// Builds a microsecond UTC instant from calendar parts. The parts are simply added to midnight, so
// at(2024, 5, 1, 12, 5) is 12:05 on that day and an omitted part counts as zero.
pg::Timestamp at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, std::int64_t us = 0) {
  return pg::Timestamp(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(min) + seconds(s) +
         microseconds(us);
}

// `pattern` ({} or {0}: the name) for each measurement, in the measurement order, joined by ",".
std::string measurement_list(std::string_view pattern) {
  // An empty result marks the first key, so the comma goes between names and never in front: "{}"
  // gives "air_temp,humidity,..." and "avg({0}) AS {0}" gives "avg(air_temp) AS air_temp,...".
  std::string out;
  for (const auto key : kMeasurementKeys) {
    if (!out.empty()) out += ",";
    // The pattern is only known at run time, and fmt::runtime is what lets format accept a string
    // it cannot check while compiling.
    out += fmt::format(fmt::runtime(pattern), key);
  }
  return out;
}

// A missing `from` is reported as a test failure, because the unchanged statement would otherwise
// be run as if it had been altered. EXPECT is used since ASSERT cannot return from a function with
// a result.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw, so the text goes back unchanged after the failure above.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The aggregate columns under the row's field names; the four raw-only averages are NULL.
std::string cagg_select_list() {
  // The order differs from the row's on purpose, with co2 first and serial_number last, so
  // decoding succeeds only by column name. The NULLs carry a cast because a bare NULL would come
  // back as text instead of a double.
  return "avg_co2 AS co2, bucket, avg_air_temp AS air_temp, avg_humidity AS humidity, avg_vpd AS vpd, "
         "avg_cal_vwc AS cal_vwc, avg_cal_ec AS cal_ec, avg_battery_level AS battery_level, "
         "avg_soil_temp AS soil_temp, NULL::double precision AS raw_vwc, NULL::double precision AS raw_ec, "
         "avg_soil_vwc AS soil_vwc, NULL::double precision AS bulk_ec, NULL::double precision AS pore_ec, "
         "avg_rssi AS rssi, avg_snr AS snr, serial_number";
}

// Gives each test its own pool on the database named by fresh_readings_database. The tests count
// rows without filtering by serial number, so they rely on vellmor_data holding nothing but their
// own inserts.
class RowsDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed parse ends SetUp and the test body is skipped; pool_ is then still empty, which
    // TearDown's reset accepts.
    auto connect = pg::ConnectOptions::parse(testing::fresh_readings_database("rows"));
    ASSERT_TRUE(connect) << connect.error().to_string();
    pool_.emplace(io_.executor(), std::move(*connect));
  }
  void TearDown() override { pool_.reset(); }

  // Passes the pool's query through io_ and returns the outcome as a plain value, leaving the
  // caller to judge an error.
  expected<pg::Result, pg::Error> run(std::string sql, pg::Params params = {}) {
    return io_.run(pool_->query(std::move(sql), std::move(params)));
  }
  // For statements that must succeed. The text is copied into run() rather than moved, since the
  // failure message still prints it. After a failure the caller gets a default Result and the test
  // goes on.
  pg::Result query(std::string sql, pg::Params params = {}) {
    auto result = run(sql, std::move(params));
    EXPECT_TRUE(result) << sql << ": " << result.error().to_string();
    return result ? std::move(*result) : pg::Result();
  }

  // Inserts (serial, time, 'lora', air_temp) rows.
  void insert_air_temps(std::int64_t serial, const std::vector<std::pair<pg::Timestamp, double>>& points) {
    // One statement per point, with the parameters bound in the order $1, $2, $3. The fixed 'lora'
    // is what min(source) later returns for a bucket.
    for (const auto& [time, air_temp] : points) {
      query("INSERT INTO vellmor_data (serial_number, time, source, air_temp) VALUES ($1, $2, 'lora', $3)",
            pg::Params().int8(serial).timestamptz(time).float8(air_temp));
    }
  }

  // Declared ahead of pool_, so it is constructed first and destroyed last; the pool is built on
  // its executor.
  fixtures::IoThreads io_{2};
  std::optional<pg::Pool> pool_;  // before io_ goes
};

TEST_F(RowsDatabaseTest, SensorRowsByPosition) {
  const std::string columns(kSensorRowColumns);
  // RETURNING uses the same column list as the SELECT further down, so an insert's result goes
  // through the same positional decoder. The measurements not named here stay NULL.
  const auto inserted = query(fmt::format("INSERT INTO vellmor_data (serial_number, time, source, air_temp, humidity, "
                                          "co2) VALUES ($1, $2, $3, $4, $5, $6) RETURNING {}",
                                          columns),
                              pg::Params()
                                  .int8(305419896)
                                  .timestamptz(at(2024, 5, 1, 12, 0, 0, 123456))
                                  .text("lora")
                                  .float8(21.0)
                                  .float8(std::numeric_limits<double>::quiet_NaN())
                                  .float8(415.5));
  const auto returned = sensor_rows_from_result(inserted);
  ASSERT_TRUE(returned) << returned.error().to_string();
  ASSERT_EQ(returned->size(), 1u);
  const SensorRow& row = returned->front();
  EXPECT_EQ(row.serial_number, 305419896);
  EXPECT_EQ(row.time, at(2024, 5, 1, 12, 0, 0, 123456));
  EXPECT_EQ(row.source, "lora");
  // The value is an optional compared with a plain double, so an absent one fails here as well.
  EXPECT_EQ(row.values[0], 21.0);
  // NaN is unequal to itself, so presence and NaN are checked apart. The ASSERT also guards the
  // dereference that follows.
  ASSERT_TRUE(row.values[1]);
  EXPECT_TRUE(std::isnan(*row.values[1]));
  EXPECT_EQ(row.values[14], 415.5);
  // Indexes 0, 1 and 14 were inserted as air_temp, humidity and co2; the twelve between them must
  // come back absent.
  for (std::size_t i = 2; i < 14; ++i) EXPECT_FALSE(row.values[i]) << kMeasurementKeys[i];

  // Half a second before the epoch is a negative microsecond count with a fraction, and the empty
  // source must stay distinct from NULL.
  query("INSERT INTO vellmor_data (serial_number, time, source, soil_temp) VALUES (-5, '1969-12-31 23:59:59.5+00', "
        "'', 18.25)");
  // Serial -5 sorts ahead of 305419896, so front() is the row just inserted and back() the earlier
  // one.
  const auto selected = query(fmt::format("SELECT {} FROM vellmor_data ORDER BY serial_number", columns));
  const auto rows = sensor_rows_from_result(selected);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  SensorRow early{-5, at(1969, 12, 31, 23, 59, 59, 500000), "", {}};
  // Index 11 is soil_temp in the sensor row's measurement order.
  early.values[11] = 18.25;
  EXPECT_EQ(rows->front(), early);
  // The NaN row is compared through its JSON, as == would fail on it. NaN becomes null, .123456 is
  // cut to .123 and 21.0 is written as 21.
  EXPECT_EQ(json::json_stringify(sensor_row_to_json(rows->back())),
            R"({"serial_number":"305419896","time":"2024-05-01T12:00:00.123Z","source":"lora","air_temp":21,)"
            R"("humidity":null,"vpd":null,"cal_vwc":null,"cal_ec":null,"raw_vwc":null,"raw_ec":null,)"
            R"("battery_level":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,"soil_temp":null,"rssi":null,)"
            R"("snr":null,"co2":415.5})");
  const std::string cached = sensor_rows_json(*rows);
  EXPECT_NE(cached.find(R"("time":"2024-05-01T12:00:00.123Z","source":"lora","air_temp":21.0,"humidity":null,)"),
            std::string::npos)
      << cached;

  // A NULL in the first three columns, or a column of another type, fails the whole result.
  const std::string refused[] = {
      fmt::format("SELECT serial_number, time, NULLIF(source, '') AS source, {} FROM vellmor_data",
                  measurement_list("{}")),
      fmt::format("SELECT serial_number::numeric, time, source, {} FROM vellmor_data", measurement_list("{}")),
      fmt::format("SELECT serial_number, time::timestamp, source, {} FROM vellmor_data", measurement_list("{}")),
      fmt::format("SELECT serial_number, time, source, air_temp::real, {} FROM vellmor_data",
                  measurement_list("{}").substr(std::string_view("air_temp,").size())),
      "SELECT serial_number, time, source FROM vellmor_data",
  };
  // Each statement is valid SQL with one thing wrong in its columns. With NULLIF only the row of
  // serial -5 gets a NULL source, yet the good row is lost too. In the ::real case substr drops
  // "air_temp," so that the cast column takes its place and the positions still match.
  for (const auto& sql : refused) {
    const auto failed = sensor_rows_from_result(query(sql));
    ASSERT_FALSE(failed) << sql;
    EXPECT_EQ(failed.error().kind, pg::ErrorKind::Decode) << sql << ": " << failed.error().to_string();
  }
}

TEST_F(RowsDatabaseTest, AggregateAndBucketRowsByName) {
  // The first two points share the 12:00 bucket and average (20 + 22) / 2 = 21; the third is alone
  // in the 13:00 bucket with 30.
  insert_air_temps(7, {{at(2024, 5, 1, 12, 5), 20.0}, {at(2024, 5, 1, 12, 20), 22.0}, {at(2024, 5, 1, 13, 10), 30.0}});
  // Fills the aggregate for the whole day before it is read. TimescaleDB does not allow this call
  // inside a transaction block, so it has to be a statement of its own.
  query("CALL refresh_continuous_aggregate('cagg_vellmor_data_1hour', '2024-05-01T00:00:00Z', '2024-05-02T00:00:00Z')");

  const auto caggs =
      cagg_rows_from_result(query("SELECT " + cagg_select_list() + " FROM cagg_vellmor_data_1hour ORDER BY bucket"));
  ASSERT_TRUE(caggs) << caggs.error().to_string();
  // Only air_temp was inserted, and an average over nothing but NULLs is NULL, so the other
  // fourteen values stay absent.
  CaggRow first{7, at(2024, 5, 1, 12), {}};
  first.values[0] = 21.0;
  CaggRow second{7, at(2024, 5, 1, 13), {}};
  second.values[0] = 30.0;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*caggs, (std::vector<CaggRow>{first, second}));
  const auto one = decode_cagg_row(query("SELECT " + cagg_select_list() + " FROM cagg_vellmor_data_1hour ORDER BY "
                                         "bucket DESC LIMIT 1"),
                                   0);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(*one, second);

  // A missing measurement column, a NULL bucket or a numeric in place of a double fails.
  const std::string refused[] = {
      "SELECT serial_number, bucket FROM cagg_vellmor_data_1hour",
      "SELECT " + replace_once(cagg_select_list(), " bucket,", " NULL::timestamptz AS bucket,") +
          " FROM cagg_vellmor_data_1hour",
      "SELECT " + replace_once(cagg_select_list(), "avg_co2 AS", "avg_co2::numeric AS") + " FROM cagg_vellmor_data_1hour",
  };
  // No co2 was inserted, so avg_co2 is NULL in both rows: the numeric case is refused for the
  // column's type, not for a value in it.
  for (const auto& sql : refused) {
    const auto failed = cagg_rows_from_result(query(sql));
    ASSERT_FALSE(failed) << sql;
    EXPECT_EQ(failed.error().kind, pg::ErrorKind::Decode) << failed.error().to_string();
  }

  const std::string averages = measurement_list("avg({0}) AS {0}");
  const std::string bucketed = "FROM vellmor_data GROUP BY serial_number, bucket ORDER BY bucket";
  const auto with_source = time_bucket_rows_from_result(query(
      "SELECT serial_number, time_bucket('1 hour', time) AS bucket, min(source) AS source, " + averages + " " + bucketed));
  ASSERT_TRUE(with_source) << with_source.error().to_string();
  ASSERT_EQ(with_source->size(), 2u);
  EXPECT_EQ(with_source->front().source, "lora");
  EXPECT_EQ(with_source->front().values[0], 21.0);
  EXPECT_EQ(with_source->back().values[0], 30.0);
  const std::string reply = json::json_stringify(time_bucket_row_to_json(with_source->front()));
  // rfind with position 0 matches only at the start, which makes it a prefix test.
  EXPECT_EQ(reply.rfind(R"({"serial_number":"7","bucket":"2024-05-01T12:00:00.000Z","source":"lora","air_temp":21,)", 0),
            0u)
      << reply;

  // No source column, a NULL and a value that is not text all leave the source out.
  const std::string sourceless[] = {
      "SELECT " + averages + ", time_bucket('1 hour', time) AS bucket, serial_number " + bucketed,
      "SELECT serial_number, time_bucket('1 hour', time) AS bucket, NULL::text AS source, " + averages + " " + bucketed,
      "SELECT serial_number, time_bucket('1 hour', time) AS bucket, 5 AS source, " + averages + " " + bucketed,
  };
  // The first statement also puts the averages ahead of the bucket and the serial number, which
  // only decoding by name can sort out.
  for (const auto& sql : sourceless) {
    const auto rows = time_bucket_rows_from_result(query(sql));
    ASSERT_TRUE(rows) << sql << ": " << rows.error().to_string();
    ASSERT_EQ(rows->size(), 2u) << sql;
    EXPECT_FALSE(rows->front().source) << sql;
    EXPECT_EQ(rows->front().values[0], 21.0) << sql;
    const std::string text = json::json_stringify(time_bucket_row_to_json(rows->front()));
    // An absent source leaves the key out of the object altogether, unlike a measurement, which is
    // written as null.
    EXPECT_EQ(text.find("source"), std::string::npos) << text;
  }
  // Row 1 is the second bucket, since the statement orders by bucket.
  const auto direct = decode_time_bucket_row(query(sourceless[0]), 1);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(direct->bucket, at(2024, 5, 1, 13));
}

TEST_F(RowsDatabaseTest, SeriesPointsRefuseNumericXAndNullY) {
  insert_air_temps(9, {{at(2024, 5, 1, 12, 5), 20.0}, {at(2024, 5, 1, 13, 10), 30.0}});
  query("CALL refresh_continuous_aggregate('cagg_vellmor_data_1hour', '2024-05-01T00:00:00Z', '2024-05-02T00:00:00Z')");

  // The cast to bigint comes before the multiplication, so x stays an integer in milliseconds; the
  // first refused statement below leaves it out.
  const auto series = query(
      "SELECT avg_air_temp AS y, (extract(epoch FROM bucket)::bigint * 1000) AS x FROM cagg_vellmor_data_1hour "
      "WHERE serial_number = $1 ORDER BY bucket",
      pg::Params().int8(9));
  ASSERT_EQ(series.row_count(), 2);
  std::vector<SeriesPointRow> points;
  for (int row = 0; row < series.row_count(); ++row) {
    const auto point = decode_series_point_row(series, row);
    ASSERT_TRUE(point) << point.error().to_string();
    points.push_back(*point);
  }
  // 12:00 UTC is 1714564800 s, times 1000 for x; the next bucket is 3600000 ms later.
  EXPECT_EQ(points, (std::vector<SeriesPointRow>{{1714564800000, 20.0}, {1714568400000, 30.0}}));

  const std::string refused[] = {
      "SELECT extract(epoch FROM bucket) * 1000 AS x, avg_air_temp AS y FROM cagg_vellmor_data_1hour",
      "SELECT extract(epoch FROM bucket)::bigint * 1000 AS x, avg_humidity AS y FROM cagg_vellmor_data_1hour",
      "SELECT extract(epoch FROM bucket)::bigint * 1000 AS x FROM cagg_vellmor_data_1hour",
      "SELECT NULL::bigint AS x, avg_air_temp AS y FROM cagg_vellmor_data_1hour",
      "SELECT extract(epoch FROM bucket)::bigint * 1000 AS x, avg_air_temp::real AS y FROM cagg_vellmor_data_1hour",
  };
  // Beside the uncast x, these give a NULL y (no humidity was inserted), no y column, a NULL x and
  // a real in place of a double.
  for (const auto& sql : refused) {
    const auto result = query(sql);
    // Row 0 has to exist, or the failure below would say nothing about the columns.
    ASSERT_GT(result.row_count(), 0) << sql;
    const auto failed = decode_series_point_row(result, 0);
    ASSERT_FALSE(failed) << sql;
    EXPECT_EQ(failed.error().kind, pg::ErrorKind::Decode) << sql << ": " << failed.error().to_string();
  }
}

}  // namespace
}  // namespace vellmor::timescale_api
