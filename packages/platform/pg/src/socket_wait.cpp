#include "socket_wait.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vellmor::pg::detail {
namespace asio = boost::asio;

namespace {

// Asio's epoll reactor is edge-triggered and a descriptor wait is never tried speculatively:
// readiness that came before the wait was queued produces no new event. So after queueing, look
// once more and complete the wait at once when the socket is already ready.
struct InitiateCheckedWait {
  template <class Handler>
  void operator()(Handler&& handler, asio::posix::stream_descriptor* socket, Want want) const {
    socket->async_wait(want == Want::Read ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                       std::forward<Handler>(handler));
    if (ready_now(socket->native_handle(), want)) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  }
};

template <class Token>
auto async_checked_wait(asio::posix::stream_descriptor& socket, Want want, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(InitiateCheckedWait{}, token, &socket, want);
}

}  // namespace

bool ready_now(int fd, Want want) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = want == Want::Read ? POLLIN : POLLOUT;
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (entry.events | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

asio::awaitable<Readiness> wait_ready(asio::posix::stream_descriptor& socket, Want want,
                                      std::chrono::steady_clock::time_point deadline) {
  if (ready_now(socket.native_handle(), want)) co_return Readiness::Ready;
  if (std::chrono::steady_clock::now() >= deadline) co_return Readiness::TimedOut;
  try {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      co_await async_checked_wait(socket, want, asio::as_tuple(asio::use_awaitable));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      co_return state.cancelled() != asio::cancellation_type::none ? Readiness::Cancelled : Readiness::Ready;
    }
    asio::steady_timer timer(socket.get_executor(), deadline);
    auto [order, socket_error, timer_error] =
        co_await asio::experimental::make_parallel_group(async_checked_wait(socket, want, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)socket_error;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Readiness::Cancelled;
    if (order[0] == 1 && !timer_error) co_return Readiness::TimedOut;
    co_return Readiness::Ready;
  } catch (const boost::system::system_error&) {
    // Awaiting after the coroutine was cancelled throws.
    co_return Readiness::Cancelled;
  }
}

}  // namespace vellmor::pg::detail
