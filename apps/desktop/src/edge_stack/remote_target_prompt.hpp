#pragma once

// The native dialogs that name a remote Edge host: host, SSH user and private key, then the
// confirmation that names the target (and, on first contact, the host key's fingerprint).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/shell.hpp"
#include "vellmor/edge_remote/remote_target.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

inline constexpr std::string_view remote_install_cancelled = "cancelled";

// The host, user and key as answered (host and user trimmed); "cancelled" when a box was
// cancelled or left empty, the shell's error when a dialog went away without an answer.
boost::asio::awaitable<expected<edge_remote::RemoteEdgeTarget, std::string>> prompt_remote_edge_target(Shell& shell);

// The confirmation's text for "user@host"; a host key seen for the first time gets its line
// ("Host key: SHA256:…") under the target.
std::string remote_target_confirmation(std::string_view user, std::string_view host,
                                       const std::optional<std::string>& host_key_line);

// Success only for OK; else "cancelled" (or the shell's error).
boost::asio::awaitable<expected<void, std::string>> confirm_remote_edge_target(
    Shell& shell, const edge_remote::RemoteEdgeTarget& target, const std::optional<std::string>& host_key_line);

}  // namespace vellmor::desktop
