#include "vellmor/runtime/with_timeout.hpp"

#include <exception>
#include <memory>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::runtime {

namespace {

boost::asio::awaitable<bool> race_deadline(boost::asio::awaitable<void> op,
                                           std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  auto [order, op_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred), timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return false;
  if (op_error) std::rethrow_exception(op_error);
  co_return true;
}

using RaceStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Starts a coroutine on a strand of its own and completes the caller's handler with its result.
// The caller's cancellation is forwarded to the strand through a signal that every forward in
// flight shares: co_spawn's own forward (Boost 1.81) keeps a bare pointer to a signal that is
// freed as soon as the coroutine completes, so a cancellation arriving as an inner race ended
// wrote to freed memory.
struct LaunchOnStrand {
  template <class Handler, class R>
  void operator()(Handler handler, RaceStrand strand, boost::asio::awaitable<R> op) const {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, signal](boost::asio::cancellation_type type) {
        boost::asio::dispatch(strand, [signal, type] { signal->emit(type); });
      });
    }
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto done = [handler = std::move(handler), work = std::move(work), signal](std::exception_ptr error,
                                                                                 R result) mutable {
      // Back on the caller's executor, where its slot may be touched, before the handler runs.
      auto caller = work.get_executor();
      boost::asio::dispatch(caller, [handler = std::move(handler), work = std::move(work), error,
                                     result = std::move(result)]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(error, std::move(result));
      });
    };
    auto& race_signal = *signal;
    boost::asio::co_spawn(strand, std::move(op),
                          boost::asio::bind_cancellation_slot(race_signal.slot(), std::move(done)));
  }
};

template <class R>
boost::asio::awaitable<R> run_on_own_strand(boost::asio::awaitable<R> op) {
  RaceStrand strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [error, result] = co_await boost::asio::async_initiate<decltype(token), void(std::exception_ptr, R)>(
      LaunchOnStrand{}, token, std::move(strand), std::move(op));
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace

boost::asio::awaitable<bool> with_deadline(boost::asio::awaitable<void> op,
                                           std::chrono::steady_clock::time_point deadline) {
  // Cancellation signals are not thread safe: the launch of the race, its completions and the
  // cancellation of the loser must not run in parallel, so the race gets its own strand.
  return run_on_own_strand(race_deadline(std::move(op), deadline));
}

}  // namespace vellmor::runtime
