#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellmor::pg {

enum class ErrorKind : std::uint8_t {
  InvalidOptions,  // the connection URL or conninfo text does not parse
  Connection,      // connecting failed, or the connection broke (no answer from the server)
  Server,          // the server refused the statement: `sqlstate` and the server's own `message`
  PoolTimeout,     // no connection became available within the acquire time-out
  PoolClosed,      // the pool was shut down
  Timeout,         // the client-side statement time-out ran out; the statement was cancelled
  Cancelled,       // the caller abandoned the operation
  Protocol,        // the server answered something this client does not handle (COPY, several results)
  Decode,          // a column value could not be read as the asked type
  Usage,           // a call that does not fit the state (busy connection, finished transaction, bad index)
};

std::string_view to_string(ErrorKind kind);

// Texts never carry a password or a URL with user-info.
struct Error {
  ErrorKind kind = ErrorKind::Usage;
  std::string message;     // for Server errors exactly the server's primary message
  std::string sqlstate;    // five characters for Server errors, else empty
  std::string detail;      // server's DETAIL, when it sent one
  std::string hint;        // server's HINT, when it sent one
  std::string constraint;  // name of the violated constraint, when the server named one

  bool is_server_error() const { return kind == ErrorKind::Server; }
  // The message; for Server errors the server's message unchanged.
  const std::string& to_string() const { return message; }

  static Error make(ErrorKind kind, std::string message);
};

// Callers tell a pool time-out by its words "timed out".
inline constexpr std::string_view kPoolTimeoutMessage = "pool timed out while waiting for an open connection";

}  // namespace vellmor::pg
