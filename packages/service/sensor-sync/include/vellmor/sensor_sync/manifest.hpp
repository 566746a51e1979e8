#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::sensor_sync {

using ble::BleError;
using ble::SensorReading;

enum class ManifestPersistence : std::uint8_t { Pending = 0, Confirmed = 1 };

// The readings of one sensor waiting for storage, with the counters of the download they were
// last updated from. Readings are newest first.
struct SyncManifest {
  std::uint8_t version = 1;
  std::int64_t serial_number = 0;
  std::uint16_t interval = 0;
  std::string firmware_version;
  std::uint32_t points_received = 0;
  std::uint32_t total_points = 0;
  ManifestPersistence persistence = ManifestPersistence::Pending;
  std::vector<SensorReading> readings;
  // The sensor was asked to erase the log these readings came from (written before the erase
  // command; in the file only when set, absent means not asked).
  bool erase_requested = false;

  friend bool operator==(const SyncManifest&, const SyncManifest&) = default;
};

inline constexpr std::size_t max_manifest_readings = 100'000;
inline constexpr std::size_t max_manifest_bytes = 134'217'728;

// The manifest with version 1, or the storage error "BLE sync manifest failed validation".
expected<SyncManifest, BleError> validate_sync_manifest(SyncManifest manifest, std::int64_t expected_serial);

// The compact JSON object of the file, keys in member order.
std::string encode_sync_manifest(const SyncManifest& manifest);
// One manifest object with only white space around it: members in any order, unknown keys
// skipped, repeated keys refused, persistence optional (pending), erase_requested optional
// (false). The error is the reader's text.
expected<SyncManifest, std::string> decode_sync_manifest(std::string_view text);

}  // namespace vellmor::sensor_sync
