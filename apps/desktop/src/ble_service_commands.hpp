#pragma once

// The BLE service's commands: its status, the discovered sensors, a refresh scan and the sync
// of one sensor's history.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> ble_service_commands();

}  // namespace vellmor::desktop
