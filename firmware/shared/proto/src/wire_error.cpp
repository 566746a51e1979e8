/*
 * Renders a wire error as one line of text. The numbers a, b and c have no fixed meaning: the kind
 * decides which are used and in what role, so a new kind needs its own case here.
 */
#include "vellmor/proto/wire_error.hpp"

#include <fmt/format.h>

namespace vellmor::proto {

std::string WireError::to_string() const {
  switch (kind) {
    case WireErrorKind::UnexpectedEnd:
      return fmt::format("input ended at offset {}: need {} bytes, have {}", a, b, c);
    case WireErrorKind::OutputTooSmall:
      return fmt::format("output ended at offset {}: need {} bytes, have {}", a, b, c);
    case WireErrorKind::BadLength:
      // The expected value is stored first but printed last: a = 9 and b = 8 read "invalid length
      // 8, expected 9".
      return fmt::format("invalid length {}, expected {}", b, a);
    case WireErrorKind::TrailingBytes:
      return fmt::format("wire value has {} trailing bytes", a);
    case WireErrorKind::InvalidFrameType:
      return fmt::format("invalid frame type 0x{:02X}, expected 0x{:02X}", b, a);
    case WireErrorKind::InvalidOpcode:
      return fmt::format("invalid opcode 0x{:02X}", a);
    case WireErrorKind::InvalidStatus:
      return fmt::format("invalid status 0x{:02X}", a);
    case WireErrorKind::HeaderCrcMismatch:
      return fmt::format("BEGIN header CRC mismatch: expected 0x{:04X}, got 0x{:04X}", a, b);
    case WireErrorKind::InvalidValue:
      return "invalid wire field value";
    case WireErrorKind::AuthenticationFailed:
      return "authenticated decryption failed";
  }
  // Reached only when kind holds a value outside the cases above.
  return "invalid wire field value";
}

}  // namespace vellmor::proto
