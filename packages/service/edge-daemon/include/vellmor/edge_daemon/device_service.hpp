#pragma once

// The BLE device service as the daemon's core runs it: built once at start-up, run in the main
// task until the shutdown flag is set. The scanning service itself plugs in through
// DeviceServiceFactory.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_daemon/channels.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

struct ServiceStats {
  std::uint64_t total_scans = 0;
  std::uint64_t total_devices_discovered = 0;
  std::uint64_t total_syncs_completed = 0;
  std::uint64_t total_syncs_failed = 0;
  std::uint64_t total_points_synced = 0;
};

// What the HTTP API reads of the service, each part behind the one lock.
struct ServiceShared {
  mutable std::mutex mutex;
  ServiceStatus status;
  ServiceStats stats;
  std::vector<DiscoveredDevice> devices;
  std::vector<std::uint32_t> syncing_devices;
};

struct DeviceServiceInputs {
  ServiceConfig config;  // the whole file; the service reads [ble] and [storage]
  std::filesystem::path sync_state_dir;
  std::filesystem::path radio_lock_path;
  ServiceEventSender events;
  CommandReceiver commands;
  std::shared_ptr<ServiceShared> shared;
  ShutdownFlag shutdown;
};

class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // Runs until the shutdown flag is set, then succeeds; an error is the service's failure text.
  virtual boost::asio::awaitable<expected<void, std::string>> run() = 0;
};

using DeviceServiceFactory = std::function<std::unique_ptr<DeviceService>(DeviceServiceInputs inputs)>;

// Scans nothing: waits for the shutdown flag. This is what a configuration without [ble] gets;
// it logs "BLE is disabled in config, service will idle" then.
class IdleDeviceService : public DeviceService {
 public:
  explicit IdleDeviceService(DeviceServiceInputs inputs) : inputs_(std::move(inputs)) {}
  boost::asio::awaitable<expected<void, std::string>> run() override;

 private:
  DeviceServiceInputs inputs_;
  bool ran_ = false;
};

}  // namespace vellmor::edge
