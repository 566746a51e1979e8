// install_edge_stack through the dispatcher: what it refuses before it asks or changes anything,
// and, in a network namespace of its own, a whole install whose `compose up` starts the real
// services on the stack's fixed ports.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "desktop_test_support.hpp"
#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/admin_account.hpp"
#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/edge_install/stack_lock.hpp"
#include "vellmor/fixtures/keyring_session.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/keyring/keyring.hpp"

namespace vellmor::desktop {
namespace edge_install_command_test {

namespace fs = std::filesystem;
using nlohmann::json;
using edge_install::testing::read_text;
using edge_install::testing::write_text;

// Templates naming every secret, as the release's resources hold them.
std::string env_template() {
  std::string text;
  // Only the keys are used; the values of the default EdgeSecrets are ignored. In the format
  // string each doubled brace prints one brace, so the key ANON_KEY comes out as
  // ANON_KEY={{ANON_KEY}}, a placeholder under its own name.
  for (const auto& [key, value] : edge_install::EdgeSecrets{}.fields()) text += fmt::format("{}={{{{{}}}}}\n", key, key);
  // The administrator's hash is not one of the fields, so it gets its line here. This string does
  // not go through fmt, so its double braces are already the final text.
  return text + "CHIRPSTACK_ADMIN_HASH_B64={{CHIRPSTACK_ADMIN_HASH_B64}}\n";
}

// Gives each test a StackScene with its own folders and a scripted docker. The constructor lays
// out the release's resources and points the app at them; the tests then change files in the
// scene, set the dialog's answer through shell, and compare the command's error text and the files
// left behind.
class EdgeInstallCommand : public testing::DesktopTest {
 protected:
  // The base class and scene are complete before this body runs, so it may use both app and
  // scene.root(). Whatever it writes is in place before SetUp.
  EdgeInstallCommand() {
    scene.env.set("VELLMOR_EDGE_RESOURCES", resources().string());
    write_text(resources() / "compose" / "docker-compose.yml", "services: {}\n");
    write_text(resources() / "compose" / ".env.template", env_template());
    write_text(resources() / "images" / "edge-images.tar.gz", "images");
    auto& install = app.settings.edge_install;
    install.program = std::nullopt;
    install.docker_paths = {};  // never the real docker of this machine
    install.retry_pause = std::chrono::milliseconds(200);
  }

  // Turns an unexpected success into text as well: an answer of null becomes "answered null",
  // which matches none of the expected sentences and shows in the failure message. The wait is
  // bounded at 200 seconds.
  std::string error_of(const char* command) {
    auto answer = call(command, json::object(), std::chrono::seconds(200));
    return answer ? "answered " + *answer : answer.error();
  }
  fs::path resources() const { return scene.root() / "resources"; }
  // Separate from scene.data_dir(), where the daemon's configuration and credentials live. The
  // tests can therefore fill that folder and still take the absence of this one as proof that
  // nothing was installed.
  fs::path edge_dir() const { return scene.root() / "data" / "vellmor-edge"; }
  fs::path compose() const { return edge_dir() / "compose"; }
  fs::path config() const { return scene.data_dir() / "config.toml"; }

  edge_install::testing::StackScene scene{fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py"};
};

// The stages share one scene and depend on their order: the first needs a data folder that does
// not exist yet, and the later ones add files to it and leave them for the next.
TEST_F(EdgeInstallCommand, ItIsRefusedOrCancelledBeforeAnythingIsInstalled) {
  std::atomic<int> choice{0};  // 0 Cancel, 1 confirm, 2 cannot be shown
  // The lambda holds choice by reference, so a later assignment changes the answer without
  // replacing the callback. A 0 gives false, a 1 gives true, and a 2 gives an error instead of an
  // answer.
  shell.answer_dialog = [&choice](const DialogRequest&) -> DialogAnswer {
    if (choice == 2) return make_unexpected(std::string("no display"));
    return choice == 1;
  };
  const std::string asked =
      "Vellmor will install or start Docker/Colima, load the signed release's local service images, and preserve "
      "existing databases, accounts, and security keys. Continue?";
  EXPECT_EQ(error_of("install_edge_stack"), "Local Edge installation was cancelled");
  // Nothing before the answer, not even the daemon's configuration.
  EXPECT_FALSE(fs::exists(scene.data_dir()));
  choice = 2;
  // A dialog that cannot be shown is reported with its cause and is not taken for a cancellation.
  EXPECT_EQ(error_of("install_edge_stack"), "Cannot schedule Edge installation confirmation: no display");
  auto dialogs = shell.dialogs();
  // The shell records the dialog that failed to show as well as the cancelled one, hence two
  // entries.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "Install Local Edge Server");
  EXPECT_EQ(dialogs[0].text, asked);
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Install Edge Server", "Cancel"}));

  // Confirmed, but the engine is out of reach: found before the enrollment would be given up.
  choice = 1;
  // From here the scene has Compose and an enrolled data folder, so the dialog must speak of an
  // upgrade and warn that the Cloud credential will be revoked.
  scene.install_compose();
  write_text(scene.data_dir() / "edge-credentials.json", "{}");
  const std::string kept = "[ble]\nauto_sync = true\n";
  write_text(config(), kept);
  scene.answer({{"info", {{"exit", 1}}}});
  EXPECT_EQ(error_of("install_edge_stack"), std::string(edge_install::docker_access_sentence));
  dialogs = shell.dialogs();
  // This is the third dialog recorded in the test, so it is read from the back of the list.
  EXPECT_EQ(dialogs.back().title, "Upgrade Local Edge Server");
  EXPECT_EQ(dialogs.back().buttons, (std::vector<std::string>{"Upgrade Edge Server", "Cancel"}));
  EXPECT_EQ(dialogs.back().text,
            "Vellmor will install or start Docker/Colima, load the signed release's local service images, and "
            "preserve existing databases, accounts, and security keys. The active Cloud installation credential "
            "will be revoked first and cannot be restored. Continue?");
  // An exact comparison: even a rewrite with the same meaning would fail. Together with the
  // credentials file still being there, it shows that the engine is checked before any enrollment
  // is touched.
  EXPECT_EQ(read_text(config()), kept);
  EXPECT_TRUE(fs::exists(scene.data_dir() / "edge-credentials.json"));
  EXPECT_FALSE(fs::exists(edge_dir()));

  // Refused before the dialog: a packaged Edge Server, a configuration that cannot be read, a
  // second operation.
  const auto shown = shell.dialogs().size();
  // A VERSION file in the packaged folder is enough for the command to refuse. The folder is
  // removed straight after, or this refusal would hide the next one.
  write_text(scene.packaged_dir() / "VERSION", "1\n");
  EXPECT_EQ(error_of("install_edge_stack"), "This computer already runs Edge Server. Use Update instead.");
  fs::remove_all(scene.packaged_dir());
  write_text(config(), "[ble\n");
  // The refusal quotes the status command's own detail about the broken file, so the test takes
  // that text from the status and does not fix the parser's wording here. The table header written
  // above has no closing bracket, which makes the file invalid TOML.
  auto status = call("edge_stack_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(error_of("install_edge_stack"),
            json::parse(*status)["detail"].get<std::string>() +
                ". Vellmor cannot tell whether this computer is enrolled with the Cloud, so it will not install over it");
  {
    // The operation is held until the end of this block. The configuration is still unreadable at
    // this point, yet the error is about the running operation, so that check comes before the one
    // on the configuration.
    auto running = edge_install::EdgeStackOperation::begin();
    ASSERT_TRUE(running);
    EXPECT_EQ(error_of("install_edge_stack"), "An Edge Server operation is already running.");
  }
  // An unchanged count proves that none of the three refusals got as far as asking the user.
  EXPECT_EQ(shell.dialogs().size(), shown);
  EXPECT_FALSE(fs::exists(edge_dir()));
}

// Follows a confirmed install up to the revocation, which the scripted Cloud answers with HTTP
// 500, and then checks that both enrollment files are back to their exact text and that no stack
// folder was made.
TEST_F(EdgeInstallCommand, AnEnrollmentTheCloudWillNotRevokeStopsTheInstallWithEverythingAsItWas) {
  auto keyring = fixtures::KeyringSession::start();
  ASSERT_TRUE(keyring) << keyring.error();
  shell.answer_dialog = [](const DialogRequest&) -> DialogAnswer { return true; };
  fixtures::ScriptedApi cloud;
  cloud.script("/revoke", {{500, "{}", {}, false}});
  // The hand-written comment and the spacing would be lost if the file were parsed and written out
  // again, so they show whether the original text was restored. The ingest_url leads to the
  // scripted server, where the revocation is expected to arrive.
  const std::string enrolled = "# by hand\n[cloud]\nproject_id = \"farm-7\"\nenabled = true\n\n[kyz_backend]\ningest_url = \"" +
                               cloud.url("/revoke") + "\"\n";
  write_text(config(), enrolled);
  // Two values are traced through the test: credential_id must appear in the error sentence, and
  // token must be the bearer token of the revocation request.
  const std::string credential =
      R"({"version":1,"credential_id":"cred-7","installation_id":"inst-1","token":"tok-4711","org_id":"org-1",)"
      R"("device_ids":["ctl-1"],"site_id":null,"expires_at":"2099-01-01T00:00:00Z"})";
  write_text(scene.data_dir() / "edge-credentials.json", credential);
  ::chmod((scene.data_dir() / "edge-credentials.json").c_str(), 0600);

  const auto error = error_of("install_edge_stack");
  EXPECT_EQ(error,
            "Could not revoke Cloud credential cred-7: Cloud credential revocation failed with HTTP 500 Internal "
            "Server Error; local enrollment was kept. The previous Cloud configuration was restored.");
  // Exactly one request: a 500 is not tried again.
  ASSERT_EQ(cloud.requests("/revoke").size(), 1u);
  EXPECT_EQ(cloud.requests("/revoke")[0].headers.get("authorization").value_or(""), "Bearer tok-4711");
  EXPECT_EQ(read_text(config()), enrolled);
  EXPECT_EQ(read_text(scene.data_dir() / "edge-credentials.json"), credential);
  EXPECT_FALSE(fs::exists(edge_dir()));
  // Docker may have been questioned before the revocation, so calls as such are allowed; only
  // loading the images would mean the install had gone on.
  for (const auto& argv : scene.argvs()) EXPECT_NE(argv.at(0), "load") << argv.at(0);
}

// The stack's services on their fixed ports, private to a network namespace the test enters by
// running itself again under `unshare -n`.
class EdgeInstallInNamespace : public EdgeInstallCommand {
 protected:
  // The marker that tells the two runs of the same test apart. Only the child started by
  // run_inside is given it.
  static bool inside() { return std::getenv("VELLMOR_TEST_NETNS") != nullptr; }

  // The outer run: this one test again, in a namespace with only its loopback up.
  static void run_inside() {
    // The running test's own names build the filter, so a new test in this fixture can use
    // run_inside without naming itself.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
    // The shell receives the test binary as $0 and the filter as $1. The link is resolved here
    // because inside the shell /proc/self/exe would name the shell itself. The limit of eight
    // minutes, 480 seconds, leaves room for two installs of up to 200 seconds each and the
    // daemon's 30-second port wait, 430 in total.
    auto ran = edge_install::testing::await_now(edge_install::run_child(
        {"/usr/bin/unshare",
         {"-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", fs::read_symlink("/proc/self/exe").string(),
          filter},
         {},
         {{"VELLMOR_TEST_NETNS", "1"},
          {"VELLMOR_PG_SHARED", ""},
          {"LSAN_OPTIONS", fmt::format("suppressions={}/lsan_grpc.supp:print_suppressions=0", VELLMOR_DESKTOP_TESTS)},
          {"PATH", "/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin"}},
         std::chrono::minutes(8)}));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_status, 0) << ran->out << ran->err;
    // The exit status alone is not enough: GoogleTest also exits with 0 when the filter matches no
    // test, and then reports 0 tests passed.
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  }

  // The outer run returns before starting anything, so the database, the keyring and the scripted
  // services exist only within the namespace. Both database addresses must be known before the
  // compose answer is written, since they go into its text.
  void SetUp() override {
    if (!inside()) return;
    auto pg = fixtures::PgServer::start();
    ASSERT_TRUE(pg) << pg.error().message;
    // Moved into a member because the server has to outlive SetUp; a local would end with this
    // function.
    pg_ = std::move(*pg);
    std::ifstream schema_file(VELLMOR_SITEDB_SCHEMA);
    const std::string schema{std::istreambuf_iterator<char>(schema_file), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(pg_->create_database_with("site", schema));
    auto readings = fixtures::create_readings_database(*pg_, "readings");
    ASSERT_TRUE(readings) << readings.error().message;
    // Needed before the install runs: the administrator's password is kept in the keyring, and the
    // test reads it back from there.
    auto keyring = fixtures::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    keyring_ = std::move(*keyring);
    // What compose up starts: the gateway and the time-series API with the keys of the stack's
    // .env, and the network-server stand-in with the administrator's password from it, behind
    // the one port the stack publishes for the server.
    const fs::path tests(VELLMOR_EDGE_INSTALL_TESTS);
    scene.answer({{"compose up",
                   {{"spawn",
                     {{{"argv", json::array({VELLMOR_SITEDB_GATEWAY_BIN})},
                       {"env", {{"DATABASE_URL", pg_->url("site")}, {"SITEDB_SERVICE_KEY", "${SERVICE_ROLE_KEY}"},
                                {"PORT", "8000"}}}},
                      {{"argv", json::array({VELLMOR_TIMESCALE_API_BIN})},
                       {"env", {{"DATABASE_URL", *readings}, {"API_KEY", "${REPORTING_API_KEY}"},
                                {"REDIS_URL", "none"}, {"PORT", "3001"}}}},
                      {{"argv", {"/usr/bin/node", (fs::path(VELLMOR_EDGE_LORAWAN_NODE_DIR) / "ns_standin.js").string(),
                                 *edge_install::random_hex(16), "--admin-password", "${CHIRPSTACK_ADMIN_PASSWORD}",
                                 "--grpc-port", "8081"}}},
                      {{"argv", {"/usr/bin/python3", (tests / "network_server_front.py").string(), "8080", "8081"}}}}}}}});
    shell.answer_dialog = [](const DialogRequest&) -> DialogAnswer { return true; };
  }

  // Stops the services before the base class cleans up. A negative pid signals a whole process
  // group, so children of a service end too. The loop body runs only after a successful read, so
  // the initial 0 is never signalled, and in the outer run, where no pids file exists, it does not
  // run at all.
  void TearDown() override {
    std::ifstream pids(scene.docker_dir() / "pids");
    for (pid_t pid = 0; pids >> pid;) ::kill(-pid, SIGTERM);
    EdgeInstallCommand::TearDown();
  }

  // Both stay null in the outer run. They are destroyed after TearDown, so the services using the
  // database are signalled first.
  std::unique_ptr<fixtures::PgServer> pg_;
  std::unique_ptr<fixtures::KeyringSession> keyring_;
};

TEST_F(EdgeInstallInNamespace, FromAnEmptyDataFolderTheStackRunsAndTheDaemonRunsOnItsConfiguration) {
  // The outer run ends here; what follows runs only in the child, and its result comes back
  // through run_inside's checks.
  if (!inside()) return run_inside();

  ::testing::internal::CaptureStderr();
  auto answer = call("install_edge_stack", json::object(), std::chrono::seconds(200));
  // Collected before the first assertion, so that the capture has ended and the text can go into
  // the failure messages.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error() << "\n" << printed << read_text(scene.docker_dir() / "service-0.log");
  auto status = json::parse(*answer);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["composeDir"], compose().string());

  std::vector<std::string> steps;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    // Other lines on stderr are passed over; only the progress lines are counted.
    if (line.starts_with("Edge Server install step ")) steps.push_back(line);
  }
  ASSERT_EQ(steps.size(), 9u) << printed;
  EXPECT_EQ(steps[0], "Edge Server install step 1/9: Checking Docker and Compose...");
  EXPECT_EQ(steps[8], "Edge Server install step 9/9: Updating configuration...");
  const auto events = shell.window_events("edge-install-step");
  ASSERT_EQ(events.size(), 9u);
  // Index 3 is step 4, because steps count from 1. The page gets the same nine steps as events
  // that were printed to stderr.
  EXPECT_EQ(events[3].payload, R"({"count":9,"label":"Preparing services...","step":4})");

  struct stat info {};
  ASSERT_EQ(::stat((compose() / ".env").c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto env_text = read_text(compose() / ".env");
  const auto env = edge_install::parse_env_file(env_text);
  std::map<std::string, std::string> secrets;
  for (const auto& [key, value] : edge_install::EdgeSecrets{}.fields()) {
    // Checked before at(), which would throw for a missing key instead of naming it in a failure.
    ASSERT_TRUE(env.count(key)) << key;
    secrets[std::string(key)] = std::string(env.at(key));
  }
  // Counted in the map, so a key listed twice would count once.
  EXPECT_EQ(secrets.size(), 15u);

  auto table = toml::parse_file(config().string());
  // The expected values come from the .env just read, which ties the two files together: a secret
  // generated separately for either would not match. A missing entry yields an empty optional and
  // fails the comparison.
  EXPECT_EQ(table["storage"]["supabase_url"].value<std::string>(), "http://localhost:8000");
  EXPECT_EQ(table["storage"]["supabase_anon_key"].value<std::string>(), secrets["ANON_KEY"]);
  EXPECT_EQ(table["storage"]["supabase_service_role_key"].value<std::string>(), secrets["SERVICE_ROLE_KEY"]);
  EXPECT_EQ(table["storage"]["timescale_api_key"].value<std::string>(), secrets["REPORTING_API_KEY"]);
  EXPECT_EQ(table["edge"]["compose_dir"].value<std::string>(), compose().string());

  // The key is one the network server made for its signed-in administrator.
  std::string standin_line;
  std::ifstream(scene.docker_dir() / "service-2.log") >> standin_line;
  fixtures::HttpCall state_call;
  state_call.url = fmt::format("http://127.0.0.1:{}/state", json::parse(standin_line)["control"].get<int>());
  auto state = fixtures::http_call(state_call);
  ASSERT_TRUE(state) << state.error();
  const auto keys = json::parse(state->body)["api_keys"];
  ASSERT_EQ(keys.size(), 1u) << state->body;
  EXPECT_EQ(table["chirpstack"]["api_token"].value<std::string>(), keys[0]["token"].get<std::string>());
  EXPECT_EQ(table["chirpstack"]["api_url"].value<std::string>(), "http://localhost:8080");

  auto admin = call("edge_default_admin_credentials");
  ASSERT_TRUE(admin) << admin.error();
  // The keyring entry is found by the service name and the compose folder's path, so another path
  // would be another entry.
  auto kept = keyring::Entry::open(std::string(edge_install::kAdminPasswordService), compose().string())->read_secret();
  ASSERT_TRUE(kept);
  // The length is passed explicitly because the secret is raw bytes with no promised terminator.
  const std::string password(reinterpret_cast<const char*>(kept->bytes().data()), kept->size());
  EXPECT_EQ(json::parse(*admin)["password"], password);
  EXPECT_EQ(json::parse(*admin)["mustChange"], true);

  auto origins = call("read_edge_config");
  ASSERT_TRUE(origins) << origins.error();
  // The answer is compared as text, so key order counts. The ordered type keeps supabaseUrl first,
  // where plain json would sort anonKey before it.
  EXPECT_EQ(*origins, nlohmann::ordered_json({{"supabaseUrl", "http://localhost:8000"}, {"anonKey", secrets["ANON_KEY"]},
                                              {"timescaleApiUrl", "http://localhost:3001"}}).dump());

  // Again: every secret and the one administrator stay.
  answer = call("install_edge_stack", json::object(), std::chrono::seconds(200));
  ASSERT_TRUE(answer) << answer.error();
  const std::string again = read_text(compose() / ".env");
  for (const auto& [key, value] : edge_install::parse_env_file(again)) {
    // Only the secrets recorded from the first run are compared; the other lines of the file, such
    // as the administrator's hash, may differ.
    if (secrets.count(std::string(key))) EXPECT_EQ(value, secrets[std::string(key)]) << key;
  }
  // A failed query gives an empty string, which cannot pass for the expected single account.
  EXPECT_EQ(pg_->sql("SELECT count(*) FROM auth.users", "site").value_or(""), "1");

  // The daemon takes the file as written; given an API token, as the README says, it serves on it.
  auto checked = edge_install::testing::await_now(
      edge_install::run_child({VELLMOR_EDGE_DAEMON_BIN, {"--check-config", "--config", config().string()}, {}, {}}));
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->exit_status, 0) << checked->out << checked->err;
  // The token goes into the file before it is parsed again below, so the copy without the ble
  // table still contains it.
  const std::string token = *edge_install::random_hex(32);
  const std::vector<std::pair<std::string, std::string>> api{{"token", token}};
  ASSERT_TRUE(edge_install::set_daemon_config_table(config(), "api", api));
  // No Bluetooth here: without BlueZ a [ble] table ends the daemon, so this machine leaves it out.
  auto without_ble = toml::parse_file(config().string());
  without_ble.erase("ble");
  // The temporary stream is closed at the end of this statement, so the daemon started next finds
  // the complete file.
  std::ofstream(config(), std::ios::trunc) << without_ble << "\n";
  // HOME points into the scene, so whatever the daemon places under its home folder stays with the
  // test.
  auto daemon = fixtures::ServiceProcess::start(
      {VELLMOR_EDGE_DAEMON_BIN, {"--config", config().string()}, {{"HOME", scene.root().string()}}});
  ASSERT_TRUE(daemon) << daemon.error();
  // A fixed port is possible because the namespace has a loopback of its own, which nothing on the
  // host can occupy.
  ASSERT_TRUE((*daemon)->wait_for_port(9090, std::chrono::seconds(30))) << (*daemon)->out() << (*daemon)->err();
  fixtures::HttpCall status_call;
  status_call.url = "http://127.0.0.1:9090/api/v1/status";
  status_call.headers = {"Authorization: Bearer " + token};
  auto reply = fixtures::http_call(status_call);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200) << reply->body << (*daemon)->err();
}

}  // namespace edge_install_command_test
}  // namespace vellmor::desktop
