#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::runtime {

namespace detail {

inline boost::asio::awaitable<bool> race_deadline(boost::asio::awaitable<void> op,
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

template <class T>
boost::asio::awaitable<std::optional<T>> race_deadline(boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  auto [order, op_error, value, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred), timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// Races `op` against a deadline on the monotonic clock: true when `op` completed first. When
// the deadline comes first, `op` gets a terminal cancellation and the call returns once it has
// unwound, so `op` must react to cancellation (every Asio and vellmor::runtime operation does)
// and never outlives the call. An exception of `op` propagates at once. `op` runs on a strand of
// the caller's executor.
inline boost::asio::awaitable<bool> with_deadline(boost::asio::awaitable<void> op,
                                                  std::chrono::steady_clock::time_point deadline) {
  // Cancellation signals are not thread safe: the launch of the race, its completions and the
  // cancellation of the loser must not run in parallel, so the race gets its own strand.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, detail::race_deadline(std::move(op), deadline),
                                           boost::asio::use_awaitable);
}

// The value of `op`, or nothing when the deadline came first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::time_point deadline) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, detail::race_deadline(std::move(op), deadline),
                                           boost::asio::use_awaitable);
}

inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
  return with_deadline(std::move(op), std::chrono::steady_clock::now() + limit);
}

template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  return with_deadline(std::move(op), std::chrono::steady_clock::now() + limit);
}

}  // namespace vellmor::runtime
