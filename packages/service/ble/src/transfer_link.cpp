/*
 * Sets up a connection to the controller for config transfers and sends chunks over it.
 * connect_and_subscribe drops any old link, connects, passes the security step, opens the
 * notification stream and then subscribes, stopping at the first error. The fresh stream and
 * characteristic are stored in the BleTransferLink, so the link should be used for transfers only
 * after this succeeds.
 */
#include "vellmor/ble/transfer_link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "central_impl.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;

constexpr std::string_view security_target = "vellmor_core::ble::security";
constexpr std::uint8_t security_command = 0x53;  // "S"

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Waits for settle before the write and for ack after it, the second wait only on success. A
// refused write becomes a pairing error that tells the user how to open the pairing window.
asio::awaitable<expected<void, BleError>> run_security_step(const PeripheralHandle& peripheral,
                                                            std::chrono::nanoseconds settle,
                                                            std::chrono::nanoseconds ack) {
  co_await sleep_for(settle);
  log::debug(security_target, "claim: writing 'S' to Controller security control");
  // Built outside the braces: g++ 12 cannot put an initializer list into a coroutine frame.
  Bytes command(1, security_command);
  auto security = co_await write_security_control(peripheral, std::move(command));
  if (!security) {
    co_return make_unexpected(BleError::pairing_failed(
        security.error().to_string() + ". Open the controller's pairing window (button or `linkopen`) and try again"));
  }
  co_await sleep_for(ack);
  log::info(security_target, "claim: the controller answered the security write with ATT success");
  co_return expected<void, BleError>{};
}

asio::awaitable<expected<void, BleError>> connect_and_subscribe(BleTransferLink& link) {
  const auto& timings = link.peripheral.central_->timings;
  // Starts from a dropped link, so nothing of an earlier session carries over into the new
  // connection.
  co_await disconnect_peripheral(link.peripheral);

  auto connected = co_await connect_peripheral(link.peripheral, link.connect_attempts);
  if (!connected) co_return make_unexpected(connected.error());

  auto security = co_await run_security_step(link.peripheral, timings.security_settle, timings.security_ack);
  if (!security) co_return make_unexpected(std::move(security.error()));

  // The stream is opened before subscribing, so it is already in place when notifications begin to
  // arrive.
  auto stream = co_await notification_stream(link.peripheral);
  if (!stream) co_return make_unexpected(BleError::ble("notification stream failed: " + stream.error().text()));
  link.notifications = std::move(*stream);

  // The characteristic's central path changes with every connection; look it up afresh.
  auto fresh = find_characteristic(link.peripheral, link.config_transfer.service, link.config_transfer.uuid);
  // If the lookup finds nothing, the stored characteristic is kept and subscribe decides the
  // outcome.
  if (fresh) link.config_transfer = *fresh;
  auto subscribed = co_await subscribe(link.peripheral, link.config_transfer);
  if (!subscribed) co_return make_unexpected(BleError::ble("re-subscribe failed: " + subscribed.error().text()));
  co_return expected<void, BleError>{};
}

// Not a coroutine itself: it passes on the awaitable of the core write, so the link must stay
// alive until that has been awaited.
asio::awaitable<expected<void, BleError>> write_transfer_chunk(BleTransferLink& link, Bytes frame) {
  return write_characteristic_core(transfer_chunk_write_bound, link.peripheral, std::move(frame), controller::service,
                                   controller::config_transfer);
}

}  // namespace vellmor::ble
