#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_trust/local_identity.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// The local Edge Server's sign-in record, handed to the page and kept nowhere.
struct LocalSignInToken {
  std::string email;
  std::string type;
  std::string token_hash;
  bool must_change_password = false;

  // {"email", "tokenHash", "type", "mustChangePassword"}
  std::string to_json() const;
};

struct LocalEdgeStatus {
  bool available = false;
  std::string origin;
  bool auto_sign_in = false;

  // {"available", "origin", "autoSignIn"}
  std::string to_json() const;
};

inline constexpr std::size_t local_sign_in_answer_limit = 16'384;

// vellmor/edge-local-signin.key under $XDG_CONFIG_HOME (when absolute), else ~/.config; none
// without a home folder.
std::optional<std::filesystem::path> local_signin_key_path();

// The sign-in key: a regular file (never through a link) of this user, with no group or other
// permission bits, at most 1024 bytes, holding 43 characters of URL-safe Base64 and at most one
// line end. None for any fault; the reason is not told.
std::optional<std::string> read_local_signin_key();

struct LocalSignInTimeouts {
  std::chrono::seconds request{20};
  LocalIdentityTimeouts identity{};
};

// edge_local_sign_in: the key to the gateway on localhost at the installation's HTTPS port, over
// the origin's pin, or the pin the local identity proves (then saved), or else the system's
// certificate verification.
boost::asio::awaitable<expected<LocalSignInToken, std::string>> edge_local_sign_in(LocalSignInTimeouts timeouts = {});

// local_edge_status: whether the local gateway proves its identity, and whether a key is there.
boost::asio::awaitable<LocalEdgeStatus> local_edge_status(LocalIdentityTimeouts timeouts = {});

}  // namespace vellmor::edge_trust
