/*
 * Checks the two look-ups that turn a controller's numeric refusals into text:
 * transfer_status_text for a status and detail pair, and refusal_name for a signed command code.
 * The expected sentences are spelled out in full, so a change of wording in the library has to be
 * repeated here. Codes outside the tables are tried as well, since a raw byte can hold more values
 * than the tables name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/ble/controller_command_refusal.hpp"

namespace controller_command_refusal_test {

using vellmor::ble::refusal_name;
using vellmor::ble::transfer_status_text;

// Detail 13 gives this sentence alone when it comes with status 9; with status 8 it becomes a
// shorter remark in brackets, so the constant does not serve that case.
const std::string applied_not_saved =
    "applied but not saved \u2014 the controller could not store the change; it is active until reboot. Retry, and "
    "service the unit if it persists";
// Detail 14 replaces the status text altogether, even for status 0, so "applied" is not shown
// beside a refusal.
const std::string dc_continuous =
    "DC_CONTINUOUS_ACK_REQUIRED \u2014 the Controller refused a continuous-drive type on the DC rail. Continuous "
    "current burns a DC latching solenoid. Confirm the DC continuous warning in the app and send the setup again";

TEST(TransferStatusText, EveryStatusAlone) {
  const std::vector<std::pair<int, std::string>> statuses{
      {0, "applied"},
      {1, "another transfer session is already open"},
      {2, "payload version is not newer than the stored one"},
      {3, "body CRC-32 did not match the COMMIT"},
      {4, "the device is missing body bytes"},
      {5, "a frame or total_len broke the bounds"},
      {6, "the firmware does not support this opcode"},
      {8, "the device is not holding this transfer id \u2014 the session timed out or never began"},
      {9, "the body decoded but the apply module refused it"},
  };
  for (const auto& [status, text] : statuses) {
    EXPECT_EQ(transfer_status_text(static_cast<std::uint8_t>(status), 0), text) << status;
  }
  // Outside the table, by a bounded look-up: never an empty text nor a read past its end.
  for (int status : {7, 10, 11, 128, 255}) {
    // 7 is a gap between known statuses, 10 and 11 lie just past the last one, and 255 is the
    // largest value a byte can hold.
    EXPECT_EQ(transfer_status_text(static_cast<std::uint8_t>(status), 0), "UNKNOWN") << status;
  }
  // An unknown status still passes its detail on: 10 has wording of its own, while 3 has none and
  // is shown as a number.
  EXPECT_EQ(transfer_status_text(7, 10), "UNKNOWN (out of scratch memory)");
  EXPECT_EQ(transfer_status_text(255, 3), "UNKNOWN (detail 3)");
}

TEST(TransferStatusText, DetailRules) {
  struct Case {
    std::uint8_t status;
    std::uint8_t detail;
    std::string text;
  };
  // The refining details, on pairs that the protocol's own tests leave out.
  const std::vector<Case> cases{
      {4, 10, "the device is missing body bytes (out of scratch memory)"},
      {5, 11, "a frame or total_len broke the bounds (too many distinct register maps)"},
      {9, 12, "the body decoded but the apply module refused it (too many registers)"},
      {8, 13,
       "the device is not holding this transfer id \u2014 the session timed out or never began (applied but not "
       "saved \u2014 the change is lost on reboot)"},
      {9, 13, applied_not_saved},
      {9, 14, dc_continuous},
      {0, 14, dc_continuous},
      {3, 1, "body CRC-32 did not match the COMMIT (detail 1)"},
      {6, 9, "the firmware does not support this opcode (detail 9)"},
      {2, 255, "payload version is not newer than the stored one (detail 255)"},
  };
  for (const auto& c : cases) {
    // The braces turn both values into int, since a uint8_t would be printed as a character.
    EXPECT_EQ(transfer_status_text(c.status, c.detail), c.text) << int{c.status} << "/" << int{c.detail};
  }
}

TEST(RefusalName, EveryCode) {
  const std::vector<std::string> names{
      "UNKNOWN",  // -1
      "",         // 0: success has no name
      "INVALID_CHANNEL",          "LEAK_INTERLOCK",        "HARNESS_MISMATCH",   "CHANNEL_FAULT",
      "CHANNEL_UNCONFIGURED",     "BBM_IN_PROGRESS",       "COMMS_LOSS_INTERLOCK", "CAPABILITY_NOT_SUPPORTED",
      "MODE_MISMATCH",            "LORA_UNAVAILABLE",      "COMMS_STALE_SUPPRESSED", "RS485_TIMEOUT",
      "RS485_ERROR",              "CONFIG_INVALID_VALUE",  "CONFIG_UNAVAILABLE", "TIME_INSANE",
      "UNAUTHORIZED",             "COMMAND_TOKEN_REQUIRED", "COMMAND_BUSY",      "PERSISTENCE_FAILED",
      "NONCE_EXHAUSTED",          "NO_SUCH_OUTLET",        "OUTLET_BUSY",        "OUTLET_UNREACHABLE",
      "OUTLET_NACK",              "REPLAY_REJECTED",       "INVALID_SOURCE",     "IDENTITY_CONFLICT",
      "STALE_CONFIG",             "OUTPUT_NOT_SAFE",       "DC_CONTINUOUS_ACK_REQUIRED",
  };
  // The table starts at code -1, so the index is code + 1 and 33 names cover -1 to 31; a
  // miscounted table stops here, before it is indexed.
  ASSERT_EQ(names.size(), 33u);
  for (int code = -1; code <= 31; ++code) {
    const auto name = refusal_name(static_cast<std::int8_t>(code));
    // Success yields nullopt, not an empty string. Its table entry just keeps the later indexes
    // aligned.
    if (code == 0) {
      EXPECT_EQ(name, std::nullopt);
    } else {
      ASSERT_TRUE(name) << code;
      EXPECT_EQ(*name, names[static_cast<std::size_t>(code + 1)]) << code;
    }
  }
  // The neighbours of the known range, -2 and 32, and both ends of int8_t get a name too, not
  // nullopt.
  for (int code : {-128, -2, 32, 64, 127}) {
    EXPECT_EQ(refusal_name(static_cast<std::int8_t>(code)), std::optional<std::string_view>("UNKNOWN")) << code;
  }
}

}  // namespace controller_command_refusal_test
