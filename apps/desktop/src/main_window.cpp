/*
 * Brings the main window forward, also when the application is launched a second time without the
 * background flag, and quits when that window is asked to close.
 */
#include "vellmor/desktop/main_window.hpp"

#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {

void show_main_window(Shell& shell) {
  if (!shell.has_main_window()) return;
  // Each step runs even when the one before failed; failures are not reported.
  (void)shell.show_main_window();
  (void)shell.unminimise_main_window();
  (void)shell.focus_main_window();
}

bool has_background_flag(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // Only the exact word counts; "--background=1" does not.
    if (arg == "--background") return true;
  }
  return false;
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, std::string_view) {
  if (!has_background_flag(args)) show_main_window(shell);
}

void on_main_window_event(Shell& shell, std::string_view window_label, WindowEvent event) {
  // A close request for a window with another label must not end the application.
  if (window_label != main_window_label || event != WindowEvent::CloseRequested) return;
  log::info("vellmor_desktop_lib", "main window closed: quitting");
  shell.exit(0);
}

}  // namespace vellmor::desktop
