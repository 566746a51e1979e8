/*
 * Produces the bridge's checked configuration. load_config starts from the built-in defaults,
 * replaces them with the TOML file if there is one, applies environment variables on top,
 * normalizes the API key and validates the result last, so the limits hold whichever source a
 * value came from. The config_record overloads tie key names to struct members for the readers.
 * The same mechanism describes the data of the configuration reply that parse_config_response
 * reads.
 */
#include "vellmor/modbus/config.hpp"

#include "vellmor/bridge_core/bridge_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vellmor/config/json.hpp"
#include "vellmor/config/text_file.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::modbus {
namespace {

constexpr std::string_view kTarget = "vellmor_modbus::config";
constexpr std::string_view kApiKeyName = "REPORTING_API_KEY";

// Takes an errno value; on POSIX systems those codes are the ones generic_category describes, so
// EACCES gives the text for a denied permission.
std::string system_text(int code) { return std::generic_category().message(code); }

// A value that is set but not a number of the key's width keeps the key as it is; the warning
// keeps the mistake from passing unseen.
template <class T>
void override_number_or_warn(const config::EnvReader& env, std::string_view name, std::string_view kind, T& value) {
  // An unset variable and an accepted number both leave here without a warning. With port 1502 in
  // the file, MODBUS_PORT=abc keeps 1502 and goes on to the warning.
  if (config::override_number(env, name, value) != config::Override::Rejected) return;
  // Read again because the override reports only its outcome, not the text it refused.
  const std::string text = env(name).value_or("");
  // The field named default carries the value in force, which may come from the file. The braces
  // forbid narrowing, so a signed T does not compile.
  log::warn(kTarget, fmt::format("{} is not a valid {}, keeping current value", name, kind),
            {{"value", text}, {"default", std::uint64_t{value}}});
}

}  // namespace

// The unnamed pointer only selects the overload by type and is never read. The record is built
// once, on the first call, and the returned reference stays valid until the program exits. The
// strings are the keys users write, so changing one breaks existing files.
const config::Record<ModbusConfig>& config_record(ModbusConfig*) {
  static const auto record = config::Record<ModbusConfig>("ModbusConfig")
                                 .field("port", &ModbusConfig::port)
                                 .field("block_size", &ModbusConfig::block_size)
                                 .field("device_block_start", &ModbusConfig::device_block_start)
                                 .field("stale_threshold_secs", &ModbusConfig::stale_threshold_secs)
                                 .field("max_devices", &ModbusConfig::max_devices)
                                 .field("idle_timeout_secs", &ModbusConfig::idle_timeout_secs)
                                 .field("connection_threads", &ModbusConfig::connection_threads);
  return record;
}

const config::Record<ReportingConfig>& config_record(ReportingConfig*) {
  // api_key is registered through secret() while the other members use field().
  static const auto record = config::Record<ReportingConfig>("ReportingConfig")
                                 .field("timescale_api_url", &ReportingConfig::timescale_api_url)
                                 .field("interval_secs", &ReportingConfig::interval_secs)
                                 .field("health_timeout_secs", &ReportingConfig::health_timeout_secs)
                                 .secret("api_key", &ReportingConfig::api_key);
  return record;
}

const config::Record<Config>& config_record(Config*) {
  // The root that load_config reads: these names are the top-level tables of the file, so the port
  // is written as modbus.port. The modbus and reporting tables are described by the two records
  // above.
  static const auto record = config::Record<Config>("Config")
                                 .field("mqtt", &Config::mqtt)
                                 .field("modbus", &Config::modbus)
                                 .field("logging", &Config::logging)
                                 .field("state", &Config::state)
                                 .field("reporting", &Config::reporting);
  return record;
}

const config::Record<ConfigData>& config_record(ConfigData*) {
  // Describes data from the API, not from the local file.
  static const auto record = config::Record<ConfigData>("ConfigData")
                                 .field("device_assignments", &ConfigData::device_assignments)
                                 .field("device_profiles", &ConfigData::device_profiles)
                                 .field("updated_at", &ConfigData::updated_at)
                                 .whole_in_array_form();
  return record;
}

std::string resolve_config_path(const std::vector<std::string>& args, const config::EnvReader& env) {
  // Yields only a path; load_config decides what a missing file means.
  return bridge_core::resolve_config_path(args, "VELLMOR_MODBUS_CONFIG", "/etc/vellmor-modbus/config.toml", env);
}

expected<Config, LoadError> load_config(const std::string& path, const config::EnvReader& env) {
  Config config;
  struct stat info {};
  // stat follows symbolic links, so a link whose target is gone also counts as a missing file.
  if (::stat(path.c_str(), &info) != 0) {
    // Only a file that is not there means "run on the defaults"; anything else is a fault.
    if (errno != ENOENT) return make_unexpected(LoadError{system_text(errno)});
    // No return here: the defaults still go through the overrides and the validation below.
    log::warn(kTarget, fmt::format("config file not found at {}, using defaults", path));
  } else {
    auto text = config::read_text_file(path);
    // Once stat has succeeded, a failed read is an error and does not fall back to the defaults.
    if (!text) return make_unexpected(LoadError{std::move(text.error())});
    auto read = config::read_toml<Config>(*text);
    if (!read) return make_unexpected(LoadError{read.error().to_string()});
    config = std::move(*read);
  }

  bridge_core::apply_common_env_overrides(config, env);
  apply_modbus_env_overrides(config, env);

  // Has to follow the overrides, because REPORTING_API_KEY may just have replaced the key from the
  // file.
  auto api_key = bridge_core::normalize_api_key(kApiKeyName, config.reporting.api_key);
  if (!api_key) return make_unexpected(LoadError{std::move(api_key.error())});
  config.reporting.api_key = std::move(*api_key);

  // Overrides check only that the text is a number that fits. One outside the allowed range, such
  // as 300 for MODBUS_MAX_DEVICES, is refused here.
  if (auto valid = validate_config(config); !valid) return make_unexpected(LoadError{std::move(valid.error())});
  return config;
}

void apply_modbus_env_overrides(Config& config, const config::EnvReader& env) {
  // block_size has no variable in this list.
  override_number_or_warn(env, "MODBUS_PORT", "port number", config.modbus.port);
  override_number_or_warn(env, "MODBUS_BLOCK_START", "number", config.modbus.device_block_start);
  override_number_or_warn(env, "MODBUS_STALE_THRESHOLD", "number", config.modbus.stale_threshold_secs);
  override_number_or_warn(env, "MODBUS_MAX_DEVICES", "number", config.modbus.max_devices);
  override_number_or_warn(env, "MODBUS_IDLE_TIMEOUT", "number", config.modbus.idle_timeout_secs);
  override_number_or_warn(env, "MODBUS_CONNECTION_THREADS", "number", config.modbus.connection_threads);
  config::override_text(env, "REPORTING_URL", config.reporting.timescale_api_url);
  config::override_text(env, "REPORTING_API_KEY", config.reporting.api_key);
}

expected<void, std::string> validate_config(const Config& config) {
  // Checking ends at the first broken rule, so a configuration with two mistakes reports them one
  // start at a time.
  const auto fail = [](std::string_view message) { return make_unexpected(std::string(message)); };
  // ServerSettings would take 0 as a request for any free port, which a configuration may not ask
  // for.
  if (config.modbus.port == 0) return fail("modbus.port must be in range 1..=65535");
  // Offsets 0 to 13 are fixed and generic slots begin at 14, so 18 words leave slots 14 to 17.
  if (config.modbus.block_size < 18) return fail("modbus.block_size must be >= 18 (14 Vellmor fields + 4 generic minimum)");
  // Block n starts at device_block_start + n * block_size: with 100 and 32, block 2 starts at 164.
  // A start below 32 would put device words over the status block.
  if (config.modbus.device_block_start < 32) {
    return fail("modbus.device_block_start must be >= 32 (global status block is 0-31)");
  }
  // With a start of 100 and blocks of 32 words, 247 devices end at register 8003.
  if (config.modbus.max_devices < 1 || config.modbus.max_devices > 247) {
    return fail("modbus.max_devices must be in range 1..=247");
  }
  // An empty URL means reporting is off, so an interval of 5 passes then and fails once a URL is
  // set.
  if (!config.reporting.timescale_api_url.empty() && config.reporting.interval_secs < 30) {
    return fail("reporting.interval_secs must be >= 30 to prevent API hammering");
  }
  return {};
}

expected<ConfigResponse, std::string> parse_config_response(std::string_view body) {
  return bridge_core::parse_config_response<ConfigData>(body);
}

}  // namespace vellmor::modbus
