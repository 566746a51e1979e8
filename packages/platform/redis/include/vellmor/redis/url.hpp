#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
#include "vellmor/redis/error.hpp"

namespace vellmor::redis {

// Where and as whom to connect. Holds the password: never format it into a log line or an
// error text; use redacted() instead.
struct ConnectionInfo {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 6379;
  std::string username;                 // empty: AUTH with the password alone
  std::optional<std::string> password;  // absent: no AUTH
  std::uint32_t db = 0;                 // SELECTed after each connect when not 0

  // "redis://host:port/db", with "***@" in front of the host when user-info was given.
  std::string redacted() const;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// redis://[user[:password]@]host[:port][/db]. User-info is percent-decoded; the port
// defaults to 6379 and the database to 0. TLS (rediss://), Unix sockets, queries and
// fragments are refused. Error details never repeat the input.
expected<ConnectionInfo, Error> parse_url(std::string_view url);

}  // namespace vellmor::redis
