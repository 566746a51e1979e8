// ssh and scp against a real sshd: the host key is trusted only once confirmed and a changed one
// stops every call, text runs on the host, a folder uploads, and a missing client is named.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "vellmor/edge_remote/ssh_access.hpp"
#include "ssh_host.hpp"

namespace vellmor::edge_remote {
namespace {

using testing::await_now;
using Known = expected<bool, std::string>;

// Follows a host key from first contact to a later change, and uses the trusted connection for
// scripts and uploads in between. The sshd is shared by the suite, while the known_hosts path lies
// in a folder new to each test, so trust never carries over. A test therefore calls trust_host(),
// or scans and remembers by itself, before a call can succeed. The test that replaces the server's
// key has to run last.
class SshAccessTest : public ::testing::Test {
 protected:
  // On a machine that cannot run the server host_ stays null, and SetUp then skips the test with
  // the reason.
  static void SetUpTestSuite() {
    if (testing::SshHost::missing().empty()) host_ = std::make_unique<testing::SshHost>();
  }
  static void TearDownTestSuite() { host_.reset(); }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << testing::SshHost::missing();
    auto valid = validate_remote_target(host_->target());
    ASSERT_TRUE(valid) << valid.error();
    target = *valid;
    // Neither app nor ssh exists yet, so remembering a key also has to create the folders.
    known_hosts = data.path() / "app" / "ssh" / "known_hosts";
  }

  // First contact, confirmed.
  void trust_host() {
    // Scanning only reads the offered key; the second step writes it, and from then on the strict
    // checking in args() accepts the host.
    auto offered = await_now(scan_host_key(target));
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(remember_host_key(known_hosts, *offered));
  }

  std::vector<std::string> args() const { return ssh_base_args(target, known_hosts); }

  static std::unique_ptr<testing::SshHost> host_;
  fixtures::TempDir data{"vellmor-ssh-data"};
  ValidatedTarget target;
  std::filesystem::path known_hosts;
};

std::unique_ptr<testing::SshHost> SshAccessTest::host_;

TEST(KeyscanAnswer, TheMostPreferredOfferedKeyIsKept) {
  struct Case {
    std::string answer;
    std::optional<std::string> kept;
  };
  // The order of preference is ed25519, ecdsa, rsa, whatever the order in the answer. The second
  // row also shows that a run of blanks or a tab becomes one space, and the third that the last
  // line needs no newline.
  const Case cases[] = {
      {"h ssh-rsa AAAArsa\nh ecdsa-sha2-nistp256 AAAAec\nh ssh-ed25519 AAAAed\n", "h ssh-ed25519 AAAAed"},
      {"# h:22 SSH-2.0-OpenSSH_9.2\nh ssh-rsa AAAArsa\nh  ecdsa-sha2-nistp384\tAAAAec\n", "h ecdsa-sha2-nistp384 AAAAec"},
      {"h ssh-rsa AAAArsa", "h ssh-rsa AAAArsa"},
      // Not three fields, a type we do not keep, a comment: nothing to trust.
      {"h ssh-ed25519\nh ssh-ed25519 AAAA extra\nh ssh-dss AAAAdss\n#h ssh-ed25519 AAAA\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(preferred_key_line(c.answer), c.kept) << c.answer;
}

TEST_F(SshAccessTest, AHostKeyIsOfferedWithItsFingerprintAndTrustedOnlyOnceRemembered) {
  // A known_hosts file that does not exist means an unknown host, not an error.
  EXPECT_EQ(await_now(host_key_known(target, known_hosts)), Known(false));
  auto offered = await_now(scan_host_key(target));
  ASSERT_TRUE(offered) << offered.error();
  // Compared with what ssh-keygen prints for the server's own key file, so the user is shown the
  // same text an administrator would read on the host.
  EXPECT_EQ(host_key_line(*offered), "Host key: " + host_->host_key_fingerprint());
  EXPECT_TRUE(offered->line.starts_with(std::string(testing::SshHost::server_address) + " ssh-ed25519 "));

  // Not yet confirmed: nothing was written and ssh refuses the unknown key.
  EXPECT_FALSE(std::filesystem::exists(known_hosts));
  // The command itself is harmless and would succeed, so the refusal can only come from the host
  // key.
  auto refused = await_now(run_ssh_script(args(), "true", "check the remote host"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not check the remote host: ")) << refused.error();
  EXPECT_NE(refused.error().find("Host key verification failed."), std::string::npos) << refused.error();

  ASSERT_TRUE(remember_host_key(known_hosts, *offered));
  EXPECT_EQ(await_now(host_key_known(target, known_hosts)), Known(true));
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(known_hosts.c_str(), &file), 0);
  ASSERT_EQ(::stat(known_hosts.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // printf adds no newline after the home folder, and the comparison below shows that the output
  // comes back without one being added.
  auto ran = await_now(run_ssh_script(args(), "id -un; printf '%s' \"$HOME\"", "check the remote host"));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, host_->user() + "\n" + host_->home().string());
}

TEST_F(SshAccessTest, ARemoteFailureGivesItsTrimmedStandardErrorAndAnEmptyOneEndsAfterTheColon) {
  trust_host();
  // Covers three things at once: "out" on standard output stays out of the message, the blanks and
  // newline around the text are cut, and the byte 0xFF, which is not valid UTF-8, becomes the
  // replacement character EF BF BD.
  auto failed = await_now(run_ssh_script(args(), "echo out; printf '  went wrong \\377\\n' >&2; exit 3", "read the host"));
  EXPECT_EQ(failed, make_unexpected(std::string("Could not read the host: went wrong \xEF\xBF\xBD")));
  EXPECT_EQ(await_now(run_ssh_script(args(), "exit 4", "read the host")),
            make_unexpected(std::string("Could not read the host: ")));
}

TEST_F(SshAccessTest, AFolderUploadsIntoTheRemoteFolderUnderItsOwnName) {
  trust_host();
  const auto local = data.path() / "compose";
  std::filesystem::create_directories(local / "nested");
  testing::write_text(local / "docker-compose.yml", "services: {}\n", std::filesystem::perms(0644));
  testing::write_text(local / ".env", "A=1\n", std::filesystem::perms(0600));
  testing::write_text(local / "nested" / "kong.yml", "x\n", std::filesystem::perms(0644));
  // The destination must exist before the upload, as the failing upload at the end of this test
  // shows; the path is relative to the account's home.
  ASSERT_TRUE(await_now(run_ssh_script(args(), "mkdir -p stage-up", "prepare")));

  auto uploaded = await_now(upload_with_scp(args(), local, target, "stage-up"));
  ASSERT_TRUE(uploaded) << uploaded.error();
  const auto arrived = host_->home() / "stage-up" / "compose";
  EXPECT_EQ(testing::read_text(arrived / "docker-compose.yml"), "services: {}\n");
  // Files with a leading dot must arrive too, as the deployment depends on .env.
  EXPECT_EQ(testing::read_text(arrived / ".env"), "A=1\n");
  EXPECT_EQ(testing::read_text(arrived / "nested" / "kong.yml"), "x\n");

  auto missing = await_now(upload_with_scp(args(), local, target, "no-such-folder"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not upload the remote Compose configuration: ")) << missing.error();
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
}

// Last: it leaves the host with a key no test has remembered.
TEST_F(SshAccessTest, ZAChangedHostKeyStopsSshWithItsOwnError) {
  trust_host();
  // Shows that the remembered key works first, so the later refusal is due to the change alone.
  ASSERT_TRUE(await_now(run_ssh_script(args(), "true", "check the remote host")));
  // The server comes back at the same address with a new key, while known_hosts still holds the
  // old one.
  host_->change_host_key();
  auto refused = await_now(run_ssh_script(args(), "touch should-not-exist", "check the remote host"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("Host key verification failed."), std::string::npos) << refused.error();
  // A relative touch would have left its file in the account's home, so its absence shows that the
  // command never ran.
  EXPECT_FALSE(std::filesystem::exists(host_->home() / "should-not-exist"));
}

}  // namespace
}  // namespace vellmor::edge_remote
