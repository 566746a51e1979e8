#pragma once

// How the controller pushes pace their frames and wait for answers. The defaults are the
// product's; tests shrink them.

#include <chrono>

#include "vellmor/ble/controller_config_push.hpp"

namespace vellmor::desktop {

struct ControllerPushSettings {
  // The bulk-transfer engine of a configuration push.
  ble::KyzTransferSettings transfer{};
  // How long a single command-channel frame waits for the controller's result.
  std::chrono::milliseconds result_wait{1'500};
  // After every frame of a command-channel burst, the last one too, so the controller keeps up.
  std::chrono::milliseconds burst_gap{40};
};

}  // namespace vellmor::desktop
