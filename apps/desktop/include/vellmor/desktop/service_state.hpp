#pragma once

// The desktop's one managed state: seven shared handles, all created empty at start-up. A copy
// of the record is seven new references, never a copy of the data.
//
// The slots are plain mutexes: every holder only copies or replaces a value under them and never
// holds one across a wait, so no waiter ever needs to suspend on them. Lock order where two are
// held together: ble_service before the locks of its handles. foreground_lock is the in-process
// half of the radio lease and is held for whole device exchanges.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/ble/foreground_lock.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_daemon/channels.hpp"
#include "vellmor/edge_daemon/device_service.hpp"
#include "vellmor/sensor_sync/sync_command.hpp"

namespace vellmor::desktop {

// A value behind its own lock.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};

  T copy() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void replace(T next) {
    T old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(value, std::move(next));
    }
  }
};

// The desktop BLE service as the commands see it: six handles, created together by the
// foreground BLE initialisation, in this order.
struct BleServiceHandles {
  std::shared_ptr<Locked<std::vector<ble::DiscoveredDevice>>> devices;  // as the last refresh saw them
  std::shared_ptr<sensor_sync::RunningSyncs> running_syncs;             // serials whose sync runs
  std::shared_ptr<Locked<edge::ServiceStats>> stats;                    // created zeroed
  edge::ServiceEventSender events;                                      // broadcast, 256 events
  std::shared_ptr<Locked<edge::ServiceStatus>> status;
  edge::CommandSender commands;                                         // bounded, 32 commands

  // An empty list and set, zeroed stats, the two channels, status Starting.
  static BleServiceHandles create(boost::asio::any_io_executor executor);
};

// Held for subsystems that own their contents; this shell only creates the empty slots.
struct WiredSession;
struct PendingMutationEntry;
struct LiveMonitorSession;
struct PendingMutation {
  std::shared_ptr<PendingMutationEntry> entry;
  bool flag = false;
};

struct ServiceState {
  std::shared_ptr<Locked<std::optional<BleServiceHandles>>> ble_service;
  std::shared_ptr<Locked<std::optional<edge::ServiceConfig>>> service_config;
  std::shared_ptr<ble::ForegroundLock> foreground_lock;
  std::shared_ptr<ble::ForegroundLock> spare_lock;
  std::shared_ptr<Locked<std::shared_ptr<WiredSession>>> wired_session;
  std::shared_ptr<Locked<PendingMutation>> pending_mutation;
  std::shared_ptr<Locked<std::shared_ptr<LiveMonitorSession>>> live_monitor;

  // Every handle created, every slot empty, both bare locks free.
  static ServiceState create();
};

// The type's registration name with the window shell's managed state.
inline constexpr const char* service_state_type_name = "vellmor_desktop_lib::ServiceState";

// The configuration the desktop puts into service_config, built from defaults and never read
// from a file: log level "info"; [ble] with a 3 s window, a 2 s interval and no automatic sync;
// the default storage target http://localhost:3001; no optional tables, no controller links.
edge::ServiceConfig desktop_service_config();

}  // namespace vellmor::desktop
