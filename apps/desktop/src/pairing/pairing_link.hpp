#pragma once

// The search and connection both pairing commands make under their radio lease, and the
// dispatch of the two commands.

#include <cstdint>
#include <optional>
#include <string>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/desktop/ble_status.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

inline constexpr std::string_view pairing_log_target = "vellmor_desktop_lib::pairing";

struct PairingLinkTexts {
  std::string not_found;       // before the BLE error of a failed search
  std::string scanning_log;    // logged before the search; empty: nothing
  std::string connecting_log;  // logged before the connection; empty: nothing
};

struct PairingPeripheral {
  ble::PeripheralHandle peripheral;
  // What the device advertised, for a controller's link authorization.
  std::optional<std::uint8_t> bond_gen;
};

// Adapter ("BLE adapter error: "), search, resolution ("peripheral resolve error: ") and
// connection ("connection failed: ", with "BLE connection failed: " to the crash reports). After a
// failed connection the peripheral is already disconnected; after success the caller disconnects.
boost::asio::awaitable<expected<PairingPeripheral, std::string>> connect_for_pairing(const BleCommandSettings& settings,
                                                                                    std::uint32_t serial,
                                                                                    PairingLinkTexts texts);

// `pair_kyz_controller` and `pair_device`. Secrets among the arguments are wiped once read.
std::span<const CommandEntry> pairing_commands();

}  // namespace vellmor::desktop
