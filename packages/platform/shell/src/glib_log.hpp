#pragma once

// GLib's log records (GLib, GTK and WebKit's UI process write through it) into our logger, so that
// they pass its filter and take its format instead of going straight to standard error.

namespace vellmor::shell {

inline constexpr const char* glib_log_target = "vellmor_shell::glib";

// Once per process, before GTK starts; later calls do nothing.
void route_glib_log();

}  // namespace vellmor::shell
