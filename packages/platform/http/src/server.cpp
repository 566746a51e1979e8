#include "vellmor/http/server.hpp"

#include <fcntl.h>

#include <map>
#include <mutex>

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

// Open connections by client address; a slot is given back when its connection ends, on
// whichever thread that happens.
class AddressCounts {
 public:
  class Slot {
   public:
    Slot(std::shared_ptr<AddressCounts> counts, asio::ip::address address)
        : counts_(std::move(counts)), address_(std::move(address)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (counts_) counts_->release(address_);
    }

   private:
    std::shared_ptr<AddressCounts> counts_;
    asio::ip::address address_;
  };

  // A slot for one more connection from `address`; none when it holds `limit` already.
  static std::optional<Slot> take(const std::shared_ptr<AddressCounts>& counts, const asio::ip::address& address,
                                  std::size_t limit) {
    std::lock_guard lock(counts->mutex_);
    auto& count = counts->open_[address];
    if (limit != 0 && count >= limit) return std::nullopt;
    ++count;
    return Slot(counts, address);
  }

 private:
  void release(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(address);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> open_;
};

// Keeps the address's slot for as long as the connection lives.
asio::awaitable<void> serve_counted(tcp::socket socket, tcp::endpoint peer,
                                    std::shared_ptr<const detail::ServerContext> context, AddressCounts::Slot slot) {
  const AddressCounts::Slot held = std::move(slot);
  if (context->options.tls) {
    co_await detail::serve_tls_connection(std::move(socket), peer, std::move(context));
  } else {
    co_await detail::serve_connection(std::move(socket), peer, std::move(context));
  }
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
  auto counts = std::make_shared<AddressCounts>();
  // Refusals are logged at most once a second, with how many there were.
  std::size_t refused = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_log;
  std::size_t next_loop = 0;
  const auto& loops = context->options.connection_executors;
  const auto connection_executor = [&]() -> asio::any_io_executor {
    if (loops.empty()) return asio::make_strand(context->pool);
    return loops[next_loop++ % loops.size()];
  };

  for (;;) {
    tcp::endpoint peer;
    auto [order, accept_ec, socket, trigger_ec] =
        co_await make_parallel_group(acceptor.async_accept(connection_executor(), peer, asio::deferred),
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
    auto slot = AddressCounts::take(counts, peer.address(), context->options.max_connections_per_address);
    if (!slot) {
      socket.close(ignored);
      ++refused;
      const auto now = std::chrono::steady_clock::now();
      if (!last_refusal_log || now - *last_refusal_log >= std::chrono::seconds(1)) {
        log::warn(log_target, "connections refused: too many open from one address",
                  {{"address", peer.address().to_string()}, {"refused", refused}});
        last_refusal_log = now;
        refused = 0;
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    connections.spawn(executor, serve_counted(std::move(socket), peer, context, std::move(*slot)), "http connection");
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
