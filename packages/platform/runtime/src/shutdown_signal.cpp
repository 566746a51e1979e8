/*
 * Turns SIGINT and SIGTERM into the result of a coroutine. Both signals are registered on one
 * signal set, and the wait yields the number of the one that arrived. A failed registration is
 * logged rather than thrown, and the wait then returns 0 at once.
 */
#include "vellmor/runtime/shutdown_signal.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::runtime {

ShutdownSignals::ShutdownSignals(boost::asio::any_io_executor executor, std::string log_target)
    : signals_(std::move(executor)) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (ec) {
    log::error(log_target, "failed to install Ctrl-C handler");
    return;
  }
  signals_.add(SIGTERM, ec);
  if (ec) {
    const std::string text = ec.message();
    log::error(log_target, "failed to install SIGTERM handler", {{"error", text}});
    return;
  }
  // Reached only with both signals registered; either failure leaves the flag unset.
  installed_ = true;
}

boost::asio::awaitable<int> ShutdownSignals::wait() {
  if (!installed_) co_return 0;
  auto [wait_ec, number] = co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (wait_ec) throw boost::system::system_error(wait_ec);
  co_return number;
}

boost::asio::awaitable<int> shutdown_signal(std::string log_target) {
  // The set lives in this coroutine's frame, so the handlers go in when the coroutine first runs
  // and are removed when it ends.
  ShutdownSignals signals(co_await boost::asio::this_coro::executor, std::move(log_target));
  co_return co_await signals.wait();
}

}  // namespace vellmor::runtime
