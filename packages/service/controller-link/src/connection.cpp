/*
 * Opens the sockets that the Modbus and BACnet exchanges later run on, and packs each with its
 * time-out and starting counter. For Modbus, name lookup and TCP connect share one time limit,
 * after which the result is a time-out error. For BACnet nothing is sent to the device, so success
 * there does not show that it answers. A name without addresses is an Io error for Modbus but a
 * configuration error for BACnet.
 */
#include "vellmor/controller_link/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link_errors.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::controller_link {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// getaddrinfo's "no such name" is a host without addresses, not a failure of the resolver.
bool no_address(const boost::system::error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
         ec == asio::error::no_data;
}

// Into `socket`, which the caller keeps: the time-out race needs a result that has an empty state.
asio::awaitable<expected<void, LinkError>> open_tcp(tcp::socket& socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(port);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
  if ((resolve_ec && no_address(resolve_ec)) || (!resolve_ec && endpoints.empty())) {
    co_return make_unexpected(link_error(LinkError::Kind::Io, "could not resolve to any address"));
  }
  if (resolve_ec) co_return make_unexpected(io_error(resolve_ec));
  // Tries the addresses in turn until one accepts, so the error returned here belongs to the last
  // attempt.
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)endpoint;
  if (connect_ec) co_return make_unexpected(io_error(connect_ec));
  co_return expected<void, LinkError>{};
}

}  // namespace

asio::awaitable<expected<ModbusConnection, LinkError>> connect_modbus(std::string host, std::uint16_t port,
                                                                      std::uint64_t timeout_ms, std::uint8_t unit_id,
                                                                      bool rtu) {
  // Checked before any network work. Address 0 is the Modbus broadcast, which gets no reply, while
  // the exchanges here wait for one.
  if (unit_id < 1 || unit_id > 247) {
    co_return make_unexpected(
        LinkError::config(fmt::format("Modbus unit id / RTU slave address must be 1-247, got {}", unit_id)));
  }
  const auto io_timeout = std::chrono::milliseconds(timeout_ms);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto opening = open_tcp(socket, std::move(host), port);
  auto opened = co_await runtime::with_timeout(std::move(opening), io_timeout);
  // The outer result is empty when time ran out; the inner one carries a lookup or connect error.
  if (!opened) co_return make_unexpected(timeout_error(timeout_ms));
  if (!*opened) co_return make_unexpected(std::move(opened->error()));
  boost::system::error_code ignored;
  // Requests are a few bytes and each waits for its reply, so they should not be held back for
  // more data. The connection works without the option, hence the ignored error.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return ModbusConnection{std::move(socket), io_timeout, 0, rtu, unit_id};
}

asio::awaitable<expected<BacnetConnection, LinkError>> connect_bacnet(std::string host, std::uint16_t port,
                                                                      std::uint64_t timeout_ms) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick a free local port.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return make_unexpected(io_error(ec));

  // The socket is IPv4, so only IPv4 addresses of the host can be reached from it.
  udp::resolver resolver(executor);
  const std::string service = std::to_string(port);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(udp::v4(), host, service, use_tuple);
  if ((resolve_ec && no_address(resolve_ec)) || (!resolve_ec && endpoints.empty())) {
    co_return make_unexpected(LinkError::config(fmt::format("cannot resolve host '{}'", host)));
  }
  if (resolve_ec) co_return make_unexpected(io_error(resolve_ec));
  // On a UDP socket this sends nothing. It fixes the peer, so sends need no address and datagrams
  // from other senders are not delivered. The first address is taken, with no attempt at the
  // others.
  socket.connect(endpoints.begin()->endpoint(), ec);
  if (ec) co_return make_unexpected(io_error(ec));
  co_return BacnetConnection{std::move(socket), std::chrono::milliseconds(timeout_ms), 0};
}

}  // namespace vellmor::controller_link
