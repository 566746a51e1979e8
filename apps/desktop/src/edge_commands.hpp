#pragma once

// The Edge Server trust and storage target commands, run by the edge-trust package over this
// application's shell and managed state.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The command's answer, or nothing when `call` names none of these commands.
boost::asio::awaitable<std::optional<CommandAnswer>> run_edge_command(DesktopApp app, CommandCall call);

}  // namespace vellmor::desktop
