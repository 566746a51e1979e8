#pragma once

// Keeps a controller's wall clock (Unix seconds in two 16-bit halves) set from the host's.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/telemetry.hpp"
#include "vellmor/controller_session/link_connection.hpp"

namespace vellmor::controller_session {

using controller_link::WallClock;

// Below this (2020-01-01T00:00:00Z) the host clock is not trusted and nothing is written.
inline constexpr std::uint64_t kTrustedHostEpoch = 1577836800;

struct ControllerClock {
  std::uint32_t epoch = 0;
  bool valid = false;
};

// Modbus: input registers 227 (low half), 228 (high half), 229 (valid). BACnet: binary-input 22
// (valid), analog-value 33 (high half) and 34 (low half).
boost::asio::awaitable<expected<ControllerClock, LinkError>> read_controller_clock(LinkConnection& connection);

// High half first, then the low half; the second write is skipped when the first fails.
boost::asio::awaitable<expected<void, LinkError>> write_controller_clock(LinkConnection& connection,
                                                                         std::uint32_t epoch);

// One clock step: sets the controller's clock when it has none or drifted by more than
// `clock_max_skew_secs` (0: never corrected). Disable when the firmware lacks the clock; every
// other failure is logged and the step stays on. Never asks for a reconnect.
boost::asio::awaitable<StepResult> sync_controller_clock(const KyzLinkConfig& link, LinkConnection& connection,
                                                         const WallClock& host_clock);

}  // namespace vellmor::controller_session
