/*
 * Checks how a ChirpStack uplink payload becomes a ChirpStackUplink; the cases share no state.
 * Payloads that must be accepted go through one helper, and its result is compared with the
 * expected members. Payloads that must be refused go straight to the reader, and its error text is
 * compared, path included. Input comes both as keyed objects and as positional arrays.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vellmor/bridge_core/uplink_event.hpp"

namespace vellmor::bridge_core {
namespace {

// A refusal is recorded without ending the test, and an empty uplink comes back. A comparison with
// ChirpStackUplink{} would hold for that value too, so the expectation here is what tells a
// refused payload from one with nothing in it.
ChirpStackUplink read_ok(std::string_view payload) {
  auto uplink = read_chirpstack_uplink(payload);
  EXPECT_TRUE(uplink) << payload << ": " << (uplink ? "" : uplink.error().text);
  return uplink ? *uplink : ChirpStackUplink{};
}

TEST(ChirpStackUplinkReader, ReadsTheFiveMembersAndSkipsTheRest) {
  // `time` holds text that is no time, yet the payload passes: skipped members are not checked for
  // meaning.
  const auto uplink = read_ok(R"({"deduplicationId":"x","time":"not a time","deviceInfo":{"tenantId":"t",
      "deviceName":"soil-00A1B2C3","tags":{}},"fPort":34,"data":"Kkgy6AM=","object":{"temperature":21.5},
      "rxInfo":[{"gatewayId":"g1","rssi":-87,"snr":7.25,"extra":[1,2]},{}],"txInfo":{"frequency":868100000}})");
  EXPECT_EQ(uplink.data, "Kkgy6AM=");
  EXPECT_EQ(uplink.f_port, 34);
  ASSERT_TRUE(uplink.device_info);
  EXPECT_EQ(uplink.device_info->device_name, "soil-00A1B2C3");
  ASSERT_TRUE(uplink.rx_info);
  ASSERT_EQ(uplink.rx_info->size(), 2U);
  EXPECT_EQ((*uplink.rx_info)[0], (RxInfo{-87.0, 7.25}));
  // An empty entry keeps its place in the list, with neither number set.
  EXPECT_EQ((*uplink.rx_info)[1], RxInfo{});
  ASSERT_TRUE(uplink.object);
  EXPECT_EQ((*uplink.object)["temperature"], 21.5);
}

TEST(ChirpStackUplinkReader, MissingAndNullMembersAreAbsent) {
  for (const char* payload : {"{}", R"({"data":null,"fPort":null,"deviceInfo":null,"rxInfo":null,"object":null})",
                              "[null,null,null,null,null]", " {}\n "}) {
    EXPECT_EQ(read_ok(payload), ChirpStackUplink{}) << payload;
  }
  // A deviceInfo object without a name still gives a DeviceInfo, whereas null leaves the optional
  // empty.
  EXPECT_EQ(read_ok(R"({"deviceInfo":{}})").device_info, DeviceInfo{});
  EXPECT_EQ(read_ok(R"({"deviceInfo":{"deviceName":null}})").device_info, DeviceInfo{});
  EXPECT_EQ(read_ok(R"({"deviceInfo":{"deviceName":""}})").device_info, DeviceInfo{""});
  // Both ends of the u8 range; 0 is a port given, not an absent one.
  EXPECT_EQ(read_ok(R"({"fPort":0})").f_port, 0);
  EXPECT_EQ(read_ok(R"({"fPort":255})").f_port, 255);
  EXPECT_EQ(read_ok(R"({"object":[1,"a"]})").object, nlohmann::json::parse(R"([1,"a"])"));
}

TEST(ChirpStackUplinkReader, ArrayFormFollowsTheDeclarationOrder) {
  // The positions are data, fPort, deviceInfo, rxInfo and object. Positional and keyed entries may
  // stand side by side: [-90,null] gives rssi -90 and no snr, {"snr":1} gives snr 1.0 and no rssi.
  const auto uplink = read_ok(R"([null,33,["dev"],[[-90,null],{"snr":1}],null])");
  EXPECT_EQ(uplink.f_port, 33);
  EXPECT_EQ(uplink.device_info, DeviceInfo{"dev"});
  ASSERT_TRUE(uplink.rx_info);
  EXPECT_EQ(*uplink.rx_info, (std::vector<RxInfo>{{-90.0, std::nullopt}, {std::nullopt, 1.0}}));
}

TEST(ChirpStackUplinkReader, RefusesWhatIsNotAnEvent) {
  struct Case {
    std::string_view payload;
    std::string_view text;
  };
  // null is accepted for an optional member but not as a list entry, and a short array is refused
  // rather than filled up with nulls. A fault in the outermost value carries no path.
  const Case cases[] = {
      {R"({"fPort":300})", "invalid value: integer `300`, expected u8 at fPort"},
      {R"({"fPort":-1})", "invalid value: integer `-1`, expected u8 at fPort"},
      {R"({"fPort":33.5})", "invalid type: floating point `33.5`, expected u8 at fPort"},
      {R"({"fPort":33.0})", "invalid type: floating point `33.0`, expected u8 at fPort"},
      {R"({"fPort":"33"})", R"(invalid type: string "33", expected u8 at fPort)"},
      {R"({"data":5})", "invalid type: integer `5`, expected a string at data"},
      {R"({"deviceInfo":"dev"})", R"(invalid type: string "dev", expected struct DeviceInfo at deviceInfo)"},
      {R"({"deviceInfo":{"deviceName":7}})", "invalid type: integer `7`, expected a string at deviceInfo.deviceName"},
      {R"({"rxInfo":{}})", "invalid type: map, expected a sequence at rxInfo"},
      {R"({"rxInfo":[{},null]})", "invalid type: null, expected struct RxInfo at rxInfo[1]"},
      {R"({"rxInfo":[{"rssi":"-80"}]})", R"(invalid type: string "-80", expected f64 at rxInfo[0].rssi)"},
      {R"({"rxInfo":[{"snr":true}]})", "invalid type: boolean `true`, expected f64 at rxInfo[0].snr"},
      {R"({"rxInfo":[[1]]})", "invalid length 1, expected struct RxInfo with 2 elements at rxInfo[0]"},
      {R"({"deviceInfo":[]})", "invalid length 0, expected struct DeviceInfo with 1 element at deviceInfo"},
      {"[null,33]", "invalid length 2, expected struct ChirpStackUplink with 5 elements"},
      {"[null,null,null,null,null,null]", "invalid length 6, expected struct ChirpStackUplink with 5 elements"},
      {R"("uplink")", R"(invalid type: string "uplink", expected struct ChirpStackUplink)"},
      {"33", "invalid type: integer `33`, expected struct ChirpStackUplink"},
  };
  for (const Case& c : cases) {
    const auto result = read_chirpstack_uplink(c.payload);
    ASSERT_FALSE(result) << c.payload;
    EXPECT_EQ(result.error().text, c.text) << c.payload;
  }
}

TEST(ChirpStackUplinkReader, SyntaxFaultsCarryTheJsonReadersPosition) {
  // Each payload is a single line, so the line number is fixed while the column is left open.
  for (const char* payload : {R"({"fPort":1,"fPort":1})", "{} x", "", R"({"data":"a)"}) {
    const auto result = read_chirpstack_uplink(payload);
    ASSERT_FALSE(result) << payload;
    EXPECT_NE(result.error().text.find(" at line 1, column "), std::string::npos) << result.error().text;
  }
  const auto duplicate = read_chirpstack_uplink(R"({"fPort":1,"fPort":1})");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().text.find("fPort"), std::string::npos) << duplicate.error().text;
}

TEST(ChirpStackUplinkReader, LongTextsAreClippedInTheErrorText) {
  // The quotes make the 500 digits a string. The first 64 are kept, then "..." inside the closing
  // quote, and the path still follows.
  const std::string payload = R"({"fPort":")" + std::string(500, '7') + R"("})";
  const auto result = read_chirpstack_uplink(payload);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "invalid type: string \"" + std::string(64, '7') + "...\", expected u8 at fPort");
}

}  // namespace
}  // namespace vellmor::bridge_core
