#pragma once

// The seam between the network server client and its gRPC half, which lives in a module of its
// own (libvellmor_chirpstack_grpc.so) loaded at the first connection: gRPC and protobuf weigh
// about 6 MB of resident memory that a daemon only polling its controllers never needs.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vellmor/edge_lorawan/chirpstack_client.hpp"

namespace vellmor::edge {

class ChirpStackCalls {
 public:
  ChirpStackCalls() = default;
  ChirpStackCalls(const ChirpStackCalls&) = delete;
  ChirpStackCalls& operator=(const ChirpStackCalls&) = delete;
  virtual ~ChirpStackCalls() = default;

  virtual expected<std::vector<TenantItem>, RpcStatus> list_tenants(std::uint32_t limit) = 0;
  virtual expected<std::vector<ApplicationItem>, RpcStatus> list_applications(const std::string& tenant_id,
                                                                              std::uint32_t limit) = 0;
  virtual expected<std::vector<DeviceProfileItem>, RpcStatus> list_device_profiles(const std::string& tenant_id,
                                                                                   std::uint32_t limit) = 0;
  virtual expected<std::string, RpcStatus> create_device_profile(const DeviceProfileSpec& profile) = 0;
  virtual expected<void, RpcStatus> create_device(const DeviceRecord& device) = 0;
  virtual expected<void, RpcStatus> update_device(const DeviceRecord& device) = 0;
  virtual expected<void, RpcStatus> create_keys(const DeviceKeysRecord& keys) = 0;
  virtual expected<void, RpcStatus> update_keys(const DeviceKeysRecord& keys) = 0;
  virtual expected<void, RpcStatus> flush_dev_nonces(const std::string& dev_eui) = 0;
  virtual expected<ActivationAnswer, RpcStatus> get_activation(const std::string& dev_eui) = 0;
  virtual expected<std::string, RpcStatus> login(const std::string& email, const std::string& password) = 0;
  // `authorization` replaces the channel's for this call.
  virtual expected<CreatedApiKey, RpcStatus> create_api_key(const ApiKeySpec& key,
                                                            const std::string& authorization) = 0;
};

// What the module needs to open a channel; the URL and the token were checked already.
struct ChirpStackChannelRequest {
  std::string target;         // "host:port" or "[v6]:port"
  bool tls = false;
  std::string authorization;  // "Bearer " + token; empty: calls carry none
  std::string shown_url;      // for error texts, without user-info
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds call_timeout{};
};

// The module's one entry point: a connected channel, or null with `error` filled in.
using ChirpStackOpen = ChirpStackCalls* (*)(const ChirpStackChannelRequest& request, ConnectError* error);
inline constexpr const char* kChirpStackOpenSymbol = "vellmor_chirpstack_open";

}  // namespace vellmor::edge
