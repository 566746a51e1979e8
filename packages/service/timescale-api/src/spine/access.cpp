/*
 * Decides whether a request may reach a handler, and under which method and path. The function
 * judge runs the checks in a fixed order (OPTIONS answer, client address, key, scope, listed
 * route) without changing the request. The server's head check leaves a HeadVerdict in the
 * extensions of a request it lets through, and enter_access uses that instead of judging again.
 * After that enter_access folds the target and turns HEAD into GET, and leave_access finishes the
 * reply on the way out.
 */
#include "vellmor/timescale_api/spine/access.hpp"

#include <openssl/crypto.h>

#include <memory>
#include <utility>

#include "spine/header_text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::string_view kAccessTarget = "vellmor_timescale_api::app";

struct ScopedRoute {
  ApiScope scope;
  RouteKey route;
  // A row with this flag counts only for requests in user-ingest mode: a Web key needs that mode
  // to post to /api/v1/data/bulk, while an Ingest key does not.
  bool user_ingest_only = false;
};

// The routes each scope admits; listed routes that no scope admits need the master key.
constexpr std::array<ScopedRoute, 18> kScopeTable{{
    {ApiScope::Web, {"GET", "/api/v1/data/latest"}},
    {ApiScope::Web, {"GET", "/api/v1/data/cagg/15min"}},
    {ApiScope::Web, {"PUT", "/api/v1/bacnet/config"}},
    {ApiScope::Web, {"POST", "/api/v1/data/bulk"}, true},
    {ApiScope::Functions, {"GET", "/api/v1/data/latest"}},
    {ApiScope::Functions, {"GET", "/api/v1/data/timeseries"}},
    {ApiScope::Functions, {"GET", "/api/v1/data/cagg/15min"}},
    {ApiScope::Functions, {"GET", "/api/v1/data/cagg/1hour"}},
    {ApiScope::Functions, {"GET", "/api/v1/data/source-aware"}},
    {ApiScope::Functions, {"GET", "/api/v1/predictions"}},
    {ApiScope::Functions, {"POST", "/api/v1/predictions/run"}},
    {ApiScope::Functions, {"POST", "/api/v1/predictions/run-batch"}},
    {ApiScope::Ingest, {"POST", "/api/v1/data/bulk"}},
    {ApiScope::Modbus, {"GET", "/api/v1/modbus/config"}},
    {ApiScope::Modbus, {"POST", "/api/v1/modbus/status"}},
    {ApiScope::Bacnet, {"GET", "/api/v1/bacnet/config"}},
    {ApiScope::Bacnet, {"POST", "/api/v1/bacnet/status"}},
    {ApiScope::Bacnet, {"POST", "/api/v1/bacnet/commands"}},
}};

struct AllowText {
  std::string_view path;
  std::string_view allow;
};

// Paths are compared here exactly as received, so OPTIONS for "/health/" finds no row and goes on
// to the route check in judge.
constexpr std::array<AllowText, 21> kAllowTexts{{
    {"/health", "GET,HEAD"},
    {"/ready", "GET,HEAD"},
    {"/cache-stats", "GET,HEAD"},
    {"/api/v1/data/latest", "GET,HEAD"},
    {"/api/v1/data/timeseries", "GET,HEAD"},
    {"/api/v1/data/cagg/15min", "GET,HEAD"},
    {"/api/v1/data/cagg/1hour", "GET,HEAD"},
    {"/api/v1/data/source-aware", "GET,HEAD"},
    {"/vision/bay-context", "GET,HEAD"},
    {"/api/v1/data/lora-uplink", "POST"},
    {"/api/v1/data/bulk", "POST"},
    {"/api/v1/data/cagg/refresh", "POST"},
    {"/api/v1/bacnet/commands", "POST"},
    {"/api/v1/predictions/run", "POST"},
    {"/api/v1/predictions/run-batch", "POST"},
    {"/api/v1/data", "POST,DELETE"},
    {"/api/v1/bacnet/config", "GET,PUT,HEAD"},
    {"/api/v1/modbus/config", "GET,PUT,HEAD"},
    {"/api/v1/bacnet/status", "GET,POST,HEAD"},
    {"/api/v1/modbus/status", "GET,POST,HEAD"},
    {"/api/v1/predictions", "GET,POST,HEAD"},
}};

// string_view equality compares the sizes first, which is the cheap test these tables need.
bool same_route(const RouteKey& route, std::string_view method, std::string_view path) {
  return route.path == path && route.method == method;
}

std::string_view trim_white(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The first value of a header, none when it is absent or holds bytes outside visible ASCII.
std::optional<std::string_view> visible_header(const http::Request& request, std::string_view name) {
  const auto value = request.headers.get(name);
  if (!value || !is_visible_header_text(*value)) return std::nullopt;
  return value;
}

std::string received_path(const http::Request& request) {
  const std::string_view path = request.path();
  return path.empty() ? std::string("/") : std::string(path);
}

// What normalize_request_uri would make of a target: lower-cased path without one trailing
// slash, the query unchanged; none when the result is not a usable origin-form target.
std::optional<std::string> normalized_target(std::string_view target) {
  // Without a '?' the position is npos, and substr then takes the whole target as the path.
  // Example: "/API/V1/Data/?Id=A" becomes "/api/v1/data?Id=A".
  const auto q = target.find('?');
  std::string path(target.substr(0, q));
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The size test keeps the root path "/" from becoming empty. Just one slash goes, so "/a//"
  // becomes "/a/".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out = std::move(path);
  if (q != std::string_view::npos) out += target.substr(q);
  for (const char ch : out) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // caught by the wrong half of the test. The query is checked along with the path.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  return out;
}

// The result points into the target, so the string behind it must outlive every use of the path.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string scope_names(const std::vector<ApiScope>& scopes) {
  std::string out;
  for (const auto scope : scopes) {
    if (!out.empty()) out.push_back(',');
    out += scope_name(scope);
  }
  return out;
}

http::Response finished(http::Response reply) {
  add_server_headers(reply);
  finalize_response(reply);
  return reply;
}

// Every check before the handler, on the request as it came: the reply when the checks answer
// the request themselves; otherwise nothing, and `drop_body` says whether the reply must lose its
// body (HEAD served by the GET route). Reads only the request's head and changes nothing, so the
// server's head check needs no copy of it.
std::optional<http::Response> judge(const AccessSettings& settings, const http::Request& request, bool& drop_body) {
  const std::string_view path = request.path().empty() ? std::string_view("/") : request.path();
  const std::string_view method = request.method;

  const bool is_options = method == "OPTIONS";
  if (is_options) {
    // A path in the table is answered before the address and key checks. OPTIONS for another path
    // skips those checks too, and is then settled by the route test at the end.
    if (const auto allow = allow_text_for_path(path)) {
      http::Response reply(200, "text/html; charset=utf-8", std::string(*allow));
      reply.headers.add("allow", std::string(*allow));
      reply.headers.add("etag", weak_etag(*allow));
      return finished(std::move(reply));
    }
  }

  // One trailing slash is what normalisation drops for routing; the letter case stays as received,
  // so "/Health" still needs a key.
  std::string_view open_candidate = path;
  if (open_candidate.size() > 1 && open_candidate.back() == '/') open_candidate.remove_suffix(1);
  const bool open_path = open_candidate == "/health" || open_candidate == "/ready";
  if (!is_options && !open_path) {
    // An empty list switches the address check off even when enforcement is on; otherwise such a
    // setting would refuse every client.
    if (settings.enforce_ip_allowlist && !settings.allowed_ips.empty()) {
      const auto peer = peer_ip_text(request.peer);
      // With neither a usable forwarded entry nor a peer, the address is the empty string, which
      // is then compared with the list like any other.
      std::string address =
          client_ip(visible_header(request, "x-forwarded-for"), peer, settings.trusted_proxy_hops).value_or("");
      // An IPv4 client on a dual-stack socket shows up as an IPv4-mapped IPv6 address. Cutting the
      // seven-character prefix lets it match a list entry written in plain IPv4 form.
      if (address.starts_with("::ffff:")) address.erase(0, 7);
      bool listed = false;
      for (const auto& entry : settings.allowed_ips) listed = listed || entry == address;
      if (!listed) return finished(error_response(403, "Forbidden: IP not allowed"));
    }

    // A key header holding bytes outside visible ASCII counts as absent, so it is answered with
    // 401 and not 403.
    const auto presented = visible_header(request, "x-api-key");
    if (!presented || presented->empty()) return finished(auth_error_response(401, "Missing API key"));

    const KeyMatch match = lookup_api_key(*presented, settings.api_key, settings.scoped_keys);
    if (match.kind == KeyMatch::Kind::Invalid) return finished(auth_error_response(403, "Invalid API key"));

    // A master key matches neither this branch nor the one above, and so goes straight to the
    // route test without any scope.
    if (match.kind == KeyMatch::Kind::Scoped) {
      // The scope table has no HEAD rows; HEAD is allowed wherever the scope admits GET.
      const std::string_view scope_method = method == "HEAD" ? std::string_view("GET") : method;
      // Scope is tested on the folded path because that is the path used for routing. This string
      // is a local of its own since scope_path points into it.
      const std::string scope_target = normalized_target(request.target).value_or(request.target);
      const std::string_view scope_path = path_of(scope_target);
      const auto mode = request.headers.get("x-vellmor-auth-mode");
      const bool user_ingest = mode && *mode == "user-ingest";
      if (!scope_allows_route(match.scopes, scope_method, scope_path, user_ingest)) {
        const std::string names = scope_names(match.scopes);
        log::warn(kAccessTarget, "scoped API key refused: route is outside its scope",
                  {{"scopes", names}, {"method", scope_method}, {"path", scope_path}});
        return finished(auth_error_response(403, "API key not allowed for this route"));
      }
    }
  }

  // This must stay alive as long as routed_path, which points into it or, when folding failed,
  // into the request's own target.
  const auto normalized = normalized_target(request.target);
  const std::string_view routed_path = path_of(normalized ? std::string_view(*normalized) : request.target);
  drop_body = false;
  // HEAD is looked up as GET first, and drop_body tells the caller to run the GET handler and
  // discard the body.
  if (method == "HEAD" && route_is_listed("GET", routed_path)) {
    drop_body = true;
  } else if (!route_is_listed(method, routed_path)) {
    // The page names the request as it came.
    http::Response reply = finished(not_found_page(request));
    // The body goes only after the reply is finished, so its headers still describe the full page.
    if (method == "HEAD") reply.body.clear();
    return reply;
  }
  return std::nullopt;
}

// What the server's head check concluded about a request it let through, so that the layer
// does not judge the same head again.
struct HeadVerdict {
  bool drop_body = false;
};

// The layer's way in: the verdict (the head check's, else its own), then the target folded.
std::optional<http::Response> enter_access(const AccessSettings& settings, http::Request& request,
                                           std::uint32_t& note) {
  bool drop_body = false;
  // With a verdict present judge is not run a second time. A request that did not come through
  // access_server_check has none and is judged here.
  if (const auto verdict = request.extensions.take<HeadVerdict>()) {
    drop_body = verdict->drop_body;
  } else if (auto answer = judge(settings, request, drop_body)) {
    return answer;
  }
  // Folding has to wait until judging is over, because the open-path test in judge depends on the
  // letter case as received.
  auto normalized = normalized_target(request.target);
  const bool folded = normalized && *normalized != request.target;
  // Kept only when it differs from what the handler sees; the 404 page falls back to that.
  if (folded || drop_body) request.extensions.insert(OriginalRequest{received_path(request), request.method});
  // OriginalRequest was filled from these fields just above, so the target and method may be
  // overwritten only from here on.
  if (folded) request.target = std::move(*normalized);
  if (drop_body) request.method = "GET";
  // By the time the reply comes back the method reads GET, so this note is what still tells
  // leave_access that the client sent HEAD.
  note = drop_body ? 1 : 0;
  return std::nullopt;
}

void leave_access(http::Response& reply, std::uint32_t note) {
  reply = finished(std::move(reply));
  // HEAD keeps the headers of the GET reply, content-length and ETag included.
  if (note != 0) reply.body.clear();
}

}  // namespace

std::string_view scope_name(ApiScope scope) {
  // The switch has no default, which lets compilers warn when a new scope lacks a name. The return
  // below it covers values outside the enumerators.
  switch (scope) {
    case ApiScope::Web: return "web";
    case ApiScope::Functions: return "functions";
    case ApiScope::Ingest: return "ingest";
    case ApiScope::Modbus: return "modbus";
    case ApiScope::Bacnet: return "bacnet";
  }
  return "unknown";
}

// CRYPTO_memcmp takes a time that depends on the length and not on where the bytes differ. It
// reads the same number of bytes from both sides, so the sizes must be equal first. Two empty keys
// compare equal; lookup_api_key therefore skips an empty master key, and judge turns away an empty
// header beforehand.
bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

KeyMatch lookup_api_key(std::string_view presented, std::string_view api_key,
                        std::span<const ApiKeyEntry> scoped_keys) {
  if (!api_key.empty() && keys_equal(presented, api_key)) return KeyMatch{KeyMatch::Kind::Master, {}};
  KeyMatch match;
  // The loop does not stop at the first match, because one key may be entered under several
  // scopes. A key listed for both Web and Modbus comes back with both.
  for (const auto& entry : scoped_keys) {
    if (keys_equal(presented, entry.key)) match.scopes.push_back(entry.scope);
  }
  if (!match.scopes.empty()) match.kind = KeyMatch::Kind::Scoped;
  return match;
}

bool route_is_listed(std::string_view method, std::string_view path) {
  for (const auto& route : listed_routes) {
    if (same_route(route, method, path)) return true;
  }
  return false;
}

// A row that fails a test moves the search on, since several rows may name one route. For POST
// /api/v1/data/bulk without user-ingest mode the Web row is passed over, but the Ingest row can
// still match. Method and path are compared exactly, so callers pass GET for HEAD and a folded
// path.
bool scope_allows_route(std::span<const ApiScope> scopes, std::string_view method, std::string_view path,
                        bool user_ingest) {
  for (const auto& row : kScopeTable) {
    if (row.user_ingest_only && !user_ingest) continue;
    if (!same_route(row.route, method, path)) continue;
    for (const auto scope : scopes) {
      if (scope == row.scope) return true;
    }
  }
  return false;
}

std::optional<std::string_view> allow_text_for_path(std::string_view path) {
  for (const auto& row : kAllowTexts) {
    if (row.path == path) return row.allow;
  }
  return std::nullopt;
}

// Picks the forwarded entry that lies trusted_proxy_hops places from the right end, the end to
// which proxies append. For "a, b, c" and 2 hops the index is 3 - 2 = 1, which gives "b". Without
// the header, or with hops unset or zero, the peer address is used.
std::optional<std::string> client_ip(std::optional<std::string_view> forwarded_for,
                                     std::optional<std::string_view> peer_ip,
                                     std::optional<std::uint64_t> trusted_proxy_hops) {
  auto peer = [&]() -> std::optional<std::string> {
    if (!peer_ip) return std::nullopt;
    return std::string(*peer_ip);
  };
  if (!forwarded_for || !trusted_proxy_hops || *trusted_proxy_hops == 0) return peer();
  std::vector<std::string_view> pieces;
  std::string_view rest = *forwarded_for;
  while (true) {
    const auto comma = rest.find(',');
    // Empty pieces are kept and counted, so "a,,b" makes three entries.
    pieces.push_back(trim_white(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const std::uint64_t hops = *trusted_proxy_hops;
  // Fewer entries than hops means the peer address is used; the test also keeps the unsigned
  // subtraction below from wrapping around.
  if (pieces.size() < hops) return peer();
  return std::string(pieces[pieces.size() - hops]);
}

std::optional<std::string> peer_ip_text(const boost::asio::ip::tcp::endpoint& peer) {
  // A default endpoint (unspecified address, port 0) means the request came without a connection.
  if (peer.port() == 0 && peer.address().is_unspecified()) return std::nullopt;
  return peer.address().to_string();
}

void normalize_request_uri(http::Request& request) {
  // A target that cannot be folded is left as it is.
  if (auto target = normalized_target(request.target)) request.target = std::move(*target);
}

AccessCheck access_head_check(AccessSettings settings) {
  auto shared = std::make_shared<const AccessSettings>(std::move(settings));
  // The head is const here, so no verdict can be left on it and drop_body is discarded; the caller
  // learns only whether a reply was produced.
  return [shared](const http::Request& head) {
    bool drop_body = false;
    return judge(*shared, head, drop_body);
  };
}

http::HeadCheck access_server_check(AccessSettings settings) {
  auto shared = std::make_shared<const AccessSettings>(std::move(settings));
  return [shared](http::Request& head) {
    bool drop_body = false;
    auto reply = judge(*shared, head, drop_body);
    // Only a request that passed gets a verdict, and enter_access takes its presence as proof that
    // the checks were done.
    if (!reply) head.extensions.insert(HeadVerdict{drop_body});
    return reply;
  };
}

http::Layer require_api_key(AccessSettings settings) {
  auto shared = std::make_shared<const AccessSettings>(std::move(settings));
  // The layer's two halves share nothing but the note. The settings are held through the shared
  // pointer, so copies of the callable use one object.
  return http::PlainLayer{[shared](http::Request& request, std::uint32_t& note) {
                            return enter_access(*shared, request, note);
                          },
                          &leave_access};
}

}  // namespace vellmor::timescale_api
