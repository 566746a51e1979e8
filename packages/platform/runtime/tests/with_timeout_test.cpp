/*
 * Checks with_timeout and with_deadline against timer-based coroutines run on an IoThreads pool.
 * The small operations stack on value_after, which keeps a cancelled wait as an error code, so a
 * test can see how its operation ended. The first tests cover one race each: a result in time, a
 * cut at the deadline and a thrown exception. The last nests two time limits thousands of times on
 * several threads and counts operations still alive after their call returned.
 */
#include "vellmor/runtime/with_timeout.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// as_tuple hands the wait's error back as a value, so a cancelled wait resumes here instead of
// throwing. `seen` is therefore written on both outcomes and must outlive the operation.
awaitable<int> value_after(std::chrono::milliseconds delay, int value, boost::system::error_code* seen = nullptr) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (seen != nullptr) *seen = ec;
  co_return value;
}

awaitable<void> sleep_for(std::chrono::milliseconds delay) { co_await value_after(delay, 0); }

awaitable<void> fail_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("broken");
}

TEST(WithTimeout, ReturnsTheValueWhenInTime) {
  fixtures::IoThreads io;
  // An operation with a value gives an optional, one without gives a bool that is true when it
  // finished in time.
  EXPECT_EQ(io.run(with_timeout(value_after(1ms, 7), 5s)), std::optional<int>(7));
  EXPECT_TRUE(io.run(with_timeout(sleep_for(1ms), 5s)));
}

TEST(WithTimeout, CancelsTheOperationAtTheDeadline) {
  fixtures::IoThreads io;
  boost::system::error_code seen;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io.run(with_timeout(value_after(10s, 7, &seen), 20ms)), std::nullopt);
  // Far below the operation's 10s, so waiting the timer out instead of cancelling it would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A default error code means success, so this holds only if the cancelled coroutine ran on to
  // its assignment.
  EXPECT_EQ(seen, boost::asio::error::operation_aborted);

  EXPECT_FALSE(io.run(with_deadline(sleep_for(10s), std::chrono::steady_clock::now() + 20ms)));
}

TEST(WithTimeout, PropagatesTheOperationsException) {
  fixtures::IoThreads io;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(io.run(with_timeout(fail_after(1ms), 5s)), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The decrement is reached after a cancelled wait too, because the error does not throw. A count
// above zero means the coroutine has not yet run to its end.
awaitable<void> counted_sleep(std::chrono::microseconds delay, std::atomic<int>* live) {
  ++*live;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  --*live;
}

awaitable<void> bounded_step(std::chrono::microseconds step, std::chrono::microseconds limit, std::atomic<int>* live) {
  co_await with_timeout(counted_sleep(step, live), limit);
}

// Outer and inner deadlines fall together, so the outer race cancels the inner one while the
// inner race is finishing on its own strand. The number of rounds whose step outlived the call.
awaitable<int> nested_races(int rounds, std::atomic<int>* live) {
  int outlived = 0;
  for (int i = 0; i < rounds; ++i) {
    // The cycles of 7, 5 and 3 vary which timer is first. Round 0 has step 100, inner 150, outer
    // 150, so the step wins; round 30 has 180, 150, 150, so both limits expire together with the
    // step unfinished.
    const std::chrono::microseconds step(100 + i % 7 * 40);
    const std::chrono::microseconds inner(150 + i % 5 * 30);
    const std::chrono::microseconds outer(150 + i % 3 * 50);
    co_await with_timeout(bounded_step(step, inner, live), outer);
    // Rounds of one race run one after another, so a non-zero count can only come from a step
    // whose call has already returned.
    if (live->load() != 0) ++outlived;
  }
  co_return outlived;
}

TEST(WithTimeout, NestedDeadlinesCancelledWhileTheInnerRaceEnds) {
  fixtures::IoThreads io(4);
  constexpr int kRaces = 4;
  std::atomic<int> live[kRaces] = {};
  std::vector<std::future<int>> races;
  for (auto& counter : live) {
    // Each race has its own strand and counter, so the four run in parallel without disturbing
    // each other's counts.
    races.push_back(boost::asio::co_spawn(boost::asio::make_strand(io.context()), nested_races(1000, &counter),
                                          boost::asio::use_future));
  }
  for (auto& race : races) {
    ASSERT_EQ(race.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(race.get(), 0);
  }
}

}  // namespace
}  // namespace vellmor::runtime
