#pragma once

// The Edge daemon's config.toml as plain values. Every optional table is held as not present
// (std::nullopt) when the file lacks it, which differs from a present table whose keys all took
// their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/edge_config/config_error.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

// How the BLE device service scans and syncs sensors.
struct BleConfig {
  std::uint64_t scan_window_secs = 10;
  std::uint64_t scan_interval_secs = 30;
  std::uint32_t connect_retries = 3;
  std::uint64_t sync_stall_secs = 8;
  std::string source = "ble-desktop";
  bool auto_sync = true;

  friend bool operator==(const BleConfig&, const BleConfig&) = default;
};

// Where readings go and how the Edge Server's database gateway is reached.
struct StorageConfig {
  std::string timescale_api_url;  // required
  std::optional<std::string> timescale_api_key;
  std::optional<std::string> supabase_url;
  std::optional<std::string> supabase_anon_key;
  std::optional<std::string> supabase_service_role_key;
  std::optional<std::string> api_key;
  std::optional<std::string> firebase_project_id;
  std::optional<std::string> firebase_region;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// The daemon's HTTP API server.
struct ApiConfig {
  std::string bind = "127.0.0.1:9090";
  std::string token;  // required
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;

  friend bool operator==(const ApiConfig&, const ApiConfig&) = default;
};

// Access to the LoRaWAN network server's API.
struct ChirpStackConfig {
  std::string api_url;
  std::string api_token;
  std::string application_id;
  std::optional<std::string> mqtt_url;
  // The network server's name on the compose network: besides loopback the one host that
  // api_url may name over plain http (the token then stays on the host's container network).
  std::optional<std::string> compose_host;

  friend bool operator==(const ChirpStackConfig&, const ChirpStackConfig&) = default;
};

// Read and held; nothing in the daemon calls Grafana.
struct GrafanaConfig {
  std::string api_url;    // required
  std::string api_token;  // required
  bool push_annotations = true;

  friend bool operator==(const GrafanaConfig&, const GrafanaConfig&) = default;
};

// The Edge Server's cloud enrollment. There is no built-in cloud project: without a
// `project_id` the Firebase back end needs an explicit `ingest_url`.
struct CloudConfig {
  bool enabled = true;
  std::optional<std::string> project_id;
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
  std::optional<std::string> installation_id;
  std::optional<std::string> installation_name;

  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};

struct ServiceSettings {
  std::string log_level = "info";

  friend bool operator==(const ServiceSettings&, const ServiceSettings&) = default;
};

enum class KyzLinkTransport : std::uint8_t {
  ModbusTcp,   // "modbus-tcp"
  RtuOverTcp,  // "rtu-over-tcp"
  BacnetIp,    // "bacnet-ip"
};

// "modbus-tcp", "rtu-over-tcp", "bacnet-ip"
const char* to_string(KyzLinkTransport transport);

// One BACnet object of a controller and the value it carries. The object type text is checked by
// the link when it runs, not here.
struct KyzBacnetPoint {
  std::string object_type;  // required
  std::uint32_t instance = 0;  // required
  std::string key;  // required
  std::optional<std::uint8_t> channel;

  friend bool operator==(const KyzBacnetPoint&, const KyzBacnetPoint&) = default;
};

// The relay of readings a controller collected from its BLE sensors; 16 registers per slot.
struct KyzSensorCentralConfig {
  std::uint16_t register_base = 96;
  std::uint8_t max_sensors = 8;
  std::uint64_t poll_interval_secs = 60;
  std::string source = "kyz-ble-central";
  std::vector<KyzBacnetPoint> bacnet_points;

  friend bool operator==(const KyzSensorCentralConfig&, const KyzSensorCentralConfig&) = default;
};

// One wired Kyz controller. An absent port means 502 for the Modbus transports and 47808 for
// BACnet/IP, chosen when the link connects.
struct KyzLinkConfig {
  std::string device_id;  // required
  KyzLinkTransport transport = KyzLinkTransport::ModbusTcp;  // required
  std::string host;  // required
  std::optional<std::uint16_t> port;
  std::uint8_t unit_id = 1;
  std::vector<KyzBacnetPoint> bacnet_points;
  std::uint64_t poll_interval_secs = 5;
  std::uint64_t command_poll_secs = 2;
  std::uint64_t timeout_ms = 2000;
  std::optional<KyzSensorCentralConfig> sensor_central;
  std::uint64_t clock_sync_secs = 300;
  std::uint64_t clock_max_skew_secs = 30;

  friend bool operator==(const KyzLinkConfig&, const KyzLinkConfig&) = default;
};

// Which back end receives the controllers' telemetry and supplies their commands.
struct KyzBackendConfig {
  std::optional<std::string> ingest_url;
  std::optional<std::filesystem::path> credential_path;
  std::optional<std::string> auth_token;  // deprecated: never used
  std::optional<std::string> supabase_url;
  std::optional<std::string> supabase_key;
  std::string telemetry_table = "kyz_telemetry";
  std::string command_table = "kyz_command_queue";

  friend bool operator==(const KyzBackendConfig&, const KyzBackendConfig&) = default;
};

// The whole file. Only `storage` is required.
struct ServiceConfig {
  std::optional<BleConfig> ble;
  StorageConfig storage;
  std::optional<ApiConfig> api;
  std::optional<ChirpStackConfig> chirpstack;
  std::optional<GrafanaConfig> grafana;
  std::optional<CloudConfig> cloud;
  ServiceSettings service;
  std::vector<KyzLinkConfig> kyz_links;
  std::optional<KyzBackendConfig> kyz_backend;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

inline constexpr const char* default_config_path = "/etc/vellmor/config.toml";

// Reads config.toml text. Errors: "failed to parse config TOML", then the reader's message.
// Messages about secret keys (tokens, keys, passwords) name the key and its place only, never
// the value or the source line.
expected<ServiceConfig, ConfigError> parse_service_config(std::string_view text);

// What reading the file gives: the configuration and the file's permission bits (from the
// descriptor that was read, so the mode belongs to the same file).
struct LoadedConfig {
  ServiceConfig config;
  std::uint32_t file_mode = 0;
};

// Reads the file once. Errors: "failed to read config: {path}" with the system's cause (or
// "stream did not contain valid UTF-8"), or the parse errors above.
expected<LoadedConfig, ConfigError> load_service_config(const std::filesystem::path& path);

// The copy of `[kyz_backend]` the back-end set-up works on, or the record with every default.
KyzBackendConfig clone_kyz_backend_config(const ServiceConfig& config);

}  // namespace vellmor::edge
