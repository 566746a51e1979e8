#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::bluez_testing {

// A private dbus-daemon with the fake BlueZ (fake_bluez.py) on it, running a scenario. While
// it lives, DBUS_SYSTEM_BUS_ADDRESS of this process names that bus, so code that opens the
// system bus finds the fake; the old value comes back afterwards.
class FakeBluez {
 public:
  static expected<std::unique_ptr<FakeBluez>, std::string> start(const nlohmann::json& scenario);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // One control command of the fake; its JSON answer.
  expected<nlohmann::json, std::string> command(const nlohmann::json& command);
  // The BlueZ calls the fake received, oldest first ("Connect AA:BB:..", "WriteValue ...").
  std::vector<std::string> calls();
  std::size_t count_calls(std::string_view prefix);
  // The addresses whose link is up now, whoever brought it down or left it up.
  std::vector<std::string> connected();
  const std::string& address() const { return address_; }

 private:
  FakeBluez() = default;
  std::filesystem::path dir_;
  std::string address_;
  std::optional<std::string> old_address_;
  std::unique_ptr<fixtures::ServiceProcess> daemon_;
  std::unique_ptr<fixtures::ServiceProcess> fake_;
};

}  // namespace vellmor::bluez_testing
