/*
 * Turns a UDP source into text and back, and builds the server settings from the configuration
 * section, refusing the whole configuration when one allow-list entry does not parse.
 */
#include "vellmor/bacnet_stack/server_settings.hpp"

#include <fmt/format.h>

#include "vellmor/config/env.hpp"

namespace vellmor::bacnet {

std::string UdpSource::to_string() const {
  return address.v6 ? fmt::format("[{}]:{}", address.to_string(), port) : fmt::format("{}:{}", address.to_string(), port);
}

// Splits at the last colon, because an IPv6 address has colons of its own: "[fd00::1]:47808" gives
// the host "[fd00::1]" and the port 47808.
std::optional<UdpSource> UdpSource::parse(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto address = IpAddress::parse(host);
  const auto port = config::parse_decimal(text.substr(colon + 1), 65535);
  if (!address || !port || address->v6 != bracketed) return std::nullopt;
  return UdpSource{*address, static_cast<std::uint16_t>(*port)};
}

expected<BacnetServerSettings, std::string> server_settings_from_config(const BacnetConfig& config,
                                                                        std::shared_ptr<CommandSink> command_sink) {
  // Parsed before any field is filled, so that a bad entry gives an error and no settings.
  auto sources = parse_cidr_list(config.allowed_sources);
  if (!sources) return make_unexpected(std::move(sources.error()));
  BacnetServerSettings settings;
  settings.ip = config.ip;
  settings.device_name = config.device_name;
  settings.bdt_entries = config.bbmd.bdt_entries;
  settings.bbmd_enabled = config.bbmd.enabled;
  settings.allowed_sources = std::move(*sources);
  settings.command_sink = std::move(command_sink);
  settings.device_id = config.device_id;
  settings.port = config.port;
  settings.vendor_id = config.vendor_id;
  return settings;
}

}  // namespace vellmor::bacnet
