#pragma once

// Upkeep of a packaged Edge Server on this computer: its update and administrator reset run as
// privileged programs through pkexec, and the release site tells whether a newer release exists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

inline constexpr std::string_view edge_update_program = "/usr/local/sbin/vellmor-edge-update";
inline constexpr std::string_view edge_reset_admin_program = "/usr/local/sbin/vellmor-edge-reset-admin";

struct EdgeVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre_release;
};

// "1.4.0", "+1.4.1", "2.0.0-rc.1" (white space around it ignored); none for anything else.
std::optional<EdgeVersion> parse_edge_version(std::string_view text);
// Whether `latest` is an update over `installed`: a greater release, or the same release
// without the pre-release the installed one has. Pre-release texts are never compared.
bool edge_update_is_newer(const EdgeVersion& installed, const EdgeVersion& latest);

struct EdgeUpdateCheck {
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  bool update_available = false;
  std::optional<std::string> error;

  // {"installed", "latest", "updateAvailable", "error"}, absent values as null.
  std::string to_json() const;
};

// The release document's URL: `env_base` (VELLMOR_EDGE_BASE_URL) when it is an http or https
// URL, else `builtin_base`; trailing '/' removed before "/latest.json".
std::string edge_release_document_url(const char* env_base, std::string_view builtin_base);

// The installed release (VERSION of the local Edge folder) against the release site's. Never
// fails: a failed check is the record's `error`.
boost::asio::awaitable<EdgeUpdateCheck> check_edge_update(std::string builtin_base);

// pkexec with the update program (and the version, when given); one run in the process at a time.
boost::asio::awaitable<expected<void, std::string>> run_edge_update(std::optional<std::string> version);
// pkexec with the administrator-reset program; resets are not serialised.
boost::asio::awaitable<expected<void, std::string>> reset_edge_admin_password();

// The tray offers the update only for a packaged local install that has its update program.
bool edge_update_offered();

}  // namespace vellmor::edge_trust
