#pragma once

// The Edge Server on this computer: the sign-in to it, its status, and its upkeep (the update,
// the update check and the administrator reset).

#include <span>
#include <string>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> local_edge_commands();

// The release site's Edge folder that the update check asks when VELLMOR_EDGE_BASE_URL does
// not name another: a setting of the build.
std::string edge_release_base();

}  // namespace vellmor::desktop
