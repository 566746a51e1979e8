/*
 * Builds inputs for sensor sync tests: readings at fixed times, a manifest to carry them, a fake
 * sensor's JSON description and short download pauses. A list of marks becomes readings, which can
 * be moved into a manifest. The sensor description takes the other path, through the BLE fake.
 * Times count from a constant, not the clock, so the same arguments give the same readings.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vellmor/sensor_sync/manifest.hpp"

namespace vellmor::sensor_sync::testing {

using namespace std::chrono;

inline ble::ReadingTime at_second(std::int64_t s) { return ble::ReadingTime{sys_seconds(seconds(1'765'000'000 + s)), 0}; }

// A reading whose fingerprint is told by `mark` (air_temp); newest first lists step back 60 s.
inline SensorReading reading(std::int64_t serial, double mark, std::int64_t second = 0) {
  SensorReading r;
  r.serial_number = serial;
  r.time = at_second(second);
  r.source = "ble-desktop";
  r.air_temp = mark;
  r.humidity = 50.0;
  r.battery_level = 90.0;
  return r;
}

// marks[0] is the newest: with the defaults, three marks land at seconds 0, -60 and -120. Empty
// marks give an empty list.
inline std::vector<SensorReading> readings(std::int64_t serial, std::vector<double> marks, std::int64_t newest = 0,
                                           std::int64_t step = 60) {
  std::vector<SensorReading> out;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    out.push_back(reading(serial, marks[i], newest - static_cast<std::int64_t>(i) * step));
  }
  return out;
}

// The two counts are stored as given, not checked against rs, so a test can state a partial
// download.
inline SyncManifest manifest(std::int64_t serial, std::vector<SensorReading> rs, std::uint32_t received,
                             std::uint32_t total) {
  SyncManifest m;
  m.serial_number = serial;
  // Equals the default step of readings(); a list built with another step still gets 60.
  m.interval = 60;
  m.firmware_version = "4.1.2";
  m.points_received = received;
  m.total_points = total;
  m.readings = std::move(rs);
  return m;
}

}  // namespace vellmor::sensor_sync::testing

#include "ble_test_support.hpp"
#include "vellmor/sensor_sync/log_download.hpp"

namespace vellmor::sensor_sync::testing {

// A sensor whose log characteristics are served by the fake's sensor log.
inline nlohmann::json log_sensor(const std::string& address, std::uint32_t serial, nlohmann::json log,
                                 std::uint8_t fw_major = 4) {
  auto device = ble::testing::sensor_device(address, serial);
  auto payload = ble::testing::sensor_payload(serial);
  // Must be set before the payload is turned into hex below, or the description would carry the
  // old byte.
  payload[4] = fw_major;
  device["manufacturer"] = {{ble::testing::company_key(ble::vellmor_company_id), ble::testing::hex(payload)}};
  device["log"] = std::move(log);
  return device;
}

// The exchange's pauses shortened so that a download takes milliseconds, not seconds.
inline DownloadPauses quick_pauses() {
  DownloadPauses p;
  p.settle = std::chrono::milliseconds(10);
  p.after_request = std::chrono::milliseconds(10);
  p.before_description = std::chrono::milliseconds(10);
  p.before_records = std::chrono::milliseconds(10);
  p.idle_poll = std::chrono::milliseconds(20);
  return p;
}

}  // namespace vellmor::sensor_sync::testing
