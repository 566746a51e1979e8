// The single-uplink route: its lenient reading of the event and the payload, and its insert
// against a real PostgreSQL readings database.
#include "vellmor/timescale_api/readings/lora_uplink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace lora_uplink_test {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;
using Fields = std::vector<std::pair<std::string_view, double>>;

// The fallback time handed to each lora_uplink_row call in these tests. It lies a month after the
// event times used below, so a row's time shows which of the two was taken.
const pg::Timestamp kNow = sys_days{year{2024} / 6 / 1} + hours(12);
constexpr std::string_view kNotDecodable = R"({"success":false,"error":"not a decodable uplink"})";

// Text that does not parse marks the running test as failed and yields a default json::Value, so
// the caller carries on. EXPECT is used because a fatal ASSERT can stand only in a function that
// returns void.
json::Value parse(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// An uplink event as the network server publishes it; `rest` holds further members.
std::string event(std::string_view device_name, std::string_view data, std::string_view port,
                  std::string_view rest = "") {
  // The name and data go inside quotes without escaping, while the port goes in bare, so a caller
  // can pass any JSON token for it: 34, null or a quoted "34". Doubled braces are literal braces
  // to fmt. The comma depends on rest, so the object does not end in a stray one.
  return fmt::format(R"({{"deviceInfo":{{"deviceName":"{}"}},"data":"{}","fPort":{}{}{}}})", device_name, data, port,
                     rest.empty() ? "" : ",", rest);
}

// The measurements in the measurement order: the listed ones present, every other absent.
Measurements measurements(const Fields& present) {
  // Value-initialised, so each slot starts out empty and whatever a case leaves out is expected to
  // be absent.
  Measurements out{};
  for (const auto& [key, value] : present) {
    bool found = false;
    for (std::size_t i = 0; i < kMeasurementKeys.size(); ++i) {
      if (kMeasurementKeys[i] == key) {
        out[i] = value;
        found = true;
      }
    }
    // A key that is not in kMeasurementKeys fails the test. Otherwise a misspelt name in a case
    // would quietly turn into an expectation of absence.
    EXPECT_TRUE(found) << key;
  }
  return out;
}

// Skips absent slots and gives text such as "battery_level=4.2 air_temp=72 " for the failure
// messages of the row comparison.
std::string describe(const Measurements& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) out += fmt::format("{}={} ", kMeasurementKeys[i], *values[i]);
  }
  return out;
}

TEST(LoraUplinkBase64, LenientVariantsDecodeLikeTheCleanForm) {
  struct Case {
    const char* label;
    std::string data;
    Bytes bytes;
  };
  const Bytes climate = {0x2A, 0x48, 0x32, 0xE8, 0x03};
  // Each character carries six bits. "Kkgy" is 24 bits, the bytes 2A 48 32. A lone fifth character
  // holds only six bits, less than a byte, so it is dropped and the three bytes stay. "QR" holds
  // twelve bits, 01000001 0001: one byte and four spare bits that are not zero, and then the whole
  // result is empty, not just the last group.
  const Case cases[] = {
      {"clean with padding", "Kkgy6AM=", climate},
      {"without padding", "Kkgy6AM", climate},
      {"white space and line breaks", " Kk\r\ngy\t6A M\n", climate},
      {"punctuation and non-ASCII dropped", "Kk.gy!\xC3\xA9" "6AM", climate},
      {"URL-safe alphabet", "-0cy_78", {0xFB, 0x47, 0x32, 0xFF, 0xBF}},
      {"standard alphabet", "+0cy/78=", {0xFB, 0x47, 0x32, 0xFF, 0xBF}},
      {"everything after the first = ignored", "Kkgy=6AM", {0x2A, 0x48, 0x32}},
      {"a lone last character dropped", "KkgyQ", {0x2A, 0x48, 0x32}},
      {"unused trailing bits must be zero", "KkgyQR", {}},
      {"nothing usable", "====", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lenient_base64_decode(c.data), c.bytes) << c.label;
  }
  // The filter only selects characters. Both alphabets pass through untranslated, the space and
  // the three-byte euro sign go, and the text ends at the first "=", which takes the "f" with it.
  EXPECT_EQ(filter_base64_text(" a-b_c+d/e\xE2\x82\xAC=f"), "a-b_c+d/e");
}

TEST(LoraUplinkVpd, WritesTwoDecimalsOfTheExactValue) {
  struct Case {
    double air_temp;
    double humidity;
    double vpd;
  };
  // The table covers 50 to 115 degrees, and outside it the result is 0. 115.5 would floor to 115,
  // which gives 10.14 at zero humidity, yet 0 is expected, so the upper bound applies to the
  // temperature before flooring. Humidity is not clamped: 150 % gives -1.34, the mirror image of
  // 1.34 at 50 %.
  const Case cases[] = {
      {71, 50, 1.29},  // 1.2949999... in binary: the consumer's rule gives 1.30
      {72, 50, 1.34},   {75, 60, 1.19},  {50, 0, 1.23}, {115, 0, 10.14}, {72, 100, 0.0},
      {50.9, 0, 1.23},  // the table index is the floor of the temperature
      {49.5, 0, 0.0},   {115.5, 0, 0.0}, {116, 0, 0.0}, {72, 150, -1.34},
  };
  for (const auto& c : cases) {
    // Exact equality is intended: the result must be the very double that the two-decimal literal
    // denotes.
    EXPECT_EQ(vpd_from_fahrenheit(c.air_temp, c.humidity), c.vpd) << c.air_temp << " F, " << c.humidity << " %";
  }
  // NaN compares unequal to itself, so this case cannot sit in the table above.
  EXPECT_TRUE(std::isnan(vpd_from_fahrenheit(std::nan(""), 50)));
}

// A measurement whose bytes are cut off must be absent rather than zero. The zeros listed for some
// ports are fixed values that do not depend on the payload's length.
TEST(LoraUplinkRow, DecodesShortPayloadsWithoutInventingValues) {
  struct Case {
    const char* label;
    std::string data;
    int port;
    Fields fields;
  };
  // Two-byte values are little-endian. Port 34: 2A 48 32 E8 03 is 42/10 = 4.2, 72, 50 and 0x03E8 =
  // 1000. Port 35: after the first three bytes, 10 27 is 10000/100 = 100.0 and 2C 01 is 300/100 =
  // 3.0; FF FF there means no pore_ec. Port 33 ends in 34 12 AB, two twelve-bit counts sharing the
  // last byte: its low half tops raw_vwc, 0xB34 = 2868, and its high half tops raw_ec, 0xA12 =
  // 2578.
  const Case cases[] = {
      {"port 34, byte 0 only", "Kg==", 34, {{"battery_level", 4.2}}},
      {"port 34, two bytes", "Kkg=", 34, {{"battery_level", 4.2}, {"air_temp", 72}}},
      {"port 34, three bytes: no co2", "Kkgy", 34,
       {{"battery_level", 4.2}, {"air_temp", 72}, {"humidity", 50}, {"vpd", 1.34}}},
      {"port 34, co2 with its second byte missing", "Kkgy6A==", 34,
       {{"battery_level", 4.2}, {"air_temp", 72}, {"humidity", 50}, {"vpd", 1.34}}},
      {"port 34, whole", "Kkgy6AM=", 34,
       {{"battery_level", 4.2}, {"air_temp", 72}, {"humidity", 50}, {"vpd", 1.34}, {"co2", 1000}}},
      {"port 34, vpd rounded as text", "+0cy/78=", 34,
       {{"battery_level", 25.1}, {"air_temp", 71}, {"humidity", 50}, {"vpd", 1.29}, {"co2", 49151}}},
      {"port 35, seven bytes: no bulk_ec, no soil_temp", "Hks8ECcsAQ==", 35,
       {{"battery_level", 3.0}, {"air_temp", 75}, {"humidity", 60}, {"vpd", 1.19}, {"soil_vwc", 100.0},
        {"pore_ec", 3.0}, {"cal_vwc", 0.0}, {"cal_ec", 0.0}}},
      {"port 35, whole, pore_ec unmeasured; no raw counts", "Hks8ECf//3sARJk=", 35,
       {{"battery_level", 3.0}, {"air_temp", 75}, {"humidity", 60}, {"vpd", 1.19}, {"soil_vwc", 100.0},
        {"bulk_ec", 1.23}, {"soil_temp", 68}, {"cal_vwc", 0.0}, {"cal_ec", 0.0}}},
      {"port 33, one byte", "Hg==", 33, {{"battery_level", 3.0}, {"soil_vwc", 0.0}, {"bulk_ec", 0.0}, {"pore_ec", 0.0}}},
      {"port 33, four bytes: cal_vwc cut short", "HlAtNA==", 33,
       {{"battery_level", 3.0}, {"air_temp", 80}, {"humidity", 45}, {"vpd", 1.92}, {"soil_vwc", 0.0},
        {"bulk_ec", 0.0}, {"pore_ec", 0.0}}},
      {"port 33, ten bytes: raw counts need byte 10", "HlAtNBLNq0Q0Eg==", 33,
       {{"battery_level", 3.0}, {"air_temp", 80}, {"humidity", 45}, {"vpd", 1.92}, {"cal_vwc", 0x1234},
        {"cal_ec", 0xABCD}, {"soil_temp", 68}, {"soil_vwc", 0.0}, {"bulk_ec", 0.0}, {"pore_ec", 0.0}}},
      {"port 33, whole", "HlAtNBLNq0Q0Eqs=", 33,
       {{"battery_level", 3.0}, {"air_temp", 80}, {"humidity", 45}, {"vpd", 1.92}, {"cal_vwc", 0x1234},
        {"cal_ec", 0xABCD}, {"soil_temp", 68}, {"raw_vwc", 2868}, {"raw_ec", 2578}, {"soil_vwc", 0.0},
        {"bulk_ec", 0.0}, {"pore_ec", 0.0}}},
  };
  for (const auto& c : cases) {
    const auto row = lora_uplink_row(parse(event("sensor-12345678", c.data, std::to_string(c.port))), kNow);
    // Fatal, because the lines below dereference the row.
    ASSERT_TRUE(row) << c.label;
    const Measurements expected = measurements(c.fields);
    // The whole array is compared, so a measurement that should have stayed absent fails the case
    // just as a wrong value does.
    EXPECT_EQ(row->values, expected) << c.label << "\n got: " << describe(row->values)
                                     << "\nwant: " << describe(expected);
    EXPECT_EQ(row->serial_number, 0x12345678) << c.label;
    EXPECT_EQ(row->source, "lora");
    EXPECT_EQ(row->time, kNow);
  }
}

// The serial is read from the text between the first and second dash: its last eight UTF-16 units
// are kept, then the leading hexadecimal digits are taken. "12G4" stops at G and gives 0x12;
// "xyz12" starts with no digit and gives nothing. An empty piece, as in "bay--12", is not skipped
// in favour of the next one.
TEST(LoraUplinkRow, SerialNumberFromTheSecondPieceOfTheDeviceName) {
  struct Case {
    const char* name;
    int port;
    std::optional<std::int64_t> serial;  // none: not decodable
  };
  const Case cases[] = {
      {"sensor-0123456789ab", 34, 0x456789AB},  // the last eight of twelve digits
      {"greenhouse-soil-a1b2c3", 34, std::nullopt},
      {"greenhouse-bed-a1b2c3", 34, 0xBED},  // a word that happens to be hexadecimal
      {"sensorabc", 34, std::nullopt},
      {"bay-xyz12", 34, std::nullopt},
      {"bay-12G4", 34, 0x12},
      {"bay-", 34, std::nullopt},
      {"bay--12", 34, std::nullopt},
      {"bay-ABCDEF12-tail", 34, 0xABCDEF12},
      {"bay-\xF0\x9F\x98\x80" "abcdef12", 34, 0xABCDEF12},  // U+1F600 is two UTF-16 units, both cut off
      {"bay-\xF0\x9F\x98\x80" "1abcdef", 34, std::nullopt},  // the cut leaves a lone low half first
      {"bay-12345\xF0\x9F\x98\x80" "ab", 34, 0x2345},       // eight units, not eight characters
      {"node-F1ABCDEF", 34, 0xF1ABCDEF},
      {"node-F1ABCDEF", 35, std::nullopt},  // a controller's port-35 uplink
      {"kyz-00000042", 35, std::nullopt},
      {"kyz-00000042", 33, 0x42},
  };
  // Eleven bytes that decode on ports 33, 34 and 35 alike, so a refusal below can come only from
  // the name, or from the name together with the port.
  const std::string data = "HlAtNBLNq0Q0Eqs=";
  for (const auto& c : cases) {
    const auto row = lora_uplink_row(parse(event(c.name, data, std::to_string(c.port))), kNow);
    // Checks presence in both directions. Once it has passed, a present row also means that
    // c.serial holds a value to dereference.
    ASSERT_EQ(row.has_value(), c.serial.has_value()) << c.name << " port " << c.port;
    if (row) {
      EXPECT_EQ(row->serial_number, *c.serial) << c.name;
    }
  }
}

// The good event must be accepted first. The event() cases then change one part of it, so a
// refusal can be put down to that part.
TEST(LoraUplinkRow, RefusesEventsItCannotUse) {
  const std::string good = event("sensor-12345678", "Kkgy6AM=", "34");
  ASSERT_TRUE(lora_uplink_row(parse(good), kNow));
  // The port must be a JSON number, whole and one of the handled ports: 33.5 must not be cut to
  // 33, and the text "34" is not converted. The last four cases hold a usable name or payload in
  // the wrong type or place, such as deviceName outside deviceInfo. Every text here must still
  // parse, or parse() fails the test itself.
  const std::string cases[] = {
      "null",
      "{}",
      "[]",
      R"(["sensor-12345678"])",
      event("sensor-12345678", "Kkgy6AM=", "0"),
      event("sensor-12345678", "Kkgy6AM=", "256"),
      event("sensor-12345678", "Kkgy6AM=", "-33"),
      event("sensor-12345678", "Kkgy6AM=", "33.5"),
      event("sensor-12345678", "Kkgy6AM=", R"("34")"),
      event("sensor-12345678", "Kkgy6AM=", "null"),
      event("sensor-12345678", "Kkgy6AM=", "1e400"),
      event("sensor-12345678", "Kkgy6AM=", "32"),
      event("sensor-12345678", "Kkgy6AM=", "36"),
      event("sensor-12345678", "", "34"),
      event("sensor-12345678", "KkgyQR", "34"),  // does not decode
      event("sensor-12345678", "====", "34"),
      event("", "Kkgy6AM=", "34"),
      R"({"deviceInfo":{"deviceName":42},"data":"Kkgy6AM=","fPort":34})",
      R"({"deviceInfo":"sensor-12345678","data":"Kkgy6AM=","fPort":34})",
      R"({"deviceName":"sensor-12345678","data":"Kkgy6AM=","fPort":34})",
      R"({"deviceInfo":{"deviceName":"sensor-12345678"},"data":["Kkgy6AM="],"fPort":34})",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(lora_uplink_row(parse(text), kNow)) << text;
  }
  // A whole-valued number is a port whatever its spelling.
  EXPECT_TRUE(lora_uplink_row(parse(event("sensor-12345678", "Kkgy6AM=", "34.0")), kNow));
  EXPECT_TRUE(lora_uplink_row(parse(event("sensor-12345678", "Kkgy6AM=", "3.4e1")), kNow));
}

// A value missing from the first entry is not looked up in the second, and a first entry that is
// no object hides the rest. Unusable radio data never costs the row: each case still decodes, with
// the value left absent.
TEST(LoraUplinkRow, RadioValuesComeFromTheFirstRxInfoEntryOnly) {
  struct Case {
    const char* rx_info;
    std::optional<double> rssi;
    std::optional<double> snr;
  };
  // Text is not converted to a number, and 1e400 lies beyond the range of a double, so both count
  // as absent. An object in place of the array is ignored too.
  const Case cases[] = {
      {R"([{"rssi":-71,"snr":7.5},{"rssi":-40,"snr":12}])", -71, 7.5},
      {R"([{"snr":7.5},{"rssi":-40}])", std::nullopt, 7.5},
      {R"([{"rssi":"-71","snr":null}])", std::nullopt, std::nullopt},
      {R"([{"rssi":-1e400,"snr":1e400}])", std::nullopt, std::nullopt},
      {R"(["gateway",{"rssi":-40,"snr":12}])", std::nullopt, std::nullopt},
      {R"([])", std::nullopt, std::nullopt},
      {R"({"rssi":-71,"snr":7.5})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row =
        lora_uplink_row(parse(event("sensor-12345678", "Kkgy6AM=", "34", fmt::format(R"("rxInfo":{})", c.rx_info))),
                        kNow);
    ASSERT_TRUE(row) << c.rx_info;
    // Slots 12 and 13 are rssi and snr in the order of kMeasurementKeys. Reordering the keys means
    // changing these two indexes.
    EXPECT_EQ(row->values[12], c.rssi) << c.rx_info;
    EXPECT_EQ(row->values[13], c.snr) << c.rx_info;
  }
}

// A time that cannot be read does not refuse the event; the row takes the caller's time instead. A
// date alone, a missing offset, an impossible day, hour 24 and a bare number all end that way.
TEST(LoraUplinkRow, TimeIsTheEventsRfc3339InstantElseNow) {
  struct Case {
    const char* time;
    pg::Timestamp expected;
  };
  const pg::Timestamp may1 = sys_days{year{2024} / 5 / 1};
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 00:30 at -01:30 is 02:00.
  // Digits beyond microseconds are cut, not rounded: .123456789 becomes 123456, where rounding
  // would give 123457.
  const Case cases[] = {
      {R"("2024-05-01T12:00:00Z")", may1 + hours(12)},
      {R"("2024-05-01T12:00:00.123456789+02:00")", may1 + hours(10) + microseconds(123456)},
      {R"("2024-05-01t12:00:00.5z")", may1 + hours(12) + milliseconds(500)},
      {R"("2024-05-01T00:30:00-01:30")", may1 + hours(2)},
      {R"("2024-05-01")", kNow},
      {R"("2024-05-01T12:00:00")", kNow},
      {R"("2024-02-30T12:00:00Z")", kNow},
      {R"("2024-05-01T24:00:00Z")", kNow},
      {R"("2024-05-01T12:00:00Z trailing")", kNow},
      {R"("Wed, 01 May 2024 12:00:00 GMT")", kNow},
      {"1714564800000", kNow},
      {"null", kNow},
  };
  for (const auto& c : cases) {
    const auto row = lora_uplink_row(
        parse(event("sensor-12345678", "Kkgy6AM=", "34", fmt::format(R"("time":{})", c.time))), kNow);
    ASSERT_TRUE(row) << c.time;
    EXPECT_EQ(row->time, c.expected) << c.time;
  }
}

// The route end to end: through the router's layers and into the readings table.
class LoraUplinkRouteTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "uplink-test-key";

  // An empty content type or key leaves the header out altogether, which is how the tests send a
  // request without it. The request passes through the full router, so key checks and body parsing
  // run before the handler.
  http::Response post(std::string body, std::string_view content_type = "application/json",
                      std::string_view key = kKey) {
    http::Request request;
    request.method = "POST";
    request.target = "/api/v1/data/lora-uplink";
    if (!content_type.empty()) request.headers.add("content-type", std::string(content_type));
    if (!key.empty()) request.headers.add("x-api-key", std::string(key));
    request.body = std::move(body);
    return io_.run(router_(std::move(request)));
  }

  // Runs a statement directly against this test's database, past the service. A failed statement
  // fails the test and returns an empty text. Columns come back joined by "|", with nothing
  // between the bars for NULL.
  std::string sql(std::string_view statement) {
    auto out = testing::shared_pg().sql(statement, database_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out.value_or("");
  }

  // The order of these members matters: each is initialised from those above it, and they are
  // destroyed in reverse, so the I/O threads outlive the state and the router. GoogleTest builds a
  // new fixture object for each test.
  fixtures::IoThreads io_;
  std::string url_ = testing::fresh_readings_database("uplink");
  // The database name is what follows the last slash of the URL.
  std::string database_ = url_.substr(url_.rfind('/') + 1);
  SharedState state_ = testing::make_state(io_.executor(), url_, [](ApiSettings& s) {
    s.api_key = kKey;
    s.scoped_keys = {{"ingest-key", ApiScope::Ingest}, {"web-key", ApiScope::Web}};
  });
  http::Handler router_ = build_router(state_);
};

// The time is compared inside the query and comes back as "t", so the check does not depend on how
// the session prints time stamps.
constexpr std::string_view kStoredColumns =
    "SELECT serial_number, time = '2024-05-01 10:00:00.123456+00', source, air_temp, humidity, vpd, cal_vwc, cal_ec, "
    "raw_vwc, raw_ec, battery_level, soil_vwc, bulk_ec, pore_ec, soil_temp, rssi, snr, co2 FROM vellmor_data "
    "ORDER BY serial_number, time";

TEST_F(LoraUplinkRouteTest, StoresOneRowAndLeavesItUnchangedWhenPostedAgain) {
  const std::string rest = R"("time":"2024-05-01T12:00:00.123456+02:00","rxInfo":[{"rssi":-71,"snr":7.5}])";
  // The last eight digits, 456789ab, are 1164413355 in decimal, the serial expected in the reply
  // and in the table.
  const std::string first = event("field-0123456789ab", "Hks8ECcsAQ==", "35", rest);
  const auto reply = post(first);
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.body, R"({"success":true,"serial_number":1164413355})");
  EXPECT_EQ(reply.headers.get("content-type"), "application/json; charset=utf-8");
  // Port 35 of seven bytes: bulk_ec, soil_temp and the raw counts stored as NULL.
  const std::string stored = "1164413355|t|lora|75|60|1.19|0|0|||3|100||3||-71|7.5|";
  EXPECT_EQ(sql(kStoredColumns), stored);

  // The same uplink again, and another payload for the same device and time: both answered 201,
  // the stored row stays as it was.
  EXPECT_EQ(post(first).status, 201u);
  // This payload carries bulk_ec 1.23 and soil_temp 68, which are NULL in the stored row. Even an
  // update that only filled gaps would therefore show in the next query.
  const auto other = post(event("field-0123456789ab", "Hks8ECf//3sARJk=", "35", rest));
  EXPECT_EQ(other.status, 201u);
  EXPECT_EQ(other.body, R"({"success":true,"serial_number":1164413355})");
  EXPECT_EQ(sql(kStoredColumns), stored);
}

// A body that parses, or is blank, but holds no usable event is answered 202 with a fixed error
// text. Broken JSON is the exception and gives 500. The good event under another content type
// shows that the body is taken as an event only when declared as JSON.
TEST_F(LoraUplinkRouteTest, UnusableBodiesAre202AndStoreNothing) {
  const std::string good = event("sensor-12345678", "Kkgy6AM=", "34");
  struct Case {
    const char* label;
    std::string body;
    std::string content_type;
    unsigned status;
  };
  const Case cases[] = {
      {"empty JSON body", "", "application/json", 202},
      {"blank JSON body", " \n", "application/json", 202},
      {"array", "[]", "application/json", 202},
      {"a valid event as text/plain", good, "text/plain", 202},
      {"a valid event without content type", good, "", 202},
      {"port 0", event("sensor-12345678", "Kkgy6AM=", "0"), "application/json", 202},
      {"port as text", event("sensor-12345678", "Kkgy6AM=", R"("34")"), "application/json", 202},
      {"no hexadecimal serial", event("sensor-xyz", "Kkgy6AM=", "34"), "application/json", 202},
      {"broken JSON", R"({"data":)", "application/json", 500},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.label;
    // The text of the 500 reply is not pinned here.
    if (c.status == 202) {
      EXPECT_EQ(reply.body, kNotDecodable) << c.label;
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM vellmor_data"), "0");
  // The same event as JSON is stored.
  EXPECT_EQ(post(good).status, 201u);
  // 305419896 is 0x12345678. The single line also proves that the earlier posts left nothing
  // behind.
  EXPECT_EQ(sql("SELECT serial_number, source, co2 FROM vellmor_data"), "305419896|lora|1000");
}

// The event is valid, so the key alone decides the answer. Even the key with the Ingest scope is
// refused on this route.
TEST_F(LoraUplinkRouteTest, OnlyTheMasterKeyReachesTheRoute) {
  const std::string good = event("sensor-12345678", "Kkgy6AM=", "34");
  struct Case {
    const char* key;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"", 401, R"({"error":"Missing API key"})"},
      {"wrong-key", 403, R"({"error":"Invalid API key"})"},
      {"ingest-key", 403, R"({"error":"API key not allowed for this route"})"},
      {"web-key", 403, R"({"error":"API key not allowed for this route"})"},
  };
  for (const auto& c : cases) {
    const auto reply = post(good, "application/json", c.key);
    EXPECT_EQ(reply.status, c.status) << c.key;
    EXPECT_EQ(reply.body, c.body) << c.key;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM vellmor_data"), "0");
}

TEST(LoraUplinkRouteFailure, ADatabaseFailureIs500WithItsMessage) {
  // A database without the readings table.
  const std::string url = testing::fresh_empty_database("uplink_empty");
  // Declared outside the block so that the state is destroyed while the I/O threads still exist.
  fixtures::IoThreads io;
  {
    const auto state = testing::make_state(io.executor(), url);
    http::Request request;
    request.method = "POST";
    request.target = "/api/v1/data/lora-uplink";
    // The handler is called directly, without the router's layers, so the test supplies the parsed
    // body that it takes from the request's extensions.
    request.extensions.insert(ParsedJson{parse(event("sensor-12345678", "Kkgy6AM=", "34"))});
    const auto reply = io.run(decode_lora_uplink(state, std::move(request)));
    EXPECT_EQ(reply.status, 500u);
    // PostgreSQL's own message is passed on, with its quotation marks escaped for JSON.
    EXPECT_EQ(reply.body, R"({"success":false,"error":"relation \"vellmor_data\" does not exist"})");
  }
}

}  // namespace lora_uplink_test
}  // namespace vellmor::timescale_api
