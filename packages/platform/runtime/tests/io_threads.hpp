#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::runtime::testing {

// A multi-threaded io_context for the length of a test.
class IoThreads {
 public:
  explicit IoThreads(unsigned threads = 4) : guard_(boost::asio::make_work_guard(context)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    context.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs the awaitable on a strand of the pool and blocks the test thread until it is done.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(boost::asio::make_strand(context), std::move(op), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();  // the coroutine still references the test's locals
    }
    return future.get();
  }

  boost::asio::io_context context;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Collects the lines of the process-wide logger for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.filter = log::Filter(log::LevelFilter::Trace);
    options.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::install(std::move(options));
  }
  ~LogCapture() { log::install(log::Options{}); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vellmor::runtime::testing
