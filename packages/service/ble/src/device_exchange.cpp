/*
 * Ends a BLE link and gives back its radio lease, in that order, either awaited through finish()
 * or from the destructor as a spawned cleanup for an exchange that never finished.
 */
#include "vellmor/ble/device_exchange.hpp"

#include "vellmor/ble/cleanups.hpp"
#include "vellmor/ble/connection.hpp"

namespace vellmor::ble {

namespace {

boost::asio::awaitable<void> disconnect_then_release(RadioLease lease, PeripheralHandle peripheral) {
  co_await disconnect_peripheral(peripheral);
  (void)lease;
}

}  // namespace

DeviceExchange::DeviceExchange(RadioLease lease, PeripheralHandle peripheral, boost::asio::any_io_executor executor)
    : lease_(std::move(lease)), peripheral_(std::move(peripheral)), executor_(std::move(executor)) {}

DeviceExchange::~DeviceExchange() {
  if (finished_) return;
  spawn_ble_cleanup(executor_, disconnect_then_release(std::move(lease_), std::move(peripheral_)),
                    "dropping an abandoned link");
}

boost::asio::awaitable<void> DeviceExchange::finish() {
  co_await disconnect_peripheral(peripheral_);
  // Set only once the disconnect has returned; until then the destructor still spawns the cleanup.
  finished_ = true;
  lease_ = RadioLease{};
}

}  // namespace vellmor::ble
