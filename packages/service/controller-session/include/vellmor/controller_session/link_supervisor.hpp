#pragma once

// One long-lived task per configured controller: connect, run a poll session, reconnect with a
// growing back-off, until the shutdown flag is set.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/controller_session/poll_session.hpp"
#include "vellmor/edge_config/backend.hpp"

namespace vellmor::controller_session {

// Each use hands out the current delay and doubles it, up to the maximum.
struct Backoff {
  std::chrono::milliseconds initial{std::chrono::seconds(1)};
  std::chrono::milliseconds maximum{std::chrono::seconds(60)};
  std::chrono::milliseconds current = initial;

  std::chrono::milliseconds next_backoff();
  void reset() { current = initial; }
};

// Connects by the link's transport (port 502 for Modbus, 47808 for BACnet when none is set) and
// runs sessions until the flag is set. Never gives up. Must run on a strand.
boost::asio::awaitable<void> run_link(KyzLinkConfig link, std::shared_ptr<const controller_link::ControllerLinkBackend> backend,
                                      ShutdownFlag shutdown, Backoff backoff = {});

// Starts one link task per link, all at once, each on its own strand, and returns when every one
// has ended. A task that ends by an error or an exception is logged at ERROR with the controller
// and the cause and started again after its back-off.
boost::asio::awaitable<void> controller_link_supervisor(std::vector<KyzLinkConfig> links,
                                                        std::shared_ptr<const controller_link::ControllerLinkBackend> backend,
                                                        ShutdownFlag shutdown, Backoff backoff = {});

}  // namespace vellmor::controller_session
