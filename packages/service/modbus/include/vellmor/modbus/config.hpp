#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/bridge_core/common_config.hpp"
#include "vellmor/bridge_core/config_reply.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::modbus {

struct ModbusConfig {
  std::uint16_t port = 502;
  std::uint16_t block_size = 32;            // registers per device
  std::uint16_t device_block_start = 100;   // register address of the first device block
  std::uint64_t stale_threshold_secs = 25200;
  std::uint16_t max_devices = 64;
  // A connection that sends no request for this long is closed, so silent clients cannot hold an
  // address's connections for ever; 0 keeps them open.
  std::uint64_t idle_timeout_secs = 120;
  // Event loops serving the Modbus TCP connections; 0: one per core (at least two either way).
  std::uint64_t connection_threads = 0;

  friend bool operator==(const ModbusConfig&, const ModbusConfig&) = default;
};

struct ReportingConfig {
  std::string timescale_api_url;  // empty: reporting is off
  std::uint64_t interval_secs = 300;
  std::uint64_t health_timeout_secs = 25200;
  std::string api_key;

  friend bool operator==(const ReportingConfig&, const ReportingConfig&) = default;
};

struct Config {
  bridge_core::MqttConfig mqtt;
  ModbusConfig modbus;
  bridge_core::LoggingConfig logging;
  bridge_core::StateConfig state;
  ReportingConfig reporting;

  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration reply polled from the time-series API; null counts as absent.
struct ConfigData {
  std::optional<nlohmann::json> device_assignments;
  std::optional<nlohmann::json> device_profiles;
  std::optional<std::string> updated_at;

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

const config::Record<ModbusConfig>& config_record(ModbusConfig*);
const config::Record<ReportingConfig>& config_record(ReportingConfig*);
const config::Record<Config>& config_record(Config*);
const config::Record<ConfigData>& config_record(ConfigData*);

using ConfigResponse = bridge_core::ConfigResponse<ConfigData>;

struct LoadError {
  std::string message;

  const std::string& what() const { return message; }
};

// "--config <path>" from the arguments (program name first), else VELLMOR_MODBUS_CONFIG, else
// the first existing of "/etc/vellmor-modbus/config.toml" and "./config.toml", else "config.toml".
std::string resolve_config_path(const std::vector<std::string>& args,
                                const config::EnvReader& env = config::process_env());

// The file (or the defaults when there is none), the environment overrides, the normalised
// API key and the validation.
expected<Config, LoadError> load_config(const std::string& path, const config::EnvReader& env = config::process_env());

// MODBUS_PORT, MODBUS_BLOCK_START, MODBUS_STALE_THRESHOLD, MODBUS_MAX_DEVICES,
// MODBUS_IDLE_TIMEOUT, MODBUS_CONNECTION_THREADS, REPORTING_URL and REPORTING_API_KEY. Unusable numbers keep the value, with
// a warning.
void apply_modbus_env_overrides(Config& config, const config::EnvReader& env = config::process_env());

// The message of the first rule that fails.
expected<void, std::string> validate_config(const Config& config);

// A reply body; the error is the reader's text.
expected<ConfigResponse, std::string> parse_config_response(std::string_view body);

}  // namespace vellmor::modbus
