#include "vellmor/ble/radio_lease.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "blocking_pool.hpp"
#include "callback_await.hpp"
#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/files/descriptor.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::ble {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr const char* busy_in_process = "Bluetooth is busy with another operation; try again shortly";
constexpr const char* radio_unavailable = "BLE radio is unavailable";

std::string system_text(int error) { return std::system_category().message(error); }

// An open lock file; closing it also drops a lock this process holds on it.
using LockFile = files::Descriptor;

using FileStep = expected<LockFile, std::string>;
using LockStep = expected<bool, std::string>;

// Creates the folder and opens (creating it 0600) the lock file.
FileStep open_lock_file(const std::filesystem::path& path) {
  if (auto created = create_private_folders(path.parent_path()); !created)
    return make_unexpected(fmt::format("cannot open process-shared BLE lease {}: {}", path.string(), created.error()));
  LockFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) {
    return make_unexpected(
        fmt::format("cannot open process-shared BLE lease {}: {}", path.string(), system_text(errno)));
  }
  return file;
}

// One attempt: true when the lock is ours, false while another holder keeps it.
LockStep try_lock_file(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return false;
    return make_unexpected("cannot acquire process-shared BLE lease: " + system_text(error));
  }
}

// Runs on the blocking pool: opens and polls the lock file until it is ours or the time is up.
// Always makes at least one attempt.
FileStep lock_file_step(const std::filesystem::path& path, std::chrono::nanoseconds remaining) {
  auto file = open_lock_file(path);
  if (!file) return file;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto locked = try_lock_file(file->get());
    if (!locked) return make_unexpected(locked.error());
    if (*locked) return file;
    if (std::chrono::steady_clock::now() - start >= remaining) return make_unexpected(std::string(radio_busy_text));
    std::this_thread::sleep_for(poll_interval);
  }
}

// `work()` on the blocking pool; nothing when the wait was cancelled (a late result is dropped).
template <class T, class Work>
boost::asio::awaitable<std::optional<T>> on_blocking_pool(Work work) {
  auto& pool = detail::blocking_pool(boost::asio::query(co_await boost::asio::this_coro::executor,
                                                        boost::asio::execution::context));
  detail::StartWork<T> start = [&pool, work = std::move(work)](std::function<void(T)> deliver) {
    boost::asio::post(pool, [work, deliver] {
      try {
        deliver(work());
      } catch (const std::exception& e) {
        deliver(T(make_unexpected(std::string("BLE lease task failed: ") + e.what())));
      }
    });
    return std::function<void()>{};
  };
  co_return co_await detail::await_callback<T>(std::move(start));
}

}  // namespace

RadioLease::RadioLease(ForegroundPermit permit, int fd, std::filesystem::path path)
    : permit_(std::move(permit)), fd_(fd), path_(std::move(path)) {}

RadioLease::RadioLease(RadioLease&& other) noexcept
    : permit_(std::move(other.permit_)), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RadioLease& RadioLease::operator=(RadioLease&& other) noexcept {
  if (this != &other) {
    release();
    permit_ = std::move(other.permit_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RadioLease::~RadioLease() { release(); }

void RadioLease::release() {
  permit_.release();
  if (fd_ >= 0) {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

LockPathSource desktop_lock_path() {
  return []() -> expected<std::filesystem::path, std::string> {
    return app_data_dir().map([](std::filesystem::path dir) { return dir / radio_lock_file_name; });
  };
}

boost::asio::awaitable<expected<RadioLease, std::string>> acquire_radio_lease(
    std::chrono::nanoseconds wait, std::shared_ptr<ForegroundLock> foreground_lock, LockPathSource lock_path) {
  auto path = lock_path();
  if (!path) co_return make_unexpected(path.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;

  // A free permit is taken without waiting, so that a wait of zero still gets it.
  auto first = foreground_lock->try_acquire();
  if (!first) co_return make_unexpected(std::string(radio_unavailable));
  ForegroundPermit permit;
  if (*first) {
    permit = std::move(**first);
  } else {
    auto waited = co_await runtime::with_deadline(foreground_lock->acquire(), deadline);
    if (!waited) co_return make_unexpected(std::string(busy_in_process));
    if (!*waited) co_return make_unexpected(std::string(radio_unavailable));
    permit = std::move(**waited);
  }

  const auto remaining =
      std::max(std::chrono::nanoseconds::zero(),
               std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
  auto& pool = detail::blocking_pool(boost::asio::query(co_await boost::asio::this_coro::executor,
                                                        boost::asio::execution::context));
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto run_file_step = [&pool, file_path = *path, remaining](std::function<void(FileStep)> deliver) {
    boost::asio::post(pool, [file_path, remaining, deliver] {
      try {
        deliver(lock_file_step(file_path, remaining));
      } catch (const std::exception& e) {
        deliver(make_unexpected(std::string("BLE lease task failed: ") + e.what()));
      }
    });
    // A step already running finishes on the pool; its file is closed when the result is dropped.
    return std::function<void()>{};
  };
  auto step = co_await detail::await_callback<FileStep>(std::move(run_file_step));
  // The permit goes back on every error below, when `permit` goes out of scope.
  if (!step)
    co_return make_unexpected(BleError::ble("BLE lease task failed: the lease task was cancelled").to_string());
  if (!*step) co_return make_unexpected(BleError::ble(step->error()).to_string());
  co_return RadioLease(std::move(permit), (*step)->release(), std::move(*path));
}

boost::asio::awaitable<expected<RadioLease, BleError>> acquire_lock_file_lease(
    std::filesystem::path path, std::optional<std::chrono::steady_clock::time_point> deadline) {
  constexpr const char* cancelled = "BLE lease task failed: the lease task was cancelled";
  // Shared with the pool's attempts, so a cancelled wait never leaves one working on a closed
  // descriptor.
  auto open_step = [path] { return open_lock_file(path); };
  auto opened = co_await on_blocking_pool<FileStep>(std::move(open_step));
  if (!opened) co_return make_unexpected(BleError::ble(cancelled));
  if (!*opened) co_return make_unexpected(BleError::ble(opened->error()));
  auto file = std::make_shared<LockFile>(std::move(**opened));

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto lock_step = [file] { return try_lock_file(file->get()); };
    auto locked = co_await on_blocking_pool<LockStep>(std::move(lock_step));
    if (!locked) co_return make_unexpected(BleError::ble(cancelled));
    if (!*locked) co_return make_unexpected(BleError::ble(locked->error()));
    if (**locked) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      co_return make_unexpected(BleError::ble(radio_busy_text));
    pause.expires_after(poll_interval);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return RadioLease(ForegroundPermit{}, file->release(), std::move(path));
}

void release_radio_lease(RadioLease lease) { (void)lease; }

}  // namespace vellmor::ble
