#pragma once

// The sensor commands over BLE: verify with one live reading, and the maintenance commands (log
// erase, sensor reset, calibration, host adapter reset).

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The command's answer, or nothing when `call` names none of these commands. An access token
// among the arguments is wiped there once read.
boost::asio::awaitable<std::optional<CommandAnswer>> run_sensor_command(const DesktopApp& app, CommandCall& call);

}  // namespace vellmor::desktop
