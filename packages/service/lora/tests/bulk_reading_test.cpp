#include "vellmor/lora/bulk_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellmor::lora {
namespace {

using namespace std::chrono;

ReadingTime at(sys_days day, seconds since_midnight = {}, std::uint32_t nanos = 0) {
  return ReadingTime{day + since_midnight, nanos};
}

TEST(ReadingTime, WrittenWithTheFewestExactFractionDigits) {
  const sys_days day = 2025y / June / 1;
  const std::pair<ReadingTime, const char*> cases[] = {
      {at(day, 12h), "2025-06-01T12:00:00Z"},
      {at(day, 12h, 250'000'000), "2025-06-01T12:00:00.250Z"},
      {at(day, 12h, 1'000), "2025-06-01T12:00:00.000001Z"},
      {at(day, 12h, 123'456'700), "2025-06-01T12:00:00.123456700Z"},
      {at(day, 23h + 59min + 59s, 999'999'999), "2025-06-01T23:59:59.999999999Z"},
      {at(sys_days(9999y / December / 31), 23h + 59min + 59s), "9999-12-31T23:59:59Z"},
      {at(sys_days(0000y / January / 1)), "0000-01-01T00:00:00Z"},
      {at(sys_days(1969y / December / 31), 5s), "1969-12-31T00:00:05Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(format_reading_time(time), text);
  EXPECT_EQ(format_reading_time(ReadingTime::from(system_clock::time_point(1500ms))), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format_reading_time(ReadingTime::from(system_clock::time_point(-1500ms))), "1969-12-31T23:59:58.500Z");
}

TEST(ReadingTime, ReadsRfc3339AndConvertsToUtc) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-01T00:00:00+02:00", "2024-12-31T22:00:00Z"},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2025-01-01t00:00:00z", "2025-01-01T00:00:00Z"},
      {"2025-01-01 10:30:00-05:30", "2025-01-01T16:00:00Z"},
      {"2025-06-01T12:00:00.5Z", "2025-06-01T12:00:00.500Z"},
      {"2025-06-01T12:00:00.123456789123Z", "2025-06-01T12:00:00.123456789Z"},
      {"2024-02-29T23:59:59.000Z", "2024-02-29T23:59:59Z"},
      {"2025-01-01T00:00:00-00:00", "2025-01-01T00:00:00Z"},
  };
  for (const auto& [text, utc] : cases) {
    const auto time = parse_reading_time(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(format_reading_time(*time), utc) << text;
  }
}

TEST(ReadingTime, RefusesWhatIsNotAnRfc3339DateTime) {
  for (const char* text : {"2025-01-01", "2025-01-01T00:00:00", "2025-01-01T00:00Z", "2025-01-01X00:00:00Z",
                           "2025-1-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                           "2025-01-01T24:00:00Z", "2025-01-01T00:60:00Z", "2025-06-30T23:59:60Z",
                           "2025-01-01T00:00:00.Z", "2025-01-01T00:00:00+0200", "2025-01-01T00:00:00+24:00",
                           "2025-01-01T00:00:00Z ", " 2025-01-01T00:00:00Z", "0000-01-01T00:00:00+00:01",
                           "9999-12-31T23:59:59-00:01", "", "1737000000"}) {
    EXPECT_FALSE(parse_reading_time(text)) << text;
  }
}

TEST(BulkBody, NumbersNullsAndTextAsTheApiReadsThem) {
  BulkReading reading;
  reading.serial_number = 9007199254740993;  // 2^53 + 1 travels exactly
  reading.time = at(2025y / January / 2, 3h + 4min + 5s, 6'000'000);
  reading.source = "line\n\"quoted\" \\ é";
  reading.air_temp = 72.0;
  reading.humidity = -0.0;
  reading.vpd = 1.34;
  reading.cal_vwc = 1e-7;
  reading.cal_ec = 1e21;
  reading.soil_vwc = std::numeric_limits<double>::quiet_NaN();
  reading.bulk_ec = std::numeric_limits<double>::infinity();
  reading.pore_ec = 0.1 + 0.2;
  reading.rssi = -95.0;
  const BulkReading rows[] = {reading, BulkReading{}};
  EXPECT_EQ(bulk_body_json(rows),
            R"({"readings":[{"serial_number":9007199254740993,"time":"2025-01-02T03:04:05.006Z",)"
            R"("source":"line\n\"quoted\" \\ é","air_temp":72.0,"humidity":-0.0,"vpd":1.34,"cal_vwc":1e-7,)"
            R"("cal_ec":1e+21,"soil_vwc":null,"bulk_ec":null,"pore_ec":0.30000000000000004,"soil_temp":null,)"
            R"("battery_level":null,"raw_vwc":null,"raw_ec":null,"rssi":-95.0,"snr":null,"co2":null},)"
            R"({"serial_number":0,"time":"1970-01-01T00:00:00Z","source":"","air_temp":null,"humidity":null,)"
            R"("vpd":null,"cal_vwc":null,"cal_ec":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,)"
            R"("soil_temp":null,"battery_level":null,"raw_vwc":null,"raw_ec":null,"rssi":null,"snr":null,)"
            R"("co2":null}]})");
}

}  // namespace
}  // namespace vellmor::lora
