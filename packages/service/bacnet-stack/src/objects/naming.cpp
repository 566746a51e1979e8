/*
 * Composes the names and descriptions under which objects are served. Names for export sets are
 * joined from a prefix, a zone, a device and a field token, each part sanitized on its own; legacy
 * and stale-flag names skip the sanitizing. Instance numbers are assigned by name and zone
 * averages are found again by name, so a change in spelling here makes a different object.
 */
#include "vellmor/bacnet_stack/naming.hpp"

#include <fmt/format.h>

#include "vellmor/bacnet_stack/registry.hpp"

namespace vellmor::bacnet {
namespace {

// One pass from left to right; inserted text is not searched again. `from` must not be empty,
// because an empty match would never move `at` forward.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Gives upper-case letters and digits with single underscores between them: "soil-temp (2)"
// becomes "SOIL_TEMP_2". Leading and trailing separators vanish, so text without an ASCII letter
// or digit gives an empty string.
std::string sanitize_identifier(std::string_view text) {
  std::string out;
  // Octets of a non-ASCII character are all separators, so a character becomes one "_" too.
  for (const char c : text) {
    if (is_ascii_alnum(c)) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string export_object_prefix(std::string_view object_prefix) {
  // Without the default, names built from an empty prefix would start with an underscore.
  return object_prefix.empty() ? std::string("VM") : sanitize_identifier(object_prefix);
}

std::string abbreviate_device_name(std::string_view device) {
  // The two replacements must come before the one for dashes, since their patterns contain a dash.
  // "QUAVO-E12-3" becomes "QUAVO_12-3" and then "QUAVO_12_3".
  std::string out = replace_all(std::string(device), "QUAVO-E", "QUAVO_");
  out = replace_all(std::move(out), "NIMB-E", "NIMB_");
  return replace_all(std::move(out), "-", "_");
}

std::string object_field_token(std::string_view field) {
  struct Entry {
    std::string_view field;
    std::string_view token;
  };
  static constexpr Entry kTokens[] = {
      {"soil_vwc", "WATER_CONTENT"}, {"pore_ec", "PORE_EC"},        {"bulk_ec", "BULK_EC"}, {"air_temp", "AIR_TEMP"},
      {"soil_temp", "SOIL_TEMP"},    {"humidity", "REL_HUMIDITY"}, {"vpd", "VPD"},         {"co2", "CO2"},
      {"battery_level", "BATTERY"},  {"rssi", "RSSI"},             {"snr", "SNR"},
  };
  for (const auto& entry : kTokens) {
    if (entry.field == field) return std::string(entry.token);
  }
  // An unlisted field is passed on unchanged; callers that need a clean name sanitize the result.
  return std::string(field);
}

// Standard fields use the fixed table and ignore device profiles. For others the device's
// field_map decides, and a field without an entry keeps its own name.
std::string field_token(const ObjectRegistry& registry, std::string_view device, std::string_view field, bool standard) {
  if (standard) return object_field_token(field);
  if (const DeviceProfile* profile = find_device_profile(registry.device_profiles, device)) {
    const auto mapped = profile->field_map.find(std::string(field));
    if (mapped != profile->field_map.end()) return mapped->second;
  }
  return std::string(field);
}

// With no prefix, zone abbreviation "z1", device "NIMB-E7" and the standard field "air_temp", the
// name is "VM_Z1_NIMB_7_AIR_TEMP". A device outside any zone leaves the zone part out.
std::string build_object_name(const ObjectRegistry& registry, std::string_view object_prefix, std::string_view device,
                              std::string_view field, bool standard) {
  const std::string prefix = export_object_prefix(object_prefix);
  // Abbreviate first: sanitizing turns dashes into underscores, and the device patterns would no
  // longer match.
  const std::string device_part = sanitize_identifier(abbreviate_device_name(device));
  const std::string token = sanitize_identifier(field_token(registry, device, field, standard));
  if (const ZoneConfig* zone = zone_of_device(registry.zones, device)) {
    return fmt::format("{}_{}_{}_{}", prefix, sanitize_identifier(zone->abbreviation), device_part, token);
  }
  return fmt::format("{}_{}_{}", prefix, device_part, token);
}

// Names no device, so the devices of a zone share the object. refresh_average finds the object by
// calling this again, so both places must go on using the same name.
std::string zone_average_object_name(std::string_view object_prefix, std::string_view zone_abbreviation,
                                     std::string_view field) {
  return fmt::format("{}_{}_AVG_{}", export_object_prefix(object_prefix), sanitize_identifier(zone_abbreviation),
                     sanitize_identifier(object_field_token(field)));
}

std::string zone_average_description(std::string_view zone_name, std::string_view field) {
  return fmt::format("{} average {}", zone_name, replace_all(std::string(field), "_", " "));
}

std::string output_object_name(std::string_view object_prefix, const KyzOutputConfig& output) {
  const std::string name =
      output.name.empty() ? fmt::format("{}_CH_{}", output.kyz_device_id, output.channel) : output.name;
  return fmt::format("{}_{}", export_object_prefix(object_prefix), sanitize_identifier(name));
}

std::string output_object_description(const KyzOutputConfig& output) {
  return fmt::format("Kyz {} channel {}", output.kyz_device_id, output.channel);
}

std::string legacy_object_name(const ObjectRegistry& registry, std::string_view device, std::string_view field,
                               bool standard) {
  // Unsanitized on purpose: these names predate the export sets and are persisted as they are.
  const std::string token = field_token(registry, device, field, standard);
  if (const ZoneConfig* zone = zone_of_device(registry.zones, device)) {
    // The device is left out, so devices of one zone that report the same field write to one
    // object.
    return fmt::format("VM_{}_{}", zone->abbreviation, token);
  }
  return fmt::format("{}_{}", abbreviate_device_name(device), token);
}

// Devices of a zone get the same name and so share one flag; an unzoned device has its own.
std::string stale_flag_object_name(const std::vector<ZoneConfig>& zones, std::string_view device) {
  if (const ZoneConfig* zone = zone_of_device(zones, device)) return fmt::format("VM_{}_DATA_STALE", zone->abbreviation);
  return fmt::format("{}_DATA_STALE", abbreviate_device_name(device));
}

}  // namespace vellmor::bacnet
