#pragma once

// The timings of commission_device: how long the sensor is given after the connection, how it
// is searched for, and how long the daemon's API may take.

#include <chrono>

#include "vellmor/ble/lora_config.hpp"

namespace vellmor::desktop {

struct CommissionSettings {
  // The sensor settles after the connection before its identity is asked for.
  std::chrono::milliseconds live_wait{5'000};
  ble::IdentityReadTimings identity_read{};
  std::chrono::milliseconds scan_window{20'000};
  std::chrono::milliseconds connect_timeout{3'000};
  // The daemon provisions the network server while the request is open.
  std::chrono::milliseconds request_timeout{45'000};
};

}  // namespace vellmor::desktop
