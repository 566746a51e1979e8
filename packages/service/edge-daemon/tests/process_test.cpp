// The daemon as systemd runs it: exit statuses, the configuration files it refuses, readiness,
// watchdog and stop notifications, signals and the end of a critical task.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "harness.hpp"
#include "ns_standin.hpp"
#include "vellmor/bluez_testing/fake_bluez.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::Scratch;
namespace fs = std::filesystem;

// Ends with a newline so that tests can append further text to it. What they append opens with its
// own table header, since a bare key would still belong to [storage].
constexpr const char* minimal_config = "[storage]\ntimescale_api_url = \"http://127.0.0.1:3001\"\n";

// The multi-line form of an error chain, outermost message first: {"a", "b"} becomes "Error: a", a
// blank line, "Caused by:" and "    b". A chain of one has no "Caused by:" part, and an empty
// chain throws from at(0).
std::string error_report(const std::vector<std::string>& chain) {
  std::string report = "Error: " + chain.at(0) + "\n";
  if (chain.size() > 1) {
    report += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) report += "    " + chain[i] + "\n";
  }
  return report;
}

// The one-line form of the same chain, as a refused start-up reports it: {"a", "b"} becomes "a:
// b". The separator depends on whether text is still empty, so it goes between elements and not
// before the first.
std::string joined(const std::vector<std::string>& chain) {
  std::string text;
  for (const auto& element : chain) text += (text.empty() ? "" : ": ") + element;
  return text;
}

// The cases are command lines after which the daemon ends by itself, so no signal is sent and the
// exit status is simply awaited.
TEST(DaemonExitStatus, EachWayOfEndingGivesItsStatusAndText) {
  Scratch dir;
  const auto valid = dir.write("config.toml", minimal_config).string();
  const auto missing = (dir.path() / "missing.toml").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, when not starting with '~' (then: contained)
    // Follows the same '~' convention as out.
    std::string err;
  };
  // The statuses tell the endings apart: 2 for a command line that cannot be used, 78 for a
  // start-up refused over its configuration, 1 for a failed --check-config. The missing file
  // appears in both of the last two, with the same cause on one line and as a chain. With -V the
  // missing file does not matter.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "vellmor-edge-daemon 5.5.2\n", ""},
      {{"-V", "-c", missing}, 0, "vellmor-edge-daemon 5.5.2\n", ""},
      {{"--help"}, 0, "~System services should place this in a writable state directory.", ""},
      {{"-h"}, 0, "~Process-shared BLE adapter lock", ""},
      {{"--daemonize"}, 2, "", "~--daemonize"},
      {{"extra"}, 2, "", "~Usage: vellmor-edge-daemon"},
      {{"--config"}, 2, "", "~--config"},
      {{"--check-config=yes", "-c", valid}, 2, "", "~check-config"},
      {{"-c", missing}, 78, "",
       fmt::format("vellmor-edge-daemon configuration is invalid; service remains stopped: failed to read config: {}: "
                   "No such file or directory\n",
                   missing)},
      {{"--config=" + missing, "--check-config"}, 1, "",
       error_report({"failed to read config: " + missing, "No such file or directory"})},
      {{"--check-config", "-c", valid}, 0, "configuration is valid: " + valid + "\n", ""},
      {{"--config=" + valid, "--check-config", "--foreground"}, 0, "configuration is valid: " + valid + "\n", ""},
  };
  for (const auto& c : cases) {
    auto daemon = testing::start_daemon(c.args);
    ASSERT_TRUE(daemon);
    // Holds no value if the daemon is still running after 20 seconds, so it is asserted before it
    // is dereferenced.
    const auto status = daemon->wait_exit(20s);
    const auto where = fmt::format("args: {}", fmt::join(c.args, " "));
    ASSERT_TRUE(status) << where;
    EXPECT_EQ(*status, c.status) << where << "\nerr: " << daemon->err();
    // Both streams go through the same comparison, so output on the wrong stream fails a case as
    // well.
    for (const auto& [expected, actual] : {std::pair{c.out, daemon->out()}, std::pair{c.err, daemon->err()}}) {
      // front() may not be called on an empty string, so that is tested first; an empty
      // expectation then falls through to the exact comparison.
      if (!expected.empty() && expected.front() == '~') {
        EXPECT_NE(actual.find(expected.substr(1)), std::string::npos) << where << "\n" << actual;
      } else {
        EXPECT_EQ(actual, expected) << where;
      }
    }
  }
}

// The table above finds the sentence about the writable state directory in the --help text; here
// the same words must be absent from the -h text.
TEST(DaemonExitStatus, ShortHelpLeavesOutTheSecondParagraph) {
  auto daemon = testing::start_daemon({"-h"});
  ASSERT_TRUE(daemon);
  // The optional status is compared directly with 0: a daemon that has not ended in time gives no
  // value, which is unequal to 0 and fails too.
  ASSERT_EQ(daemon->wait_exit(20s), 0);
  EXPECT_EQ(daemon->out().find("writable state directory"), std::string::npos) << daemon->out();
}

// --check-config and a start-up refuse exactly the same files: the same table drives both.
TEST(DaemonConfigFiles, CheckAndStartUpRefuseTheSameFilesWithTheSameChain) {
  // The test works on a copy of the configuration files, which goes away with the scratch folder.
  Scratch dir;
  testing::copy_config_testdata(VELLMOR_EDGE_CONFIG_TESTDATA, dir.path());
  std::vector<fs::path> invalid;
  for (const auto& entry : fs::directory_iterator(dir.path() / "invalid")) {
    if (entry.path().extension() == ".toml") invalid.push_back(entry.path());
  }
  // Without a lower bound, an empty or wrongly copied folder would let the loop below pass without
  // checking anything.
  ASSERT_GE(invalid.size(), 25U);
  NotifySocket notify(dir.path() / "n.sock");
  for (const auto& file : invalid) {
    // replace_extension changes the path in place, so it is applied to a copy: x.toml leads to
    // x.expect beside it, while file keeps naming the configuration.
    auto expect_file = file;
    const auto chain = testing::read_expectation(expect_file.replace_extension(".expect"), dir.path().string());

    auto check = testing::start_daemon({"--check-config", "-c", file.string()});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->wait_exit(20s), 1) << file.filename();
    EXPECT_EQ(check->err(), error_report(chain)) << file.filename();
    EXPECT_EQ(check->out(), "") << file.filename();

    // The daemon is given a working notification socket so that a readiness message sent in spite
    // of the refusal would be seen.
    auto start = testing::start_daemon({"-c", file.string()}, {{"NOTIFY_SOCKET", notify.path().string()}});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->wait_exit(20s), 78) << file.filename();
    EXPECT_EQ(start->err(),
              "vellmor-edge-daemon configuration is invalid; service remains stopped: " + joined(chain) + "\n")
        << file.filename();
    // No waiting is needed: the process has already ended, and a datagram it had sent would be
    // queued on the test's socket by now.
    EXPECT_FALSE(notify.next(0ms).has_value()) << file.filename() << " notified systemd";
  }
}

TEST(DaemonConfigFiles, CheckAndStartUpAcceptTheSameFiles) {
  Scratch dir;
  testing::copy_config_testdata(VELLMOR_EDGE_CONFIG_TESTDATA, dir.path());
  // One port does for the whole test because the daemons run one after another, and each has ended
  // before the next is started.
  const auto port = fixtures::pick_free_port();
  std::vector<fs::path> valid;
  for (const auto& entry : fs::directory_iterator(dir.path() / "valid")) {
    if (entry.path().extension() != ".toml") continue;
    // A free port in place of the files' fixed one.
    auto text = testing::slurp(entry.path());
    // Files that do not contain this address pass through with their text unchanged.
    testing::replace_all(text, "127.0.0.1:9090", fmt::format("127.0.0.1:{}", port));
    // Writes over the copy under its own name, so entry.path() then names the changed file. The
    // write also sets its mode to 0600.
    dir.write("valid/" + entry.path().filename().string(), text);
    valid.push_back(entry.path());
  }
  ASSERT_GE(valid.size(), 4U);
  NotifySocket notify(dir.path() / "n.sock");
  // Files with a [ble] table start the BLE service, which needs an adapter: a fake BlueZ, no sensor in range.
  auto bluez = bluez_testing::FakeBluez::start({{"devices", nlohmann::json::array()}});
  ASSERT_TRUE(bluez) << bluez.error();
  for (const auto& file : valid) {
    auto check = testing::start_daemon({"--check-config", "-c", file.string()});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->wait_exit(20s), 0) << file.filename() << ": " << check->err();
    EXPECT_EQ(check->out(), "configuration is valid: " + file.string() + "\n");

    // The state folder lies inside the scratch folder and is removed with it. The daemons of this
    // loop use it in turn.
    auto start = testing::start_daemon({"-c", file.string(), "--sync-state-dir", (dir.path() / "state").string()},
                                       {{"NOTIFY_SOCKET", notify.path().string()},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", (*bluez)->address()}});
    ASSERT_TRUE(start);
    // SIGTERM is sent only after readiness: by default the signal kills a process that has not yet
    // set up its handling, and the status would not be 0.
    const auto ready = notify.next(20s);
    ASSERT_TRUE(ready) << file.filename() << ": " << start->err();
    EXPECT_EQ(ready->text, "READY=1\n");
    start->signal(SIGTERM);
    EXPECT_EQ(start->wait_exit(20s), 0) << file.filename() << ": " << start->err();
    EXPECT_NE(start->err().find("vellmor-edge-daemon stopped"), std::string::npos) << start->err();
    // Reading this message also empties the queue. Left there, it would be taken for the next
    // file's readiness message, as the socket is shared by the whole loop.
    const auto stopping = notify.next(1s);
    ASSERT_TRUE(stopping) << file.filename();
    EXPECT_EQ(stopping->text, "STOPPING=1\n") << file.filename();
  }
}

// WATCHDOG_USEC is in microseconds: 600000 is 600 ms, and half of that gives the 300 ms expected
// both in the ping count and in the log line.
TEST(DaemonNotifications, ReadyThenWatchdogAtHalfTheTimeThenStoppingOnSigterm) {
  Scratch dir;
  const auto config = dir.write("config.toml", minimal_config);
  NotifySocket notify(dir.path() / "n.sock");
  // WATCHDOG_PID has to name the daemon itself, whose process id is not known before it is
  // started. The shell's exec keeps the process id, so the value it has just set stays right.
  auto daemon = testing::start_daemon_with_watchdog_pid(
      {"-c", config.string()}, {{"NOTIFY_SOCKET", notify.path().string()}, {"WATCHDOG_USEC", "600000"}});
  ASSERT_TRUE(daemon);
  const auto ready = notify.next(20s);
  ASSERT_TRUE(ready) << daemon->err();
  EXPECT_EQ(ready->text, "READY=1\n");

  // Pings every 300 ms from the start: about seven within two seconds. Counting over a window
  // rather than timing single gaps keeps a slow test machine from failing it.
  const auto window_end = ready->at + 2s;
  int pings = 0;
  for (;;) {
    // The cast drops fractions of a millisecond, so with less than 1 ms left this is 0 and the
    // loop ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window_end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    // Waits for no longer than the rest of the window, so a missing ping cannot stretch the count
    // past two seconds.
    const auto message = notify.next(left);
    if (!message) break;
    ASSERT_EQ(message->text, "WATCHDOG=1\n");
    ++pings;
  }
  // 2000 ms / 300 ms gives 6 or 7 pings, and the bounds leave one to spare on either side. Pinging
  // at the full 600 ms would give about 3 and fail here; pinging every 200 ms would give about 10
  // and fail the upper bound.
  EXPECT_GE(pings, 5) << "pings slower than half of WATCHDOG_USEC";
  EXPECT_LE(pings, 8) << "pings faster than half of WATCHDOG_USEC";
  EXPECT_NE(daemon->err().find("systemd watchdog enabled interval_ms=300"), std::string::npos) << daemon->err();

  daemon->signal(SIGTERM);
  // Pings sent between the end of the window and the handling of SIGTERM may be queued ahead of
  // the stop message, so they are skipped; other texts fail the test.
  for (;;) {
    const auto message = notify.next(10s);
    ASSERT_TRUE(message) << "no STOPPING=1\n" << daemon->err();
    if (message->text == "STOPPING=1\n") break;
    ASSERT_EQ(message->text, "WATCHDOG=1\n");
  }
  EXPECT_EQ(daemon->wait_exit(20s), 0) << daemon->err();
  // 700 ms spans two ping intervals of 300 ms. A ping sent after the stop message but before the
  // exit would already be queued and be returned at once.
  EXPECT_FALSE(notify.next(700ms).has_value()) << "a ping after STOPPING=1";
  const auto err = daemon->err();
  EXPECT_NE(err.find("INFO vellmor_edge_daemon: received shutdown signal (SIGTERM)"), std::string::npos) << err;
  EXPECT_NE(err.find("INFO vellmor_edge_daemon: vellmor-edge-daemon stopped"), std::string::npos) << err;
}

// A stop in the middle of a scan leaves the adapter's stop of it under way; its answer comes
// late, and the daemon ends only once it has come, not with it still due to a runtime that is gone.
TEST(DaemonStop, TheCancelledScanIsStoppedOnTheAdapterBeforeTheDaemonEnds) {
  Scratch dir;
  // The scan window of 10 seconds is long enough for the signal, sent as soon as the scan is
  // reported, to arrive while the scan is still running.
  const auto config = dir.write("config.toml", std::string(minimal_config) + "[ble]\nscan_window_secs = 10\n");
  // The fake adapter takes 1500 ms to answer the stop, so a daemon that did not wait for the
  // answer would end before the cleanup line checked below is logged.
  auto bluez =
      bluez_testing::FakeBluez::start({{"devices", nlohmann::json::array()}, {"stop_discovery_delay_ms", 1500}});
  ASSERT_TRUE(bluez) << bluez.error();
  // The cleanup line is logged at debug level, so the filter raises the scanner to debug and
  // leaves the rest at info.
  auto daemon = testing::start_daemon(
      {"-c", config.string(), "--sync-state-dir", (dir.path() / "state").string()},
      {{"DBUS_SYSTEM_BUS_ADDRESS", (*bluez)->address()}, {"VELLMOR_LOG", "info,vellmor_core::ble::scanner=debug"}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_output("BLE scan started, window = ", 20s)) << daemon->err();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait_exit(20s), 0) << daemon->err();
  // One call exactly: cancelling the scan must reach the adapter, and the shutdown must not stop
  // the same scan a second time.
  EXPECT_EQ((*bluez)->count_calls("StopDiscovery"), 1u);
  const auto err = daemon->err();
  const auto cleaned = err.find("DEBUG vellmor_core::ble::scanner: cancelled BLE scan stopped during cleanup");
  ASSERT_NE(cleaned, std::string::npos) << err;
  // The position in the log stands for the order of events: the adapter's answer is dealt with
  // before the daemon reports its own end.
  EXPECT_LT(cleaned, err.find("INFO vellmor_edge_daemon: vellmor-edge-daemon stopped")) << err;
}

TEST(DaemonNotifications, UnreachableSocketIsWarnedAboutAndTheDaemonRunsOn) {
  Scratch dir;
  const auto config = dir.write("config.toml", minimal_config);
  // Nothing binds nobody.sock, so sending to it fails. 200000 microseconds make a ping due every
  // 100 ms, so three failures take well under a second of the ten allowed below.
  auto daemon = testing::start_daemon_with_watchdog_pid(
      {"-c", config.string()}, {{"NOTIFY_SOCKET", (dir.path() / "nobody.sock").string()}, {"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_output("failed to notify systemd of readiness", 20s)) << daemon->err();
  // Failed pings are retried at every interval.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t warnings = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto err = daemon->err();
    // err() is searched from its beginning in each round, so the count starts again at 0;
    // otherwise earlier warnings would be counted twice.
    warnings = 0;
    for (auto at = err.find("failed to ping the systemd watchdog"); at != std::string::npos;
         at = err.find("failed to ping the systemd watchdog", at + 1)) {
      ++warnings;
    }
    if (warnings >= 3) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(warnings, 3U) << daemon->err();
  // A wait of 0 ms only looks: no value means the process is still running, so the failed
  // notifications have not ended it.
  EXPECT_EQ(daemon->wait_exit(0ms), std::nullopt) << "the daemon ended";
  // SIGINT must lead to the same orderly end with status 0 that other tests check with SIGTERM.
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait_exit(20s), 0) << daemon->err();
  EXPECT_NE(daemon->err().find("received shutdown signal (SIGINT)"), std::string::npos) << daemon->err();
}

TEST(DaemonLogging, AConfigurationOthersCanReadIsWarnedAboutWithItsMode) {
  struct Case {
    mode_t mode;
    bool warned;
  };
  // 0644 lets group and others read, 0640 the group alone, and either is enough for the warning.
  // 0600 is the counter-case that must stay silent.
  for (const auto& c : {Case{0644, true}, Case{0640, true}, Case{0600, false}}) {
    Scratch dir;
    const auto config = dir.write("config.toml", minimal_config, c.mode);
    NotifySocket notify(dir.path() / "n.sock");
    auto daemon = testing::start_daemon({"-c", config.string()}, {{"NOTIFY_SOCKET", notify.path().string()}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(notify.next(20s)) << daemon->err();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(20s), 0);
    // {:o} prints the mode in octal without a leading zero, so 0644 is expected as mode=644.
    const auto line = fmt::format(
        "WARN vellmor_edge_daemon: configuration file is readable by group or other users path={} mode={:o}",
        config.string(), c.mode);
    // Compares presence with expectation, so a needless warning for 0600 fails just as a missing
    // one for 0640 does.
    EXPECT_EQ(daemon->err().find(line) != std::string::npos, c.warned) << daemon->err();
  }
}

TEST(DaemonLogging, TheEnvironmentFilterWinsAndBadDirectivesOfTheFileAreNamed) {
  Scratch dir;
  // One usable directive, warn, and one with an unknown level. The second is to be named in a
  // warning while the first still takes effect.
  const auto config =
      dir.write("config.toml", std::string(minimal_config) + "[service]\nlog_level = \"warn,vellmor_edge_daemon=loud\"\n");
  NotifySocket notify(dir.path() / "n.sock");
  // Both runs use the same file; only VELLMOR_LOG differs, so the differences in output come from
  // the filter.
  for (const bool env_filter : {false, true}) {
    std::map<std::string, std::string> env{{"NOTIFY_SOCKET", notify.path().string()}};
    if (env_filter) env["VELLMOR_LOG"] = "debug";
    auto daemon = testing::start_daemon({"-c", config.string()}, env);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(notify.next(20s)) << daemon->err();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(20s), 0);
    // Takes the stop message off the shared socket, so that the second run's wait for readiness
    // cannot be met by it.
    ASSERT_TRUE(notify.next(1s));  // STOPPING=1
    const auto err = daemon->err();
    // With the environment filter set, the file's directives are not used and the bad one is not
    // reported. The debug and info lines below then appear; under the file's warn both are held
    // back.
    EXPECT_EQ(err.find("ignoring `vellmor_edge_daemon=loud`: ") != std::string::npos, !env_filter) << err;
    EXPECT_EQ(err.find("DEBUG vellmor_edge_daemon: no [[kyz_links]] configured") != std::string::npos, env_filter)
        << err;
    EXPECT_EQ(err.find("INFO vellmor_edge_daemon: vellmor-edge-daemon starting") != std::string::npos, env_filter)
        << err;
  }
}

// An [api] table the server refuses before binding is a configuration error: a restart would only
// refuse it again, so the start-up ends with 78 before readiness. --check-config, which checks the
// file alone, still accepts it.
TEST(DaemonExitStatus, AnApiTableTheServerRefusesEndsTheStartUpWith78) {
  Scratch dir;
  struct Case {
    std::string api;
    std::string reason;
  };
  // Each entry breaks one rule and keeps to the others, so that a single reason is expected. The
  // first shows that the default token is recognised despite capitals and surrounding spaces; the
  // third, that a host name is not accepted where an address is needed.
  const std::vector<Case> cases = {
      {"bind = \"127.0.0.1:9\"\ntoken = \"  Change-Me \"\n",
       "api.token is missing or uses an insecure default (e.g. change-me). Generate a random token (Edge tray "
       "recreates config with a secure token) and restart the daemon."},
      {"bind = \"0.0.0.0:9\"\ntoken = \"a-random-token-for-tests\"\n",
       "api.bind '0.0.0.0:9' is not loopback; set api.tls_cert and api.tls_key (plain HTTP on non-loopback is "
       "refused)"},
      {"bind = \"localhost:9\"\ntoken = \"a-random-token-for-tests\"\n",
       "invalid api.bind address 'localhost:9': invalid socket address syntax"},
      {"token = \"a-random-token-for-tests\"\ntls_cert = \"/etc/vellmor/cert.pem\"\n",
       "api.tls_cert and api.tls_key must both be set (or both omitted)"},
  };
  NotifySocket notify(dir.path() / "n.sock");
  for (const auto& c : cases) {
    const auto config = dir.write("config.toml", std::string(minimal_config) + "[api]\n" + c.api);
    auto daemon = testing::start_daemon({"-c", config.string()}, {{"NOTIFY_SOCKET", notify.path().string()}});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->wait_exit(20s), 78) << c.api << daemon->err();
    // The whole error output is compared, so a log line written before the refusal would fail this
    // too.
    EXPECT_EQ(daemon->err(), "vellmor-edge-daemon configuration is invalid; service remains stopped: " + c.reason + "\n");
    EXPECT_FALSE(notify.next(0ms).has_value()) << c.api << " notified systemd";

    auto check = testing::start_daemon({"--check-config", "-c", config.string()});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->wait_exit(20s), 0) << c.api << check->err();
  }
}

// The network server client's gRPC half is a module beside the program. An installation without
// it is told by --check-config when the file asks for commissioning; a running daemon answers
// each call with the failure and loads the module at the next call once it is there.
TEST(DaemonNetworkServerModule, AMissingModuleIsNamedByTheCheckAndLoadedOnceItIsInstalled) {
  Scratch dir;
  // The program where it finds no module beside it (a hard link, so the sanitizers' settings
  // and libraries stay as built).
  const auto program = dir.path() / "bin/vellmor-edge-daemon";
  fs::create_directories(program.parent_path());
  std::error_code linked;
  // Taking an error code keeps a failed link, as between two file systems, from throwing; the
  // program is then copied instead.
  fs::create_hard_link(VELLMOR_EDGE_DAEMON_BIN, program, linked);
  if (linked) fs::copy_file(VELLMOR_EDGE_DAEMON_BIN, program);
  // The module's place is relative to the program's folder. The path is normalised because its
  // text is compared with the one in the daemon's messages.
  const auto module = (program.parent_path() / VELLMOR_CHIRPSTACK_MODULE_RELPATH).lexically_normal();
  const auto built_module =
      (fs::path(VELLMOR_EDGE_DAEMON_BIN).parent_path() / VELLMOR_CHIRPSTACK_MODULE_RELPATH).lexically_normal();
  // Checked first so that a module that was not built shows up here and not as a failed load after
  // the installation step.
  ASSERT_TRUE(fs::is_regular_file(built_module)) << built_module;
  ASSERT_FALSE(fs::exists(module));

  auto standin = testing::NsStandin::start(testing::kStandinToken);
  ASSERT_NE(standin, nullptr);
  const auto port = fixtures::pick_free_port();
  const std::string token = "a-random-token-for-tests";
  const auto config = dir.write(
      "config.toml", fmt::format("{}[api]\nbind = \"127.0.0.1:{}\"\ntoken = \"{}\"\n[chirpstack]\napi_url = \"{}\"\n"
                                 "api_token = \"{}\"\n",
                                 minimal_config, port, token, standin->url(), testing::kStandinToken));
  // Runs the program in the scratch folder; start_daemon would run the built one, which has its
  // module. EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns
  // a value; a failed start gives null, which the callers assert on.
  const auto check = [&] {
    auto checked = fixtures::ServiceProcess::start({program.string(), {"--check-config", "-c", config.string()}, {}});
    EXPECT_TRUE(checked) << checked.error();
    return checked ? std::move(*checked) : nullptr;
  };
  auto missing = check();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->wait_exit(20s), 1);
  EXPECT_EQ(missing->out(), "");
  const std::string refusal =
      "Error: [chirpstack] is set, and commissioning needs the network server client, which cannot be loaded\n\n"
      "Caused by:\n    cannot load the ChirpStack client " +
      module.string() + ": ";
  // rfind from position 0 matches only at the start of the text. What follows the prefix is the
  // loader's own wording, so just the reason in it is looked for.
  EXPECT_EQ(missing->err().rfind(refusal, 0), 0U) << missing->err();
  EXPECT_NE(missing->err().find("No such file or directory"), std::string::npos) << missing->err();

  auto started = fixtures::ServiceProcess::start(
      {program.string(), {"-c", config.string(), "--sync-state-dir", (dir.path() / "state").string()}, {}});
  ASSERT_TRUE(started) << started.error();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_port(port, 20s)) << daemon.err();
  // Asks the running daemon for a device's join status, which it can answer only through the
  // network server client. A failed HTTP call gives a default reply, so the checks on it fail and
  // nothing is dereferenced.
  const auto join_status = [&] {
    fixtures::HttpCall call;
    call.url = fmt::format("http://127.0.0.1:{}/api/v1/devices/lora-join-status/70b3d57ed00003e8", port);
    call.headers = {"Authorization: Bearer " + token};
    auto reply = fixtures::http_call(call);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : fixtures::HttpReply{};
  };
  // The second attempt shows that the daemon survives a failed load and reports it again in the
  // same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto failed = join_status();
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_NE(failed.body.find("cannot load the ChirpStack client " + module.string()), std::string::npos)
        << failed.body;
  }
  // The failures arose inside the daemon: no request had reached the network server.
  EXPECT_TRUE(standin->calls().empty());

  fs::create_directories(module.parent_path());
  // The module appears at the very path named in the failures, while the daemon that reported them
  // keeps running.
  fs::create_symlink(built_module, module);
  const auto answered = join_status();
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, R"({"dev_eui":"70b3d57ed00003e8","joined":false,"dev_addr":null})");
  // Exactly one request arrives, for the call made after the installation; the two that failed are
  // not sent later.
  EXPECT_EQ(standin->methods(), std::vector<std::string>{"/api.DeviceService/GetActivation"});
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(20s), 0) << daemon.err();

  // The same configuration that was refused at the start now passes, so the module alone made the
  // difference.
  auto installed = check();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->wait_exit(20s), 0) << installed->err();
  EXPECT_EQ(installed->out(), "configuration is valid: " + config.string() + "\n");
}

// A port that is taken may be free at the next start: that end is a failure systemd restarts.
TEST(DaemonSupervision, AnApiServerThatCannotBindEndsTheDaemonWithStatusOne) {
  Scratch dir;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor listens on it until the test ends,
  // so the daemon's own bind to that port must fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto config = dir.write("config.toml", fmt::format("{}[api]\nbind = \"127.0.0.1:{}\"\ntoken = \"a-random-token\"\n",
                                                           minimal_config, taken.local_endpoint().port()));
  NotifySocket notify(dir.path() / "n.sock");
  auto daemon = testing::start_daemon({"-c", config.string()}, {{"NOTIFY_SOCKET", notify.path().string()}});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->wait_exit(20s), 1);
  // Readiness does not wait for the API server's bind, so it is announced even here, unlike with a
  // refused [api] table. Both messages are read after the exit, since they stay queued on the
  // test's socket.
  const auto ready = notify.next(1s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text, "READY=1\n");
  const auto stopping = notify.next(1s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, "STOPPING=1\n");

  const auto err = daemon->err();
  const auto api_error =
      err.find("ERROR vellmor_edge_daemon: API server exited with error error=\"Address already in use\"");
  const auto critical = err.find(
      "ERROR vellmor_edge_daemon: critical task stopped; exiting so the supervisor restarts the daemon "
      "task=\"API server\"");
  // The final report comes last: first the server's own error, then the note that a critical task
  // has stopped, then the error the process ends with.
  const auto report = err.find("Error: API server stopped while the daemon was running\n");
  ASSERT_NE(api_error, std::string::npos) << err;
  ASSERT_NE(critical, std::string::npos) << err;
  ASSERT_NE(report, std::string::npos) << err;
  EXPECT_LT(api_error, critical);
  EXPECT_LT(critical, report);
  // This line belongs to an orderly stop and must not appear when the daemon ends because of a
  // failure.
  EXPECT_EQ(err.find("vellmor-edge-daemon stopped"), std::string::npos) << err;
}

}  // namespace
}  // namespace vellmor::edge
