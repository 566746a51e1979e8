/*
 * Reads an Edge's settings from compose/.env under a temporary folder and checks the JSON answer
 * or the exact error text. Most tests pass the folder to read_edge_config_in; the last one calls
 * read_edge_config, which finds the folder itself from XDG_DATA_HOME and config.toml.
 */
#include "vellmor/desktop/edge_config_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace vellmor::desktop {
namespace edge_config_file_test {

namespace fs = std::filesystem;

class ReadEdgeConfig : public ::testing::Test {
 protected:
  // Opening the stream truncates the file, so each case replaces the settings of the one before.
  void seed(const std::string& text) {
    fs::create_directories(tmp.path() / "compose");
    std::ofstream(tmp.path() / "compose" / ".env") << text;
  }
  ble::testing::TempDir tmp;
};

// Spaces around the equals sign and a carriage return are dropped. EDGE_ENDPOINT wins over the
// host and port keys, its host is lowercased, and the default port 443 is left out. An empty
// ANON_KEY counts as missing, while a quoted one is invalid because the quotes are kept.
TEST_F(ReadEdgeConfig, FromTheSeededEnvFile) {
  struct Case {
    std::string env;
    expected<std::string, std::string> answer;
  };
  const Case cases[] = {
      {"ANON_KEY=abc.DEF-1_~\n",
       R"({"supabaseUrl":"http://localhost:8000","anonKey":"abc.DEF-1_~","timescaleApiUrl":"http://localhost:3001"})"},
      {"# compose\nANON_KEY = key\r\nKONG_HTTP_PORT=8100\nTIMESCALE_API_PORT=3100\nEDGE_HOST=127.0.0.1\n",
       R"({"supabaseUrl":"http://127.0.0.1:8100","anonKey":"key","timescaleApiUrl":"http://127.0.0.1:3100"})"},
      {"ANON_KEY=key\nEDGE_ENDPOINT=https://Edge.Local:8443/\nKONG_HTTP_PORT=1\n",
       R"({"supabaseUrl":"https://edge.local:8443","anonKey":"key","timescaleApiUrl":"https://edge.local:8443"})"},
      {"ANON_KEY=key\nEDGE_ENDPOINT=https://192.168.1.20:443\n",
       R"({"supabaseUrl":"https://192.168.1.20","anonKey":"key","timescaleApiUrl":"https://192.168.1.20"})"},
      {"ANON_KEY=\nEDGE_HOST=localhost\n", make_unexpected(std::string("ANON_KEY not found in edge .env file"))},
      {"KONG_HTTP_PORT=8000\n", make_unexpected(std::string("ANON_KEY not found in edge .env file"))},
      {"ANON_KEY=\"quoted\"\n", make_unexpected(std::string("Edge returned an invalid public authentication key"))},
      {"ANON_KEY=key\nEDGE_HOST=192.168.1.20\n", make_unexpected(std::string("Remote Edge connections require HTTPS"))},
      {"ANON_KEY=key\nEDGE_ENDPOINT=https://edge.local/api\n",
       make_unexpected(std::string("Edge endpoint must be an origin without credentials, a path, or query"))},
      {"ANON_KEY=key\nEDGE_ENDPOINT=edge.local\n",
       make_unexpected(std::string("Edge endpoint must be a valid HTTP(S) origin"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    seed(c.env);
    EXPECT_EQ(read_edge_config_in(tmp.path()), c.answer);
  }
}

TEST_F(ReadEdgeConfig, AFileThatCannotBeReadNamesThePathAndTheReason) {
  const auto path = tmp.path() / "compose" / ".env";
  const auto failure = [&](const std::string& reason) {
    return "Failed to read edge config at " + path.string() + ": " + reason;
  };
  // Folds success and failure into one string; the "answered " prefix keeps a successful read from
  // passing as an error text.
  const auto answer = [&] {
    auto read = read_edge_config_in(tmp.path());
    return read ? "answered " + *read : read.error();
  };
  EXPECT_EQ(answer(), failure("No such file or directory"));
  // Puts a directory where the file should be, creating the missing compose folder on the way.
  fs::create_directories(path);
  EXPECT_EQ(answer(), failure("Is a directory"));
  fs::remove(path);
  // A link that points to itself can never be resolved, which gives a third failure, one that does
  // not depend on the user's permissions.
  fs::create_symlink(path, path);
  EXPECT_EQ(answer(), failure("Too many levels of symbolic links"));
}

// The two folders hold different keys, so the key in the answer tells which file was read.
TEST_F(ReadEdgeConfig, TheCommandReadsTheComposeFolderThatTheInstallRecorded) {
  const testing::ScopedEnv env({{"XDG_DATA_HOME", (tmp.path() / "share").string()}});
  const fs::path data_dir = tmp.path() / "share" / "app.vellmor.desktop";
  const fs::path installed = tmp.path() / "share" / "vellmor-edge" / "compose";
  fs::create_directories(data_dir / "compose");
  fs::create_directories(installed);
  std::ofstream(data_dir / "compose" / ".env") << "ANON_KEY=beside\n";
  std::ofstream(installed / ".env") << "ANON_KEY=installed\n";
  // Reads afresh on each call, so a change to config.toml shows without a restart.
  const auto anon_key = [] {
    auto read = read_edge_config();
    return read ? nlohmann::json::parse(*read)["anonKey"].get<std::string>() : read.error();
  };
  // With no config.toml yet, the compose folder in the data directory is used.
  EXPECT_EQ(anon_key(), "beside");
  // An absolute compose_dir takes precedence, although the data directory still has its own .env.
  std::ofstream(data_dir / "config.toml") << "[edge]\ncompose_dir = \"" << installed.string() << "\"\n";
  EXPECT_EQ(anon_key(), "installed");
  // A relative folder is not the install's: the data directory's own is read.
  std::ofstream(data_dir / "config.toml") << "[edge]\ncompose_dir = \"vellmor-edge/compose\"\n";
  EXPECT_EQ(anon_key(), "beside");
}

}  // namespace edge_config_file_test
}  // namespace vellmor::desktop
