#pragma once

// The words for a controller's coded answers: a configuration-transfer acknowledgement (status and
// detail bytes) and a command result code. One table each, shared with the wired path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::ble {

// The status text refined by the detail; a status outside the table reads "UNKNOWN".
std::string transfer_status_text(std::uint8_t status, std::uint8_t detail);

// None for 0 (success); the upper-case name for 1 to 31; "UNKNOWN" for -1 and every other code.
std::optional<std::string_view> refusal_name(std::int8_t code);

}  // namespace vellmor::ble
