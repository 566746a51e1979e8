#pragma once

// The page's pinned HTTPS requests and websockets to an Edge Server, relayed by this process.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_relay_commands();

}  // namespace vellmor::desktop
