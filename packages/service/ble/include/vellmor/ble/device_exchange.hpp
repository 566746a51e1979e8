#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/radio_lease.hpp"

namespace vellmor::ble {

// Holds the radio lease and the peripheral of one exchange with a device. finish() disconnects
// and then releases the lease; an exchange that fails, throws or is abandoned before that still
// gets both: the guard leaves a task that disconnects (within the disconnect bounds) and only
// then lets the lease go, so that no other operation meets a device still connected.
class DeviceExchange {
 public:
  DeviceExchange(RadioLease lease, PeripheralHandle peripheral, boost::asio::any_io_executor executor);
  ~DeviceExchange();
  DeviceExchange(const DeviceExchange&) = delete;
  DeviceExchange& operator=(const DeviceExchange&) = delete;

  const PeripheralHandle& peripheral() const { return peripheral_; }
  boost::asio::awaitable<void> finish();

 private:
  RadioLease lease_;
  PeripheralHandle peripheral_;
  boost::asio::any_io_executor executor_;
  bool finished_ = false;
};

}  // namespace vellmor::ble
