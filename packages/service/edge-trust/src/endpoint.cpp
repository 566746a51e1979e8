/*
 * Checks the address and the public key of an Edge, and turns an accepted URL into plain strings.
 * validate_edge_endpoint settles the shape and the scheme of an address, while
 * is_allowed_edge_host separately decides whether the host is local or private, so a caller that
 * needs both answers must ask for both. The decisions rest on the text alone: no name is resolved
 * and no connection is opened.
 */
#include "vellmor/edge_trust/endpoint.hpp"

#include "ascii.hpp"
#include "unicode_space.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "vellmor/http/url.hpp"

namespace vellmor::edge_trust {
namespace {

}  // namespace

std::string edge_host_refusal() {
  return "Edge must use " + std::string(edge_local_host_name) + " or a private LAN/Tailscale IP address";
}

expected<WebUrl, std::string> validate_edge_endpoint(std::string_view text) {
  if (text.empty() || text.size() > 2048 || detail::trim_unicode_white_space(text).size() != text.size()) {
    return make_unexpected(std::string("Edge endpoint has an invalid length or surrounding whitespace"));
  }
  auto url = parse_web_url(text);
  if (!url) return make_unexpected(std::string("Edge endpoint must be a valid HTTP(S) origin"));
  // The port is optional: an absent one passes this test and only an explicit 0 fails it.
  const bool origin_only = (url->scheme == "https" || url->scheme == "http") && !url->host.empty() &&
                           url->username.empty() && url->password.empty() && url->path == "/" && !url->query &&
                           !url->fragment && url->port != 0;
  if (!origin_only) {
    return make_unexpected(std::string("Edge endpoint must be an origin without credentials, a path, or query"));
  }
  if (url->scheme == "http" && !is_loopback_host(*url)) {
    return make_unexpected(std::string("Remote Edge connections require HTTPS"));
  }
  url->path = "/";
  return std::move(*url);
}

bool is_loopback_host(const WebUrl& url) { return !url.host.empty() && http::is_loopback_host(url.host); }

bool is_allowed_edge_host(const WebUrl& url) {
  if (url.host.empty()) return false;
  const std::string host = detail::ascii_lowered(url.host);
  if (host == "localhost") return true;
  if (host.size() >= 6 && host.ends_with(".local")) return true;
  // inet_pton takes no brackets, so an IPv6 host must lose them first.
  const std::string address = detail::unbracketed(host);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    const unsigned a = bytes[0];
    const unsigned b = bytes[1];
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 100 && b >= 64 && b <= 127);
  }
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    // The top 16 bits settle the prefix: 0xfd12 & 0xfe00 gives 0xfc00, and 0xfebf & 0xffc0 gives
    // 0xfe80.
    const unsigned first = (unsigned{bytes[0]} << 8) | bytes[1];
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (first & 0xfe00) == 0xfc00 || bytes == loopback || (first & 0xffc0) == 0xfe80;
  }
  return false;
}

std::string edge_origin_string(const WebUrl& url) { return url.origin(); }

std::string edge_endpoint_base(const WebUrl& url) {
  std::string text = url.serialize();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

expected<void, std::string> validate_anon_key(std::string_view key) {
  // These are the characters a URL carries without percent-encoding.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  bool ok = !key.empty() && key.size() <= 4096;
  for (const char c : key) ok = ok && allowed(c);
  if (!ok) return make_unexpected(std::string("Edge returned an invalid public authentication key"));
  return {};
}

}  // namespace vellmor::edge_trust
