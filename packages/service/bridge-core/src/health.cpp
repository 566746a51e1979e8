/*
 * Answers TCP health probes with a fixed HTTP reply that depends on how long ago data last
 * arrived. run_health_server binds the listener and passes it to serve_health, which runs the
 * accept loop on its own strand until the shutdown trigger fires. The loop writes the reply
 * without reading the request, so path and method make no difference. Closing is left to a
 * separate drain task per connection, so a slow peer does not hold up the next probe. The data
 * timestamp is an atomic shared with whoever updates it.
 */
#include "vellmor/bridge_core/health.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/bridge_core/listener.hpp"
#include "vellmor/runtime/own_strand.hpp"
#include "vellmor/runtime/task_tracker.hpp"

namespace vellmor::bridge_core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// A reply this small goes straight into the socket buffer; the bound is for a peer that is gone.
constexpr milliseconds kWriteTimeout{1000};

// Errors come back as values instead of exceptions. The || operator waits for a side that finishes
// without throwing, so a throwing accept or write would leave the race waiting for the other side.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Content-Length is written by hand: 15 is the byte count of {"status":"ok"}, so the two must
// change together.
constexpr std::string_view kHealthyReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 15\r\n\r\n"
    "{\"status\":\"ok\"}";

// Has no time limit of its own and ends only on an error, which includes end of stream and
// cancellation. The caller has to race it against a timer.
asio::awaitable<void> read_until_closed(tcp::socket& socket) {
  std::array<char, 512> sink{};
  for (;;) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    (void)count;
    if (error) co_return;
  }
}

// Half-closes, then drops what the peer still sends until it closes too, so the final close
// does not turn into a reset while the peer reads the reply.
asio::awaitable<void> finish_probe(tcp::socket socket, milliseconds drain_timeout) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // One deadline covers the whole drain, so a peer that keeps trickling bytes cannot extend it.
  asio::steady_timer timer(socket.get_executor(), drain_timeout);
  co_await (read_until_closed(socket) || timer.async_wait(use_tuple));
  socket.close(ignored);
}

asio::awaitable<void> health_loop(tcp::acceptor acceptor, HealthState state,
                                  std::shared_ptr<runtime::Trigger> shutdown, HealthSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  runtime::TaskTracker draining(executor);
  asio::steady_timer timer(executor);
  AcceptBackoff backoff;
  for (;;) {
    // A strand per socket lets the drain task, which also uses ||, run apart from this loop.
    tcp::socket socket(asio::make_strand(executor));
    auto accepted = co_await (acceptor.async_accept(socket, use_tuple) || shutdown->wait());
    // Index 1 is the shutdown side of the race, index 0 the accept.
    if (accepted.index() == 1) co_return;
    if (const auto [accept_error] = std::get<0>(accepted); accept_error) {
      log::debug(settings.log_target, fmt::format("health check accept error: {}", accept_error.message()));
      // An accept error that persists, such as running out of descriptors, would otherwise spin
      // this loop. The pause also races the shutdown so that stopping is not delayed.
      timer.expires_after(backoff.next());
      if ((co_await (timer.async_wait(use_tuple) || shutdown->wait())).index() == 1) co_return;
      continue;
    }
    backoff.reset();
    // The buffer passed to async_write does not own its bytes, so the reply stays in a local that
    // outlives the write.
    const std::string reply =
        health_reply(state.last_data_time->load(std::memory_order_acquire), state.clock(), state.health_timeout_secs);
    timer.expires_after(kWriteTimeout);
    auto written = co_await (asio::async_write(socket, asio::buffer(reply), use_tuple) || timer.async_wait(use_tuple));
    // Index 0 means the write ended before the timer, and the inner get reads its error code. Both
    // must be good for the reply to count as sent.
    const bool wrote = written.index() == 0 && !std::get<0>(std::get<0>(written));
    // Caps the drain tasks: with max_draining at 4 and 4 running, the fifth socket is closed at
    // once, even though its reply was written.
    if (!wrote || draining.running() >= settings.max_draining) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Fetched before the socket is moved, because the order in which call arguments are evaluated
    // is not fixed.
    auto strand = socket.get_executor();
    draining.spawn(strand, finish_probe(std::move(socket), settings.drain_timeout), "health probe");
  }
}

}  // namespace

// A negative clock counts as 0, and a timestamp ahead of the clock gives an elapsed time of 0
// rather than wrapping. No data yet, or a timeout of 0, reports healthy. With last data at 1000
// and a timeout of 300, a probe at 1299 gets 200 and one at 1300 gets 503.
std::string health_reply(std::uint64_t last_data_time, std::int64_t now, std::uint64_t health_timeout_secs) {
  const std::uint64_t now_secs = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::uint64_t elapsed = now_secs > last_data_time ? now_secs - last_data_time : 0;
  if (last_data_time == 0 || health_timeout_secs == 0 || elapsed < health_timeout_secs) {
    return std::string(kHealthyReply);
  }
  const std::string body = fmt::format("{{\"status\":\"unhealthy\",\"reason\":\"no mqtt data for {}s\"}}", elapsed);
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

expected<tcp::acceptor, std::string> bind_health_listener(const asio::any_io_executor& executor,
                                                          const HealthSettings& settings,
                                                          std::uint64_t health_timeout_secs) {
  auto acceptor = open_listener(executor, settings.address, settings.port);
  if (!acceptor) {
    log::warn(settings.log_target, fmt::format("health check server failed: {}", acceptor.error().message()));
    return make_unexpected(acceptor.error().message());
  }
  boost::system::error_code error;
  // With port 0 the system picks the port, so the log shows the bound one and falls back to the
  // configured one if the query fails.
  const auto bound = acceptor->local_endpoint(error);
  log::info(settings.log_target, fmt::format("health check listening on :{} (timeout={}s)", error ? settings.port : bound.port(),
                                 health_timeout_secs));
  return std::move(*acceptor);
}

asio::awaitable<void> serve_health(tcp::acceptor acceptor, HealthState state,
                                   std::shared_ptr<runtime::Trigger> shutdown, HealthSettings settings) {
  // The awaitable operators need the loop on a strand of its own.
  co_await runtime::on_own_strand(health_loop(std::move(acceptor), std::move(state), std::move(shutdown), settings));
}

asio::awaitable<void> run_health_server(std::shared_ptr<const std::atomic<std::uint64_t>> last_data_time,
                                        std::shared_ptr<runtime::Trigger> shutdown, std::uint64_t health_timeout_secs,
                                        HealthSettings settings, WallClock clock) {
  auto listener = bind_health_listener(co_await asio::this_coro::executor, settings, health_timeout_secs);
  // The bind failure is already logged, and the caller sees a normal finish, not an exception.
  if (!listener) co_return;
  HealthState state{std::move(last_data_time), health_timeout_secs, std::move(clock)};
  co_await serve_health(std::move(*listener), std::move(state), std::move(shutdown), std::move(settings));
}

}  // namespace vellmor::bridge_core
