/*
 * Pins down, byte for byte and word for word, what encode_small_command returns for a JSON
 * command: one finished frame or an error text. Builders start from a valid command and apply a
 * patch per case, so the message shows which check fired. Accepted commands run through one table
 * that also compares each frame with the catalogue's opcode and size limit; refused ones go
 * through expect_refusals. Cases that break two fields at once fix the order in which the encoder
 * checks them.
 */
#include "vellmor/protocol/small_command.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/protocol/command_catalogue.hpp"

namespace vellmor::protocol {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Both "{}" and "null" give a command that has a payload key, the second holding a JSON null.
// Cases that need the key to be absent build the object by hand with just a type. Malformed text
// makes json::parse throw, which fails the test before the encoder is reached.
json command(const char* type, const char* payload) {
  return json{{"type", type}, {"payload", json::parse(payload)}};
}

// A valid pulse-interval entry (08:00 to 18:30, every 60 minutes for 3600 s), patched per case.
json pulse_entry(const char* patch) {
  // The base sits exactly on a limit: 60 minutes times 60 is 3600 s, the longest pulse that
  // interval allows. A case that shortens interval_min and should stay valid must therefore
  // shorten duration_s too.
  json entry = json::parse(R"({"ch": 0, "days_mask": 127, "hour": 8, "minute": 0, "action": "pulse_interval",
                               "duration_s": 3600, "level": 0, "interval_min": 60, "end_hour": 18, "end_minute": 30})");
  // Under JSON merge patch rules a key replaces or adds a field and a null removes it. So
  // {"interval_min": null} yields an entry without interval_min, and the encoder reports it as
  // missing rather than as badly typed.
  entry.merge_patch(json::parse(patch));
  return json{{"type", "schedule_sync_entry"}, {"payload", {{"index", 2}, {"entry", entry}}}};
}

// Base for entries without a pulse window, which take 10 bytes instead of 14. After opcode 11 come
// index 01, ch 01, days_mask 62 as 3E, 06:30 as 06 1E, action on as 00, 600 s as 58 02 and level
// 00.
json plain_entry(const char* patch) {
  json entry = json::parse(R"({"ch": 1, "days_mask": 62, "hour": 6, "minute": 30, "action": "on",
                               "duration_s": 600, "level": 0})");
  entry.merge_patch(json::parse(patch));
  return json{{"type", "schedule_sync_entry"}, {"payload", {{"index", 1}, {"entry", entry}}}};
}

// The level action requires level_value and other actions refuse it. A case that switches the
// action and should get past that check must also patch level_value to null, as the pulse frame
// does. Hour 23 and minute 59 are the highest accepted values.
json schedule_set(const char* patch) {
  json payload = json::parse(R"({"ch": 2, "days_mask": 127, "start_hour": 23, "start_minute": 59,
                                 "duration_s": 1800, "action": "level", "level_value": 75})");
  payload.merge_patch(json::parse(patch));
  return json{{"type", "schedule_set"}, {"payload", payload}};
}

// The patch reaches the inner config object, not the payload around it, so it can't change the
// serial. A null serial leaves the key out, since a JSON string can't be built from a null
// pointer.
json sensor_config(const char* serial, const char* config_patch) {
  json config = json::parse(R"({"reporting_interval_min": 15, "grow_medium": "perlite", "calibration_profile": 2})");
  config.merge_patch(json::parse(config_patch));
  json payload{{"config", config}};
  if (serial != nullptr) payload["sensor_serial"] = serial;
  return json{{"type", "sensor_config_set"}, {"payload", payload}};
}

// Address 40001 is 0x9C41 and goes out as 41 9C. The type and word_order names share one byte of
// the frame: float with CDAB gives 14, i32 with DCBA gives 33 and u16 with ABCD gives 00.
json modbus_read(const char* patch) {
  json payload = json::parse(
      R"({"type": "float", "word_order": "CDAB", "addr": 40001, "slave_address": 17, "fc": 3, "request_id": 9})");
  payload.merge_patch(json::parse(patch));
  return json{{"type", "modbus_test_read"}, {"payload", payload}};
}

// Version 513 is 0x0201, so the frame carries 01 02 and a swapped order would show. The key mixes
// upper and lower case to prove that both are read; its 32 digits become 16 bytes, for a frame of
// 1 + 2 + 1 + 16 = 20.
json lora_p2p(const char* patch) {
  json payload = json::parse(R"({"version": 513, "spreading_factor": 9, "key": "00112233445566778899aAbBcCdDeEfF"})");
  payload.merge_patch(json::parse(patch));
  return json{{"type", "lora_p2p_config_set"}, {"payload", payload}};
}

json ble_pair(const char* addr) {
  return json{{"type", "ble_pair"}, {"payload", {{"addr", addr}, {"kind", "soil"}}}};
}

struct GoldenCase {
  const char* label;
  json command;
  Bytes frame;
};

// Multi-byte numbers travel low byte first: a scan of 300 s is 0x012C and goes out as 2C 01, and
// version 305419896 is 0x12345678 and goes out as 78 56 34 12. BLE addresses keep their written
// order.
TEST(EncodeSmallCommand, BuildsTheExactFrameOfEveryCommand) {
  // In schedule_set frames both bytes after the opcode follow ch: 02 02 for ch 2, 00 00 for ch 0.
  // Without level_value the level byte is still sent, as 00. A pulse_interval entry appends its
  // interval and window end to the 10-byte form: 60 min as 3C 00, then 18:30 as 12 1E. The window
  // may end at the minute it starts, as 08:00 to 08:00 does.
  const GoldenCase cases[] = {
      {"config_get", command("config_get", "{}"), {0x05}},
      {"config_get ignores a null payload", command("config_get", "null"), {0x05}},
      {"ble_paired_list", command("ble_paired_list", "{}"), {0x0A}},
      {"factory_reset", command("factory_reset", R"({"confirm": true})"), {0x06, 0x01}},
      {"ble_scan_start", command("ble_scan_start", R"({"duration_s": 300})"), {0x07, 0x2C, 0x01}},
      {"schedule_clear", command("schedule_clear", R"({"ch": 3})"), {0x0D, 0x03}},
      {"ble_unpair", command("ble_unpair", R"({"addr": "aa:BB:cc:DD:ee:FF"})"),
       {0x09, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"ble_pair soil", ble_pair("AA:bb:01:02:03:04"), {0x08, 0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x01}},
      {"ble_pair canopy", command("ble_pair", R"({"addr": "00:00:00:00:00:01", "kind": "canopy"})"),
       {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}},
      {"ble_pair unknown", command("ble_pair", R"({"addr": "10:20:30:40:50:60", "kind": "unknown"})"),
       {0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x00}},
      {"radio_mode_set sidewalk", command("radio_mode_set", R"({"owner": "sidewalk", "user_pinned": false})"),
       {0x14, 0x00, 0x00}},
      {"radio_mode_set lorawan", command("radio_mode_set", R"({"owner": "lorawan", "user_pinned": true})"),
       {0x14, 0x01, 0x01}},
      {"radio_mode_set lora_p2p", command("radio_mode_set", R"({"owner": "lora_p2p", "user_pinned": true})"),
       {0x14, 0x04, 0x01}},
      {"lorawan_config_set", command("lorawan_config_set", R"({"uplink_interval_s": 600, "version": 305419896})"),
       {0x0B, 0x58, 0x02, 0x78, 0x56, 0x34, 0x12}},
      {"lorawan_config_set largest version",
       command("lorawan_config_set", R"({"uplink_interval_s": 65535, "version": 4294967295})"),
       {0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"lora_p2p_config_set", lora_p2p("{}"),
       {0x19, 0x01, 0x02, 0x09, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
        0xEE, 0xFF}},
      {"schedule_set level", schedule_set("{}"), {0x0C, 0x02, 0x02, 0x7F, 0x17, 0x3B, 0x03, 0x08, 0x07, 0x4B}},
      {"schedule_set pulse without level", schedule_set(R"({"action": "pulse", "level_value": null, "ch": 0,
                                                            "days_mask": 1, "start_hour": 0, "start_minute": 0})"),
       {0x0C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x08, 0x07, 0x00}},
      {"sensor_config_set", sensor_config("01:02:03:04:05:06", "{}"),
       {0x29, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x04, 0x0F, 0x02}},
      {"sensor_config_set rockwool 240", sensor_config("fe:dc:ba:98:76:54", R"({"reporting_interval_min": 240,
                                              "grow_medium": "rockwool", "calibration_profile": 0})"),
       {0x29, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x00, 0xF0, 0x00}},
      {"modbus_test_read float CDAB", modbus_read("{}"), {0x27, 0x11, 0x41, 0x9C, 0x03, 0x14, 0x09, 0x00}},
      {"modbus_test_read i32 DCBA", modbus_read(R"({"type": "i32", "word_order": "DCBA", "addr": 1, "fc": 4})"),
       {0x27, 0x11, 0x01, 0x00, 0x04, 0x33, 0x09, 0x00}},
      {"modbus_test_read u16 ABCD", modbus_read(R"({"type": "u16", "word_order": "ABCD"})"),
       {0x27, 0x11, 0x41, 0x9C, 0x03, 0x00, 0x09, 0x00}},
      {"schedule_sync_begin", command("schedule_sync_begin", R"({"version": 258, "count": 5})"),
       {0x10, 0x02, 0x01, 0x05}},
      {"schedule_sync_entry 10 bytes", plain_entry("{}"),
       {0x11, 0x01, 0x01, 0x3E, 0x06, 0x1E, 0x00, 0x58, 0x02, 0x00}},
      {"schedule_sync_entry level", plain_entry(R"({"action": "level", "level": 40})"),
       {0x11, 0x01, 0x01, 0x3E, 0x06, 0x1E, 0x03, 0x58, 0x02, 0x28}},
      {"schedule_sync_entry pulse_interval 14 bytes", pulse_entry("{}"),
       {0x11, 0x02, 0x00, 0x7F, 0x08, 0x00, 0x04, 0x10, 0x0E, 0x00, 0x3C, 0x00, 0x12, 0x1E}},
      {"pulse_interval window ending at its start", pulse_entry(R"({"end_hour": 8, "end_minute": 0})"),
       {0x11, 0x02, 0x00, 0x7F, 0x08, 0x00, 0x04, 0x10, 0x0E, 0x00, 0x3C, 0x00, 0x08, 0x00}},
      {"pulse_interval longest interval", pulse_entry(R"({"interval_min": 1440, "duration_s": 1, "days_mask": 1})"),
       {0x11, 0x02, 0x00, 0x01, 0x08, 0x00, 0x04, 0x01, 0x00, 0x00, 0xA0, 0x05, 0x12, 0x1E}},
      {"schedule_sync_commit", command("schedule_sync_commit", R"({"version": 258, "crc16": 48879})"),
       {0x12, 0x02, 0x01, 0xEF, 0xBE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto frame = encode_small_command(c.command);
    // The frame is dereferenced below, so a refusal has to stop the test here, and later rows then
    // don't run. The error is read only when the assertion fails, which is when there is one.
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(*frame, c.frame);

    // Looking up the same type name keeps encoder and catalogue in step for the commands in this
    // table. A new row needs a catalogue entry that has an opcode, or the test stops.
    const CommandSpec* spec = find_command_spec(c.command.at("type").get<std::string>());
    ASSERT_NE(spec, nullptr);
    // The limit is held against the whole frame, so it has to leave room for the opcode byte as
    // well.
    EXPECT_LE(frame->size(), spec->max_payload);
    ASSERT_TRUE(spec->opcode.has_value());
    EXPECT_EQ(frame->front(), *spec->opcode);
  }
}

struct RefusalCase {
  const char* label;
  json command;
  std::string message;
};

// An unexpected frame returns from this helper, skipping the remaining cases of that call, while a
// wrong message lets the loop go on. Messages are compared in full, so rewording an encoder error
// means changing the expected text here.
void expect_refusals(const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto frame = encode_small_command(c.command);
    ASSERT_FALSE(frame.has_value()) << "unexpected frame of " << frame->size() << " bytes";
    EXPECT_EQ(frame.error(), c.message);
  }
}

// A command is sorted by its type before its payload is looked at: output_on and config_set come
// without a payload, yet are refused for needing a token or for being bulk. A type that is absent
// or a number, or a command that is an array, ends in one shared message instead of a JSON
// exception.
TEST(EncodeSmallCommand, RefusesCommandsItDoesNotBuild) {
  const std::string bulk_tail =
      " is a bulk transfer: its body is carried by the transfer grammar (BEGIN/DATA/COMMIT), not by a single frame. "
      "Fragment it with the sender's config-transfer encoder and send the frames; this function encodes ONE frame.";
  expect_refusals({
      {"no type", json::parse(R"({"payload": {}})"), "command has no 'type'"},
      {"numeric type", json::parse(R"({"type": 5, "payload": {}})"), "command has no 'type'"},
      {"command not an object", json::parse(R"(["config_get"])"), "command has no 'type'"},
      {"unknown", command("reboot", "{}"), "'reboot' is not a Controller command"},
      {"names are case-sensitive", command("Config_get", "{}"), "'Config_get' is not a Controller command"},
      {"output command", json{{"type", "output_on"}},
       "managed command 'output_on' requires a non-zero 32-bit command token"},
      {"mode_set", command("mode_set", R"({"mode": "ac"})"),
       "managed command 'mode_set' requires a non-zero 32-bit command token"},
      {"set_time", command("set_time", R"({"epoch": 1})"),
       "managed command 'set_time' requires a non-zero 32-bit command token"},
      {"first one-setting command", json{{"type", "rs485_role_set"}},
       "managed command 'rs485_role_set' requires a non-zero 32-bit command token"},
      {"last one-setting command", json{{"type", "outlet_read"}},
       "managed command 'outlet_read' requires a non-zero 32-bit command token"},
      {"bulk", json{{"type", "config_set"}}, "command 'config_set'" + bulk_tail},
      {"bulk without opcode", json{{"type", "ota_chunk"}}, "command 'ota_chunk'" + bulk_tail},
      {"no wire encoding", json{{"type", "modbus_config_bulk"}},
       "command 'modbus_config_bulk' is decoded by firmware but built by the BLE small-frame encoder, not by this one"},
      {"small command without payload", json{{"type", "config_get"}}, "command 'config_get' has no payload"},
      {"sensor config without payload", json{{"type", "sensor_config_set"}},
       "command 'sensor_config_set' has no payload"},
      {"modbus read without payload", json{{"type", "modbus_test_read"}}, "command 'modbus_test_read' has no payload"},
      {"schedule sync without payload", json{{"type", "schedule_sync_commit"}},
       "command 'schedule_sync_commit' has no payload"},
  });
}

// Parts are read from left to right and counted afterwards. "AA:BB:CC:DD:EE" holds five good
// octets and fails on the count, while an empty text is one empty part and already fails as an
// octet, as does the dashed form. An octet is exactly two hex digits, so a sign is refused
// although common number parsers take one.
TEST(EncodeSmallCommand, ReadsBleAddressesStrictly) {
  const std::string six = "command 'ble_pair' BLE address must contain six hex octets";
  const std::string octet = "command 'ble_pair' BLE address contains an invalid octet";
  // One message covers both an all-zero address and anything after the sixth octet. A trailing
  // colon counts as such a surplus. A single non-zero octet is enough, as the accepted
  // 00:00:00:00:00:01 shows.
  const std::string nonzero = "command 'ble_pair' BLE address must contain six nonzero-target hex octets";
  expect_refusals({
      {"five parts", ble_pair("AA:BB:CC:DD:EE"), six},
      {"seven parts", ble_pair("AA:BB:CC:DD:EE:FF:00"), nonzero},
      {"trailing colon", ble_pair("AA:BB:CC:DD:EE:FF:"), nonzero},
      {"all zero", ble_pair("00:00:00:00:00:00"), nonzero},
      {"one-digit part", ble_pair("A:BB:CC:DD:EE:FF"), octet},
      {"three-digit part", ble_pair("AAA:BB:CC:DD:EE:FF"), octet},
      {"non-hex digit", ble_pair("AA:BB:CC:DD:EE:FG"), octet},
      {"sign is not a digit", ble_pair("+A:BB:CC:DD:EE:FF"), octet},
      {"empty part", ble_pair("AA::CC:DD:EE:FF"), octet},
      {"dashes", ble_pair("AA-BB-CC-DD-EE-FF"), octet},
      {"empty text", ble_pair(""), octet},
      {"not text", command("ble_pair", R"({"addr": 5, "kind": "soil"})"),
       "command 'ble_pair' payload field 'addr' must be a string"},
      {"unpair reads the same way", command("ble_unpair", R"({"addr": "AA:BB:CC:DD:EE"})"),
       "command 'ble_unpair' BLE address must contain six hex octets"},
  });
}

// Width is checked before range, on the uncut number. Spreading factor 11 fits a byte and gets the
// 7..=10 message, but 263 is 256 + 7 and would pass as 7 if cut to one byte. Likewise versions
// 65536 and 4294967296 would shrink to 0 in two and four bytes, and are refused as too wide, not
// as zero.
TEST(EncodeSmallCommand, RefusesBadExtendedSmallCommandFields) {
  // confirm must be the JSON value true; 1 and "yes" aren't converted. The pairing case with a
  // short address and an unknown kind gets the address message because the address is read first.
  // Key cases sit one digit either side of 32, and at 32 with a non-hex digit, so length and
  // digits are tested apart though they share a message.
  expect_refusals({
      {"factory_reset false", command("factory_reset", R"({"confirm": false})"),
       "factory_reset payload field 'confirm' must be true"},
      {"factory_reset yes", command("factory_reset", R"({"confirm": "yes"})"),
       "factory_reset payload field 'confirm' must be boolean"},
      {"factory_reset absent", command("factory_reset", "{}"), "factory_reset payload field 'confirm' must be boolean"},
      {"factory_reset number", command("factory_reset", R"({"confirm": 1})"),
       "factory_reset payload field 'confirm' must be boolean"},
      {"scan duration two bytes", command("ble_scan_start", R"({"duration_s": 65536})"),
       "command 'ble_scan_start' field 'duration_s' exceeds two bytes"},
      {"scan duration absent", command("ble_scan_start", "{}"), "command 'ble_scan_start' payload is missing 'duration_s'"},
      {"schedule_clear ch", command("schedule_clear", R"({"ch": 256})"),
       "command 'schedule_clear' field 'ch' exceeds one byte"},
      {"pair kind", command("ble_pair", R"({"addr": "AA:BB:CC:DD:EE:FF", "kind": "leaf"})"),
       "command 'ble_pair' payload field 'kind' has unsupported value 'leaf'"},
      {"pair address before kind", command("ble_pair", R"({"addr": "AA:BB", "kind": "leaf"})"),
       "command 'ble_pair' BLE address must contain six hex octets"},
      {"radio owner", command("radio_mode_set", R"({"owner": "wifi", "user_pinned": true})"),
       "radio_mode_set payload field 'owner' has unsupported value 'wifi'"},
      {"radio owner absent", command("radio_mode_set", R"({"user_pinned": true})"),
       "command 'radio_mode_set' payload field 'owner' must be a string"},
      {"radio pinned", command("radio_mode_set", R"({"owner": "lorawan", "user_pinned": "yes"})"),
       "radio_mode_set payload field 'user_pinned' must be boolean"},
      {"lorawan interval", command("lorawan_config_set", R"({"uplink_interval_s": 65536, "version": 1})"),
       "command 'lorawan_config_set' field 'uplink_interval_s' exceeds two bytes"},
      {"lorawan version zero", command("lorawan_config_set", R"({"uplink_interval_s": 60, "version": 0})"),
       "lorawan_config_set version must be non-zero"},
      {"lorawan version wide", command("lorawan_config_set", R"({"uplink_interval_s": 60, "version": 4294967296})"),
       "lorawan_config_set version exceeds four bytes"},
      {"p2p version zero", lora_p2p(R"({"version": 0})"), "lora_p2p_config_set version must be non-zero"},
      {"p2p version wide", lora_p2p(R"({"version": 65536})"),
       "command 'lora_p2p_config_set' field 'version' exceeds two bytes"},
      {"p2p sf 11", lora_p2p(R"({"spreading_factor": 11})"),
       "lora_p2p_config_set payload field 'spreading_factor' must be 7..=10"},
      {"p2p sf 6", lora_p2p(R"({"spreading_factor": 6})"),
       "lora_p2p_config_set payload field 'spreading_factor' must be 7..=10"},
      {"p2p sf 263 fits no byte", lora_p2p(R"({"spreading_factor": 263})"),
       "command 'lora_p2p_config_set' field 'spreading_factor' exceeds one byte"},
      {"p2p key 31 digits", lora_p2p(R"({"key": "00112233445566778899aabbccddeef"})"),
       "command 'lora_p2p_config_set' payload field 'key' must be 32 hex chars"},
      {"p2p key 33 digits", lora_p2p(R"({"key": "00112233445566778899aabbccddeeff0"})"),
       "command 'lora_p2p_config_set' payload field 'key' must be 32 hex chars"},
      {"p2p key non-hex", lora_p2p(R"({"key": "00112233445566778899aabbccddeefg"})"),
       "command 'lora_p2p_config_set' payload field 'key' must be 32 hex chars"},
      {"p2p key not text", lora_p2p(R"({"key": 7})"), "command 'lora_p2p_config_set' payload field 'key' must be a string"},
  });
}

// The match of action and level_value is settled before the action name is looked up. The base
// carries level_value 75, so switching to toggle alone is refused for level_value; the name is
// reported once that field is removed.
TEST(EncodeSmallCommand, ChecksScheduleSetFieldsInOrder) {
  // Values that fit a byte get the range message and larger ones the width message: start_hour 24
  // is outside 0..=23, while 300 exceeds one byte. days_mask 128 fits a byte but sets a bit beyond
  // the seven that make up 127.
  expect_refusals({
      {"level_value with on", schedule_set(R"({"action": "on", "level_value": 5})"),
       "command 'schedule_set' payload field 'level_value' is only valid for a level action"},
      {"level without level_value", schedule_set(R"({"level_value": null})"),
       "command 'schedule_set' level action requires 'level_value'"},
      {"level_value wide", schedule_set(R"({"level_value": 256})"),
       "command 'schedule_set' field 'level_value' exceeds one byte"},
      {"level_value checked before the action name", schedule_set(R"({"action": "toggle"})"),
       "command 'schedule_set' payload field 'level_value' is only valid for a level action"},
      {"unknown action", schedule_set(R"({"action": "toggle", "level_value": null})"),
       "command 'schedule_set' payload field 'action' has unsupported value 'toggle'"},
      {"ch absent", schedule_set(R"({"ch": null})"), "command 'schedule_set' payload is missing 'ch'"},
      {"ch wide", schedule_set(R"({"ch": 256})"), "command 'schedule_set' field 'ch' exceeds one byte"},
      {"days_mask zero", schedule_set(R"({"days_mask": 0})"),
       "command 'schedule_set' payload field 'days_mask' must be in 1..=127"},
      {"days_mask 128", schedule_set(R"({"days_mask": 128})"),
       "command 'schedule_set' payload field 'days_mask' must be in 1..=127"},
      {"days_mask before start_hour", schedule_set(R"({"days_mask": 0, "start_hour": 24})"),
       "command 'schedule_set' payload field 'days_mask' must be in 1..=127"},
      {"start_hour 24", schedule_set(R"({"start_hour": 24})"),
       "command 'schedule_set' payload field 'start_hour' must be in 0..=23"},
      {"start_hour wide", schedule_set(R"({"start_hour": 300})"),
       "command 'schedule_set' field 'start_hour' exceeds one byte"},
      {"start_minute 60", schedule_set(R"({"start_minute": 60})"),
       "command 'schedule_set' payload field 'start_minute' must be in 0..=59"},
      {"duration wide", schedule_set(R"({"duration_s": 65536})"),
       "command 'schedule_set' field 'duration_s' exceeds two bytes"},
      {"action not text", schedule_set(R"({"action": 3})"),
       "command 'schedule_set' payload field 'action' must be a string"},
  });
}

// The serial is read before config, so a numeric serial next to an empty config still gets the
// serial message. Inside config the interval precedes the medium: with the interval removed and
// medium sand, the missing interval is reported. 240 is accepted in the frame table, which makes
// 241 the first refused value.
TEST(EncodeSmallCommand, RefusesBadSensorConfigAndModbusReadFields) {
  // The Modbus cases with two bad fields fix the order type before word_order, and addr before
  // slave_address before fc. A request_id of -1 is refused rather than wrapped into a large
  // unsigned number.
  expect_refusals({
      {"no serial", sensor_config(nullptr, "{}"), "command 'sensor_config_set' requires sensor_serial as a BLE address"},
      {"serial not text",
       command("sensor_config_set", R"({"sensor_serial": 12, "config": {}})"),
       "command 'sensor_config_set' requires sensor_serial as a BLE address"},
      {"serial all zero", sensor_config("00:00:00:00:00:00", "{}"),
       "command 'sensor_config_set' BLE address must contain six nonzero-target hex octets"},
      {"no config", command("sensor_config_set", R"({"sensor_serial": "01:02:03:04:05:06"})"),
       "command 'sensor_config_set' payload is missing 'config'"},
      {"interval zero", sensor_config("01:02:03:04:05:06", R"({"reporting_interval_min": 0})"),
       "command 'sensor_config_set' reporting interval must be in 1..=240"},
      {"interval 241", sensor_config("01:02:03:04:05:06", R"({"reporting_interval_min": 241})"),
       "command 'sensor_config_set' reporting interval must be in 1..=240"},
      {"interval before medium", sensor_config("01:02:03:04:05:06", R"({"reporting_interval_min": null,
                                                                        "grow_medium": "sand"})"),
       "command 'sensor_config_set' payload is missing 'reporting_interval_min'"},
      {"medium", sensor_config("01:02:03:04:05:06", R"({"grow_medium": "sand"})"),
       "command 'sensor_config_set' has unsupported grow medium 'sand'"},
      {"profile wide", sensor_config("01:02:03:04:05:06", R"({"calibration_profile": 256})"),
       "command 'sensor_config_set' field 'calibration_profile' exceeds one byte"},
      {"modbus type", modbus_read(R"({"type": "u64", "word_order": "XYZW"})"), "Unknown Modbus data type: u64"},
      {"modbus word order", modbus_read(R"({"word_order": "ABDC"})"), "Unknown Modbus word order: ABDC"},
      {"modbus type absent", modbus_read(R"({"type": null})"),
       "command 'modbus_test_read' payload field 'type' must be a string"},
      {"modbus addr wide", modbus_read(R"({"addr": 65536, "slave_address": 256})"),
       "command 'modbus_test_read' field 'addr' exceeds two bytes"},
      {"modbus slave wide", modbus_read(R"({"slave_address": 256, "fc": 256})"),
       "command 'modbus_test_read' field 'slave_address' exceeds one byte"},
      {"modbus fc wide", modbus_read(R"({"fc": 256})"), "command 'modbus_test_read' field 'fc' exceeds one byte"},
      {"modbus request id", modbus_read(R"({"request_id": -1})"),
       "command 'modbus_test_read' payload field 'request_id' must be a non-negative integer"},
  });
}

// Counted in minutes of the day, 22:00 to 06:00 is 1320 against 360 and 08:01 to 08:00 is 481
// against 480. Both windows end before they start and are refused as overnight; an equal start and
// end is accepted in the frame table.
TEST(EncodeSmallCommand, RefusesBadScheduleSyncFields) {
  // Cases with two bad fields show the order: a wide index before the empty entry, a missing
  // duration_s before the unknown action, days_mask 0 before interval_min 0. An interval of 0
  // would also fail the duration limit, yet gets the interval message, so that range is checked
  // first.
  expect_refusals({
      {"begin version wide", command("schedule_sync_begin", R"({"version": 65536, "count": 1})"),
       "command 'schedule_sync_begin' field 'version' exceeds two bytes"},
      {"begin count wide", command("schedule_sync_begin", R"({"version": 1, "count": 256})"),
       "command 'schedule_sync_begin' field 'count' exceeds one byte"},
      {"commit crc wide", command("schedule_sync_commit", R"({"version": 1, "crc16": 65536})"),
       "command 'schedule_sync_commit' field 'crc16' exceeds two bytes"},
      {"entry absent", command("schedule_sync_entry", R"({"index": 0})"),
       "schedule_sync_entry payload is missing 'entry'"},
      {"index wide", command("schedule_sync_entry", R"({"index": 256, "entry": {}})"),
       "command 'schedule_sync_entry' field 'index' exceeds one byte"},
      {"duration first", plain_entry(R"({"duration_s": null, "action": "blink"})"),
       "command 'schedule_sync_entry' payload is missing 'duration_s'"},
      {"action", plain_entry(R"({"action": "blink"})"),
       "schedule_sync_entry field 'action' has unsupported value 'blink'"},
      {"hour", plain_entry(R"({"hour": 24})"), "command 'schedule_sync_entry' field 'hour' must be 0..=23"},
      {"minute", plain_entry(R"({"minute": 60})"), "command 'schedule_sync_entry' field 'minute' must be 0..=59"},
      {"level wide", plain_entry(R"({"level": 256})"), "command 'schedule_sync_entry' field 'level' exceeds one byte"},
      {"end_hour", pulse_entry(R"({"end_hour": 24})"),
       "command 'schedule_sync_entry' field 'end_hour' must be 0..=23"},
      {"end_minute", pulse_entry(R"({"end_minute": 60})"),
       "command 'schedule_sync_entry' field 'end_minute' must be 0..=59"},
      {"interval absent", pulse_entry(R"({"interval_min": null})"),
       "command 'schedule_sync_entry' payload is missing 'interval_min'"},
      {"days_mask zero", pulse_entry(R"({"days_mask": 0, "interval_min": 0})"),
       "schedule_sync_entry pulse_interval requires days_mask 1..=0x7F"},
      {"days_mask 128", pulse_entry(R"({"days_mask": 128})"),
       "schedule_sync_entry pulse_interval requires days_mask 1..=0x7F"},
      {"interval zero", pulse_entry(R"({"interval_min": 0})"),
       "schedule_sync_entry field 'interval_min' must be 1..=1440"},
      {"interval 1441", pulse_entry(R"({"interval_min": 1441})"),
       "schedule_sync_entry field 'interval_min' must be 1..=1440"},
      {"duration 3601 of 60 min", pulse_entry(R"({"duration_s": 3601})"),
       "schedule_sync_entry pulse_interval duration must be > 0 and <= interval_min*60"},
      {"duration zero", pulse_entry(R"({"duration_s": 0})"),
       "schedule_sync_entry pulse_interval duration must be > 0 and <= interval_min*60"},
      {"overnight 22:00-06:00", pulse_entry(R"({"hour": 22, "end_hour": 6, "end_minute": 0})"),
       "schedule_sync_entry pulse_interval overnight windows are not supported"},
      {"end one minute early", pulse_entry(R"({"minute": 1, "end_hour": 8, "end_minute": 0})"),
       "schedule_sync_entry pulse_interval overnight windows are not supported"},
  });
}

}  // namespace
}  // namespace vellmor::protocol
