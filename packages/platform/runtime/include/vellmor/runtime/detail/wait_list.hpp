#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace vellmor::runtime::detail {

// One parked completion handler of signature void(error_code), type-erased. Unlike
// any_completion_handler in this Boost, it keeps the handler's own executor type, so the
// completion can be posted (never run inline) and outstanding work is tracked while it waits.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual boost::asio::cancellation_slot cancellation_slot() const = 0;
  // Posts the handler with `ec` to its associated executor; the waiter is spent afterwards.
  virtual void post_completion(boost::system::error_code ec) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
  // Without an executor of its own the completion would run on the system executor's threads and
  // could outlive the io_context whose objects the handler still holds (a parallel group's state
  // does): bind one, e.g. async_wait(bind_executor(executor, deferred)).
  static_assert(!std::is_same_v<boost::asio::associated_executor_t<Handler>, boost::asio::system_executor>,
                "a wait needs an associated executor");

 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  boost::asio::cancellation_slot cancellation_slot() const override {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  void post_completion(boost::system::error_code ec) override {
    // The work is held until the completion is queued.
    [[maybe_unused]] const auto work = std::move(work_);
    boost::asio::post(boost::asio::append(std::move(handler_), ec));
  }

 private:
  Handler handler_;
  std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                            boost::asio::execution::outstanding_work.tracked))>
      work_;
};

using WaitHandler = std::unique_ptr<Waiter>;

template <class Handler>
WaitHandler make_waiter(Handler&& handler) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler));
}

// Parked waiters of a notification. The owner keeps its own state under mutex(), so checking
// the state and parking a waiter is one atomic step. A waiter whose cancellation slot is
// connected can be cancelled from its slot; it then completes with operation_aborted.
class WaitList : public std::enable_shared_from_this<WaitList> {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  std::mutex& mutex() { return mutex_; }

  // Call with mutex() held.
  void add(WaitHandler handler);
  // Call with mutex() held; complete the handlers after releasing it.
  std::vector<WaitHandler> take_all();

  static void complete(WaitHandler handler, boost::system::error_code ec) { handler->post_completion(ec); }
  static void complete_all(std::vector<WaitHandler> handlers, boost::system::error_code ec);

 private:
  void cancel(std::uint64_t id);

  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, WaitHandler>> waiters_;
};

}  // namespace vellmor::runtime::detail
