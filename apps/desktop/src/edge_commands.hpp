#pragma once

// The Edge Server commands: the local Edge's connection details, and the trust and storage
// target commands run by the edge-trust package over this application's shell and managed state.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_commands();

}  // namespace vellmor::desktop
