#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/sensor_sync/manifest.hpp"

namespace vellmor::sensor_sync {

// The pending-sync store: one directory holding at most one active manifest per sensor,
// {prefix}-{serial}-{20-digit nanosecond stamp}-{pid}.json, each written whole or not at all.
// The store has no lock of its own: one writer per serial at a time is the caller's rule.
class ManifestStore {
 public:
  ManifestStore(std::filesystem::path directory, std::string prefix = "pending")
      : directory_(std::move(directory)), prefix_(std::move(prefix)) {}

  const std::filesystem::path& directory() const { return directory_; }
  const std::string& prefix() const { return prefix_; }

  // The serial's active manifest files, ascending by name (oldest write first). No directory:
  // empty. Error: "cannot inspect BLE sync manifests: {io error}" (storage kind).
  expected<std::vector<std::filesystem::path>, BleError> list(std::int64_t serial) const;
  // The newest listed file that reads and validates; none when the serial has no file.
  expected<std::optional<SyncManifest>, BleError> load(std::int64_t serial) const;
  // Makes the manifest the serial's only active one.
  expected<void, BleError> persist(const SyncManifest& manifest) const;
  // Removes every active manifest of the serial.
  expected<void, BleError> clear(std::int64_t serial) const;

 private:
  std::filesystem::path directory_;
  std::string prefix_;
};

// The desktop's store: "pending-ble-sync" in the application data directory, prefix "pending".
// The error is the data directory's own text.
expected<ManifestStore, std::string> desktop_manifest_store();

// Flushes the directory itself: "cannot sync manifest directory: {io error}".
expected<void, BleError> fsync_manifest_dir(const std::filesystem::path& directory);

}  // namespace vellmor::sensor_sync
