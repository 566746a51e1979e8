#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vellmor::bridge_core {

// A bounded first-in first-out queue with any number of senders that never wait and one
// receiver that does. try_push refuses when full or closed; pop gives nothing once the queue is
// closed and empty, so what was queued before the close is still handed out.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(const boost::asio::any_io_executor& executor, std::size_t capacity = 1024)
      : capacity_(capacity), doorbell_(executor, 1) {}

  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    doorbell_.try_send(boost::system::error_code());
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    doorbell_.try_send(boost::system::error_code());
  }

  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> item(std::move(items_.front()));
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      // A ring left over from an item already taken just costs one more look.
      co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  // Holds at most one wake-up for the single receiver.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

}  // namespace vellmor::bridge_core
