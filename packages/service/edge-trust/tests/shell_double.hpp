#pragma once

// A stand-in for the desktop's window shell: scripted dialog answers, the dialogs it was asked
// to show, the crash messages it was given, and a BLE service slot.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "vellmor/edge_trust/command_shell.hpp"

namespace vellmor::shell_double {

class StateDouble : public edge_trust::ServiceState {
 public:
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

  ~ShellDouble() override {
    release();
    pool_.join();
  }

  edge_trust::ServiceState& managed_state() override { return state; }
  boost::asio::any_io_executor blocking_executor() override { return pool_.get_executor(); }

  edge_trust::DialogChoice show_message_dialog(const edge_trust::MessageDialog& dialog) override {
    Answer answer = Answer::Confirm;
    {
      std::unique_lock lock(mutex_);
      shown_.push_back(dialog);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      if (answer == Answer::WaitForRelease) {
        released_.wait(lock, [this] { return release_; });
        answer = Answer::Confirm;
      }
    }
    switch (answer) {
      case Answer::Cancel: return edge_trust::DialogChoice::Cancel;
      case Answer::Close: return edge_trust::DialogChoice::Closed;
      case Answer::Throw: throw std::runtime_error("the dialog facility failed");
      default: return edge_trust::DialogChoice::Confirm;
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
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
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
  std::condition_variable released_;
  bool release_ = false;
  std::deque<Answer> answers_;
  std::vector<edge_trust::MessageDialog> shown_;
  std::vector<std::string> crash_messages_;
  boost::asio::thread_pool pool_{2};
};

}  // namespace vellmor::shell_double
