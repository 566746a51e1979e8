#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// A URL of a pinned Edge Server and the fingerprint pinned for its origin.
struct PinnedEdgeUrl {
  WebUrl url;
  std::string fingerprint;
};

// The URL with exactly `scheme` (https or wss), no user information, on an origin with a pin (a
// wss URL uses the pin of the https origin of the same host and port). Errors: "Edge URL is not
// valid", "Edge URL is not allowed", "This Edge has no trusted certificate".
expected<PinnedEdgeUrl, std::string> resolve_pinned_edge_url(std::string_view text, std::string_view scheme);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request of the page to a pinned Edge Server.
struct EdgeFetchRequest {
  std::string url;
  std::string method;
  HeaderPairs headers;
  std::optional<std::string> body_base64;  // none: no body
};

struct EdgeFetchResponse {
  unsigned status = 0;
  std::string status_text;  // the registry's phrase, not the server's
  HeaderPairs headers;      // names in lower case, the values of one name together
  std::string body_base64;

  // {"status", "statusText", "headers", "bodyBase64"}, in that order.
  std::string to_json() const;
};

inline constexpr std::size_t edge_fetch_body_base64_limit = 22'369'625;  // 16 MiB as Base64, plus 4
inline constexpr std::size_t edge_fetch_response_limit = 64 * 1024 * 1024;

// The IANA registry's reason phrase of the code, with "I'm a teapot" for 418; empty for a code
// without one.
std::string_view iana_reason_phrase(unsigned status);

// edge_fetch: the request over the origin's cached pinned client, whatever status it answers.
// Hop-by-hop, proxy and cookie headers never cross; set-cookie and non-ASCII answer headers are
// left out. "edge-trust:changed" when the certificate no longer matches the pin.
boost::asio::awaitable<expected<EdgeFetchResponse, std::string>> edge_fetch(EdgeFetchRequest request);

}  // namespace vellmor::edge_trust
