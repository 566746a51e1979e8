#pragma once

#include <exception>
#include <mutex>

namespace vellmor::wired_session {

// The lock of a state with `mutex` and `broken`: a holder that leaves by an exception marks
// the state broken, and callers refuse a broken state from then on. Our code reports failures
// as values, so only an allocation failure or a library's throw breaks one.
template <class State>
class PoisonLock {
 public:
  explicit PoisonLock(State& state) : state_(&state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()) {}
  PoisonLock(PoisonLock&& other) noexcept
      : state_(other.state_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;
  ~PoisonLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->broken = true;
  }

 private:
  State* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

}  // namespace vellmor::wired_session
