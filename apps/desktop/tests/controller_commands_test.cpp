/*
 * Exercises the controller status and configuration decoders on hand-built byte values, then runs
 * the read, configuration and output commands through the dispatcher against a scripted
 * controller. A command test starts the controller with a script, issues calls with args(), and
 * compares three things: the exact answer or error sentence, the log events, and the list of
 * accesses the controller received. That list and the script state persist between calls in one
 * test, so later expectations include earlier traffic. Sentences, key order and access order are
 * compared literally, so changing any of them in the commands changes these tests too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "controller_test_support.hpp"
#include "edge_peers.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/desktop/controller_snapshots.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/proto/wire_error.hpp"
#include "vellmor/protocol/wire_error_form.hpp"

namespace controller_commands_test {

using namespace vellmor;
using namespace vellmor::desktop;
using namespace vellmor::desktop::testing;
using nlohmann::json;

// Error sentences print this serial as F1A0B2D4, and the device id that goes with it ends in its
// last four hex digits, B2D4.
constexpr std::uint32_t kSerial = controller_serial;

// Wall-clock milliseconds since the epoch, the same scale as the snapshot's read time. Tests take
// one value before a call and one after and expect the read time between them, so both ends are
// inclusive.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- the status value and the configuration snapshot, decoded

TEST(KyzStatus, TwentyOneBytesDecodeLittleEndianPerChannelAndLongerValuesAreCut) {
  // The value is grouped by field, not by channel: byte 0 is the device fault, bytes 1-4 the
  // states, 5-8 the faults, 9-12 the levels, and 13-20 four 16-bit currents with the low byte
  // first. Channel 0 therefore takes bytes 1, 5, 9 and 13-14: state 1, fault 0, level 100 and 0x34
  // 0x12 = 0x1234 = 4660.
  std::vector<std::uint8_t> value = {7,  1, 0, 2, 1,  0, 3, 0, 9,  100, 0, 50, 25,
                                     0x34, 0x12, 0, 0, 0xFF, 0xFF, 0x01, 0x02};
  const auto before = now_ms();
  auto snapshot = parse_kyz_status(kSerial, value);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->serial, kSerial);
  EXPECT_EQ(snapshot->device_fault, 7);
  EXPECT_EQ(snapshot->channels,
            (std::array<KyzChannelStatus, 4>{KyzChannelStatus{1, 0, 100, 4660}, KyzChannelStatus{0, 3, 0, 0},
                                             KyzChannelStatus{2, 0, 50, 65535}, KyzChannelStatus{1, 9, 25, 0x0201}}));
  // The read time comes from the clock and not from the bytes, so it can only be bracketed.
  EXPECT_GE(snapshot->read_at, before);
  EXPECT_LE(snapshot->read_at, now_ms());

  auto longer = value;
  // Three bytes past the 21st must change nothing in the channels; a longer value is accepted and
  // its tail ignored.
  longer.insert(longer.end(), {0xAA, 0xBB, 0xCC});
  auto cut = parse_kyz_status(kSerial, longer);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->channels, snapshot->channels);

  // Dropping one byte leaves 20, which is refused outright instead of decoding the channels that
  // are still complete. The sentence names the length received, so the empty value below reports 0
  // bytes.
  value.pop_back();
  EXPECT_EQ(parse_kyz_status(kSerial, value),
            (expected<KyzStatusSnapshot, std::string>(
                make_unexpected(std::string("Controller status read returned 20 bytes; the snapshot is 21 bytes")))));
  EXPECT_EQ(parse_kyz_status(kSerial, {}).error(), "Controller status read returned 0 bytes; the snapshot is 21 bytes");
}

// Compares the text itself, because parsing into nlohmann::json would sort the keys and hide a
// changed order. Default-initialized channels must still appear with zeros, and 65535 checks the
// top of the 16-bit current.
TEST(KyzStatus, JsonKeepsItsKeyOrder) {
  KyzStatusSnapshot s{kSerial, 3, {KyzChannelStatus{1, 2, 3, 4}, {}, {}, KyzChannelStatus{0, 0, 0, 65535}}, 1234};
  EXPECT_EQ(kyz_status_json(s),
            fmt::format(R"({{"serialNumber":{},"deviceFault":3,"channels":[{{"state":1,"fault":2,"levelPct":3,)"
                        R"("currentMa":4}},{{"state":0,"fault":0,"levelPct":0,"currentMa":0}},{{"state":0,"fault":0,)"
                        R"("levelPct":0,"currentMa":0}},{{"state":0,"fault":0,"levelPct":0,"currentMa":65535}}],)"
                        R"("readAt":1234}})",
                        kSerial));
}

// 0x18, layout 2, four channels; channel n's record is n*16+1 ... n*16+8 and a u32 of n.
std::vector<std::uint8_t> snapshot_bytes(std::uint8_t trailing, std::uint8_t count_byte) {
  // The fixed part is 57 bytes: 3 of header, 4 * 12 of channels, 1 of flags, a 4-byte value and
  // the count at index 56. Each trailing record adds 12, so one record makes 69. The number of
  // records and the count byte are separate arguments so that a test can make them disagree.
  std::vector<std::uint8_t> v = {0x18, 2, 4};
  for (std::uint8_t n = 0; n < 4; ++n) {
    // The low four bits give the field and the high bits the channel, so a byte read from the
    // wrong place shows up at once: channel 2 holds 33 to 40.
    for (std::uint8_t f = 1; f <= 8; ++f) v.push_back(static_cast<std::uint8_t>(n * 16 + f));
    v.insert(v.end(), {n, 0, 0, 0});
  }
  v.push_back(0x5A);                     // device flags
  // Low byte first, so these four bytes decode to 0x12345678.
  v.insert(v.end(), {0x78, 0x56, 0x34, 0x12});
  v.push_back(count_byte);
  for (std::uint8_t t = 0; t < trailing; ++t) {
    // One 12-byte record that decodes to 1, 2, true, 4 and 5. The flag byte is 0x03 so that a bit
    // besides the lowest is set as well.
    v.insert(v.end(), {1, 0, 0, 0, 2, 0x03, 4, 0, 5, 0, 0, 0});
  }
  return v;
}

TEST(ConfigSnapshot, DecodesChannelsFlagsAndTrailingRecords) {
  auto plain = parse_config_snapshot(snapshot_bytes(0, 0));
  // ASSERT stops the test here when decoding fails, since the lines below dereference the result.
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->device_flags, 0x5A);
  EXPECT_EQ(plain->value, 0x12345678u);
  EXPECT_TRUE(plain->trailing.empty());
  // Channel 2 is checked in full: its eight bytes 33 to 40 fill the fields in order, its 32-bit
  // number is 2, and the second field stays empty for this layout.
  const auto& ch2 = plain->channels[2];
  EXPECT_EQ(ch2, (KyzChannelConfig{33, std::nullopt, 34, 35, 36, 37, 38, 39, 40, 2}));

  auto one = parse_config_snapshot(snapshot_bytes(1, 1));
  ASSERT_TRUE(one) << one.error().to_string();
  // Only bit 0 of the flag byte counts.
  EXPECT_EQ(one->trailing, (std::vector<KyzTrailingRecord>{{1, 2, true, 4, 5}}));
}

// Each case breaks a valid snapshot, and some break it in two ways to pin which check answers
// first. The length of the fixed part is tested before the frame type, so 56 bytes with type 0x17
// report the length, not the type.
TEST(ConfigSnapshot, RefusesBadLayoutsInTheirOrder) {
  using proto::WireError;
  // Takes the vector by value, so the edit lands on a copy and the calls can be nested with cut.
  auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t byte) {
    v[at] = byte;
    return v;
  };
  // Shortens a copy to the given size; combined with an unchanged count byte it gives a snapshot
  // that promises more than it holds.
  auto cut = [](std::vector<std::uint8_t> v, std::size_t size) {
    v.resize(size);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
    WireError error;
  };
  // The bad_length arguments are the length expected and the length received. The expected one
  // follows the count byte: N = 0 wants 57, so 69 bytes are refused, and N = 1 wants 57 + 12 = 69,
  // so 60 are refused. With N = 17 the 57 + 17 * 12 = 261 bytes do match, so that refusal is about
  // the count itself.
  const std::vector<Case> cases = {
      {"56 bytes, before the frame type", with(cut(snapshot_bytes(0, 0), 56), 0, 0x17), WireError::bad_length(57, 56)},
      {"frame type 0x17", with(snapshot_bytes(0, 0), 0, 0x17), WireError::invalid_frame_type(24, 23)},
      {"layout 3", with(snapshot_bytes(0, 0), 1, 3), WireError::invalid_value()},
      {"five channels", with(snapshot_bytes(0, 0), 2, 5), WireError::invalid_value()},
      {"69 bytes that say N = 0", with(snapshot_bytes(1, 1), 56, 0), WireError::bad_length(57, 69)},
      {"N = 17 with a length to match", snapshot_bytes(17, 17), WireError::invalid_value()},
      {"one trailing record cut short", cut(snapshot_bytes(1, 1), 60), WireError::bad_length(69, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = parse_config_snapshot(c.value);
    ASSERT_FALSE(decoded);
    // The decoder's error reaches callers as an invalid-packet error whose text embeds the wire
    // error form, so both the wrapper and the inner form are compared.
    EXPECT_EQ(decoded.error(),
              ble::BleError::invalid_packet("config snapshot did not decode: " + protocol::wire_error_form(c.error)));
  }
}

TEST(ConfigSnapshot, NamesDeviceTypesAndAnswersNullForUnknownCodes) {
  auto value = snapshot_bytes(0, 0);
  // A channel's type code is the first byte of its 12-byte record, and the records start after the
  // 3-byte header, so the four codes sit at indexes 3, 15, 27 and 39.
  value[3] = 0;       // channel 0: unconfigured
  value[3 + 12] = 6;  // channel 1: light
  value[3 + 24] = 7;  // channel 2: no name
  value[3 + 36] = 1;  // channel 3: dc_pulse_valve
  auto decoded = parse_config_snapshot(value);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // This parse sorts keys, which is fine for looking up values; the order is checked separately on
  // an ordered parse.
  const auto answer = json::parse(kyz_config_json(kSerial, *decoded));
  EXPECT_EQ(answer["channels"][0]["deviceType"], "unconfigured");
  EXPECT_EQ(answer["channels"][1]["deviceType"], "light");
  // An unknown code is not an error: the name becomes null while the number is still passed on, so
  // a reader of the answer can tell code 7 from the unconfigured 0.
  EXPECT_TRUE(answer["channels"][2]["deviceType"].is_null());
  EXPECT_EQ(answer["channels"][2]["deviceTypeCode"], 7);
  EXPECT_EQ(answer["channels"][3]["deviceType"], "dc_pulse_valve");
  // Keys in the answer's order.
  const auto ordered = nlohmann::ordered_json::parse(kyz_config_json(kSerial, *decoded));
  EXPECT_EQ(ordered.begin().key(), "serialNumber");
  // Apart from the type code, the numbers are the filler bytes of channel 1, 16 + 2 to 16 + 8. The
  // channel's 32-bit number has no key in the answer.
  EXPECT_EQ(ordered["channels"][1].dump(),
            R"({"ch":1,"deviceType":"light","deviceTypeCode":6,"valveType":18,"accessoryType":19,"rs485Address":20,)"
            R"("rs485Profile":21,"flags":22,"loadKind":23,"strokeDs":24})");
  EXPECT_EQ((std::prev(ordered.end())).key(), "deviceFlags");
  EXPECT_EQ(answer["deviceFlags"], 0x5A);
  // Three keys only: the serial number, the channels and the device flags. The snapshot's 32-bit
  // value and its trailing records are decoded but stay out of the answer.
  EXPECT_EQ(answer.size(), 3u);
}

// --- the commands, through the dispatcher, against the scripted controller

class ControllerCommands : public ControllerTest {};

// Values chosen to show mistakes in decoding: 4660 is 0x1234 and 258 is 0x0102, both of which
// change if the bytes are swapped, and 65535 is the largest current. The script's keys level and
// current_ma come back as levelPct and currentMa.
json status_outputs() {
  return json::array({{{"state", 1}, {"fault", 0}, {"level", 80}, {"current_ma", 4660}},
                      {{"state", 0}, {"fault", 4}, {"level", 0}, {"current_ma", 0}},
                      {{"state", 2}, {"fault", 0}, {"level", 100}, {"current_ma", 65535}},
                      {{"state", 0}, {"fault", 0}, {"level", 7}, {"current_ma", 258}}});
}

TEST_F(ControllerCommands, ReadStatusAuthorizesChecksTheIdentityAndAnswersTheSnapshot) {
  start_controller({{"device_fault", 9}, {"outputs", status_outputs()}});
  // Capturing starts before the call so that the checks on its log events, and on the absence of
  // the session token, cover the whole command.
  fixtures::LogCapture logs;
  const auto before = now_ms();
  auto answer = call("ble_kyz_read_status", args());
  ASSERT_TRUE(answer) << answer.error();
  // Parsed with ordered keys because the remainder is dumped again and compared as text.
  auto snapshot = nlohmann::ordered_json::parse(*answer);
  const auto read_at = snapshot["readAt"].get<std::int64_t>();
  EXPECT_GE(read_at, before);
  EXPECT_LE(read_at, now_ms());
  // The read time differs on each run; once its range is checked it is removed so that the rest
  // can be compared exactly.
  snapshot.erase("readAt");
  EXPECT_EQ(snapshot.dump(),
            fmt::format(R"({{"serialNumber":{},"deviceFault":9,"channels":[)"
                        R"({{"state":1,"fault":0,"levelPct":80,"currentMa":4660}},)"
                        R"({{"state":0,"fault":4,"levelPct":0,"currentMa":0}},)"
                        R"({{"state":2,"fault":0,"levelPct":100,"currentMa":65535}},)"
                        R"({{"state":0,"fault":0,"levelPct":7,"currentMa":258}}]}})",
                        kSerial));
  // The window bond, then the identity, then the status; nothing written to the controller.
  EXPECT_EQ(received(), (std::vector<std::string>{"write security", "read device_info", "read status"}));
  EXPECT_EQ(peer()["auth"]["events"], json::array({"window"}));
  expect_everything_given_back();
  // The session token takes part in the call but must not show up in any captured log line.
  EXPECT_EQ(logs.count_containing(controller_session_token), 0u);
  EXPECT_TRUE(logs.events("ble_kyz_output_command: command delivered").empty());
}

TEST_F(ControllerCommands, ReadStatusRefusesAShortValueAndCutsALongOne) {
  // Forty hex digits are 20 bytes, one short of the snapshot. The link, bond and identity succeed,
  // so the error comes from decoding the status value.
  start_controller({{"status_hex", std::string(40, '1')}});
  EXPECT_EQ(call("ble_kyz_read_status", args()),
            CommandAnswer(make_unexpected(std::string("Controller status read returned 20 bytes; the snapshot is 21 bytes"))));
  expect_everything_given_back();

  // The running controller gets a new value of 24 bytes: fault, four states, four faults, levels
  // 10, 20, 30 and 40, four currents and then three extra 0xFF bytes. If the tail were not cut, it
  // could not decode as 21 bytes. State 4 is passed through as it stands.
  peer({{"set", {{"status_hex", "00" "01020304" "00000000" "0a141e28" "3412" "0000" "0000" "0000" "ffffff"}}}});
  auto answer = call("ble_kyz_read_status", args());
  ASSERT_TRUE(answer) << answer.error();
  const auto channels = json::parse(*answer)["channels"];
  EXPECT_EQ(channels[0], (json{{"state", 1}, {"fault", 0}, {"levelPct", 10}, {"currentMa", 4660}}));
  EXPECT_EQ(channels[3], (json{{"state", 4}, {"fault", 0}, {"levelPct", 40}, {"currentMa", 0}}));
  expect_everything_given_back();
}

TEST_F(ControllerCommands, OutputCommandsWriteOneTokenFramePerCallAndAnswerTheStatusAfterIt) {
  start_controller();
  fixtures::LogCapture logs;
  struct Case {
    json command;
    int opcode;
    int channel;
    int state;  // the channel's state in the answer
    int ms;
  };
  // The order matters: the last case switches off channel 1, which the first case switched on, so
  // its state 0 shows a real change. The pulse in between uses another channel and must report
  // state 2.
  const std::vector<Case> cases = {
      {{{"type", "output_on"}, {"payload", {{"ch", 1}}}}, 0x00, 1, 1, 0},
      {{{"type", "output_pulse"}, {"payload", {{"ch", 3}, {"ms", 1500}, {"polarity", "close"}}}}, 0x02, 3, 2, 1500},
      {{{"type", "output_off"}, {"payload", {{"ch", 1}}}}, 0x01, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    auto answer = call("ble_kyz_output_command", args({{"command", c.command}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::parse(*answer)["channels"][c.channel]["state"], c.state);
    // The controller records commands in order, so the last entry belongs to the call just made.
    const auto last = peer()["commands"].back();
    EXPECT_EQ(last["opcode"], c.opcode);
    EXPECT_EQ(last["channel"], c.channel);
    // Only the pulse carries a duration; for on and off the 16-bit field is not checked.
    if (c.opcode == 0x02) {
      EXPECT_EQ(last["u16"], c.ms);
    }
  }
  const auto state = peer();
  ASSERT_EQ(state["commands"].size(), cases.size());
  // A set drops duplicates, so its size equals the number of calls only if no token was used
  // twice. Zero and the two highest 32-bit values must not be drawn at all.
  std::set<std::uint32_t> tokens;
  for (const auto& command : state["commands"]) {
    const auto token = command["token"].get<std::uint32_t>();
    EXPECT_NE(token, 0u);
    EXPECT_NE(token, 0xFFFFFFFEu);
    EXPECT_NE(token, 0xFFFFFFFFu);
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), cases.size()) << "each call draws its own token";
  // Per call: the window bond, the identity, one frame, then the status.
  const std::vector<std::string> per_call = {"write security", "read device_info", "write command", "read status"};
  std::vector<std::string> expected_order;
  // Three calls give twelve accesses. Comparing the whole list also catches an extra read, a
  // repeated frame or a status read that comes before the write.
  for (std::size_t i = 0; i < cases.size(); ++i) expected_order.insert(expected_order.end(), per_call.begin(), per_call.end());
  EXPECT_EQ(received(), expected_order);
  const auto delivered = logs.events("ble_kyz_output_command: command delivered");
  // Must stop here on a wrong count, because index 1 below is the second call, the pulse.
  ASSERT_EQ(delivered.size(), cases.size());
  EXPECT_EQ(delivered[1]["target"], "vellmor_desktop_lib::ble_commands");
  EXPECT_EQ(delivered[1]["level"], "INFO");
  EXPECT_EQ(delivered[1]["fields"]["serial"], kSerial);
  EXPECT_EQ(delivered[1]["fields"]["command"], "output_pulse");
  EXPECT_EQ(logs.count_containing(controller_session_token), 0u);
  expect_everything_given_back();
}

TEST_F(ControllerCommands, ARefusedOutputCommandStillAnswersTheStatusTheControllerReports) {
  // LEAK_INTERLOCK: the controller keeps the output off and says so in its status.
  start_controller({{"result_codes", {{"0x00", 2}}}});
  auto answer = call("ble_kyz_output_command", args({{"command", {{"type", "output_on"}, {"payload", {{"ch", 0}}}}}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer)["channels"][0]["state"], 0);
  // The notification is kept as hex, two digits per byte, so offset 14 is the eighth byte, which
  // holds the result code.
  EXPECT_EQ(peer()["notified"].back()["value"].get<std::string>().substr(14, 2), "02");
  expect_everything_given_back();
}

TEST_F(ControllerCommands, RefusalsBeforeTheRadioAnswerWhileTheLeaseIsHeldElsewhere) {
  // The controller is present and working, so a case that slipped past its check would have
  // something to reach and would show in the final counts.
  start_controller();
  // Another operation holds the radio: a call that reached the lease would wait and say so.
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  // The held lease must outlive the loop below; without it a missing check could go unnoticed and
  // the call would run on.
  ASSERT_TRUE(held) << held.error();
  // A valid command, so that a refusal in the case that uses it can only come from the serial
  // number.
  const json on = {{"type", "output_on"}, {"payload", {{"ch", 1}}}};
  struct Case {
    const char* command;
    json args;
    std::string sentence;
  };
  // Each sentence shows which check answered. 4294967296 is one past the 32-bit range and -1 lies
  // below it, while 0xA1000001 fits the range and fails on the kind of device. The id ending in
  // B2D5 is one digit off the selected serial's B2D4. The last case builds its object by hand
  // because args() supplies a deviceId by default.
  const std::vector<Case> cases = {
      {"ble_kyz_read_status", args({{"serialNumber", 4294967296LL}}), "Controller serial number is invalid"},
      {"ble_kyz_config_read", args({{"serialNumber", -1}}), "Controller serial number is invalid"},
      {"ble_kyz_read_status", args({{"serialNumber", 0xA1000001}}), "Selected Bluetooth device is not a Controller"},
      {"ble_kyz_output_command", args({{"serialNumber", 0xE1000001}, {"command", on}}),
       "Selected Bluetooth device is not a Controller"},
      {"ble_kyz_config_read", args({{"deviceId", "VELLMOR-KYZ-B2D5"}}), "Controller identity is invalid"},
      {"ble_kyz_read_status", args({{"accessToken", " padded"}}),
       "a valid signed-in session is required for controller maintenance"},
      {"ble_kyz_output_command", args({{"command", {{"type", "output_level"}, {"payload", {{"ch", 1}, {"value", 50}}}}}}),
       "'output_level' is not an output control command; this door carries output on/off/pulse only"},
      {"ble_kyz_output_command", args({{"command", {{"type", "config_set"}, {"payload", json::object()}}}}),
       "'config_set' is not an output control command; this door carries output on/off/pulse only"},
      {"ble_kyz_output_command", args({{"command", "output_on"}}), "command has no 'type'"},
      {"ble_kyz_output_command", args({{"command", nullptr}}), "command has no 'type'"},
      {"ble_kyz_output_command", args({{"command", {{"payload", {{"ch", 1}}}}}}), "command has no 'type'"},
      {"ble_kyz_output_command", args({{"command", {{"type", 0}, {"payload", {{"ch", 1}}}}}}), "command has no 'type'"},
      // Each check in its turn: the kind before the command, the encoding before the device id,
      // the command before the session (a bad command shows without a valid token).
      {"ble_kyz_output_command",
       args({{"serialNumber", 0xA1000001}, {"command", {{"type", "output_level"}, {"payload", {{"ch", 1}}}}}}),
       "Selected Bluetooth device is not a Controller"},
      {"ble_kyz_output_command",
       args({{"deviceId", "VELLMOR-KYZ-0000"}, {"command", {{"type", "output_on"}, {"payload", json::object()}}}}),
       "command encode failed: command 'output_on' payload is missing 'ch'"},
      {"ble_kyz_output_command",
       args({{"accessToken", "padded "}, {"command", {{"type", "output_level"}, {"payload", {{"ch", 1}}}}}}),
       "'output_level' is not an output control command; this door carries output on/off/pulse only"},
      {"ble_kyz_output_command",
       args({{"command", {{"type", "output_pulse"}, {"payload", {{"ch", 1}, {"ms", 10}, {"polarity", "sideways"}}}}}}),
       "command encode failed: command 'output_pulse' payload field 'polarity' has unsupported value 'sideways'"},
      {"ble_kyz_output_command", args(), "invalid args `command` for command `ble_kyz_output_command`: command "
                                         "ble_kyz_output_command missing required key command"},
      {"ble_kyz_read_status", json{{"serialNumber", kSerial}, {"accessToken", controller_session_token}},
       "invalid args `deviceId` for command `ble_kyz_read_status`: command ble_kyz_read_status missing required key "
       "deviceId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Compares the complete answer, so a success or a lease sentence fails as clearly as a
    // differently worded refusal.
    EXPECT_EQ(call(c.command, c.args), CommandAnswer(make_unexpected(c.sentence)));
  }
  // No connection attempt and no access at the controller: the refusals depend on the arguments
  // alone.
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
  EXPECT_TRUE(peer()["received"].empty());
}

TEST_F(ControllerCommands, ABusyRadioAnswersTheLeaseSentenceWithoutTouchingTheController) {
  start_controller();
  // Shortens the wait for the lease, so the call gives up after 200 ms while the lease below is
  // still held.
  app.settings.ble.lease_wait = 200ms;
  auto held = io.run(ble::acquire_radio_lease(1s, app.state.foreground_lock, app.settings.ble.lock_path));
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(call("ble_kyz_config_read", args()),
            CommandAnswer(make_unexpected(std::string("Bluetooth is busy with another operation; try again shortly"))));
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
}

TEST_F(ControllerCommands, AControllerOutOfRangeIsNotFoundAndTheLeaseIsReleased) {
  start_controller();
  // A controller the front end selected that is not advertising.
  const json absent = {{"serialNumber", 0xF1000001}, {"deviceId", "VELLMOR-KYZ-0001"}};
  // The absent device has a consistent identity, serial F1000001 with an id ending in 0001, so the
  // argument checks pass and the lookup itself fails. The two read commands word this differently:
  // only the status read says "over Bluetooth".
  EXPECT_EQ(call("ble_kyz_read_status", args(absent)),
            CommandAnswer(make_unexpected(std::string("Controller not found over Bluetooth: BLE device not found: serial F1000001"))));
  // Checked between the calls, because a lease left behind here would make the second command
  // answer that the radio is busy.
  EXPECT_FALSE(app.state.foreground_lock->held());
  EXPECT_EQ(call("ble_kyz_config_read", args(absent)),
            CommandAnswer(make_unexpected(std::string("Controller not found: BLE device not found: serial F1000001"))));
  expect_everything_given_back();
  // The lookup fails before a device is chosen, so Connect is not called for either command.
  EXPECT_EQ(fake->count_calls("Connect"), 0u);
}

TEST_F(ControllerCommands, AFailedConnectionDisconnectsAndAnswersConnectionFailed) {
  // The controller is found this time, but its Connect is refused; both attempts are used up
  // before the command answers.
  start_controller(json::object(), {{"connect", "refuse"}});
  for (const char* command : {"ble_kyz_read_status", "ble_kyz_config_read"}) {
    SCOPED_TRACE(command);
    auto answer = call(command, args());
    ASSERT_FALSE(answer);
    // rfind with position 0 matches only at the start, so this is a prefix test. The text after
    // the colon is the connection error itself and is left open.
    EXPECT_EQ(answer.error().rfind("connection failed: BLE connection failed after 2 attempts: ", 0), 0u) << answer.error();
    EXPECT_FALSE(app.state.foreground_lock->held());
  }
  EXPECT_TRUE(peer()["received"].empty());
}

TEST_F(ControllerCommands, ALinkAuthorizationRefusalIsAnsweredUnchangedAfterTheDisconnection) {
  // Pairing window closed and no bond: the controller refuses "S".
  start_controller({{"pairing_window", false}});
  for (const char* command : {"ble_kyz_read_status", "ble_kyz_config_read", "ble_kyz_output_command"}) {
    SCOPED_TRACE(command);
    // All three commands get the same arguments; the two reads do not use the command key and
    // still run.
    auto answer = call(command, args({{"command", {{"type", "output_on"}, {"payload", {{"ch", 1}}}}}}));
    // The link error is the whole answer. None of the commands puts its own sentence in front, so
    // the kyz-link-error prefix stays at the start of the text.
    EXPECT_EQ(answer, CommandAnswer(make_unexpected(std::string(
                          "kyz-link-error:window-closed: Controller refused the window bond: BLE error: write failed: "
                          "org.bluez.Error.NotAuthorized: Operation Not Authorized. Open the controller's pairing window "
                          "(button or `linkopen`) and try again. A Controller whose radio is set to Sidewalk needs "
                          "Vellmor Cloud to link it"))));
    expect_everything_given_back();
  }
  // Only the refused "S" each time: no identity read, no command, no status.
  EXPECT_EQ(received(), (std::vector<std::string>(3, "write security")));
  EXPECT_TRUE(peer()["commands"].empty());
}

TEST_F(ControllerCommands, AForeignIdentityStopsTheCommandBeforeAnythingIsWritten) {
  // Only the device id is foreign; the reported serial is still F1A0B2D4. One differing part is
  // enough for a mismatch, and the sentence shows both parts.
  start_controller({{"device_info", {{"device_id", "VELLMOR-KYZ-0001"}}}});
  auto answer = call("ble_kyz_output_command", args({{"command", {{"type", "output_on"}, {"payload", {{"ch", 1}}}}}}));
  EXPECT_EQ(answer, CommandAnswer(make_unexpected(std::string(
                        "Controller authenticated identity mismatch: selected F1A0B2D4, controller reported "
                        "VELLMOR-KYZ-0001/F1A0B2D4"))));
  // Replaces the structured identity with raw text that does not parse, which has its own sentence
  // instead of counting as a mismatch.
  peer({{"set", {{"device_info", json::object()}, {"device_info_raw", "not json"}}}});
  EXPECT_EQ(call("ble_kyz_read_status", args()),
            CommandAnswer(make_unexpected(std::string("Controller Device Info returned invalid JSON"))));
  // Both calls together: each ends after the identity read, so there is no command frame and no
  // status read.
  EXPECT_EQ(received(), (std::vector<std::string>{"write security", "read device_info", "write security",
                                                  "read device_info"}));
  expect_everything_given_back();
}

TEST_F(ControllerCommands, AFailedWriteOrStatusReadAnswersItsSentence) {
  // The first command frame is refused at the write, after the bond and the identity have
  // succeeded.
  start_controller({{"faults", {{"refuse_frames", {1}}}}});
  const json on = {{"type", "output_on"}, {"payload", {{"ch", 1}}}};
  auto refused = call("ble_kyz_output_command", args({{"command", on}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Controller command write failed: BLE error: ", 0), 0u) << refused.error();
  // No status read follows a failed write, so the answer is the write error and not a snapshot
  // taken without the command.
  EXPECT_EQ(received(), (std::vector<std::string>{"write security", "read device_info", "write command"}));
  expect_everything_given_back();

  // The frame goes through, the status cannot be read: the controller may act on it all the same.
  peer({{"clear", true}, {"fault", json::object()}, {"set", {{"missing", {"status"}}}}});
  auto unread = call("ble_kyz_output_command", args({{"command", on}}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().rfind("Controller status read failed: BLE error: characteristic ", 0), 0u) << unread.error();
  // The output is on although the call returned an error. An error from this command therefore
  // does not mean that nothing happened at the controller.
  EXPECT_EQ(peer()["outputs"][1]["state"], 1);
  expect_everything_given_back();
}

TEST_F(ControllerCommands, ConfigReadAnswersTheSnapshotAfterASettledLink) {
  // The channels cover a fully set record, the unknown type 7, a partly set one with the largest
  // one-byte stroke, and one left to the script's defaults. The value 99 must not appear in the
  // answer, which the exact comparison of channel 0 proves.
  json config = {{"channels", json::array({{{"device_type", 1}, {"valve_type", 2}, {"accessory_type", 3},
                                             {"rs485_address", 4}, {"rs485_profile", 5}, {"flags", 6},
                                             {"load_kind", 7}, {"stroke", 8}, {"value", 99}},
                                            {{"device_type", 7}},
                                            {{"device_type", 4}, {"stroke", 255}},
                                            json::object()})},
                 {"device_flags", 0x81},
                 {"trailing", json::array({{{"a", 1}, {"flag", true}}})}};
  start_controller({{"config", config}});
  fixtures::LogCapture logs;
  auto answer = call("ble_kyz_config_read", args());
  ASSERT_TRUE(answer) << answer.error();
  const auto snapshot = json::parse(*answer);
  EXPECT_EQ(snapshot["serialNumber"], kSerial);
  EXPECT_EQ(snapshot["deviceFlags"], 0x81);
  ASSERT_EQ(snapshot["channels"].size(), 4u);
  // Compared as parsed objects, so an extra or missing key fails but the key order does not matter
  // here.
  EXPECT_EQ(snapshot["channels"][0],
            (json{{"ch", 0}, {"deviceType", "dc_pulse_valve"}, {"deviceTypeCode", 1}, {"valveType", 2},
                  {"accessoryType", 3}, {"rs485Address", 4}, {"rs485Profile", 5}, {"flags", 6}, {"loadKind", 7},
                  {"strokeDs", 8}}));
  EXPECT_TRUE(snapshot["channels"][1]["deviceType"].is_null());
  EXPECT_EQ(snapshot["channels"][2]["deviceType"], "pump");
  EXPECT_EQ(snapshot["channels"][2]["strokeDs"], 255);
  EXPECT_EQ(snapshot["channels"][3]["ch"], 3);
  // No identity read on this frame: the bond, then the snapshot.
  EXPECT_EQ(received(), (std::vector<std::string>{"write security", "read config_transfer"}));
  const auto read = logs.events("ble_kyz_config_read: snapshot read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["fields"]["serial"], kSerial);
  expect_everything_given_back();
}

TEST_F(ControllerCommands, ConfigReadFailuresAreWrappedAndLogged) {
  // The snapshot read is refused at the controller, which takes the path of firmware that lacks
  // it; the sentence has to carry that explanation.
  start_controller({{"snapshot_read", "refuse"}});
  fixtures::LogCapture logs;
  auto refused = call("ble_kyz_config_read", args());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("The channel configuration could not be read: BLE error: config read failed (firmware "
                                  "without the snapshot read rejects it): BLE error: ",
                                  0),
            0u)
      << refused.error();
  expect_everything_given_back();

  // 60 bytes that promise one trailing record.
  auto short_snapshot = snapshot_bytes(1, 1);
  // 60 bytes are the 57 of the fixed part plus 3 of the 12 that the count byte promises, so the
  // decoder expects 69.
  short_snapshot.resize(60);
  std::string hex;
  // Two digits per byte with a leading zero; a single digit would shift everything after it.
  for (auto b : short_snapshot) hex += fmt::format("{:02x}", b);
  peer({{"set", {{"snapshot_read", "ok"}, {"snapshot_hex", hex}}}});
  EXPECT_EQ(call("ble_kyz_config_read", args()),
            CommandAnswer(make_unexpected(
                "The channel configuration could not be read: invalid packet: config snapshot did not decode: " +
                protocol::wire_error_form(proto::WireError::bad_length(69, 60)))));
  const auto failed = logs.events("ble_kyz_config_read: read failed");
  // The capture spans both calls, so index 0 is the refused read and index 1 the snapshot that did
  // not decode.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_EQ(failed[1]["fields"]["serial"], kSerial);
  // The log field holds the inner error, without the "could not be read" sentence that the answer
  // puts in front.
  EXPECT_EQ(failed[1]["fields"]["error"].get<std::string>().rfind("invalid packet: config snapshot did not decode: ", 0),
            0u);
  EXPECT_TRUE(logs.events("ble_kyz_config_read: snapshot read").empty());
  expect_everything_given_back();
}

}  // namespace controller_commands_test
