/*
 * Holds the service state that several parties read and change: status, counters, the device table
 * and the serials now syncing. Methods that touch the shared struct lock its mutex, and readers
 * get copies, so no reference into it leaves the lock. A status change is stored first and then
 * announced as an event. A serial counts as syncing for as long as the SyncingMark handed out for
 * it lives.
 */
#include "vellmor/edge_device/service_state.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vellmor::edge {

// One scan window plus three intervals: a window of 10 and an interval of 60 give 10, 70, 130,
// then 190 seconds.
std::chrono::seconds device_time_to_live(const BleConfig& ble) {
  // Saturates rather than wrapping for absurd settings: such a device simply never expires.
  constexpr auto limit = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  std::uint64_t total = ble.scan_window_secs;
  for (int i = 0; i < 3; ++i) total = (limit - total < ble.scan_interval_secs) ? limit : total + ble.scan_interval_secs;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(total, limit)));
}

// Doesn't add the serial itself; begin_syncing has already done so under the lock.
SyncingMark::SyncingMark(std::shared_ptr<ServiceShared> shared, std::uint32_t serial)
    : shared_(std::move(shared)), serial_(serial) {}

// Moving leaves `other` with a null pointer, so its destructor does nothing and the serial is
// removed once, by the new owner.
SyncingMark::SyncingMark(SyncingMark&& other) noexcept : shared_(std::move(other.shared_)), serial_(other.serial_) {}

SyncingMark& SyncingMark::operator=(SyncingMark&& other) noexcept {
  if (this != &other) {
    // The serial held so far must be given back first, or it would stay in the set and block later
    // syncs of that device.
    release();
    shared_ = std::move(other.shared_);
    serial_ = other.serial_;
  }
  return *this;
}

SyncingMark::~SyncingMark() { release(); }

// Takes the mutex itself, so a mark must not end while its thread already holds that lock. A null
// pointer means nothing is held.
void SyncingMark::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    auto& set = shared_->syncing_devices;
    set.erase(std::remove(set.begin(), set.end(), serial_), set.end());
  }
  // Outside the locked block on purpose: this may be the last reference, and the mutex must not be
  // destroyed while locked.
  shared_.reset();
}

ServiceState::ServiceState(std::shared_ptr<ServiceShared> shared, ServiceEventSender events,
                           std::optional<std::filesystem::path> radio_lock_path)
    : shared_(std::move(shared)), events_(std::move(events)), radio_lock_path_(std::move(radio_lock_path)) {}

void ServiceState::set_status(ServiceStatus status) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->status = status;
  }
  // Sent after the lock is released, so sending never holds up other users of the state.
  events_.send(event::StatusChanged{status});
}

void ServiceState::send(ServiceEvent event) const { events_.send(std::move(event)); }

ServiceStatus ServiceState::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

ServiceStats ServiceState::stats() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stats;
}

void ServiceState::count_scan(std::uint64_t devices) {
  std::lock_guard lock(shared_->mutex);
  shared_->stats.total_scans += 1;
  shared_->stats.total_devices_discovered += devices;
}

void ServiceState::count_sync_completed(std::uint32_t points) {
  std::lock_guard lock(shared_->mutex);
  shared_->stats.total_syncs_completed += 1;
  shared_->stats.total_points_synced += points;
}

void ServiceState::count_sync_failed() {
  std::lock_guard lock(shared_->mutex);
  shared_->stats.total_syncs_failed += 1;
}

std::vector<DiscoveredDevice> ServiceState::devices() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->devices;
}

std::optional<DiscoveredDevice> ServiceState::find_device(std::uint32_t serial) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& device : shared_->devices) {
    if (device.advertising.serial_number == serial) return device;
  }
  return std::nullopt;
}

// Merges one scan into the table and drops devices not seen for `ttl`. `sightings` belongs to the
// caller and must be kept between calls, since ages are counted from it.
void ServiceState::refresh_device_table(const std::vector<DiscoveredDevice>& scanned,
                                        std::chrono::steady_clock::time_point seen, SightingRecord& sightings,
                                        std::chrono::steady_clock::duration ttl) {
  std::lock_guard lock(shared_->mutex);
  std::map<std::uint32_t, DiscoveredDevice> table;
  // Entries are moved out and put back under one lock, so readers never see the table half built.
  // The map also leaves it sorted by serial with no duplicates.
  for (auto& device : shared_->devices) {
    const auto serial = device.advertising.serial_number;
    table.insert_or_assign(serial, std::move(device));
  }
  for (const auto& device : scanned) {
    sightings[device.advertising.serial_number] = seen;
    table.insert_or_assign(device.advertising.serial_number, device);
  }
  // Without a sighting an entry has no age and could never expire, so it goes now.
  std::erase_if(table, [&](const auto& entry) { return !sightings.contains(entry.first); });
  for (auto it = sightings.begin(); it != sightings.end();) {
    // A sighting later than `seen` counts as age zero, not negative. The limit itself is out: with
    // a ttl of 190 s, age 189 stays and 190 is dropped.
    const auto age = seen > it->second ? seen - it->second : std::chrono::steady_clock::duration::zero();
    if (age >= ttl) {
      table.erase(it->first);
      it = sightings.erase(it);
    } else {
      ++it;
    }
  }
  shared_->devices.clear();
  shared_->devices.reserve(table.size());
  for (auto& entry : table) shared_->devices.push_back(std::move(entry.second));
}

// The check and the insert share one lock, so two callers can't both get the same serial. Keep the
// mark for the whole sync; dropping it frees the serial at once.
std::optional<SyncingMark> ServiceState::begin_syncing(std::uint32_t serial) {
  std::lock_guard lock(shared_->mutex);
  auto& set = shared_->syncing_devices;
  if (std::find(set.begin(), set.end(), serial) != set.end()) return std::nullopt;
  set.push_back(serial);
  return SyncingMark(shared_, serial);
}

std::vector<std::uint32_t> ServiceState::syncing() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->syncing_devices;
}

// With no lock path a default lease is returned at once and nothing is locked. Without `wait` no
// deadline is passed on.
boost::asio::awaitable<expected<ble::RadioLease, ble::BleError>> ServiceState::acquire_radio_lease(
    std::optional<std::chrono::steady_clock::duration> wait) const {
  if (!radio_lock_path_) co_return ble::RadioLease();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait) deadline = std::chrono::steady_clock::now() + *wait;
  co_return co_await ble::acquire_lock_file_lease(*radio_lock_path_, deadline);
}

// Matches the whole text, so adding context to the message would stop it being recognised.
bool radio_busy(const ble::BleError& error) {
  return error.kind() == ble::BleError::Kind::Ble && error.text() == ble::radio_busy_text;
}

}  // namespace vellmor::edge
