#pragma once

// The sensor's LoRaWAN settings written directly over BLE, without the Edge Server: new OTAA
// credentials, or the network kind and uplink interval followed by a restart.

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The LoRaWAN commands' entries. The AppKey and the access token among a call's arguments are wiped once read.
std::span<const CommandEntry> lora_commands();

}  // namespace vellmor::desktop
