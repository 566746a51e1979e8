#pragma once

// The bridge configuration stored in the time-series API, as the bridge reads its reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/bacnet_stack/config.hpp"
#include "vellmor/bridge_core/config_reply.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

// The three lists stay raw until a document is applied; null counts as absent.
struct ConfigData {
  std::optional<nlohmann::json> zones;
  std::optional<nlohmann::json> device_profiles;
  std::optional<nlohmann::json> exports;
  std::optional<std::string> updated_at;

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

const config::Record<ConfigData>& config_record(ConfigData*);

using ConfigResponse = bridge_core::ConfigResponse<ConfigData>;

// A reply body; the error is the reader's text.
expected<ConfigResponse, std::string> parse_config_response(std::string_view body);

// A held list member as typed entries: nothing when it is absent, not an array, or holds one
// entry its type's reader refuses (the whole list is then dropped).
std::optional<std::vector<ZoneConfig>> convert_zones(const std::optional<nlohmann::json>& value);
std::optional<std::vector<DeviceProfile>> convert_device_profiles(const std::optional<nlohmann::json>& value);
std::optional<std::vector<BacnetExportSet>> convert_export_sets(const std::optional<nlohmann::json>& value);

}  // namespace vellmor::bacnet
