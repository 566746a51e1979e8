#pragma once

// A window shell for tests: it records what the application asks of it (events, window
// operations, dialogs, tray texts) and lets the test answer dialogs and drive the tray. Work
// posted to the "GUI thread" runs at once on the posting thread, in the order posted.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop_testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// A channel the page passed, for tests: it keeps every message as JSON text, in order, until
// leave_page, after which send answers false as for a page that is gone.
class RecordingChannel : public desktop::Channel {
 public:
  bool send(nlohmann::json message) override;
  void leave_page();
  std::vector<std::string> messages() const;
  // Waits until `count` messages came; false after `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
  bool gone_ = false;
};

class RecordingShell : public desktop::Shell {
 public:
  // Settings of the simulated desktop.
  bool main_window_present = true;
  bool tray_available = true;
  bool window_icon_present = true;
  std::optional<std::filesystem::path> resources;
  // Answers each dialog; unset: the first button (or the default one) is chosen.
  std::function<desktop::DialogAnswer(const desktop::DialogRequest&)> answer_dialog;
  // Set: dialogs stay open, answering nothing, until answer_held_dialogs (as a person who leaves
  // them open); answer_dialog is then not asked.
  bool hold_dialogs = false;
  // Set: each dialog's callback is dropped uncalled, as by a shell that went away with it open.
  bool drop_dialogs = false;
  // The application cache folder; unset: there is none.
  std::optional<std::filesystem::path> cache_dir;
  // Answers each file chooser; unset: the chooser is dropped without an answer.
  std::function<std::optional<desktop::FileChooserAnswer>(const desktop::FileChooserRequest&)> answer_chooser;
  // Answers each text box; unset: the box is dropped without an answer.
  std::function<std::optional<desktop::TextPromptAnswer>(const desktop::TextPromptRequest&)> answer_prompt;

  void emit_window_event(std::string_view name, std::string payload_json) override;
  void emit_app_event(std::string_view name, std::string payload_json) override;
  void listen_app_event(std::string name, std::function<void(std::string payload_json)> listener) override;
  bool has_main_window() override;
  bool show_main_window() override { return window_op("show"); }
  bool hide_main_window() override { return window_op("hide"); }
  bool unminimise_main_window() override { return window_op("unminimise"); }
  bool focus_main_window() override { return window_op("focus"); }
  void show_dialog(desktop::DialogRequest request, std::function<void(desktop::DialogAnswer)> done) override;
  // answer_chooser's answer; none from it: `done` is dropped uncalled, as a chooser that went away.
  void choose_file(desktop::FileChooserRequest request, std::function<void(desktop::FileChooserAnswer)> done) override;
  expected<std::filesystem::path, std::string> app_cache_dir() override;
  std::vector<desktop::FileChooserRequest> choosers() const;
  // answer_prompt's answer; none from it: `done` is dropped uncalled.
  void ask_text(desktop::TextPromptRequest request, std::function<void(desktop::TextPromptAnswer)> done) override;
  std::vector<desktop::TextPromptRequest> prompts() const;
  expected<void, std::string> create_tray(desktop::TrayMenu menu, desktop::TrayHandlers handlers) override;
  bool has_tray() override;
  bool has_default_window_icon() override;
  void set_tray_item_text(std::string_view item_id, std::string text) override;
  void post_to_gui(std::function<void()> work) override;
  std::optional<std::filesystem::path> resource_dir() override;
  void exit(int status) override;

  std::vector<RecordedEvent> window_events() const;
  std::vector<RecordedEvent> window_events(std::string_view name) const;
  std::vector<RecordedEvent> app_events() const;
  std::vector<std::string> window_operations() const;
  std::vector<desktop::DialogRequest> dialogs() const;
  std::optional<desktop::TrayMenu> tray_menu() const;
  // Every text given to the item, oldest first.
  std::vector<std::string> tray_texts(std::string_view item_id) const;
  std::optional<int> exit_status() const;
  // Answers every dialog held open so far, on this thread as the GUI thread would; how many.
  std::size_t answer_held_dialogs(desktop::DialogAnswer answer);

  // Waits until `count` window events of this name were emitted; false after `limit`.
  bool wait_for_window_events(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the item's latest text is `text`.
  bool wait_for_tray_text(std::string_view item_id, std::string_view text, std::chrono::milliseconds limit) const;

  // The tray's handlers, as the desktop would call them.
  void click_tray_item(std::string_view item_id);
  void tray_icon_event(desktop::TrayIconEvent event);

 private:
  bool window_op(const char* op);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> window_events_;
  std::vector<RecordedEvent> app_events_;
  std::multimap<std::string, std::function<void(std::string)>> listeners_;
  std::vector<std::string> window_operations_;
  std::vector<desktop::DialogRequest> dialogs_;
  std::vector<desktop::FileChooserRequest> choosers_;
  std::vector<desktop::TextPromptRequest> prompts_;
  std::vector<std::function<void(desktop::DialogAnswer)>> held_dialogs_;
  std::optional<desktop::TrayMenu> tray_;
  desktop::TrayHandlers handlers_;
  std::map<std::string, std::vector<std::string>, std::less<>> tray_texts_;
  std::optional<int> exit_status_;
};

}  // namespace vellmor::desktop_testing
