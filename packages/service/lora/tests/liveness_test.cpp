/*
 * Checks the heartbeat file, the health check that reads it, and the watchdog that ends the
 * process when progress stops. Tests that build a Liveness inject a ManualUnixClock, so ages are
 * exact numbers and do not depend on how fast the machine runs. The writer tests call
 * write_heartbeat and then inspect bytes, mode and inode at the path; the reader tests plant the
 * bytes by hand, so the two sides are pinned separately. The last tests run the coroutines on real
 * I/O threads, with a callback standing in for the process exit.
 */
#include "vellmor/lora/liveness.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/lora/background_tasks.hpp"

namespace vellmor::lora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Base of the expected ages and file contents, in Unix seconds. The tests state their values as
// offsets from it.
constexpr std::uint64_t kNow = 1'772'352'000;

// A wall clock in whole seconds that moves only when told to.
struct ManualUnixClock {
  // Shared, so the closure from function() reads the same counter even if this object is copied or
  // gone; atomic, because I/O threads load it while the test thread advances it.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kNow);
  UnixClock function() const {
    return [now = now] { return now->load(); };
  }
};

class LivenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vellmor-lora-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern holds the real folder name only after this
    // call. The folder gets mode 0700, unlike the world-writable one a later test sets up.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // Owner rights come back first, since remove_all cannot empty a folder it may not write to or
    // search.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that the file exists.
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next line runs.
  static void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // lstat reports on a link itself and not on its target. The mask drops the file type but keeps
  // the setuid, setgid and sticky bits, so comparing with 0600 rules those out too.
  static mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }

  fs::path dir;
  ManualUnixClock clock;
};

TEST_F(LivenessTest, HeartbeatIsThePrivateDecimalTimeReplacedByRename) {
  Liveness liveness(dir / "alive", clock.function());
  EXPECT_EQ(liveness.last_progress(), kNow);
  EXPECT_FALSE(fs::exists(dir / "alive"));  // creating the state writes nothing

  *clock.now += 42;
  write_heartbeat(liveness);
  EXPECT_EQ(liveness.last_progress(), kNow + 42);
  EXPECT_EQ(content_of(dir / "alive"), std::to_string(kNow + 42));
  EXPECT_EQ(mode_of(dir / "alive"), 0600U);

  // A link planted at the path is replaced, never written through.
  put(dir / "victim", "keep");
  fs::remove(dir / "alive");
  // The old heartbeat had to be removed first, because create_symlink fails on an existing name.
  fs::create_symlink(dir / "victim", dir / "alive");
  *clock.now += 1;
  write_heartbeat(liveness);
  EXPECT_FALSE(fs::is_symlink(dir / "alive"));
  EXPECT_EQ(content_of(dir / "alive"), std::to_string(kNow + 43));
  EXPECT_EQ(content_of(dir / "victim"), "keep");
  // Nothing but the two names is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(LivenessTest, ProgressWithinTheSameSecondLeavesTheFileAlone) {
  Liveness liveness(dir / "alive", clock.function());
  write_heartbeat(liveness);
  // A rename puts another file, and so another inode, under the name, while an untouched file
  // keeps its number. Equal contents alone could not tell the two apart.
  const auto inode = [&] {
    struct stat status {};
    EXPECT_EQ(::lstat((dir / "alive").c_str(), &status), 0);
    return status.st_ino;
  };
  const auto first = inode();
  write_heartbeat(liveness);
  EXPECT_EQ(inode(), first);  // no new file renamed over it

  *clock.now += 1;
  write_heartbeat(liveness);
  // The numbers must differ: the old file still occupies its inode while the replacement is being
  // written.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(content_of(dir / "alive"), std::to_string(kNow + 1));
}

TEST_F(LivenessTest, MissingFolderIsCreatedPrivate) {
  Liveness liveness(dir / "lora" / "alive", clock.function());
  write_heartbeat(liveness);
  EXPECT_EQ(mode_of(dir / "lora"), 0700U);
  EXPECT_EQ(content_of(dir / "lora" / "alive"), std::to_string(kNow));
}

TEST_F(LivenessTest, UnwritableHeartbeatWarnsAndStillCountsAsProgress) {
  const fs::path open_dir = dir / "open";
  fs::create_directory(open_dir);
  // This is 0777 without the sticky bit, so other users could swap files in the folder. The write
  // is refused even though the process has the rights to do it.
  fs::permissions(open_dir, fs::perms::all);
  Liveness liveness(open_dir / "alive", clock.function());
  *clock.now += 5;

  fixtures::LogCapture capture;
  write_heartbeat(liveness);
  // Progress is kept in memory apart from the file, so a bad folder does not make a working
  // consumer look overdue.
  EXPECT_EQ(liveness.last_progress(), kNow + 5);
  // The refusal leaves no temporary file behind either.
  EXPECT_TRUE(fs::is_empty(open_dir));
  const auto warned = capture.events("cannot write heartbeat");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["target"], "vellmor_lora::liveness");
  EXPECT_EQ(warned[0]["fields"]["path"], (open_dir / "alive").string());
  EXPECT_EQ(warned[0]["fields"]["error"], "use world-writable folder " + open_dir.string() + ": Operation not permitted");
}

TEST_F(LivenessTest, HealthCheckAnswersFromTheFileAlone) {
  const fs::path file = dir / "alive";
  const std::string shown = file.string();
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string line;
    int status;
  };
  // The limit is inclusive: 120s passes and 121s fails. A time 50s ahead gives age 0 instead of
  // wrapping around. Surrounding whitespace and a leading plus are accepted, and
  // 18446744073709551616 is one more than 64 unsigned bits can hold.
  const Case cases[] = {
      {std::to_string(kNow), "ok: last progress 0s ago\n", 0},
      {std::to_string(kNow - 120), "ok: last progress 120s ago\n", 0},
      {std::to_string(kNow - 121), "unhealthy: last progress 121s ago (limit 120s)\n", 1},
      {std::to_string(kNow + 50), "ok: last progress 0s ago\n", 0},
      {" \n" + std::to_string(kNow - 3) + "\t\n", "ok: last progress 3s ago\n", 0},
      {"+" + std::to_string(kNow), "ok: last progress 0s ago\n", 0},
      {std::to_string(kNow) + "a", "unhealthy: bad heartbeat in " + shown + ": invalid digit found in string\n", 1},
      {"-5", "unhealthy: bad heartbeat in " + shown + ": invalid digit found in string\n", 1},
      {"+", "unhealthy: bad heartbeat in " + shown + ": invalid digit found in string\n", 1},
      {"", "unhealthy: bad heartbeat in " + shown + ": cannot parse integer from empty string\n", 1},
      {"  \n", "unhealthy: bad heartbeat in " + shown + ": cannot parse integer from empty string\n", 1},
      {"18446744073709551616", "unhealthy: bad heartbeat in " + shown + ": number too large to fit in target type\n", 1},
      {std::nullopt, "unhealthy: no heartbeat at " + shown + ": No such file or directory\n", 1},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, so the case without content really finds nothing; removing
    // a missing file is no error.
    fs::remove(file);
    if (c.content) put(file, *c.content);
    const HealthReport report = health_check(file, 120, kNow);
    EXPECT_EQ(report.line, c.line) << (c.content ? *c.content : "<missing>");
    EXPECT_EQ(report.exit_status, c.status) << (c.content ? *c.content : "<missing>");
  }

  // A link at the path is not followed, even to a fresh heartbeat.
  fs::remove(file);
  put(dir / "elsewhere", std::to_string(kNow));
  fs::create_symlink(dir / "elsewhere", file);
  const HealthReport linked = health_check(file, 120, kNow);
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_TRUE(linked.line.starts_with("unhealthy: no heartbeat at " + shown + ": ")) << linked.line;
}

TEST_F(LivenessTest, HealthCheckModeReadsItsTwoSettings) {
  // health_check_from_env takes no time argument, so the file is stamped against the real clock.
  // An age of 30s lies between the two limits, 10 and 120, and gives opposite answers.
  put(dir / "beat", std::to_string(now_unix_secs() - 30));
  ::setenv("LIVENESS_FILE", (dir / "beat").c_str(), 1);
  ::setenv("LIVENESS_MAX_AGE_SECS", "10", 1);
  const HealthReport strict = health_check_from_env();
  ::setenv("LIVENESS_MAX_AGE_SECS", "oops", 1);  // unreadable: the default 120
  const HealthReport lenient = health_check_from_env();
  ::unsetenv("LIVENESS_FILE");
  ::unsetenv("LIVENESS_MAX_AGE_SECS");
  EXPECT_EQ(strict.exit_status, 1);
  // The prefix accepts 30 to 39 seconds, which leaves room for a slow run.
  EXPECT_TRUE(strict.line.starts_with("unhealthy: last progress 3")) << strict.line;
  EXPECT_TRUE(strict.line.ends_with("s ago (limit 10s)\n")) << strict.line;
  EXPECT_EQ(lenient.exit_status, 0) << lenient.line;
}

TEST(Watchdog, PeriodIsAQuarterOfTheLimitAndAtLeastASecond) {
  // Fractions survive: 7 gives 1.75s, while 3 would give 0.75s and is raised to 1s. The largest
  // limit is capped at a day, since a quarter of it would overflow a count of nanoseconds.
  const std::pair<std::uint64_t, std::chrono::nanoseconds> cases[] = {
      {0, 1s}, {3, 1s}, {4, 1s}, {7, 1750ms}, {8, 2s}, {300, 75s}, {UINT64_MAX, 24h},
  };
  for (const auto& [limit, period] : cases) EXPECT_EQ(watchdog_period(limit), period) << limit;
}

TEST(Watchdog, OverdueOnlyWhenTheAgeExceedsTheLimit) {
  ManualUnixClock clock;
  // Progress starts at the clock's current value, kNow, so the ages below are 300 and 301.
  Liveness liveness("unused", clock.function());
  *clock.now = kNow + 300;
  EXPECT_EQ(overdue_age(liveness, 300), std::nullopt);
  *clock.now = kNow + 301;
  EXPECT_EQ(overdue_age(liveness, 300), 301U);
  liveness.set_last_progress(kNow + 1000);  // in the future: age 0
  EXPECT_EQ(overdue_age(liveness, 0), std::nullopt);
  liveness.set_last_progress(kNow + 300);
  EXPECT_EQ(overdue_age(liveness, 0), 1U);
}

TEST(Watchdog, ExitsWithStatusOneOnceProgressStops) {
  ManualUnixClock clock;
  auto liveness = std::make_shared<Liveness>("unused", clock.function());
  liveness->set_stalled(true);
  std::promise<int> exited;
  auto exit_status = exited.get_future();
  fixtures::LogCapture capture;
  // Declared after the promise and the capture, so its threads are joined before those are
  // destroyed.
  fixtures::IoThreads io(1);
  // Limit 0 maps to the shortest period, one second, so the 1500ms wait below is long enough to
  // span a check.
  boost::asio::co_spawn(io.context(), liveness_watchdog(0, liveness, [&](int status) { exited.set_value(status); }),
                        boost::asio::detached);

  // The checks find no whole second without progress while the clock stands still.
  EXPECT_EQ(exit_status.wait_for(1500ms), std::future_status::timeout);
  *clock.now += 2;
  // Fatal on timeout, because get() would otherwise block forever.
  ASSERT_EQ(exit_status.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(exit_status.get(), 1);
  const auto logged = capture.events("no ingest progress; exiting so the container restarts");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_EQ(logged[0]["target"], "vellmor_lora::liveness");
  // Exactly 2, since the clock jumps in one atomic step and no check can see a value in between.
  EXPECT_EQ(logged[0]["fields"]["age_secs"], 2);
  EXPECT_EQ(logged[0]["fields"]["limit_secs"], 0);
  EXPECT_EQ(logged[0]["fields"]["stalled"], true);
}

// With a null new action, sigaction just reports the current one and changes nothing.
bool has_default_disposition(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST_F(LivenessTest, BackgroundTasksRaiseTheShutdownFlagOnSigterm) {
  fixtures::LogCapture capture;
  fixtures::IoThreads io(2);
  // With the clock standing still the age stays 0, far below 3600, so a call of the exit callback
  // is a failure.
  const BackgroundTasks tasks = start_background_tasks(io.executor(), {dir / "alive", 3600}, [](int) {
    ADD_FAILURE() << "the watchdog must not end the process here";
  }, clock.function());
  EXPECT_EQ(tasks.liveness->heartbeat_file(), dir / "alive");
  EXPECT_EQ(tasks.liveness->last_progress(), kNow);
  EXPECT_FALSE(tasks.shutdown->fired());

  // Raised only once the handler is in place, so the default (fatal) action never runs.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (has_default_disposition(SIGTERM) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Must be fatal: raising SIGTERM under the default action would kill the whole test binary.
  ASSERT_FALSE(has_default_disposition(SIGTERM));
  ::raise(SIGTERM);
  // The flag may go up on an I/O thread after raise() has returned, hence a wait, bounded to ten
  // seconds.
  io.run([&]() -> boost::asio::awaitable<void> { co_await tasks.shutdown->wait(); }(), std::chrono::seconds(10));
  EXPECT_TRUE(tasks.shutdown->fired());
  const auto logged = capture.events("shutdown signal received");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["target"], "vellmor_lora");
}

}  // namespace
}  // namespace vellmor::lora
