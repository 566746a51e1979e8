// The cloud enrollment read from the desktop's daemon configuration, and the legacy-app guard that
// rests on it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vellmor/edge_install/daemon_config.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

// The refusal expected when a credential is present.
constexpr const char* revoke_text =
    "Revoke the Cloud enrollment in Vellmor Settings > Developer > Edge Services before removing the legacy app";
// The answer expected in the remaining cases, where no enrollment stands in the way.
constexpr const char* macos_text = "Legacy administrator cleanup is available only on macOS";

// Points XDG_DATA_HOME at a private folder, so that legacy_cleanup_blocker(), which takes no path,
// finds the files of the test and not those of the user running it.
class DaemonConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. An earlier process may have had the same id and
    // left its folder, so the folder is cleared first.
    root_ = fs::temp_directory_path() / ("vellmor-daemon-config-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Copied into a string because setenv() may invalidate the pointer. The optional keeps "not
    // set" apart from "set to empty", and TearDown() restores whichever it was.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_xdg_) {
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    fs::remove_all(root_);
  }
  // Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
  // is closed and the text written out before the function returns.
  fs::path write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path data_dir() const { return root_ / "app.vellmor.desktop"; }

  fs::path root_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(DaemonConfigTest, CredentialPathAndIngestAddressFollowTheTables) {
  struct Case {
    std::string text;
    fs::path credential;  // relative to the configuration's folder unless absolute
    std::string ingest;
    bool cloud_enabled;
  };
  const std::string function = "https://us-central1-farm-7.cloudfunctions.net/RozuruvOdeVevurArur58213940";
  // Without a [cloud] table Cloud counts as off, and with one it is on unless `enabled` says
  // otherwise. An `ingest_url` of blanks counts as absent, so the address is built from the
  // project id, but any other value is kept as written, leading blank included. A key that is not
  // used, here `supabase_url`, may have the wrong type.
  const Case cases[] = {
      {"[storage]\ntimescale_api_url = \"http://localhost:3001\"\n", "edge-credentials.json",
       default_cloud_project_id().empty() ? ""
                                          : "https://us-central1-" + default_cloud_project_id() +
                                                ".cloudfunctions.net/RozuruvOdeVevurArur58213940",
       false},
      {"[cloud]\nproject_id = \"farm-7\"\n", "edge-credentials.json", function, true},
      {"[cloud]\nproject_id = \"farm-7\"\nenabled = false\n", "edge-credentials.json", function, false},
      {"[cloud]\nproject_id = \"farm-7\"\n[kyz_backend]\ningest_url = \"  \"\ncredential_path = \"keys/c.json\"\n",
       "keys/c.json", function, true},
      {"[cloud]\nproject_id = \"farm-7\"\n[kyz_backend]\ningest_url = \" https://ingest.example/x\"\n"
       "credential_path = \"/etc/vellmor/c.json\"\nsupabase_url = 3\n",
       "/etc/vellmor/c.json", " https://ingest.example/x", true},
  };
  const fs::path config = data_dir() / "config.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(config, c.text);
    auto settings = load_cloud_link_settings(config);
    ASSERT_TRUE(settings) << settings.error();
    // A relative path is taken from the configuration's folder, not the working directory:
    // "keys/c.json" becomes data_dir()/keys/c.json. An absolute one stays as it is.
    EXPECT_EQ(settings->credential_path, c.credential.is_absolute() ? c.credential : data_dir() / c.credential);
    EXPECT_EQ(settings->ingest_url, c.ingest);
    auto state = read_cloud_enrollment_state(config);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->cloud_enabled, c.cloud_enabled);
    EXPECT_FALSE(state->credential_present);
  }
}

TEST_F(DaemonConfigTest, UnreadableOrMistypedConfigurationsAreErrors) {
  const fs::path config = data_dir() / "config.toml";
  auto missing = read_cloud_enrollment_state(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not read " + config.string() + ": No such file or directory");

  // Three values of the wrong type and one syntax error; all must yield an error and not fall back
  // to defaults.
  for (const std::string text : {"[cloud]\nenabled = \"yes\"\n", "[kyz_backend]\ncredential_path = 5\n",
                                 "cloud = 1\n", "[cloud\n"}) {
    SCOPED_TRACE(text);
    write(config, text);
    auto state = read_cloud_enrollment_state(config);
    ASSERT_FALSE(state);
    // rfind() with position 0 matches at the start only, so this is a prefix test that leaves the
    // parser's own text open.
    EXPECT_EQ(state.error().rfind("Could not parse " + config.string() + ": ", 0), 0u) << state.error();
  }
}

TEST_F(DaemonConfigTest, OnlyARegularCredentialFileCountsAsPresent) {
  const fs::path config = write(data_dir() / "config.toml", "[kyz_backend]\ncredential_path = \"cred.json\"\n");
  fs::create_directories(data_dir() / "cred.json");
  EXPECT_FALSE(read_cloud_enrollment_state(config)->credential_present);
  // Removes the empty folder so that the name is free for the link.
  fs::remove(data_dir() / "cred.json");
  write(root_ / "real.json", "{}");
  fs::create_symlink(root_ / "real.json", data_dir() / "cred.json");
  // The link is followed, and what it points to decides.
  EXPECT_TRUE(read_cloud_enrollment_state(config)->credential_present);
}

// The steps build on each other: files written in one remain for the next, so their order matters.
TEST_F(DaemonConfigTest, LegacyCleanupIsRefusedWithTheEnrollmentTextOnlyWhenACredentialIsPresent) {
  EXPECT_EQ(legacy_cleanup_blocker(), macos_text);  // no data folder yet

  write(data_dir() / "edge-credentials.json", "{}");
  EXPECT_EQ(legacy_cleanup_blocker(), macos_text);  // no configuration file

  write(data_dir() / "config.toml", "[cloud]\nenabled = false\n");
  EXPECT_EQ(legacy_cleanup_blocker(), revoke_text);  // the credential decides, not `enabled`

  // The credential is still there, but a number for `enabled` makes the configuration unreadable,
  // and the enrollment text is then not given.
  write(data_dir() / "config.toml", "[cloud]\nenabled = 1\n");
  EXPECT_EQ(legacy_cleanup_blocker(), macos_text);  // cannot be read

  // Readable again, this time with the credential gone, so its absence alone decides the answer.
  write(data_dir() / "config.toml", "[storage]\n");
  fs::remove(data_dir() / "edge-credentials.json");
  EXPECT_EQ(legacy_cleanup_blocker(), macos_text);

  fs::remove(data_dir() / "config.toml");
  // A folder takes the configuration's place and the credential is put back, which leaves the
  // folder as the only reason for the answer.
  fs::create_directories(data_dir() / "config.toml");
  write(data_dir() / "edge-credentials.json", "{}");
  EXPECT_EQ(legacy_cleanup_blocker(), macos_text);  // not a regular file
}

}  // namespace
}  // namespace vellmor::edge_install
