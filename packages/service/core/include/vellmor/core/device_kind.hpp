#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::core {

// The class of a serial, told by its top byte. Only KyzController changes behaviour;
// the numbering (ClassA2 after the controller) is fixed.
enum class DeviceKind : std::uint8_t {
  None = 0,
  ClassA1 = 1,  // top byte 0xA1 or 0xA3
  ClassE1 = 2,
  ClassE2 = 3,
  ClassE3 = 4,
  KyzController = 5,  // top byte 0xF1
  ClassA2 = 6,
};

inline constexpr std::uint32_t kControllerSerialBase = 0xF1000000u;
inline constexpr std::string_view kControllerNamePrefix = "VELLMOR-KYZ-";

DeviceKind device_kind_from_serial(std::uint32_t serial);

// Serials reach us as signed 64-bit JSON integers; only 0..=0xFFFFFFFF is a serial.
std::optional<std::uint32_t> serial_from_i64(std::int64_t value);

inline bool is_controller_serial(std::uint32_t serial) {
  return device_kind_from_serial(serial) == DeviceKind::KyzController;
}

// Exactly 8 upper-case hex digits: 0xF1A0B2D4 -> "F1A0B2D4".
std::string controller_serial_text(std::uint32_t serial);

// "VELLMOR-KYZ-" and the low 16 bits as 4 upper-case hex digits: "VELLMOR-KYZ-B2D4".
std::string controller_advertised_name(std::uint32_t serial);

// White space stripped and lower-cased; none unless exactly 16 hex digits remain.
std::optional<std::string> normalize_dev_eui(std::string_view text);

// 0xF1000000 plus the value of the DevEUI's last six hex digits; none when the text is not
// a DevEUI (see normalize_dev_eui).
std::optional<std::uint32_t> controller_serial_from_dev_eui(std::string_view dev_eui);

}  // namespace vellmor::core
