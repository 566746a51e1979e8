#pragma once

// The configuration sections that both bridges share: `mqtt`, `logging` and `state`.

#include <cstdint>
#include <string>
#include <string_view>

#include "vellmor/config/env.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bridge_core {

std::string default_mqtt_host();
std::string default_mqtt_topic();
std::string default_logging_level();
std::string default_state_file();

inline constexpr std::uint16_t kDefaultMqttPort = 1883;

struct MqttConfig {
  std::string host = default_mqtt_host();
  std::uint16_t port = kDefaultMqttPort;
  std::string username;  // empty: the connection carries no credentials
  std::string password;  // sent only with a non-empty username
  std::string topic = default_mqtt_topic();

  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

struct LoggingConfig {
  std::string level = default_logging_level();

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct StateConfig {
  std::string file = default_state_file();

  friend bool operator==(const StateConfig&, const StateConfig&) = default;
};

const config::Record<MqttConfig>& config_record(MqttConfig*);
const config::Record<LoggingConfig>& config_record(LoggingConfig*);
const config::Record<StateConfig>& config_record(StateConfig*);

// MQTT_HOST, MQTT_PORT, MQTT_USERNAME, MQTT_PASSWORD, MQTT_TOPIC, LOG_LEVEL and STATE_FILE, in
// this order. An unusable MQTT_PORT keeps the port and is logged as a warning.
void apply_common_env_overrides(MqttConfig& mqtt, LoggingConfig& logging, StateConfig& state,
                                const config::EnvReader& env = config::process_env());

template <class BridgeConfig>
void apply_common_env_overrides(BridgeConfig& config, const config::EnvReader& env = config::process_env()) {
  apply_common_env_overrides(config.mqtt, config.logging, config.state, env);
}

// The key without the white space around it; an error text (naming `name`, never the key) when
// it held only white space or holds a character outside "!".."~". Empty stays empty.
expected<std::string, std::string> normalize_api_key(std::string_view name, std::string_view key);

}  // namespace vellmor::bridge_core
