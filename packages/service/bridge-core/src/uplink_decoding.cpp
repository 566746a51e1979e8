/*
 * Turns one uplink event into a reading for the sink. The event is parsed first, then its binary
 * frame is decoded by port; if there is no usable frame or the port is unsupported, the numeric
 * members of the event's decoded object are used instead. Uplinks with nothing to decode are
 * logged and count as success, while malformed input returns an error. The best signal values
 * among the gateways are added to either kind of reading.
 */
#include "vellmor/bridge_core/uplink_decoding.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bridge_core {
namespace {

constexpr std::string_view kUplinkDecodingTarget = "vellmor_bridge_core::mqtt";
// The floors are starting values for the search of the best signal and also mean "nothing found":
// a value at or below its floor is reported as absent.
constexpr double kRssiFloor = -200.0;
constexpr double kSnrFloor = -20.0;

vellmor::unexpected<UplinkError> fail(std::string text) { return make_unexpected(UplinkError{std::move(text)}); }

bool has_field(const GenericFields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; });
}

// NaN compares false, so it never replaces the running value.
void keep_larger(double& best, const std::optional<double>& candidate) {
  if (candidate && *candidate > best) best = *candidate;
}

}  // namespace

// Leaves device_name, rssi and snr unset, since the frame does not carry them; process_uplink
// fills them in.
expected<SensorReading, UplinkDecodeError> decode_sensor_payload(std::uint8_t port,
                                                                 std::span<const std::uint8_t> frame) {
  auto decoded = protocol::decode_sensor_payload(port, frame);
  if (!decoded) return make_unexpected(decoded.error());
  SensorReading reading;
  reading.port = port;
  reading.battery_level = decoded->battery_level;
  reading.air_temp = decoded->air_temp;
  reading.humidity = decoded->humidity;
  reading.vpd = decoded->vpd;
  reading.soil_vwc = decoded->soil_vwc;
  reading.pore_ec = decoded->pore_ec;
  reading.bulk_ec = decoded->bulk_ec;
  reading.soil_temp = decoded->soil_temp;
  reading.co2 = decoded->co2;
  return reading;
}

bool is_relayed_controller_fragment(std::string_view device_name) {
  return protocol::is_controller_device_name(device_name);
}

// Picks each maximum on its own, so the two may come from different gateways: entries (-110, 5.5)
// and (-87, -3) give rssi -87 and snr 5.5.
RadioMetrics best_radio_metrics(const std::optional<std::vector<RxInfo>>& rx_info) {
  if (!rx_info) return {};
  double rssi = kRssiFloor;
  double snr = kSnrFloor;
  for (const auto& entry : *rx_info) {
    keep_larger(rssi, entry.rssi);
    keep_larger(snr, entry.snr);
  }
  RadioMetrics metrics;
  if (rssi > kRssiFloor) metrics.rssi = rssi;
  if (snr > kSnrFloor) metrics.snr = snr;
  return metrics;
}

// Keeps booleans as 1 or 0 and numbers as doubles. Strings, nulls and nested values are dropped,
// and a value that is not an object gives no fields.
GenericFields generic_fields_from_object(const nlohmann::json& object) {
  GenericFields fields;
  if (!object.is_object()) return fields;
  // The object's keys are held sorted byte by byte, a repeated key with its last value.
  for (const auto& [key, value] : object.items()) {
    if (value.is_boolean()) {
      fields.emplace_back(key, value.get<bool>() ? 1.0 : 0.0);
    } else if (value.is_number()) {
      fields.emplace_back(key, value.get<double>());
    }
  }
  return fields;
}

expected<void, UplinkError> process_uplink(std::string_view payload, const std::shared_ptr<ReadingSink>& sink) {
  auto read = read_chirpstack_uplink(payload);
  if (!read) return fail(read.error().to_string());
  const ChirpStackUplink& uplink = *read;

  // A view into the parsed event, which lives until the function returns; the readings get their
  // own copy of the name.
  const std::string_view device =
      uplink.device_info && uplink.device_info->device_name ? std::string_view(*uplink.device_info->device_name)
                                                            : std::string_view("unknown");
  // A missing port is treated like port 0, which skips frame decoding and leaves only the object.
  const std::uint8_t port = uplink.f_port.value_or(0);
  const bool has_data = uplink.data && !uplink.data->empty();

  if (!has_data && !uplink.object) {
    log::debug(kUplinkDecodingTarget, "skipping uplink with no data or object");
    return {};
  }
  // Checked before any decoding, so the object of such a fragment is ignored along with its frame.
  if (port == 35 && is_relayed_controller_fragment(device)) {
    log::debug(kUplinkDecodingTarget, "ignoring a controller's relayed sensor fragment", {{"device", device}});
    return {};
  }
  const RadioMetrics metrics = best_radio_metrics(uplink.rx_info);

  if (has_data && port != 0) {
    auto frame = crypto::decode_base64(*uplink.data);
    if (!frame) return fail(frame.error().to_string());
    auto decoded = decode_sensor_payload(port, *frame);
    if (decoded) {
      SensorReading& reading = *decoded;
      reading.device_name = std::string(device);
      reading.rssi = metrics.rssi;
      reading.snr = metrics.snr;
      log::info(kUplinkDecodingTarget, fmt::format("decoded Vellmor uplink from {}", device), {{"device", device}, {"port", port}});
      if (log::enabled(log::Level::Debug, kUplinkDecodingTarget)) {
        log::debug(kUplinkDecodingTarget, "", {{"reading", debug_text(reading)}});
      }
      if (sink) sink->on_reading(reading);
      return {};
    }
    // Only an unsupported port falls through to the object. Any other decoding error ends the
    // uplink, even when an object is present.
    if (!std::holds_alternative<protocol::UnsupportedPort>(decoded.error().reason)) {
      return fail(decoded.error().to_string());
    }
  }

  if (uplink.object && uplink.object->is_object()) {
    GenericFields fields = generic_fields_from_object(*uplink.object);
    // Tested before the signal values are added, so an object without numeric members does not
    // become a reading made of rssi and snr alone.
    if (!fields.empty()) {
      // What the server's codec reported under these names wins over the gateways' values.
      if (metrics.rssi && !has_field(fields, "rssi")) fields.emplace_back("rssi", *metrics.rssi);
      if (metrics.snr && !has_field(fields, "snr")) fields.emplace_back("snr", *metrics.snr);
      // The fields are moved here, so the count logged below is taken from the new reading.
      GenericReading generic{std::string(device), std::move(fields), metrics.rssi, metrics.snr};
      log::info(kUplinkDecodingTarget, fmt::format("decoded generic uplink from {}", device),
                {{"device", device}, {"port", port}, {"fields", generic.fields.size()}});
      if (log::enabled(log::Level::Debug, kUplinkDecodingTarget)) {
        log::debug(kUplinkDecodingTarget, "", {{"generic", debug_text(generic)}});
      }
      if (sink) sink->on_generic_reading(generic);
      return {};
    }
  }

  log::debug(kUplinkDecodingTarget, "no decodable data in uplink", {{"device", device}, {"port", port}});
  return {};
}

}  // namespace vellmor::bridge_core
