#include "vellmor/runtime/watch.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::runtime {
namespace watch_test {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using fixtures::IoThreads;

// The receiver's next change within `limit`: true or false as changed() gave it, nothing when
// none came in time.
std::optional<bool> change_within(IoThreads& io, WatchReceiver<int>& receiver, std::chrono::milliseconds limit) {
  return io.run(with_timeout(receiver.changed(), limit));
}

TEST(Watch, AChangeWakesTheReceiverOnceWithTheLatestValue) {
  IoThreads io;
  auto made = make_watch(1);
  auto& sender = made.first;
  auto& receiver = made.second;
  EXPECT_EQ(receiver.latest(), 1);
  // The initial value counts as seen: nothing to wait for yet.
  EXPECT_EQ(change_within(io, receiver, 50ms), std::nullopt);

  auto waiting = boost::asio::co_spawn(io.context(), receiver.changed(), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  std::thread([&sender] { sender.send(2); }).join();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(receiver.latest(), 2);
  // That change is used up.
  EXPECT_EQ(change_within(io, receiver, 50ms), std::nullopt);

  // Sends nobody waited for are not queued: one change, and the value is the last one.
  sender.send(3);
  sender.send(4);
  EXPECT_EQ(change_within(io, receiver, 5000ms), std::optional<bool>(true));
  EXPECT_EQ(receiver.latest(), 4);
  EXPECT_EQ(change_within(io, receiver, 50ms), std::nullopt);
}

TEST(Watch, EachReceiverCopyKeepsItsOwnNoteOfWhatItSaw) {
  IoThreads io;
  auto [sender, first] = make_watch(0);
  auto second = first;
  sender.send(5);
  EXPECT_EQ(change_within(io, first, 5000ms), std::optional<bool>(true));
  EXPECT_EQ(first.latest(), 5);
  // The copy has not looked yet: the same change is still news to it.
  EXPECT_EQ(change_within(io, second, 5000ms), std::optional<bool>(true));
  EXPECT_EQ(change_within(io, first, 50ms), std::nullopt);
}

TEST(Watch, TheLastSenderGoneEndsEveryWaitAfterAnyUnseenValue) {
  IoThreads io;
  auto made = make_watch(0);
  auto receiver = made.second;
  auto late = receiver;  // will not look before the end
  std::optional<WatchSender<int>> sender(std::move(made.first));
  std::optional<WatchSender<int>> copy(*sender);

  auto waiting = boost::asio::co_spawn(io.context(), receiver.changed(), boost::asio::use_future);
  sender.reset();
  // A copy still sends: the watch is open.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(receiver.sender_gone());

  copy->send(9);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  auto ending = boost::asio::co_spawn(io.context(), receiver.changed(), boost::asio::use_future);
  EXPECT_EQ(ending.wait_for(50ms), std::future_status::timeout);
  copy.reset();
  ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ending.get());
  EXPECT_TRUE(receiver.sender_gone());
  // The value sent before the end is still reported first, then the end; the value stays readable.
  EXPECT_EQ(change_within(io, late, 5000ms), std::optional<bool>(true));
  EXPECT_EQ(change_within(io, late, 5000ms), std::optional<bool>(false));
  EXPECT_EQ(late.latest(), 9);
}

// Sends on one thread while receivers on a pool wait, some of their waits cut short by a
// deadline: every receiver must end holding the last value, and ASan must see no freed waiter.
TEST(Watch, RacingSendsWaitsAndCancellationsNeverLoseTheLastValue) {
  IoThreads io(4);
  constexpr int kReceivers = 8;
  constexpr int kLast = 300;
  auto made = make_watch(0);
  auto& sender = made.first;
  auto& receiver = made.second;
  std::vector<std::future<int>> seen;
  for (int i = 0; i < kReceivers; ++i) {
    seen.push_back(boost::asio::co_spawn(
        io.context(),
        [copy = receiver, i]() mutable -> awaitable<int> {
          while (copy.latest() != kLast) {
            if (i % 2 == 0) {
              co_await with_timeout(copy.changed(), std::chrono::microseconds(20 * (i + 1)));
            } else if (!co_await copy.changed()) {
              co_return -1;
            }
          }
          co_return copy.latest();
        },
        boost::asio::use_future));
  }
  std::thread sending([&sender] {
    for (int v = 1; v <= kLast; ++v) {
      sender.send(v);
      if (v % 16 == 0) std::this_thread::yield();
    }
  });
  sending.join();
  for (auto& result : seen) {
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), kLast);
  }
}

}  // namespace watch_test
}  // namespace vellmor::runtime
