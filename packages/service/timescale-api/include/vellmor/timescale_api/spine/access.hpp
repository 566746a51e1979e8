#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vellmor/http/handler.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/server.hpp"

namespace vellmor::timescale_api {

// In the order their key variables are read.
enum class ApiScope : std::uint8_t { Web, Functions, Ingest, Modbus, Bacnet };

// "web", "functions", "ingest", "modbus", "bacnet"
std::string_view scope_name(ApiScope scope);

struct ApiKeyEntry {
  std::string key;  // never empty
  ApiScope scope;
};

// What the access checks read of the settings; fixed after start-up.
struct AccessSettings {
  std::string api_key;                   // the master key; empty when none is configured
  std::vector<ApiKeyEntry> scoped_keys;  // at most one per scope, in scope order
  std::vector<std::string> allowed_ips;
  bool enforce_ip_allowlist = false;
  std::optional<std::uint64_t> trusted_proxy_hops;
};

struct KeyMatch {
  enum class Kind : std::uint8_t { Master, Scoped, Invalid };
  Kind kind = Kind::Invalid;
  std::vector<ApiScope> scopes;  // Scoped only: every scope whose key matched, in scope order

  friend bool operator==(const KeyMatch&, const KeyMatch&) = default;
};

// False for different lengths; otherwise every byte is compared, so the time does not tell
// where two keys of the same length differ.
bool keys_equal(std::string_view a, std::string_view b);

KeyMatch lookup_api_key(std::string_view presented, std::string_view api_key,
                        std::span<const ApiKeyEntry> scoped_keys);

struct RouteKey {
  std::string_view method;
  std::string_view path;
};

// Every (method, path) the service serves, in the order of the route table.
inline constexpr std::array<RouteKey, 27> listed_routes{{
    {"GET", "/health"},
    {"GET", "/ready"},
    {"GET", "/cache-stats"},
    {"POST", "/api/v1/data/lora-uplink"},
    {"POST", "/api/v1/data"},
    {"POST", "/api/v1/data/bulk"},
    {"GET", "/api/v1/data/latest"},
    {"GET", "/api/v1/data/timeseries"},
    {"GET", "/api/v1/data/cagg/15min"},
    {"GET", "/api/v1/data/cagg/1hour"},
    {"GET", "/api/v1/data/source-aware"},
    {"DELETE", "/api/v1/data"},
    {"POST", "/api/v1/data/cagg/refresh"},
    {"GET", "/api/v1/bacnet/config"},
    {"PUT", "/api/v1/bacnet/config"},
    {"POST", "/api/v1/bacnet/commands"},
    {"GET", "/api/v1/bacnet/status"},
    {"POST", "/api/v1/bacnet/status"},
    {"GET", "/api/v1/modbus/config"},
    {"PUT", "/api/v1/modbus/config"},
    {"GET", "/api/v1/modbus/status"},
    {"POST", "/api/v1/modbus/status"},
    {"GET", "/api/v1/predictions"},
    {"POST", "/api/v1/predictions"},
    {"POST", "/api/v1/predictions/run"},
    {"POST", "/api/v1/predictions/run-batch"},
    {"GET", "/vision/bay-context"},
}};

// Exact, case-sensitive match against listed_routes.
bool route_is_listed(std::string_view method, std::string_view path);

// True when any of `scopes` admits the pair; a web key may bulk-ingest only in user-ingest mode.
bool scope_allows_route(std::span<const ApiScope> scopes, std::string_view method, std::string_view path,
                        bool user_ingest);

// The Allow text of the OPTIONS reply for a path exactly as received ("GET,HEAD", ...).
std::optional<std::string_view> allow_text_for_path(std::string_view path);

// The client's address: with trusted proxy hops H, the H-th piece from the right of the
// x-forwarded-for value; the peer when there are fewer pieces, no header or no hops.
std::optional<std::string> client_ip(std::optional<std::string_view> forwarded_for,
                                     std::optional<std::string_view> peer_ip,
                                     std::optional<std::uint64_t> trusted_proxy_hops);

// The peer's address without the port; none for a request without a connection record.
std::optional<std::string> peer_ip_text(const boost::asio::ip::tcp::endpoint& peer);

// Lower-cases the path (ASCII letters) and drops one trailing "/" of a path longer than "/";
// the query is kept as it is. A result that is no valid target leaves the target unchanged.
void normalize_request_uri(http::Request& request);

// The address, key and scope checks, the OPTIONS and HEAD manners and the 404 page for
// unlisted routes. Reads only the request head.
http::Layer require_api_key(AccessSettings settings);

// A check of a request head alone; a reply when it answers the request itself.
using AccessCheck = std::function<std::optional<http::Response>(const http::Request& head)>;

// The same checks on the head: every reply require_api_key gives itself is given before the
// body is read, so a refused caller's body is never read, buffered or decoded.
AccessCheck access_head_check(AccessSettings settings);

// access_head_check as the server's head check: a request it lets through carries its verdict,
// which require_api_key then takes instead of judging the head again.
http::HeadCheck access_server_check(AccessSettings settings);

}  // namespace vellmor::timescale_api
