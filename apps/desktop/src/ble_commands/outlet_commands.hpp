#pragma once

// The smart-outlet commands: list the plugs in range, link one.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The smart-outlet commands' entries. The password argument is wiped from the call once read.
std::span<const CommandEntry> outlet_commands();

// The scan's `windowMs`, any unsigned integer, held to 1 to 15 seconds.
expected<std::chrono::milliseconds, std::string> outlet_scan_window(const CommandCall& call);

}  // namespace vellmor::desktop
