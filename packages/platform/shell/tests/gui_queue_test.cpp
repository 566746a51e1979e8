/*
 * Checks that functions posted to the queue run on the thread that iterates GLib's default main
 * context, in posting order, and what becomes of them at a throw, a close or the queue's
 * destruction. The tests post first and then drive the context with `run_until`, so nothing runs
 * early.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gui_queue.hpp"
#include "run_loop.hpp"

namespace gui_queue_test {

using vellmor::shell::GuiQueue;
using vellmor::shell_test::run_until;

TEST(GuiQueue, FunctionsRunOnTheLoopThreadInTheOrderPosted) {
  auto queue = std::make_shared<GuiQueue>();
  auto gui = std::this_thread::get_id();
  constexpr int threads = 4, each = 200;
  std::vector<std::vector<int>> seen(threads + 1);  // touched on the loop thread only
  int off_thread = 0;
  int done = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        queue->post([&, t, i] {
          if (std::this_thread::get_id() != gui) ++off_thread;
          seen[t].push_back(i);
          ++done;
        });
      }
    });
  }
  // From the loop thread itself: queued behind what is there, even while draining.
  for (int i = 0; i < each; ++i) {
    // All 200 are queued before the loop first runs, so the -1 posted by the first of them lands
    // behind the other 199.
    queue->post([&, i] {
      seen[threads].push_back(i);
      ++done;
      if (i == 0) queue->post([&] { seen[threads].push_back(-1); });
    });
  }
  for (auto& p : posters) p.join();
  // `done` reaches 5 * 200 = 1000 without counting the -1, so the 201st entry is awaited
  // separately.
  ASSERT_TRUE(run_until([&] { return done == (threads + 1) * each && seen[threads].size() == each + 1u; }));
  EXPECT_EQ(off_thread, 0);
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < each; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_EQ(seen[threads].back(), -1);
}

TEST(GuiQueue, AThrowingFunctionDoesNotStopTheOthers) {
  auto queue = std::make_shared<GuiQueue>();
  std::vector<int> ran;
  queue->post([&] { ran.push_back(1); });
  queue->post([] { throw std::runtime_error("from the application"); });
  queue->post([&] { ran.push_back(3); });
  // The throwing function adds nothing, so two entries mean that the one behind it ran.
  ASSERT_TRUE(run_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(GuiQueue, CloseRunsWhatIsQueuedAndRefusesTheRest) {
  auto queue = std::make_shared<GuiQueue>();
  std::vector<int> ran;
  queue->post([&] { ran.push_back(1); });
  // Runs the queued function before returning: the next check passes without a turn of the loop.
  queue->close();
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_FALSE(queue->post([&] { ran.push_back(2); }));
  // The idle source scheduled before the close finds nothing.
  run_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(ran, (std::vector<int>{1}));
}

TEST(GuiQueue, APendingDrainOutlivingTheQueueDoesNothing) {
  bool ran = false;
  {
    // The only owner goes at the end of this scope while its drain is still scheduled; the posted
    // function is dropped, not run.
    auto queue = std::make_shared<GuiQueue>();
    queue->post([&] { ran = true; });
  }
  run_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_FALSE(ran);
}

}  // namespace gui_queue_test
