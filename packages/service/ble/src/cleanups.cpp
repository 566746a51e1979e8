#include "vellmor/ble/cleanups.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/runtime/task_tracker.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;

// Process-wide, as the cached adapter whose bus the clean-ups talk on. Closed from the start: a
// wait completes whenever none runs, and clean-ups may begin again after it.
struct Cleanups {
  runtime::TaskTracker tracker{asio::any_io_executor{}};
  Cleanups() { tracker.close(); }
};

runtime::TaskTracker& cleanups() {
  static Cleanups running;
  return running.tracker;
}

asio::awaitable<void> none_running() {
  (void)co_await cleanups().async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void spawn_ble_cleanup(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name) {
  cleanups().spawn(executor, std::move(task), name);
}

asio::awaitable<bool> finish_ble_cleanups(std::chrono::steady_clock::time_point deadline) {
  co_return co_await runtime::with_deadline(none_running(), deadline);
}

}  // namespace vellmor::ble
