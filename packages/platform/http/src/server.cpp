#include "vellmor/http/server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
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
#include "vellmor/runtime/own_strand.hpp"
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

// The listener's open connections, by client address and in all; a connection's place is given
// back when it ends, on whichever thread that happens.
class OpenConnections {
 public:
  class Slot {
   public:
    Slot(std::shared_ptr<OpenConnections> open, asio::ip::address address, std::shared_ptr<detail::ConnectionMark> mark)
        : open_(std::move(open)), address_(std::move(address)), mark_(std::move(mark)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (open_) open_->release(address_, mark_);
    }
    const std::shared_ptr<detail::ConnectionMark>& mark() const { return mark_; }

   private:
    std::shared_ptr<OpenConnections> open_;
    asio::ip::address address_;
    std::shared_ptr<detail::ConnectionMark> mark_;
  };

  enum class Refusal : std::uint8_t { None, Address, Full };
  struct Taken {
    std::optional<Slot> slot;
    Refusal refusal = Refusal::None;
    // The phase of the connection asked to make room: Idle or Head; Busy when none was asked.
    detail::ConnectionMark::Phase evicted = detail::ConnectionMark::Phase::Busy;
  };

  // A place for one more connection from `address`, which starts in `first` (idle, or in its
  // handshake). At `total` connections the one idle the longest is asked to close (it is counted
  // until it has); with none idle, the one whose head began longest ago; with none of either
  // there is no place.
  static Taken take(const std::shared_ptr<OpenConnections>& open, const asio::ip::address& address,
                    std::size_t per_address, std::size_t total, detail::ConnectionMark::Phase first) {
    Taken taken;
    std::shared_ptr<detail::ConnectionMark> victim;
    {
      std::lock_guard lock(open->mutex_);
      auto& count = open->by_address_[address];
      if (per_address != 0 && count >= per_address) {
        taken.refusal = Refusal::Address;
        return taken;
      }
      if (total != 0 && open->open_.size() >= total) {
        victim = open->take_oldest(taken.evicted);
        if (!victim) {
          if (count == 0) open->by_address_.erase(address);
          taken.refusal = Refusal::Full;
          return taken;
        }
      }
      ++count;
      auto mark = std::make_shared<detail::ConnectionMark>();
      if (first == detail::ConnectionMark::Phase::Head) {
        mark->head();
      } else {
        mark->idle();
      }
      open->open_.push_back(Open{mark});
      taken.slot.emplace(open, address, std::move(mark));
    }
    if (victim) victim->evict();
    return taken;
  }

 private:
  struct Open {
    std::shared_ptr<detail::ConnectionMark> mark;
    bool evicting = false;  // asked to close, not closed yet: not asked again
  };

  // Under the lock: the connection idle the longest, else the one whose head began longest ago,
  // marked as asked; `phase` says which.
  std::shared_ptr<detail::ConnectionMark> take_oldest(detail::ConnectionMark::Phase& phase) {
    using Phase = detail::ConnectionMark::Phase;
    Open* oldest = nullptr;
    Phase oldest_phase = Phase::Busy;
    auto oldest_since = std::chrono::steady_clock::time_point::max();
    for (auto& entry : open_) {
      const auto waiting = entry.mark->waiting();
      if (entry.evicting || !waiting) continue;
      const auto [entry_phase, since] = *waiting;
      // Idle ranks before Head: a connection that waits for nothing loses least.
      const bool before = oldest == nullptr || (entry_phase == Phase::Idle && oldest_phase == Phase::Head) ||
                          (entry_phase == oldest_phase && since < oldest_since);
      if (!before) continue;
      oldest = &entry;
      oldest_phase = entry_phase;
      oldest_since = since;
    }
    if (oldest == nullptr) return nullptr;
    oldest->evicting = true;
    phase = oldest_phase;
    return oldest->mark;
  }

  void release(const asio::ip::address& address, const std::shared_ptr<detail::ConnectionMark>& mark) {
    std::lock_guard lock(mutex_);
    const auto it = by_address_.find(address);
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
    std::erase_if(open_, [&mark](const Open& entry) { return entry.mark == mark; });
  }

  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> by_address_;
  std::vector<Open> open_;
};

// Keeps the connection's place for as long as it lives.
asio::awaitable<void> serve_counted(tcp::socket socket, tcp::endpoint peer,
                                    std::shared_ptr<const detail::ServerContext> context, OpenConnections::Slot slot) {
  const OpenConnections::Slot held = std::move(slot);
  if (context->options.tls) {
    co_await detail::serve_tls_connection(std::move(socket), peer, std::move(context), held.mark());
  } else {
    co_await detail::serve_connection(std::move(socket), peer, std::move(context), held.mark());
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
  auto open = std::make_shared<OpenConnections>();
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
    // A TLS connection's handshake counts as its first head.
    auto taken = OpenConnections::take(open, peer.address(), context->options.max_connections_per_address,
                                       context->options.max_connections,
                                       context->options.tls ? detail::ConnectionMark::Phase::Head
                                                            : detail::ConnectionMark::Phase::Idle);
    if (!taken.slot) {
      socket.close(ignored);
      ++refused;
      const auto now = std::chrono::steady_clock::now();
      if (!last_refusal_log || now - *last_refusal_log >= std::chrono::seconds(1)) {
        if (taken.refusal == OpenConnections::Refusal::Address) {
          log::warn(log_target, "connections refused: too many open from one address",
                    {{"address", peer.address().to_string()}, {"refused", refused}});
        } else {
          log::warn(log_target, "connections refused: the listener is full and every connection is in a request",
                    {{"refused", refused}});
        }
        last_refusal_log = now;
        refused = 0;
      }
      continue;
    }
    if (taken.evicted != detail::ConnectionMark::Phase::Busy && log::enabled(log::Level::Debug, log_target)) {
      log::debug(log_target, taken.evicted == detail::ConnectionMark::Phase::Idle
                                 ? "listener full: the connection idle the longest closes to admit a new one"
                                 : "listener full: the connection whose request head began longest ago closes to "
                                   "admit a new one");
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    connections.spawn(executor, serve_counted(std::move(socket), peer, context, std::move(*taken.slot)),
                      "http connection");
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
  co_await runtime::on_own_strand(accept_loop(std::move(acceptor), std::move(context)));
}

}  // namespace vellmor::http
