#pragma once

// What the BLE device service tells the rest of the daemon, and what it is asked to do.

#include <cstdint>
#include <string>
#include <variant>

#include "vellmor/ble/advertisement.hpp"

namespace vellmor::edge {

// A sensor seen in a scan: its advertisement and the radio stack's peripheral.
using DiscoveredDevice = ble::DiscoveredDevice;

struct ServiceStatus {
  enum class State : std::uint8_t { Starting, Scanning, Idle, Syncing, Stopped };
  State state = State::Starting;
  std::uint32_t serial_number = 0;  // Syncing only

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// "Starting", ..., or "Syncing { serial_number: 1234 }".
std::string to_display(const ServiceStatus& status);

namespace event {
struct ScanStarted {};
struct DeviceDiscovered {
  DiscoveredDevice device;
};
struct ScanCompleted {
  std::uint64_t device_count = 0;
};
struct SyncStarted {
  std::uint32_t serial_number = 0;
};
struct SyncProgress {
  std::uint32_t serial_number = 0;
  std::uint32_t received = 0;
  std::uint32_t total = 0;
};
struct SyncCompleted {
  std::uint32_t serial_number = 0;
  std::uint32_t points = 0;
};
struct SyncFailed {
  // As the sync request named it: a serial no sensor has is reported too.
  std::int64_t serial_number = 0;
  std::string error;
};
struct StorageWriteCompleted {
  std::uint32_t serial_number = 0;
  std::uint64_t count = 0;
};
struct StatusChanged {
  ServiceStatus status;
};
}  // namespace event

using ServiceEvent = std::variant<event::ScanStarted, event::DeviceDiscovered, event::ScanCompleted, event::SyncStarted,
                                  event::SyncProgress, event::SyncCompleted, event::SyncFailed,
                                  event::StorageWriteCompleted, event::StatusChanged>;

namespace command {
struct ScanNow {};
struct SyncDevice {
  std::int64_t serial_number = 0;  // any the API accepted, also one no sensor can have
};
}  // namespace command

using ServiceCommand = std::variant<command::ScanNow, command::SyncDevice>;

}  // namespace vellmor::edge
