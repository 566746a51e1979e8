#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::bridge_core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kMetricsServerTarget = "vellmor_bridge_core::metrics";

std::string endpoint_text(std::string_view address, std::uint16_t port) {
  return address.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", address, port)
                                                     : fmt::format("{}:{}", address, port);
}

// The connections hold the trigger by reference, and they can outlive serve_http when it is
// cancelled; the handler, which they share, keeps it alive for them.
http::Handler metrics_handler(std::shared_ptr<const MetricsStore> store, std::shared_ptr<runtime::Trigger> shutdown) {
  return [store = std::move(store), shutdown = std::move(shutdown)](http::Request request) -> asio::awaitable<http::Response> {
    if (request.path() != "/metrics") co_return http::Response(404);
    if (request.method != "GET" && request.method != "HEAD") {
      http::Response refused(405);
      refused.headers.add("allow", "GET,HEAD");
      co_return refused;
    }
    // The server leaves the body out of the reply to HEAD.
    co_return http::Response(200, "text/plain; charset=utf-8", render_metrics(*store));
  };
}

}  // namespace

std::string MetricsServerError::to_string() const {
  return fmt::format("cannot serve metrics on {}: {}", address, cause.message());
}

asio::awaitable<expected<void, MetricsServerError>> serve_metrics(std::shared_ptr<const MetricsStore> store,
                                                                  std::uint16_t port, std::string address) {
  const std::string listen = endpoint_text(address, port);
  log::info(kMetricsServerTarget, fmt::format("Prometheus metrics server listening on {}", listen));

  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return make_unexpected(MetricsServerError{listen, ec});
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return make_unexpected(MetricsServerError{listen, ec});

  auto shutdown = std::make_shared<runtime::Trigger>();
  boost::system::error_code failure;
  try {
    co_await http::serve_http(std::move(acceptor), metrics_handler(std::move(store), shutdown), *shutdown);
  } catch (const boost::system::system_error& e) {
    // Cancelled, or failed: the open connections close once their request is answered.
    shutdown->fire();
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.code();
  } catch (const std::exception& e) {
    shutdown->fire();
    log::error(kMetricsServerTarget, fmt::format("metrics server failed: {}", e.what()));
    failure = make_error_code(boost::system::errc::io_error);
  }
  // Only a fired trigger ends serve_http normally, and nothing else fires this one.
  if (failure) co_return make_unexpected(MetricsServerError{listen, failure});
  co_return expected<void, MetricsServerError>{};
}

}  // namespace vellmor::bridge_core
