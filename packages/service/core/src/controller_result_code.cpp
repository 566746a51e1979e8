/*
 * Turns a controller's result code into a name and into the accepted/reason pair that is written
 * as JSON. The name lookup feeds the rendering, so both treat success and unknown codes alike.
 */
#include "vellmor/core/controller_result_code.hpp"

#include <array>

namespace vellmor::core {
namespace {

// Index = code; entry 0 (success) has no name.
constexpr std::array<std::string_view, 32> kNames = {
    "",
    "INVALID_CHANNEL",
    "LEAK_INTERLOCK",
    "HARNESS_MISMATCH",
    "CHANNEL_FAULT",
    "CHANNEL_UNCONFIGURED",
    "BBM_IN_PROGRESS",
    "COMMS_LOSS_INTERLOCK",
    "CAPABILITY_NOT_SUPPORTED",
    "MODE_MISMATCH",
    "LORA_UNAVAILABLE",
    "COMMS_STALE_SUPPRESSED",
    "RS485_TIMEOUT",
    "RS485_ERROR",
    "CONFIG_INVALID_VALUE",
    "CONFIG_UNAVAILABLE",
    "TIME_INSANE",
    "UNAUTHORIZED",
    "COMMAND_TOKEN_REQUIRED",
    "COMMAND_BUSY",
    "PERSISTENCE_FAILED",
    "NONCE_EXHAUSTED",
    "NO_SUCH_OUTLET",
    "OUTLET_BUSY",
    "OUTLET_UNREACHABLE",
    "OUTLET_NACK",
    "REPLAY_REJECTED",
    "INVALID_SOURCE",
    "IDENTITY_CONFLICT",
    "STALE_CONFIG",
    "OUTPUT_NOT_SAFE",
    "DC_CONTINUOUS_ACK_REQUIRED",
};

constexpr std::string_view kUnknown = "UNKNOWN";

}  // namespace

// Returns nullopt for 0, the table entry for 1 to 31 and UNKNOWN for the rest. For example, 19
// gives COMMAND_BUSY, while -1 becomes 255 and gives UNKNOWN.
std::optional<std::string_view> ControllerResultCode::name(std::int8_t code) {
  if (code == kSuccess) return std::nullopt;
  // Read as an unsigned byte, every negative code lands above the table.
  const auto index = static_cast<std::uint8_t>(code);
  // Keeps the index inside the table; 31 is the last code with a name.
  if (index >= kNames.size()) return kUnknown;
  return kNames[index];
}

nlohmann::json CommandResultRendering::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["accepted"] = accepted;
  // The key is written even for success, as null, so readers find both keys in every result.
  out["reason"] = reason ? nlohmann::json(std::string(*reason)) : nlohmann::json(nullptr);
  return out;
}

CommandResultRendering render_command_result(ControllerResultCode code) {
  return CommandResultRendering{code.is_success(), code.name()};
}

}  // namespace vellmor::core
