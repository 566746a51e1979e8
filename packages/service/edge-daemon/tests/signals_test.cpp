// The signal task in this very process: a second signal must neither start a second stop nor
// end the process (the test binary would die with it).

#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/edge_daemon/lifecycle_tasks.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ShutdownSignals, TheFirstSignalSetsTheFlagAndLaterOnesChangeNothing) {
  struct Case {
    int first;
    int second;
    const char* line;
  };
  for (const auto& c : {Case{SIGTERM, SIGTERM, "received shutdown signal (SIGTERM)"},
                        Case{SIGINT, SIGTERM, "received shutdown signal (SIGINT)"}}) {
    fixtures::LogCapture capture;
    fixtures::IoThreads io(2);
    auto sigterm = std::make_unique<asio::signal_set>(io.executor(), SIGTERM);
    auto shutdown = make_shutdown_flag();
    auto ending = std::make_shared<runtime::Trigger>();
    auto done = asio::co_spawn(io.executor(), shutdown_signal_task(std::move(sigterm), shutdown, ending),
                               asio::use_future);
    // The task registers SIGINT itself once it runs.
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(shutdown->fired());
    ::raise(c.first);
    for (int i = 0; i < 200 && !shutdown->fired(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(shutdown->fired()) << c.line;
    ::raise(c.second);
    ::raise(SIGINT);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the task let go of its signals";
    ending->fire();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(capture.events(c.line).size(), 1U);
    EXPECT_EQ(capture.count_containing("received shutdown signal"), 1U);
  }
}

}  // namespace
}  // namespace vellmor::edge
