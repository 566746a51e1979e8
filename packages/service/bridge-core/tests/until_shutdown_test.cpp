// The bridge tasks that race their work against the shutdown, run on a pool as the bridges' own
// threads run them.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vellmor/bridge_core/reporting_loop.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::bridge_core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Reporting whose wait ends with the shutdown and which goes on to its next step at once, on
// another thread than the one the shutdown wakes.
asio::awaitable<expected<void, ReportingError>> reporting_woken_by(std::shared_ptr<runtime::Trigger> shutdown) {
  co_await shutdown->wait();
  asio::steady_timer next_cycle(co_await asio::this_coro::executor, 1h);
  co_await next_cycle.async_wait(asio::use_awaitable);
  co_return expected<void, ReportingError>{};
}

// Many at once on one shutdown, so that on two cores too some end while their reporting resumes.
TEST(ReportUntilShutdown, EndsAtTheShutdownWhenTheReportingWakesWithIt) {
  fixtures::IoThreads io(4);
  constexpr int kTasks = 16;
  for (int round = 0; round < 100; ++round) {
    auto shutdown = std::make_shared<runtime::Trigger>();
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(asio::co_spawn(io.context(), report_until_shutdown(reporting_woken_by(shutdown), shutdown, "test"),
                                     asio::use_future));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 10));
    shutdown->fire();
    for (auto& task : tasks) ASSERT_EQ(task.wait_for(5s), std::future_status::ready) << "round " << round;
  }
}

}  // namespace
}  // namespace vellmor::bridge_core
