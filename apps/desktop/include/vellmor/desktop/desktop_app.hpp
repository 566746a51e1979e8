#pragma once

// What the desktop's handlers and background tasks share: the shell, the managed state, the
// asynchronous runtime and the settings.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "vellmor/desktop/ble_status.hpp"
#include "vellmor/desktop/gateway_image_settings.hpp"
#include "vellmor/desktop/sensor_firmware_settings.hpp"
#include "vellmor/desktop/live_monitor.hpp"
#include "vellmor/desktop/commission_settings.hpp"
#include "vellmor/desktop/controller_command_settings.hpp"
#include "vellmor/desktop/pairing_settings.hpp"
#include "vellmor/desktop/controller_provision_settings.hpp"
#include "vellmor/desktop/controller_push_settings.hpp"
#include "vellmor/desktop/controller_ota_settings.hpp"
#include "vellmor/desktop/service_state.hpp"
#include "vellmor/desktop/sensor_lora_settings.hpp"
#include "vellmor/device_authorization/maintenance.hpp"
#include "vellmor/edge_install/local_install.hpp"
#include "vellmor/edge_install/stack_control.hpp"
#include "vellmor/edge_remote/remote_install.hpp"
#include "vellmor/desktop/shell.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/runtime/trigger.hpp"
#include "vellmor/sensor_sync/sync_run.hpp"
#include "vellmor/wired_session/ota.hpp"

namespace vellmor::desktop {

struct DesktopSettings {
  BleCommandSettings ble;
  SensorFirmwareSettings sensor_firmware;
  LiveMonitorSettings live_monitor;
  SensorLoraSettings lora;
  std::chrono::milliseconds tray_poll_period{2'000};
  // The sync run's environment for one ble_sync_device call; unset: the desktop's own (the
  // pending-sync store in the data directory, the state's foreground lock).
  std::function<expected<sensor_sync::SyncEnvironment, std::string>(const ServiceState&)> sync_environment;
  // Where the maintenance authorization finds the cloud's functions.
  device_authorization::MaintenanceSettings authorization;
  CommissionSettings commission;
  ControllerCommandSettings controller;
  PairingSettings pairing;
  ControllerProvisionSettings controller_provision;
  ControllerPushSettings controller_push;
  // Where the local Edge stack's status looks for its health route and update program.
  edge_install::StackStatusSettings edge_stack;
  // The local install's services, waits and lookups (its step observer is the command's own).
  edge_install::LocalInstallSettings edge_install;
  // The remote install's release site, known_hosts, waits and lookups.
  edge_remote::RemoteInstallSettings edge_remote;
  ControllerOtaSettings controller_ota;
  GatewayImageSettings gateway_image = pinned_gateway_image();
  // How long the card writer waits for the card's new partitions.
  std::chrono::milliseconds gateway_sd_poll{500};
  int gateway_sd_polls = 40;
  // The USB-RS485 session: its port time-out, keyring bound and, in test builds, extra ports.
  wired_session::SessionSettings wired;
  wired_session::WiredOtaTimings wired_ota;
};

// The self-updater's state (update_commands): made at start-up.
struct UpdateState;

struct DesktopApp {
  Shell& shell;
  ServiceState state;
  // The runtime's tasks run here (each on a strand of its own).
  boost::asio::any_io_executor executor;
  DesktopSettings settings;
  // Fired when the application ends: the relay and the tray poller stop at it.
  std::shared_ptr<runtime::Trigger> stopping = std::make_shared<runtime::Trigger>();
  // For work that blocks its thread, such as a keyring read: never the runtime's threads, and
  // never held by an open dialog. Unset, such work fails.
  boost::asio::any_io_executor blocking{};
  // Unset: the updater's commands answer that updates are not configured.
  std::shared_ptr<UpdateState> updates{};
};

// Starts `task` on a strand of the app's runtime; nothing waits for it, and an exception it
// throws is logged, never propagated.
void spawn_task(const DesktopApp& app, boost::asio::awaitable<void> task, const char* name);

}  // namespace vellmor::desktop
