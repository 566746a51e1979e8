#pragma once

// The BLE device service's shared state as the service loop and the sync runs change it: the
// status, the counters, the device table and the syncing set that the API reads, the event
// sender, and the radio lease. Every call takes the state's lock for one update only and never
// holds it across an event send or a wait.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/edge_daemon/channels.hpp"
#include "vellmor/edge_daemon/device_service.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

// Serial number to the instant of the last successful scan that returned it.
using SightingRecord = std::map<std::uint32_t, std::chrono::steady_clock::time_point>;

// 3 x interval + window: how long a device stays in the table after its last sighting.
std::chrono::seconds device_time_to_live(const BleConfig& ble);

// A serial in the syncing set; dropping the mark takes it out again, so a run that is abandoned
// where it stands leaves nothing behind.
class SyncingMark {
 public:
  SyncingMark(SyncingMark&& other) noexcept;
  SyncingMark& operator=(SyncingMark&& other) noexcept;
  SyncingMark(const SyncingMark&) = delete;
  SyncingMark& operator=(const SyncingMark&) = delete;
  ~SyncingMark();

  std::uint32_t serial() const { return serial_; }

 private:
  friend class ServiceState;
  SyncingMark(std::shared_ptr<ServiceShared> shared, std::uint32_t serial);
  void release();
  std::shared_ptr<ServiceShared> shared_;
  std::uint32_t serial_ = 0;
};

class ServiceState {
 public:
  // Without a lock path the radio lease is granted at once and holds nothing.
  ServiceState(std::shared_ptr<ServiceShared> shared, ServiceEventSender events,
               std::optional<std::filesystem::path> radio_lock_path);

  // Stores the status, then sends status_changed with it.
  void set_status(ServiceStatus status);
  // Sends without waiting; nobody listening is fine.
  void send(ServiceEvent event) const;

  ServiceStatus status() const;
  ServiceStats stats() const;
  // After a successful scan of `devices` devices.
  void count_scan(std::uint64_t devices);
  void count_sync_completed(std::uint32_t points);
  void count_sync_failed();

  std::vector<DiscoveredDevice> devices() const;
  // The table's entry for this serial, copied.
  std::optional<DiscoveredDevice> find_device(std::uint32_t serial) const;
  // Merges one successful scan, taken at `seen`, into the table: each device replaces its entry
  // and its sighting; a serial last seen at least `ttl` before `seen` leaves both.
  void refresh_device_table(const std::vector<DiscoveredDevice>& scanned, std::chrono::steady_clock::time_point seen,
                            SightingRecord& sightings, std::chrono::steady_clock::duration ttl);

  // Adds the serial to the syncing set; nothing when a run for it is already in the set.
  std::optional<SyncingMark> begin_syncing(std::uint32_t serial);
  std::vector<std::uint32_t> syncing() const;

  // The radio for one operation. Without `wait` it waits for the lock file as long as another
  // holder keeps it; with one, it gives up with a Ble error carrying ble::radio_busy_text (see
  // radio_busy) once `wait` has passed. Cancelling the wait ends it at once.
  boost::asio::awaitable<expected<ble::RadioLease, ble::BleError>> acquire_radio_lease(
      std::optional<std::chrono::steady_clock::duration> wait = std::nullopt) const;

  const std::shared_ptr<ServiceShared>& shared() const { return shared_; }
  const ServiceEventSender& events() const { return events_; }

 private:
  std::shared_ptr<ServiceShared> shared_;
  ServiceEventSender events_;
  std::optional<std::filesystem::path> radio_lock_path_;
};

// True for the error of a lease whose wait ran out while another holder kept the radio.
bool radio_busy(const ble::BleError& error);

}  // namespace vellmor::edge
