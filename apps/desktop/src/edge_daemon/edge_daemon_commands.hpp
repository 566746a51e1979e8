#pragma once

// The Edge daemon as a background item of the application: on Linux the daemon runs under its
// own systemd unit, so the five commands answer fixed records and sentences.

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/tray.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_daemon_commands();

// {"installed", "running", "platform", "supported", "approvalRequired", "loginItemInstalled",
//  "loginItemApprovalRequired", "adminCleanupRequired", "detail"} in this order.
std::string edge_daemon_status_json(const EdgeDaemonStatus& status);

// Restarts the daemon after its configuration changed, when the desktop installed it (never on
// Linux); the status is taken on the blocking pool.
boost::asio::awaitable<expected<void, std::string>> restart_edge_daemon(const DesktopApp& app);

}  // namespace vellmor::desktop
