#include "vellmor/edge_config/service_config.hpp"

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "vellmor/config/record.hpp"
#include "vellmor/config/text_file.hpp"
#include "vellmor/config/toml.hpp"

namespace vellmor::config {

template <>
struct Reader<std::filesystem::path> {
  static constexpr std::string_view expecting = "path string";
  static Status read(const Value& value, std::filesystem::path& out) {
    if (value.kind() != ValueKind::String) return make_unexpected(invalid_type(value, expecting));
    out = std::filesystem::path(std::string(value.string()));
    return {};
  }
};

}  // namespace vellmor::config

namespace vellmor::edge {

using config::Record;
using config::Variant;

std::span<const Variant<KyzLinkTransport>> config_variants(KyzLinkTransport*) {
  static constexpr std::array<Variant<KyzLinkTransport>, 3> variants{{
      {"modbus-tcp", KyzLinkTransport::ModbusTcp},
      {"rtu-over-tcp", KyzLinkTransport::RtuOverTcp},
      {"bacnet-ip", KyzLinkTransport::BacnetIp},
  }};
  return variants;
}

const char* to_string(KyzLinkTransport transport) {
  switch (transport) {
    case KyzLinkTransport::ModbusTcp:
      return "modbus-tcp";
    case KyzLinkTransport::RtuOverTcp:
      return "rtu-over-tcp";
    case KyzLinkTransport::BacnetIp:
      return "bacnet-ip";
  }
  return "modbus-tcp";
}

// The secret keys of the file, by name: their values and lines never appear in an error.
constexpr std::array<std::string_view, 8> secret_keys{"token",        "api_token",
                                                      "api_key",      "timescale_api_key",
                                                      "supabase_anon_key", "supabase_service_role_key",
                                                      "supabase_key", "auth_token"};

const Record<BleConfig>& config_record(BleConfig*) {
  static const auto record = Record<BleConfig>("BleConfig")
                                 .tables_only()
                                 .field("scan_window_secs", &BleConfig::scan_window_secs)
                                 .field("scan_interval_secs", &BleConfig::scan_interval_secs)
                                 .field("connect_retries", &BleConfig::connect_retries)
                                 .field("sync_stall_secs", &BleConfig::sync_stall_secs)
                                 .field("source", &BleConfig::source)
                                 .field("auto_sync", &BleConfig::auto_sync);
  return record;
}

const Record<StorageConfig>& config_record(StorageConfig*) {
  static const auto record = Record<StorageConfig>("StorageConfig")
                                 .tables_only()
                                 .required("timescale_api_url", &StorageConfig::timescale_api_url)
                                 .secret("timescale_api_key", &StorageConfig::timescale_api_key)
                                 .field("supabase_url", &StorageConfig::supabase_url)
                                 .secret("supabase_anon_key", &StorageConfig::supabase_anon_key)
                                 .secret("supabase_service_role_key", &StorageConfig::supabase_service_role_key)
                                 .secret("api_key", &StorageConfig::api_key)
                                 .field("firebase_project_id", &StorageConfig::firebase_project_id)
                                 .field("firebase_region", &StorageConfig::firebase_region);
  return record;
}

const Record<ApiConfig>& config_record(ApiConfig*) {
  static const auto record = Record<ApiConfig>("ApiConfig")
                                 .tables_only()
                                 .field("bind", &ApiConfig::bind)
                                 .required_secret("token", &ApiConfig::token)
                                 .field("tls_cert", &ApiConfig::tls_cert)
                                 .field("tls_key", &ApiConfig::tls_key);
  return record;
}

const Record<ChirpStackConfig>& config_record(ChirpStackConfig*) {
  static const auto record = Record<ChirpStackConfig>("ChirpStackConfig")
                                 .tables_only()
                                 .field("api_url", &ChirpStackConfig::api_url)
                                 .secret("api_token", &ChirpStackConfig::api_token)
                                 .field("application_id", &ChirpStackConfig::application_id)
                                 .field("mqtt_url", &ChirpStackConfig::mqtt_url)
                                 .field("compose_host", &ChirpStackConfig::compose_host);
  return record;
}

const Record<GrafanaConfig>& config_record(GrafanaConfig*) {
  static const auto record = Record<GrafanaConfig>("GrafanaConfig")
                                 .tables_only()
                                 .required("api_url", &GrafanaConfig::api_url)
                                 .required_secret("api_token", &GrafanaConfig::api_token)
                                 .field("push_annotations", &GrafanaConfig::push_annotations);
  return record;
}

const Record<CloudConfig>& config_record(CloudConfig*) {
  static const auto record = Record<CloudConfig>("CloudConfig")
                                 .tables_only()
                                 .field("enabled", &CloudConfig::enabled)
                                 .field("project_id", &CloudConfig::project_id)
                                 .secret("api_key", &CloudConfig::api_key)
                                 .field("api_url", &CloudConfig::api_url)
                                 .field("installation_id", &CloudConfig::installation_id)
                                 .field("installation_name", &CloudConfig::installation_name);
  return record;
}

const Record<ServiceSettings>& config_record(ServiceSettings*) {
  static const auto record =
      Record<ServiceSettings>("ServiceSettings").tables_only().field("log_level", &ServiceSettings::log_level);
  return record;
}

const Record<KyzBacnetPoint>& config_record(KyzBacnetPoint*) {
  static const auto record = Record<KyzBacnetPoint>("KyzBacnetPoint")
                                 .tables_only()
                                 .required("object_type", &KyzBacnetPoint::object_type)
                                 .required("instance", &KyzBacnetPoint::instance)
                                 .required("key", &KyzBacnetPoint::key)
                                 .field("channel", &KyzBacnetPoint::channel);
  return record;
}

const Record<KyzSensorCentralConfig>& config_record(KyzSensorCentralConfig*) {
  static const auto record = Record<KyzSensorCentralConfig>("KyzSensorCentralConfig")
                                 .tables_only()
                                 .field("register_base", &KyzSensorCentralConfig::register_base)
                                 .field("max_sensors", &KyzSensorCentralConfig::max_sensors)
                                 .field("poll_interval_secs", &KyzSensorCentralConfig::poll_interval_secs)
                                 .field("source", &KyzSensorCentralConfig::source)
                                 .field("bacnet_points", &KyzSensorCentralConfig::bacnet_points);
  return record;
}

const Record<KyzLinkConfig>& config_record(KyzLinkConfig*) {
  static const auto record = Record<KyzLinkConfig>("KyzLinkConfig")
                                 .tables_only()
                                 .required("device_id", &KyzLinkConfig::device_id)
                                 .required("transport", &KyzLinkConfig::transport)
                                 .required("host", &KyzLinkConfig::host)
                                 .field("port", &KyzLinkConfig::port)
                                 .field("unit_id", &KyzLinkConfig::unit_id)
                                 .field("bacnet_points", &KyzLinkConfig::bacnet_points)
                                 .field("poll_interval_secs", &KyzLinkConfig::poll_interval_secs)
                                 .field("command_poll_secs", &KyzLinkConfig::command_poll_secs)
                                 .field("timeout_ms", &KyzLinkConfig::timeout_ms)
                                 .field("sensor_central", &KyzLinkConfig::sensor_central)
                                 .field("clock_sync_secs", &KyzLinkConfig::clock_sync_secs)
                                 .field("clock_max_skew_secs", &KyzLinkConfig::clock_max_skew_secs);
  return record;
}

const Record<KyzBackendConfig>& config_record(KyzBackendConfig*) {
  static const auto record = Record<KyzBackendConfig>("KyzBackendConfig")
                                 .tables_only()
                                 .field("ingest_url", &KyzBackendConfig::ingest_url)
                                 .field("credential_path", &KyzBackendConfig::credential_path)
                                 .secret("auth_token", &KyzBackendConfig::auth_token)
                                 .field("supabase_url", &KyzBackendConfig::supabase_url)
                                 .secret("supabase_key", &KyzBackendConfig::supabase_key)
                                 .field("telemetry_table", &KyzBackendConfig::telemetry_table)
                                 .field("command_table", &KyzBackendConfig::command_table);
  return record;
}

const Record<ServiceConfig>& config_record(ServiceConfig*) {
  static const auto record = Record<ServiceConfig>("ServiceConfig")
                                 .tables_only()
                                 .field("ble", &ServiceConfig::ble)
                                 .required("storage", &ServiceConfig::storage)
                                 .field("api", &ServiceConfig::api)
                                 .field("chirpstack", &ServiceConfig::chirpstack)
                                 .field("grafana", &ServiceConfig::grafana)
                                 .field("cloud", &ServiceConfig::cloud)
                                 .field("service", &ServiceConfig::service)
                                 .field("kyz_links", &ServiceConfig::kyz_links)
                                 .field("kyz_backend", &ServiceConfig::kyz_backend);
  return record;
}

expected<ServiceConfig, ConfigError> parse_service_config(std::string_view text) {
  auto read = config::read_toml<ServiceConfig>(text);
  if (!read) return make_unexpected(ConfigError{{"failed to parse config TOML", read.error().render(text, secret_keys)}});
  return std::move(*read);
}

expected<LoadedConfig, ConfigError> load_service_config(const std::filesystem::path& path) {
  auto file = config::read_text_file_with_mode(path.string());
  if (!file) {
    return make_unexpected(ConfigError{{fmt::format("failed to read config: {}", path.string()), file.error()}});
  }
  auto parsed = parse_service_config(file->text);
  if (!parsed) return make_unexpected(std::move(parsed.error()));
  return LoadedConfig{std::move(*parsed), file->mode};
}

KyzBackendConfig clone_kyz_backend_config(const ServiceConfig& config) {
  return config.kyz_backend ? *config.kyz_backend : KyzBackendConfig{};
}

}  // namespace vellmor::edge
