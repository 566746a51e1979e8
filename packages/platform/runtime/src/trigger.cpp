/*
 * A one-shot event: firing wakes the current waiters, and a wait started afterwards completes at
 * once. The flag and the waiter list change together under the list's mutex, while handlers
 * complete outside it.
 */
#include "vellmor/runtime/trigger.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::runtime {

Trigger::Trigger() : waiters_(std::make_shared<detail::WaitList>()) {}

Trigger::~Trigger() {
  std::vector<detail::WaitHandler> pending;
  {
    std::lock_guard lock(waiters_->mutex());
    pending = waiters_->take_all();
  }
  // Waits still pending end with an error, which tells them apart from a fire.
  detail::WaitList::complete_all(std::move(pending), boost::asio::error::operation_aborted);
}

void Trigger::fire() {
  std::vector<detail::WaitHandler> pending;
  {
    std::lock_guard lock(waiters_->mutex());
    // The mutex already orders this read, so relaxed is enough. A second fire stops here.
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    pending = waiters_->take_all();
  }
  detail::WaitList::complete_all(std::move(pending), {});
}

void Trigger::start_wait(detail::WaitHandler handler) {
  {
    std::lock_guard lock(waiters_->mutex());
    // Tested under the lock that the fire takes, so a waiter is either in the list it empties or
    // sees the flag.
    if (!fired_.load(std::memory_order_relaxed)) {
      waiters_->add(std::move(handler));
      return;
    }
  }
  detail::WaitList::complete(std::move(handler), {});
}

boost::asio::awaitable<void> Trigger::wait() { co_await async_wait(boost::asio::use_awaitable); }

}  // namespace vellmor::runtime
