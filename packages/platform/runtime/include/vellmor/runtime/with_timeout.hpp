#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::runtime {

// Races `op` against a deadline on the monotonic clock: true when `op` completed first. When
// the deadline comes first, `op` gets a terminal cancellation and the call returns once it has
// unwound, so `op` must react to cancellation (every Asio and vellmor::runtime operation does)
// and never outlives the call. An exception of `op` propagates at once. `op` runs on a strand of
// the caller's executor.
boost::asio::awaitable<bool> with_deadline(boost::asio::awaitable<void> op,
                                           std::chrono::steady_clock::time_point deadline);

// The value of `op`, or nothing when the deadline came first. The race itself is the one above,
// compiled once: only this small frame is made per value type.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::time_point deadline) {
  std::optional<T> result;
  // The race does not return before `op` has unwound, so `result` outlives every write to it.
  if (!co_await with_deadline(detail::keep_result(std::move(op), result), deadline)) co_return std::nullopt;
  co_return result;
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
