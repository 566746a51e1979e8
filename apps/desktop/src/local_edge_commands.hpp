#pragma once

// The sign-in to the Edge Server on this computer and its status.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> local_edge_commands();

}  // namespace vellmor::desktop
