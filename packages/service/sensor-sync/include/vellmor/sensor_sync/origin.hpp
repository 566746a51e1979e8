#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::sensor_sync {

// The scheme, host and port of an absolute URL (the scheme's default port when none is written).
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::uint16_t port = 0;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

std::optional<UrlOrigin> parse_url_origin(std::string_view url);
// "https://edge.local" or "http://127.0.0.1:3001": the port only when it is not the default.
std::string edge_origin_string(const UrlOrigin& origin);
// Both parse and name the same scheme, host and port.
bool urls_share_origin(std::string_view a, std::string_view b);

}  // namespace vellmor::sensor_sync
