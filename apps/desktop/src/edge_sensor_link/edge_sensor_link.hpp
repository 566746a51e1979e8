#pragma once

// Linking a sensor to this Edge Server in two calls, with the page's registration of the sensor
// in between: edge_sensor_read_identity (after the user confirms) reads and remembers the
// factory DevEUI; edge_sensor_write_network writes the settings the Edge Server answered, only
// for the sensor just read.

#include <cstdint>
#include <optional>
#include <string>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

// Adapter, search (the link's longer scan windows), resolution, connection, and one live read:
// when that fails the sensor is given the live fallback pause to enter live mode. The caller
// disconnects after success.
boost::asio::awaitable<expected<ble::PeripheralHandle, std::string>> connect_sensor_for_link(
    const DesktopSettings& settings, std::uint32_t serial);

// The sensor link's entries. The AppKey among the arguments is wiped once read.
std::span<const CommandEntry> edge_sensor_link_commands();

}  // namespace vellmor::desktop
