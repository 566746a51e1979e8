#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/bridge_core/readings.hpp"
#include "vellmor/bridge_core/uplink_event.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/protocol/sensor_payload.hpp"

// From one MQTT message of the network server to at most one reading for the bridge.
namespace vellmor::bridge_core {

// Why a message was not handled: the text of the JSON reader, the base64 decoder or the frame
// decoder. Nothing reached the sink.
struct UplinkError {
  std::string text;

  const std::string& to_string() const { return text; }
  friend bool operator==(const UplinkError&, const UplinkError&) = default;
};

// Reads the event, skips empty messages and controllers' relayed fragments, decodes the
// product's frames (ports 33, 34, 35) or else the numeric members of the server's decoded
// object, and calls the sink at most once. Skipped messages are a success. Never waits.
expected<void, UplinkError> process_uplink(std::string_view payload, const std::shared_ptr<ReadingSink>& sink);

// One frame by its port; the reading has no device name and no radio metrics yet.
expected<SensorReading, UplinkDecodeError> decode_sensor_payload(std::uint8_t port,
                                                                 std::span<const std::uint8_t> frame);

// Controllers relay their sensors on port 35 under their own names; those frames are not ours.
bool is_relayed_controller_fragment(std::string_view device_name);

struct RadioMetrics {
  std::optional<double> rssi;
  std::optional<double> snr;

  friend bool operator==(const RadioMetrics&, const RadioMetrics&) = default;
};

// The best rssi and the best snr over the receiving gateways (not necessarily the same one);
// a value at the floor (-200 dBm, -20 dB) or below counts as absent.
RadioMetrics best_radio_metrics(const std::optional<std::vector<RxInfo>>& rx_info);

using protocol::vpd_from_fahrenheit;

using GenericFields = std::vector<std::pair<std::string, double>>;

// The numeric and boolean members of a decoded object in ascending key order; nothing for
// any other JSON value.
GenericFields generic_fields_from_object(const nlohmann::json& object);

}  // namespace vellmor::bridge_core
