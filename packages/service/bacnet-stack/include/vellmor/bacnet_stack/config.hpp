#pragma once

// The configuration of the BACnet bridge: its TOML file and the element types (zones, device
// profiles, export sets, controller outputs) that the cloud configuration document shares.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/bridge_core/common_config.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

struct ZoneConfig {
  std::string name;
  std::string abbreviation;
  std::vector<std::string> device_names;

  friend bool operator==(const ZoneConfig&, const ZoneConfig&) = default;
};

struct DeviceProfile {
  std::string device_name_pattern;  // "prefix*" or one exact name
  std::map<std::string, std::string> field_map;
  std::map<std::string, std::uint32_t> unit_map;

  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

enum class ExportTarget : std::uint8_t { EdgeIp, NativeMstp };
enum class WritablePolicy : std::uint8_t { None, KyzOutputs };

std::span<const config::Variant<ExportTarget>> config_variants(ExportTarget*);
std::span<const config::Variant<WritablePolicy>> config_variants(WritablePolicy*);

struct KyzOutputConfig {
  std::string kyz_device_id;
  std::uint8_t channel = 0;
  std::string kind = "BO";  // "AO" in any letter case gives an analog output
  std::string name;
  bool enabled = true;
  bool writable = false;
  std::uint32_t unit = 0;

  friend bool operator==(const KyzOutputConfig&, const KyzOutputConfig&) = default;
};

struct BacnetExportSet {
  std::string id;
  std::string name;
  ExportTarget target = ExportTarget::EdgeIp;
  bool enabled = true;
  std::vector<std::string> zones;
  std::vector<std::string> device_names;
  std::vector<std::string> fields;
  bool include_individual_sensors = true;
  bool include_zone_averages = false;
  std::string object_prefix;
  WritablePolicy writable_policy = WritablePolicy::None;
  std::optional<std::uint32_t> deterministic_instance_seed;
  std::vector<KyzOutputConfig> kyz_outputs;

  friend bool operator==(const BacnetExportSet&, const BacnetExportSet&) = default;
};

struct BbmdConfig {
  bool enabled = false;
  std::uint16_t foreign_device_ttl = 60;
  std::vector<std::string> bdt_entries;  // "address:port"

  friend bool operator==(const BbmdConfig&, const BbmdConfig&) = default;
};

std::string default_device_name();
std::string default_command_source();

inline constexpr std::uint16_t kDefaultBacnetPort = 47808;
inline constexpr std::uint32_t kDefaultDeviceId = 3145729;
inline constexpr std::uint32_t kMaxInstance = 4194303;
// Caps on the objects that readings bring into being: far above what real devices report, low
// enough that a device whose uplinks carry ever new member names cannot exhaust the bridge.
inline constexpr std::uint32_t kDefaultMaxObjectsPerDevice = 256;
inline constexpr std::uint32_t kDefaultMaxObjects = 20000;

struct BacnetConfig {
  std::string ip;  // empty: every IPv4 interface
  std::uint16_t port = kDefaultBacnetPort;
  std::string device_name = default_device_name();
  std::uint32_t device_id = kDefaultDeviceId;
  std::uint16_t vendor_id = 0;
  std::vector<ZoneConfig> zones;
  std::vector<DeviceProfile> device_profiles;
  std::vector<BacnetExportSet> exports;
  BbmdConfig bbmd;
  std::vector<std::string> allowed_sources;
  std::uint32_t max_objects_per_device = kDefaultMaxObjectsPerDevice;
  std::uint32_t max_objects = kDefaultMaxObjects;

  friend bool operator==(const BacnetConfig&, const BacnetConfig&) = default;
};

struct ReportingConfig {
  std::string timescale_api_url;  // empty: no heartbeat and no configuration poll
  std::uint64_t interval_secs = 300;
  std::uint64_t health_timeout_secs = 25200;
  std::uint16_t health_port = 18080;
  std::string api_key;

  friend bool operator==(const ReportingConfig&, const ReportingConfig&) = default;
};

struct CommandConfig {
  std::string endpoint_url;  // empty: writes on controller outputs are refused
  std::string api_key;
  std::string source = default_command_source();
  std::uint64_t timeout_secs = 5;

  friend bool operator==(const CommandConfig&, const CommandConfig&) = default;
};

struct LoadError {
  std::string message;

  const std::string& what() const { return message; }
};

struct Config {
  BacnetConfig bacnet;
  bridge_core::MqttConfig mqtt;
  bridge_core::LoggingConfig logging;
  bridge_core::StateConfig state;
  ReportingConfig reporting;
  CommandConfig commands;

  // The file (the defaults, with a warning, when there is none), the environment overrides,
  // the normalised reporting key and the validation.
  static expected<Config, LoadError> load(const std::string& path, const config::EnvReader& env = config::process_env());

  friend bool operator==(const Config&, const Config&) = default;
};

const config::Record<ZoneConfig>& config_record(ZoneConfig*);
const config::Record<DeviceProfile>& config_record(DeviceProfile*);
const config::Record<KyzOutputConfig>& config_record(KyzOutputConfig*);
const config::Record<BacnetExportSet>& config_record(BacnetExportSet*);
const config::Record<BbmdConfig>& config_record(BbmdConfig*);
const config::Record<BacnetConfig>& config_record(BacnetConfig*);
const config::Record<ReportingConfig>& config_record(ReportingConfig*);
const config::Record<CommandConfig>& config_record(CommandConfig*);
const config::Record<Config>& config_record(Config*);

// The message of the first rule that fails.
expected<void, std::string> validate_config(const Config& config);

}  // namespace vellmor::bacnet
