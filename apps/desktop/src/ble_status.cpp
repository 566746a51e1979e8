/*
 * Turns the Bluetooth service's shared state into the JSON its commands answer with, and runs the
 * refresh scan that renews the list of sensors. A null service value means the service is
 * disabled. The snapshot weighs running syncs, the live monitor, the foreground lock and the
 * service's own status into one word. A refresh takes the radio lease, scans, stores the result in
 * the shared list and returns it, so a later request for the discovered devices sees what the scan
 * found.
 */
#include "vellmor/desktop/ble_status.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "vellmor/ble/scanner.hpp"

namespace vellmor::desktop {
namespace {

// The return after the switch covers a value outside the named states.
const char* status_word(edge::ServiceStatus::State state) {
  switch (state) {
    case edge::ServiceStatus::State::Starting:
      return "starting";
    case edge::ServiceStatus::State::Scanning:
      return "scanning";
    case edge::ServiceStatus::State::Idle:
      return "idle";
    case edge::ServiceStatus::State::Syncing:
      return "syncing";
    case edge::ServiceStatus::State::Stopped:
      return "stopped";
  }
  return "stopped";
}

}  // namespace

// The first match wins: disabled, a listed sync, the live monitor, then the lock and the service's
// status. With serial 7 in the running set and the live monitor on, the answer is "syncing" with
// 7, not "busy".
BleStatusSnapshot ble_status_snapshot(const ServiceState& state) {
  bool live_monitor_running = false;
  {
    // Released before the service mutex is taken, so these two are not held together.
    std::lock_guard lock(state.live_monitor->mutex);
    live_monitor_running = state.live_monitor->value != nullptr;
  }
  std::lock_guard service(state.ble_service->mutex);
  if (!state.ble_service->value) return {"disabled", std::nullopt};
  const auto& handles = *state.ble_service->value;
  const auto status = handles.status->copy();
  {
    // Nested inside the service mutex. Code that needs both must take them in this order, or the
    // two could deadlock.
    std::lock_guard running(handles.running_syncs->mutex);
    // With several serials in the set, just the first is reported.
    if (!handles.running_syncs->serials.empty()) return {"syncing", *handles.running_syncs->serials.begin()};
  }
  if (live_monitor_running) return {"busy", std::nullopt};
  // With the lock free, the service's own status is reported as it is. With it held, only a scan
  // keeps its word: an Idle status then reads "busy", and so does Syncing when no serial is
  // listed.
  if (!state.foreground_lock->held()) {
    if (status.state == edge::ServiceStatus::State::Syncing) return {"syncing", status.serial_number};
    return {status_word(status.state), std::nullopt};
  }
  if (status.state == edge::ServiceStatus::State::Scanning) return {"scanning", std::nullopt};
  return {"busy", std::nullopt};
}

std::string serialize_ble_status(const BleStatusSnapshot& snapshot) {
  // The key is written as null first, so it is present in the answer even when nothing syncs.
  nlohmann::ordered_json out = {{"status", snapshot.status}, {"syncing_serial", nullptr}};
  if (snapshot.syncing_serial) out["syncing_serial"] = *snapshot.syncing_serial;
  return out.dump();
}

std::string serialize_discovered_sensors(const std::vector<ble::DiscoveredDevice>& devices) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& device : devices) {
    const auto& a = device.advertising;
    nlohmann::ordered_json sensor = {
        {"serial_number", a.serial_number},
        {"hex_serial_number", a.hex_serial_number},
        {"firmware_version", a.derived_fw_version},
        {"battery_level", a.battery_level},
        {"air_temp", a.air_temp},
        {"humidity", a.humidity},
        {"vpd", nullptr},
        {"point_count", a.point_count},
        {"pair_status", a.pair_status},
        {"lora_network_name", a.lora_network_name},
        {"lora_region_name", a.lora_region_name},
        {"lora_interval", a.lora_interval},
        {"co2", a.co2},
    };
    // JSON has no form for NaN or infinity, so such a value leaves the null set above, and the key
    // keeps its place in the order.
    if (std::isfinite(a.vpd)) sensor["vpd"] = a.vpd;
    out.push_back(std::move(sensor));
  }
  return out.dump();
}

// Uses camelCase keys and fewer fields, unlike the snake_case entries of the sensor list. The two
// shapes are not interchangeable.
std::string discovered_device_event(const ble::DiscoveredDevice& device) {
  const auto& a = device.advertising;
  nlohmann::ordered_json out = {{"serialNumber", a.serial_number},
                                {"hexSerialNumber", a.hex_serial_number},
                                {"firmwareVersion", a.derived_fw_version},
                                {"batteryLevel", a.battery_level},
                                {"pointCount", a.point_count}};
  return out.dump();
}

// The parameters are taken by value so the coroutine frame owns them across its suspensions.
boost::asio::awaitable<expected<std::vector<ble::DiscoveredDevice>, std::string>> refresh_discovered_devices(
    ServiceState state, BleCommandSettings settings) {
  using Result = expected<std::vector<ble::DiscoveredDevice>, std::string>;
  std::shared_ptr<Locked<std::vector<ble::DiscoveredDevice>>> list;
  {
    std::lock_guard lock(state.ble_service->mutex);
    if (!state.ble_service->value) co_return Result(make_unexpected(std::string("Bluetooth service is disabled")));
    // The shared pointer keeps the list alive after the mutex is released, even if the service
    // goes away during the scan. The mutex is not held over the awaits below.
    list = state.ble_service->value->devices;
  }
  // The lease stays in this local until the coroutine ends, so it covers both opening the adapter
  // and scanning.
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, state.foreground_lock, settings.lock_path);
  if (!lease) co_return Result(make_unexpected(lease.error()));
  auto adapter = co_await ble::scanner_adapter(settings.timings);
  if (!adapter) {
    // The opener's own sentence when it could not open one; any other failure is wrapped.
    const auto& e = adapter.error();
    co_return Result(make_unexpected(e.kind() == ble::BleError::Kind::Ble ? e.text()
                                                                          : "BLE adapter error: " + e.to_string()));
  }
  auto seen = co_await ble::scan_for_devices(settings.scan_window, *adapter);
  // A failed scan returns before the replace, so the previous list stays.
  if (!seen) co_return Result(make_unexpected("Bluetooth scan failed: " + seen.error().to_string()));
  // Must come before the move in the next line, which leaves `seen` empty-handed for the shared
  // list.
  list->replace(*seen);
  co_return Result(std::move(*seen));
}

std::string get_ble_status(const ServiceState& state) { return serialize_ble_status(ble_status_snapshot(state)); }

std::string get_discovered_devices(const ServiceState& state) {
  std::lock_guard service(state.ble_service->mutex);
  // A disabled service gives an empty list here, whereas a refresh answers with an error.
  if (!state.ble_service->value) return "[]";
  return serialize_discovered_sensors(state.ble_service->value->devices->copy());
}

boost::asio::awaitable<expected<std::string, std::string>> ble_refresh_devices(ServiceState state,
                                                                             BleCommandSettings settings) {
  auto devices = co_await refresh_discovered_devices(std::move(state), std::move(settings));
  if (!devices) co_return make_unexpected(devices.error());
  // Serializes the scan's own result, not the shared list, so another refresh cannot change this
  // answer.
  co_return serialize_discovered_sensors(*devices);
}

}  // namespace vellmor::desktop
