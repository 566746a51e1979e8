/*
 * Pins down the exact bytes, or the exact error text, that encode_managed_command gives for a JSON
 * command, a transport, a transfer id and an optional token. Accepted commands are compared with
 * frames written out by hand or assembled by with_token, concat and le32; refused ones go as table
 * rows through expect_refusals. Three groups are covered: nine-byte control frames that end in the
 * token, small commands that carry none, and bulk bodies split into a transfer of opening, data
 * and closing frames. The tests share only constants and builder functions, so they can run in any
 * order.
 */
#include "vellmor/protocol/managed_command.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/crc32.hpp"
#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/config_body.hpp"

namespace vellmor::protocol {
namespace managed_command_test {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Frames = std::vector<Bytes>;

// Four different byte values make a swapped byte order visible: appended low byte first, this
// token ends a frame as 04 03 02 01.
constexpr std::uint32_t kToken = 0x01020304;

// The payload is given as JSON text, not as a C++ initializer, so that a case controls the exact
// JSON type: 1, 1.0 and "1" parse to different kinds and the encoder treats them differently.
// Malformed text makes json::parse throw, which fails the test.
json command(const char* type, const char* payload) {
  return json{{"type", type}, {"payload", json::parse(payload)}};
}

// Takes the frame by value, so the caller's bytes stay as they were. The loop appends the token at
// shifts 0, 8, 16 and 24, low byte first, turning a five-byte opcode-and-fields block into the
// nine-byte control frame.
Bytes with_token(Bytes frame, std::uint32_t token = kToken) {
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(token >> shift));
  return frame;
}

// Lets an expected frame be written as header plus body. A braced part such as {0x01} becomes a
// vector holding that one byte, not a vector of that length.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Low byte first, the order in which the closing frame of a transfer carries its CRC. The casts
// are needed because a braced list rejects narrowing from 32 bits.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// One accepted command and the bytes it must give. The name serves only to identify the row in a
// failure message.
struct Encoded {
  std::string name;
  json command;
  Bytes frame;  // the one control frame, before any transport prefix
};

// Each expected frame is an opcode, four field bytes padded with zeros, then the token. Several
// rows use values whose bytes differ, to prove the order: 500 ms is 0x01F4 and travels as F4 01,
// and point 4660 is 0x1234 and travels as 34 12.
TEST(ManagedControlCommand, EveryControlCommandBuildsItsFrame) {
  // Some fields share a byte. input_config_set holds the port above two bits of kind: pulse on
  // port 3 is 3 * 4 + 2 = 0x0E, and 4-20ma on port 1 is 1 * 4 + 1 = 0x05. outlet_write holds the
  // index in the high half and the data length in the low half, so index 3 with two bytes is 0x32.
  // local_auto_config_set places the value before the key.
  const std::vector<Encoded> cases{
      {"output_on", command("output_on", R"({"ch": 2})"), with_token({0x00, 0x02, 0x00, 0x00, 0x00})},
      {"output_off", command("output_off", R"({"ch": 0})"), with_token({0x01, 0x00, 0x00, 0x00, 0x00})},
      {"output_pulse", command("output_pulse", R"({"ch": 1, "ms": 500, "polarity": "close"})"),
       with_token({0x02, 0x01, 0xF4, 0x01, 0x01})},
      {"output_pulse_open", command("output_pulse", R"({"ch": 3, "ms": 65535, "polarity": "open"})"),
       with_token({0x02, 0x03, 0xFF, 0xFF, 0x00})},
      {"output_level", command("output_level", R"({"ch": 3, "value": 100})"),
       with_token({0x03, 0x03, 0x00, 0x00, 0x64})},
      {"output_level_float", command("output_level", R"({"ch": 1.0, "value": 40.0})"),
       with_token({0x03, 0x01, 0x00, 0x00, 0x28})},
      {"mode_set", command("mode_set", R"({"mode": "dc"})"), with_token({0x04, 0x00, 0x00, 0x00, 0x02})},
      {"set_time", command("set_time", R"({"epoch": 1700000000})"), with_token({0x13, 0x00, 0xF1, 0x53, 0x65})},
      {"set_time_max", command("set_time", R"({"epoch": 4294967295})"), with_token({0x13, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"rs485_role_set", command("rs485_role_set", R"({"role": "bacnet_mstp"})"),
       with_token({0x0E, 0x02, 0x00, 0x00, 0x00})},
      {"leak_config_set", command("leak_config_set", R"({"enabled": true})"),
       with_token({0x0F, 0x01, 0x00, 0x00, 0x00})},
      {"input_config_set", command("input_config_set", R"({"kind": "pulse", "port": 3})"),
       with_token({0x1A, 0x0E, 0x00, 0x00, 0x00})},
      {"input_config_set_current", command("input_config_set", R"({"kind": "4-20ma", "port": 1})"),
       with_token({0x1A, 0x05, 0x00, 0x00, 0x00})},
      {"ble_adv_policy_set", command("ble_adv_policy_set", R"({"policy": "always"})"),
       with_token({0x1F, 0x01, 0x00, 0x00, 0x00})},
      {"output_bind_set", command("output_bind_set", R"({"ch": 1, "point_id": 4660})"),
       with_token({0x1E, 0x01, 0x34, 0x12, 0x00})},
      {"local_auto_config_set", command("local_auto_config_set", R"({"ch": 2, "key": 16, "value": 43981})"),
       with_token({0x28, 0x02, 0xCD, 0xAB, 0x10})},
      {"outlet_switch", command("outlet_switch", R"({"on": true, "index": 5})"),
       with_token({0x1B, 0x01, 0x05, 0x00, 0x00})},
      {"outlet_write_two", command("outlet_write", R"({"index": 3, "key": 7, "data": [18, 52]})"),
       with_token({0x1C, 0x32, 0x07, 0x12, 0x34})},
      {"outlet_write_one", command("outlet_write", R"({"index": 2, "key": 1, "data": [170]})"),
       with_token({0x1C, 0x21, 0x01, 0xAA, 0x00})},
      {"outlet_write_none", command("outlet_write", R"({"index": 1, "key": 9, "data": []})"),
       with_token({0x1C, 0x10, 0x09, 0x00, 0x00})},
      {"outlet_read", command("outlet_read", R"({"index": 7})"), with_token({0x1D, 0x07, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the trace is what tells them apart.
    SCOPED_TRACE(c.name);
    // A control command yields exactly one frame. The transfer id 9 is passed but has no place in
    // that frame, which is why the expected bytes don't depend on it.
    EXPECT_EQ(encode_managed_command(c.command, "ble", 9, kToken), Frames{c.frame});
    // Sidewalk frames carry their one-byte prefix; the others travel as built.
    if (resolve_command_transport(c.command["type"].get<std::string>(), "sidewalk")) continue;
    EXPECT_EQ(encode_managed_command(c.command, "sidewalk", 9, kToken), Frames{concat({{0x01}, c.frame})});
  }
}

// Uses a token other than kToken, so a frame built with a fixed token would not match. 0xDEADBEEF
// must end the frame as EF BE AD DE.
TEST(ManagedControlCommand, TransportsCarryTheSameFrame) {
  const auto on = command("output_on", R"({"ch": 2})");
  const Bytes frame{0x00, 0x02, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
  for (const char* transport : {"ble", "lora", "usb_rs485"}) {
    SCOPED_TRACE(transport);
    EXPECT_EQ(encode_managed_command(on, transport, 0, 0xDEADBEEF), Frames{frame});
  }
  // Sidewalk is checked by shape: the prefix 0x01 plus the nine frame bytes makes ten. The two
  // ASSERT lines come first because reading the value of a failed result, or front() of an empty
  // list, is not valid.
  const auto sidewalk = encode_managed_command(on, "sidewalk", 0, 0xDEADBEEF);
  ASSERT_TRUE(sidewalk.has_value()) << sidewalk.error();
  ASSERT_EQ(sidewalk->size(), 1u);
  EXPECT_EQ(sidewalk->front().size(), 10u);
  EXPECT_EQ(sidewalk->front().front(), 0x01);
}

// One command that must be refused, with the full error text expected. The token is optional
// because leaving it out and passing zero are separate cases with different outcomes: several
// commands answer them with different messages.
struct Refusal {
  std::string name;
  json command;
  std::string transport;
  std::optional<std::uint32_t> token;
  std::string message;
};

// Compares the whole message, so rewording an error in the encoder breaks the matching rows here.
// An accepted command also fails the comparison, since a value never equals an error. The transfer
// id is fixed at 1, and no expected message mentions it.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_managed_command(c.command, c.transport, 1, c.token), make_unexpected(c.message));
  }
}

// A missing type, a type that isn't a string and a command that isn't an object all share one
// message. The wrong_transport row carries a bad mode and a zero token as well, so it passes only
// while the transport check runs ahead of both.
TEST(ManagedCommand, TypeAndTransportAreCheckedFirst) {
  expect_refusals({
      {"no_type", json::parse(R"({"payload": {"ch": 1}})"), "ble", kToken, "command has no 'type'"},
      {"number_type", json::parse(R"({"type": 3, "payload": {}})"), "ble", kToken, "command has no 'type'"},
      {"not_an_object", json::parse(R"(["output_on"])"), "ble", kToken, "command has no 'type'"},
      {"unknown_command", command("output_toggle", "{}"), "ble", kToken, "'output_toggle' is not a Controller command"},
      {"unknown_transport", command("output_on", R"({"ch": 1})"), "serial", kToken,
       "'serial' is not a Controller transport (known: usb_rs485, ble, lora, sidewalk)"},
      // The transport gate comes before any token or payload check.
      {"wrong_transport", command("mode_set", R"({"mode": "sideways"})"), "lora", 0,
       "command 'mode_set' cannot be sent over 'lora': it rides ble"},
      {"no_wire_encoding", command("modbus_config_bulk", "{}"), "ble", std::nullopt,
       "command 'modbus_config_bulk' has no wire encoding, so it cannot be sent over 'ble'"},
  });
}

// The wording shows which check refused the command. With no token at all, the rows expect the
// "managed command" text, even for commands that read their fields first. With a zero token,
// output commands keep that text, while the others reach a later check and get "command ..."
// instead. Rows with two faults, such as a zero token and role 'USB_APP', fix which one is
// reported.
TEST(ManagedControlCommand, TokenRules) {
  expect_refusals({
      {"output_without_token", command("output_on", R"({"ch": 2})"), "ble", std::nullopt,
       "managed command 'output_on' requires a non-zero 32-bit command token"},
      {"set_time_without_token", command("set_time", R"({"epoch": 5})"), "lora", std::nullopt,
       "managed command 'set_time' requires a non-zero 32-bit command token"},
      {"outlet_read_without_token", command("outlet_read", R"({"index": 1})"), "ble", std::nullopt,
       "managed command 'outlet_read' requires a non-zero 32-bit command token"},
      // Output commands check the token before any field.
      {"output_zero_token", command("output_pulse", R"({})"), "ble", 0,
       "managed command 'output_pulse' requires a non-zero 32-bit command token"},
      // The others read their fields first, then the token.
      {"role_zero_token", command("rs485_role_set", R"({"role": "usb_app"})"), "ble", 0,
       "command 'rs485_role_set' requires a non-zero 32-bit command token"},
      {"role_checked_before_token", command("rs485_role_set", R"({"role": "USB_APP"})"), "ble", 0,
       "command 'rs485_role_set' payload field 'role' has unsupported value 'USB_APP'"},
      {"leak_zero_token", command("leak_config_set", R"({"enabled": false})"), "ble", 0,
       "command 'leak_config_set' requires a non-zero 32-bit command token"},
      {"outlet_write_zero_token", command("outlet_write", R"({"index": 0, "key": 0, "data": []})"), "ble", 0,
       "command 'outlet_write' requires a non-zero 32-bit command token"},
      {"local_auto_zero_token", command("local_auto_config_set", R"({"ch": 0, "key": 4, "value": 0})"), "ble", 0,
       "command 'local_auto_config_set' requires a non-zero 32-bit command token"},
      // mode_set and set_time leave a zero token to the frame encoder.
      {"mode_zero_token", command("mode_set", R"({"mode": "ac"})"), "ble", 0,
       "command 'mode_set' contains an invalid mode"},
      {"set_time_zero_token", command("set_time", R"({"epoch": 0})"), "ble", 0,
       "command 'set_time' contains an invalid epoch"},
      // Commands without a token do not take one.
      {"small_with_token", command("config_get", "{}"), "ble", kToken,
       "command token is not valid on 'config_get' over 'ble'"},
      {"schedule_with_token", command("schedule_sync_begin", R"({"version": 1, "count": 1})"), "lora", kToken,
       "command token is not valid on 'schedule_sync_begin' over 'lora'"},
      {"no_payload", json{{"type", "output_on"}}, "ble", kToken, "command 'output_on' has no payload"},
  });
}

// Numbers meet up to three checks, each with its own message: JSON kind, byte width, then allowed
// range. For output_on, "1" fails the first, 256 the second and 4 the third; for output_level, 300
// is too wide but 150 only out of range. Other commands name the range directly, so
// output_bind_set reports 300 as outside 0..3 and not as too wide.
TEST(ManagedControlCommand, FieldRefusals) {
  // Whole-valued floats pass as ordinary fields (the encoding table accepts 40.0), but an element
  // of 'data' must be a true integer, so [1.0] is refused. A missing number is reported as
  // missing, while a missing string, boolean or array gets the wrong-type message. Key 11 is
  // refused although 4 and 16 are accepted, so the valid local-auto keys are not one unbroken
  // range.
  expect_refusals({
      {"ch_missing", command("output_on", "{}"), "ble", kToken, "command 'output_on' payload is missing 'ch'"},
      {"ch_negative", command("output_off", R"({"ch": -1})"), "ble", kToken,
       "command 'output_off' payload field 'ch' must be a non-negative integer"},
      {"ch_text", command("output_on", R"({"ch": "1"})"), "ble", kToken,
       "command 'output_on' payload field 'ch' must be a non-negative integer"},
      {"ch_above_byte", command("output_on", R"({"ch": 256})"), "ble", kToken,
       "command 'output_on' field 'ch' exceeds one byte"},
      {"ch_above_three", command("output_on", R"({"ch": 4})"), "ble", kToken,
       "encode output_on: invalid wire field value"},
      {"level_above_100", command("output_level", R"({"ch": 0, "value": 150})"), "ble", kToken,
       "encode output_level: invalid wire field value"},
      {"level_above_byte", command("output_level", R"({"ch": 0, "value": 300})"), "ble", kToken,
       "command 'output_level' field 'value' exceeds one byte"},
      {"pulse_ms_above_word", command("output_pulse", R"({"ch": 0, "ms": 65536, "polarity": "open"})"), "ble", kToken,
       "command 'output_pulse' field 'ms' exceeds two bytes"},
      {"pulse_polarity_case", command("output_pulse", R"({"ch": 0, "ms": 5, "polarity": "Open"})"), "ble", kToken,
       "command 'output_pulse' payload field 'polarity' has unsupported value 'Open'"},
      {"pulse_polarity_missing", command("output_pulse", R"({"ch": 0, "ms": 5})"), "ble", kToken,
       "command 'output_pulse' payload field 'polarity' must be a string"},
      {"pulse_bad_channel", command("output_pulse", R"({"ch": 9, "ms": 5, "polarity": "close"})"), "ble", kToken,
       "encode output_pulse: invalid wire field value"},
      {"mode_value", command("mode_set", R"({"mode": "AC"})"), "ble", kToken,
       "command 'mode_set' payload field 'mode' has unsupported value 'AC'"},
      {"epoch_above_u32", command("set_time", R"({"epoch": 4294967296})"), "ble", kToken,
       "command 'set_time' field 'epoch' exceeds four bytes"},
      {"epoch_fraction", command("set_time", R"({"epoch": 1.5})"), "ble", kToken,
       "command 'set_time' payload field 'epoch' must be a non-negative integer"},
      {"leak_enabled_number", command("leak_config_set", R"({"enabled": 1})"), "ble", kToken,
       "command 'leak_config_set' payload field 'enabled' must be a boolean"},
      {"leak_enabled_missing", command("leak_config_set", "{}"), "ble", kToken,
       "command 'leak_config_set' payload field 'enabled' must be a boolean"},
      {"input_kind", command("input_config_set", R"({"kind": "4-20mA", "port": 0})"), "ble", kToken,
       "command 'input_config_set' payload field 'kind' has unsupported value '4-20mA'"},
      {"input_port", command("input_config_set", R"({"kind": "pulse", "port": 4})"), "ble", kToken,
       "command 'input_config_set' payload field 'port' must be 0..3, got 4"},
      {"adv_policy", command("ble_adv_policy_set", R"({"policy": "never"})"), "ble", kToken,
       "command 'ble_adv_policy_set' payload field 'policy' has unsupported value 'never'"},
      {"bind_ch", command("output_bind_set", R"({"ch": 300, "point_id": 1})"), "ble", kToken,
       "command 'output_bind_set' payload field 'ch' must be 0..3, got 300"},
      {"bind_point", command("output_bind_set", R"({"ch": 3, "point_id": 65536})"), "ble", kToken,
       "command 'output_bind_set' payload field 'point_id' must fit 16 bits, got 65536"},
      {"auto_key_low", command("local_auto_config_set", R"({"ch": 0, "key": 3, "value": 1})"), "ble", kToken,
       "command 'local_auto_config_set' payload field 'key' is not a local-auto config key, got 3"},
      {"auto_key_gap", command("local_auto_config_set", R"({"ch": 0, "key": 11, "value": 1})"), "ble", kToken,
       "command 'local_auto_config_set' payload field 'key' is not a local-auto config key, got 11"},
      {"auto_key_high", command("local_auto_config_set", R"({"ch": 0, "key": 20, "value": 1})"), "ble", kToken,
       "command 'local_auto_config_set' payload field 'key' is not a local-auto config key, got 20"},
      {"auto_value", command("local_auto_config_set", R"({"ch": 0, "key": 19, "value": 70000})"), "ble", kToken,
       "command 'local_auto_config_set' payload field 'value' must fit 16 bits, got 70000"},
      {"auto_ch", command("local_auto_config_set", R"({"ch": 4, "key": 19, "value": 7})"), "ble", kToken,
       "command 'local_auto_config_set' payload field 'ch' must be 0..3, got 4"},
      {"switch_on_text", command("outlet_switch", R"({"on": "true", "index": 1})"), "ble", kToken,
       "command 'outlet_switch' payload field 'on' must be a boolean"},
      {"switch_index", command("outlet_switch", R"({"on": false, "index": 8})"), "ble", kToken,
       "command 'outlet_switch' payload field 'index' must be 0..7, got 8"},
      {"write_data_text", command("outlet_write", R"({"index": 1, "key": 2, "data": "ab"})"), "ble", kToken,
       "command 'outlet_write' payload field 'data' must be an array of bytes"},
      {"write_data_missing", command("outlet_write", R"({"index": 1, "key": 2})"), "ble", kToken,
       "command 'outlet_write' payload field 'data' must be an array of bytes"},
      {"write_data_long", command("outlet_write", R"({"index": 1, "key": 2, "data": [1, 2, 3]})"), "ble", kToken,
       "command 'outlet_write' payload field 'data' holds at most 2 bytes"},
      {"write_data_float", command("outlet_write", R"({"index": 1, "key": 2, "data": [1.0]})"), "ble", kToken,
       "command 'outlet_write' payload field 'data' must hold non-negative integers"},
      {"write_data_negative", command("outlet_write", R"({"index": 1, "key": 2, "data": [4, -1]})"), "ble", kToken,
       "command 'outlet_write' payload field 'data' must hold non-negative integers"},
      {"write_data_wide", command("outlet_write", R"({"index": 1, "key": 2, "data": [256]})"), "ble", kToken,
       "command 'outlet_write' field 'data' exceeds one byte"},
      {"write_key", command("outlet_write", R"({"index": 1, "key": 256, "data": []})"), "ble", kToken,
       "command 'outlet_write' field 'key' exceeds one byte"},
      {"read_index", command("outlet_read", R"({"index": 12})"), "ble", kToken,
       "command 'outlet_read' payload field 'index' must be 0..7, got 12"},
      {"payload_not_object", command("outlet_read", "[1]"), "ble", kToken,
       "command 'outlet_read' payload is missing 'index'"},
  });
}

// Small commands go without a token. The encoder sends the bytes as one frame when the transport
// can hold them and otherwise falls back to the same transfer format as bulk bodies.
TEST(ManagedSmallCommand, FitsOneFrameOrRidesATransfer) {
  EXPECT_EQ(encode_managed_command(command("config_get", "{}"), "ble", 3, std::nullopt), (Frames{Bytes{0x05}}));
  // Address octets keep their written order and their letter case doesn't matter: AA:bb becomes AA
  // BB. The parentheses around Frames are needed because the preprocessor would otherwise split
  // the macro argument at the commas inside the braces.
  EXPECT_EQ(encode_managed_command(command("ble_pair", R"({"addr": "AA:bb:01:02:03:04", "kind": "soil"})"), "lora",
                                   3, std::nullopt),
            (Frames{Bytes{0x08, 0xAA, 0xBB, 0x01, 0x02, 0x03, 0x04, 0x01}}));
  EXPECT_EQ(encode_managed_command(command("radio_mode_set", R"({"owner": "lora_p2p", "user_pinned": true})"),
                                   "sidewalk", 3, std::nullopt),
            (Frames{Bytes{0x01, 0x14, 0x04, 0x01}}));

  // A pulse-interval entry is 14 bytes: one frame on BLE and Sidewalk (15 with the prefix), a transfer on LoRa.
  const auto entry = json{{"type", "schedule_sync_entry"},
                          {"payload",
                           {{"index", 2},
                            {"entry", json::parse(R"({"ch": 1, "days_mask": 127, "hour": 8, "minute": 30,
                                       "action": "pulse_interval", "duration_s": 600, "level": 0,
                                       "interval_min": 60, "end_hour": 18, "end_minute": 0})")}}}};
  // Opcode and index, then the entry's fields in order. Duration and interval take two bytes, low
  // byte first: 600 s is 0x0258 and gives 58 02, and 60 min gives 3C 00. The minute 30 is 1E and
  // the end hour 18 is 12.
  const Bytes small{0x11, 0x02, 0x01, 0x7F, 0x08, 0x1E, 0x04, 0x58, 0x02, 0x00, 0x3C, 0x00, 0x12, 0x00};
  EXPECT_EQ(encode_managed_command(entry, "ble", 0x44, std::nullopt), Frames{small});
  EXPECT_EQ(encode_managed_command(entry, "sidewalk", 0x44, std::nullopt), Frames{concat({{0x01}, small})});

  // The CRC covers all 14 bytes, opcode included, because the transfer carries the complete small
  // frame as its body.
  const auto crc = le32(proto::crc32_ieee(small));
  // Every frame repeats the transfer id 0x44. The first names the opcode 0x11, a four-byte
  // version, zero here, and the length 14. Each data frame gives its two-byte offset and, on LoRa,
  // at most seven body bytes, so 14 bytes split at offsets 0 and 7. The last repeats the length
  // and adds the CRC.
  const Frames transfer{
      {0x14, 0x44, 0x11, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00},
      concat({{0x15, 0x44, 0x00, 0x00}, Bytes(small.begin(), small.begin() + 7)}),
      concat({{0x15, 0x44, 0x07, 0x00}, Bytes(small.begin() + 7, small.end())}),
      concat({{0x16, 0x44, 0x0E, 0x00}, crc}),
  };
  EXPECT_EQ(encode_managed_command(entry, "lora", 0x44, std::nullopt), transfer);
}

// Errors found while the small frame is being built reach the caller unchanged, which is why some
// of these messages lack the leading "command". The last row shows that a command which could need
// a LoRa transfer is still checked before any frame comes out.
TEST(ManagedSmallCommand, RefusalsPassThrough) {
  expect_refusals({
      {"no_payload", json{{"type", "config_get"}}, "ble", std::nullopt, "command 'config_get' has no payload"},
      {"small_field", command("factory_reset", R"({"confirm": false})"), "ble", std::nullopt,
       "factory_reset payload field 'confirm' must be true"},
      {"address", command("ble_unpair", R"({"addr": "00:00:00:00:00:00"})"), "sidewalk", std::nullopt,
       "command 'ble_unpair' BLE address must contain six nonzero-target hex octets"},
      {"entry_on_lora", command("schedule_sync_entry", R"({"index": 1})"), "lora", std::nullopt,
       "schedule_sync_entry payload is missing 'entry'"},
  });
}

// Shared by the transfer and refusal tests. Its body is 25 bytes, long enough to need several LoRa
// chunks yet short enough for one data frame over BLE or the wired link.
json config_set_heater() {
  return command("config_set", R"({"ch": 2, "device_type": "relay", "load_kind": "heater",
      "capabilities": {"can_level": false, "can_onoff": true, "can_pulse": false, "transport": "direct"},
      "accessory_type": "", "label": "Heat"})");
}

// The version is a parameter because it decides the outcome: 9 is accepted and must show up in the
// opening frame, while 0 is refused.
json modbus_write_resolved(std::uint32_t expected_version) {
  json cmd = command("modbus_write", R"({"verify": true,
      "resolved": {"wire_device_id": 3, "wire_entry_id": 5, "data_type": "i16", "raw_value": -2}})");
  cmd["payload"]["expected_config_version"] = expected_version;
  return cmd;
}

// A bulk body doesn't repeat its opcode; only the opening frame names it, unlike a small command
// sent as a transfer. Where the command gives no version, as with config_set and
// output_target_set, the version bytes are zero.
TEST(ManagedBulkCommand, BodiesTravelAsTransfers) {
  const Bytes heater{0x02, 0x03, 0x00, 0x00, 0x00, 0xFF, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x04, 0x48, 0x65, 0x61, 0x74, 0x00, 0x00, 0x00, 0x00};
  // The 25 bytes (0x19) split into chunks of 7, 7, 7 and 4, at offsets 0x00, 0x07, 0x0E and 0x15.
  // The short last chunk is sent without padding.
  const Frames over_lora{
      {0x14, 0x5A, 0x20, 0x00, 0x00, 0x00, 0x00, 0x19, 0x00},
      {0x15, 0x5A, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0xFF, 0x02},
      {0x15, 0x5A, 0x07, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x15, 0x5A, 0x0E, 0x00, 0x00, 0x00, 0x04, 0x48, 0x65, 0x61, 0x74},
      {0x15, 0x5A, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00},
      concat({{0x16, 0x5A, 0x19, 0x00}, le32(proto::crc32_ieee(heater))}),
  };
  EXPECT_EQ(encode_managed_command(config_set_heater(), "lora", 0x5A, std::nullopt), over_lora);

  // The caller's token goes into the modbus_write body; the requested version into BEGIN.
  const Bytes write{0x4D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x01, 0xFE, 0xFF, 0x00, 0x00};
  const Frames write_ble{
      {0x14, 0x01, 0x26, 0x09, 0x00, 0x00, 0x00, 0x0C, 0x00},
      concat({{0x15, 0x01, 0x00, 0x00}, write}),
      concat({{0x16, 0x01, 0x0C, 0x00}, le32(proto::crc32_ieee(write))}),
  };
  EXPECT_EQ(encode_managed_command(modbus_write_resolved(9), "ble", 0x01, 77), write_ble);

  // sensor_links_set: version 7, updated_at in milliseconds, no links.
  const Bytes links{0x07, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x53, 0x65, 0x00};
  const auto links_cmd =
      command("sensor_links_set", R"({"links": {"links": [], "version": 7, "updated_at": 1700000000123}})");
  const auto sent = encode_managed_command(links_cmd, "lora", 0xF0, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // Nine body bytes need two LoRa chunks, seven and two, so with the opening and closing frames
  // there are four. The count is asserted before the chunks are indexed below.
  ASSERT_EQ(sent->size(), 4u);
  EXPECT_EQ(sent->front(), (Bytes{0x14, 0xF0, 0x21, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00}));
  // Skips the four header bytes of each data frame (kind, id, two-byte offset) and joins the rest,
  // which must give back the body.
  EXPECT_EQ(concat({Bytes((*sent)[1].begin() + 4, (*sent)[1].end()), Bytes((*sent)[2].begin() + 4, (*sent)[2].end())}),
            links);

  // An empty target table is the 36-byte record that unbinds all four channels.
  Bytes table{0x4B, 0x4F, 0x42, 0x44, 0x02, 0x04};
  // Fills with zeros up to offset 34, so that the two bytes pushed next are the last of the 36.
  // Resizing to another length would move them.
  table.resize(34, 0x00);
  table.push_back(0xAC);
  table.push_back(0x62);
  const auto targets = encode_managed_command(command("output_target_set", R"({"targets": []})"), "ble", 2,
                                              std::nullopt);
  const Frames targets_ble{
      {0x14, 0x02, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00},
      concat({{0x15, 0x02, 0x00, 0x00}, table}),
      concat({{0x16, 0x02, 0x24, 0x00}, le32(proto::crc32_ieee(table))}),
  };
  EXPECT_EQ(targets, targets_ble);
}

// 32 points whose names bring the body past one wired request's DATA chunk of 1020 bytes.
json large_bacnet_config() {
  json config = json::parse(R"({"version": 12, "updated_at": 999, "device_instance": 5, "transport": "mstp",
    "mstp_mac": 1, "mstp_baud": 38400, "mstp_max_master": 127, "enabled": true, "points": []})");
  for (int i = 0; i < 32; ++i) {
    config["points"].push_back({{"key", "k"}, {"object_type", "AV"}, {"instance", i}, {"writable", true},
                                {"enabled", true}, {"object_name", std::string(21 + (i == 0 ? 11 : 0), 'n')}});
  }
  return json{{"type", "bacnet_config_set"}, {"payload", {{"config", config}}}};
}

// The wired link has much larger data frames than LoRa, so the cases sit on both sides of its
// limit: bodies that fit one chunk must match the BLE frames exactly, and a body one byte over
// must split in two.
TEST(ManagedBulkCommand, WiredLinkCarriesTheTransferOneFramePerRequest) {
  // A body that fits one DATA frame gives the same frames as over BLE: nothing is wrapped.
  const auto heater = encode_managed_command(config_set_heater(), "usb_rs485", 0x5A, std::nullopt);
  ASSERT_TRUE(heater.has_value()) << heater.error();
  EXPECT_EQ(heater->size(), 3u);
  EXPECT_EQ(heater, encode_managed_command(config_set_heater(), "ble", 0x5A, std::nullopt));

  const json bacnet = large_bacnet_config();
  // The expected body comes from encode_config_body itself, so this part checks how the transfer
  // is cut and framed, not the layout of the BACnet body.
  const auto body = encode_config_body(bacnet, std::nullopt);
  ASSERT_TRUE(body.has_value()) << body.error();
  // Guards the premise of the test. With a body of 1020 bytes or fewer there would be no second
  // chunk, and a shorter one would make the iterator arithmetic below run past the end.
  ASSERT_EQ(body->size(), 1021u);
  const auto sent = encode_managed_command(bacnet, "usb_rs485", 0x07, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(sent->size(), 4u);
  // Version 12 gives 0C 00 00 00, and the length 1021 is 0x03FD, sent as FD 03.
  EXPECT_EQ(sent->front(), (Bytes{0x14, 0x07, 0x23, 0x0C, 0x00, 0x00, 0x00, 0xFD, 0x03}));
  // The first chunk fills a whole 1024-byte request payload; the second carries the last byte.
  EXPECT_EQ((*sent)[1], concat({{0x15, 0x07, 0x00, 0x00}, Bytes(body->begin(), body->begin() + 1020)}));
  // The offset 1020 is 0x03FC, sent as FC 03, so both offset bytes matter here, unlike in the
  // short transfers.
  EXPECT_EQ((*sent)[2], concat({{0x15, 0x07, 0xFC, 0x03}, Bytes(body->begin() + 1020, body->end())}));
  EXPECT_EQ(sent->back(), concat({{0x16, 0x07, 0xFD, 0x03}, le32(proto::crc32_ieee(*body))}));

  const auto links = command("sensor_links_set", R"({"links": {"links": [], "version": 7, "updated_at": 1000}})");
  const auto links_sent = encode_managed_command(links, "usb_rs485", 0x08, std::nullopt);
  ASSERT_TRUE(links_sent.has_value()) << links_sent.error();
  EXPECT_EQ(links_sent, encode_managed_command(links, "ble", 0x08, std::nullopt));
}

// For config_set it is the presence of a token that counts, so zero is refused just like kToken.
// modbus_write is the bulk command here that needs one, because its body carries it. The last rows
// show that a bulk command isn't accepted on the wired link merely because it is bulk: config_set
// may use it, modbus_write may not.
TEST(ManagedBulkCommand, Refusals) {
  expect_refusals({
      {"token_on_config_set", config_set_heater(), "ble", kToken,
       "bulk command 'config_set' uses its transfer id, not an output-command token"},
      {"zero_token_on_config_set", config_set_heater(), "ble", 0,
       "bulk command 'config_set' uses its transfer id, not an output-command token"},
      {"modbus_write_zero_token", modbus_write_resolved(9), "ble", 0,
       "managed command 'modbus_write' requires a non-zero 32-bit command token"},
      {"ota_chunk_has_no_opcode", command("ota_chunk", "{}"), "ble", std::nullopt,
       "command 'ota_chunk' has no opcode to name in BEGIN"},
      {"ota_begin_has_no_body", command("ota_begin", "{}"), "ble", std::nullopt,
       "command 'ota_begin' has no typed config-transfer body"},
      {"body_refusal", command("output_target_set", R"({"targets": [{"ch": 4, "target": {"protocol": "none"}}]})"),
       "lora", std::nullopt, "output_target_set field 'ch' must be 0..3, got 4"},
      {"version_refusal", modbus_write_resolved(0), "lora", 77,
       "modbus_write field 'expected_config_generation' must be non-zero"},
      {"wired_link_refuses_unlisted_bulk", modbus_write_resolved(9), "usb_rs485", 77,
       "command 'modbus_write' cannot be sent over 'usb_rs485': it rides ble or lora"},
      {"no_payload", json{{"type", "config_set"}}, "ble", std::nullopt, "command 'config_set' has no payload"},
  });
}

}  // namespace managed_command_test
}  // namespace vellmor::protocol
