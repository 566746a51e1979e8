// Window merging, span alignment, the pending queue's bound and the reply channel and wake-up
// signal, none of which need a database.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/caches/refresh.hpp"

namespace vellmor::timescale_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::microseconds;

// 2024-05-01T00:00:00Z
constexpr std::int64_t kMay1 = 1714521600;

// The two parts are added, so a time before 1970 can carry a fraction: at(-1, 500'000) is half a
// second before 1970.
pg::Timestamp at(std::int64_t unix_seconds, std::int64_t micros = 0) {
  return pg::Timestamp(microseconds(unix_seconds * 1'000'000 + micros));
}
// The hour is not limited to 23. Larger values run into later days, so may1(46, 40) is 22:40 on 2
// May; the bound test relies on this to lay out more than a day of windows.
pg::Timestamp may1(int hour, int minute = 0, int second = 0, std::int64_t micros = 0) {
  return at(kMay1 + hour * 3600 + minute * 60 + second, micros);
}
RefreshWindow window(pg::Timestamp a, pg::Timestamp b) { return RefreshWindow{a, b}; }

// The ends of the timestamp range. Adding an hour to kMax, or flooring kMin to a bucket, leaves
// the range, so the cases built on them check that the arithmetic clamps instead of wrapping.
constexpr pg::Timestamp kMax = pg::Timestamp::max();
constexpr pg::Timestamp kMin = pg::Timestamp::min();

struct MergeCase {
  const char* name;
  std::vector<RefreshWindow> input;
  std::vector<RefreshWindow> expected;
};

// Windows are ordered by start, then each is compared with the end merged so far. In the chain
// case 1-2, 3-4 and 5-6 are an hour apart in turn and become 1-6, while 8-9 lies two hours past 6
// and stays. The contained case shows that a fold must keep the later of the two ends: 10-18 with
// 11-12 stays 10-18.
TEST(RefreshMerge, SortsAndFoldsWindowsAtMostAnHourApart) {
  const std::vector<MergeCase> cases = {
      {"empty", {}, {}},
      {"gap of exactly 3600 s folds",
       {window(may1(10), may1(11)), window(may1(12), may1(13))},
       {window(may1(10), may1(13))}},
      {"gap of 3601 s stays apart",
       {window(may1(10), may1(11)), window(may1(12, 0, 1), may1(13))},
       {window(may1(10), may1(11)), window(may1(12, 0, 1), may1(13))}},
      {"one microsecond past the gap stays apart",
       {window(may1(10), may1(11)), window(may1(12, 0, 0, 1), may1(13))},
       {window(may1(10), may1(11)), window(may1(12, 0, 0, 1), may1(13))}},
      {"unsorted input comes out sorted",
       {window(may1(20), may1(21)), window(may1(1), may1(2)), window(may1(10), may1(11))},
       {window(may1(1), may1(2)), window(may1(10), may1(11)), window(may1(20), may1(21))}},
      {"a contained window keeps the outer end",
       {window(may1(10), may1(18)), window(may1(11), may1(12))},
       {window(may1(10), may1(18))}},
      {"equal starts, shorter first, fold to the longer",
       {window(may1(10), may1(15)), window(may1(10), may1(11))},
       {window(may1(10), may1(15))}},
      {"a chain folds transitively",
       {window(may1(1), may1(2)), window(may1(3), may1(4)), window(may1(5), may1(6)), window(may1(8), may1(9))},
       {window(may1(1), may1(6)), window(may1(8), may1(9))}},
      {"before 1970", {window(at(-7200), at(-3600)), window(at(0), at(10))}, {window(at(-7200), at(10))}},
      {"end at the largest timestamp saturates the gap",
       {window(kMax - 30min, kMax), window(kMax, kMax)},
       {window(kMax - 30min, kMax)}},
      {"end within the last hour still folds a later start",
       {window(kMax - 2h, kMax - 10min), window(kMax - 1min, kMax)},
       {window(kMax - 2h, kMax)}},
      {"the smallest timestamp", {window(kMin, kMin + 1h), window(kMin + 2h, kMin + 3h)}, {window(kMin, kMin + 3h)}},
  };
  // The case name is printed on failure, since the compared windows alone would not tell which row
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(merge_refresh_windows(c.input), c.expected) << c.name;
  }
}

struct AlignCase {
  const char* name;
  pg::Timestamp start, end;
  std::int64_t bucket;
  pg::Timestamp aligned_start, aligned_end;
};

// The start is floored to its bucket; the end is floored and then moved on by one bucket, so the
// bucket holding the end is included. With 900 s, an end of 11:20 floors to 11:15 and gives 11:30,
// and an end of exactly 12:00 gives 12:15. Flooring must go toward minus infinity: half a second
// before 1970 belongs to the bucket from -900 to 0, which truncation toward zero would miss. Where
// an aligned bound would leave the timestamp range, the unaligned one is kept.
TEST(RefreshAlign, FloorsTheStartAndEndsAfterTheBucketOfTheEnd) {
  const std::vector<AlignCase> cases = {
      {"end on a boundary refreshes the bucket starting there", may1(11), may1(12), 900, may1(11), may1(12, 15)},
      {"sub-second start is dropped", may1(11, 7, 30, 500'000), may1(11, 20), 900, may1(11), may1(11, 30)},
      {"hour buckets", may1(11, 7, 30), may1(12, 59, 59, 999'999), 3600, may1(11), may1(13)},
      {"end just before a boundary", may1(10), may1(11, 59, 59, 999'999), 900, may1(10), may1(12)},
      {"before 1970 rounds toward minus infinity", at(-1, 500'000), at(-1, 500'000), 900, at(-900), at(0)},
      {"a boundary before 1970", at(-900), at(-900), 900, at(-900), at(0)},
      {"exactly on 1970", at(0), at(0), 3600, at(0), at(3600)},
      {"aligned end past the largest timestamp keeps the end", kMax - 1h, kMax, 900, at(9223372033200), kMax},
      {"aligned start before the smallest timestamp keeps the start", kMin, kMin + 1h, 3600, kMin, at(-9223372033200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aligned_refresh_span(c.start, c.end, c.bucket), (RefreshSpan{c.aligned_start, c.aligned_end})) << c.name;
  }
}

// The queue's own rules, with `running` held so that no worker starts and the queue stays
// observable.
class RefreshQueueing : public ::testing::Test {
 protected:
  // The tests here need no server behind the URL, because nothing takes work from the queue. The
  // flag has to be set before the first window is queued, or that call would start a worker.
  void SetUp() override {
    state_ = testing::make_state(io_.executor(), "postgresql://127.0.0.1:1/unused");
    state_->refresh_queue.running = true;
  }
  void TearDown() override { state_.reset(); }

  // Returns a copy made under the mutex, so the assertions compare a snapshot after the lock is
  // released. It takes the lock itself, so a test already holding it reads the field directly.
  std::vector<RefreshWindow> pending() {
    std::lock_guard lock(state_->refresh_queue.mutex);
    return state_->refresh_queue.pending;
  }

  // Declared before the state, which is built on its executor. Members are destroyed in reverse
  // order, so the threads outlast the fixture's hold on the state.
  fixtures::IoThreads io_{2};
  SharedState state_;
};

// 13-12 is turned into 12-13. Then 15-14 becomes 14-15, whose start is exactly an hour after
// 13:00, so the two fold into 12-15. A start at 16:00:01 is 3601 s after 15:00 and stays separate.
TEST_F(RefreshQueueing, NormalisesAndMergesPendingWindows) {
  queue_cagg_refresh(state_, window(may1(13), may1(12)));  // ends swapped
  EXPECT_EQ(pending(), std::vector<RefreshWindow>{window(may1(12), may1(13))});
  queue_cagg_refresh(state_, window(may1(15), may1(14)));
  EXPECT_EQ(pending(), std::vector<RefreshWindow>{window(may1(12), may1(15))});
  queue_cagg_refresh(state_, window(may1(16, 0, 1), may1(17)));
  EXPECT_EQ(pending(), (std::vector<RefreshWindow>{window(may1(12), may1(15)), window(may1(16, 0, 1), may1(17))}));
  // None of these calls passed a reply sender, so the windows belong in the pending list and not
  // among the waiters.
  EXPECT_TRUE(state_->refresh_queue.waiters.empty());
}

// The bound limits the number of entries, not the time they cover. Above 32 the last two are
// folded whatever the gap between them, so no requested time is lost, at the price of refreshing
// the gap as well.
TEST_F(RefreshQueueing, KeepsAtMost32PendingWindowsFoldingTheLast) {
  std::vector<RefreshWindow> expected;
  for (int i = 0; i < 32; ++i) {
    const auto w = window(may1(3 * i), may1(3 * i, 30));  // 2.5 h apart: never merged
    queue_cagg_refresh(state_, w);
    expected.push_back(w);
  }
  ASSERT_EQ(pending(), expected);
  // The 33rd folds into the 32nd, which then reaches to the later end.
  queue_cagg_refresh(state_, window(may1(200), may1(201)));
  // The 32nd window is 93:00-93:30, counted in hours from 1 May. Folding in 200:00-201:00 keeps
  // its start and moves its end to 201:00.
  expected.back().latest = may1(201);
  EXPECT_EQ(pending(), expected);
  // One that sorts in the middle pushes the old 32nd into the new last.
  queue_cagg_refresh(state_, window(may1(46, 40), may1(46, 50)));
  // 46:40-46:50 is 70 minutes from both neighbours, 45:00-45:30 and 48:00-48:30, so it does not
  // merge and lands at index 16. That makes 33 entries; the last two, 90:00-90:30 and
  // 93:00-201:00, fold into 90:00-201:00.
  auto now = pending();
  ASSERT_EQ(now.size(), 32u);
  EXPECT_EQ(now[15], window(may1(45), may1(45, 30)));
  EXPECT_EQ(now[16], window(may1(46, 40), may1(46, 50)));
  EXPECT_EQ(now[31], window(may1(90), may1(201)));
}

// The first call is swapped to start ten minutes before kMax, and the second folds into it. The
// kMin window arrives last but sorts first; the distance from it to the other is larger than the
// timestamp type can hold, so a plain subtraction would overflow.
TEST_F(RefreshQueueing, WindowsAtTheEndOfTimeDoNotOverflow) {
  queue_cagg_refresh(state_, window(kMax, kMax - 10min));
  queue_cagg_refresh(state_, window(kMax, kMax));
  queue_cagg_refresh(state_, window(kMin, kMin));
  EXPECT_EQ(pending(), (std::vector<RefreshWindow>{window(kMin, kMin), window(kMax - 10min, kMax)}));
}

// A window with a sender goes to the waiters with its ends put in order, and is not merged into
// pending, so its reply stays tied to the window that was asked for.
TEST_F(RefreshQueueing, AWindowWithAReplyWakesTheWorker) {
  auto [sender, receiver] = make_refresh_reply_channel(io_.executor());
  queue_cagg_refresh(state_, window(may1(2), may1(1)), std::move(sender));
  {
    std::lock_guard lock(state_->refresh_queue.mutex);
    ASSERT_EQ(state_->refresh_queue.waiters.size(), 1u);
    EXPECT_EQ(state_->refresh_queue.waiters[0].window, window(may1(1), may1(2)));
    EXPECT_TRUE(state_->refresh_queue.pending.empty());
  }
  // The signal was given before anyone waited: the permit ends the next wait at once.
  const auto started = std::chrono::steady_clock::now();
  io_.run(state_->refresh_queue.wait_signal(started + 30s));
  // The deadline is 30 s away, so returning within 5 s can only come from the stored permit and
  // not from the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::lock_guard lock(state_->refresh_queue.mutex);
  // With the running flag held by hand there is no worker to take the waiter out, so the test
  // empties the list itself.
  state_->refresh_queue.waiters.clear();
}

// Signals do not add up: two before a wait leave a single permit. A counting signal would end the
// second wait at once as well, and the 300 ms check would fail.
TEST(RefreshSignal, OnePermitThatASecondSignalDoesNotDouble) {
  fixtures::IoThreads io(2);
  RefreshQueue queue(io.executor());
  queue.signal();
  queue.signal();
  auto started = std::chrono::steady_clock::now();
  io.run(queue.wait_signal(started + 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The permit is used up: the next wait runs to its deadline.
  started = std::chrono::steady_clock::now();
  io.run(queue.wait_signal(started + 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(RefreshSignal, ASignalEndsAWaitInProgress) {
  fixtures::IoThreads io(2);
  RefreshQueue queue(io.executor());
  // Read before the thread is created, so its 200 ms sleep lies wholly inside the measured time
  // and the lower bound holds however slowly the thread starts.
  const auto started = std::chrono::steady_clock::now();
  std::thread signaller([&] {
    std::this_thread::sleep_for(200ms);
    queue.signal();
  });
  io.run(queue.wait_signal(started + 30s));
  signaller.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  // Well under the 30 s deadline, so a signal that failed to reach a wait already in progress
  // would show up here.
  EXPECT_LT(waited, 10s);
}

TEST(RefreshReplyChannel, DeliversOneReplyOrClosed) {
  fixtures::IoThreads io(2);
  {
    auto [sender, receiver] = make_refresh_reply_channel(io.executor());
    // The delay lets the receive normally begin first, so the reply has to wake a waiting
    // receiver. The lambda is mutable because it sends through the sender it owns.
    std::thread later([s = std::move(sender)]() mutable {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(s.send(RefreshFailed{"boom"}));
    });
    const auto reply = io.run(receiver.receive());
    // Joined before the ASSERT lines, which return from the test on failure; destroying a thread
    // that is still joinable would terminate the program.
    later.join();
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(std::holds_alternative<RefreshFailed>(*reply));
    EXPECT_EQ(std::get<RefreshFailed>(*reply).text, "boom");
    EXPECT_FALSE(io.run(receiver.receive()).has_value()) << "one reply per channel";
  }
  {
    auto [sender, receiver] = make_refresh_reply_channel(io.executor());
    { auto dropped = std::move(sender); }
    // A sender destroyed without sending closes the channel, and the receiver gets an empty result
    // instead of waiting for ever.
    EXPECT_FALSE(io.run(receiver.receive()).has_value());
  }
  {
    auto [sender, receiver] = make_refresh_reply_channel(io.executor());
    { auto gone = std::move(receiver); }
    // The result of send tells the sender whether anyone still listens; with the receiver
    // destroyed it is false.
    EXPECT_FALSE(sender.send(RefreshSucceeded{}));
  }
  {
    // A receiver replaced by another no longer counts as listening.
    auto [sender, receiver] = make_refresh_reply_channel(io.executor());
    auto [other_sender, other_receiver] = make_refresh_reply_channel(io.executor());
    // The move assignment gives up the first channel and takes over the second. The first sender
    // must now fail, while the second one's reply arrives through the variable that used to belong
    // to the first.
    receiver = std::move(other_receiver);
    EXPECT_FALSE(sender.send(RefreshSucceeded{}));
    EXPECT_TRUE(other_sender.send(RefreshSucceeded{may1(1)}));
    const auto reply = io.run(receiver.receive());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::get<RefreshSucceeded>(*reply).retention_limit, may1(1));
  }
}

}  // namespace
}  // namespace vellmor::timescale_api
