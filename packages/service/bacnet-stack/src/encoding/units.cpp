/*
 * Chooses the BACnet unit for a field from its name. bacnet_unit_for_field looks up known sensor
 * fields by exact name, while bacnet_unit_for_generic_field searches other names for telling
 * words, ignoring ASCII case. Both fall back to kNoUnits.
 */
#include "vellmor/bacnet_stack/units.hpp"

#include <initializer_list>

namespace vellmor::bacnet {
namespace {

// Changes ASCII letters alone and ignores the locale; octets of other characters pass through and
// must match exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (contains_ignore_ascii_case(text, needle)) return true;
  }
  return false;
}

}  // namespace

// Tries each start position in turn. An empty needle matches any text.
bool contains_ignore_ascii_case(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < needle.size() && same; ++i) same = fold(text[at + i]) == fold(needle[i]);
    if (same) return true;
  }
  return false;
}

std::uint32_t bacnet_unit_for_generic_field(std::string_view field) {
  // First match wins: "battery_temp" is a temperature, "battery_voltage" a voltage.
  if (contains_any(field, {"temp", "temperature"})) return units::kDegreesCelsius;
  // Ahead of the battery test, so "battery_rh" is a humidity and not a percentage.
  if (contains_any(field, {"humid", "rh"})) return units::kPercentRelativeHumidity;
  if (contains_any(field, {"co2", "carbon_dioxide"})) return units::kPartsPerMillion;
  if (contains_any(field, {"pressure", "baro"})) return units::kPascals;
  // Needed before the next test, which takes any other name with "battery" in it for a charge
  // level.
  if (contains_ignore_ascii_case(field, "battery") && contains_ignore_ascii_case(field, "volt")) return units::kVolts;
  if (contains_any(field, {"battery", "percent"})) return units::kPercent;
  if (contains_any(field, {"voltage", "volt"})) return units::kVolts;
  return units::kNoUnits;
}

std::uint32_t bacnet_unit_for_field(std::string_view field) {
  struct Entry {
    std::string_view field;
    std::uint32_t unit;
  };
  // The sensors report temperatures in Fahrenheit and conductivity in mS/cm.
  static constexpr Entry kUnits[] = {
      {"vpd", units::kKilopascals},
      {"co2", units::kPartsPerMillion},
      {"pore_ec", units::kMillisiemensPerCentimeter},
      {"bulk_ec", units::kMillisiemensPerCentimeter},
      {"soil_vwc", units::kPercent},
      {"air_temp", units::kDegreesFahrenheit},
      {"soil_temp", units::kDegreesFahrenheit},
      {"humidity", units::kPercentRelativeHumidity},
      {"battery_level", units::kPercent},
  };
  for (const auto& entry : kUnits) {
    // The whole name must match, case included: "Humidity" gets kNoUnits.
    if (entry.field == field) return entry.unit;
  }
  return units::kNoUnits;
}

}  // namespace vellmor::bacnet
