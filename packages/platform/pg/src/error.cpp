/*
 * Gives each ErrorKind a short label for messages and builds an Error from a kind and a text.
 */
#include "vellmor/pg/error.hpp"

namespace vellmor::pg {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidOptions: return "invalid connection options";
    case ErrorKind::Connection: return "connection error";
    case ErrorKind::Server: return "server error";
    case ErrorKind::PoolTimeout: return "pool time-out";
    case ErrorKind::PoolClosed: return "pool closed";
    case ErrorKind::Timeout: return "statement time-out";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Protocol: return "protocol error";
    case ErrorKind::Decode: return "decode error";
    case ErrorKind::Usage: return "usage error";
  }
  // Reached by a value that matches no case. The switch has no default, so compilers can warn when
  // a new enumerator lacks a label.
  return "error";
}

Error Error::make(ErrorKind kind, std::string message) {
  Error error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

}  // namespace vellmor::pg
