#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/timescale_api/caches/refresh.hpp"

namespace vellmor::timescale_api {

namespace asio = boost::asio;

RefreshWindow RefreshWindow::between(pg::Timestamp a, pg::Timestamp b) {
  return a <= b ? RefreshWindow{a, b} : RefreshWindow{b, a};
}

// ---- the one-shot reply channel ----

struct RefreshReplyChannelState {
  explicit RefreshReplyChannelState(asio::any_io_executor executor) : ready(std::move(executor)) {
    ready.expires_at(asio::steady_timer::time_point::max());
  }
  std::mutex mutex;
  std::optional<RefreshReply> reply;
  bool closed = false;         // the sender sent or was dropped
  bool receiver_gone = false;
  asio::steady_timer ready;    // expired once closed; used only under `mutex`
};

std::pair<RefreshReplySender, RefreshReplyReceiver> make_refresh_reply_channel(asio::any_io_executor executor) {
  auto state = std::make_shared<RefreshReplyChannelState>(std::move(executor));
  return {RefreshReplySender(state), RefreshReplyReceiver(state)};
}

namespace {

// Starts the timer's wait under `mutex`, which guards every other use of the timer: the wait is
// initiated only once the coroutine is suspended, so the lock is never held across it.
asio::awaitable<void> wait_locked(asio::steady_timer& timer, std::mutex& mutex) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&timer, &mutex](auto handler) {
        std::lock_guard lock(mutex);
        timer.async_wait(std::move(handler));
      },
      token);
}

void close_channel(RefreshReplyChannelState& state, std::optional<RefreshReply> reply) {
  std::lock_guard lock(state.mutex);
  if (state.closed) return;
  state.closed = true;
  state.reply = std::move(reply);
  // A past expiry both ends a pending wait and makes a wait started later complete at once.
  state.ready.expires_at(asio::steady_timer::time_point::min());
}
}  // namespace

RefreshReplySender& RefreshReplySender::operator=(RefreshReplySender&& other) noexcept {
  if (this != &other) {
    if (state_) close_channel(*state_, std::nullopt);
    state_ = std::move(other.state_);
  }
  return *this;
}

RefreshReplySender::~RefreshReplySender() {
  if (state_) close_channel(*state_, std::nullopt);
}

bool RefreshReplySender::send(RefreshReply reply) {
  if (!state_) return false;
  auto state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    if (state->receiver_gone) {
      state->closed = true;
      return false;
    }
  }
  close_channel(*state, std::move(reply));
  return true;
}

namespace {
void mark_receiver_gone(RefreshReplyChannelState& state) {
  std::lock_guard lock(state.mutex);
  state.receiver_gone = true;
}
}  // namespace

RefreshReplyReceiver& RefreshReplyReceiver::operator=(RefreshReplyReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) mark_receiver_gone(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RefreshReplyReceiver::~RefreshReplyReceiver() {
  if (state_) mark_receiver_gone(*state_);
}

asio::awaitable<std::optional<RefreshReply>> RefreshReplyReceiver::receive() {
  if (!state_) co_return std::nullopt;
  while (true) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) {
        // One reply per channel: a second receive sees the channel closed.
        std::optional<RefreshReply> reply = std::move(state_->reply);
        state_->reply.reset();
        co_return reply;
      }
    }
    co_await wait_locked(state_->ready, state_->mutex);
  }
}

// ---- the worker's wake-up signal ----

RefreshQueue::RefreshQueue(asio::any_io_executor executor) : wake_(std::move(executor)) {
  wake_.expires_at(asio::steady_timer::time_point::max());
}

void RefreshQueue::signal() {
  std::lock_guard lock(permit_mutex_);
  permit_ = true;
  wake_.expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<void> RefreshQueue::wait_signal(std::chrono::steady_clock::time_point until) {
  while (true) {
    {
      std::lock_guard lock(permit_mutex_);
      if (permit_) {
        permit_ = false;
        co_return;
      }
      if (std::chrono::steady_clock::now() >= until) co_return;
      // The wake timer doubles as the deadline; a signal moves its expiry into the past.
      wake_.expires_at(until);
    }
    co_await wait_locked(wake_, permit_mutex_);
  }
}

}  // namespace vellmor::timescale_api
