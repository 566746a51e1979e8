// The remote host's shell texts run by a real login shell over ssh, with the real curl, tar and
// sha256sum and stand-ins only for uname and docker: their output, exit codes and messages.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_remote/remote_scripts.hpp"
#include "vellmor/edge_remote/ssh_access.hpp"
#include "ssh_host.hpp"

namespace vellmor::edge_remote {
namespace {

using testing::await_now;
using testing::mode_of;
using Text = expected<std::string, std::string>;
namespace fs = std::filesystem;

constexpr const char* staging_id = "5c1f6a0e-1b7d-4c8e-9a41-0d3e2f6b7a90";
// Goes both into the bundle's release-version.txt and into values(), so the two agree until a case
// changes one of them.
constexpr const char* version = "1.4.2";

class RemoteScriptsTest : public ::testing::Test {
 protected:
  // Without the tools host_ stays null and SetUp skips the cases. The key has to be scanned and
  // remembered here, because the ssh calls use strict checking and would refuse an unknown host.
  static void SetUpTestSuite() {
    if (!testing::SshHost::missing().empty()) return;
    host_ = std::make_unique<testing::SshHost>();
    auto valid = validate_remote_target(host_->target());
    ASSERT_TRUE(valid) << valid.error();
    target_ = std::make_unique<ValidatedTarget>(*valid);
    auto offered = await_now(scan_host_key(*target_));
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(remember_host_key(host_->folder() / "known_hosts", *offered));
    host_->run_on_host("/usr/bin/python3", {std::string(VELLMOR_EDGE_REMOTE_TESTS) + "/host_services.py"},
                       "services ready");
  }
  // The host is a static, so it is released by hand: its destructor stops sshd, and its members
  // then put this process back in its own network namespace and delete the account.
  static void TearDownTestSuite() {
    target_.reset();
    host_.reset();
  }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << testing::SshHost::missing();
    ASSERT_TRUE(target_);
    // The host outlives a case, so an earlier installation, the log of docker calls and an altered
    // bundle have to go first.
    testing::shell(fmt::format("rm -rf '{0}/.local' '{0}/docker-calls' '{0}/bundle'", host_->home().string()));
    fs::create_directories(host_->home() / "docker-calls");
    testing::write_text(host_->home() / "docker-calls" / "scenario.json", R"({"image inspect": {"stdout": "amd64\n"}})",
                        fs::perms(0644));
    testing::shell(fmt::format("chown -R '{}' '{}/docker-calls'", host_->user(), host_->home().string()));
    const auto standin = testing::read_text(fs::path(VELLMOR_EDGE_REMOTE_TESTS) / ".." / ".." / "edge-install" /
                                            "tests" / "docker_standin.py");
    docker_bin = host_->remote_bin("docker-bin", {{"docker", standin}});
    // Rewrites the whole environment file, which also undoes a PATH that an earlier case had set.
    host_->set_remote_path({docker_bin}, {{"DOCKER_STANDIN_DIR", (host_->home() / "docker-calls").string()}});
    bundle = make_bundle(version, "images");
  }

  std::vector<std::string> args() const { return ssh_base_args(*target_, host_->folder() / "known_hosts"); }

  expected<std::string, std::string> run(std::string_view script) {
    // The last argument becomes part of the error: a refusal reads "Could not deploy the remote
    // Edge Server: " and then the script's standard error.
    return await_now(run_ssh_script(args(), script, "deploy the remote Edge Server"));
  }

  // The script's own exit status and trimmed standard error, as ssh hands them back.
  std::pair<int, std::string> exit_of(std::string_view script) {
    auto call_args = args();
    call_args.emplace_back(script);
    // Calls ssh directly because run_ssh_script turns a failure into a sentence and loses the
    // status; ssh itself exits with the status of the remote command.
    auto ran = await_now(edge_install::run_child({"/usr/bin/ssh", std::move(call_args), {}, {}}));
    // -1 cannot be mistaken for a script's status and marks an ssh that could not be run.
    if (!ran) return {-1, ran.error()};
    std::string err = ran->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return {ran->exit_status, err};
  }

  // A release bundle as the release site serves it; its digest.
  std::string make_bundle(const std::string& release, const std::string& images) {
    const auto root = host_->home() / "bundle";
    fs::create_directories(root / "content" / "images");
    testing::write_text(root / "content" / "release-version.txt", release + "\n", fs::perms(0644));
    // An empty text still makes the file, with zero bytes; the script refuses that as a missing
    // archive, which the case for code 35 relies on.
    testing::write_text(root / "content" / "images" / "edge-images.tar.gz", images, fs::perms(0644));
    testing::shell(fmt::format("tar -czf '{0}/bundle.tar.gz' -C '{0}/content' . && chown -R '{1}' '{0}'", root.string(),
                               host_->user()));
    // sha256sum prints the digest and then the path, so reading one word leaves just the digest.
    std::istringstream sum(testing::shell_output(fmt::format("sha256sum '{}/bundle.tar.gz'", root.string())));
    std::string digest;
    sum >> digest;
    return digest;
  }

  DeploymentValues values() const {
    // A file URL lets the real curl fetch the bundle without a web server. The digest is the
    // member set by SetUp, so a bundle rebuilt later needs its new digest put into the values.
    return {staging_id, "file://" + (host_->home() / "bundle" / "bundle.tar.gz").string(), bundle, version, "amd64", ""};
  }

  // The staging folder as the staging command and scp leave it, with the rendered compose folder
  // (made here: one ssh call less per case).
  void stage(bool with_compose = true, const std::string& env = "SECRET=one\n") {
    const auto compose = staging() / "compose";
    fs::create_directories(compose);
    if (with_compose) testing::write_text(compose / "docker-compose.yml", "services: {}\n", fs::perms(0644));
    testing::write_text(compose / ".env", env, fs::perms(0600));
    // The folders and files were made by root; the account has to own the whole tree to read the
    // 0600 .env, move files and remove the staging folder. This also hands over files a test added
    // to an existing installation.
    testing::shell(fmt::format("chmod 700 '{1}' '{2}' && chown -R '{0}' '{3}/.local'", host_->user(), data().string(),
                               staging().string(), host_->home().string()));
  }

  fs::path data() const { return host_->home() / ".local" / "share" / "vellmor-edge"; }
  fs::path staging() const { return data() / (std::string(".staging-") + staging_id); }
  std::vector<std::string> docker_calls() const {
    std::vector<std::string> calls;
    std::istringstream lines(testing::read_text(host_->home() / "docker-calls" / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const auto argv = line.find("\"argv\": [");
      const auto end = line.find(']', argv);
      calls.push_back(line.substr(argv + 9, end - argv - 9));
    }
    return calls;
  }

  static std::unique_ptr<testing::SshHost> host_;
  static std::unique_ptr<ValidatedTarget> target_;
  fs::path docker_bin;
  std::string bundle;
};

std::unique_ptr<testing::SshHost> RemoteScriptsTest::host_;
std::unique_ptr<ValidatedTarget> RemoteScriptsTest::target_;

TEST_F(RemoteScriptsTest, TheInspectionPrintsTheKernelAndMachineOfWhateverUnameSays) {
  const auto bin = host_->remote_bin("uname-bin", {{"uname", "#!/bin/sh\ncase \"$1\" in -s) echo FreeBSD ;; -m) echo amd64 ;; esac\n"}});
  host_->set_remote_path({bin});
  EXPECT_EQ(run(inspection_command()), Text("FreeBSD\namd64\n"));
}

// Walks one folder through its four states in order: absent, empty, holding a compose file without
// .env, and complete. Each step builds on the one before.
TEST_F(RemoteScriptsTest, TheCredentialReadGivesTheInstalledEnvOrRefusesAFolderWithoutOne) {
  EXPECT_EQ(run(credential_read_script()), Text(""));
  fs::create_directories(data() / "compose");
  testing::shell(fmt::format("chown -R '{}' '{}'", host_->user(), (host_->home() / ".local").string()));
  EXPECT_EQ(run(credential_read_script()), Text(""));  // empty: fresh secrets
  testing::write_text(data() / "compose" / "docker-compose.yml", "x\n", fs::perms(0644));
  EXPECT_EQ(run(credential_read_script()),
            make_unexpected(std::string("Could not deploy the remote Edge Server: Existing remote Compose directory has no "
                                        ".env; refusing to rotate credentials.")));
  // The same refusal seen without the prefix that run() adds, together with its own exit code.
  EXPECT_EQ(exit_of(credential_read_script()),
            std::make_pair(23, std::string("Existing remote Compose directory has no .env; refusing to rotate credentials.")));
  testing::write_text(data() / "compose" / ".env", "A=1\nB=two\n", fs::perms(0644));
  // The marker line sets an installed env apart from the empty answer of a host that has none.
  EXPECT_EQ(run(credential_read_script()), Text("__VELLMOR_EDGE_ENV_V1__\nA=1\nB=two\n"));
}

TEST_F(RemoteScriptsTest, TheStagingFolderIsPrivateAndTheCleanUpRemovesItWithItsContent) {
  ASSERT_TRUE(run(staging_command(staging_id)));
  EXPECT_EQ(mode_of(staging()), 0700u);
  EXPECT_EQ(mode_of(data()), 0700u);
  // The file belongs to root, yet the account can remove it, since deleting depends on the rights
  // to the folder and not to the file.
  testing::write_text(staging() / "partial", "x", fs::perms(0644));
  EXPECT_TRUE(run(cleanup_command(staging_id)));
  EXPECT_FALSE(fs::exists(staging()));
  // Only the staging folder goes; its parent is where an installation lives and must survive a
  // clean-up.
  EXPECT_TRUE(fs::exists(data()));
}

TEST_F(RemoteScriptsTest, ADeploymentInstallsPrivatelyAndASecondKeepsThePreviousEnv) {
  stage();
  auto first = run(deployment_script(values()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "compose"), 0700u);
  EXPECT_EQ(mode_of(data() / "compose" / ".env"), 0600u);
  EXPECT_EQ(testing::read_text(data() / "compose" / ".env"), "SECRET=one\n");
  EXPECT_FALSE(fs::exists(staging()));
  const auto calls = docker_calls();
  // Guards the index below, which would run off an empty list.
  ASSERT_GE(calls.size(), 6u);
  // The last call has to start the services from the installed folder: the staging folder is gone
  // afterwards, so paths into it would no longer resolve.
  EXPECT_NE(calls[calls.size() - 1].find(fmt::format(
                R"("compose", "--env-file", "{0}/.env", "-p", "vellmor-edge", "-f", "{0}/docker-compose.yml", "up", "-d", "--remove-orphans")",
                (data() / "compose").string())),
            std::string::npos)
      << calls.back();

  // A file of the installed folder that is not in the upload stays.
  testing::write_text(data() / "compose" / "profiles.env", "kept\n", fs::perms(0600));
  // Makes the staging folder again, as the first deployment removed it, and gives profiles.env to
  // the account through its chown.
  stage(true, "SECRET=two\n");
  auto second = run(deployment_script(values()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(testing::read_text(data() / "compose" / ".env"), "SECRET=two\n");
  // The replaced env is kept beside the new one and stays as private, since it still holds
  // secrets.
  EXPECT_EQ(testing::read_text(data() / "compose" / ".env.previous"), "SECRET=one\n");
  EXPECT_EQ(mode_of(data() / "compose" / ".env.previous"), 0600u);
  EXPECT_EQ(testing::read_text(data() / "compose" / "profiles.env"), "kept\n");
}

TEST_F(RemoteScriptsTest, ABundleChangedByOneByteIsRefusedBeforeAnythingIsDeployed) {
  stage();
  const auto file = host_->home() / "bundle" / "bundle.tar.gz";
  std::string bytes = testing::read_text(file);
  // Flipping one bit in the middle keeps the size the same, so just the digest can tell. values()
  // still carries the digest taken before the change.
  bytes[bytes.size() / 2] ^= 0x01;
  testing::write_text(file, bytes, fs::perms(0644));
  auto refused = run(deployment_script(values()));
  ASSERT_FALSE(refused);
  // These two texts come from the real sha256sum and reach the caller through standard error.
  EXPECT_NE(refused.error().find("remote-bundle.tar.gz: FAILED"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("sha256sum: WARNING: 1 computed checksum did NOT match"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(fs::exists(data() / "compose"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(RemoteScriptsTest, EachRefusalHasItsExitCodeAndSentence) {
  struct Case {
    int code;
    std::string message;
    // Spoils one thing in a deployment that is otherwise complete. It runs after the staging and
    // on a copy of the values, so it may change the host, the staged files or the values.
    std::function<void(DeploymentValues&)> arrange;
  };
  const fs::path home = host_->home();
  // The checks must be reached one by one: for code 35 the rebuilt bundle's new digest goes into
  // the values, or the checksum would refuse it first. For code 34 the bundle says 1.4.2 while the
  // values ask for 1.4.3.
  const Case cases[] = {
      {31, "Required remote command is missing: sha256sum",
       [&](DeploymentValues&) {
         // Every tool the script needs but sha256sum.
         std::map<std::string, std::string> tools;
         // Small wrappers that call the real tools by absolute path, so they work although the
         // PATH holds nothing but their folder. gzip is there because tar starts it by name.
         for (const char* tool : {"curl", "tar", "mkdir", "rm", "cat", "cp", "chmod", "mv", "id", "ls", "sleep", "gzip"}) {
           tools[tool] = fmt::format("#!/bin/sh\nexec /usr/bin/{} \"$@\"\n", tool);
         }
         // The false leaves /usr/bin and /bin off the PATH, where sha256sum would be found. docker
         // is absent too, so the message also shows that the tools are checked before Docker.
         host_->set_remote_path({host_->remote_bin("no-sha-bin", tools)}, {}, false);
       }},
      {38, "Docker is missing and this release carries no checksum for Docker's installer; install Docker Engine on the host and retry.",
       [&](DeploymentValues&) { host_->set_remote_path({}); }},
      {34, "Remote bundle version does not match the desktop release.",
       [&](DeploymentValues& v) { v.release_version = "1.4.3"; }},
      {35, "Remote bundle is missing its image archive.",
       [&](DeploymentValues& v) { v.bundle_sha256 = make_bundle(version, ""); }},
      {36, "Uploaded Compose configuration is incomplete.",
       [&](DeploymentValues&) { fs::remove(home / ".local/share/vellmor-edge" / (std::string(".staging-") + staging_id) / "compose" / "docker-compose.yml"); }},
      {37, "vellmor-edge/vellmor-edge-init:local architecture amd64 does not match remote architecture arm64.",
       [&](DeploymentValues& v) { v.image_arch = "arm64"; }},
  };
  for (const auto& c : cases) {
    // GoogleTest calls SetUp once for the test, not for each row, so it is repeated here to
    // restore the PATH, the bundle and an empty installation.
    SetUp();
    stage();
    auto v = values();
    c.arrange(v);
    EXPECT_EQ(exit_of(deployment_script(v)), std::make_pair(c.code, c.message));
    // A refusal must clean up after itself and leave no half-made installation.
    EXPECT_FALSE(fs::exists(staging())) << c.code;
    EXPECT_FALSE(fs::exists(data() / "compose")) << c.code;
  }
}

}  // namespace
}  // namespace vellmor::edge_remote
