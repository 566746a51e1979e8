/*
 * Builds the tray menu and turns clicks on it into actions. Clicks arrive by item id: some act on
 * the window or emit an application event, while the Edge Server update runs as a coroutine of its
 * own, since it waits for dialogs and for the update. The item ids are the link between the menu,
 * the click handler and later changes of an item's text, so they must agree in all three.
 */
#include "vellmor/desktop/tray.hpp"

#include <fmt/format.h>

#include "vellmor/desktop/main_window.hpp"
#include "vellmor/edge_trust/local_maintenance.hpp"
#include "vellmor/log/logger.hpp"

#include "ask_dialog.hpp"
#include "local_edge_commands.hpp"

namespace vellmor::desktop {
namespace {

constexpr std::string_view tray_target = "vellmor_desktop_lib::tray";

// Shows the message and returns without waiting for an answer; coroutines use `tell` when the next
// step must wait.
void inform(Shell& shell, std::string title, std::string text) {
  shell.show_dialog({DialogRequest::Kind::Info, std::move(title), std::move(text), {}}, [](DialogAnswer) {});
}

// The daemon action's outcome: a new status, or the failure's message.
void finish_daemon_action(Shell& shell, const expected<EdgeDaemonStatus, std::string>& result,
                          std::string_view action) {
  // The action is worded to fit the middle of the sentence: "uninstall" gives "Could not uninstall
  // the edge daemon:". On failure the menu text is left unchanged.
  if (!result) {
    log::warn(tray_target, fmt::format("tray: edge daemon {} failed: {}", action, result.error()));
    inform(shell, "Edge Server daemon", fmt::format("Could not {} the edge daemon:\n{}", action, result.error()));
    return;
  }
  const std::string label = edge_daemon_label(*result);
  shell.set_tray_item_text("edge-daemon", label);
  log::info(tray_target, fmt::format("tray: edge daemon toggled -> {}", label));
  inform(shell, "Edge Server daemon", result->detail);
}

// Reads the status afresh at each click. Its tests follow the same order as edge_daemon_label, so
// that the action matches what the item's text promises; change the two together.
void run_daemon_action(const DesktopApp& app) {
  Shell& shell = app.shell;
  const EdgeDaemonStatus status = linux_edge_daemon_status();
  if (status.admin_cleanup_required) {
    shell.show_dialog({DialogRequest::Kind::Question, "Remove Legacy Edge Server",
                       "Remove the old Edge Server app, bootstrap, and shared binaries? Vellmor configuration, "
                       "credentials, Compose data, and logs will be preserved.",
                       {"Remove Legacy App", "Cancel"}},
                      [&shell](DialogAnswer confirmed) {
                        // Stops both when the dialog gave no answer and when the answer was no.
                        if (!confirmed || !*confirmed) return;
                        // Legacy removal exists only where the legacy app was installed.
                        finish_daemon_action(shell,
                                             make_unexpected(std::string(
                                                 "Legacy administrator cleanup is available only on macOS")),
                                             "remove the legacy Edge Server app");
                      });
    return;
  }
  if (status.approval_required || status.login_item_approval_required) {
    inform(shell, "Vellmor Background Items",
           "Could not open Login Items settings:\nLogin Items settings are not available on this platform");
    return;
  }
  if (status.installed && status.running) {
    finish_daemon_action(shell, make_unexpected(std::string("The edge daemon installer is not supported on this platform")),
                         "uninstall");
    return;
  }
  finish_daemon_action(shell, make_unexpected(std::string("Use the systemd unit to run the edge daemon on this platform")),
                       "install or repair");
}

constexpr std::string_view update_title = "Update Edge Server";

boost::asio::awaitable<void> tell(Shell& shell, std::string text) {
  (void)co_await ask_dialog(shell, {DialogRequest::Kind::Info, std::string(update_title), std::move(text), {}});
}

}  // namespace

// Takes the application by value, so the coroutine keeps its own copy while it waits, long after
// the menu handler has returned. It checks, asks and then updates; each early end but a declined
// question tells the user why.
boost::asio::awaitable<void> tray_edge_update(DesktopApp app) {
  Shell& shell = app.shell;
  const auto check = co_await edge_trust::check_edge_update(edge_release_base());
  // Only a text for the messages; the tests below use the check's own fields.
  const std::string installed = check.installed.value_or("unknown");
  // Must come before `*check.latest` is read below: with no latest version there is nothing to
  // compare or offer, only an error to show.
  if (!check.latest) {
    co_await tell(shell, fmt::format("Edge Server {} is installed. {}", installed,
                                     check.error.value_or("Could not check for a new version.")));
    co_return;
  }
  if (!check.update_available) {
    // With no update on offer, an unreadable installed version is reported as such, not as being
    // up to date.
    co_await tell(shell, check.installed ? fmt::format("Edge Server {} is installed. It is up to date.", installed)
                                         : std::string("Edge Server is installed, but its version could not be read."));
    co_return;
  }
  const auto confirmed = co_await ask_dialog(
      shell, {DialogRequest::Kind::Question, std::string(update_title),
              fmt::format("Update Edge Server from {} to {}? The update backs up the databases, downloads the new "
                          "version and restarts Edge Server. This takes some minutes. Keep this computer on.",
                          installed, *check.latest),
              {"Update", "Cancel"}});
  // A dialog closed without an answer counts as a refusal, so nothing is changed without consent.
  if (!confirmed || !*confirmed) co_return;
  log::info(tray_target, fmt::format("tray: Edge Server update to {} requested", *check.latest));
  // Passes on the version named in the question, so the user gets what was agreed to even if a
  // newer one appears meanwhile.
  const auto updated = co_await edge_trust::run_edge_update(*check.latest);
  co_await tell(shell, updated ? std::string("Edge Server was updated and restarted. Sign in again if the app asks.")
                               : updated.error());
}

EdgeDaemonStatus linux_edge_daemon_status() {
  EdgeDaemonStatus status;
  status.platform = "linux";
  status.detail = "Use the systemd unit to run the edge daemon";
  return status;
}

// An unknown word is shown as it came, so "paused" would give "Status: paused" rather than an
// empty line.
std::string tray_status_label(std::string_view word) {
  if (word == "idle") return "Status: Idle";
  if (word == "busy") return "Status: Busy";
  if (word == "syncing") return "Status: Syncing...";
  if (word == "stopped") return "Status: Stopped";
  if (word == "starting") return "Status: Starting...";
  if (word == "scanning") return "Status: Scanning...";
  if (word == "disabled") return "Status: Disabled";
  return fmt::format("Status: {}", word);
}

// The first matching state wins: cleanup goes before approval, and approval before the installed
// states. A daemon that is installed but not running is offered for repair.
std::string edge_daemon_label(const EdgeDaemonStatus& s) {
  if (s.admin_cleanup_required) return "Remove Legacy Edge Server...";
  if (s.approval_required || s.login_item_approval_required) return "Approve Background Items...";
  if (s.installed && s.running) return "Uninstall Edge Daemon";
  if (s.installed) return "Repair Edge Daemon";
  return "Install Edge Daemon";
}

TrayMenu tray_menu(const EdgeDaemonStatus& daemon, bool edge_update_present) {
  TrayMenu menu;
  menu.tooltip = "Vellmor";
  // The status line is disabled because it only displays text, and the entries without id or text
  // are separators. The daemon item can be chosen only where the status says it is supported.
  menu.items = {
      {"status", tray_status_label("starting"), false, false},
      {"", "", false, true},
      {"scan", "Scan Now", true, false},
      {"edge-daemon", edge_daemon_label(daemon), daemon.supported, false},
      {"edge-server", "Manage Edge Server...", true, false},
  };
  // Added at this point so that it stands right after the Edge Server entry and before "Show
  // Window".
  if (edge_update_present) menu.items.push_back({"edge-update", "Update Edge Server...", true, false});
  menu.items.push_back({"show", "Show Window", true, false});
  menu.items.push_back({"", "", false, true});
  menu.items.push_back({"quit", "Quit Vellmor", true, false});
  return menu;
}

void set_tray_status(Shell& shell, const TrayStatusLine& line, std::string_view word) {
  // The change is handed to the GUI thread, so callers on other threads may use this. The id and
  // the finished text are copied into the closure, as `line` and `word` may be gone when it runs;
  // the shell is held by reference and must outlive it.
  shell.post_to_gui([&shell, id = line.item_id, text = tray_status_label(word)]() mutable {
    shell.set_tray_item_text(id, std::move(text));
  });
}

// Fails only if the shell cannot create the tray. A missing icon is logged and the tray is still
// created, without one.
expected<TrayStatusLine, std::string> build_tray(const DesktopApp& app, const TrayOptions& options) {
  TrayMenu menu = tray_menu(options.daemon, options.edge_update_present);
  if (!app.shell.has_default_window_icon()) {
    log::warn(tray_target, "tray: default window icon is missing; tray may be blank on Windows");
    menu.with_icon = false;
  }
  TrayHandlers handlers;
  // Holds a copy of the application, because the handler is called long after this function has
  // returned.
  handlers.on_menu_item = [app](std::string_view id) { on_tray_menu_event(app, id); };
  handlers.on_icon = [&shell = app.shell](TrayIconEvent event) { on_tray_icon_event(shell, event); };
  auto created = app.shell.create_tray(std::move(menu), std::move(handlers));
  if (!created) return make_unexpected(created.error());
  return TrayStatusLine{};
}

void on_tray_icon_event(Shell& shell, TrayIconEvent event) {
  // Other icon events are ignored here.
  if (event == TrayIconEvent::LeftClickReleased || event == TrayIconEvent::LeftDoubleClick) show_main_window(shell);
}

// Ids without a branch, such as those of the status line and the separators, do nothing.
void on_tray_menu_event(const DesktopApp& app, std::string_view id) {
  Shell& shell = app.shell;
  if (id == "quit") {
    log::info(tray_target, "tray: quit requested");
    shell.exit(0);
  } else if (id == "show") {
    show_main_window(shell);
  } else if (id == "scan") {
    log::info(tray_target, "tray: manual scan requested");
    // Only emits the event; the listener registered in build_tray_menu starts the scan, so the
    // handler returns at once.
    shell.emit_app_event("ble-scan-requested", "null");
  } else if (id == "edge-server") {
    // The window is shown first, so the settings the event asks for appear in a visible window.
    show_main_window(shell);
    shell.emit_app_event("edge-server-settings-requested", "null");
  } else if (id == "edge-daemon") {
    run_daemon_action(app);
  } else if (id == "edge-update") {
    spawn_task(app, tray_edge_update(app), "tray_edge_update");
  }
}

}  // namespace vellmor::desktop
