/*
 * Reads the bridge configuration from a poll reply in two steps. The envelope is parsed first with
 * its lists kept as raw JSON, then each list is converted to typed entries by itself. A malformed
 * list thus leaves the other lists usable.
 */
#include "vellmor/bacnet/cloud_config.hpp"

#include "vellmor/config/json.hpp"

namespace vellmor::bacnet {
namespace {

// All or nothing: one entry that cannot be read discards the whole list, so three zones with one
// bad entry give no result, not two zones. An empty array gives an empty list, which callers can
// tell from a missing or invalid one.
template <class T>
std::optional<std::vector<T>> convert_list(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<T> list;
  list.reserve(value->size());
  for (const auto& entry : *value) {
    auto read = config::read_json<T>(entry);
    if (!read) return std::nullopt;
    list.push_back(std::move(*read));
  }
  return list;
}

}  // namespace

const config::Record<ConfigData>& config_record(ConfigData*) {
  static const auto record = config::Record<ConfigData>("ConfigData")
                                 .field("zones", &ConfigData::zones)
                                 .field("device_profiles", &ConfigData::device_profiles)
                                 .field("exports", &ConfigData::exports)
                                 .field("updated_at", &ConfigData::updated_at)
                                 .whole_in_array_form();
  return record;
}

expected<ConfigResponse, std::string> parse_config_response(std::string_view body) {
  return bridge_core::parse_config_response<ConfigData>(body);
}

std::optional<std::vector<ZoneConfig>> convert_zones(const std::optional<nlohmann::json>& value) {
  return convert_list<ZoneConfig>(value);
}

std::optional<std::vector<DeviceProfile>> convert_device_profiles(const std::optional<nlohmann::json>& value) {
  return convert_list<DeviceProfile>(value);
}

std::optional<std::vector<BacnetExportSet>> convert_export_sets(const std::optional<nlohmann::json>& value) {
  return convert_list<BacnetExportSet>(value);
}

}  // namespace vellmor::bacnet
