#pragma once

// The API routes that read the BLE device service: status, device table and the event stream.

#include <chrono>

#include "vellmor/edge_daemon/api_server.hpp"
#include "vellmor/edge_daemon/daemon.hpp"

namespace vellmor::edge {

inline constexpr std::chrono::seconds event_keep_alive{15};

// The default handlers with status, devices and events filled in.
ApiHandlers device_api_handlers(std::chrono::steady_clock::duration keep_alive = event_keep_alive);

// The program's parts: these handlers, the BLE device service with its sync chain, and the wired
// links storing relayed readings.
DaemonParts device_daemon_parts();

}  // namespace vellmor::edge
