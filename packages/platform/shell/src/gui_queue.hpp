#pragma once
// GLib only (no GTK), so that the queue can be tested without a display.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace vellmor::shell {

// Runs a callback of the application, which comes from outside the layer: an exception from it
// ends the callback (logged), not the process.
void run_guarded(std::string_view what, const std::function<void()>& callback);

// Functions posted to the GUI thread, run there in the order posted (one idle source drains
// them all, so a post from the GUI thread itself queues behind the earlier ones).
class GuiQueue : public std::enable_shared_from_this<GuiQueue> {
 public:
  // False once closed: the function is dropped.
  bool post(std::function<void()> function);
  // GUI thread.
  void drain();
  // At the end of run(): what is queued runs, later posts are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace vellmor::shell
