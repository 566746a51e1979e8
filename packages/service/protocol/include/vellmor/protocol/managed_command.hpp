#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// Every frame to send, in order and already wrapped for the transport, for one managed command
// ({"type": ..., "payload": {...}}): one control frame for token-carrying commands, one short
// frame for the small commands, or a BEGIN/DATA/COMMIT transfer for bulk bodies and for small
// frames the transport cannot carry in one piece. `transfer_id` is used only when a transfer is
// built; `token` is the command token the controller echoes in its result (never 0 when drawn).
// Refusals are one sentence naming the command (and the transport or field), shown unchanged.
expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_managed_command(
    const nlohmann::json& command, std::string_view transport, std::uint8_t transfer_id,
    std::optional<std::uint32_t> token);

}  // namespace vellmor::protocol
