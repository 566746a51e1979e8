/*
 * Plays the shell from a queue of answers that the test fills beforehand. A dialog call records
 * the dialog, takes the front answer, and turns it into a choice, an exception, or a suspension
 * that lasts until release(). The calls may come from runtime threads while the test looks on, so
 * the shell's records sit behind one mutex and are handed out as copies. The service slot has a
 * mutex of its own and refuses updates until start() has filled it.
 */
#pragma once

// A stand-in for the desktop's window shell: scripted dialog answers, the dialogs it was asked
// to show, the crash messages it was given, and a BLE service slot.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/edge_trust/command_shell.hpp"

namespace vellmor::shell_double {

// Its fields are public so that a test can empty the slot or read the counter directly, without
// the lock; do so just while no command is running.
class StateDouble : public edge_trust::ServiceState {
 public:
  // A refused call is counted too, which lets a test count the retries. `update` runs with the
  // mutex held, so it must not call storage() or start(): the mutex is not recursive.
  bool update_storage_target(const std::function<void(edge::StorageConfig&)>& update) override {
    std::lock_guard lock(mutex);
    ++attempts;
    if (!service) return false;
    update(*service);
    return true;
  }
  std::optional<edge::StorageConfig> storage() {
    std::lock_guard lock(mutex);
    return service;
  }
  void start(edge::StorageConfig initial) {
    std::lock_guard lock(mutex);
    service = std::move(initial);
  }

  std::mutex mutex;
  std::optional<edge::StorageConfig> service;  // empty until the BLE service "starts"
  int attempts = 0;
};

class ShellDouble : public edge_trust::CommandShell {
 public:
  enum class Answer { Confirm, Cancel, Close, Throw, WaitForRelease };

  edge_trust::ServiceState& managed_state() override { return state; }

  // A held dialog waits for release() as a real one waits for its person: holding no thread.
  boost::asio::awaitable<edge_trust::DialogChoice> ask_message_dialog(edge_trust::MessageDialog dialog) override {
    // With no answer queued the dialog is confirmed, so tests of the plain path need no script.
    Answer answer = Answer::Confirm;
    {
      // The lock ends with this block, before the co_await. Held across the suspension, it would
      // block release() and might be unlocked on another thread.
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(dialog));
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (answer == Answer::WaitForRelease) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            // The handler can only be moved, while std::function needs something it can copy, so
            // it is kept behind a shared pointer.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [waiting] {
              auto executor = boost::asio::get_associated_executor(*waiting);
              // Posted to the coroutine's own executor, so the dialog goes on there and not inside
              // the thread that called release().
              boost::asio::post(executor, [waiting] { (*waiting)(); });
            };
            // The flag is tested and the handler stored under one lock. So release() either finds
            // the handler in held_ or has already set the flag, and no dialog is left waiting.
            std::unique_lock lock(mutex_);
            if (!release_) {
              held_.push_back(std::move(resume));
              return;
            }
            lock.unlock();
            resume();
          },
          boost::asio::use_awaitable);
      answer = Answer::Confirm;
    }
    switch (answer) {
      case Answer::Cancel: co_return edge_trust::DialogChoice::Cancel;
      case Answer::Close: co_return edge_trust::DialogChoice::Closed;
      case Answer::Throw: throw std::runtime_error("the dialog facility failed");
      default: co_return edge_trust::DialogChoice::Confirm;
    }
  }

  void report_crash_message(std::string message) override {
    std::lock_guard lock(mutex_);
    crash_messages_.push_back(std::move(message));
  }

  void answer(Answer next) {
    std::lock_guard lock(mutex_);
    answers_.push_back(next);
  }
  // Before the runtime of the held dialogs ends.
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      // Stays set: a later WaitForRelease answer passes straight through.
      release_ = true;
      // Taken out under the lock and called after it, so no handler runs while the mutex is held.
      held.swap(held_);
    }
    for (auto& resume : held) resume();
  }
  std::vector<edge_trust::MessageDialog> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> crash_messages() {
    std::lock_guard lock(mutex_);
    return crash_messages_;
  }

  StateDouble state;

 private:
  std::mutex mutex_;
  bool release_ = false;
  std::vector<std::function<void()>> held_;
  std::deque<Answer> answers_;
  std::vector<edge_trust::MessageDialog> shown_;
  std::vector<std::string> crash_messages_;
};

}  // namespace vellmor::shell_double
