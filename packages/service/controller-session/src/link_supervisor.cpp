/*
 * Keeps a set of Controller links running, each as its own task, until shutdown. A task connects,
 * hands the connection to the polling session and, when the connect or the session fails, waits
 * out a growing delay before trying again. An outer guard restarts a task that ends in an
 * exception. The supervisor itself returns only after waiting for every task, and the shutdown
 * flag is the one piece of state they all watch.
 */
#include "vellmor/controller_session/link_supervisor.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/controller_link/backend.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::controller_session {

namespace {

const char* transport_variant(edge::KyzLinkTransport transport) {
  switch (transport) {
    case edge::KyzLinkTransport::ModbusTcp:
      return "ModbusTcp";
    case edge::KyzLinkTransport::RtuOverTcp:
      return "RtuOverTcp";
    case edge::KyzLinkTransport::BacnetIp:
      return "BacnetIp";
  }
  return "ModbusTcp";
}

// Without a configured port, BACnet/IP uses 47808 and both Modbus forms use 502. The last Modbus
// argument selects RTU framing over the TCP stream. A failed connect comes back as an error value
// for the caller to log and retry.
boost::asio::awaitable<expected<LinkConnection, LinkError>> open_connection(const KyzLinkConfig& link) {
  if (link.transport == edge::KyzLinkTransport::BacnetIp) {
    const std::string host = link.host;
    auto connecting = controller_link::connect_bacnet(host, link.port.value_or(47808), link.timeout_ms);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return make_unexpected(connected.error());
    co_return LinkConnection{std::move(*connected)};
  }
  const std::string host = link.host;
  auto connecting = controller_link::connect_modbus(host, link.port.value_or(502), link.timeout_ms, link.unit_id,
                                                    link.transport == edge::KyzLinkTransport::RtuOverTcp);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return make_unexpected(connected.error());
  co_return LinkConnection{std::move(*connected)};
}

// True when the flag was set while waiting.
boost::asio::awaitable<bool> wait_or_shutdown(std::chrono::milliseconds delay, const ShutdownFlag& shutdown) {
  // A flag that is already set ends the wait at once, whatever the delay.
  if (shutdown->fired()) co_return true;
  // The way the wait ends is ignored, an asio error included; only the flag, read again
  // afterwards, decides the answer.
  try {
    co_await runtime::with_timeout(shutdown->wait(), delay);
  } catch (const boost::system::system_error&) {
  }
  co_return shutdown->fired();
}

}  // namespace

// Returns the present delay and doubles the stored one up to the maximum. With 4 s stored and a 10
// s maximum, the calls give 4, 8, 10, 10. Comparing with half the maximum first means that a large
// value is never doubled, so it cannot overflow.
std::chrono::milliseconds Backoff::next_backoff() {
  const auto delay = current;
  current = current > maximum / 2 ? maximum : std::min(current * 2, maximum);
  return delay;
}

// Returns only on shutdown; connect failures and broken sessions go round the loop. The link, back
// end pointer and flag are taken by value, so they live in the coroutine frame for as long as the
// task runs.
boost::asio::awaitable<void> run_link(KyzLinkConfig link, std::shared_ptr<const controller_link::ControllerLinkBackend> backend,
                                      ShutdownFlag shutdown, Backoff backoff) {
  for (;;) {
    if (shutdown->fired()) co_return;
    auto connection = co_await open_connection(link);
    std::chrono::milliseconds delay{0};
    if (!connection) {
      delay = backoff.next_backoff();
      log::warn(kPollerTarget, "Controller link connect failed",
                {{"device", link.device_id},
                 {"host", link.host},
                 {"error", connection.error().to_string()},
                 {"retry_in_secs", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count())}});
    } else {
      log::info(kPollerTarget, "Controller link connected",
                {{"device", link.device_id}, {"transport", transport_variant(link.transport)}, {"host", link.host}});
      // Done as soon as the connect succeeds, so the delay after a broken session does not carry
      // on from earlier connect failures.
      backoff.reset();
      // True means the session ended for shutdown; false means that this connection is finished
      // and a new one must be opened.
      if (co_await poll_session(link, *connection, *backend, shutdown)) co_return;
      delay = backoff.next_backoff();
    }
    if (co_await wait_or_shutdown(delay, shutdown)) co_return;
  }
}

boost::asio::awaitable<void> controller_link_supervisor(std::vector<KyzLinkConfig> links,
                                                        std::shared_ptr<const controller_link::ControllerLinkBackend> backend,
                                                        ShutdownFlag shutdown, Backoff backoff) {
  log::info(kPollerTarget, "starting Controller wired links",
            {{"mode", backend->name()}, {"link_count", links.size()}});
  auto executor = co_await boost::asio::this_coro::executor;
  // A link task that dies of an exception is started again after its back-off rather than lost.
  auto guarded = [](KyzLinkConfig link, std::shared_ptr<const controller_link::ControllerLinkBackend> backend,
                    ShutdownFlag shutdown, Backoff backoff) -> boost::asio::awaitable<void> {
    // Kept apart from the `backoff` that is copied into each run. It is not reset, so repeated
    // exceptions in one link wait longer and longer, up to the maximum, even if the link worked in
    // between.
    Backoff restart = backoff;
    for (;;) {
      std::string cause;
      try {
        co_await run_link(link, backend, shutdown, backoff);
        // A normal return from `run_link` means shutdown, so there is nothing to restart.
        co_return;
      } catch (const std::exception& e) {
        cause = e.what();
      } catch (...) {
        cause = "unknown exception";
      }
      const auto delay = restart.next_backoff();
      log::error(kPollerTarget, "Controller link task failed; restarting",
                 {{"device", link.device_id}, {"error", cause},
                  {"retry_in_secs", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count())}});
      if (co_await wait_or_shutdown(delay, shutdown)) co_return;
    }
  };
  // One trigger for each link, fired when its task ends. With no links both loops are skipped and
  // the stop is logged at once.
  std::vector<std::shared_ptr<runtime::Trigger>> ended;
  for (auto& link : links) {
    auto done = std::make_shared<runtime::Trigger>();
    ended.push_back(done);
    // Captures nothing and receives copies, so the task does not depend on the lambda object or on
    // the loop variable.
    auto task = guarded(link, backend, shutdown, backoff);
    // A strand for each link keeps that link's handlers from running at the same time, even on an
    // executor with several threads, while different links may run in parallel. The completion
    // handler shares ownership of `done` and fires it whether or not the task threw.
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                          [done](std::exception_ptr) { done->fire(); });
  }
  for (auto& done : ended) {
    try {
      co_await done->wait();
    } catch (const boost::system::system_error&) {
    }
  }
  log::info(kPollerTarget, "all Controller wired links stopped");
}

}  // namespace vellmor::controller_session
