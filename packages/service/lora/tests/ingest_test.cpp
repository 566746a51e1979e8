/*
 * Drives ingest_uplink with raw uplink JSON against a loopback stub of the storage API, then
 * compares what the stub received, what was logged and what outcome came back. An accepted reading
 * must produce exactly one POST, while skipped and refused messages must produce none. The last
 * two tests call the helpers for serial numbers and radio metrics directly, without a server.
 */
#include "vellmor/lora/ingest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stub_api.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::lora {
namespace ingest_test {

using namespace std::chrono_literals;
using testing::StubApi;

// 2026-03-01T08:00:00Z, the time of receipt in these tests.
const std::chrono::system_clock::time_point kReceived{std::chrono::seconds(1772352000)};

Storage make_storage(const std::string& url, std::string key = "k-ingest", std::string source = "lora") {
  auto storage = Storage::create({url, std::move(key), std::move(source)});
  // The error text is streamed after the macro, so it is read only when the expectation fails and
  // an error exists.
  EXPECT_TRUE(storage) << storage.error().text;
  return std::move(*storage);
}

// Runs the coroutine to its end before returning, so a caller may look at the stub's requests and
// the captured log straight away. The receipt time is fixed, which makes the body predictable for
// events that carry no usable time.
IngestOutcome ingest(Storage& storage, std::string payload) {
  fixtures::IoThreads io(2);
  return io.run(ingest_uplink(storage, std::move(payload), kReceived));
}

TEST(IngestUplink, PostsOneRowWithTheExactBodyAndHeaders) {
  struct Case {
    const char* name;
    std::string key;
    std::string source;
    std::string event;
    std::string body;
  };
  // In the first row 00A1B2C3 is hexadecimal for 10597059, midnight at +02:00 becomes 22:00 UTC of
  // the day before, and rssi -95 and snr 7 come from different gateways. In the second, a date
  // without a time of day is not usable, so the time of receipt is sent, and the quotes in the
  // source must be escaped. In the third, .25 seconds is written as .250, and the repeated keys
  // under tags and object do no harm.
  const Case cases[] = {
      {"port 34 with an offset time and three gateways", "k-ingest", "lora",
       R"({"deviceInfo":{"deviceName":"soil-00A1B2C3","tags":{}},"fPort":34,"data":"Kkgy6AM=",
           "time":"2025-01-01T00:00:00+02:00","rxInfo":[{"rssi":-110,"snr":-3.5},{"rssi":-95},{"snr":7}]})",
       R"({"readings":[{"serial_number":10597059,"time":"2024-12-31T22:00:00Z","source":"lora","air_temp":72.0,)"
       R"("humidity":50.0,"vpd":1.34,"cal_vwc":null,"cal_ec":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,)"
       R"("soil_temp":null,"battery_level":4.2,"raw_vwc":null,"raw_ec":null,"rssi":-95.0,"snr":7.0,"co2":1000.0}]})"},
      {"port 33 without a usable time, no gateways, no key", "", "edge \"b\"",
       R"({"deviceInfo":{"deviceName":"probe-+7f"},"fPort":33,"data":"IUQ3AAAAAEKqu8w=","time":"2025-01-01"})",
       R"({"readings":[{"serial_number":127,"time":"2026-03-01T08:00:00Z","source":"edge \"b\"","air_temp":68.0,)"
       R"("humidity":55.0,"vpd":1.05,"cal_vwc":0.0,"cal_ec":0.0,"soil_vwc":0.0,"bulk_ec":0.0,"pore_ec":0.0,)"
       R"("soil_temp":66.0,"battery_level":3.3,"raw_vwc":3242.0,"raw_ec":3259.0,"rssi":null,"snr":null,"co2":null}]})"},
      {"port 35 with a fraction of a second, keys repeated where nothing is read", "k", "lora",
       R"({"deviceInfo":{"deviceName":"sensor-1A","tags":{"a":"1","a":"2"}},"fPort":35,"data":"JEgy0gT//5oBQAA=",
           "object":{"t":1,"t":2},"time":"2025-06-01t12:00:00.25z","rxInfo":[]})",
       R"({"readings":[{"serial_number":26,"time":"2025-06-01T12:00:00.250Z","source":"lora","air_temp":72.0,)"
       R"("humidity":50.0,"vpd":1.34,"cal_vwc":0.0,"cal_ec":0.0,"soil_vwc":12.34,"bulk_ec":4.1,"pore_ec":null,)"
       R"("soil_temp":64.0,"battery_level":3.6,"raw_vwc":0.0,"raw_ec":0.0,"rssi":null,"snr":null,"co2":null}]})"},
  };
  for (const Case& c : cases) {
    // A new stub for each row lets the request count below stand for that row's event alone.
    StubApi api;
    // Trailing slashes of the base URL are dropped.
    Storage storage = make_storage(api.url("//"), c.key, c.source);
    fixtures::LogCapture capture;
    const auto outcome = ingest(storage, c.event);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text;

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1U) << c.name;
    EXPECT_EQ(requests[0].method, "POST") << c.name;
    EXPECT_EQ(requests[0].target, "/api/v1/data/bulk") << c.name;
    // The body is compared as text, not as parsed JSON, so field order, the .0 on whole numbers
    // and an explicit null for a missing value are all part of what is checked.
    EXPECT_EQ(requests[0].body, c.body) << c.name;
    EXPECT_EQ(requests[0].headers.get("content-type"), "application/json") << c.name;
    // With an empty key the header must be absent altogether, not sent with an empty value.
    if (c.key.empty()) {
      EXPECT_FALSE(requests[0].headers.contains("x-api-key")) << c.name;
    } else {
      EXPECT_EQ(requests[0].headers.get("x-api-key"), c.key) << c.name;
    }
    const auto logged = capture.events("ingesting LoRa uplink");
    ASSERT_EQ(logged.size(), 1U) << c.name;
    EXPECT_EQ(logged[0]["target"], "vellmor_lora::consumer");
  }
}

// Two endings are told apart here: a skip returns success and leaves one DEBUG line, while a
// malformed message returns a permanent error. Neither may reach the API.
TEST(IngestUplink, MessagesThatAreNoReadingAreSettledOrDroppedWithoutAPost) {
  struct Case {
    const char* event;
    bool ok;
    const char* text;  // the Permanent text, or the DEBUG message of a skip
  };
  // fPort has to be an integer from 0 to 255, so 300, -1, 33.5 and the string "33" are all
  // refused, yet a port of 0 or a missing one is a quiet skip. The length limits depend on the
  // port: 10 bytes fail on port 35, which needs 11, and 4 bytes fail on port 34, which needs 5.
  const Case cases[] = {
      {R"({"fPort":300,"data":"Kkgy6AM="})", false, "invalid value: integer `300`, expected u8 at fPort"},
      {R"({"fPort":-1,"data":"Kkgy6AM="})", false, "invalid value: integer `-1`, expected u8 at fPort"},
      {R"({"fPort":33.5,"data":"Kkgy6AM="})", false, "invalid type: floating point `33.5`, expected u8 at fPort"},
      {R"({"fPort":"33","data":"Kkgy6AM="})", false, R"(invalid type: string "33", expected u8 at fPort)"},
      {R"({"fPort":34,"data":"Kkgy6AM=","time":5})", false, "invalid type: integer `5`, expected a string at time"},
      {R"({"fPort":34,"fPort":34,"data":"Kkgy6AM="})", false, nullptr},  // the JSON reader's duplicate-key text
      {R"({"fPort":34,"data":"Kkgy6AM=","deviceInfo":{"deviceName":"s-1","deviceName":"s-1"}})", false, nullptr},
      {R"({"fPort":34,"data":"Kkgy6AM=","rxInfo":[{"snr":1,"snr":1}]})", false, nullptr},
      {"not json", false, nullptr},
      {R"([34])", false, "invalid type: sequence, expected struct Uplink"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":0,"data":"Kkgy6AM="})", true, "skipping uplink with no payload"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":34,"data":""})", true, "skipping uplink with no payload"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":34})", true, "skipping uplink with no payload"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"data":"Kkgy6AM="})", true, "skipping uplink with no payload"},
      // A controller's fragment is left aside before its data is even decoded.
      {R"({"deviceInfo":{"deviceName":"  kyz-line-7"},"fPort":35,"data":"%%%"})", true,
       "ignoring a controller's relayed sensor fragment"},
      {R"({"deviceInfo":{"deviceName":"gw_f1a2b3c4"},"fPort":35,"data":"JEgy0gT//5oBQAA="})", true,
       "ignoring a controller's relayed sensor fragment"},
      // The base64 check comes before the port's.
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":99,"data":"%%%"})", false,
       "invalid base64 symbol '%' at offset 0"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":34,"data":"Kkgy6AM"})", false, "invalid base64 padding"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":34,"data":"Kkgy6AN="})", false,
       "invalid last base64 symbol 'N' at offset 6"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":99,"data":"Kkgy6AM="})", true, "ignoring unsupported fPort"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":35,"data":"JEgy0gT//5oBQA=="})", false,
       "payload too short: expected at least 11 bytes, got 10"},
      {R"({"deviceInfo":{"deviceName":"s-1"},"fPort":34,"data":"Kkgy6A=="})", false,
       "payload too short: expected at least 5 bytes, got 4"},
  };
  // One stub serves the whole table, so the emptiness check after the loop covers every row at
  // once.
  StubApi api;
  Storage storage = make_storage(api.url());
  for (const Case& c : cases) {
    fixtures::LogCapture capture;
    const auto outcome = ingest(storage, c.event);
    if (c.ok) {
      ASSERT_TRUE(outcome) << c.event << ": " << outcome.error().text;
      const auto logged = capture.events(c.text);
      ASSERT_EQ(logged.size(), 1U) << c.event;
      EXPECT_EQ(logged[0]["level"], "DEBUG");
      EXPECT_EQ(logged[0]["target"], "vellmor_lora::consumer");
      EXPECT_TRUE(logged[0]["fields"].contains("device")) << c.event;
    } else {
      ASSERT_FALSE(outcome) << c.event;
      EXPECT_TRUE(outcome.error().is_permanent()) << c.event;
      if (c.text != nullptr) {
        EXPECT_EQ(outcome.error().text, c.text) << c.event;
      } else {
        EXPECT_NE(outcome.error().text.find("at line 1, column"), std::string::npos) << outcome.error().text;
      }
    }
  }
  EXPECT_TRUE(api.requests().empty());
}

// A missing name and a null name are both reported as "unknown", while an empty name stays empty
// in the error and the log. soil-0 is refused as well, because a serial number of 0 cannot be told
// from none.
TEST(IngestUplink, DeviceNameWithoutASerialNumberIsDroppedWithAWarning) {
  struct Case {
    const char* event;
    const char* device;
  };
  const Case cases[] = {
      {R"({"fPort":34,"data":"Kkgy6AM="})", "unknown"},
      {R"({"deviceInfo":{"deviceName":null},"fPort":34,"data":"Kkgy6AM="})", "unknown"},
      {R"({"deviceInfo":{"deviceName":""},"fPort":34,"data":"Kkgy6AM="})", ""},
      {R"({"deviceInfo":{"deviceName":"soil-xyz"},"fPort":34,"data":"Kkgy6AM="})", "soil-xyz"},
      {R"({"deviceInfo":{"deviceName":"soil-0"},"fPort":34,"data":"Kkgy6AM="})", "soil-0"},
  };
  StubApi api;
  Storage storage = make_storage(api.url());
  for (const Case& c : cases) {
    fixtures::LogCapture capture;
    const auto outcome = ingest(storage, c.event);
    ASSERT_FALSE(outcome) << c.event;
    EXPECT_TRUE(outcome.error().is_permanent());
    EXPECT_EQ(outcome.error().text, "no serial number in device name \"" + std::string(c.device) + "\"");
    const auto warned = capture.events("uplink from a device name without a serial number");
    ASSERT_EQ(warned.size(), 1U) << c.event;
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["fields"]["device"], c.device);
  }
  EXPECT_TRUE(api.requests().empty());
}

// Every unreadable name gives 0. Without a hyphen the whole name is read, and with several only
// the part after the last one counts, so greenhouse-2-bay-ff gives 255. The result is signed:
// 7FFFFFFFFFFFFFFF is the largest accepted and 8000000000000000 gives 0, but leading zeros do not
// use up the width.
TEST(SerialFromDeviceName, ReadsTheHexNumberAfterTheLastHyphen) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"soil-00A1B2C3", 10597059},
      {"greenhouse-2-bay-ff", 255},
      {"00a1b2c3", 10597059},
      {"probe-+1F", 31},
      {"-", 0},
      {"soil-", 0},
      {"soil-xyz", 0},
      {"soil-+", 0},
      {"soil-1 ", 0},
      {"soil-0x1F", 0},
      {"", 0},
      {"unknown", 0},
      {"s-7FFFFFFFFFFFFFFF", INT64_MAX},
      {"s-8000000000000000", 0},
      {"s-FFFFFFFFFFFFFFFF", 0},
      {"s-00000000000000000000001", 1},
  };
  for (const auto& [name, serial] : cases) EXPECT_EQ(serial_from_device_name(name), serial) << name;
}

TEST(BestRxMetrics, TakesTheBestOfEachIndependently) {
  using bridge_core::RxInfo;
  // No gateway here has both values of the result: -95 is the second one's and 7 the third one's.
  // A missing value is passed over, not counted as zero.
  EXPECT_EQ(best_rx_metrics(std::vector<RxInfo>{{-110.0, -3.5}, {-95.0, std::nullopt}, {std::nullopt, 7.0}}),
            (RxMetrics{-95.0, 7.0}));
  // No floor: a very weak single gateway still counts.
  EXPECT_EQ(best_rx_metrics(std::vector<RxInfo>{{-250.0, -25.0}}), (RxMetrics{-250.0, -25.0}));
  // An empty list, gateways without any values and no list at all must end in the same empty
  // metrics.
  EXPECT_EQ(best_rx_metrics(std::vector<RxInfo>{}), RxMetrics{});
  EXPECT_EQ(best_rx_metrics(std::vector<RxInfo>{{}, {}}), RxMetrics{});
  EXPECT_EQ(best_rx_metrics(std::nullopt), RxMetrics{});
}

}  // namespace ingest_test
}  // namespace vellmor::lora
