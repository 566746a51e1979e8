#pragma once

// The known Edge Servers, the pinned origins and forgetting one, the LAN addresses and discovery.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_registry_commands();

}  // namespace vellmor::desktop
