/*
 * Checks the conversions around a 32-bit serial: its top byte to a device kind, a signed 64-bit
 * value to a serial, a serial to the controller's text and advertised name, and a DevEUI to a
 * controller serial. The last test ties the system JoinEUI to the OUI constant. The tables sit on
 * range edges, where a wrong mask or comparison would show first.
 */
#include "vellmor/core/device_kind.hpp"
#include "vellmor/core/join_eui.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace vellmor::core {
namespace {

TEST(DeviceKind, TopByteDecides) {
  struct Case {
    std::uint32_t serial;
    DeviceKind kind;
    int value;
  };
  // The rows 0xF0FFFFFF and 0xF2000000 lie just outside the 0xF1 block. Top bytes A1 and A3 share
  // ClassA1, while A2 has a kind of its own.
  const Case cases[] = {
      {0xF1000000, DeviceKind::KyzController, 5}, {0xF1FFFFFF, DeviceKind::KyzController, 5},
      {0xF0FFFFFF, DeviceKind::None, 0},          {0xF2000000, DeviceKind::None, 0},
      {0xA1000001, DeviceKind::ClassA1, 1},       {0xA3000001, DeviceKind::ClassA1, 1},
      {0xA2000001, DeviceKind::ClassA2, 6},       {0xE1123456, DeviceKind::ClassE1, 2},
      {0xE2000000, DeviceKind::ClassE2, 3},       {0xE3FFFFFF, DeviceKind::ClassE3, 4},
      {0x00000000, DeviceKind::None, 0},          {0xFFFFFFFF, DeviceKind::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(device_kind_from_serial(c.serial), c.kind);
    EXPECT_EQ(static_cast<int>(device_kind_from_serial(c.serial)), c.value);
  }
  static_assert(sizeof(DeviceKind) == 1);
}

TEST(DeviceKind, SignedSerialRange) {
  EXPECT_EQ(serial_from_i64(-1), std::nullopt);
  // One past the largest 32-bit serial; a plain narrowing cast would turn it into 0.
  EXPECT_EQ(serial_from_i64(0x100000000ll), std::nullopt);
  EXPECT_EQ(serial_from_i64(INT64_MIN), std::nullopt);
  EXPECT_EQ(serial_from_i64(0), 0u);
  EXPECT_EQ(serial_from_i64(0xFFFFFFFFll), 0xFFFFFFFFu);
}

TEST(DeviceKind, ControllerTextForms) {
  struct Case {
    std::uint32_t serial;
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {0xF1A0B2D4, "F1A0B2D4", "VELLMOR-KYZ-B2D4"},
      {0xF100002A, "F100002A", "VELLMOR-KYZ-002A"},
      {0x0000000A, "0000000A", "VELLMOR-KYZ-000A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller_serial_text(c.serial), c.text);
    EXPECT_EQ(controller_advertised_name(c.serial), c.name);
  }
}

TEST(DeviceKind, ControllerSerialFromDevEui) {
  struct Case {
    const char* dev_eui;
    std::optional<std::uint32_t> serial;
  };
  // The last six digits are kept under a top byte of F1: 70b3d57ed0a0b2d4 ends in a0b2d4, which
  // gives 0xF1A0B2D4.
  const Case cases[] = {
      {"70b3d57ed0a0b2d4", 0xF1A0B2D4},
      {" 70B3 D57E D0A0 B2D4\n", 0xF1A0B2D4},
      {"0000000000000000", 0xF1000000},
      {"ffffffffffffffff", 0xF1FFFFFF},
      {"70b3d57ed0a0b2d", std::nullopt},    // 15 digits
      {"70b3d57ed0a0b2d45", std::nullopt},  // 17 digits
      {"70b3d57ed0a0b2dg", std::nullopt},
      {"70-b3-d5-7e-d0-a0-b2-d4", std::nullopt},  // only white space is stripped
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev_eui);
    EXPECT_EQ(controller_serial_from_dev_eui(c.dev_eui), c.serial);
  }
  EXPECT_EQ(normalize_dev_eui(" 70B3D57ED0A0B2D4 "), "70b3d57ed0a0b2d4");
}

}  // namespace
}  // namespace vellmor::core

TEST(SystemJoinEui, IsTheOuiBlockPrefixFollowedByZeros) {
  std::string expected;
  for (char c : vellmor::core::kMakerOui36.substr(0, 8)) {
    // std::tolower is undefined for negative values other than EOF, so a char goes through
    // unsigned char first.
    expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  expected += "00000000";
  EXPECT_EQ(vellmor::core::kSystemJoinEui, expected);
  // Nine hex digits are 36 bits; the JoinEUI takes eight of them and adds eight zeros to reach
  // sixteen.
  EXPECT_EQ(vellmor::core::kMakerOui36.size(), 9u);
}
