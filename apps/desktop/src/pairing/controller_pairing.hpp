#pragma once

// pair_kyz_controller: links the desktop to one Kyz controller over BLE (the link authorization,
// with the claim attestation when the page issued a challenge), settles the claim, and answers
// the controller's checked identity with the claim's outcome.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/cloud_authorization.hpp"
#include "vellmor/core/controller_identity.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The cloud's claim function.
inline constexpr std::string_view claim_function_name = "m3TRD9X515730418";

boost::asio::awaitable<CommandAnswer> pair_kyz_controller(const DesktopApp& app, CommandCall& call);

// 32 hex digits of either case once trimmed, two per byte; anything else is no challenge.
std::optional<std::array<std::uint8_t, 16>> parse_claim_challenge(std::string_view text);

// The claim function's client: 10-second total time-out, no redirects, the token trimmed. The URL
// is `functions_base` ({region} and {project} in it; empty: the build's endpoint) and the
// function's name, once the project and the region passed their patterns.
expected<ble::CloudFunctionClient, std::string> firebase_function_client(std::string_view project,
                                                                         std::string_view region,
                                                                         std::string_view access_token,
                                                                         std::string_view functions_base = {});

// {"success", "identity" (its eight keys in order), "claimToken" (text or null), "claimed"}.
std::string pairing_result_json(const core::KyzDeviceIdentityResponse& identity,
                                const std::optional<std::string>& claim_token, bool claimed);

}  // namespace vellmor::desktop
