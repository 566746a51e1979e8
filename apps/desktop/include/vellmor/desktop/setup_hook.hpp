#pragma once

// The set-up hook, run once on the GUI thread once the main window exists (hidden): the window's
// visibility, the tray, the scan-request listener and the BLE side's background tasks.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/desktop/tray.hpp"

namespace vellmor::desktop {

// What decides a hidden start, read once at start-up.
struct LaunchEnvironment {
  std::vector<std::string> args;                 // the program path first
  std::optional<std::string> launch_hidden;      // VELLMOR_LAUNCH_HIDDEN
  std::optional<std::string> xpc_service_name;   // XPC_SERVICE_NAME
};
LaunchEnvironment read_launch_environment(int argc, const char* const* argv);

// "--background", VELLMOR_LAUNCH_HIDDEN exactly "1", or XPC_SERVICE_NAME exactly the login item's.
bool hidden_start(const LaunchEnvironment& launch);

// VELLMOR_EDGE_RESOURCES for the Edge installer's child programs. Setting the environment while
// other threads read it is a data race, so the program calls export_edge_resources from main
// before the shell or the runtime start a thread; a caller that is already threaded passes
// edge_resources_variable in the environment of the children instead.
inline constexpr const char* edge_resources_env = "VELLMOR_EDGE_RESOURCES";
void export_edge_resources(const std::optional<std::filesystem::path>& resource_dir);
std::optional<std::string> edge_resources_variable(const std::optional<std::filesystem::path>& resource_dir);

struct SetupOutcome {
  bool hidden = false;
  std::optional<TrayStatusLine> tray;  // none: no tray, so no poller and no line updates
};

// The hook itself; it never fails, a tray failure is logged and the rest runs without it.
SetupOutcome build_tray_menu(const DesktopApp& app, const LaunchEnvironment& launch,
                             const TrayOptions& tray_options = {});

}  // namespace vellmor::desktop
