/*
 * Turns the manufacturer data of a sensor's advertisement into a SensorAdvertisement and pairs it
 * with the peripheral's id. The payload length is checked first and selects the optional tail,
 * then one cursor reads the fields in sequence, so the order of the reads is the wire layout.
 * Names, version text and feature flags are derived afterwards from the fields already read. A
 * payload that does not decode is logged and yields no device.
 */
#include "vellmor/ble/advertisement.hpp"

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/proto/byte_cursor.hpp"

namespace vellmor::ble {

namespace {

constexpr std::string_view scanner_target = "vellmor_core::ble::scanner";

// The fixed part is 23 bytes; 24 adds the bond generation, 27 or more the two conductivities.
constexpr std::size_t fixed_length = 23;
constexpr std::size_t ec_length = 27;

// 0xFFFF means no value; any other raw number is in hundredths, so 123 becomes 1.23.
std::optional<double> optional_centi(std::uint16_t raw) {
  if (raw == 0xFFFF) return std::nullopt;
  return raw / 100.0;
}

}  // namespace

std::string lora_region_name(std::uint8_t region) {
  // The wire code is the index into this table, so entries must keep their positions; a code past
  // the end reads as "UNKNOWN".
  static constexpr const char* names[] = {"UNKNOWN", "AS923", "AU915", "CN470", "CN779", "EU433",
                                          "EU868",   "KR920", "IN865", "US915", "RU864"};
  return region < std::size(names) ? names[region] : "UNKNOWN";
}

std::string lora_network_name(std::uint8_t network) {
  static constexpr const char* names[] = {"UNKNOWN", "DISABLED", "VELLMOR", "HELIUM", "TTN", "CHIRPSTACK", "OTHER"};
  return network < std::size(names) ? names[network] : "UNKNOWN";
}

// Code 0 gives no value at all, whereas a code without a name here, such as 5, gives the text
// "unknown".
std::optional<std::string> grow_medium_name(std::uint8_t code) {
  switch (code) {
    case 0:
      return std::nullopt;
    case 1:
      return "promix";
    case 2:
      return "coco";
    case 3:
      return "rockwool";
    case 4:
      return "mineral";
    case 15:
      return "unconfigured";
    default:
      return "unknown";
  }
}

expected<SensorAdvertisement, BleError> decode_sensor_advertisement(std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n < fixed_length) {
    return make_unexpected(
        BleError::invalid_packet(fmt::format("invalid packet: advertising packet too short: {} bytes (need 23)", n)));
  }
  proto::ByteCursor cursor(payload);
  if (n == 25 || n == 26) {
    // Too long for the bond generation, too short for the conductivities: the cursor tells how
    // much was missing, counted from the payload's start.
    auto whole = cursor.take(ec_length);
    // At most 26 bytes are there and 27 were asked for, so the take is bound to fail and error()
    // can be read without a test.
    return make_unexpected(
        BleError::invalid_packet("invalid packet: invalid advertising payload: " + whole.error().to_string()));
  }

  SensorAdvertisement ad;
  // The length was checked above, so the fixed reads cannot fail; value_or keeps them total.
  ad.serial_number = cursor.read_u32_le().value_or(0);
  ad.fw_major = cursor.read_u8().value_or(0);
  ad.fw_minor = cursor.read_u8().value_or(0);
  ad.battery_level = cursor.read_u8().value_or(0);
  ad.air_temp = cursor.read_u8().value_or(0);
  ad.humidity = cursor.read_u8().value_or(0);
  // Sent in thousandths: a raw 1250 becomes 1.25.
  ad.vpd = cursor.read_u16_le().value_or(0) / 1000.0;
  ad.cal_vwc = cursor.read_u16_le().value_or(0);
  // Both fields come from one pair of bytes; a second read here would shift every later field by
  // two.
  ad.co2 = ad.cal_vwc;
  ad.cal_ec = cursor.read_u16_le().value_or(0);
  ad.soil_temp = cursor.read_u8().value_or(0);
  ad.soil_vwc = cursor.read_u8().value_or(0);
  ad.lora_region_byte = cursor.read_u8().value_or(0);
  // The high half is the region and the low half the sub-band: 0x92 gives region 9, "US915", and
  // sub-band 2.
  ad.lora_region = ad.lora_region_byte >> 4;
  ad.lora_sub_band = ad.lora_region_byte & 0x0F;
  ad.lora_interval = cursor.read_u8().value_or(0);
  const std::uint8_t status = cursor.read_u8().value_or(0);
  // Here the low half is the pair status and the high half the medium: 0x21 gives status 1 and
  // "coco".
  ad.pair_status = status & 0x0F;
  ad.advertised_grow_medium = grow_medium_name(status >> 4);
  const std::uint8_t lora = cursor.read_u8().value_or(0);
  ad.lora_state = lora >> 4;
  ad.lora_network = lora & 0x0F;
  ad.point_count = cursor.read_u16_le().value_or(0);
  // A 23-byte payload leaves all three optional fields untouched, and bytes beyond the 27th are
  // ignored.
  if (n == 24) {
    ad.bond_gen = cursor.read_u8().value_or(0);
  } else if (n >= ec_length) {
    ad.pore_ec = optional_centi(cursor.read_u16_le().value_or(0xFFFF));
    ad.bulk_ec = optional_centi(cursor.read_u16_le().value_or(0xFFFF));
  }

  ad.hex_serial_number = fmt::format("{:08X}", ad.serial_number);
  // The second version byte packs two numbers, the low half shown first: major 4 with 0x21 reads
  // "4.1.2".
  ad.derived_fw_version = fmt::format("{}.{}.{}", ad.fw_major, ad.fw_minor & 0x0F, ad.fw_minor >> 4);
  const bool modern = ad.fw_major >= 4;
  ad.supports_multi_point = modern;
  ad.supports_mtu_negotiation = modern;
  ad.supports_delete_command = modern;
  ad.lora_region_name = lora_region_name(ad.lora_region);
  ad.lora_network_name = lora_network_name(ad.lora_network);
  return ad;
}

// Returns nothing without a log line when the company's entry is absent, but warns when the entry
// is there and cannot be decoded.
std::optional<DiscoveredDevice> parse_sensor_advertisement(const std::string& peripheral_id,
                                                           const AdvertisementProperties& properties) {
  auto entry = properties.manufacturer_data.find(vellmor_company_id);
  if (entry == properties.manufacturer_data.end()) return std::nullopt;
  auto ad = decode_sensor_advertisement(entry->second);
  if (!ad) {
    const std::string text = ad.error().to_string();
    log::warn(scanner_target, "failed to parse advertising from Vellmor device: " + text);
    return std::nullopt;
  }
  return DiscoveredDevice{std::move(*ad), peripheral_id};
}

}  // namespace vellmor::ble
