#pragma once

// provision_kyz_lora: registers a controller with a fresh application key at the Edge daemon's
// commission route, writes the key and the system JoinEUI into the controller over BLE, switches
// its radio to LoRaWAN and then watches the daemon's join status, holding the radio meanwhile.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/lora_config.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// The controller's DevEUI from its Device Info value (cut at the first zero byte), or the
// sentence saying why the value holds none.
expected<ble::Eui, std::string> read_controller_dev_eui(std::span<const std::uint8_t> value);

// BEGIN, DATA and COMMIT of the lora_keys_set transfer of the JoinEUI and the key.
std::vector<std::vector<std::uint8_t>> lora_keys_frames(std::uint8_t transfer_id, const ble::Eui& join_eui,
                                                        const ble::AppKey& key);

// provision_kyz_lora's entry. The access token among the arguments is wiped once read.
std::span<const CommandEntry> controller_provision_commands();

}  // namespace vellmor::desktop
