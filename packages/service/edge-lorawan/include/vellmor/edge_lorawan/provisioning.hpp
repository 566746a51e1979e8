#pragma once

// Registers one factory device (a sensor or a controller) in the LoRaWAN network server:
// tenant, application and device profile, the device and its root key, then the dev-nonce
// flush. Blocking: every call to the server is bounded by the client's time-outs; callers on
// an event loop run it on their blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_lorawan/chirpstack_client.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

inline constexpr std::string_view kControllerProfileName = "Vellmor Kyz Controller (Class C)";

enum class KeysOutcome : std::uint8_t { Created, AlreadyPresent, Rotated };

// "Created", "AlreadyPresent", "Rotated".
std::string_view keys_outcome_name(KeysOutcome outcome);

// Code 6, or a message holding "already exists", "duplicate key" or "unique constraint" in any
// letter case.
bool is_already_exists_error(const RpcStatus& status);

struct ProvisioningTargets {
  std::string application_id;
  std::string device_profile_id;
};

// The error of a named-profile resolution: the text, and whether it is the missing profile.
struct TargetError {
  std::string text;
  bool profile_missing = false;
};

enum class MissingProfile : std::uint8_t {
  CreateClassC,  // controllers: the Class C profile is created under the name
  Refuse,        // sensors: a profile that is not there is an error
};

// First tenant, its first application, and its first US915 profile (else its first profile).
expected<ProvisioningTargets, std::string> resolve_targets(ChirpStackClient& client);

// First tenant and application, and the first of the tenant's first 100 profiles named exactly
// `profile_name`; a missing one is created or refused as `missing` says.
expected<ProvisioningTargets, TargetError> resolve_named_targets(ChirpStackClient& client,
                                                                 const std::string& profile_name,
                                                                 MissingProfile missing);

// The Class C profile created for a missing named profile.
DeviceProfileSpec class_c_profile(const std::string& tenant_id, const std::string& profile_name);

struct DeviceProvisioning {
  std::string dev_eui;  // 16 lower-case hex digits
  std::string name;
  std::string application_id;
  std::string device_profile_id;
  std::string join_eui;  // 16 lower-case hex digits
  std::string app_key;   // 32 lower-case hex digits
  bool force_rotate = false;
};

// Creates the device (or updates it when the server already holds the DevEUI), then creates its
// keys, leaving present keys alone unless force_rotate asks to replace them.
expected<KeysOutcome, std::string> provision_device(ChirpStackClient& client, const DeviceProvisioning& device);

expected<void, std::string> flush_dev_nonces(ChirpStackClient& client, const std::string& dev_eui);

struct NetworkServerSettings {
  std::string api_url;
  std::string api_token;
  ChannelOptions channel;
};

// The [chirpstack] texts as configured (untrimmed) and the channel's fixed time-outs.
NetworkServerSettings network_server_settings(const ChirpStackConfig& config);

struct CommissionProvisioning {
  bool controller = false;
  std::optional<std::string> profile_name;  // see commission_profile_name
  std::string dev_eui;                      // normalised
  std::string app_key;                      // normalised or generated
  std::string device_name;
  std::int64_t serial_number = 0;
  bool force_rotate = false;
};

// Controllers always use the Class C profile; a sensor uses its requested profile, trimmed,
// when one is given and not blank.
std::optional<std::string> commission_profile_name(bool controller,
                                                   const std::optional<std::string>& requested);

// The provisioning fields of the commission reply (its status is 202).
struct ProvisionedDevice {
  std::int64_t serial_number = 0;
  std::string dev_eui;
  std::string application_id;
  std::string device_profile_id;
  bool chirpstack_provisioned = true;
  KeysOutcome keys = KeysOutcome::Created;
  std::string join_eui;

  bool keys_created() const { return keys == KeysOutcome::Created; }
  bool keys_already_present() const { return keys == KeysOutcome::AlreadyPresent; }
  bool keys_rotated() const { return keys == KeysOutcome::Rotated; }
};

// Always answered with HTTP status 502.
struct ProvisionError {
  std::string message;
  // 502 for the network server's failures; 503 when its calls are at capacity here.
  unsigned status = 502;

  const std::string& to_string() const { return message; }
};

// The commission route's network-server step: one client, opened and closed here.
expected<ProvisionedDevice, ProvisionError> provision_commission(const CommissionProvisioning& request,
                                                                 const NetworkServerSettings& settings);

// The join state of a device: joined when the server holds an activation with a device
// address. A device the server does not know reads as not joined.
struct JoinState {
  bool joined = false;
  std::optional<std::string> dev_addr;
};

// Error text: "get activation failed: {status message}".
expected<JoinState, std::string> query_join_state(ChirpStackClient& client, const std::string& dev_eui);

}  // namespace vellmor::edge
