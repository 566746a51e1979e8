#pragma once

#include <cstdint>
#include <string>

namespace vellmor::redis {

enum class ErrorKind : std::uint8_t {
  InvalidUrl,       // the URL was refused before any connection was tried
  Io,               // connecting failed or the link broke
  Timeout,          // no answer within the time-out
  NotConnected,     // the link is down and a reconnection is under way: failed at once
  Server,           // Redis answered with an error reply
  UnexpectedReply,  // a reply of another type than the command gives
  Closed,           // the connection was closed by its owner
  InvalidCommand,   // refused before sending: empty, or a command that changes the link's mode
};

// Detail texts never hold a password or a URL with user-info.
struct Error {
  ErrorKind kind;
  std::string detail;

  std::string to_string() const;
};

}  // namespace vellmor::redis
