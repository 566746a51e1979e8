#pragma once

// pair_device: pairs the desktop with a sensor. The sensor issues a nonce, the desktop answers it
// with a keyed hash under the installation's sensor pairing key, and the sensor returns a fresh
// pairing token, which goes to the page and nowhere else.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// Where the installation keeps the 16-byte key; the desktop only reads it.
inline constexpr std::string_view sensor_pairing_key_service = "app.vellmor.desktop.sensor-pairing-key";
inline constexpr std::string_view sensor_pairing_key_account = "installation";

boost::asio::awaitable<CommandAnswer> pair_device(const DesktopApp& app, CommandCall& call);

}  // namespace vellmor::desktop
