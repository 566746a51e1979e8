/*
 * Pins the nine-byte wire layouts that control commands are encoded to and command results are
 * decoded from. One table of commands and expected bytes serves two tests: first as written, then
 * with the token of each row set to zero, which the encoder has to refuse. The remaining tests
 * probe the edges of the accepted values. No state is shared between tests, since the table is
 * rebuilt on each call.
 */
#include "vellmor/protocol/control_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellmor::protocol {
namespace {

using proto::WireError;
using namespace control;

struct EncodeCase {
  std::string name;
  ControlCommand command;
  ControlFrame bytes;
};

// Byte 0 is the command code, bytes 1 to 4 carry the parameters with unused ones left zero, and
// bytes 5 to 8 hold the token, low byte first. Wider parameters are little-endian too: a pulse of
// 500 is 0x01F4 and goes out as F4 01. Two parameters can share a byte: outlet_write puts the
// index in the high nibble and the data length in the low one, so index 3 with two bytes gives
// 0x32.
std::vector<EncodeCase> encode_cases() {
  return {
      {"set_time", SetTime{1'700'000'000, 5}, {0x13, 0x00, 0xF1, 0x53, 0x65, 0x05, 0x00, 0x00, 0x00}},
      {"set_time_epoch_zero", SetTime{0, 5}, {0x13, 0, 0, 0, 0, 0x05, 0, 0, 0}},
      {"output_on", OutputOn{2, 0x01020304}, {0x00, 0x02, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},
      {"output_off", OutputOff{3, 0xA1B2C3D4}, {0x01, 0x03, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"output_pulse", OutputPulse{1, 500, PulsePolarity::Close, 7}, {0x02, 0x01, 0xF4, 0x01, 0x01, 7, 0, 0, 0}},
      {"output_level_100", OutputLevel{0, 100, 9}, {0x03, 0x00, 0, 0, 100, 9, 0, 0, 0}},
      {"mode_set", ModeSet{PowerMode::Dc, 1}, {0x04, 0, 0, 0, 0x02, 1, 0, 0, 0}},
      {"rs485_role_set", Rs485RoleSet{Rs485Role::UsbApp, 1}, {0x0E, 0x03, 0, 0, 0, 1, 0, 0, 0}},
      {"leak_config_set", LeakConfigSet{true, 1}, {0x0F, 0x01, 0, 0, 0, 1, 0, 0, 0}},
      {"input_config_set", InputConfigSet{3, InputKind::Pulse, 1}, {0x1A, 14, 0, 0, 0, 1, 0, 0, 0}},
      {"outlet_switch", OutletSwitch{true, 5, 1}, {0x1B, 0x01, 0x05, 0x00, 0, 1, 0, 0, 0}},
      {"outlet_write_two_bytes", OutletWrite{3, 7, {0x12, 0x34}, 1}, {0x1C, 0x32, 0x07, 0x12, 0x34, 1, 0, 0, 0}},
      {"outlet_write_one_byte", OutletWrite{1, 9, {0xAB}, 1}, {0x1C, 0x11, 0x09, 0xAB, 0x00, 1, 0, 0, 0}},
      {"outlet_write_no_data", OutletWrite{7, 2, {}, 1}, {0x1C, 0x70, 0x02, 0x00, 0x00, 1, 0, 0, 0}},
      {"outlet_read", OutletRead{7, 1}, {0x1D, 0x07, 0, 0, 0, 1, 0, 0, 0}},
      {"output_bind_set", OutputBindSet{3, 0xABCD, 1}, {0x1E, 0x03, 0xCD, 0xAB, 0, 1, 0, 0, 0}},
      {"ble_adv_policy_set", BleAdvPolicySet{BleAdvPolicy::Always, 1}, {0x1F, 0x01, 0, 0, 0, 1, 0, 0, 0}},
      {"local_auto_config_set", LocalAutoConfigSet{1, 16, 0x1234, 1}, {0x28, 0x01, 0x34, 0x12, 16, 1, 0, 0, 0}},
  };
}

TEST(ControlFrame, EncodesEveryVariant) {
  std::set<std::size_t> covered;
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    covered.insert(c.command.index());
    auto frame = encode_control_frame(c.command);
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    EXPECT_EQ(*frame, c.bytes);
  }
  // A command type added to the variant without a row in the table leaves the set short and fails
  // here. The 18 rows give 15 indices, because set_time has two rows and outlet_write has three.
  EXPECT_EQ(covered.size(), std::variant_size_v<ControlCommand>);
}

TEST(ControlFrame, RefusesTokenZeroInEveryVariant) {
  for (auto c : encode_cases()) {
    SCOPED_TRACE(c.name);
    // The generic lambda compiles only while every alternative has a token member. It changes the
    // loop's own copy of the row.
    std::visit([](auto& command) { command.token = 0; }, c.command);
    EXPECT_EQ(encode_control_frame(c.command), make_unexpected(WireError::invalid_value()));
  }
}

// Each row breaks one limit, usually by one step, and keeps the token at 1, so the refusal can't
// come from the zero-token rule. The cast in the last row makes a kind that has no valid encoding.
TEST(ControlFrame, RefusesOutOfRangeParameters) {
  const std::vector<std::pair<std::string, ControlCommand>> refused{
      {"output_level_101", OutputLevel{0, 101, 1}},
      {"output_level_channel_4", OutputLevel{4, 50, 1}},
      {"output_on_channel_4", OutputOn{4, 1}},
      {"output_off_channel_4", OutputOff{4, 1}},
      {"output_pulse_channel_4", OutputPulse{4, 10, PulsePolarity::Open, 1}},
      {"output_bind_channel_4", OutputBindSet{4, 1, 1}},
      {"local_auto_channel_4", LocalAutoConfigSet{4, 4, 0, 1}},
      {"outlet_switch_index_8", OutletSwitch{true, 8, 1}},
      {"outlet_read_index_8", OutletRead{8, 1}},
      {"outlet_write_index_8", OutletWrite{8, 1, {}, 1}},
      {"outlet_write_three_bytes", OutletWrite{0, 1, {1, 2, 3}, 1}},
      {"input_port_4", InputConfigSet{4, InputKind::Voltage, 1}},
      {"input_kind_4", InputConfigSet{0, static_cast<InputKind>(4), 1}},
  };
  for (const auto& [name, command] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encode_control_frame(command), make_unexpected(WireError::invalid_value()));
  }
}

// Valid keys form two separate ranges, 4 to 10 and 16 to 19. The first loop takes the ends of
// both, the second their outer neighbours, so widening a range or closing the gap fails.
TEST(ControlFrame, LocalAutoConfigKeys) {
  for (std::uint8_t key : {4, 10, 16, 19}) {
    auto frame = encode_control_frame(LocalAutoConfigSet{2, key, 300, 1});
    ASSERT_TRUE(frame.has_value()) << int{key};
    EXPECT_EQ((*frame)[4], key);
  }
  for (std::uint8_t key : {0, 3, 11, 15, 20, 255}) {
    EXPECT_FALSE(encode_control_frame(LocalAutoConfigSet{2, key, 300, 1}).has_value()) << int{key};
  }
}

// Byte 0 is the version, bytes 1 to 4 the token with the low byte first, bytes 5 to 7 the next
// three fields in order, and byte 8 is reserved.
TEST(CommandResult, DecodesFields) {
  const std::vector<std::uint8_t> bytes{0x01, 0x04, 0x03, 0x02, 0x01, 0x1C, 0x02, 0x05, 0x00};
  EXPECT_EQ(decode_command_result(bytes), (CommandResult{0x01020304, 0x1C, 0x02, 5}));
}

// The code is a signed byte limited to -1 through 31. 0xFF reads as -1 and passes, while its
// neighbour 0xFE is -2 and is refused.
TEST(CommandResult, CodeRange) {
  struct Case {
    std::uint8_t byte;
    std::optional<std::int8_t> code;  // none: refused
  };
  const Case cases[] = {{0xFF, -1}, {0x00, 0}, {31, 31}, {32, std::nullopt}, {0x7F, std::nullopt},
                        {0x80, std::nullopt}, {0xFE, std::nullopt}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes{0x01, 0, 0, 0, 0, 0x03, 0x00, c.byte, 0x00};
    auto result = decode_command_result(bytes);
    if (c.code) {
      ASSERT_TRUE(result.has_value()) << int{c.byte};
      EXPECT_EQ(result->code, *c.code);
      EXPECT_EQ(result->token, 0u);  // a token of 0 is returned as read
    } else {
      EXPECT_EQ(result, make_unexpected(WireError::invalid_value())) << int{c.byte};
    }
  }
}

TEST(CommandResult, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    WireError error;
  };
  // bad_length takes the expected size first and the actual size second. The version and reserved
  // rows have the right length, so they reach the value checks.
  const std::vector<Case> cases{
      {"eight_bytes", {1, 0, 0, 0, 1, 0, 0, 0}, WireError::bad_length(9, 8)},
      {"ten_bytes", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, WireError::bad_length(9, 10)},
      {"empty", {}, WireError::bad_length(9, 0)},
      {"version_2", {2, 1, 0, 0, 0, 0, 0, 0, 0}, WireError::invalid_value()},
      {"version_0", {0, 1, 0, 0, 0, 0, 0, 0, 0}, WireError::invalid_value()},
      {"reserved_1", {1, 1, 0, 0, 0, 0, 0, 0, 1}, WireError::invalid_value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_command_result(c.bytes), make_unexpected(c.error));
  }
  EXPECT_EQ(decode_command_result(cases[0].bytes).error().to_string(), "invalid length 8, expected 9");
}

}  // namespace
}  // namespace vellmor::protocol
