/*
 * Pins the exact text debug_text gives for both kinds of reading and for decode errors, by
 * comparing whole strings.
 */
#include <gtest/gtest.h>

#include "vellmor/bridge_core/readings.hpp"

namespace vellmor::bridge_core {
namespace {

TEST(ReadingDebugText, ListsEveryFieldInOrder) {
  SensorReading reading;
  // The quotes in the name must come out escaped, and whole numbers such as 72.0 must keep their
  // decimal point.
  reading.device_name = "soil \"7\"";
  reading.port = 34;
  reading.battery_level = 4.2;
  reading.air_temp = 72.0;
  reading.co2 = 1000.0;
  reading.rssi = -95.5;
  EXPECT_EQ(debug_text(reading),
            R"(SensorReading { device_name: "soil \"7\"", port: 34, battery_level: Some(4.2), air_temp: Some(72.0), )"
            "humidity: None, vpd: None, soil_vwc: None, pore_ec: None, bulk_ec: None, soil_temp: None, "
            "co2: Some(1000.0), rssi: Some(-95.5), snr: None }");

  // Fields print as name and value pairs in list order, and the absent snr prints as None.
  GenericReading generic{"dev", {{"ok", 1.0}, {"temperature", 21.5}}, -80.0, std::nullopt};
  EXPECT_EQ(debug_text(generic),
            R"(GenericReading { device_name: "dev", fields: [("ok", 1.0), ("temperature", 21.5)], rssi: Some(-80.0), )"
            "snr: None }");
}

TEST(ReadingDebugText, DecodeErrorNamesTheVariantAndItsData) {
  EXPECT_EQ(debug_text(UplinkDecodeError{protocol::PayloadTooShort{11, 10}}), "PayloadTooShort { expected: 11, got: 10 }");
  EXPECT_EQ(debug_text(UplinkDecodeError{protocol::UnsupportedPort{32}}), "UnsupportedPort(32)");
}

}  // namespace
}  // namespace vellmor::bridge_core
