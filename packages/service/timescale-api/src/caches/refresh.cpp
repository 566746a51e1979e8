/*
 * Refreshes TimescaleDB continuous aggregates through one background worker, so that overlapping
 * requests are merged instead of running side by side. queue_cagg_refresh puts a window into the
 * shared refresh queue and starts the worker if none is running. The worker takes all that is
 * queued, merges it, refreshes each merged window and sends the result to the callers waiting on
 * it. The HTTP handler is such a waiting caller; windows queued without a reply may be held back
 * by a minimum interval. The queue's mutex guards its lists and the running flag together.
 */
#include "vellmor/timescale_api/caches/refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>

#include "vellmor/json/value.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/runtime/with_timeout.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {

namespace asio = boost::asio;

namespace {

constexpr const char* kAppTarget = "vellmor_timescale_api::app";
constexpr const char* kDbTarget = "vellmor_timescale_api::db";

// The limit is the retention cut-off, rounded down to the hour, plus one day. With a drop_after of
// 30 days and a clock at 14:20, it is 14:00 of the day 29 days back.
constexpr const char* kRetentionLimitSql =
    "SELECT date_trunc('hour', now() - (config->>'drop_after')::interval) + interval '1 day' "
    "FROM timescaledb_information.jobs WHERE proc_name = 'policy_retention' AND hypertable_name = 'vellmor_data' "
    "ORDER BY 1 DESC LIMIT 1";
// to_regclass gives NULL for an unknown name instead of failing, so absence arrives as a plain
// false.
constexpr const char* kRelationExistsSql = "SELECT to_regclass($1::text) IS NOT NULL";

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The largest gap that still folds two windows into one.
constexpr auto kMergeGap = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(1));

// latest + one hour, held at the largest timestamp instead of overflowing.
pg::Timestamp plus_merge_gap(pg::Timestamp latest) {
  if (latest > pg::Timestamp::max() - kMergeGap) return pg::Timestamp::max();
  return latest + kMergeGap;
}

// Rounds down, where C++ division rounds toward zero. For -1 and 3600 the plain quotient is 0 but
// the result here is -1, which puts times before 1970 in the right bucket. The divisor must not be
// zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// Gives no value when the product would not fit in 64 bits. The two limits are themselves rounded
// toward zero, so multiplying either of them still fits.
std::optional<pg::Timestamp> from_unix_seconds(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kMicrosPerSecond;
  if (seconds > kMax || seconds < kMin) return std::nullopt;
  return pg::Timestamp(std::chrono::microseconds(seconds * kMicrosPerSecond));
}

bool contains(const RefreshWindow& outer, const RefreshWindow& inner) {
  return outer.earliest <= inner.earliest && outer.latest >= inner.latest;
}

// Cancellation ends the work at once, even at steps where refresh_continuous_aggregates ignores or
// merely logs other errors.
bool abandoned(const pg::Error& error) { return error.kind == pg::ErrorKind::Cancelled; }

std::string timed_out_text(std::chrono::steady_clock::duration bound) {
  return fmt::format("refresh timed out after {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// YYYY-MM-DDTHH:MM:SSZ
std::string format_limit(pg::Timestamp limit) {
  std::string text = format_instant_millis(std::chrono::floor<std::chrono::seconds>(limit));
  text.replace(text.size() - 5, 5, "Z");  // drop ".000Z"
  return text;
}

// The comparisons mirror those in refresh_continuous_aggregates and must change with them, or the
// message would not match what was done. A window ending exactly at the limit counts as refreshed.
std::string success_message(const RefreshWindow& window, const std::optional<pg::Timestamp>& limit) {
  if (!limit) return "Continuous aggregates refreshed";
  if (window.latest < *limit) {
    return "Nothing refreshed: the window ends before " + format_limit(*limit) + ", the limit of raw retention";
  }
  if (window.earliest < *limit) {
    return "Continuous aggregates refreshed from " + format_limit(*limit) +
           "; older buckets are past raw retention and were left as they are";
  }
  return "Continuous aggregates refreshed";
}

// One merged window's refresh, bounded by the pass deadline.
asio::awaitable<RefreshReply> refresh_window(AppState& state, const RefreshWindow& window,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::steady_clock::duration bound) {
  // The deadline is shared by the pass, so a window whose turn comes too late fails here without
  // starting a query.
  if (std::chrono::steady_clock::now() >= deadline) co_return RefreshFailed{timed_out_text(bound)};
  try {
    // The result is nested: an empty outer layer means the deadline passed, an inner error came
    // from the database, and the innermost optional is the retention limit.
    auto outcome = co_await runtime::with_deadline(refresh_continuous_aggregates(state.pool, window), deadline);
    if (!outcome) co_return RefreshFailed{timed_out_text(bound)};
    if (!*outcome) co_return RefreshFailed{db_error_text(AppError(std::move(outcome->error())))};
    co_return RefreshSucceeded{**outcome};
  } catch (const std::exception& e) {
    // The worker must survive anything, or `running` would stay set and nothing refresh again.
    co_return RefreshFailed{e.what()};
  }
}

}  // namespace

// After sorting by start, each window needs comparing only with the last merged one. 10:00-11:00
// and 12:00-13:00 become 10:00-13:00, because a gap of exactly one hour still merges; a start at
// 12:01 would stay separate.
std::vector<RefreshWindow> merge_refresh_windows(std::vector<RefreshWindow> windows) {
  std::sort(windows.begin(), windows.end(), [](const RefreshWindow& a, const RefreshWindow& b) {
    return a.earliest != b.earliest ? a.earliest < b.earliest : a.latest < b.latest;
  });
  std::vector<RefreshWindow> merged;
  merged.reserve(windows.size());
  for (const auto& window : windows) {
    if (!merged.empty() && window.earliest <= plus_merge_gap(merged.back().latest)) {
      // A window that starts later may still end earlier, so the larger end has to be kept.
      merged.back().latest = std::max(merged.back().latest, window.latest);
    } else {
      merged.push_back(window);
    }
  }
  return merged;
}

// Widens the range to whole buckets, with bucket_seconds required to be positive. For 3600, a
// range of 10:20 to 11:00 becomes 10:00 to 12:00: an end on a boundary still moves to the next
// one, so the bucket holding the end is covered and the span is not empty when start equals end.
RefreshSpan aligned_refresh_span(pg::Timestamp start, pg::Timestamp end, std::int64_t bucket_seconds) {
  const std::int64_t start_seconds = floor_div(start.time_since_epoch().count(), kMicrosPerSecond);
  const std::int64_t end_seconds = floor_div(end.time_since_epoch().count(), kMicrosPerSecond);
  // |seconds| stays below 2^63 / 10^6, so neither product can overflow.
  const std::int64_t aligned_start = floor_div(start_seconds, bucket_seconds) * bucket_seconds;
  const std::int64_t aligned_end = (floor_div(end_seconds, bucket_seconds) + 1) * bucket_seconds;
  // If an aligned bound does not fit in a timestamp, the unaligned original is used instead.
  return RefreshSpan{from_unix_seconds(aligned_start).value_or(start), from_unix_seconds(aligned_end).value_or(end)};
}

void queue_cagg_refresh(const std::shared_ptr<AppState>& state, RefreshWindow window,
                        std::optional<RefreshReplySender> reply) {
  window = RefreshWindow::between(window.earliest, window.latest);
  auto& queue = state->refresh_queue;
  bool was_running = false;
  {
    std::lock_guard lock(queue.mutex);
    // A window with a reply goes to the waiters and signals the worker, which may be sleeping out
    // the minimum interval. One without a reply joins the merged pending list and sends no signal.
    if (reply) {
      queue.waiters.push_back(RefreshQueue::Waiter{window, std::move(*reply)});
      queue.signal();
    } else {
      queue.pending.push_back(window);
      queue.pending = merge_refresh_windows(std::move(queue.pending));
      // Caps the list without losing any range: the last window is folded into the one before it,
      // at the price of also refreshing the gap between them. Merging has left the list sorted, so
      // the last two are neighbours. The cap must be at least 1, or back() would be called on an
      // empty list.
      while (queue.pending.size() > kMaxPendingWindows) {
        const pg::Timestamp dropped = queue.pending.back().latest;
        queue.pending.pop_back();
        queue.pending.back().latest = std::max(queue.pending.back().latest, dropped);
      }
    }
    // Set under the same lock that added the window. Of several concurrent callers, only the one
    // that finds the flag false starts a worker.
    was_running = std::exchange(queue.running, true);
  }
  if (!was_running) state->background_tasks.spawn(run_cagg_refresh_worker(state), "cagg refresh worker");
}

asio::awaitable<void> run_cagg_refresh_worker(std::shared_ptr<AppState> state) {
  auto& queue = state->refresh_queue;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<RefreshWindow> pending;
    std::vector<RefreshQueue::Waiter> waiters;
    std::chrono::steady_clock::duration bound{};
    // The wait is decided under the lock but awaited after it is released, so the mutex is not
    // held while the coroutine is suspended.
    std::optional<std::chrono::steady_clock::time_point> wait_until;
    {
      std::lock_guard lock(queue.mutex);
      // The interval holds back only passes without waiters. If it is 60 seconds and the last pass
      // began 20 seconds ago, pending windows wait another 40, while a waiter gets its pass at
      // once.
      if (queue.waiters.empty() && !queue.pending.empty() && queue.last_run &&
          now - *queue.last_run < queue.min_interval) {
        wait_until = *queue.last_run + queue.min_interval;
      } else if (queue.waiters.empty() && queue.pending.empty()) {
        // Cleared under the lock and only with both lists empty. A window queued later therefore
        // finds the flag false and starts a new worker, so none is left behind.
        queue.running = false;
        co_return;
      } else {
        // The interval counts from the start of a pass, not its end. Pending windows are taken
        // along with the waiters' windows, even if their own interval has not run out.
        queue.last_run = now;
        pending = std::exchange(queue.pending, {});
        waiters = std::exchange(queue.waiters, {});
        bound = queue.pass_bound;
      }
    }
    if (wait_until) {
      co_await queue.wait_signal(*wait_until);
      // The queue may have changed during the wait, so the decision is made afresh with a new
      // clock reading.
      continue;
    }

    std::vector<RefreshWindow> windows = std::move(pending);
    for (const auto& waiter : waiters) windows.push_back(waiter.window);
    const std::vector<RefreshWindow> merged = merge_refresh_windows(std::move(windows));

    // Runs parallel to merged: senders[i] holds the callers whose windows lie within merged[i].
    std::vector<std::vector<RefreshReplySender>> senders(merged.size());
    for (auto& waiter : waiters) {
      const auto fit = std::find_if(merged.begin(), merged.end(),
                                    [&](const RefreshWindow& window) { return contains(window, waiter.window); });
      // A sender that fits none is dropped with `waiters`, which closes its channel.
      if (fit != merged.end()) {
        senders[static_cast<std::size_t>(fit - merged.begin())].push_back(std::move(waiter.sender));
      }
    }
    waiters.clear();

    // Measured from the start of the pass and not per window, so time spent on the first window is
    // lost to the later ones.
    const auto deadline = now + bound;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      // Windows run one after the other, and the callers of one are answered before the next
      // begins. A failed window does not stop those after it.
      const RefreshReply reply = co_await refresh_window(*state, merged[i], deadline, bound);
      if (const auto* failed = std::get_if<RefreshFailed>(&reply)) {
        log::warn(kAppTarget, "aggregate refresh failed", {{"error", failed->text}, {"waiters", senders[i].size()}});
      }
      for (auto& sender : senders[i]) sender.send(reply);
    }
  }
}

// Returns the retention limit on success, or an empty optional when there is none, so that the
// caller can tell how much of the window was refreshed.
asio::awaitable<expected<std::optional<pg::Timestamp>, pg::Error>> refresh_continuous_aggregates(pg::Pool& pool,
                                                                                                 RefreshWindow window) {
  // Any failure of the retention look-up means "no limit".
  std::optional<pg::Timestamp> limit;
  auto retention = co_await pool.query(kRetentionLimitSql);
  // Cancellation must not be read as "no limit", or the work would carry on after being told to
  // stop.
  if (!retention && abandoned(retention.error())) co_return make_unexpected(std::move(retention.error()));
  if (retention && retention->row_count() > 0) {
    if (auto value = retention->get_optional<pg::Timestamp>(0, 0)) limit = *value;
  }

  // Raw rows before the limit may already be dropped, and refreshing over dropped rows would
  // remove the aggregate buckets still kept for them.
  if (limit && window.latest < *limit) {
    log::info(kDbTarget, "refresh window is past raw retention; nothing refreshed");
    co_return limit;
  }
  // Aligning can move this start back by less than one bucket. The day added in kRetentionLimitSql
  // leaves room for that with buckets of up to a day.
  const pg::Timestamp start = limit ? std::max(window.earliest, *limit) : window.earliest;
  const pg::Timestamp end = window.latest;

  // All statements of the window run on this one connection; each CALL carries its own
  // client-side time-out so no session setting is left behind on a pooled connection.
  auto lease = co_await pool.acquire();
  if (!lease) co_return make_unexpected(std::move(lease.error()));

  std::array<RefreshSpan, kCaggRefreshTargets.size()> spans{};
  for (std::size_t i = 0; i < kCaggRefreshTargets.size(); ++i) {
    spans[i] = aligned_refresh_span(start, end, kCaggRefreshTargets[i].bucket_seconds);
  }

  for (std::size_t i = 0; i < kCaggRefreshTargets.size(); ++i) {
    const CaggRefreshTarget& target = kCaggRefreshTargets[i];
    if (target.optional) {
      auto exists = co_await pool.query(kRelationExistsSql, pg::Params().text(target.name));
      if (!exists && abandoned(exists.error())) co_return make_unexpected(std::move(exists.error()));
      // A failed check is ignored: the refresh is attempted anyway.
      if (exists && exists->row_count() > 0) {
        auto present = exists->get<bool>(0, 0);
        if (present && !*present) {
          log::info(kDbTarget, "continuous aggregate absent; refresh skipped", {{"cagg", target.name}});
          continue;
        }
      }
    }
    // The name is one of the fixed target names; the span travels as parameters.
    auto called = co_await lease->execute(
        fmt::format("CALL refresh_continuous_aggregate('{}',$1::timestamptz,$2::timestamptz)", target.name),
        pg::Params().timestamptz(spans[i].start).timestamptz(spans[i].end),
        pg::QueryOptions{.timeout = kRefreshStatementTimeout});
    if (called) continue;
    // Checked before the optional flag, so that cancellation ends the window even on a target
    // whose failure would be passed over.
    if (abandoned(called.error())) co_return make_unexpected(std::move(called.error()));
    log::warn(kDbTarget, "continuous aggregate refresh failed",
              {{"error", called.error().to_string()}, {"cagg", target.name}});
    // A failed required target ends the window and the targets after it are not tried; a failed
    // optional one is only logged.
    if (!target.optional) co_return make_unexpected(std::move(called.error()));
  }
  co_return limit;
}

asio::awaitable<http::Response> refresh_caggs_handler(std::shared_ptr<AppState> state, http::Request request) {
  const json::Value body = take_parsed_json(request);
  const json::Value* from = body.find("fromDate");
  const json::Value* to = body.find("toDate");
  // The truthiness test treats values such as an empty string or 0 like a missing date.
  if (!body.is_object() || from == nullptr || to == nullptr || !js_truthy(*from) || !js_truthy(*to)) {
    co_return error_response(400, "fromDate and toDate required");
  }
  const auto from_date = js_date_from_value(*from);
  const auto to_date = js_date_from_value(*to);
  if (!from_date || !to_date) co_return error_response(400, "invalid input syntax for type timestamp");

  const RefreshWindow window = RefreshWindow::between(*from_date, *to_date);
  auto [sender, receiver] = make_refresh_reply_channel(co_await asio::this_coro::executor);
  // The sender now belongs to the queue. The worker either sends a reply through it or drops it,
  // and a drop ends the wait below without a reply.
  queue_cagg_refresh(state, window, std::move(sender));
  const auto reply = co_await receiver.receive();

  if (!reply) co_return error_response(500, "refresh task ended before it answered");
  if (const auto* failed = std::get_if<RefreshFailed>(&*reply)) {
    co_return error_response_or_default(500, failed->text, "Refresh failed");
  }
  json::Value answer = json::Value::object();
  answer.set("success", true);
  // Built from this caller's own window and not the merged one, so the text describes the range
  // that was asked for.
  answer.set("message", success_message(window, std::get<RefreshSucceeded>(*reply).retention_limit));
  co_return json_response(200, answer);
}

}  // namespace vellmor::timescale_api
