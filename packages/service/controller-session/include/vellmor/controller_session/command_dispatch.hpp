#pragma once

// Carrying out one wired command over the link's transport.

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/wired_command.hpp"
#include "vellmor/controller_session/link_connection.hpp"

namespace vellmor::controller_session {

using controller_link::WiredCommand;

// Modbus: the output registers 16/17/18 + 16 × channel, or the schedule slots' register writes.
// BACnet: the first binary-output (On, Off) or analog-output (Level) point configured for the
// channel; pulses and schedules are UnsupportedCommand there.
boost::asio::awaitable<expected<void, LinkError>> dispatch_command(const KyzLinkConfig& link,
                                                                   LinkConnection& connection,
                                                                   const WiredCommand& command);

}  // namespace vellmor::controller_session
