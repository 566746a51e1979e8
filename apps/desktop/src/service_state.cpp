/*
 * Builds the empty shared state of the desktop and of its BLE service, and the configuration that
 * service starts from. The parts are mostly held by shared pointer, so copies of these structures
 * refer to the same objects.
 */
#include "vellmor/desktop/service_state.hpp"
#include "vellmor/edge_trust/storage_target.hpp"

namespace vellmor::desktop {

BleServiceHandles BleServiceHandles::create(boost::asio::any_io_executor executor) {
  // Nothing in the desktop consumes the command channel: the queue only has to exist.
  auto [commands, unused_receiver] = edge::CommandChannel::make(std::move(executor), edge::service_command_capacity);
  // Filled by position, so the order here must follow the order of the members.
  return BleServiceHandles{
      std::make_shared<Locked<std::vector<ble::DiscoveredDevice>>>(),
      std::make_shared<sensor_sync::RunningSyncs>(),
      std::make_shared<Locked<edge::ServiceStats>>(),
      edge::ServiceEventSender(edge::service_event_capacity),
      std::make_shared<Locked<edge::ServiceStatus>>(),
      std::move(commands),
  };
}

ServiceState ServiceState::create() {
  // Also filled by position; the two foreground locks have the same type, so the compiler would
  // not notice if they were swapped.
  return ServiceState{
      std::make_shared<Locked<std::optional<BleServiceHandles>>>(),
      std::make_shared<Locked<std::optional<edge::ServiceConfig>>>(),
      std::make_shared<ble::ForegroundLock>(),
      std::make_shared<ble::ForegroundLock>(),
      std::make_shared<Locked<std::shared_ptr<WiredSession>>>(),
      std::make_shared<Locked<PendingMutation>>(),
      std::make_shared<Locked<std::shared_ptr<LiveMonitorSession>>>(),
  };
}

edge::ServiceConfig desktop_service_config() {
  edge::ServiceConfig config;
  config.service.log_level = "info";
  edge::BleConfig ble;
  // The desktop never scans or syncs unattended: that is the Edge daemon's job.
  ble.scan_window_secs = 3;
  ble.scan_interval_secs = 2;
  ble.auto_sync = false;
  config.ble = ble;
  // Uses the default storage settings that edge_trust supplies instead of defining its own here.
  config.storage = edge_trust::default_storage_config();
  return config;
}

}  // namespace vellmor::desktop
