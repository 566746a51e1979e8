#include "vellmor/timescale_api/readings/plain_bulk.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/json/lenient_reader.hpp"

namespace vellmor::timescale_api {
namespace {

// What the generic way makes of a body: its rows, or nullopt where it answers an error.
std::optional<std::vector<SensorRow>> generic_rows(std::string_view text) {
  const auto body = json::parse_lenient(text);
  if (!body) return std::nullopt;
  const json::Value* readings = body->find("readings");
  if (readings == nullptr || !readings->is_array() || readings->as_array().empty()) return std::nullopt;
  std::vector<SensorRow> rows;
  for (const auto& item : readings->as_array()) {
    auto row = sensor_row_from_json(item);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The text in a buffer of its own size, so that reading past its end is an overflow the
// sanitizer sees.
struct ExactCopy {
  explicit ExactCopy(std::string_view text) : bytes(text.begin(), text.end()) {}
  operator std::string_view() const { return {bytes.data(), bytes.size()}; }
  std::vector<char> bytes;
};
ExactCopy exact_copy(std::string_view text) { return ExactCopy(text); }

constexpr const char* kReading = R"({"serial_number":5,"time":"2026-03-01T10:00:00.123Z","source":"lora","air_temp":21.5})";

TEST(PlainBulkBody, ReadsThePlainShapeAsTheGenericWayDoes) {
  const char* const bodies[] = {
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T10:00:00.123Z","source":"lora","air_temp":21.5}]})",
      // White space between every token, keys in another order, every value kind a reading takes.
      " \t\r\n{ \"readings\" : [ { \"co2\" : null , \"source\" : \"ble\" , \"time\" : \"2026-03-01T10:00:00Z\" ,"
      " \"serial_number\" : \"0042\" , \"vpd\" : 1.25 , \"rssi\" : -97 , \"snr\" : 7.5e0 } ] } \n",
      // All fifteen measurements; numbers of every grammar the reader takes; 1e400 is not measured.
      R"({"readings":[{"serial_number":9007199254740993,"time":1772359200000,"source":"s","air_temp":-0,)"
      R"("humidity":0.5,"vpd":1E+2,"cal_vwc":1e-2,"cal_ec":10,"raw_vwc":123456789.123456789,"raw_ec":1e400,)"
      R"("battery_level":3.3,"soil_vwc":0,"bulk_ec":-1.5,"pore_ec":2,"soil_temp":19.25,"rssi":-80,"snr":9,"co2":400}]})",
      // Many readings of one shape, a time in another form, a source in UTF-8.
      R"({"readings":[{"serial_number":1,"time":"2026-03-01","source":"b"},)"
      R"({"serial_number":2,"time":"2026-03-01","source":"s)" "\xC3\xA9" R"("},)"
      R"({"serial_number":3,"time":"2026-03-01","source":"x"}]})",
      // A reading without measurements and one with only some.
      R"({"readings":[{"serial_number":7,"time":"2026-03-01T00:00:00Z","source":""},)"
      R"({"serial_number":8,"time":"2026-03-01T00:00:00Z","source":"x","soil_temp":4}]})",
      // Decimals either side of the one-division reading (15 and 16 digits, leading zeros
      // counted), an upper-case exponent, negative zero.
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","air_temp":123456789012345,)"
      R"("humidity":1234567890123456,"vpd":0.00000000000001,"cal_vwc":0.000000000000001,"cal_ec":-0.0,)"
      R"("raw_vwc":9.87654321098765,"raw_ec":2.5E-3,"battery_level":-7}]})",
  };
  for (const char* text : bodies) {
    const auto expected = generic_rows(text);
    ASSERT_TRUE(expected.has_value()) << text;
    const auto plain = read_plain_bulk_body(exact_copy(text));
    ASSERT_TRUE(plain.has_value()) << text;
    EXPECT_EQ(*plain, *expected) << text;
  }
}

TEST(PlainBulkBody, LeavesEveryOtherBodyToTheGenericWay) {
  const std::string reading = kReading;
  const std::vector<std::string> bodies = {
      "",
      "[]",
      R"({"readings":[]})",
      R"({"readings":{}})",
      R"({"readings":[)" + reading + "]",
      R"({"readings":[)" + reading + "]}x",
      R"({"readings":[)" + reading + "],}",
      R"({"readings":[)" + reading + ",]}",
      R"({"readings":[)" + reading + R"(],"note":1})",
      R"({"note":1,"readings":[)" + reading + "]}",
      R"({"read\u0069ngs":[)" + reading + "]}",
      R"({"readings":[)" + reading + "," + reading + "]} ",  // accepted: the control case
      R"({"readings":[{"serial_number":5,"serial_number":6,"time":"2026-03-01T00:00:00Z","source":"x"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","note":1}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","air_temp":[1]}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","air_temp":{}}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"a\"b"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"b\u00e9"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"a)" "\x01" R"(b"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"a)" "\xC3" R"(b"}]})",
      R"({"readings":[{"serial_number":01,"time":"2026-03-01T00:00:00Z","source":"x"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":1.}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":-}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":tru}]})",
      // Well-formed, but a reading the generic way refuses with its own text.
      R"({"readings":[{"serial_number":5.5,"time":"2026-03-01T00:00:00Z","source":"x"}]})",
      R"({"readings":[{"serial_number":5,"time":"not a date","source":"x"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":7}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":true}]})",
      // A measurement the generic way reads from a string or refuses as a boolean.
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":"1.25"}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":false}]})",
      R"({"readings":[{"time":"2026-03-01T00:00:00Z","source":"x"}]})",
      R"({"readings":[{}]})",
      // Keys next to the expected one, numbers cut short, a body that ends inside a key.
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","air_tem":1}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","air_temp_":1}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":1e}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":nul}]})",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","air_te)",
      R"({"readings":[{"serial_number":5,"time":"2026-03-01T00:00:00Z","source":"x","vpd":12)",
  };
  for (const auto& text : bodies) {
    const auto plain = read_plain_bulk_body(exact_copy(text));
    if (text.ends_with("]} ")) {
      ASSERT_TRUE(plain.has_value()) << text;
      EXPECT_EQ(plain->size(), 2u);
      continue;
    }
    EXPECT_FALSE(plain.has_value()) << text;
  }
}

}  // namespace
}  // namespace vellmor::timescale_api
