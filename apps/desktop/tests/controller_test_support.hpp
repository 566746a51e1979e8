#pragma once

// What the controller command tests share: the fake BlueZ's scripted controller, the common
// arguments, what the controller reports of itself, and a desktop test whose data folder
// (bonds, pins) is its own and whose searches and pauses are short.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "edge_peers.hpp"

namespace vellmor::desktop::testing {

inline constexpr std::uint32_t controller_serial = 0xF1A0B2D4;
inline constexpr const char* controller_device_id = "VELLMOR-KYZ-B2D4";
inline constexpr const char* controller_address = "F1:00:00:00:B2:D4";
inline constexpr const char* controller_session_token = "user-session-token";

class ControllerTest : public DesktopTest {
 protected:
  ControllerTest() {
    auto& s = app.settings.controller;
    s.config_scan_window = 300ms;
    s.config_scan_attempts = 2;
    s.config_connect_attempts = 2;
    s.config_settle = 50ms;
    s.output_scan_window = 300ms;
    s.output_scan_attempts = 2;
    s.output_connect_attempts = 2;
    s.status_after_write = 50ms;
  }

  // The controller with its pairing window open unless `spec` says otherwise, so that the link's
  // window bond is accepted (no storage target: no cloud project).
  void start_controller(nlohmann::json spec = nlohmann::json::object(), nlohmann::json device = nlohmann::json::object()) {
    spec["serial"] = controller_serial;
    if (!spec.contains("pairing_window")) spec["pairing_window"] = true;
    device["address"] = controller_address;
    device["controller"] = std::move(spec);
    start_bluez({{"devices", nlohmann::json::array({device})}});
  }
  // The common arguments with `extra` over them.
  static nlohmann::json args(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json out = {{"serialNumber", controller_serial},
                          {"deviceId", controller_device_id},
                          {"accessToken", controller_session_token}};
    out.update(extra);
    return out;
  }
  // The controller's own report (its "peripheral" control op, `command` first).
  nlohmann::json peer(nlohmann::json command = nlohmann::json::object()) {
    command["op"] = "peripheral";
    command["address"] = controller_address;
    auto state = fake->command(command);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nlohmann::json{};
  }
  // What the controller saw, as "op char".
  std::vector<std::string> received() {
    std::vector<std::string> out;
    const auto state = peer();
    for (const auto& r : state["received"]) out.push_back(r["op"].get<std::string>() + " " + r["char"].get<std::string>());
    return out;
  }
  void expect_everything_given_back() {
    EXPECT_EQ(fake->connected(), std::vector<std::string>{});
    EXPECT_FALSE(app.state.foreground_lock->held());
  }

  edge_peers::DataHome home{tmp.path()};
};

}  // namespace vellmor::desktop::testing
