#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/advertisement.hpp"
#include "vellmor/ble/central.hpp"
#include "vellmor/ble/controller_ota.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::ble::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// The product's bounds shrunk so that the time-outs of a test take a second, not twenty.
inline BleTimings fast_timings() {
  BleTimings t;
  t.central_step = 2s;
  t.properties = 500ms;
  t.connect_attempt = 1s;
  t.connect_cancel = 500ms;
  t.discovery = 1s;
  t.connected_query = 1s;
  t.disconnect = 1s;
  t.read = 1s;
  t.write = 1s;
  t.backoff_initial = 100ms;
  t.backoff_max = 1s;
  t.security_settle = 300ms;
  t.security_ack = 100ms;
  return t;
}

// A controller update's waits and its reconnection's search, shrunk the same way.
inline KyzOtaTimings quick_ota_timings() {
  KyzOtaTimings t;
  t.erase_wait = 2s;
  t.verify_wait = 2s;
  t.data_ack_wait = 1s;
  t.abort_bound = 1s;
  t.reconnect_scan_window = 300ms;
  t.reconnect_scan_windows = 3;
  t.reconnect_attempts = 3;
  t.reconnect_settle = 100ms;
  t.security_ack = 20ms;
  return t;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A 23-byte sensor advertisement with this serial and point count.
inline std::vector<std::uint8_t> sensor_payload(std::uint32_t serial, std::uint16_t points = 120) {
  return {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial >> 16),
          static_cast<std::uint8_t>(serial >> 24), 4, 0x21, 90, 23, 51, 0xE8, 0x03, 0x90, 0x01, 0x2C, 0x01, 19, 33, 0x62, 15,
          0x12, 0x42, static_cast<std::uint8_t>(points), static_cast<std::uint8_t>(points >> 8)};
}

inline std::string company_key(std::uint16_t company) { return fmt::format("0x{:04X}", company); }

// A sensor with its GATT services: live environment, log control and data, security.
inline json sensor_device(const std::string& address, std::uint32_t serial, const std::string& name = "Vellmor Sensor") {
  json live = {{"flags", {"read"}}, {"value", "5015" "3ce803" "6400" "c800" "121e" "d204" "aa" "7800" "f401"}};
  json device = {{"address", address},
                 {"name", name},
                 {"manufacturer", {{company_key(vellmor_company_id), hex(sensor_payload(serial))}}},
                 {"services",
                  {{sensor::service.to_string(), {{sensor::live_environment.to_string(), live},
                                                  {sensor::command.to_string(), {{"flags", {"write", "notify"}}}}}},
                   {sensor_log::service.to_string(), {{sensor_log::control.to_string(), {{"flags", {"write"}}}},
                                                      {sensor_log::data.to_string(), {{"flags", {"read"}}}}}},
                   {security::service.to_string(), {{security::control.to_string(), {{"flags", {"read", "write"}}}}}}}}};
  return device;
}

// A controller with its security control and configuration-transfer characteristics.
inline json controller_device(const std::string& address, std::uint32_t serial) {
  return {{"address", address},
          {"name", fmt::format("VELLMOR-KYZ-{:04X}", serial & 0xFFFF)},
          {"services",
           {{controller::service.to_string(),
             {{controller::config_transfer.to_string(), {{"flags", {"read", "write", "notify"}}, {"ack", "a5"}}},
              {controller::status.to_string(), {{"flags", {"read"}}, {"value", "00"}}}}},
            {security::service.to_string(), {{security::control.to_string(), {{"flags", {"read", "write"}}}}}}}}};
}

// A scripted peripheral's own report (its "peripheral" control op, `command` first).
inline json peripheral_state(bluez_testing::FakeBluez& fake, const std::string& address,
                             json command = json::object()) {
  command["op"] = "peripheral";
  command["address"] = address;
  auto state = fake.command(command);
  EXPECT_TRUE(state) << state.error();
  return state ? *state : json{};
}

// The fake on its private bus, and threads to run the code under test.
class FakeBluezTest : public ::testing::Test {
 protected:
  void start(const json& scenario) {
    auto started = bluez_testing::FakeBluez::start(scenario);
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
  }
  void TearDown() override { fake.reset(); }

  std::unique_ptr<bluez_testing::FakeBluez> fake;
  fixtures::IoThreads io{3};
};

}  // namespace vellmor::ble::testing
