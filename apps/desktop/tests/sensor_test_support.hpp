#pragma once

// What the sensor command tests share: the fake BlueZ's scripted sensor, what it reports of
// itself, and the Edge gateway stand-in that answers the maintenance authorization, pinned as
// this Edge Server.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "authorize_standin.hpp"
#include "desktop_test_support.hpp"
#include "edge_peers.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/pin_store.hpp"

namespace vellmor::desktop::testing {

inline constexpr const char* sensor_address = "AA:00:00:00:00:51";

// A sensor the fake's sensor model scripts with `spec`, advertising `serial`.
inline nlohmann::json scripted_sensor(std::uint32_t serial, nlohmann::json spec = nlohmann::json::object(),
                                      const std::string& address = sensor_address) {
  return {{"address", address},
          {"name", "Vellmor Sensor"},
          {"manufacturer", {{ble::testing::company_key(ble::vellmor_company_id),
                             ble::testing::hex(ble::testing::sensor_payload(serial))}}},
          {"sensor", std::move(spec)}};
}

// The scripted peripheral's own report (its "peripheral" control op, `command` first).
inline nlohmann::json peripheral_report(bluez_testing::FakeBluez& fake, nlohmann::json command = nlohmann::json::object(),
                                        const std::string& address = sensor_address) {
  command["op"] = "peripheral";
  command["address"] = address;
  auto answer = fake.command(command);
  EXPECT_TRUE(answer) << answer.error();
  return answer ? *answer : nlohmann::json();
}

// What the sensor received, oldest first, as "read <uuid>" and "write <uuid> <hex>".
inline std::vector<std::string> received_by(bluez_testing::FakeBluez& fake, const std::string& address = sensor_address) {
  std::vector<std::string> out;
  const auto report = peripheral_report(fake, nlohmann::json::object(), address);
  for (const auto& r : report["received"]) {
    out.push_back(r["op"] == "read" ? "read " + r["uuid"].get<std::string>()
                                    : fmt::format("write {} {}", r["uuid"].get<std::string>(),
                                                  r["value"].get<std::string>()));
  }
  return out;
}

// The maintenance authorization's Edge gateway: at "" it authorizes `authorized_serials` (the
// header's text), at "/refusing" it refuses (403), at "/other" it authorizes serials 1 and 2.
class MaintenanceGateway {
 public:
  MaintenanceGateway(const std::filesystem::path& dir, const std::string& authorized_serials) {
    using device_authorization::testing::Route;
    standin_ = std::make_unique<device_authorization::testing::Standin>(
        dir, std::map<std::string, Route>{
                 {"/functions/v1/timescale-authorize",
                  Route{204, {{"x-vellmor-authorized-serials", authorized_serials}}, ""}},
                 {"/refusing/functions/v1/timescale-authorize", Route{403, {}, "{}"}},
                 {"/other/functions/v1/timescale-authorize", Route{204, {{"x-vellmor-authorized-serials", "1,2"}}, ""}},
             });
    EXPECT_TRUE(edge_trust::save_edge_pin(edge_trust::edge_pin_store_path().value(), standin_->origin(),
                                          edge_peers::fingerprint_of("edge")));
  }
  ~MaintenanceGateway() { edge_trust::evict_cached_edge_client(standin_->origin()); }
  MaintenanceGateway(const MaintenanceGateway&) = delete;
  MaintenanceGateway& operator=(const MaintenanceGateway&) = delete;

  // Makes the gateway at `path` the state's storage target, the one the authorization asks.
  void use(const ServiceState& state, const std::string& path = "") const {
    auto config = desktop_service_config();
    config.storage.supabase_url = standin_->origin() + path;
    config.storage.supabase_anon_key = "edge-public-key";
    state.service_config->replace(config);
  }
  std::size_t requests() const { return standin_->requests().size(); }
  const device_authorization::testing::Standin& standin() const { return *standin_; }

 private:
  std::unique_ptr<device_authorization::testing::Standin> standin_;
};

// A desktop test whose sensor commands ask the maintenance gateway; the data folder (and with it
// the pin store) is the test's own.
class MaintenanceTest : public DesktopTest {
 protected:
  explicit MaintenanceTest(const std::string& authorized_serials) : gateway(tmp.path(), authorized_serials) {
    gateway.use(app.state);
  }
  void use_gateway_path(const std::string& path) { gateway.use(app.state, path); }
  std::size_t authorization_requests() const { return gateway.requests(); }
  nlohmann::json peripheral(nlohmann::json command = nlohmann::json::object()) {
    return peripheral_report(*fake, std::move(command));
  }
  std::vector<std::string> received() { return received_by(*fake); }

  edge_peers::DataHome home{tmp.path()};
  MaintenanceGateway gateway;
};

}  // namespace vellmor::desktop::testing
