#pragma once

// The controller commands over BLE: the channel configuration read, the output command and the
// live status read.

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The controller commands' entries. The access token among a call's arguments is wiped once read.
std::span<const CommandEntry> controller_commands();

}  // namespace vellmor::desktop
