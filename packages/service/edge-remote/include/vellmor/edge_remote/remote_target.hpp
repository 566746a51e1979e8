#pragma once

// The remote host, SSH user and key the person named, checked so that neither host nor user can
// be read by ssh or scp as an option or by a shell as anything but a word.

#include <filesystem>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::edge_remote {

// As the dialogs answered it.
struct RemoteEdgeTarget {
  std::string host;
  std::string user;
  std::filesystem::path private_key;
};

struct ValidatedTarget {
  std::string host;  // trimmed, without brackets
  std::string user;  // trimmed
  std::filesystem::path private_key;
};

inline constexpr std::string_view invalid_host_error =
    "SSH host must be a DNS name or IP address without options or whitespace.";
inline constexpr std::string_view public_address_error =
    "SSH host must be a DNS name or a private LAN/Tailscale IP address.";
inline constexpr std::string_view invalid_user_error = "SSH user contains unsupported characters.";

// The host first (its form, then an IP literal outside the private and loopback ranges), then
// the user, then the key file. Names are not resolved for the range check.
expected<ValidatedTarget, std::string> validate_remote_target(const RemoteEdgeTarget& target);

// "user@host", never with brackets.
std::string ssh_target(const ValidatedTarget& target);
// The host as a URL names it: an IPv6 literal in brackets.
std::string url_host(const ValidatedTarget& target);
// "user@host:dir/" or "user@[v6]:dir/"; `remote_dir` relative to the remote home.
std::string scp_destination(const ValidatedTarget& target, std::string_view remote_dir);

}  // namespace vellmor::edge_remote
