#include "vellmor/edge_daemon/api_server.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_router.hpp"
#include "vellmor/edge_daemon/lifecycle_tasks.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/http/tls.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::edge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* api_log_target = "vellmor_core::api";
// The commission route's limit: no other route takes a body, and the token is checked before
// any body is read.
constexpr std::size_t api_body_limit = 2 * 1024 * 1024;
// Connections the API holds at once; at that number a new one takes the place of the one idle
// the longest, or else of the one whose request head began longest ago, so that no local
// program can hold them all without the token. The desktop, the tray and a few event streams
// need a handful.
constexpr std::size_t api_max_connections = 256;
// How long open connections (an event stream, say) may hold the stop up.
constexpr auto graceful_stop_limit = std::chrono::seconds(5);

constexpr const char* insecure_token_error =
    "api.token is missing or uses an insecure default (e.g. change-me). Generate a random token (Edge tray recreates "
    "config with a secure token) and restart the daemon.";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool is_blank(const std::optional<std::string>& text) { return !text || text->empty(); }

asio::awaitable<void> graceful_stop_deadline(ShutdownFlag shutdown) {
  co_await shutdown->wait();
  asio::steady_timer timer(co_await asio::this_coro::executor, graceful_stop_limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Serves until the server ends by itself, at most the grace time past the flag; what it threw.
// Both wake on the flag: run on a strand of their own, the one that ends first cancels the other
// without racing it.
asio::awaitable<std::exception_ptr> serve_within_grace(asio::awaitable<void> serve, ShutdownFlag shutdown) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  const auto strand = co_await asio::this_coro::executor;
  auto [order, serve_error, deadline_error] =
      co_await make_parallel_group(asio::co_spawn(strand, std::move(serve), asio::deferred),
                                   asio::co_spawn(strand, graceful_stop_deadline(std::move(shutdown)), asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)deadline_error;
  co_return serve_error;
}

}  // namespace

bool is_insecure_api_token(std::string_view token) {
  const auto trimmed = json::trim_unicode_white_space(token);
  if (trimmed.empty()) return true;
  for (const std::string_view placeholder :
       {"change-me", "changeme", "replace_on_first_run", "secret", "token", "test-token"}) {
    if (ascii_iequals(trimmed, placeholder)) return true;
  }
  return false;
}

expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const auto syntax = [] { return make_unexpected(std::string("invalid socket address syntax")); };
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return syntax();
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port || address.scope_id() != 0) return syntax();
    return tcp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax();
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return syntax();
  return tcp::endpoint(address, *port);
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

expected<ApiListenPlan, std::string> plan_api_listener(const ApiConfig& api) {
  if (is_insecure_api_token(api.token)) return make_unexpected(std::string(insecure_token_error));
  auto endpoint = parse_socket_address(api.bind);
  if (!endpoint) return make_unexpected(fmt::format("invalid api.bind address '{}': {}", api.bind, endpoint.error()));
  const bool has_cert = !is_blank(api.tls_cert);
  const bool has_key = !is_blank(api.tls_key);
  if (has_cert != has_key) return make_unexpected(std::string("api.tls_cert and api.tls_key must both be set (or both omitted)"));
  ApiListenPlan plan{*endpoint, has_cert, is_loopback(endpoint->address())};
  if (!plan.tls && !plan.loopback) {
    return make_unexpected(fmt::format(
        "api.bind '{}' is not loopback; set api.tls_cert and api.tls_key (plain HTTP on non-loopback is refused)",
        endpoint_text(*endpoint)));
  }
  return plan;
}

bool bearer_token_matches(const http::Headers& headers, std::string_view token) {
  const auto value = headers.get("authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!value || value->size() != scheme.size() + token.size() || value->substr(0, scheme.size()) != scheme) return false;
  return CRYPTO_memcmp(value->data() + scheme.size(), token.data(), token.size()) == 0;
}

asio::awaitable<void> api_server_task(ApiServerInputs inputs) {
  const auto fail = [](const std::string& error) {
    log::error(daemon_log_target, "API server exited with error", {{"error", error}});
  };
  auto plan = plan_api_listener(inputs.api);
  if (!plan) {
    fail(plan.error());
    co_return;
  }
  ApiState state{inputs.api.token, inputs.chirpstack, inputs.inventory, inputs.shared, inputs.events, inputs.commands, inputs.shutdown};
  auto service = build_api_service(std::move(state), std::move(inputs.handlers), *plan);

  http::ServerOptions options;
  options.body_limit = api_body_limit;
  options.error_reply = [](unsigned status) {
    if (status == 413) {
      return http::Response(413, "text/plain; charset=utf-8", "Failed to buffer the request body: length limit exceeded");
    }
    return http::Response(status);
  };
  options.head_check = std::move(service.head_check);
  options.max_connections = api_max_connections;
  // Every local program shares the loopback address: a cap per address would let one of them
  // lock the others out.
  if (plan->loopback) options.max_connections_per_address = 0;
  // "Bearer <token> " is not the token: the check sees the value as sent.
  options.untrimmed_fields = {"authorization"};
  const auto addr = endpoint_text(plan->endpoint);
  if (plan->tls) {
    auto tls = http::load_tls_server_context(*inputs.api.tls_cert, *inputs.api.tls_key);
    if (!tls) {
      fail(fmt::format("failed to load TLS cert '{}' / key '{}': {}", *inputs.api.tls_cert, *inputs.api.tls_key,
                       tls.error()));
      co_return;
    }
    options.tls = std::move(*tls);
    log::info(api_log_target, "API server starting (HTTPS)", {{"addr", addr}, {"tls", true}});
  } else {
    log::info(api_log_target, "API server starting (HTTP, loopback)", {{"addr", addr}, {"tls", false}});
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(plan->endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(plan->endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fail(ec.message());
    co_return;
  }

  // The server stops gracefully on the flag; connections that do not finish by themselves are
  // cut once the grace time has passed. Its connections run on the acceptor's executor.
  auto serve = http::serve_http(std::move(acceptor), std::move(service.handler), *inputs.shutdown, std::move(options));
  const auto serve_error = co_await runtime::on_own_strand(serve_within_grace(std::move(serve), inputs.shutdown));
  if (serve_error) {
    try {
      std::rethrow_exception(serve_error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) fail(e.what());
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
}

}  // namespace vellmor::edge
