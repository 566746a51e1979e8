#pragma once

// The tray: its menu, the status line the BLE side keeps current, and the actions of its items
// and of its icon.

#include <optional>
#include <string>
#include <string_view>

#include "vellmor/desktop/desktop_app.hpp"

namespace vellmor::desktop {

// The Edge daemon's state as the tray shows it.
struct EdgeDaemonStatus {
  bool installed = false;
  bool running = false;
  bool supported = false;
  bool approval_required = false;
  bool login_item_installed = false;
  bool login_item_approval_required = false;
  bool admin_cleanup_required = false;
  std::string platform;
  std::string detail;
};

// On Linux the daemon runs under systemd: every flag false.
EdgeDaemonStatus linux_edge_daemon_status();

// "Status: Idle", "Status: Syncing...", …; an unknown word follows "Status: " unchanged.
std::string tray_status_label(std::string_view status_word);
// The edge-daemon item's label for a daemon status.
std::string edge_daemon_label(const EdgeDaemonStatus& status);

// The menu in display order: status, separator, scan, edge-daemon, edge-server, [edge-update],
// show, separator, quit.
TrayMenu tray_menu(const EdgeDaemonStatus& daemon, bool edge_update_present);

// The status line of the tray, once the tray exists.
struct TrayStatusLine {
  std::string item_id = "status";
};

// Replaces the status line's text by tray_status_label(word), on the GUI thread (posted there;
// posts apply in order).
void set_tray_status(Shell& shell, const TrayStatusLine& line, std::string_view status_word);

struct TrayOptions {
  // The "Update Edge Server..." item is offered only with a local Edge installation and its
  // update program (edge_trust::edge_update_offered, which start-up asks).
  bool edge_update_present = false;
  EdgeDaemonStatus daemon = linux_edge_daemon_status();
};

// GUI thread. Builds the tray and its handlers; the status line, or the failure's text.
expected<TrayStatusLine, std::string> build_tray(const DesktopApp& app, const TrayOptions& options);

// The update item's task: the release check, then a dialog of what it found; on confirmation the
// update, then a dialog of its outcome.
boost::asio::awaitable<void> tray_edge_update(DesktopApp app);

// The handlers, on the GUI thread.
void on_tray_icon_event(Shell& shell, TrayIconEvent event);
void on_tray_menu_event(const DesktopApp& app, std::string_view item_id);

}  // namespace vellmor::desktop
