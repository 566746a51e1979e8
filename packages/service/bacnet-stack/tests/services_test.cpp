/*
 * Feeds request octets written out by hand to the service handlers and compares whole answer
 * frames, with no socket in between. Each test gets its own registry, settings and command sink,
 * and `request` wraps the octets in the context a handler takes. Reads come back as a finished
 * frame. A write goes in two steps: `handle_write_property` gives either an answer or a pending
 * write with its command, and `complete_write_property` then takes the command's outcome and
 * changes the registry only if it succeeded. The last test checks the tag decoding below the
 * writes on its own.
 */
#include "vellmor/bacnet_stack/services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "octets.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

using testing::hex;

// Accepts each command and keeps it, but never calls its reply. A test therefore supplies the
// outcome itself through `complete_write_property`, and can check that a refused write left the
// list empty.
struct RecordingSink final : CommandSink {
  bool offer(WritePropertyCommand command) override {
    commands.push_back(std::move(command));
    return true;
  }
  std::vector<WritePropertyCommand> commands;
};

// Holds one object of each served kind, each under a different instance number, so an answer taken
// from the wrong table does not match by chance.
class Services : public ::testing::Test {
 protected:
  // The device instance 3145729 is 0x300001, which is why the Device appears in the frames as 02
  // 30 00 01: type 8 in the upper ten bits, the instance in the lower 22.
  Services() : registry_("GH", std::filesystem::temp_directory_path() / "bacnet-services-unused" / "state.json", 3145729, {}) {
    registry_.analog_inputs[1] = AnalogObject{"VM_S_1_AIR_TEMP", "Air Temperature", 1, 21.5F, 64, 0.0F};
    registry_.analog_values[4] = AnalogObject{"VM_B1_AVG_AIR_TEMP", "Bay 1 average air temp", 4, 20.0F, 64, 0.0F};
    registry_.analog_outputs[2] = AnalogOutputObject{"GH_VALVE", "Kyz k-1 channel 1", "k-1", 1, {}, 2, 0.0F, 98, true};
    registry_.binary_outputs[3] = BinaryOutputObject{"GH_FAN", "Kyz k-1 channel 2", "k-1", 2, {}, 3, false, true};
    registry_.stale_flags[5] = StaleFlagObject{"VM_b1_DATA_STALE", "Data Stale Indicator", 5, false};
    settings_.device_name = "GH";
    settings_.device_id = 3145729;
    settings_.vendor_id = 260;
    settings_.command_sink = sink_;
    settings_.allowed_sources = {CidrEntry{IpAddress::v4(192, 168, 1, 0), 24}};
  }
  // A completed write saves the state file, and the folder name is the same for all tests.
  // Removing it keeps a file left by one test from satisfying another's check that the file
  // exists.
  ~Services() override { std::filesystem::remove_all(registry_.state_path.parent_path()); }

  // Copies the octets into a member, so they outlive the temporary that callers pass in. The next
  // call replaces them, so a context should be finished with before another request is built.
  RequestContext request(const std::vector<std::uint8_t>& apdu) {
    apdu_ = apdu;
    // The third octet of a confirmed request is its invoke ID, which the answer must repeat: 00 05
    // 07 0f gives 7. An APDU too short to hold one gets 0.
    return RequestContext{apdu_, apdu_.size() > 2 ? apdu_[2] : std::uint8_t{0},
                          UdpSource{IpAddress::v4(192, 168, 1, 20), 47808}, std::nullopt, settings_, registry_};
  }

  std::vector<std::uint8_t> apdu_;
  ObjectRegistry registry_;
  BacnetServerSettings settings_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Tag 09 carries the low limit and 19 the high one, so this asks for instances 5 to 10. Both ends
// belong to the range: 5 and 10 answer, 4 and 11 do not.
TEST_F(Services, WhoIsRanges) {
  const auto range = hex("10 08 09 05 19 0a");
  EXPECT_TRUE(handle_who_is(range, 7, 260));
  EXPECT_TRUE(handle_who_is(range, 5, 260));
  EXPECT_TRUE(handle_who_is(range, 10, 260));
  EXPECT_FALSE(handle_who_is(range, 11, 260));
  EXPECT_FALSE(handle_who_is(range, 4, 260));
  // With no limits each device answers, here with exactly the I-Am that the encoder makes for its
  // instance and vendor.
  EXPECT_EQ(handle_who_is(hex("10 08"), 11, 260), encode_i_am(11, 260));
  // Instance 3 is below the limit of 5 and still answers: a limit without its partner does not
  // restrict anything.
  EXPECT_TRUE(handle_who_is(hex("10 08 09 05"), 3, 260));  // a low limit alone
  // 3145729 = 0x300001 in three octets.
  EXPECT_TRUE(handle_who_is(hex("10 08 0b 30 00 01 1b 30 00 01"), 3145729, 260));
}

// In the answers 30 marks a result and 50 an error, followed by the error class and code. The
// third and fourth octets give the length of the whole frame: 00 17 is 23 octets for the Real of
// AI 1.
TEST_F(Services, ReadPropertyAnswers) {
  const struct {
    const char* apdu;
    const char* answer;
  } cases[] = {
      // Present value of AI 1: Real 21.5.
      {"00 05 01 0c 0c 00 00 00 01 19 55", "81 0a 00 17 01 00 30 01 0c 0c 00 00 00 01 19 55 3e 44 41 ac 00 00 3f"},
      // Object list of the device at index 0: six entries with the Device.
      {"00 05 02 0c 0c 02 30 00 01 19 4c 29 00",
       "81 0a 00 16 01 00 30 02 0c 0c 02 30 00 01 19 4c 29 00 3e 21 06 3f"},
      // Index 2: the first analog input, (0, 1).
      {"00 05 02 0c 0c 02 30 00 01 19 4c 29 02",
       "81 0a 00 19 01 00 30 02 0c 0c 02 30 00 01 19 4c 29 02 3e c4 00 00 00 01 3f"},
      {"00 05 02 0c 0c 02 30 00 01 19 4c 29 07", "81 0a 00 0d 01 00 50 02 0c 91 02 91 2a"},
      // Another device instance.
      {"00 05 03 0c 0c 02 30 00 02 19 4d", "81 0a 00 0d 01 00 50 03 0c 91 01 91 1f"},
      // AO 2's priority array: index 0 is 16, index 17 is beyond it.
      {"00 05 04 0c 0c 00 40 00 02 19 57 29 00",
       "81 0a 00 16 01 00 30 04 0c 0c 00 40 00 02 19 57 29 00 3e 21 10 3f"},
      {"00 05 04 0c 0c 00 40 00 02 19 57 29 11", "81 0a 00 0d 01 00 50 04 0c 91 02 91 2a"},
      // Polarity of an analog input.
      {"00 05 05 0c 0c 00 00 00 01 19 54", "81 0a 00 0d 01 00 50 05 0c 91 02 91 20"},
      // Object type 9 is not served; the object identifier cut short.
      {"00 05 06 0c 0c 02 40 00 01 19 55", "81 0a 00 0d 01 00 50 06 0c 91 01 91 1f"},
      {"00 05 07 0c 0b 00 00 01 19 55", "81 0a 00 0d 01 00 50 07 0c 91 01 91 1f"},
      // Stale flag present value: Enumerated 0.
      {"00 05 08 0c 0c 00 c0 00 05 19 55", "81 0a 00 14 01 00 30 08 0c 0c 00 c0 00 05 19 55 3e 91 00 3f"},
      // The wildcard Device instance 4194303 is this device, named by its own instance in the answer.
      {"00 05 09 0c 0c 02 3f ff ff 19 4b", "81 0a 00 17 01 00 30 09 0c 0c 02 30 00 01 19 4b 3e c4 02 30 00 01 3f"},
      {"00 05 09 0c 0c 02 3f ff ff 19 4d", "81 0a 00 16 01 00 30 09 0c 0c 02 30 00 01 19 4d 3e 73 00 47 48 3f"},
      {"00 05 09 0c 0c 02 3f ff ff 19 4c 29 00",
       "81 0a 00 16 01 00 30 09 0c 0c 02 30 00 01 19 4c 29 00 3e 21 06 3f"},
      // Only for the Device.
      {"00 05 0a 0c 0c 00 3f ff ff 19 55", "81 0a 00 0d 01 00 50 0a 0c 91 01 91 1f"},
  };
  // Comparing the full frame also checks the length field, the repeated invoke ID and the object
  // named in the answer, which for the wildcard differs from the one asked for.
  for (const auto& c : cases) EXPECT_EQ(handle_read_property(request(hex(c.apdu))), hex(c.answer)) << c.apdu;
}

TEST_F(Services, ReadPropertyAnswerFindsARoutedClient) {
  auto context = request(hex("00 05 01 0c 0c 00 00 00 01 19 55"));
  // The answer must name the client behind the router: control octet 20 announces a destination,
  // then come network 00 09, address length 01, address 21 and hop count ff. These five octets
  // raise the frame length from 0x17 to 0x1c.
  context.route = NetworkAddress{9, {0x21}};
  EXPECT_EQ(handle_read_property(context),
            hex("81 0a 00 1c 01 20 00 09 01 21 ff 30 01 0c 0c 00 00 00 01 19 55 3e 44 41 ac 00 00 3f"));
}

// A property that cannot be read does not fail the request. Each result holds either a value
// between 4e and 4f or an error between 5e and 5f, and the reading goes on with the next one.
TEST_F(Services, ReadPropertyMultipleCarriesErrorsPerProperty) {
  // AI 1: present value and units; AI 9 (unknown): present value.
  const auto answer = handle_read_property_multiple(
      request(hex("00 05 09 0e 0c 00 00 00 01 1e 09 55 09 75 1f 0c 00 00 00 09 1e 09 55 1f")));
  // The units of AI 1 come back as 91 40, Enumerated 64, the number the fixture gave it. The
  // unknown AI 9 gets class 1, code 31 in its own result, after both good values.
  EXPECT_EQ(answer, hex("81 0a 00 2e 01 00 30 09 0e"
                        " 0c 00 00 00 01 1e 29 55 4e 44 41 ac 00 00 4f 29 75 4e 91 40 4f 1f"
                        " 0c 00 00 00 09 1e 29 55 5e 91 01 91 1f 5f 1f"));
  // The wildcard Device, its object-identifier and name, then an analog input of that instance.
  EXPECT_EQ(handle_read_property_multiple(
                request(hex("00 05 0b 0e 0c 02 3f ff ff 1e 09 4b 09 4d 1f 0c 00 3f ff ff 1e 09 4d 1f"))),
            hex("81 0a 00 30 01 00 30 0b 0e"
                " 0c 02 30 00 01 1e 29 4b 4e c4 02 30 00 01 4f 29 4d 4e 73 00 47 48 4f 1f"
                " 0c 00 3f ff ff 1e 29 4d 5e 91 01 91 1f 5f 1f"));
  // A first item that is no object identifier: no results.
  EXPECT_EQ(handle_read_property_multiple(request(hex("00 05 0a 0e 19 55"))), hex("81 0a 00 09 01 00 30 0a 0e"));
}

// The source is allowed and a sink is set, so each refusal comes from the request itself. Priority
// 6 is reserved by BACnet and denied, while 17 lies outside 1 to 16 and is out of range.
TEST_F(Services, WritesThatAreRefused) {
  const struct {
    const char* apdu;
    BacnetError error;
  } cases[] = {
      // AO 2 present value, Real 50 at priority 6.
      {"00 05 07 0f 0c 00 40 00 02 19 55 3e 44 42 48 00 00 3f 49 06", errors::kWriteAccessDenied},
      // Priority tag of length 0; priority 17.
      {"00 05 07 0f 0c 00 40 00 02 19 55 3e 44 42 48 00 00 3f 48", errors::kValueOutOfRange},
      {"00 05 07 0f 0c 00 40 00 02 19 55 3e 44 42 48 00 00 3f 49 11", errors::kValueOutOfRange},
      // COV increment of AI 1: -1.0, Unsigned 1; of AV 4.
      {"00 05 07 0f 0c 00 00 00 01 19 16 3e 44 bf 80 00 00 3f", errors::kValueOutOfRange},
      {"00 05 07 0f 0c 00 00 00 01 19 16 3e 21 01 3f", errors::kInvalidDataType},
      {"00 05 07 0f 0c 00 80 00 04 19 16 3e 44 3f 80 00 00 3f", errors::kWriteAccessDenied},
      // Present value of an analog input; an array element; a character string; no closing tag.
      {"00 05 07 0f 0c 00 00 00 01 19 55 3e 44 3f 80 00 00 3f", errors::kWriteAccessDenied},
      {"00 05 07 0f 0c 00 40 00 02 19 57 29 01 3e 44 3f 80 00 00 3f", errors::kUnknownProperty},
      {"00 05 07 0f 0c 00 40 00 02 19 55 3e 72 00 41 3f", errors::kInvalidDataType},
      {"00 05 07 0f 0c 00 40 00 02 19 55 3e 44 3f 80 00 00", errors::kUnknownProperty},
      // Unknown output instance; a NaN.
      {"00 05 07 0f 0c 00 40 00 09 19 55 3e 44 3f 80 00 00 3f", errors::kUnknownObject},
      {"00 05 07 0f 0c 00 40 00 02 19 55 3e 44 7f c0 00 00 3f", errors::kValueOutOfRange},
  };
  for (const auto& c : cases) {
    auto step = handle_write_property(request(hex(c.apdu)));
    ASSERT_TRUE(step.answer) << c.apdu;
    EXPECT_EQ(*step.answer, encode_error_pdu(7, 0x0f, c.error.error_class, c.error.error_code)) << c.apdu;
  }
  // None of the refusals may reach an output, whichever check made them.
  EXPECT_TRUE(sink_->commands.empty());
}

TEST_F(Services, AnalogWriteIsClampedAndCommandedBeforeItIsApplied) {
  // Real 150 at priority 8.
  auto context = request(hex("00 05 07 0f 0c 00 40 00 02 19 55 3e 44 43 16 00 00 3f 49 08"));
  // A write that needs a command has no answer yet, as the client may only be told once the
  // outcome is known.
  auto step = handle_write_property(context);
  ASSERT_FALSE(step.answer);
  ASSERT_TRUE(step.pending);
  EXPECT_EQ(step.pending->command.kind, OutputCommandKind::Level);
  // The 150 asked for is limited to 100 before the command is made, so the device and the priority
  // array get the same value.
  EXPECT_EQ(step.pending->command.level, 100.0F);
  // The command is addressed by the output's own device and channel, not by its object instance,
  // which is 2 here.
  EXPECT_EQ(step.pending->command.kyz_device_id, "k-1");
  EXPECT_EQ(step.pending->command.channel, 1);
  EXPECT_EQ(registry_.analog_outputs.at(2).present_value, 0.0F);  // nothing changes before the verdict

  // A failed command is answered with class 5, code 45. The reason text is not part of that frame.
  EXPECT_EQ(complete_write_property(context, *step.pending, CommandOutcome{false, "queue full"}),
            encode_error_pdu(7, 0x0f, 5, 45));
  // Slots count from 0, so priority 8 is index 7. A failed command leaves it empty.
  EXPECT_FALSE(registry_.analog_outputs.at(2).priority_array[7]);

  // The failure changed nothing, so the same pending write can be completed again, this time with
  // success.
  EXPECT_EQ(complete_write_property(context, *step.pending, CommandOutcome{true, {}}), hex("81 0a 00 09 01 00 20 07 0f"));
  EXPECT_EQ(registry_.analog_outputs.at(2).priority_array[7], 100.0F);
  EXPECT_EQ(registry_.analog_outputs.at(2).present_value, 100.0F);
  // The slots are also kept by object name, in the map from which the state file is written.
  EXPECT_EQ(registry_.ao_priority_arrays.at("GH_VALVE")[7], 100.0F);
  EXPECT_TRUE(std::filesystem::exists(registry_.state_path));  // saved at once
}

TEST_F(Services, BinaryRelinquishCommandsOnlyWhenTheStateChanges) {
  auto& fan = registry_.binary_outputs.at(3);
  fan.priority_array[7] = 1.0F;
  fan.present_value = true;
  // Null at priority 8, the only active slot: off.
  auto relinquish = request(hex("00 05 07 0f 0c 01 00 00 03 19 55 3e 00 3f 49 08"));
  // Null empties slot 8. No other slot is active, so the fan falls back to off, which differs from
  // its present state and needs a command.
  auto step = handle_write_property(relinquish);
  ASSERT_TRUE(step.pending);
  EXPECT_EQ(step.pending->command.kind, OutputCommandKind::Off);
  EXPECT_EQ(step.pending->command.value, 0.0F);
  complete_write_property(relinquish, *step.pending, CommandOutcome{true, {}});
  EXPECT_FALSE(fan.present_value);

  // With priority 10 also active, emptying priority 8 changes nothing outside: no command, slot emptied.
  fan.priority_array[7] = 1.0F;
  fan.priority_array[9] = 1.0F;
  fan.present_value = true;
  // Slot 10 still holds 1.0 once slot 8 is empty, so the fan stays on and the write is
  // acknowledged at once.
  auto quiet = handle_write_property(request(hex("00 05 07 0f 0c 01 00 00 03 19 55 3e 00 3f 49 08")));
  ASSERT_TRUE(quiet.answer);
  EXPECT_EQ(*quiet.answer, encode_simple_ack(7));
  EXPECT_FALSE(fan.priority_array[7]);
  EXPECT_TRUE(fan.present_value);
  // The same value written again at the winning priority is not sent either.
  auto same = handle_write_property(request(hex("00 05 07 0f 0c 01 00 00 03 19 55 3e 91 01 3f 49 0a")));
  EXPECT_TRUE(same.answer && !same.pending);
}

TEST_F(Services, WritesNeedACommandSinkAndAnAllowedSource) {
  fixtures::LogCapture capture;
  // Only the settings let go of the sink. The fixture's own pointer keeps it alive, to be put back
  // further down.
  settings_.command_sink.reset();
  auto step = handle_write_property(request(hex("00 05 07 0f 0c 01 00 00 03 19 55 3e 91 00 3f")));
  ASSERT_TRUE(step.answer);
  EXPECT_EQ(*step.answer, encode_error_pdu(7, 0x0f, 5, 45));  // even though the value is in place
  EXPECT_EQ(capture.count_containing("BACnet WriteProperty denied: no Kyz command sink configured"), 1U);

  // The outputs are writable and the list is empty: every write is denied, COV increments too.
  settings_.command_sink = sink_;
  // An empty list lets nobody write; it does not mean that there is no restriction.
  settings_.allowed_sources.clear();
  auto denied = handle_write_property(request(hex("00 05 07 0f 0c 00 00 00 01 19 16 3e 44 3f 80 00 00 3f")));
  EXPECT_EQ(*denied.answer, encode_error_pdu(7, 0x0f, 2, 40));
  EXPECT_EQ(capture.events("BACnet WriteProperty denied: source not in allowed_sources").at(0)["fields"]["peer"],
            "192.168.1.20");

  settings_.allowed_sources = {CidrEntry{IpAddress::v4(192, 168, 1, 0), 24}};
  // The request just refused now passes, so the source list was the only thing against it. An
  // increment drives no output and is answered without a pending step.
  auto allowed = handle_write_property(request(hex("00 05 07 0f 0c 00 00 00 01 19 16 3e 44 3f 80 00 00 3f")));
  EXPECT_EQ(*allowed.answer, encode_simple_ack(7));
  EXPECT_EQ(registry_.analog_inputs.at(1).cov_increment, 1.0F);
}

// The upper four bits of the first octet give the type, bit 3 marks a context tag and the lower
// three bits give the length. A Boolean holds its value in the length bits, so 11 is complete
// alone. A Real must declare four octets and have them: 43 and the cut-short 44 are malformed. A
// character string is well formed but cannot be written.
TEST(WriteValues, FirstTagDecides) {
  const struct {
    const char* octets;
    WriteValue::Kind kind;
  } cases[] = {
      {"00", WriteValue::Kind::Null},      {"01 00", WriteValue::Kind::Unsupported}, {"11", WriteValue::Kind::Boolean},
      {"21 05", WriteValue::Kind::Unsigned}, {"91 01", WriteValue::Kind::Enumerated}, {"44 3f 80 00 00", WriteValue::Kind::Real},
      {"43 3f 80 00", WriteValue::Kind::Malformed}, {"44 3f 80", WriteValue::Kind::Malformed},
      {"75 04 00 61 62 63", WriteValue::Kind::Unsupported}, {"09 01", WriteValue::Kind::Malformed},
      {"", WriteValue::Kind::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_write_value(hex(c.octets)).kind, c.kind) << c.octets;
  // Tag 25 puts the length in the next octet: five octets, more than 32 bits hold.
  EXPECT_EQ(decode_write_value(hex("25 05 00 00 00 00 07")).number, 0U);  // overlong reads as 0
  EXPECT_EQ(decode_write_priority(hex("49 08"), 0), 8U);
  // A priority tag without content gives a number far above 16, so the write is refused as out of
  // range instead of passing as one without a priority.
  EXPECT_EQ(decode_write_priority(hex("48"), 0), 0xFFFFFFFFU);
  // Tag 39 is context tag 3, not 4, and 4a announces two octets where one follows. Neither yields
  // a priority.
  EXPECT_FALSE(decode_write_priority(hex("39 08"), 0));
  EXPECT_FALSE(decode_write_priority(hex("4a 08"), 0));
}

}  // namespace
}  // namespace vellmor::bacnet
