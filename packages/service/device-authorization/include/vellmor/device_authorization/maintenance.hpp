#pragma once

// Whether the signed-in user may maintain a device: one HTTP exchange with the back end that the
// storage target names (the cloud's functions, or the Edge Server's functions gateway), nothing
// cached, nothing retried, nothing logged. Every refusal is an English sentence that the caller
// answers unchanged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::http {
class HttpClient;
}
namespace vellmor::sensor_sync {
struct RunningSyncs;
}

namespace vellmor::device_authorization {

struct MaintenanceSettings {
  // The cloud's functions endpoint with {region} and {project} in it; empty: the build's.
  std::string cloud_functions_base;
  // Of every request made here (the pinned Edge client keeps its own).
  std::chrono::milliseconds request_timeout{8'000};
  // Trust anchors of the ordinary HTTPS clients instead of the system's; empty: the system's.
  std::string ca_file;
};

// The build's cloud functions endpoint, {region} and {project} still in it.
std::string_view default_cloud_functions_base();
// `functions_base` (empty: the build's) with {region} and {project} filled in.
std::string fill_cloud_functions_base(std::string_view functions_base, std::string_view region,
                                      std::string_view project);
// The function's URL at the project's endpoint: the project and the region checked against their
// patterns first (ble::cloud_function_url), so that neither can send a token elsewhere; a blank
// region is us-central1; the endpoint's trailing "/" dropped, then "/" and the function's name.
expected<std::string, std::string> cloud_function_endpoint(std::string_view functions_base, std::string_view project,
                                                           std::string_view region, std::string_view function_name);

inline constexpr std::string_view sensor_function_name = "mWZPBTRXVNFD48301957";
inline constexpr std::string_view controller_function_name = "QarnelTessHub85016432";
inline constexpr std::size_t max_access_token_bytes = 16'384;

// `storage` is the shared state's storage target, copied under its lock (none: the service is not
// initialized); the token is wiped from every buffer of the exchange when it ends.
boost::asio::awaitable<expected<void, std::string>> authorize_sensor_maintenance(
    std::string_view access_token, std::int64_t serial, std::optional<edge::StorageConfig> storage,
    MaintenanceSettings settings = {});

// `device_id` is the controller's advertised name.
boost::asio::awaitable<expected<void, std::string>> authorize_controller_maintenance(
    std::string_view device_id, std::string_view access_token, std::int64_t serial,
    std::optional<edge::StorageConfig> storage, MaintenanceSettings settings = {});

// The client for an Edge or Supabase origin: the origin's pinned client when it has a pin (or the
// pin cache's error text), else an ordinary HTTPS client.
expected<std::shared_ptr<http::HttpClient>, std::string> edge_authorization_client(std::string_view url,
                                                                                 const MaintenanceSettings& settings = {});

// Whether a comma-separated list of decimal serials names this one.
bool serial_in_authorized_list(std::string_view value, std::int64_t serial);

std::string format_i64_decimal(std::int64_t value);

inline constexpr std::string_view history_busy_text =
    "device maintenance is unavailable until historical data persistence finishes";

// `running`: the BLE service's syncing set, null when no BLE service runs; the caller holds the
// service slot's lock, this takes the set's.
expected<void, std::string> require_history_persisted(const sensor_sync::RunningSyncs* running, std::int64_t serial);

using FirmwareVersion = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
std::optional<FirmwareVersion> parse_firmware_version(std::string_view text);

}  // namespace vellmor::device_authorization
