/*
 * Builds the shared objects behind the Bluetooth handles and prepares characteristic writes. A
 * Central holds the bus and timings, and each peripheral handle points to it and to a
 * mutex-guarded state of its own.
 */
#include "vellmor/ble/central.hpp"

#include "central_impl.hpp"
#include "vellmor/crypto/secure_wipe.hpp"

namespace vellmor::ble {

const BleTimings& BleAdapter::timings() const { return central_->timings; }

std::vector<Characteristic> PeripheralHandle::characteristics() const {
  // The list is copied under the lock, so the caller can walk it while another thread replaces the
  // original.
  std::lock_guard lock(state_->mutex);
  return state_->characteristics;
}

namespace detail {

namespace {

struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { crypto::secure_wipe(bytes); }
};

}  // namespace

BusStart<void> write_start(std::shared_ptr<Central> central, std::string path, std::vector<std::uint8_t> bytes,
                           bool with_response) {
  // Copies of the returned function share this one buffer, and the temporary built here wipes its
  // own bytes as it is destroyed.
  auto held = std::make_shared<WipedBytes>(WipedBytes{std::move(bytes)});
  return [central = std::move(central), path = std::move(path), held, with_response](bluez::Reply<void> reply) {
    return central->bus->write_value(path, held->bytes, with_response, std::move(reply));
  };
}

std::shared_ptr<Central> make_central(std::shared_ptr<bluez::Bus> bus, BleTimings timings) {
  auto central = std::make_shared<Central>();
  central->bus = std::move(bus);
  central->timings = timings;
  return central;
}

// Every call starts with a fresh, empty state, so characteristics found through an earlier handle
// do not appear in this one.
PeripheralHandle make_peripheral(const std::shared_ptr<Central>& central, const std::string& id,
                                 const std::string& path) {
  return PeripheralHandle{id, path, central, std::make_shared<PeripheralState>()};
}

long long whole_seconds(std::chrono::nanoseconds d) {
  // The cast truncates: 1999 ms shows as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

long long whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace detail
}  // namespace vellmor::ble
