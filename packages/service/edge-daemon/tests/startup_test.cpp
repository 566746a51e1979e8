// The pure parts of start-up: the command line, the daemon's paths and the watchdog condition.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "vellmor/edge_daemon/cli.hpp"
#include "vellmor/edge_daemon/state_paths.hpp"
#include "vellmor/edge_daemon/systemd_notify.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono_literals;

// Puts a program name in front of the arguments, since parse_cli takes the whole command line with
// the name first. If the parser refuses the line, the check fails with its error text and a
// default Cli comes back, so the caller's own comparison still runs instead of reading an empty
// optional.
Cli cli_of(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/vellmor-edge-daemon");
  auto parsed = parse_cli(args);
  EXPECT_TRUE(parsed.cli) << parsed.err;
  return parsed.cli.value_or(Cli{});
}

TEST(CommandLine, OptionsInEitherFormGiveTheirValuesAsWritten) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  // The fields of each expected Cli are the configuration path, the check-only flag, the sync
  // state folder, the radio lock path and the foreground flag. Relative paths such as "../lock"
  // must come back exactly as typed; nothing is resolved against the working folder here.
  const std::vector<Case> cases = {
      {{}, Cli{}},
      {{"--foreground"}, Cli{std::nullopt, false, std::nullopt, std::nullopt, true}},
      {{"-c", "/tmp/a.toml"}, Cli{"/tmp/a.toml", false, std::nullopt, std::nullopt, false}},
      {{"--config=/tmp/a.toml"}, Cli{"/tmp/a.toml", false, std::nullopt, std::nullopt, false}},
      {{"--config", "rel/a.toml", "--check-config"}, Cli{"rel/a.toml", true, std::nullopt, std::nullopt, false}},
      {{"--sync-state-dir=state", "--radio-lock-path", "../lock"}, Cli{std::nullopt, false, "state", "../lock", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_of(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(CommandLine, MalformedLinesEndWithStatusTwoAndUsage) {
  // In order: an unknown long option, a stray word, an option without its value, a flag that is
  // given a value, an unknown short option, and a second word after --config has taken "a".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--daemonize"}, {"stray"}, {"-c"}, {"--foreground=true"}, {"-x"}, {"--config", "a", "b"}}) {
    std::vector<std::string> full{"vellmor-edge-daemon"};
    full.insert(full.end(), args.begin(), args.end());
    const auto parsed = parse_cli(full);
    EXPECT_FALSE(parsed.cli) << ::testing::PrintToString(args);
    EXPECT_EQ(parsed.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(parsed.err.find("Usage: vellmor-edge-daemon [OPTIONS]"), std::string::npos) << parsed.err;
    EXPECT_EQ(parsed.out, "");
  }
}

TEST(CommandLine, HelpListsEveryOptionAndVersionNamesTheProgram) {
  const auto help = parse_cli({"d", "--help"});
  // Help gives status 0 but no Cli, so a caller has to test for the Cli, not the status, to know
  // whether to go on and start.
  EXPECT_FALSE(help.cli);
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"Edge Server BLE sync daemon", "-c,--config CONFIG", "Path to the TOML configuration file",
                           "--check-config", "Validate the configuration and exit without starting the service",
                           "--sync-state-dir SYNC_STATE_DIR",
                           "Durable BLE retry state. Defaults to the user's XDG state directory",
                           "--radio-lock-path RADIO_LOCK_PATH", "Process-shared BLE adapter lock.",
                           "System services should place this in a writable state directory.", "--foreground",
                           "Run in foreground (don't daemonize)", "-V,--version"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  const auto version = parse_cli({"d", "-V"});
  EXPECT_EQ(version.status, 0);
  // The name is fixed in the program: the first argument was "d", yet the full name is printed.
  // The version is spelled out, so this line changes together with the program's version.
  EXPECT_EQ(version.out, "vellmor-edge-daemon 5.5.2\n");
}

TEST(DaemonPaths, SyncStateFolderComesFromTheFirstSourceThatIsSet) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Cli cli;
    Env env;
    std::string sync_state_dir;
    std::string radio_lock_path;
  };
  // The option wins, then XDG_STATE_HOME, then .local/state under HOME, then a ble-sync-state
  // folder beside the configuration file. An empty variable counts as unset, so the second row
  // falls through to HOME and the third to /etc/vellmor. The lock follows the chosen folder unless
  // it has an option of its own.
  const std::vector<Case> cases = {
      {Cli{}, {{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/vellmor/ble-sync",
       "/xdg/vellmor/ble-sync/ble-radio.lock"},
      {Cli{}, {{"XDG_STATE_HOME", ""}, {"HOME", "/var/lib/x"}}, "/var/lib/x/.local/state/vellmor/ble-sync",
       "/var/lib/x/.local/state/vellmor/ble-sync/ble-radio.lock"},
      {Cli{}, {{"HOME", ""}}, "/etc/vellmor/ble-sync-state", "/etc/vellmor/ble-sync-state/ble-radio.lock"},
      {Cli{"config.toml", false, std::nullopt, std::nullopt, false}, {}, "ble-sync-state",
       "ble-sync-state/ble-radio.lock"},
      {Cli{"/", false, std::nullopt, std::nullopt, false}, {}, "./ble-sync-state", "./ble-sync-state/ble-radio.lock"},
      {Cli{"/srv/v/c.toml", false, "/state", std::nullopt, false}, {{"XDG_STATE_HOME", "/xdg"}}, "/state",
       "/state/ble-radio.lock"},
      {Cli{std::nullopt, false, std::nullopt, "/run/lock/ble", false}, {{"HOME", "/h"}},
       "/h/.local/state/vellmor/ble-sync", "/run/lock/ble"},
  };
  for (const auto& c : cases) {
    // The lookup reads the case's map instead of the real environment, so the result does not
    // depend on who runs the test. It keeps "absent" and "set but empty" apart, and the resolver
    // has to treat both alike.
    const auto paths = resolve_daemon_paths(c.cli, [&c](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(paths.config_path, c.cli.config.value_or("/etc/vellmor/config.toml"));
    EXPECT_EQ(paths.sync_state_dir, c.sync_state_dir);
    EXPECT_EQ(paths.radio_lock_path, c.radio_lock_path);
  }
}

TEST(Watchdog, EnabledOnlyForAPositiveTimeMeantForThisProcess) {
  const pid_t self = ::getpid();
  const std::string me = std::to_string(self);
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> interval;
  };
  // The interval is half the given time in whole microseconds: 20000000 gives 10 s, 3001 gives
  // 1500 and 1 gives 0, which is still an interval and not "off". A leading plus is accepted in
  // the time but not in the process id. 4294967296 is 2^32, one more than 32 bits can hold, and
  // must be refused rather than wrapped.
  const std::vector<Case> cases = {
      {"20000000", me, 10s},
      {"+20000000", me, 10s},
      {"3001", me, 1500us},
      {"1", me, 0us},
      {"0", me, std::nullopt},
      {"-5", me, std::nullopt},
      {"12ms", me, std::nullopt},
      {"", me, std::nullopt},
      {"20000000", std::nullopt, std::nullopt},
      {std::nullopt, me, std::nullopt},
      {"20000000", std::to_string(self + 1), std::nullopt},
      {"20000000", "+" + me, std::nullopt},
      {"20000000", "4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    // The views point into the strings of the case, which outlive the call.
    const auto usec = c.usec ? std::optional<std::string_view>(*c.usec) : std::nullopt;
    const auto pid = c.pid ? std::optional<std::string_view>(*c.pid) : std::nullopt;
    EXPECT_EQ(watchdog_interval(usec, pid, self), c.interval) << c.usec.value_or("unset") << " " << c.pid.value_or("unset");
  }
}

}  // namespace
}  // namespace vellmor::edge
