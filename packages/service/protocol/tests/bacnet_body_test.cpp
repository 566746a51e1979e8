/*
 * Checks the byte bodies that encode_bacnet_config_body and encode_sensor_links_body build from
 * JSON, and the exact sentence returned for a refused input. Small builders produce a valid
 * object; a test then changes a key or two, encodes the result and compares bytes, sizes or the
 * error text. The builders return fresh values, so the tests share no state and can run in any
 * order. Integers are written low byte first, and the mstp tests index into the body by fixed
 * offsets, so a field added or moved in an encoder shifts those indexes.
 */
#include "vellmor/protocol/bacnet_body.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace bacnet_body_test {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, so an expected body can be written one field per row. An empty part
// adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Valid bacnet-ip baseline. Tests depend on its values: the spaces around bbmd-a must be trimmed,
// 4194303 (2^22 - 1) is the largest instance accepted, and the point's writable and enabled flags
// differ, so swapping those two bytes would be noticed.
json ip_config() {
  return json::parse(R"({"version": 7, "updated_at": 1700000000123, "device_instance": 260001,
    "transport": "bacnet-ip", "udp_port": 47808, "bbmd_enabled": true, "bbmd_address": " bbmd-a ", "enabled": true,
    "points": [{"key": "t1", "object_type": "AV", "instance": 4194303, "writable": true, "enabled": false,
                "object_name": "Temp"}]})");
}

// Valid mstp baseline with no points, which encodes to 18 bytes. An updated_at of 999 ms floors to
// 0 seconds, and 127 is the highest mac accepted. It has no udp_port or bbmd keys, because their
// mere presence is refused for this transport.
json mstp_config() {
  return json::parse(R"({"version": 1, "updated_at": 999, "device_instance": 0, "transport": "mstp",
    "mstp_mac": 127, "mstp_baud": 76800, "mstp_max_master": 64, "enabled": false, "points": []})");
}

// The one-letter key and empty name make each encoded point 10 bytes, a fixed stride that lets a
// test index into the list. The object type is not checked here, so refused types such as BI can
// be built too.
json point(const char* object_type) {
  return json{{"key", "k"}, {"object_type", object_type}, {"instance", 1},
              {"writable", false}, {"enabled", true}, {"object_name", ""}};
}

TEST(BacnetConfigBody, BacnetIpWithTrimmedBbmdAddressAndAPoint) {
  // 1700000000123 ms floors to 1700000000 s, which is 0x6553F100; 260001 is 0x0003F7A1 and 47808
  // is 0xBAC0, all written low byte first. Texts follow a length byte, so the trimmed bbmd-a
  // becomes 06 and six letters.
  const Bytes expected = concat({
      {0x07, 0x00, 0x00, 0x00},  // version
      {0x00, 0xF1, 0x53, 0x65},  // 1700000000 s
      {0xA1, 0xF7, 0x03, 0x00},  // device instance 260001
      {0x00},                    // bacnet-ip
      {0xC0, 0xBA},              // udp port 47808
      {0x01},                    // bbmd enabled
      {0x06, 'b', 'b', 'm', 'd', '-', 'a'},
      {0x01},  // enabled
      {0x01},  // one point
      {0x02, 't', '1'},
      {0x02},                    // AV
      {0xFF, 0xFF, 0x3F, 0x00},  // instance 4194303
      {0x01, 0x00},              // writable, not enabled
      {0x04, 'T', 'e', 'm', 'p'},
  });
  EXPECT_EQ(encode_bacnet_config_body(ip_config()).value(), expected);
}

TEST(BacnetConfigBody, BacnetIpWithoutBbmdWritesAnEmptyAddress) {
  json config = ip_config();
  config["bbmd_enabled"] = false;
  // The key has to be removed. Setting it to null would not do, since with bbmd_enabled false an
  // address key holding null is still refused.
  config.erase("bbmd_address");
  config["points"] = json::array();
  const auto body = encode_bacnet_config_body(config);
  // The streamed error() runs only when the assertion fails, so it is not called on a successful
  // result.
  ASSERT_TRUE(body.has_value()) << body.error();
  // Skips version, updated_at and device_instance, four bytes each. The rest is transport 0, port
  // C0 BA, bbmd flag 0, address length 0, enabled 1 and point count 0. The address keeps its
  // length byte even when there is no address.
  EXPECT_EQ(Bytes(body->begin() + 12, body->end()), (Bytes{0x00, 0xC0, 0xBA, 0x00, 0x00, 0x01, 0x00}));
}

TEST(BacnetConfigBody, MstpWithTheBaudCode) {
  // After the 12 header bytes come transport 1, mac 7F, baud code 3, max master 0x40 (64), enabled
  // 0 and point count 0.
  EXPECT_EQ(encode_bacnet_config_body(mstp_config()).value(),
            (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x7F, 0x03, 0x40, 0x00, 0x00}));
  const struct {
    int baud;
    std::uint8_t code;
  } bauds[] = {{9600, 0}, {19200, 1}, {38400, 2}, {76800, 3}};
  for (const auto& b : bauds) {
    json config = mstp_config();
    config["mstp_baud"] = b.baud;
    // Offset 14 holds the baud code: the header fills 0 to 11, the transport is at 12 and the mac
    // at 13.
    EXPECT_EQ(encode_bacnet_config_body(config).value().at(14), b.code) << b.baud;
  }
}

TEST(BacnetConfigBody, PointObjectTypesAndTheirCodes) {
  json config = mstp_config();
  // The codes are not consecutive: AI, AO and AV are 0, 1 and 2, but BO is 4.
  config["points"] = json::array({point("AI"), point("AO"), point("AV"), point("BO")});
  const auto body = encode_bacnet_config_body(config);
  ASSERT_TRUE(body.has_value()) << body.error();
  // For mstp the count follows the enabled byte at 16, so the first point starts at 18.
  ASSERT_EQ(body->at(17), 4);  // count
  // Each point: 2 (key) + 1 + 4 + 1 + 1 + 1 (empty name) = 10 bytes; the code follows the key.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(body->at(18 + i * 10 + 2), (Bytes{0, 1, 2, 4}[i])) << i;
  EXPECT_EQ(body->size(), 18u + 40u);
}

TEST(BacnetConfigBody, ThirtyTwoPointsPassAndThirtyThreeFailBeforeAnyIsRead) {
  json config = mstp_config();
  config["points"] = json::array();
  for (int i = 0; i < 32; ++i) config["points"].push_back(point("BO"));
  const auto body = encode_bacnet_config_body(config);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->at(17), 32);

  config["points"] = json(std::vector<int>(33, 0));  // not objects: the count fails first
  EXPECT_EQ(encode_bacnet_config_body(config).error(), "bacnet config has 33 points and the controller holds 32");
}

// One refused input, used for both the bacnet and the sensor link encoder. The message is compared
// whole, so rewording a sentence in an encoder means changing it here as well.
struct Refusal {
  const char* label;
  json config;
  std::string message;
};

// Takes base by value, so the change lands in the returned copy and calls can be nested to change
// two keys. An existing key is overwritten and an absent one added. Passing nullptr stores a JSON
// null; it does not remove the key.
json with(json base, const char* key, json value) {
  base[key] = std::move(value);
  return base;
}

// Removes the key itself, which matters where the encoder treats an absent key and a null one
// differently. Erasing an absent key changes nothing.
json without(json base, const char* key) {
  base.erase(key);
  return base;
}

TEST(BacnetConfigBody, RefusesWithTheFieldsSentence) {
  // Where an input has two faults, the message fixes which check comes first: both bbmd keys on
  // mstp name bbmd_enabled, and both mstp keys on bacnet-ip name mstp_baud. A key of the other
  // transport counts as present even when null. A missing, blank or non-text bbmd_address gives
  // one shared sentence. Limits are probed one step past the edge, such as mac 128 and udp_port
  // 65536.
  const Refusal cases[] = {
      {"mstp with null udp_port", with(mstp_config(), "udp_port", nullptr),
       "bacnet config field 'udp_port' is only valid for transport 'bacnet-ip'"},
      {"mstp with bbmd keys", with(with(mstp_config(), "bbmd_address", "x"), "bbmd_enabled", false),
       "bacnet config field 'bbmd_enabled' is only valid for transport 'bacnet-ip'"},
      {"ip with mstp keys", with(with(ip_config(), "mstp_max_master", 1), "mstp_baud", nullptr),
       "bacnet config field 'mstp_baud' is only valid for transport 'mstp'"},
      {"blank bbmd address", with(ip_config(), "bbmd_address", "  "),
       "bacnet config field 'bbmd_address' is required when bbmd_enabled is true"},
      {"missing bbmd address", without(ip_config(), "bbmd_address"),
       "bacnet config field 'bbmd_address' is required when bbmd_enabled is true"},
      {"bbmd address not text", with(ip_config(), "bbmd_address", 10),
       "bacnet config field 'bbmd_address' is required when bbmd_enabled is true"},
      {"bbmd address too long", with(ip_config(), "bbmd_address", std::string(256, 'a')),
       "bacnet config field 'bbmd_address' is 256 UTF-8 bytes, above the maximum 255"},
      {"address without bbmd", with(with(ip_config(), "bbmd_enabled", false), "bbmd_address", nullptr),
       "bacnet config field 'bbmd_address' is only valid when bbmd_enabled is true"},
      {"udp port 0", with(ip_config(), "udp_port", 0), "bacnet config field 'udp_port' is 0, outside 1-65535"},
      {"udp port 65536", with(ip_config(), "udp_port", 65536),
       "bacnet config field 'udp_port' is 65536, outside 1-65535"},
      {"baud 57600", with(mstp_config(), "mstp_baud", 57600),
       "bacnet config field 'mstp_baud' has unsupported value 57600"},
      {"mstp mac", with(mstp_config(), "mstp_mac", 128),
       "bacnet config field 'mstp_mac' is 128, above the maximum 127"},
      {"transport", with(mstp_config(), "transport", "ethernet"),
       "bacnet config transport 'ethernet' is not supported (bacnet-ip, mstp)"},
      {"device instance", with(mstp_config(), "device_instance", 4194304),
       "bacnet config field 'device_instance' is 4194304, above the maximum 4194303"},
      {"negative updated_at", with(mstp_config(), "updated_at", -1),
       "bacnet config field 'updated_at' (-1 ms) is outside the u32 epoch-seconds range"},
      {"version", without(mstp_config(), "version"), "bacnet config is missing 'version'"},
      {"enabled", with(mstp_config(), "enabled", 1), "bacnet config field 'enabled' must be a boolean"},
      {"points not array", with(mstp_config(), "points", json::object()),
       "bacnet config field 'points' must be an array"},
      {"point not object", with(mstp_config(), "points", json::array({point("AI"), "AI"})),
       "bacnet point must be an object"},
      {"point BI", with(mstp_config(), "points", json::array({point("BI")})),
       "bacnet point object type 'BI' has no wire code (AI, AO, AV, BO)"},
      {"point BV", with(mstp_config(), "points", json::array({point("BV")})),
       "bacnet point object type 'BV' has no wire code (AI, AO, AV, BO)"},
      {"point key length", with(mstp_config(), "points", json::array({with(point("AI"), "key", std::string(256, 'k'))})),
       "bacnet point field 'key' is 256 UTF-8 bytes, above the maximum 255"},
      {"point instance", with(mstp_config(), "points", json::array({with(point("AI"), "instance", 4194304)})),
       "bacnet point field 'instance' is 4194304, above the maximum 4194303"},
      {"point name", with(mstp_config(), "points", json::array({without(point("AI"), "object_name")})),
       "bacnet point is missing 'object_name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = encode_bacnet_config_body(c.config);
    // Leaves the test at the first input that is accepted, because reading error() below makes
    // sense only after a refusal. Later cases are then not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

json link(const char* zone, const char* serial, int ch) {
  return json{{"zone_id", zone}, {"sensor_device_id", serial}, {"ch", ch}};
}

json link_set(json links) {
  return json{{"version", 3}, {"updated_at", 1700000000123}, {"links", std::move(links)}};
}

TEST(SensorLinksBody, ZonePaddedToSixteenBytesThenChannelAndSerial) {
  // A link takes 21 bytes: 16 for the zone, 1 for ch and 4 for the serial. The zone has no length
  // byte; zone1 gets eleven zeros after it and an empty zone is sixteen zeros. The mixed-case
  // serial 1A2b3D4e is read as 0x1A2B3D4E and written 4E 3D 2B 1A.
  const Bytes expected = concat({
      {0x03, 0x00, 0x00, 0x00},
      {0x00, 0xF1, 0x53, 0x65},
      {0x02},
      {'z', 'o', 'n', 'e', '1'},
      Bytes(11, 0x00),
      {0x02, 0x4E, 0x3D, 0x2B, 0x1A},
      Bytes(16, 0x00),
      {0xFF, 0x01, 0x00, 0x00, 0x00},
  });
  EXPECT_EQ(encode_sensor_links_body(
                link_set(json::array({link("zone1", "1A2b3D4e", 2), link("", "00000001", 255)})))
                .value(),
            expected);
}

TEST(SensorLinksBody, SixteenLinksPassAndSeventeenFailFirst) {
  json links = json::array();
  // The links share one zone and one serial and differ only in ch, so repeats of those two are
  // accepted.
  for (int i = 0; i < 16; ++i) links.push_back(link("z", "ABCDEF01", i));
  const auto body = encode_sensor_links_body(link_set(links));
  ASSERT_TRUE(body.has_value()) << body.error();
  // The 9 bytes are version, updated_at and the one-byte count; 16 links of 21 bytes add 336,
  // giving 345.
  EXPECT_EQ(body->size(), 9u + 16u * 21u);
  EXPECT_EQ(body->at(8), 16);

  links.push_back("not a link");
  // This object also lacks version and updated_at, and its last link is not an object, yet the
  // count is what gets reported, so it is checked before those.
  EXPECT_EQ(encode_sensor_links_body(json{{"links", links}}).error(),
            "sensor_links_set has 17 links, above the firmware limit 16");
}

TEST(SensorLinksBody, RefusesWithTheFieldsSentence) {
  // The caller passes the serial with its quotes, as the message shows it in JSON form: a quote, a
  // backslash or a control byte appears escaped.
  const auto serial_text = [](const std::string& quoted) {
    return "sensor_links_set field 'sensor_device_id' (" + quoted +
           ") is not a printed sensor serial: use the 8 hex digits on the label";
  };
  // Several bad serials are eight characters long, such as +1234567 and 0x123456, so a length
  // check alone would let them through. Eight zeros are valid hex but refused for their value. The
  // number 305419896 equals 0x12345678 and is still refused, because a serial must be text. An
  // object holding only a version is reported as missing links, not updated_at.
  const Refusal cases[] = {
      {"zero serial", link_set(json::array({link("a", "00000000", 0)})), serial_text("\"00000000\"")},
      {"plus sign", link_set(json::array({link("a", "+1234567", 0)})), serial_text("\"+1234567\"")},
      {"seven digits", link_set(json::array({link("a", "1234567", 0)})), serial_text("\"1234567\"")},
      {"nine digits", link_set(json::array({link("a", "123456789", 0)})), serial_text("\"123456789\"")},
      {"not hex", link_set(json::array({link("a", "1234567G", 0)})), serial_text("\"1234567G\"")},
      {"minus sign", link_set(json::array({link("a", "-1234567", 0)})), serial_text("\"-1234567\"")},
      {"hex prefix", link_set(json::array({link("a", "0x123456", 0)})), serial_text("\"0x123456\"")},
      {"inner space", link_set(json::array({link("a", "1234 678", 0)})), serial_text("\"1234 678\"")},
      {"escaped", link_set(json::array({link("a", "a\"b\\c\x01", 0)})), serial_text(R"("a\"b\\c\u0001")")},
      {"serial not text", link_set(json::array({{{"zone_id", "a"}, {"sensor_device_id", 305419896}, {"ch", 0}}})),
       "sensor_links_set field 'sensor_device_id' must be a string"},
      {"long zone", link_set(json::array({link("zone-seventeen-17", "00000001", 0)})),
       "sensor_links_set field 'zone_id' is 17 UTF-8 bytes, above the maximum 16"},
      {"ch above a byte", link_set(json::array({link("a", "00000001", 256)})),
       "sensor_links_set field 'ch' is 256, above the maximum 255"},
      {"link not object", link_set(json::array({json::array()})), "sensor link must be an object"},
      {"no links", json{{"version", 1}}, "sensor_links_set is missing 'links'"},
      {"links not array", json{{"links", "x"}}, "sensor_links_set field 'links' must be an array"},
      {"no version", without(link_set(json::array()), "version"), "sensor_links_set is missing 'version'"},
      {"no updated_at", without(link_set(json::array()), "updated_at"), "sensor_links_set is missing 'updated_at'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = encode_sensor_links_body(c.config);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.message);
  }
}

}  // namespace bacnet_body_test
}  // namespace vellmor::protocol
