#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/connection.hpp"

namespace vellmor::ble {

// The BLE link of one controller configuration transfer: frames go to the configuration-
// transfer characteristic, the acknowledgements come back as its notifications.
struct BleTransferLink {
  PeripheralHandle peripheral;
  std::uint32_t connect_attempts = 3;
  std::unique_ptr<NotificationStream> notifications;
  Characteristic config_transfer;
};

inline constexpr std::chrono::milliseconds transfer_chunk_write_bound{2500};

// Re-establishes a broken link: drops a stale connection, connects again, repeats the
// controller's security step and restores the notification stream and the subscription.
boost::asio::awaitable<expected<void, BleError>> connect_and_subscribe(BleTransferLink& link);

// The controller's security step on a fresh connection: after `settle`, the byte "S" to its
// security control, then `ack` for the controller to take it. A refusal is the pairing-failed
// error that sends the installer to the pairing window.
boost::asio::awaitable<expected<void, BleError>> run_security_step(const PeripheralHandle& peripheral,
                                                                   std::chrono::nanoseconds settle,
                                                                   std::chrono::nanoseconds ack);

// One frame to the configuration-transfer characteristic, acknowledged by the device.
boost::asio::awaitable<expected<void, BleError>> write_transfer_chunk(BleTransferLink& link, Bytes frame);

}  // namespace vellmor::ble
