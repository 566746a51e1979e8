#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

struct ScanHit {
  PeripheralHandle peripheral;
  AdvertisementProperties properties;
};

struct ScanWindowResult {
  std::vector<ScanHit> hits;  // in the adapter's order
  std::size_t listed = 0;     // peripherals the adapter listed, with or without readable properties
  // scan_all_peripherals only: why stopping the scan failed (the window still counts).
  std::optional<BleError> stop_error;
  // Identifiers of the listed peripherals the adapter reported a discovery or an update for
  // while the window ran.
  std::set<std::string> heard;
};

// Creates the central on the system bus and returns its first adapter.
boost::asio::awaitable<expected<BleAdapter, BleError>> open_ble_adapter(BleTimings timings = {});

// The process's adapter, opened on first use with these timings and kept.
boost::asio::awaitable<expected<BleAdapter, BleError>> scanner_adapter(BleTimings timings = {});
// Empties the process's adapter slot, so that the next scanner_adapter opens one again.
void clear_scanner_adapter();
// Discards the process's adapter (stopping a scan left on it) and opens a fresh one in its
// place; when that fails the slot stays empty for the next scanner_adapter. Holds the scan
// lock throughout, so no window runs on the adapter being replaced. The error is the opener's.
boost::asio::awaitable<expected<void, BleError>> replace_ble_adapter(BleTimings timings = {});

// One scan window of length `window`. At most one window runs in the process at a time; a
// window abandoned while scanning leaves a clean-up task that stops the scan.
boost::asio::awaitable<expected<ScanWindowResult, BleError>> run_scan_window(std::chrono::nanoseconds window,
                                                                             BleAdapter adapter);
// One window with an empty filter for callers that want every peripheral the adapter knows
// afterwards: a failed stop is reported in `stop_error` instead of failing the window. Errors
// carry the central's text: "scan start failed: {}", "failed to list peripherals: {}".
boost::asio::awaitable<expected<ScanWindowResult, BleError>> scan_all_peripherals(std::chrono::nanoseconds window,
                                                                                  BleAdapter adapter);
// The sensors seen in one window, one per serial number (the first read wins).
boost::asio::awaitable<expected<std::vector<DiscoveredDevice>, BleError>> scan_for_devices(std::chrono::nanoseconds window,
                                                                                           BleAdapter adapter);
// Up to `attempts` windows (at least one) until a sensor with this serial number is seen.
boost::asio::awaitable<expected<DiscoveredDevice, BleError>> find_peripheral_by_serial(BleAdapter adapter,
                                                                                       std::uint32_t serial,
                                                                                       std::chrono::nanoseconds window,
                                                                                       std::uint32_t attempts);
// The peripheral the adapter lists under this identifier.
boost::asio::awaitable<expected<PeripheralHandle, BleError>> peripheral_by_id(BleAdapter adapter, std::string id);

}  // namespace vellmor::ble
