/*
 * Checks at intervals that a database with scheduled TimescaleDB jobs also has a scheduler
 * process, and asks for the background workers to be started when it has none. The run loop calls
 * check_once, which keeps one flag between calls so that a lasting failure is logged once.
 */
#include "vellmor/timescale_api/caches/scheduler_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr const char* kSchedulerWatchTarget = "vellmor_timescale_api";

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> SchedulerWatch::check_once() {
  auto jobs = co_await pool_.query(
      "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') AND EXISTS (SELECT 1 FROM "
      "_timescaledb_config.bgw_job WHERE id >= 1000 AND scheduled)");
  // A failed query, an empty result and a null all count as no jobs waiting, so the check ends
  // quietly.
  const bool waiting = jobs && jobs->row_count() > 0 && jobs->get<bool>(0, 0).value_or(false);
  if (!waiting) {
    warned_ = false;
    co_return;
  }
  auto running = co_await pool_.query(
      "SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = current_database() AND backend_type = "
      "'TimescaleDB Background Worker Scheduler')");
  std::optional<pg::Error> failure;
  if (!running) {
    failure = running.error();
  } else if (running->row_count() > 0 && running->get<bool>(0, 0).value_or(false)) {
    warned_ = false;
    co_return;
  } else {
    auto started = co_await pool_.query("SELECT _timescaledb_functions.start_background_workers()");
    if (started) {
      log::warn(kSchedulerWatchTarget, "TimescaleDB job scheduler was not running; asked the launcher to start it");
      co_return;
    }
    failure = started.error();
  }
  // Both ways to get here have set failure. The flag is cleared when no jobs wait or the scheduler
  // is seen running, so a later failure is logged again.
  if (!warned_) {
    log::warn(kSchedulerWatchTarget, "could not check the TimescaleDB job scheduler", {{"error", failure->to_string()}});
    warned_ = true;
  }
}

boost::asio::awaitable<void> SchedulerWatch::run(std::chrono::milliseconds first, std::chrono::milliseconds every) {
  co_await sleep_for(first);
  for (;;) {
    co_await check_once();
    // Sleeping after the check adds its duration to the period and keeps checks from overlapping.
    co_await sleep_for(every);
  }
}

}  // namespace vellmor::timescale_api
