#pragma once

// The BLE device service's main loop: scan cycles on the [ble] schedule, the device table,
// automatic and requested syncs, and the commands the HTTP API queues.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_daemon/device_service.hpp"
#include "vellmor/edge_device/service_state.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

// The sync chain as the loop uses it; built once per run of the loop, after the adapter is open.
class DeviceSyncer {
 public:
  virtual ~DeviceSyncer() = default;
  // One sync run for this table entry, to its end; its outcome is its own (events, counters,
  // status). Cancelling the coroutine abandons the run.
  virtual boost::asio::awaitable<void> sync(const DiscoveredDevice& device) = 0;
  // For a device that advertises no points: whether retry state makes it due all the same.
  virtual boost::asio::awaitable<expected<bool, ble::BleError>> retry_pending(std::uint32_t serial) = 0;
};

struct DeviceSyncerInputs {
  ServiceState& state;
  ble::BleAdapter adapter;
  BleConfig ble;  // the loop's copy
  StorageConfig storage;
  std::filesystem::path sync_state_dir;
};

// A failure ends the loop's run with that error.
using DeviceSyncerFactory =
    std::function<expected<std::unique_ptr<DeviceSyncer>, ble::BleError>(DeviceSyncerInputs inputs)>;

struct ServiceLoopOptions {
  // What one unit of the [ble] seconds settings lasts; tests shrink it.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  ble::BleTimings timings;
  // How often idle mode looks at the shutdown flag without being woken.
  std::chrono::nanoseconds idle_poll = std::chrono::seconds(5);
};

class VellmorService : public DeviceService {
 public:
  VellmorService(DeviceServiceInputs inputs, DeviceSyncerFactory syncers, ServiceLoopOptions options = {});
  ~VellmorService() override;

  // Until the shutdown flag is set; an error when the adapter cannot be opened, the syncer
  // cannot be built or the radio lease fails.
  boost::asio::awaitable<expected<void, std::string>> run() override;

  ServiceState& state() { return state_; }

 private:
  struct Loop;
  DeviceServiceInputs inputs_;
  std::optional<CommandReceiver> commands_;
  DeviceSyncerFactory syncers_;
  ServiceLoopOptions options_;
  ServiceState state_;
};

// The daemon's device service factory: this loop with the given sync chain.
DeviceServiceFactory vellmor_service_factory(DeviceSyncerFactory syncers, ServiceLoopOptions options = {});

}  // namespace vellmor::edge
