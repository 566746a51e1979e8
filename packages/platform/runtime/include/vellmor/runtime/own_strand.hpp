#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vellmor::runtime {

// Runs `op` on a strand of its own, made from the caller's executor, and resumes the caller on
// its own executor. What `op` starts on the executor it runs on shares the strand: the branches
// of the awaitable operators, coroutines spawned into a parallel group. They must take turns: the
// first branch to end cancels the others from the thread it ended on, and a cancellation slot is
// not thread safe, so on a pool the cancellation would race the other branch's own use of its
// slot (and could be lost). Sockets and timers may belong to any executor, except those of
// operations raced as plain operations in a parallel group: those complete on their object's
// executor, so make them from the strand. The caller's cancellation reaches `op` on the strand.
boost::asio::awaitable<void> on_own_strand(boost::asio::awaitable<void> op);

namespace detail {

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& result) {
  result.emplace(co_await std::move(op));
}

}  // namespace detail

// The same for a value: only this small frame is made per value type.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  std::optional<T> result;
  // `op` has ended when the call returns, so `result` outlives every write to it.
  co_await on_own_strand(detail::keep_result(std::move(op), result));
  co_return std::move(*result);
}

}  // namespace vellmor::runtime
