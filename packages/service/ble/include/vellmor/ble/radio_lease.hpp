#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/error.hpp"
#include "vellmor/ble/foreground_lock.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::ble {

inline constexpr const char* radio_lock_file_name = "ble-radio.lock";

// The radio for one operation: the permit of the process's foreground lock and the exclusive
// flock on the lock file shared with other processes. Destroying it releases both.
class RadioLease {
 public:
  // An empty lease holds nothing.
  RadioLease() = default;
  RadioLease(RadioLease&&) noexcept;
  RadioLease& operator=(RadioLease&&) noexcept;
  ~RadioLease();

  const std::filesystem::path& lock_path() const { return path_; }

 private:
  friend boost::asio::awaitable<expected<RadioLease, std::string>> acquire_radio_lease(
      std::chrono::nanoseconds, std::shared_ptr<ForegroundLock>, std::function<expected<std::filesystem::path, std::string>()>);
  friend boost::asio::awaitable<expected<RadioLease, BleError>> acquire_lock_file_lease(
      std::filesystem::path, std::optional<std::chrono::steady_clock::time_point>);
  RadioLease(ForegroundPermit permit, int fd, std::filesystem::path path);
  void release();

  ForegroundPermit permit_;
  int fd_ = -1;
  std::filesystem::path path_;
};

// Where the lock file lives: the desktop's data directory; the daemon passes its own path.
using LockPathSource = std::function<expected<std::filesystem::path, std::string>()>;
LockPathSource desktop_lock_path();

// Waits at most `wait` for both locks (each is tried at least once, even with no wait left).
// The error is an English text the caller shows unchanged.
boost::asio::awaitable<expected<RadioLease, std::string>> acquire_radio_lease(
    std::chrono::nanoseconds wait, std::shared_ptr<ForegroundLock> foreground_lock,
    LockPathSource lock_path = desktop_lock_path());

// The lock file alone, with no in-process permit: tried at once, then every 50 ms until it is
// granted or `deadline` has passed (none: as long as it takes). Each attempt runs on the blocking
// pool and the pause between attempts is a timer, so a cancelled wait ends at once and holds no
// thread. Errors are Ble errors: "Bluetooth is busy with another Vellmor operation" when the
// deadline passed, "cannot open process-shared BLE lease {path}: {reason}", "cannot acquire
// process-shared BLE lease: {reason}", "BLE lease task failed: {reason}".
boost::asio::awaitable<expected<RadioLease, BleError>> acquire_lock_file_lease(
    std::filesystem::path path, std::optional<std::chrono::steady_clock::time_point> deadline);

inline constexpr const char* radio_busy_text = "Bluetooth is busy with another Vellmor operation";

// The same as dropping the lease: permit first, then unlock, then close.
void release_radio_lease(RadioLease lease);

}  // namespace vellmor::ble
