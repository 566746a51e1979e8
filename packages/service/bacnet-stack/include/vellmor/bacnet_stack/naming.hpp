#pragma once

// Object names: every character is fixed, since names key the instance numbers and the saved
// priority arrays.

#include <string>
#include <string_view>
#include <vector>

#include "vellmor/bacnet_stack/config.hpp"

namespace vellmor::bacnet {

class ObjectRegistry;

// ASCII letters (upper-cased) and digits; every other run of characters becomes one "_",
// none at either end.
std::string sanitize_identifier(std::string_view text);
// "VM" for an empty prefix.
std::string export_object_prefix(std::string_view object_prefix);
std::string abbreviate_device_name(std::string_view device);
std::string object_field_token(std::string_view field);
// A standard field's token, or a generic field's name as its device profile maps it.
std::string field_token(const ObjectRegistry& registry, std::string_view device, std::string_view field, bool standard);

std::string build_object_name(const ObjectRegistry& registry, std::string_view object_prefix, std::string_view device,
                              std::string_view field, bool standard);
std::string zone_average_object_name(std::string_view object_prefix, std::string_view zone_abbreviation,
                                     std::string_view field);
std::string zone_average_description(std::string_view zone_name, std::string_view field);
std::string output_object_name(std::string_view object_prefix, const KyzOutputConfig& output);
std::string output_object_description(const KyzOutputConfig& output);
std::string legacy_object_name(const ObjectRegistry& registry, std::string_view device, std::string_view field,
                               bool standard);
std::string stale_flag_object_name(const std::vector<ZoneConfig>& zones, std::string_view device);

}  // namespace vellmor::bacnet
