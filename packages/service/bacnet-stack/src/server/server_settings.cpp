#include "vellmor/bacnet_stack/server_settings.hpp"

namespace vellmor::bacnet {

expected<BacnetServerSettings, std::string> server_settings_from_config(const BacnetConfig& config,
                                                                        std::shared_ptr<CommandSink> command_sink) {
  auto sources = parse_cidr_list(config.allowed_sources);
  if (!sources) return make_unexpected(std::move(sources.error()));
  BacnetServerSettings settings;
  settings.ip = config.ip;
  settings.device_name = config.device_name;
  settings.bdt_entries = config.bbmd.bdt_entries;
  settings.bbmd_enabled = config.bbmd.enabled;
  settings.allowed_sources = std::move(*sources);
  settings.command_sink = std::move(command_sink);
  settings.device_id = config.device_id;
  settings.port = config.port;
  settings.vendor_id = config.vendor_id;
  return settings;
}

}  // namespace vellmor::bacnet
