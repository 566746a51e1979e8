#pragma once

// One session on an open connection: the status poll, the command step, the clock sync and the
// sensor sweep, each on its own timer, one at a time, until a reconnect or the shutdown.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_link/telemetry.hpp"
#include "vellmor/controller_session/link_connection.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::controller_link {
class ControllerLinkBackend;
}

namespace vellmor::controller_session {

using ShutdownFlag = std::shared_ptr<runtime::Trigger>;

// Reads the status and publishes it; only a failed read is an error (a failed publication is
// logged and dropped).
boost::asio::awaitable<expected<void, LinkError>> poll_status(const KyzLinkConfig& link, LinkConnection& connection,
                                                              const controller_link::ControllerLinkBackend& backend,
                                                              const controller_link::WallClock& clock);

// True when it ended because the shutdown flag was set, false when the link must reconnect.
// Must run on a strand (it races its timers against the flag).
boost::asio::awaitable<bool> poll_session(const KyzLinkConfig& link, LinkConnection& connection,
                                          const controller_link::ControllerLinkBackend& backend,
                                          const ShutdownFlag& shutdown,
                                          const controller_link::WallClock& clock = controller_link::system_wall_clock);

}  // namespace vellmor::controller_session
