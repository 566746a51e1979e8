/*
 * Each call from the application is recorded under one mutex, and the query methods hand back
 * copies of those records, so a test can read them while other threads still emit. Callbacks,
 * whether the test's answers, event listeners or tray handlers, are copied or moved out under the
 * lock and run after it is released, so they may call back into the shell. Changes that a test can
 * wait for notify a condition variable, on which the wait methods recheck the records. Nothing is
 * ever cleared except the held dialogs, so counts run from the object's creation.
 */
#include "vellmor/desktop_testing/recording_shell.hpp"

#include <nlohmann/json.hpp>

namespace vellmor::desktop_testing {

using namespace desktop;

// The message is kept as dumped text, so tests compare strings; after leave_page nothing more is
// stored, but earlier messages stay readable.
bool RecordingChannel::send(nlohmann::json message) {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    messages_.push_back(message.dump());
  }
  changed_.notify_all();
  return true;
}

void RecordingChannel::leave_page() {
  std::lock_guard lock(mutex_);
  gone_ = true;
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Counts all messages since the channel was made, so it returns at once if enough came before the
// call. leave_page does not wake it: a wait that falls short then runs to its limit.
bool RecordingChannel::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

void RecordingShell::emit_window_event(std::string_view name, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    window_events_.push_back({std::string(name), std::move(payload_json)});
  }
  changed_.notify_all();
}

// The payload is copied into the record, not moved, because the listeners still need it. Listeners
// of the same name run in the order they were registered, on the emitting thread, before this
// returns.
void RecordingShell::emit_app_event(std::string_view name, std::string payload_json) {
  std::vector<std::function<void(std::string)>> listeners;
  {
    std::lock_guard lock(mutex_);
    app_events_.push_back({std::string(name), payload_json});
    // equal_range yields an empty range for a name without listeners; the event is then just
    // recorded.
    auto [first, last] = listeners_.equal_range(std::string(name));
    for (auto it = first; it != last; ++it) listeners.push_back(it->second);
  }
  changed_.notify_all();
  for (auto& listener : listeners) listener(payload_json);
}

void RecordingShell::listen_app_event(std::string name, std::function<void(std::string)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(std::move(name), std::move(listener));
}

bool RecordingShell::has_main_window() {
  std::lock_guard lock(mutex_);
  return main_window_present;
}

// An operation is recorded only if it succeeds: without a main window the result is false and
// window_operations stays as it was.
bool RecordingShell::window_op(const char* op) {
  std::lock_guard lock(mutex_);
  if (!main_window_present) return false;
  window_operations_.emplace_back(op);
  return true;
}

// The request is recorded before the answer is asked for, so choosers lists it even when `done` is
// never called.
void RecordingShell::choose_file(FileChooserRequest request, std::function<void(FileChooserAnswer)> done) {
  std::function<std::optional<FileChooserAnswer>(const FileChooserRequest&)> answer;
  {
    std::lock_guard lock(mutex_);
    choosers_.push_back(request);
    answer = answer_chooser;
  }
  std::optional<FileChooserAnswer> chosen;
  // Runs without the lock, since the test's function may itself query this shell, and mutex_ is
  // not recursive.
  if (answer) chosen = answer(request);
  if (chosen) done(std::move(*chosen));
}

expected<std::filesystem::path, std::string> RecordingShell::app_cache_dir() {
  std::lock_guard lock(mutex_);
  if (!cache_dir) return make_unexpected(std::string("no cache folder in this test"));
  return *cache_dir;
}

std::vector<FileChooserRequest> RecordingShell::choosers() const {
  std::lock_guard lock(mutex_);
  return choosers_;
}

void RecordingShell::ask_text(TextPromptRequest request, std::function<void(TextPromptAnswer)> done) {
  std::function<std::optional<TextPromptAnswer>(const TextPromptRequest&)> answer;
  {
    std::lock_guard lock(mutex_);
    prompts_.push_back(request);
    answer = answer_prompt;
  }
  std::optional<TextPromptAnswer> typed;
  if (answer) typed = answer(request);
  if (typed) done(std::move(*typed));
}

std::vector<TextPromptRequest> RecordingShell::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

// Every request is recorded, whichever way it ends: dropped, held, or answered before this
// returns.
void RecordingShell::show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) {
  std::function<DialogAnswer(const DialogRequest&)> answer;
  bool held = false;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(request);
    dropped = drop_dialogs;
    // Dropping wins over holding: with both flags set, held is false and dropped true, so `done`
    // is neither stored nor called.
    held = hold_dialogs && !dropped;
    if (held) {
      held_dialogs_.push_back(std::move(done));
    } else {
      answer = answer_dialog;
    }
  }
  changed_.notify_all();
  if (!held && !dropped) done(answer ? answer(request) : DialogAnswer(true));
}

// Swapping the list out under the lock means each callback is answered once, and a dialog that a
// callback opens while holding is on joins the fresh list, to wait for the next call. The returned
// count excludes it.
std::size_t RecordingShell::answer_held_dialogs(DialogAnswer answer) {
  std::vector<std::function<void(DialogAnswer)>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_dialogs_);
  }
  for (auto& done : held) done(answer);
  return held.size();
}

// On refusal neither the menu nor the handlers are stored, so has_tray stays false, item texts are
// discarded and clicks do nothing.
expected<void, std::string> RecordingShell::create_tray(TrayMenu menu, TrayHandlers handlers) {
  std::lock_guard lock(mutex_);
  if (!tray_available) return make_unexpected(std::string("no tray host on this desktop"));
  tray_ = std::move(menu);
  handlers_ = std::move(handlers);
  return {};
}

bool RecordingShell::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

bool RecordingShell::has_default_window_icon() {
  std::lock_guard lock(mutex_);
  return window_icon_present;
}

void RecordingShell::set_tray_item_text(std::string_view item_id, std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Texts set before the tray exists are not kept for later; neither tray_texts nor
    // wait_for_tray_text will see them.
    if (!tray_) return;
    tray_texts_[std::string(item_id)].push_back(std::move(text));
  }
  changed_.notify_all();
}

void RecordingShell::post_to_gui(std::function<void()> work) {
  // One "GUI thread" at a time, so posts from several tasks apply in the order they are made.
  static std::mutex gui;
  // This lock is separate from mutex_, so the work may use the shell's other methods, but it must
  // not post again from the same thread: the mutex is not recursive. Being a function static, it
  // orders posts across all shells in the process.
  std::lock_guard lock(gui);
  work();
}

std::optional<std::filesystem::path> RecordingShell::resource_dir() {
  std::lock_guard lock(mutex_);
  return resources;
}

// Only notes the status, a later call replacing an earlier one; the test process goes on running.
void RecordingShell::exit(int status) {
  {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }
  changed_.notify_all();
}

std::vector<RecordedEvent> RecordingShell::window_events() const {
  std::lock_guard lock(mutex_);
  return window_events_;
}

std::vector<RecordedEvent> RecordingShell::window_events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : window_events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<RecordedEvent> RecordingShell::app_events() const {
  std::lock_guard lock(mutex_);
  return app_events_;
}

std::vector<std::string> RecordingShell::window_operations() const {
  std::lock_guard lock(mutex_);
  return window_operations_;
}

std::vector<DialogRequest> RecordingShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::optional<TrayMenu> RecordingShell::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> RecordingShell::tray_texts(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  // find instead of operator[], which would insert an entry and cannot be used in a const method;
  // an item without texts gives an empty list.
  const auto it = tray_texts_.find(item_id);
  return it != tray_texts_.end() ? it->second : std::vector<std::string>{};
}

std::optional<int> RecordingShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

bool RecordingShell::wait_for_window_events(std::string_view name, std::size_t count,
                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Recounted from the start on each wake-up, so events emitted before the wait count too: with
    // two already recorded, a wait for three needs just one more.
    std::size_t n = 0;
    for (const auto& e : window_events_) n += e.name == name ? 1 : 0;
    return n >= count;
  });
}

bool RecordingShell::wait_for_tray_text(std::string_view item_id, std::string_view text,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    const auto it = tray_texts_.find(item_id);
    // Only the newest text counts: after "a" then "b", a wait for "a" does not succeed, though
    // tray_texts still lists both.
    return it != tray_texts_.end() && !it->second.empty() && it->second.back() == text;
  });
}

void RecordingShell::click_tray_item(std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    // Empty until create_tray succeeds, and then the click is ignored.
    handler = handlers_.on_menu_item;
  }
  if (handler) handler(item_id);
}

void RecordingShell::tray_icon_event(TrayIconEvent event) {
  std::function<void(TrayIconEvent)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.on_icon;
  }
  if (handler) handler(event);
}

}  // namespace vellmor::desktop_testing
