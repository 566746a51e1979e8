/*
 * Opens listening TCP sockets and spaces out retries after failed accepts, reporting socket errors
 * as values.
 */
#include "vellmor/bridge_core/listener.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace vellmor::bridge_core {

using std::chrono::milliseconds;

std::chrono::milliseconds AcceptBackoff::next() {
  constexpr milliseconds kFirst{100};
  constexpr milliseconds kMax{1000};
  // Successive calls give 100, 200, 400, 800 and then 1000 ms, since 1600 is capped.
  current_ = current_.count() == 0 ? kFirst : std::min(current_ * 2, kMax);
  return current_;
}

expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> open_listener(
    const boost::asio::any_io_executor& executor, const std::string& address, std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(address, error);
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(ip, port);
  // Each step runs only if the ones before it succeeded, so the first error is the one returned.
  // The address option must be set before bind to have any effect on it.
  if (!error) acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return make_unexpected(error);
  return acceptor;
}

}  // namespace vellmor::bridge_core
