#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "temp_dir.hpp"
#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::ble {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LeaseResult = expected<RadioLease, std::string>;

class RadioLeaseTest : public ::testing::Test {
 protected:
  LockPathSource source() const {
    return [p = path] { return expected<std::filesystem::path, std::string>(p); };
  }
  LeaseResult acquire(std::chrono::nanoseconds wait) {
    return io.run(acquire_radio_lease(wait, lock, source()));
  }
  // flock(1) from util-linux holds the lock file in a process of its own until it is killed.
  std::unique_ptr<fixtures::ServiceProcess> hold_elsewhere(const std::string& seconds) {
    auto holder = fixtures::ServiceProcess::start(
        {"/usr/bin/flock", {path.string(), "-c", "echo locked; exec sleep " + seconds}, {}});
    EXPECT_TRUE(holder) << holder.error();
    EXPECT_TRUE((*holder)->wait_for_output("locked", 5s));
    return std::move(*holder);
  }
  // Whether another process could take the lock right now.
  bool free_for_another_process() const {
    auto probe = fixtures::ServiceProcess::start({"/usr/bin/flock", {"-n", path.string(), "true"}, {}});
    return probe && (*probe)->wait_exit(5s) == 0;
  }

  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "data" / "app.vellmor.desktop" / "ble-radio.lock";
  std::shared_ptr<ForegroundLock> lock = std::make_shared<ForegroundLock>();
  fixtures::IoThreads io{2};
};

TEST_F(RadioLeaseTest, ZeroWaitLeasesAFreeRadioAndCreatesTheFile) {
  const auto old_mask = ::umask(022);
  auto lease = acquire(0s);
  ::umask(old_mask);
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->lock_path(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folders it had to create hold the pins and the pending readings too: the owner's alone.
  for (const auto& folder : {path.parent_path(), path.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(lock->held());
  EXPECT_FALSE(free_for_another_process());

  // A busy radio fails at once with a zero wait.
  const auto start = Clock::now();
  auto second = acquire(0s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Bluetooth is busy with another operation; try again shortly");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(RadioLeaseTest, SecondOperationInTheProcessWaitsItsWholeWaitAndNeverOpensTheFile) {
  auto first = acquire(0s);
  ASSERT_TRUE(first);
  // With the file gone, a second acquisition that reached the file step would create it again.
  std::filesystem::remove(path);
  const auto start = Clock::now();
  auto second = acquire(400ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Bluetooth is busy with another operation; try again shortly");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RadioLeaseTest, DropAndReleaseFreeBothLocks) {
  {
    auto lease = acquire(0s);
    ASSERT_TRUE(lease);
  }
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(free_for_another_process());
  auto again = acquire(0s);
  ASSERT_TRUE(again) << again.error();
  release_radio_lease(std::move(*again));
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(free_for_another_process());
  // The file stays.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(RadioLeaseTest, AnotherProcessHoldingTheFileKeepsUsOutUntilTheTimeRunsOut) {
  std::filesystem::create_directories(path.parent_path());
  auto holder = hold_elsewhere("30");
  const auto start = Clock::now();
  auto lease = acquire(300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), "BLE error: Bluetooth is busy with another Vellmor operation");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // Nothing stays held: the permit is free again.
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(lock->try_acquire().value().has_value());
}

TEST_F(RadioLeaseTest, ZeroWaitTriesTheFileOnce) {
  std::filesystem::create_directories(path.parent_path());
  auto holder = hold_elsewhere("30");
  auto lease = acquire(0s);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), "BLE error: Bluetooth is busy with another Vellmor operation");
}

TEST_F(RadioLeaseTest, LockFreedMidWaitIsTakenWithinAPollInterval) {
  std::filesystem::create_directories(path.parent_path());
  auto holder = hold_elsewhere("0.4");
  const auto start = Clock::now();
  auto lease = acquire(5s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(lease) << lease.error();
  auto exited = holder->wait_exit(1s);
  EXPECT_TRUE(exited);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(RadioLeaseTest, FileErrorsGiveThePermitBack) {
  // The lock file's folder is a regular file.
  std::filesystem::create_directories(dir.path() / "data");
  { std::FILE* f = std::fopen((dir.path() / "data" / "app.vellmor.desktop").c_str(), "w"); std::fclose(f); }
  auto lease = acquire(0s);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().rfind("BLE error: cannot open process-shared BLE lease " + path.string() + ": ", 0), 0u)
      << lease.error();
  EXPECT_FALSE(lock->held());
}

TEST_F(RadioLeaseTest, ClosedLockAndMissingDataDirectory) {
  auto no_dir = io.run(acquire_radio_lease(1s, lock, [] {
    return expected<std::filesystem::path, std::string>(make_unexpected(std::string("Cannot determine the desktop data directory")));
  }));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Cannot determine the desktop data directory");
  EXPECT_FALSE(lock->held());

  lock->close();
  auto closed = acquire(1s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "BLE radio is unavailable");
}

TEST_F(RadioLeaseTest, ClosingWakesAWaiter) {
  auto first = acquire(0s);
  ASSERT_TRUE(first);
  auto waiting = boost::asio::co_spawn(io.executor(), acquire_radio_lease(10s, lock, source()), boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  lock->close();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "BLE radio is unavailable");
}

TEST_F(RadioLeaseTest, AbandonedAcquisitionGivesThePermitBack) {
  auto first = acquire(0s);
  ASSERT_TRUE(first);
  // The caller gives up on a 10-second acquisition after 100 ms.
  auto abandoned = io.run([](std::shared_ptr<ForegroundLock> lock, LockPathSource source) -> boost::asio::awaitable<bool> {
    auto r = co_await runtime::with_timeout(acquire_radio_lease(10s, lock, source), 100ms);
    co_return r.has_value();
  }(lock, source()));
  EXPECT_FALSE(abandoned);
  first = make_unexpected(std::string("dropped"));
  EXPECT_FALSE(lock->held());
  auto next = acquire(0s);
  EXPECT_TRUE(next) << next.error();
}

// The context ends while a file step is still waiting for the lock: its end waits for the step, and
// the step's result (an open file, the permit) is dropped inside it rather than after it.
TEST_F(RadioLeaseTest, AContextEndingDuringTheFileStepOutlivesTheStep) {
  std::filesystem::create_directories(path.parent_path());
  // -o: flock itself holds the lock, so killing it frees the file.
  auto holder = fixtures::ServiceProcess::start(
      {"/usr/bin/flock", {"-o", path.string(), "-c", "echo locked; exec sleep 30"}, {}});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE((*holder)->wait_for_output("locked", 5s));

  auto context = std::make_unique<boost::asio::io_context>();
  auto guard = boost::asio::make_work_guard(*context);
  boost::asio::co_spawn(
      boost::asio::make_strand(*context),
      [](std::shared_ptr<ForegroundLock> lock, LockPathSource source) -> boost::asio::awaitable<void> {
        (void)co_await acquire_radio_lease(30s, lock, source);
      }(lock, source()),
      boost::asio::detached);
  std::thread runner([&context] { context->run(); });
  // The permit is taken in the same step that hands the file step to the pool.
  const auto until = Clock::now() + 5s;
  while (!lock->held() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lock->held());
  context->stop();
  runner.join();

  std::thread release([&holder] {
    std::this_thread::sleep_for(200ms);
    (*holder)->signal(SIGKILL);
  });
  guard.reset();
  context.reset();
  release.join();
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(free_for_another_process());
}

TEST(ForegroundLock, ServesWaitersInOrder) {
  fixtures::IoThreads io{2};
  auto lock = std::make_shared<ForegroundLock>();
  auto held = lock->try_acquire();
  ASSERT_TRUE(held && *held);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  // One strand: each waiter is in the queue before the next starts, however the threads are
  // scheduled.
  auto strand = boost::asio::make_strand(io.executor());
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(boost::asio::co_spawn(
        strand,
        [](std::shared_ptr<ForegroundLock> lock, int i, std::mutex& mutex, std::vector<int>& order) -> boost::asio::awaitable<void> {
          auto permit = co_await lock->acquire();
          std::lock_guard guard(mutex);
          order.push_back(i);
        }(lock, i, mutex, order),
        boost::asio::use_future));
  }
  held = make_unexpected(LockClosed{});
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock->held());
}

// An executor that, on one chosen thread, takes its time to let go of a copy: as a thread that
// has just delivered a result may be descheduled before it drops its copy of the executor.
template <class Inner>
class SlowToDrop {
 public:
  using SlowThread = std::shared_ptr<std::atomic<std::thread::id>>;
  SlowToDrop(Inner inner, SlowThread slow) : inner_(std::move(inner)), slow_(std::move(slow)) {}
  SlowToDrop(const SlowToDrop&) = default;
  SlowToDrop& operator=(const SlowToDrop&) = default;
  ~SlowToDrop() {
    if (slow_ && slow_->load() == std::this_thread::get_id()) std::this_thread::sleep_for(100ms);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }
  template <class Property>
  auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> SlowToDrop<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), slow_};
  }
  friend bool operator==(const SlowToDrop& a, const SlowToDrop& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const SlowToDrop& a, const SlowToDrop& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  SlowThread slow_;
};

// A permit handed over by a thread that runs no context: the waiter's context goes on running
// until that thread has let go of everything of it, so it never ends under the thread.
TEST(ForegroundLock, APermitFromAnotherThreadDoesNotOutliveTheWaitersContext) {
  auto lock = std::make_shared<ForegroundLock>();
  auto held = lock->try_acquire();
  ASSERT_TRUE(held && *held);
  auto slow = std::make_shared<std::atomic<std::thread::id>>();
  auto context = std::make_unique<boost::asio::io_context>();
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  auto waited = boost::asio::co_spawn(
      SlowToDrop<Strand>(boost::asio::make_strand(*context), slow),
      [](std::shared_ptr<ForegroundLock> lock) -> boost::asio::awaitable<bool> {
        auto permit = co_await lock->acquire();
        co_return permit.has_value();
      }(lock),
      boost::asio::use_future);
  std::thread runner([&context] { context->run(); });
  std::this_thread::sleep_for(100ms);  // the waiter is queued
  std::thread releaser([&held, slow] {
    slow->store(std::this_thread::get_id());
    held = make_unexpected(LockClosed{});
  });
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  runner.join();
  context.reset();
  releaser.join();
  EXPECT_FALSE(lock->held());
}

class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The account's home folder in the user database, as app_data_dir falls back to it.
std::string account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(AppDataDir, XdgHomeOrHomeAndNeverRelative) {
  const std::string account = account_home() + "/.local/share/app.vellmor.desktop";
  ASSERT_EQ(account.front(), '/');
  struct Case {
    const char* xdg;
    const char* home;
    std::string dir;
  };
  const Case cases[] = {
      {"/srv/data", "/home/grower", "/srv/data/app.vellmor.desktop"},
      {"/srv/data", nullptr, "/srv/data/app.vellmor.desktop"},
      {"relative/data", "/home/grower", "/home/grower/.local/share/app.vellmor.desktop"},
      {"", "/home/grower", "/home/grower/.local/share/app.vellmor.desktop"},
      {nullptr, "/home/grower", "/home/grower/.local/share/app.vellmor.desktop"},
      {nullptr, nullptr, account},
      {nullptr, "", account},
      {nullptr, "relative/home", account},
      {"data", ".", account},
  };
  for (const auto& c : cases) {
    EnvOverride xdg("XDG_DATA_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    EXPECT_EQ(app_data_dir().value(), c.dir) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  EnvOverride xdg("XDG_DATA_HOME", nullptr);
  EnvOverride home("HOME", "/home/grower");
  EXPECT_EQ(desktop_lock_path()().value(), "/home/grower/.local/share/app.vellmor.desktop/ble-radio.lock");
  EXPECT_EQ(daemon_config_path().value(), "/home/grower/.local/share/app.vellmor.desktop/config.toml");
}

}  // namespace
}  // namespace vellmor::ble
