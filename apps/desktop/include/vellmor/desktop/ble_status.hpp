#pragma once

// The BLE side as the page sees it: the status word, the discovered sensors and the refresh scan.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/desktop/service_state.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::desktop {

struct BleStatusSnapshot {
  std::string status;  // disabled, idle, scanning, syncing, busy, starting, stopped
  std::optional<std::uint32_t> syncing_serial;
  friend bool operator==(const BleStatusSnapshot&, const BleStatusSnapshot&) = default;
};

// Never waits for the radio: it only looks whether the foreground lock is held.
BleStatusSnapshot ble_status_snapshot(const ServiceState& state);
// {"status":…,"syncing_serial":…|null}
std::string serialize_ble_status(const BleStatusSnapshot& snapshot);

// The discovered sensors with snake_case keys, as get_discovered_devices answers them.
std::string serialize_discovered_sensors(const std::vector<ble::DiscoveredDevice>& devices);
// {"serialNumber","hexSerialNumber","firmwareVersion","batteryLevel","pointCount"}: the payload of
// "ble-device-discovered".
std::string discovered_device_event(const ble::DiscoveredDevice& device);

// The radio and scan bounds of the BLE commands; the defaults are the product's.
struct BleCommandSettings {
  std::chrono::milliseconds lease_wait{30'000};
  std::chrono::milliseconds scan_window{5'000};
  ble::BleTimings timings{};
  ble::LockPathSource lock_path = ble::desktop_lock_path();
  std::uint32_t scan_attempts = 3;
  std::uint32_t connect_attempts = 3;
  // The sensor's time to act on a log erase before the link goes, and to run a calibration step.
  std::chrono::milliseconds erase_settle{800};
  std::chrono::milliseconds calibration_wait{8'000};
};

// One scan window under the radio lease; replaces the stored list with what it saw.
boost::asio::awaitable<expected<std::vector<ble::DiscoveredDevice>, std::string>> refresh_discovered_devices(
    ServiceState state, BleCommandSettings settings);

// The commands' answers.
std::string get_ble_status(const ServiceState& state);
std::string get_discovered_devices(const ServiceState& state);
boost::asio::awaitable<expected<std::string, std::string>> ble_refresh_devices(ServiceState state,
                                                                             BleCommandSettings settings);

}  // namespace vellmor::desktop
