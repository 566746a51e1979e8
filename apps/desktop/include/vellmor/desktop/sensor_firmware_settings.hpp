#pragma once

#include <chrono>

#include "vellmor/ble/sensor_ota.hpp"

namespace vellmor::desktop {

// The waits of the sensor firmware commands. The defaults are the product's; tests shrink them.
struct SensorFirmwareSettings {
  std::chrono::milliseconds lease_wait{30'000};
  std::chrono::milliseconds verify_after_transfer{120'000};
  std::chrono::milliseconds verify_after_failure{20'000};
  std::chrono::milliseconds verify_window{5'000};
  std::chrono::milliseconds verify_retry_wait{1'000};
  std::chrono::milliseconds between_runs{3'000};
  std::chrono::milliseconds scan_window{6'000};
  // The transfer's settings; the command sets only `recover`.
  ble::SensorOtaOptions transfer{};
};

}  // namespace vellmor::desktop
