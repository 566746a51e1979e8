#pragma once

// The daemon's commission and join-status routes as handlers: the HTTP layer checks the bearer
// token, reads the body or the path and turns the result into the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_commission/site_database.hpp"
#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_lorawan/provisioning.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge {

// A failed request: answered with `status` and {"error": message}.
struct ApiError {
  unsigned status = 500;
  std::string message;

  std::string body() const;
};

// What the HTTP layer sends: a status and a JSON body.
struct RouteReply {
  unsigned status = 200;
  std::string body;
};

// What the two routes read of the daemon's settings.
struct CommissionSettings {
  std::optional<NetworkServerSettings> network_server;
  std::optional<SiteDatabaseSettings> site_database;
};

CommissionSettings commission_settings(const ServiceConfig& config);

// Ready when the network-server settings are present with api_url and api_token not blank.
bool check_commission_ready(const std::optional<NetworkServerSettings>& settings);

struct CommissionRequest {
  std::int64_t serial_number = 0;
  std::string dev_eui;
  std::optional<std::string> app_key;
  std::optional<std::string> name;
  bool force_rotate = false;
  std::optional<std::string> device_profile_name;
  std::optional<std::string> link_access_token;
};

// A body the JSON reader refuses, answered as plain text: 400 "Failed to parse the request body
// as JSON: ..." or 422 "Failed to deserialize the JSON body into the target type: ...".
struct BodyRefusal {
  unsigned status = 400;
  std::string text;
};

expected<CommissionRequest, BodyRefusal> read_commission_request(std::string_view body);

struct DaemonCommissionBody {
  ProvisionedDevice device;
  std::optional<std::string> linked_user_id;
  // Set only when the key was generated here: the caller's only copy of it.
  std::optional<std::string> generated_app_key;

  std::string to_json() const;
};

// The commission: request checks, the controller inventory or the sensor account link, the
// network-server provisioning, the local device record. Answered 202 on success.
boost::asio::awaitable<expected<DaemonCommissionBody, ApiError>> commission_device_handler(
    CommissionSettings settings, CommissionRequest request);

RouteReply commission_reply(const expected<DaemonCommissionBody, ApiError>& result);

struct JoinStatusReply {
  std::string dev_eui;
  bool joined = false;
  std::optional<std::string> dev_addr;

  std::string to_json() const;
};

// The join state of a device, `dev_eui` as the path gave it (percent-decoded). Answered 200.
boost::asio::awaitable<expected<JoinStatusReply, ApiError>> lora_join_status(CommissionSettings settings,
                                                                             std::string dev_eui);

RouteReply join_status_reply(const expected<JoinStatusReply, ApiError>& result);

}  // namespace vellmor::edge
