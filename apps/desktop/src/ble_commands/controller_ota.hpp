#pragma once

// The controller firmware update over BLE: the image and its detached signature picked by the
// installer, confirmed in a native dialog, streamed to the connected and authorized controller,
// with "kyz-ota-progress", then "kyz-ota-complete" or "kyz-ota-failed".

#include <cstdint>
#include <span>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop {

std::span<const CommandEntry> controller_ota_commands();

// The update's progress events: the first at 5 % or more, then at least 5 points apart, and 100
// always for the whole image.
class OtaProgressEvents {
 public:
  OtaProgressEvents(Shell& shell, std::int64_t serial) : shell_(shell), serial_(serial) {}
  void operator()(std::uint32_t sent, std::uint32_t total);

 private:
  Shell& shell_;
  std::int64_t serial_;
  std::uint32_t last_percent_ = 0;
};

}  // namespace vellmor::desktop
