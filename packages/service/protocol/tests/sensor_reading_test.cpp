/*
 * Checks how sensor readings are written as JSON and read back. written() serializes one reading,
 * read_text() parses text strictly and hands the result to read_sensor_readings, and sample()
 * gives the row that several tests start from and alter. The writer puts out its keys in a fixed
 * order with null for an absent value; the reader also takes them in another order. bulk_body_json
 * joins written rows into one request body.
 */
#include "vellmor/protocol/sensor_reading.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::protocol {
namespace {

using namespace std::chrono;

std::string written(const SensorReading& r) {
  std::string out;
  serialize_sensor_reading(r, out);
  return out;
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. The text must be
// acceptable to the strict parser, as the parsed value is used right after the check; errors in
// the rows themselves are returned to the caller.
expected<std::vector<SensorReading>, ReadingsError> read_text(std::string_view text) {
  auto parsed = vellmor::json::parse_strict(text);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return read_sensor_readings(*parsed);
}

SensorReading sample() {
  SensorReading r;
  r.serial_number = 305419896;
  // The second member counts the nanoseconds on top of the whole second.
  r.time = ReadingTime{sys_days(2024y / March / 5) + 7h + 8min + 9s, 0};
  r.source = "ble-desktop";
  // The only optional measurement that is set, so the others are written as null.
  r.air_temp = 21.5;
  return r;
}

TEST(SensorReadingJson, OneCompactObjectWithEveryKeyInOrder) {
  EXPECT_EQ(written(sample()),
            R"({"serial_number":305419896,"time":"2024-03-05T07:08:09Z","source":"ble-desktop","air_temp":21.5,)"
            R"("humidity":null,"vpd":null,"cal_vwc":null,"cal_ec":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,)"
            R"("soil_temp":null,"battery_level":null,"raw_vwc":null,"raw_ec":null,"rssi":null,"snr":null,"co2":null})");
  auto r = sample();
  r.serial_number = -7;
  r.source = "a\"b\\c\n";
  // Whole doubles keep their .0 and negative zero keeps its sign. NaN and infinity have no JSON
  // form and are written as null, just like an absent value.
  r.air_temp = 21.0;
  r.humidity = -0.0;
  r.vpd = std::numeric_limits<double>::quiet_NaN();
  r.co2 = std::numeric_limits<double>::infinity();
  const auto text = written(r);
  EXPECT_NE(text.find(R"("serial_number":-7,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("source":"a\"b\\c\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("air_temp":21.0,"humidity":-0.0,"vpd":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("co2":null})"), std::string::npos) << text;
}

TEST(SensorReadingJson, TimeTextForFractionsLeapSecondsAndFarYears) {
  const sys_seconds base = sys_days(2024y / March / 5) + 7h + 8min + 9s;
  // The fraction gets 3, 6 or 9 digits, whichever is the shortest that loses nothing: 120000000 ns
  // gives .120, while 1 ns needs all nine. Nanoseconds above one full second stand for a leap
  // second, so 23:59:59 with 1500000000 becomes 23:59:60.500. Year 10000 gets a plus sign, and
  // year -1 a minus and four digits.
  const std::pair<ReadingTime, const char*> cases[] = {
      {{base, 120'000'000}, "2024-03-05T07:08:09.120Z"},
      {{base, 123'456'000}, "2024-03-05T07:08:09.123456Z"},
      {{base, 1}, "2024-03-05T07:08:09.000000001Z"},
      {{base, 0}, "2024-03-05T07:08:09Z"},
      {{sys_days(2016y / December / 31) + 23h + 59min + 59s, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},
      {{sys_days(year(10000) / January / 1), 0}, "+10000-01-01T00:00:00Z"},
      {{sys_days(year(-1) / January / 1), 0}, "-0001-01-01T00:00:00Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(format_reading_time(time), text);
}

TEST(SensorReadingJson, WrittenNumbersReadBackBitIdentical) {
  auto r = sample();
  // Hard cases for number text: 0.1 + 0.2 is 0.30000000000000004 and needs 17 digits, 5e-324 is
  // the smallest positive double and 1.7976931348623157e308 the largest finite one.
  r.humidity = 0.1 + 0.2;
  r.vpd = -0.0;
  r.cal_vwc = 5e-324;
  r.cal_ec = 1.7976931348623157e308;
  r.soil_temp = std::numeric_limits<double>::quiet_NaN();
  r.time.nanos = 999'999'999;
  const auto back = read_text("[" + written(r) + "]");
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 1u);
  const auto& b = back->front();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*b.humidity), std::bit_cast<std::uint64_t>(*r.humidity));
  // Asks for the sign bit, because -0.0 == 0.0 holds and a plain comparison would let a lost sign
  // pass.
  EXPECT_TRUE(std::signbit(*b.vpd));
  EXPECT_EQ(b.cal_vwc, r.cal_vwc);
  EXPECT_EQ(b.cal_ec, r.cal_ec);
  EXPECT_FALSE(b.soil_temp) << "NaN is written as null and reads as absent";
  // The row read back has no soil_temp, so it is cleared here too; a NaN would not even equal
  // itself. The comparison of whole rows then also covers the 999999999 nanoseconds.
  r.soil_temp.reset();
  EXPECT_EQ(b, r);
}

TEST(SensorReadingJson, ReaderAcceptsWhatTheRowsMayHold) {
  // The offset is applied, so 09:08:09+02:00 is 07:08:09 UTC. The unknown key extra is skipped
  // together with its nested value, and integers such as 400 are accepted for floating-point
  // fields. A null humidity and an absent vpd both read as empty.
  const auto read = read_text(
      R"([{"co2":400,"source":"x","time":"2024-03-05T09:08:09+02:00","serial_number":1,"extra":{"a":[1]},)"
      R"("air_temp":21,"humidity":null}])");
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& r = read->front();
  EXPECT_EQ(r.time, (ReadingTime{sys_days(2024y / March / 5) + 7h + 8min + 9s, 0}));
  EXPECT_EQ(r.air_temp, 21.0);
  EXPECT_EQ(r.co2, 400.0);
  EXPECT_FALSE(r.humidity);
  EXPECT_FALSE(r.vpd);
  // Both ends of the signed 64-bit range must survive exactly; a detour through double would round
  // 9223372036854775807 up to 2^63.
  const auto big = read_text(R"([{"serial_number":9223372036854775807,"time":"2024-03-05T07:08:09Z","source":""},)"
                             R"({"serial_number":-9223372036854775808,"time":"2024-03-05T07:08:09Z","source":""}])");
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->at(0).serial_number, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(big->at(1).serial_number, std::numeric_limits<std::int64_t>::min());
}

TEST(SensorReadingJson, ReaderRefusals) {
  // serial_number has to be spelled as an integer: 12.0 and 1e3 are refused although their values
  // are whole, and 9223372036854775808 is one above the largest allowed. The three required fields
  // may be neither absent nor of another type, while measurements may be null but not text or a
  // boolean. The number in the message is the position in the array, so one bad second row fails
  // the whole read as readings[1].
  const std::pair<const char*, const char*> cases[] = {
      {R"({"serial_number":1})", "readings: expected an array"},
      {R"([1])", "readings[0]: expected an object"},
      {R"([{"serial_number":1,"time":"2024-03-05T07:08:09Z"}])", "readings[0]: missing field source"},
      {R"([{"serial_number":1,"source":"x"}])", "readings[0]: missing field time"},
      {R"([{"time":"2024-03-05T07:08:09Z","source":"x"}])", "readings[0]: missing field serial_number"},
      {R"([{"serial_number":12.0,"time":"2024-03-05T07:08:09Z","source":"x"}])",
       "readings[0]: serial_number must be a signed 64-bit integer"},
      {R"([{"serial_number":1e3,"time":"2024-03-05T07:08:09Z","source":"x"}])",
       "readings[0]: serial_number must be a signed 64-bit integer"},
      {R"([{"serial_number":9223372036854775808,"time":"2024-03-05T07:08:09Z","source":"x"}])",
       "readings[0]: serial_number must be a signed 64-bit integer"},
      {R"([{"serial_number":"1","time":"2024-03-05T07:08:09Z","source":"x"}])",
       "readings[0]: serial_number must be a signed 64-bit integer"},
      {R"([{"serial_number":1,"time":"2024-03-05 07:08","source":"x"}])",
       "readings[0]: time is not an RFC 3339 date-time"},
      {R"([{"serial_number":1,"time":5,"source":"x"}])", "readings[0]: time must be a string"},
      {R"([{"serial_number":1,"time":"2024-03-05T07:08:09Z","source":null}])", "readings[0]: source must be a string"},
      {R"([{"serial_number":1,"time":"2024-03-05T07:08:09Z","source":"x"},)"
       R"({"serial_number":1,"time":"2024-03-05T07:08:09Z","source":"x","co2":"400"}])",
       "readings[1]: co2 must be a number or null"},
      {R"([{"serial_number":1,"time":"2024-03-05T07:08:09Z","source":"x","vpd":true}])",
       "readings[0]: vpd must be a number or null"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = read_text(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
  // The strict reader refuses a repeated key before the rows are looked at.
  EXPECT_FALSE(vellmor::json::parse_strict(R"([{"source":"x","source":"y"}])"));
}

TEST(SensorReadingJson, BulkBodyJoinsTheRows) {
  const SensorReading rows[] = {sample(), sample()};
  const auto body = bulk_body_json(rows);
  const std::string one = written(sample());
  // Rows are joined by commas with none after the last, in exactly the form the serializer gives
  // for a single reading. With no rows the body is still complete JSON with an empty array.
  EXPECT_EQ(body, "{\"readings\":[" + one + "," + one + "]}");
  EXPECT_EQ(bulk_body_json({}), "{\"readings\":[]}");
}

}  // namespace
}  // namespace vellmor::protocol
