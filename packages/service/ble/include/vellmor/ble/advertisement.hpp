#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/uuid.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

// The Bluetooth company identifier under which the devices put their advertisement; the
// firmware uses the same value.
inline constexpr std::uint16_t vellmor_company_id = 0x0E8A;

// What a scan knows of one peripheral's advertisement.
struct AdvertisementProperties {
  std::optional<std::string> local_name;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data;
  std::optional<std::int16_t> rssi;  // the last received signal strength, when the adapter has one
  std::vector<Uuid> service_uuids;
};

// A sensor's advertised values, in this order (also the keys under which they are written).
struct SensorAdvertisement {
  std::uint32_t serial_number = 0;
  std::string hex_serial_number;
  std::uint8_t fw_major = 0;
  std::uint8_t fw_minor = 0;
  std::string derived_fw_version;
  std::uint8_t battery_level = 0;
  std::uint8_t air_temp = 0;
  std::uint8_t humidity = 0;
  double vpd = 0;
  std::uint16_t cal_vwc = 0;
  std::uint16_t cal_ec = 0;
  std::uint8_t soil_temp = 0;
  std::uint8_t soil_vwc = 0;
  std::uint16_t co2 = 0;
  std::uint8_t lora_region_byte = 0;
  std::uint8_t lora_region = 0;
  std::uint8_t lora_sub_band = 0;
  std::uint8_t lora_interval = 0;
  std::uint8_t pair_status = 0;
  std::optional<std::string> advertised_grow_medium;
  std::uint8_t lora_state = 0;
  std::uint8_t lora_network = 0;
  std::string lora_network_name;
  std::string lora_region_name;
  std::uint16_t point_count = 0;
  std::optional<double> pore_ec;
  std::optional<double> bulk_ec;
  std::optional<std::uint8_t> bond_gen;
  bool supports_multi_point = false;
  bool supports_mtu_negotiation = false;
  bool supports_delete_command = false;

  friend bool operator==(const SensorAdvertisement&, const SensorAdvertisement&) = default;
};

struct DiscoveredDevice {
  SensorAdvertisement advertising;
  // The central's identifier of the peripheral, the input of peripheral_by_id.
  std::string peripheral_id;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// Decodes the payload under the company identifier (the bytes after it). A failure is an
// InvalidPacket error carrying "invalid packet: " and the reason.
expected<SensorAdvertisement, BleError> decode_sensor_advertisement(std::span<const std::uint8_t> payload);

// Nothing for a peripheral that is not one of ours or whose advertisement is malformed (the
// latter is logged); never fails its caller.
std::optional<DiscoveredDevice> parse_sensor_advertisement(const std::string& peripheral_id,
                                                           const AdvertisementProperties& properties);

std::string lora_region_name(std::uint8_t region);
std::string lora_network_name(std::uint8_t network);
std::optional<std::string> grow_medium_name(std::uint8_t code);

}  // namespace vellmor::ble
