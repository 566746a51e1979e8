#pragma once

// The network-server steps of the commission and join-status routes, for handlers on an event
// loop: the blocking gRPC work runs on a thread of its own and the caller resumes on its own
// executor, so one slow network server holds no I/O thread.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_lorawan/provisioning.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

boost::asio::awaitable<expected<ProvisionedDevice, ProvisionError>> provision_commission_async(
    CommissionProvisioning request, NetworkServerSettings settings);

// One connection and one activation query. Errors (status 502): "ChirpStack connection failed:
// {connect error}" and "ChirpStack activation query failed: get activation failed: {status message}".
expected<JoinState, ProvisionError> lora_join_state(const NetworkServerSettings& settings,
                                                    const std::string& dev_eui);

boost::asio::awaitable<expected<JoinState, ProvisionError>> lora_join_state_async(NetworkServerSettings settings,
                                                                                  std::string dev_eui);

}  // namespace vellmor::edge
