#pragma once

// The Edge stack on this computer as the page sees it: its status, and starting and stopping
// its containers.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_stack_commands();

}  // namespace vellmor::desktop
