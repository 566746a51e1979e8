#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "crash_test_support.hpp"

namespace vellmor::crash_report {
namespace {

using namespace std::chrono_literals;
using testing::parse_envelope;
using testing::Recorder;

std::optional<int> run_probe(const std::string& mode, std::uint16_t port, const std::filesystem::path& dir,
                             std::string* out = nullptr) {
  auto probe = fixtures::ServiceProcess::start({CRASH_PROBE_BIN, {mode, std::to_string(port), dir.string()}, {}});
  if (!probe) return std::nullopt;
  auto status = (*probe)->wait_exit(30s);
  if (out != nullptr) *out = (*probe)->out();
  return status;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) found.push_back(entry.path());
  return found;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::uintptr_t hex(const std::string& text) { return static_cast<std::uintptr_t>(std::stoull(text, nullptr, 16)); }

TEST(CrashTest, AFaultLeavesARecordThatTheNextStartDeliversWithItsFramesAndRemoves) {
  const testing::TempDir dir;
  const auto crash_dir = dir.path() / "data" / "crash-reports";
  std::string out;
  // The crashing process reaches no service: the record is all it leaves.
  ASSERT_EQ(run_probe("segv", 1, crash_dir, &out), 128 + SIGSEGV) << out;
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(out, m, std::regex("FAULT_AT 0x([0-9a-f]+)"));
    return m;
  }();
  ASSERT_FALSE(found.empty()) << out;
  const std::uintptr_t fault_function = hex(found[1]);

  EXPECT_EQ(mode_of(dir.path() / "data"), 0700U);
  EXPECT_EQ(mode_of(crash_dir), 0700U);
  const auto records = files_in(crash_dir);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(std::regex_match(records[0].filename().string(), std::regex("[0-9a-f]{32}\\.crash")));
  EXPECT_EQ(mode_of(records[0]), 0600U);

  auto recorder = Recorder::start();
  ASSERT_TRUE(recorder);
  auto settings = testing::settings_for(recorder->port());
  settings.crash_dir = crash_dir;
  auto client = Client::create(settings);
  const auto requests = recorder->wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  const auto event = parse_envelope(requests[0]["body"]).event;
  EXPECT_EQ(event["event_id"], records[0].stem().string());
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["platform"], "native");
  // The crashed process's own release.
  EXPECT_EQ(event["release"], "5.5.1");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["value"], "Segmentation fault");
  EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  const auto& frames = exception["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2U) << exception;
  // Innermost last: the faulting instruction, inside the function that wrote through the pointer.
  const auto innermost = hex(frames.back()["instruction_addr"].get<std::string>());
  EXPECT_GE(innermost, fault_function) << exception;
  EXPECT_LT(innermost, fault_function + 1024) << exception;

  EXPECT_TRUE(fixtures::eventually([&] { return files_in(crash_dir).empty(); }, 10s, 20ms));
  ASSERT_TRUE(client->flush(5s));
  EXPECT_EQ(client->stats().sent, 1U);
}

TEST(CrashTest, AnUncaughtExceptionIsDeliveredBeforeTheAbortWithItsTypeAndNamedFrames) {
  const testing::TempDir dir;
  auto recorder = Recorder::start();
  ASSERT_TRUE(recorder);
  ASSERT_EQ(run_probe("throw", recorder->port(), dir.path()), 128 + SIGABRT);
  const auto requests = recorder->wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  const auto event = parse_envelope(requests[0]["body"]).event;
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "5.5.1");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "probe failure");
  EXPECT_EQ(exception["mechanism"]["type"], "terminate");
  std::vector<std::string> names;
  for (const auto& frame : exception["stacktrace"]["frames"]) names.push_back(frame.value("function", ""));
  // Named by the dynamic symbol tables: the probe's (exported), libc's and the C++ library's.
  const auto outer = std::find(names.begin(), names.end(), "__libc_start_main");
  const auto thrower = std::find(names.begin(), names.end(), "vellmor_probe_throw");
  const auto inner = std::find(names.begin(), names.end(), "__cxa_throw");
  ASSERT_NE(outer, names.end()) << exception;
  ASSERT_NE(thrower, names.end()) << exception;
  ASSERT_NE(inner, names.end()) << exception;
  EXPECT_LT(outer, thrower) << "innermost last";
  EXPECT_LT(thrower, inner) << "innermost last";
  // Reported already: the abort left no record behind.
  EXPECT_TRUE(files_in(dir.path()).empty());
}

}  // namespace
}  // namespace vellmor::crash_report
