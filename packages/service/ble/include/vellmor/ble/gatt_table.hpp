#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vellmor/ble/uuid.hpp"

namespace vellmor::ble {

// A characteristic is named by its service and its own UUID; a lookup needs both.
struct GattCharacteristicId {
  Uuid service;
  Uuid characteristic;
  friend constexpr bool operator==(const GattCharacteristicId&, const GattCharacteristicId&) = default;
};

// The controllers' own UUIDs: "JVellmor", 0x00, the member number, six zero bytes.
constexpr Uuid controller_uuid(std::uint8_t member) {
  Uuid u{{0x4a, 0x56, 0x65, 0x6c, 0x6c, 0x6d, 0x6f, 0x72, 0x00, member, 0, 0, 0, 0, 0, 0}};
  return u;
}

namespace controller {
inline constexpr Uuid service = controller_uuid(0x00);
inline constexpr Uuid device_info = controller_uuid(0x01);
inline constexpr Uuid status = controller_uuid(0x02);
inline constexpr Uuid command_channel = controller_uuid(0x03);
inline constexpr Uuid ota_data = controller_uuid(0x06);
inline constexpr Uuid config_transfer = controller_uuid(0x07);
inline constexpr Uuid ota_control = controller_uuid(0x08);
// Held as text and parsed where it is used.
inline constexpr std::string_view claim_attestation_text = "4a56656c-6c6d-6f72-000a-000000000000";
}  // namespace controller

// The claim attestation characteristic, or the error "attestation UUID is invalid".
std::optional<Uuid> parse_attestation_uuid(std::string_view text);
inline constexpr std::string_view invalid_attestation_uuid_text = "attestation UUID is invalid";

namespace security {
inline constexpr Uuid service = uuid("6cafecc2-28b8-4ba4-b9da-3c4b507275e1");
inline constexpr Uuid control = uuid("52133f54-0877-43a0-a4a7-a214f0e20995");
inline constexpr Uuid challenge = uuid("54faaa96-f1a7-45fb-9bca-1392b4a219b3");
inline constexpr Uuid pairing_answer = uuid("0d865461-c9da-4b96-a405-bee0c011732b");
inline constexpr GattCharacteristicId control_id{service, control};
}  // namespace security

namespace sensor {
inline constexpr Uuid service = uuid("d5557b28-c72a-4886-9189-03e1fbd030bd");
inline constexpr Uuid live_environment = uuid("90adacf8-9a89-4629-acee-8db50da3544d");
inline constexpr Uuid command = uuid("05ec0245-c62c-4bfd-af1d-ee8106832f3b");
}  // namespace sensor

namespace sensor_log {
inline constexpr Uuid service = uuid("7422726d-8489-445a-a118-6e3a319592cf");
inline constexpr Uuid control = uuid("3fb731fc-58da-4793-b5bd-d9140ae59d27");
inline constexpr Uuid data = uuid("cd5ce90d-c3ab-4445-8599-948f654da63c");
}  // namespace sensor_log

namespace sensor_ota {
inline constexpr Uuid service = uuid("1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0");
inline constexpr Uuid control = uuid("f7bf3564-fb6d-4e53-88a4-5e37e0326063");
inline constexpr Uuid data = uuid("984227f3-34fc-4045-a5d0-2c581f81a153");
}  // namespace sensor_ota

// A 16-bit UUID on the Bluetooth base UUID.
constexpr Uuid bluetooth_base_uuid(std::uint16_t short_uuid) {
  Uuid u{{0x00, 0x00, static_cast<std::uint8_t>(short_uuid >> 8), static_cast<std::uint8_t>(short_uuid), 0x00, 0x00,
          0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
  return u;
}

namespace outlet {
inline constexpr Uuid service = bluetooth_base_uuid(0xAA00);
inline constexpr Uuid notify = bluetooth_base_uuid(0xAA01);
inline constexpr Uuid write_a = bluetooth_base_uuid(0xAA02);
inline constexpr Uuid write_b = bluetooth_base_uuid(0xAA03);
// The same four by their use: the password exchange, the plug's closing notice, the keys up to
// 0x60 and the keys from 0x61.
inline constexpr Uuid login = service;
inline constexpr Uuid notice = notify;
inline constexpr Uuid low_key = write_a;
inline constexpr Uuid high_key = write_b;
}  // namespace outlet

}  // namespace vellmor::ble
