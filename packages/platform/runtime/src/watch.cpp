/*
 * Lets coroutines wait for a version counter to move past the version they last saw. A bump or a
 * close empties the waiter list, and each woken wait then compares versions again to tell a change
 * from the end. The version, the closed flag and the list are guarded by one mutex.
 */
#include "vellmor/runtime/watch.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::runtime::detail {

WatchCore::WatchCore() : waiters_(std::make_shared<WaitList>()) {}

WatchCore::~WatchCore() {
  std::vector<WaitHandler> pending;
  {
    std::lock_guard lock(waiters_->mutex());
    pending = waiters_->take_all();
  }
  WaitList::complete_all(std::move(pending), boost::asio::error::operation_aborted);
}

// Takes no lock itself: the caller must hold the mutex, then release it before completing the
// returned handlers.
std::vector<WaitHandler> WatchCore::bump() {
  ++version_;
  return waiters_->take_all();
}

void WatchCore::close() {
  std::vector<WaitHandler> pending;
  {
    std::lock_guard lock(waiters_->mutex());
    closed_ = true;
    pending = waiters_->take_all();
  }
  // Woken without an error: each wait then sees whether anything newer came before the end.
  WaitList::complete_all(std::move(pending), {});
}

void WatchCore::start_wait(WaitHandler handler, std::uint64_t seen) {
  {
    std::lock_guard lock(waiters_->mutex());
    // A version that has already moved completes the wait at once, so a bump between two waits is
    // not lost.
    if (version_ == seen && !closed_) {
      waiters_->add(std::move(handler));
      return;
    }
  }
  WaitList::complete(std::move(handler), {});
}

boost::asio::awaitable<bool> WatchCore::changed(std::uint64_t& seen) {
  // An aborted or cancelled wait throws here and leaves the caller's seen version untouched.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, &seen](auto handler) { start_wait(make_waiter(std::move(handler)), seen); }, boost::asio::use_awaitable);
  std::lock_guard lock(mutex());
  // Changes are merged, not queued: with 3 seen and the version at 5, one call returns true and
  // stores 5. If the core is closed by then, the next call returns false.
  if (version_ == seen) co_return false;
  seen = version_;
  co_return true;
}

}  // namespace vellmor::runtime::detail
