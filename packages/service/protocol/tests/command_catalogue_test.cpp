/*
 * Pins the command and transport tables, then the two gates a command passes on its way out.
 * resolve_command_transport decides from the names alone whether a command may use a link, giving
 * an empty result for yes and a full sentence for no. check_frame_fits then takes the encoded
 * bytes and returns them ready for that link, or an error when they exceed its frame size. The
 * refusal sentences are compared word for word, so rewording one in the library breaks these
 * tests.
 */
#include "vellmor/protocol/command_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vellmor::protocol {
namespace {

TEST(CommandCatalogue, HoldsFortyTwoUniqueCommands) {
  // The size assertion comes first because front() and back() are undefined on an empty table. The
  // set drops duplicates, so a name used twice would leave it below 42.
  auto catalogue = command_catalogue();
  ASSERT_EQ(catalogue.size(), 42u);
  std::set<std::string_view> names;
  for (const auto& spec : catalogue) names.insert(spec.name);
  EXPECT_EQ(names.size(), 42u);
  EXPECT_EQ(catalogue.front().name, "output_on");
  EXPECT_EQ(catalogue.back().name, "sensor_config_set");
}

TEST(CommandCatalogue, LookupsAreExactAndCaseSensitive) {
  EXPECT_EQ(find_command_spec("Output_on"), nullptr);
  EXPECT_EQ(find_command_spec("output_o"), nullptr);
  EXPECT_EQ(find_transport("BLE"), nullptr);
  const CommandSpec* pulse = find_command_spec("output_pulse");
  ASSERT_NE(pulse, nullptr);
  EXPECT_EQ(pulse->opcode, 0x02);
  EXPECT_EQ(pulse->max_payload, 8u);
  const CommandSpec* chunk = find_command_spec("ota_chunk");
  ASSERT_NE(chunk, nullptr);
  EXPECT_FALSE(chunk->opcode.has_value());
  const TransportSpec* sidewalk = find_transport("sidewalk");
  ASSERT_NE(sidewalk, nullptr);
  EXPECT_EQ(sidewalk->frame_size, 19);
  EXPECT_TRUE(sidewalk->fragments);
}

// The eighteen commands that may use the wired link, by name rather than by mask bit.
TEST(CommandCatalogue, UsbRs485MembershipIsByName) {
  const std::set<std::string_view> wired{
      "set_time",         "output_on",        "output_off",        "output_pulse",      "output_level",
      "config_set",       "sensor_links_set", "modbus_config_set", "bacnet_config_set", "lora_p2p_config_set",
      "rs485_role_set",   "leak_config_set",  "input_config_set",  "output_bind_set",   "local_auto_config_set",
      "outlet_switch",    "outlet_write",     "outlet_read"};
  const TransportSpec* usb = find_transport("usb_rs485");
  ASSERT_NE(usb, nullptr);
  for (const auto& spec : command_catalogue()) {
    // Comparing both booleans catches an error in either direction: a listed command the link does
    // not carry, and an unlisted one it does.
    EXPECT_EQ(transport_carries(spec, *usb), wired.count(spec.name) == 1) << spec.name;
  }
}

struct ResolveCase {
  const char* command;
  const char* transport;
  const char* error;  // nullptr: accepted
};

class ResolveTransport : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTransport, GivesTheSentence) {
  const auto& c = GetParam();
  auto result = resolve_command_transport(c.command, c.transport);
  if (c.error == nullptr) {
    // The streamed *result is evaluated only when the expectation fails, which is exactly when the
    // optional holds a sentence.
    EXPECT_FALSE(result.has_value()) << *result;
  } else {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.error);
  }
}

// The row with both names unknown ('nope' over 'serial') expects the command sentence, so the
// command is looked up before the transport.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTransport,
    testing::Values(
        ResolveCase{"modbus_test_read", "ble", "command 'modbus_test_read' cannot be sent over 'ble': it rides lora or sidewalk"},
        ResolveCase{"set_time", "usb_rs485", nullptr},
        ResolveCase{"mode_set", "usb_rs485", "command 'mode_set' cannot be sent over 'usb_rs485': it rides ble"},
        ResolveCase{"lora_p2p_config_set", "lora",
                    "command 'lora_p2p_config_set' cannot be sent over 'lora': it rides usb_rs485 or ble"},
        ResolveCase{"modbus_config_bulk", "ble",
                    "command 'modbus_config_bulk' has no wire encoding, so it cannot be sent over 'ble'"},
        ResolveCase{"nope", "serial", "'nope' is not a Controller command"},
        ResolveCase{"output_on", "serial",
                    "'serial' is not a Controller transport (known: usb_rs485, ble, lora, sidewalk)"},
        ResolveCase{"config_set", "lora", nullptr},   // fragments, so 1024 bytes ride 11-byte frames
        ResolveCase{"config_set", "usb_rs485", nullptr},  // one 1024-byte frame
        ResolveCase{"ota_begin", "ble", nullptr},     // no limit checked
        ResolveCase{"lora_p2p_config_set", "usb_rs485", nullptr}));

TEST(ResolveTransport, EveryCatalogueRowResolvesOnEachTransportItRides) {
  for (const auto& spec : command_catalogue()) {
    for (const auto& transport : transport_table()) {
      auto result = resolve_command_transport(spec.name, transport.name);
      // A link bit alone is not enough: a command without a wire encoding, such as
      // modbus_config_bulk, must be refused on every transport even where transport_carries says
      // yes.
      const bool rides = transport_carries(spec, transport) && spec.encoding != CommandEncoding::NoWireEncoding;
      EXPECT_EQ(!result.has_value(), rides) << spec.name << " over " << transport.name;
    }
  }
}

TEST(WrapForTransport, SidewalkGetsALeadingByte) {
  // Nine bytes fit every link, even with the extra Sidewalk byte: 10 is below both 11 for lora and
  // 19 for sidewalk.
  const std::vector<std::uint8_t> frame(9, 0xAB);
  for (const auto& transport : transport_table()) {
    auto fitted = check_frame_fits("output_on", frame, transport.name);
    ASSERT_TRUE(fitted.has_value()) << transport.name;
    if (transport.name == "sidewalk") {
      ASSERT_EQ(fitted->size(), 10u);
      EXPECT_EQ((*fitted)[0], 0x01);
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), fitted->begin() + 1));
    } else {
      EXPECT_EQ(*fitted, frame);
    }
  }
}

// The limit is inclusive: 11 bytes pass on lora and 12 are refused.
TEST(CheckFrameFits, RefusesAFrameLargerThanTheTransportCarries) {
  const std::vector<std::uint8_t> eleven(11, 1);
  EXPECT_TRUE(check_frame_fits("schedule_set", eleven, "lora").has_value());
  auto refused = check_frame_fits("schedule_set", std::vector<std::uint8_t>(12, 1), "lora");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "command 'schedule_set' encodes to 12 bytes and 'lora' carries 11 per frame");
  // The Sidewalk prefix counts against the frame size.
  auto sidewalk = check_frame_fits("x", std::vector<std::uint8_t>(19, 1), "sidewalk");
  ASSERT_FALSE(sidewalk.has_value());
  // A 19-byte frame would fit by itself, but the prefix makes it 20, and the sentence reports that
  // larger count. The name 'x' draws no complaint of its own.
  EXPECT_EQ(sidewalk.error(), "command 'x' encodes to 20 bytes and 'sidewalk' carries 19 per frame");
}

}  // namespace
}  // namespace vellmor::protocol
