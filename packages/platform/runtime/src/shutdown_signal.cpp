#include "vellmor/runtime/shutdown_signal.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::runtime {

boost::asio::awaitable<int> shutdown_signal(std::string log_target) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    log::error(log_target, "failed to install Ctrl-C handler");
    co_return 0;
  }
  signals.add(SIGTERM, ec);
  if (ec) {
    const std::string text = ec.message();
    log::error(log_target, "failed to install SIGTERM handler", {{"error", text}});
    co_return 0;
  }
  auto [wait_ec, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (wait_ec) throw boost::system::system_error(wait_ec);
  co_return number;
}

}  // namespace vellmor::runtime
