/*
 * Answers a join-status query by normalizing the DevEUI, checking that the network server is
 * configured, and then asking it for the device's activation, with each failure returned as an
 * ApiError.
 */
#include "vellmor/edge_commission/hex_field.hpp"
#include "vellmor/edge_commission/routes.hpp"
#include "vellmor/edge_lorawan/network_server_steps.hpp"

namespace vellmor::edge {

boost::asio::awaitable<expected<JoinStatusReply, ApiError>> lora_join_status(CommissionSettings settings,
                                                                             std::string dev_eui) {
  auto normalized = normalize_hex_field(dev_eui, 16, "dev_eui");
  if (!normalized) co_return make_unexpected(ApiError{400, normalized.error()});
  if (!check_commission_ready(settings.network_server)) {
    co_return make_unexpected(ApiError{503, "ChirpStack is not configured"});
  }
  auto state = co_await lora_join_state_async(*settings.network_server, *normalized);
  if (!state) co_return make_unexpected(ApiError{state.error().status, state.error().message});
  // An address is passed on only for a joined device, so the reply never pairs joined false with a
  // dev_addr.
  co_return JoinStatusReply{std::move(*normalized), state->joined, state->joined ? state->dev_addr : std::nullopt};
}

}  // namespace vellmor::edge
