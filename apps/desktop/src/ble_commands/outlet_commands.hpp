#pragma once

// The smart-outlet commands: list the plugs in range, link one.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The command's answer, or nothing when `call` names neither command. The password argument is
// wiped from `call` once read.
boost::asio::awaitable<std::optional<CommandAnswer>> run_outlet_command(const DesktopApp& app, CommandCall& call);

}  // namespace vellmor::desktop
