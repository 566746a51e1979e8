#pragma once

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

// list_removable_disks and flash_gateway_sd.
std::span<const CommandEntry> gateway_sd_commands();

}  // namespace vellmor::desktop
