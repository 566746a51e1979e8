#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/central.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

using Bytes = std::vector<std::uint8_t>;

// Connects with up to max_attempts attempts (at least one; a timed-out attempt ends it) and
// discovers the services. The caller disconnects on every way out, also after a failure here.
boost::asio::awaitable<expected<void, BleError>> connect_peripheral(const PeripheralHandle& peripheral,
                                                                    std::uint32_t max_attempts);
// Disconnects when connected; never fails, problems are logged.
boost::asio::awaitable<void> disconnect_peripheral(const PeripheralHandle& peripheral);

boost::asio::awaitable<expected<Bytes, BleError>> read_characteristic(const PeripheralHandle& peripheral, Uuid service,
                                                                      Uuid characteristic);
// Writes with response.
boost::asio::awaitable<expected<void, BleError>> write_characteristic(const PeripheralHandle& peripheral, Bytes bytes,
                                                                      Uuid service, Uuid characteristic);
boost::asio::awaitable<expected<void, BleError>> write_characteristic_core(std::chrono::nanoseconds bound,
                                                                           const PeripheralHandle& peripheral, Bytes bytes,
                                                                           Uuid service, Uuid characteristic);
boost::asio::awaitable<expected<void, BleError>> write_ota_characteristic(const PeripheralHandle& peripheral, Bytes bytes,
                                                                          const GattCharacteristicId& target);
boost::asio::awaitable<expected<Bytes, BleError>> read_security_control(const PeripheralHandle& peripheral);
boost::asio::awaitable<expected<void, BleError>> write_security_control(const PeripheralHandle& peripheral, Bytes bytes);

// The first discovered characteristic with both UUIDs, or the not-found error.
expected<Characteristic, BleError> find_characteristic(const PeripheralHandle& peripheral, Uuid service,
                                                       Uuid characteristic);

struct Notification {
  Uuid characteristic;
  Bytes value;
};

// The value notifications of one peripheral, in arrival order.
class NotificationStream {
 public:
  ~NotificationStream();
  NotificationStream(const NotificationStream&) = delete;
  NotificationStream& operator=(const NotificationStream&) = delete;

  // The next notification, waiting at most `limit`; nothing when none came in time or when the
  // stream has ended and nothing is left in it.
  boost::asio::awaitable<std::optional<Notification>> next(std::chrono::nanoseconds limit);
  // The peripheral's link went down after the stream was opened: no notification will follow
  // those already queued.
  bool ended() const;

  struct State;

 private:
  friend boost::asio::awaitable<expected<std::unique_ptr<NotificationStream>, BleError>> notification_stream(
      const PeripheralHandle&);
  NotificationStream() = default;
  std::shared_ptr<State> state_;
};

// A new stream of the peripheral's notifications (the central's error text on failure).
boost::asio::awaitable<expected<std::unique_ptr<NotificationStream>, BleError>> notification_stream(
    const PeripheralHandle& peripheral);
// Asks the peripheral to notify value changes of the characteristic.
boost::asio::awaitable<expected<void, BleError>> subscribe(const PeripheralHandle& peripheral,
                                                           const Characteristic& characteristic);
// The opposite of subscribe.
boost::asio::awaitable<expected<void, BleError>> unsubscribe(const PeripheralHandle& peripheral,
                                                             const Characteristic& characteristic);

enum class WriteKind { WithResponse, WithoutResponse };
// One write to a discovered characteristic. With response it is bounded by the write timing;
// without response it has no bound of its own (the caller's bound holds). The error carries the
// central's own text, or "timed out after {}ms".
boost::asio::awaitable<expected<void, BleError>> write_value(const PeripheralHandle& peripheral,
                                                             const Characteristic& characteristic, Bytes bytes,
                                                             WriteKind kind);

}  // namespace vellmor::ble
