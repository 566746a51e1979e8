#pragma once

// The link's back end on the site (or cloud) database behind its REST gateway: commands leased
// and completed through two database functions, telemetry rows with the controller's heartbeat,
// relayed readings through the readings upload.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/controller_link/backend.hpp"
#include "vellmor/controller_link/telemetry.hpp"
#include "vellmor/controller_session/link_connection.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::controller_session {

using controller_link::CommandOutcome;
using controller_link::LeasedCommand;
using controller_link::TelemetrySnapshot;

// Stores readings and returns once every row was confirmed; the error is the writer's text.
using ReadingsUpload =
    std::function<boost::asio::awaitable<expected<void, std::string>>(const std::vector<ble::SensorReading>&)>;

struct SupabaseSettings {
  std::string rest_url;  // without trailing "/"
  std::string service_key;
  std::string telemetry_table = "kyz_telemetry";
  std::shared_ptr<http::HttpClient> client;
  ReadingsUpload readings;
  controller_link::WallClock clock = controller_link::system_wall_clock;  // the heartbeat's time
  std::chrono::milliseconds readings_deadline{std::chrono::seconds(25)};
};

class SupabaseLinkBackend final : public controller_link::ControllerLinkBackend {
 public:
  explicit SupabaseLinkBackend(SupabaseSettings settings);

  std::string_view name() const override { return "supabase"; }
  Task<void> publish_telemetry(const TelemetrySnapshot& snapshot) const override;
  Task<void> publish_sensor_readings(const std::string& device_id,
                                     const std::vector<ble::SensorReading>& readings) const override;
  Task<std::vector<LeasedCommand>> fetch_commands(const std::string& device_id) const override;
  Task<void> complete_command(const std::string& device_id, const std::string& command_id,
                              const std::optional<std::string>& lease_token, CommandOutcome outcome) const override;

 private:
  Task<http::ClientResponse> post(std::string path, std::string query, std::string prefer,
                                  std::string body, std::string method = "POST") const;

  SupabaseSettings settings_;
};

}  // namespace vellmor::controller_session
