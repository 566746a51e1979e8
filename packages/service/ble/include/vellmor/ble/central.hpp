#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vellmor/ble/uuid.hpp"

namespace vellmor::ble {

using namespace std::chrono_literals;

// The bounds of every wait on the central. The defaults are the product's; tests shrink them.
struct BleTimings {
  std::chrono::nanoseconds central_step = 10s;  // manager, adapters, events, scan start/stop, listing
  std::chrono::nanoseconds properties = 3s;     // properties of one peripheral
  std::chrono::nanoseconds connect_attempt = 20s;
  std::chrono::nanoseconds connect_cancel = 3s;
  std::chrono::nanoseconds discovery = 10s;
  std::chrono::nanoseconds connected_query = 10s;
  std::chrono::nanoseconds disconnect = 10s;
  std::chrono::nanoseconds read = 10s;
  std::chrono::nanoseconds write = 10s;
  std::chrono::nanoseconds backoff_initial = 500ms;
  std::chrono::nanoseconds backoff_max = 60s;
  // The controller's security step after a reconnect.
  std::chrono::nanoseconds security_settle = 5s;
  std::chrono::nanoseconds security_ack = 100ms;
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
