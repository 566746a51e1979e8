#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::bluez {

// A failed D-Bus call: the error name (org.bluez.Error.Failed, ...) and BlueZ's message.
struct Error {
  std::string name;
  std::string message;

  // "org.bluez.Error.Failed: le-connection-abort-by-local", or the name alone.
  std::string to_string() const;
};

template <class T>
using Reply = std::function<void(expected<T, Error>)>;

// Abandons a pending call: its reply is never delivered. Empty when there is nothing to abandon.
using Abandon = std::function<void()>;
// Dropping it ends the subscription.
using Subscription = std::shared_ptr<void>;

struct AdapterInfo {
  std::string path;
  std::string address;
};

struct DeviceInfo {
  std::string path;
  std::string adapter;
  std::string address;
  std::optional<std::string> name;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data;
  std::optional<std::int16_t> rssi;  // absent once BlueZ has not heard the device for a while
  std::vector<std::string> service_uuids;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceInfo {
  std::string path;
  std::string device;
  std::string uuid;
};

struct CharacteristicInfo {
  std::string path;
  std::string service;
  std::string uuid;
  std::vector<std::string> flags;  // "read", "write", "write-without-response", "notify", ...
};

// What BlueZ's object manager reports, sorted into its kinds; each list in path order.
struct ObjectTree {
  std::vector<AdapterInfo> adapters;
  std::vector<DeviceInfo> devices;
  std::vector<ServiceInfo> services;
  std::vector<CharacteristicInfo> characteristics;
};

// One connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) with its own event thread,
// speaking to BlueZ (org.bluez). Every call is asynchronous: the reply comes once, on the bus
// thread, and must not block it. D-Bus errors and malformed replies arrive as Error values.
// Thread safe.
class Bus {
 public:
  // Blocking: opens the connection and starts its thread.
  static expected<std::shared_ptr<Bus>, Error> connect_system();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // False once the bus daemon dropped the connection: calls then fail or time out, and a new
  // connection is needed.
  bool connected() const;

  Abandon managed_objects(Reply<ObjectTree> reply);
  // org.freedesktop.DBus.Properties.GetAll on a device.
  Abandon device_properties(const std::string& device_path, Reply<DeviceInfo> reply);
  Abandon bool_property(const std::string& path, const std::string& interface, const std::string& name,
                        Reply<bool> reply);
  // A method without arguments or results: StartDiscovery, StopDiscovery, Connect, Disconnect,
  // StartNotify, StopNotify.
  Abandon call(const std::string& path, const std::string& interface, const std::string& method, Reply<void> reply);
  // Adapter1.SetDiscoveryFilter with an empty filter: every advertising device is reported.
  Abandon clear_discovery_filter(const std::string& adapter_path, Reply<void> reply);
  Abandon read_value(const std::string& characteristic_path, Reply<std::vector<std::uint8_t>> reply);
  // With response ("request") or without ("command"). The value is copied into the message.
  Abandon write_value(const std::string& characteristic_path, const std::vector<std::uint8_t>& value, bool with_response,
                      Reply<void> reply);

  // Value changes of the characteristics under a device (notifications), as they arrive.
  using ValueHandler = std::function<void(const std::string& characteristic_path, std::vector<std::uint8_t> value)>;
  expected<Subscription, Error> watch_values(const std::string& device_path, ValueHandler handler);
  // Called once per report that the device's link went down (Connected turned false).
  expected<Subscription, Error> watch_disconnection(const std::string& device_path, std::function<void()> handler);
  // Objects appearing and properties changing under a path (an adapter's devices, say).
  using ChangeHandler = std::function<void(const std::string& path)>;
  expected<Subscription, Error> watch_changes(const std::string& path_namespace, ChangeHandler handler);

  struct Impl;

 private:
  explicit Bus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellmor::bluez
