#pragma once

// The one window, labelled "main": bringing it forward, a later start of the program, and the
// close request that ends the application.

#include <string>
#include <string_view>
#include <vector>

#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop {

inline constexpr const char* main_window_label = "main";

// Show, un-minimise, focus, each tried even when the one before failed; nothing when the
// window is missing.
void show_main_window(Shell& shell);

// True when an argument is exactly "--background" (the program path included).
bool has_background_flag(const std::vector<std::string>& args);

// The running instance's side of a later start: its window comes forward unless the later start
// asked for the background. `cwd` is not used.
void on_second_instance(Shell& shell, const std::vector<std::string>& args, std::string_view cwd);

enum class WindowEvent : std::uint8_t { CloseRequested, Other };

// The close request of the main window ends the application with status 0; every other event,
// and any event of another window, is ignored.
void on_main_window_event(Shell& shell, std::string_view window_label, WindowEvent event);

}  // namespace vellmor::desktop
