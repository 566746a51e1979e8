/*
 * Turns the return code of a refused CONNACK into text for error messages; codes without their own
 * text, such as 6, keep their number.
 */
#include "vellmor/mqtt/error.hpp"

#include <fmt/format.h>

namespace vellmor::mqtt {

std::string connack_refusal_text(std::uint8_t return_code) {
  switch (return_code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return fmt::format("return code {}", return_code);
  }
}

}  // namespace vellmor::mqtt
