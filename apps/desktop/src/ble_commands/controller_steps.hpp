#pragma once

// The frame every controller command runs around its own exchange: the common arguments, the
// serial and device-kind checks, the maintenance guard, then the radio lease, the search, the
// connection and the link authorization, and the disconnection and release at the end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/desktop/command_call.hpp"
#include "vellmor/desktop/desktop_app.hpp"

#include "sensor_steps.hpp"

namespace vellmor::desktop {

// One controller command's common arguments and what its maintenance guard returned.
struct ControllerRequest {
  std::int64_t serial = 0;
  std::string device_id;
  AccessToken token;
  // The token the guard passed on; none when the call gave an empty one.
  WipedText link_token;
  bool has_link_token = false;
};

// Reads `serialNumber`, `deviceId` and `accessToken` in that order; the token is wiped in the
// call's arguments.
Status read_controller_arguments(CommandCall& call, ControllerRequest& request);

// "Controller serial number is invalid", then "Selected Bluetooth device is not a Controller".
Status check_controller_serial(std::int64_t serial);

// The maintenance guard on the device id, the serial and the token; its sentence unchanged.
Status check_controller_maintenance(ControllerRequest& request);

// How one command searches and connects.
struct ControllerLinkPlan {
  std::chrono::nanoseconds scan_window{};
  std::uint32_t scan_attempts = 3;
  std::uint32_t connect_attempts = 3;
  std::chrono::milliseconds settle{0};  // between the connection and the link authorization
  std::string not_found;                // before the BLE error of a failed search
  // A failed connection is also sent to the crash-report client (controller provisioning).
  bool report_failed_connection = false;
  // Called with the sentence when the link authorization refuses the connected controller.
  std::function<void(const std::string&)> on_link_refused{};
  std::string not_found_hint{};  // after the BLE error of a failed search
};
// The configuration read and push: "Controller not found: ".
ControllerLinkPlan config_link_plan(const ControllerCommandSettings& settings);
// The output command and the status read: "Controller not found over Bluetooth: ", no pause.
ControllerLinkPlan output_link_plan(const ControllerCommandSettings& settings);

// The radio and the connected, authorized controller, held until close_controller.
struct ControllerLink {
  ble::RadioLease lease;
  ble::PeripheralHandle peripheral;
};

// Lease, adapter, search, resolution, connection, pause and link authorization. On failure
// nothing is held any more: a connection is closed, then the lease released.
boost::asio::awaitable<expected<ControllerLink, std::string>> open_controller(const DesktopApp& app,
                                                                              const ControllerRequest& request,
                                                                              ControllerLinkPlan plan);

// Disconnects (whatever that gives) and releases the lease.
boost::asio::awaitable<void> close_controller(ControllerLink link);

}  // namespace vellmor::desktop
