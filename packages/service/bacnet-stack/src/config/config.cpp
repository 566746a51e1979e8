/*
 * Builds the bridge's configuration from a TOML file and environment variables, and refuses a
 * result that breaks the rules checked here. Config::load starts from the struct's defaults,
 * replaces them with the file's contents if there is a file, lays the environment over that and
 * hands the outcome to validate_config, so the environment wins over the file. The config_record
 * and config_variants overloads describe which keys and words belong to which members and values.
 * Errors travel back as text, and the first one ends the load.
 */
#include "vellmor/bacnet_stack/config.hpp"

#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "vellmor/bacnet_stack/allow_list.hpp"
#include "vellmor/config/text_file.hpp"
#include "vellmor/config/toml.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kConfigTarget = "vellmor_bacnet::config";
// These two names go into key checks and their messages, while the overrides below spell the same
// variables as literals. A renamed variable has to change in both places.
constexpr std::string_view kApiKeyName = "REPORTING_API_KEY";
constexpr std::string_view kCommandKeyName = "BACNET_COMMAND_API_KEY";
// validate_config refuses these one by one. Zero is not in the list because it gets a message of
// its own there.
constexpr std::array<std::uint16_t, 7> kReservedVendorIds{555, 666, 777, 888, 911, 999, 1111};

// A number variable of the bridge's own: any unusable text ends the load.
expected<std::uint64_t, std::string> parse_env_number(std::string_view text, std::uint64_t max) {
  if (text.empty()) return make_unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // One leading plus is accepted, so "+80" reads as 80, while a plus on its own or a minus sign
  // counts as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return make_unexpected(std::string("invalid digit found in string"));
  std::uint64_t number = 0;
  // Overflow is remembered rather than returned at once, so the scan still reaches later
  // characters: "99999x" for a 16-bit value is reported as an invalid digit, not as too large.
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return make_unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether number * 10 + digit would pass max without computing it, since that sum could
    // itself wrap. With max 65535 and number 6553, a digit 5 gives the limit (65535 - 5) / 10 =
    // 6553 and passes, while a digit 6 gives 6552 and is too large.
    if (too_large || number > (max - digit) / 10) {
      too_large = true;
      continue;
    }
    number = number * 10 + digit;
  }
  if (too_large) return make_unexpected(std::string("number too large to fit in target type"));
  return number;
}

// Leaves value untouched when no override is taken or when the text fails to parse. The limit
// comes from T itself, so the closing cast cannot cut off any bits.
template <class T>
expected<void, std::string> override_env_number(const config::EnvReader& env, std::string_view name, T& value) {
  std::string text;
  if (config::override_text(env, name, text) != config::Override::Taken) return {};
  auto number = parse_env_number(text, std::numeric_limits<T>::max());
  if (!number) return make_unexpected(std::move(number.error()));
  value = static_cast<T>(*number);
  return {};
}

// Comma-separated, each piece trimmed, empty pieces dropped.
void override_allowed_sources(const config::EnvReader& env, std::vector<std::string>& sources) {
  std::string text;
  if (config::override_text(env, "BACNET_ALLOWED_SOURCES", text) != config::Override::Taken) return;
  // The variable replaces the list from the file instead of adding to it. Text made only of commas
  // and white space therefore leaves an empty list.
  sources.clear();
  std::string_view rest = text;
  while (true) {
    // On the last piece comma is npos, so substr takes all that is left and the loop ends after
    // handling it. "a, ,b" yields "a" and "b".
    const std::size_t comma = rest.find(',');
    const std::string_view piece = json::trim_unicode_white_space(rest.substr(0, comma));
    if (!piece.empty()) sources.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// Stops at the first number that fails to parse, with the earlier overrides already written into
// config. That is harmless to the caller, because load then returns the error and drops the
// half-changed object.
expected<void, std::string> apply_bacnet_env_overrides(Config& config, const config::EnvReader& env) {
  config::override_text(env, "BACNET_IP", config.bacnet.ip);
  if (auto r = override_env_number(env, "BACNET_PORT", config.bacnet.port); !r) return r;
  config::override_text(env, "BACNET_DEVICE_NAME", config.bacnet.device_name);
  if (auto r = override_env_number(env, "BACNET_DEVICE_ID", config.bacnet.device_id); !r) return r;
  if (auto r = override_env_number(env, "BACNET_VENDOR_ID", config.bacnet.vendor_id); !r) return r;
  override_allowed_sources(env, config.bacnet.allowed_sources);
  config::override_text(env, "REPORTING_URL", config.reporting.timescale_api_url);
  config::override_text(env, "REPORTING_API_KEY", config.reporting.api_key);
  if (auto r = override_env_number(env, "BACNET_HEALTH_PORT", config.reporting.health_port); !r) return r;
  if (auto r = override_env_number(env, "BACNET_MAX_OBJECTS_PER_DEVICE", config.bacnet.max_objects_per_device); !r) {
    return r;
  }
  return override_env_number(env, "BACNET_MAX_OBJECTS", config.bacnet.max_objects);
}

// The key goes into a request header as it stands; a control character there would end the
// header or smuggle another one in.
expected<void, std::string> check_command_api_key(std::string_view key) {
  // The cast to unsigned char matters where char is signed: a byte of 0x80 or above would
  // otherwise be negative and fall under 0x20. A newline is reported as U+000A, and an empty key
  // passes.
  for (const char c : key) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) {
      return make_unexpected(fmt::format("{} contains a control character (U+{:04X})", kCommandKeyName, code));
    }
  }
  return {};
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 is counted and A9 is not, giving 1. The text is not checked for being
// well-formed.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string default_device_name() { return "Vellmor-BACnet"; }
std::string default_command_source() { return "lora"; }

// The pointer argument is never read; its type alone selects the overload for the enum. The other
// config_variants and config_record overloads work the same way.
std::span<const config::Variant<ExportTarget>> config_variants(ExportTarget*) {
  // Static storage is required because the returned span only points at the array and has to
  // outlive the call.
  static constexpr std::array<config::Variant<ExportTarget>, 2> variants{{
      {"edge_ip", ExportTarget::EdgeIp},
      {"native_mstp", ExportTarget::NativeMstp},
  }};
  return variants;
}

std::span<const config::Variant<WritablePolicy>> config_variants(WritablePolicy*) {
  static constexpr std::array<config::Variant<WritablePolicy>, 2> variants{{
      {"none", WritablePolicy::None},
      {"kyz_outputs", WritablePolicy::KyzOutputs},
  }};
  return variants;
}

// The record is built on the first call and the same object is returned afterwards, so the
// reference stays valid. All three keys are declared required here, unlike in most of the records
// below.
const config::Record<ZoneConfig>& config_record(ZoneConfig*) {
  static const auto record = config::Record<ZoneConfig>("ZoneConfig")
                                 .required("name", &ZoneConfig::name)
                                 .required("abbreviation", &ZoneConfig::abbreviation)
                                 .required("device_names", &ZoneConfig::device_names);
  return record;
}

// Only the name pattern is declared required; the two maps are plain fields.
const config::Record<DeviceProfile>& config_record(DeviceProfile*) {
  static const auto record = config::Record<DeviceProfile>("DeviceProfile")
                                 .required("device_name_pattern", &DeviceProfile::device_name_pattern)
                                 .field("field_map", &DeviceProfile::field_map)
                                 .field("unit_map", &DeviceProfile::unit_map);
  return record;
}

// The device id and channel are declared required, and the remaining keys are plain fields.
const config::Record<KyzOutputConfig>& config_record(KyzOutputConfig*) {
  static const auto record = config::Record<KyzOutputConfig>("KyzOutputConfig")
                                 .required("kyz_device_id", &KyzOutputConfig::kyz_device_id)
                                 .required("channel", &KyzOutputConfig::channel)
                                 .field("kind", &KyzOutputConfig::kind)
                                 .field("name", &KyzOutputConfig::name)
                                 .field("enabled", &KyzOutputConfig::enabled)
                                 .field("writable", &KyzOutputConfig::writable)
                                 .field("unit", &KyzOutputConfig::unit);
  return record;
}

// A new member of BacnetExportSet needs a line here as well, since the record ties key text to
// member pointers by hand. The two enum members, target and writable_policy, have their words
// listed in the config_variants overloads above.
const config::Record<BacnetExportSet>& config_record(BacnetExportSet*) {
  static const auto record = config::Record<BacnetExportSet>("BacnetExportSet")
                                 .required("id", &BacnetExportSet::id)
                                 .required("name", &BacnetExportSet::name)
                                 .field("target", &BacnetExportSet::target)
                                 .field("enabled", &BacnetExportSet::enabled)
                                 .field("zones", &BacnetExportSet::zones)
                                 .field("device_names", &BacnetExportSet::device_names)
                                 .field("fields", &BacnetExportSet::fields)
                                 .field("include_individual_sensors", &BacnetExportSet::include_individual_sensors)
                                 .field("include_zone_averages", &BacnetExportSet::include_zone_averages)
                                 .field("object_prefix", &BacnetExportSet::object_prefix)
                                 .field("writable_policy", &BacnetExportSet::writable_policy)
                                 .field("deterministic_instance_seed", &BacnetExportSet::deterministic_instance_seed)
                                 .field("kyz_outputs", &BacnetExportSet::kyz_outputs);
  return record;
}

const config::Record<BbmdConfig>& config_record(BbmdConfig*) {
  static const auto record = config::Record<BbmdConfig>("BbmdConfig")
                                 .field("enabled", &BbmdConfig::enabled)
                                 .field("foreign_device_ttl", &BbmdConfig::foreign_device_ttl)
                                 .field("bdt_entries", &BbmdConfig::bdt_entries);
  return record;
}

const config::Record<BacnetConfig>& config_record(BacnetConfig*) {
  static const auto record = config::Record<BacnetConfig>("BacnetConfig")
                                 .field("ip", &BacnetConfig::ip)
                                 .field("port", &BacnetConfig::port)
                                 .field("device_name", &BacnetConfig::device_name)
                                 .field("device_id", &BacnetConfig::device_id)
                                 .field("vendor_id", &BacnetConfig::vendor_id)
                                 .field("zones", &BacnetConfig::zones)
                                 .field("device_profiles", &BacnetConfig::device_profiles)
                                 .field("exports", &BacnetConfig::exports)
                                 .field("bbmd", &BacnetConfig::bbmd)
                                 .field("allowed_sources", &BacnetConfig::allowed_sources)
                                 .field("max_objects_per_device", &BacnetConfig::max_objects_per_device)
                                 .field("max_objects", &BacnetConfig::max_objects);
  return record;
}

// The API key is registered through secret() instead of field(), and so is the one in
// CommandConfig. A new credential should follow the same pattern.
const config::Record<ReportingConfig>& config_record(ReportingConfig*) {
  static const auto record = config::Record<ReportingConfig>("ReportingConfig")
                                 .field("timescale_api_url", &ReportingConfig::timescale_api_url)
                                 .field("interval_secs", &ReportingConfig::interval_secs)
                                 .field("health_timeout_secs", &ReportingConfig::health_timeout_secs)
                                 .field("health_port", &ReportingConfig::health_port)
                                 .secret("api_key", &ReportingConfig::api_key);
  return record;
}

const config::Record<CommandConfig>& config_record(CommandConfig*) {
  static const auto record = config::Record<CommandConfig>("CommandConfig")
                                 .field("endpoint_url", &CommandConfig::endpoint_url)
                                 .secret("api_key", &CommandConfig::api_key)
                                 .field("source", &CommandConfig::source)
                                 .field("timeout_secs", &CommandConfig::timeout_secs);
  return record;
}

// This is the root that load passes to read_toml, so its keys are the top-level names of the file.
const config::Record<Config>& config_record(Config*) {
  static const auto record = config::Record<Config>("Config")
                                 .field("bacnet", &Config::bacnet)
                                 .field("mqtt", &Config::mqtt)
                                 .field("logging", &Config::logging)
                                 .field("state", &Config::state)
                                 .field("reporting", &Config::reporting)
                                 .field("commands", &Config::commands);
  return record;
}

// The order of steps matters: each key check runs after the override of its key, and validation
// runs after all overrides, so what is checked is the value that will be used.
expected<Config, LoadError> Config::load(const std::string& path, const config::EnvReader& env) {
  Config config;
  auto text = config::read_text_file_if_present(path);
  if (!text) return make_unexpected(LoadError{std::move(text.error())});
  // The result has three outcomes: a read error was returned above, a missing file gives an empty
  // optional and keeps the defaults with a warning, and a present file is parsed.
  if (!*text) {
    log::warn(kConfigTarget, fmt::format("config file not found at {}, using defaults", path));
  } else {
    auto read = config::read_toml<Config>(**text);
    if (!read) return make_unexpected(LoadError{read.error().to_string()});
    config = std::move(*read);
  }

  if (auto r = apply_bacnet_env_overrides(config, env); !r) return make_unexpected(LoadError{std::move(r.error())});
  // Comes after the overrides so that a key from the file and one from REPORTING_API_KEY go
  // through the same normalization, whose result replaces the raw text.
  auto api_key = bridge_core::normalize_api_key(kApiKeyName, config.reporting.api_key);
  if (!api_key) return make_unexpected(LoadError{std::move(api_key.error())});
  config.reporting.api_key = std::move(*api_key);
  config::override_text(env, "BACNET_COMMAND_URL", config.commands.endpoint_url);
  config::override_text(env, "BACNET_COMMAND_API_KEY", config.commands.api_key);
  config::override_text(env, "BACNET_COMMAND_SOURCE", config.commands.source);
  // Checks the key whichever source it came from, and does so even when no command endpoint is
  // configured.
  if (auto r = check_command_api_key(config.commands.api_key); !r) return make_unexpected(LoadError{std::move(r.error())});
  // Has to stay ahead of validate_config, or changes made here would escape its checks.
  bridge_core::apply_common_env_overrides(config, env);

  if (auto valid = validate_config(config); !valid) return make_unexpected(LoadError{std::move(valid.error())});
  return config;
}

// Reads the configuration without changing it and reports only the first broken rule, so a file
// with several mistakes shows them one load at a time.
expected<void, std::string> validate_config(const Config& config) {
  const auto fail = [](std::string message) { return make_unexpected(std::move(message)); };
  const BacnetConfig& b = config.bacnet;
  if (b.port == 0) return fail("bacnet.port must be in range 1..=65535");
  if (config.reporting.health_port == 0) return fail("reporting.health_port must be in range 1..=65535");
  // An instance number has 22 bits in a BACnet object identifier, which gives the limit 2^22 - 1 =
  // 4194303.
  if (b.device_id > kMaxInstance) return fail("bacnet.device_id must be in range 0..=4194303 (BACnet max instance)");
  if (b.device_name.empty()) return fail("bacnet.device_name must not be empty");
  // The limit is on characters, not bytes: 64 two-byte letters take 128 bytes and still pass.
  if (scalar_count(b.device_name) > 64) return fail("bacnet.device_name must be at most 64 characters (ASHRAE 135)");
  // Only the success of the parse matters here; the parsed list is dropped and the configuration
  // keeps the strings.
  if (auto sources = parse_cidr_list(b.allowed_sources); !sources) return fail(std::move(sources.error()));
  if (b.vendor_id == 0) {
    return fail(
        "bacnet.vendor_id must be set to Quillonworks' registered ASHRAE BACnet vendor identifier; 0 belongs to "
        "ASHRAE. Set BACNET_VENDOR_ID in the Edge Server's .env, then run `docker compose up -d bacnet`");
  }
  for (const auto reserved : kReservedVendorIds) {
    if (b.vendor_id == reserved) return fail(fmt::format("bacnet.vendor_id {} is reserved by ASHRAE and must not be used", reserved));
  }
  // The interval matters only when there is a URL to report to, so a short interval with an empty
  // URL passes. With a URL, 29 is refused and 30 accepted.
  if (!config.reporting.timescale_api_url.empty() && config.reporting.interval_secs < 30) {
    return fail("reporting.interval_secs must be >= 30 to prevent API hammering");
  }
  // As with reporting, an empty endpoint means commands are off, and a zero timeout is then
  // tolerated.
  if (!config.commands.endpoint_url.empty() && config.commands.timeout_secs == 0) {
    return fail("commands.timeout_secs must be > 0 when commands are enabled");
  }
  if (b.max_objects_per_device == 0) return fail("bacnet.max_objects_per_device must be at least 1");
  if (b.max_objects == 0) return fail("bacnet.max_objects must be at least 1");
  return {};
}

}  // namespace vellmor::bacnet
