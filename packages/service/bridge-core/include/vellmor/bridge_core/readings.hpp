#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vellmor/protocol/sensor_payload.hpp"

// The records the bridges receive from an uplink, and the interface they receive them through.
namespace vellmor::bridge_core {

// One decoded frame of the product's own sensors (ports 33, 34, 35). Not the BLE sync's
// reading of the same name.
struct SensorReading {
  std::string device_name;  // as received, or "unknown"
  std::uint8_t port = 0;
  std::optional<double> battery_level;
  std::optional<double> air_temp;
  std::optional<double> humidity;
  std::optional<double> vpd;
  std::optional<double> soil_vwc;
  std::optional<double> pore_ec;
  std::optional<double> bulk_ec;
  std::optional<double> soil_temp;
  std::optional<double> co2;
  std::optional<double> rssi;  // best of the receiving gateways
  std::optional<double> snr;

  friend bool operator==(const SensorReading&, const SensorReading&) = default;
};

// An uplink whose values came from the network server's decoded object. Names may repeat.
struct GenericReading {
  std::string device_name;  // as received, or "unknown"
  std::vector<std::pair<std::string, double>> fields;
  std::optional<double> rssi;
  std::optional<double> snr;

  friend bool operator==(const GenericReading&, const GenericReading&) = default;
};

// The sensor-frame decoder's failure is the one of the payload format.
using UplinkDecodeError = protocol::UplinkDecodeError;

// Where a bridge receives its readings. Called on the MQTT consumer's task, one call at a time;
// it must neither block nor wait, and it copies what it keeps: the reading is only lent.
class ReadingSink {
 public:
  virtual ~ReadingSink() = default;
  virtual void on_reading(const SensorReading& reading) = 0;
  virtual void on_generic_reading(const GenericReading& reading) = 0;
};

// Debug renderings for log events: the record's name and every field in order,
// e.g. `SensorReading { device_name: "soil-1", port: 34, battery_level: Some(4.2), … }`.
std::string debug_text(const SensorReading& reading);
std::string debug_text(const GenericReading& reading);
// `PayloadTooShort { expected: 11, got: 10 }`, `UnsupportedPort(32)`.
std::string debug_text(const UplinkDecodeError& error);

}  // namespace vellmor::bridge_core
