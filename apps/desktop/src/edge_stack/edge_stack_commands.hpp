#pragma once

// The Edge stack on this computer as the page sees it: its status, and starting and stopping
// its containers, and the administrator's initial password.

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/edge_install/daemon_config.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> edge_stack_commands();

using StackInstall = std::function<boost::asio::awaitable<expected<void, std::string>>()>;

// The installs' common end, once their checks have passed: the enrollment revoked when there is
// one, the install run, the daemon restarted, and the new status answered with the revocation's
// note after its detail.
boost::asio::awaitable<CommandAnswer> revoke_install_and_restart(const DesktopApp& app,
                                                                 const std::filesystem::path& config,
                                                                 const edge_install::CloudEnrollmentState& enrollment,
                                                                 StackInstall install);

}  // namespace vellmor::desktop
