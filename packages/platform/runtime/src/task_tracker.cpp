/*
 * Counts running tasks and completes waiters once the tracker is closed and the count is zero.
 * Spawning raises the count, a guard inside each wrapped task lowers it, and whichever of the last
 * task or the close comes second wakes the waiters. The count, the closed flag and the waiter list
 * share one mutex. Handlers are taken out under that mutex and completed after it is released, so
 * a handler can call back into the tracker.
 */
#include "vellmor/runtime/task_tracker.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::runtime {

namespace {
constexpr std::string_view log_target = "vellmor_runtime::task_tracker";
}

// Held through a shared pointer by the tracker and by each task's guard, so a task that outlives
// the tracker can still lower the count.
struct TaskTracker::State {
  std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
  // Both under waiters->mutex().
  bool closed = false;
  std::size_t running = 0;

  // Call with the mutex held: the two fields must be read as one state.
  bool done() const { return closed && running == 0; }
};

namespace {

// Counts the task as finished also when its frame is destroyed without running to the end
// (an io_context shut down with the task still pending).
class Finished {
 public:
  explicit Finished(std::shared_ptr<TaskTracker::State> state) : state_(std::move(state)) {}
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;
  ~Finished() {
    std::vector<detail::WaitHandler> ready;
    {
      std::lock_guard lock(state_->waiters->mutex());
      --state_->running;
      if (state_->done()) ready = state_->waiters->take_all();
    }
    detail::WaitList::complete_all(std::move(ready), {});
  }

 private:
  std::shared_ptr<TaskTracker::State> state_;
};

boost::asio::awaitable<void> run_tracked(std::shared_ptr<TaskTracker::State> state,
                                         boost::asio::awaitable<void> task, std::string name) {
  // Declared outside the try block, so a failure is logged before the count drops and a completed
  // wait implies the log line was already issued.
  const Finished finished(std::move(state));
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    log::error(log_target, "tracked task failed", {{"task", name}, {"error", e.what()}});
  } catch (...) {
    log::error(log_target, "tracked task failed", {{"task", name}, {"error", "unknown exception"}});
  }
}

}  // namespace

TaskTracker::TaskTracker(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskTracker::~TaskTracker() {
  std::vector<detail::WaitHandler> pending;
  {
    std::lock_guard lock(state_->waiters->mutex());
    pending = state_->waiters->take_all();
  }
  // Destroying the tracker aborts the waits but does not stop the tasks, which run on with their
  // own reference to the state.
  detail::WaitList::complete_all(std::move(pending), boost::asio::error::operation_aborted);
}

void TaskTracker::spawn(boost::asio::awaitable<void> task, std::string_view name) {
  spawn(executor_, std::move(task), name);
}

void TaskTracker::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                        std::string_view name) {
  {
    std::lock_guard lock(state_->waiters->mutex());
    // Counted before the launch, not inside the coroutine, so a close right after the spawn
    // already sees the task. The closed flag is not checked: a running task may spawn after the
    // close, taking the count from 1 to 2, and the wait then covers both.
    ++state_->running;
  }
  boost::asio::co_spawn(executor, run_tracked(state_, std::move(task), std::string(name)), boost::asio::detached);
}

void TaskTracker::close() {
  std::vector<detail::WaitHandler> ready;
  {
    std::lock_guard lock(state_->waiters->mutex());
    state_->closed = true;
    // With no task running, nobody else would wake the waiters, so the close does it. Closing
    // again finds an empty list.
    if (state_->done()) ready = state_->waiters->take_all();
  }
  detail::WaitList::complete_all(std::move(ready), {});
}

bool TaskTracker::closed() const {
  std::lock_guard lock(state_->waiters->mutex());
  return state_->closed;
}

std::size_t TaskTracker::running() const {
  std::lock_guard lock(state_->waiters->mutex());
  return state_->running;
}

void TaskTracker::start_wait(detail::WaitHandler handler) {
  {
    std::lock_guard lock(state_->waiters->mutex());
    // Checking and adding under one lock leaves no gap in which the last task could finish and
    // miss this waiter.
    if (!state_->done()) {
      state_->waiters->add(std::move(handler));
      return;
    }
  }
  detail::WaitList::complete(std::move(handler), {});
}

boost::asio::awaitable<void> TaskTracker::wait() { co_await async_wait(boost::asio::use_awaitable); }

}  // namespace vellmor::runtime
