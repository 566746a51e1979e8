/*
 * Moves functions from any thread to the GUI thread. post() appends under the mutex and schedules
 * one idle source, which drains the queue in order; close() drains a last time and refuses later
 * posts.
 */
#include "gui_queue.hpp"

#include <glib.h>

#include <exception>

#include "vellmor/log/logger.hpp"

namespace vellmor::shell {

namespace {

constexpr std::string_view target = "vellmor_shell::app";

gboolean drain_queue(gpointer data) {
  auto* queue = static_cast<std::weak_ptr<GuiQueue>*>(data);
  // The source holds a weak pointer, so a pending one neither keeps the queue alive nor touches it
  // once destroyed.
  if (auto gui = queue->lock()) gui->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_guarded(std::string_view what, const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    log::error(target, "callback failed", {{"callback", what}, {"error", e.what()}});
  } catch (...) {
    log::error(target, "callback failed", {{"callback", what}});
  }
}

bool GuiQueue::post(std::function<void()> function) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(function));
  // One source serves a whole burst: three posts before it runs add three functions but one
  // source.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::weak_ptr<GuiQueue>(weak_from_this()),
                    [](gpointer data) { delete static_cast<std::weak_ptr<GuiQueue>*>(data); });
  }
  return true;
}

void GuiQueue::drain() {
  while (true) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Cleared under the lock that saw the queue empty, so a post right after schedules a new
        // source.
        scheduled_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the lock, so the function may post; what it adds runs in this same loop.
    run_guarded("posted function", next);
  }
}

void GuiQueue::close() {
  drain();
  // Whatever is posted between the drain and this lock is dropped unrun.
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

}  // namespace vellmor::shell
