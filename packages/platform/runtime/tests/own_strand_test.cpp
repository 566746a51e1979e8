#include "vellmor/runtime/own_strand.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/runtime/trigger.hpp"

namespace vellmor::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

awaitable<void> nap(std::chrono::steady_clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(use_awaitable);
}

awaitable<void> woken(Trigger& trigger) { co_await trigger.wait(); }

// Wakes with the other branch and goes on at once: its next wait takes the cancellation slot
// while the other branch, ending on another thread, cancels it.
awaitable<void> woken_then_sleeping(Trigger& trigger) {
  co_await trigger.wait();
  co_await nap(1h);
}

awaitable<std::size_t> race_on_own_strand(Trigger& trigger) {
  auto first = co_await on_own_strand(woken(trigger) || woken_then_sleeping(trigger));
  co_return first.index();
}

// Run on the pool itself, not a strand, as the daemons run their tasks, many at once on one
// trigger. With the bare operator a race lost the cancellation of its sleeping branch within a
// few dozen rounds, or UBSan saw the cancellation call a handler being replaced; every race must
// end with the first branch.
TEST(OnOwnStrand, BranchesWokenTogetherOnAPoolTakeTurns) {
  fixtures::IoThreads io(4);
  constexpr int kRaces = 16;
  for (int round = 0; round < 120; ++round) {
    Trigger trigger;
    std::vector<std::future<std::size_t>> races;
    for (int i = 0; i < kRaces; ++i) {
      races.push_back(boost::asio::co_spawn(io.context(), race_on_own_strand(trigger), boost::asio::use_future));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 10));
    trigger.fire();
    for (auto& race : races) {
      ASSERT_EQ(race.wait_for(5s), std::future_status::ready) << "round " << round;
      EXPECT_EQ(race.get(), 0U) << "round " << round;
    }
  }
}

awaitable<int> seven_later(std::chrono::milliseconds delay) {
  co_await nap(delay);
  co_return 7;
}

awaitable<void> broken_after(std::chrono::milliseconds delay) {
  co_await nap(delay);
  throw std::runtime_error("broken");
}

TEST(OnOwnStrand, GivesTheValueOrExceptionBackOnTheCallersStrand) {
  fixtures::IoThreads io;
  const auto on_caller = [](const boost::asio::any_io_executor& executor) {
    return executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()->running_in_this_thread();
  };
  EXPECT_TRUE(io.run([&]() -> awaitable<bool> {
    const auto caller = co_await boost::asio::this_coro::executor;
    const int value = co_await on_own_strand(seven_later(1ms));
    co_return value == 7 && on_caller(caller);
  }()));
  EXPECT_TRUE(io.run([&]() -> awaitable<bool> {
    const auto caller = co_await boost::asio::this_coro::executor;
    try {
      co_await on_own_strand(broken_after(1ms));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "broken" && on_caller(caller);
    }
    co_return false;
  }()));
}

TEST(OnOwnStrand, TheCallersCancellationReachesTheOperation) {
  fixtures::IoThreads io;
  const auto start = std::chrono::steady_clock::now();
  const auto first = io.run([]() -> awaitable<std::size_t> {
    auto raced = co_await (on_own_strand(nap(1h)) || nap(10ms));
    co_return raced.index();
  }());
  EXPECT_EQ(first, 1U);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vellmor::runtime
