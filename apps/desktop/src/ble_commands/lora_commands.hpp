#pragma once

// The sensor's LoRaWAN settings written directly over BLE, without the Edge Server: new OTAA
// credentials, or the network kind and uplink interval followed by a restart.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The command's answer, or nothing when `call` names neither command. The AppKey and the
// access token among the arguments are wiped there once read.
boost::asio::awaitable<std::optional<CommandAnswer>> run_lora_command(const DesktopApp& app, CommandCall& call);

}  // namespace vellmor::desktop
