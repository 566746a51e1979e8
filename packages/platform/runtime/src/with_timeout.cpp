#include "vellmor/runtime/with_timeout.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::runtime {

namespace {

boost::asio::awaitable<void> race_deadline(boost::asio::awaitable<void> op, std::chrono::steady_clock::time_point deadline,
                                           bool& in_time) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  auto [order, op_error, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred), timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return;
  if (op_error) std::rethrow_exception(op_error);
  in_time = true;
}

}  // namespace

boost::asio::awaitable<bool> with_deadline(boost::asio::awaitable<void> op,
                                           std::chrono::steady_clock::time_point deadline) {
  // The race's launch, its completions and the cancellation of the loser must not run in
  // parallel, and its timer completes on the executor it was made from: the strand.
  bool in_time = false;
  co_await on_own_strand(race_deadline(std::move(op), deadline, in_time));
  co_return in_time;
}

}  // namespace vellmor::runtime
