#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// The body bytes of a bulk configuration command ({"type": ..., "payload": ...}): config_set,
// modbus_write, sensor_links_set, modbus_config_set, bacnet_config_set and output_target_set.
// `caller_token` is used only by modbus_write. Failures are one sentence naming the command and
// the field, meant to be shown unchanged. A body longer than the controller's buffer
// (kTransferBodyMax, bulk_transfer.hpp) is refused whole.
expected<std::vector<std::uint8_t>, std::string> encode_config_body(const nlohmann::json& command,
                                                                    std::optional<std::uint32_t> caller_token);

// The configuration version or generation the command asks the controller to move to (the BEGIN
// parameter of its transfer); 0 for types that carry none.
expected<std::uint32_t, std::string> requested_config_version(const nlohmann::json& command);

}  // namespace vellmor::protocol
