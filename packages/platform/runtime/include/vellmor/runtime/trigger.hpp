#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vellmor/runtime/detail/wait_list.hpp"

namespace vellmor::runtime {

// A one-shot notification: fire() once and it stays fired. Any number of waiters, on any
// executors and threads; fire() may be called from any thread, also more than once.
// A wait started after the trigger fired completes at once (never inline, always through the
// waiter's executor). Waits support per-operation cancellation, so they can be raced with the
// awaitable operators (on one strand: see on_own_strand); a cancelled wait completes with
// operation_aborted, as does a wait still pending when the Trigger is destroyed.
class Trigger {
 public:
  Trigger();
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  void fire();
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_wait(detail::make_waiter(std::move(handler))); }, token);
  }

  // Completes once the trigger has fired; throws boost::system::system_error when cancelled.
  boost::asio::awaitable<void> wait();

 private:
  void start_wait(detail::WaitHandler handler);

  std::atomic<bool> fired_{false};
  std::shared_ptr<detail::WaitList> waiters_;
};

}  // namespace vellmor::runtime
