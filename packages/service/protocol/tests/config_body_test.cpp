/*
 * Fixes the exact bytes and the exact refusal sentences of encode_config_body, and the version
 * that requested_config_version reads from the same command JSON. Two base payloads, a relay and
 * an RS-485 valve, are copied and altered by small edit functions, wrapped into a command and
 * encoded. Golden cases compare whole bodies, while the later config_set tests look at single
 * bytes by offset. Refusal tables also fix the order of the checks, since a payload with several
 * faults must report the one that is read first.
 */
#include "vellmor/protocol/config_body.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellmor::protocol {
namespace config_body_test {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Edit = void (*)(json&);

// The payload is taken by value and moved in, so a caller's fixture is never changed. A null
// payload still creates the key, which the encoder treats differently from a missing one.
json command(const char* type, json payload) { return json{{"type", type}, {"payload", std::move(payload)}}; }

// Channel 2, a relay driving a heater, direct transport, no optional keys.
json relay_heat() {
  // Every call parses a fresh object. As load_kind is present, this base already sets bit value 2
  // in the channel flags, which is why the flag tests below mostly start from a fan instead.
  return json::parse(R"({
    "capabilities": {"can_level": false, "can_onoff": true, "can_pulse": false, "transport": "direct"},
    "device_type": "relay", "load_kind": "heater", "accessory_type": "", "label": "Heat", "ch": 2})");
}

// Channel 1, a pulse valve on the RS-485 link with a level range in rpm.
json rs485_valve() {
  // The JSON escape in the label decodes to a two-byte UTF-8 character, so two characters give a
  // length byte of 3. The stroke of 255 ms falls halfway between two 10 ms steps and encodes as
  // 26, which fixes the rounding direction in the golden body.
  return json::parse(R"({
    "capabilities": {"can_level": true, "level_range": {"min": 300, "max": 1800, "step": 50},
                     "can_onoff": false, "can_pulse": true, "transport": "rs485", "level_unit": "rpm"},
    "device_type": "dc_pulse_valve", "valve_type": "dc_pulse", "leak_response": "turn_on",
    "dc_continuous_ack": true, "close_on_comms_loss": false, "accessory_type": "rs485",
    "rs485_address": 17, "rs485_profile": "modbus_vfd_speed", "label": "V\u00e4", "stroke_ms": 255,
    "edited_at": 1700000000, "ch": 1})");
}

// Works on its own copy, so one base can serve a whole table without one case leaking into the
// next. Edit is a plain function pointer, so only lambdas without captures can be passed.
json edited(json base, Edit edit) {
  edit(base);
  return base;
}

// Capabilities a controller may report; they admit the empty configuration.
json modbus_capabilities() {
  // With these limits the empty modbus configuration encodes. The refusal tests reuse them so that
  // a case about the config is not stopped by its capabilities.
  return json::parse(R"({
    "maxDevices": 8, "maxProfiles": 8, "maxEntriesPerProfile": 16, "maxActiveReads": 64, "maxPoints": 64,
    "maxBodyBytes": 1024, "supportedReadFunctions": 30, "supportedWriteFunctions": 0, "supportedValueKinds": 2,
    "supportedAccess": 2, "maxPages": 0, "maxPageBytes": 0, "maxWriteQueue": 0, "features": 0,
    "maxTotalEntries": 64, "maxRangedEntries": 0})");
}

// Joins byte runs so that long stretches of zeros can be written as a count. Those runs need round
// brackets: Bytes(28, 0x00) is 28 zeros, while Bytes{28, 0x00} would be just two bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One command with the full body it must produce, so a moved, widened or reordered field shows up
// even when its value is right.
struct GoldenCase {
  const char* label;
  json command;
  // The token supplied by the caller. In the golden table only the resolved modbus_write has one;
  // the direct write supplies its own through command_token in the payload.
  std::optional<std::uint32_t> token;
  Bytes body;
};

// Numbers are written low byte first: edited_at 1700000000 becomes 00 F1 53 65, and generation
// 168496141 becomes 0D 0C 0B 0A. The updated_at values of the sensor link and BACnet bodies are
// given in milliseconds but written as whole seconds, so 1700000000123 gives the same four bytes
// as above and 1000 gives 1.
TEST(EncodeConfigBody, BuildsTheBodyOfEveryBulkConfigurationCommand) {
  // In the modbus_write rows, token 77 is written as 4D 00 00 00, the device id takes two bytes,
  // the entry id one, and verify one. The i16 value -2 becomes FE FF 00 00: it keeps its 16-bit
  // pattern and the upper half is zero, not sign-extended. In the sensor link row the zone id
  // "zoneA" is filled with 11 zeros to 16 bytes, and the hexadecimal device id is stored reversed
  // as 4E 3D 2B 1A. Both output target bodies are 36 bytes long, whether or not a target is set.
  const GoldenCase cases[] = {
      {"config_set relay", command("config_set", relay_heat()), std::nullopt, {0x02, 0x03, 0x00, 0x00, 0x00, 0xFF, 0x02,
                                                                               0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                                               0x00, 0x00, 0x04, 0x48, 0x65, 0x61, 0x74,
                                                                               0x00, 0x00, 0x00, 0x00}},
      {"config_set rs485 valve",
       command("config_set", rs485_valve()),
       std::nullopt,
       {0x01, 0x01, 0x03, 0x03, 0x11, 0x01, 0x0D, 0x00, 0x1E, 0x2C, 0x01, 0x08,
        0x07, 0x32, 0x00, 0x1A, 0x03, 0x56, 0xC3, 0xA4, 0x00, 0xF1, 0x53, 0x65}},
      {"modbus_write resolved",
       command("modbus_write", json::parse(R"({"resolved": {"wire_device_id": 3,
          "wire_entry_id": 5, "data_type": "i16", "raw_value": -2}, "verify": true})")),
       77,
       {0x4D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x01, 0xFE, 0xFF, 0x00, 0x00}},
      {"modbus_write direct",
       command("modbus_write", json::parse(R"({"command_token": 16909060,
          "wire_device_id": 258, "wire_entry_id": 9, "raw_bits": 4294967295, "verify": false})")),
       std::nullopt,
       {0x04, 0x03, 0x02, 0x01, 0x02, 0x01, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"output_target_set empty", command("output_target_set", json::parse(R"({"targets": []})")), std::nullopt,
       cat({{0x4B, 0x4F, 0x42, 0x44, 0x02, 0x04}, Bytes(28, 0x00), {0xAC, 0x62}})},
      {"output_target_set modbus point", command("output_target_set", json::parse(R"({"targets": [
          {"ch": 0, "target": {"protocol": "modbus", "point_id": 3}}]})")),
       std::nullopt,
       cat({{0x4B, 0x4F, 0x42, 0x44, 0x02, 0x04, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
            Bytes(21, 0x00),
            {0x92, 0x79}})},
      {"sensor_links_set", command("sensor_links_set", json::parse(R"({"links": {"version": 3,
          "updated_at": 1700000000123, "links": [{"zone_id": "zoneA", "sensor_device_id": "1A2b3D4e", "ch": 2}]}})")),
       std::nullopt,
       cat({{0x03, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x53, 0x65, 0x01, 0x7A, 0x6F, 0x6E, 0x65, 0x41},
            Bytes(11, 0x00),
            {0x02, 0x4E, 0x3D, 0x2B, 0x1A}})},
      {"bacnet_config_set mstp",
       command("bacnet_config_set", json::parse(R"({"config": {"version": 1,
          "updated_at": 1000, "device_instance": 260001, "transport": "mstp", "mstp_mac": 5, "mstp_baud": 38400,
          "mstp_max_master": 127, "enabled": true, "points": [{"key": "t", "object_type": "AV", "instance": 7,
          "writable": false, "enabled": true, "object_name": "T"}]}})")),
       std::nullopt,
       {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA1, 0xF7, 0x03, 0x00, 0x01, 0x05, 0x02,
        0x7F, 0x01, 0x01, 0x01, 0x74, 0x02, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x54}},
      {"modbus_config_set empty",
       command("modbus_config_set", json{{"config", json::parse(R"({
          "generation": 168496141, "profiles": [], "devices": [], "points": []})")},
                                         {"capabilities", modbus_capabilities()}}),
       std::nullopt,
       {0x4B, 0x4D, 0x4F, 0x44, 0x0D, 0x0C, 0x0B, 0x0A, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    // Adds the row's label to every failure raised in this pass, as the line number alone would be
    // the same for all rows.
    SCOPED_TRACE(c.label);
    const auto body = encode_config_body(c.command, c.token);
    // A failed ASSERT leaves the whole test, so later rows do not run. It has to be fatal because
    // dereferencing an expected without a value is undefined. A byte mismatch below is not fatal
    // and lets the loop go on.
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, c.body);
  }
}

// A command that must not encode, with its complete error text. The text is matched in full,
// including quotes and numbers.
struct RefusalCase {
  const char* label;
  json command;
  std::string message;
};

// Shared loop for refusals. One token applies to all the rows, so cases that need different tokens
// go in separate calls. The ASSERT returns from this helper only, and the calling test then
// continues after the call.
void expect_refusals(const std::vector<RefusalCase>& cases, std::optional<std::uint32_t> token = std::nullopt) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto body = encode_config_body(c.command, token);
    // The size is read only if the assertion fails, and then a body does exist.
    ASSERT_FALSE(body.has_value()) << "encoded " << body->size() << " bytes";
    EXPECT_EQ(body.error(), c.message);
  }
}

// The rows show the order of the checks: a string type first, then the presence of a payload, then
// whether the type has a body here, and last the payload's own shape. So sensor_config_set without
// a payload is reported for the payload, and with an empty one for its type. Shape errors differ
// by command: a null payload is "must be an object" for config_set but "is missing 'links'" for
// sensor_links_set.
TEST(EncodeConfigBody, RefusesCommandsAndPayloadsItCannotWrap) {
  // Has all the keys of an empty configuration, so the row with array capabilities can fail on the
  // capabilities alone.
  const json empty_config = json::parse(R"({"generation": 0, "profiles": [], "devices": [], "points": []})");
  expect_refusals({
      {"command is an array", json::array({"config_set"}), "command has no 'type'"},
      {"no type", json{{"payload", json::object()}}, "command has no 'type'"},
      {"numeric type", json{{"type", 7}, {"payload", json::object()}}, "command has no 'type'"},
      {"no payload", json{{"type", "config_set"}}, "command 'config_set' has no payload"},
      {"no payload on an unknown type", json{{"type", "sensor_config_set"}},
       "command 'sensor_config_set' has no payload"},
      {"unknown type", command("sensor_config_set", json::object()),
       "command 'sensor_config_set' has no typed config-transfer body"},
      {"small command type", command("output_on", json::object()),
       "command 'output_on' has no typed config-transfer body"},
      {"config_set null payload", command("config_set", nullptr), "config_set payload must be an object"},
      {"config_set array payload", command("config_set", json::array()), "config_set payload must be an object"},
      {"modbus_write text payload", command("modbus_write", "x"), "modbus_write payload must be an object"},
      {"output_target_set number payload", command("output_target_set", 3),
       "output_target_set payload must be an object"},
      {"sensor_links_set null payload", command("sensor_links_set", nullptr), "sensor_links_set is missing 'links'"},
      {"sensor_links_set no links", command("sensor_links_set", json::object()), "sensor_links_set is missing 'links'"},
      {"sensor_links_set null links", command("sensor_links_set", json{{"links", nullptr}}),
       "sensor_links_set is missing 'links'"},
      {"sensor_links_set array links", command("sensor_links_set", json{{"links", json::array()}}),
       "sensor link set must be an object"},
      {"modbus_config_set no config", command("modbus_config_set", json{{"capabilities", modbus_capabilities()}}),
       "modbus_config_set is missing 'config'"},
      {"modbus_config_set text config",
       command("modbus_config_set", json{{"config", "x"}, {"capabilities", modbus_capabilities()}}),
       "canonical modbus config must be an object"},
      {"modbus_config_set no capabilities, checked before the config is read",
       command("modbus_config_set", json{{"config", json::object()}}), "modbus_config_set is missing 'capabilities'"},
      {"modbus_config_set array capabilities",
       command("modbus_config_set", json{{"config", empty_config}, {"capabilities", json::array()}}),
       "modbus capabilities must be an object"},
      {"bacnet_config_set no config", command("bacnet_config_set", json::object()),
       "bacnet_config_set is missing 'config'"},
      {"bacnet_config_set number config", command("bacnet_config_set", json{{"config", 1}}),
       "bacnet config must be an object"},
  });
}

// Each row fails inside a different body encoder. The sentence must come out with no prefix or
// rewording added by encode_config_body.
TEST(EncodeConfigBody, PassesTheBodyEncodersSentencesThroughUnchanged) {
  expect_refusals({
      {"modbus_write without any token", command("modbus_write", json::parse(R"({"wire_device_id": 1})")),
       "modbus_write requires a non-zero database or payload command_token"},
      {"sensor links", command("sensor_links_set", json::parse(R"({"links": {"links": [], "version": 1}})")),
       "sensor_links_set is missing 'updated_at'"},
      {"bacnet transport", command("bacnet_config_set", json::parse(R"({"config": {"version": 1,
          "updated_at": 0, "device_instance": 1, "transport": "ethernet"}})")),
       "bacnet config transport 'ethernet' is not supported (bacnet-ip, mstp)"},
      {"output targets", command("output_target_set", json::object()), "output_target_set is missing 'targets'"},
  });
}

TEST(EncodeConfigBody, ModbusWriteUsesTheCallerToken) {
  // The resolved object is empty and would lack its ids, yet the expected error is about the
  // token, so the token comparison comes before the target is read. A payload token may accompany
  // the caller's token only if the two agree; 78 against 77 is refused.
  const json write = command("modbus_write", json::parse(R"({"command_token": 78, "resolved": {}, "verify": true})"));
  expect_refusals(
      {{"mismatched payload token", write, "modbus_write payload command_token 78 does not match supplied token 77"}},
      77);
}

// A BACnet/IP configuration without BBMD whose body is 19 bytes plus two points of 9 + key + name bytes.
json bacnet_with_points(std::size_t second_name_bytes) {
  // Both points have 255-byte keys, and the first also has a 255-byte name, because each text has
  // a one-byte length. One point can therefore bring the body to at most 19 + 9 + 255 + 255 = 538
  // bytes, so a second is needed to reach 1024.
  json config = json::parse(R"({"version": 2, "updated_at": 0, "device_instance": 9, "transport": "bacnet-ip",
                                "udp_port": 47808, "bbmd_enabled": false, "enabled": true})");
  // Inside json::array, each inner list of key and value pairs becomes an object, since nlohmann
  // reads a list of two-element lists that start with a string that way.
  config["points"] = json::array({
      {{"key", std::string(255, 'k')},
       {"object_type", "AI"},
       {"instance", 1},
       {"writable", false},
       {"enabled", true},
       {"object_name", std::string(255, 'n')}},
      {{"key", std::string(255, 'q')},
       {"object_type", "BO"},
       {"instance", 2},
       {"writable", true},
       {"enabled", true},
       {"object_name", std::string(second_name_bytes, 'm')}},
  });
  return command("bacnet_config_set", json{{"config", config}});
}

TEST(EncodeConfigBody, RefusesBodiesLongerThanTheControllerBuffer) {
  // Everything except the second name: 19 + 519 + 264 = 802 bytes. The three lengths tested then
  // need names of 222, 223 and 224 bytes, all under the 255 limit for a text, so only the total
  // size can cause the refusal.
  const std::size_t fixed = 19 + (9 + 255 + 255) + (9 + 255);

  // Exactly 1024 bytes must still be accepted, as the limit is inclusive.
  const auto full = encode_config_body(bacnet_with_points(1024 - fixed), std::nullopt);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size(), 1024u);

  // Two lengths past the limit show that the message reports the real body size and not merely the
  // first length that is too large.
  for (std::size_t length : {std::size_t{1025}, std::size_t{1026}}) {
    SCOPED_TRACE(length);
    const auto over = encode_config_body(bacnet_with_points(length - fixed), std::nullopt);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "command 'bacnet_config_set' encodes to a " + std::to_string(length) +
                                "-byte body and the controller buffers 1024");
  }
}

// Holds only the payload, since every row is wrapped as a config_set command in the loop.
struct ConfigSetRefusal {
  const char* label;
  json payload;
  std::string message;
};

// Absent and null are not the same, and it depends on the field. A null can_pulse or level_range
// counts as missing, a null valve_type or load_kind is a wrong type, and a null rs485_address on a
// direct channel still counts as present and is refused. Check the matching row before changing
// how a key is looked up.
TEST(ConfigSetBody, RefusesEachFieldWithItsOwnSentence) {
  // The relay is the base for fields that a direct channel takes or must not have, the valve for
  // level range, RS-485 and stroke fields.
  const json heat = relay_heat();
  const json valve = rs485_valve();
  const ConfigSetRefusal cases[] = {
      {"no capabilities", edited(heat, [](json& p) { p.erase("capabilities"); }),
       "config_set is missing 'capabilities'"},
      {"capabilities array", edited(heat, [](json& p) { p["capabilities"] = json::array(); }),
       "config_set capabilities must be an object"},
      {"no can_level", edited(heat, [](json& p) { p["capabilities"].erase("can_level"); }),
       "config_set is missing 'can_level'"},
      {"can_level text", edited(heat, [](json& p) { p["capabilities"]["can_level"] = "no"; }),
       "config_set field 'can_level' must be a boolean"},
      {"level_range without can_level",
       edited(heat,
              [](json& p) {
                // The nested braces build an object with three keys, not an array of pairs, so
                // this range has a valid shape and is refused only because can_level is false.
                p["capabilities"]["level_range"] = {{"min", 0}, {"max", 1}, {"step", 1}};
              }),
       "config_set capability 'level_range' is only valid when can_level is true"},
      {"null level_range without can_level", edited(heat, [](json& p) { p["capabilities"]["level_range"] = nullptr; }),
       "config_set capability 'level_range' is only valid when can_level is true"},
      {"can_level without level_range", edited(valve, [](json& p) { p["capabilities"].erase("level_range"); }),
       "config_set capability 'level_range' is required when can_level is true"},
      {"can_level with null level_range", edited(valve, [](json& p) { p["capabilities"]["level_range"] = nullptr; }),
       "config_set capability 'level_range' is required when can_level is true"},
      {"level_range number", edited(valve, [](json& p) { p["capabilities"]["level_range"] = 5; }),
       "config_set capability level_range must be an object"},
      {"level_range without step", edited(valve, [](json& p) { p["capabilities"]["level_range"].erase("step"); }),
       "config_set is missing 'step'"},
      {"level_range max above 16 bits", edited(valve, [](json& p) { p["capabilities"]["level_range"]["max"] = 65536; }),
       "config_set field 'max' is 65536, above the maximum 65535"},
      {"no device_type", edited(heat, [](json& p) { p.erase("device_type"); }), "config_set is missing 'device_type'"},
      {"numeric device_type", edited(heat, [](json& p) { p["device_type"] = 3; }),
       "config_set field 'device_type' must be a string"},
      {"valve without valve_type", edited(valve, [](json& p) { p.erase("valve_type"); }),
       "config_set field 'valve_type' is required for valve channels"},
      {"valve with empty valve_type", edited(valve, [](json& p) { p["valve_type"] = ""; }),
       "config_set field 'valve_type' is required for valve channels"},
      {"valve_type null", edited(valve, [](json& p) { p["valve_type"] = nullptr; }),
       "config_set field 'valve_type' must be a string"},
      {"valve_type outside the table", edited(valve, [](json& p) { p["valve_type"] = "gate"; }),
       "config_set field 'valve_type' has unsupported value 'gate'"},
      {"valve_type on a relay", edited(heat, [](json& p) { p["valve_type"] = "dc_pulse"; }),
       "config_set field 'valve_type' is only valid for valve channels"},
      {"relay without load_kind", edited(heat, [](json& p) { p.erase("load_kind"); }),
       "config_set field 'load_kind' is required for relay channels"},
      {"load_kind null", edited(heat, [](json& p) { p["load_kind"] = nullptr; }),
       "config_set field 'load_kind' must be a string"},
      {"load_kind on a fan", edited(heat, [](json& p) { p["device_type"] = "fan"; }),
       "config_set field 'load_kind' is only valid for relay channels"},
      {"leak_response null", edited(heat, [](json& p) { p["leak_response"] = nullptr; }),
       "config_set field 'leak_response' must be 'none', 'turn_off', or 'turn_on'"},
      {"leak_response number", edited(heat, [](json& p) { p["leak_response"] = 1; }),
       "config_set field 'leak_response' must be 'none', 'turn_off', or 'turn_on'"},
      {"leak_response outside the table", edited(heat, [](json& p) { p["leak_response"] = "flood"; }),
       "config_set field 'leak_response' has unsupported value 'flood'"},
      {"solenoid valve without leak_response",
       edited(valve,
              [](json& p) {
                p["device_type"] = "solenoid_valve";
                // A solenoid valve may not carry stroke_ms, so it is removed to leave the missing
                // leak_response as the only broken rule.
                p.erase("stroke_ms");
                p.erase("leak_response");
              }),
       "config_set field 'leak_response' is required for valve channels"},
      {"close_on_comms_loss text", edited(heat, [](json& p) { p["close_on_comms_loss"] = "yes"; }),
       "config_set field 'close_on_comms_loss' must be a boolean"},
      {"dc_continuous_ack null", edited(heat, [](json& p) { p["dc_continuous_ack"] = nullptr; }),
       "config_set field 'dc_continuous_ack' must be a boolean"},
      {"dc_continuous_ack number", edited(heat, [](json& p) { p["dc_continuous_ack"] = 1; }),
       "config_set field 'dc_continuous_ack' must be a boolean"},
      {"no can_onoff", edited(heat, [](json& p) { p["capabilities"].erase("can_onoff"); }),
       "config_set is missing 'can_onoff'"},
      {"can_pulse null", edited(heat, [](json& p) { p["capabilities"]["can_pulse"] = nullptr; }),
       "config_set is missing 'can_pulse'"},
      {"no transport", edited(heat, [](json& p) { p["capabilities"].erase("transport"); }),
       "config_set is missing 'transport'"},
      {"no accessory_type", edited(heat, [](json& p) { p.erase("accessory_type"); }),
       "config_set is missing 'accessory_type'"},
      {"accessory_type outside the table", edited(heat, [](json& p) { p["accessory_type"] = "magnet"; }),
       "config_set field 'accessory_type' has unsupported value 'magnet'"},
      {"rs485 transport with another accessory", edited(valve, [](json& p) { p["accessory_type"] = "dc_latching"; }),
       "config_set transport 'rs485' requires accessory_type 'rs485'"},
      {"rs485 without address", edited(valve, [](json& p) { p.erase("rs485_address"); }),
       "config_set is missing 'rs485_address'"},
      {"rs485 address above a byte", edited(valve, [](json& p) { p["rs485_address"] = 256; }),
       "config_set field 'rs485_address' is 256, above the maximum 255"},
      {"rs485 without profile", edited(valve, [](json& p) { p.erase("rs485_profile"); }),
       "config_set is missing 'rs485_profile'"},
      {"rs485 profile outside the table", edited(valve, [](json& p) { p["rs485_profile"] = "pwm"; }),
       "config_set field 'rs485_profile' has unsupported value 'pwm'"},
      {"direct with a null address", edited(heat, [](json& p) { p["rs485_address"] = nullptr; }),
       "config_set RS-485 fields are only valid when transport is 'rs485'"},
      {"direct with a profile", edited(heat, [](json& p) { p["rs485_profile"] = "modbus_vfd_speed"; }),
       "config_set RS-485 fields are only valid when transport is 'rs485'"},
      {"direct with the rs485 accessory", edited(heat, [](json& p) { p["accessory_type"] = "rs485"; }),
       "config_set accessory_type 'rs485' requires transport 'rs485'"},
      {"transport outside the table", edited(heat, [](json& p) { p["capabilities"]["transport"] = "wifi"; }),
       "config_set capability transport has unsupported value 'wifi'"},
      {"can_level without level_unit", edited(valve, [](json& p) { p["capabilities"].erase("level_unit"); }),
       "config_set capability 'level_unit' is required when can_level is true"},
      {"level_unit outside the table", edited(valve, [](json& p) { p["capabilities"]["level_unit"] = "kph"; }),
       "config_set capability level_unit has unsupported value 'kph'"},
      {"level_unit without can_level", edited(heat, [](json& p) { p["capabilities"]["level_unit"] = "pct"; }),
       "config_set capability 'level_unit' is only valid when can_level is true"},
      {"level_unit null", edited(valve, [](json& p) { p["capabilities"]["level_unit"] = nullptr; }),
       "config_set field 'level_unit' must be a string"},
      {"no label", edited(heat, [](json& p) { p.erase("label"); }), "config_set is missing 'label'"},
      {"label of 256 bytes", edited(heat, [](json& p) { p["label"] = std::string(256, 'x'); }),
       "config_set field 'label' is 256 UTF-8 bytes, above the maximum 255"},
      {"label of 128 two-byte characters",
       edited(heat,
              [](json& p) {
                std::string text;
                // 128 characters of two bytes each make 256 bytes. A limit that counted characters
                // would let this label through, and its length would no longer fit in one byte.
                for (int i = 0; i < 128; ++i) text += "\xC3\xA4";
                p["label"] = text;
              }),
       "config_set field 'label' is 256 UTF-8 bytes, above the maximum 255"},
      {"stroke_ms on a relay", edited(heat, [](json& p) { p["stroke_ms"] = 100; }),
       "config_set field 'stroke_ms' is only valid for dc_pulse_valve channels"},
      {"stroke_ms on a solenoid valve", edited(valve, [](json& p) { p["device_type"] = "solenoid_valve"; }),
       "config_set field 'stroke_ms' is only valid for dc_pulse_valve channels"},
      {"stroke_ms 49", edited(valve, [](json& p) { p["stroke_ms"] = 49; }),
       "config_set field 'stroke_ms' is 49, outside 50-1000"},
      {"stroke_ms 1001", edited(valve, [](json& p) { p["stroke_ms"] = 1001; }),
       "config_set field 'stroke_ms' is 1001, outside 50-1000"},
      {"stroke_ms fraction", edited(valve, [](json& p) { p["stroke_ms"] = 60.5; }),
       "config_set field 'stroke_ms' must be a non-negative integer, got 60.5"},
      {"edited_at above 32 bits", edited(heat, [](json& p) { p["edited_at"] = 4294967296u; }),
       "config_set field 'edited_at' is 4294967296, above the maximum 4294967295"},
      {"edited_at text", edited(heat, [](json& p) { p["edited_at"] = "now"; }),
       "config_set field 'edited_at' must be a number"},
      {"no ch", edited(heat, [](json& p) { p.erase("ch"); }), "config_set is missing 'ch'"},
      {"ch above a byte", edited(heat, [](json& p) { p["ch"] = 256; }),
       "config_set field 'ch' is 256, above the maximum 255"},
      {"device_type outside the table",
       edited(heat,
              [](json& p) {
                p["device_type"] = "heater";
                // load_kind is refused on anything but a relay, so it must go for the unknown
                // device type itself to be reported.
                p.erase("load_kind");
              }),
       "config_set field 'device_type' has unsupported value 'heater'"},
      {"load_kind outside the table", edited(heat, [](json& p) { p["load_kind"] = "toaster"; }),
       "config_set field 'load_kind' has unsupported value 'toaster'"},
      // The first failing read wins.
      {"missing ch is read before the device code",
       edited(heat,
              [](json& p) {
                p["device_type"] = "kettle";
                p.erase("load_kind");
                // Two faults remain, an unknown device type and no channel. The missing ch is
                // reported, so the device type is turned into its code only after ch has been
                // read.
                p.erase("ch");
              }),
       "config_set is missing 'ch'"},
      {"accessory before transport and label",
       edited(heat,
              [](json& p) {
                // Three faults at once; only the accessory may be named, which places its lookup
                // before the transport check and the label length check.
                p["accessory_type"] = "magnet";
                p["capabilities"]["transport"] = "wifi";
                p["label"] = std::string(300, 'x');
              }),
       "config_set field 'accessory_type' has unsupported value 'magnet'"},
      {"level range before the device type",
       edited(heat,
              [](json& p) {
                p.erase("device_type");
                // Setting can_level without a range breaks the range rule, while device_type is
                // missing too. The range sentence must win, so capabilities are examined before
                // the device type is read.
                p["capabilities"]["can_level"] = true;
              }),
       "config_set capability 'level_range' is required when can_level is true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto body = encode_config_body(command("config_set", c.payload), std::nullopt);
    // Fatal because error() below may only be read when there is no value; if a body was produced,
    // its size is printed instead.
    ASSERT_FALSE(body.has_value()) << "encoded " << body->size() << " bytes";
    EXPECT_EQ(body.error(), c.message);
  }
}

// Offsets into the config_set body. They are constant for every payload because the one field of
// variable length, the label, starts after them with its length at byte 16. In the relay golden
// body, byte 6 is 02 and byte 8 is 01; in the valve body, byte 15 is 1A.
constexpr std::size_t kChannelFlags = 6;
constexpr std::size_t kCapabilityFlags = 8;
constexpr std::size_t kStroke = 15;

// Checks one byte of an otherwise unchecked body, so a row does not have to repeat the fields it
// is not about.
struct ByteCase {
  const char* label;
  json payload;
  std::size_t offset;
  std::uint8_t value;
};

// Channel flags add up from 1 for a leak response that acts, 2 for a present load_kind, 4 more for
// turn_on, 8 for dc_continuous_ack and 16 for close_on_comms_loss. A leak_response of "none" adds
// nothing, the same as leaving it out. In the capability flags on/off is 1 and pulse is 2, and
// switching the valve from rpm to pct lowers the byte from 30 to 14.
TEST(ConfigSetBody, PacksFlagsCodesAndStroke) {
  const json heat = relay_heat();
  const json valve = rs485_valve();
  // Starts from a channel whose flags byte is 0, so each value in the rows comes from the edit
  // alone. load_kind is erased because a fan may not have one.
  const auto fan = [](Edit edit) {
    json p = relay_heat();
    p["device_type"] = "fan";
    p.erase("load_kind");
    edit(p);
    return p;
  };
  // The stroke is stored in units of 10 ms, with halves rounded up: 54 gives 5, 55 gives 6 and
  // 1000 gives 100. Zero and null both store 0 although 49 is refused, so 0 is an exception to the
  // 50-1000 range. A null is accepted even on a relay, where a number is not. 120.0 passes because
  // it is a whole number, unlike 60.5 in the refusal table.
  const ByteCase cases[] = {
      {"fan without leak_response", fan([](json&) {}), kChannelFlags, 0},
      {"turn_on without load_kind", fan([](json& p) { p["leak_response"] = "turn_on"; }), kChannelFlags, 5},
      {"turn_off and close_on_comms_loss", fan([](json& p) {
         // turn_off contributes 1 and close_on_comms_loss 16, which gives 17.
         p["leak_response"] = "turn_off";
         p["close_on_comms_loss"] = true;
       }),
       kChannelFlags, 17},
      {"none", fan([](json& p) { p["leak_response"] = "none"; }), kChannelFlags, 0},
      {"null close_on_comms_loss is absent", fan([](json& p) { p["close_on_comms_loss"] = nullptr; }), kChannelFlags,
       0},
      {"dc_continuous_ack true", fan([](json& p) { p["dc_continuous_ack"] = true; }), kChannelFlags, 8},
      {"dc_continuous_ack false", fan([](json& p) { p["dc_continuous_ack"] = false; }), kChannelFlags, 0},
      {"relay load_kind with turn_on and both booleans",
       edited(heat,
              [](json& p) {
                // All five bits together: 2 from the relay's load_kind, 5 from turn_on, 8 and 16
                // from the two booleans, so 31.
                p["leak_response"] = "turn_on";
                p["dc_continuous_ack"] = true;
                p["close_on_comms_loss"] = true;
              }),
       kChannelFlags, 31},
      {"onoff and pulse", edited(heat, [](json& p) { p["capabilities"]["can_pulse"] = true; }), kCapabilityFlags, 3},
      {"nothing", edited(heat, [](json& p) { p["capabilities"]["can_onoff"] = false; }), kCapabilityFlags, 0},
      {"level in pct", edited(valve, [](json& p) { p["capabilities"]["level_unit"] = "pct"; }), kCapabilityFlags, 14},
      {"stroke 55 ms", edited(valve, [](json& p) { p["stroke_ms"] = 55; }), kStroke, 6},
      {"stroke 54 ms", edited(valve, [](json& p) { p["stroke_ms"] = 54; }), kStroke, 5},
      {"stroke 50 ms", edited(valve, [](json& p) { p["stroke_ms"] = 50; }), kStroke, 5},
      {"stroke 1000 ms", edited(valve, [](json& p) { p["stroke_ms"] = 1000; }), kStroke, 100},
      {"stroke 0 ms", edited(valve, [](json& p) { p["stroke_ms"] = 0; }), kStroke, 0},
      {"stroke 120.0 ms", edited(valve, [](json& p) { p["stroke_ms"] = 120.0; }), kStroke, 12},
      {"null stroke", edited(valve, [](json& p) { p["stroke_ms"] = nullptr; }), kStroke, 0},
      {"null stroke on a relay", edited(heat, [](json& p) { p["stroke_ms"] = nullptr; }), kStroke, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto body = encode_config_body(command("config_set", c.payload), std::nullopt);
    ASSERT_TRUE(body.has_value()) << body.error();
    // Stops before the index below could run past the end of a body that is too short.
    ASSERT_GT(body->size(), c.offset);
    EXPECT_EQ((*body)[c.offset], c.value);
  }
}

// All the texts of one payload key with their codes, and the body byte where the code lands.
struct CodeCase {
  const char* key;
  // Codes are part of the wire format, so a new text needs a new number and existing ones must
  // stay as they are.
  std::vector<std::pair<const char*, std::uint8_t>> codes;
  std::size_t offset;
  Edit base;  // a payload that takes the key
};

// Some texts are left out of the tables because they need other keys as well: "relay" would need
// the load_kind that the device_type base erases, and accessory "rs485" would need the rs485
// transport. The golden bodies cover those two, with 3 for both. Valve device types have their own
// loop at the end, since they need a valve_type and a leak_response.
TEST(ConfigSetBody, WritesTheCodeOfEveryTableText) {
  const CodeCase tables[] = {
      {"device_type",
       {{"unconfigured", 0}, {"pump", 4}, {"fan", 5}, {"light", 6}},
       1,
       [](json& p) { p.erase("load_kind"); }},
      {"valve_type",
       {{"solenoid_24vac", 1}, {"dc_continuous", 2}, {"dc_pulse", 3}, {"motorized_ball", 4}},
       2,
       [](json& p) { p = rs485_valve(); }},
      {"accessory_type", {{"", 0}, {"dc_latching", 1}, {"ac_solenoid", 2}}, 3, [](json&) {}},
      {"rs485_profile",
       {{"modbus_0_10v_dimmer", 0},
        {"modbus_vfd_speed", 1},
        {"modbus_generic_holding", 2},
        {"analog_0_10v_dimmer", 3},
        {"analog_0_10v_speed", 4}},
       5,
       [](json& p) { p = rs485_valve(); }},
      {"load_kind",
       {{"large_pump", 0},
        {"light", 1},
        {"exhaust_fan", 2},
        {"circulation_fan", 3},
        {"vent_opener", 4},
        {"heater", 5},
        {"humidifier", 6},
        {"dehumidifier", 7},
        {"co2_solenoid", 8},
        {"dosing_pump", 9},
        {"misting_system", 10},
        {"shade_curtain_motor", 11},
        {"other", 12}},
       7,
       [](json&) {}},
  };
  for (const auto& table : tables) {
    for (const auto& [text, code] : table.codes) {
      SCOPED_TRACE(std::string(table.key) + " " + text);
      // A fresh relay is built for every text, then the base edit either trims it or replaces it
      // with the valve. This must come before the text is set, or a replacing edit would overwrite
      // the value under test.
      json payload = edited(relay_heat(), table.base);
      payload[table.key] = text;
      const auto body = encode_config_body(command("config_set", payload), std::nullopt);
      ASSERT_TRUE(body.has_value()) << body.error();
      EXPECT_EQ((*body)[table.offset], code);
    }
  }

  // Valve channels of both kinds, with the required leak response.
  for (const auto& [device_type, code] : {std::pair{"dc_pulse_valve", 1}, std::pair{"solenoid_valve", 2}}) {
    SCOPED_TRACE(device_type);
    json payload = rs485_valve();
    payload["device_type"] = device_type;
    // stroke_ms is valid only for dc_pulse_valve, so it is dropped to let the same payload serve
    // both valve kinds.
    payload.erase("stroke_ms");
    const auto body = encode_config_body(command("config_set", payload), std::nullopt);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ((*body)[1], code);
  }
}

// Takes the label and edited_at to their upper limits together, so a length byte that wraps or a
// timestamp that is cut short would show.
TEST(ConfigSetBody, WritesTheLongestLabelAsAShortText) {
  json payload = relay_heat();
  payload["label"] = std::string(255, 'L');
  payload["edited_at"] = 4294967295u;
  const auto body = encode_config_body(command("config_set", payload), std::nullopt);
  ASSERT_TRUE(body.has_value()) << body.error();
  // 17 bytes come before the label text, the last being its length at index 16; then 255 bytes of
  // text and 4 of edited_at make 276. The exact size also keeps the slices below inside the body.
  ASSERT_EQ(body->size(), 17u + 255u + 4u);
  EXPECT_EQ((*body)[16], 255);
  EXPECT_EQ(Bytes(body->begin() + 17, body->begin() + 17 + 255), Bytes(255, 'L'));
  // The outer brackets are required: the preprocessor does not treat braces as grouping, so the
  // commas in the list would otherwise split it into extra macro arguments.
  EXPECT_EQ(Bytes(body->end() - 4, body->end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Holds either the expected version or the expected refusal. An expected 0 is a real answer, which
// is why the version is an optional and not a number with 0 meaning refused.
struct VersionCase {
  const char* label;
  json command;
  std::optional<std::uint32_t> version;  // empty: refused with `message`
  // Left empty in the rows that expect a version, where it is not compared.
  std::string message;
};

// Reads just the version, so configs that encode_config_body would refuse as incomplete are fine
// here. Types that carry no version give 0 and their payload is not examined: output_target_set
// ignores its "version" of 3, and sensor_config_set needs no payload at all. A modbus_config_set
// without a payload is reported as missing 'config', not with the encoder's "has no payload"
// sentence.
TEST(RequestedConfigVersion, ReadsTheVersionEachTypeCarries) {
  // Shared by both forms of modbus_write: a resolved write with expected_config_version 0 is still
  // refused with the sentence that names expected_config_generation. Zero is refused only for
  // writes; modbus_config_set accepts generation 0.
  const std::string zero = "modbus_write field 'expected_config_generation' must be non-zero";
  // For modbus_write, the mere presence of 'resolved', even as null, selects
  // expected_config_version; without it expected_config_generation is used. Rows that give both,
  // 12 and 99, show which was chosen. There is no falling back: a resolved write with only a
  // generation is refused as missing its version.
  const VersionCase cases[] = {
      {"modbus_config_set generation", command("modbus_config_set", json::parse(R"({"config": {"generation": 9}})")), 9,
       ""},
      {"modbus_config_set generation 0", command("modbus_config_set", json::parse(R"({"config": {"generation": 0}})")),
       0, ""},
      {"modbus_config_set largest generation",
       command("modbus_config_set", json::parse(R"({"config": {"generation": 4294967295}})")), 4294967295u, ""},
      {"modbus_config_set generation above 32 bits",
       command("modbus_config_set", json::parse(R"({"config": {"generation": 4294967296}})")), std::nullopt,
       "modbus_config_set field 'generation' is 4294967296, above the maximum 4294967295"},
      {"modbus_config_set negative generation",
       command("modbus_config_set", json::parse(R"({"config": {"generation": -1}})")), std::nullopt,
       "modbus_config_set field 'generation' must be a non-negative integer, got -1"},
      {"modbus_config_set without config", command("modbus_config_set", json::object()), std::nullopt,
       "modbus_config_set is missing 'config'"},
      {"modbus_config_set without payload", json{{"type", "modbus_config_set"}}, std::nullopt,
       "modbus_config_set is missing 'config'"},
      {"modbus_config_set without generation", command("modbus_config_set", json{{"config", json::object()}}),
       std::nullopt, "modbus_config_set is missing 'generation'"},
      {"bacnet_config_set version", command("bacnet_config_set", json::parse(R"({"config": {"version": 4}})")), 4, ""},
      {"bacnet_config_set without config", command("bacnet_config_set", json::object()), std::nullopt,
       "bacnet_config_set is missing 'config'"},
      {"bacnet_config_set version text", command("bacnet_config_set", json::parse(R"({"config": {"version": "4"}})")),
       std::nullopt, "bacnet_config_set field 'version' must be a number"},
      {"sensor_links_set version", command("sensor_links_set", json::parse(R"({"links": {"version": 6}})")), 6, ""},
      {"sensor_links_set without links", command("sensor_links_set", json::object()), std::nullopt,
       "sensor_links_set is missing 'links'"},
      {"sensor_links_set without version", command("sensor_links_set", json{{"links", json::object()}}), std::nullopt,
       "sensor_links_set is missing 'version'"},
      {"modbus_write resolved version",
       command("modbus_write", json::parse(R"({"resolved": {}, "expected_config_version": 12,
                                               "expected_config_generation": 99})")),
       12, ""},
      {"modbus_write null resolved still names the version",
       command("modbus_write", json::parse(R"({"resolved": null, "expected_config_version": 12,
                                               "expected_config_generation": 99})")),
       12, ""},
      {"modbus_write direct generation",
       command("modbus_write", json::parse(R"({"expected_config_version": 12, "expected_config_generation": 99})")), 99,
       ""},
      {"modbus_write resolved version 0",
       command("modbus_write", json::parse(R"({"resolved": {}, "expected_config_version": 0})")), std::nullopt, zero},
      {"modbus_write direct generation 0", command("modbus_write", json::parse(R"({"expected_config_generation": 0})")),
       std::nullopt, zero},
      {"modbus_write resolved without version",
       command("modbus_write", json::parse(R"({"resolved": {}, "expected_config_generation": 5})")), std::nullopt,
       "modbus_write is missing 'expected_config_version'"},
      {"modbus_write version above 32 bits",
       command("modbus_write", json::parse(R"({"expected_config_generation": 4294967296})")), std::nullopt,
       "modbus_write field 'expected_config_generation' is 4294967296, above the maximum 4294967295"},
      {"modbus_write without payload", json{{"type", "modbus_write"}}, std::nullopt,
       "modbus_write payload must be an object"},
      {"modbus_write array payload", command("modbus_write", json::array()), std::nullopt,
       "modbus_write payload must be an object"},
      {"output_target_set", command("output_target_set", json::parse(R"({"targets": [], "version": 3})")), 0, ""},
      {"config_set", command("config_set", json::parse(R"({"edited_at": 5})")), 0, ""},
      {"type without a body", json{{"type", "sensor_config_set"}}, 0, ""},
      {"no type", json{{"payload", json::object()}}, std::nullopt, "command has no 'type'"},
      {"null type", json{{"type", nullptr}}, std::nullopt, "command has no 'type'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto version = requested_config_version(c.command);
    // Tests whether a version is expected, not whether it is non-zero, so rows expecting 0 take
    // this branch.
    if (c.version) {
      ASSERT_TRUE(version.has_value()) << version.error();
      EXPECT_EQ(*version, *c.version);
    } else {
      // Prints the version that was wrongly accepted; it is read only on failure, when it exists.
      ASSERT_FALSE(version.has_value()) << *version;
      EXPECT_EQ(version.error(), c.message);
    }
  }
}

}  // namespace config_body_test
}  // namespace vellmor::protocol
