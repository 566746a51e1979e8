#include "vellmor/http/server.hpp"

#include <fcntl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/task_tracker.hpp"

namespace vellmor::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::log_target;

void trace(std::string_view message) {
  if (log::enabled(log::Level::Trace, log_target)) log::trace(log_target, message);
}

bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Runs on its own strand, so the accept, the trigger and their cancellation never race.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const detail::ServerContext> context) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  runtime::TaskTracker connections(context->pool);
  const auto loop_executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(loop_executor);
  // The trigger's completion must come back on this strand, not on a thread of its own.
  const auto on_loop = [&loop_executor] { return asio::bind_executor(loop_executor, asio::deferred); };

  for (;;) {
    tcp::endpoint peer;
    auto [order, accept_ec, socket, trigger_ec] =
        co_await make_parallel_group(acceptor.async_accept(asio::make_strand(context->pool), peer, asio::deferred),
                                     context->shutdown.async_wait(on_loop()))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
      if (!trigger_ec) break;
      continue;  // aborted: the loop itself is being cancelled, its next wait throws
    }
    if (accept_ec) {
      // Aborted: the loop itself is being cancelled, its next wait throws.
      if (is_connection_error(accept_ec) || accept_ec == asio::error::operation_aborted) continue;
      log::error(log_target, fmt::format("accept error: {}", accept_ec.message()));
      // Throttles a burst of errors such as running out of descriptors; the trigger cuts it short.
      pause.expires_after(std::chrono::seconds(1));
      co_await make_parallel_group(pause.async_wait(asio::deferred), context->shutdown.async_wait(on_loop()))
          .async_wait(wait_for_one(), asio::use_awaitable);
      continue;
    }
    if (log::enabled(log::Level::Trace, log_target)) {
      log::trace(log_target, fmt::format("connection {} accepted", detail::format_peer(peer)));
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    connections.spawn(executor, detail::serve_connection(std::move(socket), peer, context), "http connection");
  }

  // Every connection watches the same trigger and starts its own graceful shutdown.
  trace("received graceful shutdown signal. Telling tasks to shutdown");
  trace("signal received, not accepting new connections");
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (log::enabled(log::Level::Trace, log_target)) {
    log::trace(log_target, fmt::format("waiting for {} task(s) to finish", connections.running()));
  }
  connections.close();
  co_await connections.wait();
}

}  // namespace

asio::awaitable<void> serve_http(tcp::acceptor acceptor, Handler handler, runtime::Trigger& shutdown,
                                 ServerOptions options) {
  auto pool = acceptor.get_executor();
  auto context = std::make_shared<const detail::ServerContext>(
      detail::ServerContext{std::move(handler), options, shutdown, pool});
  co_await asio::co_spawn(asio::make_strand(pool), accept_loop(std::move(acceptor), std::move(context)),
                          asio::use_awaitable);
}

}  // namespace vellmor::http
