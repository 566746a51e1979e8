// The page's commands for the Edge stack on this computer and the Edge daemon, through the
// dispatcher, with the docker stand-in first on PATH.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/stack_lock.hpp"
#include "vellmor/edge_install/admin_account.hpp"
#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/fixtures/scripted_api.hpp"

namespace vellmor::desktop {
namespace edge_stack_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using edge_install::testing::write_text;

constexpr const char* busy = "An Edge Server operation is already running.";

class EdgeStackCommands : public testing::DesktopTest {
 protected:
  // Points the app at the fixture's own health server. The members are built before this body
  // runs, so the URL is already known.
  EdgeStackCommands() { app.settings.edge_stack.health_url = health.url("/health"); }

  // For commands expected to succeed. A refusal is recorded as a test failure and gives null JSON,
  // so a lookup by key yields null and the caller's comparison fails without an exception.
  json answer_of(const char* command) {
    auto answer = call(command);
    if (!answer) {
      ADD_FAILURE() << command << ": " << answer.error();
      return json();
    }
    return json::parse(*answer);
  }
  std::string error_of(const char* command) {
    auto answer = call(command);
    return answer ? "answered " + *answer : answer.error();
  }

  // Declared before health, whose handler reads it: members are destroyed in reverse order, so the
  // server is gone before the scene is.
  edge_install::testing::StackScene scene{fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py"};
  fixtures::LoopbackServer health{[this](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response(scene.state() == "running" ? 200 : 503);
  }};
};

TEST_F(EdgeStackCommands, TheStatusFollowsTheStackThatStartAndStopSteer) {
  EXPECT_EQ(answer_of("edge_stack_status")["detail"], "Install the local database, API, Modbus, and LoRa stack");
  EXPECT_EQ(error_of("start_edge_stack"), "The local Edge stack is not installed");
  // Reading the status, or a refused start, makes nothing: not even the data folder.
  EXPECT_FALSE(fs::exists(scene.data_dir().parent_path()));
  scene.install_compose();
  auto status = answer_of("edge_stack_status");
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["composeDir"], scene.compose_dir().string());

  status = answer_of("start_edge_stack");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["detail"], "Local database, API, Modbus, and LoRa services are running");
  // back() is the latest docker call, so this also shows that no other one followed the start. The
  // next check pins the working folder, where compose looks for its project files.
  EXPECT_EQ(scene.argvs().back(), (std::vector<std::string>{"compose", "-p", "vellmor-edge", "start"}));
  EXPECT_EQ(scene.calls().back()["cwd"], scene.compose_dir().string());
  EXPECT_EQ(answer_of("edge_stack_status")["running"], true);

  status = answer_of("stop_edge_stack");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["detail"], "Local Edge services are installed but stopped");
  EXPECT_EQ(scene.argvs().back(), (std::vector<std::string>{"compose", "-p", "vellmor-edge", "stop"}));

  scene.answer({{"compose start", {{"exit", 1}, {"stderr", "no containers to start"}}}});
  // What docker wrote to stderr becomes the end of the sentence, so the page can show the actual
  // reason.
  EXPECT_EQ(error_of("start_edge_stack"), "docker compose start failed: no containers to start");
}

TEST_F(EdgeStackCommands, WhileAnotherOperationRunsStartAndStopAreRefusedAndTheStatusStillAnswers) {
  scene.install_compose();
  {
    // Holds the operation for this scope as another command would. Leaving the scope lets it go,
    // and the start below then succeeds.
    auto running = edge_install::EdgeStackOperation::begin();
    ASSERT_TRUE(running);
    EXPECT_EQ(error_of("start_edge_stack"), busy);
    EXPECT_EQ(error_of("stop_edge_stack"), busy);
    // Must come before the status is read: it shows that both refusals were given without a docker
    // call.
    EXPECT_TRUE(scene.calls().empty());
    EXPECT_EQ(answer_of("edge_stack_status")["installed"], true);
  }
  EXPECT_EQ(answer_of("start_edge_stack")["running"], true);
  // The failed start above let the operation go too.
  scene.answer({{"compose stop", {{"exit", 1}, {"stderr", "x"}}}});
  EXPECT_EQ(error_of("stop_edge_stack"), "docker compose stop failed: x");
  // Removes the scripted failure. The stop that follows can succeed only because the failed one
  // released the operation.
  scene.answer(json::object());
  EXPECT_EQ(answer_of("stop_edge_stack")["running"], false);
}

TEST_F(EdgeStackCommands, TheAdministratorsInitialPasswordIsShownUntilItWasChanged) {
  EXPECT_EQ(error_of("edge_default_admin_credentials"), "The local Edge stack is not installed");
  fixtures::ScriptedApi stack;
  const std::string url = stack.url();
  scene.install_compose();
  // The port is cut from the URL after its last colon, which skips the one in the scheme. Through
  // .env it leads the command to the scripted API, along with the service key expected in the
  // apikey header.
  write_text(scene.compose_dir() / ".env", "SERVICE_ROLE_KEY=service\nKONG_HTTP_PORT=" + url.substr(url.rfind(':') + 1) + "\n");
  // No keyring on this bus: the password of an earlier install's file is what is kept.
  scene.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scene.root() / "no-bus").string());
  const auto file = scene.compose_dir() / std::string(edge_install::kAdminCredentialsFile);
  write_text(file, R"({"email":"admin@vellmor-edge.local","password":"initial-password"})");
  auto user = [](bool must_change) {
    fixtures::StubAnswer answer;
    answer.body = json{{"users", {{{"id", "00000000-0000-4000-8000-000000000001"}, {"email", "admin@vellmor-edge.local"},
                                   {"user_metadata", {{"must_change_password", must_change}}}}}}}.dump();
    return answer;
  };
  // The answers are given in order: the first call finds the password change still due, the second
  // finds it made.
  stack.script("/auth/v1/admin/users", {user(true), user(false)});
  auto answer = call("edge_default_admin_credentials");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"username":"admin","email":"admin@vellmor-edge.local","password":"initial-password","mustChange":true})");
  EXPECT_EQ(stack.requests().at(0).headers.get("apikey").value_or(""), "service");
  answer = call("edge_default_admin_credentials");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"username":"admin","email":"admin@vellmor-edge.local","password":null,"mustChange":false})");
  // Once the password was changed, the initial one is withheld as null and the file that held it
  // is deleted.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(EdgeStackCommands, TheDaemonCommandsAnswerTheLinuxRecordAndSentences) {
  // ordered_json keeps the keys as written here; plain json would sort them, and comparing the
  // dumped text could not check the order.
  const nlohmann::ordered_json record = {
      {"installed", false},        {"running", false},
      {"platform", "linux"},       {"supported", false},
      {"approvalRequired", false}, {"loginItemInstalled", false},
      {"loginItemApprovalRequired", false}, {"adminCleanupRequired", false},
      {"detail", "Use the systemd unit to run the edge daemon"}};
  for (int i = 0; i < 2; ++i) {
    auto answer = call("edge_daemon_status");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, record.dump());  // also the key order
  }
  EXPECT_EQ(error_of("install_edge_daemon"), "Use the systemd unit to run the edge daemon on this platform");
  EXPECT_EQ(error_of("uninstall_edge_daemon"), "The edge daemon installer is not supported on this platform");
  EXPECT_EQ(error_of("open_login_items_settings"), "Login Item settings are available only on macOS");
}

TEST_F(EdgeStackCommands, WithoutTheBlockingPoolEachDaemonCommandNamesItsTask) {
  app.blocking = {};
  EXPECT_EQ(error_of("edge_daemon_status"), "Edge daemon status task failed: no pool for blocking work");
  EXPECT_EQ(error_of("install_edge_daemon"), "Edge daemon install task failed: no pool for blocking work");
  EXPECT_EQ(error_of("uninstall_edge_daemon"), "Edge daemon uninstall task failed: no pool for blocking work");
  EXPECT_EQ(error_of("cleanup_legacy_admin_install"),
            "Legacy administrator cleanup task failed: no pool for blocking work");
  // Without an installation a start ends at the not-installed answer, as the first test shows, so
  // the compose files are needed to reach the pool. The failure is named after the daemon restart,
  // not the stack.
  scene.install_compose();
  EXPECT_EQ(error_of("start_edge_stack"), "Edge daemon restart task failed: no pool for blocking work");
}

TEST_F(EdgeStackCommands, TheLegacyCleanupAsksFirstAndIsThenRefusedByItsGuard) {
  // Captured by reference, so a new value set between calls steers the next dialog.
  std::atomic<int> choice{0};  // 0 Cancel, 1 confirm, 2 cannot be shown
  shell.answer_dialog = [&choice](const DialogRequest&) -> DialogAnswer {
    if (choice == 2) return make_unexpected(std::string("no display"));
    return choice == 1;
  };
  EXPECT_EQ(error_of("cleanup_legacy_admin_install"), "Legacy cleanup was cancelled");
  const auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Remove Legacy Edge Server");
  EXPECT_EQ(dialogs[0].text,
            "Remove the old Edge Server app, bootstrap, and shared binaries? Vellmor configuration, credentials, "
            "Compose data, and logs will be preserved.");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Remove Legacy App", "Cancel"}));
  choice = 2;
  EXPECT_EQ(error_of("cleanup_legacy_admin_install"), "Cannot schedule legacy cleanup confirmation: no display");
  // Confirmed, but the scene has no credentials file yet, so the platform guard is the one that
  // answers.
  choice = 1;
  EXPECT_EQ(error_of("cleanup_legacy_admin_install"), "Legacy administrator cleanup is available only on macOS");
  // With these two files in the data folder the enrollment guard answers instead, which shows that
  // it is checked before the platform.
  write_text(scene.data_dir() / "config.toml", "[ble]\nauto_sync = true\n");
  write_text(scene.data_dir() / "edge-credentials.json", "{}");
  EXPECT_EQ(error_of("cleanup_legacy_admin_install"),
            "Revoke the Cloud enrollment in Vellmor Settings > Developer > Edge Services before removing the legacy app");
}

}  // namespace edge_stack_commands_test
}  // namespace vellmor::desktop
