#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vellmor/expected.hpp"

// The sensor uplink payloads of application ports 33, 34 and 35: one definition for every
// decoder of the system.
namespace vellmor::protocol {

// Saturation vapour pressure in Pa for each whole degree Fahrenheit from 50 to 115.
inline constexpr int kSaturationFirstFahrenheit = 50;
inline constexpr int kSaturationLastFahrenheit = 115;
extern const std::array<std::uint16_t, 66> kSaturationPressurePa;

struct DecodedPayload {
  std::optional<double> battery_level;
  std::optional<double> air_temp;
  std::optional<double> humidity;
  std::optional<double> vpd;
  std::optional<double> cal_vwc;
  std::optional<double> cal_ec;
  std::optional<double> soil_vwc;
  std::optional<double> bulk_ec;
  std::optional<double> pore_ec;
  std::optional<double> soil_temp;
  std::optional<double> raw_vwc;
  std::optional<double> raw_ec;
  std::optional<double> co2;

  friend bool operator==(const DecodedPayload&, const DecodedPayload&) = default;
};

struct UnsupportedPort {
  std::uint8_t port;
};
struct PayloadTooShort {
  std::size_t expected;
  std::size_t got;
};
// "unsupported fPort: {}" / "payload too short: expected at least {} bytes, got {}"
struct UplinkDecodeError {
  std::variant<UnsupportedPort, PayloadTooShort> reason;

  std::string to_string() const;
};

expected<DecodedPayload, UplinkDecodeError> decode_sensor_payload(std::uint8_t port,
                                                                  std::span<const std::uint8_t> payload);

// (1 - RH/100) x P(T) x 100 rounded halves away from zero, / 100; 0.0 outside 50..115 F.
double vpd_from_fahrenheit(double air_temp, double humidity);

// Whether a device name names a controller (whose port-35 uplinks are relayed fragments).
bool is_controller_device_name(std::string_view device_name);

}  // namespace vellmor::protocol
