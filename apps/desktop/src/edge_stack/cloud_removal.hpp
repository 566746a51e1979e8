#pragma once

// Ending this computer's cloud enrollment: the confirmation the install flows show too, and the
// page's command that revokes the credential and answers the refreshed stack status.

#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> cloud_removal_commands();

// Asks in a native dialog whether to revoke the enrollment: true for "Revoke Enrollment", false
// for any other choice. Errors: "Cannot schedule Cloud removal confirmation: {shell's reason}",
// or "Cloud removal confirmation was cancelled" when the dialog went away without a choice.
boost::asio::awaitable<expected<bool, std::string>> confirm_cloud_removal(const DesktopApp& app);

}  // namespace vellmor::desktop
