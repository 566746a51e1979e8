/*
 * Checks the decoder that turns a payload into named readings, choosing the byte layout by port,
 * together with the vpd calculation and the device-name test. Expected values are layered:
 * climate() fills the fields shared by the three ports, then port33(), port34() or port35() adds
 * those of one layout. Whole DecodedPayload objects are compared, so a field that no helper sets
 * must be left at its default by the decoder too. For refusals both the text and the variant
 * holding the reason are checked.
 */
#include "vellmor/protocol/sensor_payload.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellmor::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  const char* label;
  std::uint8_t port;
  Bytes payload;
  DecodedPayload expected;
};

// Stands for the first three payload bytes: battery in tenths, so 0x2A = 42 gives 4.2, then
// temperature in Fahrenheit and humidity in percent. vpd has no byte of its own; it is derived
// from the last two.
DecodedPayload climate(double battery, double air, double humidity, double vpd) {
  DecodedPayload p;
  p.battery_level = battery;
  p.air_temp = air;
  p.humidity = humidity;
  p.vpd = vpd;
  return p;
}

DecodedPayload port33(DecodedPayload p, double cal_vwc, double cal_ec, double soil_temp, double raw_vwc,
                      double raw_ec) {
  p.cal_vwc = cal_vwc;
  p.cal_ec = cal_ec;
  p.soil_temp = soil_temp;
  p.raw_vwc = raw_vwc;
  p.raw_ec = raw_ec;
  // This layout has no bytes for these three, and the decoder is expected to report 0.0 and not an
  // empty value.
  p.soil_vwc = 0.0;
  p.bulk_ec = 0.0;
  p.pore_ec = 0.0;
  return p;
}

DecodedPayload port34(DecodedPayload p, double co2) {
  p.co2 = co2;
  return p;
}

// pore_ec and bulk_ec are optional because a raw 0xFFFF in either one means unmeasured and decodes
// to an empty value.
DecodedPayload port35(DecodedPayload p, double soil_vwc, std::optional<double> pore_ec, std::optional<double> bulk_ec,
                      double soil_temp) {
  p.soil_vwc = soil_vwc;
  p.pore_ec = pore_ec;
  p.bulk_ec = bulk_ec;
  p.soil_temp = soil_temp;
  // These four come from the bytes of port 33; on port 35 they are reported as 0.0.
  p.cal_vwc = 0.0;
  p.cal_ec = 0.0;
  p.raw_vwc = 0.0;
  p.raw_ec = 0.0;
  return p;
}

TEST(SensorPayload, DecodesEachPortsLayout) {
  // Two-byte values are low byte first: 0xE8 0x03 is 1000. On port 33, raw_vwc joins byte 8 with
  // the low nibble of byte 10, so 0x34 and 0xB give 0xB34 = 2868; raw_ec joins byte 9 with the
  // high nibble, so 0x12 and 0xA give 0xA12 = 2578. Port 35 sends soil_vwc, pore_ec and bulk_ec in
  // hundredths: 0x2710 = 10000 is 100.0. Its raw 0xFFFE is still a number, 655.34.
  const DecodeCase cases[] = {
      {"port 34 climate sensor", 34, {0x2A, 0x48, 0x32, 0xE8, 0x03}, port34(climate(4.2, 72, 50, 1.34), 1000)},
      {"port 34 ignores bytes after its last field", 34, {0x00, 0x31, 0x00, 0xFF, 0xFF, 0x01, 0x02},
       port34(climate(0.0, 49, 0, 0.0), 65535)},
      {"port 33 packs the high nibbles of both raw counts in byte 10", 33,
       {0x1E, 0x50, 0x2D, 0x34, 0x12, 0xCD, 0xAB, 0x44, 0x34, 0x12, 0xAB},
       port33(climate(3.0, 80, 45, 1.92), 0x1234, 0xABCD, 68, 2868, 2578)},
      {"port 33 raw counts reach 4095", 33, {0xFF, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x99},
       port33(climate(25.5, 116, 0, 0.0), 0, 0, 255, 4095, 4095)},
      {"port 35 of exactly 11 bytes, pore_ec unmeasured", 35,
       {0x1E, 0x4B, 0x3C, 0x10, 0x27, 0xFF, 0xFF, 0x7B, 0x00, 0x44, 0x99},
       port35(climate(3.0, 75, 60, 1.19), 100.0, std::nullopt, 1.23, 68)},
      {"port 35 soil_vwc has no sentinel, bulk_ec unmeasured", 35,
       {0x00, 0x3C, 0x46, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
       port35(climate(0.0, 60, 70, 0.53), 655.35, 655.34, std::nullopt, 0)},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_sensor_payload(c.port, c.payload);
    ASSERT_TRUE(decoded) << c.label << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.expected) << c.label;
  }
}

TEST(SensorPayload, RefusesOtherPortsAndShortPayloads) {
  struct Case {
    std::uint8_t port;
    std::size_t length;
    std::string text;
  };
  // Lengths sit one below the minimum where the port is known. The row with port 0 and no bytes
  // shows that the port is judged before the length.
  const Case cases[] = {
      {35, 10, "payload too short: expected at least 11 bytes, got 10"},
      {33, 10, "payload too short: expected at least 11 bytes, got 10"},
      {33, 0, "payload too short: expected at least 11 bytes, got 0"},
      {34, 4, "payload too short: expected at least 5 bytes, got 4"},
      {32, 11, "unsupported fPort: 32"},
      {36, 11, "unsupported fPort: 36"},
      {0, 0, "unsupported fPort: 0"},
      {255, 20, "unsupported fPort: 255"},
  };
  for (const auto& c : cases) {
    // Parentheses ask for c.length bytes of 0x40; braces would be taken as a list of elements.
    const auto decoded = decode_sensor_payload(c.port, Bytes(c.length, 0x40));
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().to_string(), c.text);
    if (const auto* short_payload = std::get_if<PayloadTooShort>(&decoded.error().reason)) {
      EXPECT_EQ(short_payload->expected, c.port == 34 ? 5u : 11u);
      EXPECT_EQ(short_payload->got, c.length);
    } else {
      // std::get throws if the reason holds some other alternative, so an unexpected kind of error
      // also fails the test.
      EXPECT_EQ(std::get<UnsupportedPort>(decoded.error().reason).port, c.port);
    }
  }
}

TEST(SensorPayload, VpdUsesTheTableAndRoundsHalvesAwayFromZero) {
  struct Case {
    double air_temp;
    double humidity;
    double vpd;
  };
  // Worked row: 72 F has a table value of 2679 Pa, 50 % humidity leaves half of it, 1339.5 Pa, and
  // that rounds to 1.34 kPa. 49 and 116 lie just outside the table and give 0.0. Humidity is not
  // clamped, so 150 % gives a negative result.
  const Case cases[] = {
      {49, 50, 0.0},    {116, 50, 0.0},   {50, 0, 1.23},  {115, 0, 10.14},
      {72, 100, 0.0},   {72, 50, 1.34},   {71, 50, 1.30},  // 129.5 rounds up here, not to even
      {72, 150, -1.34}, {80, 45, 1.92},   {60, 70, 0.53},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles: the rounding must end on the very same value as the literal.
    EXPECT_EQ(vpd_from_fahrenheit(c.air_temp, c.humidity), c.vpd) << c.air_temp << " F, " << c.humidity << " %";
  }
}

TEST(SensorPayload, SaturationTableHoldsItsSixtySixValues) {
  EXPECT_EQ(kSaturationPressurePa.front(), 1228);
  // One entry per degree, so the index is the temperature minus the first one in the table.
  EXPECT_EQ(kSaturationPressurePa[72 - kSaturationFirstFahrenheit], 2679);
  EXPECT_EQ(kSaturationPressurePa[100 - kSaturationFirstFahrenheit], 6544);
  EXPECT_EQ(kSaturationPressurePa.back(), 10141);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kSaturationPressurePa.size(); ++i) {
    sum += kSaturationPressurePa[i];
    // Strictly rising values catch swapped or repeated entries; a wrong digit that keeps the order
    // is left to the sum.
    if (i > 0) {
      EXPECT_GT(kSaturationPressurePa[i], kSaturationPressurePa[i - 1]) << i;
    }
  }
  EXPECT_EQ(sum, 292540u);  // catches a mistyped entry
}

TEST(SensorPayload, ControllerDeviceNames) {
  struct Case {
    const char* name;
    bool controller;
  };
  // After outer white space is trimmed, a name passes if it contains KYZ in upper or lower case,
  // or if a piece set off by '-' or '_' is exactly eight hexadecimal digits beginning with F1.
  // Some literals are split in two because a \x escape swallows all hexadecimal digits after it,
  // so the f1 that follows \x83 would become part of the escape.
  const Case cases[] = {
      {"   kyz greenhouse line", true},
      {"bay-4-kYz-relay", true},
      {"sensor_f1a2b3c4", true},
      {"F1ABCDEF", true},
      {"sensor--f1abcdef-", true},
      {"f1a2b3c4\n", true},                    // trailing line feed trimmed
      {"\xE2\x80\x83" "f1a2b3c4", true},        // leading em space (U+2003) trimmed
      {"\xC2\xA0" "F1A2B3C4" "\xE3\x80\x80", true},  // no-break space and ideographic space
      {"sensor-F1ABCDEF0", false},             // nine characters
      {"sensor-F1ABCDEG", false},              // G is not hexadecimal
      {"sensorF1ABCDEF", false},               // no separator before F1
      {"sensor\tf1a2b3c4", false},             // a tab inside is no separator
      {"sensor-E1ABCDEF", false},
      {"F1-ABCDEF", false},
      {"\xEF\xBD\x8B\xEF\xBD\x99\xEF\xBD\x9A", false},  // full-width kyz: only ASCII is upper-cased
      {"K Y Z", false},
      {"unknown", false},
      {"", false},
      {"\xFF" "kyz", true},                    // stray bytes do not hide the word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_controller_device_name(c.name), c.controller) << c.name;
  }
}

}  // namespace
}  // namespace vellmor::protocol
