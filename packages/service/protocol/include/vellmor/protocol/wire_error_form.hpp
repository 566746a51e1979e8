#pragma once

#include <string>

#include "vellmor/proto/wire_error.hpp"

namespace vellmor::protocol {

// The error as its variant and fields, the form that sentences about a frame quote:
// "BadLength { expected: 9, actual: 8 }", "InvalidOpcode(21)", "InvalidValue".
std::string wire_error_form(const proto::WireError& error);

}  // namespace vellmor::protocol
