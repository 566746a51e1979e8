#include "vellmor/redis/error.hpp"

namespace vellmor::redis {

std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::InvalidUrl:
      return "invalid Redis URL: " + detail;
    case ErrorKind::Io:
      return "Redis connection error: " + detail;
    case ErrorKind::Timeout:
      return "Redis timed out: " + detail;
    case ErrorKind::NotConnected:
      return "Redis connection unavailable: " + detail;
    case ErrorKind::Server:
      return "Redis error: " + detail;
    case ErrorKind::UnexpectedReply:
      return "unexpected Redis reply: " + detail;
    case ErrorKind::Closed:
      return "Redis connection closed";
    case ErrorKind::InvalidCommand:
      return "invalid Redis command: " + detail;
  }
  return "Redis error: " + detail;
}

}  // namespace vellmor::redis
