#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::lora {

struct BrokerAddress {
  std::string host;
  std::uint16_t port = 1883;

  friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

// Host and port of a broker URL: "mqtt://" or "tcp://" (lower case) or no scheme, then host,
// "[IPv6]" or a bare IPv6 address, and an optional port (1883 when absent); trailing "/" are
// dropped, anything else stays part of the host or the port. Nothing when the host or a given
// port is empty or unreadable, and for a URL with user-info ("@"): credentials come from their
// own settings, and one inside the URL would end up in the host and in log lines.
std::optional<BrokerAddress> parse_mqtt_url(std::string_view url);

}  // namespace vellmor::lora
