#pragma once

// The live monitor's bounds and the handle that its slot in ServiceState holds while a monitor
// starts or runs.

#include <chrono>
#include <cstdint>

#include "vellmor/runtime/watch.hpp"

namespace vellmor::desktop {

// The defaults are the product's; the lease wait, the scan windows' count and the connection
// attempts are those of BleCommandSettings.
struct LiveMonitorSettings {
  std::chrono::milliseconds scan_window{5'000};
  std::chrono::milliseconds pause{3'000};       // after each read
  std::chrono::milliseconds stop_wait{30'000};  // the stop command's wait for the end
};

// What the commands share with the monitor they started. The monitor owns the other halves: it
// listens for `stop` (its sender gone counts as a stop) and sets `done` once it has ended.
struct LiveMonitorSession {
  std::uint64_t session_id = 0;
  runtime::WatchSender<bool> stop;
  runtime::WatchReceiver<bool> done;
};

}  // namespace vellmor::desktop
