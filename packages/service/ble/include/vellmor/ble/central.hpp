#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vellmor/ble/uuid.hpp"

namespace vellmor::ble {

// The bounds of every wait on the central. The defaults are the product's; tests shrink them.
struct BleTimings {
  std::chrono::nanoseconds central_step = std::chrono::seconds(10);  // manager, adapters, events, scan start/stop, listing
  std::chrono::nanoseconds properties = std::chrono::seconds(3);     // properties of one peripheral
  std::chrono::nanoseconds connect_attempt = std::chrono::seconds(20);
  std::chrono::nanoseconds connect_cancel = std::chrono::seconds(3);
  std::chrono::nanoseconds discovery = std::chrono::seconds(10);
  std::chrono::nanoseconds connected_query = std::chrono::seconds(10);
  std::chrono::nanoseconds disconnect = std::chrono::seconds(10);
  std::chrono::nanoseconds read = std::chrono::seconds(10);
  std::chrono::nanoseconds write = std::chrono::seconds(10);
  std::chrono::nanoseconds backoff_initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(60);
  // The controller's security step after a reconnect.
  std::chrono::nanoseconds security_settle = std::chrono::seconds(5);
  std::chrono::nanoseconds security_ack = std::chrono::milliseconds(100);
};

namespace detail {
struct Central;
struct PeripheralState;
}  // namespace detail

// The process's handle of one BLE adapter; copies are cheap and share the central.
class BleAdapter {
 public:
  const std::string& path() const { return path_; }
  const BleTimings& timings() const;

  std::shared_ptr<detail::Central> central_;
  std::string path_;
};

// A characteristic as discovery reports it.
struct Characteristic {
  Uuid uuid;
  Uuid service;
  std::vector<std::string> flags;
  std::string path;  // the central's own name for it

  friend bool operator==(const Characteristic&, const Characteristic&) = default;
};

// One peripheral: its identifier text, the central, and the state its copies share (the
// discovered characteristics). Dropping a handle never disconnects.
class PeripheralHandle {
 public:
  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }
  // The characteristics of the last discovery, in the central's order.
  std::vector<Characteristic> characteristics() const;

  std::string id_;
  std::string path_;
  std::shared_ptr<detail::Central> central_;
  std::shared_ptr<detail::PeripheralState> state_;
};

}  // namespace vellmor::ble
