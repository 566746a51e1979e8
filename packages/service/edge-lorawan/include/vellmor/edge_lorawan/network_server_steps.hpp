#pragma once

// The network-server steps of the commission and join-status routes, for handlers on an event
// loop: the blocking gRPC work runs on a small pool of threads shared by all requests and the
// caller resumes on its own executor, so one slow network server holds no I/O thread. When the
// pool's threads and its queue are all taken, a step is refused at once with status 503
// (network_server_busy_text) rather than waiting or starting a thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_lorawan/provisioning.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

inline constexpr std::size_t network_server_threads = 4;
// Steps running or waiting for a thread; one more is refused.
inline constexpr std::size_t network_server_capacity = 8;
inline constexpr std::string_view network_server_busy_text =
    "ChirpStack requests are at capacity on this Edge Server; try again shortly";

boost::asio::awaitable<expected<ProvisionedDevice, ProvisionError>> provision_commission_async(
    CommissionProvisioning request, NetworkServerSettings settings);

// One connection and one activation query. Errors (status 502): "ChirpStack connection failed:
// {connect error}" and "ChirpStack activation query failed: get activation failed: {status message}".
expected<JoinState, ProvisionError> lora_join_state(const NetworkServerSettings& settings,
                                                    const std::string& dev_eui);

boost::asio::awaitable<expected<JoinState, ProvisionError>> lora_join_state_async(NetworkServerSettings settings,
                                                                                  std::string dev_eui);

}  // namespace vellmor::edge
