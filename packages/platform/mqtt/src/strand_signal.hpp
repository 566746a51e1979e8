#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vellmor::mqtt {

// A wake-up for one task of the connection's strand: the task checks its condition and, when
// it does not hold, waits; whoever changes the condition calls notify() on the same strand.
// Both happen on the strand, so no notification falls between the check and the wait.
class StrandSignal {
 public:
  explicit StrandSignal(const boost::asio::any_io_executor& strand)
      : timer_(strand, std::chrono::steady_clock::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Returns on notify(); throws operation_aborted when the waiting task is cancelled.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ignored;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace vellmor::mqtt
