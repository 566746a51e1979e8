#include "vellmor/timescale_api/caches/scheduler_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::timescale_api {
namespace {

pg::PoolOptions pool_options() {
  pg::PoolOptions o;
  o.max_connections = 2;
  return o;
}

class SchedulerWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fixtures::PgServer::shared();
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    server_ = *server;
    auto url = fixtures::create_readings_database(*server_, "scheduler_watch");
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    auto options = pg::ConnectOptions::parse(*url);
    ASSERT_TRUE(options.has_value());
    pool_.emplace(io_.get_executor(), *options, pool_options());
    log::Options options_log;
    options_log.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::install(std::move(options_log));
  }
  void TearDown() override { log::install(log::Options{}); }

  void check(SchedulerWatch& watch) {
    auto done = boost::asio::co_spawn(io_, watch.check_once(), boost::asio::use_future);
    io_.restart();
    // The pool keeps timers of its own, so run only until the check is done.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one_for(std::chrono::milliseconds(50));
    done.get();
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  void sql(const std::string& statement) {
    auto r = server_->sql(statement, "scheduler_watch");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  boost::asio::io_context io_;
  fixtures::PgServer* server_ = nullptr;
  std::optional<pg::Pool> pool_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SchedulerWatchTest, DoesNothingWithoutScheduledJobs) {
  SchedulerWatch watch(*pool_);
  check(watch);
  EXPECT_EQ(count("TimescaleDB"), 0u);
}

TEST_F(SchedulerWatchTest, AsksTheLauncherWhenJobsWaitAndNoSchedulerRuns) {
  sql("SELECT add_retention_policy('vellmor_data', interval '30 days')");
  SchedulerWatch watch(*pool_);
  check(watch);
  check(watch);
  EXPECT_EQ(count("TimescaleDB job scheduler was not running; asked the launcher to start it"), 2u);
}

TEST_F(SchedulerWatchTest, LogsAFailureOnceUntilACheckFindsNothingToDo) {
  sql("SELECT add_retention_policy('vellmor_data', interval '30 days')");
  sql("ALTER FUNCTION _timescaledb_functions.start_background_workers() RENAME TO gone");
  SchedulerWatch watch(*pool_);
  check(watch);
  check(watch);
  EXPECT_EQ(count("could not check the TimescaleDB job scheduler"), 1u);
  EXPECT_TRUE(watch.warned());
  sql("UPDATE _timescaledb_config.bgw_job SET scheduled = false");
  check(watch);
  EXPECT_FALSE(watch.warned());
  sql("UPDATE _timescaledb_config.bgw_job SET scheduled = true");
  check(watch);
  EXPECT_EQ(count("could not check the TimescaleDB job scheduler"), 2u);
}

}  // namespace
}  // namespace vellmor::timescale_api
