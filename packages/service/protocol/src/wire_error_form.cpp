/*
 * Renders a wire error as a single line of text: the name of its kind, followed by the numbers
 * that belong to that kind, if it has any.
 */
#include "vellmor/protocol/wire_error_form.hpp"

#include <fmt/format.h>

namespace vellmor::protocol {

std::string wire_error_form(const proto::WireError& error) {
  using proto::WireErrorKind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind. Doubled braces print as single ones, for example "BadLength { expected: 6, actual:
  // 4 }".
  switch (error.kind) {
    case WireErrorKind::UnexpectedEnd:
      return fmt::format("UnexpectedEnd {{ offset: {}, needed: {}, have: {} }}", error.offset(), error.needed(),
                         error.have());
    case WireErrorKind::OutputTooSmall:
      return fmt::format("OutputTooSmall {{ offset: {}, needed: {}, have: {} }}", error.offset(), error.needed(),
                         error.have());
    case WireErrorKind::BadLength:
      return fmt::format("BadLength {{ expected: {}, actual: {} }}", error.expected(), error.actual());
    case WireErrorKind::TrailingBytes:
      return fmt::format("TrailingBytes {{ remaining: {} }}", error.a);
    case WireErrorKind::InvalidFrameType:
      return fmt::format("InvalidFrameType {{ expected: {}, actual: {} }}", error.expected(), error.actual());
    case WireErrorKind::InvalidOpcode:
      return fmt::format("InvalidOpcode({})", error.a);
    case WireErrorKind::InvalidStatus:
      return fmt::format("InvalidStatus({})", error.a);
    case WireErrorKind::HeaderCrcMismatch:
      return fmt::format("HeaderCrcMismatch {{ expected: {}, actual: {} }}", error.expected(), error.actual());
    case WireErrorKind::InvalidValue:
      return "InvalidValue";
    case WireErrorKind::AuthenticationFailed:
      return "AuthenticationFailed";
  }
  // Reached only if the kind matches no case above, since each case returns; such an error reads
  // the same as InvalidValue.
  return "InvalidValue";
}

}  // namespace vellmor::protocol
