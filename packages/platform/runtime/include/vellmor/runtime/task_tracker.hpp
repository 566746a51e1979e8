#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vellmor/runtime/detail/wait_list.hpp"

namespace vellmor::runtime {

// Runs tasks on their own and lets one wait until all of them have finished.
// wait() completes once the tracker is closed and no task runs. A closed tracker still accepts
// tasks: one spawned before the wait completes is covered by it. A task that throws is logged
// (target "vellmor_runtime::task_tracker") and counts as finished; nothing escapes it.
// Thread safe. Running tasks keep the shared state alive, so the tracker may be destroyed while
// they run; waits still pending then complete with operation_aborted.
class TaskTracker {
 public:
  explicit TaskTracker(boost::asio::any_io_executor executor);
  ~TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  // `name` goes into the log line of a failed task.
  void spawn(boost::asio::awaitable<void> task, std::string_view name = "task");
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
             std::string_view name = "task");

  void close();
  bool closed() const;
  std::size_t running() const;

  template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_wait(detail::make_waiter(std::move(handler))); }, token);
  }

  // Throws boost::system::system_error when cancelled.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  void start_wait(detail::WaitHandler handler);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace vellmor::runtime
