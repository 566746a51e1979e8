/*
 * Runs a private dbus-daemon and a Python script that plays BlueZ, both fed from files in a fresh
 * temporary directory. FakeBluez::start brings them up in that order, waits for each to report
 * itself, and only then redirects this process's system bus address. The queries rest on command,
 * which runs one dbus-send process per question and parses the JSON it prints. The destructor
 * deals with the address first, then stops the script and the daemon and removes the directory.
 */
#include "vellmor/bluez_testing/fake_bluez.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace vellmor::bluez_testing {

namespace {

using namespace std::chrono_literals;

// dbus-daemon refuses what no rule allows, so the policy has to let the script own org.bluez and
// let clients call it.
std::string bus_config(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>vellmor-test</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

expected<std::unique_ptr<FakeBluez>, std::string> FakeBluez::start(const nlohmann::json& scenario) {
  // Built first so that an early return below destroys it, which stops whatever already runs and
  // removes the directory.
  std::unique_ptr<FakeBluez> fake(new FakeBluez());
  // mkdtemp writes the chosen name over the X's, so pattern holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vellmor-bluez-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return make_unexpected(std::string("mkdtemp failed"));
  fake->dir_ = pattern;
  const auto config = fake->dir_ / "bus.conf";
  const auto socket = fake->dir_ / "bus";
  // These temporary streams close at the end of their statements, so both files are complete
  // before a process reads them.
  std::ofstream(config) << bus_config(socket);
  std::ofstream(fake->dir_ / "scenario.json") << scenario.dump();
  fake->address_ = "unix:path=" + socket.string();

  auto daemon = fixtures::ServiceProcess::start(
      {"/usr/bin/dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"}, {}});
  if (!daemon) return make_unexpected("dbus-daemon: " + daemon.error());
  fake->daemon_ = std::move(*daemon);
  // The daemon prints its address once it listens; a client started earlier might find no socket.
  if (!fake->daemon_->wait_for_output("unix:", 10s)) {
    return make_unexpected("dbus-daemon did not start: " + fake->daemon_->err());
  }

  // The script gets the address explicitly, because this process's own variable is changed only
  // after READY.
  auto python = fixtures::ServiceProcess::start({"/usr/bin/python3",
                                                 {VELLMOR_FAKE_BLUEZ_SCRIPT, (fake->dir_ / "scenario.json").string()},
                                                 {{"DBUS_SYSTEM_BUS_ADDRESS", fake->address_}}});
  if (!python) return make_unexpected("fake BlueZ: " + python.error());
  fake->fake_ = std::move(*python);
  if (!fake->fake_->wait_for_output("READY", 15s)) return make_unexpected("fake BlueZ did not start: " + fake->fake_->err());

  // If the variable was unset, old_address_ stays empty and the destructor unsets it again.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) fake->old_address_ = old;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fake->address_.c_str(), 1);
  return fake;
}

FakeBluez::~FakeBluez() {
  if (old_address_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // The script is stopped before the bus it is connected to.
  for (auto* process : {fake_.get(), daemon_.get()}) {
    if (process == nullptr) continue;
    process->signal(SIGTERM);
    if (!process->wait_exit(5s)) process->signal(SIGKILL);
  }
  fake_.reset();
  daemon_.reset();
  // With an error code remove_all reports a failure without throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

expected<nlohmann::json, std::string> FakeBluez::command(const nlohmann::json& command) {
  auto send = fixtures::ServiceProcess::start({"/usr/bin/dbus-send",
                                               {"--bus=" + address_, "--print-reply=literal", "--dest=org.bluez",
                                                "/org/vellmor/fake", "org.vellmor.FakeBluez1.Command",
                                                "string:" + command.dump()},
                                               {}});
  if (!send) return make_unexpected(send.error());
  auto status = (*send)->wait_exit(10s);
  if (status != 0) return make_unexpected("dbus-send failed: " + (*send)->err());
  // Literal output is the bare answer string without type names or quotes, so it parses as JSON
  // once the leading blanks are gone.
  auto out = (*send)->out();
  const auto start = out.find_first_not_of(" \t\n");
  if (start == std::string::npos) return make_unexpected(std::string("empty answer"));
  try {
    return nlohmann::json::parse(out.substr(start));
  } catch (const std::exception& e) {
    return make_unexpected(std::string("bad answer: ") + e.what() + ": " + out);
  }
}

std::vector<std::string> FakeBluez::calls() {
  auto answer = command({{"op", "calls"}});
  if (!answer) return {};
  return answer->get<std::vector<std::string>>();
}

std::vector<std::string> FakeBluez::connected() {
  auto answer = command({{"op", "connected"}});
  // The failure becomes a list entry, so a test that expects an empty list fails and shows why.
  if (!answer) return {"(no answer: " + answer.error() + ")"};
  return answer->get<std::vector<std::string>>();
}

std::size_t FakeBluez::count_calls(std::string_view prefix) {
  std::size_t n = 0;
  // rfind from position 0 tests only the start, so the prefix "WriteValue " counts the writes to
  // all devices.
  for (const auto& call : calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace vellmor::bluez_testing
