#pragma once

// A single shared value with change notification. Senders replace the value; each receiver reads
// the latest one and waits for the next change, and learns when the last sender is gone, so a
// waiting side is never left hanging by a task that ended without a word. Values sent while no
// one looked are not queued: a receiver sees the latest.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/runtime/detail/wait_list.hpp"

namespace vellmor::runtime {

namespace detail {

// The half that does not depend on the value's type: the value's version (one step per send),
// whether a sender is left, and the parked waits. The value sits beside it under the same mutex.
class WatchCore {
 public:
  WatchCore();
  ~WatchCore();
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  std::mutex& mutex() { return waiters_->mutex(); }
  // With mutex() held, once the value was replaced: the waits to complete after releasing it.
  std::vector<WaitHandler> bump();
  // With mutex() held.
  std::uint64_t version() const { return version_; }
  bool closed() const { return closed_; }
  // The last sender is gone: every wait completes.
  void close();

  // Completes once the version is not `seen` (true; `seen` catches up) or once the last sender
  // is gone with nothing newer (false). Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<bool> changed(std::uint64_t& seen);

 private:
  void start_wait(WaitHandler handler, std::uint64_t seen);

  std::shared_ptr<WaitList> waiters_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

template <class T>
struct WatchShared : WatchCore {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  T value;  // under mutex()
};

// Shared by the copies of one sender; the last one to go closes the watch.
class WatchSenderLife {
 public:
  explicit WatchSenderLife(std::shared_ptr<WatchCore> core) : core_(std::move(core)) {}
  ~WatchSenderLife() { core_->close(); }
  WatchSenderLife(const WatchSenderLife&) = delete;
  WatchSenderLife& operator=(const WatchSenderLife&) = delete;

 private:
  std::shared_ptr<WatchCore> core_;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

// Copies share the sending side: the watch counts as sender-less once every copy is gone.
template <class T>
class WatchSender {
 public:
  // Replaces the value and wakes every receiver waiting for a change, on any thread.
  void send(T value) {
    std::vector<detail::WaitHandler> woken;
    {
      std::lock_guard lock(shared_->mutex());
      shared_->value = std::move(value);
      woken = shared_->bump();
    }
    detail::WaitList::complete_all(std::move(woken), {});
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(shared), life_(std::make_shared<detail::WatchSenderLife>(std::move(shared))) {}

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::shared_ptr<detail::WatchSenderLife> life_;
};

// Each copy keeps its own note of the last value it saw. One receiver is used by one task at a
// time; copies may wait on different threads.
template <class T>
class WatchReceiver {
 public:
  // The latest value, which counts as seen from now on.
  T latest() {
    std::lock_guard lock(shared_->mutex());
    seen_ = shared_->version();
    return shared_->value;
  }
  // True once a value newer than the last one seen was sent (it then counts as seen); false
  // when every sender is gone and nothing newer came. Waits support per-operation cancellation
  // (race them on one strand: see on_own_strand); a cancelled wait throws.
  boost::asio::awaitable<bool> changed() { return shared_->changed(seen_); }
  bool sender_gone() const {
    std::lock_guard lock(shared_->mutex());
    return shared_->closed();
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

// A new watch holding `initial`, which its first receiver counts as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  return {WatchSender<T>(shared), WatchReceiver<T>(shared)};
}

}  // namespace vellmor::runtime
