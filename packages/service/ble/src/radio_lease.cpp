#include "vellmor/ble/radio_lease.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "blocking_pool.hpp"
#include "callback_await.hpp"
#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::ble {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(50);
constexpr const char* busy_in_process = "Bluetooth is busy with another operation; try again shortly";
constexpr const char* radio_unavailable = "BLE radio is unavailable";

std::string system_text(int error) { return std::system_category().message(error); }

// An open lock file; closing it also drops a lock this process holds on it.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

using FileStep = expected<LockFile, std::string>;

// Runs on the blocking pool: opens (creating it 0600) and polls the lock file until it is
// ours or the time is up. Always makes at least one attempt.
FileStep lock_file_step(const std::filesystem::path& path, std::chrono::nanoseconds remaining) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return make_unexpected(fmt::format("cannot open process-shared BLE lease {}: {}", path.string(), ec.message()));
  LockFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (file.fd() < 0) {
    return make_unexpected(
        fmt::format("cannot open process-shared BLE lease {}: {}", path.string(), system_text(errno)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return file;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return make_unexpected("cannot acquire process-shared BLE lease: " + system_text(error));
    if (std::chrono::steady_clock::now() - start >= remaining) {
      return make_unexpected(std::string("Bluetooth is busy with another Vellmor operation"));
    }
    std::this_thread::sleep_for(poll_interval);
  }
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
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto run_file_step = [file_path = *path, remaining](std::function<void(FileStep)> deliver) {
    boost::asio::post(detail::blocking_pool(), [file_path, remaining, deliver] {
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

void release_radio_lease(RadioLease lease) { (void)lease; }

}  // namespace vellmor::ble
