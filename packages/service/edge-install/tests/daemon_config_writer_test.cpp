// The daemon configuration the desktop creates from its template and edits table by table: safe
// against links, a second creator and a failed write, and accepted by the daemon itself.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_install/daemon_config.hpp"

namespace vellmor::edge_install {
namespace config_writer_test {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using testing::error_of;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Drives ensure_daemon_config_file and set_daemon_config_table against a data directory inside a
// temporary folder, then judges them by what is left on disk: text, permission bits and leftover
// staging files. DaemonConfigFile redirects XDG_DATA_HOME before a test body runs, and
// DaemonConfigTable builds on it by creating the template file first, so its tests edit an
// existing document. The race and the failed write run in forked children, which report through
// their exit status because a gtest failure recorded in a child would not reach the parent. The
// last test hands the edited file to the daemon binary for its verdict.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a regular file of mode 0600 compares equal to 0600. If lstat fails, info stays zeroed and the
  // result is 0.
  return info.st_mode & 07777;
}

// Matches on the ".config-" prefix alone, so config.toml itself is not counted. The iterator
// throws when the folder is missing, so this is called only once the data folder exists.
std::vector<std::string> staging_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".config-")) found.push_back(entry.path().filename());
  }
  return found;
}

// Member order matters: tmp is built before the constructor body uses its path, and env is
// destroyed first, so XDG_DATA_HOME is restored before tmp goes.
class DaemonConfigFile : public ::testing::Test {
 protected:
  DaemonConfigFile() { env.set("XDG_DATA_HOME", (tmp.path() / "share").string()); }
  fs::path data_dir() const { return tmp.path() / "share" / "app.vellmor.desktop"; }
  fs::path config() const { return data_dir() / "config.toml"; }

  fixtures::TempDir tmp{"vellmor-daemon-config"};
  testing::ScopedEnvironment env;
};

TEST_F(DaemonConfigFile, AMissingFileIsCreatedFromTheTemplateInAPrivateFolder) {
  ::umask(022);
  // Under umask 022 a plain creation would give 0644 and 0755, so the 0600 and 0700 checked below
  // can only come from modes the writer asks for or sets itself.
  auto path = ensure_daemon_config_file();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, config());
  // The comparison with the template follows any edit of the template; the fixed size makes such
  // an edit fail here.
  EXPECT_EQ(daemon_config_template().size(), 176u);
  EXPECT_EQ(read_text(config()), daemon_config_template());
  EXPECT_TRUE(read_text(config()).starts_with("# Edge Server daemon config (created by Vellmor).\n"));
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_TRUE(staging_files(data_dir()).empty());
}

TEST_F(DaemonConfigFile, AnExistingFileIsMadePrivateAndKeptAsItIs) {
  write_text(config(), "[storage]\ntimescale_api_url = \"http://edge:3001\"\n");
  // Both modes are loosened explicitly, whatever umask is in force, so the test sees the call
  // tighten an existing file and folder without touching the text.
  fs::permissions(config(), fs::perms(0644));
  fs::permissions(data_dir(), fs::perms(0755));
  auto path = ensure_daemon_config_file();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(config()), "[storage]\ntimescale_api_url = \"http://edge:3001\"\n");
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
}

TEST_F(DaemonConfigFile, LinksAndFoldersInPlaceOfTheFileOrTheDataFolderAreRefused) {
  {
    write_text(tmp.path() / "real.toml", "[ble]\n");
    fs::create_directories(data_dir());
    fs::create_symlink(tmp.path() / "real.toml", config());
    auto path = ensure_daemon_config_file();
    EXPECT_EQ(error_of(path), "Refusing to use unsafe config file " + config().string());
    // The link still being there and its target unchanged show that the refusal neither replaced
    // the link nor wrote through it.
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_text(tmp.path() / "real.toml"), "[ble]\n");
    fs::remove(config());
  }
  {
    // A folder stands where the file belongs. It stays empty, which lets fs::remove delete it
    // afterwards.
    fs::create_directories(config());
    EXPECT_EQ(error_of(ensure_daemon_config_file()), "Refusing to use unsafe config file " + config().string());
    fs::remove(config());
  }
  {
    fs::remove_all(data_dir());
    fs::create_directories(tmp.path() / "elsewhere");
    // Only the last path component was removed, so its parent "share" is still there to hold the
    // link.
    fs::create_directory_symlink(tmp.path() / "elsewhere", data_dir());
    EXPECT_EQ(error_of(ensure_daemon_config_file()), "Refusing to use unsafe data directory " + data_dir().string());
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  }
}

TEST_F(DaemonConfigFile, ProcessesCreatingItAtOnceLeaveOneFileAndNoStagingFile) {
  for (int round = 0; round < 5; ++round) {
    // Removing the folder as well makes the children race to create the directory, not just the
    // file.
    fs::remove_all(data_dir());
    int gate[2];
    // The pipe is a starting gate: nobody writes to it, and a read returns 0 only when each copy
    // of the write end is closed.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child first closes its inherited write end. If it kept that copy, its own read and
      // those of its siblings would never see end of file, and the round would hang.
      if (pid == 0) {
        ::close(gate[1]);
        char go = 0;
        // All wait for the gate to close, then race.
        [[maybe_unused]] auto got = ::read(gate[0], &go, 1);
        // Losing the race still has to count as success with the same path. _exit then ends the
        // child without running destructors, so the fixture is torn down by the parent alone.
        auto path = ensure_daemon_config_file();
        ::_exit(path && *path == config() ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // WIFEXITED is tested first because the exit status means nothing for a child killed by a
      // signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(read_text(config()), daemon_config_template());
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_TRUE(staging_files(data_dir()).empty());
  }
}

class DaemonConfigTable : public DaemonConfigFile {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so each test can rely on
  // config.toml being there.
  void SetUp() override {
    auto path = ensure_daemon_config_file();
    ASSERT_TRUE(path) << path.error();
  }
};

TEST_F(DaemonConfigTable, ATableIsRewrittenSortedAndTheRestOfTheDocumentKept) {
  // The keys are given out of order on purpose, to show that the sorting is the writer's.
  const Pairs storage = {{"timescale_api_key", "reporting-key"}, {"supabase_url", "http://localhost:8000"}};
  ASSERT_TRUE(set_daemon_config_table(config(), "storage", storage));
  // timescale_api_url and the [ble] table are not in the pairs: they come from the template. The
  // template's leading comment line is gone, since the whole document is written anew from its
  // parsed values.
  EXPECT_EQ(read_text(config()),
            "[ble]\nauto_sync = true\n\n"
            "[storage]\nsupabase_url = 'http://localhost:8000'\ntimescale_api_key = 'reporting-key'\n"
            "timescale_api_url = 'http://localhost:3001'\n");
  // A key already there is replaced; a new table is added; other tables stay.
  ASSERT_TRUE(set_daemon_config_table(config(), "storage", Pairs{{"timescale_api_key", "second"}}));
  // An empty value is stored as an empty string and does not drop the key.
  ASSERT_TRUE(set_daemon_config_table(config(), "edge", Pairs{{"deployment_mode", "local"}, {"remote_host", ""}}));
  const std::string text = read_text(config());
  EXPECT_NE(text.find("timescale_api_key = 'second'"), std::string::npos) << text;
  EXPECT_EQ(text.find("reporting-key"), std::string::npos) << text;
  EXPECT_LT(text.find("[ble]"), text.find("[edge]"));
  EXPECT_LT(text.find("[edge]"), text.find("[storage]"));
  EXPECT_NE(text.find("remote_host = ''"), std::string::npos) << text;
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_TRUE(staging_files(data_dir()).empty());
}

TEST_F(DaemonConfigTable, ADamagedOrMistypedDocumentIsRefusedAndLeftByteForByte) {
  struct Case {
    std::string text;
    std::string table;
    std::string error_start;
  };
  // Only the start of each error is compared, as parser detail may follow. The first three are
  // valid TOML whose named key is an integer, an array of tables and a string. In the last, the
  // repeated key stands on the third line, which is the line reported.
  const std::vector<Case> cases = {
      {"storage = 1\n", "storage", "[storage] must be a TOML table"},
      {"[[storage]]\na = 1\n", "storage", "[storage] must be a TOML table"},
      {"edge = \"local\"\n[storage]\n", "edge", "[edge] must be a TOML table"},
      {"[storage\ntimescale_api_url = 1\n", "storage", "Failed to parse config: TOML parse error at line 1"},
      {"[storage]\na = 1\na = 2\n", "storage", "Failed to parse config: TOML parse error at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(config(), c.text);
    auto done = set_daemon_config_table(config(), c.table, Pairs{{"supabase_url", "http://localhost:8000"}});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    EXPECT_EQ(read_text(config()), c.text);
  }
  // A missing file is an error even with no pairs to set: editing never creates the document.
  fs::remove(config());
  EXPECT_EQ(error_of(set_daemon_config_table(config(), "storage", Pairs{})),
            "Failed to read config: No such file or directory");
}

TEST_F(DaemonConfigTable, AWriteThatFailsLeavesTheOldFileAndNoStagingFile) {
  const std::string before = read_text(config());
  // The limit and the ignored signal are process-wide, so they are set in a child and end with it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root writes anywhere: a file-size limit is what makes the new text fail to land.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 16 bytes returns an error and does not kill the process.
    // The 4096-byte value below is sure to cross that limit.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto done = set_daemon_config_table(config(), "storage", Pairs{{"supabase_anon_key", std::string(4096, 'k')}});
    ::_exit(!done && done.error().starts_with("Failed to write config: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(config()), before);
  EXPECT_TRUE(staging_files(data_dir()).empty());
}

TEST_F(DaemonConfigTable, TheDaemonAcceptsTheFileTheLocalInstallLeaves) {
  ASSERT_TRUE(set_daemon_config_table(config(), "storage",
                                      Pairs{{"supabase_url", "http://localhost:8000"},
                                            {"supabase_anon_key", "anon-key"},
                                            {"supabase_service_role_key", "service-key"},
                                            {"timescale_api_url", "http://localhost:3001"},
                                            {"timescale_api_key", "reporting-key"}}));
  // The three calls edit one file in turn, so each must keep the tables written before it for the
  // daemon to see them all.
  ASSERT_TRUE(set_daemon_config_table(
      config(), "edge",
      Pairs{{"compose_dir", (tmp.path() / "vellmor-edge" / "compose").string()}, {"deployment_mode", "local"},
            {"remote_host", ""}}));
  ASSERT_TRUE(set_daemon_config_table(config(), "chirpstack",
                                      Pairs{{"api_url", "http://localhost:8080"},
                                            {"api_token", "network-server-key"},
                                            {"application_id", "9750b9a0-0000-4000-a000-000000000002"}}));
  auto checked = testing::await_now(
      run_child({VELLMOR_EDGE_DAEMON_BIN, {"--check-config", "--config", config().string()}, {}, {}}));
  ASSERT_TRUE(checked) << checked.error();
  // Exit status 0 is the daemon's acceptance. On failure its two outputs and the file's text are
  // printed together.
  EXPECT_EQ(checked->exit_status, 0) << checked->out << checked->err << read_text(config());
}

}  // namespace config_writer_test
}  // namespace vellmor::edge_install
