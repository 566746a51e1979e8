// The shipped systemd unit: systemd accepts it, it runs the daemon with a command line the daemon
// accepts, and it keeps an invalid configuration (exit 78) from being restarted.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "harness.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono_literals;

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
  const std::regex line("^" + key + "=(.*)$", std::regex::multiline);
  return std::regex_search(unit, match, line) ? match[1].str() : std::string();
}

TEST(SystemdUnit, SystemdAcceptsItAndItRunsTheDaemonAsTheDaemonExpects) {
  testing::Scratch dir;
  auto unit = testing::slurp(VELLMOR_EDGE_DAEMON_UNIT);
  ASSERT_FALSE(unit.empty());
  EXPECT_EQ(unit_value(unit, "Type"), "notify");
  EXPECT_EQ(unit_value(unit, "RestartPreventExitStatus"), "78");
  EXPECT_EQ(unit_value(unit, "Restart"), "on-failure");
  EXPECT_FALSE(unit_value(unit, "WatchdogSec").empty());
  EXPECT_EQ(unit.find("ExecStartPre"), std::string::npos) << "a failing pre-step would be restarted";

  // The unit as installed with the program where this build put it.
  testing::replace_all(unit, "/usr/bin/vellmor-edge-daemon", VELLMOR_EDGE_DAEMON_BIN);
  const auto copy = dir.write("vellmor-edge-daemon.service", unit, 0644);
  int status = -1;
  const auto report = run("systemd-analyze verify '" + copy.string() + "'", status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report, "");

  // Its command line, pointed at a valid file, passes the daemon's own check.
  auto exec = unit_value(unit, "ExecStart");
  const auto config = dir.write("config.toml", "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\n");
  testing::replace_all(exec, "/etc/vellmor/config.toml", config.string());
  std::vector<std::string> args;
  std::istringstream words(exec);
  for (std::string word; words >> word;) args.push_back(word);
  ASSERT_GE(args.size(), 2U);
  args.erase(args.begin());
  args.push_back("--check-config");
  auto daemon = testing::start_daemon(args);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->wait_exit(20s), 0) << daemon->err();
  EXPECT_EQ(daemon->out(), "configuration is valid: " + config.string() + "\n");
}

}  // namespace
}  // namespace vellmor::edge
