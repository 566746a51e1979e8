/*
 * Decides who may call the daemon's HTTP API and sends each accepted request to its route.
 * build_api_service fills one route table and shares it, with the state and the listening plan,
 * between two closures. The head check judges Host, then Origin, then the CORS preflight and the
 * route's token; the handler looks the route up again, repeats the token check, runs the route and
 * adds the CORS headers. Scan and sync requests are only queued on the command channel, so their
 * answer says nothing about the outcome.
 */
#include "api_router.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commission_routes.hpp"
#include "vellmor/edge_daemon/api_server.hpp"
#include "vellmor/edge_daemon/cli.hpp"
#include "vellmor/http/percent.hpp"

namespace vellmor::edge {

namespace detail {

// Walks the whole query even after a match, so that `count` shows repeats; `value` keeps the
// first. A bad escape in any pair, also one with another name, makes the whole query unreadable. A
// name without "=" counts as present with an empty value.
QueryValue query_parameter(std::string_view query, std::string_view name) {
  QueryValue result;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = http::percent_decode(pair.substr(0, eq), true);
    auto value = http::percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return QueryValue{false, std::nullopt};
    if (*key != name) continue;
    if (++result.count == 1) result.value = std::move(*value);
  }
  return result;
}

// The shape is checked before from_chars runs: one optional sign, then digits only. "+7" gives 7
// and "-7" gives -7, while "+-7", "" and "7a" give none.
std::optional<std::int64_t> parse_path_serial(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a "-" but no "+".
  if (text.front() == '+') text = digits;
  std::int64_t serial = 0;
  // A number beyond 64 bits passes the digit check and is refused here through `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return serial;
}

bool host_names_listener(std::string_view host, const std::string& listen_address, unsigned short port, bool loopback,
                         bool tls) {
  std::string_view name = host;
  std::optional<std::string_view> port_text;
  // An IPv6 address has colons of its own, so the port is looked for only after the "]". The
  // brackets stay in `name` because `listen_address` carries them too.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port_text = host.substr(close + 2);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (port_text) {
    unsigned short given = 0;
    const auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), given);
    // A colon with nothing after it is refused rather than read as the default port. A value above
    // 65535 fails in from_chars, since `given` is an unsigned short.
    if (port_text->empty() || ec != std::errc() || end != port_text->data() + port_text->size() || given != port) {
      return false;
    }
  } else if (port != (tls ? 443 : 80)) {
    return false;
  }
  auto lower = std::string(name);
  for (auto& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == listen_address) return true;
  return loopback && (lower == "localhost" || lower == "localhost.");
}

}  // namespace detail

namespace {

namespace asio = boost::asio;

http::Response json_response(unsigned status, std::string body) {
  return http::Response(status, "application/json", std::move(body));
}

http::Response invalid_url(std::string text) { return http::Response(400, "text/plain; charset=utf-8", std::move(text)); }

asio::awaitable<http::Response> health(http::Request, std::vector<std::string>, ApiState) {
  co_return json_response(200, fmt::format(R"({{"status":"ok","version":"{}"}})", daemon_version));
}

// `state` is a reference held by a coroutine, so the caller must keep its own copy alive until
// this completes; the callers here do so by awaiting it at once. 202 means queued, 503 that the
// channel is full or its receiver is gone.
asio::awaitable<http::Response> queue_command(const ApiState& state, ServiceCommand command) {
  co_return http::Response(state.commands.try_send(std::move(command)) ? 202 : 503);
}

asio::awaitable<http::Response> request_scan(http::Request, std::vector<std::string>, ApiState state) {
  co_return co_await queue_command(state, command::ScanNow{});
}

asio::awaitable<http::Response> request_device_sync(http::Request, std::vector<std::string> params, ApiState state) {
  // Route parameters arrive still percent-encoded, so decoding is the handler's work. `at(0)`
  // relies on the route's pattern having one parameter.
  const auto segment = http::percent_decode(params.at(0), false);
  if (!segment) co_return invalid_url("Invalid URL: cannot decode the path parameter `serial`");
  const auto serial = detail::parse_path_serial(*segment);
  if (!serial) co_return invalid_url(fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", *segment));
  co_return co_await queue_command(state, command::SyncDevice{*serial});
}

asio::awaitable<http::Response> not_built(http::Request, std::vector<std::string>, ApiState) {
  co_return http::Response(501);
}

// What a route asks for: nothing, the bearer header, or a token in the query string. The last
// suits clients that cannot set request headers, such as a browser's EventSource.
enum class Access : std::uint8_t { Open, Bearer, Query };

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{}" for a parameter
  ApiHandler handler;
  Access access = Access::Bearer;
};

// Empty segments are kept: "/" gives one empty part and "/health/" gives "health" and "", so a
// trailing slash does not match "/health". A path without a leading slash gives no parts and fits
// no route. The parts are views into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::vector<std::string> route_segments(std::string_view pattern) {
  std::vector<std::string> segments;
  for (const auto part : split_path(pattern)) {
    segments.emplace_back(!part.empty() && part.front() == '{' ? std::string_view("{}") : part);
  }
  return segments;
}

// Segments are compared as sent, without decoding and with case significant. A parameter takes any
// one segment that is not empty.
std::optional<std::vector<std::string>> match(const Route& route, const std::vector<std::string_view>& path) {
  if (route.segments.size() != path.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (route.segments[i] == "{}") {
      if (path[i].empty()) return std::nullopt;
      // Copied into a string of its own, because the handler receives the request by move while
      // these parameters are passed beside it.
      params.emplace_back(path[i]);
    } else if (route.segments[i] != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

struct RouteTable {
  std::vector<Route> routes;

  // The route for the request's path and method, with its parameters; or the status when none
  // fits (404 for the path, 405 for the method).
  struct Found {
    const Route* route = nullptr;
    std::vector<std::string> params;
    unsigned status = 404;
    std::vector<std::string> allowed;  // the path's methods, for the Allow field of a 405
  };
  // Routes are tried in the order they were added, and a method mismatch does not stop the search.
  // DELETE on "/api/v1/devices/lora-join-status/sync" fits two patterns and collects "POST, GET,
  // HEAD". The returned pointer refers into `routes`, which must not change afterwards.
  Found find(std::string_view method, std::string_view path) const {
    const auto parts = split_path(path);
    Found found;
    for (const auto& route : routes) {
      auto params = match(route, parts);
      if (!params) continue;
      // The status stays 405 even when a later line finds the route, so callers must test `route`
      // before they use it.
      found.status = 405;
      found.allowed.push_back(route.method);
      if (route.method == "GET") found.allowed.emplace_back("HEAD");
      if (route.method == method || (method == "HEAD" && route.method == "GET")) {
        found.route = &route;
        found.params = std::move(*params);
        return found;
      }
    }
    return found;
  }
};

struct ApiRules {
  RouteTable table;
  ApiState state;
  ApiListenPlan plan;
  std::string listen_address;  // as a Host header writes it: "127.0.0.1", "[::1]"
};

bool is_desktop_origin(std::string_view origin) {
  for (const auto allowed : desktop_web_origins) {
    if (origin == allowed) return true;
  }
  return false;
}

void add_cors(http::Response& response, std::string_view origin) {
  response.headers.set("access-control-allow-origin", std::string(origin));
  // The answer depends on the request's Origin, so caches have to keep the answers for different
  // origins apart.
  response.headers.add("vary", "origin");
  response.headers.set("access-control-expose-headers", "*");
}

// The token rule of a route: bearer header, or for the event stream ?token= (a missing or
// repeated one is the handler's 400, which names the fault).
std::optional<http::Response> refuse_without_token(const ApiRules& rules, const Route& route,
                                                   const http::Request& request) {
  if (route.access == Access::Open) return std::nullopt;
  if (route.access == Access::Bearer) {
    if (bearer_token_matches(request.headers, rules.state.token)) return std::nullopt;
    return http::Response(401);
  }
  const auto query = read_token_query(request.query());
  if (!query.token) return http::Response(400, "text/plain; charset=utf-8", query.error);
  if (token_equals(*query.token, rules.state.token)) return std::nullopt;
  return http::Response(401);
}

// Gives the refusal or preflight answer to send at once, or none to let the request go on to the
// handler.
std::optional<http::Response> check_head(const ApiRules& rules, const http::Request& head) {
  const auto host = head.headers.get("host");
  // On loopback a request must name the listener itself: a missing Host, or another name that
  // merely resolves to this machine, gets 421. Other listeners skip this test.
  if (rules.plan.loopback &&
      (!host || !detail::host_names_listener(*host, rules.listen_address, rules.plan.endpoint.port(), true, rules.plan.tls))) {
    return http::Response(421);
  }
  const auto origin = head.headers.get("origin");
  // Requests without an Origin, as command-line clients send them, pass. This rule holds on every
  // listener, not just loopback.
  if (origin && !is_desktop_origin(*origin)) return http::Response(403);
  // Must come before the route lookup: browsers send preflights without the token, and no route is
  // registered for OPTIONS.
  if (origin && rules.plan.loopback && head.method == "OPTIONS" &&
      head.headers.contains("access-control-request-method")) {
    http::Response preflight(204);
    add_cors(preflight, *origin);
    preflight.headers.set("access-control-allow-methods", "*");
    preflight.headers.set("access-control-allow-headers", "*");
    return preflight;
  }
  const auto found = rules.table.find(head.method, head.path());
  if (found.route) return refuse_without_token(rules, *found.route, head);
  // An unknown path or method is let through here; the handler then answers 404 or 405.
  return std::nullopt;
}

}  // namespace

TokenQuery read_token_query(std::string_view query) {
  constexpr std::string_view prefix = "Failed to deserialize query string: ";
  const auto found = detail::query_parameter(query, "token");
  // Tested before the count, because an unreadable query also reports a count of 0 and would be
  // called a missing field.
  if (!found.readable) return {std::nullopt, std::string(prefix) + "invalid percent escape"};
  if (found.count == 0) return {std::nullopt, std::string(prefix) + "missing field `token`"};
  if (found.count > 1) return {std::nullopt, std::string(prefix) + "duplicate field `token`"};
  return {found.value, {}};
}

bool token_equals(std::string_view given, std::string_view token) {
  // The size test must come first: CRYPTO_memcmp reads that many bytes from both sides.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), given.size()) == 0;
}

ApiHandlers default_api_handlers() {
  // Filled by position, so the order must follow the fields of ApiHandlers.
  return ApiHandlers{not_built, not_built, commission_device_route, lora_join_status_route, not_built};
}

ApiService build_api_service(ApiState state, ApiHandlers handlers, const ApiListenPlan& plan) {
  const auto address = plan.endpoint.address();
  // Both closures below hold this pointer, which keeps the table and the state alive as long as
  // either exists.
  auto rules = std::make_shared<ApiRules>(ApiRules{
      RouteTable{}, std::move(state), plan,
      address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string()});
  const auto add = [&rules](std::string method, std::string_view pattern, ApiHandler handler, Access access) {
    rules->table.routes.push_back(Route{std::move(method), route_segments(pattern), std::move(handler), access});
  };
  add("GET", "/health", health, Access::Open);
  add("GET", "/api/v1/status", std::move(handlers.service_status), Access::Bearer);
  add("GET", "/api/v1/devices", std::move(handlers.list_devices), Access::Bearer);
  add("POST", "/api/v1/scan", request_scan, Access::Bearer);
  add("POST", "/api/v1/devices/{serial}/sync", request_device_sync, Access::Bearer);
  add("POST", "/api/v1/devices/commission", std::move(handlers.commission_device), Access::Bearer);
  add("GET", "/api/v1/devices/lora-join-status/{dev_eui}", std::move(handlers.lora_join_status), Access::Bearer);
  add("GET", "/api/v1/events", std::move(handlers.events_stream), Access::Query);

  ApiService service;
  service.head_check = [rules](const http::Request& head) { return check_head(*rules, head); };
  // The coroutine reads `rules` through the closure, so `service.handler` must outlive every
  // request still running in it.
  service.handler = [rules](http::Request request) -> asio::awaitable<http::Response> {
    const auto origin = request.headers.get("origin");
    // Copied now because the request is moved into the route's handler before the CORS headers are
    // added. The origin is not compared with the desktop list here, so the head check has to run
    // first.
    const std::string cors_origin = origin && rules->plan.loopback ? std::string(*origin) : std::string();
    auto found = rules->table.find(request.method, request.path());
    http::Response response(found.status);
    if (found.status == 405 && !found.route) response.headers.set("allow", fmt::format("{}", fmt::join(found.allowed, ", ")));
    if (found.route) {
      // Every handler but /health checks the token first, whatever ran before it.
      if (auto refusal = refuse_without_token(*rules, *found.route, request)) {
        response = std::move(*refusal);
      } else {
        response = co_await found.route->handler(std::move(request), std::move(found.params), rules->state);
      }
    }
    if (!cors_origin.empty()) add_cors(response, cors_origin);
    co_return response;
  };
  return service;
}

}  // namespace vellmor::edge
