/*
 * Checks the UUID constants and their parser against text written out by hand, so that a changed
 * constant or byte order shows.
 */
#include <gtest/gtest.h>

#include "vellmor/ble/gatt_table.hpp"

namespace vellmor::ble {
namespace {

TEST(GattTable, ControllerFamily) {
  EXPECT_EQ(controller::service.to_string(), "4a56656c-6c6d-6f72-0000-000000000000");
  EXPECT_EQ(controller::config_transfer.to_string(), "4a56656c-6c6d-6f72-0007-000000000000");
  int differing = 0;
  // Byte 9 is the low byte of the fourth group, 0000 against 0007, and the one place where these
  // two differ.
  for (std::size_t i = 0; i < 16; ++i) differing += controller::service.bytes[i] != controller::config_transfer.bytes[i];
  EXPECT_EQ(differing, 1);
  EXPECT_NE(controller::service.bytes[9], controller::config_transfer.bytes[9]);

  auto attestation = parse_attestation_uuid(controller::claim_attestation_text);
  ASSERT_TRUE(attestation);
  EXPECT_EQ(*attestation, controller_uuid(0x0a));
  // A last digit that is not hex and text without dashes are refused, not read in part.
  EXPECT_FALSE(parse_attestation_uuid("4a56656c-6c6d-6f72-000a-00000000000g"));
  EXPECT_FALSE(parse_attestation_uuid("4a56656c6c6d6f72000a000000000000"));
}

TEST(GattTable, TextRoundTripAndOutlets) {
  EXPECT_EQ(security::control.to_string(), "52133f54-0877-43a0-a4a7-a214f0e20995");
  // Parsing takes upper case, while to_string() writes lower case.
  EXPECT_EQ(Uuid::parse("52133F54-0877-43A0-A4A7-A214F0E20995"), security::control);
  EXPECT_EQ(outlet::service.to_string(), "0000aa00-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(outlet::write_b.to_string(), "0000aa03-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(sensor_log::data.to_string(), "cd5ce90d-c3ab-4445-8599-948f654da63c");
  // A separator other than a dash is refused.
  EXPECT_FALSE(Uuid::parse("52133f54-0877-43a0-a4a7+a214f0e20995"));
  EXPECT_FALSE(Uuid::parse(""));
}

}  // namespace
}  // namespace vellmor::ble
