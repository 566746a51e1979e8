#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ble_test_support.hpp"
#include "sync_test_support.hpp"
#include "temp_dir.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/desktop/dispatcher.hpp"
#include "vellmor/desktop_testing/recording_shell.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::desktop::testing {

using namespace std::chrono_literals;

// The bytes of a hexadecimal text, two digits a byte.
inline std::vector<std::uint8_t> bytes_of_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline DesktopSettings quick_settings(const std::filesystem::path& dir) {
  DesktopSettings settings;
  settings.ble.lease_wait = 2s;
  settings.ble.scan_window = 400ms;
  settings.ble.timings = ble::testing::fast_timings();
  const auto lock = dir / "ble-radio.lock";
  settings.ble.lock_path = [lock]() -> expected<std::filesystem::path, std::string> { return lock; };
  settings.tray_poll_period = 50ms;
  const auto store = dir / "pending-ble-sync";
  const auto timings = settings.ble.timings;
  settings.sync_environment = [lock, store, timings](const ServiceState& state)
      -> expected<sensor_sync::SyncEnvironment, std::string> {
    sensor_sync::SyncEnvironment env;
    env.foreground_lock = state.foreground_lock;
    env.lock_path = [lock]() -> expected<std::filesystem::path, std::string> { return lock; };
    env.ble_timings = timings;
    env.store = sensor_sync::ManifestStore(store);
    env.pauses = sensor_sync::testing::quick_pauses();
    env.timings.download_lease_wait = 2s;
    env.timings.erase_lease_wait = 2s;
    env.timings.exchange_bound = 60s;
    env.timings.scan_window = 400ms;
    env.timings.erase_settle = 50ms;
    env.timings.erase_prime = 20ms;
    env.timings.erase_after_write = 50ms;
    return env;
  };
  return settings;
}

// The application on the recording shell, its runtime and, when started, the fake BlueZ.
class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() { app.blocking = blocking.executor(); }

  void start_bluez(const nlohmann::json& scenario) {
    auto started = bluez_testing::FakeBluez::start(scenario);
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
  }
  void TearDown() override {
    app.stopping->fire();
    ble::clear_scanner_adapter();
    // The shell keeps the scan listener, and with it the state, beyond the runtime; the service's
    // channels belong to the runtime and go first.
    app.state.ble_service->replace(std::nullopt);
  }

  // Dispatches and waits for the answer.
  CommandAnswer call(std::string command, nlohmann::json args = nlohmann::json::object(),
                                    std::chrono::seconds limit = 60s) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    CommandCall c{std::move(command), std::move(args), false, [answer](CommandAnswer a) { answer->set_value(std::move(a)); }};
    if (!dispatch_command(app, std::move(c))) {
      ADD_FAILURE() << "not handled";
      return make_unexpected(std::string("not handled"));
    }
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return make_unexpected(std::string("no answer"));
    }
    return future.get();
  }

  ble::testing::TempDir tmp;
  desktop_testing::RecordingShell shell;
  std::unique_ptr<bluez_testing::FakeBluez> fake;
  // The dialogs' waits; outlives the runtime's tasks that wait on it.
  fixtures::IoThreads blocking{2};
  // After the shell: destroyed first, letting the tasks that use the shell finish.
  fixtures::IoThreads io{3};
  DesktopApp app{shell, ServiceState::create(), io.executor(), quick_settings(tmp.path())};
};

}  // namespace vellmor::desktop::testing
