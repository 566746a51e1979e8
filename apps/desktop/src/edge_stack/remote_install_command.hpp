#pragma once

// The Edge stack installed on a remote Linux host over SSH, from the page: the host, user and key
// asked in native dialogs, the host key confirmed on first contact, and the local daemon pointed
// at the remote stack.

#include <span>

#include "vellmor/desktop/command_registry.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> remote_install_commands();

}  // namespace vellmor::desktop
