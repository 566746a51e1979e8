/*
 * Limits the log to about one warning a second for each cause of failed inserts, while still
 * counting the failures held back. The first failure of a cause is logged at once; those that
 * follow within the window are only counted, and the first of them makes note_insert_failure start
 * a background flusher. That coroutine reports the held counts and ends when none remain. The
 * mutex guards causes_ and flush_due_, and the flag keeps a second flusher from starting.
 */
#include "vellmor/timescale_api/readings/insert_failures.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr const char* kInsertFailureTarget = "vellmor_timescale_api::db";
constexpr std::chrono::seconds kWindow{1};

struct Warning {
  std::string cause;
  std::string error;
  std::uint64_t count = 0;
};

void warn(const Warning& warning) {
  log::warn(kInsertFailureTarget, "readings insert failed",
            {{"cause", warning.cause}, {"error", warning.error}, {"count", warning.count}});
}

// Holding the shared pointer by value keeps the state alive until the loop ends. The wait comes
// before each flush, giving failures a window to gather in.
boost::asio::awaitable<void> flush_insert_failures(std::shared_ptr<AppState> state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  do {
    timer.expires_after(kWindow);
    co_await timer.async_wait(boost::asio::use_awaitable);
  } while (state->insert_failures.flush());
}

}  // namespace

std::chrono::steady_clock::time_point InsertFailureLog::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool InsertFailureLog::failed(const pg::Error& error) {
  // Server errors are grouped by SQLSTATE and others by kind, so different messages can share one
  // count.
  std::string cause = error.is_server_error() && !error.sqlstate.empty() ? error.sqlstate
                                                                           : std::string(pg::to_string(error.kind));
  std::optional<Warning> warning;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    auto found = causes_.find(cause);
    if (found == causes_.end() || at - found->second.warned_at >= kWindow) {
      // Failures still held from an expired window are added to this one: with 4 held back, the
      // warning says 5.
      const std::uint64_t count = (found == causes_.end() ? 0 : std::exchange(found->second.held_back, 0)) + 1;
      causes_.insert_or_assign(cause, Cause{at, 0, {}});
      warning = Warning{std::move(cause), error.message, count};
    } else {
      ++found->second.held_back;
      found->second.error = error.message;
      // Only the failure that flips the flag returns true. The caller must then start a flusher,
      // since later ones will not ask again while the flag is set.
      schedule = !std::exchange(flush_due_, true);
    }
  }
  // Logging happens after the lock is released, so a slow log does not hold up other failing
  // inserts.
  if (warning) warn(*warning);
  return schedule;
}

bool InsertFailureLog::flush() {
  std::vector<Warning> warnings;
  bool still_held = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    for (auto it = causes_.begin(); it != causes_.end();) {
      auto& cause = it->second;
      if (at - cause.warned_at < kWindow) {
        still_held = still_held || cause.held_back > 0;
        ++it;
        continue;
      }
      if (cause.held_back == 0) {
        it = causes_.erase(it);  // quiet for a second: its next failure is warned about at once
        continue;
      }
      warnings.push_back(Warning{it->first, std::move(cause.error), std::exchange(cause.held_back, 0)});
      // The summary counts as a warning too, so the cause's next failure within a second is held
      // back again.
      cause.warned_at = at;
      ++it;
    }
    // Set under the same lock as the scan. Otherwise a failure arriving in between would see the
    // flag still true and start no flusher, just as this one ends.
    flush_due_ = still_held;
  }
  for (const auto& warning : warnings) warn(warning);
  return still_held;
}

void note_insert_failure(const std::shared_ptr<AppState>& state, const pg::Error& error) {
  if (state->insert_failures.failed(error)) {
    state->background_tasks.spawn(flush_insert_failures(state), "insert failure log");
  }
}

}  // namespace vellmor::timescale_api
