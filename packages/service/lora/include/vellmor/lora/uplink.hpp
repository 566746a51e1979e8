#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/bridge_core/uplink_event.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::lora {

// The members of the network server's uplink event that the sensor consumer reads.
struct Uplink {
  std::optional<std::uint8_t> f_port;
  std::optional<bridge_core::DeviceInfo> device_info;
  std::optional<std::vector<bridge_core::RxInfo>> rx_info;
  std::optional<std::string> data;  // base64
  std::optional<std::string> time;  // as sent; read as RFC 3339 later

  friend bool operator==(const Uplink&, const Uplink&) = default;
};

// One JSON object, read by the same member rules as the bridges read the event, with "time" a
// text besides. Other keys are skipped whatever they hold.
expected<Uplink, bridge_core::UplinkReadError> read_uplink(std::string_view body);

}  // namespace vellmor::lora
