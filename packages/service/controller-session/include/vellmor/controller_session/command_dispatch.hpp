#pragma once

// Carrying out one wired command over the link's transport.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/wired_command.hpp"
#include "vellmor/controller_session/link_connection.hpp"

namespace vellmor::controller_link {
class ControllerLinkBackend;
}

namespace vellmor::controller_session {

using controller_link::WiredCommand;

// Modbus: the output registers 16/17/18 + 16 × channel, or the schedule slots' register writes.
// BACnet: the first binary-output (On, Off) or analog-output (Level) point configured for the
// channel; pulses and schedules are UnsupportedCommand there.
boost::asio::awaitable<expected<void, LinkError>> dispatch_command(const KyzLinkConfig& link,
                                                                   LinkConnection& connection,
                                                                   const WiredCommand& command);

// A command whose dispatch failed on the transport this often (by the back end's count) ends as
// Nack "outcome unknown after 5 attempts" instead of going back to the queue.
inline constexpr std::uint32_t kMaxCommandAttempts = 5;

// The command step: leases the controller's commands and completes each with the controller's
// answer (Ack, or Nack for a refusal or a command the link cannot carry). A transport failure
// completes the command as Pending (Nack once kMaxCommandAttempts are used up), drops the rest of
// the batch and asks for a reconnect.
boost::asio::awaitable<StepResult> process_commands(const KyzLinkConfig& link, LinkConnection& connection,
                                                    const controller_link::ControllerLinkBackend& backend);

}  // namespace vellmor::controller_session
