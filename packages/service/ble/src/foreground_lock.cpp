/*
 * A lock with one holder at a time, handed over in arrival order, for coroutines that wait and
 * callers that only try. Permits and the lock share one state, so a permit can outlive the lock
 * object. Releasing a permit gives it straight to the first waiter; closing fails the waiters and
 * later attempts but leaves a current holder its permit.
 */
#include "vellmor/ble/foreground_lock.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <functional>
#include <mutex>

#include "callback_await.hpp"

namespace vellmor::ble {

using Outcome = expected<ForegroundPermit, LockClosed>;

struct ForegroundPermit::State : std::enable_shared_from_this<ForegroundPermit::State> {
  struct Waiter {
    std::uint64_t id;
    std::function<void(Outcome)> deliver;
  };
  std::mutex mutex;
  // Stays true through a hand-over, so nobody can slip in between two holders.
  bool held = false;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::deque<Waiter> waiters;

  // Hands the permit to the next waiter, or frees it.
  void pass_on() {
    // Moved out under the mutex but called after it is unlocked: a dropped permit re-enters
    // pass_on(), which locks the same non-recursive mutex.
    std::function<void(Outcome)> deliver;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        held = false;
        return;
      }
      deliver = std::move(waiters.front().deliver);
      waiters.pop_front();
    }
    // A waiter that was cancelled meanwhile drops the permit, which passes it on again.
    deliver(ForegroundPermit(shared_from_this()));
  }
};

ForegroundPermit& ForegroundPermit::operator=(ForegroundPermit&& other) noexcept {
  if (this != &other) {
    // Gives up the permit held so far, or its lock would stay held.
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void ForegroundPermit::release() {
  // Moving lock_ out first leaves it empty, so a second release() does nothing.
  if (auto lock = std::move(lock_)) lock->pass_on();
}

ForegroundLock::ForegroundLock() : state_(std::make_shared<ForegroundPermit::State>()) {}

expected<std::optional<ForegroundPermit>, LockClosed> ForegroundLock::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return make_unexpected(LockClosed{});
  if (state_->held) return std::optional<ForegroundPermit>{};
  state_->held = true;
  return std::optional<ForegroundPermit>(ForegroundPermit(state_));
}

boost::asio::awaitable<Outcome> ForegroundLock::acquire() {
  auto state = state_;
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto wait = [state](std::function<void(Outcome)> deliver) {
    std::function<void()> abandon;
    std::unique_lock lock(state->mutex);
    if (state->closed) {
      lock.unlock();
      deliver(make_unexpected(LockClosed{}));
      return abandon;
    }
    if (!state->held) {
      state->held = true;
      lock.unlock();
      deliver(ForegroundPermit(state));
      return abandon;
    }
    const auto id = state->next_id++;
    state->waiters.push_back({id, std::move(deliver)});
    // The id finds the waiter whatever its place in the queue; one already served is no longer
    // there, and the erase does nothing.
    abandon = [state, id] {
      std::lock_guard guard(state->mutex);
      std::erase_if(state->waiters, [id](const auto& w) { return w.id == id; });
    };
    return abandon;
  };
  auto outcome = co_await detail::await_callback<Outcome>(std::move(wait));
  if (!outcome) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*outcome);
}

void ForegroundLock::close() {
  std::deque<ForegroundPermit::State::Waiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Swapped out so that the callbacks run without the mutex.
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w.deliver(make_unexpected(LockClosed{}));
}

bool ForegroundLock::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

}  // namespace vellmor::ble
