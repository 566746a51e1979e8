#pragma once

#include <string>
#include <string_view>

#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// The Edge Server's own name on the local network, named in the host refusal.
inline constexpr std::string_view edge_local_host_name = "vellmor-edge.local";

// "Edge must use vellmor-edge.local or a private LAN/Tailscale IP address"
std::string edge_host_refusal();

// A bare http(s) origin with path "/", plain http only towards this computer; else the error
// sentence the person sees.
expected<WebUrl, std::string> validate_edge_endpoint(std::string_view text);

// "localhost" (any letter case), 127.0.0.0/8 or ::1.
bool is_loopback_host(const WebUrl& url);

// localhost, *.local, and the private, link-local, loopback and shared (100.64.0.0/10) ranges.
bool is_allowed_edge_host(const WebUrl& url);

// The WHATWG serialization of the URL's origin: the key of pins, cached clients and approvals.
std::string edge_origin_string(const WebUrl& url);

// The endpoint serialized without its trailing "/": "https://edge.local:8443".
std::string edge_endpoint_base(const WebUrl& url);

// 1 to 4096 bytes of [A-Za-z0-9-._~]; else "Edge returned an invalid public authentication key".
expected<void, std::string> validate_anon_key(std::string_view key);

}  // namespace vellmor::edge_trust
