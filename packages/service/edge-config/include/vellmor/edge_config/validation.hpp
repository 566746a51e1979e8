#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vellmor/edge_config/backend.hpp"
#include "vellmor/edge_config/config_error.hpp"
#include "vellmor/edge_config/credential.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::log {
class Logger;
}

namespace vellmor::edge {

struct ValidationOptions {
  // For the credential's expiry; the system clock when empty.
  SystemClock now;
  // Receives the events raised while the back end is built (the deprecated auth_token warning);
  // the daemon validates before logging exists, so it passes none and they are dropped.
  log::Logger* events = nullptr;
};

// Checks what reading cannot and builds the controller back end: none when there are no
// [[kyz_links]]. Errors: "failed to initialize Controller link backend during config
// validation", then the LinkError's text ("configuration error: {}").
expected<std::shared_ptr<ControllerLinkBackend>, ConfigError> validate_service_config(
    const ServiceConfig& config, const ValidationOptions& options = {});

// What start-up and --check-config both go through, so that they refuse the same files.
struct CheckedConfig {
  ServiceConfig config;
  std::uint32_t file_mode = 0;  // for warn_if_config_exposed once logging exists
  std::shared_ptr<ControllerLinkBackend> backend;  // none without [[kyz_links]]
};

// Reads the file (load_service_config), then validates it (validate_service_config).
expected<CheckedConfig, ConfigError> read_and_validate_config(const std::filesystem::path& path,
                                                              const ValidationOptions& options = {});

// Chooses and builds the back end for a configuration with at least one link; the error is the
// bare LinkError.
expected<std::shared_ptr<ControllerLinkBackend>, LinkError> select_controller_backend(
    const ServiceConfig& config, const ValidationOptions& options = {});

// A name that may stand in a REST path unquoted: ASCII letters, digits and '_', not starting with
// a digit, at most 63 characters (PostgreSQL's limit).
bool is_plain_identifier(std::string_view name);

// Nothing when the sensor block fits, else the reason: "max_sensors must be between 1 and 8, got
// {}" or "sensor-central register span 0x{:04X} + {} registers exceeds 0xFFFF".
std::optional<std::string> validate_sensor_central(const KyzSensorCentralConfig& settings);

// The Supabase settings the commissioning of controllers uses.
struct InventorySettings {
  std::string supabase_url;  // trimmed, without trailing "/"
  std::string service_role_key;  // trimmed

  friend bool operator==(const InventorySettings&, const InventorySettings&) = default;
};

struct InventoryCheck {
  std::optional<InventorySettings> settings;
  // When set: "Controller inventory configuration error: {}", the `error` field of the WARN
  // "Controller factory inventory is misconfigured; Controller commissioning will fail closed".
  std::optional<std::string> warning;
};

// Warns only; made at start-up when [api] is present.
InventoryCheck check_inventory_settings(const StorageConfig& storage);

// Logs that check's WARN (target vellmor_edge_daemon) when it has one, and hands back the settings.
std::optional<InventorySettings> check_inventory_settings(const StorageConfig& storage, log::Logger& logger);

// WARN "configuration file is readable by group or other users" {path, mode} (target
// vellmor_edge_daemon) when the mode grants group or others any access; true when it warned.
bool warn_if_config_exposed(const std::filesystem::path& path, std::uint32_t mode, log::Logger& logger);

}  // namespace vellmor::edge
