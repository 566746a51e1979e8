#pragma once

// The controller commands over BLE: the channel configuration read, the output command and the
// live status read.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The command's answer, or nothing when `call` names none of these commands. The access token
// among the arguments is wiped there once read.
boost::asio::awaitable<std::optional<CommandAnswer>> run_controller_command(const DesktopApp& app, CommandCall& call);

}  // namespace vellmor::desktop
