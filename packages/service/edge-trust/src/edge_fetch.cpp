/*
 * Carries a page's HTTPS request to an Edge Server that already has a pin, and hands the answer
 * back in a form that fits JSON. The URL is resolved to its pin first, then the cached client for
 * that origin is fetched, the method, headers and body are checked or filtered, and the request is
 * sent. The answer comes back with a standard status phrase, filtered headers and a base64 body.
 * The URL check also accepts wss as the wanted scheme, using the pin of the matching https origin.
 */
#include "vellmor/edge_trust/edge_fetch.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "ascii.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"

namespace vellmor::edge_trust {
namespace {

// Connection-level, proxy and cookie fields: the client and the desktop own these, never the page.
constexpr std::array<std::string_view, 10> dropped_request_headers = {
    "te",         "host",           "cookie",           "upgrade", "trailer", "connection", "keep-alive",
    "content-length", "transfer-encoding", "proxy-authorization"};

// The characters HTTP allows in a token. Spaces, "/" and control characters are not among them, so
// a method cannot break out of the request line.
bool is_method_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_method_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_method_char(c)) return false;
  }
  return true;
}

struct Phrase {
  unsigned status;
  std::string_view text;
};

// A status missing here, such as 306 or 599, gets an empty phrase.
constexpr Phrase iana_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The answer's fields as a header map yields them: names in lower case in the order each first
// appears, all values of a name together.
HeaderPairs filtered_response_headers(const http::Headers& headers) {
  // The map sorts by name, so this list keeps the order of first appearance. Fields A: 1, B: 2, a:
  // 3 come out as a: 1, a: 3, b: 2.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  for (const auto& field : headers) {
    auto name = detail::ascii_lowered(field.name);
    // Cookies stay away from the page. A value with other bytes drops only that value: further
    // values of the same name are kept, and a name with none left does not appear.
    if (name == "set-cookie" || !detail::is_tab_or_visible_ascii(field.value)) continue;
    auto [slot, fresh] = values.try_emplace(name);
    if (fresh) order.push_back(name);
    slot->second.push_back(field.value);
  }
  HeaderPairs out;
  for (const auto& name : order) {
    // Moving the values out is fine because each name is in the order list once.
    for (auto& value : values[name]) out.emplace_back(name, std::move(value));
  }
  return out;
}

}  // namespace

// The scheme must be given in lower case, since it is compared with the parser's lowered one. A
// URL with a user name or password is refused even when its host is pinned.
expected<PinnedEdgeUrl, std::string> resolve_pinned_edge_url(std::string_view text, std::string_view scheme) {
  auto url = parse_web_url(text);
  if (!url) return make_unexpected(std::string("Edge URL is not valid"));
  if (url->scheme != scheme || !url->username.empty() || !url->password.empty()) {
    return make_unexpected(std::string("Edge URL is not allowed"));
  }
  WebUrl lookup = *url;
  if (scheme == "wss") {
    lookup.scheme = "https";
    // wss and https share the default port, so the port the parser dropped stays right.
    if (!lookup.special) return make_unexpected(std::string("Edge URL is not valid"));
  }
  auto pin = pinned_fingerprint_for_origin(edge_origin_string(lookup));
  if (!pin) return make_unexpected(std::string("This Edge has no trusted certificate"));
  return PinnedEdgeUrl{std::move(*url), std::move(*pin)};
}

// The returned view points at static text, so it stays valid for the life of the program.
std::string_view iana_reason_phrase(unsigned status) {
  for (const auto& phrase : iana_phrases) {
    if (phrase.status == status) return phrase.text;
  }
  return {};
}

std::string EdgeFetchResponse::to_json() const {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["statusText"] = status_text;
  // Set before the loop so that an answer without headers gives [] and not null.
  out["headers"] = nlohmann::ordered_json::array();
  // Each header becomes a two-element array, not an object key, so repeated names survive.
  for (const auto& [name, value] : headers) out["headers"].push_back({name, value});
  out["bodyBase64"] = body_base64;
  return out.dump();
}

boost::asio::awaitable<expected<EdgeFetchResponse, std::string>> edge_fetch(EdgeFetchRequest request) {
  auto resolved = resolve_pinned_edge_url(request.url, "https");
  if (!resolved) co_return make_unexpected(std::move(resolved.error()));
  // Read again: a pin removed since the resolution means no client.
  auto client = cached_pinned_edge_client(edge_origin_string(resolved->url));
  if (!client) co_return make_unexpected(std::move(client.error()));
  // A missing pin is a successful result holding a null client, so the check above does not catch
  // it.
  if (!*client) co_return make_unexpected(std::string("This Edge has no trusted certificate"));

  http::ClientRequest outgoing;
  // Applied to every method, so "patch" is sent as PATCH and a custom method is raised to upper
  // case too.
  outgoing.method = detail::ascii_uppered(request.method);
  // An empty method is refused here as well.
  if (!is_method_token(outgoing.method)) co_return make_unexpected(std::string("HTTP method is not valid"));
  outgoing.url = resolved->url.serialize();
  for (auto& [name, value] : request.headers) {
    // Compared in lower case, so "Host" is caught like "host". A listed header is skipped silently
    // and the request still goes out.
    const auto lowered = detail::ascii_lowered(name);
    if (std::find(dropped_request_headers.begin(), dropped_request_headers.end(), lowered) !=
        dropped_request_headers.end()) {
      continue;
    }
    // The client refuses an invalid name or value before anything is sent.
    outgoing.headers.add(std::move(name), std::move(value));
  }
  if (request.body_base64) {
    // The limit counts base64 characters, before decoding, so an oversized body is never decoded.
    // Four characters carry at most three bytes.
    if (request.body_base64->size() > edge_fetch_body_base64_limit) {
      co_return make_unexpected(std::string("Request body is too large"));
    }
    auto body = crypto::decode_base64(*request.body_base64);
    if (!body) co_return make_unexpected(std::string("Request body is not valid"));
    outgoing.body.assign(body->begin(), body->end());
    // Frees the encoded text now; the coroutine would otherwise hold it beside the decoded body
    // until the answer arrives.
    request.body_base64.reset();
  }

  // The local shared pointer keeps the client alive during the wait, even if its cache entry is
  // evicted meanwhile.
  auto answer = co_await (*client)->request(std::move(outgoing));
  if (!answer) {
    if (answer.error().kind == http::ClientError::Kind::TooLarge) {
      co_return make_unexpected(std::string("Edge response is too large"));
    }
    // Relies on the wording of the pin refusal, as connect.cpp does, but case-sensitively. The
    // code carries no fingerprints, because no probe was made here.
    if (answer.error().text.find("does not match the pin") != std::string::npos) {
      co_return make_unexpected(std::string("edge-trust:changed"));
    }
    co_return make_unexpected("Edge request failed: " + answer.error().text);
  }
  // The shared client cuts an error answer's long body where a 2xx one fails: both are refused here.
  if (answer->body_cut || answer->body.size() > edge_fetch_response_limit) {
    co_return make_unexpected(std::string("Edge response is too large"));
  }
  EdgeFetchResponse out;
  // Any status counts as success at this level: a 404 or 500 is returned to the page with its
  // body, and errors are kept for requests that gave no usable answer.
  out.status = answer->status;
  // Taken from the table, so the phrase the server sent never reaches the page.
  out.status_text = std::string(iana_reason_phrase(answer->status));
  out.headers = filtered_response_headers(answer->headers);
  out.body_base64 = crypto::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(answer->body.data()), answer->body.size()));
  co_return out;
}

}  // namespace vellmor::edge_trust
