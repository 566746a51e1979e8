// The window, the later start, the hidden start, the tray's model and actions, on the recording
// shell.
#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "vellmor/desktop/main_window.hpp"
#include "vellmor/desktop/setup_hook.hpp"
#include "vellmor/desktop/tray.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace shell_logic_test {

using namespace testing;
using desktop_testing::RecordedEvent;
using Ops = std::vector<std::string>;
// Compared element by element, so the order counts as well as the names. One forward move leaves
// exactly these three entries, which is why later tests expect six after two of them.
const Ops shown = {"show", "unminimise", "focus"};

TEST(MainWindow, ShownInOrderOnlyWhenItExists) {
  desktop_testing::RecordingShell shell;
  show_main_window(shell);
  EXPECT_EQ(shell.window_operations(), shown);
  // Without a main window the same call must record nothing at all, rather than fail or try one of
  // the three steps.
  desktop_testing::RecordingShell windowless;
  windowless.main_window_present = false;
  show_main_window(windowless);
  EXPECT_TRUE(windowless.window_operations().empty());
}

// The argument has to equal `--background` to the letter: another case or an added `=1` counts as
// an ordinary start. The position does not matter, since the flag is also found as the sole first
// element, and an empty list brings the window forward.
TEST(MainWindow, ALaterStartBringsItForwardUnlessExactlyBackground) {
  struct Case {
    std::vector<std::string> args;
    bool forward;
  };
  const Case cases[] = {
      {{"/usr/bin/vellmor-desktop"}, true},
      {{"/usr/bin/vellmor-desktop", "--background"}, false},
      {{"--background"}, false},
      {{"/usr/bin/vellmor-desktop", "--Background"}, true},
      {{"/usr/bin/vellmor-desktop", "--background=1"}, true},
      {{}, true},
  };
  // Each case gets its own shell because a shell keeps adding to its list of operations.
  for (const auto& c : cases) {
    desktop_testing::RecordingShell shell;
    on_second_instance(shell, c.args, "/tmp");
    EXPECT_EQ(shell.window_operations(), c.forward ? shown : Ops{}) << ::testing::PrintToString(c.args);
  }
}

// Two conditions have to meet, the label `main` and a close request. The first two calls each
// satisfy just one of them, so the exit status must still be empty before the third call sets it
// to 0.
TEST(MainWindow, OnlyTheMainWindowsCloseRequestEndsTheApplication) {
  desktop_testing::RecordingShell shell;
  on_main_window_event(shell, "settings", WindowEvent::CloseRequested);
  on_main_window_event(shell, "main", WindowEvent::Other);
  EXPECT_FALSE(shell.exit_status());
  on_main_window_event(shell, "main", WindowEvent::CloseRequested);
  EXPECT_EQ(shell.exit_status(), 0);
}

// Any one of the three inputs is enough to hide the window: the argument, the environment value or
// the service name. Each is matched whole, so "10", " 1" and "true" do not count as "1", and a
// name that is longer or shorter than the login one does not count either.
TEST(SetupHook, HiddenStartRule) {
  struct Case {
    std::vector<std::string> args;
    // An empty optional stands for a value that is absent, which is different from one that is
    // present with other text.
    std::optional<std::string> hidden_env, xpc;
    bool hidden;
  };
  const std::vector<std::string> plain = {"/usr/bin/vellmor-desktop"};
  const Case cases[] = {
      {plain, {}, {}, false},
      {{"/usr/bin/vellmor-desktop", "--x", "--background"}, {}, {}, true},
      {plain, "1", {}, true},
      {plain, "0", {}, false},
      {plain, "yes", {}, false},
      {plain, "true", {}, false},
      {plain, " 1", {}, false},
      {plain, "10", {}, false},
      {plain, {}, "app.vellmor.desktop.login", true},
      {plain, {}, "app.vellmor.desktop.login2", false},
      {plain, {}, "app.vellmor.desktop", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hidden_start({c.args, c.hidden_env, c.xpc}), c.hidden)
        << c.hidden_env.value_or("-") << " " << c.xpc.value_or("-") << " " << c.args.size();
  }
}

// The vector is compared whole, so ids, labels, both flags and positions are all part of the
// expectation. With an update the extra entry goes in at index 5, between `edge-server` and
// `show`, which turns eight entries into nine.
TEST(Tray, MenuItemsInOrder) {
  const auto menu = tray_menu(linux_edge_daemon_status(), false);
  EXPECT_EQ(menu.tooltip, "Vellmor");
  const std::vector<TrayMenuItem> items = {
      {"status", "Status: Starting...", false, false},
      {"", "", false, true},
      {"scan", "Scan Now", true, false},
      {"edge-daemon", "Install Edge Daemon", false, false},
      {"edge-server", "Manage Edge Server...", true, false},
      {"show", "Show Window", true, false},
      {"", "", false, true},
      {"quit", "Quit Vellmor", true, false},
  };
  EXPECT_EQ(menu.items, items);
  const auto with_update = tray_menu(linux_edge_daemon_status(), true);
  ASSERT_EQ(with_update.items.size(), 9u);
  EXPECT_EQ(with_update.items[5], (TrayMenuItem{"edge-update", "Update Edge Server...", true, false}));
}

// A word without a label of its own is passed through unchanged behind "Status: ". The match is
// case sensitive, so "IDLE" comes out as "Status: IDLE" and not as "Status: Idle".
TEST(Tray, StatusAndDaemonLabels) {
  const std::pair<const char*, const char*> words[] = {
      {"idle", "Status: Idle"},         {"busy", "Status: Busy"},         {"syncing", "Status: Syncing..."},
      {"stopped", "Status: Stopped"},   {"starting", "Status: Starting..."}, {"scanning", "Status: Scanning..."},
      {"disabled", "Status: Disabled"}, {"paused", "Status: paused"},       {"IDLE", "Status: IDLE"},
  };
  for (const auto& [word, line] : words) EXPECT_EQ(tray_status_label(word), line);
  // Starts from a default status and lets the case switch on just the flags it names, so the flags
  // left out keep their defaults.
  auto status = [](auto change) {
    EdgeDaemonStatus s;
    change(s);
    return edge_daemon_label(s);
  };
  // These cases set several flags at once to fix the precedence: admin cleanup wins over approval
  // and installed, and the login item approval wins over installed and running.
  EXPECT_EQ(status([](auto& s) { s.admin_cleanup_required = s.approval_required = s.installed = true; }),
            "Remove Legacy Edge Server...");
  EXPECT_EQ(status([](auto& s) { s.login_item_approval_required = s.installed = s.running = true; }),
            "Approve Background Items...");
  // Once no approval or cleanup is due, `installed` decides first. Installed and running offers
  // removal, installed alone offers repair, and running without being installed still offers the
  // install.
  EXPECT_EQ(status([](auto& s) { s.installed = s.running = true; }), "Uninstall Edge Daemon");
  EXPECT_EQ(status([](auto& s) { s.installed = true; }), "Repair Edge Daemon");
  EXPECT_EQ(status([](auto& s) { s.running = true; }), "Install Edge Daemon");
}

class TrayActions : public DesktopTest {
 protected:
  // The tray has to exist before a test can click its items; a failed assertion here keeps the
  // test body from running.
  void SetUp() override { ASSERT_TRUE(build_tray(app, {})); }
};

// The clicks share one shell, so the counts add up: three operations after `show`, six after
// `edge-server`, which brings the window forward as well as sending its event.
TEST_F(TrayActions, EachItemDoesItsOwnThing) {
  shell.click_tray_item("show");
  EXPECT_EQ(shell.window_operations(), shown);
  shell.click_tray_item("edge-server");
  EXPECT_EQ(shell.window_operations().size(), 6u);
  shell.click_tray_item("unknown");
  // Read after the unknown id was clicked, so the single entry also shows that an unknown id sends
  // no event.
  EXPECT_EQ(shell.app_events(), (std::vector<RecordedEvent>{{"edge-server-settings-requested", "null"}}));
  EXPECT_FALSE(shell.exit_status());
  shell.click_tray_item("quit");
  EXPECT_EQ(shell.exit_status(), 0);
}

TEST_F(TrayActions, TheDaemonItemOnLinuxExplainsTheSystemdUnit) {
  // The capture has to be in place before the click, or the warning would be written without being
  // recorded.
  fixtures::LogCapture logs(log::LevelFilter::Warn);
  shell.click_tray_item("edge-daemon");
  const auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Edge Server daemon");
  EXPECT_EQ(dialogs[0].text,
            "Could not install or repair the edge daemon:\nUse the systemd unit to run the edge daemon on this platform");
  EXPECT_EQ(logs.events("tray: edge daemon install or repair failed: Use the systemd unit to run the edge daemon on "
                        "this platform")
                .size(),
            1u);
  EXPECT_TRUE(shell.tray_texts("edge-daemon").empty()) << "a failure leaves the label";
}

// Release and double click each run the full three steps, hence six operations; the event before
// them must leave the list empty.
TEST_F(TrayActions, OnlyALeftReleaseOrDoubleClickShowsTheWindow) {
  shell.tray_icon_event(TrayIconEvent::Other);
  EXPECT_TRUE(shell.window_operations().empty());
  shell.tray_icon_event(TrayIconEvent::LeftClickReleased);
  shell.tray_icon_event(TrayIconEvent::LeftDoubleClick);
  EXPECT_EQ(shell.window_operations().size(), 6u);
}

class SetupHookRun : public DesktopTest {};

TEST_F(SetupHookRun, WithoutATrayTheBleSideStillStartsAndNoLineIsKept) {
  shell.tray_available = false;
  fixtures::LogCapture logs(log::LevelFilter::Warn);
  const auto outcome = build_tray_menu(app, {{"/usr/bin/vellmor-desktop"}, {}, {}});
  EXPECT_FALSE(outcome.hidden);
  EXPECT_FALSE(outcome.tray);
  EXPECT_EQ(logs.events("failed to setup tray: no tray host on this desktop").size(), 1u);
  // The BLE status arrives after the hook has returned, so the test waits for it. The assertion
  // also protects the next line, which reads element 0.
  ASSERT_TRUE(shell.wait_for_window_events("ble-status-changed", 1, 10s));
  EXPECT_EQ(shell.window_events("ble-status-changed")[0].payload, R"({"status":"idle","syncing_serial":null})");
  EXPECT_EQ(shell.window_operations(), shown);
  EXPECT_EQ(app.state.service_config->copy(), desktop_service_config());
}

TEST_F(SetupHookRun, AHiddenStartHidesTheWindowAndStillBuildsTheTray) {
  shell.window_icon_present = false;
  fixtures::LogCapture logs(log::LevelFilter::Warn);
  const auto outcome = build_tray_menu(app, {{"/usr/bin/vellmor-desktop", "--background"}, {}, {}});
  EXPECT_TRUE(outcome.hidden);
  EXPECT_EQ(shell.window_operations(), Ops{"hide"});
  // Both assertions guard what follows: the test dereferences the menu, which exists here even
  // though the window icon is missing.
  ASSERT_TRUE(outcome.tray);
  ASSERT_TRUE(shell.tray_menu());
  EXPECT_FALSE(shell.tray_menu()->with_icon);
  EXPECT_EQ(logs.events("tray: default window icon is missing; tray may be blank on Windows").size(), 1u);
  // The menu is built with "Status: Starting..." and its text is replaced later, so this needs a
  // wait and not an immediate check.
  EXPECT_TRUE(shell.wait_for_tray_text("status", "Status: Idle", 10s));
}

TEST(EdgeResources, ForTheChildrenOfTheInstaller) {
  EXPECT_EQ(edge_resources_variable(std::filesystem::path("/opt/vellmor/resources")), "/opt/vellmor/resources");
  EXPECT_EQ(edge_resources_variable(std::nullopt), std::nullopt);
}

// The handles themselves exist from the start and can be dereferenced; it is their contents that
// are empty. The configuration is empty too, until something puts the desktop defaults into it.
TEST(ServiceStateDefaults, EveryHandleEmptyAndTheDesktopConfiguration) {
  const auto state = ServiceState::create();
  EXPECT_FALSE(state.ble_service->copy());
  EXPECT_FALSE(state.service_config->copy());
  EXPECT_FALSE(state.foreground_lock->held());
  EXPECT_FALSE(state.spare_lock->held());
  EXPECT_EQ(state.live_monitor->copy(), nullptr);
  EXPECT_FALSE(state.pending_mutation->copy().flag);
  const auto copy = state;
  // Compares the handles and not what they hold, so a change made through one copy is seen through
  // the other.
  EXPECT_EQ(copy.ble_service, state.ble_service) << "a copy shares the handles";

  const auto config = desktop_service_config();
  ASSERT_TRUE(config.ble);
  EXPECT_EQ(*config.ble, (edge::BleConfig{3, 2, 3, 8, "ble-desktop", false}));
  EXPECT_EQ(config.storage, (edge::StorageConfig{"http://localhost:3001", {}, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(config.service.log_level, "info");
  EXPECT_FALSE(config.api || config.chirpstack || config.grafana || config.cloud || config.kyz_backend);
  EXPECT_TRUE(config.kyz_links.empty());
  EXPECT_EQ(std::string_view(service_state_type_name).size(), 33u);
}

}  // namespace shell_logic_test
}  // namespace vellmor::desktop
