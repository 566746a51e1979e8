#pragma once

// The link's back end on the cloud function: one POST per operation, authorised by the Edge
// credential file, which is read again for every request so that a renewed file takes effect.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/controller_link/backend.hpp"
#include "vellmor/controller_session/link_connection.hpp"
#include "vellmor/edge_config/credential.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::controller_session {

struct FirebaseSettings {
  std::string function_url;
  std::filesystem::path credential_path;
  std::shared_ptr<http::HttpClient> client;
  edge::SystemClock now;  // the credential's expiry; the system clock when empty
};

// One reading as the bulk-ingest row: 18 keys, absent or non-finite measurements as null.
nlohmann::json reading_row(const ble::SensorReading& reading);

class FirebaseLinkBackend final : public controller_link::ControllerLinkBackend {
 public:
  explicit FirebaseLinkBackend(FirebaseSettings settings);

  std::string_view name() const override { return "firebase"; }
  Task<void> publish_telemetry(const controller_link::TelemetrySnapshot& snapshot) const override;
  Task<void> publish_sensor_readings(const std::string& device_id,
                                     const std::vector<ble::SensorReading>& readings) const override;
  Task<std::vector<controller_link::LeasedCommand>> fetch_commands(const std::string& device_id) const override;
  Task<void> complete_command(const std::string& device_id, const std::string& command_id,
                              const std::optional<std::string>& lease_token,
                              controller_link::CommandOutcome outcome) const override;

 private:
  Task<http::ClientResponse> send(const std::string& device_id, nlohmann::json body) const;

  FirebaseSettings settings_;
};

}  // namespace vellmor::controller_session
