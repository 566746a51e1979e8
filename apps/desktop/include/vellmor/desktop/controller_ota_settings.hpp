#pragma once

// How a controller firmware update over BLE finds its controller, paces its image and waits.
// The defaults are the product's; tests shrink them.

#include <chrono>
#include <cstdint>

#include "vellmor/ble/controller_ota.hpp"

namespace vellmor::desktop {

struct ControllerOtaSettings {
  std::chrono::milliseconds scan_window{15'000};
  std::uint32_t scan_attempts = 3;
  std::uint32_t connect_attempts = 5;
  std::chrono::milliseconds settle{2'000};  // between the connection and the link authorization
  ble::KyzBleOtaOptions options{};
  ble::KyzOtaTimings timings{};
};

}  // namespace vellmor::desktop
