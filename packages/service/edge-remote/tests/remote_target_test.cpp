// The remote target as the dialogs answered it: what may be a host or a user, the key file, and
// the forms ssh, scp and URLs take.

#include <gtest/gtest.h>

#include <string>

#include "vellmor/edge_remote/remote_target.hpp"
#include "vellmor/edge_remote/ssh_access.hpp"
#include "vellmor/fixtures/temp_dir.hpp"
#include "ssh_host.hpp"

namespace vellmor::edge_remote {
namespace {

// Checks the step from typed answers to a validated target, then the strings built from that
// target, and last the search for an ssh client on PATH. No server is needed: the targets are
// judged from their text and a key file in a temporary folder. The option list is compared word
// for word and then given to the real ssh to parse, so quoting is tested against its actual
// reader. The client test swaps the process's PATH for a while and restores it through a scoped
// object.
struct TargetCase {
  std::string host;
  std::string user;
  std::string error;  // empty: valid
};

class RemoteTargetTest : public ::testing::Test {
 protected:
  // A member is ready before the constructor's body runs, so key() can already use dir. The text
  // is no real key; validation only needs a file it can read.
  RemoteTargetTest() { testing::write_text(key(), "key\n", std::filesystem::perms(0600)); }
  std::filesystem::path key() const { return dir.path() / "id_ed25519"; }
  fixtures::TempDir dir{"vellmor-remote-target"};
};

// When both answers are bad the host's error wins, as in the row with "-oProxyCommand=sh" and
// "-bad". A leading dash is refused in either field because ssh could take it for an option.
TEST_F(RemoteTargetTest, HostAndUserAreCheckedHostFirst) {
  const std::string host_error(invalid_host_error);
  const std::string public_error(public_address_error);
  const std::string user_error(invalid_user_error);
  const TargetCase cases[] = {
      {"edge.example.com", "root", ""},
      {"  [fd00::5]  ", " pi ", ""},
      {"vellmor-edge.local", "a.b-c_d", ""},
      {std::string(253, 'h'), std::string(64, 'u'), ""},
      {std::string(254, 'h'), "root", host_error},
      {"-oProxyCommand=sh", "-bad", host_error},
      {"edge host", "root", host_error},
      {"edge=host", "root", host_error},
      {"edge;reboot", "root", host_error},
      {"", "root", host_error},
      {"[]", "root", host_error},
      {"edge.local", "-l", user_error},
      {"edge.local", std::string(65, 'u'), user_error},
      {"edge.local", "us$er", user_error},
      {"edge.local", "", user_error},
      // IP literals outside the private, link-local, shared and loopback ranges, in every form
      // ssh would read as one; names are not resolved.
      {"8.8.8.8", "root", public_error},
      {"134744072", "-l", public_error},
      {"0x08.8.8.8", "root", public_error},
      {"[2a00::1]", "root", public_error},
      {"100.128.0.1", "root", public_error},
      {"10.1", "root", ""},
      {"192.168.1.20", "root", ""},
      {"100.64.0.1", "root", ""},
      {"127.0.0.1", "root", ""},
      {"fe80::1", "root", ""},
      {"[::1]", "root", ""},
  };
  for (const auto& c : cases) {
    auto valid = validate_remote_target({c.host, c.user, key()});
    // A valid target becomes an empty string, so one comparison covers both the accepted and the
    // refused rows.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.error) << c.host << " / " << c.user;
  }
}

TEST_F(RemoteTargetTest, TheKeyMustBeAFileThatCanBeRead) {
  // A folder exists and could be opened, so it needs its own sentence; a path that is absent gets
  // the system's reason instead.
  EXPECT_EQ(validate_remote_target({"edge.local", "root", dir.path()}).error(),
            "SSH private key is not a file: " + dir.path().string());
  EXPECT_EQ(validate_remote_target({"edge.local", "root", dir.path() / "none"}).error(),
            "Could not open SSH private key " + (dir.path() / "none").string() + ": No such file or directory");
  // A bad host is named before a missing key.
  EXPECT_EQ(validate_remote_target({"-x", "root", dir.path() / "none"}).error(), invalid_host_error);
}

// The target stores the address trimmed and bare, and the brackets are put back where a colon has
// another meaning: before the path for scp, before the port in a URL. A name gets none.
TEST_F(RemoteTargetTest, AnIpv6HostLosesItsBracketsForSshAndKeepsThemForScpAndUrls) {
  auto v6 = validate_remote_target({" [fd00::5] ", "pi", key()});
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "fd00::5");
  EXPECT_EQ(ssh_target(*v6), "pi@fd00::5");
  EXPECT_EQ(url_host(*v6), "[fd00::5]");
  EXPECT_EQ(scp_destination(*v6, ".local/share/vellmor-edge/.staging-1"), "pi@[fd00::5]:.local/share/vellmor-edge/.staging-1/");
  auto named = validate_remote_target({"edge.local", "root", key()});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(url_host(*named), "edge.local");
  EXPECT_EQ(scp_destination(*named, "up"), "root@edge.local:up/");
}

TEST_F(RemoteTargetTest, EveryCallHasTheSameOptionsAndOnlyTheApplicationsKnownHosts) {
  auto target = validate_remote_target({"10.0.0.5", "pi", key()});
  ASSERT_TRUE(target) << target.error();
  // The known_hosts value is read by ssh's own option parser: quotes keep the space, a doubled
  // percent sign stands for one, and a backslash keeps the inner quote. BatchMode makes ssh fail
  // instead of asking. A dead connection is given up after about 15 × 4 = 60 seconds. The target
  // comes last, so a script can be appended as the remote command.
  const std::vector<std::string> expected{"-i",
                                          key().string(),
                                          "-o",
                                          "UserKnownHostsFile=\"/data dir/100%%/k\\\"h\"",
                                          "-o",
                                          "GlobalKnownHostsFile=none",
                                          "-o",
                                          "StrictHostKeyChecking=yes",
                                          "-o",
                                          "BatchMode=yes",
                                          "-o",
                                          "ConnectTimeout=15",
                                          "-o",
                                          "ServerAliveInterval=15",
                                          "-o",
                                          "ServerAliveCountMax=4",
                                          "pi@10.0.0.5"};
  EXPECT_EQ(ssh_base_args(*target, "/data dir/100%/k\"h"), expected);
  // ssh itself reads the file option back as the path it is.
  auto args = ssh_base_args(*target, "/data dir/100%/k\"h");
  // With -G ssh prints the settings it arrived at and exits without connecting.
  std::string command = "ssh -G";
  // Stops before the last argument, the target, which is added by hand below. The single quotes
  // keep the local shell away from the space and the double quote in the path.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) command += " '" + args[i] + "'";
  EXPECT_NE(testing::shell_output(command + " pi@10.0.0.5 2>&1").find("userknownhostsfile /data dir/100%/k\"h\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vellmor::edge_remote

namespace vellmor::edge_remote {
namespace {

// PATH for the test's length.
class ScopedPath {
 public:
  // The old value is copied before setenv replaces it, since the pointer from getenv may not
  // outlive that call. An unset PATH is kept as an empty text.
  explicit ScopedPath(const std::string& path) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(OpensshClient, SshIsFoundOnPathAndMustStart) {
  fixtures::TempDir bin("vellmor-ssh-bin");
  {
    // Only the temporary folder is searched, so an ssh installed on this machine cannot be found.
    ScopedPath path(bin.path().string());
    EXPECT_EQ(testing::await_now(check_openssh_client()).error(),
              "OpenSSH is unavailable (No such file or directory). Install or enable the OpenSSH client before using "
              "remote setup.");
    // This one is found and starts but fails, which must give a different sentence from a missing
    // client. It uses an absolute interpreter and shell built-ins, so the narrow PATH does not
    // matter.
    testing::write_text(bin.path() / "ssh", "#!/bin/sh\necho 'broken' >&2\nexit 1\n", std::filesystem::perms(0755));
    EXPECT_EQ(testing::await_now(check_openssh_client()).error(), "OpenSSH could not start. Verify ssh is on PATH.");
  }
  // The real client; scp is at /usr/bin/scp when PATH lacks it.
  ScopedPath path("/usr/bin");
  auto ready = testing::await_now(check_openssh_client());
  EXPECT_TRUE(ready) << ready.error();
}

}  // namespace
}  // namespace vellmor::edge_remote
