#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vellmor::ble {

// One measurement of one sensor at one instant, as a downloaded log holds it.
struct SensorReading {
  std::int64_t serial_number = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  std::string source;
  std::optional<double> air_temp;
  std::optional<double> humidity;
  std::optional<double> vpd;
  std::optional<double> cal_vwc;
  std::optional<double> cal_ec;
  std::optional<double> soil_vwc;
  std::optional<double> bulk_ec;
  std::optional<double> pore_ec;
  std::optional<double> soil_temp;
  std::optional<double> battery_level;
  std::optional<double> raw_vwc;
  std::optional<double> raw_ec;
  std::optional<double> rssi;
  std::optional<double> snr;
  std::optional<double> co2;

  friend bool operator==(const SensorReading&, const SensorReading&) = default;
};

}  // namespace vellmor::ble
