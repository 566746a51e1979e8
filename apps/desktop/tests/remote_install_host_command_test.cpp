// install_remote_edge_stack through the dispatcher against a real sshd in a network namespace,
// every box answered through the shell. The desktop's runtime and pools start threads of their
// own (and a process may hold pools from earlier tests), while setns moves only the calling
// thread: so the test runs itself again wholly inside the client's namespace (ip netns exec),
// where every thread and child the command starts is.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "desktop_test_support.hpp"
#include "edge_stack_scene.hpp"
#include "remote_install_scene.hpp"
#include "ssh_host.hpp"
#include "vellmor/config/env.hpp"
#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_remote/ssh_access.hpp"

namespace vellmor::desktop {
namespace remote_install_host_command_test {

namespace fs = std::filesystem;
namespace remote = edge_remote::testing;
using nlohmann::json;
using remote::SshHost;

// What the outer run tells the inner one about the scene.
std::string told(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class RemoteInstallHostCommand : public testing::DesktopTest {
 protected:
  static bool inside() { return std::getenv("VELLMOR_TEST_SSH_FOLDER") != nullptr; }

  static void SetUpTestSuite() {
    if (inside() || !SshHost::missing().empty()) return;
    host_ = std::make_unique<SshHost>();
    remote::start_release_site(*host_, site_, site_port_);
    if (HasFatalFailure()) return;
    host_->run_on_host("/usr/bin/python3",
                       {std::string(VELLMOR_EDGE_REMOTE_TESTS) + "/host_services.py", "0.0.0.0",
                        (host_->folder() / "services.log").string(), "8000", "3001"},
                       "services ready");
  }
  static void TearDownTestSuite() {
    site_.reset();
    host_.reset();
  }

  void SetUp() override {
    if (inside()) return set_up_inside();
    if (!host_) GTEST_SKIP() << SshHost::missing();
    ASSERT_TRUE(site_);
    ASSERT_TRUE(fs::exists(fs::path(VELLMOR_EDGE_LORAWAN_NODE_DIR) / "node_modules" / "@grpc" / "grpc-js"))
        << "the network server stand-in's npm packages are missing; run scripts/install-deps";
    std::vector<fs::path> remote_path;
    std::map<std::string, std::string> remote_env;
    ASSERT_NO_FATAL_FAILURE(remote::prepare_remote_install(*host_, remote_path, remote_env));
    remote::answer_compose_up(*host_, true);
  }
  void TearDown() override {
    if (!inside() && host_) remote::stop_stack(*host_);
    DesktopTest::TearDown();
  }

  // The outer run: this one test again, inside the client's namespace.
  void run_inside(std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    env.insert(env.end(),
               {{"VELLMOR_TEST_SSH_FOLDER", host_->folder().string()},
                {"VELLMOR_TEST_SSH_HOME", host_->home().string()},
                {"VELLMOR_TEST_SSH_USER", host_->user()},
                {"VELLMOR_TEST_SSH_KEY", host_->client_key().string()},
                {"VELLMOR_TEST_SSH_FINGERPRINT", host_->host_key_fingerprint()},
                {"VELLMOR_TEST_SSH_HOST_KEY", host_->host_public_key()},
                {"VELLMOR_TEST_SSH_SITE", fmt::format("https://{}:{}", SshHost::client_address, site_port_)},
                {"VELLMOR_TEST_SSH_SERVER_NS", host_->server_namespace()},
                {"LSAN_OPTIONS",
                 fmt::format("suppressions={}/lsan_grpc.supp:print_suppressions=0", VELLMOR_DESKTOP_TESTS)}});
    auto ran = edge_install::testing::await_now(edge_install::run_child(
        {"/usr/sbin/ip",
         {"netns", "exec", host_->client_namespace(), fs::read_symlink("/proc/self/exe").string(),
          fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())},
         {},
         std::move(env),
         std::chrono::minutes(4)}));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_status, 0) << ran->out << ran->err;
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  }

  // The inner run: the release's resources, the test's release site and CA, quick retries, and
  // the boxes answered with the host, its account and the key.
  void set_up_inside() {
    const fs::path folder = told("VELLMOR_TEST_SSH_FOLDER");
    scene.env.set("VELLMOR_EDGE_RESOURCES", (folder / "resources").string());
    scene.env.unset("VELLMOR_EDGE_RELEASE_VERSION");
    scene.env.unset("VELLMOR_ENABLE_DEV_TEST_USER");
    // The release site is on the test's own veth: no proxy of this machine can reach it.
    scene.env.set("no_proxy", "*");
    remote::quick_settings(app.settings.edge_remote, told("VELLMOR_TEST_SSH_SITE"), folder);

    auto typed = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{SshHost::server_address, told("VELLMOR_TEST_SSH_USER")});
    shell.answer_prompt = [typed](const TextPromptRequest&) -> std::optional<TextPromptAnswer> {
      if (typed->empty()) return std::nullopt;
      auto next = typed->front();
      typed->erase(typed->begin());
      return TextPromptAnswer(std::move(next));
    };
    const fs::path key = told("VELLMOR_TEST_SSH_KEY");
    shell.answer_chooser = [key](const FileChooserRequest&) { return std::optional<FileChooserAnswer>(key); };
    fingerprint_ = told("VELLMOR_TEST_SSH_FINGERPRINT");
    ASSERT_TRUE(fingerprint_.starts_with("SHA256:")) << fingerprint_;
  }

  // The boxes were asked in order, and the one confirmation names the target, and the host key
  // when it is seen for the first time.
  void expect_asked(bool first_contact = true) {
    const auto prompts = shell.prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].text, "Linux SSH Host:");
    EXPECT_EQ(prompts[1].text, "SSH User:");
    EXPECT_EQ(shell.choosers().size(), 1u);
    const auto dialogs = shell.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Deploy Remote Edge Server");
    const std::string key = first_contact ? "\nHost key: " + fingerprint_ : std::string();
    EXPECT_TRUE(dialogs[0].text.starts_with(
        fmt::format("Target: {}@{}{}\n\n", told("VELLMOR_TEST_SSH_USER"), SshHost::server_address, key)))
        << dialogs[0].text;
  }

  fs::path known_hosts() const { return scene.data_dir() / "ssh" / "known_hosts"; }
  static fs::path remote_home() { return told("VELLMOR_TEST_SSH_HOME"); }
  static fs::path remote_compose() { return remote_home() / ".local" / "share" / "vellmor-edge" / "compose"; }

  // This computer's data folder and PATH, in a temporary folder.
  edge_install::testing::StackScene scene{fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py"};
  static std::unique_ptr<SshHost> host_;
  static std::unique_ptr<fixtures::ServiceProcess> site_;
  static inline std::string site_port_;
  std::string fingerprint_;
};

std::unique_ptr<SshHost> RemoteInstallHostCommand::host_;
std::unique_ptr<fixtures::ServiceProcess> RemoteInstallHostCommand::site_;

TEST_F(RemoteInstallHostCommand, OnFirstContactTheConfirmedHostKeyIsKeptAndTheDaemonPointsAtTheHost) {
  if (!inside()) {
    run_inside();
    // The network server's sign-in came through the forward, from the host's loopback, and
    // never across the site network: the threads gRPC starts for itself were in the client's
    // namespace too.
    const std::string front = remote::read_text(remote::docker_calls(*host_) / "service-1.log");
    EXPECT_NE(front.find("8080 127.0.0.1 PRI * HTTP/2.0"), std::string::npos) << front;
    EXPECT_EQ(front.find(fmt::format("8080 {} PRI", SshHost::client_address)), std::string::npos) << front;
    return;
  }
  shell.answer_dialog = [](const DialogRequest&) -> DialogAnswer { return true; };

  auto answer = call("install_remote_edge_stack", json::object(), std::chrono::seconds(150));
  ASSERT_TRUE(answer) << answer.error();
  const auto status = json::parse(*answer);
  EXPECT_EQ(status["remoteInstalled"], true) << *answer;
  EXPECT_EQ(status["remoteHost"], SshHost::server_address) << *answer;
  expect_asked();

  const std::vector<std::string> labels{
      "Inspecting remote Linux host...", "Verifying remote release bundle...", "Preserving remote security keys...",
      "Uploading remote configuration...", "Installing remote Docker runtime...", "Checking remote service access...",
      "Saving remote Edge connection...", "Remote Edge Server is ready."};
  const auto events = shell.window_events("edge-remote-install-step");
  ASSERT_EQ(events.size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(json::parse(events[i].payload), json({{"step", i + 1}, {"count", 8}, {"label", labels[i]}})) << i;
  }

  // The key remembered is the host's own, privately.
  EXPECT_EQ(remote::mode_of(known_hosts().parent_path()), 0700u);
  EXPECT_EQ(remote::mode_of(known_hosts()), 0600u);
  EXPECT_EQ(remote::read_text(known_hosts()),
            fmt::format("{} {}\n", SshHost::server_address, told("VELLMOR_TEST_SSH_HOST_KEY")));

  // On the host: the stack's folder and its secrets, private, its services open to the site.
  EXPECT_EQ(remote::mode_of(remote_compose()), 0700u);
  EXPECT_EQ(remote::mode_of(remote_compose() / ".env"), 0600u);
  auto secrets = remote::env_values(remote::read_text(remote_compose() / ".env"));
  EXPECT_EQ(secrets["EDGE_BIND"], "0.0.0.0");
  ASSERT_FALSE(secrets["SERVICE_ROLE_KEY"].empty());

  // Here: the daemon's tables name the host's services and keys, and the daemon accepts them.
  auto config = edge_install::ensure_daemon_config_file();
  ASSERT_TRUE(config) << config.error();
  auto table = toml::parse_file(config->string());
  const std::string origin = fmt::format("http://{}", SshHost::server_address);
  EXPECT_EQ(table["storage"]["supabase_url"].value<std::string>(), origin + ":8000");
  EXPECT_EQ(table["storage"]["timescale_api_url"].value<std::string>(), origin + ":3001");
  EXPECT_EQ(table["storage"]["supabase_anon_key"].value<std::string>(), secrets["ANON_KEY"]);
  EXPECT_EQ(table["storage"]["supabase_service_role_key"].value<std::string>(), secrets["SERVICE_ROLE_KEY"]);
  EXPECT_EQ(table["storage"]["timescale_api_key"].value<std::string>(), secrets["REPORTING_API_KEY"]);
  EXPECT_EQ(table["edge"]["deployment_mode"].value<std::string>(), "remote");
  EXPECT_EQ(table["edge"]["remote_host"].value<std::string>(), SshHost::server_address);
  EXPECT_EQ(table["chirpstack"]["api_url"].value<std::string>(), origin + ":8080");
  EXPECT_EQ(table["chirpstack"]["compose_host"].value<std::string>(), SshHost::server_address);
  // The key the network server made for the administrator who signed in with the host's password.
  const auto keys = remote::network_server(remote_home() / "docker-calls", told("VELLMOR_TEST_SSH_SERVER_NS"), "state")["api_keys"];
  ASSERT_EQ(keys.size(), 1u) << keys;
  EXPECT_EQ(table["chirpstack"]["api_token"].value<std::string>(), keys[0].value("token", "?"));
  EXPECT_EQ(remote::shell(fmt::format("'{}' --check-config --config '{}'", VELLMOR_EDGE_DAEMON_BIN, config->string())),
            0);
}

TEST_F(RemoteInstallHostCommand, AHostKeyDeclinedOnFirstContactIsNotKeptAndNothingIsInstalled) {
  if (!inside()) return run_inside();
  auto config = edge_install::ensure_daemon_config_file();
  ASSERT_TRUE(config) << config.error();
  const std::string before = remote::read_text(*config);
  shell.answer_dialog = [](const DialogRequest&) -> DialogAnswer { return false; };

  auto answer = call("install_remote_edge_stack", json::object(), std::chrono::seconds(60));
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(answer.error(), "Remote Edge installation was cancelled");
  expect_asked();
  EXPECT_FALSE(fs::exists(known_hosts()));
  EXPECT_TRUE(shell.window_events("edge-remote-install-step").empty());
  EXPECT_EQ(remote::read_text(*config), before);
  EXPECT_FALSE(fs::exists(remote_home() / ".local"));
  EXPECT_FALSE(fs::exists(remote_home() / "docker-calls" / "calls.jsonl"));
}

TEST_F(RemoteInstallHostCommand, AHostKeyChangedSinceItWasKeptStopsTheInstallWithSshsRefusal) {
  if (!inside()) {
    auto target = edge_remote::validate_remote_target(host_->target());
    ASSERT_TRUE(target) << target.error();
    auto offered = edge_install::testing::await_now(edge_remote::scan_host_key(*target));
    ASSERT_TRUE(offered) << offered.error();
    const auto kept = host_->folder() / "kept_known_hosts";
    fs::remove(kept);
    ASSERT_TRUE(edge_remote::remember_host_key(kept, *offered));
    // The host reinstalled since (or a machine in the middle).
    host_->change_host_key();
    return run_inside({{"VELLMOR_TEST_SSH_KNOWN_HOSTS", kept.string()}});
  }
  fs::create_directories(known_hosts().parent_path());
  fs::permissions(known_hosts().parent_path(), fs::perms(0700));
  fs::copy_file(told("VELLMOR_TEST_SSH_KNOWN_HOSTS"), known_hosts());
  const std::string kept = remote::read_text(known_hosts());
  auto config = edge_install::ensure_daemon_config_file();
  ASSERT_TRUE(config) << config.error();
  const std::string before = remote::read_text(*config);
  shell.answer_dialog = [](const DialogRequest&) -> DialogAnswer { return true; };

  auto answer = call("install_remote_edge_stack", json::object(), std::chrono::seconds(60));
  ASSERT_FALSE(answer) << *answer;
  EXPECT_TRUE(answer.error().starts_with("Could not inspect the remote host: ")) << answer.error();
  EXPECT_NE(answer.error().find("Host key verification failed."), std::string::npos) << answer.error();
  expect_asked(false);
  EXPECT_EQ(remote::read_text(known_hosts()), kept);
  EXPECT_EQ(remote::read_text(*config), before);
  EXPECT_FALSE(fs::exists(remote_home() / ".local"));
}

}  // namespace remote_install_host_command_test
}  // namespace vellmor::desktop
