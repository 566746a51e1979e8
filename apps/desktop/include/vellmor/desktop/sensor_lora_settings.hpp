#pragma once

// The waits of the sensor LoRaWAN commands (the Edge link and the credential and network
// writes). The defaults are the product's; tests shrink them.

#include <chrono>

#include "vellmor/ble/lora_config.hpp"

namespace vellmor::desktop {

struct SensorLoraSettings {
  // The Edge link searches longer than the maintenance commands: the sensor may have just woken.
  std::chrono::milliseconds link_scan_window{20'000};
  // A sensor whose live read failed gets this long to reach live mode before the identity read.
  std::chrono::milliseconds live_fallback{5'000};
  // How long the identity read and the network-profile write are retried, and the pause between tries.
  std::chrono::milliseconds identity_window{12'000};
  std::chrono::milliseconds profile_window{12'000};
  std::chrono::milliseconds retry_pause{500};
  // Between two frames, and after the sub-band write.
  std::chrono::milliseconds frame_pause{500};
  ble::IdentityReadTimings identity{};
};

}  // namespace vellmor::desktop
