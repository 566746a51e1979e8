// Where the desktop finds the Edge daemon's API: the environment, then the daemon's config.toml
// under the user's configuration folder, with the loopback and HTTPS rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "../src/commission/daemon_target.hpp"
#include "scoped_env.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::desktop {
namespace daemon_target_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// These texts are compared in full, by both the URL check and the target tests, so a change of
// wording in the code has to be made here too.
constexpr const char* kWrongScheme = "Daemon API URL must be http or https";
constexpr const char* kNotLoopback = "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)";
constexpr const char* kNoToken =
    "Edge daemon API token is empty in config.toml. Open Edge Server setup and ensure [api].token is set.";

std::string outcome(const expected<DaemonApiTarget, std::string>& target) {
  if (!target) return "error: " + target.error();
  return target->base_url + " with " + target->token;
}

TEST(DaemonApiUrl, OnlyLoopbackHostsMayUsePlainHttp) {
  struct Case {
    std::string url;
    std::optional<std::string> error;  // none: accepted
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090", std::nullopt},
      {"http://localhost:9090/prefix", std::nullopt},
      {"http://LOCALHOST:9090", std::nullopt},
      {"http://[::1]:9090", std::nullopt},
      {"https://192.168.1.10:9443", std::nullopt},
      {"https://edge.example.org", std::nullopt},
      {"http://192.168.1.10:9090", kNotLoopback},
      {"http://127.0.0.2:9090", kNotLoopback},
      {"http://127.0.0.1.example.org", kNotLoopback},
      {"http://localhost.example.org", kNotLoopback},
      {"ws://127.0.0.1:9090", kWrongScheme},
      {"ftp://127.0.0.1", kWrongScheme},
      {"mailto:edge@example.org", kWrongScheme},
      {"127.0.0.1:9090", "Invalid daemon API URL"},
      {"", "Invalid daemon API URL"},
      {"http://", "Invalid daemon API URL"},
      {"http://exa mple.org", "Invalid daemon API URL"},
      {"https://[::1", "Invalid daemon API URL"},
  };
  for (const auto& c : cases) {
    const auto checked = check_daemon_api_url(c.url);
    if (c.error) {
      // An assertion, not an expectation, because error() may not be read from a result that holds
      // a value.
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), *c.error) << c.url;
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so error() isn't touched
      // for an accepted URL.
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    }
  }
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder and has no
// config file until it calls write_config.
class DaemonTarget : public ::testing::Test {
 protected:
  fs::path config_file(const fs::path& config_home) const { return config_home / "vellmor" / "config.toml"; }
  // Replaces any earlier file, which lets a loop call it once per case. The stream is a temporary
  // that closes at the end of its statement, so the text is on disk before the path is returned.
  fs::path write_config(const std::string& text) const {
    const auto file = config_file(dir.path() / "xdg");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
  }
  // Points the environment at the folder write_config uses. emplace leaves an XDG_CONFIG_HOME that
  // is already there alone, and the map is taken by value, so a case's own table entry isn't
  // changed.
  Env with_config(Env env = {}) const {
    env.emplace("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    return env;
  }

  fixtures::TempDir dir{"vellmor-daemon-target"};
};

TEST_F(DaemonTarget, TheEnvironmentWinsOnlyWhenBothItsValuesAreThere) {
  // The file's port and token differ from those in the cases below, so each outcome shows which
  // source was used.
  write_config("[api]\nbind = \"127.0.0.1:7000\"\ntoken = \"file-token\"\n");
  const std::string from_file = "http://127.0.0.1:7000 with file-token";
  struct Case {
    std::string name;
    Env env;
    std::string outcome;
  };
  const Case cases[] = {
      {"both, trimmed", {{"VELLMOR_DAEMON_API_URL", " http://127.0.0.1:9191/// "}, {"VELLMOR_DAEMON_API_TOKEN", "\t env-token \n"}},
       "http://127.0.0.1:9191 with env-token"},
      {"path prefix", {{"VELLMOR_DAEMON_API_URL", "https://edge.example.org/daemon/"}, {"VELLMOR_DAEMON_API_TOKEN", "t"}},
       "https://edge.example.org/daemon with t"},
      {"LAN over http", {{"VELLMOR_DAEMON_API_URL", "http://192.168.1.10:9090"}, {"VELLMOR_DAEMON_API_TOKEN", "t"}},
       std::string("error: ") + kNotLoopback},
      {"LAN over https", {{"VELLMOR_DAEMON_API_URL", "https://192.168.1.10:9090"}, {"VELLMOR_DAEMON_API_TOKEN", "t"}},
       "https://192.168.1.10:9090 with t"},
      {"not a URL", {{"VELLMOR_DAEMON_API_URL", "http://exa mple"}, {"VELLMOR_DAEMON_API_TOKEN", "t"}},
       "error: Invalid daemon API URL"},
      {"token blank", {{"VELLMOR_DAEMON_API_URL", "http://127.0.0.1:9191"}, {"VELLMOR_DAEMON_API_TOKEN", "  "}}, from_file},
      {"URL only slashes", {{"VELLMOR_DAEMON_API_URL", " // "}, {"VELLMOR_DAEMON_API_TOKEN", "t"}}, from_file},
      {"token unset", {{"VELLMOR_DAEMON_API_URL", "http://127.0.0.1:9191"}}, from_file},
      {"URL unset", {{"VELLMOR_DAEMON_API_TOKEN", "t"}}, from_file},
      // A half-set environment is no error even when its URL would be refused.
      {"bad URL, no token", {{"VELLMOR_DAEMON_API_URL", "http://192.168.1.10"}, {"VELLMOR_DAEMON_API_TOKEN", ""}}, from_file},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(resolve_daemon_api_target(config::fixed_env(with_config(c.env)))), c.outcome) << c.name;
  }
}

TEST_F(DaemonTarget, TheConfigTableGivesTheBaseUrl) {
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"no bind", "[api]\ntoken = \"k\"\n", "http://127.0.0.1:9090 with k"},
      {"bind not a string", "[api]\nbind = 9191\ntoken = \"k\"\n", "http://127.0.0.1:9090 with k"},
      {"IPv4 wildcard", "[api]\nbind = \"0.0.0.0:9090\"\ntoken = \"k\"\n", "http://127.0.0.1:9090 with k"},
      {"IPv6 wildcard", "[api]\nbind = \"[::]:9090\"\ntoken = \"k\"\n", "http://127.0.0.1:9090 with k"},
      {"IPv6 loopback", "[api]\nbind = \"[::1]:9090\"\ntoken = \"k\"\n", "http://[::1]:9090 with k"},
      {"https URL with slash", "[api]\nbind = \"https://edge.lan:9443/\"\ntoken = \"k\"\n", "https://edge.lan:9443 with k"},
      {"http URL on the LAN", "[api]\nbind = \"http://edge.lan:9090\"\ntoken = \"k\"\n", std::string("error: ") + kNotLoopback},
      {"LAN address", "[api]\nbind = \"192.168.1.4:9090\"\ntoken = \"k\"\n", std::string("error: ") + kNotLoopback},
      // The file's token is used as written.
      {"token kept as is", "[api]\ntoken = \" spaced \"\n", "http://127.0.0.1:9090 with  spaced "},
      {"inline table", "api = { token = \"k\", bind = \"localhost:9191\" }\n", "http://localhost:9191 with k"},
      {"other tables ignored", "[storage]\ntoken = \"no\"\n[api]\ntoken = \"k\"\n[ble]\nscan_window_secs = 10\n",
       "http://127.0.0.1:9090 with k"},
      {"no [api]", "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\n", std::string("error: ") + kNoToken},
      {"empty token", "[api]\nbind = \"127.0.0.1:9090\"\ntoken = \"\"\n", std::string("error: ") + kNoToken},
      {"token not a string", "[api]\ntoken = 42\n", std::string("error: ") + kNoToken},
      {"api not a table", "api = \"127.0.0.1:9090\"\n", std::string("error: ") + kNoToken},
      {"empty file", "", std::string("error: ") + kNoToken},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    EXPECT_EQ(outcome(resolve_daemon_api_target(config::fixed_env(with_config()))), c.outcome) << c.name;
  }
}

TEST_F(DaemonTarget, FilesThatCannotBeReadOrParsedNameTheirPathButNeverTheirSecrets) {
  const auto path = config_file(dir.path() / "xdg").string();
  const std::string unreadable = "error: Cannot read Edge daemon config at " + path +
                                 ". Start Edge Server, or set VELLMOR_DAEMON_API_URL and VELLMOR_DAEMON_API_TOKEN.";
  // Has to run before the first write_config, as it relies on the file not being there.
  EXPECT_EQ(outcome(resolve_daemon_api_target(config::fixed_env(with_config()))), unreadable) << "no file";
  // The byte 0xff can't occur in UTF-8, and such a file gets the same message as a missing one.
  write_config(std::string("[api]\ntoken = \"k\xff\"\n"));
  EXPECT_EQ(outcome(resolve_daemon_api_target(config::fixed_env(with_config()))), unreadable) << "not UTF-8";

  struct Case {
    std::string name;
    std::string text;
    std::string starts;  // after "Cannot parse Edge daemon config at {path}: "
  };
  // Each text contains the secret, so the search below has something to find if a parse message
  // quotes the source. Only the start of the message is fixed; the rest is the parser's own
  // wording.
  const Case cases[] = {
      {"unterminated token", "[api]\nbind = \"127.0.0.1:9090\"\ntoken = \"hunter2-secret\n",
       "TOML parse error at line 3, column"},
      {"unclosed header", "[api\ntoken = \"hunter2-secret\"\n", "TOML parse error at line 1, column"},
      {"repeated key", "[api]\ntoken = \"hunter2-secret\"\ntoken = \"hunter2-secret\"\n", "TOML parse error at line 3"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    const auto got = outcome(resolve_daemon_api_target(config::fixed_env(with_config())));
    const std::string prefix = "error: Cannot parse Edge daemon config at " + path + ": " + c.starts;
    // substr shortens itself to what is there, so a message shorter than the prefix fails the
    // comparison instead of throwing.
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.name << ": " << got;
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(DaemonTarget, TheConfigFolderIsAnAbsoluteXdgConfigHomeElseHomeDotConfig) {
  // Two config files with different tokens and no bind, so the token in the outcome tells which
  // folder was read.
  const auto home = dir.path() / "home";
  fs::create_directories(home / ".config" / "vellmor");
  std::ofstream(home / ".config" / "vellmor" / "config.toml") << "[api]\ntoken = \"home-token\"\n";
  write_config("[api]\ntoken = \"xdg-token\"\n");
  struct Case {
    std::string name;
    Env env;
    std::string outcome;
  };
  // An empty or relative XDG_CONFIG_HOME is passed over as if unset. Without HOME to fall back on,
  // the error is about the folder, not about an unreadable file.
  const Case cases[] = {
      {"XDG first", with_config({{"HOME", home.string()}}), "http://127.0.0.1:9090 with xdg-token"},
      {"relative XDG", {{"XDG_CONFIG_HOME", "relative/xdg"}, {"HOME", home.string()}},
       "http://127.0.0.1:9090 with home-token"},
      {"empty XDG", {{"XDG_CONFIG_HOME", ""}, {"HOME", home.string()}}, "http://127.0.0.1:9090 with home-token"},
      {"HOME only", {{"HOME", home.string()}}, "http://127.0.0.1:9090 with home-token"},
      {"neither", {{"XDG_CONFIG_HOME", "relative"}}, "error: Cannot locate Edge Server config directory"},
      {"nothing", {}, "error: Cannot locate Edge Server config directory"},
  };
  for (const auto& c : cases) {
    // The environment is passed as it stands, not through with_config, which would add
    // XDG_CONFIG_HOME where a case leaves it out and hide the fallback to HOME.
    EXPECT_EQ(outcome(resolve_daemon_api_target(config::fixed_env(c.env))), c.outcome) << c.name;
  }
}

TEST_F(DaemonTarget, TheProcessEnvironmentIsWhatTheCommandReads) {
  write_config("[api]\nbind = \"127.0.0.1:7000\"\ntoken = \"file-token\"\n");
  {
    // The block ends this environment before the next one is set up, so the two don't overlap.
    testing::ScopedEnv env({{"VELLMOR_DAEMON_API_URL", "http://localhost:9292/"},
                            {"VELLMOR_DAEMON_API_TOKEN", "process-token"},
                            {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}});
    EXPECT_EQ(outcome(resolve_daemon_api_target()), "http://localhost:9292 with process-token");
  }
  // Both daemon variables are given as nullopt so that values set on the machine running the tests
  // can't win over the file.
  testing::ScopedEnv env({{"VELLMOR_DAEMON_API_URL", std::nullopt},
                          {"VELLMOR_DAEMON_API_TOKEN", std::nullopt},
                          {"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}});
  EXPECT_EQ(outcome(resolve_daemon_api_target()), "http://127.0.0.1:7000 with file-token");
}

}  // namespace daemon_target_test
}  // namespace vellmor::desktop
