// The shipped deployment files as cmake --install leaves them: systemd accepts the unit, its
// ExecStart runs the installed program, which accepts the example configuration, and an invalid
// configuration (exit 78) is not restarted. The example configuration starts the daemon once its
// placeholder token is replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <regex>

#include <fmt/format.h>

#include "harness.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"
#include "vellmor/edge_daemon/daemon.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the command through the shell and returns its output, with the error output mixed in. The
// status is the raw value from pclose, not an exit code, so compare it with 0 only. It is left
// untouched if the pipe cannot be opened, hence the -1 that callers start with.
std::string run(const std::string& command, int& status) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    status = ::pclose(pipe);
  }
  return out;
}

std::string unit_value(const std::string& unit, const std::string& key) {
  std::smatch match;
  // The multiline flag lets ^ and $ match at every line, and the first matching line wins. The key
  // goes into the pattern as it is, so it must hold no regex characters. A missing key and an
  // empty value both give an empty string.
  const std::regex line("^" + key + "=(.*)$", std::regex::multiline);
  return std::regex_search(unit, match, line) ? match[1].str() : std::string();
}

// Splits at white space alone; quotes have no meaning here, so a quoted argument containing a
// blank would come out as several words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(InstalledUnit, SystemdAcceptsItAndItRunsTheInstalledProgram) {
  testing::Scratch prefix;
  int status = -1;
  // Installs just this component into a scratch folder, so the system itself is not touched. The
  // install step does not build, so the build folder must be complete beforehand.
  const auto installed = run(fmt::format("'{}' --install '{}' --prefix '{}' --component edge-daemon",
                                         VELLMOR_CMAKE_COMMAND, VELLMOR_BUILD_DIR, prefix.path().string()),
                             status);
  ASSERT_EQ(status, 0) << installed;
  const auto program = prefix.path() / "bin/vellmor-edge-daemon";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program << " not installed:\n" << installed;
  // The network server client's gRPC half, where the program looks for it.
  const auto grpc_half = (program.parent_path() / VELLMOR_CHIRPSTACK_MODULE_RELPATH).lexically_normal();
  EXPECT_TRUE(fs::is_regular_file(grpc_half)) << grpc_half << " not installed:\n" << installed;
  const auto unit_path = prefix.path() / "lib/systemd/system/vellmor-edge-daemon.service";
  const auto unit = testing::slurp(unit_path);
  ASSERT_FALSE(unit.empty()) << unit_path << " not installed:\n" << installed;

  EXPECT_EQ(unit_value(unit, "Type"), "notify");
  EXPECT_EQ(unit_value(unit, "Restart"), "on-failure");
  // With Restart=on-failure, a bad configuration would otherwise be started again and again. The
  // unit and the program have to agree on this status, so it is compared with the constant.
  EXPECT_EQ(unit_value(unit, "RestartPreventExitStatus"), std::to_string(exit_config_invalid));
  EXPECT_FALSE(unit_value(unit, "WatchdogSec").empty());
  EXPECT_EQ(unit.find("ExecStartPre"), std::string::npos) << "a failing pre-step would be restarted";
  auto args = words(unit_value(unit, "ExecStart"));
  ASSERT_GE(args.size(), 2U);
  // The unit must name the program under the prefix it was installed to, not a fixed system path.
  EXPECT_EQ(args[0], program.string());

  // scripts/install-deps installs it (Debian package systemd).
  run("command -v systemd-analyze", status);
  ASSERT_EQ(status, 0) << "systemd-analyze is missing";
  const auto report = run("systemd-analyze verify '" + unit_path.string() + "'", status);
  EXPECT_EQ(status, 0) << report;
  // An exit status of 0 is not enough, since systemd-analyze can print warnings and still succeed.
  EXPECT_EQ(report, "");

  // The installed program with the unit's command line, on the installed example, passes its check.
  const auto example = prefix.path() / "share/doc/vellmor-edge-daemon/config.toml";
  ASSERT_TRUE(fs::exists(example)) << installed;
  // The program is passed to the process separately, so its name is dropped from the arguments.
  args.erase(args.begin());
  // Only the configuration path is swapped for the installed example; the unit's other arguments
  // reach the program as they are.
  for (auto& arg : args) {
    if (arg == "/etc/vellmor/config.toml") arg = example.string();
  }
  args.push_back("--check-config");
  auto check = fixtures::ServiceProcess::start({program.string(), args, {}});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)->wait_exit(20s), 0) << (*check)->err();
  EXPECT_EQ((*check)->out(), "configuration is valid: " + example.string() + "\n");
}

TEST(ExampleConfig, ChecksAsShippedRefusesItsPlaceholderTokenAndServesWithARealOne) {
  testing::Scratch dir;
  auto text = testing::slurp(VELLMOR_EDGE_DAEMON_EXAMPLE_CONFIG);
  // The line breaks around the names make sure that the sections are active and not commented out.
  ASSERT_NE(text.find("\n[api]\n"), std::string::npos);
  ASSERT_NE(text.find("\n[ble]\n"), std::string::npos);
  ASSERT_NE(text.find("timescale_api_url = \"http://127.0.0.1:"), std::string::npos);

  auto check = testing::start_daemon({"--check-config", "-c", VELLMOR_EDGE_DAEMON_EXAMPLE_CONFIG});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->wait_exit(20s), 0) << check->err();
  EXPECT_EQ(check->out(), fmt::format("configuration is valid: {}\n", VELLMOR_EDGE_DAEMON_EXAMPLE_CONFIG));

  const auto port = fixtures::pick_free_port();
  // The free port goes in before both runs, so an occupied port cannot be the reason for the
  // refusal; the placeholder token is the only thing left to object to.
  testing::replace_all(text, "bind = \"127.0.0.1:9090\"", fmt::format("bind = \"127.0.0.1:{}\"", port));
  const auto shipped = dir.write("shipped.toml", text);
  auto refused = testing::start_daemon({"-c", shipped.string()});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->wait_exit(20s), exit_config_invalid);
  EXPECT_NE(refused->err().find("api.token is missing or uses an insecure default"), std::string::npos)
      << refused->err();

  const std::string token = "4f9c2a7e1b6d8035c9e2f41a7b3d6e80";
  testing::replace_all(text, "token = \"change-me\"", fmt::format("token = \"{}\"", token));
  const auto config = dir.write("config.toml", text);
  // An imitation of BlueZ that knows no devices. The daemon finds it through
  // DBUS_SYSTEM_BUS_ADDRESS, so the test needs no Bluetooth adapter and leaves the machine's own
  // bus alone.
  auto bluez = bluez_testing::FakeBluez::start({{"devices", nlohmann::json::array()}});
  ASSERT_TRUE(bluez) << bluez.error();
  auto daemon = testing::start_daemon({"-c", config.string(), "--sync-state-dir", (dir.path() / "state").string()},
                                      {{"DBUS_SYSTEM_BUS_ADDRESS", (*bluez)->address()}});
  ASSERT_TRUE(daemon);
  // The requests below would be refused if they were sent before the daemon listens.
  ASSERT_TRUE(daemon->wait_for_port(port, 20s)) << daemon->err();
  int status = -1;
  const auto url = fmt::format("http://127.0.0.1:{}/api/v1/status", port);
  // curl adds a blank and the HTTP status after the body, which is why the answer is checked by
  // its ending. The doubled braces are fmt's way of writing single ones.
  const auto answer = run(fmt::format("curl -s -w ' %{{http_code}}' -H 'Authorization: Bearer {}' {}", token, url), status);
  EXPECT_EQ(status, 0) << answer;
  EXPECT_TRUE(answer.ends_with(" 200")) << answer;
  // The same address without the token. The body is thrown away, so the output is the bare status
  // code.
  EXPECT_EQ(run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {}", url), status), "401");
  daemon->signal(SIGTERM);
  // Status 0 shows that SIGTERM led to an orderly stop; a process killed by the signal would not
  // exit with 0.
  EXPECT_EQ(daemon->wait_exit(20s), 0) << daemon->err();
}

}  // namespace
}  // namespace vellmor::edge
