/*
 * Passes a transfer status with its detail, or a controller result code, on to the protocol and
 * core lookups that word them.
 */
#include "vellmor/ble/controller_command_refusal.hpp"

#include "vellmor/core/controller_result_code.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"

namespace vellmor::ble {

std::string transfer_status_text(std::uint8_t status, std::uint8_t detail) {
  return protocol::transfer_status_text(status, detail);
}

std::optional<std::string_view> refusal_name(std::int8_t code) { return core::ControllerResultCode::name(code); }

}  // namespace vellmor::ble
