/*
 * Checks how an uplink event ends as a sensor reading, a generic reading, a skip with a log
 * message, or an error. The first tests call the single steps directly: frame decoding, vpd, the
 * name filter, radio values and generic fields. The ProcessUplink tests then send whole JSON
 * payloads through process_uplink with a RecordingSink, and look at the sink, the result and the
 * captured log. Their payloads come from event, named and merged, or are raw text where a Json
 * value could not express the input, such as a repeated key.
 */
#include "vellmor/bridge_core/uplink_decoding.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bridge_core {
namespace uplink_decoding_test {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps copies in call order, so a test can check both the contents and the number of readings
// after process_uplink has returned.
class RecordingSink : public ReadingSink {
 public:
  void on_reading(const SensorReading& reading) override { readings.push_back(reading); }
  void on_generic_reading(const GenericReading& reading) override { generics.push_back(reading); }

  std::vector<SensorReading> readings;
  std::vector<GenericReading> generics;
};

// Sets the values the three layouts share. The soil and with_co2 helpers add the rest, and what
// neither sets keeps the default of SensorReading.
SensorReading climate(std::uint8_t port, double battery, double air, double humidity, double vpd) {
  SensorReading r;
  r.port = port;
  r.battery_level = battery;
  r.air_temp = air;
  r.humidity = humidity;
  r.vpd = vpd;
  return r;
}

// The conductivities may be empty, because a value that was not measured must stay distinct from a
// measured 0.0.
SensorReading soil(SensorReading r, double vwc, std::optional<double> pore, std::optional<double> bulk, double temp) {
  r.soil_vwc = vwc;
  r.pore_ec = pore;
  r.bulk_ec = bulk;
  r.soil_temp = temp;
  return r;
}

SensorReading with_co2(SensorReading r, double co2) {
  r.co2 = co2;
  return r;
}

// Two-byte values have their low byte first. Here 0x24 is 36, so 3.6 for the battery; 0x48 and
// 0x32 are 72 and 50; d2 04 is 1234, so 12.34; ff ff leaves the pore value empty; 9a 01 is 410, so
// 4.1; 0x40 is 64.
const Bytes kPort35Frame = {0x24, 0x48, 0x32, 0xd2, 0x04, 0xff, 0xff, 0x9a, 0x01, 0x40, 0x00};
// The shortest layout: 0x1e gives 3.0, 0x4b is 75, 0x28 is 40, and 90 01 read low byte first is
// 400 for co2.
const Bytes kPort34Frame = {0x1e, 0x4b, 0x28, 0x90, 0x01};
// The soil temperature sits at offset 7 here (0x42 is 66), not at offset 9 as on port 35. The last
// three bytes are non-zero so that the test notices if they leak into the reading.
const Bytes kPort33Frame = {0x21, 0x44, 0x37, 0x00, 0x00, 0x00, 0x00, 0x42, 0xaa, 0xbb, 0xcc};

// The vpd of 1.34 is not in the frame: it is worked out from the 72 and 50 beside it. The other
// two expected readings get theirs the same way.
const SensorReading kPort35Reading = soil(climate(35, 3.6, 72, 50, 1.34), 12.34, std::nullopt, 4.1, 64);
const SensorReading kPort34Reading = with_co2(climate(34, 3.0, 75, 40, 1.78), 400);
const SensorReading kPort33Reading = soil(climate(33, 3.3, 68, 55, 1.05), 0.0, 0.0, 0.0, 66);

TEST(SensorFrameDecoding, DecodesTheThreeLayouts) {
  struct Case {
    const char* label;
    std::uint8_t port;
    Bytes frame;
    SensorReading expected;
  };
  Bytes long_34 = kPort34Frame;
  long_34.insert(long_34.end(), {0xde, 0xad});
  // The last case holds the extremes. ff ff means not measured for the pore value only: as
  // soil_vwc it is the number 655.35, and fe ff in the bulk value is still 655.34. An air
  // temperature of 48 lies below the vpd table, so vpd is 0.0.
  const Case cases[] = {
      {"port 35, pore ec not measured", 35, kPort35Frame, kPort35Reading},
      {"port 34", 34, kPort34Frame, kPort34Reading},
      {"port 34 ignores bytes past its layout", 34, long_34, kPort34Reading},
      {"port 33 reports soil values as zero", 33, kPort33Frame, kPort33Reading},
      {"port 35, both conductivities measured", 35, {0, 0x30, 0x64, 0xff, 0xff, 0x10, 0x27, 0xfe, 0xff, 0x74, 0},
       soil(climate(35, 0.0, 48, 100, 0.0), 655.35, 100.0, 655.34, 116)},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_sensor_payload(c.port, c.frame);
    ASSERT_TRUE(decoded) << c.label << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected) << c.label << "\n" << debug_text(*decoded);
    EXPECT_EQ(decoded->device_name, "") << c.label;
  }
}

TEST(SensorFrameDecoding, RefusesShortFramesAndOtherPorts) {
  struct Case {
    std::uint8_t port;
    std::size_t length;
    const char* text;
  };
  // The port is checked before the length: port 0 with no bytes is reported as unsupported, not as
  // too short. The lengths 4 and 10 are one byte under their layouts, which fixes the limits at 5
  // and 11.
  const Case cases[] = {
      {34, 4, "payload too short: expected at least 5 bytes, got 4"},
      {33, 10, "payload too short: expected at least 11 bytes, got 10"},
      {35, 0, "payload too short: expected at least 11 bytes, got 0"},
      {12, 11, "unsupported fPort: 12"},
      {0, 0, "unsupported fPort: 0"},
      {36, 64, "unsupported fPort: 36"},
  };
  for (const auto& c : cases) {
    const Bytes frame(c.length, 0x11);
    const auto decoded = decode_sensor_payload(c.port, frame);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().to_string(), c.text);
  }
}

TEST(SensorFrameDecoding, VpdFollowsTheSaturationTable) {
  struct Case {
    double air;
    double humidity;
    double vpd;
  };
  // The table covers 50 to 115 F, and one degree outside it on either side gives 0.0. Humidity is
  // not clamped, so 120 % gives a negative result. At 72 F, 50 % leaves half of the saturation
  // value, 1.34, and 120 % leaves minus a fifth of it, -0.54 after rounding to two decimals.
  const Case cases[] = {
      {49, 0, 0.0}, {116, 0, 0.0}, {50, 0, 1.23}, {115, 0, 10.14}, {72, 120, -0.54}, {72, 50, 1.34}, {75, 40, 1.78},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(vpd_from_fahrenheit(c.air, c.humidity), c.vpd) << c.air << " F " << c.humidity << " %";
  }
}

TEST(RelayedControllerFragment, MatchesTheControllerLineAndItsIds) {
  struct Case {
    const char* name;
    bool relayed;
  };
  // A name matches if it has the word kyz, or an id of exactly eight hex digits starting with f1,
  // in either letter case. Spaces, underscores and hyphens end an id, but a further letter or
  // digit spoils it, so f1a2b3c45 and f1a2b3c4x fail. The literal with the Unicode space is split
  // in two because the \x83 escape would otherwise swallow the hex digits after it.
  const Case cases[] = {
      {"KYZ-relay", true},        {"site kyz 4", true},         {" Kyz", true},
      {"bay 3 f1a2b3c4", true},   {"F1A2B3C4", true},           {"zone_f1000001-a", true},
      {"\xe2\x80\x83" "f1a2b3c4\t", true},  // trimmed of Unicode white space too
      {"bay 3 f1a2b3c", false},   {"bay 3 f1a2b3cg", false},    {"bay 3 f1a2b3c45", false},
      {"e1a2b3c4", false},        {"f1a2b3c4x", false},         {"soil-00A1B2C3", false},
      {"", false},                {"unknown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relayed_controller_fragment(c.name), c.relayed) << c.name;
}

TEST(BestRadioMetrics, TakesTheBestOfEachValueAboveTheFloors) {
  struct Case {
    const char* label;
    std::optional<std::vector<RxInfo>> rx_info;
    RadioMetrics expected;
  };
  // The floors are -200 for rssi and -20 for snr, and a value must be strictly above its floor to
  // count. In "best of each" the only snr, -21, is under the floor, so snr stays empty although
  // rssi is -95. The two values are picked independently and may come from different gateways. NaN
  // entries stand before and after the good one, so that neither order lets NaN win.
  const Case cases[] = {
      {"no rxInfo", std::nullopt, {}},
      {"empty rxInfo", std::vector<RxInfo>{}, {}},
      {"best of each", std::vector<RxInfo>{{-110.0, -21.0}, {-95.0, std::nullopt}}, {-95.0, std::nullopt}},
      {"values from different gateways", std::vector<RxInfo>{{-80.0, 1.5}, {-120.0, 9.0}}, {-80.0, 9.0}},
      {"snr exactly at the floor is absent", std::vector<RxInfo>{{-200.0, -20.0}}, {}},
      {"just above the floor counts", std::vector<RxInfo>{{-199.5, -19.75}}, {-199.5, -19.75}},
      {"NaN never wins", std::vector<RxInfo>{{kNaN, kNaN}, {-90.0, 3.0}, {kNaN, kNaN}}, {-90.0, 3.0}},
      {"entries without values", std::vector<RxInfo>{{}, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(best_radio_metrics(c.rx_info), c.expected) << c.label;
}

TEST(GenericFields, TakesNumbersAndBooleansInKeyOrder) {
  struct Case {
    const char* object;
    GenericFields expected;
  };
  // Booleans become 1.0 or 0.0, while texts, nulls, lists and nested objects are dropped. Keys
  // sort by byte value: B is 0x42, _ is 0x5f and a is 0x61, hence that order. The two large
  // integers do not fit a double exactly and must be rounded as the literals are. Input that is
  // not an object gives an empty list, not an error.
  const Case cases[] = {
      {R"({"temperature":21.5,"ok":true,"label":"x","nested":{"a":1}})", {{"ok", 1.0}, {"temperature", 21.5}}},
      {R"({"b":false,"B":2,"a":-3,"_":1e3,"list":[1,2],"none":null})",
       {{"B", 2.0}, {"_", 1000.0}, {"a", -3.0}, {"b", 0.0}}},
      {R"({"\u00e9":1,"z":2})", {{"z", 2.0}, {"\xc3\xa9", 1.0}}},  // bytes, not letters, decide
      {R"({"big":18446744073709551615,"neg":-9007199254740993})",
       {{"big", 18446744073709551615.0}, {"neg", -9007199254740993.0}}},
      {R"({"only":"strings"})", {}},
      {"{}", {}},
      {"[1,2]", {}},
      {"42", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(generic_fields_from_object(Json::parse(c.object)), c.expected) << c.object;
}

TEST(GenericFields, ARepeatedKeyKeepsItsLastValue) {
  // The JSON parser itself overwrites the earlier value, so the function is handed an object with
  // t equal to 2 only.
  EXPECT_EQ(generic_fields_from_object(Json::parse(R"({"t":1,"t":2})")), (GenericFields{{"t", 2.0}}));
}

// One uplink event as the network server publishes it.
std::string event(std::optional<int> port, std::optional<Bytes> frame, Json extra = Json::object()) {
  // The extra members go in last and replace what is there. Tests use this to set a data text that
  // is not valid base64, which the frame argument could not produce.
  Json e = {{"deduplicationId", "d-1"}, {"time", "2026-12-15T01:02:03Z"}};
  if (port) e["fPort"] = *port;
  if (frame) e["data"] = crypto::encode_base64(*frame);
  for (auto& [key, value] : extra.items()) e[key] = value;
  return e.dump();
}

Json named(const char* name) { return {{"deviceInfo", {{"deviceName", name}, {"tenantId", "t"}}}}; }

struct Outcome {
  std::optional<std::string> error;
  std::vector<SensorReading> readings;
  std::vector<GenericReading> generics;
  std::vector<std::string> messages;  // of the bridge core's events, in order
};

// Runs one payload with its own sink and log capture, so that nothing from an earlier case is
// counted. The capture must exist before process_uplink is called, or the messages would be
// missed.
Outcome process(const std::string& payload) {
  const fixtures::LogCapture capture;
  auto sink = std::make_shared<RecordingSink>();
  Outcome outcome;
  const auto result = process_uplink(payload, sink);
  if (!result) outcome.error = result.error().to_string();
  outcome.readings = sink->readings;
  outcome.generics = sink->generics;
  for (const auto& e : capture.target_events("vellmor_bridge_core::mqtt")) {
    outcome.messages.push_back(e["fields"]["message"].get<std::string>());
  }
  return outcome;
}

// process_uplink adds the name and the radio values, which a frame does not carry. This does the
// same to an expected reading.
SensorReading from(SensorReading r, std::string device, std::optional<double> rssi, std::optional<double> snr) {
  r.device_name = std::move(device);
  r.rssi = rssi;
  r.snr = snr;
  return r;
}

// Yields an rssi of -95 and no snr: the second gateway has the better rssi but no snr, and the
// first one's -21 is under the floor.
const Json kGateways = {{"rxInfo", {{{"rssi", -110}, {"snr", -21}, {"gatewayId", "g1"}}, {{"rssi", -95.0}}}}};
const Json kCodecObject = {{"label", "bay"}, {"nested", {{"x", 1}}}, {"ok", true}, {"temperature", 21.5}};

// Only top-level members are merged. If two parts share a key, the later value replaces the
// earlier one whole, even when both are objects.
Json merged(std::initializer_list<Json> parts) {
  Json all = Json::object();
  for (const auto& part : parts) all.update(part);
  return all;
}

TEST(ProcessUplink, DecodesTheProductsFrames) {
  struct Case {
    const char* label;
    std::string payload;
    SensorReading expected;
  };
  // A missing device name becomes "unknown", but a name of spaces is kept as it is. The relay
  // filter does not apply on port 34, so a name with both kyz and an f1 id is still decoded there.
  const Case cases[] = {
      {"port 35 with gateways", event(35, kPort35Frame, merged({named("soil-00A1B2C3"), kGateways})),
       from(kPort35Reading, "soil-00A1B2C3", -95.0, std::nullopt)},
      {"port 34 without device info", event(34, kPort34Frame), from(kPort34Reading, "unknown", {}, {})},
      {"port 33 keeps a name of spaces", event(33, kPort33Frame, named("  ")), from(kPort33Reading, "  ", {}, {})},
      {"controller name on port 34 is decoded", event(34, kPort34Frame, named("KYZ f1a2b3c4")),
       from(kPort34Reading, "KYZ f1a2b3c4", {}, {})},
      {"a frame wins over the codec's object",
       event(34, kPort34Frame, merged({named("co2-1"), {{"object", kCodecObject}}})),
       from(kPort34Reading, "co2-1", {}, {})},
  };
  for (const auto& c : cases) {
    const auto outcome = process(c.payload);
    EXPECT_FALSE(outcome.error) << c.label << ": " << outcome.error.value_or("");
    ASSERT_EQ(outcome.readings.size(), 1U) << c.label;
    EXPECT_EQ(outcome.readings[0], c.expected) << c.label << "\n" << debug_text(outcome.readings[0]);
    EXPECT_TRUE(outcome.generics.empty()) << c.label;
  }
}

TEST(ProcessUplink, LogsTheDecodedReading) {
  const fixtures::LogCapture capture;
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(process_uplink(event(34, kPort34Frame, named("co2-7")), sink));
  const auto info = capture.events("decoded Vellmor uplink from co2-7");
  ASSERT_EQ(info.size(), 1U);
  EXPECT_EQ(info[0]["level"], "INFO");
  EXPECT_EQ(info[0]["target"], "vellmor_bridge_core::mqtt");
  EXPECT_EQ(info[0]["fields"]["device"], "co2-7");
  EXPECT_EQ(info[0]["fields"]["port"], 34);
  // The loop alone would pass if no event had a reading field, so the flag makes sure that at
  // least one was seen.
  bool rendered = false;
  for (const auto& e : capture.events()) {
    if (e["fields"].contains("reading")) {
      EXPECT_EQ(e["level"], "DEBUG");
      EXPECT_EQ(e["fields"]["reading"], debug_text(sink->readings.at(0)));
      rendered = true;
    }
  }
  EXPECT_TRUE(rendered);
}

TEST(ProcessUplink, FallsBackToTheCodecsObject) {
  struct Case {
    const char* label;
    std::string payload;
    GenericReading expected;
    std::uint64_t port;
  };
  const Bytes eleven(11, 0x01);
  // Radio values above the floors are appended after the sorted fields, but only under names the
  // object did not supply as numbers. With an own rssi of -50 and a gateway's -80, the field stays
  // -50 while the reading's rssi is -80. A text rssi does not count as supplied, so -80 is
  // appended. Empty data is treated as absent, so port 33 falls back to the object instead of
  // failing as too short.
  const Case cases[] = {
      {"unsupported port with gateways", event(12, eleven, merged({named("meter"), kGateways, {{"object", kCodecObject}}})),
       {"meter", {{"ok", 1.0}, {"temperature", 21.5}, {"rssi", -95.0}}, -95.0, std::nullopt}, 12},
      {"object only, without a port", event(std::nullopt, std::nullopt, {{"object", kCodecObject}}),
       {"unknown", {{"ok", 1.0}, {"temperature", 21.5}}, std::nullopt, std::nullopt}, 0},
      {"port 0 with data and an object",
       event(0, eleven, merged({{{"object", kCodecObject}}, {{"rxInfo", {{{"rssi", -70}, {"snr", 4.5}}}}}})),
       {"unknown", {{"ok", 1.0}, {"temperature", 21.5}, {"rssi", -70.0}, {"snr", 4.5}}, -70.0, 4.5}, 0},
      {"the object's own rssi stays",
       event(12, eleven, merged({{{"object", {{"rssi", -50}}}}, {{"rxInfo", {{{"rssi", -80}, {"snr", 2}}}}}})),
       {"unknown", {{"rssi", -50.0}, {"snr", 2.0}}, -80.0, 2.0}, 12},
      {"a text rssi is skipped and the gateways' appended",
       event(12, eleven, merged({{{"object", {{"rssi", "strong"}, {"v", 1}}}}, {{"rxInfo", {{{"rssi", -80}}}}}})),
       {"unknown", {{"v", 1.0}, {"rssi", -80.0}}, -80.0, std::nullopt}, 12},
      {"empty data with an object", event(33, Bytes{}, {{"object", {{"v", 2}}}}), {"unknown", {{"v", 2.0}}, {}, {}}, 33},
  };
  for (const auto& c : cases) {
    const fixtures::LogCapture capture;
    auto sink = std::make_shared<RecordingSink>();
    const auto result = process_uplink(c.payload, sink);
    EXPECT_TRUE(result) << c.label << ": " << (result ? "" : result.error().text);
    ASSERT_EQ(sink->generics.size(), 1U) << c.label;
    EXPECT_EQ(sink->generics[0], c.expected) << c.label << "\n" << debug_text(sink->generics[0]);
    EXPECT_TRUE(sink->readings.empty()) << c.label;
    const auto info = capture.events("decoded generic uplink from " + c.expected.device_name);
    ASSERT_EQ(info.size(), 1U) << c.label;
    // An event without a port is logged as port 0.
    EXPECT_EQ(info[0]["fields"]["port"], c.port) << c.label;
    // The logged count includes the appended radio values: the first case has two numbers from the
    // object and an rssi, so three.
    EXPECT_EQ(info[0]["fields"]["fields"], c.expected.fields.size()) << c.label;
  }
}

TEST(ProcessUplink, AKeyRepeatedOutsideTheRecordsKeepsItsLastValue) {
  struct Case {
    const char* label;
    const char* payload;
    GenericReading expected;
  };
  // The payloads are raw text because dumping a Json value could never repeat a key. The last
  // value decides even when its type differs: t goes from 1 to "off" and disappears, while n goes
  // from an object to 4 and becomes a field. In the array form, members go by position: the port
  // is second, then the device, the gateways and the object.
  const Case cases[] = {
      {"in the object", R"({"fPort":12,"object":{"t":1,"v":true,"t":2.5}})", {"unknown", {{"t", 2.5}, {"v", 1.0}}, {}, {}}},
      {"a number replaced by a text", R"({"fPort":12,"object":{"t":1,"u":0,"t":"off"}})", {"unknown", {{"u", 0.0}}, {}, {}}},
      {"in a nested object and in skipped members",
       R"({"fPort":12,"txInfo":{"f":1,"f":2},"deviceInfo":{"deviceName":"meter","tags":{"a":"1","a":"2"}},)"
       R"("rxInfo":[{"rssi":-90,"context":{"c":1,"c":2}}],"object":{"n":{"x":1,"x":2},"t":3,"n":4}})",
       {"meter", {{"n", 4.0}, {"t", 3.0}, {"rssi", -90.0}}, -90.0, {}}},
      {"in the array form's object", R"([null,12,["meter"],[[-70,null]],{"t":1,"t":2}])",
       {"meter", {{"t", 2.0}, {"rssi", -70.0}}, -70.0, {}}},
  };
  for (const auto& c : cases) {
    const auto outcome = process(c.payload);
    EXPECT_FALSE(outcome.error) << c.label << ": " << outcome.error.value_or("");
    ASSERT_EQ(outcome.generics.size(), 1U) << c.label;
    EXPECT_EQ(outcome.generics[0], c.expected) << c.label << "\n" << debug_text(outcome.generics[0]);
  }
}

TEST(ProcessUplink, SkipsWhatItCannotUse) {
  struct Case {
    const char* label;
    std::string payload;
    const char* message;
  };
  const Bytes eleven(11, 0x01);
  // The relay filter runs before the data is decoded, so "!!" from a relayed name is skipped and
  // not reported as bad base64. Radio values alone do not make a reading: a strings-only object
  // with good gateways still has nothing to deliver. A missing port is not guessed from the frame,
  // even when its bytes would fit a layout.
  const Case cases[] = {
      {"empty object", "{}", "skipping uplink with no data or object"},
      {"empty data, no object", event(34, Bytes{}, named("x")), "skipping uplink with no data or object"},
      {"null object", event(34, std::nullopt, {{"object", nullptr}}), "skipping uplink with no data or object"},
      {"relayed fragment", event(35, kPort35Frame, named("Bay-KyZ-2")), "ignoring a controller's relayed sensor fragment"},
      {"relayed fragment with an object only", event(35, std::nullopt, merged({named("bay f1a2b3c4"), {{"object", kCodecObject}}})),
       "ignoring a controller's relayed sensor fragment"},
      {"relayed fragment with bad base64", R"({"fPort":35,"data":"!!","deviceInfo":{"deviceName":"F1ABCDEF"}})",
       "ignoring a controller's relayed sensor fragment"},
      {"port 0 without object", event(0, eleven, kGateways), "no decodable data in uplink"},
      {"object of strings only", event(12, eleven, merged({kGateways, {{"object", {{"a", "b"}}}}})),
       "no decodable data in uplink"},
      {"object that is an array", event(12, eleven, {{"object", {1, 2}}}), "no decodable data in uplink"},
      {"unsupported port, no object", event(40, eleven), "no decodable data in uplink"},
      {"missing port", event(std::nullopt, kPort34Frame), "no decodable data in uplink"},
  };
  for (const auto& c : cases) {
    const auto outcome = process(c.payload);
    EXPECT_FALSE(outcome.error) << c.label << ": " << outcome.error.value_or("");
    EXPECT_TRUE(outcome.readings.empty()) << c.label;
    EXPECT_TRUE(outcome.generics.empty()) << c.label;
    // Comparing the whole list also checks that the skip logged this one message and nothing else
    // under the bridge core's target.
    EXPECT_EQ(outcome.messages, std::vector<std::string>{c.message}) << c.label;
  }
}

TEST(ProcessUplink, FailuresReachNoSink) {
  struct Case {
    const char* label;
    std::string payload;
    std::string error_start;
  };
  // One byte less than port 34 needs, which leaves 4 of 5.
  Bytes short_34 = kPort34Frame;
  short_34.pop_back();
  // A failure does not fall back to the object, even when one is present. Base64 is decoded before
  // the port is judged, so port 12 with a bad symbol fails too. "Hks=" would be the bytes 1e 4b;
  // with t as its last symbol the two unused bits are 01, which is refused. A repeated key in a
  // record fails even if both values are equal, as with the device name "a".
  const Case cases[] = {
      {"not JSON", "hello", ""},
      {"port out of range", R"({"fPort":300,"data":"AA=="})", ""},
      {"short frame even with an object", event(34, short_34, {{"object", kCodecObject}}),
       "payload too short: expected at least 5 bytes, got 4"},
      {"bad base64 on an unsupported port with an object", event(12, std::nullopt, {{"data", "AB$="}, {"object", kCodecObject}}),
       "invalid base64 symbol '$' at offset 2"},
      {"base64 without padding", event(34, std::nullopt, {{"data", "Hks"}}), "invalid base64 padding"},
      {"base64 with non-zero spare bits", event(34, std::nullopt, {{"data", "Hkt="}}), "invalid last base64 symbol"},
      {"base64 of a bad length", event(34, std::nullopt, {{"data", "HktAA"}}), "invalid base64"},
      // A key repeated in one of the records is still refused, also next to a usable object.
      {"repeated port", R"({"fPort":12,"object":{"t":1},"fPort":12})", "duplicate key 'fPort' at line 1"},
      {"repeated device name", R"({"deviceInfo":{"deviceName":"a","deviceName":"a"},"object":{"t":1}})",
       "duplicate key 'deviceName' at line 1"},
      {"repeated rssi of a gateway", R"({"rxInfo":[{},{"rssi":-1,"rssi":-2}],"object":{"t":1}})",
       "duplicate key 'rssi' at line 1"},
      {"repeated device name in the array form", R"([null,12,{"deviceName":"a","deviceName":"b"},null,{"t":1}])",
       "duplicate key 'deviceName' at line 1"},
  };
  for (const auto& c : cases) {
    const auto outcome = process(c.payload);
    ASSERT_TRUE(outcome.error) << c.label;
    EXPECT_FALSE(outcome.error->empty()) << c.label;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves the rest of a parser message, such as the column, open.
    EXPECT_EQ(outcome.error->rfind(c.error_start, 0), 0U) << c.label << ": " << *outcome.error;
    EXPECT_TRUE(outcome.readings.empty()) << c.label;
    EXPECT_TRUE(outcome.generics.empty()) << c.label;
  }
  // The reader's own text, with its position, is what the caller logs.
  const auto not_json = process("hello");
  // The error can be dereferenced because the loop has already asserted that "hello" fails.
  EXPECT_EQ(*not_json.error, read_chirpstack_uplink("hello").error().text);
}

}  // namespace uplink_decoding_test
}  // namespace vellmor::bridge_core
