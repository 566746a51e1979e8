#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

inline constexpr std::size_t kBacnetPointLimit = 32;
inline constexpr std::size_t kSensorLinkLimit = 16;
inline constexpr std::size_t kSensorLinkZoneBytes = 16;

// The bacnet_config_set body from the payload's `config` object: the controller's own BACnet device
// (BACnet/IP or MS/TP) and the points it publishes.
expected<std::vector<std::uint8_t>, std::string> encode_bacnet_config_body(const nlohmann::json& config);

// The sensor_links_set body from the payload's `links` object: which printed sensor serial belongs to
// which zone and channel.
expected<std::vector<std::uint8_t>, std::string> encode_sensor_links_body(const nlohmann::json& links);

}  // namespace vellmor::protocol
