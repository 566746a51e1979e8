#pragma once

// The sensor firmware commands: the update over the sensors' OTA service with its verification,
// and the scan that lists the sensors and the devices waiting in update mode.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/device_authorization/maintenance.hpp"

namespace vellmor::desktop {

// False for a text that is not a version; else whether it is `expected` or later.
bool firmware_version_at_least(std::string_view text, const device_authorization::FirmwareVersion& expected);

// "sensor-firmware-progress" with {serialNumber, stage, percent}; a failed emission is dropped.
void emit_sensor_firmware_progress(Shell& shell, std::int64_t serial, std::string_view stage, int percent);

// For each sensor, the peripheral id under which its update mode was last reached: kept for the
// life of the process, so that a later update or scan recognises a sensor still in update mode.
struct UpdateModePeripheralIds {
  std::mutex mutex;
  std::map<std::uint64_t, std::string> ids;
};
UpdateModePeripheralIds& update_mode_peripheral_ids();
// Nothing for an empty id; a new id for a serial replaces the old one.
void remember_update_mode_peripheral(std::uint64_t serial, const std::string& id);
std::optional<std::string> remembered_update_mode_peripheral(std::uint64_t serial);
// The serial whose remembered id this is.
std::optional<std::uint64_t> serial_of_update_mode_peripheral(const std::string& id);

// The sensor firmware commands' entries. The access token among the arguments is wiped once read.
std::span<const CommandEntry> sensor_firmware_commands();

}  // namespace vellmor::desktop
