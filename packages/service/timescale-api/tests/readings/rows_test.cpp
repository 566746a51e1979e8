/*
 * Checks, without a database, how reading rows are taken from a request body, written as reply
 * JSON, and written to and read back from cached text. A body passes through parse_lenient into
 * sensor_row_from_json, which reports one error message; the cached readers take raw text and fail
 * as a whole on a single fault. Replies and cached text differ in their numbers: 21 in a reply is
 * 21.0 in the cache. Measurements are addressed by index throughout, and an index can mean
 * different fields in a sensor row and an aggregate row.
 */
#include "vellmor/timescale_api/readings/rows.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/number_text.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {

// Readable failures: the rows with their instants in microseconds.
static void print_values(const Measurements& values, std::ostream* os) {
  // An absent value prints as a dash, so the position in the output still tells the index.
  for (const auto& value : values) {
    if (value) {
      *os << ' ' << *value;
    } else {
      *os << " -";
    }
  }
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the row's own
// namespace, outside rows_test.
[[maybe_unused]] static void PrintTo(const SensorRow& row, std::ostream* os) {
  *os << "{" << row.serial_number << " @" << row.time.time_since_epoch().count() << "us \"" << row.source << "\"";
  print_values(row.values, os);
  *os << "}";
}
[[maybe_unused]] static void PrintTo(const CaggRow& row, std::ostream* os) {
  *os << "{" << row.serial_number << " @" << row.bucket.time_since_epoch().count() << "us";
  print_values(row.values, os);
  *os << "}";
}

namespace rows_test {

using namespace std::chrono;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Text that does not parse is reported as a failure and replaced by a default Value, so the caller
// never dereferences an empty result.
json::Value body(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// UTC calendar parts added to midnight. The last one is in microseconds, so 123 ms is passed as
// 123000.
pg::Timestamp at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, std::int64_t us = 0) {
  return pg::Timestamp(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(min) + seconds(s) +
         microseconds(us);
}

// All fifteen measurements absent; tests start here and set only the indexes they care about.
Measurements none() { return Measurements{}; }

// ---- one reading of a request body ----

struct BodyCase {
  const char* body;
  const char* error;  // the one message, or nullptr when the reading is accepted
};

// The checks run as serial number, time, source, then measurements, and cases with two faults pin
// that order: a bad time together with a bad air_temp reports the date. A missing serial number or
// time has a different text from an explicit null, while a missing and a null source share one.
TEST(SensorRowFromJson, RefusesWithTheFirstFailingChecksText) {
  const BodyCase cases[] = {
      {R"([1,2])", "sensor reading must be an object"},
      {R"("reading")", "sensor reading must be an object"},
      {R"(null)", "sensor reading must be an object"},
      {R"({"time":"2024-05-01T12:00:00Z","source":"lora"})", "serial_number cannot be null"},
      {R"({"serial_number":null,"time":"2024-05-01T12:00:00Z","source":"lora"})", "value is not a valid bigint"},
      {R"({"serial_number":1.5,"time":"2024-05-01T12:00:00Z","source":"lora"})", "value is not a valid bigint"},
      {R"({"serial_number":true,"time":"2024-05-01T12:00:00Z","source":"lora"})", "value is not a valid bigint"},
      {R"({"serial_number":"12a","time":"2024-05-01T12:00:00Z","source":"lora"})", "value is not a valid bigint"},
      // The serial number's fault is the only one reported.
      {R"({"serial_number":"x","time":false,"source":null})", "value is not a valid bigint"},
      {R"({"serial_number":1,"source":"lora"})", "time cannot be null"},
      {R"({"serial_number":1,"time":null,"source":"lora"})", "value is not a valid date"},
      {R"({"serial_number":1,"time":false,"source":"lora"})", "value is not a valid date"},
      {R"({"serial_number":1,"time":true,"source":"lora"})", "value is not a valid date"},
      {R"({"serial_number":1,"time":"not a date","source":"lora"})", "value is not a valid date"},
      {R"({"serial_number":1,"time":{},"source":"lora"})", "value is not a valid date"},
      {R"({"serial_number":1,"time":"bad","air_temp":"abc"})", "value is not a valid date"},
      {R"({"serial_number":1,"time":0})", "source is not a valid string"},
      {R"({"serial_number":1,"time":0,"source":null})", "source is not a valid string"},
      {R"({"serial_number":1,"time":0,"source":5,"air_temp":"abc"})", "source is not a valid string"},
      {R"({"serial_number":1,"time":0,"source":"s","air_temp":"abc"})", "value is not a valid double"},
      {R"({"serial_number":1,"time":0,"source":"s","co2":true})", "value is not a valid double"},
      {R"({"serial_number":1,"time":0,"source":"s","snr":" 1.5"})", "value is not a valid double"},
      {R"({"serial_number":1,"time":0,"source":"s","rssi":[1]})", "value is not a valid double"},
      {R"({"serial_number":1,"time":0,"source":""})", nullptr},
      {R"({"serial_number":"-7","time":0,"source":"s","air_temp":null,"other":true})", nullptr},
  };
  for (const auto& c : cases) {
    const auto row = sensor_row_from_json(body(c.body));
    // The accepted cases show that an empty source is allowed, that a serial number may be a
    // signed string, that a null measurement counts as absent and that an unknown key is ignored.
    if (c.error == nullptr) {
      EXPECT_TRUE(row) << c.body << ": " << row.error().message;
    } else {
      ASSERT_FALSE(row) << c.body;
      EXPECT_EQ(row.error().message, c.error) << c.body;
    }
  }
}

TEST(SensorRowFromJson, ReadsTheFieldsInFieldOrder) {
  // The keys come in a shuffled order and humidity is a string, so fields are found by name and
  // numeric text is read as a number.
  const auto row = sensor_row_from_json(body(
      R"({"humidity":"48.5","source":"lora","air_temp":71,"time":"2024-05-01T12:00:00Z","serial_number":305419896})"));
  ASSERT_TRUE(row) << row.error().message;
  Measurements values = none();
  values[0] = 71.0;
  values[1] = 48.5;
  EXPECT_EQ(*row, (SensorRow{305419896, at(2024, 5, 1, 12), "lora", values}));

  struct Serial {
    const char* body;
    std::int64_t expected;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, ...992.
  // The string form never becomes a double, so it keeps the last digit and reaches the lowest
  // 64-bit value. Leading zeros do not mean octal: "0012" is 12.
  const Serial serials[] = {
      {R"({"serial_number":"0012","time":0,"source":"s"})", 12},
      // A JSON number above 2^53 is a double first; its text form is exact.
      {R"({"serial_number":9007199254740993,"time":0,"source":"s"})", 9007199254740992},
      {R"({"serial_number":"9007199254740993","time":0,"source":"s"})", 9007199254740993},
      {R"({"serial_number":"-9223372036854775808","time":0,"source":"s"})", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& s : serials) {
    const auto parsed = sensor_row_from_json(body(s.body));
    ASSERT_TRUE(parsed) << s.body;
    EXPECT_EQ(parsed->serial_number, s.expected) << s.body;
  }

  // A numeric time counts milliseconds from the epoch, so 0 is a real instant and not a missing
  // one.
  const auto epoch = sensor_row_from_json(body(R"({"serial_number":1,"time":0,"source":""})"));
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->time, pg::Timestamp{});
  EXPECT_EQ(epoch->source, "");
  EXPECT_EQ(epoch->values, none());
  // Entry 1 is the time, because the object keeps its fields in writing order after serial_number.
  EXPECT_EQ(json::json_stringify(sensor_row_to_json(*epoch).as_object()[1].second), R"("1970-01-01T00:00:00.000Z")");

  // 1714564800123 ms is 12:00:00 plus 123 ms. The spaces around the source are kept, not trimmed.
  const auto millis = sensor_row_from_json(body(R"({"serial_number":1,"time":1714564800123,"source":" lora "})"));
  ASSERT_TRUE(millis);
  EXPECT_EQ(millis->time, at(2024, 5, 1, 12, 0, 0, 123000));
  EXPECT_EQ(millis->source, " lora ");
}

TEST(SensorRowFromJson, NonFiniteMeasurementsAreAbsent) {
  // 1e400 and "1e999" overflow a double to infinity. Such values, and the spelled-out infinities
  // and NaN, leave the measurement absent and the row accepted, whereas text like "abc" refuses
  // the row.
  const auto row = sensor_row_from_json(body(
      R"({"serial_number":1,"time":0,"source":"s","air_temp":1e400,"humidity":-1e400,"vpd":"inf",)"
      R"("cal_vwc":"NaN","cal_ec":"Infinity","raw_vwc":"1e999","raw_ec":"-0.5","co2":"415"})"));
  ASSERT_TRUE(row) << row.error().message;
  Measurements expected = none();
  // Only raw_ec (index 6) and co2 (index 14) are finite, and both arrive as strings.
  expected[6] = -0.5;
  expected[14] = 415.0;
  EXPECT_EQ(row->values, expected);
}

// ---- JSON forms ----

SensorRow sample_row() {
  // Gathers what the writers treat specially: a negative serial number, microseconds below the
  // millisecond, a quote and a non-ASCII letter in the source, and below them NaN, infinity and a
  // number written with an exponent.
  SensorRow row{-305419896, at(2024, 5, 1, 12, 0, 0, 123456), "lo\"ra\u00e9", none()};
  row.values[0] = 21.0;
  row.values[1] = kNaN;
  row.values[3] = kInf;
  row.values[5] = 0.1;
  row.values[14] = -1.5e-7;
  return row;
}

// The latest reply is written without a tree of values; it must stay what data_response makes of
// the rows' JSON objects, for every kind of value a row holds.
TEST(RowJson, LatestReplyIsTheDataReplyOfTheRowObjects) {
  // The lowest 64-bit serial number, an instant one microsecond before the epoch, and a source
  // with a tab, a control character, a backslash and a character outside the basic plane.
  SensorRow extremes{std::numeric_limits<std::int64_t>::min(), at(1969, 12, 31, 23, 59, 59, 999999),
                     "tab\t nul\x01 \\ \U0001F331", none()};
  // Negative zero, large and tiny magnitudes and an infinity test that both writers spell numbers
  // alike; 5e-324 is the smallest positive double.
  extremes.values[2] = -0.0;
  extremes.values[4] = 1e21;
  extremes.values[6] = 123456789.125;
  extremes.values[8] = -kInf;
  extremes.values[13] = 5e-324;
  // No row, one row and three rows cover the empty array, an array without a comma and one with
  // commas.
  const std::vector<std::vector<SensorRow>> cases = {{}, {sample_row()}, {sample_row(), extremes, sample_row()}};
  for (const auto& rows : cases) {
    json::Value data = json::Value::array();
    for (const auto& row : rows) data.push_back(sensor_row_to_json(row));
    // The reference reply, built through the tree of values. A change to data_response must be
    // matched in latest_rows_response, or the bodies compared below drift apart.
    const http::Response expected = data_response(200, true, std::move(data));
    const http::Response written = latest_rows_response(rows);
    EXPECT_EQ(written.status, expected.status);
    EXPECT_EQ(written.body, expected.body);
    EXPECT_EQ(written.headers.get("content-type"), expected.headers.get("content-type"));
    // Together with the content type, the equal count catches a header that only one of the two
    // replies sets.
    EXPECT_EQ(written.headers.size(), expected.headers.size());
  }
}

TEST(RowJson, ReplyObjectsKeepFieldOrderAndTruncateMilliseconds) {
  // Index 1 (NaN) and index 3 (infinity) both come out as null, the same as a value that was never
  // set.
  EXPECT_EQ(json::json_stringify(sensor_row_to_json(sample_row())),
            R"({"serial_number":"-305419896","time":"2024-05-01T12:00:00.123Z","source":"lo\"raé",)"
            R"("air_temp":21,"humidity":null,"vpd":null,"cal_vwc":null,"cal_ec":null,"raw_vwc":0.1,"raw_ec":null,)"
            R"("battery_level":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,"soil_temp":null,"rssi":null,)"
            R"("snr":null,"co2":-1.5e-7})");

  // Aggregate rows have their own measurement order: index 5 is battery_level and 6 is soil_temp,
  // where a sensor row has raw_vwc and raw_ec. The 999999 microseconds must become .999 and not
  // carry into the next second.
  CaggRow cagg{305419896, at(2024, 5, 1, 12, 0, 0, 999999), none()};
  cagg.values[5] = 87.0;  // battery_level, right after cal_ec
  cagg.values[6] = 18.25;
  EXPECT_EQ(json::json_stringify(cagg_row_to_json(cagg)),
            R"({"serial_number":"305419896","bucket":"2024-05-01T12:00:00.999Z","air_temp":null,"humidity":null,)"
            R"("vpd":null,"cal_vwc":null,"cal_ec":null,"battery_level":87,"soil_temp":18.25,"raw_vwc":null,)"
            R"("raw_ec":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,"rssi":null,"snr":null,"co2":null})");

  // The instant is -1 microsecond. Cutting toward zero would show 1970-01-01T00:00:00.000Z, so the
  // milliseconds have to be rounded down, toward the past.
  TimeBucketRow bucket{7, at(1969, 12, 31, 23, 59, 59, 999999), std::nullopt, none()};
  bucket.values[13] = 9.5;
  const std::string without = json::json_stringify(time_bucket_row_to_json(bucket));
  EXPECT_EQ(without.rfind(R"({"serial_number":"7","bucket":"1969-12-31T23:59:59.999Z","air_temp":null,)", 0), 0u)
      << without;
  EXPECT_EQ(without.find("source"), std::string::npos);
  EXPECT_NE(without.find(R"("snr":9.5,"co2":null})"), std::string::npos);
  // The same row with a source now has that key between bucket and air_temp; without one the key
  // is missing rather than null.
  bucket.source = "mobile";
  const std::string with = json::json_stringify(time_bucket_row_to_json(bucket));
  EXPECT_EQ(with.rfind(R"({"serial_number":"7","bucket":"1969-12-31T23:59:59.999Z","source":"mobile","air_temp":)", 0),
            0u)
      << with;
}

TEST(RowJson, CachedTextKeepsOneDecimalForIntegralValues) {
  EXPECT_EQ(sensor_rows_json({}), "[]");
  const SensorRow rows[] = {sample_row()};
  // Differs from the reply form of this row only in the brackets and in 21.0 for 21; 0.1 and
  // -1.5e-7 are spelled the same.
  EXPECT_EQ(sensor_rows_json(rows),
            R"([{"serial_number":"-305419896","time":"2024-05-01T12:00:00.123Z","source":"lo\"raé",)"
            R"("air_temp":21.0,"humidity":null,"vpd":null,"cal_vwc":null,"cal_ec":null,"raw_vwc":0.1,"raw_ec":null,)"
            R"("battery_level":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,"soil_temp":null,"rssi":null,)"
            R"("snr":null,"co2":-1.5e-7}])");

  CaggRow cagg{1, at(2024, 1, 1), none()};
  cagg.values[6] = 1000.0;  // soil_temp
  const CaggRow caggs[] = {cagg, cagg};
  const std::string one =
      R"({"serial_number":"1","bucket":"2024-01-01T00:00:00.000Z","air_temp":null,"humidity":null,"vpd":null,)"
      R"("cal_vwc":null,"cal_ec":null,"battery_level":null,"soil_temp":1000.0,"raw_vwc":null,"raw_ec":null,)"
      R"("soil_vwc":null,"bulk_ec":null,"pore_ec":null,"rssi":null,"snr":null,"co2":null})";
  // Rows are joined by a bare comma, without white space.
  EXPECT_EQ(cagg_rows_json(caggs), "[" + one + "," + one + "]");
}

TEST(RowJson, CachedTextReadsBackTruncatedToMilliseconds) {
  // Covers both ends of the 64-bit serial range, a time before the epoch, a five-digit year, an
  // empty source, and a source with a control character and a line break.
  std::vector<SensorRow> rows = {sample_row(),
                                 {std::numeric_limits<std::int64_t>::max(), at(1969, 7, 20, 20, 17, 40, 1), "", none()},
                                 {std::numeric_limits<std::int64_t>::min(), at(12345, 6, 7, 8, 9, 10), "\x01\n/",
                                  none()}};
  // Fifteen values, one per measurement, across the magnitudes where a number's text may change
  // between plain digits and an exponent.
  rows[1].values = {1.0,  -0.0, 1e300, 5e-324, 123456789.125, 1e16, 1e15, 0.00001, 1e-6, 2.5e20, -3.0, 7.0,
                    -95.0, 9.75, 415.0};
  const auto back = read_sensor_rows_json(sensor_rows_json(rows));
  ASSERT_TRUE(back) << back.error().message;
  // Starts from the rows written and then takes out what the text cannot carry: anything below a
  // millisecond, NaN and infinity.
  auto expected = rows;
  expected[0].time = at(2024, 5, 1, 12, 0, 0, 123000);
  expected[0].values[1].reset();  // NaN
  expected[0].values[3].reset();  // infinity
  expected[1].time = at(1969, 7, 20, 20, 17, 40);
  EXPECT_EQ(*back, expected);

  // 12:15 has no part below a millisecond and both values are finite, so the aggregate row must
  // come back unchanged.
  std::vector<CaggRow> caggs = {{42, at(2024, 5, 1, 12, 15), none()}};
  caggs[0].values[5] = 3.3;
  caggs[0].values[9] = 0.25;
  const auto caggs_back = read_cagg_rows_json(cagg_rows_json(caggs));
  ASSERT_TRUE(caggs_back) << caggs_back.error().message;
  EXPECT_EQ(*caggs_back, caggs);
}

// ---- cached texts ----

std::string nulls(int count) {
  // Each null brings its own leading comma, so the result can be appended straight after an
  // element of an array.
  std::string out;
  for (int i = 0; i < count; ++i) out += ",null";
  return out;
}

TEST(ReadRowsJson, ReadsArraysOffsetsEscapesAndSkipsUnknownKeys) {
  // A row may be a positional array (serial number, time, source, fifteen values) or an object
  // with keys in another order, unknown ones skipped with their nested values. Offsets are applied
  // to give UTC: 14:00:00.5+02:00 is 12:00:00.5, and 06:29:59-05:30 is 11:59:59. A seventh
  // fraction digit is dropped, and measurements not named stay absent.
  const std::string text =
      " \n[ [\"42\", \"2024-05-01T14:00:00.5+02:00\", \"lora\", 1" + nulls(13) + ", 2.5e1 ] ,\r\n"
      R"({"extra":{"a":[1,{"b":null}],"c":"x\"y"},"co2":-7,"source":"\u00e9\ud83d\ude00\/","serial_number":-3,)"
      R"("time":"2024-05-01t06:29:59.1234567-05:30","more":[true,false,-0.5e-3]},)"
      R"({"serial_number":"+9","time":"2024-02-29 23:59:59z","source":"s"}] )";
  const auto rows = read_sensor_rows_json(text);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  Measurements first = none();
  first[0] = 1.0;
  first[14] = 25.0;
  EXPECT_EQ((*rows)[0], (SensorRow{42, at(2024, 5, 1, 12, 0, 0, 500000), "lora", first}));
  Measurements second = none();
  second[14] = -7.0;
  EXPECT_EQ((*rows)[1], (SensorRow{-3, at(2024, 5, 1, 11, 59, 59, 123456), "\u00e9\U0001F600/", second}));
  EXPECT_EQ((*rows)[2], (SensorRow{9, at(2024, 2, 29, 23, 59, 59), "s", none()}));

  // Without a source an aggregate array has 17 elements: the two leading fields, fourteen nulls
  // and the final 3, which is co2.
  const auto caggs = read_cagg_rows_json("[[42,\"2024-05-01T12:00:00Z\"" + nulls(14) + ",3]]");
  ASSERT_TRUE(caggs) << caggs.error().message;
  ASSERT_EQ(caggs->size(), 1u);
  EXPECT_EQ((*caggs)[0].values[14], 3.0);

  for (const char* empty : {"[]", " [ ]\n"}) {
    const auto none_read = read_cagg_rows_json(empty);
    ASSERT_TRUE(none_read) << empty;
    EXPECT_TRUE(none_read->empty());
  }
}

TEST(ReadRowsJson, AnyFaultFailsTheWholeText) {
  // A row that reads on its own, as asserted below, so the texts that extend it fail because of
  // what was added.
  const std::string good_cagg = R"({"serial_number":"1","bucket":"2024-05-01T12:00:00.000Z","air_temp":1.0})";
  const std::string cagg_texts[] = {
      "[" + good_cagg + R"(,{"serial_number":"1","air_temp":1.0}])",
      "[" + good_cagg + R"(,{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","air_temp":1.0,"air_temp":2.0}])",
      R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","x":1,"x":1}])",
      R"([{"bucket":"2024-05-01T12:00:00Z"}])",
      R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","air_temp":"21.0"}])",
      R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","co2":true}])",
      R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","co2":1e400}])",
      R"([{"serial_number":"1","bucket":1714564800000}])",
      R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","source":"lora"},3])",
      "[[1,\"2024-05-01T12:00:00Z\"" + nulls(14) + "]]",        // one value short
      "[[1,\"2024-05-01T12:00:00Z\"" + nulls(16) + "]]",        // one value too many
      "[" + good_cagg,                                            // cut short
      "[" + good_cagg + "] x",
      "[" + good_cagg + ",]",
      "{}",
      "",
      "  ",
      "[{\"serial_number\":\"1\",\"bucket\":\"2024-05-01T12:00:00Z\",\"x\":\"\xff\"}]",
  };
  ASSERT_TRUE(read_cagg_rows_json("[" + good_cagg + "]"));
  // The cached form is stricter than a request body: a measurement given as a string, or
  // overflowing as 1e400 does, is refused here. Skipped keys are checked too, for repeats and for
  // invalid UTF-8.
  for (const auto& text : cagg_texts) {
    EXPECT_FALSE(read_cagg_rows_json(text)) << text;
  }
  // The message checks pick their texts by position (0, 1 and 9), so inserting a case earlier in
  // the array shifts them.
  const auto missing = read_cagg_rows_json(cagg_texts[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `bucket`");
  const auto twice = read_cagg_rows_json(cagg_texts[1]);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `air_temp`");
  // Two fields and fourteen nulls make 16 elements, one fewer than an aggregate row needs.
  const auto short_array = read_cagg_rows_json(cagg_texts[9]);
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 16, expected 17 values");

  // Each time breaks one rule, among them a missing offset, a day the month lacks (2023 is no leap
  // year), hour 24, second 60, an offset without a colon and a dot without digits.
  const char* times[] = {"2024-05-01", "2024-05-01T12:00:00", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
                         "2024-05-01T24:00:00Z", "2024-05-01T12:00:60Z", "2024-05-01T12:00:00+0200",
                         "2024-05-01T12:00:00.Z", "2024-5-01T12:00:00Z", "2024-05-01T12:00:00Z ",
                         "2024-05-01T12:00:00+24:00", "2024-05-01X12:00:00Z"};
  // The largest offset minute of the day is accepted, so +24:00 in the list fails for its size and
  // not for its form.
  ASSERT_TRUE(read_cagg_rows_json(R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00+23:59"}])"));
  for (const char* time : times) {
    const std::string text = std::string(R"([{"serial_number":"1","bucket":")") + time + "\"}]";
    EXPECT_FALSE(read_cagg_rows_json(text)) << text;
  }

  const std::string sensor_texts[] = {
      R"([{"serial_number":"1","time":"2024-05-01T12:00:00Z"}])",
      R"([{"serial_number":"1","time":"2024-05-01T12:00:00Z","source":null}])",
      R"([{"serial_number":"1","time":"2024-05-01T12:00:00Z","source":5}])",
      R"([{"time":"2024-05-01T12:00:00Z","source":"s"}])",
      R"([{"serial_number":"1","bucket":"2024-05-01T12:00:00Z","source":"s"}])",
      "[[1,\"2024-05-01T12:00:00Z\",\"s\"" + nulls(14) + "]]",
      R"([{"serial_number":"1","time":"2024-05-01T12:00:00Z","source":"\ud800"}])",
      R"([{"serial_number":"1","time":"2024-05-01T12:00:00Z","source":"a)" "\n" R"("}])",
  };
  // An empty source is fine, which shows that the texts above fail for one that is missing, null
  // or not a string. They also cover a bucket key in place of time, an array with one value too
  // few, a lone surrogate and a raw line break inside a string.
  ASSERT_TRUE(read_sensor_rows_json(R"([{"serial_number":"1","time":"2024-05-01T12:00:00Z","source":""}])"));
  for (const auto& text : sensor_texts) {
    EXPECT_FALSE(read_sensor_rows_json(text)) << text;
  }
}

TEST(ReadRowsJson, SerialNumberFieldCases) {
  struct Case {
    const char* serial;
    std::int64_t value;
    const char* error;  // nullptr when read
  };
  const Case cases[] = {
      {"42", 42, nullptr},
      {"\"42\"", 42, nullptr},
      {"\"-9223372036854775808\"", std::numeric_limits<std::int64_t>::min(), nullptr},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
      {"42.0", 42, nullptr},
      {"1e20", 0, "integer is outside i64 range"},
      {"9223372036854775808", 0, "integer is outside i64 range"},
      {"4.5", 0, "integer is outside i64 range"},
      {"true", 0, "expected bigint string"},
      {"null", 0, "expected bigint string"},
      {"[42]", 0, "expected bigint string"},
      {"\"\"", 0, "cannot parse integer from empty string"},
      {"\" 42\"", 0, "invalid digit found in string"},
      {"\"4.0\"", 0, "invalid digit found in string"},
      {"\"9223372036854775808\"", 0, "number too large to fit in target type"},
  };
  // Every serial goes two ways, through a whole cached text and straight into
  // deserialize_bigint_field, and both must give the same value or the same message.
  for (const auto& c : cases) {
    const std::string text = std::string(R"([{"bucket":"2024-05-01T12:00:00Z","serial_number":)") + c.serial + "}]";
    const auto rows = read_cagg_rows_json(text);
    // A number as the cached text wrote it, not as a body would hold it.
    const std::string_view serial = c.serial;
    // Strings start with a quote and the other forms with a letter or bracket, so the first
    // character is enough to spot a number.
    const bool is_number = serial[0] == '-' || (serial[0] >= '0' && serial[0] <= '9');
    // Number carries the digits beside the double. 9223372036854775807 as a double alone would
    // round to 2^63 and no longer fit.
    const auto direct = deserialize_bigint_field(
        is_number ? json::Value(json::Number{std::string(serial), json::read_double(serial)}) : body(serial));
    if (c.error == nullptr) {
      ASSERT_TRUE(rows) << text << ": " << rows.error().message;
      EXPECT_EQ(rows->at(0).serial_number, c.value) << text;
      ASSERT_TRUE(direct) << c.serial;
      EXPECT_EQ(*direct, c.value) << c.serial;
    } else {
      // A fraction is judged by kind: the number 42.0 is whole and reads as 42, 4.5 is refused,
      // and in a string even "4.0" fails at the dot.
      ASSERT_FALSE(rows) << text;
      EXPECT_EQ(rows.error().message, c.error) << text;
      ASSERT_FALSE(direct) << c.serial;
      EXPECT_EQ(direct.error().message, c.error) << c.serial;
    }
  }
}

TEST(DeserializeTextField, ReadsOneStringAfterWhiteSpace) {
  // Receives how many characters were read, counting the leading white space and both quotes, so a
  // caller can carry on from there.
  std::size_t consumed = 0;
  const std::string_view text = " \t\r\n\"a\\\"b\\u00e9\\n\" ,rest";
  const auto value = deserialize_text_field(text, &consumed);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "a\"b\u00e9\n");
  // Reading stops right after the closing quote; the space before the comma is left for the
  // caller.
  EXPECT_EQ(text.substr(consumed), " ,rest");

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"  5", "invalid type: number, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
      {"\"abc", "EOF while parsing a string"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape"},
      {"\"\\q\"", "invalid escape"},
  };
  // White space alone gives the same end-of-input message as empty text, while a string that was
  // opened and not closed has its own.
  for (const auto& b : bad) {
    const auto read = deserialize_text_field(b.text);
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error().message, b.error) << b.text;
  }
}

}  // namespace rows_test
}  // namespace vellmor::timescale_api
