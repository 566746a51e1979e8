/*
 * Routes requests to handlers by exact method and path, and puts the compression, access and body
 * layers around that lookup. The route table is built once, keyed by "METHOD path" strings, and is
 * only read afterwards. The custom hash and equality let a request be looked up through two string
 * views, so a lookup allocates no key. build_head_check makes a second entry point that applies
 * access rules to the request head alone, before the handler chain is involved.
 */
#include "vellmor/timescale_api/spine/router.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vellmor/http/compression.hpp"
#include "vellmor/timescale_api/spine/access.hpp"
#include "vellmor/timescale_api/readings/bay_context.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"
#include "vellmor/timescale_api/bridges/bridge_status.hpp"
#include "vellmor/timescale_api/bridges/command_queue.hpp"
#include "vellmor/timescale_api/readings/delete_readings.hpp"
#include "vellmor/timescale_api/forecasts/forecast_runs.hpp"
#include "vellmor/timescale_api/spine/health.hpp"
#include "vellmor/timescale_api/readings/ingest.hpp"
#include "vellmor/timescale_api/readings/lora_uplink.hpp"
#include "vellmor/timescale_api/readings/plain_bulk.hpp"
#include "vellmor/timescale_api/forecasts/predictions.hpp"
#include "vellmor/timescale_api/readings/queries.hpp"
#include "vellmor/timescale_api/caches/refresh.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

using Route = std::function<boost::asio::awaitable<http::Response>(http::Request, const SharedState&)>;

// The single space is part of the contract with RouteHash and RouteEqual, which reproduce this
// layout from separate parts.
std::string route_key(std::string_view method, std::string_view path) {
  std::string key(method);
  key.push_back(' ');
  key.append(path);
  return key;
}

// A request's method and path, looked up against the "METHOD path" keys without building one.
struct RouteLookup {
  // Both views point into the request, so a lookup must not outlive it or be used after the
  // request is moved.
  std::string_view method;
  std::string_view path;
};

// FNV-1a, fed in pieces so that a key and its lookup hash alike.
constexpr std::uint64_t fnv_feed(std::uint64_t hash, std::string_view bytes) {
  // Going through unsigned char gives bytes above 127 the same hash whether plain char is signed
  // or not.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return hash;
}

// Together with the same marker in RouteEqual, is_transparent enables find with a RouteLookup
// instead of a std::string.
struct RouteHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return fnv_feed(14695981039346656037ULL, key); }
  std::size_t operator()(const RouteLookup& lookup) const noexcept {
    // Feeding "GET", " " and "/health" in turn passes the same bytes as the stored key "GET
    // /health", so both give one hash. Equal hashes are required for find to reach the right
    // bucket.
    return fnv_feed(fnv_feed(fnv_feed(14695981039346656037ULL, lookup.method), " "), lookup.path);
  }
};

struct RouteEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const RouteLookup& lookup, std::string_view key) const noexcept {
    // The size test comes first for a reason: it ensures that the separator index is in range and
    // that prefix and suffix cannot overlap. For "GET /health" it checks 3 + 1 + 7 = 11.
    return key.size() == lookup.method.size() + 1 + lookup.path.size() && key.starts_with(lookup.method) &&
           key[lookup.method.size()] == ' ' && key.ends_with(lookup.path);
  }
  bool operator()(std::string_view key, const RouteLookup& lookup) const noexcept { return (*this)(lookup, key); }
};

using RouteTable = std::unordered_map<std::string, Route, RouteHash, RouteEqual>;

// Takes the request by value so that the coroutine frame owns it; an awaitable does not run until
// it is awaited.
boost::asio::awaitable<http::Response> not_found(http::Request request) { co_return not_found_page(request); }

// emplace keeps the first entry for a key, so registering the same method and path twice would
// silently ignore the later handler.
RouteTable route_table() {
  RouteTable routes;
  // Routes hand back their handler's awaitable rather than wrapping it in a coroutine of their own.
  routes.emplace(route_key("GET", "/health"), [](http::Request, const SharedState&) { return health_handler(); });
  routes.emplace(route_key("GET", "/ready"), [](http::Request, const SharedState& s) { return ready_handler(s->pool); });
  routes.emplace(route_key("GET", "/cache-stats"),
                 [](http::Request, const SharedState& s) { return cache_stats(s->cache); });
  // Data routes: each handler takes the shared state and the request.
  const auto data = [&routes](std::string_view method, std::string_view path,
                              boost::asio::awaitable<http::Response> (*handler)(SharedState, http::Request)) {
    // The handler pointer is captured by value because the helper's parameters are gone when a
    // request arrives. Passing s to a by-value parameter gives each handler its own share of the
    // state, which it may hold across suspensions.
    routes.emplace(route_key(method, path), [handler](http::Request request, const SharedState& s) {
      return handler(s, std::move(request));
    });
  };
  // [ingest routes]
  data("POST", "/api/v1/data", &insert_reading);
  data("POST", kBulkPath, &bulk_ingest);
  // [refresh routes]
  data("POST", "/api/v1/data/cagg/refresh", &refresh_caggs_handler);
  // [query routes]
  data("GET", "/api/v1/data/latest", &get_latest);
  data("GET", "/api/v1/data/timeseries", &get_timeseries);
  data("GET", "/api/v1/data/cagg/15min", &get_cagg_15min);
  data("GET", "/api/v1/data/cagg/1hour", &get_cagg_1hour);
  data("GET", "/api/v1/data/source-aware", &get_source_aware);
  // [delete and uplink routes]
  data("DELETE", "/api/v1/data", &delete_readings);
  data("POST", "/api/v1/data/lora-uplink", &decode_lora_uplink);
  // [bridge configuration and status routes]
  data("GET", "/api/v1/bacnet/config", &get_bacnet_config);
  data("PUT", "/api/v1/bacnet/config", &put_bacnet_config);
  data("GET", "/api/v1/modbus/config", &get_modbus_config);
  data("PUT", "/api/v1/modbus/config", &put_modbus_config);
  data("POST", "/api/v1/bacnet/status", &post_bacnet_status);
  data("GET", "/api/v1/bacnet/status", &get_bacnet_status);
  data("POST", "/api/v1/modbus/status", &post_modbus_status);
  data("GET", "/api/v1/modbus/status", &get_modbus_status);
  // [command queue route]
  data("POST", "/api/v1/bacnet/commands", &enqueue_controller_command);
  // [forecast routes]
  data("GET", "/api/v1/predictions", &get_predictions);
  data("POST", "/api/v1/predictions", &post_predictions);
  // [forecast run routes]
  data("POST", "/api/v1/predictions/run", &run_prediction);
  data("POST", "/api/v1/predictions/run-batch", &queue_prediction_batch);
  // [bay context route]
  data("GET", "/vision/bay-context", &get_bay_context);
  return routes;
}

}  // namespace

http::Handler build_router(SharedState state) {
  // Copies of the handler share this one table through the pointer. Being const, it can be
  // searched from several connection threads without a lock.
  auto routes = std::make_shared<const RouteTable>(route_table());
  http::Handler router = [state, routes](http::Request request) -> boost::asio::awaitable<http::Response> {
    // The match is exact, so a known path with another method also ends in the 404 page. The
    // iterator points into the table and not into the request, which is why the request can be
    // moved on the lines below.
    const auto it = routes->find(RouteLookup{request.method, request.path()});
    if (it == routes->end()) return not_found(std::move(request));
    return it->second(std::move(request), state);
  };
  // The access checks look at the head before the body layer reads and decodes anything, so a
  // caller without a valid key never costs a body decode.
  return http::with_layers({http::compression_layer(), require_api_key(state->settings.access()), body_layer()},
                           std::move(router));
}

// The check is created once and kept in the closure. An empty result lets the request go on; a
// filled one is the refusal to send.
http::HeadCheck build_head_check(const SharedState& state) {
  return [check = access_server_check(state->settings.access())](http::Request& head) {
    auto reply = check(head);
    // A refusal made here does not pass through the router's compression layer, so the coding the
    // client accepts is applied by hand.
    if (reply) http::compress_reply(http::request_coding(head.headers), *reply);
    return reply;
  };
}

}  // namespace vellmor::timescale_api
