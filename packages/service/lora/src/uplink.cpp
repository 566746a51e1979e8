#include "vellmor/lora/uplink.hpp"

#include <utility>

namespace vellmor::lora {

expected<Uplink, bridge_core::UplinkReadError> read_uplink(std::string_view body) {
  namespace members = bridge_core::uplink_members;
  auto parsed = members::parse_event_json(body);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  const nlohmann::json& event = *parsed;
  if (!event.is_object()) return make_unexpected(members::invalid_type(event, "struct Uplink", ""));

  static const nlohmann::json null_value;
  const auto member = [&](const char* key) -> const nlohmann::json& {
    const auto it = event.find(key);
    return it == event.end() ? null_value : *it;
  };

  Uplink uplink;
  auto port = members::read_port(member("fPort"), "fPort");
  if (!port) return make_unexpected(std::move(port.error()));
  uplink.f_port = *port;
  auto device_info = members::read_device_info(member("deviceInfo"), "deviceInfo");
  if (!device_info) return make_unexpected(std::move(device_info.error()));
  uplink.device_info = std::move(*device_info);
  auto rx_info = members::read_rx_info_list(member("rxInfo"), "rxInfo");
  if (!rx_info) return make_unexpected(std::move(rx_info.error()));
  uplink.rx_info = std::move(*rx_info);
  auto data = members::read_text(member("data"), "data");
  if (!data) return make_unexpected(std::move(data.error()));
  uplink.data = std::move(*data);
  auto time = members::read_text(member("time"), "time");
  if (!time) return make_unexpected(std::move(time.error()));
  uplink.time = std::move(*time);
  return uplink;
}

}  // namespace vellmor::lora
