#pragma once

// Running coroutines, driving the cache's clock and reading the log in the cache and health tests.

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "vellmor/log/logger.hpp"
#include "vellmor/timescale_api/response_cache.hpp"

namespace vellmor::timescale_api::cache_testing {

// An io_context run by a few threads, as the service runs its own; run() blocks the test's
// thread on one coroutine. Destroy what runs on it (caches, pools) first.
class IoThreads {
 public:
  explicit IoThreads(int count = 3) : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    for (auto& thread : threads_) thread.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A monotonic clock that moves only when told to.
class ManualClock {
 public:
  using Time = std::chrono::steady_clock::time_point;

  CacheClock function() {
    return [this] { return Time(std::chrono::steady_clock::duration(ticks_.load())); };
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }

 private:
  // Far from the epoch, so nothing in the cache sees a time near zero.
  std::atomic<std::chrono::steady_clock::duration::rep> ticks_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1000)).count()};
};

// Collects the process logger's JSON lines for as long as it lives.
class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.format = log::Format::JsonLines;
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::install(std::move(options));
  }
  ~LogCapture() { log::install(log::Options{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> parsed;
    for (const auto& line : lines_) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }

  // The events with this message.
  std::vector<nlohmann::json> events(std::string_view message) const {
    std::vector<nlohmann::json> matching;
    for (auto& event : events()) {
      if (event["fields"]["message"] == message) matching.push_back(std::move(event));
    }
    return matching;
  }

  // The events of one target.
  std::vector<nlohmann::json> target_events(std::string_view target) const {
    std::vector<nlohmann::json> matching;
    for (auto& event : events()) {
      if (event["target"] == target) matching.push_back(std::move(event));
    }
    return matching;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vellmor::timescale_api::cache_testing
