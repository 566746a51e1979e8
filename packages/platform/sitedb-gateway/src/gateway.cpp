/*
 * Opens the gateway, checks the keys on incoming requests and routes them to the handlers for
 * users, functions and tables. Gateway::open must succeed first, because it builds the state with
 * pool, catalog and service key that handle relies on. handle compares the apikey header, then the
 * bearer token where a route needs it, and resolves REST names through the catalog.
 * settings_from_environment and run_gateway turn environment variables into a listening server
 * that runs until the shutdown trigger ends it.
 */
#include "vellmor/sitedb_gateway/gateway.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "replies.hpp"
#include "state.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/http/url.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::sitedb_gateway {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kTarget = "vellmor_sitedb_gateway";

// The lengths must match before CRYPTO_memcmp reads given.size() bytes from both sides. Its
// running time does not depend on where the contents differ, unlike an ordinary comparison.
bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

// The scheme is matched without regard to case, so "Bearer abc" gives "abc". A missing header,
// another scheme or nothing after the space gives an empty view. The result owns no text, so the
// request must outlive it.
std::string_view bearer_token(const http::Request& request) {
  const auto field = request.headers.get("authorization");
  constexpr std::string_view scheme = "bearer ";
  if (!field || field->size() <= scheme.size() || !http::iequals(field->substr(0, scheme.size()), scheme)) return {};
  return field->substr(scheme.size());
}

bool has_json_body_type(const http::Request& request) {
  const auto type = request.headers.get("content-type");
  if (!type) return false;
  // Parameters are cut off first: "application/json ; charset=utf-8" leaves "application/json "
  // and the loop drops the space. Without a semicolon find returns npos and substr keeps the whole
  // value.
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return http::iequals(media, "application/json");
}

awaitable<expected<Gateway, std::string>> Gateway::open(pg::Pool pool, GatewayOptions options) {
  // handle reads a missing apikey header as an empty string, so an empty service key would match
  // requests that carry no key at all.
  if (options.service_key.empty()) co_return make_unexpected(std::string("the service key is empty"));
  auto catalog = co_await load_catalog(pool);
  if (!catalog) co_return make_unexpected(catalog.error());
  auto state = std::make_shared<State>(State{std::move(pool), std::move(*catalog), std::move(options.service_key)});
  co_return Gateway(std::move(state));
}

// The request is taken by value so that it lives in the coroutine frame; path and the references
// given to the route handlers must stay valid across each co_await.
awaitable<http::Response> Gateway::handle(http::Request request) const {
  if (!state_) co_return error_reply(503, "unavailable", "the gateway is not open");
  State& state = *state_;
  if (!same_secret(request.headers.get("apikey").value_or(""), state.service_key)) {
    co_return error_reply(401, "invalid_api_key", "Invalid API key");
  }
  const std::string_view path = request.path();
  // Only the apikey header has been compared at this point; the bearer token is not checked here
  // before the route runs.
  if (path == "/auth/v1/user") co_return co_await current_user_route(state, request);
  // The exact path and the prefix with a slash are tested separately, so "/auth/v1/admin/usersx"
  // does not count as an admin path and ends in the 404 below.
  if (path == "/auth/v1/admin/users" || path.starts_with("/auth/v1/admin/users/")) {
    if (!same_secret(bearer_token(request), state.service_key)) {
      co_return error_reply(403, "not_admin", "User not allowed");
    }
    co_return co_await admin_users_route(state, request);
  }

  constexpr std::string_view rest = "/rest/v1/";
  constexpr std::string_view rpc = "/rest/v1/rpc/";
  if (!path.starts_with(rest)) co_return error_reply(404, "not_found", "no such route");
  // The REST routes act with the service's rights, so they take only the service key.
  if (!same_secret(bearer_token(request), state.service_key)) {
    co_return error_reply(401, "invalid_authorization", "the bearer token is not the service key");
  }
  // This must precede the table lookup, because "/rest/v1/rpc/f" also starts with the REST prefix
  // and would otherwise be sought as a table named "rpc/f". Here the remainder is "f".
  if (path.starts_with(rpc)) {
    const auto function = state.catalog.functions.find(path.substr(rpc.size()));
    if (function == state.catalog.functions.end()) co_return error_reply(404, "not_found", "no such function");
    co_return co_await rpc_route(state, request, function->second);
  }
  // The whole remainder is the key, so a path with a further slash matches only if a table name
  // contains that slash. The maps use std::less<>, which lets find take the view without building
  // a string.
  const auto table = state.catalog.tables.find(path.substr(rest.size()));
  if (table == state.catalog.tables.end()) co_return error_reply(404, "not_found", "no such table");
  co_return co_await table_route(state, request, table->second);
}

// The lambda holds its own copy of the gateway, so the handler may outlive this object. handle is
// a member coroutine working through that copy, so the handler itself must outlive the responses
// still in progress.
http::Handler Gateway::handler() const {
  return [gateway = *this](http::Request request) { return gateway.handle(std::move(request)); };
}

expected<GatewaySettings, std::string> settings_from_environment() {
  // An unset variable and an empty one both come back as an empty string, so the checks below
  // treat them alike.
  auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  GatewaySettings settings;
  settings.database_url = env("DATABASE_URL");
  if (settings.database_url.empty()) return make_unexpected(std::string("DATABASE_URL is not set"));
  settings.service_key = env("SITEDB_SERVICE_KEY");
  if (settings.service_key.empty()) return make_unexpected(std::string("SITEDB_SERVICE_KEY is not set"));
  if (const std::string bind = env("BIND_ADDRESS"); !bind.empty()) settings.bind_address = bind;
  // A stand-in without TLS and with one key for everything stays on this machine.
  if (!http::is_loopback_host(settings.bind_address)) {
    return make_unexpected("BIND_ADDRESS " + settings.bind_address + " is not a loopback address");
  }
  const std::string port = env("PORT");
  // from_chars stops at the first character that is no digit, so "8080x" parses but leaves end
  // short of the text's end and is refused. A number too large for settings.port sets ec.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), settings.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return make_unexpected(std::string("PORT must be a port number"));
  }
  return settings;
}

awaitable<expected<void, std::string>> run_gateway(GatewaySettings settings, runtime::Trigger& shutdown) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto connect = pg::ConnectOptions::parse(settings.database_url);
  if (!connect) co_return make_unexpected("DATABASE_URL: " + connect.error().to_string());
  pg::PoolOptions pool_options;
  pool_options.application_name = "vellmor-sitedb-gateway";
  // Named, not temporaries of the co_await expressions: g++ 12 destroys those twice.
  pg::Pool pool(executor, std::move(*connect), pool_options);
  GatewayOptions options{std::move(settings.service_key)};
  // The catalog is loaded before the socket is opened, so an unreachable database ends the start
  // with an error before a client can connect.
  auto gateway = co_await Gateway::open(std::move(pool), std::move(options));
  if (!gateway) co_return make_unexpected(gateway.error());

  boost::system::error_code ec;
  // make_address accepts only numeric addresses and resolves no names, hence the replacement for
  // "localhost".
  const auto address = boost::asio::ip::make_address(settings.bind_address == "localhost" ? "127.0.0.1" : settings.bind_address, ec);
  if (ec) co_return make_unexpected("BIND_ADDRESS: " + ec.message());
  boost::asio::ip::tcp::acceptor acceptor(executor);
  const boost::asio::ip::tcp::endpoint endpoint(address, settings.port);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) co_return make_unexpected("cannot listen on " + settings.bind_address + ": " + ec.message());
  // The port is read back from the socket because port 0 makes the system pick a free one, and the
  // log should show the real number.
  const std::string addr = settings.bind_address + ":" + std::to_string(acceptor.local_endpoint().port());
  log::info(kTarget, "site database gateway listening", {{"addr", addr}});
  http::Handler handler = gateway->handler();
  co_await http::serve_http(std::move(acceptor), std::move(handler), shutdown);
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::sitedb_gateway
