// What the remote install reads before it touches the host: the release version, the host's
// inspection answer and the release site's checksum manifest.

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/thread_pool.hpp>

#include "vellmor/edge_remote/remote_install.hpp"
#include "vellmor/fixtures/temp_dir.hpp"
#include "ssh_host.hpp"

namespace vellmor::edge_remote {
namespace {

namespace fs = std::filesystem;

// The whole string has to match: leading zeros pass ("01.004.2"), while a missing or fourth
// number, a "v" in front, an empty suffix after "-", or "_" and "~" in the suffix do not. White
// space is not trimmed here, so "1.4.2 " is refused.
TEST(ReleaseVersion, OnlyThreeNumbersWithOptionalPreReleaseAndBuildText) {
  const struct {
    const char* version;
    bool valid;
  } cases[] = {
      {"1.4.2", true},          {"01.004.2", true},     {"1.4.2-rc.1+build.7", true}, {"10.20.30+x", true},
      {"1.4", false},           {"1.4.2.9", false},     {"v1.4.2", false},            {"1.4.2-", false},
      {"1..2", false},          {"1.4.2 ", false},      {"1.4.2-rc_1", false},        {"", false},
      {"1.4.x", false},         {"1.4.2~rc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_release_version(c.version), c.valid) << c.version;
  // Length counts too: "1.2.3-" is 6 characters, so 74 more make 80, which passes, and 81 is
  // refused.
  EXPECT_TRUE(valid_release_version("1.2.3-" + std::string(74, 'a')));
  EXPECT_FALSE(valid_release_version("1.2.3-" + std::string(75, 'a')));
}

// One resources folder goes through every stage, so the order matters: the version file is absent,
// then good, then bad, and only then is the variable set.
TEST(ReleaseVersion, TheEnvironmentComesBeforeTheInstalledResources) {
  fixtures::TempDir dir("vellmor-release");
  const auto resources = dir.path() / "resources";
  fs::create_directories(resources / "compose");
  testing::write_text(resources / "compose" / "docker-compose.yml", "services: {}\n", fs::perms(0644));
  ::setenv("VELLMOR_EDGE_RESOURCES", resources.c_str(), 1);
  ::unsetenv("VELLMOR_EDGE_RELEASE_VERSION");

  auto missing = remote_release_version(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("Could not read {}/release-version.txt: No such file or directory", resources.string()));
  // The file's text is trimmed before it is checked, so the spaces and the newline around 2.0.1 do
  // no harm.
  testing::write_text(resources / "release-version.txt", " 2.0.1 \n", fs::perms(0644));
  EXPECT_EQ(remote_release_version(std::nullopt).value_or("?"), "2.0.1");
  testing::write_text(resources / "release-version.txt", "2.0\n", fs::perms(0644));
  EXPECT_EQ(remote_release_version(std::nullopt).error(), "Installed release version '2.0' is invalid.");

  ::setenv("VELLMOR_EDGE_RELEASE_VERSION", " 3.1.4-beta ", 1);
  // The file still holds the invalid "2.0" here, so this answer can only come from the variable,
  // which is trimmed as well.
  EXPECT_EQ(remote_release_version(std::nullopt).value_or("?"), "3.1.4-beta");
  ::setenv("VELLMOR_EDGE_RELEASE_VERSION", "3.1", 1);
  // A bad variable is an error of its own, and the message names the variable instead of the file.
  EXPECT_EQ(remote_release_version(std::nullopt).error(), "VELLMOR_EDGE_RELEASE_VERSION is not valid SemVer.");
  ::unsetenv("VELLMOR_EDGE_RELEASE_VERSION");
  ::unsetenv("VELLMOR_EDGE_RESOURCES");
}

// The answer is read by line: system, machine, then an optional "bundle" mark. The system must be
// exactly "Linux", so "Linux " is refused, while the machine and the mark may have spaces around
// them.
TEST(RemoteArchitecture, TheInspectionAnswerDecides) {
  const std::string linux_only = "Remote full-stack deployment currently requires Linux.";
  const std::string bundle = "That computer already runs Edge Server. Update it on that computer instead.";
  const struct {
    std::string output;
    std::string answer;  // the architecture or the error
  } cases[] = {
      {"Linux\nx86_64\n", "amd64"},
      {"Linux\n amd64 \n", "amd64"},
      {"Linux\naarch64\n", "arm64"},
      {"Linux\narm64", "arm64"},
      {"FreeBSD\namd64\n", linux_only},
      {"linux\nx86_64\n", linux_only},
      {"Linux \nx86_64\n", linux_only},
      {"", linux_only},
      {"Linux\nriscv64\n", "Remote architecture 'riscv64' is unsupported; use Linux amd64 or arm64."},
      {"Linux\n", "Remote architecture '' is unsupported; use Linux amd64 or arm64."},
      // A packaged install is refused before the architecture is looked at.
      {"Linux\nriscv64\n bundle \n", bundle},
      {"Linux\nx86_64\nbundle\n", bundle},
      {"Linux\n\xff\n", "Remote platform response was not UTF-8."},
  };
  for (const auto& c : cases) {
    auto arch = remote_architecture(c.output);
    // Value and error fold into one string, so a single table covers both outcomes.
    EXPECT_EQ(arch ? *arch : arch.error(), c.answer) << c.output;
  }
}

// A line counts when 64 hex digits, white space, optional asterisks and the exact file name make
// up all of it. Lines for other files are passed over, even with a malformed digest such as
// "0000".
TEST(ChecksumManifest, OnlyOneValidLineForTheBundleCounts) {
  const std::string name = bundle_file_name("1.4.2", "amd64");
  ASSERT_EQ(name, "Vellmor-Edge-1.4.2-remote-linux-amd64.tar.gz");
  const std::string digest(64, 'a');
  // 16 plus 48 characters give the 64 of a SHA-256 digest; the expected result is the same digest
  // in lower case.
  const std::string upper = "ABCDEF0123456789" + std::string(48, 'F');
  const struct {
    std::string manifest;
    // Empty both when no line is valid and when the name is listed twice, even if the two digests
    // agree.
    std::optional<std::string> digest;
  } cases[] = {
      {digest + "  " + name + "\n", digest},
      {"0000  other.tar.gz\n" + digest + " *" + name + "\r\n", digest},
      {upper + "\t**" + name, "abcdef0123456789" + std::string(48, 'f')},
      {digest + "\u3000" + name + "\n", digest},
      {digest + "  " + name + "\n" + digest + "  " + name + "\n", std::nullopt},
      {std::string(63, 'a') + "  " + name + "\n", std::nullopt},
      {std::string(63, 'a') + "g  " + name + "\n", std::nullopt},
      {digest + "  " + name + " extra\n", std::nullopt},
      {digest + "  " + name + ".sig\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_digest(c.manifest, name), c.digest) << c.manifest;
}

// A build that names no release site stops before anything reaches the host or the disk.
TEST(ReleaseSite, WithoutOneTheInstallStopsBeforeTheHost) {
  fixtures::TempDir dir("vellmor-release");
  testing::write_text(dir.path() / "key", "key\n", fs::perms(0600));
  RemoteInstallSettings settings;
  settings.release_base_url.clear();
  // The ssh folder is not created here, so finding it afterwards would mean that the install had
  // written host keys.
  settings.known_hosts = dir.path() / "ssh" / "known_hosts";
  const RemoteEdgeTarget target{"10.231.7.2", "edge", dir.path() / "key"};
  const std::string sentence = "Could not download the release checksum manifest: this build names no release site.";
  auto checked = testing::await_now(check_remote_install(target, settings));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), sentence);
  // The install takes an executor for its blocking work; the pool is joined once the result is in,
  // before the disk is looked at.
  boost::asio::thread_pool blocking(1);
  auto installed = testing::await_now(run_remote_edge_install(target, dir.path() / "config.toml", blocking.get_executor(), settings));
  blocking.join();
  ASSERT_FALSE(installed);
  // The check and the install give the same sentence, with no step's prefix before it.
  EXPECT_EQ(installed.error(), sentence);
  EXPECT_FALSE(fs::exists(dir.path() / "ssh"));
  EXPECT_FALSE(fs::exists(dir.path() / "config.toml"));
}

}  // namespace
}  // namespace vellmor::edge_remote
