// The local Edge Server's upkeep from the page and from the tray: the commands' arguments and
// answers, and the tray's update dialogs against a loopback release site (Python's http.server);
// the update itself runs against the pkexec stand-in in a private mount namespace (`unshare -m`).

#include <fstream>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "edge_peers.hpp"
#include "maintenance_peers.hpp"
#include "vellmor/desktop/dispatcher.hpp"
#include "vellmor/desktop/tray.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace edge_maintenance_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Replaces earlier content. The temporary stream closes at the end of the statement, so another
// process can read the full text right away. The parent folder must exist already.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Works with two folders: site_ is what the loopback server publishes, and install_ plays the
// installed Edge Server. Environment variables point the app at both. A test sets the two versions
// with release(), then calls a command or clicks the tray item, and judges the answer or the
// dialogs.
class EdgeMaintenanceDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    // release() writes latest.json into this folder and does not create it. Its name is also the
    // last part of the base URL set below.
    fs::create_directories(site_.path() / "edge");
    write_file(install_.path() / "docker-compose.yml", "services: {}\n");
    port_ = fixtures::pick_free_port();
    server_ = maintenance_peers::start_release_site(site_.path(), port_);
    ASSERT_TRUE(server_);
    ::setenv("VELLMOR_EDGE_DIR", install_.path().c_str(), 1);
    ::setenv("VELLMOR_EDGE_BASE_URL", fmt::format("http://127.0.0.1:{}/edge", port_).c_str(), 1);
  }
  // The variables belong to the whole process, so they are removed here to keep them from the
  // tests that follow.
  void TearDown() override {
    ::unsetenv("VELLMOR_EDGE_DIR");
    ::unsetenv("VELLMOR_EDGE_BASE_URL");
    DesktopTest::TearDown();
  }

  // Sets the installed version and the one on offer. Both are written as given, so a test can pass
  // malformed ones such as "1.4" or "v2".
  void release(const std::optional<std::string>& installed, const std::string& latest) {
    // The old file goes first; otherwise a call without an installed version would leave the
    // previous one in place. Removing a file that is not there is no error.
    fs::remove(install_.path() / "VERSION");
    if (installed) write_file(install_.path() / "VERSION", *installed);
    write_file(site_.path() / "edge" / "latest.json", json{{"version", latest}}.dump());
  }

  // The tray's update item, until its task has shown `count` dialogs.
  std::vector<DialogRequest> choose_update(std::size_t count) {
    // The shell keeps all dialogs of the test, so only those after this point belong to the click.
    // With 3 shown before and a count of 2, the loop waits for 5 and the last 2 are returned.
    const auto before = shell.dialogs().size();
    shell.click_tray_item("edge-update");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (shell.dialogs().size() < before + count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // Nothing more follows.
    std::this_thread::sleep_for(300ms);
    // Everything new is returned, also beyond count, so the caller's size check catches an
    // unwanted extra dialog; after a timeout it catches a missing one. One copy supplies both
    // iterators, which must come from the same vector.
    auto all = shell.dialogs();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  edge_peers::TempDir site_;
  edge_peers::TempDir install_;
  std::uint16_t port_ = 0;
  // Declared last and so destroyed first: the server stops before the folder it serves goes.
  std::unique_ptr<fixtures::ServiceProcess> server_;
};

TEST_F(EdgeMaintenanceDesktop, TheCommandsAnswerTheRecordAndRefuseAVersionOfAnotherShape) {
  release("1.4.0\n", "1.4.1");
  // The record's trailing newline is not part of the version in the answer.
  EXPECT_EQ(call("edge_update_check"), R"({"installed":"1.4.0","latest":"1.4.1","updateAvailable":true,"error":null})");
  // A number, two parts, nothing, a path after a good version, and an array holding a good version
  // all get the same sentence, whether the type or the text is wrong.
  for (const json& version : {json(180), json("1.8"), json(""), json("1.8.0/x"), json::array({"1.8.0"})}) {
    const auto answer = call("edge_update_run", {{"version", version}});
    ASSERT_FALSE(answer) << version;
    EXPECT_EQ(answer.error(), "Invalid version") << version;
  }
}

TEST_F(EdgeMaintenanceDesktop, TheTrayTellsWhatTheCheckFoundAndAsksBeforeAnUpdate) {
  // The tray has to exist before its item can be clicked, and it is built once for all the cases
  // below.
  ASSERT_TRUE(build_tray(app, {}));
  fixtures::LogCapture logs(log::LevelFilter::Info);
  const std::string up_to_date = "Edge Server 1.4.0 is installed. It is up to date.";
  release("1.4.0", "1.4.0");
  auto dialogs = choose_update(1);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Update Edge Server");
  EXPECT_EQ(dialogs[0].kind, DialogRequest::Kind::Info);
  EXPECT_EQ(dialogs[0].text, up_to_date);

  // The check offers no update over a version it cannot read, newer or not.
  release("1.4", "9.0.0");
  dialogs = choose_update(1);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Edge Server is installed, but its version could not be read.");

  // The installed version is readable here and the offered one is not, so the text still names
  // 1.4.0 and adds the site's error.
  release("1.4.0", "v2");
  dialogs = choose_update(1);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Edge Server 1.4.0 is installed. The download site lists an invalid version");

  // Two conditions at once: no VERSION file, which is shown as "unknown", and an address on a free
  // port where nothing listens, so the connection fails.
  release(std::nullopt, "1.4.0");
  ::setenv("VELLMOR_EDGE_BASE_URL", fmt::format("http://127.0.0.1:{}/edge", fixtures::pick_free_port()).c_str(), 1);
  dialogs = choose_update(1);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Edge Server unknown is installed. Cannot reach the download site. Check the internet connection.");
  ::setenv("VELLMOR_EDGE_BASE_URL", fmt::format("http://127.0.0.1:{}/edge", port_).c_str(), 1);

  // Cancelled: nothing runs and nothing is logged.
  release("1.4.0", "2.0.0");
  shell.answer_dialog = [](const DialogRequest&) -> DialogAnswer { return false; };
  dialogs = choose_update(1);
  // One dialog means the flow ended at the question; a confirmed update would add a second with
  // its outcome.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, DialogRequest::Kind::Question);
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Update", "Cancel"}));
  EXPECT_EQ(dialogs[0].text,
            "Update Edge Server from 1.4.0 to 2.0.0? The update backs up the databases, downloads the new version "
            "and restarts Edge Server. This takes some minutes. Keep this computer on.");
  EXPECT_TRUE(logs.events("tray: Edge Server update to 2.0.0 requested").empty());
}

// The update confirmed from the tray: run again in a mount namespace with the pkexec stand-in.
TEST(EdgeMaintenanceTray, AConfirmedUpdateRunsThroughPkexecWithTheCheckedVersion) {
  edge_peers::TempDir folder;
  const auto run = maintenance_peers::run_in_standin_namespace(folder.path(), "EdgeMaintenanceDesktop.DISABLED_*");
  EXPECT_EQ(run.status, 0) << run.output;
  // The inner run must have run the tests, not filtered them all away.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

TEST_F(EdgeMaintenanceDesktop, DISABLED_InTheStandInNamespaceTheConfirmedUpdateRunsAndItsOutcomeIsShown) {
  const fs::path folder = std::getenv("VELLMOR_STANDIN_DIR");
  ASSERT_TRUE(build_tray(app, {}));
  fixtures::LogCapture logs(log::LevelFilter::Info);
  // A pre-release ranks below its release, so 1.4.0-beta is offered 1.4.0.
  release("1.4.0-beta", "1.4.0");
  for (const auto& [outcome, shown] : std::vector<std::pair<std::string, std::string>>{
           {"exit 0", "Edge Server was updated and restarted. Sign in again if the app asks."},
           {"exit 126", "The Edge Server was not updated. You did not give the administrator password."}}) {
    write_file(folder / "outcome", outcome);
    // Two dialogs: the question, which the shell confirms without an answer_dialog being set, and
    // the outcome.
    const auto dialogs = choose_update(2);
    ASSERT_EQ(dialogs.size(), 2u) << outcome;
    EXPECT_TRUE(dialogs[0].text.starts_with("Update Edge Server from 1.4.0-beta to 1.4.0? ")) << dialogs[0].text;
    EXPECT_EQ(dialogs[1].kind, DialogRequest::Kind::Info);
    EXPECT_EQ(dialogs[1].title, "Update Edge Server");
    EXPECT_EQ(dialogs[1].text, shown) << outcome;
  }
  // Both attempts are logged, the unsuccessful one too, since the line records the request and not
  // the result.
  EXPECT_EQ(logs.events("tray: Edge Server update to 1.4.0 requested").size(), 2u);
  std::ifstream in(folder / "calls.jsonl");
  std::vector<json> calls;
  // Each line is one pkexec call. They are read before the resets below, so only the two updates
  // are counted.
  for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["argv"], json({"/usr/bin/pkexec", "/usr/local/sbin/vellmor-edge-update", "1.4.0"}));
  }
  // The page's reset goes the same way.
  write_file(folder / "outcome", "exit 0");
  EXPECT_EQ(call("edge_reset_admin_password"), "null");
  write_file(folder / "outcome", "exit 1");
  // A failing helper gives the page an error with the command to run by hand, not the exit status.
  const auto failed = call("edge_reset_admin_password");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The password was not reset. Run: sudo vellmor-edge-reset-admin");
}

}  // namespace edge_maintenance_test
}  // namespace vellmor::desktop
