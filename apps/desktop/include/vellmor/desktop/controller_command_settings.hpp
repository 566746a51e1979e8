#pragma once

// How the controller commands search, connect and wait. The defaults are the product's; tests
// shrink them.

#include <chrono>
#include <cstdint>

namespace vellmor::desktop {

struct ControllerCommandSettings {
  // The configuration read and push: longer windows and more attempts, and a pause before the
  // link authorization while the controller settles its connection.
  std::chrono::milliseconds config_scan_window{15'000};
  std::uint32_t config_scan_attempts = 3;
  std::uint32_t config_connect_attempts = 5;
  std::chrono::milliseconds config_settle{2'000};
  // The output command and the status read.
  std::chrono::milliseconds output_scan_window{10'000};
  std::uint32_t output_scan_attempts = 3;
  std::uint32_t output_connect_attempts = 3;
  // Between the output command's last frame and the status read, so that the status shows it.
  std::chrono::milliseconds status_after_write{300};
};

}  // namespace vellmor::desktop
