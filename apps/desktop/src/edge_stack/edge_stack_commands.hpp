#pragma once

// The Edge stack on this computer as the page sees it: its status, and starting and stopping
// its containers, and the administrator's initial password.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_stack_commands();

}  // namespace vellmor::desktop
