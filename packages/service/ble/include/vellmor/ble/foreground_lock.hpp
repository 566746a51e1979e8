#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::ble {

class ForegroundLock;

// The one permit of a ForegroundLock while it is held; destroying it gives the permit back.
class ForegroundPermit {
 public:
  ForegroundPermit() = default;
  ForegroundPermit(ForegroundPermit&& other) noexcept : lock_(std::move(other.lock_)) {}
  ForegroundPermit& operator=(ForegroundPermit&& other) noexcept;
  ~ForegroundPermit() { release(); }

  bool held() const { return lock_ != nullptr; }
  void release();

 private:
  friend class ForegroundLock;
  struct State;
  explicit ForegroundPermit(std::shared_ptr<State> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<State> lock_;
};

struct LockClosed {};

// A single-permit asynchronous lock; waiters are served in the order they started to wait.
// Waiting never blocks a thread, and a cancelled wait leaves the queue at once. Thread safe.
class ForegroundLock {
 public:
  ForegroundLock();

  // Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<expected<ForegroundPermit, LockClosed>> acquire();
  // Nothing when the permit is held elsewhere.
  expected<std::optional<ForegroundPermit>, LockClosed> try_acquire();
  // Every waiter, and every later acquire, gets LockClosed; a held permit stays valid.
  void close();
  bool held() const;

 private:
  std::shared_ptr<ForegroundPermit::State> state_;
};

}  // namespace vellmor::ble
