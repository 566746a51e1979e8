#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/pg/types.hpp"

// Keeps the continuous aggregates in step with readings stored late: producers queue time
// windows, one background worker merges them and refreshes every aggregate over each.
namespace vellmor::timescale_api {

struct AppState;

// earliest <= latest once normalised.
struct RefreshWindow {
  pg::Timestamp earliest{};
  pg::Timestamp latest{};

  // The two ends in either order.
  static RefreshWindow between(pg::Timestamp a, pg::Timestamp b);
  friend bool operator==(const RefreshWindow&, const RefreshWindow&) = default;
};

// Success carries the raw-retention limit that applied (none when no limit was found).
struct RefreshSucceeded {
  std::optional<pg::Timestamp> retention_limit;
};
struct RefreshFailed {
  std::string text;
};
using RefreshReply = std::variant<RefreshSucceeded, RefreshFailed>;

// The sending side of a one-shot reply; the receiver sees "closed" when it is dropped unsent.
class RefreshReplySender;
class RefreshReplyReceiver;
std::pair<RefreshReplySender, RefreshReplyReceiver> make_refresh_reply_channel(boost::asio::any_io_executor executor);

struct RefreshReplyChannelState;

class RefreshReplySender {
 public:
  RefreshReplySender() = default;
  explicit RefreshReplySender(std::shared_ptr<RefreshReplyChannelState> state) : state_(std::move(state)) {}
  RefreshReplySender(RefreshReplySender&&) noexcept = default;
  RefreshReplySender& operator=(RefreshReplySender&&) noexcept;
  RefreshReplySender(const RefreshReplySender&) = delete;
  RefreshReplySender& operator=(const RefreshReplySender&) = delete;
  ~RefreshReplySender();  // unsent: closes the channel

  // False when the receiver is gone (the reply is dropped).
  bool send(RefreshReply reply);

 private:
  std::shared_ptr<RefreshReplyChannelState> state_;
};

class RefreshReplyReceiver {
 public:
  RefreshReplyReceiver() = default;
  explicit RefreshReplyReceiver(std::shared_ptr<RefreshReplyChannelState> state) : state_(std::move(state)) {}
  RefreshReplyReceiver(RefreshReplyReceiver&&) noexcept = default;
  RefreshReplyReceiver& operator=(RefreshReplyReceiver&&) noexcept;  // the replaced side counts as gone
  RefreshReplyReceiver(const RefreshReplyReceiver&) = delete;
  RefreshReplyReceiver& operator=(const RefreshReplyReceiver&) = delete;
  ~RefreshReplyReceiver();  // marks the receiver gone

  // The reply, or nothing when the sender was dropped without sending.
  boost::asio::awaitable<std::optional<RefreshReply>> receive();

 private:
  std::shared_ptr<RefreshReplyChannelState> state_;
};

// One aggregate the worker refreshes, in table order.
struct CaggRefreshTarget {
  std::string_view name;
  std::int64_t bucket_seconds;
  bool optional;
};
inline constexpr std::array<CaggRefreshTarget, 4> kCaggRefreshTargets = {{
    {"cagg_vellmor_data_15min", 900, false},
    {"cagg_vellmor_data_1hour", 3600, false},
    {"cagg_vellmor_data_15min_lora", 900, true},
    {"cagg_vellmor_data_15min_mobile", 900, true},
}};

inline constexpr std::size_t kMaxPendingWindows = 32;
inline constexpr std::chrono::seconds kRefreshMinInterval{30};
inline constexpr std::chrono::seconds kRefreshPassBound{510};
inline constexpr std::chrono::seconds kRefreshStatementTimeout{120};

// The queue of windows waiting for the worker; one per process, in AppState.
class RefreshQueue {
 public:
  explicit RefreshQueue(boost::asio::any_io_executor executor);
  RefreshQueue(const RefreshQueue&) = delete;
  RefreshQueue& operator=(const RefreshQueue&) = delete;

  struct Waiter {
    RefreshWindow window;
    RefreshReplySender sender;
  };

  // Guarded by `mutex`.
  std::mutex mutex;
  std::vector<RefreshWindow> pending;  // merged, at most kMaxPendingWindows
  std::vector<Waiter> waiters;         // arrival order
  std::chrono::steady_clock::duration min_interval = kRefreshMinInterval;
  std::chrono::steady_clock::duration pass_bound = kRefreshPassBound;  // read once per pass
  std::optional<std::chrono::steady_clock::time_point> last_run;
  bool running = false;

  // The worker's wake-up signal, one permit: a signal given while nobody waits ends the next wait.
  void signal();
  // Waits until signalled or `until`, whichever comes first; consumes the permit.
  boost::asio::awaitable<void> wait_signal(std::chrono::steady_clock::time_point until);

 private:
  boost::asio::steady_timer wake_;  // expires at "never" while no permit is held
  std::mutex permit_mutex_;
  bool permit_ = false;
};

// Sorted by earliest then latest; windows at most one hour apart fold into one.
std::vector<RefreshWindow> merge_refresh_windows(std::vector<RefreshWindow> windows);

// The span one aggregate is refreshed over: whole seconds, start floored to its bucket, end
// moved to the end of the bucket it falls in (so a bucket starting exactly at `end` is included).
// An aligned end that cannot be represented keeps the given time.
struct RefreshSpan {
  pg::Timestamp start{};
  pg::Timestamp end{};
  friend bool operator==(const RefreshSpan&, const RefreshSpan&) = default;
};
RefreshSpan aligned_refresh_span(pg::Timestamp start, pg::Timestamp end, std::int64_t bucket_seconds);

// Queues a window (with a reply: as a waiter, waking the worker) and starts the worker through
// the background-task tracker when none runs. Call from a task of the service's executor.
void queue_cagg_refresh(const std::shared_ptr<AppState>& state, RefreshWindow window,
                        std::optional<RefreshReplySender> reply = std::nullopt);

// The worker task; only queue_cagg_refresh starts it.
boost::asio::awaitable<void> run_cagg_refresh_worker(std::shared_ptr<AppState> state);

// One refresh of every target over one window; success carries the raw-retention limit.
boost::asio::awaitable<expected<std::optional<pg::Timestamp>, pg::Error>> refresh_continuous_aggregates(
    pg::Pool& pool, RefreshWindow window);

// POST /api/v1/data/cagg/refresh
boost::asio::awaitable<http::Response> refresh_caggs_handler(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
