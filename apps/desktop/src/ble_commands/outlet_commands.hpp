#pragma once

// The smart-outlet commands: list the plugs in range, link one.

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The smart-outlet commands' entries. The password argument is wiped from the call once read.
std::span<const CommandEntry> outlet_commands();

}  // namespace vellmor::desktop
