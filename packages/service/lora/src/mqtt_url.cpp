/*
 * Splits a broker URL into host and port, giving nullopt for text it cannot use. The scheme is
 * optional, and the port is 1883 unless the text names one.
 */
#include "vellmor/lora/mqtt_url.hpp"

#include <algorithm>

namespace vellmor::lora {
namespace {

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so value stays below 655360 and cannot overflow however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<BrokerAddress> parse_mqtt_url(std::string_view url) {
  for (const std::string_view scheme : {"mqtt://", "tcp://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string_view authority = url;
  // User information is refused; lora_main supplies credentials separately.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::optional<std::uint16_t> port = 1883;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:1884" gives host "::1" and port 1884.
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = read_port(rest.substr(1));
    }
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    port = read_port(authority.substr(colon + 1));
  } else {
    // No colon means a plain name, and several mean a bare IPv6 address such as "::1"; neither
    // carries a port.
    host = authority;
  }
  if (host.empty() || !port) return std::nullopt;
  return BrokerAddress{std::string(host), *port};
}

}  // namespace vellmor::lora
