#pragma once

// The checks of what the sensor LoRaWAN commands are given: the sensor's serial, EUIs and keys
// as hexadecimal text, and the secret texts of a call.

#include <cstdint>
#include <string>
#include <string_view>

#include "vellmor/ble/lora_config.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/expected.hpp"

#include "../ble_commands/sensor_steps.hpp"

namespace vellmor::desktop {

// The low 32 bits of a sensor's serial: "Sensor serial number is invalid" for 0, a negative
// value or one of 2^32 or more, "Selected Bluetooth device is not a sensor" for a controller's.
expected<std::uint32_t, std::string> validate_sensor_serial(std::int64_t serial);

// Trimmed of Unicode white space, then exactly 16 hexadecimal digits, first pair first; else
// "{label} must be exactly 16 hex characters (0-9, A-F)".
expected<ble::Eui, std::string> parse_eui_hex(std::string_view label, std::string_view text);
// The same with 32 digits; "AppKey must be exactly 32 hex characters (0-9, A-F)". Nothing of a
// refused text is kept.
expected<ble::AppKey, std::string> parse_app_key_hex(std::string_view text);

// All 0x00 or all 0xFF: a sensor that lost its factory identity.
bool is_blank_eui(const ble::Eui& eui);
bool is_zero_key(const ble::AppKey& key);

// An application key that is wiped when it goes.
struct WipedKey {
  ble::AppKey key{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey();
};

// parse_app_key_hex of the text into `out`; the text is wiped whatever the outcome.
expected<void, std::string> take_app_key(WipedText& text, WipedKey& out);

}  // namespace vellmor::desktop
