/*
 * Renders readings and decode errors as one-line text for people to read. The debug_text overloads
 * share helpers for strings, numbers and optional values, so the notation stays the same across
 * them.
 */
#include "vellmor/bridge_core/readings.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/json/number_text.hpp"

namespace vellmor::bridge_core {
namespace {

std::string quoted(const std::string& text) {
  // Yields a quoted, escaped JSON string on one line with non-ASCII text left as it is. The
  // replace handler substitutes bytes that are not valid UTF-8, where the default would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string number(double value) {
  // NaN and infinities are handled before the JSON number formatter, as JSON has no form for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return json::double_text_form(value);
}

// Keeps a missing value (None) apart from a measured zero, which is wrapped in Some.
std::string optional_number(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", number(*value)) : "None";
}

}  // namespace

// Arguments are matched to placeholders by position, so a new field must be added at the same
// place in both lists.
std::string debug_text(const SensorReading& r) {
  return fmt::format(
      "SensorReading {{ device_name: {}, port: {}, battery_level: {}, air_temp: {}, humidity: {}, vpd: {}, "
      "soil_vwc: {}, pore_ec: {}, bulk_ec: {}, soil_temp: {}, co2: {}, rssi: {}, snr: {} }}",
      quoted(r.device_name), r.port, optional_number(r.battery_level), optional_number(r.air_temp),
      optional_number(r.humidity), optional_number(r.vpd), optional_number(r.soil_vwc), optional_number(r.pore_ec),
      optional_number(r.bulk_ec), optional_number(r.soil_temp), optional_number(r.co2), optional_number(r.rssi),
      optional_number(r.snr));
}

std::string debug_text(const GenericReading& r) {
  std::string fields;
  for (const auto& [name, value] : r.fields) {
    if (!fields.empty()) fields += ", ";
    fields += fmt::format("({}, {})", quoted(name), number(value));
  }
  return fmt::format("GenericReading {{ device_name: {}, fields: [{}], rssi: {}, snr: {} }}", quoted(r.device_name),
                     fields, optional_number(r.rssi), optional_number(r.snr));
}

std::string debug_text(const UplinkDecodeError& error) {
  return std::visit(
      [](const auto& reason) -> std::string {
        using Reason = std::decay_t<decltype(reason)>;
        // A short payload reads PayloadTooShort { expected: 11, got: 4 }. The other branch needs a
        // port member, so a new reason without one fails to compile.
        if constexpr (std::is_same_v<Reason, protocol::PayloadTooShort>) {
          return fmt::format("PayloadTooShort {{ expected: {}, got: {} }}", reason.expected, reason.got);
        } else {
          return fmt::format("UnsupportedPort({})", reason.port);
        }
      },
      error.reason);
}

}  // namespace vellmor::bridge_core
