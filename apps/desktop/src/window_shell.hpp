#pragma once

// The desktop's Shell over the window shell's face, and the page's commands and navigations
// handed to the desktop's dispatcher and guard.

#include <atomic>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/desktop/shell.hpp"
#include "vellmor/shell/app.hpp"

namespace vellmor::desktop {

class WindowShell : public Shell {
 public:
  explicit WindowShell(shell::App& app) : app_(app) {}

  // The main window exists from the set-up hook until the event loop ends.
  void set_main_window(bool present) { window_ = present; }

  void emit_window_event(std::string_view name, std::string payload_json) override;
  void emit_app_event(std::string_view name, std::string payload_json) override;
  void listen_app_event(std::string name, std::function<void(std::string payload_json)> listener) override;
  bool has_main_window() override { return window_; }
  bool show_main_window() override { return window_op(&shell::App::show); }
  bool hide_main_window() override { return window_op(&shell::App::hide); }
  bool unminimise_main_window() override { return window_op(&shell::App::unminimise); }
  bool focus_main_window() override { return window_op(&shell::App::focus); }
  void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) override;
  void choose_file(FileChooserRequest request, std::function<void(FileChooserAnswer)> done) override;
  void ask_text(TextPromptRequest request, std::function<void(TextPromptAnswer)> done) override;
  expected<std::filesystem::path, std::string> app_cache_dir() override { return app_cache_dir_of_environment(); }
  expected<void, std::string> create_tray(TrayMenu menu, TrayHandlers handlers) override;
  bool has_tray() override { return tray_; }
  bool has_default_window_icon() override { return !app_.default_icon().empty(); }
  void set_tray_item_text(std::string_view item_id, std::string text) override;
  void post_to_gui(std::function<void()> work) override;
  std::optional<std::filesystem::path> resource_dir() override { return app_.resource_dir(); }
  void exit(int status) override { app_.exit(status); }

 private:
  bool window_op(void (shell::App::*op)());

  shell::App& app_;
  std::atomic<bool> window_{false};
  std::atomic<bool> tray_{false};
};

// The page's command, read strictly, to the dispatcher; false when no handler has its name.
bool invoke_command(const DesktopApp& app, shell::Invocation& call);
// The guard's decision in the shell's words.
shell::Navigation decide_navigation(const std::string& uri);

}  // namespace vellmor::desktop
