#pragma once

// The sensor commands over BLE: verify with one live reading, and the maintenance commands (log
// erase, sensor reset, calibration, host adapter reset).

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The sensor commands' entries. An access token among a call's arguments is wiped once read.
std::span<const CommandEntry> sensor_commands();

}  // namespace vellmor::desktop
