/*
 * Supplies defaults, field descriptions and environment overrides for the settings the bridges
 * share, and checks API keys. The config_record overloads tie key names to struct members.
 * apply_common_env_overrides then writes into structs that are already filled, so it has to run
 * after the values it should win over. normalize_api_key stands apart and touches no shared state.
 */
#include "vellmor/bridge_core/common_config.hpp"

#include <fmt/format.h>

#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bridge_core {
namespace {

constexpr std::string_view kCommonConfigTarget = "vellmor_bridge_core::config";

}  // namespace

std::string default_mqtt_host() { return "localhost"; }
// In MQTT "+" matches exactly one topic level, so application/7/device/ab/event/up matches and
// application/7/device/ab/event/join does not.
std::string default_mqtt_topic() { return "application/+/device/+/event/up"; }
std::string default_logging_level() { return "info"; }
std::string default_state_file() { return "/var/lib/vellmor-bridge/state.json"; }

// The unnamed pointer only selects the overload and is never read, so a null MqttConfig* will do.
// The record is a function-local static: built on the first call, then handed out by reference.
const config::Record<MqttConfig>& config_record(MqttConfig*) {
  static const auto record = config::Record<MqttConfig>("MqttConfig")
                                 .field("host", &MqttConfig::host)
                                 .field("port", &MqttConfig::port)
                                 .field("username", &MqttConfig::username)
                                 .secret("password", &MqttConfig::password)
                                 .field("topic", &MqttConfig::topic);
  return record;
}

const config::Record<LoggingConfig>& config_record(LoggingConfig*) {
  static const auto record = config::Record<LoggingConfig>("LoggingConfig").field("level", &LoggingConfig::level);
  return record;
}

const config::Record<StateConfig>& config_record(StateConfig*) {
  static const auto record = config::Record<StateConfig>("StateConfig").field("file", &StateConfig::file);
  return record;
}

void apply_common_env_overrides(MqttConfig& mqtt, LoggingConfig& logging, StateConfig& state,
                                const config::EnvReader& env) {
  config::override_text(env, "MQTT_HOST", mqtt.host);
  if (config::override_number(env, "MQTT_PORT", mqtt.port) == config::Override::Rejected) {
    // The override call reports only its outcome, so the text is read again for the log entry.
    const std::string value = env("MQTT_PORT").value_or("");
    log::warn(kCommonConfigTarget, "MQTT_PORT is not a valid port number, keeping current value",
              {{"value", value}, {"default", mqtt.port}});
  }
  config::override_text(env, "MQTT_USERNAME", mqtt.username);
  config::override_text(env, "MQTT_PASSWORD", mqtt.password);
  config::override_text(env, "MQTT_TOPIC", mqtt.topic);
  config::override_text(env, "LOG_LEVEL", logging.level);
  config::override_text(env, "STATE_FILE", state.file);
}

// An empty key is a success and yields an empty string, while a key of whitespace alone is an
// error. Outer whitespace is trimmed, but " ab cd " still fails on the inner space, reported as
// U+0020.
expected<std::string, std::string> normalize_api_key(std::string_view name, std::string_view key) {
  const std::string_view trimmed = json::trim_unicode_white_space(key);
  if (trimmed.empty()) {
    if (key.empty()) return std::string();
    return make_unexpected(fmt::format("{} contains only whitespace", name));
  }
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto decoded = json::decode_utf8(trimmed, at);
    // A byte that is not UTF-8 is reported as its own value.
    const char32_t code = decoded.length == 0 ? static_cast<unsigned char>(trimmed[at]) : decoded.code_point;
    if (code < 0x21 || code > 0x7E) {
      return make_unexpected(fmt::format(
          "{} contains an illegal character (U+{:04X}); an API key must be printable ASCII with no spaces", name,
          static_cast<std::uint32_t>(code)));
    }
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return std::string(trimmed);
}

}  // namespace vellmor::bridge_core
