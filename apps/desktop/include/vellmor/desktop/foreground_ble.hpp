#pragma once

// The desktop's BLE side in the foreground: the service created after the set-up hook, the
// status publication (tray line and "ble-status-changed"), the tray poller, the relay of service
// events to window events, and the scan on request.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/ble_status.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/desktop/tray.hpp"
#include "vellmor/edge_daemon/channels.hpp"

namespace vellmor::desktop {

void emit_ble_status_changed(Shell& shell, const BleStatusSnapshot& snapshot);
// A fresh snapshot to the tray line (when there is one) and as "ble-status-changed".
void publish_ble_status(const DesktopApp& app, const std::optional<TrayStatusLine>& line);

// Creates the BLE service handles (status idle), stores them and the desktop's configuration in
// the state, starts the relay and publishes the first status.
boost::asio::awaitable<void> init_foreground_ble(DesktopApp app, std::optional<TrayStatusLine> line);

// Every poll period: the tray line follows the status word when it changed. Ends when the app
// stops.
boost::asio::awaitable<void> tray_status_poller(DesktopApp app, TrayStatusLine line);

// Service events to window events, one at a time; ends when the channel closes or the app stops.
boost::asio::awaitable<void> relay_ble_events(DesktopApp app, edge::ServiceEventReceiver receiver,
                                              std::optional<TrayStatusLine> line);

// One refresh scan with its window events around it.
boost::asio::awaitable<void> foreground_scan(DesktopApp app, std::optional<TrayStatusLine> line);

}  // namespace vellmor::desktop
