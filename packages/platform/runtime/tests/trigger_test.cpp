#include "vellmor/runtime/trigger.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using fixtures::IoThreads;

TEST(Trigger, WakesEveryWaiterOnEveryThreadAndStaysFired) {
  IoThreads io;
  Trigger trigger;
  constexpr int waiters = 64;
  std::atomic<int> woken{0};
  for (int i = 0; i < waiters; ++i) {
    boost::asio::co_spawn(
        io.context(),
        [&]() -> awaitable<void> {
          co_await trigger.wait();
          ++woken;
        },
        boost::asio::detached);
  }
  // Nothing is woken before the fire.
  EXPECT_FALSE(io.run(with_timeout(trigger.wait(), 50ms)));
  EXPECT_EQ(woken.load(), 0);
  EXPECT_FALSE(trigger.fired());

  std::thread([&] { trigger.fire(); }).join();
  trigger.fire();  // a second fire changes nothing
  EXPECT_TRUE(trigger.fired());
  EXPECT_TRUE(io.run(with_timeout(trigger.wait(), 5s)));  // a wait after the fire completes at once

  const auto until = std::chrono::steady_clock::now() + 5s;
  while (woken.load() < waiters && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), waiters);
}

TEST(Trigger, CancelledWaitLeavesTheTriggerUsable) {
  IoThreads io;
  Trigger trigger;
  // The wait loses the race and is cancelled; the trigger then fires for a later waiter.
  EXPECT_FALSE(io.run(with_timeout(trigger.wait(), 10ms)));
  auto cancelled = io.run([&]() -> awaitable<boost::system::error_code> {
    boost::asio::cancellation_signal signal;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    auto pending = trigger.async_wait(boost::asio::bind_cancellation_slot(
        signal.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Emitting from inside the waiting coroutine's executor is how parallel groups cancel.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> awaitable<void> {
          co_await timer.async_wait(use_awaitable);
          signal.emit(boost::asio::cancellation_type::terminal);
        },
        boost::asio::detached);
    auto [ec] = co_await std::move(pending);
    co_return ec;
  }());
  EXPECT_EQ(cancelled, boost::asio::error::operation_aborted);

  trigger.fire();
  EXPECT_TRUE(io.run(with_timeout(trigger.wait(), 5s)));
}

// Fire and wait racing on several threads, with some waits cancelled by a timer: every
// uncancelled wait must complete, and ASan must see no use of a freed waiter.
TEST(Trigger, RacingFireWaitAndCancelNeverLosesAWaiter) {
  IoThreads io(4);
  for (int round = 0; round < 200; ++round) {
    auto trigger = std::make_unique<Trigger>();
    std::atomic<int> done{0};
    constexpr int waiters = 8;
    for (int i = 0; i < waiters; ++i) {
      boost::asio::co_spawn(
          io.context(),
          [&, i]() -> awaitable<void> {
            if (i % 2 == 0) {
              co_await with_timeout(trigger->wait(), std::chrono::microseconds(50 * i));
            } else {
              co_await trigger->wait();
            }
            ++done;
          },
          boost::asio::detached);
    }
    boost::asio::post(io.context(), [&] { trigger->fire(); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (done.load() < waiters && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(done.load(), waiters) << "round " << round;
  }
}

TEST(Trigger, DestroyedTriggerAbortsItsWaiters) {
  IoThreads io;
  auto trigger = std::make_unique<Trigger>();
  std::promise<boost::system::error_code> result;
  trigger->async_wait(
      boost::asio::bind_executor(io.executor(), [&](boost::system::error_code ec) { result.set_value(ec); }));
  trigger.reset();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace vellmor::runtime
