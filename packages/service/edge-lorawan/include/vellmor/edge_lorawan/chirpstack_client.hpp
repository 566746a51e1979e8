#pragma once

// The daemon's handle on the LoRaWAN network server's gRPC API. One client per route call:
// it owns one HTTP/2 connection, adds the API token to every call and does nothing else on its
// own (no retry, no caching). Calls block the calling thread for at most the call time-out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::edge {

// A gRPC status as the server or the transport produced it. Codes are gRPC's numbers
// (5 NOT_FOUND, 6 ALREADY_EXISTS, 4 DEADLINE_EXCEEDED, 14 UNAVAILABLE, ...).
struct RpcStatus {
  int code = 0;
  std::string message;

  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

inline constexpr int kRpcDeadlineExceeded = 4;
inline constexpr int kRpcNotFound = 5;
inline constexpr int kRpcAlreadyExists = 6;

// "UNAUTHENTICATED: the message", for error texts.
std::string to_string(const RpcStatus& status);

struct ChannelOptions {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds call_timeout{15000};  // until the answer starts to arrive
  // A host besides loopback that may be reached without TLS: the compose network's name of
  // the network server. The token then crosses only the host's own container network.
  std::optional<std::string> plaintext_host;
  // Any host may be reached without TLS: the installers sign in to a freshly installed network
  // server, which serves only plain HTTP/2, on the host they installed it on.
  bool plaintext_any_host = false;
};

enum class ConnectErrorKind : std::uint8_t {
  InvalidUrl,     // api_url is not an http(s)://host[:port] endpoint
  PlaintextHost,  // http:// to a host that is neither loopback nor the plaintext host
  InvalidToken,   // the token cannot be carried in call metadata
  Unreachable,    // no connection within the connect time-out
  Setup,          // the gRPC half of the client could not be loaded
};

struct ConnectError {
  ConnectErrorKind kind = ConnectErrorKind::Unreachable;
  std::string message;  // one sentence; never holds the token or URL user-info

  const std::string& to_string() const { return message; }
};

// The parsed endpoint of api_url.
struct Endpoint {
  bool tls = false;
  std::string host;  // IPv6 addresses without brackets
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Accepts http:// and https:// URLs with a host, an optional port and an optional "/" path.
// The error is the detail after "invalid ChirpStack URL {url}: ".
expected<Endpoint, std::string> parse_endpoint(std::string_view api_url);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// Loads the client's gRPC half as its first connection does, for a check ahead of any call; the
// error says which file and why. A load that failed is tried again at the next call.
expected<void, std::string> load_client_module();

struct TenantItem {
  std::string id;
  std::string name;
};

struct ApplicationItem {
  std::string id;
  std::string name;
};

struct DeviceProfileItem {
  std::string id;
  std::string name;
  int region = 0;  // 2 is US915
};

// The profile messages this client creates; fields not here keep the message's defaults.
struct DeviceProfileSpec {
  std::string tenant_id;
  std::string name;
  std::string description;
  int region = 0;
  int mac_version = 0;
  int reg_params_revision = 0;
  std::string adr_algorithm_id;
  bool flush_queue_on_activate = false;
  std::uint32_t uplink_interval = 0;
  bool supports_otaa = false;
  bool supports_class_b = false;
  bool supports_class_c = false;
  std::uint32_t class_c_timeout = 0;
};

// The device message; variables and tags are always sent empty.
struct DeviceRecord {
  std::string dev_eui;
  std::string name;
  std::string description;
  std::string application_id;
  std::string device_profile_id;
  bool skip_fcnt_check = false;
  bool is_disabled = false;
  std::string join_eui;
};

struct DeviceKeysRecord {
  std::string dev_eui;
  std::string nwk_key;
  std::string app_key;
  std::string gen_app_key;
};

// What GetActivation answered: the activation's device address, or none when the answer held
// no activation.
struct ActivationAnswer {
  std::optional<std::string> dev_addr;
};

// The API key record CreateApiKey sends; its id is always sent empty.
struct ApiKeySpec {
  std::string name;
  bool is_admin = false;
  std::string tenant_id;  // empty: not bound to a tenant
  bool is_read_only = false;
};

struct CreatedApiKey {
  std::string id;
  std::string token;
};

class ChirpStackClient {
 public:
  // Checks the URL and the token locally, then opens the connection and waits for it. With an
  // empty token the calls carry no authorization (for login and create_api_key).
  static expected<ChirpStackClient, ConnectError> connect(std::string_view api_url, std::string_view api_token,
                                                          const ChannelOptions& options = {});

  ChirpStackClient(ChirpStackClient&&) noexcept;
  ChirpStackClient& operator=(ChirpStackClient&&) noexcept;
  ~ChirpStackClient();

  expected<std::vector<TenantItem>, RpcStatus> list_tenants(std::uint32_t limit);
  expected<std::vector<ApplicationItem>, RpcStatus> list_applications(const std::string& tenant_id,
                                                                      std::uint32_t limit);
  expected<std::vector<DeviceProfileItem>, RpcStatus> list_device_profiles(const std::string& tenant_id,
                                                                           std::uint32_t limit);
  // The new profile's id.
  expected<std::string, RpcStatus> create_device_profile(const DeviceProfileSpec& profile);
  expected<void, RpcStatus> create_device(const DeviceRecord& device);
  expected<void, RpcStatus> update_device(const DeviceRecord& device);
  expected<void, RpcStatus> create_keys(const DeviceKeysRecord& keys);
  expected<void, RpcStatus> update_keys(const DeviceKeysRecord& keys);
  expected<void, RpcStatus> flush_dev_nonces(const std::string& dev_eui);
  expected<ActivationAnswer, RpcStatus> get_activation(const std::string& dev_eui);

  // Signs in without any authorization metadata; the answer's jwt.
  expected<std::string, RpcStatus> login(const std::string& email, const std::string& password);
  // Authorized by "Bearer {jwt}" in place of the client's token.
  expected<CreatedApiKey, RpcStatus> create_api_key(const ApiKeySpec& key, const std::string& jwt);

 private:
  struct Impl;
  explicit ChirpStackClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellmor::edge
