/*
 * Maps serial numbers to device classes and converts between a serial, its printed forms and a
 * DevEUI. Parsing functions return nullopt on bad input and leave no partial result.
 */
#include "vellmor/core/device_kind.hpp"

#include <fmt/format.h>

namespace vellmor::core {
namespace {

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Knows lower-case digits only, so 'F' gives -1; callers fold the case first.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

DeviceKind device_kind_from_serial(std::uint32_t serial) {
  switch (serial >> 24) {
    case 0xA1:
    case 0xA3:
      return DeviceKind::ClassA1;
    case 0xE1:
      return DeviceKind::ClassE1;
    case 0xE2:
      return DeviceKind::ClassE2;
    case 0xE3:
      return DeviceKind::ClassE3;
    case 0xF1:
      return DeviceKind::KyzController;
    case 0xA2:
      return DeviceKind::ClassA2;
    default:
      return DeviceKind::None;
  }
}

std::optional<std::uint32_t> serial_from_i64(std::int64_t value) {
  // Both bounds are needed because the cast would keep just the low 32 bits, turning -1 into
  // 0xFFFFFFFF.
  if (value < 0 || value > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string controller_serial_text(std::uint32_t serial) { return fmt::format("{:08X}", serial); }

std::string controller_advertised_name(std::uint32_t serial) {
  // The mask limits the name to four digits, and zeros pad it: 0xF100002A ends in 002A.
  return fmt::format("{}{:04X}", kControllerNamePrefix, serial & 0xFFFFu);
}

std::optional<std::string> normalize_dev_eui(std::string_view text) {
  std::string out;
  out.reserve(16);
  for (char c : text) {
    if (is_ascii_space(c)) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The length test refuses a seventeenth digit; too few digits are caught after the loop.
    if (hex_value(c) < 0 || out.size() == 16) return std::nullopt;
    out.push_back(c);
  }
  if (out.size() != 16) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> controller_serial_from_dev_eui(std::string_view dev_eui) {
  const auto normalized = normalize_dev_eui(dev_eui);
  if (!normalized) return std::nullopt;
  std::uint32_t low = 0;
  // Takes the last six of the sixteen digits, so 70b3d57ed0a0b2d4 yields 0xA0B2D4 and the serial
  // 0xF1A0B2D4. Normalizing has ruled out a -1 from hex_value.
  for (std::size_t i = 10; i < 16; ++i) low = (low << 4) | static_cast<std::uint32_t>(hex_value((*normalized)[i]));
  // Six digits reach at most 0xFFFFFF, so the sum never disturbs the top byte F1.
  return kControllerSerialBase + low;
}

}  // namespace vellmor::core
