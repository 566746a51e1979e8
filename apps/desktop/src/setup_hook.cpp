/*
 * Reads how the program was launched and, from that, brings up the window, the tray and the
 * background tasks. The launch details are copied into one structure first, so the choice between
 * a hidden and a visible start depends on that structure alone.
 */
#include "vellmor/desktop/setup_hook.hpp"

#include <cstdlib>

#include "vellmor/desktop/foreground_ble.hpp"
#include "vellmor/desktop/main_window.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {
namespace {

// Keeps an unset variable apart from one set to an empty text, and copies the value out of the
// environment.
std::optional<std::string> variable(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace

LaunchEnvironment read_launch_environment(int argc, const char* const* argv) {
  LaunchEnvironment launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  launch.launch_hidden = variable("VELLMOR_LAUNCH_HIDDEN");
  launch.xpc_service_name = variable("XPC_SERVICE_NAME");
  return launch;
}

// Any one sign is enough. The variable must be exactly "1": "true" or an unset variable does not
// hide the window.
bool hidden_start(const LaunchEnvironment& launch) {
  return has_background_flag(launch.args) || launch.launch_hidden == "1" ||
         launch.xpc_service_name == "app.vellmor.desktop.login";
}

void export_edge_resources(const std::optional<std::filesystem::path>& resource_dir) {
  // The final 1 replaces a value inherited from the parent process; without a directory, the
  // inherited value stays.
  if (auto value = edge_resources_variable(resource_dir)) ::setenv(edge_resources_env, value->c_str(), 1);
}

std::optional<std::string> edge_resources_variable(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  return resource_dir->string();
}

SetupOutcome build_tray_menu(const DesktopApp& app, const LaunchEnvironment& launch, const TrayOptions& tray_options) {
  SetupOutcome outcome;
  outcome.hidden = hidden_start(launch);
  if (outcome.hidden) {
    if (app.shell.has_main_window()) (void)app.shell.hide_main_window();
  } else {
    show_main_window(app.shell);
  }

  if (auto tray = build_tray(app, tray_options)) {
    outcome.tray = *tray;
  } else {
    // Start-up goes on without a tray; `outcome.tray` stays empty.
    log::warn("vellmor_desktop_lib", "failed to setup tray: " + tray.error());
  }

  // The listener outlives this call, so it holds its own copies of the application and the status
  // line.
  app.shell.listen_app_event("ble-scan-requested", [app, line = outcome.tray](const std::string&) {
    spawn_task(app, foreground_scan(app, line), "foreground scan");
  });
  if (outcome.tray) spawn_task(app, tray_status_poller(app, *outcome.tray), "tray status poller");
  spawn_task(app, init_foreground_ble(app, outcome.tray), "foreground BLE initialisation");
  return outcome;
}

}  // namespace vellmor::desktop
