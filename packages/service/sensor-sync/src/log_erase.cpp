/*
 * Erases a sensor's log only if it still matches what was downloaded. The attempt reconnects,
 * wakes the live data, reads the log head again and compares it with the downloaded one, then runs
 * the caller's hook and writes the erase command. Each way out is an EraseAttempt outcome, so a
 * grown or changed log comes back as a result of its own and not as a failure.
 */
#include "vellmor/sensor_sync/log_erase.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/sensor_sync/log_download.hpp"

namespace vellmor::sensor_sync {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Touches the live characteristic in one of two ways, by a plain read whose value is discarded or
// by a subscription, which first needs the characteristic looked up.
asio::awaitable<expected<void, BleError>> prime_live_read(const ble::PeripheralHandle& peripheral, bool by_subscription) {
  if (!by_subscription) {
    auto read = co_await ble::read_characteristic(peripheral, ble::sensor::service, ble::sensor::live_environment);
    if (!read) co_return tl::unexpected(std::move(read.error()));
    co_return expected<void, BleError>{};
  }
  auto characteristic = ble::find_characteristic(peripheral, ble::sensor::service, ble::sensor::live_environment);
  if (!characteristic) co_return tl::unexpected(std::move(characteristic.error()));
  co_return co_await ble::subscribe(peripheral, *characteristic);
}

}  // namespace

// The order matters: the comparison must come after the reconnect and just before the hook and the
// write, or points logged in between would be erased unseen.
asio::awaitable<EraseAttempt> attempt_log_erase(ble::PeripheralHandle peripheral, DownloadedLog downloaded,
                                                std::uint32_t connect_attempts, EraseSteps steps,
                                                std::optional<Clock::time_point> deadline, BeforeErase before_erase) {
  using Outcome = EraseAttempt::Outcome;
  // Without a deadline this is never true.
  auto late = [&] { return deadline && Clock::now() >= *deadline; };
  co_await ble::disconnect_peripheral(peripheral);
  co_await pause_for(steps.settle);
  if (late()) co_return EraseAttempt{Outcome::OutOfTime, {}, 0};
  auto connected = co_await ble::connect_peripheral(peripheral, connect_attempts);
  if (!connected) co_return EraseAttempt{Outcome::Failed, connected.error().to_string(), 0};
  co_await pause_for(steps.prime);
  if (late()) co_return EraseAttempt{Outcome::OutOfTime, {}, 0};
  auto primed = co_await prime_live_read(peripheral, steps.prime_by_subscription);
  // A failed prime is only logged; the log head read next decides whether the attempt can go on.
  if (!primed) {
    log::warn("vellmor_core::ble::sync", "post-persist live-read prime failed", {{"error", primed.error().to_string()}});
  }
  auto now = co_await read_log_head(peripheral, steps.before_description, steps.idle_poll, steps.record_wait);
  if (!now) co_return EraseAttempt{Outcome::Failed, now.error().to_string(), 0};
  // More points than before, say 103 against 100 downloaded, means the extra 3 are not in the
  // download. The new count goes back with the outcome.
  if (now->points > downloaded.points) co_return EraseAttempt{Outcome::Grown, {}, now->points};
  // A full log keeps its count while it overwrites its oldest record, so the newest tells.
  if (now->points != downloaded.points || now->newest != downloaded.newest) {
    co_return EraseAttempt{Outcome::Changed, {}, now->points};
  }
  // This is the last deadline check. Once the hook starts, the attempt runs to its end.
  if (late()) co_return EraseAttempt{Outcome::OutOfTime, {}, 0};
  if (before_erase) {
    // The hook has the last word: its error stops the attempt while the log is still untouched.
    if (auto ready = co_await before_erase(); !ready) co_return EraseAttempt{Outcome::Failed, ready.error(), 0};
  }
  auto written = co_await ble::write_characteristic(peripheral, ble::log_erase_command(), ble::sensor_log::service,
                                                    ble::sensor_log::control);
  if (!written) co_return EraseAttempt{Outcome::Failed, written.error().to_string(), 0};
  // The link is held open for this pause before the disconnect that ends the attempt.
  co_await pause_for(steps.after_write);
  co_await ble::disconnect_peripheral(peripheral);
  co_return EraseAttempt{Outcome::Erased, {}, 0};
}

}  // namespace vellmor::sensor_sync
