#pragma once

// The timings of provision_kyz_lora: the search and connection, the daemon's API, the key
// transfer and the join poll. The defaults are the product's; tests shrink them.

#include <chrono>
#include <cstdint>

#include "vellmor/ble/controller_config_push.hpp"

namespace vellmor::desktop {

struct ControllerProvisionSettings {
  std::chrono::milliseconds scan_window{10'000};
  std::uint32_t scan_attempts = 3;
  std::uint32_t connect_attempts = 3;
  std::chrono::milliseconds connect_timeout{3'000};
  // The daemon provisions the network server while the request is open.
  std::chrono::milliseconds request_timeout{45'000};
  // The configuration push's values, with a shorter wait for the ACK of a 24-byte body.
  ble::KyzTransferSettings transfer = [] {
    ble::KyzTransferSettings settings;
    settings.ack_timeout = std::chrono::seconds(10);
    return settings;
  }();
  // The controller joins after the radio switch; the run waits this long for the network server
  // to see it, polling with this pause.
  std::chrono::milliseconds join_deadline{120'000};
  std::chrono::milliseconds join_poll_pause{5'000};
};

}  // namespace vellmor::desktop
