/*
 * Exercises the tracker on a multi-threaded pool: when a wait may complete, tasks spawned after
 * the close, a task that throws, and many short tasks at once. Triggers hold tasks at a known
 * point so that the counts can be checked without a race. Waits run under a time limit, so a lost
 * wakeup shows as a failed expectation instead of a hang.
 */
#include "vellmor/runtime/task_tracker.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/runtime/trigger.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using fixtures::IoThreads;

// Stays running until the trigger fires, which lets a test decide when the task ends.
awaitable<void> wait_for(Trigger& release, std::atomic<int>& finished) {
  co_await release.wait();
  ++finished;
}

awaitable<void> fail_after_a_while() {
  // The timer makes the task suspend first, so the exception is thrown on a later resumption and
  // not during the launch.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  throw std::runtime_error("boom");
}

awaitable<void> sleep_then_count(std::chrono::microseconds delay, std::atomic<int>& finished) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  ++finished;
}

TEST(TaskTracker, WaitCompletesOnlyWhenClosedAndIdle) {
  IoThreads io;
  TaskTracker tracker(io.context().get_executor());
  Trigger release;
  std::atomic<int> finished{0};

  // Open and empty: not done.
  EXPECT_FALSE(io.run(with_timeout(tracker.wait(), 30ms)));

  tracker.spawn(wait_for(release, finished), "first");
  tracker.close();
  EXPECT_TRUE(tracker.closed());
  // Exact even if the pool has not started the task yet: the spawn itself raises the count, and
  // the task cannot end before the trigger fires.
  EXPECT_EQ(tracker.running(), 1U);
  // Closed with a task running: not done.
  EXPECT_FALSE(io.run(with_timeout(tracker.wait(), 30ms)));

  release.fire();
  EXPECT_TRUE(io.run(with_timeout(tracker.wait(), 5s)));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(tracker.running(), 0U);
}

// A task running when the tracker closes may start another; the wait covers that one too.
TEST(TaskTracker, TaskSpawnedAfterCloseIsCoveredByTheWait) {
  IoThreads io;
  TaskTracker tracker(io.context().get_executor());
  Trigger release_first;
  Trigger release_second;
  std::atomic<int> finished{0};

  // Named, so the coroutine's captures outlive it.
  auto first = [&]() -> awaitable<void> {
    co_await release_first.wait();
    // Spawned while the first task is still counted, so the count goes from 1 to 2 and back to 1
    // without touching zero, which would complete the wait too early.
    tracker.spawn(wait_for(release_second, finished), "second");
    ++finished;
  };
  tracker.spawn(first(), "first");
  tracker.close();

  std::atomic<bool> wait_done{false};
  // Registered while the first task is held, so this handler is pending across the whole handover
  // from the first task to the second.
  tracker.async_wait(boost::asio::bind_executor(io.executor(), [&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    wait_done = true;
  }));
  release_first.fire();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (finished.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The counter rises just before the first task's frame ends. The pause lets its guard lower the
  // count, and gives a wrongly completed wait time to show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_FALSE(wait_done.load());
  // Only the second task is left, held by its own trigger.
  EXPECT_EQ(tracker.running(), 1U);

  release_second.fire();
  EXPECT_TRUE(io.run(with_timeout(tracker.wait(), 5s)));
  while (!wait_done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Polled above because this handler is completed separately from the wait that has just
  // returned, and may run slightly later on another thread.
  EXPECT_TRUE(wait_done.load());
  EXPECT_EQ(finished.load(), 2);
}

TEST(TaskTracker, ThrowingTaskIsLoggedAndCountsAsFinished) {
  // Declared before the pool, so it is destroyed after the pool's threads are joined and no task
  // can log into a dead capture.
  fixtures::LogCapture capture;
  IoThreads io;
  TaskTracker tracker(io.context().get_executor());
  tracker.spawn(fail_after_a_while(), "refresh");
  tracker.close();
  EXPECT_TRUE(io.run(with_timeout(tracker.wait(), 5s)));
  const auto lines = capture.lines();
  // The line is certain to be there: the tracker logs the failure before it counts the task as
  // finished.
  ASSERT_EQ(lines.size(), 1U);
  // Ordered, so the fields must also come in the order they were given.
  auto event = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(event["level"], "ERROR") << lines[0];
  EXPECT_EQ(event["target"], "vellmor_runtime::task_tracker") << lines[0];
  const nlohmann::ordered_json fields = {{"message", "tracked task failed"}, {"task", "refresh"}, {"error", "boom"}};
  EXPECT_EQ(event["fields"], fields) << lines[0];
}

TEST(TaskTracker, ManyTasksOnManyThreads) {
  IoThreads io(4);
  TaskTracker tracker(io.context().get_executor());
  std::atomic<int> finished{0};
  constexpr int tasks = 300;
  for (int i = 0; i < tasks; ++i) {
    // Delays cycle from 0 to 1600 microseconds, so tasks end in mixed order while others are still
    // being spawned; task 20, for example, sleeps 300.
    tracker.spawn(sleep_then_count(std::chrono::microseconds(i % 17 * 100), finished), "sleeper");
  }
  tracker.close();
  EXPECT_TRUE(io.run(with_timeout(tracker.wait(), 10s)));
  // Each task increments before its guard lowers the count, so a completed wait means that all the
  // increments are visible.
  EXPECT_EQ(finished.load(), tasks);
  EXPECT_EQ(tracker.running(), 0U);
}

}  // namespace
}  // namespace vellmor::runtime
